// The native user interface's small services: the open, save and folder panels (with the clean-up
// of a folder the panel created for nothing), user notifications known by the caller's id, and the
// progress window of the self-update with its 40 ms update throttle.
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <string>

#include "core/core-memory.h"
#include "core/core.h"
#include "core/file.h"
#include "core/linux/nativeui-internal.h"
#include "core/linux/nativeui.h"
#include "core/linux/platform-fs.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/strw.h"
#include "core/thread.h"

namespace {

// Size of the decoded panel-title buffers, terminator included; longer titles are cut by the
// decoder.
constexpr int32_t kPanelTitleSize = 320;
constexpr int32_t kNotifyTextSize = 320;
constexpr int32_t kNotifyIdentifierSize = 64;
// Minimum gap between two drawn progress updates while the fraction is below 1.0.
constexpr uint64_t kProgressUpdateIntervalMs = 40;
// Text and bar of the progress window, from its bottom left: (20, 64) and (20, 34), 360 x 20 each.
constexpr int32_t kProgressWidth = 400;
constexpr int32_t kProgressHeight = 114;
constexpr int32_t kProgressItemX = 20;
constexpr int32_t kProgressItemWidth = 360;
constexpr int32_t kProgressItemHeight = 20;
constexpr int32_t kProgressTextBottom = 64;
constexpr int32_t kProgressBarBottom = 34;

// The service's id of each notification shown, by the caller's id.
std::map<int32_t, uint32_t> g_shownNotifications;

// The per-type presentation copied into NativeNotifyContent: service category, sound, relevance,
// optional subtitle and whether the notification is marked active.
struct NativeNotifyStyle {
  const char* category;
  NativeNotifySound sound;
  double relevance;
  const char* subtitle;
  bool active;
};

// By NativeNotifyType; other types set none of these.
constexpr NativeNotifyStyle kNotifyStyles[3] = {
    {"Info", kNativeNotifySoundDefault, 0.0, nullptr, false},
    {"Warning", kNativeNotifySoundDefault, 0.5, "Warning", false},
    {"Error", kNativeNotifySoundCritical, 1.0, "Error", true},
};
// Used for any type outside 0..2: no category, no sound, no subtitle, relevance 0.
constexpr NativeNotifyStyle kNotifyNoStyle = {nullptr, kNativeNotifySoundNone, 0.0, nullptr, false};

// Maps the caller's handle through the back end. Null stays null, so the panel opens with no
// parent.
NativeWindowHandle NativeChooser_Parent(NativeWindowHandle parent) {
  return parent != nullptr ? NativeUI_Backend()->ResolveWindow(parent) : nullptr;
}

// Always leaves a terminated string. It is empty for a null or empty title, and otherwise the
// HTML-decoded title limited to kPanelTitleSize bytes. decoded must hold that many bytes.
void NativeChooser_DecodeTitle(const char* title, char* decoded) {
  decoded[0] = 0;
  if (title != nullptr && title[0] != 0) StringUtf8_DecodeHtml(title, decoded, kPanelTitleSize);
}

// Shared by the load and save panels. directory and name are read as the starting point and, only
// on confirmation, overwritten with the chosen path split into its directory part and its file
// name. On cancel both keep their input contents.
bool NativeChooser_GetFilename(NativeFilePanelKind kind, NativeWindowHandle parent, const char* title,
                               char* directory, int32_t directoryCapacity, char* name, int32_t nameCapacity) {
  Thread_AssertMainThread();
  Debug_CheckPointer(directory);
  Debug_CheckPointer(name);
  char decodedTitle[kPanelTitleSize];
  NativeChooser_DecodeTitle(title, decodedTitle);
  char startDirectory[kPathMaxSize] = "";
  // An empty directory or a zero capacity leaves the start empty, so the back end picks where the
  // panel opens.
  if (directoryCapacity > 0 && directory[0] != 0) Path_Resolve(directory, startDirectory, sizeof(startDirectory));
  // A zero-capacity name buffer is never read; the panel then starts with an empty name.
  std::string startName = nameCapacity > 0 ? name : "";

  NativeFilePanelRequest request{};
  request.kind = kind;
  request.parent = NativeChooser_Parent(parent);
  request.title = decodedTitle;
  request.directory = startDirectory;
  request.name = startName.c_str();
  request.canChooseFiles = true;
  // Open panels resolve aliases to their targets, while save panels let the user create
  // directories.
  if (kind == kNativeFilePanelOpen) {
    request.resolvesAliases = true;
  } else {
    request.canCreateDirectories = true;
  }
  std::string chosen;
  if (!NativeUI_Backend()->RunFilePanel(&request, &chosen)) return false;
  String_CopyLength(directory, chosen.c_str(), directoryCapacity);
  // The name comes from the whole path: a directory buffer too small for it must not cut the name.
  Path_ParseFilename(chosen.c_str(), name, nameCapacity);
  Path_RemoveFilename(directory);
  return true;
}

// The first directory of the path that does not exist yet (with its '/'), which creating the
// path will create; empty when every directory above the path's last part exists.
std::string NativeChooser_CreatedTop(const char* path) {
  // Checks each '/' from left to right and skips prefixes shorter than 3 characters, such as the
  // empty prefix before a leading '/'. Example: for "/home/u/new/sub/" with only "/home/u"
  // existing, the prefixes are "/home", then "/home/u", then "/home/u/new", which is missing, so
  // the result is "/home/u/new/".
  for (const char* separator = strchr(path, '/'); separator != nullptr; separator = strchr(separator + 1, '/')) {
    std::string before(path, static_cast<size_t>(separator - path));
    if (before.size() < 3 || Path_DirectoryExists(before.c_str())) continue;
    return before + "/";
  }
  return std::string();
}

// Any error, such as a missing path or an unreadable one, counts as not empty, so the caller never
// removes a directory it could not inspect.
bool NativeChooser_IsDirectoryEmpty(const std::string& path) {
  std::error_code error;
  bool empty = std::filesystem::is_empty(path, error);
  return !error && empty;
}

// The same id always yields the same identifier: the fixed prefix followed by ':' and the decimal
// id. A repeated id therefore addresses the same notification.
std::string NativeNotify_Identifier(int32_t id) {
  char identifier[kNotifyIdentifierSize];
  String_Print(identifier, sizeof(identifier), "3ce0d597-3e05-4d4f-903d-f5d9ba0a0811:%d", id);
  return identifier;
}

// Raises (or replaces) the notification; false when no notification service takes it.
bool NativeNotify_Trigger(int32_t id, int32_t type, const char* title, const char* text) {
  // Types 0, 1 and 2 index the table, and negative or larger types get no style.
  const NativeNotifyStyle& style = type >= 0 && type < 3 ? kNotifyStyles[type] : kNotifyNoStyle;
  std::string identifier = NativeNotify_Identifier(id);
  NativeNotifyContent content = {identifier.c_str(), type,           title,           style.subtitle, text,
                                 style.category,     style.sound,    style.relevance, style.active};
  auto shown = g_shownNotifications.find(id);
  // 0 when this id has nothing shown yet; otherwise the service's earlier id, so the new
  // notification replaces it.
  uint32_t replacesId = shown != g_shownNotifications.end() ? shown->second : 0;
  uint32_t shownId = 0;
  int64_t error = 0;
  int32_t outcome = NativeUI_Backend()->NotifyShow(&content, replacesId, &shownId, &error);
  // Only a shown outcome records the service's id. A failed replacement keeps the previous entry.
  if (outcome == kNativeNotifyShown) {
    g_shownNotifications[id] = shownId;
    return true;
  }
  // Other failures are logged but still return true, so the caller does not take them for a
  // missing service.
  if (outcome == kNativeNotifyUnavailable) return false;
  Log_Error("Unable to raise notification [E:%ld]", static_cast<long>(error));
  return true;
}

}  // namespace

