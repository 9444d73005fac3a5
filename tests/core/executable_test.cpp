// Tests of ELF section lookup, information values of executables and bundles, the current
// module's cache and the start banner's executable lines.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/appbundle.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/elffile.h"
#include "core/executable.h"
#include "core/file.h"
#include "core/linux/platform-paths.h"
#include "tests/core/test-support.h"

namespace {

// ---- Fixture files ----------------------------------------------------------------------------

std::string RunningExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// A copy of a real program file with the JSON text added as its ".version.json" section.
void CopyWithVersionSection(const std::string& source, const std::string& target, const std::string& json) {
  // objcopy's --add-section reads the section's contents from a file, so the JSON is written next
  // to the target first and removed once the copy is made. An ASSERT failure returns from this
  // helper only; the calling test goes on and its later steps find no target file.
  std::string jsonFile = target + ".json";
  TestWriteFile(jsonFile, json);
  // Targets can sit in folders that do not exist yet, such as a bundle's Contents/MacOS, so the
  // parent path is created before objcopy writes there.
  std::filesystem::create_directories(std::filesystem::path(target).parent_path());
  // "noload,readonly" keeps the section in the file without giving it memory at load time, so the
  // copy stays a runnable program that later tests execute or dlopen.
  ASSERT_EQ(TestRunProgram({"objcopy", "--add-section", ".version.json=" + jsonFile, "--set-section-flags",
                            ".version.json=noload,readonly", source, target}),
            0)
      << "objcopy " << source;
  std::filesystem::remove(jsonFile);
}

// One section for BuildELF: its name goes into the section-name table, and its data is stored
// unaligned after the ELF header.
struct SectionSpec {
  std::string name;
  std::string data;
};

// The built file and, for each given section in order, where its data and its header entry begin,
// so tests can compare found offsets and patch single header fields.
struct BuiltELF {
  std::string bytes;
  std::vector<uint64_t> dataOffsets;    // of each given section's data
  std::vector<uint64_t> headerOffsets;  // of each given section's header
};

// Writes the low width bytes of value starting at byte at, least significant first, or most
// significant first with bigEndian. Example: value 0x0102, width 2, big-endian: index 0 puts 0x02
// at at+1 and index 1 puts 0x01 at at. The bytes must already exist, since operator[] does not
// grow the string.
void PutField(std::string* bytes, size_t at, uint64_t value, size_t width, bool bigEndian) {
  for (size_t index = 0; index < width; index++) {
    size_t position = bigEndian ? at + width - 1 - index : at + index;
    (*bytes)[position] = static_cast<char>((value >> (8 * index)) & 0xff);
  }
}

// A minimal ELF file written by hand: header, section data, the section-name table, then the
// section header table (a null entry, the given sections, the name table).
BuiltELF BuildELF(int32_t elfClass, bool bigEndian, const std::vector<SectionSpec>& sections) {
  // 64-bit files use larger header and entry sizes, 8-byte offset and size fields and other field
  // positions; every later choice keys off this flag.
  bool wide = elfClass == kELFClass64;
  size_t headerSize = wide ? kELFHeader64Size : kELFHeader32Size;
  size_t entrySize = wide ? kELFSection64Size : kELFSection32Size;
  size_t addressWidth = wide ? 8 : 4;
  BuiltELF built;
  std::string& bytes = built.bytes;
  // The header starts zeroed. Only the identification bytes and the section-table fields set at
  // the end are filled, so type, machine and entry point stay zero. Byte 4 is the class, byte 5
  // the byte order (1 little, 2 big) and byte 6 the identification version.
  bytes.assign(headerSize, '\0');
  bytes[0] = 0x7f;
  bytes[1] = 'E';
  bytes[2] = 'L';
  bytes[3] = 'F';
  bytes[4] = static_cast<char>(elfClass);
  bytes[5] = static_cast<char>(bigEndian ? 2 : 1);
  bytes[6] = 1;

  // The name table opens with a NUL so that name offset 0 is the empty name, which the null entry
  // at index 0 keeps.
  std::string names(1, '\0');
  std::vector<uint32_t> nameOffsets;
  for (const SectionSpec& section : sections) {
    // Section data is laid out back to back right after the header with no alignment; each start
    // is kept for its header entry and for the tests.
    built.dataOffsets.push_back(bytes.size());
    bytes += section.data;
    nameOffsets.push_back(static_cast<uint32_t>(names.size()));
    names += section.name + '\0';
  }
  // ".shstrtab" goes last in the name table, and the table itself is placed after all section
  // data.
  uint32_t tableName = static_cast<uint32_t>(names.size());
  names += std::string(".shstrtab") + '\0';
  uint64_t namesOffset = bytes.size();
  bytes += names;

  uint64_t tableOffset = bytes.size();
  // The table holds one null entry, then the given sections, then the name table. Two sections
  // give four entries, with the name table at index 3, which is also the name-table index stored
  // at the end.
  size_t count = sections.size() + 2;
  bytes.append(count * entrySize, '\0');
  // Only sh_name, sh_type (1 for every entry, the name table included), sh_offset and sh_size are
  // set; all other fields stay zero. Offset and size sit at 24 and 32 in a 64-bit entry and at 16
  // and 20 in a 32-bit one. The entry's start is returned so the caller can record it.
  auto writeEntry = [&](size_t index, uint32_t name, uint64_t offset, uint64_t size) {
    size_t at = tableOffset + index * entrySize;
    PutField(&bytes, at, name, 4, bigEndian);
    PutField(&bytes, at + 4, 1, 4, bigEndian);
    PutField(&bytes, at + (wide ? 24 : 16), offset, addressWidth, bigEndian);
    PutField(&bytes, at + (wide ? 32 : 20), size, addressWidth, bigEndian);
    return at;
  };
  for (size_t index = 0; index < sections.size(); index++)
    built.headerOffsets.push_back(
        writeEntry(index + 1, nameOffsets[index], built.dataOffsets[index], sections[index].data.size()));
  writeEntry(count - 1, tableName, namesOffset, names.size());

  // The header's section-table fields are its offset (at 40 or 32), entry size (58 or 46), entry
  // count (60 or 48) and name-table index (62 or 50), for 64-bit or 32-bit files.
  PutField(&bytes, wide ? 40 : 32, tableOffset, addressWidth, bigEndian);
  PutField(&bytes, wide ? 58 : 46, entrySize, 2, bigEndian);
  PutField(&bytes, wide ? 60 : 48, count, 2, bigEndian);
  PutField(&bytes, wide ? 62 : 50, count - 1, 2, bigEndian);
  return built;
}

// The sections of a file on disk, read the way the system reads them.
bool FindSection(const std::string& path, const char* name, uint64_t* offset, uint64_t* size) {
  // The file is opened through the core's File and Stream calls, so the lookup reads the same kind
  // of stream the library uses. If opening or getting the stream fails, the result stays false,
  // and close and release run either way.
  void* file = nullptr;
  File_Create(&file);
  bool found = false;
  Stream* stream = nullptr;
  if (File_Open(file, path.c_str(), FILE_READ) && File_GetStreamHandle(file, &stream))
    found = ELFFile_GetSectionOffset(stream, name, offset, size);
  File_Close(file);
  File_Release(&file);
  return found;
}

// Each test starts the core afresh. TearDown removes the current module so that a path set by one
// test is not seen by the next.
class ExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override { TestCore_Init(); }
  void TearDown() override { Executable_Remove(); }
  TestTempDir directory_;
};

