// Process queries over /proc, and window lookups over the X window system.
//
// /proc is a snapshot only while it is read: a process listed a moment ago may be gone when its
// files are opened, and the files of another user's process may be closed to this one. Both are
// ordinary outcomes here, never errors: such a process is skipped.
//
// The X library is loaded when a window is looked up (a host without a display never needs it);
// its headers give the types, the functions come from the loaded library.
#include "core/linux/platform-process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/file.h"
#include "core/linux/platform-fs.h"
#include "core/linux/platform-launch-internal.h"
#include "core/linux/platform-launch.h"
#include "core/linux/platform.h"
#include "core/str.h"

// Last: the X headers define macros (None, Success, Status, ...) that must not reach the others.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr const char* kDefaultWindowSystemLibrary = "libX11.so.6";
// The kernel marks its own threads with this flag in the process record (PF_KTHREAD).
constexpr unsigned long kKernelThreadFlag = 0x00200000;
constexpr size_t kShortNameSize = sizeof(PlatformFindStruct::ShortName);

std::mutex g_settingsLock;
std::string g_windowSystemLibrary = kDefaultWindowSystemLibrary;

// The fields of /proc/<id>/stat this module reads.
struct ProcessRecord {
  std::string name;  // the kernel's short name
  char state = 0;
  int32_t parentId = 0;
  unsigned long flags = 0;
};

std::string ProcessPath(int32_t processId, const char* entry) {
  return "/proc/" + std::to_string(processId) + "/" + entry;
}

// The whole of a /proc file (their sizes are not known before they are read).
std::optional<std::string> ReadProcFile(const std::string& path) {
  std::optional<std::string> text = PlatformFs_ReadWholeFile(path);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// The short name sits in parentheses and may hold anything, ')' and blanks too: the fields
// resume after the last ')'.
std::optional<ProcessRecord> ReadProcessRecord(int32_t processId) {
  if (processId <= 0) return std::nullopt;
  std::optional<std::string> text = ReadProcFile(ProcessPath(processId, "stat"));
  if (!text) return std::nullopt;
  size_t nameStart = text->find('(');
  size_t nameEnd = text->rfind(')');
  if (nameStart == std::string::npos || nameEnd == std::string::npos || nameEnd < nameStart) return std::nullopt;
  ProcessRecord record;
  record.name = text->substr(nameStart + 1, nameEnd - nameStart - 1);
  int parent = 0;
  unsigned long flags = 0;
  // state ppid pgrp session tty_nr tpgid flags
  if (sscanf(text->c_str() + nameEnd + 1, " %c %d %*d %*d %*d %*d %lu", &record.state, &parent, &flags) != 3)
    return std::nullopt;
  record.parentId = parent;
  record.flags = flags;
  return record;
}

bool IsRunningProgram(const ProcessRecord& record) {
  return record.state != 'Z' && record.state != 'X' && (record.flags & kKernelThreadFlag) == 0;
}

// The ids under /proc in the order the system lists them; nullopt when /proc cannot be read.
std::optional<std::vector<int32_t>> ListProcessIds() {
  DIR* directory = opendir("/proc");
  if (directory == nullptr) return std::nullopt;
  std::vector<int32_t> ids;
  while (dirent* entry = readdir(directory)) {
    const char* name = entry->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    char* end = nullptr;
    long value = strtol(name, &end, 10);
    if (*end == 0 && value > 0 && value <= INT32_MAX) ids.push_back(static_cast<int32_t>(value));
  }
  closedir(directory);
  return ids;
}

std::optional<std::string> ExecutablePath(int32_t processId) {
  if (processId <= 0) return std::nullopt;
  char path[kPlatformProcessPathSize];
  ssize_t length = readlink(ProcessPath(processId, "exe").c_str(), path, sizeof(path) - 1);
  if (length <= 0) return std::nullopt;
  return std::string(path, static_cast<size_t>(length));
}

bool FillRecord(int32_t processId, PlatformFindStruct* record) {
  memset(record, 0, sizeof(*record));
  record->Id = -1;
  record->ParentId = -1;
  std::optional<ProcessRecord> process = ReadProcessRecord(processId);
  if (!process) return false;
  std::optional<std::string> path = ExecutablePath(processId);
  if (!path || process->name.empty()) return false;
  record->Id = processId;
  String_CopyLength(record->ShortName, process->name.c_str(), static_cast<int32_t>(kShortNameSize));
  String_CopyLength(record->Name, path->c_str(), sizeof(record->Name));
  record->ParentId = process->parentId;
  return true;
}

// The enumeration state: a snapshot of the ids and the position in it.
struct PlatformProcessListStruct {
  ClassHeader header;
  int32_t allocatedSize;
  int32_t count;
  int32_t index;
  std::vector<int32_t> ids;
};

PlatformProcessListStruct* ProcessList_Self(void* handle) {
  return Class_CheckTagAs<PlatformProcessListStruct>(handle, kPlatformProcessListTag, __FILE__, __LINE__);
}

bool ProcessList_Delete(void** handle) {
  Class_Destroy(ProcessList_Self(*handle));
  *handle = nullptr;
  return true;
}

// Local ends of TCP sockets: the inodes of those bound to address and port.
std::set<unsigned long> SocketInodes(uint32_t address, uint16_t port) {
  std::set<unsigned long> inodes;
  std::optional<std::string> table = ReadProcFile("/proc/net/tcp");
  if (!table) return inodes;
  size_t start = table->find('\n');  // after the column titles
  while (start != std::string::npos && start + 1 < table->size()) {
    size_t end = table->find('\n', start + 1);
    std::string line = table->substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    start = end;
    unsigned int localAddress = 0;
    unsigned int localPort = 0;
    unsigned long inode = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (sscanf(line.c_str(), " %*d: %8X:%4X %*X:%*X %*X %*X:%*X %*X:%*X %*X %*d %*d %lu", &localAddress, &localPort,
               &inode) != 3)
      continue;
    // The address is printed as the in-memory (network order) word read as a number.
    if (localAddress == address && localPort == port && inode != 0) inodes.insert(inode);
  }
  return inodes;
}

bool HoldsSocket(int32_t processId, const std::set<unsigned long>& inodes) {
  std::string folder = ProcessPath(processId, "fd");
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    ssize_t length = readlinkat(dirfd(directory), entry->d_name, target, sizeof(target) - 1);
    if (length <= 0) continue;
    target[length] = 0;
    unsigned long inode = 0;
    if (sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode) != 0) {
      found = true;
      break;
    }
  }
  closedir(directory);
  return found;
}

