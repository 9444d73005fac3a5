// Directories by role on Linux: XDG base and user directories, the console user's home (logind's
// active seat user, else the current user), temporary folders and the running program's files.
#include "core/linux/platform-paths.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/executable.h"
#include "core/file.h"
#include "core/linux/platform-fs.h"
#include "core/linux/platform.h"
#include "core/str.h"

namespace {

// kSlash and kNoSlash pass true or false to Path_FixSlash once the text is copied; kAsGiven leaves
// the copied text as it is, for answers that already end the way callers need.
enum class PathEnding { kSlash, kNoSlash, kAsGiven };

// Atomic so that Platform_SetAppLogDirectoryOverride can swap it while another thread calls
// Platform_GetAppLogDirectory; it starts at Platform_GetAppLogDirectoryBase.
std::atomic<PlatformAppLogDirectoryFunction> g_appLogDirectoryFunction{Platform_GetAppLogDirectoryBase};
// Read afresh on each console-user lookup; Platform_SetConsoleSeatFile replaces it.
std::string g_consoleSeatFile = "/run/systemd/seats/seat0";
// Room for a company or product name read from a program's information values.
constexpr int32_t kModuleNameSize = 320;

// Writes text into the caller's buffer with the asked ending; empty text is a missing answer.
bool PlatformPaths_Write(const std::string& text, PathEnding ending, char* buffer, int32_t size) {
  // The buffer is cleared before anything else, so a failed answer leaves an empty string rather
  // than stale text; a size of zero or less touches nothing.
  if (size > 0) buffer[0] = 0;
  if (text.empty() || size <= 0) return false;
  String_CopyLength(buffer, text.c_str(), size);
  if (ending == PathEnding::kSlash) Path_FixSlash(buffer, size, true);
  if (ending == PathEnding::kNoSlash) Path_FixSlash(buffer, size, false);
  return true;
}

// An unset variable, a failed read and a variable set to nothing all give the same empty result.
std::string PlatformPaths_Environment(const char* name) {
  char value[kPathMaxSize];
  if (!Platform_GetEnvironmentVariable(name, value, sizeof(value))) return std::string();
  return value;
}

// XDG variables count only when they hold an absolute path.
std::string PlatformPaths_AbsoluteEnvironment(const char* name) {
  std::string value = PlatformPaths_Environment(name);
  return (!value.empty() && value[0] == '/') ? value : std::string();
}

// getpwuid_r gets a fixed 16384-byte scratch area; an account whose record needs more, or no
// account at all, gives an empty home.
std::string PlatformPaths_AccountHome(uid_t userId) {
  struct passwd record;
  struct passwd* found = nullptr;
  std::vector<char> scratch(16384);
  if (getpwuid_r(userId, &record, scratch.data(), scratch.size(), &found) != 0 || found == nullptr) {
    return std::string();
  }
  return found->pw_dir != nullptr ? found->pw_dir : "";
}

// The current user's home: $HOME, else the account record.
std::string PlatformPaths_CurrentUserHome() {
  // A relative $HOME counts as unset, so the account record decides.
  std::string home = PlatformPaths_AbsoluteEnvironment("HOME");
  return home.empty() ? PlatformPaths_AccountHome(getuid()) : home;
}

// A small text file read whole; empty when it cannot be read.
std::string PlatformPaths_ReadText(const std::string& path) {
  return PlatformFs_ReadWholeFile(path).value_or(std::string());
}

// The user of logind's active session on the first seat; false when no one is at the console.
bool PlatformPaths_ConsoleUserId(uid_t* userId) {
  // The seat file holds KEY=VALUE lines; the first ACTIVE_UID line decides. "ACTIVE_UID=1000"
  // gives 1000, while "ACTIVE_UID=" or "ACTIVE_UID=1000x" returns false at once instead of trying
  // later lines.
  std::istringstream seat(PlatformPaths_ReadText(g_consoleSeatFile));
  std::string line;
  constexpr std::string_view kKey = "ACTIVE_UID=";
  while (std::getline(seat, line)) {
    if (line.compare(0, kKey.size(), kKey) != 0) continue;
    char* end = nullptr;
    unsigned long value = strtoul(line.c_str() + kKey.size(), &end, 10);
    if (end == line.c_str() + kKey.size() || *end != 0) return false;
    *userId = static_cast<uid_t>(value);
    return true;
  }
  return false;
}

std::string PlatformPaths_ConsoleUserHome() {
  uid_t consoleUser = 0;
  // When someone else holds the seat (a root process with user 1000 at the console), that
  // account's home is used; when the caller is the console user, or no one is there, the current
  // user's home with $HOME first.
  if (PlatformPaths_ConsoleUserId(&consoleUser) && consoleUser != getuid()) {
    return PlatformPaths_AccountHome(consoleUser);
  }
  return PlatformPaths_CurrentUserHome();
}

// A user directory from user-dirs.dirs (XDG_DESKTOP_DIR="$HOME/Desktop"), else home + fallback.
std::string PlatformPaths_UserDirectory(const char* key, const char* fallbackName) {
  // Built on the current user's home, not on the console user's that kSpecialPathUserHome answers
  // with.
  std::string home = PlatformPaths_CurrentUserHome();
  if (home.empty()) return std::string();
  std::string configHome = PlatformPaths_AbsoluteEnvironment("XDG_CONFIG_HOME");
  if (configHome.empty()) configHome = home + "/.config";
  std::istringstream dirs(PlatformPaths_ReadText(configHome + "/user-dirs.dirs"));
  std::string line;
  std::string prefix = std::string(key) + "=";
  while (std::getline(dirs, line)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    std::string value = line.substr(prefix.size());
    // Quotes come off only when they wrap the whole value; with home /home/ann, "$HOME/Desktop"
    // becomes /home/ann/Desktop. A relative result is skipped and later matching lines are still
    // tried before the fallback.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.compare(0, 5, "$HOME") == 0) value = home + value.substr(5);
    if (!value.empty() && value[0] == '/') return value;
  }
  return home + "/" + fallbackName;
}

// An absolute $XDG_DATA_HOME wins; else home + "/.local/share"; empty when there is no home.
std::string PlatformPaths_AppData() {
  std::string dataHome = PlatformPaths_AbsoluteEnvironment("XDG_DATA_HOME");
  if (!dataHome.empty()) return dataHome;
  std::string home = PlatformPaths_CurrentUserHome();
  return home.empty() ? std::string() : home + "/.local/share";
}

// The first absolute entry of $XDG_DATA_DIRS: data shared by all users.
std::string PlatformPaths_CommonAppData() {
  // Walks the colon list, skipping empty and relative entries: "data::/usr/share:/opt/share" gives
  // "/usr/share". An unset or all-relative list falls back to "/usr/local/share".
  std::string list = PlatformPaths_Environment("XDG_DATA_DIRS");
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (list[start] == '/') return list.substr(start, end - start);
    start = end + 1;
  }
  return "/usr/local/share";
}