// ---- ELF headers and sections -------------------------------------------------------------------

TEST_F(ExecutableTest, SectionsAreFoundInEveryClassAndByteOrder) {
  // "TWLDATASTOREhello" is 17 bytes and belongs to the second section, so its data starts at
  // dataOffsets[1].
  for (const TestELFLayout& c : kTestELFLayouts) {
    SCOPED_TRACE(c.label);
    BuiltELF built = BuildELF(c.elfClass, c.bigEndian,
                              {{".text", std::string(37, 'x')}, {".DataStore", "TWLDATASTOREhello"}});
    std::string path = directory_.File(std::string(c.label) + ".elf");
    TestWriteFile(path, built.bytes);

    EXPECT_TRUE(ELFFile_IsValid(path.c_str()));
    // The outputs start nonzero so that the miss below shows a failed lookup writes 0 to both.
    uint64_t offset = 1;
    uint64_t size = 1;
    // Names compare without regard to case, and only whole names match.
    ASSERT_TRUE(FindSection(path, ".datastore", &offset, &size));
    EXPECT_EQ(offset, built.dataOffsets[1]);
    EXPECT_EQ(size, 17u);
    EXPECT_FALSE(FindSection(path, ".data", &offset, &size));
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(size, 0u);
    // A name that is absent from the file is a miss as well.
    EXPECT_FALSE(FindSection(path, ".skinstore", &offset, &size));
  }
}

// A big-endian 64-bit file with one section has three entries (null, ".a", the name table), so the
// count is 3 and the name-table index is 2. These fields must come back as host numbers.
TEST_F(ExecutableTest, HeadersReadInHostOrder) {
  BuiltELF built = BuildELF(kELFClass64, true, {{".a", "1"}});
  std::string path = directory_.File("big.elf");
  TestWriteFile(path, built.bytes);
  void* file = nullptr;
  File_Create(&file);
  ASSERT_TRUE(File_Open(file, path.c_str(), FILE_READ));
  Stream* stream = nullptr;
  ASSERT_TRUE(File_GetStreamHandle(file, &stream));
  ELFHeader32 narrow;
  ELFHeader64 header;
  // The return value is the file's class; for a 64-bit file the checks read the wide header.
  EXPECT_EQ(ELFFile_GetHeaders(stream, &narrow, &header), kELFClass64);
  EXPECT_EQ(header.sectionHeaderEntrySize, kELFSection64Size);
  EXPECT_EQ(header.sectionHeaderCount, 3);
  EXPECT_EQ(header.sectionNameIndex, 2);
  // The ".a" entry follows the null entry, so the table begins one entry size before it.
  EXPECT_EQ(header.sectionHeaderOffset, built.headerOffsets[0] - kELFSection64Size);
  // After the seek to the ".a" entry, ReadSection decodes one entry using the class and sizes in
  // the given header.
  ASSERT_TRUE(Stream_Seek(stream, static_cast<int64_t>(built.headerOffsets[0]), kStreamSeekStart));
  ELFSectionHeader section;
  ASSERT_TRUE(ELFFile_ReadSection(stream, &header, &section));
  EXPECT_EQ(section.offset, built.dataOffsets[0]);
  EXPECT_EQ(section.size, 1u);
  File_Close(file);
  File_Release(&file);
}

