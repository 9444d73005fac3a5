// libFuzzer target for the metafile document: any input loads or fails without reading outside it
// or overflowing, and what a load leaves holds together: on failure nothing at all; on success every
// name is a safe relative path, the id a safe name, offsets the running sum of sizes and paddings,
// every member found again at its own offset and by its name, digests of the algorithm's size and
// unpadded piece lengths within the piece. A second load of the same bytes ends the same way, and
// so does a load in two parts (the ranges and pieces read by a second reader on a worker), both where
// the second reader takes its part and where the first has passed it before the second decides.
#include <cstddef>
#include <cstdint>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base/filelist.h"
#include "base/metafile.h"
#include "base/padding.h"
#include "base/piecelist.h"
#include "core/core.h"
#include "core/hash.h"
#include "core/linux/ioworker.h"
#include "fuzz/fuzz-support.h"

namespace {

constexpr size_t kMaxInput = 256 * 1024;

int32_t Count(void* fileList) {
  int32_t count = -1;
  FileList_GetCount(fileList, &count);
  return count;
}

void CheckEmpty(void* metafile) {
  int32_t pieces = -1;
  PieceList_GetPieceTotal(MetaFile_GetPieceListHandle(metafile), &pieces);
  void* padding = nullptr;
  char id[kMetaFileIdSize];
  FuzzCheck(Count(MetaFile_GetFileListHandle(metafile)) == 0 && pieces == 0 &&
                !MetaFile_GetPaddingHandle(metafile, &padding) && !MetaFile_GetId(metafile, id, sizeof id),
            "a failed load leaves nothing behind");
}

void CheckFiles(void* metafile) {
  void* files = MetaFile_GetFileListHandle(metafile);
  void* index = MetaFile_GetFileListIndexHandle(metafile);
  int64_t running = 0;
  int64_t paddingSum = 0;
  void* member = nullptr;
  for (bool more = FileList_MemberGetFirst(files, &member); more; more = FileList_MemberGetNext(files, member, &member)) {
    static char name[kMaxInput + 1];
    FuzzCheck(FileList_MemberGetName(files, member, name, sizeof name), "every member has a name");
    FuzzCheck(FileList_IsSafeName(name, static_cast<int32_t>(strlen(name))), "every name is safe", name);
    int64_t size = 0;
    int64_t padding = -1;
    int64_t offset = -1;
    FileList_MemberGetSize(files, member, &size);
    FuzzCheck(FileList_MemberGetPadding(files, member, &padding) && FileList_MemberGetOffset(files, member, &offset),
              "the build set padding and offset");
    FuzzCheck(size >= 0 && padding >= 0 && offset == running, "offsets are the running sum", name);
    running += size + padding;
    paddingSum += padding;
    void* found = nullptr;
    int64_t foundOffset = -1;
    FuzzCheck(FileList_IndexFindByOffset(index, offset, &found, &foundOffset) && foundOffset == offset,
              "a member's own offset finds a member there", name);
    if (size + padding > 0) {
      // Its last byte finds it, unless an empty member starts at that very byte (a one-byte member
      // after an empty one at the same offset), which comes first.
      FuzzCheck(FileList_IndexFindByOffset(index, running - 1, &found, &foundOffset) &&
                    (found == member || foundOffset == running - 1),
                "a member's last byte finds it", name);
    }
    FuzzCheck(FileList_IndexFindByName(index, name, &found, &foundOffset), "a member is found by name", name);
  }
  void* none = nullptr;
  int64_t noneOffset = 0;
  // At the stream's end only a file of no bytes can start.
  FuzzCheck(!FileList_IndexFindByOffset(index, running, &none, &noneOffset) || noneOffset == running,
            "at the stream's end only an empty file");
  FuzzCheck(running == INT64_MAX || !FileList_IndexFindByOffset(index, running + 1, &none, &noneOffset),
            "nothing after the stream's end");
  int64_t totalPadding = -1;
  FileList_IndexGetTotalPadding(index, &totalPadding);
  FuzzCheck(totalPadding == paddingSum, "total padding is the members' sum");
}

void CheckPieces(void* metafile) {
  void* pieces = MetaFile_GetPieceListHandle(metafile);
  int32_t total = 0;
  int32_t length = 0;
  int32_t digestLength = 0;
  PieceList_GetPieceTotal(pieces, &total);
  PieceList_GetPieceLength(pieces, &length);
  PieceList_GetDigestLength(pieces, &digestLength);
  FuzzCheck(length > 0 && length <= kPieceListMaxLength, "piece length in range");
  if (total > 0) {
    const HashInterfaceStruct* hash = nullptr;
    FuzzCheck(PieceList_GetAlgorithm(pieces, &hash) && hash->DigestSize == digestLength, "digests fit the algorithm");
  }
  for (int32_t i = 0; i < total; i++) {
    int32_t unpadded = -1;
    MetaFile_GetUnpaddedPieceLength(metafile, i, &unpadded);
    FuzzCheck(unpadded >= 0 && unpadded <= length, "unpadded length within the piece");
  }
}

struct Outcome {
  bool loaded;
  int32_t code;
  int32_t extended;
  int32_t errorLine;
  int32_t errorColumn;
  std::string id;
  std::vector<std::string> names;
  int32_t ranges;
  std::string pieces;  // every digest as text, in order
  bool operator==(const Outcome&) const = default;
};

Outcome LoadOnce(void* metafile, const FuzzBytes& input) {
  Outcome outcome{};
  outcome.loaded = MetaFile_LoadBuffer(metafile, input.data(), input.length(), &outcome.code, &outcome.extended);
  FuzzCheck(outcome.loaded == (outcome.code == 0), "the result matches the code");
  MetaFile_GetLastErrorPosition(metafile, &outcome.errorLine, &outcome.errorColumn);
  void* files = MetaFile_GetFileListHandle(metafile);
  void* member = nullptr;
  for (bool more = FileList_MemberGetFirst(files, &member); more; more = FileList_MemberGetNext(files, member, &member)) {
    static char name[kMaxInput + 1];
    name[0] = 0;
    FileList_MemberGetName(files, member, name, sizeof name);
    outcome.names.emplace_back(name);
  }
  void* padding = nullptr;
  if (MetaFile_GetPaddingHandle(metafile, &padding)) Padding_GetCount(padding, &outcome.ranges);
  int32_t total = 0;
  PieceList_GetPieceTotal(MetaFile_GetPieceListHandle(metafile), &total);
  for (int32_t piece = 0; piece < total; piece++) {
    char digest[2 * 64 + 1] = "";
    PieceList_GetDigestStringByIndex(MetaFile_GetPieceListHandle(metafile), piece, digest, sizeof digest);
    outcome.pieces += digest;
    outcome.pieces += ',';
  }
  if (!outcome.loaded) {
    CheckEmpty(metafile);
    return outcome;
  }
  char id[kMetaFileIdSize] = "";
  MetaFile_GetId(metafile, id, sizeof id);
  FuzzCheck(MetaFile_IsSafeId(id), "the id is safe", id);
  outcome.id = id;
  CheckFiles(metafile);
  CheckPieces(metafile);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  static const bool workers = IOWorker_Init();
  (void)workers;
  FuzzBytes input(data, size);
  void* metafile = nullptr;
  MetaFile_Create(&metafile);
  MetaFile_SetPartsMinimumSizeForTest(INT32_MAX);
  Outcome first = LoadOnce(metafile, input);
  Outcome second = LoadOnce(metafile, input);
  FuzzCheck(first == second, "a second load of the same bytes ends the same way");
  MetaFile_SetPartsMinimumSizeForTest(0);
  Outcome parts = LoadOnce(metafile, input);
  FuzzCheck(first == parts, "a load in two parts ends as the whole");
  MetaFile_SetPartsLateTailForTest(true);
  Outcome passed = LoadOnce(metafile, input);
  MetaFile_SetPartsLateTailForTest(false);
  FuzzCheck(first == passed, "a load in two parts whose first reader passed the split ends as the whole");
  MetaFile_Release(&metafile);
  return 0;
}
