// Process-wide debug state: the flag word, aborts and the exit code, and the log with its
// file naming rules, verbose list, hex and bit dumps. Start-up and shut-down of the core live here too.
//
// Log lines: every line is assembled in full (stamp, prefix, indent, text, line feed) and then
// reaches the console and the log file in one write each, under the log lock, so lines of
// different threads never interleave and a reader never sees half a line.
#include "core/core.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/cmdline.h"
#include "core/core-class.h"
#include "core/executable.h"
#include "core/file.h"
#include "core/linux/critsection.h"
#include "core/linux/platform-paths.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "core/time.h"

namespace {

constexpr const char* kRevision = "0.53";
// The abort text, including its location suffix and line feed, must fit in this many bytes; only
// the message part is cut to make it fit.
constexpr int32_t kAbortBufferSize = 320;
// Room for each information value of the running executable in the start banner.
constexpr int32_t kExecutableBannerValueSize = 120;
constexpr int32_t kPrefixBufferSize = 320;
// Indents are capped at kMaxIndent / 4 levels of four spaces each, so an indent of 50 still gives
// 40 * 4 = 160 spaces.
constexpr int32_t kMaxIndent = 160;
constexpr int32_t kPathSize = 1024;
// With 10 attempts and a sleep only between them, a log file that never opens costs up to 9 * 100
// ms = 900 ms for one line.
constexpr int32_t kLogOpenAttempts = 10;
constexpr int32_t kLogOpenRetrySleepMs = 100;
// Verbose patterns keep at most 39 characters; longer items from the "verbose" switch are cut
// before matching.
constexpr int32_t kVerbosePatternSize = 40;
// Size of the buffer the "verbose" switch value is read into at start-up.
constexpr int32_t kVerboseValueSize = 240;
constexpr int32_t kDesktopSpecialPath = 7;

// Indexed directly by log level, so its order must match the level constants, with ERROR at
// kLogLevelError and DEBUG at kLogLevelDebug.
const char* const Log_LevelStringTable[] = {"ERROR", "WARNING", "INFO", "DEBUG"};

// Identity of the running process, filled in by Debug_Init and refreshed by Debug_Fork in a child;
// whether it exists is what Debug_IsInitialized and Debug_Flags test.
struct CoreState {
  uint32_t mainThreadId = 0;
  uint32_t processId = 0;
  std::string version;
};

// One item of the verbose list; an item without a leading number keeps level 1, and a leading '!'
// makes every name it matches report no level.
struct VerboseEntry {
  std::string pattern;
  bool disabled = false;
  int32_t level = 1;
};

// Everything the log writes through, changed only under the log lock except during the
// single-threaded shut-down in Debug_Remove.
struct LogState {
  SharedMutex lock = nullptr;
  // Starts at -1 so that the first RefreshStamp always formats a stamp.
  double lastStampTime = -1;
  std::string stamp;
  // Null means lines go to the standard output handle fetched on each write.
  void* console = nullptr;
  std::string fileName;
  // Text from the "debugfileid" switch, inserted into every derived file name after the per-day
  // date.
  std::string fileId;
  // The last file a line went to; a change of target also changes the console title.
  std::string openFileName;
  std::vector<VerboseEntry> verboseList;
  // Open log files by path: per-thread files and error copies stay open side by side, and a file
  // this run has already started is never truncated again when a line returns to it.
  std::map<std::string, int> openFiles;
  // Every file this run has written to: one that is opened again is appended to, never truncated.
  std::set<std::string> startedFiles;
  // Open attempts for the next line's file; dropped to 1 after a failed open or write, and
  // restored to kLogOpenAttempts after a successful write.
  int32_t maxRetry = kLogOpenAttempts;
};

// Flags, exit code and overrides are plain values written during start-up.
std::atomic<uint32_t> g_flags{0};
// Returned by Debug_Remove, which sets it to 137 only when memory is still in use and nothing else
// has set a code.
std::atomic<int32_t> g_exitCode{0};
// Until Debug_Init sets it, every level prints.
std::atomic<int32_t> g_level{kLogLevelDebug};
std::unique_ptr<CoreState> g_core;
std::unique_ptr<LogState> g_log;

// A flags override replaces the flag word in Debug_Flags even before Debug_Init; a log override
// receives every line in place of all other sinks.
std::atomic<DebugFlagsOverrideFunction> g_flagsOverride{nullptr};
std::atomic<DebugLogOverrideFunction> g_logOverride{nullptr};
std::atomic<DebugAbortOverrideFunction> g_abortOverride{nullptr};
std::atomic<DebugPrintFunction> g_printCallback{nullptr};

// Set while this thread holds the log lock, so an abort raised while a line is being written
// (a misused format, say) does not wait on a lock its own thread holds.
thread_local bool t_holdsLogLock = false;

// Both the core and the log must exist; between Debug_Init's two allocations and after
// Debug_Remove, lines are dropped.
bool Log_Exists() { return g_core != nullptr && g_log != nullptr; }

// Takes the log lock for one scope unless the caller says it already holds it or this thread holds
// it, so nested log calls do not lock again; the destructor releases only a lock it took.
class LogLockScope {
 public:
  explicit LogLockScope(bool alreadyLocked) {
    // Also skips locking before Debug_Init creates the lock and after Debug_Remove deletes it.
    if (alreadyLocked || t_holdsLogLock || g_log == nullptr || g_log->lock == nullptr) return;
    SharedMutex_Lock(g_log->lock);
    t_holdsLogLock = true;
    taken_ = true;
  }
  ~LogLockScope() {
    if (!taken_) return;
    t_holdsLogLock = false;
    SharedMutex_Unlock(g_log->lock);
  }
  LogLockScope(const LogLockScope&) = delete;
  LogLockScope& operator=(const LogLockScope&) = delete;

