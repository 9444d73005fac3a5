// System and user information on Linux: os-release, uname, sysinfo, /proc/cpuinfo, the DRM and
// block-device trees of sysfs, the EGL library, the user's account, locale and GTK theme.
#include "core/linux/platform-info.h"

#include <locale.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/file.h"
#include "core/linux/platform-fs.h"
#include "core/linux/platform.h"
#include "core/str.h"

namespace fs = std::filesystem;

namespace {

// Room for a product version; longer texts are cut.
constexpr int32_t kVersionSize = 120;
// Room for the CPU model name.
constexpr int32_t kBrandSize = 1024;
// Room for one locale or theme variable.
constexpr int32_t kEnvironmentValueSize = 256;
// Partitions and mappings between a path's device and its disk; more means a loop in the tree.
constexpr int kMaxDeviceSteps = 8;
// Ancestors searched above a disk for the USB device that carries the serial number.
constexpr int kMaxAncestorSteps = 16;
// Only the six base-address registers of a PCI function are its memory ranges.
constexpr int kPciBarCount = 6;
// IORESOURCE_MEM in a sysfs "resource" line's flags.
constexpr uint64_t kPciResourceMemory = 0x200;
// Values of eglQueryString, asked without a display (EGL 1.5 clients answer that).
constexpr int32_t kEglVersion = 0x3054;
typedef const char* (*EglQueryStringFunction)(void* display, int32_t name);

constexpr const char* kDefaultAntiVirusDirectory = "/opt";
constexpr const char* kDefaultOpenGLLibrary = "libEGL.so.1";

// Security products as they name their install folders; '*' matches any run, case counts.
constexpr const char* kAllAntiVirusPrograms[] = {
    "Avast.app",
    "ClanXav*",
    "McAfee*",
    "Intego",
    "F-Secure",
    "Avira.app",
    "ESET Cyber Security.app",
    "Sophos Anti-Virus.app",
    "Kapersky Anti-Virus*",
    "Semantec*",
    "Comodo",
    "Dr.Web*",
    "TrendMicro*",
    "VirusBarrier.app",
};

// Test hooks may move these while other threads ask, so every read takes a copy under the lock.
std::mutex g_settingsLock;
std::string g_systemInfoRoot;
std::string g_antiVirusDirectory = kDefaultAntiVirusDirectory;
std::string g_openGLLibrary = kDefaultOpenGLLibrary;

// Empty until the first successful read; cleared when the system root moves.
std::mutex g_versionLock;
char cached_version[kVersionSize] = "";

std::string PlatformInfo_Setting(const std::string& setting) {
  std::lock_guard<std::mutex> hold(g_settingsLock);
  return setting;
}

void PlatformInfo_Store(std::string& setting, const char* path, const char* fallback) {
  std::lock_guard<std::mutex> hold(g_settingsLock);
  setting = (path != nullptr && path[0] != 0) ? path : fallback;
}

// A system file as seen under the information root.
fs::path PlatformInfo_SystemPath(std::string_view path) {
  return fs::path(PlatformInfo_Setting(g_systemInfoRoot) + std::string(path));
}

// Every file here is read whole through a close-on-exec descriptor: the queries run on any thread,
// and a program launched meanwhile must not inherit what they have open.
std::optional<std::string> PlatformInfo_ReadFile(const fs::path& path) { return PlatformFs_ReadWholeFile(path); }

// The lines of a file; none when it cannot be read.
std::istringstream PlatformInfo_ReadLines(const fs::path& path) {
  return std::istringstream(PlatformInfo_ReadFile(path).value_or(std::string()));
}

std::string_view PlatformInfo_Trim(std::string_view text) {
  constexpr std::string_view kBlanks(" \t\r\n\v\f\0", 7);
  size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return std::string_view();
  return text.substr(start, text.find_last_not_of(kBlanks) - start + 1);
}

// A sysfs attribute without its line break and padding; empty when unreadable.
std::string PlatformInfo_ReadAttribute(const fs::path& path) {
  std::optional<std::string> text = PlatformInfo_ReadFile(path);
  return text ? std::string(PlatformInfo_Trim(*text)) : std::string();
}

bool PlatformInfo_Exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// Copies text into a caller buffer; true when all of it fit.
bool PlatformInfo_Copy(std::string_view text, char* buffer, int32_t size) {
  std::string copy(text);
  String_CopyLength(buffer, copy.c_str(), size);
  return size > 0 && copy.size() < static_cast<size_t>(size);
}

// ---- os-release ----------------------------------------------------------------------------

// A value as os-release writes it: bare, or in single or double quotes with backslash escapes.
std::string PlatformInfo_Unquote(std::string_view value) {
  if (value.size() < 2 || (value.front() != '"' && value.front() != '\'') || value.back() != value.front()) {
    return std::string(value);
  }
  bool doubleQuoted = value.front() == '"';
  value = value.substr(1, value.size() - 2);
  std::string text;
  for (size_t index = 0; index < value.size(); ++index) {
    if (doubleQuoted && value[index] == '\\' && index + 1 < value.size() &&
        std::string_view("\"\\`$").find(value[index + 1]) != std::string_view::npos) {
      ++index;
    }
    text.push_back(value[index]);
  }
  return text;
}

// The os-release file (/etc first, then /usr/lib as the file's own rules say).
std::optional<std::string> PlatformInfo_ReadOsRelease() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::optional<std::string> text = PlatformInfo_ReadFile(PlatformInfo_SystemPath(path));
    if (text) return text;
  }
  return std::nullopt;
}