TEST_F(ExecutableTest, WhatIsNotAnELFFile) {
  // A valid 32-bit file from which the broken cases are derived.
  std::string good = BuildELF(kELFClass32, false, {{".a", "1"}}).bytes;
  std::string badClass = good;
  // Class byte 3 names neither the 32-bit class nor the 64-bit class.
  badClass[4] = 3;
  struct NotELFCase {
    const char* label;
    std::string content;
  };
  // "header cut short" keeps 40 bytes, fewer than a 32-bit ELF header holds. "magic only" is split
  // into two literals because a hex escape takes every hex digit that follows it, so "\x7fELF"
  // would swallow the E.
  const NotELFCase cases[] = {
      {"text file", "#!/bin/sh\necho hello\n"},
      {"empty file", ""},
      {"class 3", badClass},
      {"header cut short", good.substr(0, 40)},
      {"magic only", std::string("\x7f" "ELF\x02", 5)},
  };
  for (const NotELFCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::string path = directory_.File("not-elf");
    TestWriteFile(path, c.content);
    EXPECT_FALSE(ELFFile_IsValid(path.c_str()));
    uint64_t offset = 0;
    uint64_t size = 0;
    // A section lookup in any of these files finds nothing and must fail quietly.
    EXPECT_FALSE(FindSection(path, ".version.json", &offset, &size));
  }
  // A directory and a missing path are not ELF files; the running test binary is one.
  EXPECT_FALSE(ELFFile_IsValid(directory_.path().c_str()));
  EXPECT_FALSE(ELFFile_IsValid(directory_.File("missing").c_str()));
  EXPECT_TRUE(ELFFile_IsValid(RunningExecutable().c_str()));
}

// Keys are looked up without regard to case, and the dictionary holds every key of the JSON
// object, including keys that no getter asks for.
TEST_F(ExecutableTest, VersionSectionGivesInformationValues) {
  for (const TestELFLayout& c : kTestELFLayouts) {
    SCOPED_TRACE(c.label);
    std::string json = R"({"FileVersion": "1.0", "ProductName": "Tarnwell", "Extra": "kept"})";
    std::string path = directory_.File("versioned.elf");
    TestWriteFile(path, BuildELF(c.elfClass, c.bigEndian, {{".version.json", json}}).bytes);
    char value[64];
    EXPECT_TRUE(ELFFile_GetInfoValue(path.c_str(), "FileVersion", value, sizeof(value)));
    EXPECT_STREQ(value, "1.0");
    EXPECT_TRUE(ELFFile_GetInfoValue(path.c_str(), "productname", value, sizeof(value)));
    EXPECT_STREQ(value, "Tarnwell");

    void* dictionary = nullptr;
    ASSERT_TRUE(Dictionary_Create(&dictionary));
    EXPECT_TRUE(ELFFile_GetInfoDictionary(path.c_str(), dictionary));
    // "EXTRA" finds "Extra", so the dictionary's keys also ignore case.
    EXPECT_TRUE(Dictionary_ContainsKey(dictionary, "EXTRA"));
    int32_t count = 0;
    Dictionary_ItemGetCount(dictionary, &count);
    EXPECT_EQ(count, 3);
    Dictionary_Release(&dictionary);
  }
}

// In each case either the section lookup or the JSON step fails. "no section" has valid JSON, but
// it sits in ".text", which is not read.
TEST_F(ExecutableTest, BrokenVersionSectionsGiveNoValues) {
  struct BrokenCase {
    const char* label;
    std::vector<SectionSpec> sections;
  };
  const BrokenCase cases[] = {
      {"invalid JSON", {{".version.json", R"({"FileVersion": "1.0")"}}},
      {"not an object", {{".version.json", R"(["FileVersion", "1.0"])"}}},
      {"empty section", {{".version.json", ""}}},
      {"no section", {{".text", R"({"FileVersion": "1.0"})"}}},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::string path = directory_.File("broken.elf");
    TestWriteFile(path, BuildELF(kELFClass64, false, c.sections).bytes);
    // The output is filled with text so that the check below proves it is emptied on failure.
    char value[64] = "unchanged";
    EXPECT_FALSE(ELFFile_GetInfoValue(path.c_str(), "FileVersion", value, sizeof(value)));
    EXPECT_STREQ(value, "");
    EXPECT_FALSE(Executable_GetFileVersion(path.c_str(), value, sizeof(value)));
  }
}

