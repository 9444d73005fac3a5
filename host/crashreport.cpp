// Crash reporting: the host's side of the crash handler. The callback runs in a crashed process
// under the handler's alarm, so it takes its lock only when it is free: a thread that crashed
// while holding it would otherwise wait on itself.
#include "host/crashreport.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/json.h"
#include "core/linux/nativeui.h"
#include "core/linux/platform-fs.h"
#include "core/linux/platform-launch.h"
#include "core/linux/platform-paths.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "host/linux/breakpad.h"
#include "host/switches.h"
#include "web/analytics.h"

namespace {

// Dumps and their event lists go to the user's desktop when this bit is set in Debug_Flags(), and
// to the temporary directory otherwise.
constexpr uint32_t kDebugFlagDebugFile = 0x40000;
constexpr int32_t kLaunchPlain = 16;
constexpr int32_t kSwitchValueSize = 1024;

// The "enabled" flag handed to the handler as its context; set once the handler is installed.
int32_t* GlobalCrashReport = nullptr;
// Guards the enabled flag and makes crash callbacks run one at a time; Init and Remove take it
// normally, the crash callback only with try_to_lock.
std::mutex g_reportLock;
// Atomic so the crash callback can read it without holding any lock beyond its own.
std::atomic<CrashReportLaunchFunction> g_launchHook{nullptr};

// Every crash file path is built from this directory, so the crashed process that writes a pair
// and a later run that sends it look in the same place, as long as the debug flag is the same in
// both.
bool DumpDirectory(char* out, int32_t size) {
  if ((Debug_Flags() & kDebugFlagDebugFile) != 0) return Platform_GetSpecialPath(kSpecialPathUserDesktop, out, size);
  return Platform_GetTempDirectory(out, size);
}

// The list carries the dump, which carries the crashed stack: like the dump it is readable by
// its owner only, and it is made new, so a link planted in a shared temporary folder is not
// followed.
bool WritePrivateFile(const char* path, const std::string& text) {
  // O_EXCL makes the open fail if the file already exists, so an existing list is never
  // overwritten or reused.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const char* cursor = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t written = write(fd, cursor, left);
    // A write cut short by a signal is retried; any other error, or a write of zero bytes, ends
    // the loop with bytes still left.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    cursor += written;
    left -= static_cast<size_t>(written);
  }
  // Because of short-circuiting, close runs here only after a full write, and a failed close also
  // counts as incomplete.
  bool complete = left == 0 && close(fd) == 0;
  if (left != 0) close(fd);
  // A partial or unclosed file is removed, so a reader never finds a truncated list under the
  // expected name.
  if (!complete) unlink(path);
  return complete;
}

// The queued events, then the crash event carrying the dump, as one JSON list in the file.
bool WriteEventList(const std::string& dump, const char* jsonPath) {
  void* root = nullptr;
  Dictionary_Create(&root);
  void* list = nullptr;
  // The list is added with no key, so it becomes the root's only member; senders reach it through
  // Dictionary_SkipRootContainer.
  Dictionary_AddList(root, nullptr, &list, nullptr);
  // The queued analytics events go in first, so the crash event carrying the dump is the last item
  // in the list.
  Analytics_Dump(list);
  void* event = nullptr;
  Dictionary_AddDictionary(list, nullptr, &event, nullptr);
  Analytics_FillCrashEvent("Native", kCrashReportAppVersion, event, nullptr);
  int32_t size = 0;
  Base64_CalculateEncodeSize(static_cast<int32_t>(dump.size()), &size);
  // One extra byte is reserved beyond the encoded size and passed to the encoder; the string is
  // then cut to the length actually written.
  std::string encoded(static_cast<size_t>(size) + 1, '\0');
  int32_t length = 0;
  Base64_Encode(dump.data(), static_cast<int32_t>(dump.size()), encoded.data(), size + 1, &length);
  encoded.resize(static_cast<size_t>(length));
  Dictionary_SetStringByKey(event, "minidump", encoded.c_str());
  void* json = nullptr;
  JSON_Create(&json);
  JSON_SetDictionaryHandle(json, root);
  int32_t textLength = 0;
  std::string text;
  bool saved = JSON_SaveBufferEstimate(json, &textLength);
  if (saved) {
    text.resize(static_cast<size_t>(textLength));
    // The save must produce exactly the estimated number of bytes; any other length counts as a
    // failure and nothing is written to disk.
    saved = JSON_SaveBuffer(json, text.data(), textLength, &textLength) &&
            textLength == static_cast<int32_t>(text.size());
  }
  JSON_Release(&json);
  Dictionary_Release(&root);
  return saved && WritePrivateFile(jsonPath, text);
}