std::string PlatformInfo_OsReleaseValue(std::string_view release, std::string_view key) {
  size_t start = 0;
  while (start < release.size()) {
    size_t end = release.find('\n', start);
    if (end == std::string_view::npos) end = release.size();
    std::string_view line = PlatformInfo_Trim(release.substr(start, end - start));
    start = end + 1;
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      return PlatformInfo_Unquote(line.substr(key.size() + 1));
    }
  }
  return std::string();
}

// ---- /proc/cpuinfo -------------------------------------------------------------------------

// The first "key : value" line of /proc/cpuinfo with that key (the first processor's).
std::optional<std::string> PlatformInfo_CpuValue(std::string_view key) {
  std::istringstream stream = PlatformInfo_ReadLines(PlatformInfo_SystemPath("/proc/cpuinfo"));
  std::string line;
  while (std::getline(stream, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (PlatformInfo_Trim(std::string_view(line).substr(0, colon)) != key) continue;
    return std::string(PlatformInfo_Trim(std::string_view(line).substr(colon + 1)));
  }
  return std::nullopt;
}

// ---- DRM cards -----------------------------------------------------------------------------

struct VideoCard {
  std::string model;
  int64_t memory = 0;
};

// "0x1002" as sysfs writes PCI ids, shown as "1002".
std::string PlatformInfo_PciId(const fs::path& path) {
  std::string id = PlatformInfo_ReadAttribute(path);
  if (id.size() > 2 && id[0] == '0' && (id[1] == 'x' || id[1] == 'X')) id.erase(0, 2);
  return id;
}

std::string PlatformInfo_CardModel(const fs::path& device) {
  std::error_code error;
  std::string driver = fs::read_symlink(device / "driver", error).filename().string();
  std::string vendorId = PlatformInfo_PciId(device / "vendor");
  std::string deviceId = PlatformInfo_PciId(device / "device");
  std::string ids = (!vendorId.empty() && !deviceId.empty()) ? vendorId + ":" + deviceId : std::string();
  if (driver.empty()) return ids;
  return ids.empty() ? driver : driver + " (" + ids + ")";
}

// Dedicated memory where the driver reports it; else the largest PCI memory range, which for a
// display is its frame-buffer aperture.
int64_t PlatformInfo_CardMemory(const fs::path& device) {
  std::string total = PlatformInfo_ReadAttribute(device / "mem_info_vram_total");
  if (!total.empty()) return strtoll(total.c_str(), nullptr, 10);
  std::istringstream resources = PlatformInfo_ReadLines(device / "resource");
  std::string line;
  uint64_t largest = 0;
  for (int bar = 0; bar < kPciBarCount && std::getline(resources, line); ++bar) {
    unsigned long long start = 0, end = 0, flags = 0;
    if (sscanf(line.c_str(), "%llx %llx %llx", &start, &end, &flags) != 3) continue;
    if ((flags & kPciResourceMemory) == 0 || end <= start) continue;
    largest = std::max<uint64_t>(largest, end - start + 1);
  }
  return static_cast<int64_t>(largest);
}

// The number of a "cardN" entry; connectors ("card0-DP-1") and render nodes are not cards.
std::optional<int64_t> PlatformInfo_CardNumber(std::string_view name) {
  constexpr std::string_view kPrefix = "card";
  if (name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view digits = name.substr(kPrefix.size());
  if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return strtoll(std::string(digits).c_str(), nullptr, 10);
}

// Cards in number order, each with a device that says what it is.
std::vector<VideoCard> PlatformInfo_VideoCards() {
  fs::path drm = PlatformInfo_SystemPath("/sys/class/drm");
  std::vector<std::pair<int64_t, std::string>> names;
  std::error_code error;
  for (fs::directory_iterator entry(drm, error), end; !error && entry != end; entry.increment(error)) {
    std::string name = entry->path().filename().string();
    std::optional<int64_t> number = PlatformInfo_CardNumber(name);
    if (number) names.emplace_back(*number, name);
  }
  std::sort(names.begin(), names.end());
  std::vector<VideoCard> cards;
  for (const auto& [number, name] : names) {
    fs::path device = drm / name / "device";
    if (!PlatformInfo_Exists(device)) continue;
    VideoCard card{PlatformInfo_CardModel(device), 0};
    if (card.model.empty()) continue;
    card.memory = PlatformInfo_CardMemory(device);
    cards.push_back(std::move(card));
  }
  return cards;
}

// ---- Security products ---------------------------------------------------------------------

bool PlatformInfo_IsAntiVirus(const char* name) {
  return std::any_of(std::begin(kAllAntiVirusPrograms), std::end(kAllAntiVirusPrograms),
                     [name](const char* pattern) { return String_CompareWildcard(name, pattern); });
}

// Matching entries in directory order; nothing when the directory cannot be read.
std::optional<std::vector<std::string>> PlatformInfo_AntiVirusEntries() {
  std::error_code error;
  fs::directory_iterator entry(PlatformInfo_Setting(g_antiVirusDirectory), error);
  if (error) return std::nullopt;
  std::vector<std::string> found;
  for (fs::directory_iterator end; !error && entry != end; entry.increment(error)) {
    std::string name = entry->path().filename().string();
    if (PlatformInfo_IsAntiVirus(name.c_str())) found.push_back(name);
  }
  return found;
}

// ---- Block devices -------------------------------------------------------------------------

// The one device under a mapping (dm-crypt, a linear volume); nothing for zero or several.
std::optional<fs::path> PlatformInfo_SingleSlave(const fs::path& node) {
  std::error_code error;
  std::vector<fs::path> slaves;
  for (fs::directory_iterator entry(node / "slaves", error), end; !error && entry != end; entry.increment(error)) {
    slaves.push_back(entry->path());
  }
  if (slaves.size() != 1) return std::nullopt;
  fs::path target = fs::canonical(slaves[0], error);
  return error ? std::nullopt : std::optional<fs::path>(target);
}

// The sysfs folder of the whole disk that holds path: from the path's block device up through
// partitions and single-device mappings.
std::optional<fs::path> PlatformInfo_WholeDisk(const char* path) {
  struct stat status;
  if (stat(path, &status) != 0) return std::nullopt;
  std::string device = "/sys/dev/block/" + std::to_string(major(status.st_dev)) + ":" +
                       std::to_string(minor(status.st_dev));
  std::error_code error;
  fs::path node = fs::canonical(PlatformInfo_SystemPath(device), error);
  if (error) return std::nullopt;
  for (int step = 0; step < kMaxDeviceSteps; ++step) {
    if (!PlatformInfo_Exists(node / "dev")) return std::nullopt;
    if (PlatformInfo_Exists(node / "partition")) {
      node = node.parent_path();
      continue;
    }
    std::optional<fs::path> slave = PlatformInfo_SingleSlave(node);
    if (!slave) return node;
    node = *slave;
  }
  return std::nullopt;
}

// SCSI unit serial number page: 4 header bytes (page code 0x80, big-endian length), then text.
std::string PlatformInfo_VpdSerial(const fs::path& path) {
  std::optional<std::string> page = PlatformInfo_ReadFile(path);
  if (!page || page->size() < 4 || static_cast<uint8_t>((*page)[1]) != 0x80) return std::string();
  size_t length = (static_cast<uint8_t>((*page)[2]) << 8) | static_cast<uint8_t>((*page)[3]);
  return std::string(PlatformInfo_Trim(std::string_view(*page).substr(4, length)));
}

// A USB stick's serial belongs to the USB device above its SCSI disk.
std::string PlatformInfo_UsbSerial(const fs::path& disk) {
  std::error_code error;
  fs::path node = fs::canonical(disk / "device", error);
  if (error) return std::string();
  fs::path devices = fs::weakly_canonical(PlatformInfo_SystemPath("/sys/devices"), error);
  for (int step = 0; step < kMaxAncestorSteps && node != node.parent_path(); ++step, node = node.parent_path()) {
    if (!error && node.native().compare(0, devices.native().size(), devices.native()) != 0) break;
    if (!PlatformInfo_Exists(node / "idVendor")) continue;
    return PlatformInfo_ReadAttribute(node / "serial");
  }
  return std::string();
}

std::string PlatformInfo_DiskSerial(const fs::path& disk) {
  for (const char* attribute : {"serial", "device/serial"}) {
    std::string serial = PlatformInfo_ReadAttribute(disk / attribute);
    if (!serial.empty()) return serial;
  }
  std::string serial = PlatformInfo_VpdSerial(disk / "device/vpd_pg80");
  if (serial.empty()) serial = PlatformInfo_ReadAttribute(disk / "device/wwid");
  if (serial.empty()) serial = PlatformInfo_UsbSerial(disk);
  return serial;
}

// ---- Locale and theme ----------------------------------------------------------------------

std::string PlatformInfo_Environment(const char* name) {
  char value[kEnvironmentValueSize];
  return Platform_GetEnvironmentVariable(name, value, sizeof(value)) ? std::string(value) : std::string();
}

// "en_US.UTF-8@euro" names the locale "en_US".
std::string PlatformInfo_LocaleName(std::string_view text) {
  return std::string(text.substr(0, text.find_first_of(".@")));
}

// The messages locale the C library would pick from the environment.
std::string PlatformInfo_UserLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string value = PlatformInfo_Environment(name);
    if (!value.empty()) return PlatformInfo_LocaleName(value);
  }
  return std::string();
}