// Offsets and sizes come from the file: one that points past its end is refused before anything
// is allocated or read for it.
TEST_F(ExecutableTest, SectionExtentsOutsideTheFileAreRefused) {
  // Each layout gets three corrupt copies of one valid file: a section size far past the end, a
  // name offset past the name table, and a name-table index past the entry count.
  for (const TestELFLayout& c : kTestELFLayouts) {
    SCOPED_TRACE(c.label);
    bool wide = c.elfClass == kELFClass64;
    BuiltELF built = BuildELF(c.elfClass, c.bigEndian, {{".version.json", R"({"FileVersion": "1.0"})"}});
    std::string huge = built.bytes;
    // Sets the size field of the ".version.json" entry to 0x7fffffffffff (64-bit) or 0xfffffff0
    // (32-bit), far more than the file holds.
    PutField(&huge, built.headerOffsets[0] + (wide ? 32 : 20), wide ? 0x7fffffffffffull : 0xfffffff0u, wide ? 8 : 4,
             c.bigEndian);
    std::string path = directory_.File("huge.elf");
    TestWriteFile(path, huge);
    char value[64];
    EXPECT_FALSE(ELFFile_GetInfoValue(path.c_str(), "FileVersion", value, sizeof(value)));

    std::string farName = built.bytes;
    // sh_name is the entry's first field; 0x10000 points well past the few bytes of the name
    // table.
    PutField(&farName, built.headerOffsets[0], 0x10000, 4, c.bigEndian);
    TestWriteFile(path, farName);
    uint64_t offset = 0;
    uint64_t size = 0;
    EXPECT_FALSE(FindSection(path, ".version.json", &offset, &size));

    std::string badIndex = built.bytes;
    // The file has three entries, so a name-table index of 7 names none of them.
    PutField(&badIndex, wide ? 62 : 50, 7, 2, c.bigEndian);
    TestWriteFile(path, badIndex);
    EXPECT_FALSE(FindSection(path, ".version.json", &offset, &size));
  }
}

// ---- Real executables ----------------------------------------------------------------------------

constexpr const char* kFullVersionJSON =
    R"({"FileVersion": "9.8.7", "ProductVersion": "2.1", "ProductName": "Tarnwell Test",)"
    R"( "LegalCopyright": "(c) Tarnwell", "CompanyName": "Tarnwell Co", "CommandLine": "--quiet"})";

// Each getter reads one JSON key from the copied program's section; the unmodified system program
// has no such section.
TEST_F(ExecutableTest, EveryInformationValueOfAProgram) {
  std::string path = directory_.File("tool");
  CopyWithVersionSection("/bin/true", path, kFullVersionJSON);
  // All six getters share this signature, so the table below can run them in one loop.
  typedef bool (*Getter)(const char*, char*, int32_t);
  struct GetterCase {
    const char* label;
    Getter getter;
    const char* value;
  };
  const GetterCase cases[] = {
      {"file version", Executable_GetFileVersion, "9.8.7"},
      {"product version", Executable_GetProductVersion, "2.1"},
      {"product name", Executable_GetProductName, "Tarnwell Test"},
      {"copyright", Executable_GetLegalCopyright, "(c) Tarnwell"},
      {"company", Executable_GetCompanyName, "Tarnwell Co"},
      {"command line", Executable_GetCommandLine, "--quiet"},
  };
  for (const GetterCase& c : cases) {
    SCOPED_TRACE(c.label);
    char value[120] = "unchanged";
    EXPECT_TRUE(c.getter(path.c_str(), value, sizeof(value)));
    EXPECT_STREQ(value, c.value);
    // Without the section there is no value, and the output is emptied.
    EXPECT_FALSE(c.getter("/bin/true", value, sizeof(value)));
    EXPECT_STREQ(value, "");
  }
  // A 4-byte output holds three characters and the terminator, so "9.8.7" comes back cut to "9.8"
  // and the getter still succeeds.
  char cut[4];
  EXPECT_TRUE(Executable_GetFileVersion(path.c_str(), cut, sizeof(cut)));
  EXPECT_STREQ(cut, "9.8");
  char value[16] = "unchanged";
  // A missing file fails and empties the output; a directory that is not a bundle fails too.
  EXPECT_FALSE(Executable_GetFileVersion(directory_.File("missing").c_str(), value, sizeof(value)));
  EXPECT_STREQ(value, "");
  EXPECT_FALSE(Executable_GetFileVersion(directory_.path().c_str(), value, sizeof(value)));
}