// The value of a switch of the process's command line, or null when it has none.
const char* SwitchValue(const char* name, char* buffer) {
  // buffer must hold kSwitchValueSize bytes; a switch that is present but has an empty value is
  // treated as absent.
  if (!CommandLine_GetFieldByName(nullptr, name, buffer, kSwitchValueSize) || buffer[0] == 0) return nullptr;
  return buffer;
}

bool LaunchReporter(const char* crashId) {
  char session[kAnalyticsTextSize] = "";
  Analytics_GetSession(session, sizeof session);
  char skin[kSwitchValueSize];
  char verbose[kSwitchValueSize];
  // The reporter's arguments carry the crash id and session, the auto-send switch, the skin and
  // verbose switch values when set, and the debug flags.
  SwitchCrashReporterState state = {crashId,
                                    session,
                                    CommandLine_IsFieldSet(nullptr, kSwitchCrashAutoSend),
                                    SwitchValue(kSwitchSkin, skin),
                                    SwitchValue("verbose", verbose),
                                    Debug_Flags()};
  char arguments[kCommandLineSize];
  if (!Switches_BuildCrashReporterArguments(&state, arguments, sizeof arguments)) {
    Log_Error("Unable to form the crash reporter's arguments");
    return false;
  }
  char program[kCrashReportPathSize] = "";
  char directory[kCrashReportPathSize] = "";
  Platform_GetModuleFilename(nullptr, program, sizeof program);
  Platform_GetModuleDirectory(nullptr, directory, sizeof directory);
  Log_Debug("Running crash dump reporting process (%s)", arguments);
  CrashReportLaunchFunction hook = g_launchHook.load();
  // When a hook is set, it replaces the process launch, and its result becomes the launch result.
  if (hook != nullptr) return hook(program, arguments, directory);
  void* process = nullptr;
  // Success means only that Platform_Execute started the reporter; the process handle is released
  // right after.
  if (!Platform_Execute(program, arguments, directory, kLaunchPlain, nullptr, nullptr, nullptr, &process)) return false;
  Platform_ProcessDelete(&process);
  return true;
}

}  // namespace

bool CrashReport_Init() {
  // The flag is created once and kept until Remove deletes it; it starts at zero and becomes 1
  // only after the handler is installed.
  if (GlobalCrashReport == nullptr) GlobalCrashReport = new int32_t(0);
  char appId[kCrashReportAppIdSize];
  String_Print(appId, sizeof appId, kCrashReportAppIdFormat, "64");
  String_Expand(appId, sizeof appId, nullptr, nullptr);
  Analytics_SetCrashAppId(appId);
  if (Platform_IsDebuggerPresent()) {
    Log_Debug("Crash reporting disabled to attached debugger");
    // A debugger, or analytics configuration that filters out CrashDump, still counts as a
    // successful Init; no handler is installed and the flag stays zero.
    return true;
  }
  if (!Analytics_IsEnabled() || !Analytics_EventFilter("CrashDump")) {
    Log_Debug("Crash reporting disabled due to configuration");
    return true;
  }
  char directory[kCrashReportPathSize] = "";
  DumpDirectory(directory, sizeof directory);
  bool installed = Breakpad_Init(GlobalCrashReport, directory, CrashReport_ExceptionCallback);
  if (installed) {
    Log_Info("Crash reporting enabled");
    // The flag is set under the lock so that a concurrent Remove sees either zero or the installed
    // handler.
    std::lock_guard<std::mutex> lock(g_reportLock);
    *GlobalCrashReport = 1;
  }
  return installed;
}

bool CrashReport_Remove() {
  // Calling Remove without Init, or calling it twice, does nothing and returns true.
  if (GlobalCrashReport == nullptr) return true;
  {
    std::lock_guard<std::mutex> lock(g_reportLock);
    // Breakpad_Remove is called only when Init actually installed the handler.
    if (*GlobalCrashReport != 0) {
      *GlobalCrashReport = 0;
      Breakpad_Remove();
    }
  }
  delete GlobalCrashReport;
  GlobalCrashReport = nullptr;
  return true;
}

bool CrashReport_IsReporting() { return CommandLine_IsFieldSet(nullptr, kSwitchCrashReport); }

bool CrashReport_BuildFilename(const char* crashId, const char* extension, char* path, int32_t size) {
  Debug_CheckPointer(crashId);
  Debug_CheckPointer(extension);
  Debug_CheckPointer(path);
  // The output is cleared first, so every failure leaves an empty string. Example: directory
  // "/tmp", id "abc" and extension ".dmp" join to "/tmp/abc.dmp", 12 characters, which needs a
  // size of at least 13.
  if (size > 0) path[0] = 0;
  char directory[kCrashReportPathSize] = "";
  if (!DumpDirectory(directory, sizeof directory)) return false;
  std::string joined = directory;
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += crashId;
  joined += extension;
  // A path that does not fit is refused outright rather than truncated.
  if (static_cast<int32_t>(joined.size()) >= size) return false;
  String_CopyLength(path, joined.c_str(), size);
  return true;
}

