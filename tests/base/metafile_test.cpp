// The metafile loaded from documents over file:// and over loopback HTTP: both padding forms, the
// document's edge cases, the checks on names, ids, sizes and digests, failed loads that leave
// nothing behind, and saving the loaded bytes.
#include "base/metafile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/filelist.h"
#include "base/padding.h"
#include "base/piecelist.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/linux/ioworker.h"
#include "core/linux/platform.h"
#include "tests/base/metafile-test-support.h"
#include "tests/web/web-test-support.h"
#include "web/webget.h"
#include "web/webrequestpool.h"

namespace {

using basetest::DigestArray;

// Pieces of 16 bytes with n SHA-1 digests.
std::string Pieces(int32_t count, const std::string& extra = "") {
  // The extra keys go after the algorithm and before the digests, because digests read before
  // their algorithm are refused.
  return "\"pieces\":{\"size\":16,\"algorithm\":\"SHA1\"" + extra + ",\"digests\":" + DigestArray(count, 20) + "}";
}

using webtest::IOWorkerScope;

template <typename Condition>
bool FlushUntil(Condition condition) {
  // 4000 rounds of 5 ms allow about 20 seconds. Each round first runs what is queued on this
  // thread's event queue, and only then checks the condition.
  for (int round = 0; round < 4000; round++) {
    EventQueue_Flush(nullptr);
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

struct LoadResult {
  // -1 marks a result never filled in, since 0 is success.
  int32_t code = -1;
  int32_t extended = -1;
};

// What a load leaves, compared whole between two loads of the same content.
struct LoadSnapshot {
  int32_t code = -1;
  int32_t extended = -1;
  std::vector<std::string> lines;
  std::vector<std::pair<int64_t, int64_t>> layout;
  std::vector<std::string> names;
  std::vector<int64_t> sizes;
  int64_t totalLength = -1;
  int64_t totalPadding = -1;
  int32_t ranges = -1;
  std::vector<int32_t> unpadded;
  std::vector<std::string> digests;
  // The defaulted comparison takes every field, so two loads match only when code, log lines,
  // layout, names, sizes, totals, range count, unpadded lengths and digests are all equal.
  bool operator==(const LoadSnapshot&) const = default;
};

// A generated document cut before its pieces: {"id":...,"files":[...],"pad":[...]   and
// "pieces":{...}; both empty when it has none.
struct CutDocument {
  std::string head;
  std::string pieces;
};

CutDocument CutAtPieces(const std::string& text) {
  // The text is cut at the first ",\"pieces\":". The head stops before the comma, and the pieces
  // part drops the final brace; {"a":1,"pieces":{}} gives head {"a":1 and pieces "pieces":{}.
  size_t at = text.find(",\"pieces\":");
  // A document without pieces gives two empty strings, which callers reject by asserting the head
  // is not empty.
  if (at == std::string::npos) return {};
  return {text.substr(0, at), text.substr(at + 1, text.size() - at - 2)};
}

// source with the first from replaced by to.
std::string ReplacedOnce(std::string source, const std::string& from, const std::string& to) {
  size_t at = source.find(from);
  // Only the first match is replaced; when from is absent the source comes back unchanged.
  if (at != std::string::npos) source.replace(at, from.size(), to);
  return source;
}

// The size from which documents are read in two parts, for a scope.
class PartsMinimum {
 public:
  // The setter takes no metafile, so the size holds for every load in the process until the
  // destructor passes -1.
  explicit PartsMinimum(int32_t size) { MetaFile_SetPartsMinimumSizeForTest(size); }
  ~PartsMinimum() { MetaFile_SetPartsMinimumSizeForTest(-1); }
  // Copying is deleted so that each scope passes -1 exactly once.
  PartsMinimum(const PartsMinimum&) = delete;
  PartsMinimum& operator=(const PartsMinimum&) = delete;
};

class MetaFileTest : public ::testing::Test {
 protected:
  // The IO worker, folder and server are made once for the whole suite. They are deleted in
  // reverse order, after the web pool is removed.
  static void SetUpTestSuite() {
    workers_ = new IOWorkerScope();
    root_ = new TestTempDir();
    nginx_ = new webtest::NginxServer(root_->path());
  }
  static void TearDownTestSuite() {
    WebPool_Remove();
    delete nginx_;
    delete root_;
    delete workers_;
  }
  void SetUp() override {
    // The event queue is set up before each test's metafile is created, so the loads FlushUntil
    // waits on have a queue to post to.
    EventQueue_Init();
    ASSERT_TRUE(MetaFile_Create(&metafile_));
  }
  void TearDown() override { MetaFile_Release(&metafile_); }

  LoadResult Load(const std::string& url) {
    LoadResult result;
    // MetaFile_Load returns before the document is read. The wait needs both the load complete and
    // the metafile no longer alive, so the error read afterwards is the load's final one.
    EXPECT_TRUE(MetaFile_Load(metafile_, url.c_str(), false));
    EXPECT_TRUE(FlushUntil([this] { return MetaFile_IsLoadComplete(metafile_) && !MetaFile_IsAlive(metafile_); }));
    MetaFile_GetLastError(metafile_, &result.code, &result.extended);
    return result;
  }
  std::string Write(const std::string& text) {
    // Names count up within one test only. The folder is shared by the suite, so each test writes
    // over doc0.json, doc1.json and so on.
    std::string name = "doc" + std::to_string(documents_++) + ".json";
    webtest::WriteFileBytes(root_->File(name), text);
    return name;
  }
  std::string FileUrl(const std::string& name) { return "file://" + root_->File(name); }
  LoadResult LoadText(const std::string& text) { return Load(FileUrl(Write(text))); }

  void* files() { return MetaFile_GetFileListHandle(metafile_); }
  void* index() { return MetaFile_GetFileListIndexHandle(metafile_); }
  void* pieces() { return MetaFile_GetPieceListHandle(metafile_); }

  // Members are walked in list order, pairing each offset with its padding; a getter that fails
  // leaves -1 in the pair.
  std::vector<std::pair<int64_t, int64_t>> FileLayout() {
    std::vector<std::pair<int64_t, int64_t>> layout;
    void* member = nullptr;
    for (bool more = FileList_MemberGetFirst(files(), &member); more;
         more = FileList_MemberGetNext(files(), member, &member)) {
      int64_t offset = -1;
      int64_t pad = -1;
      FileList_MemberGetOffset(files(), member, &offset);
      FileList_MemberGetPadding(files(), member, &pad);
      layout.emplace_back(offset, pad);
    }
    return layout;
  }
  // One length per piece in index order, with -1 kept where the getter fails.
  std::vector<int32_t> Unpadded() {
    int32_t total = 0;
    PieceList_GetPieceTotal(pieces(), &total);
    std::vector<int32_t> lengths;
    for (int32_t i = 0; i < total; i++) {
      int32_t length = -1;
      MetaFile_GetUnpaddedPieceLength(metafile_, i, &length);
      lengths.push_back(length);
    }
    return lengths;
  }  void ResetCancels();
  // The load runs synchronously on this thread. Its boolean result is dropped, and callers judge
  // it by code and extended.
  LoadResult LoadBufferResult(const std::string& text) {
    LoadResult result;
    MetaFile_LoadBuffer(metafile_, text.data(), static_cast<int32_t>(text.size()), &result.code, &result.extended);
    return result;
  }
  // Everything the last load left in the lists and the index, with its result and log lines.
  LoadSnapshot Capture(LoadResult result, const std::vector<std::string>& lines) {
    LoadSnapshot taken;
    taken.code = result.code;
    taken.extended = result.extended;
    taken.lines = lines;
    taken.layout = FileLayout();
    void* member = nullptr;
    for (bool more = FileList_MemberGetFirst(files(), &member); more;
         more = FileList_MemberGetNext(files(), member, &member)) {
      // A 64-byte buffer holds every generated name "dir<k>/file<n>.bin" used here.
      char name[64] = "";
      int64_t size = -1;
      FileList_MemberGetName(files(), member, name, sizeof name);
      FileList_MemberGetSize(files(), member, &size);
      taken.names.emplace_back(name);
      taken.sizes.push_back(size);
    }
    FileList_IndexGetTotalLength(index(), &taken.totalLength);
    FileList_IndexGetTotalPadding(index(), &taken.totalPadding);
    void* padding = nullptr;
    // The range count stays 0 when there is no padding handle, so two loads without ranges compare
    // equal.
    taken.ranges = 0;
    if (MetaFile_GetPaddingHandle(metafile_, &padding)) Padding_GetCount(padding, &taken.ranges);
    taken.unpadded = Unpadded();
    int32_t total = 0;
    PieceList_GetPieceTotal(pieces(), &total);
    for (int32_t piece = 0; piece < total; piece++) {
      char digest[128] = "";
      PieceList_GetDigestStringByIndex(pieces(), piece, digest, sizeof digest);
      taken.digests.emplace_back(digest);
    }
    return taken;
  }

  // Nothing of a document is left: no files, ranges, digests, id or flags.
  void ExpectEmpty() {
    int32_t count = -1;
    FileList_GetCount(files(), &count);
    EXPECT_EQ(count, 0);
    PieceList_GetPieceTotal(pieces(), &count);
    EXPECT_EQ(count, 0);
    // The handle starts non-null, so the check below proves the getter writes null when there is
    // no padding.
    void* padding = reinterpret_cast<void*>(1);
    EXPECT_FALSE(MetaFile_GetPaddingHandle(metafile_, &padding));
    EXPECT_EQ(padding, nullptr);
    // The id starts as "x", so a getter that reports an id from a failed load would make the check
    // fail.
    char id[kMetaFileIdSize] = "x";
    EXPECT_FALSE(MetaFile_GetId(metafile_, id, sizeof id));
    // writeAlign starts true, so the check proves the flag was cleared and not merely left alone.
    bool writeAlign = true;
    MetaFile_GetWriteAlign(metafile_, &writeAlign);
    EXPECT_FALSE(writeAlign);
    int64_t total = -1;
    FileList_IndexGetTotalLength(index(), &total);
    EXPECT_EQ(total, 0);
    // The member starts non-null and the lookup of offset 0 must fail, which shows the index holds
    // no file at all.
    void* member = reinterpret_cast<void*>(1);
    int64_t offset = -1;
    EXPECT_FALSE(FileList_IndexFindByOffset(index(), 0, &member, &offset));
  }

  webtest::WebFloor floor_;
  void* metafile_ = nullptr;
  int documents_ = 0;
  // These are static so the servers, the workers and the folder outlive each test's fixture.
  static IOWorkerScope* workers_;
  static TestTempDir* root_;
  static webtest::NginxServer* nginx_;
};

IOWorkerScope* MetaFileTest::workers_ = nullptr;
TestTempDir* MetaFileTest::root_ = nullptr;
webtest::NginxServer* MetaFileTest::nginx_ = nullptr;

using Layout = std::vector<std::pair<int64_t, int64_t>>;

struct DocumentCase {
  const char* label;
  std::string text;
  Layout layout;                 // (offset, padding) per file
  int64_t totalLength;
  int64_t totalPadding;
  std::vector<int32_t> unpadded;
  std::string id;
  bool writeAlign;
  bool hasPadding;
};

// The offsets 999, 5 and -7 are ignored, and "5" and "0x2" read as numbers. The layout runs a
// 0..10 with padding to 16, b 16..19, c empty with padding to 23, and d 23..28 with padding to 30.
// That gives length 18 and padding 12.
const std::string kOwnPaddingFiles =
    "\"files\":[{\"name\":\"a\",\"size\":10,\"pad\":6,\"offset\":999},{\"name\":\"b\",\"size\":3,\"offset\":5},"
    "{\"name\":\"c\",\"size\":0,\"pad\":4},{\"name\":\"d\",\"size\":\"5\",\"pad\":\"0x2\",\"offset\":-7}]";
// With ranges, a's own pad of 99 is ignored, b has no size and so 0 bytes, and c's offset is
// ignored.
const std::string kRangeFiles =
    "\"files\":[{\"name\":\"a\",\"size\":10,\"pad\":99},{\"name\":\"b\"},{\"name\":\"c\",\"size\":5,\"offset\":3},"
    "{\"name\":\"d\",\"size\":7}]";
// a ends at 10, with padding to 16. b is empty at 16, and c runs 16..21. The ranges at 21 (3
// bytes) and 24 (2 bytes) touch, so c gets 5 bytes of padding. d runs 26..33 and is closed by the
// range of length 0 at 33.
const std::string kRanges =
    "\"pad\":[{\"offset\":10,\"size\":6},{\"offset\":21,\"size\":3,\"other\":1},{\"offset\":24,\"size\":2},"
    "{\"offset\":33,\"size\":0}]";

// With 16-byte pieces, the ranges leave 16 - 6 = 10, 16 - 5 = 11 and 16 bytes unpadded; a file's
// own pad never lowers the unpadded lengths. The SHA256 case shows that pieces without a size are
// 4194304 bytes long.
const DocumentCase kDocumentCases[] = {
    {"own padding: offsets in the document are ignored",
     "{\"id\":\"content-1\",\"writeAlign\":\"TRUE\"," + kOwnPaddingFiles + "," + Pieces(3) + "}",
     {{0, 6}, {16, 0}, {19, 4}, {23, 2}}, 18, 12, {16, 16, 16}, "content-1", true, false},
    {"padding ranges: adjacent ranges summed, the file's own pad ignored",
     "{\"id\":\"content-2\",\"writeAlign\":true," + kRangeFiles + "," + kRanges + "," + Pieces(3) + "}",
     {{0, 6}, {16, 0}, {16, 5}, {26, 0}}, 22, 11, {10, 11, 16}, "content-2", true, true},
    {"empty padding array: own padding", "{" + kOwnPaddingFiles + ",\"pad\":[]," + Pieces(2) + "}",
     {{0, 6}, {16, 0}, {19, 4}, {23, 2}}, 18, 12, {16, 16}, "", false, false},
    {"writeAlign \"1\" is false", "{\"writeAlign\":\"1\"," + kOwnPaddingFiles + "}",
     {{0, 6}, {16, 0}, {19, 4}, {23, 2}}, 18, 12, {}, "", false, false},
    {"keys without case", "{\"ID\":\"x.y_z-1\",\"WRITEALIGN\":\"True\",\"Files\":[{\"NAME\":\"a\",\"Size\":3}]}",
     {{0, 0}}, 3, 0, {}, "x.y_z-1", true, false},
    {"an id of 200 characters keeps 133", "{\"id\":\"" + std::string(200, 'k') + "\"}", {}, 0, 0, {},
     std::string(133, 'k'), false, false},
    {"largest piece size", "{\"pieces\":{\"size\":268435456}}", {}, 0, 0, {}, "", false, false},
    {"SHA256 digests of 32 bytes",
     "{\"pieces\":{\"algorithm\":\"sha256\",\"digests\":" + DigestArray(2, 32) + "}}", {}, 0, 0,
     {4194304, 4194304}, "", false, false},
    {"unknown algorithm without digests", "{\"pieces\":{\"algorithm\":\"none\"}}", {}, 0, 0, {}, "", false, false},
    {"empty document", "{}", {}, 0, 0, {}, "", false, false},
};

TEST_F(MetaFileTest, Documents) {
  for (const DocumentCase& c : kDocumentCases) {
    SCOPED_TRACE(c.label);
    LoadResult result = LoadText(c.text);
    ASSERT_EQ(result.code, 0);
    EXPECT_EQ(result.extended, 0);
    EXPECT_TRUE(MetaFile_IsOk(metafile_));
    EXPECT_EQ(FileLayout(), c.layout);
    int64_t length = -1;
    int64_t padding = -1;
    FileList_IndexGetTotalLength(index(), &length);
    FileList_IndexGetTotalPadding(index(), &padding);
    EXPECT_EQ(length, c.totalLength);
    EXPECT_EQ(padding, c.totalPadding);
    EXPECT_EQ(Unpadded(), c.unpadded);
    char id[kMetaFileIdSize + 10] = "";
    EXPECT_EQ(MetaFile_GetId(metafile_, id, sizeof id), !c.id.empty());
    EXPECT_EQ(std::string(id), c.id);
    // The flag starts at the opposite of the expected value, so a getter that left it alone would
    // fail.
    bool writeAlign = !c.writeAlign;
    MetaFile_GetWriteAlign(metafile_, &writeAlign);
    EXPECT_EQ(writeAlign, c.writeAlign);
    void* list = nullptr;
    EXPECT_EQ(MetaFile_GetPaddingHandle(metafile_, &list), c.hasPadding);
    EXPECT_EQ(list != nullptr, c.hasPadding);
    void* dump = nullptr;
    Dictionary_Create(&dump);
    MetaFile_Dump(metafile_, dump);
    int64_t dumped = -1;
    void* item = nullptr;
    ASSERT_TRUE(Dictionary_ItemFindByKey(dump, "totalPadding", nullptr, &item));
    Dictionary_ItemGetInt64(dump, item, &dumped);
    EXPECT_EQ(dumped, c.totalPadding);
    Dictionary_Release(&dump);
  }
}

// Cases with extended -1, such as the truncated document, do not check the extended code.
struct RejectCase {
  const char* label;
  std::string text;
  int32_t code;
  int32_t extended;  // -1: any
};

// Names that leave the folder are refused (empty, absolute, dot, dot-dot, backslash or NUL), and
// so are ids that could form one. 9223372036854775800 + 8 exceeds the int64 maximum of
// 9223372036854775807, so it counts as an overflow. Bad digests fail in the JSON build, while the
// other cases are invalid content.
const RejectCase kRejectCases[] = {
    {"file without a name", "{\"files\":[{\"name\":\"a\",\"size\":1},{\"size\":4}]}", kWebGetErrorInvalidContent, 0},
    {"file given as a bare value", "{\"files\":[\"a\"]}", kWebGetErrorInvalidContent, 0},
    {"empty name", "{\"files\":[{\"name\":\"\"}]}", kWebGetErrorInvalidContent, 0},
    {"absolute name", "{\"files\":[{\"name\":\"/etc/passwd\"}]}", kWebGetErrorInvalidContent, 0},
    {"dot component", "{\"files\":[{\"name\":\"a/./b\"}]}", kWebGetErrorInvalidContent, 0},
    {"dot-dot component", "{\"files\":[{\"name\":\"a/../../b\"}]}", kWebGetErrorInvalidContent, 0},
    {"backslash", "{\"files\":[{\"name\":\"..\\\\b\"}]}", kWebGetErrorInvalidContent, 0},
    {"NUL byte", "{\"files\":[{\"name\":\"a\\u0000/../b\"}]}", kWebGetErrorInvalidContent, 0},
    {"ranges out of order",
     "{\"files\":[{\"name\":\"a\",\"size\":4}],\"pad\":[{\"offset\":10,\"size\":1},{\"offset\":4,\"size\":1}]}",
     kWebGetErrorInvalidContent, 0},
    {"overlapping ranges",
     "{\"files\":[{\"name\":\"a\",\"size\":4}],\"pad\":[{\"offset\":4,\"size\":4},{\"offset\":6,\"size\":1}]}",
     kWebGetErrorInvalidContent, 0},
    {"file after the last range",
     "{\"files\":[{\"name\":\"a\",\"size\":4},{\"name\":\"b\",\"size\":4}],\"pad\":[{\"offset\":2,\"size\":0}]}",
     kWebGetErrorInvalidContent, 0},
    {"sizes overflow",
     "{\"files\":[{\"name\":\"a\",\"size\":9223372036854775800},{\"name\":\"b\",\"size\":8}]}",
     kWebGetErrorInvalidContent, 0},
    {"size and padding overflow", "{\"files\":[{\"name\":\"a\",\"size\":9223372036854775800,\"pad\":8}]}",
     kWebGetErrorInvalidContent, 0},
    {"negative size", "{\"files\":[{\"name\":\"a\",\"size\":-5}]}", kWebGetErrorInvalidContent, 0},
    {"id with a slash", "{\"id\":\"a/b\"}", kWebGetErrorInvalidContent, 0},
    {"id dot-dot", "{\"id\":\"..\"}", kWebGetErrorInvalidContent, 0},
    {"id dot", "{\"id\":\".\"}", kWebGetErrorInvalidContent, 0},
    {"id with a blank", "{\"id\":\"a b\"}", kWebGetErrorInvalidContent, 0},
    {"id with a NUL byte", "{\"id\":\"a\\u0000b\"}", kWebGetErrorInvalidContent, 0},
    {"piece size 0", "{\"pieces\":{\"size\":0}}", kWebGetErrorInvalidContent, 0},
    {"negative piece size", "{\"pieces\":{\"size\":-16}}", kWebGetErrorInvalidContent, 0},
    {"piece size above 256 MiB", "{\"pieces\":{\"size\":268435457}}", kWebGetErrorInvalidContent, 0},
    {"piece size beyond 32 bits", "{\"pieces\":{\"size\":4294967312}}", kWebGetErrorInvalidContent, 0},
    {"SHA1 with 32-byte digests", "{\"pieces\":{\"algorithm\":\"SHA1\",\"digests\":" + DigestArray(2, 32) + "}}",
     kWebGetErrorInvalidContent, 0},
    {"SHA256 with 20-byte digests", "{\"pieces\":{\"algorithm\":\"SHA256\",\"digests\":" + DigestArray(2, 20) + "}}",
     kWebGetErrorInvalidContent, 0},
    {"digests before their algorithm", "{\"pieces\":{\"digests\":" + DigestArray(1, 16) + ",\"algorithm\":\"SHA1\"}}",
     kWebGetErrorInvalidContent, 0},
    {"unknown algorithm with digests", "{\"pieces\":{\"algorithm\":\"XYZ\",\"digests\":" + DigestArray(1, 20) + "}}",
     kWebGetErrorInvalidContent, 0},
    {"digest not Base64", "{\"pieces\":{\"digests\":[\"#\"]}}", kWebGetErrorJSON, kJSONErrorBuild},
    {"digests of two lengths",
     "{\"pieces\":{\"digests\":[\"" + basetest::DigestBase64(20, 1) + "\",\"" + basetest::DigestBase64(16, 2) + "\"]}}",
     kWebGetErrorJSON, kJSONErrorBuild},
    {"truncated document", "{\"files\":[{\"name\":\"a\",\"size\":4},{\"name\":\"b\"", kWebGetErrorJSON, -1},
};

TEST_F(MetaFileTest, Rejections) {
  for (const RejectCase& c : kRejectCases) {
    SCOPED_TRACE(c.label);
    // A good document first, so that what a failed load leaves behind shows.
    ASSERT_EQ(LoadText("{\"id\":\"good\",\"writeAlign\":true," + kRangeFiles + "," + kRanges + "," + Pieces(3) + "}")
                  .code,
              0);
    LoadResult result = LoadText(c.text);
    EXPECT_EQ(result.code, c.code);
    if (c.extended >= 0) {
      EXPECT_EQ(result.extended, c.extended);
    }
    // Both IsOk and IsOkLocal turn false here, unlike the missing local file below.
    EXPECT_FALSE(MetaFile_IsOk(metafile_));
    EXPECT_FALSE(MetaFile_IsOkLocal(metafile_));
    ExpectEmpty();
  }
}

// A failed build says why on the metafile's log.
TEST_F(MetaFileTest, BuildFailuresAreLogged) {
  struct LogCase { const char* text; const char* line; };
  const LogCase cases[] = {
      {"{\"id\":\"a/b\"}", "Invalid metafile id"},
      {"{\"files\":[{\"name\":\"a\",\"size\":4}],\"pad\":[{\"offset\":9,\"size\":1},{\"offset\":2,\"size\":1}]}",
       "Padding ranges out of order or invalid"},
      {"{\"files\":[{\"name\":\"/a\"}]}", "Unable to index the file list"},
      {"{\"pieces\":{\"size\":0}}", "Invalid piece size (0)"},
      {"{\"pieces\":{\"algorithm\":\"SHA256\",\"digests\":[\"AAAA\"]}}",
       "Piece digest length 3 does not match SHA256 (32)"},
  };
  std::vector<std::string> lines;
  // The lines are cleared for each case, so each failed build must log exactly one line containing
  // the expected words.
  MetaFile_SetLogCallback(metafile_, &lines, TestCollectLogLine);
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.text);
    lines.clear();
    int32_t code = 0;
    int32_t extended = 0;
    // A buffer load reports a refused build by returning false, as well as by its code.
    EXPECT_FALSE(MetaFile_LoadBuffer(metafile_, c.text, static_cast<int32_t>(strlen(c.text)), &code, &extended));
    EXPECT_EQ(code, kWebGetErrorInvalidContent);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
  }
}

// A document read from memory ends as the same document read from a file: same code, same layout.
TEST_F(MetaFileTest, BufferLoadsAgreeWithFileLoads) {
  for (const DocumentCase& c : kDocumentCases) {
    SCOPED_TRACE(c.label);
    int32_t code = -1;
    int32_t extended = -1;
    ASSERT_TRUE(MetaFile_LoadBuffer(metafile_, c.text.data(), static_cast<int32_t>(c.text.size()), &code, &extended));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(extended, 0);
    EXPECT_EQ(FileLayout(), c.layout);
    EXPECT_EQ(Unpadded(), c.unpadded);
  }
  for (const RejectCase& c : kRejectCases) {
    SCOPED_TRACE(c.label);
    const std::string good = "{\"id\":\"good\"," + kRangeFiles + "," + kRanges + "," + Pieces(3) + "}";
    int32_t code = -1;
    int32_t extended = -1;
    // The good document is loaded again before each rejection, so the ExpectEmpty below tests that
    // rejected case's cleanup alone.
    ASSERT_TRUE(MetaFile_LoadBuffer(metafile_, good.data(), static_cast<int32_t>(good.size()), &code, &extended));
    EXPECT_FALSE(MetaFile_LoadBuffer(metafile_, c.text.data(), static_cast<int32_t>(c.text.size()), &code, &extended));
    EXPECT_EQ(code, c.code);
    if (c.extended >= 0) {
      EXPECT_EQ(extended, c.extended);
    }
    ExpectEmpty();
  }
}

TEST_F(MetaFileTest, ReloadStartsEmpty) {
  const std::string good = "{\"id\":\"good\"," + kRangeFiles + "," + kRanges + "," + Pieces(3) + "}";
  ASSERT_EQ(LoadText(good).code, 0);
  // A second load of the same document must replace the first, not add to it: 4 files, 3 pieces
  // and 4 ranges remain.
  ASSERT_EQ(LoadText(good).code, 0);
  int32_t count = 0;
  FileList_GetCount(files(), &count);
  EXPECT_EQ(count, 4);
  PieceList_GetPieceTotal(pieces(), &count);
  EXPECT_EQ(count, 3);
  void* padding = nullptr;
  ASSERT_TRUE(MetaFile_GetPaddingHandle(metafile_, &padding));
  Padding_GetCount(padding, &count);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(FileLayout(), (Layout{{0, 6}, {16, 0}, {16, 5}, {26, 0}}));
  // A later document without ranges, writeAlign or id gets none of the earlier ones.
  ASSERT_EQ(LoadText("{\"files\":[{\"name\":\"z\",\"size\":2}]}").code, 0);
  EXPECT_EQ(FileLayout(), (Layout{{0, 0}}));
  EXPECT_FALSE(MetaFile_GetPaddingHandle(metafile_, &padding));
  bool writeAlign = true;
  MetaFile_GetWriteAlign(metafile_, &writeAlign);
  EXPECT_FALSE(writeAlign);
}

TEST_F(MetaFileTest, MissingLocalFileIsAcceptable) {
  LoadResult result = Load(FileUrl("absent.json"));
  EXPECT_NE(result.code, 0);
  EXPECT_EQ(result.code, kWebGetErrorOS);
  // The OS error carries the errno shifted by kPlatformErrnoBase.
  EXPECT_EQ(result.extended, kPlatformErrnoBase + ENOENT);
  EXPECT_FALSE(MetaFile_IsOk(metafile_));
  // A missing local file leaves IsOkLocal true while IsOk is false, and the lists stay empty.
  EXPECT_TRUE(MetaFile_IsOkLocal(metafile_));
  ExpectEmpty();
}

TEST_F(MetaFileTest, LoadWhileLoadingIsRefused) {
  // With 2000 files the document is large enough that the second MetaFile_Load call comes while
  // the first is still running.
  std::string name = Write(basetest::GenerateMetaFile(2000, 4096, true).text);
  ASSERT_TRUE(MetaFile_Load(metafile_, FileUrl(name).c_str(), false));
  EXPECT_FALSE(MetaFile_Load(metafile_, FileUrl(name).c_str(), false));
  ASSERT_TRUE(FlushUntil([this] { return MetaFile_IsLoadComplete(metafile_) && !MetaFile_IsAlive(metafile_); }));
  EXPECT_TRUE(MetaFile_IsOk(metafile_));
  int32_t count = 0;
  FileList_GetCount(files(), &count);
  EXPECT_EQ(count, 2000);
}

// A reset while a load runs cancels it: the load's thread stops filling and leaves the lists empty,
// whether it reads the document whole or in two parts.
TEST_F(MetaFileTest, ResetCancelsARunningLoad) {
  // INT32_MAX keeps every document below the parts minimum, so it is read whole; 1 sends every
  // document through the two-part reading.
  for (int32_t partsFrom : {INT32_MAX, 1}) {
    SCOPED_TRACE(partsFrom == 1 ? "in parts" : "whole");
    PartsMinimum minimum(partsFrom);
    ResetCancels();
  }
}

void MetaFileTest::ResetCancels() {
  std::string name = Write(basetest::GenerateMetaFile(2000, 4096, true).text);
  // The load goes over HTTP, so it is still alive when the reset comes; the ASSERT checks that it
  // is.
  ASSERT_TRUE(MetaFile_Load(metafile_, nginx_->Url("/" + name).c_str(), false));
  ASSERT_TRUE(MetaFile_IsAlive(metafile_));
  ASSERT_TRUE(MetaFile_Reset(metafile_));
  ASSERT_TRUE(FlushUntil([this] { return !MetaFile_IsAlive(metafile_); }));
  EXPECT_FALSE(MetaFile_IsOk(metafile_));
  ExpectEmpty();
  // After the cancel, the same metafile loads the document fully, with all 2000 files.
  ASSERT_EQ(Load(nginx_->Url("/" + name)).code, 0);
  int32_t count = 0;
  FileList_GetCount(files(), &count);
  EXPECT_EQ(count, 2000);
  // Nor does a cancelled load hold back a document read from memory afterwards.
  ASSERT_TRUE(MetaFile_Load(metafile_, nginx_->Url("/" + name).c_str(), false));
  ASSERT_TRUE(MetaFile_Reset(metafile_));
  ASSERT_TRUE(FlushUntil([this] { return !MetaFile_IsAlive(metafile_); }));
  const std::string small = "{\"files\":[{\"name\":\"a\",\"size\":1}]}";
  int32_t code = -1;
  int32_t extended = -1;
  // A load from memory right after a cancelled HTTP load must succeed and hold only its own one
  // file.
  EXPECT_TRUE(MetaFile_LoadBuffer(metafile_, small.data(), static_cast<int32_t>(small.size()), &code, &extended));
  FileList_GetCount(files(), &count);
  EXPECT_EQ(count, 1);
}

TEST_F(MetaFileTest, SizeLimitAndExpectedDigest) {
  std::string name = Write("{\"files\":[{\"name\":\"a\",\"size\":3}]}");
  // The limit of 10 bytes is below the document's 33 bytes, so the load fails on size, and the
  // lists stay empty.
  MetaFile_SetLimitSize(metafile_, 10);
  EXPECT_EQ(Load(nginx_->Url("/" + name)).code, kWebGetErrorSizeLimit);
  ExpectEmpty();
  // With the limit set to 0, the next load gets past the size check and fails on the digest
  // instead.
  MetaFile_SetLimitSize(metafile_, 0);
  ASSERT_TRUE(MetaFile_SetDigest(metafile_, "0000000000000000000000000000000000000000"));
  EXPECT_EQ(Load(nginx_->Url("/" + name)).code, kWebGetErrorHashFailure);
  ExpectEmpty();
}

// A document large enough to be parsed while its digest is taken: the lists it filled go when the
// digest does not match, and are built when it does.
TEST_F(MetaFileTest, LargeDocumentProvenBesideItsParse) {
  basetest::GeneratedMetaFile document = basetest::GenerateMetaFile(12000, 4096, true);
  ASSERT_GT(document.text.size(), 1024u * 1024u);
  std::string name = Write(document.text);
  const HashInterfaceStruct* sha1 = nullptr;
  ASSERT_TRUE(Hash_InterfaceFromName("SHA1", &sha1));
  char digest[64] = "";
  Hash_QuickString(sha1, document.text.data(), static_cast<int32_t>(document.text.size()), digest, sizeof digest);
  std::string wrong = digest;
  // Changing the first hex character gives a digest that differs from the document's in one place
  // only.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  struct DigestCase { const char* label; std::string digest; int32_t code; int32_t files; };
  // The wrong digest comes first on the same metafile, so the second case also shows that a
  // correct load still works after a rejected one.
  const DigestCase cases[] = {{"wrong digest", wrong, kWebGetErrorHashFailure, 0}, {"its digest", digest, 0, 12000}};
  for (const DigestCase& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(MetaFile_SetDigest(metafile_, c.digest.c_str()));
    EXPECT_EQ(Load(FileUrl(name)).code, c.code);
    int32_t count = -1;
    FileList_GetCount(files(), &count);
    EXPECT_EQ(count, c.files);
    if (c.code != 0) ExpectEmpty();
  }
}


// Large documents have their files and ranges indexed beside the reading of their pieces, which
// follow them. Every variant below loads as the same content with the pieces first, where nothing
// can be indexed early: files or ranges that come after the pieces (filling on the last member,
// or new ones) and documents the build refuses, with the same one line on the log.
TEST_F(MetaFileTest, LargeDocumentsIndexedBesideTheirPieces) {
  constexpr int32_t kFiles = 9000;
  basetest::GeneratedMetaFile document = basetest::GenerateMetaFile(kFiles, 16384, true);
  const CutDocument cut = CutAtPieces(document.text);
  ASSERT_FALSE(cut.head.empty());
  const std::string& head = cut.head;
  const std::string& piecesPart = cut.pieces;
  // ReplacedOnce replaces only the first match, which here is the single name "dir0/file1.bin" or
  // the first range.
  auto replaced = ReplacedOnce;
  struct VariantCase {
    const char* label;
    std::string head;
    std::string tail;  // after the pieces
    bool loads;
  };
  // The file after the pieces is an object keyed by the last index (8999), so it fills in that
  // member's size rather than adding a file. The out-of-order case puts a range at 999999999999
  // before the first real one.
  const VariantCase cases[] = {
      {"as generated", head, "", true},
      {"a file after the pieces fills the last one on", head,
       ",\"files\":{\"" + std::to_string(kFiles - 1) + "\":{\"size\":7}}", true},
      {"a new file after the pieces", head, ",\"files\":[{\"name\":\"late.bin\",\"size\":5}]", true},
      {"a range after the pieces", head,
       ",\"pad\":[{\"offset\":" + std::to_string(document.streamLength) + ",\"size\":0}]", true},
      {"an unsafe name", replaced(head, "\"dir0/file1.bin\"", "\"dir0/../file1.bin\""), "", false},
      {"ranges out of order", replaced(head, "\"pad\":[{\"offset\":", "\"pad\":[{\"offset\":999999999999},{\"offset\":"),
       "", false},
      {"an unsafe id before a refused name", replaced(replaced(head, "\"generated-", "\"a/generated-"), "\"dir0/file1.bin\"",
                                                    "\"/dir0/file1.bin\""),
       "", false},
  };
  // The early index is what this reads: the document is read whole, whatever its size.
  PartsMinimum whole(INT32_MAX);
  std::vector<std::string> lines;
  MetaFile_SetLogCallback(metafile_, &lines, TestCollectLogLine);
  // Each snapshot records the log lines of its own load only, because the lines are cleared before
  // it.
  auto capture = [&](LoadResult result) { return Capture(result, lines); };
  auto snapshot = [&](const std::string& loaded) {
    lines.clear();
    return capture(LoadBufferResult(loaded));
  };
  for (const VariantCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The pieces first: "{" + pieces + "," + the rest of the head after its "{".
    LoadSnapshot reference = snapshot("{" + piecesPart + "," + c.head.substr(1) + c.tail + "}");
    LoadSnapshot early = snapshot(c.head + "," + piecesPart + c.tail + "}");
    EXPECT_EQ(reference.code, c.loads ? 0 : static_cast<int32_t>(kWebGetErrorInvalidContent));
    EXPECT_EQ(reference.lines.size(), c.loads ? 0u : 1u);
    EXPECT_TRUE(early == reference) << "code " << early.code << " files " << early.names.size() << " lines "
                                    << early.lines.size();
    if (c.loads) {
      // This is a lower bound, because the variant with a new file after the pieces has kFiles + 1
      // files.
      EXPECT_GE(static_cast<int32_t>(early.names.size()), kFiles);
    } else {
      ExpectEmpty();
    }
  }
  // Over file:// as well, where the document is read on the IO worker.
  for (const VariantCase& c : {cases[0], cases[1], cases[4]}) {
    SCOPED_TRACE(std::string(c.label) + " over file://");
    std::string name = Write(c.head + "," + piecesPart + c.tail + "}");
    lines.clear();
    LoadSnapshot viaFile = capture(Load(FileUrl(name)));
    LoadSnapshot reference = snapshot("{" + piecesPart + "," + c.head.substr(1) + c.tail + "}");
    EXPECT_TRUE(viaFile == reference) << "code " << viaFile.code << " files " << viaFile.names.size();
  }
}

// A document read in two parts (its ranges and pieces by a second reader on another worker) leaves
// what reading it whole leaves: lists, index, digests, result and log lines. Where something only
// the first reader may fill comes after them, or ranges or pieces come before the files, the first
// reader takes the rest back and reads it itself; a failure in either part is the document's.
TEST_F(MetaFileTest, DocumentsReadInPartsAsWhole) {
  basetest::GeneratedMetaFile document = basetest::GenerateMetaFile(3000, 4096, true);
  const std::string& text = document.text;
  const CutDocument cut = CutAtPieces(text);
  ASSERT_FALSE(cut.head.empty());
  const std::string& head = cut.head;
  const std::string& piecesPart = cut.pieces;
  auto replaced = ReplacedOnce;
  // The second digest in the array has seed 1, so replacing its first match breaks the pieces part
  // and nothing else.
  const std::string secondDigest = "\"" + basetest::DigestBase64(20, 1) + "\"";
  // The head without its ranges, and the ranges: {"id":...,"files":[...]   and   "pad":[...]
  size_t rangesAt = head.find(",\"pad\":");
  ASSERT_NE(rangesAt, std::string::npos);
  // The head is split at ",\"pad\":" into the files-only part and the "pad":[...] text, so the
  // ranges can be moved before the files.
  const std::string withoutRanges = head.substr(0, rangesAt);
  const std::string rangesPart = head.substr(rangesAt + 1);
  struct PartsCase {
    const char* label;
    std::string text;
    bool inParts;  // the second reader's pieces stand
  };
  // inParts says whether the second reader's pieces stand. A file or id after the pieces, or
  // ranges or pieces before the files, make the first reader take the rest back. Failures inside
  // the pieces still leave the part counted.
  const PartsCase cases[] = {
      {"as generated", text, true},
      {"a file after the pieces", head + "," + piecesPart + ",\"files\":[{\"name\":\"late.bin\",\"size\":5}]}", false},
      {"an id after the pieces", head + "," + piecesPart + ",\"id\":\"later\"}", false},
      {"a range after the pieces",
       head + "," + piecesPart + ",\"pad\":[{\"offset\":" + std::to_string(document.streamLength) + ",\"size\":0}]}",
       true},
      {"the ranges before the files", "{" + rangesPart + "," + withoutRanges.substr(1) + "," + piecesPart + "}", false},
      {"pieces before the files too",
       "{\"pieces\":{\"hashPadding\":\"false\"}," + head.substr(1) + "," + piecesPart + "}", false},
      {"a digest the piece list refuses", replaced(text, secondDigest, "\"!!\""), true},
      {"a syntax error in the pieces", replaced(text, secondDigest, "tru"), true},
      {"the document cut in the pieces", text.substr(0, text.size() - 100), true},
      {"an unsafe name", replaced(text, "\"dir0/file1.bin\"", "\"dir0/../file1.bin\""), true},
      {"a syntax error in the files", replaced(text, "\"size\":", "\"size\":-+"), false},
  };
  std::vector<std::string> lines;
  MetaFile_SetLogCallback(metafile_, &lines, TestCollectLogLine);
  auto snapshot = [&](const std::string& loaded, int32_t partsFrom) {
    PartsMinimum minimum(partsFrom);
    lines.clear();
    return Capture(LoadBufferResult(loaded), lines);
  };
  for (const PartsCase& c : cases) {
    SCOPED_TRACE(c.label);
    LoadSnapshot whole = snapshot(c.text, INT32_MAX);
    int32_t before = MetaFile_GetPartsReadForTest();
    LoadSnapshot parts = snapshot(c.text, 1);
    // The parts counter rises by exactly 1 when the second reader's result is kept, and by 0 when
    // the first reader read the rest itself.
    EXPECT_EQ(MetaFile_GetPartsReadForTest() - before, c.inParts ? 1 : 0);
    EXPECT_TRUE(parts == whole) << "code " << parts.code << "/" << parts.extended << " against " << whole.code << "/"
                                << whole.extended << ", files " << parts.names.size() << " against "
                                << whole.names.size() << ", digests " << parts.digests.size() << " against "
                                << whole.digests.size();
  }
  // Read whole, the generated document gives one digest per generated piece.
  EXPECT_EQ(snapshot(text, INT32_MAX).digests.size(), static_cast<size_t>(document.pieceCount));
  // Over file://, where the first reader runs on the IO worker too.
  for (const PartsCase& c : {cases[0], cases[1], cases[5]}) {
    SCOPED_TRACE(std::string(c.label) + " over file://");
    std::string name = Write(c.text);
    LoadSnapshot whole = snapshot(c.text, INT32_MAX);
    PartsMinimum minimum(1);
    lines.clear();
    int32_t before = MetaFile_GetPartsReadForTest();
    LoadSnapshot viaFile = Capture(Load(FileUrl(name)), lines);
    EXPECT_EQ(MetaFile_GetPartsReadForTest() - before, c.inParts ? 1 : 0);
    EXPECT_TRUE(viaFile == whole) << "code " << viaFile.code << "/" << viaFile.extended;
  }
}

// Loads in parts, each run by a worker, more of them than a pool has threads: the first readers
// fill every thread, and each still comes to an end though no thread is left for its second reader.
TEST_F(MetaFileTest, LoadsInPartsOnEveryWorkerAllFinish) {
  // 40 loads of a document over 1 MiB, each read in parts from inside an IO worker operation. Each
  // one must still end with code 0 and all 12000 files.
  constexpr int32_t kLoads = 40;
  basetest::GeneratedMetaFile document = basetest::GenerateMetaFile(12000, 4096, true);
  ASSERT_GT(document.text.size(), 1024u * 1024u);
  PartsMinimum minimum(1);
  struct LoadOperation {
    IOWorkerOperation base;
    void* metafile;
    const std::string* text;
    std::atomic<int32_t>* finished;
    LoadResult result;
    int32_t files;
  };
  std::atomic<int32_t> finished{0};
  std::vector<LoadOperation> loads(kLoads);
  for (LoadOperation& load : loads) {
    // LoadOperation is brace-initialised with base first, which the cast in Function relies on:
    // the posted pointer is also the address of the whole LoadOperation.
    load = LoadOperation{{nullptr, nullptr}, nullptr, &document.text, &finished, {}, -1};
    ASSERT_TRUE(MetaFile_Create(&load.metafile));
    load.base.Function = [](void*, IOWorkerOperation* operation) {
      auto* self = reinterpret_cast<LoadOperation*>(operation);
      MetaFile_LoadBuffer(self->metafile, self->text->data(), static_cast<int32_t>(self->text->size()),
                          &self->result.code, &self->result.extended);
      FileList_GetCount(MetaFile_GetFileListHandle(self->metafile), &self->files);
      // The counter is atomic because the workers increment it while this thread's FlushUntil
      // reads it.
      ++*self->finished;
    };
  }
  // The vector is not resized after posting, so every posted address stays valid until the loads
  // finish.
  for (LoadOperation& load : loads) ASSERT_TRUE(IOWorker_Post(nullptr, nullptr, &load.base));
  ASSERT_TRUE(FlushUntil([&] { return finished == kLoads; })) << finished << " of " << kLoads << " loads finished";
  for (LoadOperation& load : loads) {
    EXPECT_EQ(load.result.code, 0);
    EXPECT_EQ(load.files, 12000);
    MetaFile_Release(&load.metafile);
  }
}

// The first and last byte of every file and of every piece of a generated document, over both
// transports and both padding forms, against a plain scan of the layout.
TEST_F(MetaFileTest, GeneratedDocumentsOverFileAndHttp) {
  for (bool ranges : {false, true}) {
    basetest::GeneratedMetaFile document = basetest::GenerateMetaFile(1234, 4096, ranges);
    std::string name = Write(document.text);
    for (const std::string& url : {FileUrl(name), nginx_->Url("/" + name)}) {
      SCOPED_TRACE(url + (ranges ? " with ranges" : " with own padding"));
      ASSERT_EQ(Load(url).code, 0);
      int32_t count = 0;
      FileList_GetCount(files(), &count);
      ASSERT_EQ(count, 1234);
      Layout layout = FileLayout();
      for (size_t n = 0; n < layout.size(); n++) {
        ASSERT_EQ(layout[n].first, document.fileOffsets[n]) << n;
      }
      std::vector<int64_t> probes;
      for (size_t n = 0; n < document.fileOffsets.size(); n++) {
        probes.push_back(document.fileOffsets[n]);
        if (document.fileEnds[n] > document.fileOffsets[n]) probes.push_back(document.fileEnds[n] - 1);
      }
      for (int64_t piece = 0; piece < document.pieceCount; piece++) {
        probes.push_back(piece * 4096);
        probes.push_back(piece * 4096 + 4095);
      }
      for (int64_t x : probes) {
        size_t expected = 0;
        // The scan finds the first file that starts at x or ends after it. File 0 is empty at
        // offset 0, so probe 0 expects file 0, not file 1, which also starts at 0.
        while (expected < document.fileOffsets.size() &&
               !(document.fileOffsets[expected] == x || x < document.fileEnds[expected])) {
          expected++;
        }
        void* member = nullptr;
        int64_t offset = -1;
        bool found = FileList_IndexFindByOffset(index(), x, &member, &offset);
        // Probes past the stream, such as the last byte of the last piece, belong to no file, and
        // the index must then report none.
        ASSERT_EQ(found, expected < document.fileOffsets.size()) << x;
        if (!found) continue;
        ASSERT_EQ(offset, document.fileOffsets[expected]) << x;
        char text[64] = "";
        FileList_MemberGetName(files(), member, text, sizeof text);
        ASSERT_EQ(std::string(text), "dir" + std::to_string(expected / 1000) + "/file" + std::to_string(expected) +
                                         ".bin")
            << x;
        int32_t first = -1;
        PieceList_GetIndexRangeByOffset(pieces(), x, 0, true, &first, nullptr);
        // With pieces of 4096 bytes, the first piece covering x is x / 4096.
        ASSERT_EQ(first, x / 4096) << x;
      }
      // Every file by its name in upper case.
      for (size_t n = 0; n < layout.size(); n += 7) {
        std::string name = "DIR" + std::to_string(n / 1000) + "/FILE" + std::to_string(n) + ".BIN";
        void* member = nullptr;
        int64_t offset = -1;
        ASSERT_TRUE(FileList_IndexFindByName(index(), name.c_str(), &member, &offset)) << name;
        ASSERT_EQ(offset, document.fileOffsets[n]) << name;
      }
      // Every piece's unpadded length: the piece minus the padding bytes inside it.
      std::vector<int32_t> unpadded = Unpadded();
      ASSERT_EQ(static_cast<int32_t>(unpadded.size()), document.pieceCount);
      for (int32_t piece = 0; piece < document.pieceCount; piece++) {
        int64_t paddingBytes = 0;
        // In the own-padding form no bytes are counted, so every piece is expected to be a full
        // 4096 bytes.
        if (ranges) {
          for (size_t n = 0; n < layout.size(); n++) {
            // File n's padding is the last layout[n].second bytes before fileEnds[n]. Its overlap
            // with the piece [piece * 4096, (piece + 1) * 4096) is what the piece loses.
            int64_t low = std::max<int64_t>(document.fileEnds[n] - layout[n].second, int64_t{piece} * 4096);
            int64_t high = std::min<int64_t>(document.fileEnds[n], int64_t{piece + 1} * 4096);
            if (high > low) paddingBytes += high - low;
          }
        }
        ASSERT_EQ(unpadded[static_cast<size_t>(piece)], 4096 - paddingBytes) << piece;
      }
    }
  }
}

TEST_F(MetaFileTest, SaveWritesTheLoadedBytes) {
  basetest::GeneratedMetaFile document = basetest::GenerateMetaFile(300, 4096, true);
  std::string name = Write(document.text);
  for (const std::string& url : {FileUrl(name), nginx_->Url("/" + name)}) {
    SCOPED_TRACE(url);
    // Keeping the original is set before the load, so the loaded bytes are kept for MetaFile_Save.
    MetaFile_SetKeepOriginal(metafile_, true);
    ASSERT_EQ(Load(url).code, 0);
    // SHA256 is set after the load, and the digest read after the save must equal the first field
    // that sha256sum prints for the saved file.
    ASSERT_TRUE(MetaFile_SetHashAlgorithm(metafile_, "SHA256"));
    std::string saved = root_->File("saved-" + std::to_string(documents_++) + ".json");
    ASSERT_TRUE(MetaFile_Save(metafile_, saved.c_str()));
    ASSERT_TRUE(FlushUntil([this] { return !MetaFile_IsAlive(metafile_); }));
    ASSERT_TRUE(MetaFile_IsSaveComplete(metafile_));
    EXPECT_EQ(webtest::ReadFileBytes(saved), document.text);
    char digest[160] = "";
    ASSERT_TRUE(MetaFile_GetDigest(metafile_, digest, sizeof digest));
    int status = -1;
    std::string output = TestRunProgramOutput({"sha256sum", saved}, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(std::string(digest), output.substr(0, output.find(' ')));
    // The lists are still those of the load.
    int32_t count = 0;
    FileList_GetCount(files(), &count);
    EXPECT_EQ(count, 300);
  }
}

TEST_F(MetaFileTest, WithoutKeptBytesNothingIsSaved) {
  ASSERT_EQ(LoadText("{\"files\":[{\"name\":\"a\",\"size\":3}]}").code, 0);
  std::string saved = root_->File("not-saved.json");
  // Save itself is accepted, but without kept bytes the save never completes and the file reads
  // back empty.
  ASSERT_TRUE(MetaFile_Save(metafile_, saved.c_str()));
  ASSERT_TRUE(FlushUntil([this] { return !MetaFile_IsAlive(metafile_); }));
  EXPECT_FALSE(MetaFile_IsSaveComplete(metafile_));
  EXPECT_EQ(webtest::ReadFileBytes(saved), "");
}

TEST_F(MetaFileTest, ErrorCallbackSeesTheFailureAfterTheListsAreEmptied) {
  struct Seen {
    void* metafile = nullptr;
    int32_t code = 0;
    int32_t files = -1;
  } seen;
  MetaFile_SetErrorCallback(
      metafile_, &seen,
      [](void* metafile, void* user, int32_t, int32_t, int32_t code, int32_t, double*) -> int32_t {
        auto* record = static_cast<Seen*>(user);
        record->metafile = metafile;
        record->code = code;
        // The callback counts the files itself; 0 shows that the lists were emptied before the
        // callback ran, although the first file was valid.
        FileList_GetCount(MetaFile_GetFileListHandle(metafile), &record->files);
        return 5;
      });
  LoadResult result = LoadText("{\"files\":[{\"name\":\"a\",\"size\":1},{\"name\":\"../b\"}]}");
  EXPECT_EQ(result.code, kWebGetErrorInvalidContent);
  EXPECT_EQ(seen.metafile, metafile_);
  EXPECT_EQ(seen.code, kWebGetErrorInvalidContent);
  EXPECT_EQ(seen.files, 0);
}

// Without a loaded document (no servers, no IO worker), so the death tests' children fork cleanly.
class MetaFileDeathTest : public ::testing::Test {
 protected:
  // Only the metafile is created here, so no IO worker or server runs when EXPECT_DEATH forks.
  void SetUp() override { ASSERT_TRUE(MetaFile_Create(&metafile_)); }
  void TearDown() override { MetaFile_Release(&metafile_); }
  webtest::WebFloor floor_;
  void* metafile_ = nullptr;
};

TEST_F(MetaFileDeathTest, UnpaddedLengthIndexOutOfRangeAborts) {
  int32_t length = 0;
  // No document is loaded, so the array size is 0 and even index 0 trips the range assertion.
  EXPECT_DEATH(MetaFile_GetUnpaddedPieceLength(metafile_, 0, &length),
               "Assertion failed \\(Index >= 0 && Index < MetaFile->PieceLengthArraySize\\) Index out of range \\(0\\)");
  EXPECT_DEATH(MetaFile_GetUnpaddedPieceLength(metafile_, -1, &length), "Index out of range \\(-1\\)");
  // A file list handle passed where a metafile is expected aborts with the class check, and a null
  // pointer aborts as well.
  EXPECT_DEATH(MetaFile_IsOk(MetaFile_GetFileListHandle(metafile_)), "Class mismatch pointer");
  EXPECT_DEATH(MetaFile_Load(nullptr, "file:///x", false), "Pointer is NULL");
}

}  // namespace