TEST_F(ExecutableTest, CurrentModuleAnswersFromItsCache) {
  std::string first = directory_.File("first");
  std::string second = directory_.File("second");
  CopyWithVersionSection("/bin/true", first, R"({"FileVersion": "1.0"})");
  CopyWithVersionSection("/bin/true", second, R"({"FileVersion": "2.0"})");

  // Setting the current module reads that file's values now. Later questions about it are answered
  // from what was read here.
  ASSERT_TRUE(Executable_SetCurrentModuleAppPath(first.c_str()));
  char path[kPathMaxSize];
  Executable_GetCurrentModuleAppPath(path, sizeof(path));
  EXPECT_EQ(std::string(path), first);

  // The file changes under the cache: the current module's own path and the empty path still
  // answer from the cache, another path from its file.
  std::filesystem::copy_file(second, first, std::filesystem::copy_options::overwrite_existing);
  char value[16];
  EXPECT_TRUE(Executable_GetFileVersion(nullptr, value, sizeof(value)));
  EXPECT_STREQ(value, "1.0");
  EXPECT_TRUE(Executable_GetFileVersion("", value, sizeof(value)));
  EXPECT_STREQ(value, "1.0");
  EXPECT_TRUE(Executable_GetFileVersion(first.c_str(), value, sizeof(value)));
  EXPECT_STREQ(value, "1.0");
  EXPECT_TRUE(Executable_GetFileVersion(second.c_str(), value, sizeof(value)));
  EXPECT_STREQ(value, "2.0");

  // A second module replaces the cache until shut-down brings the first one back.
  ASSERT_TRUE(Executable_SetCurrentModuleAppPath(second.c_str()));
  EXPECT_TRUE(Executable_GetFileVersion(nullptr, value, sizeof(value)));
  EXPECT_STREQ(value, "2.0");
  CopyWithVersionSection("/bin/true", directory_.File("third"), R"({"FileVersion": "3.0"})");
  ASSERT_TRUE(Executable_SetCurrentModuleAppPath(directory_.File("third").c_str()));
  EXPECT_TRUE(Executable_GetFileVersion(nullptr, value, sizeof(value)));
  EXPECT_STREQ(value, "3.0");
  // Shutdown returns to the first module that was set, not to "second", the module before "third".
  // It still answers "1.0" although "first" now holds the "2.0" copy, so the first module's values
  // were kept, not read again.
  EXPECT_TRUE(Executable_Shutdown());
  EXPECT_TRUE(Executable_GetFileVersion(nullptr, value, sizeof(value)));
  EXPECT_STREQ(value, "1.0");
  Executable_GetCurrentModuleAppPath(path, sizeof(path));
  EXPECT_EQ(std::string(path), first);

  // Remove drops the current module altogether and leaves an empty path.
  EXPECT_TRUE(Executable_Remove());
  Executable_GetCurrentModuleAppPath(path, sizeof(path));
  EXPECT_STREQ(path, "");
}

TEST_F(ExecutableTest, InitMakesTheRunningProgramCurrent) {
  // With no module set, Init takes the path of the running executable, the one /proc/self/exe
  // names.
  ASSERT_TRUE(Executable_Init());
  char path[kPathMaxSize];
  Executable_GetCurrentModuleAppPath(path, sizeof(path));
  EXPECT_EQ(std::string(path), RunningExecutable());
  // A second call finds the cache and keeps the module.
  std::string other = directory_.File("other");
  CopyWithVersionSection("/bin/true", other, R"({"FileVersion": "4.0"})");
  ASSERT_TRUE(Executable_SetCurrentModuleAppPath(other.c_str()));
  ASSERT_TRUE(Executable_Init());
  Executable_GetCurrentModuleAppPath(path, sizeof(path));
  EXPECT_EQ(std::string(path), other);
}

// ---- Expander keys -------------------------------------------------------------------------------

TEST_F(ExecutableTest, ExpanderKeysGiveInformationValues) {
  std::string current = directory_.File("current");
  std::string other = directory_.File("other");
  CopyWithVersionSection("/bin/true", current, kFullVersionJSON);
  CopyWithVersionSection("/bin/true", other, R"({"ProductVersion": "7.7", "LegalCopyright": "(c) Other"})");
  ASSERT_TRUE(Executable_SetCurrentModuleAppPath(current.c_str()));
  struct KeyCase {
    const char* label;
    const char* name;
    const char* argument;  // "other" stands for the second program
    bool handled;
    const char* text;
  };
  const KeyCase cases[] = {
      {"product version of the current module", "ProductVersion", nullptr, true, "2.1"},
      {"any letter case", "PRODUCTVERSION", nullptr, true, "2.1"},
      {"file version", "FileVersion", nullptr, true, "9.8.7"},
      {"company", "CompanyName", nullptr, true, "Tarnwell Co"},
      {"product name", "ProductName", nullptr, true, "Tarnwell Test"},
      {"a name beginning with Copyright", "CopyrightText", nullptr, true, "(c) Tarnwell"},
      {"Copyright itself", "copyright", nullptr, true, "(c) Tarnwell"},
      {"another program's value", "ProductVersion", "other", true, "7.7"},
      {"another program's copyright", "CopyrightNotice", "other", true, "(c) Other"},
      {"a value the program lacks is still handled", "CompanyName", "other", true, ""},
      {"a file without values", "FileVersion", "/bin/true", true, ""},
      {"command line is no key here", "CommandLine", nullptr, false, ""},
      {"legal copyright is no key here", "LegalCopyright", nullptr, false, ""},
      {"a longer name", "ProductVersions", nullptr, false, ""},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The second program's path is known only at run time, so the table's "other" is swapped for
    // it here.
    const char* argument = c.argument != nullptr && std::string(c.argument) == "other" ? other.c_str() : c.argument;
    // The output starts empty so that an unhandled key is seen to write nothing.
    char output[64] = "";
    EXPECT_EQ(Executable_ExpandKey(nullptr, c.name, argument, output, sizeof(output)), c.handled);
    EXPECT_STREQ(output, c.text);
  }
}