bool CrashReport_ExceptionCallback(void* context, const char*, const char* minidumpId, bool) {
  Debug_CheckPointer(context);
  Debug_CheckPointer(minidumpId);
  // A blocking lock could deadlock if the crashed thread was holding it; a second crash while a
  // report is being made is skipped instead.
  std::unique_lock<std::mutex> lock(g_reportLock, std::try_to_lock);
  if (!lock.owns_lock()) {
    static const char kBusy[] = "Crash report skipped: its state is held by another thread\n";
    // The message is written straight to standard error with a single write call, and its result
    // is deliberately ignored.
    ssize_t ignored = write(STDERR_FILENO, kBusy, sizeof kBusy - 1);
    (void)ignored;
    return false;
  }
  char dumpPath[kCrashReportPathSize];
  char jsonPath[kCrashReportPathSize];
  // The .json file gets the same id as the .dmp file, which is how SendPendingDumps later pairs
  // them.
  if (!CrashReport_BuildFilename(minidumpId, ".dmp", dumpPath, sizeof dumpPath) ||
      !CrashReport_BuildFilename(minidumpId, ".json", jsonPath, sizeof jsonPath)) {
    return false;
  }
  // The dump must already be on disk under the id the handler reported; the callback only reads
  // it.
  if (!Path_Exists(dumpPath)) {
    Log_Error("Unable to locate crash dump [%s]", dumpPath);
    return false;
  }
  std::optional<std::string> dump = PlatformFs_ReadWholeFile(dumpPath);
  if (!dump) {
    Log_Error("Unable to open crash dump [%s]", dumpPath);
    return false;
  }
  if (!WriteEventList(*dump, jsonPath)) {
    Log_Error("Unable to write crash json [%s]", jsonPath);
    return false;
  }
  // The crashed process does not send anything itself; it only prepares the list and starts a
  // separate reporter process with the id.
  return LaunchReporter(minidumpId);
}

bool CrashReport_SendDump(const char* crashId, const char* session) {
  Debug_CheckPointer(crashId);
  // A null session is sent as an empty string.
  Analytics_SetSession(session != nullptr ? session : "");
  char jsonPath[kCrashReportPathSize];
  if (!CrashReport_BuildFilename(crashId, ".json", jsonPath, sizeof jsonPath)) return false;
  void* document = nullptr;
  Dictionary_Create(&document);
  void* json = nullptr;
  JSON_Create(&json);
  JSON_SetDictionaryHandle(json, document);
  bool loaded = JSON_LoadFile(json, jsonPath);
  JSON_Release(&json);
  bool sent = false;
  if (loaded) {
    void* list = nullptr;
    // If there is no root container to skip, the loaded document itself is treated as the event
    // list.
    if (!Dictionary_SkipRootContainer(document, &list) || list == nullptr) list = document;
    Log_Info("Sending crash dump to server");
    int32_t before = Analytics_GetQueuedCount();
    Analytics_SendEventMultiple(list);
    // Only a flush that emptied the queue after taking the events delivered them.
    sent = Analytics_GetQueuedCount() > before && Analytics_Flush();
    if (!sent) {
      Log_Error("Crash dump not sent; kept for the next start [%s]", jsonPath);
      // Left queued, the events would go out with a later post while the files stay to be sent
      // again. The reporter queues nothing else, so emptying the queue loses nothing more.
      if (Analytics_IsEnabled()) {
        Analytics_SetEnabled(false);
        Analytics_SetEnabled(true);
      }
    }
  } else {
    Log_Error("Unable to open crash json [%s]", jsonPath);
  }
  // The loaded copy is freed here; the analytics queue has already taken the events through
  // SendEventMultiple.
  Dictionary_Release(&document);
  // A list that cannot be read will never be sent; one that could not be sent yet is kept.
  if (sent || !loaded) CrashReport_DeleteDump(crashId);
  return sent;
}

// Each of the two files is deleted when its name can be built, and the function returns true
// either way, so callers cannot detect a failed delete.
bool CrashReport_DeleteDump(const char* crashId) {
  Debug_CheckPointer(crashId);
  char path[kCrashReportPathSize];
  if (CrashReport_BuildFilename(crashId, ".dmp", path, sizeof path)) {
    Log_Debug("Deleting crash dump [%s]", path);
    Platform_DeleteFile(nullptr, path);
  }
  if (CrashReport_BuildFilename(crashId, ".json", path, sizeof path)) {
    Log_Debug("Deleting crash json [%s]", path);
    Platform_DeleteFile(nullptr, path);
  }
  return true;
}