// The process's current messages locale; "C" and "POSIX" name no language.
std::string PlatformInfo_CurrentLocale() {
  const char* current = setlocale(LC_MESSAGES, nullptr);
  std::string name = PlatformInfo_LocaleName(current != nullptr ? current : "");
  return (name == "C" || name == "POSIX") ? std::string() : name;
}

// The part of the user locale before (language) or after (country) its first '_'; without
// one, the same part of the current locale, whose whole name is a language when it has no '_'.
std::string PlatformInfo_LocalePart(bool country) {
  std::string user = PlatformInfo_UserLocale();
  size_t underscore = user.find('_');
  if (underscore != std::string::npos) {
    std::string part = country ? user.substr(underscore + 1) : user.substr(0, underscore);
    if (!part.empty()) return part;
  }
  std::string current = PlatformInfo_CurrentLocale();
  underscore = current.find('_');
  if (!country) return current.substr(0, underscore);
  return underscore == std::string::npos ? std::string() : current.substr(underscore + 1);
}

bool PlatformInfo_GtkSettingsPreferDark() {
  std::string configHome = PlatformInfo_Environment("XDG_CONFIG_HOME");
  if (configHome.empty() || configHome[0] != '/') {
    std::string home = PlatformInfo_Environment("HOME");
    if (home.empty()) return false;
    configHome = home + "/.config";
  }
  std::istringstream settings = PlatformInfo_ReadLines(configHome + "/gtk-3.0/settings.ini");
  std::string line;
  constexpr std::string_view kKey = "gtk-application-prefer-dark-theme";
  while (std::getline(settings, line)) {
    size_t equals = line.find('=');
    if (equals == std::string::npos || PlatformInfo_Trim(std::string_view(line).substr(0, equals)) != kKey) continue;
    std::string value(PlatformInfo_Trim(std::string_view(line).substr(equals + 1)));
    return value == "1" || String_CompareWithoutCase(value.c_str(), "true");
  }
  return false;
}