 private:
  bool taken_ = false;
};

std::string FormatToString(const char* format, va_list arguments) {
  std::string text;
  String_VPrintToString(&text, format, arguments);
  return text;
}

// Writes all bytes, retrying short writes and interruptions.
bool WriteAll(int descriptor, const char* text, size_t length) {
  // Short writes resume where they stopped: if 100 of 300 bytes are written, the next write starts
  // at byte 100 with 200 left.
  while (length > 0) {
    ssize_t done = write(descriptor, text, length);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text += done;
    length -= static_cast<size_t>(done);
  }
  return true;
}

// Formats the stamp only when the encoded local time has changed since the last line; callers hold
// the log lock, since this writes shared state.
void RefreshStamp() {
  double now = Time_GetCurrentEncodedLocal(nullptr);
  if (now == g_log->lastStampTime && !g_log->stamp.empty()) return;
  char text[80];
  Time_EncodedString(kTimeStringDateTime, text, sizeof(text), now);
  g_log->stamp.assign(text);
  // The trailing space separates the stamp from the line it is put in front of.
  g_log->stamp.push_back(' ');
  g_log->lastStampTime = now;
}

// The file a line of the calling thread goes to.
std::string DebugLogFilePath(bool errorCopy) {
  uint32_t flags = Debug_Flags();
  const std::string& configured = g_log->fileName;
  // An error copy ignores every naming rule below: "/var/log/app.log" becomes
  // "/var/log/app.log.err".
  if (errorCopy && (flags & kDebugFlagErrorCopy) != 0) return configured + ".err";

  std::string_view name(configured);
  size_t lastSlash = name.find_last_of('/');
  size_t dot = name.find_last_of('.');
  std::string base;
  std::string extension;
  // Only a dot after the last slash starts an extension, so "/a.b/log" has none and gets ".log";
  // "/var/log/app.log" splits into "/var/log/app" and ".log".
  if (dot != std::string_view::npos && (lastSlash == std::string_view::npos || dot > lastSlash)) {
    base.assign(name.substr(0, dot));
    extension.assign(name.substr(dot));
  } else {
    base.assign(name);
    extension = ".log";
  }
  if ((flags & kDebugFlagPerDay) != 0) {
    char date[40];
    Time_EncodedString(kTimeStringDate, date, sizeof(date), Time_GetCurrentEncodedLocal(nullptr));
    // Slashes in the date become dots so the date cannot add directory levels to the name.
    String_ReplaceChar('/', '.', date);
    base += ".";
    base += date;
  }
  if (!g_log->fileId.empty()) {
    base += ".";
    base += g_log->fileId;
  }
  char part[40];
  if ((flags & kDebugFlagPerProcess) != 0) {
    String_Print(part, sizeof(part), ".P%u", g_core->processId);
    base += part;
  }
  uint32_t threadId = Platform_ThreadGetCurrentId();
  // The main thread keeps the file without a thread suffix; with per-thread, per-process and a
  // file id "x", a worker line goes to "app.x.P<pid>.T<tid>.log".
  if ((flags & kDebugFlagPerThread) != 0 && threadId != g_core->mainThreadId) {
    String_Print(part, sizeof(part), ".T%u", threadId);
    base += part;
  }
  return base + extension;
}

// startedFiles is left alone, so a file closed here is appended to, not truncated, when it is
// opened again in this run.
void CloseLogFiles() {
  for (auto& [path, descriptor] : g_log->openFiles) {
    if (descriptor >= 0) close(descriptor);
  }
  g_log->openFiles.clear();
  g_log->openFileName.clear();
}

int OpenLogFile(const std::string& path, bool append) {
  // O_CLOEXEC keeps the descriptors out of programs started through exec.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int attempts = g_log->maxRetry;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) Platform_SleepMS(kLogOpenRetrySleepMs);
    int descriptor = open(path.c_str(), flags, 0666);
    if (descriptor >= 0) {
      // Later lines of this run add to the file instead of truncating what it already holds.
      if (!append) {
        close(descriptor);
        descriptor = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        // A failed reopen uses up an attempt and the loop tries the truncating open again; nothing
        // has been written yet, so nothing is lost.
        if (descriptor < 0) continue;
      }
      return descriptor;
    }
  }
  return -1;
}

// Splits the "verbose" value at commas into entries in list order: "!Net,3Web*,Db" gives Net
// disabled at level 1, Web* at level 3 and Db at level 1.
void VerboseList_Parse(const char* value) {
  std::string_view list(value);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    // The last item has no comma after it; the rest of the list becomes empty and the loop ends.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    VerboseEntry entry;
    if (!item.empty() && item.front() == '!') {
      entry.disabled = true;
      item.remove_prefix(1);
    }
    if (!item.empty() && item.front() >= '0' && item.front() <= '9') {
      // The whole number is skipped, also a hexadecimal one, so "0x10Web" names "Web".
      std::string number(item);
      char* end = nullptr;
      // strtol with base 0 reads decimal, "0x" hexadecimal or leading-zero octal, and end marks
      // where the name begins.
      entry.level = static_cast<int32_t>(strtol(number.c_str(), &end, 0));
      item.remove_prefix(static_cast<size_t>(end - number.c_str()));
    }
    entry.pattern.assign(item.substr(0, kVerbosePatternSize - 1));
    g_log->verboseList.push_back(std::move(entry));
  }
}