namespace {

// The handler's ids: 8-4-4-4-12 lower-case hexadecimal digits.
bool IsCrashId(std::string_view name) {
  // The size check assumes kBreakpadIdSize counts a terminator: 32 hex digits plus 4 dashes make
  // 36 characters.
  if (name.size() != static_cast<size_t>(kBreakpadIdSize - 1)) return false;
  for (size_t index = 0; index < name.size(); index++) {
    bool dash = index == 8 || index == 13 || index == 18 || index == 23;
    char c = name[index];
    // Only lower-case hex digits are accepted, so an id in upper case, such as one renamed by
    // hand, is skipped.
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The "session" of the list's "CrashDump" event; empty when the list has none.
std::string SessionOfList(const char* jsonPath) {
  void* document = nullptr;
  Dictionary_Create(&document);
  void* json = nullptr;
  JSON_Create(&json);
  JSON_SetDictionaryHandle(json, document);
  std::string session;
  void* list = nullptr;
  if (JSON_LoadFile(json, jsonPath) && Dictionary_SkipRootContainer(document, &list) && list != nullptr) {
    void* item = nullptr;
    // Every item is visited and each match overwrites the last, so when a list holds several
    // CrashDump events the last one's session wins.
    for (Dictionary_ItemGetFirst(list, &item); item != nullptr; Dictionary_ItemGetNext(list, item, &item)) {
      void* event = nullptr;
      char text[kAnalyticsTextSize] = "";
      // Items that are not dictionaries are skipped.
      if (!Dictionary_ItemGetDictionaryHandle(list, item, &event) || event == nullptr) continue;
      if (Dictionary_GetStringByKey(event, "event", text, sizeof text) && String_Compare(text, "CrashDump") &&
          Dictionary_GetStringByKey(event, "session", text, sizeof text)) {
        session = text;
      }
    }
  }
  JSON_Release(&json);
  Dictionary_Release(&document);
  return session;
}

}  // namespace

int32_t CrashReport_SendPendingDumps() {
  char directory[kCrashReportPathSize] = "";
  if (!DumpDirectory(directory, sizeof directory)) return 0;
  std::vector<std::string> ids;
  std::error_code error;
  // With the error_code overload, a directory that cannot be opened yields no entries instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    std::string name = entry.path().filename().string();
    constexpr std::string_view kJson = ".json";
    if (name.size() <= kJson.size() || name.compare(name.size() - kJson.size(), kJson.size(), kJson) != 0) continue;
    std::string id = name.substr(0, name.size() - kJson.size());
    // Only a .json file whose name is a valid crash id and that has a matching .dmp beside it
    // counts as pending.
    if (IsCrashId(id) && std::filesystem::exists(entry.path().parent_path() / (id + ".dmp"), error)) ids.push_back(id);
  }
  int32_t sent = 0;
  // Ids are gathered before any are sent because SendDump deletes files, so the directory is never
  // changed while it is being walked.
  for (const std::string& id : ids) {
    char jsonPath[kCrashReportPathSize];
    if (!CrashReport_BuildFilename(id.c_str(), ".json", jsonPath, sizeof jsonPath)) continue;
    // Each report goes out under its own recorded session; a list without one is sent with an
    // empty session.
    if (CrashReport_SendDump(id.c_str(), SessionOfList(jsonPath).c_str())) sent++;
  }
  return sent;
}

bool CrashReport_RunReporter() {
  char crashId[kSwitchValueSize];
  char session[kSwitchValueSize] = "";
  // Without a crash id there is nothing to report; the session switch is optional and stays empty
  // when missing.
  if (!CommandLine_GetFieldByName(nullptr, kSwitchCrashId, crashId, sizeof crashId) || crashId[0] == 0) return false;
  CommandLine_GetFieldByName(nullptr, kSwitchCrashSession, session, sizeof session);
  bool send = CommandLine_IsFieldSet(nullptr, kSwitchCrashAutoSend) ||
              NativeWindow_MessageBox(nullptr, "Crash_Message", "Crash_Title", 4148) == kNativeMessageBoxResultYes;
  // Declining deletes both files, and because DeleteDump always returns true, the run still counts
  // as a success.
  if (!send) return CrashReport_DeleteDump(crashId);
  bool sent = CrashReport_SendDump(crashId, session);
  // The network that just carried this report may carry the ones an earlier run had to keep.
  if (sent) CrashReport_SendPendingDumps();
  return sent;
}

bool CrashReport_SetLaunchHook(CrashReportLaunchFunction function) {
  // The store is atomic, so a test can install the hook while crash callbacks may read it.
  g_launchHook.store(function);
  return true;
}

bool CrashReport_HoldLockForTest(bool hold) {
  if (hold) {
    // Only the thread that locked may unlock, since std::mutex requires it; while the lock is
    // held, every crash callback skips its report.
    g_reportLock.lock();
  } else {
    g_reportLock.unlock();
  }
  return true;
}