// GTK_THEME's variant decides when it names one ("Adwaita:dark"); else the user's GTK settings.
bool PlatformInfo_PrefersDark() {
  std::string theme = PlatformInfo_Environment("GTK_THEME");
  size_t colon = theme.rfind(':');
  if (colon != std::string::npos) return theme.compare(colon, std::string::npos, ":dark") == 0;
  return PlatformInfo_GtkSettingsPreferDark();
}

}  // namespace

// ---- Operating system ----------------------------------------------------------------------

bool Platform_GetShortName(char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  String_CopyLength(buffer, "linux", size);
  return true;
}

bool Platform_GetVersion(char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  if (size > 0) buffer[0] = 0;
  char version[kVersionSize];
  {
    std::lock_guard<std::mutex> hold(g_versionLock);
    // The cache is filled from the whole value, never from a caller's (maybe short) buffer.
    if (cached_version[0] == 0) {
      std::optional<std::string> release = PlatformInfo_ReadOsRelease();
      std::string found = release ? PlatformInfo_OsReleaseValue(*release, "VERSION_ID") : std::string();
      String_CopyLength(cached_version, found.c_str(), kVersionSize);
    }
    String_CopyLength(version, cached_version, kVersionSize);
  }
  String_CopyLength(buffer, version, size);
  return size > 0 && buffer[0] != 0;
}