// The log name and "debugdir" may hold macros ({UserAppData}, {Env:...}).
bool ExpandLogPath(char* text, int32_t size) { return String_Expand(text, size, nullptr, nullptr); }

// The start banner, written at start-up and again in a forked child.
void Debug_Enter(const char* commandLine) {
  // Level -1 is outside the level range, so banner lines carry no "DEBUG - " style prefix and show
  // whatever the level setting is.
  Log_PrintInt(-1, __FILE__, __LINE__, 0, "Log Level: %s", Log_TranslateLevel(g_level.load()));
  if (!g_core->version.empty()) Log_PrintInt(-1, __FILE__, __LINE__, 0, "Version: %s", g_core->version.c_str());
  char fileVersion[kExecutableBannerValueSize];
  if (Executable_GetFileVersion(nullptr, fileVersion, sizeof(fileVersion)) && fileVersion[0] != 0)
    Log_PrintInt(-1, __FILE__, __LINE__, 0, "File Version: %s", fileVersion);
  char productName[kExecutableBannerValueSize];
  char productVersion[kExecutableBannerValueSize];
  // The product name is read in any case but printed only next to a non-empty product version.
  Executable_GetProductName(nullptr, productName, sizeof(productName));
  if (Executable_GetProductVersion(nullptr, productVersion, sizeof(productVersion)) && productVersion[0] != 0)
    Log_PrintInt(-1, __FILE__, __LINE__, 0, "Product Version: %s %s", productName, productVersion);
  char company[kExecutableBannerValueSize];
  if (Executable_GetCompanyName(nullptr, company, sizeof(company)) && company[0] != 0)
    Log_PrintInt(-1, __FILE__, __LINE__, 0, "Company: %s", company);
  // Switches may name servers with a user and password ("--demoserver=http://user:pw@host/").
  std::string shown = String_ScrubbedUrls(commandLine != nullptr ? commandLine : "");
  Log_PrintInt(-1, __FILE__, __LINE__, 0, "Command Line: %s", shown.c_str());
}

// One DEBUG line through the generic line function, the text used as its own format.
bool PrintDumpLine(void* user, DebugLineCallback lineFunction, const std::string& line) {
  // The line is handed over as a format string, which is why the hex dump turns every '%' into
  // '.'.
  return lineFunction(user, line.c_str());
}

// A line already through the scrubber, to every sink.
bool WriteScrubbedLine(const char* text, int32_t length, bool errorCopy, bool timeStamp, bool locked);

}  // namespace

// ---- Flags and identity -------------------------------------------------------------------

uint32_t Debug_Flags() {
  // An installed override wins even before Debug_Init; otherwise the word reads as 0 until the
  // core exists.
  DebugFlagsOverrideFunction override = g_flagsOverride.load();
  if (override != nullptr) return override();
  return g_core != nullptr ? g_flags.load() : 0;
}

bool Debug_SetFlags(uint32_t flags) {
  // Both checks trap through Debug_Abort; Debug_BuildInitFlags always adds the append bit
  // alongside these switches, so flags built there pass.
  if ((flags & kDebugFlagPerThread) != 0 && (flags & kDebugFlagAppend) == 0)
    Debug_Abort("Threaded logging requires append to be on");
  if ((flags & kDebugFlagPerProcess) != 0 && (flags & kDebugFlagAppend) == 0)
    Debug_Abort("Process logging requires append to be on");
  g_flags = flags;
  // With an override installed, the memory layer follows the override's word instead, which
  // Debug_FlagsOverride passed on.
  if (g_flagsOverride.load() == nullptr) Memory_SetFlags(flags);
  return true;
}

int32_t Debug_ExitCode() { return g_exitCode.load(); }
bool Debug_SetExitCode(int32_t code) {
  g_exitCode = code;
  return true;
}
uint32_t Debug_MainThreadId() { return g_core != nullptr ? g_core->mainThreadId : 0; }
uint32_t Debug_ProcessId() { return g_core != nullptr ? g_core->processId : 0; }
bool Debug_GetRevision(char* out, int32_t size) {
  Debug_CheckPointer(out);
  String_CopyLength(out, kRevision, size);
  return true;
}
bool Debug_IsBigEndian() { return false; }
bool Debug_IsInitialized() { return g_core != nullptr; }

bool Debug_FlagsOverride(DebugFlagsOverrideFunction function) {
  g_flagsOverride = function;
  // The memory layer takes the new override's word at once, or the stored word again when the
  // override is removed.
  Memory_SetFlags(function != nullptr ? function() : g_flags.load());
  return true;
}
bool Debug_LogOverride(DebugLogOverrideFunction function) {
  g_logOverride = function;
  return true;
}
bool Debug_AbortOverride(DebugAbortOverrideFunction function) {
  g_abortOverride = function;
  return true;
}
bool Debug_ConsoleControlOverride(DebugConsoleControlFunction function) {
  Platform_SetConsoleControlOverride(function);
  return true;
}
bool Debug_PrintCallback(DebugPrintFunction function) {
  g_printCallback = function;
  return true;
}

