// Tests of the ELF reader on files written by objcopy in both classes and byte orders, compared
// section by section with readelf, and on the store sections the data and skin store readers use.
#include "core/elffile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "tests/core/test-support.h"

namespace {

// One row of readelf's section table: the name, plus the offset and size parsed from its hex
// columns.
struct ReadelfSection {
  std::string name;
  uint64_t offset;
  uint64_t size;
};

// The section table as "readelf -S -W" prints it: name, type, address, offset, size.
std::vector<ReadelfSection> ReadelfSections(const std::string& path) {
  int status = -1;
  std::string output = TestRunProgramOutput({"readelf", "-S", "-W", path}, &status);
  EXPECT_EQ(status, 0);
  std::vector<ReadelfSection> sections;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // Keeps only rows with a "[n]" index and skips the heading row holding "Nr]" and the null
    // section "[ 0]".
    size_t close = line.find(']');
    if (line.find('[') == std::string::npos || close == std::string::npos || line.find("Nr]") != std::string::npos ||
        line.find("[ 0]") != std::string::npos)
      continue;
    std::istringstream fields(line.substr(close + 1));
    ReadelfSection section;
    std::string type;
    std::string address;
    std::string offset;
    std::string size;
    // Fields after ']' are name, type, address, offset and size; rows that do not parse are
    // skipped. Offset and size columns reading 000040 and 000005 give 64 and 5.
    if (!(fields >> section.name >> type >> address >> offset >> size)) continue;
    section.offset = std::stoull(offset, nullptr, 16);
    section.size = std::stoull(size, nullptr, 16);
    sections.push_back(section);
  }
  return sections;
}

std::string Upper(std::string text) {
  // Used to ask for each section in uppercase as well, which checks that name lookup ignores case.
  for (char& letter : text) letter = static_cast<char>(toupper(static_cast<unsigned char>(letter)));
  return text;
}

class ELFFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCore_Init();
    // Inputs for objcopy: a 5-byte payload, the version JSON, the two store payloads and an empty
    // file for an empty section.
    TestWriteFile(directory_.File("payload.bin"), "hello");
    TestWriteFile(directory_.File("version.json"), R"({"FileVersion": "1.0", "ProductName": "Tarnwell"})");
    TestWriteFile(directory_.File("datastore.bin"), "TWLDATASTORE-payload");
    TestWriteFile(directory_.File("skinstore.bin"), "TWLSS1-skin-archive-bytes");
    TestWriteFile(directory_.File("empty.bin"), "");
  }

  // payload.bin as an object file of the target, with the given sections added.
  std::string Build(const char* target, const std::vector<std::string>& sections, const char* name) {
    // objcopy -I binary wraps payload.bin in an object of the target format, and each
    // "--add-section name=file" adds a section holding that file's bytes.
    std::vector<std::string> arguments = {"objcopy", "-I", "binary", "-O", target};
    for (const std::string& section : sections) {
      arguments.push_back("--add-section");
      arguments.push_back(section);
    }
    // The name and target are in the output name, so builds for different layouts and cases do not
    // overwrite each other.
    std::string output = directory_.File(std::string(name) + "-" + target + ".o");
    arguments.push_back(directory_.File("payload.bin"));
    arguments.push_back(output);
    EXPECT_EQ(TestRunProgram(arguments), 0) << target;
    return output;
  }

  TestTempDir directory_;
};

TEST_F(ELFFileTest, EverySectionMatchesReadelfInEveryClassAndByteOrder) {
  for (const TestELFLayout& c : kTestELFLayouts) {
    SCOPED_TRACE(c.target);
    std::string path =
        Build(c.target,
              {".version.json=" + directory_.File("version.json"), ".datastore=" + directory_.File("datastore.bin"),
               ".SkinStore=" + directory_.File("skinstore.bin")},
              "stores");
    TestOpenFile file(path);
    ASSERT_NE(file.stream(), nullptr);
    ELFHeader64 header;
    // The header call returns the ELF class; ident[5] is the ELF data-encoding byte that says the
    // byte order.
    ASSERT_EQ(ELFFile_GetHeaders(file.stream(), nullptr, &header), c.elfClass);
    EXPECT_EQ(header.ident[5] == kELFDataBigEndian, c.bigEndian);

    std::vector<ReadelfSection> sections = ReadelfSections(path);
    // At least five sections are expected, three of them added above.
    ASSERT_GE(sections.size(), 5u);
    for (const ReadelfSection& section : sections) {
      SCOPED_TRACE(section.name);
      // Found by name without regard to case, at the offset and size readelf shows.
      for (const std::string& asked : {section.name, Upper(section.name)}) {
        // Seeded with 1 so that each compared value must come from the call.
        uint64_t offset = 1;
        uint64_t size = 1;
        ASSERT_TRUE(ELFFile_GetSectionOffset(file.stream(), asked.c_str(), &offset, &size));
        EXPECT_EQ(offset, section.offset);
        EXPECT_EQ(size, section.size);
      }
    }

    const std::string bytes = TestReadFile(path);
    uint64_t offset = 0;
    uint64_t size = 0;
    ASSERT_TRUE(ELFFile_GetDataStoreOffset(file.stream(), &offset, &size));
    EXPECT_EQ(bytes.substr(offset, size), "TWLDATASTORE-payload");
    // Added as ".SkinStore", yet found by the skin store lookup.
    ASSERT_TRUE(ELFFile_GetSkinStoreOffset(file.stream(), &offset, &size));  // named .SkinStore
    EXPECT_EQ(bytes.substr(offset, size), "TWLSS1-skin-archive-bytes");

    char value[32] = "";
    // "fileversion" finds the JSON key "FileVersion", so the information key lookup ignores case.
    EXPECT_TRUE(ELFFile_GetInfoValue(path.c_str(), "fileversion", value, sizeof(value)));
    EXPECT_STREQ(value, "1.0");
  }
}