bool Platform_GetName(char* buffer, int32_t size) {
  struct OsName {
    std::string_view prefix;
    std::string_view exact;
    const char* name;
  };
  static constexpr OsName os_names[] = {
      {"12.", "12.0", "macOS Monterey"},        {"11.", "11.0", "macOS Big Sur"},
      {"10.16.", "10.16", "macOS Big Sur"},     {"10.15.", "10.15", "macOS Catalina"},
      {"10.14.", "10.14", "macOS Mojave"},      {"10.13.", "10.13", "macOS High Sierra"},
      {"10.12.", "10.12", "macOS Sierra"},      {"10.11.", "10.11", "OS X El Capitan"},
      {"10.10.", "10.10", "OS X Yosemite"},
  };
  Debug_CheckPointer(buffer);
  if (size > 0) buffer[0] = 0;
  char versionText[kVersionSize];
  Platform_GetVersion(versionText, sizeof(versionText));
  std::string_view version = versionText;
  for (const OsName& row : os_names) {
    if (version.substr(0, row.prefix.size()) == row.prefix || version == row.exact) {
      String_CopyLength(buffer, row.name, size);
      return true;
    }
  }
  std::optional<std::string> release = PlatformInfo_ReadOsRelease();
  if (!release) return false;
  std::string name = PlatformInfo_OsReleaseValue(*release, "PRETTY_NAME");
  if (name.empty()) name = PlatformInfo_OsReleaseValue(*release, "NAME");
  if (name.empty()) return false;
  String_CopyLength(buffer, name.c_str(), size);
  return true;
}

const char* Platform_GetArchitecture() {
  static const std::string name = [] {
    struct utsname system;
    return uname(&system) == 0 ? std::string(system.machine) : std::string();
  }();
  return name.c_str();
}

bool Platform_GetSystemBitness(int32_t* bits) {
  Debug_CheckPointer(bits);
  static const std::optional<struct utsname> system = []() -> std::optional<struct utsname> {
    struct utsname record;
    if (uname(&record) != 0) return std::nullopt;
    return record;
  }();
  if (!system) return false;
  // aarch64 is the name Linux gives the machine macOS calls arm64.
  bool wide = false;
  for (const char* machine : {"x86_64", "arm64", "aarch64"}) {
    wide = wide || String_CompareWithoutCase(system->machine, machine);
  }
  *bits = wide ? 64 : 32;
  return true;
}

