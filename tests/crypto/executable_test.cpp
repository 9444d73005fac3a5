// Tests of the data store embedded in program files (text and binary forms, CRC, compression),
// the expander keys that show it, the enciphered skin store and where each kind of file keeps it,
// and the code-signature questions about ELF programs.
#include "crypto/executable.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/executable.h"
#include "core/file.h"
#include "core/linux/platform-info.h"
#include "core/str.h"
#include "crypto/pkcs7.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/test-support.h"
#include "tests/crypto/chain-test-support.h"
#include "tests/crypto/filereader-test-support.h"
#include "tests/crypto/pe-test-support.h"

namespace {

// ---- Building data stores ---------------------------------------------------------------------

void PutBigEndian(std::string* bytes, uint64_t value, int width) {
  // Writes the low width bytes of value, most significant first: value 0x0102 with width 2 pushes
  // 0x01 (shift 8) and then 0x02 (shift 0). Any bits above width bytes are dropped.
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) bytes->push_back(static_cast<char>((value >> shift) & 0xff));
}

// Continues a running zlib CRC-32 from crc, so chained calls give the CRC of the joined bytes:
// ZlibCrc(ZlibCrc(0, a), b) equals the CRC of a followed by b. BuildBinary relies on this to cover
// the header, the zero bytes and the area piece by piece.
uint32_t ZlibCrc(uint32_t crc, std::string_view bytes) {
  return static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The ways BuildBinary can form the stored CRC. Only kFullArea yields stores that the region cases
// expect to decode. The other three each feed a "Data store crc hash invalid" case.
enum class CrcRule {
  kFullArea,         // the header, four zero bytes in the CRC's place, the whole reserved area
  kPayloadOnly,      // the header and zeros, but only the payload of the reserved area
  kWithoutZeros,     // the header and the reserved area, nothing in the CRC's place
  kWrongValue,       // the right value plus one
};

// The fields of one binary store as BuildBinary lays it out. The defaults give a correct version-2
// store with a 1 KiB reserved area, an empty payload, a length taken from the payload and NUL
// filler.
struct BinaryStore {
  char version = '2';
  // The reserved area is this many times 1024 bytes. A payload longer than that is not cut: the
  // area simply grows to hold it, and the length field then exceeds the capacity.
  uint16_t capacityKiB = 1;
  std::string payload;
  uint32_t inflatedLength = 0;           // version '3' only
  int64_t declaredLength = -1;           // the payload length field; -1: the payload's own length
  char filler = '\0';
  CrcRule crc = CrcRule::kFullArea;
};

// The header up to the CRC field, the CRC, and the reserved area (payload and filler).
std::string BuildBinary(const BinaryStore& store) {
  // Header layout: the five marker bytes, the version character, a 2-byte capacity in KiB and a
  // 4-byte length. Version '3' adds a 4-byte inflated length, and a 4-byte CRC ends the header.
  // For version '2' that puts the CRC at 12..15 and the area at 16. For version '3' the CRC is at
  // 16..19 and the area at 20.
  std::string header = "TWLDS";
  header.push_back(store.version);
  PutBigEndian(&header, store.capacityKiB, 2);
  // A negative declaredLength means the payload's real size is written. A set one lets a case
  // claim a length, such as 1025, that the area does not hold.
  PutBigEndian(&header, store.declaredLength >= 0 ? static_cast<uint64_t>(store.declaredLength) : store.payload.size(),
               4);
  if (store.version == '3') PutBigEndian(&header, store.inflatedLength, 4);
  // Capacity 0 gives an empty reserved area, so an empty payload then ends the store right after
  // the CRC.
  size_t reserved = static_cast<size_t>(store.capacityKiB) * 1024;
  std::string area = store.payload;
  // Pads the payload to the full reserved size with the filler byte; this is the only place filler
  // bytes enter the store.
  if (area.size() < reserved) area.append(reserved - area.size(), store.filler);
  // The CRC always starts over the header bytes written so far, which stop just before the CRC
  // field itself.
  uint32_t crc = ZlibCrc(0, header);
  // Four zero bytes take the CRC field's place, so the checksum covers the header as it reads with
  // that field zeroed. kWithoutZeros leaves them out.
  if (store.crc != CrcRule::kWithoutZeros) crc = ZlibCrc(crc, std::string(4, '\0'));
  // kPayloadOnly covers the payload alone and skips the filler. Every other rule covers the whole
  // padded area.
  crc = ZlibCrc(crc, store.crc == CrcRule::kPayloadOnly ? std::string_view(store.payload) : std::string_view(area));
  // The value a correct CRC would have, plus one, so it cannot match.
  if (store.crc == CrcRule::kWrongValue) crc += 1;
  PutBigEndian(&header, crc, 4);
  // The header followed by the area is the whole store; nothing follows the area.
  return header + area;
}

// Deflated text, with a zlib (window bits 15) or gzip (31) wrapper, made by zlib itself.
std::string Deflate(std::string_view text, int windowBits) {
  // Zero-initialising the stream leaves zalloc, zfree and opaque null, which makes zlib use its
  // default allocator.
  z_stream stream{};
  // Level 9, memLevel 8, default strategy. Window bits 15 produce a zlib wrapper and 31 (15 + 16)
  // a gzip wrapper.
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound is zlib's worst-case output size for one-shot compression of this input. With 32
  // spare bytes, the single Z_FINISH call below has room to finish.
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // Z_STREAM_END confirms that all input was consumed and the stream closed in this one call.
  // Anything else means the output buffer was too small.
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // Trims the buffer to the bytes actually produced.
  out.resize(stream.total_out);
  // Frees zlib's internal state; the output string is unaffected.
  deflateEnd(&stream);
  return out;
}

// Joins count copies of piece; a count of 0 gives an empty string.
std::string Repeat(std::string_view piece, size_t count) {
  std::string text;
  for (size_t index = 0; index < count; index++) text += piece;
  return text;
}

// 40 copies of a 35-byte phrase make 1400 bytes. The text is repetitive enough that its deflated
// form fits the 1 KiB reserved areas of the version-3 cases, while the inflated text does not.
const std::string kLongText = Repeat("payload text that compresses well; ", 40);

// ---- Decoding ---------------------------------------------------------------------------------

struct Decoded {
  bool found = false;
  // The bytes handed back, copied before the buffer is released.
  std::string payload;
  // Whether the byte just past the payload was NUL, checked while the buffer was still owned.
  bool terminated = false;
};

// Decodes from a heap block of exactly the region's size, so a read past it is caught.
Decoded Decode(const std::string& region) {
  // The block has exactly region.size() bytes, with one byte for an empty region so new[] gets a
  // nonzero size. The length passed to the decoder stays 0 in that case.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[region.size() > 0 ? region.size() : 1]);
  memcpy(bytes.get(), region.data(), region.size());
  // The outputs start at values no decoder result would leave, so the checks after the call show
  // whether a failed decode or the release really cleared them to null and 0.
  char* buffer = reinterpret_cast<char*>(0x1);
  int32_t length = -1;
  Decoded decoded;
  // Region sizes are passed as int32, which bounds a single region below 2 GiB.
  decoded.found = Executable_DecodeDataStore(bytes.get(), static_cast<int32_t>(region.size()), &buffer, &length);
  if (decoded.found) {
    decoded.payload.assign(buffer, static_cast<size_t>(length));
    // Reads one byte past the payload. The tests require decoded buffers to carry a NUL
    // terminator, even for binary payloads that contain NULs.
    decoded.terminated = buffer[length] == 0;
    // Release is given a null path here, since the store came from a raw region and not a file. It
    // must leave buffer null and length 0.
    Executable_ReleaseDataStore(nullptr, &buffer, &length);
  }
  // Holds on both branches: a failed decode must clear the outputs, and a successful one is
  // cleared by the release.
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(length, 0);
  return decoded;
}

// One decoding expectation: the raw region, whether a store is found, the exact payload and the
// log line that goes with a refusal.
struct RegionCase {
  const char* label;
  std::string region;
  bool found;
  std::string payload;
  // A null message means a clean decode or a silent refusal; then no "Data store" line may be
  // logged at all.
  const char* message;  // a log line that must appear, or null when none may
};

// Built afresh for each caller. The same list is decoded from memory by one test and from a
// program's section by another, so both paths must agree case by case.
std::vector<RegionCase> RegionCases() {
  const std::string tenBytes = "0123456789";
  BinaryStore plain{.version = '2', .capacityKiB = 1, .payload = tenBytes};
  std::string tampered = BuildBinary(plain);
  // The payload occupies 16..25 and the filler runs from 26 to 1039. Offset 516 is deep in the
  // filler, so this case proves the CRC covers padding as well as payload.
  tampered.at(16 + 500) ^= 0x01;  // one filler byte (the area starts at 16), well behind the payload
  std::string deflated = Deflate(kLongText, 15);
  std::string gzipped = Deflate(kLongText, 31);
  // Deflate is deterministic for the same input and settings, so this half matches the first half
  // of deflated byte for byte, and the stream simply ends early.
  std::string cutStream = Deflate(kLongText, 15).substr(0, deflated.size() / 2);
  // A correct version-2 store of ten bytes in 1 KiB, reused by the text-versus-binary and
  // truncation cases.
  std::string binary = BuildBinary(plain);
  // Cases worth tracing: text following the "TWLDATASTORE" marker runs to a NUL or the region's
  // end, capped at 4096 bytes. When text comes first, it runs through "TWLDS2" and stops at the
  // capacity's high byte, which is 0x00 for 1 KiB. The uncompress errors carry zlib's codes: -3 is
  // Z_DATA_ERROR and -4 is Z_MEM_ERROR. The refusal for too large a length prints the length in
  // bytes against the capacity in KiB.
  return {
      {"text form", "\x01\x02TWLDATASTOREhello world", true, "hello world", nullptr},
      {"text form ends at its NUL", std::string("TWLDATASTOREshort\0rest", 22), true, "short", nullptr},
      {"text form at the region's very end", "junkTWLDATASTOREend", true, "end", nullptr},
      {"empty text at the region's end", "junkTWLDATASTORE", true, "", nullptr},
      {"text form cut at 4096 bytes", "TWLDATASTORE" + std::string(5000, 'x'), true, std::string(4096, 'x'), nullptr},
      {"both markers: the text form wins", binary + "TWLDATASTOREtext", true, "text", nullptr},
      {"both markers, text first: the text runs to its NUL", "TWLDATASTOREtext" + binary, true, "textTWLDS2",
       nullptr},
      {"version 1", BuildBinary({.version = '1', .capacityKiB = 1, .payload = tenBytes}), true, tenBytes, nullptr},
      {"version 2, 10 bytes in 1 KiB", binary, true, tenBytes, nullptr},
      {"marker behind other bytes", std::string(33, 'z') + binary, true, tenBytes, nullptr},
      {"payload filling the whole area",
       BuildBinary({.version = '2', .capacityKiB = 1, .payload = std::string(1024, 'p')}), true, std::string(1024, 'p'),
       nullptr},
      {"empty payload", BuildBinary({.version = '2', .capacityKiB = 1, .payload = ""}), true, "", nullptr},
      {"binary payload keeps its NULs",
       BuildBinary({.version = '2', .capacityKiB = 1, .payload = std::string("a\0b", 3)}), true, std::string("a\0b", 3),
       nullptr},
      {"version 3 stored (inflated length 0)",
       BuildBinary({.version = '3', .capacityKiB = 1, .payload = tenBytes, .inflatedLength = 0}), true, tenBytes,
       nullptr},
      {"version 3 zlib",
       BuildBinary({.version = '3', .capacityKiB = 1, .payload = deflated,
                    .inflatedLength = static_cast<uint32_t>(kLongText.size())}),
       true, kLongText, nullptr},
      {"version 3 gzip",
       BuildBinary({.version = '3', .capacityKiB = 1, .payload = gzipped,
                    .inflatedLength = static_cast<uint32_t>(kLongText.size())}),
       true, kLongText, nullptr},
      {"version 3 stream shorter than declared",
       BuildBinary({.version = '3', .capacityKiB = 1, .payload = deflated,
                    .inflatedLength = static_cast<uint32_t>(kLongText.size() + 1)}),
       false, "", "Data store uncompress error (-3)"},
      {"version 3 stream cut in half",
       BuildBinary({.version = '3', .capacityKiB = 1, .payload = cutStream,
                    .inflatedLength = static_cast<uint32_t>(kLongText.size())}),
       false, "", "Data store uncompress error (-3)"},
      {"version 3 payload that is no zlib data",
       BuildBinary({.version = '3', .capacityKiB = 1, .payload = tenBytes, .inflatedLength = 100}), false, "",
       "Data store uncompress error (-3)"},
      {"version 3 inflated length beyond any buffer",
       BuildBinary({.version = '3', .capacityKiB = 1, .payload = deflated, .inflatedLength = 0xffffffffu}), false, "",
       "Data store uncompress error (-4)"},
      {"version 3 length no payload of this size can inflate to",
       BuildBinary({.version = '3', .capacityKiB = 1, .payload = deflated, .inflatedLength = 0x7ffffff0u}), false, "",
       "Data store uncompress error (-3)"},
      {"version 4 refused", BuildBinary({.version = '4', .capacityKiB = 1, .payload = tenBytes}), false, "", nullptr},
      {"version 0 refused", BuildBinary({.version = '0', .capacityKiB = 1, .payload = tenBytes}), false, "", nullptr},
      {"length above the capacity",
       BuildBinary({.version = '2', .capacityKiB = 1, .payload = tenBytes, .declaredLength = 1025}), false, "",
       "Data store size greater than allowed (1025 > 1)"},
      {"CRC over the payload only",
       BuildBinary({.version = '2', .capacityKiB = 1, .payload = tenBytes, .crc = CrcRule::kPayloadOnly}), false, "",
       "Data store crc hash invalid (0x"},
      {"CRC without zeros in its place",
       BuildBinary({.version = '2', .capacityKiB = 1, .payload = tenBytes, .crc = CrcRule::kWithoutZeros}), false, "",
       "Data store crc hash invalid (0x"},
      {"CRC off by one", BuildBinary({.version = '2', .capacityKiB = 1, .payload = tenBytes, .crc = CrcRule::kWrongValue}),
       false, "", "Data store crc hash invalid (0x"},
      {"one filler byte changed", tampered, false, "", "Data store crc hash invalid (0x"},
      {"reserved area cut by the region's end", binary.substr(0, binary.size() - 1), false, "", nullptr},
      {"header cut before the capacity", binary.substr(0, 7), false, "", nullptr},
      {"header cut before the length", binary.substr(0, 11), false, "", nullptr},
      {"header cut before the CRC", binary.substr(0, 15), false, "", nullptr},
      {"version 3 header cut before the inflated length",
       BuildBinary({.version = '3', .capacityKiB = 1, .payload = tenBytes}).substr(0, 15), false, "", nullptr},
      {"version 3 header cut before the CRC",
       BuildBinary({.version = '3', .capacityKiB = 1, .payload = tenBytes}).substr(0, 19), false, "", nullptr},
      {"marker alone", "TWLDS", false, "", nullptr},
      {"no marker", "just some bytes of a section", false, "", nullptr},
      {"capacity 0 with an empty payload", BuildBinary({.version = '1', .capacityKiB = 0, .payload = ""}), true, "",
       nullptr},
  };
}

// TearDown removes the installed expander reader and the current module, so neither carries into
// the next test.
class ExecutableDataStore : public ::testing::Test {
 protected:
  // Each test starts with the core initialised afresh.
  void SetUp() override { TestCore_Init(); }
  void TearDown() override {
    Executable_RemoveDataStoreReader();
    Executable_Remove();
  }
  // A scratch folder for the program copies and files each test writes.
  TestTempDir directory_;
};

// Each region is decoded straight from memory. The log capture is scoped to one case, so message
// counts are not shared between cases.
TEST_F(ExecutableDataStore, RegionsDecodeAsTheHeaderSays) {
  for (const RegionCase& c : RegionCases()) {
    SCOPED_TRACE(c.label);
    fstest::LogCapture log;
    Decoded decoded = Decode(c.region);
    EXPECT_EQ(decoded.found, c.found);
    EXPECT_EQ(decoded.payload, c.payload);
    // Every success must be NUL-terminated, whatever its payload holds.
    EXPECT_TRUE(!decoded.found || decoded.terminated) << "a NUL follows every payload";
    if (c.message != nullptr) {
      // A refusal with a message logs exactly that line once, and exactly one DEBUG-level "Data
      // store" line in total.
      EXPECT_EQ(log.Count(c.message), 1) << (log.lines().empty() ? "nothing logged" : log.lines()[0]);
      EXPECT_EQ(log.Count("DEBUG - Data store"), 1);
    } else {
      EXPECT_EQ(log.Count("Data store"), 0) << log.lines()[0];
    }
  }
}

// Checks that the CRC message prints the value stored in the header first and the value computed
// over the region second.
TEST_F(ExecutableDataStore, CrcMessageNamesStoredAndComputedValues) {
  std::string region = BuildBinary({.version = '2', .capacityKiB = 1, .payload = "0123456789"});
  uint32_t stored = 0;
  // The stored CRC of a version-2 store is the big-endian value at bytes 12..15.
  for (int index = 0; index < 4; index++) stored = (stored << 8) | static_cast<uint8_t>(region[12 + index]);
  // Offset 1039 is the last byte of the 1 KiB area that starts at 16, so the header, and with it
  // the stored CRC, stays intact.
  region.at(16 + 1023) = 'x';  // the last filler byte
  std::string computedArea = region.substr(16);
  // Recomputes the checksum as kFullArea does: header bytes 0..11, four zeros, then the changed
  // area. This is the value the decoder should report as computed.
  uint32_t computed = ZlibCrc(ZlibCrc(ZlibCrc(0, region.substr(0, 12)), std::string(4, '\0')), computedArea);
  fstest::LogCapture log;
  EXPECT_FALSE(Decode(region).found);
  char expected[80];
  // Both values are printed as eight zero-padded hex digits.
  snprintf(expected, sizeof(expected), "Data store crc hash invalid (0x%08x != 0x%08x)", stored, computed);
  EXPECT_EQ(log.Count(expected), 1) << (log.lines().empty() ? "nothing logged" : log.lines()[0]) << expected;
}

// A size of 0 means no store, whether or not the pointer is null.
TEST_F(ExecutableDataStore, EmptyRegionHasNoDataStore) {
  char* buffer = nullptr;
  // A nonzero start value shows that a failed decode resets the length to 0.
  int32_t length = 7;
  uint8_t byte = 'T';
  // The byte is valid memory, but a size of 0 must stop the decoder from reading it.
  EXPECT_FALSE(Executable_DecodeDataStore(&byte, 0, &buffer, &length));
  EXPECT_EQ(length, 0);
  // A null region with size 0 is refused rather than treated as an error.
  EXPECT_FALSE(Executable_DecodeDataStore(nullptr, 0, &buffer, &length));
  // Releasing a cleared pair does nothing.
  EXPECT_TRUE(Executable_ReleaseDataStore(nullptr, &buffer, &length));
}

// Null output pointers stop the process with "Pointer is NULL". Each death statement initialises
// the core itself, since it runs in its own child.
TEST(ExecutableDataStoreDeathTest, NullOutputsAbort) {
  EXPECT_DEATH(
      {
        TestCore_Init();
        int32_t length = 0;
        Executable_GetDataStore("/bin/true", nullptr, &length);
      },
      "Pointer is NULL");
  EXPECT_DEATH(
      {
        TestCore_Init();
        char* buffer = nullptr;
        Executable_GetDataStore("/bin/true", &buffer, nullptr);
      },
      "Pointer is NULL");
  EXPECT_DEATH(
      {
        TestCore_Init();
        Executable_HasCertificate(nullptr);
      },
      "Pointer is NULL");
}

// ---- Program files ----------------------------------------------------------------------------

void WriteFile(const std::string& path, const std::string& content) {
  // Writes bytes unchanged and replaces any earlier content. Open or write errors are not
  // reported.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// On Linux, /proc/self/exe links to the file of the running program, which is this test binary.
std::string RunningExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// A copy of a real program with the bytes added as its ".datastore" (or another) section, as a
// build adds them.
std::string AddDataStoreSection(const TestTempDir& directory, const std::string& source, const std::string& name,
                                const std::string& region, const std::string& section = ".datastore") {
  // The section's bytes go into a file of their own, since objcopy reads a section's contents from
  // a file.
  std::string sectionFile = directory.File(name + ".section");
  WriteFile(sectionFile, region);
  std::string target = directory.File(name);
  // The source program is copied to target with the section added. The flags keep the section out
  // of the loaded image and read-only, which is why the copy still runs.
  int status = TestRunProgram({"objcopy", "--add-section", section + "=" + sectionFile, "--set-section-flags",
                               section + "=noload,readonly", source, target});
  // A failed objcopy is reported, but the target path is still returned, so the calling case then
  // fails on its own checks.
  EXPECT_EQ(status, 0) << "objcopy " << source;
  return target;
}

// Whether a store was read from a file, and its payload copied out before release.
struct FileRead {
  bool found = false;
  std::string payload;
};

// Asserts the contract of Executable_GetDataStore. On success the payload is NUL-terminated; on
// failure the outputs are null and 0. Release is called with the same path in both cases.
FileRead ReadDataStore(const char* path) {
  char* buffer = nullptr;
  int32_t length = 0;
  FileRead read;
  read.found = Executable_GetDataStore(path, &buffer, &length);
  if (read.found) {
    read.payload.assign(buffer, static_cast<size_t>(length));
    EXPECT_EQ(buffer[length], 0);
  } else {
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0);
  }
  Executable_ReleaseDataStore(path, &buffer, &length);
  return read;
}

// A store inside a program must decode exactly as the bare region does, including every refusal.
TEST_F(ExecutableDataStore, ProgramsCarryItInTheirSection) {
  // Every region case again, this time inside a real program's section.
  std::vector<RegionCase> cases = RegionCases();
  int index = 0;
  for (const RegionCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own copy (program0, program1, ...), so no file is reused between cases.
    std::string program = AddDataStoreSection(directory_, "/bin/true", "program" + std::to_string(index++), c.region);
    FileRead read = ReadDataStore(program.c_str());
    EXPECT_EQ(read.found, c.found);
    EXPECT_EQ(read.payload, c.payload);
    // Still a working program.
    EXPECT_EQ(TestRunProgram({program}), 0);
  }
}

// None of these paths may report a store: a program without the section, an empty section, a
// marker outside any program, a missing file and a directory.
TEST_F(ExecutableDataStore, FilesWithoutARegionHaveNone) {
  std::string text = directory_.File("text");
  WriteFile(text, "TWLDATASTOREnot inside a program");
  // The section exists but holds no bytes, which is not the same as a program without the section.
  std::string empty = AddDataStoreSection(directory_, "/bin/true", "empty-section", "");
  struct NoneCase {
    const char* label;
    std::string path;
  };
  const NoneCase cases[] = {
      {"program without the section", "/bin/true"},
      {"empty section", empty},
      {"marker in a file that is no program", text},
      {"missing file", directory_.File("missing")},
      {"directory", directory_.path()},
  };
  for (const NoneCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(ReadDataStore(c.path.c_str()).found);
  }
}

// A null or empty path reads the current module set by Executable_SetCurrentModuleAppPath.
TEST_F(ExecutableDataStore, EmptyPathMeansTheCurrentModule) {
  std::string program = AddDataStoreSection(directory_, "/bin/true", "module", "TWLDATASTOREmodule store");
  ASSERT_TRUE(Executable_SetCurrentModuleAppPath(program.c_str()));
  FileRead read = ReadDataStore(nullptr);
  EXPECT_TRUE(read.found);
  EXPECT_EQ(read.payload, "module store");
  EXPECT_EQ(ReadDataStore("").payload, "module store");
  // Without a current module, the running program (which has none) answers.
  Executable_Remove();
  EXPECT_FALSE(ReadDataStore(nullptr).found);
}

// Run only as a child, in a copy of this test program that carries a data store.
constexpr const char* kOwnStoreText = "the test program's own store";

// Disabled so that it runs only when the test below starts a copy of this binary with
// --gtest_also_run_disabled_tests. A null path then reads that running copy's own section.
TEST(ExecutableDataStoreChild, DISABLED_ReadsItsOwnStore) {
  TestCore_Init();
  FileRead read = ReadDataStore(nullptr);
  ASSERT_TRUE(read.found);
  EXPECT_EQ(read.payload, kOwnStoreText);
}

// A copy of this test binary gets a version-3 gzip store in a 2 KiB area holding kOwnStoreText.
// The child test is then run in the copy and in the original.
TEST_F(ExecutableDataStore, RunningProgramReadsItsOwnFile) {
  std::string copy =
      AddDataStoreSection(directory_, RunningExecutable(), "crypto_tests_with_store",
                          BuildBinary({.version = '3', .capacityKiB = 2, .payload = Deflate(kOwnStoreText, 31),
                                       .inflatedLength = static_cast<uint32_t>(strlen(kOwnStoreText))}));
  // The filter selects only the child test, so the exit code reflects that one test alone.
  const std::vector<std::string> arguments = {"--gtest_also_run_disabled_tests",
                                              "--gtest_filter=ExecutableDataStoreChild.DISABLED_ReadsItsOwnStore"};
  std::vector<std::string> withStore = {copy};
  withStore.insert(withStore.end(), arguments.begin(), arguments.end());
  // Exit code 0: the copy found its own store and read the exact text.
  EXPECT_EQ(TestRunProgram(withStore), 0);
  // The same check fails in the program without the section.
  std::vector<std::string> withoutStore = {RunningExecutable()};
  withoutStore.insert(withoutStore.end(), arguments.begin(), arguments.end());
  // The original binary has no section, so the ASSERT fails and the gtest run exits with 1.
  EXPECT_EQ(TestRunProgram(withoutStore), 1);
}

// The "DataStore" and "FileDataStore" keys are still handled before the reader is installed, but
// they expand to an empty string.
TEST_F(ExecutableDataStore, ExpanderShowsTheStoreOnceTheReaderIsInstalled) {
  std::string program = AddDataStoreSection(directory_, "/bin/true", "expanded", "TWLDATASTOREexpanded text");
  char output[64] = "unchanged";
  // An empty slot: the key is still handled and writes nothing.
  EXPECT_TRUE(Executable_ExpandKey(nullptr, "DataStore", program.c_str(), output, sizeof(output)));
  EXPECT_STREQ(output, "");

  // Installs the reader that lets the keys expand to a program's store.
  ASSERT_TRUE(Executable_InitDataStoreReader());
  struct ExpandCase {
    const char* label;
    const char* name;
    int32_t size;
    const char* text;
  };
  // Key names match in any letter case. Output sizes count the terminator: size 9 holds "expanded"
  // (8 bytes) plus NUL, and size 1 holds only the NUL.
  const ExpandCase cases[] = {
      {"DataStore", "DataStore", 64, "expanded text"},
      {"FileDataStore", "FileDataStore", 64, "expanded text"},
      {"any letter case", "filedatastore", 64, "expanded text"},
      {"cut at the output", "DataStore", 9, "expanded"},
      {"one byte holds the terminator", "DataStore", 1, ""},
  };
  for (const ExpandCase& c : cases) {
    SCOPED_TRACE(c.label);
    char text[64] = "unchanged";
    EXPECT_TRUE(Executable_ExpandKey(nullptr, c.name, program.c_str(), text, c.size));
    EXPECT_STREQ(text, c.text);
  }
  char text[64] = "unchanged";
  // A program without a store still counts as handled and expands to nothing.
  EXPECT_TRUE(Executable_ExpandKey(nullptr, "DataStore", "/bin/true", text, sizeof(text)));
  EXPECT_STREQ(text, "");
  // "DataStores" is not one of the keys, so it is not handled and the call returns false.
  EXPECT_FALSE(Executable_ExpandKey(nullptr, "DataStores", program.c_str(), text, sizeof(text)));

  // Through the default expander chain, as workflow text meets it.
  std::string macro = "[{FileDataStore:" + program + "}]";
  std::vector<char> expanded(macro.begin(), macro.end());
  expanded.resize(256, '\0');
  EXPECT_TRUE(String_Expand(expanded.data(), static_cast<int32_t>(expanded.size()), nullptr, nullptr));
  EXPECT_STREQ(expanded.data(), "[expanded text]");

  // After the reader is removed, the key is still handled but yields an empty string again.
  ASSERT_TRUE(Executable_RemoveDataStoreReader());
  EXPECT_TRUE(Executable_ExpandKey(nullptr, "DataStore", program.c_str(), text, sizeof(text)));
  EXPECT_STREQ(text, "");
}

// ---- Where each kind of file keeps it ------------------------------------------------------------

uint32_t ReadLittle32(const std::string& bytes, size_t at) {
  // Builds the value from the highest byte down: bytes 01 02 03 04 give 0x04030201.
  uint32_t value = 0;
  for (int index = 3; index >= 0; index--) value = (value << 8) | static_cast<uint8_t>(bytes[at + index]);
  return value;
}

void WriteLittle32(std::string* bytes, size_t at, uint32_t value) {
  // Stores the value least significant byte first, overwriting four bytes in place without growing
  // the string.
  for (int index = 0; index < 4; index++) (*bytes)[at + index] = static_cast<char>(value >> (8 * index));
}

// The PE32+ certificate table entry (data directory 4) of a MinGW program.
size_t CertificateEntry(const std::string& program) { return ReadLittle32(program, 60) + 168; }

// The program with region appended to its file and its certificate table grown over it, as a
// build puts the data store behind the signature: the Authenticode digest leaves the table out.
std::string WithStoreInCertificateTable(std::string program, const std::string& region) {
  // The entry holds the table's file offset at entry and its size at entry + 4, both
  // little-endian.
  const size_t entry = CertificateEntry(program);
  uint32_t tableOffset = ReadLittle32(program, entry);
  uint32_t tableSize = ReadLittle32(program, entry + 4);
  // An unsigned program has a size of 0 here. The table is then placed at the file's end, so the
  // appended region becomes the entire table.
  if (tableSize == 0) tableOffset = static_cast<uint32_t>(program.size());  // the store is the whole table
  // Growing the table only covers the new bytes if the table already ends the file.
  EXPECT_EQ(uint64_t{tableOffset} + tableSize, program.size()) << "the table ends the file";
  WriteLittle32(&program, entry, tableOffset);
  // Example: a table at 0x5000 of 0x800 bytes with a 1040-byte region becomes 0x800 + 1040 bytes
  // long, and the file grows by the same 1040 bytes.
  WriteLittle32(&program, entry + 4, tableSize + static_cast<uint32_t>(region.size()));
  return program + region;
}

// A disk image whose code-signature area holds region, between other bytes.
std::string DiskImageWithArea(const std::string& region) {
  // 3000 bytes come before the region and 700 after it. The region's offset, 3000, and its length
  // go to readertest::DiskImage as the code-signature area.
  const std::string before(3000, 'i');
  return readertest::DiskImage(before + region + std::string(700, 'j'), before.size(), region.size());
}

// The PE programs are built once in SetUpTestSuite and shared by every test of the suite. SetUp
// stops a test when building them reported a failure.
class ExecutableDataStoreKinds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestCore_Init();
    // Owned by the suite and deleted in TearDownTestSuite.
    programs_ = new petest::PEFixtures(petest::BuildFixtures());
  }
  static void TearDownTestSuite() {
    delete programs_;
    programs_ = nullptr;
  }
  void SetUp() override {
    TestCore_Init();
    // Any building failure is printed, and the test stops before touching the programs.
    ASSERT_TRUE(programs_->failure.empty()) << programs_->failure;
  }
  void TearDown() override {
    Executable_RemoveDataStoreReader();
    Executable_Remove();
  }
  // Writes the bytes into the scratch folder under name and returns the full path.
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = directory_.File(name);
    readertest::WriteBytes(path, bytes);
    return path;
  }

  // Shared by all tests of the suite, so tests only read programs_ and never change it.
  static petest::PEFixtures* programs_;
  TestTempDir directory_;
};
// Null until the suite's setup runs.
petest::PEFixtures* ExecutableDataStoreKinds::programs_ = nullptr;

