// How the metafile reads a document's values on its fast road: known keys by word compares, paths
// from the JSON reader's steps, plain numbers without the C library, and padding per piece by one
// ordered walk. Each is held against the slower reading it stands in for, so that both read every
// document alike, odd ones included.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/metafile-internal.h"
#include "base/metafile.h"
#include "base/padding.h"
#include "base/piecelist.h"
#include "core/json.h"
#include "tests/base/metafile-test-support.h"

namespace {

constexpr const char* kKnownKeys[] = {"files", "pieces",   "pad",    "id",      "writeAlign",
                                      "name",  "size",     "mtime",  "attr",    "link",
                                      "offset", "digests", "algorithm", "hashPadding"};

// The key a component names by a plain case-blind compare against each known key.
MetaFileKey ReferenceKeyOf(std::string_view component) {
  for (const char* key : kKnownKeys) {
    if (MetaFileValue_Is(component, key)) return MetaFileValue_KeyOf(key);
  }
  return kMetaFileKeyOther;
}

// Every known key with each of its bytes replaced by every byte value in turn: the word compare
// must accept exactly the case variants of the key.
TEST(MetaFileValues, KnownKeysFoldCaseExactly) {
  for (const char* key : kKnownKeys) {
    SCOPED_TRACE(key);
    ASSERT_NE(MetaFileValue_KeyOf(key), kMetaFileKeyOther);
    std::string text(key);
    for (size_t position = 0; position < text.size(); ++position) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string changed = text;
        changed[position] = static_cast<char>(byte);
        ASSERT_EQ(MetaFileValue_KeyOf(changed), ReferenceKeyOf(changed)) << "byte " << byte << " at " << position;
      }
    }
    EXPECT_EQ(MetaFileValue_KeyOf(text + "s"), kMetaFileKeyOther);
    EXPECT_EQ(MetaFileValue_KeyOf(text.substr(0, text.size() - 1)), ReferenceKeyOf(text.substr(0, text.size() - 1)));
  }
}

int64_t StrtollReading(const std::string& text) { return static_cast<int64_t>(strtoll(text.c_str(), nullptr, 0)); }

TEST(MetaFileValues, IntegersReadAsStrtollReadsThem) {
  std::vector<std::string> texts = {
      "0", "7", "-7", "-0", "012", "0x1F", "0X1f", "-0x10", "+5", " 12", "12abc", "1e5", "1.5", "", "-", "abc",
      "999999999999999999", "-999999999999999999", "9223372036854775807", "9223372036854775808",
      "-9223372036854775808", "-9223372036854775809", "99999999999999999999", "00", "08", "1700000000",
      // Eight digits are taken at once: bytes just outside the digits, and bytes whose sum with 6
      // carries, next to them or among them.
      "12345678", "1234567890123456", "1234567:", "12345678/", "1234567/8", ":2345678", "12345678\xfa",
      "1234\xff" "678", "\xfa" "2345678", "-12345678x", "123456789012345678", "12345678123456789"};
  std::mt19937_64 random(5);
  for (int round = 0; round < 2000; ++round) {
    std::string digits = std::to_string(random() >> (random() % 64));
    texts.push_back(round % 2 == 0 ? digits : "-" + digits);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(MetaFileValue_ReadInt64(text.c_str(), text.size()), StrtollReading(text));
  }
  // Text holding a NUL reads up to it, as strtoll does.
  const char withNul[] = "12\0" "34";
  EXPECT_EQ(MetaFileValue_ReadInt64(withNul, sizeof(withNul) - 1), 12);
}

TEST(MetaFileValues, FloatsReadAsStrtodReadsThem) {
  std::vector<std::string> texts = {
      "1700000000.5", "0.1", "-0", "0", "-0.0", "123456789012345", "1234567890123456", "0.000000000000001",
      "0.0000000000000001", "1.", "1.5e3", ".5", "-.5", "+1.5", " 1.5", "1.5x", "inf", "nan", "0x1p3", "",
      "3.14159265358979", "99999999999999.9", "9007199254740993", "1.2.3", "1e400", "1e-400",
      "12345678.1234567", "12345678.12345678", "1234567.8", "87654321.", "1234567:.5", "12345678\xfa.5",
      "0.12345678", "-0.00000000123", "1234567812345678.5"};
  std::mt19937_64 random(9);
  for (int round = 0; round < 20000; ++round) {
    std::string digits = std::to_string(random() % 1000000000000000ULL);
    size_t point = random() % (digits.size() + 1);
    std::string text = digits.substr(0, point) + (point < digits.size() || round % 3 == 0 ? "." : "") +
                       digits.substr(point);
    if (text.front() == '.') text.insert(0, "0");
    texts.push_back(round % 2 == 0 ? text : "-" + text);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    double expected = strtod(text.c_str(), nullptr);
    double read = MetaFileValue_ReadFloat64(text.c_str(), text.size());
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(read));
    } else {
      EXPECT_EQ(std::memcmp(&read, &expected, sizeof read), 0) << read << " != " << expected;
    }
  }
}

