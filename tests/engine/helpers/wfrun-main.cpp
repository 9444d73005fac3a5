// wfrun: runs one workflow document to its end through the engine, started as the host starts it:
// the link table and the task library's types handed over, WorkflowApp_Init (every service below
// the application in the application's order, then the application), the workflow manager with
// its will-load callback, then the pump (WorkflowApp_Process, WorkflowManager_Process,
// WorkflowApp_Wait) until the run has ended. The same program is the elevated worker a run starts.
//
// Host role:
//   wfrun --url=<url, or a path read as a file url> [--info=<JSON object>] [--elevated=0|1]
//         [--elevator=<program>] [--cancel-on=<task name>] [--end-after=<task name>]
//         [--timeout=<seconds>] [--log=<file>]
//   --info          further keys of the add ("authenticate", "elevated", "arguments", "macros",
//                   "start", ...), as a page gives them to the workflow manager
//   --elevated      what this process answers when asked whether it has administrator rights
//   --elevator      the program that elevates a worker's launch (default pkexec); a test passes
//                   a fake that starts the worker unprivileged with WFRUN_ELEVATED=1 in its
//                   environment
//   --cancel-on     cancels the run once a task of that name has started here or in the worker
//   --end-after     keeps the workflow loaded after its "start", as an interactive host does, and
//                   ends the program once a task of that name has completed here, the run still
//                   going, as a host that is shut down with its workflow loaded
//   --timeout       gives up after that many seconds (default 60) with exit code 124
//   --config        a JSON object merged into the application's configuration after start-up
//   --insecure      switches the checking of signatures off (documents of local test servers)
//   --observe       notifications to report, "Type.Notification" joined by commas
//   --analytics     reports the analytics events still queued at the end of the run
// Worker role (started by a run with the worker switches; WFRUN_ELEVATED=1 makes it answer that it
// has administrator rights):
//   wfrun ... --debugfileid=elevated --wfworker --wfendpoint=0
//   It runs until its host's link is gone.
//
// Output, one line each, on standard output (standard error in the worker, whose standard output
// belongs to its launcher):
//   "task <name> <type> ok|failed [errors=<id>,...] [text=<status text>]"  every task that ends here
//   "worker-argv <JSON list>"          the worker's own arguments, once at its start
//   "worker-start <JSON object>"       each "WorkflowRun"/"Start" the worker receives from its host
//   "run ok|failed exit=<code> [errors=<id>,...]"  the host's run, once at its end
//   "run loaded"                       instead, when --end-after ended the program before the run
//   "notify <Type.Notification> <info JSON or ->"  each observed notification (--observe)
//   "analytics <event JSON>"           each queued analytics event (--analytics), after the run
// Every loopback address is on the web allow-list. The exit code is the engine's process exit code
// (a remote run's exit code included); 124 after the timeout.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/json.h"
#include "core/linux/platform-info.h"
#include "core/linux/privilegedtask.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/time.h"
#include "engine/task.h"
#include "engine/workflowapp.h"
#include "engine/workflowmanager.h"
#include "engine/workflowrun.h"
#include "tests/engine/json-text.h"
#include "tests/engine/standin-tasks.h"
#include "web/analytics.h"
#include "web/webget.h"
#include "workflow/defaulttasks.h"

namespace {

constexpr int kTimeoutExitCode = 124;

struct Session {
  bool worker = false;
  bool finished = false;
  bool ended = false;  // by --end-after
  bool successful = false;
  std::string errors;
  std::string cancelOn;
  std::string endAfter;
  std::string globalTaskId;
  FILE* out = stdout;
};

Session g_session;
bool g_elevated = false;

bool AnswerElevation(bool* elevated) {
  *elevated = g_elevated;
  return true;
}

void Say(const std::string& line) {
  fputs((line + "\n").c_str(), g_session.out);
  fflush(g_session.out);
}

int g_argc = 0;
char** g_argv = nullptr;

// Read from the argument vector itself: a value (JSON above all) may hold blanks and quotes that
// the joined command line would not give back whole.
std::string Switch(const char* name) {
  std::string prefix = std::string("--") + name + "=";
  for (int index = 1; index < g_argc; ++index) {
    if (strncmp(g_argv[index], prefix.c_str(), prefix.size()) == 0) return g_argv[index] + prefix.size();
  }
  return "";
}

std::string ListText(void* dictionary, const char* key) {
  void* list = nullptr;
  std::string text;
  if (dictionary == nullptr || !Dictionary_GetListByKey(dictionary, key, &list) || list == nullptr) return text;
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(list, &item); item != nullptr; Dictionary_ItemGetNext(list, item, &item)) {
    const char* id = nullptr;
    if (Dictionary_ItemGetStringPtr(list, item, &id) && id != nullptr)
      text += (text.empty() ? "" : ",") + std::string(id);
  }
  return text;
}

