// Shortcuts on this platform: a freedesktop desktop entry ("<name>.desktop") in a folder, usually
// the user's desktop folder or $XDG_DATA_HOME/applications (the menu).
//
// How a shortcut's parts map onto the entry: the program and its arguments become the "Exec" line
// (each argument one quoted word, so no text of the caller reaches a shell or a field code), the
// icon file the "Icon" key; "run as administrator" starts the program through the elevator
// (pkexec); the icon index has no counterpart (an icon file holds one image) and is not written.
// The entry is written beside its final name and renamed over it, so a reader never sees half of
// one, and an existing shortcut of that name is replaced whole.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/cmdline.h"
#include "core/core.h"
#include "core/file.h"
#include "core/linux/platform-launch.h"
#include "core/linux/privilegedtask.h"
#include "core/str.h"

namespace {

constexpr const char* kDesktopEntryExtension = ".desktop";
constexpr int32_t kShortcutPathSize = 4096;
// Room left in a file name for the extension and the temporary suffix.
constexpr size_t kShortcutNameMax = 200;

bool HasControlCharacter(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// A name is one file name: no separator (either kind: the path layer reads '\\' as one), no "."
// or "..", nothing that would end a line of the entry.
bool IsShortcutName(std::string_view name) {
  if (name.empty() || name.size() > kShortcutNameMax || name == "." || name == "..") return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  return !HasControlCharacter(name);
}

// The entry's file inside the folder; false for a name that is not one file name there.
bool ShortcutFilePath(const char* location, const char* name, std::string* path) {
  if (location == nullptr || location[0] == 0 || name == nullptr || !IsShortcutName(name)) return false;
  std::string fileName = std::string(name) + kDesktopEntryExtension;
  std::vector<char> joined(kShortcutPathSize);
  if (!Path_JoinInside(location, fileName.c_str(), joined.data(), kShortcutPathSize)) return false;
  *path = joined.data();
  return true;
}

// The escapes of a string value: backslash, and the control characters a value may carry.
std::string EscapeValue(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\t': escaped += "\\t"; break;
      case '\r': escaped += "\\r"; break;
      default: escaped += c;
    }
  }
  // A leading blank would be taken for the space around '='.
  if (!escaped.empty() && escaped[0] == ' ') escaped.replace(0, 1, "\\s");
  return escaped;
}

// One word of the Exec line: always in double quotes, with the four characters the quoting
// reserves escaped, and '%' doubled so no field code is read into it. The value escapes of the
// whole line come on top.
std::string ExecWord(std::string_view word) {
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// The program's words: the elevator first when asked, then the program and its arguments as the
// argument text splits them. False for a text the line cannot hold (control characters).
bool ExecWords(const char* path, const char* arguments, bool runAsAdmin, std::vector<std::string>* words) {
  if (path == nullptr || path[0] == 0 || HasControlCharacter(path)) return false;
  if (runAsAdmin) words->emplace_back(kPrivilegedTaskDefaultElevator);
  words->emplace_back(path);
  if (arguments == nullptr || arguments[0] == 0) return true;
  if (HasControlCharacter(arguments)) return false;
  int32_t count = 0;
  char** fields = nullptr;
  if (!Arguments_Build(arguments, &count, &fields)) return true;
  words->insert(words->end(), fields, fields + count);
  Arguments_Free(&count, &fields);
  return true;
}

std::string DesktopEntryText(const char* name, const std::vector<std::string>& words, const char* iconLocation) {
  std::string exec;
  for (const std::string& word : words) {
    if (!exec.empty()) exec += ' ';
    exec += ExecWord(word);
  }
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  text += "Name=" + EscapeValue(name) + "\n";
  text += "Exec=" + EscapeValue(exec) + "\n";
  if (iconLocation != nullptr && iconLocation[0] != 0) text += "Icon=" + EscapeValue(iconLocation) + "\n";
  text += "Terminal=false\n";
  return text;
}

bool WriteAll(int descriptor, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = write(descriptor, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// Writes the text beside path and renames it over path. Launchers on a desktop are started only
// when executable, so the entry is made so (0755).
bool ReplaceFile(const std::string& path, std::string_view text) {
  std::string temporary = path + ".XXXXXX";
  int descriptor = mkostemp(temporary.data(), O_CLOEXEC);
  if (descriptor < 0) return false;
  bool written = WriteAll(descriptor, text) && fchmod(descriptor, 0755) == 0;
  written = close(descriptor) == 0 && written;
  if (written && rename(temporary.c_str(), path.c_str()) == 0) return true;
  unlink(temporary.c_str());
  return false;
}

}  // namespace

bool Platform_CreateShortcut(const char* path, const char* arguments, int32_t, const char* location,
                             const char* name, const char* iconLocation, bool runAsAdmin) {
  std::string file;
  std::vector<std::string> words;
  if (!ShortcutFilePath(location, name, &file) || !ExecWords(path, arguments, runAsAdmin, &words) ||
      (iconLocation != nullptr && HasControlCharacter(iconLocation))) {
    Log_Debug("Unable to create shortcut: unusable name, program, arguments or icon (%s)", name != nullptr ? name : "");
    return false;
  }
  PlatformErrorCode error = 0;
  if (!Path_CreateDirectory(location, false, &error) || !Path_DirectoryExists(location)) {
    Log_Debug("Unable to create shortcut folder (%s) (%d)", location, error);
    return false;
  }
  if (!ReplaceFile(file, DesktopEntryText(name, words, iconLocation))) {
    Log_Debug("Unable to create shortcut (%s) (%d)", file.c_str(), errno);
    return false;
  }
  return true;
}

bool Platform_RemoveShortcut(const char* location, const char* name) {
  std::string file;
  if (!ShortcutFilePath(location, name, &file)) return false;
  // Only an entry is removed: a folder that happens to carry the name stays.
  struct stat record {};
  if (lstat(file.c_str(), &record) != 0 || S_ISDIR(record.st_mode)) return false;
  if (unlink(file.c_str()) != 0) {
    Log_Debug("Unable to remove shortcut (%s) (%d)", file.c_str(), errno);
    return false;
  }
  return true;
}