// One file kind: make writes the file when the case runs and returns its path; found and payload
// give the expected result.
struct KindCase {
  const char* label;
  std::function<std::string()> make;  // writes the file, gives its path
  bool found;
  std::string payload;
};

// Where the store is looked for depends on the file kind. In a PE file it is the certificate
// table, in a disk image its code-signature area and in an ELF program its section. A PE file with
// a disk-image trailer still uses its table, while an ELF program with one uses the trailer.
TEST_F(ExecutableDataStoreKinds, EachKindKeepsItInItsOwnRegion) {
  const std::string binary = BuildBinary({.version = '2', .capacityKiB = 1, .payload = "pe binary store"});
  const std::string signedProgram = readertest::ReadBytes(programs_->chainSignedProgram);
  const std::string unsignedProgram = readertest::ReadBytes(programs_->unsignedProgram);
  const KindCase cases[] = {
      {"signed PE, store behind the signature in the certificate table",
       [&] {
         // The binary store is appended after the signature and the table is grown to cover both.
         return Write("signed.exe", WithStoreInCertificateTable(signedProgram, binary));
       },
       true, "pe binary store"},
      {"unsigned PE whose certificate table is the store",
       [&] {
         // With no signature, the text-form store alone becomes the certificate table.
         return Write("unsigned.exe", WithStoreInCertificateTable(unsignedProgram, "TWLDATASTOREpe text store"));
       },
       true, "pe text store"},
      {"PE with the store after its image but outside any certificate table",
       [&] { return Write("outside.exe", unsignedProgram + "TWLDATASTOREstray"); },
       false, ""},
      {"signed PE whose certificate table holds no store",
       [&] { return Write("plain-signed.exe", signedProgram); }, false, ""},
      {"disk image, store in its code-signature area",
       [&] {
         // The marker sits inside the code-signature area that the trailer describes.
         return Write("image.dmg", DiskImageWithArea("TWLDATASTOREimage store"));
       },
       true, "image store"},
      {"disk image, store before its code-signature area",
       [&] {
         // A marker at the very start of the file is ignored, and the area holds only filler, so
         // nothing is found.
         return Write("before.dmg", "TWLDATASTOREearly" + DiskImageWithArea(std::string(64, 'a')));
       },
       false, ""},
      {"ELF program, store in its section",
       [&] {
         // The same section-based store as in the ELF tests above.
         return AddDataStoreSection(directory_, "/bin/true", "elf-program", "TWLDATASTOREelf store");
       },
       true, "elf store"},
      {"PE ending in a disk-image trailer: the certificate table comes first",
       [&] {
         // Both places hold a store; the certificate table's store is the one expected.
         const std::string program = WithStoreInCertificateTable(unsignedProgram, "TWLDATASTOREfrom the table");
         const std::string area = "TWLDATASTOREfrom the image";
         return Write("both.exe", readertest::DiskImage(program + area, program.size(), area.size()));
       },
       true, "from the table"},
      {"ELF program ending in a disk-image trailer: the trailer comes first",
       [&] {
         // An ELF program with a store in its section, wrapped as a disk image whose area holds
         // another store.
         const std::string elf = readertest::ReadBytes(
             AddDataStoreSection(directory_, "/bin/true", "elf-inner", "TWLDATASTOREfrom the section"));
         const std::string area = "TWLDATASTOREfrom the image";
         return Write("both.elf", readertest::DiskImage(elf + area, elf.size(), area.size()));
       },
       true, "from the image"},
  };
  // Installed so that the FileDataStore macro below expands through the reader.
  ASSERT_TRUE(Executable_InitDataStoreReader());
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Files are written only now, inside the loop and after the reader is installed.
    const std::string path = c.make();
    FileRead read = ReadDataStore(path.c_str());
    EXPECT_EQ(read.found, c.found);
    EXPECT_EQ(read.payload, c.payload);
    // The file-data-store macro of workflow text shows the same.
    std::string macro = "[{FileDataStore:" + path + "}]";
    std::vector<char> expanded(macro.begin(), macro.end());
    // 1024 bytes is room enough for the bracketed path and the short payloads of these cases.
    expanded.resize(1024, '\0');
    EXPECT_TRUE(String_Expand(expanded.data(), static_cast<int32_t>(expanded.size()), nullptr, nullptr));
    EXPECT_EQ(std::string(expanded.data()), "[" + c.payload + "]");
  }
}