TEST_F(ELFFileTest, StoreSectionsMissingEmptyOrOutsideTheFile) {
  for (const TestELFLayout& c : kTestELFLayouts) {
    SCOPED_TRACE(c.target);
    std::string plain = Build(c.target, {}, "plain");
    std::string empty = Build(c.target, {".datastore=" + directory_.File("empty.bin")}, "empty");
    std::string full = Build(c.target, {".skinstore=" + directory_.File("skinstore.bin")}, "full");
    uint64_t offset = 1;
    uint64_t size = 1;
    {
      TestOpenFile file(plain);
      // With no store section the call fails and sets offset and size to 0.
      EXPECT_FALSE(ELFFile_GetDataStoreOffset(file.stream(), &offset, &size));
      EXPECT_EQ(offset, 0u);
      EXPECT_EQ(size, 0u);
      EXPECT_FALSE(ELFFile_GetSkinStoreOffset(file.stream(), &offset, &size));
    }
    {
      TestOpenFile file(empty);
      uint64_t sectionOffset = 0;
      // The section exists, but an empty data store is refused.
      EXPECT_TRUE(ELFFile_GetSectionOffset(file.stream(), ".datastore", &sectionOffset, &size));
      EXPECT_FALSE(ELFFile_GetDataStoreOffset(file.stream(), &offset, &size));
    }
    // The skin store section made to reach past the end of the file.
    std::string bytes = TestReadFile(full);
    ReadelfSection skin{};
    for (const ReadelfSection& section : ReadelfSections(full))
      if (section.name == ".skinstore") skin = section;
    ASSERT_EQ(skin.size, 25u);
    // Looks in the last 512 bytes for the skin section's size of 25, written in the file's byte
    // order.
    size_t at = bytes.find(c.bigEndian ? std::string("\x00\x00\x00\x19", 4) : std::string("\x19\x00\x00\x00", 4),
                           bytes.size() - 8 * 64);
    ASSERT_NE(at, std::string::npos);
    // Sets the size's most significant byte to 0x7f, making it 0x7f000019, far past the end of the
    // file.
    bytes[at + (c.bigEndian ? 0 : 3)] = static_cast<char>(0x7f);
    std::string outside = directory_.File(std::string("outside-") + c.target + ".o");
    TestWriteFile(outside, bytes);
    TestOpenFile file(outside);
    // The plain section lookup still reports the raw size, while the skin store lookup refuses it
    // and sets size to 0.
    EXPECT_TRUE(ELFFile_GetSectionOffset(file.stream(), ".skinstore", &offset, &size));
    EXPECT_EQ(size, 0x7f000019u);
    EXPECT_FALSE(ELFFile_GetSkinStoreOffset(file.stream(), &offset, &size));
    EXPECT_EQ(size, 0u);
  }
}

TEST_F(ELFFileTest, InvalidVersionJSONGivesNoInformationValues) {
  // Truncated JSON: filling the dictionary fails, and a value lookup returns false after writing
  // "" over the old text.
  TestWriteFile(directory_.File("broken.json"), R"({"FileVersion": "1.0",)");
  std::string path = Build("elf64-big", {".version.json=" + directory_.File("broken.json")}, "broken");
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  core::ScopedCoreHandle release(dictionary);
  EXPECT_FALSE(ELFFile_GetInfoDictionary(path.c_str(), dictionary));
  char value[16] = "unchanged";
  EXPECT_FALSE(ELFFile_GetInfoValue(path.c_str(), "FileVersion", value, sizeof(value)));
  EXPECT_STREQ(value, "");
}

TEST_F(ELFFileTest, ARealProgramWithAddedStores) {
  std::string path = directory_.File("probe");
  // Copies the probe executable named by the build into path with a data store and version JSON
  // added; its sections are then looked up by their exact names.
  ASSERT_EQ(
      TestRunProgram({"objcopy", "--add-section", ".datastore=" + directory_.File("datastore.bin"), "--add-section",
                      ".version.json=" + directory_.File("version.json"), TARNWELL_LAUNCH_PROBE, path}),
      0);
  TestOpenFile file(path);
  uint64_t offset = 0;
  uint64_t size = 0;
  ASSERT_TRUE(ELFFile_GetDataStoreOffset(file.stream(), &offset, &size));
  EXPECT_EQ(TestReadFile(path).substr(offset, size), "TWLDATASTORE-payload");
  for (const ReadelfSection& section : ReadelfSections(path)) {
    SCOPED_TRACE(section.name);
    ASSERT_TRUE(ELFFile_GetSectionOffset(file.stream(), section.name.c_str(), &offset, &size));
    EXPECT_EQ(offset, section.offset);
    EXPECT_EQ(size, section.size);
  }
  char value[32] = "";
  // The product name comes from the added version JSON, read back from the written program.
  EXPECT_TRUE(ELFFile_GetInfoValue(path.c_str(), "ProductName", value, sizeof(value)));
  EXPECT_STREQ(value, "Tarnwell");
}

}  // namespace