std::string PlatformPaths_ExecutablePath() {
  char path[kPathMaxSize];
  // readlink writes no terminator, so the string is built from the returned length; zero or an
  // error gives an empty path.
  ssize_t length = readlink(kPlatformProgramFileLink, path, sizeof(path) - 1);
  if (length <= 0) return std::string();
  return std::string(path, static_cast<size_t>(length));
}

// Keeps the slash: "/usr/bin/app" gives "/usr/bin/"; a name without any slash gives empty.
std::string PlatformPaths_DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Address range [start, end) covered by one loaded image's load segments, with the name
// dl_iterate_phdr reported for it.
struct LoadedImage {
  std::string name;
  uintptr_t start;
  uintptr_t end;
};

int PlatformPaths_CollectImage(struct dl_phdr_info* info, size_t, void* user) {
  auto* images = static_cast<std::vector<LoadedImage>*>(user);
  // start begins at UINTPTR_MAX and end at 0 so the min and max below shrink to the segments'
  // span; an image without PT_LOAD segments keeps start above end and matches no address.
  LoadedImage image{info->dlpi_name != nullptr ? info->dlpi_name : "", UINTPTR_MAX, 0};
  for (int index = 0; index < info->dlpi_phnum; index++) {
    const ElfW(Phdr)& header = info->dlpi_phdr[index];
    if (header.p_type != PT_LOAD) continue;
    // dlpi_addr is the image's load offset, added to each segment's virtual address to get where
    // it sits in memory.
    uintptr_t start = info->dlpi_addr + header.p_vaddr;
    image.start = std::min(image.start, start);
    image.end = std::max(image.end, static_cast<uintptr_t>(start + header.p_memsz));
  }
  images->push_back(image);
  // Returning 0 keeps dl_iterate_phdr going, so every loaded image is collected.
  return 0;
}