// ---- Aborts -------------------------------------------------------------------------------

void Debug_AbortInt(const char* file, int32_t line, const char* format, ...) {
  char suffix[kAbortBufferSize];
  // The suffix is built first so its length can be reserved: " (core.cpp/42)\n" is 15 bytes,
  // "ABORT - " is 8, leaving 297 bytes of room for the message.
  int32_t suffixLength = String_Print(suffix, sizeof(suffix), " (%s/%d)\n", file != nullptr ? file : "", line);
  // The location and the line feed always survive: a long message is cut instead.
  char text[kAbortBufferSize];
  int32_t length = String_CopyLength(text, "ABORT - ", sizeof(text));
  int32_t room = kAbortBufferSize - suffixLength - length;
  if (room > 1 && format != nullptr) {
    va_list arguments;
    va_start(arguments, format);
    std::string message = FormatToString(format, arguments);
    va_end(arguments);
    length += String_CopyLengthSafe(text + length, room, message.c_str(), static_cast<int32_t>(message.size()));
  }
  String_CopyLength(text + length, suffix, kAbortBufferSize - length);
  // The length is measured from the finished text, whatever the copy functions returned.
  length = static_cast<int32_t>(strlen(text));

  // Written with the error copy and a stamp; if this thread already holds the log lock,
  // LogLockScope skips it, so the line is written without waiting.
  if (Log_Exists()) Log_WriteString(text, length, true, true, false);
  DebugAbortOverrideFunction override = g_abortOverride.load();
  // The override sees the finished text after it was logged; if it returns, the process still
  // traps.
  if (override != nullptr) override(file, line, text);
  __builtin_trap();
}

// ---- Start and stop -----------------------------------------------------------------------

bool Debug_BuildInitFlags(uint32_t* flags, const char* commandLine) {
  // Builds the flag word from the platform's stored flags and the command line: "--debug=info
  // --perthread" sets the level to INFO and the word to PerThread, Append and LogFile.
  Debug_CheckPointer(flags);
  const char* text = commandLine != nullptr ? commandLine : "";
  uint32_t word = 0;
  bool logging = Platform_GetDebugFlagsFromKey(&word);

  char value[32];
  if (CommandLine_GetFieldByName(text, "debug", value, sizeof(value)) && value[0] != 0) {
    String_Upper(value);
    Log_SetLevel(Log_TranslateLevelString(value));
    logging = true;
  } else {
    // A bare "debug" switch, or flags found by Platform_GetDebugFlagsFromKey, turns the log file
    // on without changing the level.
    logging = logging || CommandLine_IsFieldSet(text, "debug");
  }
  if (CommandLine_IsFieldSet(text, "debugfile")) {
    word |= kDebugFlagDesktopFile;
    logging = true;
  }
  if (CommandLine_IsFieldSet(text, "perday")) {
    word |= kDebugFlagPerDay | kDebugFlagAppend;
    logging = true;
  }
  if (CommandLine_IsFieldSet(text, "perthread")) {
    word |= kDebugFlagPerThread | kDebugFlagAppend;
    logging = true;
  }
  if (CommandLine_IsFieldSet(text, "perprocess")) {
    // "perprocess" turns the log file on by itself, whether or not another switch asked for
    // logging.
    word |= kDebugFlagPerProcess | kDebugFlagAppend | kDebugFlagLogFile;
  } else if (logging) {
    word |= kDebugFlagLogFile;
  }
  struct SwitchBit {
    const char* name;
    uint32_t bit;
  };
  constexpr SwitchBit kSwitchBits[] = {
      {"cmdline", kDebugFlagCommandLine}, {"window", kDebugFlagConsole},
      {"commit", kDebugFlagCommit},       {"append", kDebugFlagAppend},
      {"externalprint", kDebugFlagExternalPrint}, {"memorytracking", kDebugFlagMemoryTracking},
  };
  for (const SwitchBit& entry : kSwitchBits) {
    if (CommandLine_IsFieldSet(text, entry.name)) word |= entry.bit;
  }
  // "memorycrt" and "memorytracking" exclude each other; tracking is kept and the plain back end
  // is refused.
  if (CommandLine_IsFieldSet(text, "memorycrt")) {
    if ((word & kDebugFlagMemoryTracking) != 0)
      Log_Error("%s is not compatible with %s", "memorycrt", "memorytracking");
    else
      word |= kDebugFlagMemoryCrt;
  }
  if (CommandLine_IsFieldSet(text, "memorytest")) word |= kDebugFlagMemoryTest;
  if (CommandLine_IsFieldSet(text, "memoryreport")) word |= kDebugFlagMemoryReport;
  *flags = word;
  return true;
}