// Called from NativeUI_Remove. It only drops the id mapping and closes nothing on screen.
void NativeNotify_ForgetAll() {
  g_shownNotifications.clear();
}

// ---------------------------------------------------------------------------------------------
// File panels
// ---------------------------------------------------------------------------------------------

bool NativeChooser_GetLoadFilename(NativeWindowHandle parent, const char* title, char* directory,
                                   int32_t directoryCapacity, char* name, int32_t nameCapacity, int32_t, int32_t,
                                   const char*, const char*) {
  // The trailing type and filter arguments are ignored by this back end.
  return NativeChooser_GetFilename(kNativeFilePanelOpen, parent, title, directory, directoryCapacity, name,
                                   nameCapacity);
}

bool NativeChooser_GetSaveFilename(NativeWindowHandle parent, const char* title, char* directory,
                                   int32_t directoryCapacity, char* name, int32_t nameCapacity, int32_t, int32_t,
                                   const char*, const char*) {
  return NativeChooser_GetFilename(kNativeFilePanelSave, parent, title, directory, directoryCapacity, name,
                                   nameCapacity);
}

// When the start directory is missing, it is created so the panel can open there, and the topmost
// directory that creation added is remembered. Afterwards that directory is removed if the user
// did not choose something inside the start and it is still empty.
bool NativeChooser_GetNewDirectory(NativeWindowHandle parent, const char* title, char* path, int32_t capacity,
                                   const char* startDirectory) {
  Thread_AssertMainThread();
  Debug_CheckPointer(path);
  char start[kPathMaxSize] = "";
  std::string createdTop;
  if (startDirectory != nullptr && startDirectory[0] != 0) {
    Path_Resolve(startDirectory, start, sizeof(start));
    Path_FixSlash(start, sizeof(start), true);
    if (!Path_DirectoryExists(start)) {
      // Computed before creating, since afterwards every level exists and the search would find
      // nothing.
      createdTop = NativeChooser_CreatedTop(start);
      // The panel opens there even when it cannot be made; then there is nothing to clean up.
      if (!Path_CreateDirectory(start, false, nullptr)) createdTop.clear();
    }
  }

  char decodedTitle[kPanelTitleSize];
  NativeChooser_DecodeTitle(title, decodedTitle);
  NativeFilePanelRequest request{};
  request.kind = kNativeFilePanelFolder;
  request.parent = NativeChooser_Parent(parent);
  request.title = decodedTitle;
  request.directory = start;
  request.name = "";
  request.canChooseDirectories = true;
  std::string chosen;
  bool confirmed = NativeUI_Backend()->RunFilePanel(&request, &chosen);
  if (confirmed) {
    // The chosen path is cut to capacity before the trailing slash is applied.
    String_CopyLength(path, chosen.c_str(), capacity);
    Path_FixSlash(path, capacity, true);
  }

  if (!createdTop.empty()) {
    // The buffer counts only when the user confirmed: on cancel it holds whatever the caller had.
    bool chosenInside = confirmed && capacity > 0 && path[0] != 0 && strlen(path) >= strlen(start) &&
                        String_CompareBeginningWithoutCase(path, start);
    // Only the top directory is removed, and only when empty. If several levels were created, the
    // lower ones make it non-empty, so the whole chain stays.
    if (!chosenInside && NativeChooser_IsDirectoryEmpty(createdTop)) Platform_RemoveDirectory(createdTop.c_str());
  }
  return confirmed;
}