std::vector<LoadedImage> PlatformPaths_LoadedImages() {
  std::vector<LoadedImage> images;
  dl_iterate_phdr(PlatformPaths_CollectImage, &images);
  return images;
}

// The file of the image that holds this code: the executable itself when the core is linked in.
std::string PlatformPaths_OwnImagePath() {
  // The address of this very function locates the image that carries the core.
  uintptr_t address = reinterpret_cast<uintptr_t>(&PlatformPaths_OwnImagePath);
  for (const LoadedImage& image : PlatformPaths_LoadedImages()) {
    if (address < image.start || address >= image.end) continue;
    // An image reported with an empty name is taken as the executable and named by its program
    // link.
    return image.name.empty() ? PlatformPaths_ExecutablePath() : image.name;
  }
  return PlatformPaths_ExecutablePath();
}

bool PlatformPaths_EndsWithoutCase(const std::string& text, const char* suffix) {
  size_t length = strlen(suffix);
  // A case-blind suffix test: "/opt/Tool.APP" ends with ".app".
  return text.size() >= length && String_CompareWithoutCase(text.c_str() + text.size() - length, suffix);
}

// Name.app/Contents/MacOS/<exe> with Name.app/Contents/Info.plist is an application bundle;
// any other program's bundle is the folder it lives in.
std::string PlatformPaths_MainBundle() {
  // Example: /opt/Tool.app/Contents/MacOS/tool gives /opt/Tool.app when
  // /opt/Tool.app/Contents/Info.plist exists; otherwise the directory
  // /opt/Tool.app/Contents/MacOS/ with its slash, which callers then add or drop.
  std::string executable = PlatformPaths_ExecutablePath();
  if (executable.empty()) return std::string();
  std::string directory = PlatformPaths_DirectoryOf(executable);
  constexpr std::string_view kInside = "/Contents/MacOS/";
  if (directory.size() > kInside.size() &&
      directory.compare(directory.size() - kInside.size(), kInside.size(), kInside) == 0) {
    std::string bundle = directory.substr(0, directory.size() - kInside.size());
    struct stat status;
    if (PlatformPaths_EndsWithoutCase(bundle, ".app") &&
        stat((bundle + "/Contents/Info.plist").c_str(), &status) == 0) {
      return bundle;
    }
  }
  return directory;
}

std::string PlatformPaths_TempDirectory(int32_t userId) {
  // A negative id or the caller's own id reads the caller's environment; for other users it cannot
  // be read, so their runtime folder is checked on disk.
  if (userId < 0 || static_cast<uid_t>(userId) == getuid()) {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
      std::string value = PlatformPaths_AbsoluteEnvironment(name);
      if (!value.empty()) return value;
    }
    return "/tmp";
  }
  // Another user's runtime directory exists only while that user has a session.
  std::string runtime = "/run/user/" + std::to_string(userId);
  struct stat status;
  // The folder counts only when it is a directory owned by that very id; anything else falls back
  // to /tmp.
  if (stat(runtime.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
      status.st_uid == static_cast<uid_t>(userId)) {
    return runtime;
  }
  return "/tmp";
}