// ---- Windows ---------------------------------------------------------------------------------

// The functions of the X library this module calls.
struct WindowSystem {
  void* library = nullptr;
  decltype(&XOpenDisplay) OpenDisplay = nullptr;
  decltype(&XCloseDisplay) CloseDisplay = nullptr;
  decltype(&XDefaultRootWindow) DefaultRoot = nullptr;
  decltype(&XInternAtom) InternAtom = nullptr;
  decltype(&XGetWindowProperty) GetWindowProperty = nullptr;
  decltype(&XQueryTree) QueryTree = nullptr;
  decltype(&XGetWindowAttributes) GetWindowAttributes = nullptr;
  decltype(&XFetchName) FetchName = nullptr;
  decltype(&XGetClassHint) GetClassHint = nullptr;
  decltype(&XSetErrorHandler) SetErrorHandler = nullptr;
  decltype(&XFree) Free = nullptr;

  ~WindowSystem() {
    if (library != nullptr) Platform_FreeLibrary(library);
  }

  template <typename Function>
  bool Find(Function* function, const char* name) {
    *function = reinterpret_cast<Function>(Platform_GetProcAddress(library, name));
    return *function != nullptr;
  }

  bool Load() {
    std::string path;
    {
      std::lock_guard<std::mutex> guard(g_settingsLock);
      path = g_windowSystemLibrary;
    }
    library = Platform_LoadSystemLibrary(path.c_str(), false);
    return library != nullptr && Find(&OpenDisplay, "XOpenDisplay") && Find(&CloseDisplay, "XCloseDisplay") &&
           Find(&DefaultRoot, "XDefaultRootWindow") && Find(&InternAtom, "XInternAtom") &&
           Find(&GetWindowProperty, "XGetWindowProperty") && Find(&QueryTree, "XQueryTree") &&
           Find(&GetWindowAttributes, "XGetWindowAttributes") && Find(&FetchName, "XFetchName") &&
           Find(&GetClassHint, "XGetClassHint") && Find(&SetErrorHandler, "XSetErrorHandler") &&
           Find(&Free, "XFree");
  }
};

// A window that goes away while it is looked at makes the server answer with an error, which the
// library's default handler turns into the end of the process.
int IgnoreWindowErrors(Display*, XErrorEvent*) { return 0; }

