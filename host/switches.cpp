// The host's switch tables and the forwarding of command lines built on them. A table entry
// matches only a name of the same length and bytes: the tables decide what leaves this process,
// so a name that merely looks alike is neither let through nor dropped by accident.
#include "host/switches.h"

#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "core/cmdline.h"
#include "core/core.h"
#include "core/str.h"
#include "core/switches.h"
#include "engine/workflow.h"
#include "skin/switches.h"

namespace {

// The host's own switches that a second instance drops; only ShouldRemoveHostSwitch reads this
// table.
constexpr std::string_view kSwitchFilterTable[] = {
    kSwitchCrashId,   kSwitchElevated,   kSwitchSkinServer,    kSwitchCrashSession,    kSwitchIE,
    kSwitchDevTools,  kSwitchCrashReport, kSwitchCrashAutoSend, kSwitchDisableSecurity, kSwitchSkin,
};

constexpr std::string_view kPassToChildTable[] = {
    kSwitchDebug,      kSwitchPerDay,     kSwitchDebugDir,     kSwitchMemoryTest,   kSwitchDebugFileId,
    kSwitchAppend,     kSwitchCmdLine,    kSwitchDebugFile,    kSwitchPerProcess,   kSwitchMemoryReport,
    kSwitchCommit,     kSwitchVerbose,    kSwitchPerThread,    kSwitchMemoryTracking,
};

// The same names as kPassToChildTable except kSwitchDebugDir and kSwitchDebugFile, so only the
// table order differs otherwise.
constexpr std::string_view kPassToSandboxedChildTable[] = {
    kSwitchDebug,  kSwitchPerDay,      kSwitchPerThread,      kSwitchMemoryReport, kSwitchAppend,  kSwitchCmdLine,
    kSwitchMemoryTest, kSwitchDebugFileId, kSwitchMemoryTracking, kSwitchCommit,   kSwitchVerbose, kSwitchPerProcess,
};

// Listed in kDontPassToChildTable so a restart drops any copy from the old command line, and
// appended again only when kSwitchRestartSelfUpdate asks for it.
constexpr const char kSwitchWorkflowSelfUpdate[] = "wfselfupdate";
// Unlike the two tables above, membership here blocks a switch; every switch not listed passes to
// a restarted host.
constexpr std::string_view kDontPassToChildTable[] = {
    kSwitchDebugFileId,
    kSwitchWorkflowSelfUpdate,
    "wfendpoint",
    "wfworker",
};

// A linear scan, so the order of entries does not matter and duplicates are harmless.
bool InTable(std::span<const std::string_view> table, const char* name) {
  Debug_CheckPointer(name);
  for (std::string_view entry : table) {
    if (entry == name) return true;
  }
  return false;
}

// A switch reaches the running instance only when none of the four floors (core, host, skin,
// workflow) removes it.
bool PassesSecondInstance(const char* name) {
  return !ShouldRemoveCoreSwitch(name) && !ShouldRemoveHostSwitch(name) && !ShouldRemoveSkinSwitch(name) &&
         !ShouldRemoveWorkflowSwitch(name);
}

// The field as written on the command line: a field in double quotes keeps them, so the receiver
// splits it the same way.
std::string_view FieldAsWritten(const char* commandLine, int32_t index) {
  const char* start = nullptr;
  const char* contentStart = nullptr;
  const char* end = nullptr;
  if (!CommandLine_GetFieldPtr(commandLine, index, &start) ||
      !CommandLine_GetFieldBoundary(commandLine, index, nullptr, &contentStart, &end)) {
    return {};
  }
  // When the content begins after the field's start, an opening quote was skipped; stepping end
  // over the closing quote keeps the pair.
  if (start != contentStart && *end == '"') ++end;
  return std::string_view(start, static_cast<size_t>(end - start));
}

void AppendField(std::string* text, std::string_view field) {
  // The blank goes only between fields, so the result never starts with one.
  if (!text->empty()) text->push_back(' ');
  text->append(field);
}

bool PublishText(const std::string& text, char* out, int32_t size) {
  // The text must fit with its terminator: a 10-character text needs size 11, and size 10 gives
  // false with out emptied instead of a cut copy.
  if (static_cast<int64_t>(text.size()) >= size) {
    out[0] = 0;
    return false;
  }
  String_CopyLength(out, text.c_str(), size);
  return true;
}

// A quoted switch value must not end its quotes or carry an escape the receiver would resolve.
bool QuotableValue(std::string_view value) { return value.find_first_of("\"\\\r\n") == std::string_view::npos; }

bool AppendQuotedSwitch(std::string* text, const char* name, const char* value) {
  // A null value is written as empty quotes, so the switch itself still appears.
  if (value == nullptr) value = "";
  if (!QuotableValue(value)) {
    // Only the switch name is logged, never the refused value.
    Log_Error("Crash reporter switch value refused (%s)", name);
    return false;
  }
  AppendField(text, std::string("--") + name + "=\"" + value + "\"");
  return true;
}

}  // namespace