std::string PlatformPaths_WorkingDirectory() {
  char path[kPathMaxSize];
  // getcwd fails when the path does not fit or the directory is gone; the empty result then makes
  // the answer false.
  return getcwd(path, sizeof(path)) != nullptr ? std::string(path) : std::string();
}

}  // namespace

bool Platform_SetConsoleSeatFile(const char* path) {
  Debug_CheckPointer(path);
  // The file is not checked here; a missing or unreadable one simply means no console user.
  g_consoleSeatFile = path;
  return true;
}

bool Platform_GetConsoleUserId(uint32_t* userId) {
  Debug_CheckPointer(userId);
  uid_t consoleUser = 0;
  // *userId is left untouched when no console user is found.
  if (!PlatformPaths_ConsoleUserId(&consoleUser)) return false;
  *userId = static_cast<uint32_t>(consoleUser);
  return true;
}

bool Platform_GetSpecialPath(int32_t type, char* buffer, int32_t size) {
  // A null buffer is refused before the clear below; each case then fills the buffer or leaves it
  // empty.
  if (buffer == nullptr) return false;
  if (size > 0) buffer[0] = 0;
  switch (type) {
    case kSpecialPathUserStartMenu:
    case kSpecialPathCommonStartMenu:
    case kSpecialPathProgramFiles:
    case kSpecialPathProgramFiles64:
      // All four roles share "/opt", written with a trailing slash.
      return PlatformPaths_Write("/opt", PathEnding::kSlash, buffer, size);
    case kSpecialPathUserHome:
      return PlatformPaths_Write(PlatformPaths_ConsoleUserHome(), PathEnding::kSlash, buffer, size);
    case kSpecialPathUserDocuments:
      return PlatformPaths_Write(PlatformPaths_UserDirectory("XDG_DOCUMENTS_DIR", "Documents"), PathEnding::kSlash,
                                 buffer, size);
    case kSpecialPathUserDesktop:
    case kSpecialPathCommonDesktop:
      return PlatformPaths_Write(PlatformPaths_UserDirectory("XDG_DESKTOP_DIR", "Desktop"), PathEnding::kSlash,
                                 buffer, size);
    case kSpecialPathUserDownloads:
      return PlatformPaths_Write(PlatformPaths_UserDirectory("XDG_DOWNLOAD_DIR", "Downloads"), PathEnding::kSlash,
                                 buffer, size);
    case kSpecialPathUserAppData:
    case kSpecialPathUserAppDataRoaming:
    case kSpecialPathUserAppDataLow:
      return PlatformPaths_Write(PlatformPaths_AppData(), PathEnding::kSlash, buffer, size);
    case kSpecialPathCommonAppData:
      return PlatformPaths_Write(PlatformPaths_CommonAppData(), PathEnding::kSlash, buffer, size);
    case kSpecialPathTemp:
    case kSpecialPathPipePath:
      // Temporary files and pipes share the caller's temporary folder, always ending with '/'.
      return Platform_GetTempDirectoryInt(-1, buffer, size);
    case kSpecialPathAdminTemp:
      return PlatformPaths_Write("/var/run/", PathEnding::kAsGiven, buffer, size);
    case kSpecialPathSystemDirectory:
      return Platform_GetSystemDirectory(buffer, size);
    case kSpecialPathSystemDrive:
      return Platform_GetSystemDrive(buffer, size);
    case kSpecialPathModulePath:
      // The executable path with any trailing slash removed; false when no path could be read.
      return Platform_GetModuleFilename(nullptr, buffer, size) && Path_FixSlash(buffer, size, false);
    case kSpecialPathModuleDirectory:
      return Platform_GetModuleDirectory(nullptr, buffer, size);
    case kSpecialPathModuleAppPath:
      return PlatformPaths_Write(PlatformPaths_MainBundle(), PathEnding::kNoSlash, buffer, size);
    case kSpecialPathModuleAppDirectory:
      return PlatformPaths_Write(PlatformPaths_MainBundle(), PathEnding::kSlash, buffer, size);
    case kSpecialPathModuleDllPath:
      // Goes through Platform_GetModuleFilename's branch for this code's own module, so a core
      // inside a shared library names that library rather than the executable.
      return Platform_GetModuleFilename(Platform_GetModuleHandle(nullptr), buffer, size);
    case kSpecialPathModuleDllDirectory:
      return Platform_GetModuleDirectory(Platform_GetModuleHandle(nullptr), buffer, size);
    case kSpecialPathWorkingDirectory:
      return Platform_GetCurrentDirectory(buffer, size);
    default:
      Debug_Abort("Unsupported directory [type: %d]", type);
  }
}