bool Debug_Init(const char* logName, const char* version, uint32_t flags) {
  // The memory layer starts before anything else is allocated; g_core must exist before
  // Debug_SetFlags, or Debug_Flags would still read 0.
  Debug_AssertText(g_core == nullptr, "GlobalCore == NULL", "Core already initialized");
  Memory_Init(flags);
  g_core = std::make_unique<CoreState>();
  g_core->mainThreadId = Platform_ThreadGetCurrentId();
  g_core->processId = static_cast<uint32_t>(getpid());
  if (version != nullptr) g_core->version = version;
  Debug_SetFlags(flags);

  const char* commandLine = nullptr;
  if (!CommandLine_Get(&commandLine) || commandLine == nullptr) commandLine = "";

  char name[kPathSize];
  String_CopyLength(name, logName != nullptr ? logName : "", sizeof(name));
  ExpandLogPath(name, sizeof(name));

  char directory[kPathSize] = "";
  // A name starting with a slash, a backslash or a drive letter keeps its own directory; otherwise
  // the directory comes from the desktop flag, then the "debugdir" switch, then the module's log
  // directory.
  if (name[0] == '/' || name[0] == '\\' || (name[0] != 0 && name[1] == ':')) {
    Path_ParseDirectory(name, directory, sizeof(directory));
  } else if ((flags & kDebugFlagDesktopFile) != 0) {
    Platform_GetSpecialPath(kDesktopSpecialPath, directory, sizeof(directory));
  } else if (!CommandLine_GetFieldByName(commandLine, "debugdir", directory, sizeof(directory)) ||
             !ExpandLogPath(directory, sizeof(directory)) || directory[0] == 0) {
    Platform_GetModuleLogDirectory(nullptr, directory, sizeof(directory));
  }
  if (directory[0] != 0) {
    // Strips the "\\?\UNC\" (8 characters) or "\\?\" (4 characters) prefix before the slashes are
    // fixed.
    if (String_CompareBeginningWithoutCase(directory, "\\\\?\\UNC\\"))
      String_ShiftLeft(directory, 8);
    else if (String_CompareBeginningWithoutCase(directory, "\\\\?\\"))
      String_ShiftLeft(directory, 4);
    Path_FixSlash(directory, sizeof(directory), true);
  }
  const char* fileNamePart = nullptr;
  Path_ParseFilenamePtr(name, &fileNamePart);
  std::string logFile(directory);
  // Only the file name part of logName is kept, joined to the directory chosen above; an empty one
  // becomes "debug.log".
  logFile += (fileNamePart != nullptr && fileNamePart[0] != 0) ? fileNamePart : "debug.log";

  Debug_AssertText(g_log == nullptr, "GlobalLog == NULL", "Log already initialized");
  g_log = std::make_unique<LogState>();
  // When the masked flag bits equal the console flag alone, the level starts at INFO; every other
  // combination starts at DEBUG.
  Log_SetLevel((flags & 0x3) == kDebugFlagConsole ? kLogLevelInfo : kLogLevelDebug);
  char fileId[kPathSize];
  if (CommandLine_GetFieldByName(commandLine, "debugfileid", fileId, sizeof(fileId))) g_log->fileId = fileId;
  // The lock must exist before Log_SetFilename, which takes it.
  SharedMutex_Create(&g_log->lock);
  Log_SetFilename(logFile.c_str());

  // The verbose list is read only when some sink is on; otherwise it stays empty.
  if (Log_IsEnabled()) {
    char verbose[kVerboseValueSize];
    if (CommandLine_GetFieldByName(commandLine, "verbose", verbose, sizeof(verbose))) VerboseList_Parse(verbose);
  }

  Debug_Enter(commandLine);

  // These start after the banner and are removed in reverse order at the start of Debug_Remove.
  Time_Init();
  Class_Init();
  Callback_Init();
  srand(static_cast<unsigned>(time(nullptr)));
  return true;
}

int32_t Debug_Remove() {
  Debug_CheckPointer(g_core.get());
  Callback_Remove();
  Class_Remove();
  Time_Remove();
  // The lock came from the memory layer, so it goes before the leak count; the shut-down is
  // single-threaded from here on and the last lines are written without it.
  if (g_log != nullptr) {
    g_log->verboseList.clear();
    if (g_log->lock != nullptr) SharedMutex_Delete(&g_log->lock);
  }
  Executable_Shutdown();
  bool nothingLeaked = Memory_Remove();
  // A leak turns a zero exit code into 137; a code set earlier is kept.
  if (!nothingLeaked && g_exitCode.load() == 0) g_exitCode = 137;
  if (g_log != nullptr) {
    // Files close only after Memory_Remove, so its report of what is left still reaches the log.
    CloseLogFiles();
    g_log.reset();
  }
  g_core.reset();
  return g_exitCode.load();
}

bool Log_Fork(const char* commandLine) {
  // In a forked child the parent's descriptors are closed so the next line opens files named with
  // the child's own "debugfileid"; startedFiles is kept, so those files are appended to.
  if (g_log == nullptr) return true;
  LogLockScope lock(false);
  CloseLogFiles();
  char fileId[kPathSize];
  if (CommandLine_GetFieldByName(commandLine != nullptr ? commandLine : "", "debugfileid", fileId, sizeof(fileId)))
    g_log->fileId = fileId;
  else
    g_log->fileId.clear();
  return true;
}