bool OnTaskComplete(void*, const char*, const char*, const char* sender, void* info) {
  bool isRemote = false;
  if (info != nullptr && Dictionary_GetBooleanByKey(info, "isRemote", &isRemote) && isRemote) return true;
  void* task = Class_ConvertFromInstanceId(sender);
  if (!Task_ValidHandle(task)) return true;
  const char* name = "";
  Task_GetNamePtr(task, &name);
  const TaskInterface* type = nullptr;
  Task_GetInterface(task, &type);
  bool successful = false;
  if (info != nullptr) Dictionary_GetBooleanByKey(info, "successful", &successful);
  std::string line = std::string("task ") + name + " " + (type != nullptr ? type->TypeName : "-") + " " +
                     (successful ? "ok" : "failed");
  std::string errors = ListText(info, "errors");
  if (!errors.empty()) line += " errors=" + errors;
  void* status = nullptr;
  const char* text = nullptr;
  if (Task_GetStatusDictionaryHandle(task, &status) && status != nullptr &&
      Dictionary_GetStringPtrByKey(status, "text", &text) && text != nullptr)
    line += std::string(" text=") + text;
  Say(line);
  if (!g_session.endAfter.empty() && g_session.endAfter == name) g_session.ended = true;
  return true;
}

bool OnTaskStart(void*, const char*, const char*, const char*, void* info) {
  const char* name = nullptr;
  if (g_session.cancelOn.empty() || g_session.globalTaskId.empty() || info == nullptr ||
      !Dictionary_GetStringPtrByKey(info, "name", &name) || name == nullptr || g_session.cancelOn != name)
    return true;
  g_session.cancelOn.clear();
  void* task = Class_ConvertFromInstanceId(g_session.globalTaskId.c_str());
  if (Task_ValidHandle(task)) Task_Cancel(task);
  return true;
}

bool OnRunStart(void*, const char*, const char*, const char*, void* info) {
  bool isRemote = false;
  const char* task = nullptr;
  if (info == nullptr || (Dictionary_GetBooleanByKey(info, "isRemote", &isRemote) && isRemote)) return true;
  const char* name = nullptr;
  void* object = nullptr;
  if (Dictionary_GetStringPtrByKey(info, "task", &task) && task != nullptr &&
      Task_ValidHandle(object = Class_ConvertFromInstanceId(task)) && Task_GetNamePtr(object, &name) &&
      strcmp(name, "global") == 0 && g_session.globalTaskId.empty())
    g_session.globalTaskId = task;
  return true;
}

bool OnRunComplete(void*, const char*, const char*, const char*, void* info) {
  bool isRemote = false;
  if (g_session.worker || info == nullptr || (Dictionary_GetBooleanByKey(info, "isRemote", &isRemote) && isRemote))
    return true;
  g_session.finished = true;
  Dictionary_GetBooleanByKey(info, "successful", &g_session.successful);
  g_session.errors = ListText(info, "errors");
  return true;
}

bool OnWorkerStart(void*, const char*, const char*, const char*, void* info) {
  bool isRemote = false;
  if (info != nullptr && Dictionary_GetBooleanByKey(info, "isRemote", &isRemote) && isRemote)
    Say("worker-start " + enginetest::ToJson(info));
  return true;
}

bool WillLoad(const char*, void*) { return true; }

bool OnObserved(void*, const char* type, const char* notification, const char*, void* info) {
  Say(std::string("notify ") + type + "." + notification + " " + (info != nullptr ? enginetest::ToJson(info) : "-"));
  return true;
}