bool Platform_GetUserHome(char* buffer, int32_t size) {
  return Platform_GetSpecialPath(kSpecialPathUserHome, buffer, size);
}

bool Platform_GetTempDirectoryInt(int32_t userId, char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  std::string directory = PlatformPaths_TempDirectory(userId);
  // Callers append file names straight after the directory, so it always ends with '/'.
  if (directory.back() != '/') directory.push_back('/');
  if (size <= 0) return false;
  buffer[0] = 0;
  // A buffer too small for the whole directory gives false with an empty buffer rather than a cut
  // path: "/tmp/" needs a size of at least 6.
  if (directory.size() >= static_cast<size_t>(size)) return false;
  return PlatformPaths_Write(directory, PathEnding::kAsGiven, buffer, size);
}

bool Platform_GetTempDirectory(char* buffer, int32_t size) {
  return Platform_GetTempDirectoryInt(-1, buffer, size);
}

bool Platform_GetPipeDirectory(char* buffer, int32_t size) {
  if (buffer == nullptr) return false;
  return Platform_GetTempDirectoryInt(-1, buffer, size);
}

bool Platform_GetSystemDirectory(char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  return PlatformPaths_Write("/usr/", PathEnding::kSlash, buffer, size);
}

bool Platform_GetPlatformDirectory(char* buffer, int32_t size) { return Platform_GetSystemDirectory(buffer, size); }

bool Platform_GetSystemDrive(char* buffer, int32_t size) {
  if (!Platform_GetSystemDirectory(buffer, size)) return false;
  // Cuts right after the first slash, so "/usr/" becomes "/".
  char* firstSlash = strchr(buffer, '/');
  if (firstSlash != nullptr) firstSlash[1] = 0;
  return true;
}

bool Platform_GetCurrentDirectory(char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  return PlatformPaths_Write(PlatformPaths_WorkingDirectory(), PathEnding::kSlash, buffer, size);
}

bool Platform_SetCurrentDirectory(const char* path) {
  char resolved[kPathMaxSize];
  // chdir receives Path_Resolve's output, not the text the caller passed.
  Path_Resolve(path, resolved, sizeof(resolved));
  return chdir(resolved) == 0;
}

bool Platform_GetLongPath(const char* path, char* buffer, int32_t size) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(buffer);
  // There are no short names to expand here; the path is copied as given.
  String_CopyLength(buffer, path, size);
  return true;
}

bool Platform_GetModuleFilename(void* module, char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  if (size > 0) buffer[0] = 0;
  if (module == nullptr) {
    // A null module names the executable from its program link.
    return PlatformPaths_Write(PlatformPaths_ExecutablePath(), PathEnding::kAsGiven, buffer, size);
  }
  if (module == Platform_GetModuleHandle(nullptr)) {
    return PlatformPaths_Write(PlatformPaths_OwnImagePath(), PathEnding::kAsGiven, buffer, size);
  }
  std::vector<LoadedImage> images = PlatformPaths_LoadedImages();
  // Each named image is opened with RTLD_NOLOAD, which returns a handle only for a library already
  // loaded, so the search loads nothing; dlclose drops the reference just taken before the handle
  // is compared. Later-loaded images are tried first.
  for (auto image = images.rbegin(); image != images.rend(); ++image) {
    if (image->name.empty()) continue;
    void* handle = dlopen(image->name.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle == nullptr) continue;
    dlclose(handle);
    if (handle != module) continue;
    // A name longer than the buffer gives false rather than a cut name.
    if (image->name.size() >= static_cast<size_t>(size)) return false;
    return PlatformPaths_Write(image->name, PathEnding::kAsGiven, buffer, size);
  }
  return false;
}