// One document read once with both callbacks: for every value the path split from the joined text
// and the path taken from the steps must agree in everything the lists read of it. The split's
// texts live only during the call, so what the lists read is kept.
struct ReadPath {
  int32_t count = 0;
  MetaFileKey key[3] = {};
  int64_t element[3] = {};
  bool isPosition[3] = {};
  std::string text[3];
};

ReadPath Keep(const MetaFilePath& split) {
  ReadPath kept;
  kept.count = split.count;
  for (int32_t component = 0; component < split.count; ++component) {
    kept.key[component] = split.key[component];
    kept.element[component] = MetaFileValue_ElementIndex(split, component);
    kept.isPosition[component] = split.position[component] >= 0;
    kept.text[component] = std::string(split.component[component]);
  }
  return kept;
}

struct BothPaths {
  std::vector<ReadPath> fromText;
  std::vector<ReadPath> fromSteps;
  MetaFileStepPath last;
};

bool RecordTextPath(void*, void* user, const char* path, int32_t, const char*, int32_t, int64_t, int32_t, int32_t,
                    int32_t*) {
  static_cast<BothPaths*>(user)->fromText.push_back(Keep(MetaFileValue_SplitPath(path)));
  return true;
}

bool RecordStepPath(void*, void* user, const JSONStep* steps, int32_t depth, bool sameOuter, int32_t, const char*,
                    int32_t, int32_t*) {
  auto* paths = static_cast<BothPaths*>(user);
  paths->fromSteps.push_back(Keep(MetaFileValue_PathFromSteps(steps, depth, sameOuter, &paths->last)));
  return true;
}

TEST(MetaFileValues, StepsSplitAsTheJoinedPathDoes) {
  const char* const documents[] = {
      R"({"id":"x","files":[{"name":"a","size":1,"mtime":2.5,"attr":0,"pad":3,"link":"l","offset":9}],)"
      R"("pad":[{"offset":1,"size":2}],"pieces":{"size":16,"algorithm":"SHA1","hashPadding":true,"digests":["AA"]},)"
      R"("writeAlign":"TRUE"})",
      R"({"FILES":[{"NAME":"a","Size":1}],"Pieces":{"DIGESTS":["AA"]},"PAD":[{"OFFSET":1}]})",
      // Keys holding the separator: the joined path splits them, and so must the steps.
      R"({"files\\0\\name":"injected","files":{"0\\name":"x","7":{"name":"y"}},"pieces\\digests":["AA"]})",
      // A NUL byte in a key ends the joined path there.
      R"({"fil\u0000es":[{"name":"a"}],"files":[{"na\u0000me":"b","size\u0000x":2}]})",
      // Objects where arrays belong, element keys read as numbers, deeper levels, unknown keys.
      R"({"files":{"0x10":{"name":"a"},"010":{"name":"b"},"":{"name":"c"}},"other":{"files":[{"name":"d"}]},)"
      R"("pad":[[{"offset":1}],{"size":{"deeper":[1,2]}}],"id":["not","text"]})",
      // Keys past the component limit, and empty keys.
      R"({"files":[{"nameeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee":"x","":1}],)"
      R"("":{"":{"":2}}})",
      R"([{"files":[{"name":"top level array"}]}])",
      // Values side by side in one container whose innermost step changes kind, and levels past
      // the third, where the reused path must still match.
      R"({"files":[1,{"name":"a"},"x",[2,3],{"size":4,"zzz\\q":5,"name":"b"}],"pad":[[[[1,2]],{"a":{"b":3}}]]})",
      R"("files")",
      // Each value's outer steps are the last value's: after empty containers, after several
      // levels close at once, and after a container holding nothing but containers.
      R"({"files":[{},{"name":"a"},[],{"size":{}},{"x":[[[]]],"name":"b"},[[{"name":"c"}]]],"pad":[],)"
      R"("pieces":{"digests":[]},"id":"i"})",
      R"({"a":{"b":{"c":{"d":1}}},"files":[{"name":{"x":{"y":[1,{"z":2}]}},"size":3},{"attr":[]}],"pad":[{}]})",
      R"([[[[1]]],{"files":[{"name":"a"}]},2,{"pieces":{"digests":["AA"]}}])",
      R"({"files":[{"zz":1,"name":"a","q\r":{"name":"x"},"size":3,"":{"":4},"mtime":5}]})",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    BothPaths paths;
    void* json = nullptr;
    ASSERT_TRUE(JSON_Create(&json));
    JSON_SetValueCallback(json, &paths, RecordTextPath);
    JSON_SetStepCallback(json, &paths, RecordStepPath);
    ASSERT_TRUE(JSON_LoadBuffer(json, document, static_cast<int32_t>(strlen(document))));
    JSON_Release(&json);
    ASSERT_EQ(paths.fromText.size(), paths.fromSteps.size());
    ASSERT_FALSE(paths.fromText.empty());
    for (size_t value = 0; value < paths.fromText.size(); ++value) {
      SCOPED_TRACE(value);
      const ReadPath& text = paths.fromText[value];
      const ReadPath& steps = paths.fromSteps[value];
      ASSERT_EQ(steps.count, text.count);
      for (int32_t component = 0; component < text.count; ++component) {
        EXPECT_EQ(steps.key[component], text.key[component]) << "component " << component;
        EXPECT_EQ(steps.element[component], text.element[component]) << "component " << component;
        if (!steps.isPosition[component]) {
          EXPECT_EQ(steps.text[component], text.text[component]) << "component " << component;
        }
      }
    }
  }
}