// The Authenticode digest leaves out the certificate table, so growing the table over a store must
// not break the signature.
TEST_F(ExecutableDataStoreKinds, StoreInTheCertificateTableKeepsTheSignature) {
  // The verifier is global state, so it is cleared again at the end of the test.
  ASSERT_TRUE(PKCS7_InstallCodeSignatureVerifier());
  // A store that trusts only the fixtures' root certificate, so the chain-signed program can
  // verify against it.
  TableStore store;
  store.TrustDer(programs_->rootDer);
  const std::string path = Write(
      "signed.exe", WithStoreInCertificateTable(readertest::ReadBytes(programs_->chainSignedProgram),
                                                "TWLDATASTOREbehind the signature"));
  EXPECT_TRUE(Executable_Authenticate(store.interface(), path.c_str()));
  EXPECT_EQ(ReadDataStore(path.c_str()).payload, "behind the signature");
  // Resets the verifier so later tests run without it.
  CodeSignature_SetVerifier(nullptr);
}

// A stand-in for the system's block-device tree, under root, in which the device holding path is
// a loop device backed by image (none: detached).
void FakeLoopDevice(const std::string& root, const std::string& path, const char* image) {
  namespace fs = std::filesystem;
  // The device number of the file system that holds path selects which entry under sys/dev/block
  // links to the loop device.
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  // The device folder laid out as sysfs does: a dev file with major:minor and a loop folder.
  const fs::path loop = fs::path(root) / "sys/devices/virtual/block/loop0";
  fs::create_directories(loop / "loop");
  WriteFile((loop / "dev").string(), "7:0\n");
  // Without a backing_file the device has no image behind it.
  if (image != nullptr) WriteFile((loop / "loop/backing_file").string(), std::string(image) + "\n");
  // The link is named major:minor of the device holding path and points at the loop device's
  // folder.
  const fs::path link = fs::path(root) / "sys/dev/block" /
                        (std::to_string(major(status.st_dev)) + ":" + std::to_string(minor(status.st_dev)));
  fs::create_directories(link.parent_path());
  fs::create_symlink(loop, link);
}