bool Platform_GetModuleDirectory(void* module, char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  char filename[kPathMaxSize];
  // A failed lookup leaves filename empty (Platform_GetModuleFilename clears it first), so the
  // buffer ends up empty while true is still returned; callers must check for an empty answer.
  Platform_GetModuleFilename(module, filename, sizeof(filename));
  PlatformPaths_Write(PlatformPaths_DirectoryOf(filename), PathEnding::kSlash, buffer, size);
  return true;
}

bool Platform_GetMainBundlePath(char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  return PlatformPaths_Write(PlatformPaths_MainBundle(), PathEnding::kNoSlash, buffer, size);
}

bool Platform_GetAppLogDirectory(char* buffer, int32_t size) { return g_appLogDirectoryFunction.load()(buffer, size); }

PlatformAppLogDirectoryFunction Platform_SetAppLogDirectoryOverride(PlatformAppLogDirectoryFunction function) {
  // Null only reports the current function; any other value is installed and the previous one
  // returned, so a test can put it back afterwards.
  if (function == nullptr) return g_appLogDirectoryFunction.load();
  return g_appLogDirectoryFunction.exchange(function);
}

bool Platform_GetAppLogDirectoryBase(char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  std::string directory = PlatformPaths_AbsoluteEnvironment("XDG_STATE_HOME");
  // With XDG_STATE_HOME unset and product "Tool", the text becomes "~/.local/state/Tool", handed
  // to Path_Resolve and given a trailing slash.
  if (directory.empty()) directory = "~/.local/state";
  char application[kPathMaxSize];
  char product[kModuleNameSize];
  char executable[kPathMaxSize];
  // A null path asks for the running application: its bundle, or the executable itself when it
  // runs from none, since a plain program carries its own information values.
  if (size > 13 && Platform_GetSpecialPath(kSpecialPathModuleAppPath, application, sizeof(application)) &&
      Executable_GetProductName(nullptr, product, sizeof(product)) && product[0] != 0) {
    directory += "/";
    directory += product;
  } else if (Platform_GetModuleFilename(nullptr, executable, sizeof(executable))) {
    char title[kPathMaxSize];
    Path_ParseFilenameWithoutExtension(executable, title, sizeof(title));
    directory += "/";
    directory += title;
  }
  char text[kPathMaxSize];
  String_CopyLength(text, directory.c_str(), sizeof(text));
  Path_Resolve(text, buffer, size);
  Path_FixSlash(buffer, size, true);
  return true;
}

bool Platform_GetModuleLogDirectory(void* module, char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  // A null module asks for the running application's log folder, which may be overridden.
  if (module == nullptr) return Platform_GetAppLogDirectory(buffer, size);
  char filename[kPathMaxSize];
  char company[kModuleNameSize];
  char product[kModuleNameSize];
  char appData[kPathMaxSize];
  if (Platform_GetModuleFilename(module, filename, sizeof(filename)) &&
      Executable_GetCompanyName(filename, company, sizeof(company)) && company[0] != 0 &&
      Executable_GetProductName(filename, product, sizeof(product)) && product[0] != 0 &&
      Platform_GetSpecialPath(kSpecialPathUserAppData, appData, sizeof(appData))) {
    // The app-data answer already ends with '/': "/home/ann/.local/share/" + "Maker" + "/" +
    // "Tool" becomes "/home/ann/.local/share/Maker/Tool/". Both company and product must be
    // non-empty.
    std::string directory = std::string(appData) + company + "/" + product;
    PlatformPaths_Write(directory, PathEnding::kSlash, buffer, size);
    return true;
  }
  // Without both names the module's own directory is used; true is returned even when that lookup
  // leaves the buffer empty.
  Platform_GetModuleDirectory(module, buffer, size);
  return true;
}