// "Type.Notification" names joined by commas; applies the operation to each.
template <typename Operation>
void ForEachObserved(const std::string& names, Operation operation) {
  size_t start = 0;
  while (start < names.size()) {
    size_t end = names.find(',', start);
    if (end == std::string::npos) end = names.size();
    std::string name = names.substr(start, end - start);
    size_t dot = name.find('.');
    if (dot != std::string::npos) operation(name.substr(0, dot), name.substr(dot + 1));
    start = end + 1;
  }
}

void* NewJsonObject(const std::string& text) {
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  void* json = nullptr;
  JSON_Create(&json);
  JSON_SetDictionaryHandle(json, dictionary);
  if (!JSON_LoadBuffer(json, text.data(), static_cast<int32_t>(text.size()))) Say("failed not JSON: " + text);
  JSON_Release(&json);
  void* root = nullptr;
  Dictionary_SkipRoot(dictionary, &root);
  void* copy = nullptr;
  Dictionary_Create(&copy);
  Dictionary_Merge(copy, root != nullptr ? root : dictionary, kDictionaryMergeOverwrite);
  Dictionary_Release(&dictionary);
  return copy;
}

void ReportAnalytics() {
  void* list = nullptr;
  Dictionary_Create(&list);
  void* events = nullptr;
  Dictionary_AddList(list, "events", &events, nullptr);
  Analytics_Dump(events);
  int32_t count = 0;
  Dictionary_ItemGetCount(events, &count);
  for (int32_t index = 0; index < count; ++index) {
    void* event = nullptr;
    if (Dictionary_GetDictionaryByIndex(events, index, &event) && event != nullptr)
      Say("analytics " + enginetest::ToJson(event));
  }
  Dictionary_Release(&list);
}

// The add: {"url": ..., the keys of --info}.
void* NewAddInfo(std::string url) {
  void* info = nullptr;
  Dictionary_Create(&info);
  std::string extra = Switch("info");
  if (!extra.empty()) {
    void* json = nullptr;
    JSON_Create(&json);
    JSON_SetDictionaryHandle(json, info);
    if (!JSON_LoadBuffer(json, extra.data(), static_cast<int32_t>(extra.size()))) Say("failed --info is not JSON");
    JSON_Release(&json);
    void* root = nullptr;
    Dictionary_SkipRoot(info, &root);
    if (root != info) {
      void* copy = nullptr;
      Dictionary_Create(&copy);
      Dictionary_Merge(copy, root, kDictionaryMergeOverwrite);
      Dictionary_Release(&info);
      info = copy;
    }
  }
  if (url.find("://") == std::string::npos) {
    char fileUrl[kCommandLineSize] = "";
    Path_ConvertToURL(url.c_str(), fileUrl, sizeof(fileUrl));
    url = fileUrl;
  }
  Dictionary_SetStringByKey(info, "url", url.c_str());
  return info;
}

void ReportArguments(int argc, char** argv) {
  void* list = nullptr;
  Dictionary_Create(&list);
  void* items = nullptr;
  Dictionary_AddList(list, "argv", &items, nullptr);
  for (int index = 1; index < argc; ++index) Dictionary_AddString(items, nullptr, argv[index], nullptr);
  std::string text = enginetest::ToJson(list);
  Dictionary_Release(&list);
  Say("worker-argv " + text.substr(text.find('['), text.rfind(']') - text.find('[') + 1));
}

}  // namespace