// ---------------------------------------------------------------------------------------------
// Notifications
// ---------------------------------------------------------------------------------------------

bool NativeNotify_Update(NativeWindowHandle, int32_t id, void*, int32_t type, const char* title, const char* text) {
  // Both strings are decoded before authorization is checked, into buffers of kNotifyTextSize
  // bytes each.
  Thread_AssertMainThread();
  Debug_CheckPointer(title);
  Debug_CheckPointer(text);
  const NativeUIBackend* backend = NativeUI_Backend();
  // False means no service; every other outcome below returns true or the result of the trigger.
  if (!backend->NotifyAvailable()) return false;
  char decodedTitle[kNotifyTextSize];
  char decodedText[kNotifyTextSize];
  StringUtf8_DecodeString(title, decodedTitle, sizeof(decodedTitle));
  StringUtf8_DecodeString(text, decodedText, sizeof(decodedText));

  int32_t status = backend->NotifyAuthorizationStatus();
  // A denial counts as handled: true is returned and nothing is shown.
  if (status == kNativeNotifyDenied) return true;
  // The question is asked here only while it is undetermined. A refusal is logged, with the error
  // code when there is one, and still returns true.
  if (status == kNativeNotifyNotDetermined) {
    bool granted = false;
    int64_t error = 0;
    backend->NotifyRequestAuthorization(&granted, &error);
    if (!granted) {
      if (error != 0) {
        Log_Error("Unable to raise notification [E:%ld]", static_cast<long>(error));
      } else {
        Log_Error("Unable to raise notification - not granted");
      }
      return true;
    }
  }
  // False only when the back end reports that no service took the notification.
  return NativeNotify_Trigger(id, type, decodedTitle, decodedText);
}