bool ShouldRemoveHostSwitch(const char* name) { return InTable(kSwitchFilterTable, name); }

bool ShouldPassToChild(const char* name, bool sandboxed) {
  return sandboxed ? InTable(kPassToSandboxedChildTable, name) : InTable(kPassToChildTable, name);
}

bool ShouldPassToChildRestart(const char* name) { return !InTable(kDontPassToChildTable, name); }

bool Switches_ForwardCommandLine(const char* commandLine, int32_t rule, uint32_t restartFlags, char* out,
                                 int32_t size) {
  Debug_CheckPointer(out);
  if (size < 1) return false;
  // Cleared first so every later false return, including an unknown rule, leaves out empty.
  out[0] = 0;
  if (rule != kSwitchForwardSecondInstance && rule != kSwitchForwardBrowserChild && rule != kSwitchForwardRestart)
    return false;
  // Decided once for the whole line, since "no-sandbox" may appear anywhere in it.
  const bool sandboxed = !CommandLine_IsFieldSet(commandLine, kSwitchNoSandbox);
  int32_t count = 0;
  CommandLine_GetFieldCount(commandLine, &count);
  std::string text;
  bool elevatedSeen = false;
  // Index 0 is the program path, which never travels.
  for (int32_t index = 1; index < count; ++index) {
    char field[kCommandLineSize];
    char name[kCommandLineSize];
    if (!CommandLine_GetField(commandLine, index, field, sizeof(field))) continue;
    if (!CommandLine_GetFieldName(field, name, sizeof(name))) continue;  // not a switch: never forwarded
    bool passes = false;
    switch (rule) {
      case kSwitchForwardSecondInstance:
        passes = PassesSecondInstance(name);
        break;
      case kSwitchForwardBrowserChild:
        passes = ShouldPassToChild(name, sandboxed);
        break;
      default:
        passes = ShouldPassToChildRestart(name);
        break;
    }
    if (!passes) continue;
    // Remembered so a restart with kSwitchRestartElevated does not add a second "--elevated".
    elevatedSeen |= strcmp(name, kSwitchElevated) == 0;
    // The field is copied from commandLine itself rather than from the parsed field, so its
    // quoting stays as the sender wrote it.
    AppendField(&text, FieldAsWritten(commandLine, index));
  }
  if (rule == kSwitchForwardRestart) {
    if ((restartFlags & kSwitchRestartElevated) != 0 && !elevatedSeen)
      AppendField(&text, std::string("--") + kSwitchElevated);
    if ((restartFlags & kSwitchRestartSelfUpdate) != 0)
      AppendField(&text, std::string("--") + kSwitchDebugFileId + "=selfupdate --" + kSwitchWorkflowSelfUpdate);
  }
  return PublishText(text, out, size);
}

bool Switches_BuildCrashReporterArguments(const SwitchCrashReporterState* state, char* out, int32_t size) {
  Debug_CheckPointer(state);
  Debug_CheckPointer(out);
  if (size < 1) return false;
  out[0] = 0;
  // The id and session follow this switch even when null, as empty quoted values.
  std::string text = std::string("--") + kSwitchCrashReport;
  if (!AppendQuotedSwitch(&text, kSwitchCrashId, state->crashId) ||
      !AppendQuotedSwitch(&text, kSwitchCrashSession, state->crashSession))
    return false;
  if (state->autoSend) AppendField(&text, std::string("--") + kSwitchCrashAutoSend);
  if (state->skin != nullptr && state->skin[0] != 0 && !AppendQuotedSwitch(&text, kSwitchSkin, state->skin))
    return false;
  if (state->verbose != nullptr && state->verbose[0] != 0 &&
      !AppendQuotedSwitch(&text, kSwitchVerbose, state->verbose))
    return false;
  // The reporter always logs under the file id "crash", whatever id the crashed process used.
  AppendField(&text, std::string("--") + kSwitchDebugFileId + "=crash");
  // Each debug flag bit adds its own switch independently, so any combination of the three may
  // appear.
  if ((state->debugFlags & kDebugFlagLogFile) != 0) AppendField(&text, std::string("--") + kSwitchDebug);
  if ((state->debugFlags & kDebugFlagDesktopFile) != 0) AppendField(&text, std::string("--") + kSwitchDebugFile);
  if ((state->debugFlags & kDebugFlagConsole) != 0) AppendField(&text, std::string("--") + kSwitchWindow);
  return PublishText(text, out, size);
}