// A data store reader that records how it was asked.
struct ReaderCall {
  int calls = 0;
  bool pathGiven = false;
  std::string path;
  int32_t size = -1;
};
// The reader is a plain function with no user pointer. What it saw and whether it finds something
// are therefore kept in globals, which are reset before each case.
ReaderCall g_readerCall;
bool g_readerFinds = true;

// Copies at most size bytes of "abcdef" (six bytes, no terminator) into data and reports how many
// it copied. Example: size 3 copies "abc". With g_readerFinds false it returns false with length
// 0.
bool RecordingReader(const char* path, void* data, int32_t size, int32_t* length) {
  g_readerCall.calls++;
  g_readerCall.pathGiven = path != nullptr;
  g_readerCall.path = path != nullptr ? path : "";
  g_readerCall.size = size;
  *length = 0;
  if (!g_readerFinds) return false;
  static constexpr char kStore[] = "abcdef";
  int32_t copied = std::min<int32_t>(size, 6);
  memcpy(data, kStore, static_cast<size_t>(copied));
  *length = copied;
  return true;
}

TEST_F(ExecutableTest, DataStoreKeysAskTheInstalledReader) {
  char output[16] = "unchanged";
  // An empty slot: handled, and nothing written.
  EXPECT_TRUE(Executable_ExpandKey(nullptr, "DataStore", nullptr, output, sizeof(output)));
  EXPECT_STREQ(output, "");

  // From here on, key expansion asks this reader; the last line of the test empties the slot
  // again.
  ASSERT_TRUE(Executable_SetDataStoreReader(RecordingReader));
  struct ReaderCase {
    const char* label;
    const char* name;
    const char* argument;
    int32_t size;
    bool finds;
    const char* text;
  };
  // The reader is given the output size minus one, which keeps a byte for the terminator: output
  // size 4 gives the reader 3, and it copies "abc". The argument becomes the reader's path:
  // "/opt/tool" for "FileDataStore", and null in the "DataStore" cases.
  const ReaderCase cases[] = {
      {"running program", "DataStore", nullptr, 16, true, "abcdef"},
      {"a named file", "FileDataStore", "/opt/tool", 16, true, "abcdef"},
      {"letter case ignored", "datastore", nullptr, 16, true, "abcdef"},
      {"room kept for the terminator", "DataStore", nullptr, 4, true, "abc"},
      {"nothing found", "DataStore", nullptr, 16, false, ""},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.label);
    g_readerCall = ReaderCall();
    g_readerFinds = c.finds;
    char text[16] = "unchanged";
    // The expansion may use only the size passed here, not the whole 16-byte buffer.
    EXPECT_TRUE(Executable_ExpandKey(nullptr, c.name, c.argument, text, c.size));
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(g_readerCall.calls, 1);
    EXPECT_EQ(g_readerCall.pathGiven, c.argument != nullptr);
    EXPECT_EQ(g_readerCall.path, c.argument != nullptr ? c.argument : "");
    EXPECT_EQ(g_readerCall.size, c.size - 1);
  }
  // An output of size 0 is not touched and the reader not asked.
  g_readerCall = ReaderCall();
  char untouched[4] = "xyz";
  // Size 0 leaves no room even for a terminator, so the key is handled without writing anything or
  // calling the reader.
  EXPECT_TRUE(Executable_ExpandKey(nullptr, "DataStore", nullptr, untouched, 0));
  EXPECT_STREQ(untouched, "xyz");
  EXPECT_EQ(g_readerCall.calls, 0);
  // Empties the reader slot again so that other tests find none.
  ASSERT_TRUE(Executable_SetDataStoreReader(nullptr));
}

// Each death statement runs in a child process, so the core is started inside the statement. The
// message checked is the core's null-pointer report.
TEST(ExecutableDeathTest, NullOutputAborts) {
  EXPECT_DEATH(
      {
        TestCore_Init();
        Executable_GetFileVersion("/bin/true", nullptr, 16);
      },
      "Pointer is NULL");
  EXPECT_DEATH(
      {
        TestCore_Init();
        Executable_GetInfoValue(nullptr, nullptr, nullptr, 16);
      },
      "Pointer is NULL");
}

// ---- Bundles -------------------------------------------------------------------------------------

