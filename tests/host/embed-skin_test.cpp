// The build step that puts a skin folder into a copy of a program: a program given a skin twice
// serves the second, whether the store goes into the section or is appended, and the step refuses
// rather than report success for a program that would keep serving its old skin. A program that
// is not ELF (a PE program) has its store appended, where its reader looks for it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crypto/executable.h"
#include "tests/core/test-support.h"
#include "tests/crypto/pe-test-support.h"

namespace {

namespace fs = std::filesystem;

const std::string kTool = TARNWELL_BINARY_DIR "/host/tarnwell-embed-skin";
const std::string kProgram = TARNWELL_BINARY_DIR "/host/tarnwell-host";

// A skin folder whose one file's name tells the skins apart: the names stand unenciphered in the
// zip archive the store holds.
std::string MakeSkin(const TestTempDir& directory, const std::string& name) {
  const std::string skin = directory.File(name);
  TestWriteFile(skin + "/" + name + ".yaml", "name: " + name + "\n");
  return skin;
}

// The names of the two skins the program's store holds; empty when it has none.
std::string SkinServed(const std::string& program) {
  char* buffer = nullptr;
  int32_t length = 0;
  if (!Executable_GetSkinStore(program.c_str(), &buffer, &length)) return "";
  const std::string archive(buffer, static_cast<size_t>(length));
  Executable_ReleaseSkinStore(program.c_str(), &buffer, &length);
  std::string served;
  for (const char* name : {"first-skin.yaml", "second-skin.yaml"}) {
    if (archive.find(name) != std::string::npos) served += served.empty() ? name : std::string(" ") + name;
  }
  return served;
}

// A PE program built by the MinGW cross compiler; empty (and the reason in failure) when it could
// not be built.
std::string MakePEProgram(const TestTempDir& directory, std::string* failure) {
  const std::string folder = directory.File("pe");
  TestWriteFile(folder + "/app.c", petest::kProgramSource);
  if (!petest::Run({"x86_64-w64-mingw32-gcc", "-O1", "-s", "app.c", "-o", "app.exe"}, folder, failure)) return "";
  return folder + "/app.exe";
}

struct EmbedCase {
  const char* label;
  bool peProgram;                           // the first skin goes into the PE program, else the host
  std::vector<std::string> firstSwitches;   // for the first skin
  std::vector<std::string> secondSwitches;  // for the second, onto the program the first made
  bool objcopyFails;                        // the second step finds an objcopy that fails
  int status;                               // of the second step
  const char* served;                       // by the program it leaves
};

TEST(EmbedSkin, ASecondSkinReplacesTheFirstOrTheStepFails) {
  TestTempDir directory;
  const std::string first = MakeSkin(directory, "first-skin");
  const std::string second = MakeSkin(directory, "second-skin");
  // An objcopy that fails, found first on the path, as on a machine whose objcopy cannot write.
  const std::string fakeTools = directory.File("fake-tools");
  TestWriteFile(fakeTools + "/objcopy", "#!/bin/sh\nexit 1\n");
  chmod((fakeTools + "/objcopy").c_str(), 0755);
  const char* path = getenv("PATH");
  const std::string failingPath = "PATH=" + fakeTools + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  std::string failure;
  const std::string peProgram = MakePEProgram(directory, &failure);
  ASSERT_FALSE(peProgram.empty()) << failure;

  const EmbedCase cases[] = {
      {"section, then section", false, {}, {}, false, 0, "second-skin.yaml"},
      {"appended, then appended", false, {"--append"}, {"--append"}, false, 0, "second-skin.yaml"},
      {"appended, then objcopy fails and it is appended", false, {"--append"}, {}, true, 0, "second-skin.yaml"},
      {"appended, then section", false, {"--append"}, {}, false, 0, "second-skin.yaml"},
      {"section, then appended: the section would still be read", false, {}, {"--append"}, false, 1, ""},
      {"section, then objcopy fails: the section would still be read", false, {}, {}, true, 1, ""},
      // A PE program's store is read behind its image, never from a section.
      {"PE program: appended both times without the switch", true, {}, {}, false, 0, "second-skin.yaml"},
      {"PE program: appended, then appended", true, {"--append"}, {"--append"}, false, 0, "second-skin.yaml"},
  };
  for (const EmbedCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string once = directory.File("once");
    const std::string twice = directory.File("twice");
    fs::remove(twice);
    std::vector<std::string> step = {kTool};
    step.insert(step.end(), c.firstSwitches.begin(), c.firstSwitches.end());
    step.insert(step.end(), {first, c.peProgram ? peProgram : kProgram, once});
    ASSERT_EQ(TestRunProgram(step), 0);
    ASSERT_EQ(SkinServed(once), "first-skin.yaml");

    step = {kTool};
    step.insert(step.end(), c.secondSwitches.begin(), c.secondSwitches.end());
    step.insert(step.end(), {second, once, twice});
    std::string output;
    std::vector<std::string> environment;
    if (c.objcopyFails) environment.push_back(failingPath);
    EXPECT_EQ(TestRunProgramWithOutput(step, environment, &output), c.status);
    EXPECT_EQ(SkinServed(twice), c.served);
    // A refused step leaves no program behind.
    if (c.status != 0) {
      EXPECT_FALSE(fs::exists(twice));
    }
  }
}

}  // namespace