// A null path from a program on a loop device reads the image behind that device, but only when
// the image's name ends in .dmg.
TEST_F(ExecutableDataStore, RunningFromADiskImageReadsTheImage) {
  const std::string program = AddDataStoreSection(directory_, "/bin/true", "module", "TWLDATASTOREmodule store");
  const std::string image = DiskImageWithArea("TWLDATASTOREimage store");
  // The same image content is written under two names, so only the extension differs between the
  // first two cases.
  WriteFile(directory_.File("Tarnwell.DMG"), image);
  WriteFile(directory_.File("Tarnwell.img"), image);
  struct ImageCase {
    const char* label;
    const char* backing;  // file name in the test folder; null: no image behind the device
    const char* payload;
  };
  constexpr ImageCase kCases[] = {
      {"a .dmg image, in any letter case", "Tarnwell.DMG", "image store"},
      {"an image of another kind", "Tarnwell.img", "module store"},
      {"a device with no image", nullptr, "module store"},
  };
  // Null paths now mean this program, whose section holds "module store".
  ASSERT_TRUE(Executable_SetCurrentModuleAppPath(program.c_str()));
  for (const ImageCase& c : kCases) {
    SCOPED_TRACE(c.label);
    // A fresh root for each case, so links from an earlier case do not remain.
    TestTempDir root;
    const std::string backing = c.backing != nullptr ? directory_.File(c.backing) : std::string();
    FakeLoopDevice(root.path(), program, c.backing != nullptr ? backing.c_str() : nullptr);
    // Redirects the library's reads of system information to root. It is reset to null at the end
    // of each case.
    Platform_SetSystemInfoRoot(root.path().c_str());
    EXPECT_EQ(ReadDataStore(nullptr).payload, c.payload);
    // A path given is read as it is.
    EXPECT_EQ(ReadDataStore(program.c_str()).payload, "module store");
    Platform_SetSystemInfoRoot(nullptr);
  }
}

