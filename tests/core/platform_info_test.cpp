// Tests of the system and user information queries: the machine's own keys against the system's
// tools, and os-release, cpuinfo, DRM cards, block devices, the products folder, locale and theme
// from fake trees and a controlled environment, each file read through a close-on-exec descriptor.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/linux/platform-info.h"
#include "tests/core/fs-test-support.h"
#include "tests/core/test-support.h"

namespace {

namespace fs = std::filesystem;
using fstest::ScopedEnvironment;

// The first line a shell command prints, without its line break.
std::string CommandOutput(const std::string& command) {
  // Runs the command through the shell and keeps only the first line, at most 1023 characters. If
  // popen fails, the marker text matches no expected answer, so the test fails visibly.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "(popen failed)";
  char line[1024] = "";
  // A command that prints nothing yields "", not stale buffer contents.
  if (fgets(line, sizeof(line), pipe) == nullptr) line[0] = 0;
  pclose(pipe);
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Fills a 512-byte buffer that starts as "unchanged" and returns it whatever the query returned,
// with the return stored in *result. A false query that leaves the buffer alone therefore shows
// "unchanged", and one that clears it shows "".
std::string Text(bool (*query)(char*, int32_t), bool* result) {
  char buffer[512] = "unchanged";
  *result = query(buffer, sizeof(buffer));
  return buffer;
}

// A text query's answer as "text" or "(false:text)".
std::string Answer(bool (*query)(char*, int32_t)) {
  bool result = false;
  std::string text = Text(query, &result);
  // Folding the return value into the text lets one EXPECT_EQ check both. A false query that
  // cleared its buffer gives "(false:)", and one that left it gives "(false:unchanged)".
  return result ? text : "(false:" + text + ")";
}

// ---- The running machine ---------------------------------------------------------------------

TEST(PlatformInfoMachine, ArchitectureIsTheUnameMachineAndStaysPut) {
  // The first pointer is kept because the second call below must return the very same address, not
  // just equal text.
  const char* first = Platform_GetArchitecture();
  EXPECT_EQ(std::string(first), CommandOutput("uname -m"));
  // EXPECT_EQ on two const char* compares addresses, not characters.
  EXPECT_EQ(Platform_GetArchitecture(), first);
}

TEST(PlatformInfoMachine, BitnessFollowsTheMachineName) {
  std::string machine = CommandOutput("uname -m");
  int32_t bits = 0;
  ASSERT_TRUE(Platform_GetSystemBitness(&bits));
  // Only these three machine names count as 64-bit; any other, such as "armv7l" or "i686", expects
  // 32.
  bool wide = machine == "x86_64" || machine == "aarch64" || machine == "arm64";
  EXPECT_EQ(bits, wide ? 64 : 32) << machine;
}

TEST(PlatformInfoMachine, CpuCountMatchesNproc) {
  int32_t count = 0;
  ASSERT_TRUE(Platform_GetCPUCount(&count));
  // "--all" counts every installed processor, not only those this process may run on, and the
  // query must report that same count.
  EXPECT_EQ(std::to_string(count), CommandOutput("nproc --all"));
}

TEST(PlatformInfoMachine, MemoryMatchesMemTotal) {
  int64_t bytes = 0;
  ASSERT_TRUE(Platform_GetSystemMemory(&bytes));
  // awk prints the second field of the MemTotal line, which /proc/meminfo gives in kilobytes.
  std::string total = CommandOutput("awk '/^MemTotal:/ { print $2 }' /proc/meminfo");
  int64_t kilobytes = std::stoll(total);
  ASSERT_GT(kilobytes, 0);
  // Allows one kilobyte either way. For MemTotal 2048 kB the answer must lie between 2096128 and
  // 2098176 bytes.
  EXPECT_NEAR(static_cast<double>(bytes), static_cast<double>(kilobytes) * 1024, 1024.0);
}

TEST(PlatformInfoMachine, PageSizeMatchesGetconf) {
  int32_t bytes = 0;
  ASSERT_TRUE(Platform_GetPageSize(&bytes));
  EXPECT_EQ(std::to_string(bytes), CommandOutput("getconf PAGESIZE"));
}

TEST(PlatformInfoMachine, UserNameMatchesIdAndFollowsAnUnprivilegedChild) {
  EXPECT_EQ(Answer(Platform_GetUserName), CommandOutput("id -un"));
  // A null buffer with a nonzero size gives false here, while the queries in the death tests abort
  // on null.
  EXPECT_FALSE(Platform_GetUserName(nullptr, 16));
  // Three bytes hold two characters and the terminator.
  char cut[3] = "";
  std::string full = CommandOutput("id -un");
  // True only when the whole name fits. "ab" fits and gives true; "root" gives false and leaves
  // "ro".
  EXPECT_EQ(Platform_GetUserName(cut, sizeof(cut)), full.size() < sizeof(cut));
  EXPECT_EQ(std::string(cut), full.substr(0, sizeof(cut) - 1));
  // Only a root process goes on to the unprivileged part; the child returns 0 only if the query
  // succeeds and names "nobody".
  if (geteuid() != 0) return;
  int childResult = fstest::RunUnprivileged([] {
    char name[64] = "";
    return Platform_GetUserName(name, sizeof(name)) && std::string(name) == "nobody" ? 0 : 1;
  });
  EXPECT_EQ(childResult, 0);
}

TEST(PlatformInfoMachine, ElevationIsRootInEitherUserId) {
  bool elevated = false;
  ASSERT_TRUE(Platform_IsElevated(&elevated));
  // "id -u" prints the effective user id, so the parent's answer must follow it.
  EXPECT_EQ(elevated, CommandOutput("id -u") == "0");
  int childResult = fstest::RunUnprivileged([] {
    bool childElevated = true;
    // In the child, the answer must agree with whether the real user id is 0.
    return Platform_IsElevated(&childElevated) && childElevated == (getuid() == 0) ? 0 : 1;
  });
  EXPECT_EQ(childResult, 0);
  // The setresuid cases below need root in the parent.
  if (geteuid() != 0) return;
  // Root in either the real or the effective user id counts.
  for (uid_t realUser : {0u, 65534u}) {
    SCOPED_TRACE(realUser);
    childResult = fstest::RunInChild([realUser] {
      // Real 0 with effective 65534, or real 65534 with effective 0: in both cases one id is 0, so
      // the child must report elevated. Return value 2 separates a failed setresuid from a wrong
      // answer.
      if (setresuid(realUser, realUser == 0 ? 65534 : 0, 0) != 0) return 2;
      bool childElevated = false;
      return Platform_IsElevated(&childElevated) && childElevated ? 0 : 1;
    });
    EXPECT_EQ(childResult, 0);
  }
}

TEST(PlatformInfoMachine, VersionIsTheSystemsVersionId) {
  // A null root makes the query read the real system files, undoing any fake root a fixture left
  // behind.
  Platform_SetSystemInfoRoot(nullptr);
  // The shell sources /etc/os-release, falls back to /usr/lib/os-release, and echoes VERSION_ID.
  // Output is empty when neither file sets it, and then the query must be false with an empty
  // buffer.
  std::string expected = CommandOutput(". /etc/os-release 2>/dev/null || . /usr/lib/os-release; echo \"$VERSION_ID\"");
  EXPECT_EQ(Answer(Platform_GetVersion), expected.empty() ? "(false:)" : expected);
}

TEST(PlatformInfoMachine, FixedAnswers) {
  // The short name is a constant. DirectX has no answer on this system, so it is always false with
  // the buffer cleared.
  EXPECT_EQ(Answer(Platform_GetShortName), "linux");
  EXPECT_EQ(Answer(Platform_GetDirectXVersion), "(false:)");
  char small[3] = "xx";
  // A three-byte buffer gets "li" and still returns true, so a cut short name is not an error.
  EXPECT_TRUE(Platform_GetShortName(small, sizeof(small)));
  EXPECT_STREQ(small, "li");
}

TEST(PlatformInfoMachine, OpenGLVersionIsTheEglLibrarysVersion) {
  // Null restores the default library name, in case an earlier test set another one.
  Platform_SetOpenGLLibrary(nullptr);
  // The library is loaded here only to learn the expected string. RTLD_LOCAL keeps its symbols out
  // of the global namespace.
  void* library = dlopen("libEGL.so.1", RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << "libegl1 is installed by scripts/install-deps.sh";
  auto queryString = reinterpret_cast<const char* (*)(void*, int32_t)>(dlsym(library, "eglQueryString"));
  ASSERT_NE(queryString, nullptr);
  // The full version text comes straight from the library's own query function, so the comparison
  // does not depend on any installed tool.
  std::string full = queryString(nullptr, 0x3054);
  dlclose(library);
  // "1.5 libglvnd": the version is the text before the first blank.
  std::string expected = full.substr(0, full.find(' '));
  EXPECT_EQ(Answer(Platform_GetOpenGLVersion), expected);
  // Requiring a dot keeps an empty or odd library answer from passing as a match.
  EXPECT_NE(expected.find('.'), std::string::npos);
}

TEST(PlatformInfoMachine, OpenGLVersionWithoutTheLibraryIsFalse) {
  // A path that does not exist and a library that loads but lacks the EGL entry both must give
  // false with an empty buffer.
  for (const char* library : {"/nonexistent/libEGL.so.1", "libz.so.1"}) {
    SCOPED_TRACE(library);
    Platform_SetOpenGLLibrary(library);
    EXPECT_EQ(Answer(Platform_GetOpenGLVersion), "(false:)");
  }
  // Restores the default so later tests use the real library.
  Platform_SetOpenGLLibrary(nullptr);
}

TEST(PlatformInfoMachine, DiskQueriesOnTheTestFolder) {
  TestTempDir temp;
  struct stat status;
  ASSERT_EQ(stat(temp.path().c_str(), &status), 0);
  // "major:minor" is the name sysfs gives the device's entry under /sys/dev/block.
  std::string device = std::to_string(major(status.st_dev)) + ":" + std::to_string(minor(status.st_dev));
  char buffer[256] = "unchanged";
  // A folder on a block device reaches its disk; one on an anonymous device (overlay, tmpfs) has none.
  EXPECT_EQ(Platform_GetDiskSerialFromPath(temp.path().c_str(), buffer, sizeof(buffer)),
            fs::exists("/sys/dev/block/" + device));
  // The loop driver's major number is 7: only a folder on such a device lies on a disk image.
  bool onImage = major(status.st_dev) == 7;
  // The buffer is reset so the image query's own write, or clearing, can be seen.
  strcpy(buffer, "unchanged");
  EXPECT_EQ(Platform_GetDiskImageFromPath(temp.path().c_str(), buffer, sizeof(buffer)), onImage);
  // On true the buffer holds a path; on false it must be cleared.
  EXPECT_EQ(buffer[0] != 0, onImage);
}

// ---- Fake system trees -----------------------------------------------------------------------

// Files, folders and links under one root, laid out as the system lays them out.
class FakeTree {
 public:
  // Every relative path given to the methods is placed under this root.
  explicit FakeTree(std::string root) : root_(std::move(root)) {}
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
  void Write(const std::string& relative, const std::string& content) const {
    // Parent folders are created first, so a test can write a deep path in one call.
    fs::create_directories(fs::path(Path(relative)).parent_path());
    fstest::WriteWhole(Path(relative), content);
  }
  void Folder(const std::string& relative) const { fs::create_directories(Path(relative)); }
  // Relative links, as sysfs makes them.
  void Link(const std::string& relative, const std::string& target) const {
    fs::path link = Path(relative);
    fs::create_directories(link.parent_path());
    // The target is made relative to the link's own folder. For link sys/class/drm/card0/device
    // pointing to sys/devices/x, the stored target is ../../../devices/x, which resolves inside
    // the fake root.
    fs::create_symlink(fs::relative(Path(target), link.parent_path()), link);
  }
  // remove_all accepts a missing path, so tests can clear a part of the tree that may not exist
  // yet.
  void Remove(const std::string& relative) const { fs::remove_all(Path(relative)); }
  // A block device folder with its "dev" file, and the partition mark when it is one.
  void Block(const std::string& relative, bool partition) const {
    // The dev file marks the folder as a block device. Its text is the same for every device in
    // these trees.
    Write(relative + "/dev", "0:0\n");
    // A partition's disk is the folder above it, as the partition cases in kDiskCases rely on.
    if (partition) Write(relative + "/partition", "1\n");
  }

 private:
  std::string root_;
};

// Every system read goes to a fresh folder that the test fills.
class PlatformInfoRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // The core is initialised before the fake root is set.
    TestCore_Init();
    // Every system file the queries read during the test now comes from under the fresh folder.
    Platform_SetSystemInfoRoot(temp_.path().c_str());
  }
  void TearDown() override {
    // Both settings go back to their defaults, so later tests see the real system and the default
    // products folder.
    Platform_SetSystemInfoRoot(nullptr);
    Platform_SetAntiVirusDirectory(nullptr);
  }
  // Reads again what the cache holds.
  void Reroot() const { Platform_SetSystemInfoRoot(temp_.path().c_str()); }

  // temp_ must be declared before tree_, because tree_ is built from temp_'s path when the fixture
  // is constructed.
  TestTempDir temp_;
  FakeTree tree_{temp_.path()};
};

// One os-release text and the version and name the queries must give for it.
struct ReleaseCase {
  const char* label;
  const char* release;
  const char* version;  // null: false
  const char* name;     // null: false
};

// The name comes from a version table when VERSION_ID is a listed major plus ".", or an exact row;
// otherwise it is PRETTY_NAME, then NAME. "11.6.1" matches the row for 11, but "110.5", "10.1"
// against 10.10, and a bare "12" match no row. The values may be double-quoted, single-quoted or
// escaped, comment lines are skipped, and a key must match whole.
constexpr ReleaseCase kReleaseCases[] = {
    {"point release of a listed major", "VERSION_ID=\"11.6.1\"\nPRETTY_NAME=\"Fake 11\"\n", "11.6.1", "macOS Big Sur"},
    {"exact row", "VERSION_ID=12.0\nNAME=Fake\n", "12.0", "macOS Monterey"},
    {"unlisted version gives the release name", "NAME=\"Fake\"\nVERSION_ID=\"13.1\"\nPRETTY_NAME=\"Fake OS 13.1\"\n",
     "13.1", "Fake OS 13.1"},
    {"compatibility version", "VERSION_ID=10.16\n", "10.16", "macOS Big Sur"},
    {"Catalina by prefix", "VERSION_ID=10.15.7\n", "10.15.7", "macOS Catalina"},
    {"Mojave exact", "VERSION_ID=10.14\n", "10.14", "macOS Mojave"},
    {"High Sierra", "VERSION_ID=10.13.6\n", "10.13.6", "macOS High Sierra"},
    {"Sierra", "VERSION_ID=10.12\n", "10.12", "macOS Sierra"},
    {"El Capitan", "VERSION_ID=10.11.6\n", "10.11.6", "OS X El Capitan"},
    {"Yosemite", "VERSION_ID=10.10\n", "10.10", "OS X Yosemite"},
    {"10.1 is not 10.10", "VERSION_ID=10.1\nPRETTY_NAME=Ten\n", "10.1", "Ten"},
    {"a bare major is no row", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n", "12",
     "Debian GNU/Linux 12 (bookworm)"},
    {"110.5 does not begin with 11.", "VERSION_ID=110.5\nNAME=Far\n", "110.5", "Far"},
    {"NAME without PRETTY_NAME, single quotes", "VERSION_ID='7'\nNAME='Plain Linux'\n", "7", "Plain Linux"},
    {"comments, blank lines and escapes", "# VERSION_ID=9\n\nVERSION_ID=3\nPRETTY_NAME=\"Say \\\"hi\\\" \\$OS\"\n", "3",
     "Say \"hi\" $OS"},
    {"a longer key is another key", "VERSION_IDS=8\nVERSION_ID=4\nNAME=Four\n", "4", "Four"},
    {"no version", "PRETTY_NAME=Rolling\n", nullptr, "Rolling"},
    {"neither version nor name", "ID=bare\n", nullptr, nullptr},
};

TEST_F(PlatformInfoRoot, VersionAndNameFromOsRelease) {
  // Each case rewrites the file and reroots, because the version and name are cached until the
  // root is set again.
  for (const ReleaseCase& c : kReleaseCases) {
    SCOPED_TRACE(c.label);
    tree_.Write("etc/os-release", c.release);
    Reroot();
    EXPECT_EQ(Answer(Platform_GetVersion), c.version != nullptr ? c.version : "(false:)");
    EXPECT_EQ(Answer(Platform_GetName), c.name != nullptr ? c.name : "(false:)");
  }
}

TEST_F(PlatformInfoRoot, OsReleaseUnderUsrLibAndMissing) {
  // In this root etc/os-release does not exist, so the usr/lib copy is read. No reroot is needed
  // because nothing has been cached yet.
  tree_.Write("usr/lib/os-release", "VERSION_ID=5.2\nNAME=Vendor\n");
  EXPECT_EQ(Answer(Platform_GetVersion), "5.2");
  EXPECT_EQ(Answer(Platform_GetName), "Vendor");
  tree_.Remove("usr");
  // After the copy is removed, rerooting forces a fresh read, which finds no file and makes both
  // queries false.
  Reroot();
  EXPECT_EQ(Answer(Platform_GetVersion), "(false:)");
  EXPECT_EQ(Answer(Platform_GetName), "(false:)");
}

TEST_F(PlatformInfoRoot, VersionIsCachedWholeUntilTheRootMoves) {
  tree_.Write("etc/os-release", "VERSION_ID=11.6.1\n");
  // A short buffer first: the cache still keeps the whole version.
  char small[4] = "xxx";
  // A four-byte buffer holds "11." and the call still returns true, so a cut version is not an
  // error. The CPU description, by contrast, gives false when cut.
  EXPECT_TRUE(Platform_GetVersion(small, sizeof(small)));
  EXPECT_STREQ(small, "11.");
  char none[2] = "x";
  // A zero size gives false and leaves the buffer as it was.
  EXPECT_FALSE(Platform_GetVersion(none, 0));
  EXPECT_STREQ(none, "x");
  EXPECT_EQ(Answer(Platform_GetVersion), "11.6.1");
  tree_.Write("etc/os-release", "VERSION_ID=12.0\n");
  // The file changed but the cached version did not, because the root has not moved.
  EXPECT_EQ(Answer(Platform_GetVersion), "11.6.1");
  // The name also follows the cached version, not the new file.
  EXPECT_EQ(Answer(Platform_GetName), "macOS Big Sur");
  Reroot();
  EXPECT_EQ(Answer(Platform_GetVersion), "12.0");
  EXPECT_EQ(Answer(Platform_GetName), "macOS Monterey");
}

// Eight threads make fifty calls each, 400 in all. The first calls race to fill the cache, and
// every call must still see the whole version.
TEST_F(PlatformInfoRoot, VersionIsRightUnderManyThreads) {
  tree_.Write("etc/os-release", "VERSION_ID=10.15.7\n");
  std::vector<std::thread> threads;
  // Atomic because all threads may increment it at once.
  std::atomic<int> wrong{0};
  for (int index = 0; index < 8; ++index) {
    threads.emplace_back([&wrong] {
      for (int round = 0; round < 50; ++round) {
        char buffer[32] = "";
        if (!Platform_GetVersion(buffer, sizeof(buffer)) || std::string(buffer) != "10.15.7") ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// One cpuinfo text and the answers expected from it.
struct CpuCase {
  const char* label;
  const char* cpuinfo;      // null: no file
  const char* description;  // null: false
  const char* vendor;       // null: false
  // 0 when the file gives no speed.
  int32_t mhz;
};

// Only the first processor block counts, so "Other" and 800 are ignored, and 3192.613 MHz is
// truncated to 3192. The vendor is the model name's text before the first blank or '(', and
// vendor_id is not used. A name with neither character, such as "Cortex", has no vendor.
constexpr CpuCase kCpuCases[] = {
    {"Intel, vendor from the brand not vendor_id",
     "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\n"
     "cpu MHz\t\t: 3192.613\n\nprocessor\t: 1\nmodel name\t: Other\ncpu MHz\t\t: 800.000\n",
     "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", "Intel", 3192},
    {"AMD",
     "processor : 0\nvendor_id : AuthenticAMD\nmodel name : AMD Ryzen 7 5800X 8-Core Processor\n"
     "cpu MHz : 2200.000\n",
     "AMD Ryzen 7 5800X 8-Core Processor", "AMD", 2200},
    {"brand without blank or parenthesis", "model name\t: Cortex\n", "Cortex", nullptr, 0},
    {"ARM without model name or speed", "processor\t: 0\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\n", nullptr,
     nullptr, 0},
    {"no file", nullptr, nullptr, nullptr, 0},
};

TEST_F(PlatformInfoRoot, ProcessorFromCpuinfo) {
  for (const CpuCase& c : kCpuCases) {
    SCOPED_TRACE(c.label);
    // The proc folder is cleared so the "no file" case really has none. No reroot is done, so
    // these answers are read fresh on each call.
    tree_.Remove("proc");
    if (c.cpuinfo != nullptr) tree_.Write("proc/cpuinfo", c.cpuinfo);
    EXPECT_EQ(Answer(Platform_GetCPUDescription), c.description != nullptr ? c.description : "(false:)");
    EXPECT_EQ(Answer(Platform_GetCPUVendor), c.vendor != nullptr ? c.vendor : "(false:)");
    int32_t mhz = -1;
    // The speed query is true even without a file, and then reports 0.
    EXPECT_TRUE(Platform_GetCPUSpeed(&mhz));
    EXPECT_EQ(mhz, c.mhz);
  }
}

TEST_F(PlatformInfoRoot, CpuDescriptionIsTrueOnlyWhenItFits) {
  tree_.Write("proc/cpuinfo", "model name : AMD EPYC\n");
  char buffer[9] = "";
  // "AMD EPYC" has eight characters, which fit a nine-byte buffer with the terminator, so the call
  // is true.
  EXPECT_TRUE(Platform_GetCPUDescription(buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "AMD EPYC");
  char cut[8] = "";
  // With eight bytes the text is cut to seven characters and the call gives false, unlike the
  // version and type queries.
  EXPECT_FALSE(Platform_GetCPUDescription(cut, sizeof(cut)));
  EXPECT_STREQ(cut, "AMD EPY");
}

// card0: an Intel display with PCI ranges; card1: an AMD card that reports its memory. Beside
// them a connector, a render node and a card entry without a device.
class PlatformInfoDrm : public PlatformInfoRoot {
 protected:
  // Builds two PCI devices with vendor, device, resource and driver link, and hangs them under the
  // DRM class as card0 and card1.
  void SetUp() override {
    PlatformInfoRoot::SetUp();
    const std::string intel = "sys/devices/pci0000:00/0000:00:02.0";
    const std::string amd = "sys/devices/pci0000:00/0000:00:01.0/0000:03:00.0";
    tree_.Write(intel + "/vendor", "0x8086\n");
    tree_.Write(intel + "/device", "0x3e9b\n");
    // 16 MiB and 256 MiB memory ranges, an I/O range larger than both, and the ROM as 7th line.
    tree_.Write(intel + "/resource",
                "0x00000000f6000000 0x00000000f6ffffff 0x0000000000140204\n"
                "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
                "0x00000000e0000000 0x00000000efffffff 0x000000000014220c\n"
                "0x000000000000f000 0x00000000ffffffff 0x0000000000040101\n"
                "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
                "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
                "0x0000000100000000 0x00000001ffffffff 0x0000000000000200\n");
    tree_.Folder("sys/bus/pci/drivers/i915");
    // The driver folder's name, reached through this link, is the driver shown in the card type.
    tree_.Link(intel + "/driver", "sys/bus/pci/drivers/i915");
    tree_.Write(amd + "/vendor", "0x1002\n");
    tree_.Write(amd + "/device", "0x73bf\n");
    // card1's memory comes from this file, not from its 256 MiB resource range.
    tree_.Write(amd + "/mem_info_vram_total", "17163091968\n");
    tree_.Write(amd + "/resource", "0x00000000d0000000 0x00000000dfffffff 0x000000000014220c\n");
    tree_.Folder("sys/bus/pci/drivers/amdgpu");
    tree_.Link(amd + "/driver", "sys/bus/pci/drivers/amdgpu");
    // card1 is made before card0, so creation order cannot decide the index.
    tree_.Link("sys/class/drm/card1/device", amd);
    tree_.Link("sys/class/drm/card0/device", intel);
    // A connector, a render node, a card folder with no device link and a plain file: none of
    // these may count as a card.
    tree_.Link("sys/class/drm/card1-DP-1/device", "sys/class/drm/card1");
    tree_.Link("sys/class/drm/renderD128/device", amd);
    tree_.Folder("sys/class/drm/card3");
    tree_.Write("sys/class/drm/version", "drm 1.1.0 20060810\n");
  }

  // The buffer starts as "unchanged", so "(false:)" proves that a false call clears it.
  static std::string Type(int32_t index) {
    char buffer[128] = "unchanged";
    if (!Platform_GetVideoCardType(index, buffer, sizeof(buffer))) return "(false:" + std::string(buffer) + ")";
    return buffer;
  }
  // The -1 starting value shows a false call leaves the output untouched, giving "(false:-1)".
  static std::string Memory(int32_t index) {
    int64_t bytes = -1;
    if (!Platform_GetVideoCardMemory(index, &bytes)) return "(false:" + std::to_string(bytes) + ")";
    return std::to_string(bytes);
  }
};

TEST_F(PlatformInfoDrm, CardsByIndexThenFalse) {
  // The type is "driver (vendor:device)", with the 0x prefix and line break of each id file
  // dropped.
  EXPECT_EQ(Type(0), "i915 (8086:3e9b)");
  // The largest memory range: 0xefffffff - 0xe0000000 + 1 = 268435456, or 256 MiB. The I/O range
  // and the ROM line are ignored although both are larger.
  EXPECT_EQ(Memory(0), "268435456");
  EXPECT_EQ(Type(1), "amdgpu (1002:73bf)");
  EXPECT_EQ(Memory(1), "17163091968");
  // Only card0 and card1 are cards, so index 2, like -1, is false.
  EXPECT_EQ(Type(2), "(false:)");
  EXPECT_EQ(Memory(2), "(false:-1)");
  EXPECT_EQ(Type(-1), "(false:)");
  EXPECT_EQ(Memory(-1), "(false:-1)");
}

TEST_F(PlatformInfoDrm, CardsCountInNumberOrderWithWhatTheyHave) {
  // Clears the DRM class so only the two entries below exist.
  tree_.Remove("sys/class/drm");
  // A platform display has a driver but no PCI ids; a card without a driver shows its ids.
  tree_.Folder("sys/devices/platform/gpu");
  tree_.Folder("sys/bus/platform/drivers/vc4");
  tree_.Link("sys/devices/platform/gpu/driver", "sys/bus/platform/drivers/vc4");
  tree_.Write("sys/devices/pci0000:00/0000:05:00.0/vendor", "0x1234\n");
  tree_.Write("sys/devices/pci0000:00/0000:05:00.0/device", "0x1111\n");
  tree_.Link("sys/class/drm/card10/device", "sys/devices/pci0000:00/0000:05:00.0");
  tree_.Link("sys/class/drm/card2/device", "sys/devices/platform/gpu");
  // Indices follow card numbers in numeric order, so card2 is index 0 and card10 is index 1,
  // although text order would put card10 first. card2's device has a driver but no PCI ids, so the
  // type is the driver name alone, and memory is 0 with true.
  EXPECT_EQ(Type(0), "vc4");
  EXPECT_EQ(Memory(0), "0");
  // A device without a driver shows only its ids, and its memory is also 0.
  EXPECT_EQ(Type(1), "1234:1111");
  EXPECT_EQ(Memory(1), "0");
  EXPECT_EQ(Type(2), "(false:)");
  tree_.Remove("sys/class");
  // With no DRM class folder there are no cards at all.
  EXPECT_EQ(Type(0), "(false:)");
  EXPECT_EQ(Memory(0), "(false:-1)");
}

TEST_F(PlatformInfoDrm, TypeIsCutToTheBuffer) {
  char buffer[5] = "";
  // Five bytes give "amdg", and the type query still returns true when cut.
  EXPECT_TRUE(Platform_GetVideoCardType(1, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "amdg");
  char untouched[2] = "x";
  // A zero size leaves the buffer alone yet still returns true, unlike the version and disk image
  // queries.
  EXPECT_TRUE(Platform_GetVideoCardType(1, untouched, 0));
  EXPECT_STREQ(untouched, "x");
}

// Names in the order the file system lists them.
std::vector<std::string> DirectoryOrder(const std::string& path) {
  // Lists the names as readdir returns them, "." and ".." included. Callers filter them, and the
  // order is the file system's, not sorted.
  std::vector<std::string> names;
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) return names;
  while (dirent* entry = readdir(directory)) names.emplace_back(entry->d_name);
  closedir(directory);
  return names;
}

// ---- Descriptors ----------------------------------------------------------------------------

struct HeldFileCase {
  const char* label;
  const char* file;  // under the root
  const char* content;
  std::string (*query)();
  const char* answer;
};

// The theme case reads its settings through XDG_CONFIG_HOME, which the test points into the fake
// tree.
const HeldFileCase kHeldFileCases[] = {
    {"processor description", "proc/cpuinfo", "processor\t: 0\nmodel name\t: Held CPU @ 1.00GHz\n",
     [] { return Answer(Platform_GetCPUDescription); }, "Held CPU @ 1.00GHz"},
    {"version", "etc/os-release", "VERSION_ID=\"42.1\"\n", [] { return Answer(Platform_GetVersion); }, "42.1"},
    {"memory ranges of a card", "sys/devices/pci0000:00/0000:00:02.0/resource",
     "0x00000000f6000000 0x00000000f6ffffff 0x0000000000040200\n",
     [] {
       // -1 shows when the query fails without writing.
       int64_t bytes = -1;
       // The single range gives 0xf6ffffff - 0xf6000000 + 1 = 16777216.
       return Platform_GetVideoCardMemory(0, &bytes) ? std::to_string(bytes) : "(false)";
     },
     "16777216"},
    {"GTK settings", "config/gtk-3.0/settings.ini", "gtk-application-prefer-dark-theme=1\n",
     [] { return Answer(Platform_GetSystemTheme); }, "dark"},
};

// A program launched while a query reads a file must not inherit that file.
TEST_F(PlatformInfoRoot, FilesAreReadThroughCloseOnExecDescriptors) {
  // card0 needs a device with ids for the memory case to find its resource file.
  tree_.Write("sys/devices/pci0000:00/0000:00:02.0/vendor", "0x8086\n");
  tree_.Write("sys/devices/pci0000:00/0000:00:02.0/device", "0x3e9b\n");
  tree_.Link("sys/class/drm/card0/device", "sys/devices/pci0000:00/0000:00:02.0");
  ScopedEnvironment configHome("XDG_CONFIG_HOME", tree_.Path("config").c_str());
  // GTK_THEME is unset so only the settings file decides the theme.
  ScopedEnvironment noTheme("GTK_THEME", nullptr);
  for (const HeldFileCase& c : kHeldFileCases) {
    SCOPED_TRACE(c.label);
    Reroot();  // forgets the cached version
    std::string answer;
    // The helper gets the file, the content and the query to run, and must return true. The answer
    // must still be right under its watch.
    EXPECT_TRUE(TestReadsCloseOnExec(tree_.Path(c.file), c.content, [&] { answer = c.query(); }));
    EXPECT_EQ(answer, c.answer);
  }
}

TEST_F(PlatformInfoRoot, AntiVirusEntriesInDirectoryOrder) {
  // Besides two matching names, the list holds an unrelated app, a lowercase copy of a match and a
  // match with a trailing suffix, so matching must be case sensitive and on the whole name.
  for (const char* name : {"McAfee Endpoint.app", "Notes.app", "Avira.app", "avira.app", "Avira.app.old"}) {
    tree_.Folder("Applications/" + std::string(name));
  }
  const std::string products = tree_.Path("Applications");
  Platform_SetAntiVirusDirectory(products.c_str());
  const std::set<std::string> matching = {"McAfee Endpoint.app", "Avira.app"};
  std::vector<std::string> expected;
  // The expected list follows readdir order, so the query must report the entries in directory
  // order, not sorted.
  for (const std::string& name : DirectoryOrder(products)) {
    if (matching.count(name) != 0) expected.push_back(name);
  }
  // Guards that both matching folders were listed before the indexed checks.
  ASSERT_EQ(expected.size(), 2u);
  int32_t count = -1;
  EXPECT_TRUE(Platform_GetAntiVirusCount(&count));
  EXPECT_EQ(count, 2);
  for (int32_t index = 0; index < 2; ++index) {
    char buffer[64] = "";
    EXPECT_TRUE(Platform_GetAntiVirus(index, buffer, sizeof(buffer)));
    EXPECT_EQ(std::string(buffer), expected[index]);
  }
  char buffer[64] = "unchanged";
  // An index past the count gives false and clears the buffer.
  EXPECT_FALSE(Platform_GetAntiVirus(2, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "");
  // A negative index is false as well.
  EXPECT_FALSE(Platform_GetAntiVirus(-1, buffer, sizeof(buffer)));
}

TEST_F(PlatformInfoRoot, AntiVirusPatterns) {
  struct PatternCase {
    const char* name;
    bool matches;
  };
  // Each name sits alone in a fresh folder, so the count is 1 or 0 by that name only. The rows
  // show that matching is case sensitive, that some names may carry further words, and that an
  // ".app" suffix is required for some names and refused for others.
  const PatternCase cases[] = {
      {"Avast.app", true},         {"Avast", false},          {"ClanXav", true},
      {"ClanXav Pro", true},       {"McAfee", true},          {"mcafee", false},
      {"Intego", true},            {"Intego.app", false},     {"F-Secure", true},
      {"Avira.app", true},         {"ESET Cyber Security.app", true},
      {"Sophos Anti-Virus.app", true},                        {"Kapersky Anti-Virus 2", true},
      {"Semantec Endpoint", true}, {"Comodo", true},          {"Dr.Web Light", true},
      {"TrendMicro Security", true},                          {"VirusBarrier.app", true},
      {"VirusBarrier X6.app", false},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's folder is removed so each count sees one entry.
    tree_.Remove("products");
    tree_.Folder("products/" + std::string(c.name));
    Platform_SetAntiVirusDirectory(tree_.Path("products").c_str());
    int32_t count = -1;
    EXPECT_TRUE(Platform_GetAntiVirusCount(&count));
    EXPECT_EQ(count, c.matches ? 1 : 0);
  }
}

TEST_F(PlatformInfoRoot, AntiVirusWithoutTheDirectory) {
  // A products folder that does not exist is no error: the count is 0 and true, while any index is
  // false with the buffer cleared.
  Platform_SetAntiVirusDirectory(tree_.Path("missing").c_str());
  int32_t count = -1;
  EXPECT_TRUE(Platform_GetAntiVirusCount(&count));
  EXPECT_EQ(count, 0);
  char buffer[16] = "unchanged";
  EXPECT_FALSE(Platform_GetAntiVirus(0, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "");
}

// ---- Block devices ---------------------------------------------------------------------------

constexpr const char* kVirtio = "sys/devices/pci0000:00/0000:00:02.0/virtio1/block/vda";
// SCSI unit folder: the page and wwid files live here, and the disk's device link points back to
// it.
constexpr const char* kScsiUnit = "sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
constexpr const char* kUsbDevice = "sys/devices/pci0000:00/0000:00:14.0/usb2/2-1";
constexpr const char* kLoop = "sys/devices/virtual/block/loop0";
// The blank in the path checks that the whole backing_file line is returned with only its line
// break dropped.
constexpr const char* kDiskImage = "/srv/images/disk one.img";

// A disk with a serial of its own and two partitions under it.
void VirtioDisk(const FakeTree& tree) {
  tree.Block(kVirtio, false);
  tree.Write(std::string(kVirtio) + "/serial", "BHYVE-1234");
  tree.Block(std::string(kVirtio) + "/vda1", true);
  tree.Block(std::string(kVirtio) + "/vda2", true);
}

// The backing_file line exists only when attached is true; without it the loop device has no
// image.
void LoopDisk(const FakeTree& tree, bool attached) {
  tree.Block(kLoop, false);
  tree.Block(std::string(kLoop) + "/loop0p1", true);
  if (attached) tree.Write(std::string(kLoop) + "/loop/backing_file", std::string(kDiskImage) + "\n");
}

// sda's device link leads to the unit folder where the serial sources live.
void ScsiDisk(const FakeTree& tree) {
  tree.Block(std::string(kScsiUnit) + "/block/sda", false);
  tree.Link(std::string(kScsiUnit) + "/block/sda/device", kScsiUnit);
}

// Builds the tree; link is where the test folder's device number points.
typedef void (*DiskBuilder)(const FakeTree& tree, const std::string& link);

// The serial result and text are kept apart, because a disk can be reached (true) and still have
// no serial ("").
struct DiskCase {
  const char* label;
  DiskBuilder build;
  bool serialResult;
  const char* serial;
  const char* image;  // null: the image query is false
};

const DiskCase kDiskCases[] = {
    {"partition of a disk with its own serial",
     [](const FakeTree& tree, const std::string& link) {
       VirtioDisk(tree);
       // The test folder's device entry points at partition vda1, and the serial comes from the
       // disk folder above it.
       tree.Link(link, std::string(kVirtio) + "/vda1");
     },
     true, "BHYVE-1234", nullptr},
    {"NVMe namespace: the serial of its controller",
     [](const FakeTree& tree, const std::string& link) {
       const std::string controller = "sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
       // Trailing blanks and the line break are trimmed from the answer.
       tree.Write(controller + "/serial", "S4EWNX0R123456      \n");
       tree.Block(controller + "/nvme0n1", false);
       // The namespace's device link leads to the controller, whose serial file is used.
       tree.Link(controller + "/nvme0n1/device", controller);
       tree.Link(link, controller + "/nvme0n1");
     },
     true, "S4EWNX0R123456", nullptr},
    {"SCSI disk: unit serial page before wwid",
     [](const FakeTree& tree, const std::string& link) {
       // Four header bytes, then the serial padded with blanks. The answer is the trimmed text,
       // taken in preference to the wwid.
       std::string page("\x00\x80\x00\x0f", 4);
       page += "  WD-WCC4N123  ";
       tree.Write(std::string(kScsiUnit) + "/vpd_pg80", page);
       tree.Write(std::string(kScsiUnit) + "/wwid", "t10.ATA WDC WD10\n");
       ScsiDisk(tree);
       tree.Link(link, std::string(kScsiUnit) + "/block/sda");
     },
     true, "WD-WCC4N123", nullptr},
    {"SCSI page longer than its file",
     [](const FakeTree& tree, const std::string& link) {
       // The header claims more bytes than the file holds, and the answer is the five bytes that
       // are there.
       std::string page("\x00\x80\x00\xff", 4);
       page += "SHORT";
       tree.Write(std::string(kScsiUnit) + "/vpd_pg80", page);
       ScsiDisk(tree);
       tree.Link(link, std::string(kScsiUnit) + "/block/sda");
     },
     true, "SHORT", nullptr},
    {"SCSI disk with only a wwid",
     [](const FakeTree& tree, const std::string& link) {
       // This page is not taken, and the wwid becomes the answer.
       tree.Write(std::string(kScsiUnit) + "/vpd_pg80", std::string("\x00\x83\x00\x02xx", 6));
       tree.Write(std::string(kScsiUnit) + "/wwid", "naa.5002538e40a1b2c3\n");
       ScsiDisk(tree);
       tree.Link(link, std::string(kScsiUnit) + "/block/sda");
     },
     true, "naa.5002538e40a1b2c3", nullptr},
    {"USB stick: the serial of the USB device above the disk",
     [](const FakeTree& tree, const std::string& link) {
       const std::string unit = std::string(kUsbDevice) + "/2-1:1.0/host6/target6:0:0/6:0:0:0";
       // The USB device folder two levels above the SCSI unit holds the serial the disk reports.
       tree.Write(std::string(kUsbDevice) + "/idVendor", "0781\n");
       tree.Write(std::string(kUsbDevice) + "/serial", "AA0123456789\n");
       tree.Block(unit + "/block/sdb", false);
       tree.Block(unit + "/block/sdb/sdb1", true);
       tree.Link(unit + "/block/sdb/device", unit);
       // The link points at partition sdb1; the query climbs to sdb and then to the USB device.
       tree.Link(link, unit + "/block/sdb/sdb1");
     },
     true, "AA0123456789", nullptr},
    {"mapping over one partition stands for its disk",
     [](const FakeTree& tree, const std::string& link) {
       VirtioDisk(tree);
       tree.Block("sys/devices/virtual/block/dm-0", false);
       // A mapping with one slave partition stands for that partition's disk, so the answer is the
       // virtio serial.
       tree.Link("sys/devices/virtual/block/dm-0/slaves/vda2", std::string(kVirtio) + "/vda2");
       tree.Link(link, "sys/devices/virtual/block/dm-0");
     },
     true, "BHYVE-1234", nullptr},
    {"array over two partitions is the disk: reached, no serial",
     [](const FakeTree& tree, const std::string& link) {
       VirtioDisk(tree);
       tree.Block("sys/devices/virtual/block/md0", false);
       tree.Link("sys/devices/virtual/block/md0/slaves/vda1", std::string(kVirtio) + "/vda1");
       // Two slaves: the mapping is reached, so the serial query is true, but it gives an empty
       // serial.
       tree.Link("sys/devices/virtual/block/md0/slaves/vda2", std::string(kVirtio) + "/vda2");
       tree.Link(link, "sys/devices/virtual/block/md0");
     },
     true, "", nullptr},
    {"partition of an attached loop device",
     [](const FakeTree& tree, const std::string& link) {
       LoopDisk(tree, true);
       // The partition's loop device has a backing file, so the image is that path. The serial is
       // true and empty.
       tree.Link(link, std::string(kLoop) + "/loop0p1");
     },
     true, "", kDiskImage},
    {"mapping over a loop device",
     [](const FakeTree& tree, const std::string& link) {
       LoopDisk(tree, true);
       tree.Block("sys/devices/virtual/block/dm-1", false);
       // The image is found through the mapping's slave loop device.
       tree.Link("sys/devices/virtual/block/dm-1/slaves/loop0", kLoop);
       tree.Link(link, "sys/devices/virtual/block/dm-1");
     },
     true, "", kDiskImage},
    {"detached loop device", [](const FakeTree& tree, const std::string& link) {
       // Without a backing file, the loop device is reached but has no image.
       LoopDisk(tree, false);
       tree.Link(link, kLoop);
     },
     true, "", nullptr},
    {"no block device entry", [](const FakeTree&, const std::string&) {}, false, "", nullptr},
    {"entry that is no block device",
     [](const FakeTree& tree, const std::string& link) {
       // The folder has no dev file, so it is no block device and both queries are false.
       tree.Folder("sys/devices/virtual/misc/thing");
       tree.Link(link, "sys/devices/virtual/misc/thing");
     },
     false, "", nullptr},
    {"mappings in a circle",
     [](const FakeTree& tree, const std::string& link) {
       tree.Block("sys/devices/virtual/block/dm-2", false);
       tree.Block("sys/devices/virtual/block/dm-3", false);
       tree.Link("sys/devices/virtual/block/dm-2/slaves/dm-3", "sys/devices/virtual/block/dm-3");
       tree.Link("sys/devices/virtual/block/dm-3/slaves/dm-2", "sys/devices/virtual/block/dm-2");
       // dm-2 and dm-3 are each other's slave. The query must end with false rather than follow
       // them forever.
       tree.Link(link, "sys/devices/virtual/block/dm-2");
     },
     false, "", nullptr},
};

// The entry of /sys/dev/block that stands for the device holding path.
std::string DeviceLink(const std::string& path) {
  // Uses the name the real sysfs uses for the folder's device. If stat fails, it returns a name no
  // builder creates.
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return "sys/dev/block/none";
  return "sys/dev/block/" + std::to_string(major(status.st_dev)) + ":" + std::to_string(minor(status.st_dev));
}

TEST(PlatformInfoDisk, SerialAndImageFromTheBlockTree) {
  TestCore_Init();
  for (const DiskCase& c : kDiskCases) {
    SCOPED_TRACE(c.label);
    // A fresh root per case keeps the trees of different cases apart.
    TestTempDir root;
    FakeTree tree(root.path());
    // The fake entry for the temp folder's real device number is what the queries find when asked
    // about that folder.
    c.build(tree, DeviceLink(root.path()));
    Platform_SetSystemInfoRoot(root.path().c_str());
    char buffer[128] = "unchanged";
    EXPECT_EQ(Platform_GetDiskSerialFromPath(root.path().c_str(), buffer, sizeof(buffer)), c.serialResult);
    // A false serial query must clear the buffer, so every expected serial is "" or text.
    EXPECT_STREQ(buffer, c.serial);
    strcpy(buffer, "unchanged");
    EXPECT_EQ(Platform_GetDiskImageFromPath(root.path().c_str(), buffer, sizeof(buffer)), c.image != nullptr);
    EXPECT_STREQ(buffer, c.image != nullptr ? c.image : "");
  }
  Platform_SetSystemInfoRoot(nullptr);
}

TEST(PlatformInfoDisk, MissingPathAndShortBuffers) {
  TestCore_Init();
  TestTempDir root;
  FakeTree tree(root.path());
  LoopDisk(tree, true);
  // The folder's device entry leads straight to an attached loop device.
  tree.Link(DeviceLink(root.path()), kLoop);
  Platform_SetSystemInfoRoot(root.path().c_str());
  char buffer[16] = "unchanged";
  // A missing path gives false with the buffer cleared, for both queries.
  EXPECT_FALSE(Platform_GetDiskSerialFromPath(tree.Path("missing").c_str(), buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "");
  strcpy(buffer, "unchanged");
  EXPECT_FALSE(Platform_GetDiskImageFromPath(tree.Path("missing").c_str(), buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "");
  char cut[5] = "";
  // Five bytes give "/srv", and the image query stays true when cut.
  EXPECT_TRUE(Platform_GetDiskImageFromPath(root.path().c_str(), cut, sizeof(cut)));
  EXPECT_STREQ(cut, "/srv");
  char none[2] = "x";
  // A zero size gives false and leaves the buffer alone.
  EXPECT_FALSE(Platform_GetDiskImageFromPath(root.path().c_str(), none, 0));
  EXPECT_STREQ(none, "x");
  Platform_SetSystemInfoRoot(nullptr);
}

// ---- Locale and theme ------------------------------------------------------------------------

struct LocaleCase {
  // One environment setup and the three answers expected from it.
  const char* label;
  const char* all;       // LC_ALL; null: unset
  const char* messages;  // LC_MESSAGES
  const char* lang;      // LANG
  const char* locale;    // null: false
  const char* language;
  const char* country;
};

// LC_ALL wins over LC_MESSAGES, which wins over LANG, and an empty value counts as unset. The
// codeset after '.' and the modifier after '@' are dropped. The language is the part before the
// first '_' and the country is all after it. "C", a bare language and an empty language part fall
// back to the current locale, which is "C" here and gives false; "_US" still yields the country
// "US".
constexpr LocaleCase kLocaleCases[] = {
    {"LANG with codeset", nullptr, nullptr, "en_US.UTF-8", "en_US", "en", "US"},
    {"LC_ALL first, modifier dropped", "de_DE@euro", "it_IT", "en_US.UTF-8", "de_DE", "de", "DE"},
    {"empty LC_ALL counts as unset", "", "fr_CA.ISO-8859-1", "en_US", "fr_CA", "fr", "CA"},
    {"codeset and modifier", nullptr, nullptr, "sr_RS.UTF-8@latin", "sr_RS", "sr", "RS"},
    {"country is all after the first '_'", nullptr, nullptr, "zh_Hant_TW", "zh_Hant_TW", "zh", "Hant_TW"},
    {"nothing set", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"the C locale names no language", nullptr, nullptr, "C.UTF-8", "C", nullptr, nullptr},
    {"a bare language falls back to the current locale", nullptr, nullptr, "pt", "pt", nullptr, nullptr},
    {"empty language part falls back too", nullptr, nullptr, "_US", "_US", nullptr, "US"},
};

TEST(PlatformInfoLocale, FromTheEnvironment) {
  TestCore_Init();
  // The test program never sets a locale, so the current one names no language.
  ASSERT_STREQ(setlocale(LC_MESSAGES, nullptr), "C");
  for (const LocaleCase& c : kLocaleCases) {
    SCOPED_TRACE(c.label);
    // Each ScopedEnvironment sets the variable, or unsets it on null, for one iteration.
    ScopedEnvironment all("LC_ALL", c.all);
    ScopedEnvironment messages("LC_MESSAGES", c.messages);
    ScopedEnvironment lang("LANG", c.lang);
    // A null expectation means the query must be false with a cleared buffer.
    auto expect = [](const char* text) { return text != nullptr ? std::string(text) : std::string("(false:)"); };
    EXPECT_EQ(Answer(Platform_GetUserLocale), expect(c.locale));
    EXPECT_EQ(Answer(Platform_GetUserLang), expect(c.language));
    EXPECT_EQ(Answer(Platform_GetUserCountry), expect(c.country));
  }
}

TEST(PlatformInfoLocale, CurrentLocaleFillsInWhatTheUserLocaleLacks) {
  TestCore_Init();
  // A locale folder of our own: the C.UTF-8 data under the name de_AT.
  TestTempDir locales;
  fs::path source = "/usr/lib/locale/C.utf8";
  ASSERT_TRUE(fs::exists(source)) << "the C library ships the C.UTF-8 locale";
  // C.UTF-8 data copied under the name de_AT gives a working de_AT locale without installing one.
  fs::copy(source, fs::path(locales.path()) / "de_AT.utf8", fs::copy_options::recursive);
  // In a child, so LOCPATH, setlocale and the environment changes do not reach other tests. Each
  // nonzero return from 10 to 13 names the step that failed.
  int childResult = fstest::RunInChild([&locales] {
    // LOCPATH makes the C library look for locale data in the private folder.
    setenv("LOCPATH", locales.path().c_str(), 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    if (setlocale(LC_MESSAGES, "de_AT.UTF-8") == nullptr) return 10;
    // No LANG, a bare language, and "C" each lack a usable language or country, so the current
    // locale de_AT must supply both.
    const char* users[] = {nullptr, "pt", "C"};
    for (const char* user : users) {
      if (user != nullptr) setenv("LANG", user, 1);
      if (user == nullptr) unsetenv("LANG");
      if (Answer(Platform_GetUserLang) != "de") return 11;
      if (Answer(Platform_GetUserCountry) != "AT") return 12;
    }
    // A user locale with both parts wins over the current one.
    setenv("LANG", "es_MX.UTF-8", 1);
    if (Answer(Platform_GetUserLang) != "es" || Answer(Platform_GetUserCountry) != "MX") return 13;
    return 0;
  });
  EXPECT_EQ(childResult, 0);
}

// One GTK_THEME value and settings file, and the theme expected from them.
struct ThemeCase {
  const char* label;
  const char* gtkTheme;  // null: unset
  const char* settings;  // null: no settings file
  const char* theme;
};

constexpr const char* kPreferDark = "[Settings]\ngtk-theme-name=Adwaita\ngtk-application-prefer-dark-theme=1\n";

// A ":variant" in GTK_THEME decides the theme. A theme without a variant, including one merely
// named "-dark", leaves it to the settings file, whose prefer-dark key accepts "1" or "true" with
// blanks around '='. Nothing set gives "light".
constexpr ThemeCase kThemeCases[] = {
    {"nothing set", nullptr, nullptr, "light"},
    {"dark variant", "Adwaita:dark", nullptr, "dark"},
    {"theme without a variant", "Adwaita", nullptr, "light"},
    {"dark by name only is no variant", "Adwaita-dark", nullptr, "light"},
    {"settings prefer dark", nullptr, kPreferDark, "dark"},
    {"settings prefer dark, spaced", nullptr, "[Settings]\ngtk-application-prefer-dark-theme = true\n", "dark"},
    {"settings prefer light", nullptr, "[Settings]\ngtk-application-prefer-dark-theme=0\n", "light"},
    {"a variant decides over the settings", "Adwaita:light", kPreferDark, "light"},
    {"a theme without variant leaves it to the settings", "Adwaita", kPreferDark, "dark"},
};

TEST(PlatformInfoTheme, FromGtkThemeAndSettings) {
  TestCore_Init();
  TestTempDir config;
  ScopedEnvironment configHome("XDG_CONFIG_HOME", config.path().c_str());
  const std::string settingsFile = config.File("gtk-3.0/settings.ini");
  fs::create_directories(config.File("gtk-3.0"));
  for (const ThemeCase& c : kThemeCases) {
    SCOPED_TRACE(c.label);
    ScopedEnvironment theme("GTK_THEME", c.gtkTheme);
    // The file is removed each case so an earlier case's settings do not carry over; a missing
    // file is not an error for fs::remove.
    fs::remove(settingsFile);
    if (c.settings != nullptr) fstest::WriteWhole(settingsFile, c.settings);
    EXPECT_EQ(Answer(Platform_GetSystemTheme), c.theme);
  }
  // Settings under $HOME/.config when XDG_CONFIG_HOME is not set.
  ScopedEnvironment noConfigHome("XDG_CONFIG_HOME", nullptr);
  ScopedEnvironment home("HOME", config.path().c_str());
  ScopedEnvironment noTheme("GTK_THEME", nullptr);
  fs::create_directories(config.File(".config/gtk-3.0"));
  fstest::WriteWhole(config.File(".config/gtk-3.0/settings.ini"), "gtk-application-prefer-dark-theme=1\n");
  EXPECT_EQ(Answer(Platform_GetSystemTheme), "dark");
  char cut[3] = "";
  // Three bytes give "da", and the theme query stays true when cut.
  EXPECT_TRUE(Platform_GetSystemTheme(cut, sizeof(cut)));
  EXPECT_STREQ(cut, "da");
}

// ---- Misuse ----------------------------------------------------------------------------------

typedef std::pair<const char*, std::function<void()>> NullCall;

// Initialises the core, then runs each labelled call under EXPECT_DEATH. Each must end the process
// with output matching "Pointer is NULL".
void ExpectEachAborts(const std::vector<NullCall>& calls) {
  TestCore_Init();
  for (const auto& [label, call] : calls) {
    SCOPED_TRACE(label);
    // EXPECT_DEATH runs the call in a child process, so one abort does not stop the remaining
    // calls.
    EXPECT_DEATH(call(), "Pointer is NULL");
  }
}

TEST(PlatformInfoDeathTest, NullSystemOutputsAbort) {
  ExpectEachAborts({
      {"short name", [] { Platform_GetShortName(nullptr, 16); }},
      {"version", [] { Platform_GetVersion(nullptr, 16); }},
      {"name", [] { Platform_GetName(nullptr, 16); }},
      {"bitness", [] { Platform_GetSystemBitness(nullptr); }},
      {"elevated", [] { Platform_IsElevated(nullptr); }},
      {"anti-virus", [] { Platform_GetAntiVirus(0, nullptr, 16); }},
      {"anti-virus count", [] { Platform_GetAntiVirusCount(nullptr); }},
  });
}

TEST(PlatformInfoDeathTest, NullHardwareOutputsAbort) {
  ExpectEachAborts({
      {"memory", [] { Platform_GetSystemMemory(nullptr); }},
      {"page size", [] { Platform_GetPageSize(nullptr); }},
      {"cpu count", [] { Platform_GetCPUCount(nullptr); }},
      {"cpu speed", [] { Platform_GetCPUSpeed(nullptr); }},
      {"cpu description", [] { Platform_GetCPUDescription(nullptr, 16); }},
      {"cpu vendor", [] { Platform_GetCPUVendor(nullptr, 16); }},
      {"video type", [] { Platform_GetVideoCardType(0, nullptr, 16); }},
      {"video memory", [] { Platform_GetVideoCardMemory(0, nullptr); }},
      {"opengl", [] { Platform_GetOpenGLVersion(nullptr, 16); }},
      {"directx", [] { Platform_GetDirectXVersion(nullptr, 16); }},
  });
}

TEST(PlatformInfoDeathTest, NullVolumeAndUserArgumentsAbort) {
  // Static, so the captureless lambdas below can use it. The valid argument beside each null
  // ensures only the named null argument causes the abort.
  static char buffer[16];
  ExpectEachAborts({
      {"serial path", [] { Platform_GetDiskSerialFromPath(nullptr, buffer, sizeof(buffer)); }},
      {"serial buffer", [] { Platform_GetDiskSerialFromPath("/", nullptr, 16); }},
      {"image path", [] { Platform_GetDiskImageFromPath(nullptr, buffer, sizeof(buffer)); }},
      {"image buffer", [] { Platform_GetDiskImageFromPath("/", nullptr, 16); }},
      {"locale", [] { Platform_GetUserLocale(nullptr, 16); }},
      {"language", [] { Platform_GetUserLang(nullptr, 16); }},
      {"country", [] { Platform_GetUserCountry(nullptr, 16); }},
      {"theme", [] { Platform_GetSystemTheme(nullptr, 16); }},
  });
}

}  // namespace