// ---- Hardware ------------------------------------------------------------------------------

bool Platform_GetSystemMemory(int64_t* bytes) {
  Debug_CheckPointer(bytes);
  struct sysinfo system;
  if (sysinfo(&system) != 0) return false;
  *bytes = static_cast<int64_t>(system.totalram) * system.mem_unit;
  return true;
}

bool Platform_GetPageSize(int32_t* bytes) {
  Debug_CheckPointer(bytes);
  *bytes = getpagesize();
  return true;
}

bool Platform_GetCPUCount(int32_t* count) {
  Debug_CheckPointer(count);
  long configured = sysconf(_SC_NPROCESSORS_CONF);
  if (configured < 1) return false;
  *count = static_cast<int32_t>(configured);
  return true;
}

bool Platform_GetCPUSpeed(int32_t* mhz) {
  Debug_CheckPointer(mhz);
  std::optional<std::string> speed = PlatformInfo_CpuValue("cpu MHz");
  *mhz = speed ? static_cast<int32_t>(strtod(speed->c_str(), nullptr)) : 0;
  return true;
}

bool Platform_GetCPUDescription(char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  if (size > 0) buffer[0] = 0;
  std::optional<std::string> brand = PlatformInfo_CpuValue("model name");
  return brand && PlatformInfo_Copy(*brand, buffer, size);
}

bool Platform_GetCPUVendor(char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  if (size > 0) buffer[0] = 0;
  std::optional<std::string> brand = PlatformInfo_CpuValue("model name");
  if (!brand) return false;
  std::string_view text = std::string_view(*brand).substr(0, kBrandSize - 1);
  size_t end = text.find_first_of(" (");
  if (end == std::string_view::npos) return false;
  PlatformInfo_Copy(text.substr(0, end), buffer, size);
  return true;
}

bool Platform_GetVideoCardType(int32_t index, char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  if (size > 0) buffer[0] = 0;
  std::vector<VideoCard> cards = PlatformInfo_VideoCards();
  if (index < 0 || static_cast<size_t>(index) >= cards.size()) return false;
  PlatformInfo_Copy(cards[index].model, buffer, size);
  return true;
}

bool Platform_GetVideoCardMemory(int32_t index, int64_t* bytes) {
  Debug_CheckPointer(bytes);
  std::vector<VideoCard> cards = PlatformInfo_VideoCards();
  if (index < 0 || static_cast<size_t>(index) >= cards.size()) return false;
  *bytes = cards[index].memory;
  return true;
}

bool Platform_GetOpenGLVersion(char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  if (size > 0) buffer[0] = 0;
  void* library = Platform_LoadSystemLibrary(PlatformInfo_Setting(g_openGLLibrary).c_str(), false);
  if (library == nullptr) return false;
  auto queryString = reinterpret_cast<EglQueryStringFunction>(Platform_GetProcAddress(library, "eglQueryString"));
  const char* text = queryString != nullptr ? queryString(nullptr, kEglVersion) : nullptr;
  // The text is "major.minor vendor-information".
  int major = 0, minor = 0;
  bool found = text != nullptr && sscanf(text, "%d.%d", &major, &minor) == 2;
  Platform_FreeLibrary(library);
  if (!found) return false;
  return PlatformInfo_Copy(std::to_string(major) + "." + std::to_string(minor), buffer, size);
}

bool Platform_GetDirectXVersion(char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  if (size > 0) buffer[0] = 0;
  return false;
}

// ---- Security products ---------------------------------------------------------------------

bool Platform_GetAntiVirus(int32_t index, char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  if (size > 0) buffer[0] = 0;
  std::optional<std::vector<std::string>> found = PlatformInfo_AntiVirusEntries();
  if (!found || index < 0 || static_cast<size_t>(index) >= found->size()) return false;
  PlatformInfo_Copy((*found)[index], buffer, size);
  return true;
}