// ---- Code signatures --------------------------------------------------------------------------

TEST_F(ExecutableDataStore, ElfProgramsNeverAuthenticate) {
  // ELF files count as valid programs, while a script, a missing file and a directory do not. None
  // of them ever has a certificate or authenticates.
  std::string program = AddDataStoreSection(directory_, "/bin/true", "signed-looking", "TWLDATASTOREx");
  std::string text = directory_.File("script");
  WriteFile(text, "#!/bin/sh\n");
  struct FileCase {
    const char* label;
    std::string path;
    bool valid;
  };
  const FileCase cases[] = {
      {"system program", "/bin/true", true},
      {"program with a data store", program, true},
      {"this test program", RunningExecutable(), true},
      {"script", text, false},
      {"missing file", directory_.File("missing"), false},
      {"directory", directory_.path(), false},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Executable_IsValid(c.path.c_str()), c.valid);
    EXPECT_FALSE(Executable_HasCertificate(c.path.c_str()));
    // A null store is enough here: an ELF file must fail before any trust store would be used.
    EXPECT_FALSE(Executable_Authenticate(nullptr, c.path.c_str()));
  }
}

// ---- Skin store --------------------------------------------------------------------------------

const std::string kSkinArchive = "PK\x03\x04 stands in for a zip archive of the skin";