// Without sameOuter a reader's steps are valid only during the call: a path carried on from the
// last value must read the outer keys from this call's steps, not from where the last call's were.
TEST(MetaFileValues, CarriedPathReadsThisCallsKeys) {
  std::string first = "files";
  std::string name = "name";
  MetaFileStepPath last;
  JSONStep steps[3] = {{first.c_str(), 5, -1}, {nullptr, 0, 0}, {name.c_str(), 4, -1}};
  MetaFileValue_PathFromSteps(steps, 2, false, &last);
  MetaFileValue_PathFromSteps(steps, 3, true, &last);
  // The reader moves its keys between containers: the next element's steps hold the same texts
  // elsewhere, and the old place is written over.
  std::string moved = "FILES";
  steps[0].key = moved.c_str();
  steps[1].index = 1;
  first.assign("xxxxx");
  const MetaFilePath& path = MetaFileValue_PathFromSteps(steps, 2, false, &last);
  ASSERT_EQ(path.count, 2);
  EXPECT_EQ(path.key[0], kMetaFileKeyFiles);
  EXPECT_EQ(path.component[0], "FILES");
  EXPECT_EQ(path.position[1], 1);
}

// The unpadded length of every piece, from the build's one walk over the ranges, equals what the
// padding intersection finds for that piece alone: ranges inside one piece, across many, touching
// piece edges, of length 0, and past the last piece.
TEST(MetaFileValues, UnpaddedLengthsAgreeWithEachPiecesIntersection) {
  struct Layout {
    const char* label;
    std::string text;
  };
  std::vector<Layout> layouts;
  layouts.push_back({"generated, pieces of 64 bytes", basetest::GenerateMetaFile(300, 64, true).text});
  layouts.push_back({"generated, pieces of 7 bytes", basetest::GenerateMetaFile(120, 7, true).text});
  layouts.push_back(
      {"hand-made",
       std::string(R"({"files":[{"name":"a","size":10},{"name":"b","size":3},{"name":"c","size":40}],)") +
           R"("pad":[{"offset":10,"size":6},{"offset":16,"size":0},{"offset":19,"size":45},)" +
           R"({"offset":104,"size":0},{"offset":104,"size":30}],)" +
           R"("pieces":{"size":8,"algorithm":"SHA1","digests":)" + basetest::DigestArray(15, 20) + "}}"});
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.label);
    void* metafile = nullptr;
    ASSERT_TRUE(MetaFile_Create(&metafile));
    int32_t code = 0;
    int32_t extended = 0;
    ASSERT_TRUE(MetaFile_LoadBuffer(metafile, layout.text.data(), static_cast<int32_t>(layout.text.size()), &code,
                                    &extended))
        << code << "/" << extended;
    void* padding = nullptr;
    ASSERT_TRUE(MetaFile_GetPaddingHandle(metafile, &padding));
    void* pieces = MetaFile_GetPieceListHandle(metafile);
    int32_t total = 0;
    int32_t pieceLength = 0;
    PieceList_GetPieceTotal(pieces, &total);
    PieceList_GetPieceLength(pieces, &pieceLength);
    ASSERT_GT(total, 0);
    void* intersect = nullptr;
    ASSERT_TRUE(PaddingIntersect_Create(&intersect));
    int32_t padded = 0;
    for (int32_t piece = 0; piece < total; ++piece) {
      int64_t start = 0;
      int64_t end = 0;
      PieceList_GetStartOffset(pieces, piece, &start);
      PieceList_GetEndOffset(pieces, piece, &end);
      PaddingIntersect_Reset(intersect);
      PaddingIntersect_Build(intersect, padding, MetaFile_GetPaddingIndexHandle(metafile), start, end);
      int64_t bytes = 0;
      PaddingIntersect_GetTotalSize(intersect, &bytes);
      int32_t length = 0;
      ASSERT_TRUE(MetaFile_GetUnpaddedPieceLength(metafile, piece, &length));
      EXPECT_EQ(length, pieceLength - bytes) << "piece " << piece;
      if (bytes > 0) padded++;
    }
    EXPECT_GT(padded, 0);
    PaddingIntersect_Release(&intersect);
    MetaFile_Release(&metafile);
  }
}

}  // namespace