bool Platform_GetAntiVirusCount(int32_t* count) {
  Debug_CheckPointer(count);
  std::optional<std::vector<std::string>> found = PlatformInfo_AntiVirusEntries();
  *count = found ? static_cast<int32_t>(found->size()) : 0;
  return true;
}

// ---- Volumes -------------------------------------------------------------------------------

bool Platform_GetDiskSerialFromPath(const char* path, char* buffer, int32_t size) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(buffer);
  if (size > 0) buffer[0] = 0;
  std::optional<fs::path> disk = PlatformInfo_WholeDisk(path);
  if (!disk) return false;
  // Reaching the disk is the answer, even when it keeps no serial number.
  PlatformInfo_Copy(PlatformInfo_DiskSerial(*disk), buffer, size);
  return true;
}

bool Platform_GetDiskImageFromPath(const char* path, char* buffer, int32_t size) {
  Debug_CheckPointer(path);
  Debug_CheckPointer(buffer);
  if (size > 0) buffer[0] = 0;
  std::optional<fs::path> disk = PlatformInfo_WholeDisk(path);
  if (!disk) return false;
  std::optional<std::string> backing = PlatformInfo_ReadFile(*disk / "loop/backing_file");
  if (!backing) return false;
  // Only the line break goes: the file's own name may end in blanks.
  if (!backing->empty() && backing->back() == '\n') backing->pop_back();
  PlatformInfo_Copy(*backing, buffer, size);
  return size > 0 && buffer[0] != 0;
}

// ---- User ----------------------------------------------------------------------------------

bool Platform_GetUserName(char* buffer, int32_t size) {
  if (buffer == nullptr) return false;
  if (size > 0) buffer[0] = 0;
  struct passwd record;
  struct passwd* found = nullptr;
  std::vector<char> scratch(16384);
  if (getpwuid_r(getuid(), &record, scratch.data(), scratch.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr || found->pw_name[0] == 0) {
    return false;
  }
  return PlatformInfo_Copy(found->pw_name, buffer, size);
}

bool Platform_GetUserLocale(char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  if (size > 0) buffer[0] = 0;
  std::string locale = PlatformInfo_UserLocale();
  if (locale.empty()) return false;
  PlatformInfo_Copy(locale, buffer, size);
  return true;
}

bool Platform_GetUserLang(char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  if (size > 0) buffer[0] = 0;
  std::string language = PlatformInfo_LocalePart(false);
  if (language.empty()) return false;
  PlatformInfo_Copy(language, buffer, size);
  return true;
}

bool Platform_GetUserCountry(char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  if (size > 0) buffer[0] = 0;
  std::string country = PlatformInfo_LocalePart(true);
  if (country.empty()) return false;
  PlatformInfo_Copy(country, buffer, size);
  return true;
}

bool Platform_GetSystemTheme(char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  String_CopyLength(buffer, PlatformInfo_PrefersDark() ? "dark" : "light", size);
  return true;
}

namespace {
std::atomic<PlatformIsElevatedFunction> g_isElevatedOverride{nullptr};
}  // namespace

bool Platform_IsElevated(bool* elevated) {
  Debug_CheckPointer(elevated);
  PlatformIsElevatedFunction override = g_isElevatedOverride.load();
  if (override != nullptr && override(elevated)) return true;
  *elevated = getuid() == 0 || geteuid() == 0;
  return true;
}

PlatformIsElevatedFunction Platform_SetIsElevatedOverride(PlatformIsElevatedFunction function) {
  return g_isElevatedOverride.exchange(function);
}

// ---- Test hooks ----------------------------------------------------------------------------

bool Platform_SetAntiVirusDirectory(const char* path) {
  PlatformInfo_Store(g_antiVirusDirectory, path, kDefaultAntiVirusDirectory);
  return true;
}

bool Platform_SetSystemInfoRoot(const char* path) {
  PlatformInfo_Store(g_systemInfoRoot, path, "");
  std::lock_guard<std::mutex> hold(g_versionLock);
  cached_version[0] = 0;
  return true;
}

bool Platform_SetOpenGLLibrary(const char* path) {
  PlatformInfo_Store(g_openGLLibrary, path, kDefaultOpenGLLibrary);
  return true;
}