// A store of the archive written with the secret (null: the default), as the build writes one.
std::string EncodeSkinStore(const std::string& archive, const char* secret = nullptr) {
  // The secret is set only for this call and reset to the default afterwards, so later decodes use
  // the default unless a test sets another secret.
  Executable_SetSkinStoreSecret(secret);
  char* buffer = nullptr;
  int32_t length = 0;
  // The archive size goes in as an int32, and the output buffer belongs to the library until it is
  // released.
  EXPECT_TRUE(Executable_EncodeSkinStore(archive.data(), static_cast<int32_t>(archive.size()), &buffer, &length));
  // The store is copied out before release clears the buffer.
  std::string store(buffer, static_cast<size_t>(length));
  Executable_ReleaseSkinStore(nullptr, &buffer, &length);
  Executable_SetSkinStoreSecret(nullptr);
  return store;
}

// Decodes from a heap block of exactly the region's size, so a read past it is caught.
Decoded DecodeSkinStore(const std::string& region) {
  // Unlike Decode, this passes the size as int64 and does not check for a terminator after the
  // archive.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[region.size() > 0 ? region.size() : 1]);
  memcpy(bytes.get(), region.data(), region.size());
  // Bogus starting values, so the checks below show the outputs were cleared whether or not the
  // decode succeeded.
  char* buffer = reinterpret_cast<char*>(0x1);
  int32_t length = -1;
  Decoded decoded;
  decoded.found = Executable_DecodeSkinStore(bytes.get(), static_cast<int64_t>(region.size()), &buffer, &length);
  if (decoded.found) {
    decoded.payload.assign(buffer, static_cast<size_t>(length));
    Executable_ReleaseSkinStore(nullptr, &buffer, &length);
  }
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(length, 0);
  return decoded;
}

std::string WithByteChanged(std::string bytes, size_t at) {
  // Flips the lowest bit of one byte. An offset past the end throws from at() instead of writing
  // there.
  bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x01);
  return bytes;
}

std::string WithLength(std::string store, uint32_t length) {
  // Writes a big-endian 32-bit length into bytes 35..38, the field just before the archive, which
  // starts at 39.
  for (int index = 0; index < 4; index++) store.at(35 + index) = static_cast<char>(length >> (24 - 8 * index));
  return store;
}

// The marker count times, with nothing that makes a header of it.
std::string Markers(int32_t count) {
  // Each marker is followed only by another marker or nothing, so none is followed by the version
  // byte 0x01 that would start a header.
  std::string bytes;
  for (int32_t index = 0; index < count; index++) bytes += "TWLSS1";
  return bytes;
}

// One skin-store expectation; message is the DEBUG line a refusal must log, or null when a decode
// may log nothing.
struct SkinRegionCase {
  const char* label;
  std::string region;
  bool found;
  std::string archive;
  const char* message;  // the DEBUG line of a refusal
};

std::vector<SkinRegionCase> SkinRegionCases() {
  // A store is laid out as "TWLSS1", version byte 0x01, 28 bytes that differ per store (bytes
  // 7..34), a 4-byte length, the enciphered archive and a 16-byte tag. That gives 39 + n + 16
  // bytes.
  const std::string store = EncodeSkinStore(kSkinArchive);
  // The tag is the last 16 bytes, so tagAt - 1 is the archive's final byte.
  const size_t tagAt = store.size() - 16;
  constexpr const char* kTruncated = "DEBUG - Skin store header invalid or truncated";
  constexpr const char* kForged = "DEBUG - Skin store failed authentication (wrong key or changed bytes)";
  constexpr const char* kTooManyMarkers = "DEBUG - Skin store: too many markers, search stopped";
  // Stores are looked for from the region's end, so the last one wins and leading markers past the
  // limit do not hide it. The length cases differ in what they break: n + 1 needs one byte more
  // than the region holds, so it is truncated. n - 1 fits but shifts the tag by one, so
  // authentication fails.
  return {
      {"the store alone", store, true, kSkinArchive, nullptr},
      {"two stores one behind the other: the last is the skin", EncodeSkinStore("an earlier skin") + store, true,
       kSkinArchive, nullptr},
      {"markers past the limit, then the store: looked at from the end", Markers(4 * kSkinStoreMarkerLimit) + store,
       true, kSkinArchive, nullptr},
      {"as many markers as are looked at, no store", Markers(kSkinStoreMarkerLimit), false, "", kTruncated},
      {"one marker more than are looked at", Markers(kSkinStoreMarkerLimit + 1), false, "", kTooManyMarkers},
      {"the store between other bytes", "leading bytes" + store + "trailing bytes", true, kSkinArchive, nullptr},
      {"a marker without a store before it, as a program names it", std::string("TWLSS1\0\0", 8) + store, true,
       kSkinArchive, nullptr},
      {"an empty archive", EncodeSkinStore(""), true, "", nullptr},
      {"cut by one byte", store.substr(0, store.size() - 1), false, "", kTruncated},
      {"cut inside the header", store.substr(0, 30), false, "", kTruncated},
      {"marker alone", "TWLSS1", false, "", kTruncated},
      {"another format version", WithByteChanged(store, 6), false, "", kTruncated},
      {"length past the region's end", WithLength(store, 0xfffffff0u), false, "", kTruncated},
      {"length one past the tag", WithLength(store, static_cast<uint32_t>(kSkinArchive.size() + 1)), false, "",
       kTruncated},
      {"length one short", WithLength(store, static_cast<uint32_t>(kSkinArchive.size() - 1)), false, "", kForged},
      {"changed salt byte", WithByteChanged(store, 7), false, "", kForged},
      {"changed nonce byte", WithByteChanged(store, 23), false, "", kForged},
      {"changed archive byte", WithByteChanged(store, 39), false, "", kForged},
      {"changed last archive byte", WithByteChanged(store, tagAt - 1), false, "", kForged},
      {"changed tag byte", WithByteChanged(store, tagAt), false, "", kForged},
      {"written with another secret", EncodeSkinStore(kSkinArchive, "another secret"), false, "", kForged},
      {"no marker", "bytes of a program without a skin", false, "", "DEBUG - Skin store marker not found"},
      {"region of five bytes", "TWLSS", false, "", "DEBUG - Skin store region too small (5)"},
      {"empty region", "", false, "", "DEBUG - Skin store region too small (0)"},
  };
}