bool Debug_Fork(const char* commandLine) {
  if (g_core == nullptr) return true;
  uint32_t processId = static_cast<uint32_t>(getpid());
  // The same process id means this is not a child, or the child was already handled, so repeated
  // calls do nothing.
  if (processId == g_core->processId) return true;
  // The thread that called fork becomes the child's main thread for per-thread naming and console
  // output.
  g_core->mainThreadId = Platform_ThreadGetCurrentId();
  g_core->processId = processId;
  // A program that never set its command line has none to remove.
  int32_t argumentCount = 0;
  char** arguments = nullptr;
  Arguments_Get(&argumentCount, &arguments);
  if (arguments != nullptr) CommandLine_Remove();
  CommandLine_Init(commandLine);
  const char* current = nullptr;
  CommandLine_Get(&current);
  Log_Fork(current);
  Debug_Enter(current);
  return true;
}

// ---- Levels -------------------------------------------------------------------------------

bool Log_SetLevel(int32_t level) {
  g_level = level;
  return true;
}
int32_t Log_Level() { return g_level.load(); }

const char* Log_TranslateLevel(int32_t level) {
  // Any level outside the table, such as -1, shows as ERROR.
  if (level < kLogLevelError || level > kLogLevelDebug) return Log_LevelStringTable[kLogLevelError];
  return Log_LevelStringTable[level];
}

int32_t Log_TranslateLevelString(const char* name) {
  Debug_CheckPointer(name);
  for (int32_t level = kLogLevelError; level <= kLogLevelDebug; ++level) {
    if (String_CompareWithoutCase(name, Log_LevelStringTable[level])) return level;
  }
  // An unknown name falls back to ERROR.
  return kLogLevelError;
}

bool Log_IsEnabled() {
  return Log_Exists() && (Debug_Flags() & (kDebugFlagConsole | kDebugFlagLogFile | kDebugFlagExternalPrint)) != 0;
}

// ---- Writing ------------------------------------------------------------------------------

bool Log_PrintInt(int32_t level, const char* file, int32_t line, int32_t indent, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Log_VPrintInt(level, file, line, indent, true, format, arguments);
  va_end(arguments);
  return true;
}

// The file and line arguments are accepted but not used.
bool Log_VPrintInt(int32_t level, const char*, int32_t, int32_t indent, bool timeStamp, const char* format,
                   va_list arguments) {
  if (!Log_IsEnabled()) return true;
  Debug_CheckPointer(format);
  std::string text;
  text.reserve(128);
  // Only levels in the table get a "LEVEL - " prefix; -1 and other out-of-range values print the
  // bare text.
  if (level >= kLogLevelError && level <= kLogLevelDebug) {
    text += Log_LevelStringTable[level];
    text += " - ";
  }
  // Each indent level is four spaces: indent 2 gives 8 spaces.
  if (indent > 0) text.append(static_cast<size_t>(std::min(indent, kMaxIndent / 4) * 4), ' ');
  String_VPrintToString(&text, format, arguments);
  text += '\n';
  // Scrubbed before the lock is taken: other threads' lines need not wait for this one's URLs.
  if (String_MayHoldCredentials(text)) text = String_ScrubbedUrls(text);
  LogLockScope lock(false);
  // Passes locked as true because the scope above holds the lock, or skipped it because this
  // thread already holds it.
  WriteScrubbedLine(text.data(), static_cast<int32_t>(text.size()), false, timeStamp, true);
  return true;
}

bool Log_PrintString(const char* text) {
  Debug_CheckPointer(text);
  // Only a zero flag word is tested here, not Log_IsEnabled; WriteScrubbedLine still drops the
  // line when the log does not exist and no override is set.
  if (Debug_Flags() == 0) return true;
  std::string line(text);
  line += '\n';
  Log_WriteString(line.data(), static_cast<int32_t>(line.size()), false, true, false);
  return true;
}

bool Log_PrintFormat(const char* format, ...) {
  if (!Log_IsEnabled()) return true;
  va_list arguments;
  va_start(arguments, format);
  std::string line = FormatToString(format, arguments);
  va_end(arguments);
  line += '\n';
  // Lines printed this way carry no stamp and no level prefix.
  Log_WriteString(line.data(), static_cast<int32_t>(line.size()), false, false, false);
  return true;
}

// Every line leaves through here: the console, the log file and its error copy, the external
// print sink and a host's log override. A line that names a URL or an authorization goes through
// the scrubber first, so no module or workflow can write a URL's user information or credential
// parameters, whatever its author forgot.
bool Log_WriteString(const char* text, int32_t length, bool errorCopy, bool timeStamp, bool locked) {
  // A null text is ignored, and a negative length means the text ends at its NUL.
  if (text == nullptr) return true;
  if (length < 0) length = static_cast<int32_t>(strlen(text));
  std::string_view line(text, static_cast<size_t>(length));
  // Most lines hold no URL or authorization and go out without a copy.
  if (!String_MayHoldCredentials(line)) return WriteScrubbedLine(text, length, errorCopy, timeStamp, locked);
  std::string scrubbed = String_ScrubbedUrls(line);
  return WriteScrubbedLine(scrubbed.data(), static_cast<int32_t>(scrubbed.size()), errorCopy, timeStamp, locked);
}