// One property as bytes (format 8) or as a list of 32-bit items (format 32, which the library
// hands over as longs).
std::optional<std::vector<unsigned long>> WindowLongs(const WindowSystem& x, Display* display, Window window,
                                                      Atom property, Atom type) {
  Atom actualType = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (x.GetWindowProperty(display, window, property, 0, 65536, False, type, &actualType, &format, &count, &after,
                          &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<std::vector<unsigned long>> values;
  if (format == 32) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    values = std::vector<unsigned long>(items, items + count);
  }
  x.Free(data);
  return values;
}

std::optional<std::string> WindowText(const WindowSystem& x, Display* display, Window window, Atom property,
                                      Atom type) {
  Atom actualType = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (x.GetWindowProperty(display, window, property, 0, 65536, False, type, &actualType, &format, &count, &after,
                          &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> text;
  if (format == 8 && actualType == type) text = std::string(reinterpret_cast<const char*>(data), count);
  x.Free(data);
  return text;
}

// The window manager's list of client windows, else the top-level windows front to back.
std::vector<Window> ListWindows(const WindowSystem& x, Display* display) {
  Window root = x.DefaultRoot(display);
  Atom clientList = x.InternAtom(display, "_NET_CLIENT_LIST", False);
  std::optional<std::vector<unsigned long>> managed = WindowLongs(x, display, root, clientList, XA_WINDOW);
  if (managed && !managed->empty()) return std::vector<Window>(managed->begin(), managed->end());
  Window rootReturn = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> windows;
  if (x.QueryTree(display, root, &rootReturn, &parent, &children, &count) == 0) return windows;
  windows.assign(children, children + count);
  if (children != nullptr) x.Free(children);
  std::reverse(windows.begin(), windows.end());
  return windows;
}

std::optional<std::string> WindowTitle(const WindowSystem& x, Display* display, Window window) {
  Atom name = x.InternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = x.InternAtom(display, "UTF8_STRING", False);
  std::optional<std::string> title = WindowText(x, display, window, name, utf8);
  if (title) return title;
  char* fetched = nullptr;
  if (x.FetchName(display, window, &fetched) == 0 || fetched == nullptr) return std::nullopt;
  std::string text(fetched);
  x.Free(fetched);
  return text;
}

// The owner: the short name of the process that made the window, else the window's class.
std::optional<std::string> WindowOwner(const WindowSystem& x, Display* display, Window window) {
  Atom pidAtom = x.InternAtom(display, "_NET_WM_PID", False);
  std::optional<std::vector<unsigned long>> pid = WindowLongs(x, display, window, pidAtom, XA_CARDINAL);
  if (pid && !pid->empty()) {
    std::optional<ProcessRecord> record = ReadProcessRecord(static_cast<int32_t>(pid->front()));
    if (record) return record->name;
  }
  XClassHint hint = {nullptr, nullptr};
  if (x.GetClassHint(display, window, &hint) == 0) return std::nullopt;
  std::optional<std::string> owner;
  if (hint.res_class != nullptr) owner = std::string(hint.res_class);
  if (hint.res_name != nullptr) x.Free(hint.res_name);
  if (hint.res_class != nullptr) x.Free(hint.res_class);
  return owner;
}

bool WindowIsViewable(const WindowSystem& x, Display* display, Window window) {
  XWindowAttributes attributes;
  return x.GetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

}  // namespace

// ---- Single processes ------------------------------------------------------------------------

bool Platform_ProcessGetById(int32_t processId, void** process) {
  Debug_CheckPointer(process);
  *process = nullptr;
  std::optional<ProcessRecord> record = ReadProcessRecord(processId);
  if (!record || !IsRunningProgram(*record)) return false;
  *process = PlatformLaunch_NewProcessHandle(static_cast<pid_t>(processId));
  return true;
}

bool Platform_ProcessTerminateById(int32_t processId) { return processId > 0 && kill(processId, SIGTERM) == 0; }

bool Platform_ProcessForceTerminateById(int32_t processId, bool) {
  return processId > 0 && kill(processId, SIGKILL) == 0;
}

bool Platform_ProcessGetPathById(int32_t processId, char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  if (size > 0) buffer[0] = 0;
  std::optional<std::string> path = ExecutablePath(processId);
  if (!path) return false;
  String_CopyLength(buffer, path->c_str(), size);
  return true;
}

int32_t Platform_GetResponsibleProcessId(int32_t processId) { return processId; }

int32_t Platform_GetParentProcessId(int32_t processId) {
  int32_t responsible = Platform_GetResponsibleProcessId(processId);
  if (responsible != processId) return responsible;
  std::optional<ProcessRecord> record = ReadProcessRecord(processId);
  return record ? record->parentId : 0;
}

// ---- Enumeration -----------------------------------------------------------------------------

bool Platform_ProcessFindFirst(PlatformFindStruct* record, void** state) {
  Debug_CheckPointer(record);
  Debug_CheckPointer(state);
  *state = nullptr;
  std::optional<std::vector<int32_t>> ids = ListProcessIds();
  if (!ids) {
    Log_Debug("Error getting proc list: %d", errno);
    return false;
  }
  auto* list = Class_Create(PlatformProcessListStruct, kPlatformProcessListTag, ProcessList_Delete, kClassCreatePlain);
  list->count = static_cast<int32_t>(ids->size());
  list->allocatedSize = static_cast<int32_t>(ids->size() * sizeof(int32_t));
  list->ids = std::move(*ids);
  list->index = 0;
  void* handle = list;
  if (list->count > 0 && FillRecord(list->ids[0], record)) {
    *state = handle;
    return true;
  }
  if (Platform_ProcessFindNext(handle, record)) {
    *state = handle;
    return true;
  }
  Platform_ProcessFindClose(&handle);
  return false;
}

bool Platform_ProcessFindNext(void* state, PlatformFindStruct* record) {
  PlatformProcessListStruct* list = ProcessList_Self(state);
  Debug_CheckPointer(record);
  while (++list->index < list->count) {
    if (FillRecord(list->ids[static_cast<size_t>(list->index)], record)) return true;
  }
  return false;
}

bool Platform_ProcessFindClose(void** state) {
  Debug_CheckPointer(state);
  ProcessList_Self(*state);
  return ProcessList_Delete(state);
}

bool Platform_FindProcess(const char* pattern, int32_t* processId) {
  Debug_CheckPointer(pattern);
  Debug_CheckPointer(processId);
  *processId = -1;
  std::optional<std::vector<int32_t>> ids = ListProcessIds();
  if (!ids) {
    Log_Debug("Error getting pid list size: %d", errno);
    return false;
  }
  for (int32_t id : *ids) {
    std::optional<std::string> path = ExecutablePath(id);
    if (!path) continue;
    const char* fileName = nullptr;
    bool fileNameMatches = Path_ParseFilenamePtr(path->c_str(), &fileName) &&
                           String_CompareWildcardWithoutCase(fileName, pattern);
    if (String_CompareWildcardWithoutCase(path->c_str(), pattern) || fileNameMatches) {
      *processId = id;
      return true;
    }
  }
  return false;
}

// ---- Sockets ---------------------------------------------------------------------------------

bool Platform_GetSocketPID(const void* address, uint16_t port, int32_t* processId) {
  Debug_CheckPointer(address);
  Debug_CheckPointer(processId);
  *processId = 0;
  uint32_t wanted = 0;
  memcpy(&wanted, address, sizeof(wanted));
  std::set<unsigned long> inodes = SocketInodes(wanted, port);
  if (!inodes.empty()) {
    std::optional<std::vector<int32_t>> ids = ListProcessIds();
    if (!ids) {
      Log_Debug("Error getting proc list: %d", errno);
      return false;
    }
    for (int32_t id : *ids) {
      if (HoldsSocket(id, inodes)) {
        *processId = id;
        return true;
      }
    }
  }
  Log_Debug("Unable to find socket PID (%ipv4:%x)", address, static_cast<uint32_t>(port));
  return false;
}

// ---- Windows ---------------------------------------------------------------------------------

bool Platform_FindWindow(const char* titlePattern, const char* ownerPattern, bool onScreenOnly,
                         int32_t* windowNumber) {
  if (windowNumber != nullptr) *windowNumber = 0;
  WindowSystem x;
  if (!x.Load()) return false;
  Display* display = x.OpenDisplay(nullptr);
  if (display == nullptr) return false;
  XErrorHandler previous = x.SetErrorHandler(IgnoreWindowErrors);
  bool found = false;
  for (Window window : ListWindows(x, display)) {
    if (onScreenOnly && !WindowIsViewable(x, display, window)) continue;
    if (ownerPattern != nullptr && ownerPattern[0] != 0) {
      std::optional<std::string> owner = WindowOwner(x, display, window);
      if (!owner || !String_CompareWildcard(owner->c_str(), ownerPattern)) continue;
    }
    if (titlePattern != nullptr && titlePattern[0] != 0) {
      std::optional<std::string> title = WindowTitle(x, display, window);
      if (!title || !String_CompareWildcard(title->c_str(), titlePattern)) continue;
    }
    if (windowNumber != nullptr) *windowNumber = static_cast<int32_t>(window);
    found = true;
    break;
  }
  x.SetErrorHandler(previous);
  x.CloseDisplay(display);
  return found;
}

bool Platform_SetWindowSystemLibrary(const char* path) {
  std::lock_guard<std::mutex> guard(g_settingsLock);
  g_windowSystemLibrary = path != nullptr ? path : kDefaultWindowSystemLibrary;
  return true;
}