// TearDown restores the default secret and removes the current module after each test.
class ExecutableSkinStore : public ::testing::Test {
 protected:
  void SetUp() override { TestCore_Init(); }
  void TearDown() override {
    Executable_SetSkinStoreSecret(nullptr);
    Executable_Remove();
  }
  TestTempDir directory_;
};

// A region decodes only when its tag authenticates; every refusal logs exactly its one DEBUG line.
TEST_F(ExecutableSkinStore, RegionsDecodeOnlyWhenTheTagProvesThem) {
  for (const SkinRegionCase& c : SkinRegionCases()) {
    SCOPED_TRACE(c.label);
    fstest::LogCapture log;
    Decoded decoded = DecodeSkinStore(c.region);
    EXPECT_EQ(decoded.found, c.found);
    EXPECT_EQ(decoded.payload, c.archive);
    if (c.message != nullptr) {
      EXPECT_EQ(log.Count(c.message), 1) << (log.lines().empty() ? "nothing logged" : log.lines()[0]);
    } else {
      // A successful decode logs no "Skin store" line at all.
      EXPECT_EQ(log.Count("Skin store"), 0) << log.lines()[0];
    }
  }
}

// Two encodings of the same archive share the 7-byte prefix but differ in bytes 7..34. The archive
// never appears in clear, and the size is 39 + n + 16.
TEST_F(ExecutableSkinStore, EachStoreHasItsOwnSaltAndNonceAndTheSecretIsASetting) {
  const std::string first = EncodeSkinStore(kSkinArchive);
  const std::string second = EncodeSkinStore(kSkinArchive);
  EXPECT_EQ(first.substr(0, 7), std::string("TWLSS1\x01", 7));
  EXPECT_NE(first.substr(7, 28), second.substr(7, 28));
  EXPECT_EQ(first.find(kSkinArchive), std::string::npos) << "the archive is enciphered";
  EXPECT_EQ(first.size(), 39 + kSkinArchive.size() + 16);

  const std::string other = EncodeSkinStore(kSkinArchive, "another secret");
  // Once the secret is changed, only stores written with it decode; the store made with the
  // default no longer does.
  ASSERT_TRUE(Executable_SetSkinStoreSecret("another secret"));
  EXPECT_EQ(DecodeSkinStore(other).payload, kSkinArchive);
  EXPECT_FALSE(DecodeSkinStore(first).found);
  // An empty secret restores the default, and the first store decodes again.
  ASSERT_TRUE(Executable_SetSkinStoreSecret(""));  // back to the default
  EXPECT_EQ(DecodeSkinStore(first).payload, kSkinArchive);
}

FileRead ReadSkinStore(const std::string& path) {
  // Bogus starting values, so the check after release shows the buffer was cleared whatever the
  // result.
  char* buffer = reinterpret_cast<char*>(0x1);
  int32_t length = -1;
  FileRead read;
  read.found = Executable_GetSkinStore(path.c_str(), &buffer, &length);
  if (read.found) read.payload.assign(buffer, static_cast<size_t>(length));
  // Release is called on both outcomes, with the file's path.
  Executable_ReleaseSkinStore(path.c_str(), &buffer, &length);
  EXPECT_EQ(buffer, nullptr);
  return read;
}

TEST_F(ExecutableSkinStore, ElfProgramsKeepItInTheirSectionElseAnywhereInTheFile) {
  const std::string store = EncodeSkinStore(kSkinArchive);
  // This binary contains the marker bytes among its own constants, so an ELF program can hold a
  // marker without a store.
  const std::string program = RunningExecutable();  // names the marker among its own constants
  const std::string programBytes = readertest::ReadBytes(program);
  ASSERT_NE(programBytes.find("TWLSS1"), std::string::npos);
  const std::string appended = directory_.File("appended");
  WriteFile(appended, programBytes + store);
  // The file has a .skinstore section holding no store, and a valid store appended after it. The
  // expected outcome is not found, so the section alone decides.
  const std::string garbageSectionAppended = directory_.File("section-decides");
  WriteFile(garbageSectionAppended,
            readertest::ReadBytes(AddDataStoreSection(directory_, "/bin/true", "garbage", "no store", ".skinstore")) +
                store);
  const std::string appendedTwice = directory_.File("appended-twice");
  WriteFile(appendedTwice, programBytes + EncodeSkinStore("an earlier skin") + store);
  const std::string plain = directory_.File("plain.bin");
  WriteFile(plain, std::string(100, 'a') + store + std::string(100, 'b'));
  // A file is searched a megabyte at a time: a marker across two reads, and a store across many.
  const std::string straddling = directory_.File("straddling.bin");
  // The store starts 3 bytes before the first megabyte boundary, so its 6-byte marker is split 3
  // and 3 across two reads.
  WriteFile(straddling, std::string((1 << 20) - 3, 'a') + store + std::string(100, 'b'));
  const std::string spanning = directory_.File("spanning.bin");
  // A 3 MiB archive makes a store longer than one read. It starts just past the first megabyte.
  WriteFile(spanning, std::string((1 << 20) + 5, 'a') + EncodeSkinStore(std::string(3 << 20, 'z')));
  const std::string cutAcross = directory_.File("cut-across.bin");
  // The marker again straddles the boundary, but the store lacks its last byte.
  WriteFile(cutAcross, std::string((1 << 20) - 3, 'a') + store.substr(0, store.size() - 1));
  struct FileCase {
    const char* label;
    std::string path;
    bool found;
    const char* message;
  };
  // A null message means the case does not check the log.
  const FileCase cases[] = {
      {"ELF program, store in its section", AddDataStoreSection(directory_, "/bin/true", "sectioned", store, ".skinstore"),
       true, nullptr},
      {"ELF program without the section, store appended", appended, true, nullptr},
      {"ELF program with a second store appended: the last one", appendedTwice, true, nullptr},
      {"ELF program whose section holds no store: the section decides", garbageSectionAppended, false,
       "Skin store marker not found"},
      {"ELF program naming the marker without a store", program, false, nullptr},
      {"ELF program without a marker", "/bin/true", false, "Skin store marker not found"},
      {"another file, store in its middle", plain, true, nullptr},
      {"another file, marker across two reads", straddling, true, nullptr},
      {"another file, store longer than a read", spanning, true, nullptr},
      {"another file, store cut short across two reads", cutAcross, false, "Skin store header invalid or truncated"},
      {"missing file", directory_.File("missing"), false, "Skin store: cannot open"},
      {"directory", directory_.path(), false, nullptr},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.label);
    fstest::LogCapture log;
    FileRead read = ReadSkinStore(c.path);
    EXPECT_EQ(read.found, c.found);
    // Only the spanning file holds the 3 MiB archive; every other found case holds kSkinArchive.
    const std::string archive = c.path == spanning ? std::string(3 << 20, 'z') : std::string(kSkinArchive);
    // Compared with EXPECT_TRUE so that a mismatch prints sizes, not megabytes of bytes.
    EXPECT_TRUE(read.payload == (c.found ? archive : "")) << read.payload.size() << " bytes";
    if (c.message != nullptr) {
      EXPECT_EQ(log.Count(c.message), 1) << (log.lines().empty() ? "" : log.lines()[0]);
    }
  }
}