namespace {

bool WriteScrubbedLine(const char* text, int32_t length, bool errorCopy, bool timeStamp, bool locked) {
  DebugLogOverrideFunction override = g_logOverride.load();
  if (override != nullptr) {
    // The override gets the line without a stamp, and no console, file or print sink sees it.
    override(text, length);
    return true;
  }
  if (!Log_Exists()) return true;
  LogLockScope lock(locked);
  // The external print sink gets the text as given; only console and file carry the stamp.
  DebugPrintFunction printCallback = g_printCallback.load();
  // The print callback runs under the log lock, so its calls are ordered like the file lines.
  if (printCallback != nullptr) printCallback(text, length);
  std::string_view piece(text, static_cast<size_t>(length));
  std::string stamped;
  if (timeStamp) {
    RefreshStamp();
    stamped.reserve(g_log->stamp.size() + piece.size());
    stamped += g_log->stamp;
    stamped += piece;
    piece = stamped;
  }
  uint32_t flags = Debug_Flags();
  if ((flags & kDebugFlagConsole) != 0) Log_WriteConsole(piece.data(), static_cast<int32_t>(piece.size()));
  // An abort line goes to the log itself and, with error copies on, to the ".err" copy as well.
  if ((flags & kDebugFlagLogFile) != 0) Log_WriteFile(piece.data(), static_cast<int32_t>(piece.size()), false);
  if (errorCopy && (flags & kDebugFlagErrorCopy) != 0)
    Log_WriteFile(piece.data(), static_cast<int32_t>(piece.size()), true);
  return true;
}

}  // namespace

bool Log_WriteCallback(void*, const char* text, int32_t length, int32_t* written) {
  // Reports the whole length as written, whatever the sinks did with it.
  if (written != nullptr) *written = length < 0 ? static_cast<int32_t>(strlen(text)) : length;
  // Passes locked, so this path takes no log lock of its own.
  return Log_WriteString(text, length, false, false, true);
}

bool Log_WriteConsole(const char* text, int32_t length) {
  if (!Log_Exists()) return true;
  // With per-thread logging, only the main thread writes to the console; other threads' lines
  // reach only their files.
  if ((Debug_Flags() & kDebugFlagPerThread) != 0 && Platform_ThreadGetCurrentId() != g_core->mainThreadId)
    return true;
  void* console = g_log->console != nullptr ? g_log->console : Platform_GetStdHandle(1);
  int32_t written = 0;
  Platform_WriteStd(console, text, length, &written);
  fflush(static_cast<FILE*>(console));
  return true;
}

bool Log_WriteFile(const char* text, int32_t length, bool errorCopy) {
  if (!Log_Exists()) return true;
  uint32_t flags = Debug_Flags();
  bool toErrorCopy = errorCopy && (flags & kDebugFlagErrorCopy) != 0;
  if (!toErrorCopy && (flags & kDebugFlagLogFile) == 0) return true;
  std::string target = DebugLogFilePath(toErrorCopy);

  // The console title follows the file currently written to; names differing only in case count as
  // the same.
  if (!String_CompareWithoutCase(target.c_str(), g_log->openFileName.c_str())) {
    g_log->openFileName = target;
    Platform_SetConsoleTitle(target.c_str());
  }
  auto found = g_log->openFiles.find(target);
  int descriptor = found != g_log->openFiles.end() ? found->second : -1;
  if (descriptor < 0) {
    // A file is truncated only on its first open in this run, when it is not an error copy and the
    // append flag is off.
    bool append = toErrorCopy || (flags & kDebugFlagAppend) != 0 || g_log->startedFiles.count(target) != 0;
    descriptor = OpenLogFile(target, append);
    if (descriptor < 0) {
      // The text is dropped; until a write succeeds again each line tries only once.
      g_log->maxRetry = 1;
      return true;
    }
    g_log->openFiles[target] = descriptor;
    g_log->startedFiles.insert(target);
  }
  if (WriteAll(descriptor, text, static_cast<size_t>(length))) {
    g_log->maxRetry = kLogOpenAttempts;
  } else {
    g_log->maxRetry = 1;
  }
  // Every error-copy line is forced to disk, and with the commit flag every line is.
  if ((flags & kDebugFlagCommit) != 0 || toErrorCopy) fsync(descriptor);
  return true;
}

bool Log_GetTargetFilename(bool errorCopy, char* out, int32_t size) {
  Debug_CheckPointer(out);
  if (size > 0) out[0] = 0;
  if (!Log_Exists()) return false;
  LogLockScope lock(false);
  std::string target = DebugLogFilePath(errorCopy && (Debug_Flags() & kDebugFlagErrorCopy) != 0);
  // Returns false when the name did not fit in out and was cut.
  return String_CopyLength(out, target.c_str(), size) == static_cast<int32_t>(target.size());
}

bool Debug_GenericPrintCallback(void*, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Log_VPrintInt(kLogLevelDebug, __FILE__, __LINE__, 0, true, format, arguments);
  va_end(arguments);
  return true;
}

// ---- Dumps --------------------------------------------------------------------------------

bool Log_PrintBinary(bool showText, const void* data, int32_t size) {
  return Log_PrintBinaryInt(nullptr, Debug_GenericPrintCallback, showText, 0, data, size);
}