TEST_F(ExecutableTest, WhichFoldersAreBundles) {
  // An application bundle is a ".app" folder with Contents/Info.plist, and a framework is a
  // ".framework" folder with Resources/Info.plist; extensions match in any case. The folder is
  // always created, so the "missing folder" case asks for a name other than the one made.
  struct BundleCase {
    const char* label;
    const char* folder;     // under the temporary directory
    const char* plist;      // relative to the folder, or null for none
    const char* asked;      // what is passed, relative to the temporary directory
    bool valid;
  };
  const BundleCase cases[] = {
      {"application", "Tool.app", "Contents/Info.plist", "Tool.app", true},
      {"extension case ignored", "Tool.APP", "Contents/Info.plist", "Tool.APP", true},
      {"trailing separator", "Slash.app", "Contents/Info.plist", "Slash.app/", true},
      {"framework", "Kit.framework", "Resources/Info.plist", "Kit.framework", true},
      {"framework case ignored", "Kit2.FrameWork", "Resources/Info.plist", "Kit2.FrameWork", true},
      {"application without Info.plist", "Empty.app", nullptr, "Empty.app", false},
      {"framework with an application's Info.plist", "Wrong.framework", "Contents/Info.plist", "Wrong.framework",
       false},
      {"other extension", "Tool.bundle", "Contents/Info.plist", "Tool.bundle", false},
      {"no extension", "Tool", "Contents/Info.plist", "Tool", false},
      {"missing folder", "Present.app", "Contents/Info.plist", "Absent.app", false},
  };
  for (const BundleCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::string folder = directory_.File(c.folder);
    std::filesystem::create_directories(folder);
    if (c.plist != nullptr) TestWriteFile(folder + "/" + c.plist, "<plist/>");
    EXPECT_EQ(AppBundle_IsValid(directory_.File(c.asked).c_str()), c.valid);
  }
  char plist[kPathMaxSize];
  // Building the Info.plist path only joins text, so these paths need not exist.
  EXPECT_TRUE(AppBundle_GetInfoPlistPath("/Applications/Tool.app", plist, sizeof(plist)));
  EXPECT_STREQ(plist, "/Applications/Tool.app/Contents/Info.plist");
  EXPECT_TRUE(AppBundle_GetInfoPlistPath("/Library/Kit.framework", plist, sizeof(plist)));
  EXPECT_STREQ(plist, "/Library/Kit.framework/Resources/Info.plist");
  // Ten bytes cannot hold the 42-character path and its terminator, so the call fails.
  EXPECT_FALSE(AppBundle_GetInfoPlistPath("/Applications/Tool.app", plist, 10));
}

TEST(AppBundleDeathTest, NullPathAborts) {
  EXPECT_DEATH(
      {
        TestCore_Init();
        AppBundle_IsValid(nullptr);
      },
      "Pointer is NULL");
}

// A bundle's values come from its executable. By default that is Contents/MacOS/ plus the folder
// name without ".app", or else the name given by CFBundleExecutable; a framework's executable sits
// at its top level under the framework's name.
TEST_F(ExecutableTest, BundleValuesComeFromItsExecutable) {
  std::string bundle = directory_.File("Tool.app");
  TestWriteFile(bundle + "/Contents/Info.plist", "<plist><dict></dict></plist>");
  CopyWithVersionSection("/bin/true", bundle + "/Contents/MacOS/Tool", kFullVersionJSON);
  char value[120];
  EXPECT_TRUE(Executable_GetProductName(bundle.c_str(), value, sizeof(value)));
  EXPECT_STREQ(value, "Tarnwell Test");
  // AppBundle_GetInfoValue reads the same section and also ignores the case of the key.
  EXPECT_TRUE(AppBundle_GetInfoValue(bundle.c_str(), "companyname", value, sizeof(value)));
  EXPECT_STREQ(value, "Tarnwell Co");

  // The executable named in Info.plist is the one read.
  std::string named = directory_.File("Named.app");
  TestWriteFile(named + "/Contents/Info.plist",
            "<plist><dict><key>CFBundleExecutable</key><string>Runner</string></dict></plist>");
  CopyWithVersionSection("/bin/true", named + "/Contents/MacOS/Runner", R"({"ProductName": "Runner"})");
  EXPECT_TRUE(Executable_GetProductName(named.c_str(), value, sizeof(value)));
  EXPECT_STREQ(value, "Runner");

  std::string framework = directory_.File("Kit.framework");
  TestWriteFile(framework + "/Resources/Info.plist", "<plist/>");
  CopyWithVersionSection("/bin/true", framework + "/Kit", R"({"FileVersion": "5.5"})");
  EXPECT_TRUE(Executable_GetFileVersion(framework.c_str(), value, sizeof(value)));
  EXPECT_STREQ(value, "5.5");

  // A bundle whose executable is no ELF file, or which has none, gives no values.
  std::string script = directory_.File("Script.app");
  TestWriteFile(script + "/Contents/Info.plist", "<plist/>");
  TestWriteFile(script + "/Contents/MacOS/Script", "#!/bin/sh\n");
  // "Script" is a shell script, not ELF, and "Hollow" has an Info.plist but no executable. A
  // folder that is not a bundle gives nothing either.
  EXPECT_FALSE(Executable_GetProductName(script.c_str(), value, sizeof(value)));
  std::string hollow = directory_.File("Hollow.app");
  TestWriteFile(hollow + "/Contents/Info.plist", "<plist/>");
  EXPECT_FALSE(Executable_GetProductName(hollow.c_str(), value, sizeof(value)));
  EXPECT_FALSE(AppBundle_GetInfoValue(directory_.path().c_str(), "ProductName", value, sizeof(value)));
}

// ---- Log directories -------------------------------------------------------------------------------