// The id is forgotten whatever NotifyClose returns, so a later update with this id raises a new
// notification instead of replacing one. An unknown id still returns true.
bool NativeNotify_Remove(NativeWindowHandle, int32_t id) {
  Thread_AssertMainThread();
  const NativeUIBackend* backend = NativeUI_Backend();
  if (!backend->NotifyAvailable()) return false;
  auto shown = g_shownNotifications.find(id);
  if (shown != g_shownNotifications.end()) {
    backend->NotifyClose(shown->second);
    g_shownNotifications.erase(shown);
  }
  return true;
}

// Nothing has to be registered on this platform, so this always succeeds.
bool NativeNotify_Add() {
  return true;
}

bool NativeNotify_RequestAuthorization(NativeNotifyAuthorizationHandler handler) {
  Thread_AssertMainThread();
  bool granted = false;
  int64_t error = 0;
  // Without a notification service the answer is a refusal, not an abort: a desktop session
  // without one is an ordinary machine here.
  if (NativeUI_Backend()->NotifyAvailable()) NativeUI_Backend()->NotifyRequestAuthorization(&granted, &error);
  // Without a service the handler receives not granted and error 0.
  if (handler != nullptr) handler(granted, error);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Progress window
// ---------------------------------------------------------------------------------------------

struct ProgressWindow {
  void* platformWindow;     // the window with its text and bar, owned
  uint64_t nextUpdateTime;  // milliseconds of the interface clock
};

// Allocates zeroed memory and constructs in place. Pair it with ProgressWindow_Delete, which
// destroys the object and frees the same size. While the window lives, ProgressWindow_Process is
// registered as a process observer so the back end keeps pumping events.
bool ProgressWindow_Create(ProgressWindow** out, const char* title, const char* text) {
  Thread_AssertMainThread();
  Debug_CheckPointer(out);
  void* memory = Memory_AllocZero(static_cast<int32_t>(sizeof(ProgressWindow)));
  ProgressWindow* self = new (memory) ProgressWindow();
  // The offsets are measured from the bottom and turned into top-based y: text 114 - 64 - 20 = 30,
  // bar 114 - 34 - 20 = 60.
  NativeProgressLayout layout = {
      kProgressWidth,
      kProgressHeight,
      {kProgressItemX, kProgressHeight - kProgressTextBottom - kProgressItemHeight, kProgressItemWidth,
       kProgressItemHeight},
      {kProgressItemX, kProgressHeight - kProgressBarBottom - kProgressItemHeight, kProgressItemWidth,
       kProgressItemHeight},
  };
  self->platformWindow =
      NativeUI_Backend()->ProgressCreate(title != nullptr ? title : "", text != nullptr ? text : "", &layout);
  // A deadline of now lets the first SetProgress call draw immediately.
  self->nextUpdateTime = NativeUI_GetCycleCount();
  NotificationCenter_AddProcessObserver(nullptr, nullptr, ProgressWindow_Process);
  *out = self;
  return true;
}

bool ProgressWindow_SetProgress(ProgressWindow* window, double fraction) {
  Thread_AssertMainThread();
  Debug_CheckPointer(window);
  // A fraction of 1.0 or more skips the throttle and leaves the deadline alone, so completion is
  // always drawn. Example: with deadline 1000, a call at 1010 draws and sets 1040, and a call at
  // 1030 is skipped.
  if (fraction < 1.0) {
    if (NativeUI_GetCycleCount() < window->nextUpdateTime) return true;
    // From the previous deadline, not from now: after a pause the calls catch up with the clock.
    window->nextUpdateTime += kProgressUpdateIntervalMs;
  }
  NativeUI_Backend()->ProgressSetFraction(window->platformWindow, fraction);
  return true;
}

bool ProgressWindow_Delete(ProgressWindow** window) {
  Thread_AssertMainThread();
  Debug_CheckPointer(window);
  ProgressWindow* self = *window;
  Debug_CheckPointer(self);
  // Removes the observer that Create added, before the platform window is destroyed.
  NotificationCenter_RemoveProcessObserver(nullptr, nullptr, ProgressWindow_Process);
  NativeUI_Backend()->ProgressDestroy(self->platformWindow);
  self->~ProgressWindow();
  Memory_Free(self, static_cast<int32_t>(sizeof(ProgressWindow)));
  *window = nullptr;
  return true;
}

// Each call pumps at most one back-end event, and its result is ignored.
bool ProgressWindow_Process(void*, const char*, const char*, const char*, void*) {
  NativeUI_Backend()->PumpOneEvent();
  return true;
}