// Prints 16 bytes per line, aligned to the offset: with startOffset 0x13 and 5 bytes, the header
// is "00000010: ", three slots stay blank, and 5 bytes fill the slots 0x13 to 0x17.
bool Log_PrintBinaryInt(void* user, DebugLineCallback lineFunction, bool showText, int64_t startOffset,
                        const void* data, int32_t size) {
  if (lineFunction == nullptr) return false;
  if (data == nullptr || size <= 0) return true;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  int64_t offset = startOffset;
  int32_t index = 0;
  std::string line;
  while (index < size) {
    int64_t lineStart = offset - (offset % 16);
    int32_t skipped = static_cast<int32_t>(offset - lineStart);
    // The first line takes only up to the next 16-byte boundary; every later line starts aligned
    // and takes up to 16 bytes.
    int32_t count = std::min(16 - skipped, size - index);
    char header[24];
    String_Print(header, sizeof(header), "%08X: ", static_cast<uint32_t>(lineStart));
    line.assign(header);
    line.append(static_cast<size_t>(skipped) * 3, ' ');
    for (int32_t i = 0; i < count; ++i) {
      char hex[3];
      String_ConvertToHex(bytes + index + i, 1, false, hex, sizeof(hex));
      line += hex;
      line += ' ';
    }
    if (showText) {
      // Pads missing hex slots so the text column starts at the same place on every line.
      line.append(static_cast<size_t>(16 - skipped - count) * 3, ' ');
      line += "[ ";
      line.append(static_cast<size_t>(skipped), ' ');
      for (int32_t i = 0; i < count; ++i) {
        uint8_t c = bytes[index + i];
        // Control bytes, bytes above 0x7E and '%' print as '.'; a '%' would be read as a
        // conversion by the line function.
        line += (c < 0x20 || c > 0x7E || c == '%') ? '.' : static_cast<char>(c);
      }
      line.append(static_cast<size_t>(16 - skipped - count), ' ');
      line += " ]";
    }
    PrintDumpLine(user, lineFunction, line);
    index += count;
    offset += count;
  }
  return true;
}

bool Log_PrintBits(uint32_t value, int32_t bitCount) {
  return Log_PrintBitsInt(nullptr, Debug_GenericPrintCallback, value, bitCount);
}

bool Log_PrintBitsInt(void* user, DebugLineCallback lineFunction, uint32_t value, int32_t bitCount) {
  if (lineFunction == nullptr) return false;
  // More than 32 bits is clamped; zero or a negative count prints an empty line.
  if (bitCount > 32) bitCount = 32;
  std::string line;
  // Bits print from the highest down: value 5 with 4 bits gives "0101".
  for (int32_t bit = bitCount - 1; bit >= 0; --bit) line += ((value >> bit) & 1) != 0 ? '1' : '0';
  PrintDumpLine(user, lineFunction, line);
  return true;
}

// ---- File and verbose list ----------------------------------------------------------------

bool Log_SetFilename(const char* path) {
  Debug_CheckPointer(path);
  if (g_logOverride.load() != nullptr || g_log == nullptr) return true;
  LogLockScope lock(false);
  uint32_t flags = Debug_Flags();
  // A console left from an earlier flag word is freed when the console flag is now off.
  if ((flags & kDebugFlagConsole) == 0 && g_log->console != nullptr) {
    Platform_FreeConsole();
    g_log->console = nullptr;
  }
  // The name is kept to at most 1023 characters.
  g_log->fileName.assign(path, strnlen(path, kPathSize - 1));
  // With a zero flag word nothing else happens, and open files stay as they are.
  if (flags == 0) return true;
  if ((flags & kDebugFlagConsole) != 0 && g_log->console == nullptr) {
    Platform_AllocConsole();
    Platform_SetupConsoleControl();
    g_log->console = Platform_GetStdHandle(1);
    Platform_SetConsoleTitle(path);
  }
  if ((flags & kDebugFlagLogFile) == 0) {
    // Without the log file flag every open file is closed, since no further file writes are made.
    CloseLogFiles();
  } else if (path[0] != 0) {
    // A new name starts new files; the old ones are closed.
    CloseLogFiles();
    Path_CreateDirectory(path, true, nullptr);
  }
  return true;
}

bool Log_GetFilename(char* out, int32_t size) {
  Debug_CheckPointer(out);
  if (size > 0) out[0] = 0;
  if (g_log != nullptr) String_CopyLength(out, g_log->fileName.c_str(), size);
  return true;
}

bool Log_GetVerboseLevel(const char* name, int32_t* level) {
  Debug_CheckPointer(name);
  Debug_CheckPointer(level);
  *level = -2;
  // The all-verbose flag gives every name level 8, whatever the list says.
  if ((Debug_Flags() & kDebugFlagAllVerbose) != 0) {
    *level = 8;
    return true;
  }
  if (g_log == nullptr || g_log->verboseList.empty()) return false;
  // Every entry is checked and the last match wins: with "Net*,!NetDebug", NetDebug ends up
  // disabled while NetLink keeps level 1.
  for (const VerboseEntry& entry : g_log->verboseList) {
    if (!String_CompareWildcardWithoutCase(name, entry.pattern.c_str())) continue;
    if (entry.disabled)
      *level = -2;
    else
      *level = entry.level == 0x7FFFFFFF ? 0x7FFFFFFE : entry.level;
  }
  // True only when the final level is 0 or more, so a disabled match or no match gives false.
  return *level >= 0;
}

bool Log_IsVerboseLevel(const char* name, int32_t level) {
  int32_t found = -2;
  // With the entry "3Web", asking for Web at level 2 gives true and at level 4 gives false.
  return Log_GetVerboseLevel(name, &found) && found >= level;
}