int main(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
  Arguments_Init(argc, argv);
  g_session.worker = CommandLine_IsFieldSet(nullptr, "wfworker");
  if (g_session.worker) g_session.out = stderr;
  const char* fakeElevated = getenv("WFRUN_ELEVATED");
  std::string elevatedSwitch = Switch("elevated");
  if (!elevatedSwitch.empty() || fakeElevated != nullptr) {
    g_elevated = (fakeElevated != nullptr && strcmp(fakeElevated, "1") == 0) || elevatedSwitch == "1";
    Platform_SetIsElevatedOverride(AnswerElevation);
  }
  std::string elevator = Switch("elevator");
  if (!elevator.empty()) PrivilegedTask_SetElevatorPath(elevator.c_str());
  if (g_session.worker) ReportArguments(argc, argv);

  WorkflowApp_SetLinkInterface(WorkflowRun_GetLinkInterface());
  Workflow_RegisterDefaultTaskTypes();
  std::string log = Switch("log");
  uint32_t logFlags = log.empty() ? 0u : static_cast<uint32_t>(kDebugFlagLogFile);
  if (!WorkflowApp_Init(log.empty() ? "/dev/null" : log.c_str(), logFlags)) return 2;
  WebGet_WhitelistAdd("127.0.0.1");
  WebGet_WhitelistAdd("localhost");
  std::string config = Switch("config");
  if (!config.empty()) {
    void* dictionary = NewJsonObject(config);
    WorkflowApp_LoadConfigFromDictionary(dictionary, true);
    Dictionary_Release(&dictionary);
  }
  if (CommandLine_IsFieldSet(nullptr, "insecure")) WorkflowApp_SetSecurityEnabled(false);
  std::string observed = Switch("observe");
  ForEachObserved(observed, [](const std::string& type, const std::string& notification) {
    NotificationCenter_AddObserver(type.c_str(), notification.c_str(), &g_session, OnObserved);
  });
  WorkflowManager_Init();
  WorkflowManager_SetWillLoadCallback(nullptr, WillLoad);
  // The run ends with its "unload": nothing stays loaded for a page that is not there.
  g_session.endAfter = Switch("end-after");
  WorkflowManager_SetAutoUnload(g_session.endAfter.empty());
  auto types = std::make_unique<standin::ScopedTypes>();
  g_session.cancelOn = Switch("cancel-on");
  NotificationCenter_AddObserver("Task", "Complete", &g_session, OnTaskComplete);
  NotificationCenter_AddObserver("Task", "Start", &g_session, OnTaskStart);
  NotificationCenter_AddObserver("WorkflowRun", "RunStart", &g_session, OnRunStart);
  NotificationCenter_AddObserver("WorkflowRun", "Complete", &g_session, OnRunComplete);
  if (g_session.worker) NotificationCenter_AddObserver("WorkflowRun", "Start", &g_session, OnWorkerStart);

  if (!g_session.worker) {
    void* info = NewAddInfo(Switch("url"));
    if (!WorkflowManager_AddDictionary(info, nullptr, nullptr)) Say("failed add");
    Dictionary_Release(&info);
  }
  std::string timeoutText = Switch("timeout");
  double deadline = Time_GetCurrent() + (timeoutText.empty() ? 60.0 : atof(timeoutText.c_str()));
  bool timedOut = false;
  while (g_session.worker ? !WorkflowApp_IsDisconnected() : !g_session.finished && !g_session.ended) {
    if (Time_GetCurrent() > deadline) {
      timedOut = true;
      break;
    }
    WorkflowApp_Process();
    WorkflowManager_Process();
    WorkflowApp_Wait(5);
  }
  // The run's last notifications and the worker's end reach the log before the services stop.
  for (int pass = 0; pass < 20; ++pass) {
    WorkflowApp_Process();
    WorkflowApp_Wait(1);
  }
  int32_t exitCode = 0;
  WorkflowApp_GetExitCode(&exitCode);
  if (!g_session.worker && g_session.ended && !g_session.finished) {
    Say("run loaded");
  } else if (!g_session.worker) {
    Say(std::string("run ") + (g_session.successful ? "ok" : "failed") + " exit=" + std::to_string(exitCode) +
        (g_session.errors.empty() ? "" : " errors=" + g_session.errors) + (timedOut ? " timeout" : ""));
  }
  if (CommandLine_IsFieldSet(nullptr, "analytics")) ReportAnalytics();
  ForEachObserved(observed, [](const std::string& type, const std::string& notification) {
    NotificationCenter_RemoveObserver(type.c_str(), notification.c_str(), &g_session, OnObserved);
  });
  NotificationCenter_RemoveObserver("Task", "Complete", &g_session, OnTaskComplete);
  NotificationCenter_RemoveObserver("Task", "Start", &g_session, OnTaskStart);
  NotificationCenter_RemoveObserver("WorkflowRun", "RunStart", &g_session, OnRunStart);
  NotificationCenter_RemoveObserver("WorkflowRun", "Complete", &g_session, OnRunComplete);
  if (g_session.worker) NotificationCenter_RemoveObserver("WorkflowRun", "Start", &g_session, OnWorkerStart);
  types.reset();
  WorkflowManager_Remove();
  int32_t finalCode = 0;
  WorkflowApp_Remove(&finalCode);
  Arguments_Remove();
  return timedOut ? kTimeoutExitCode : finalCode;
}