TEST_F(ExecutableTest, ModuleLogDirectoryUsesCompanyAndProduct) {
  // The test needs this system library at exactly this path and stops if it is not there.
  const char* library = "/lib/x86_64-linux-gnu/libz.so.1";
  ASSERT_TRUE(std::filesystem::exists(library));
  std::string named = directory_.File("named/libnamed.so");
  std::string plain = directory_.File("plain/libplain.so");
  CopyWithVersionSection(library, named, kFullVersionJSON);
  CopyWithVersionSection(library, plain, R"({"ProductName": "No Company"})");
  // Loading the copies gives module handles whose files carry the added sections; RTLD_NOW
  // resolves every symbol at load, so a broken copy fails here.
  void* namedHandle = dlopen(named.c_str(), RTLD_NOW | RTLD_LOCAL);
  void* plainHandle = dlopen(plain.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(namedHandle, nullptr) << dlerror();
  ASSERT_NE(plainHandle, nullptr) << dlerror();

  char appData[kPathMaxSize];
  ASSERT_TRUE(Platform_GetSpecialPath(kSpecialPathUserAppData, appData, sizeof(appData)));
  char directory[kPathMaxSize];
  // With a company and a product, the log folder is the user app-data folder plus company, then
  // product. Without a company, the module's own folder is used, with a trailing separator.
  EXPECT_TRUE(Platform_GetModuleLogDirectory(namedHandle, directory, sizeof(directory)));
  EXPECT_EQ(std::string(directory), std::string(appData) + "Tarnwell Co/Tarnwell Test/");
  EXPECT_TRUE(Platform_GetModuleLogDirectory(plainHandle, directory, sizeof(directory)));
  EXPECT_EQ(std::string(directory), directory_.File("plain/"));
  dlclose(namedHandle);
  dlclose(plainHandle);
}

// ---- Start banner --------------------------------------------------------------------------------

// The banner tests run a copy of this test binary (marked by TARNWELL_EXECUTABLE_BANNER_LOG); in
// that copy the test only starts and stops the core and prints what the parent checks.
bool RunAsBannerChild() {
  // The variable is set only when a parent banner test runs this binary, so in a normal run this
  // returns false and the test goes on as the parent.
  const char* log = getenv("TARNWELL_EXECUTABLE_BANNER_LOG");
  if (log == nullptr) return false;
  // Starting debug output with a log file writes the start banner into it. The child then prints
  // the log base folder and the result of Debug_Remove on stdout for the parent to check.
  Debug_Init(log, "", kDebugFlagLogFile);
  char directory[kPathMaxSize];
  Platform_GetAppLogDirectoryBase(directory, sizeof(directory));
  printf("LOGDIR %s\n", directory);
  printf("EXIT %d\n", Debug_Remove());
  fflush(stdout);
  return true;
}

TEST(ExecutableBanner, ShowsTheExecutablesInformation) {
  if (RunAsBannerChild()) return;
  TestTempDir directory;
  std::string copy = directory.File("core_tests_versioned");
  // The copy of this test binary gets the full JSON, so its banner has version lines. It is run
  // filtered to this one test, with the log path and a state folder in its environment.
  CopyWithVersionSection(RunningExecutable(), copy, kFullVersionJSON);
  std::string log = directory.File("banner.log");
  std::string state = directory.File("state");
  std::string output;
  // XDG_STATE_HOME points the log base at the temporary state folder, which the LOGDIR line is
  // checked against.
  EXPECT_EQ(TestRunProgramWithOutput({copy, "--gtest_filter=ExecutableBanner.ShowsTheExecutablesInformation"},
                                     {"XDG_STATE_HOME=" + state, "TARNWELL_EXECUTABLE_BANNER_LOG=" + log}, &output),
            0)
      << output;

  std::string content = TestReadFile(log);
  EXPECT_NE(content.find("File Version: 9.8.7\n"), std::string::npos) << content;
  EXPECT_NE(content.find("Product Version: Tarnwell Test 2.1\n"), std::string::npos) << content;
  EXPECT_NE(content.find("Company: Tarnwell Co\n"), std::string::npos) << content;
  // The company line comes before the command line.
  EXPECT_LT(content.find("Company: "), content.find("Command Line: "));
  // The program's product name names its log folder, and reading the values leaks nothing.
  EXPECT_NE(output.find("LOGDIR " + state + "/Tarnwell Test/\n"), std::string::npos) << output;
  EXPECT_NE(output.find("EXIT 0\n"), std::string::npos) << output;
}

TEST(ExecutableBanner, WithoutInformationHasNoVersionLines) {
  if (RunAsBannerChild()) return;
  TestTempDir directory;
  std::string log = directory.File("plain.log");
  std::string output;
  // The unmodified test binary has no version section, so its banner keeps the command line but
  // has no version or company lines.
  ASSERT_EQ(TestRunProgramWithOutput({RunningExecutable(), "--gtest_filter=ExecutableBanner.WithoutInformationHasNoVersionLines"},
                                     {"TARNWELL_EXECUTABLE_BANNER_LOG=" + log}, &output),
            0)
      << output;
  std::string content = TestReadFile(log);
  EXPECT_NE(content.find("Command Line: "), std::string::npos) << content;
  EXPECT_EQ(content.find("File Version:"), std::string::npos) << content;
  EXPECT_EQ(content.find("Company:"), std::string::npos) << content;
}

}  // namespace