// The read calls this thread has made so far, as the kernel counts them.
int64_t ThreadReadCalls() {
  // The kernel's per-thread I/O counters are read as "name value" pairs. syscr is the number of
  // read system calls this thread has made.
  std::ifstream counters("/proc/thread-self/io");
  std::string name;
  int64_t value = 0;
  // Reads pairs until the syscr line appears or the file ends.
  while (counters >> name >> value) {
    if (name == "syscr:") return value;
  }
  // -1 when the counter is absent, which the test treats as a failure.
  return -1;
}

// The search reads a file through its windows only: a marker, however many there are, costs no
// read of its own, so a file full of markers is read no more often than one of the same size
// without any.
TEST_F(ExecutableSkinStore, MarkersCostNoReadsOfTheirOwn) {
  // All three files are the same size, 4 MiB, so any difference in read counts comes from the
  // markers alone.
  constexpr size_t kFileSize = 4 << 20;
  const std::string none(kFileSize, 'a');
  // Exactly as many markers as are looked at, spread over the file.
  std::string spread = none;
  // Markers are placed every spacing bytes from offset 0. replace overwrites in place, so the file
  // size stays 4 MiB.
  const size_t spacing = kFileSize / kSkinStoreMarkerLimit;
  for (size_t at = 0; at < kFileSize; at += spacing) spread.replace(at, kSkinStoreMarkerSize, kSkinStoreMarker);
  // 4194304 / 6 = 699050 markers make 4194300 bytes; padding with 4 'a' bytes brings the file back
  // to 4 MiB.
  std::string dense = Markers(static_cast<int32_t>(kFileSize / kSkinStoreMarkerSize));
  dense.resize(kFileSize, 'a');
  struct MarkerFileCase {
    const char* label;
    const std::string& content;
    const char* message;
  };
  const MarkerFileCase cases[] = {
      {"no marker", none, "Skin store marker not found"},
      {"as many markers as are looked at", spread, "Skin store header invalid or truncated"},
      {"a marker in every six bytes", dense, "Skin store: too many markers, search stopped"},
  };
  // The first case has no markers and sets the baseline that the other cases may not exceed.
  int64_t readsWithoutMarkers = -1;
  for (const MarkerFileCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case overwrites the same path.
    const std::string path = directory_.File("markers.bin");
    WriteFile(path, c.content);
    fstest::LogCapture log;
    // Counted on this thread only, just around the read, so other threads and the write above do
    // not count.
    const int64_t before = ThreadReadCalls();
    ASSERT_GE(before, 0) << "no read counter for this thread";
    FileRead read = ReadSkinStore(path);
    const int64_t reads = ThreadReadCalls() - before;
    EXPECT_FALSE(read.found);
    EXPECT_EQ(log.Count(c.message), 1) << (log.lines().empty() ? "nothing logged" : log.lines()[0]);
    if (readsWithoutMarkers < 0) {
      // A baseline of 0 reads would mean the counter measured nothing, so it is rejected.
      ASSERT_GT(reads, 0);
      readsWithoutMarkers = reads;
    }
    // Markers may add no read calls beyond those a marker-free file of the same size needs.
    EXPECT_LE(reads, readsWithoutMarkers);
  }
}

// In a child whose address space may grow by a gigabyte past what it maps already: the file's
// store must be refused for its length, and nothing large reserved on the way (an allocation past
// the limit ends the child with an abort).
[[noreturn]] void RefuseUnderAddressLimit(const std::string& path) {
  // The first field of /proc/self/statm is the process's total size in pages.
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  struct rlimit limit = {};
  // The limit is the current address-space size plus 1 GiB, so an allocation near 2 GiB cannot
  // succeed.
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                                    (rlim_t{1} << 30);
  // Exit code 2 marks a child that could not set the limit, which the parent's ExitedWithCode(0)
  // check reports as a failure.
  if (pages <= 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
  fstest::LogCapture log;
  // Within the limit, the read must end in a refusal; an attempt to reserve the claimed length
  // would fail first.
  FileRead read = ReadSkinStore(path);
  const bool refused = !read.found && log.Count("DEBUG - Skin store too large (") == 1;
  // Printed to stderr, where EXPECT_EXIT matches it.
  fprintf(stderr, "%s\n", refused ? "refused for its length" : "not refused for its length");
  // _exit leaves the child without running destructors or exit handlers.
  _exit(refused ? 0 : 1);
}

// A header claiming a length past the ceiling, in a file that is really that long (sparse: only
// the header takes disk space).
TEST_F(ExecutableSkinStore, LengthPastTheCeilingIsRefusedBeforeAnythingIsReserved) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The skip is taken at run time, so the lines below are skipped under those sanitizers.
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
  // In gtest's threadsafe style the child re-runs this binary up to the death statement instead of
  // only forking, which avoids problems with threads that already exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The header of an empty-archive store, so only its length field is changed below.
  const std::string header = EncodeSkinStore("").substr(0, kSkinStoreHeaderSize);
  struct LengthCase {
    const char* label;
    uint32_t length;
  };
  // Two lengths past kSkinStoreArchiveLimit: one just over it and one just under 2 GiB.
  const LengthCase cases[] = {
      {"one byte past the ceiling", static_cast<uint32_t>(kSkinStoreArchiveLimit) + 1},
      {"nearly 2 GiB", 0x7fffff00u},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = directory_.File("long-store.bin");
    // The same file name is reused for each case and overwritten.
    WriteFile(path, WithLength(header, c.length));
    // Extends the file to header + length + 16 without writing data. The file is then long enough
    // for the claimed store, so only the ceiling can refuse it. For 0x7fffff00 that is about 2
    // GiB.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(kSkinStoreHeaderSize) + c.length + 16), 0);
    // The check runs in a child so the address-space limit does not apply to this process.
    EXPECT_EXIT(RefuseUnderAddressLimit(path), ::testing::ExitedWithCode(0), "refused for its length");
  }
}

TEST_F(ExecutableDataStoreKinds, PeProgramsKeepTheSkinStoreBehindTheirImage) {
  const std::string store = EncodeSkinStore(kSkinArchive);
  const std::string program = readertest::ReadBytes(programs_->unsignedProgram);
  // The program must be more than four times the store's size, so a store placed at the middle
  // lies wholly inside the image.
  ASSERT_GT(program.size(), store.size() * 4);
  std::string inside = program;
  // Overwrites bytes in the image's middle, keeping the file size unchanged.
  inside.replace(inside.size() / 2, store.size(), store);
  struct FileCase {
    const char* label;
    std::string path;
    bool found;
  };
  // Only a store after the image, or after its signature, is found; a store inside the image is
  // not.
  const FileCase cases[] = {
      {"store behind the image", Write("behind.exe", program + store), true},
      {"store behind the signature", Write("signed.exe", readertest::ReadBytes(programs_->chainSignedProgram) + store),
       true},
      {"store inside the image", Write("inside.exe", inside), false},
      {"nothing behind the image", Write("plain.exe", program), false},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.label);
    FileRead read = ReadSkinStore(c.path);
    EXPECT_EQ(read.found, c.found);
    // The whole archive when found, an empty string otherwise.
    EXPECT_EQ(read.payload, c.found ? kSkinArchive : "");
  }
}

TEST(ExecutableSkinStoreDeathTest, NullOutputsAbort) {
  int32_t length = 0;
  char* buffer = nullptr;
  // A null buffer pointer when reading from a file.
  EXPECT_DEATH(Executable_GetSkinStore("/bin/true", nullptr, &length), "Pointer is NULL");
  // A null length pointer when decoding; the region here is null with size 0.
  EXPECT_DEATH(Executable_DecodeSkinStore(nullptr, 0, &buffer, nullptr), "Pointer is NULL");
}

}  // namespace
