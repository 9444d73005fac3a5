// The workflow engine's script classes: one table per dispatcher (every method by zlib's CRC-32 of
// its name, missing and mistyped parameters, an unknown method), script task types in the
// application's registry, and the class factory of the workflow interop module.
#include "engine/workflowinterop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/authenticate.h"
#include "core/core.h"
#include "core/interop.h"
#include "core/linux/platform-info.h"
#include "core/memstream.h"
#include "core/meter.h"
#include "crypto/authenticate.h"
#include "engine/_scripttaskhandler.h"
#include "engine/_task.h"
#include "engine/_workflow.h"
#include "engine/_workflowapp.h"
#include "engine/_workflowmanager.h"
#include "engine/scripttaskhandler.h"
#include "engine/task.h"
#include "engine/tasktypelist.h"
#include "engine/workflow.h"
#include "engine/workflowapp.h"
#include "engine/workflowmanager.h"
#include "tests/engine/engine-test-support.h"
#include "web/webget.h"

namespace {

using interoptest::DispatchCase;
using interoptest::RunDispatchCases;

// Elevation check installed by SetUp: it writes false and reports success. This is why the
// application table's isElevated case can expect false whatever rights the process really has.
bool NotElevated(bool* elevated) {
  *elevated = false;
  return true;
}

// The floors below the engine, the application and the manager as the host starts them, and the
// workflow interop module registered with interop.
class WorkflowInteropTest : public ::testing::Test {
 protected:
  // Brings the floors up bottom first: the elevation override, then the meter, web access, the
  // minimal application and the manager, and the interop module last. TearDown takes them down in
  // reverse. An ASSERT failing here stops SetUp part way, but gtest still runs TearDown, so
  // TearDown checks what exists before it removes anything.
  void SetUp() override {
    // Keeps the override that was in place before, so TearDown can put it back. Without that,
    // later tests in the same process would keep seeing a process that is not elevated.
    savedElevation_ = Platform_SetIsElevatedOverride(NotElevated);
    Meter_Init();
    ASSERT_TRUE(WebGet_Init());
    ASSERT_TRUE(WorkflowApp_InitMinimal("program"));
    ASSERT_TRUE(WorkflowManager_Init());
    // Registers the fixture as user data together with WillLoad, which accepts every load.
    WorkflowManager_SetWillLoadCallback(this, WillLoad);
    // Registers the module under "Workflow" with its six hooks: init, remove, instance creation,
    // override and option. A null handle means registration failed, and the ASSERT below then
    // stops SetUp.
    module_ = Interop_Add("Workflow", WorkflowInterop_Init, WorkflowInterop_Remove, WorkflowInterop_CreateInstance,
                          WorkflowInterop_SetOverride, WorkflowInterop_SetOption);
    ASSERT_NE(module_, nullptr);
  }
  // Instances held for requesters go first, while the manager and the application below them still
  // exist. The Exists and IsInitialized guards cover a SetUp that stopped before those floors
  // started.
  void TearDown() override {
    Interop_RemoveInstancesActiveInRequester(nullptr);
    if (WorkflowManager_Exists()) WorkflowManager_Remove();
    if (WorkflowApp_IsInitialized()) WorkflowApp_RemoveMinimal();
    Authenticate_Remove();
    WebGet_Remove();
    Meter_Remove();
    // Runs work still pending after the floors are removed, before the saved elevation check is
    // restored.
    enginetest::Drain();
    Platform_SetIsElevatedOverride(savedElevation_);
  }
  // Parameters are unnamed because the answer never depends on them: every load is allowed.
  static bool WillLoad(const char*, void*) { return true; }

  // The buffer is both input and output. It carries the requested id (empty asks for a fresh or
  // singleton one) to the factory, and on success it holds the id of the instance made or bound.
  // "<refused>" is returned when dispatch fails, so callers can compare one string in both
  // outcomes.
  std::string Create(const char* className, const char* id, void* page) {
    char buffer[kInteropIdSize] = "";
    String_CopyLength(buffer, id, sizeof buffer);
    if (!Interop_DispatchCreateInstance(className, buffer, sizeof buffer, page, nullptr, nullptr)) return "<refused>";
    return buffer;
  }

  // As a member it is built before SetUp runs and destroyed after TearDown, so it spans the whole
  // test.
  interoptest::ScopedServices services_;
  PlatformIsElevatedFunction savedElevation_ = nullptr;
  InteropModule module_ = nullptr;
};

// ---- TWL.Task ------------------------------------------------------------------------------------

constexpr DispatchCase kTaskCases[] = {
    {"isCompleted", R"({"method":"isCompleted"})", true, "false"},
    {"isCancelled", R"({"method":"isCancelled"})", true, "false"},
    {"getName", R"({"method":"getName"})", true, "\"build\""},
    {"getType", R"({"method":"getType"})", true, "\"Manual\""},
    {"getTimeElapsed", R"({"method":"getTimeElapsed"})", true, "*number"},
    {"hasArgument", R"({"method":"hasArgument","name":"greeting"})", true, "true"},
    {"hasArgument of a missing one", R"({"method":"hasArgument","name":"nothing"})", true, "false"},
    {"hasArgument without name", R"({"method":"hasArgument"})", false, "false"},
    {"getStringArgument expands", R"({"method":"getStringArgument","name":"greeting"})", true, "\"hello world\""},
    {"getStringArgument of a missing one", R"({"method":"getStringArgument","name":"nothing"})", true, "\"\""},
    {"getStringArgument with a number name", R"({"method":"getStringArgument","name":5})", false, "\"\""},
    {"getNumberArgument", R"({"method":"getNumberArgument","name":"count"})", true, "3"},
    {"getNumberArgument of text", R"({"method":"getNumberArgument","name":"greeting"})", true, "0"},
    {"getNumberArgument without name", R"({"method":"getNumberArgument"})", false, "0"},
    {"getBooleanArgument", R"({"method":"getBooleanArgument","name":"flag"})", true, "true"},
    {"getBooleanArgument of a missing one", R"({"method":"getBooleanArgument","name":"nothing"})", true, "false"},
    {"getBooleanArgument without name", R"({"method":"getBooleanArgument"})", false, "false"},
    {"start", R"({"method":"start"})", true, "true"},
    {"setStatus", R"({"method":"setStatus","status":"working"})", true, "true"},
    {"setStatus without status", R"({"method":"setStatus"})", false, "false"},
    {"setStatusString", R"({"method":"setStatusString","name":"phase","value":"two"})", true, "true"},
    {"setStatusString without value", R"({"method":"setStatusString","name":"phase"})", false, "false"},
    {"setStatusNumber", R"({"method":"setStatusNumber","name":"step","value":2})", true, "true"},
    {"setStatusNumber with a text value", R"({"method":"setStatusNumber","name":"step","value":"2"})", false, "false"},
    {"setProgress", R"({"method":"setProgress","progress":0.5})", true, "true"},
    {"setProgress without progress", R"({"method":"setProgress"})", false, "false"},
    {"addError keeps a percent sign", R"({"method":"addError","message":"disk 100% full %s"})", true, "true"},
    {"addError without message", R"({"method":"addError"})", false, "false"},
    {"getErrorCount", R"({"method":"getErrorCount"})", true, "1"},
    {"getError 0", R"({"method":"getError","index":0})", true, "\"disk 100% full %s\""},
    {"getError 1", R"({"method":"getError","index":1})", true, "\"\""},
    {"getError without index", R"({"method":"getError"})", false, "\"\""},
    {"hasError", R"({"method":"hasError","errorId":"disk 100% full %s"})", true, "true"},
    {"hasError of another id", R"({"method":"hasError","errorId":"other"})", true, "false"},
    {"hasError without id", R"({"method":"hasError"})", false, "false"},
    {"addWarning", R"({"method":"addWarning","message":"slow"})", true, "true"},
    {"addWarning without message", R"({"method":"addWarning"})", false, "false"},
    {"getWarningCount", R"({"method":"getWarningCount"})", true, "1"},
    {"getWarning 0", R"({"method":"getWarning","index":0})", true, "\"slow\""},
    {"getWarning 1", R"({"method":"getWarning","index":1})", true, "\"\""},
    {"getWarning with a text index", R"({"method":"getWarning","index":"0"})", false, "\"\""},
    {"hasWarning", R"({"method":"hasWarning","warningId":"slow"})", true, "true"},
    {"hasWarning without id", R"({"method":"hasWarning"})", false, "false"},
    {"log", R"({"method":"log","message":"from the page"})", true, "true"},
    {"print", R"({"method":"print","message":"from the page"})", true, "true"},
    {"log without message", R"({"method":"log"})", false, "false"},
    {"runSubAction of a name no task has", R"({"method":"runSubAction","name":"nothing","callbackId":"cb1"})", true,
     "true"},
    {"runSubAction without callbackId", R"({"method":"runSubAction","name":"nothing"})", false, "false"},
    {"complete with text that is not JSON", R"({"method":"complete","json":"not json"})", true, "false"},
    {"still running", R"({"method":"isCompleted"})", true, "false"},
    {"complete without json", R"({"method":"complete"})", false, "false"},
    {"complete unsuccessful", R"({"method":"complete","json":"{\"successful\": false}"})", true, "true"},
    {"unknown method", R"({"method":"launchRockets"})", false, "<none>"},
};

// Runs on the task after the last case of kTaskCases completed it unsuccessfully and Drain let
// that take effect. isCompleted now answers true and cancel answers false, but setStatus still
// succeeds on a completed task.
constexpr DispatchCase kTaskAfterCompletionCases[] = {
    {"isCompleted", R"({"method":"isCompleted"})", true, "true"},
    {"cancel after completion", R"({"method":"cancel"})", true, "false"},
    {"setStatus still answers", R"({"method":"setStatus","status":"late"})", true, "true"},
};

// The task is named build, typed Manual, and given three arguments. Greeting is a string holding a
// macro, count is the number 3 stored as the string "3", and flag is a real boolean.
TEST_F(WorkflowInteropTest, TaskMethodsByHash) {
  void* task = nullptr;
  ASSERT_TRUE(Task_Create(&task));
  Task_SetName(task, "build");
  Task_SetInterface(task, &enginetest::kManualType);
  // Because count is text, the getNumberArgument case expecting 3 shows that numeric text is
  // converted. Greeting, which is not numeric, reads as 0.
  enginetest::SetArguments(task, R"({"greeting": "hello {who}", "count": "3", "flag": true})");
  void* macros = nullptr;
  // The macro is set after the arguments, yet getStringArgument returns "hello world". So {who} is
  // expanded when the argument is read, not when it is stored.
  Task_GetMacroDictionaryHandle(task, &macros);
  Dictionary_SetStringByKey(macros, "who", "world");
  // Cases run in table order on one task, so each sees the effects of those before it. The single
  // addError makes getErrorCount 1, makes getError 1 past the end and so "", and makes hasError
  // match the message kept verbatim with its % signs. The same holds for the warning entries.
  // "complete" with non-JSON text answers false and leaves the task running. The final
  // unsuccessful complete answers true.
  RunDispatchCases(Task_Invoke, task, kTaskCases);
  // Completion only shows after pending work runs. Without this drain, the isCompleted case of the
  // next table would still read false.
  enginetest::Drain();
  RunDispatchCases(Task_Invoke, task, kTaskAfterCompletionCases);
  Task_Release(&task);
}

// The page's JSON becomes the task's result: its keys, and its outcome when it says so.
TEST_F(WorkflowInteropTest, TaskCompleteCarriesThePagesResult) {
  struct CompleteCase {
    const char* json;
    const char* piece;  // a piece of the "Complete" info
  };
  // Each json is spliced into a JSON string value, so its quotes are written pre-escaped. piece is
  // what the recorded Complete info must contain. {"successful": false} yields "successful":false,
  // and {"answer": 42} keeps the key as "answer":42. A top-level array carries no keys, and the
  // info then shows "successful":true.
  const CompleteCase cases[] = {
      {R"({\"successful\": false})", R"("successful":false)"},
      {R"({\"answer\": 42})", R"("answer":42)"},
      {R"([{\"answer\": 42}])", R"("successful":true)"},
  };
  for (const CompleteCase& c : cases) {
    SCOPED_TRACE(c.json);
    void* task = nullptr;
    ASSERT_TRUE(Task_Create(&task));
    Task_SetInterface(task, &enginetest::kManualType);
    // Attached before the start, so the recorder sees every info the task sends, the final
    // Complete included.
    enginetest::TaskRecorder recorder(task);
    Task_Start(task);
    // The built request reads {"method":"complete","json":"<c.json>"}, with the backslashes in
    // c.json keeping it valid JSON.
    interoptest::ScriptRequest request(std::string(R"({"method":"complete","json":")") + c.json + "\"}");
    void* reply = nullptr;
    Dictionary_Create(&reply);
    EXPECT_TRUE(Task_Invoke(task, request.get(), reply));
    // The invoke answers "true" for all three shapes, the array included. Only the Complete info
    // differs between them.
    EXPECT_EQ(interoptest::ReturnValueText(reply), "true");
    Dictionary_Release(&reply);
    // Completion is checked only after the drain, since the task becomes completed once pending
    // work has run.
    enginetest::Drain();
    EXPECT_TRUE(Task_IsCompleted(task));
    // On failure the whole Complete info is printed, so the missing piece can be seen.
    EXPECT_NE(recorder.LastInfo("Complete").find(c.piece), std::string::npos) << recorder.LastInfo("Complete");
    Task_Release(&task);
  }
}

// ---- TWL.Workflow --------------------------------------------------------------------------------

constexpr DispatchCase kWorkflowCases[] = {
    {"isGlobal", R"({"method":"isGlobal"})", true, "false"},
    {"canCreateTask", R"({"method":"canCreateTask","name":"first"})", true, "true"},
    {"canCreateTask of a name the document lacks", R"({"method":"canCreateTask","name":"nope"})", true, "false"},
    {"canCreateTask without name", R"({"method":"canCreateTask"})", false, "false"},
    {"addMacro", R"({"method":"addMacro","key":"color","value":"blue"})", true, "true"},
    {"addMacro without value", R"({"method":"addMacro","key":"color"})", false, "false"},
    {"expandString", R"({"method":"expandString","expand":"a {color} sky"})", true, "\"a blue sky\""},
    {"expandString without text", R"({"method":"expandString"})", false, "\"\""},
    {"addMacroJson", R"({"method":"addMacroJson","json":"{\"size\": \"big\"}"})", true, "true"},
    {"addMacroJson of text that is not JSON", R"({"method":"addMacroJson","json":"nope"})", true, "false"},
    {"addMacroJson without json", R"({"method":"addMacroJson"})", false, "false"},
    {"macro from JSON expands", R"({"method":"expandString","expand":"{size}"})", true, "\"big\""},
    {"setStatus", R"({"method":"setStatus","status":"busy"})", true, "true"},
    {"setStatus without status", R"({"method":"setStatus"})", false, "false"},
    {"setStatusString", R"({"method":"setStatusString","key":"phase","value":"one"})", true, "true"},
    {"setStatusString without key", R"({"method":"setStatusString","value":"one"})", false, "false"},
    {"setStatusNumber", R"({"method":"setStatusNumber","key":"step","value":1})", true, "true"},
    {"setStatusNumber with a text value", R"({"method":"setStatusNumber","key":"step","value":"1"})", false, "false"},
    {"hasTask of an unknown id", R"({"method":"hasTask","instanceId":"0123"})", true, "false"},
    {"hasTask without id", R"({"method":"hasTask"})", false, "false"},
    {"hasRemoteTask of an unknown id", R"({"method":"hasRemoteTask","instanceId":"0123"})", true, "false"},
    {"hasRemoteTask without id", R"({"method":"hasRemoteTask"})", false, "false"},
    {"hasRemoteWorkflow of an unknown id", R"({"method":"hasRemoteWorkflow","instanceId":"0123"})", true, "false"},
    {"hasRemoteWorkflow without id", R"({"method":"hasRemoteWorkflow"})", false, "false"},
    {"isActivated before any task", R"({"method":"isActivated"})", true, "false"},
    {"runTask", R"({"method":"runTask","name":"first"})", true, "true"},
    {"runTask without name", R"({"method":"runTask"})", false, "false"},
    {"queueTask", R"({"method":"queueTask","name":"second"})", true, "true"},
    {"queueTask without name", R"({"method":"queueTask"})", false, "false"},
    {"runTaskWithMacros", R"({"method":"runTaskWithMacros","name":"first","macros":"{\"a\": \"b\"}"})", true, "true"},
    {"runTaskWithMacros without macros", R"({"method":"runTaskWithMacros","name":"first"})", false, "false"},
    {"queueTaskWithMacros", R"({"method":"queueTaskWithMacros","name":"second","macros":"{}"})", true, "true"},
    {"queueTaskWithMacros without name", R"({"method":"queueTaskWithMacros","macros":"{}"})", false, "false"},
    {"isTaskRunning without name", R"({"method":"isTaskRunning"})", false, "false"},
    {"isTaskQueued without name", R"({"method":"isTaskQueued"})", false, "false"},
    {"isTaskRunning of a name never run", R"({"method":"isTaskRunning","name":"nope"})", true, "false"},
    {"isTaskQueued of a name never queued", R"({"method":"isTaskQueued","name":"nope"})", true, "false"},
    {"cancelTasks", R"({"method":"cancelTasks"})", true, "true"},
    {"complete", R"({"method":"complete"})", true, "true"},
    {"unknown method", R"({"method":"runEverything"})", false, "<none>"},
};

// A workflow whose document offers tasks named first and second. canCreateTask and runTask accept
// those names and refuse any other.
TEST_F(WorkflowInteropTest, WorkflowMethodsByHash) {
  void* workflow = enginetest::CreateManualWorkflow({"first", "second"}, false);
  // Order matters here as well. addMacro color=blue comes before expandString, which yields "a
  // blue sky". addMacroJson size=big comes before the "{size}" expansion, which gives "big".
  // isActivated is asked before runTask, so it answers false. The "0123" ids name no task or
  // workflow, so those calls succeed as invokes but answer false. A request missing a parameter or
  // giving one of the wrong type fails as an invoke. An unknown method fails with no return value.
  RunDispatchCases(Workflow_Invoke, workflow, kWorkflowCases);
  // Lets the tasks started and queued by the table settle before the workflow is released.
  enginetest::Drain();
  Workflow_Release(&workflow);
}

// The running and queued answers follow the workflow's own scheduler.
TEST_F(WorkflowInteropTest, WorkflowTaskStateMatchesTheScheduler) {
  // The state after the drain depends on the scheduler. So this test makes no fixed claim: it
  // checks that the script answers equal the workflow's own IsTaskRunning and IsTaskQueued for
  // each name.
  void* workflow = enginetest::CreateManualWorkflow({"first", "second"}, false);
  ASSERT_TRUE(Workflow_RunTask(workflow, "first", nullptr, nullptr, nullptr));
  ASSERT_TRUE(Workflow_QueueTask(workflow, "second", nullptr, nullptr, nullptr));
  enginetest::Drain();
  for (const char* name : {"first", "second"}) {
    SCOPED_TRACE(name);
    std::string text = std::string(R"({"method":"isTaskRunning","name":")") + name + "\"}";
    interoptest::ScriptRequest running(text);
    void* reply = nullptr;
    // One reply dictionary serves both requests of a name. Each ReturnValueText is read right
    // after its own invoke.
    Dictionary_Create(&reply);
    EXPECT_TRUE(Workflow_Invoke(workflow, running.get(), reply));
    EXPECT_EQ(interoptest::ReturnValueText(reply), Workflow_IsTaskRunning(workflow, name) ? "true" : "false");
    text = std::string(R"({"method":"isTaskQueued","name":")") + name + "\"}";
    interoptest::ScriptRequest queued(text);
    EXPECT_TRUE(Workflow_Invoke(workflow, queued.get(), reply));
    EXPECT_EQ(interoptest::ReturnValueText(reply), Workflow_IsTaskQueued(workflow, name) ? "true" : "false");
    Dictionary_Release(&reply);
  }
  // At least one sign that the scheduler took the work: first still running, second still queued,
  // or the workflow activated.
  EXPECT_TRUE(Workflow_IsTaskRunning(workflow, "first") || Workflow_IsTaskQueued(workflow, "second") ||
              Workflow_IsActivated(workflow));
  // Cancelling and draining first means no task of this workflow is still pending when it is
  // released.
  Workflow_CancelTasks(workflow);
  enginetest::Drain();
  Workflow_Release(&workflow);
}

// ---- TWL.ScriptTaskHandler -----------------------------------------------------------------------

constexpr DispatchCase kScriptTaskHandlerCases[] = {
    {"register", R"({"method":"register","name":"Confirm"})", true, "true"},
    {"register without name", R"({"method":"register"})", false, "false"},
    {"register with a number name", R"({"method":"register","name":7})", false, "false"},
    {"unregister", R"({"method":"unregister","name":"confirm"})", true, "true"},
    {"unregister again", R"({"method":"unregister","name":"Confirm"})", true, "false"},
    {"unregister a name never registered", R"({"method":"unregister","name":"Never"})", true, "false"},
    {"unregister a native type", R"({"method":"unregister","name":"Manual"})", true, "false"},
    {"unregister without name", R"({"method":"unregister"})", false, "false"},
    {"unknown method", R"({"method":"registerAll"})", false, "<none>"},
};

// Manual is added as a native type (false is the script-task flag, which TaskTypeList_IsScriptTask
// later reads back as false). That gives the table a native name to try unregistering.
TEST_F(WorkflowInteropTest, ScriptTaskHandlerMethodsByHash) {
  void* types = WorkflowApp_GetTaskTypeListHandle();
  ASSERT_NE(types, nullptr);
  TaskTypeList_Add(types, false, &enginetest::kManualType);
  // The handler has no object, so the dispatcher gets nullptr. The table registers Confirm and
  // then unregisters it as "confirm", which shows that names match without regard to case. A
  // second unregister, a name never registered and the native Manual are all refused. A number
  // name fails as a mistyped parameter.
  RunDispatchCases(ScriptTaskHandler_Invoke, nullptr, kScriptTaskHandlerCases);
  EXPECT_FALSE(ScriptTaskHandler_IsRegistered("Confirm"));
  // The native type a page tried to remove is still there.
  EXPECT_TRUE(ScriptTaskHandler_IsRegistered("Manual"));
  EXPECT_FALSE(TaskTypeList_IsScriptTask(types, "Manual"));
  // Manual is removed by hand because this test added it. The application's list then ends as it
  // began for the tests that follow.
  TaskTypeList_RemoveByName(types, "Manual");
}

// A document task whose type a page registered (written in another case) gets a ScriptTask that
// knows its task; after the page unregisters the name, the registry no longer knows it.
TEST_F(WorkflowInteropTest, ScriptTaskTypesComeFromThePage) {
  // The registry reports the type under "CONFIRM" and the document names it "confirm", so lookup
  // here ignores case too.
  ASSERT_TRUE(ScriptTaskHandler_Register("Confirm"));
  EXPECT_TRUE(TaskTypeList_IsScriptTask(WorkflowApp_GetTaskTypeListHandle(), "CONFIRM"));
  void* workflow = nullptr;
  Workflow_Create(&workflow);
  enginetest::Json document(R"({"ask": {"type": "confirm"}})");
  Workflow_LoadDictionary(workflow, document.get(), false);
  void* task = nullptr;
  // Creating the task from the document gives it a script-task record as its type object.
  // ScriptTask_GetTaskHandle then leads back to the very task that owns it.
  ASSERT_TRUE(Workflow_CreateTask(workflow, "ask", nullptr, nullptr, &task));
  void* typeObject = nullptr;
  ASSERT_TRUE(Task_GetInterfaceHandle(task, &typeObject));
  void* owner = nullptr;
  ASSERT_TRUE(ScriptTask_GetTaskHandle(typeObject, &owner));
  EXPECT_EQ(owner, task);
  // The record is tracked under its own id.
  char id[kInstanceIdSize] = "";
  // The record starts with its own instance id as a C string, so the id is copied straight from
  // the record's address.
  String_CopyLength(id, static_cast<const char*>(typeObject), sizeof id);
  EXPECT_EQ(Class_ConvertFromInstanceId(id), typeObject);
  // Releasing the workflow releases its task and, with it, the record: the id no longer resolves.
  Workflow_Release(&workflow);
  EXPECT_EQ(Class_ConvertFromInstanceId(id), nullptr) << "released with its task";
  // Unregistering succeeds once. The second try finds nothing and answers false.
  ASSERT_TRUE(ScriptTaskHandler_Unregister("Confirm"));
  EXPECT_FALSE(ScriptTaskHandler_IsRegistered("Confirm"));
  EXPECT_FALSE(ScriptTaskHandler_Unregister("Confirm"));
}

// ---- TWL.WorkflowManager -------------------------------------------------------------------------

constexpr DispatchCase kWorkflowManagerCases[] = {
    {"getStateInterval before any set", R"({"method":"getStateInterval"})", true, "0"},
    {"setStateInterval", R"({"method":"setStateInterval","stateInterval":45})", true, "true"},
    {"getStateInterval", R"({"method":"getStateInterval"})", true, "45"},
    {"setStateInterval without value", R"({"method":"setStateInterval"})", false, "false"},
    {"setMaximumActiveTasks", R"({"method":"setMaximumActiveTasks","maximumActiveTasks":3})", true, "true"},
    {"getMaximumActiveTasks", R"({"method":"getMaximumActiveTasks"})", true, "3"},
    {"setMaximumActiveTasks with text", R"({"method":"setMaximumActiveTasks","maximumActiveTasks":"3"})", false,
     "false"},
    {"setMaximumActiveStateTasks", R"({"method":"setMaximumActiveStateTasks","maximumActiveStateTasks":2})", true,
     "true"},
    {"getMaximumActiveStateTasks", R"({"method":"getMaximumActiveStateTasks"})", true, "2"},
    {"setMaximumActiveStateTasks without value", R"({"method":"setMaximumActiveStateTasks"})", false, "false"},
    {"setFlowControl", R"({"method":"setFlowControl","flowControl":true})", true, "true"},
    {"getFlowControl", R"({"method":"getFlowControl"})", true, "true"},
    {"setFlowControl with a number", R"({"method":"setFlowControl","flowControl":1})", false, "false"},
    {"setHardDependency", R"({"method":"setHardDependency","hardDependency":true})", true, "true"},
    {"getHardDependency", R"({"method":"getHardDependency"})", true, "true"},
    {"setHardDependency without value", R"({"method":"setHardDependency"})", false, "false"},
    {"setQueueTaskNames", R"({"method":"setQueueTaskNames","queueTaskNames":"state,start"})", true, "true"},
    {"setQueueTaskNames without names", R"({"method":"setQueueTaskNames"})", false, "false"},
    {"setProgressTaskNames", R"({"method":"setProgressTaskNames","progressTaskNames":"start"})", true, "true"},
    {"setProgressTaskNames without names", R"({"method":"setProgressTaskNames"})", false, "false"},
    {"setDependencyTaskNames", R"({"method":"setDependencyTaskNames","dependencyTaskNames":"install"})", true, "true"},
    {"setDependencyTaskNames without names", R"({"method":"setDependencyTaskNames"})", false, "false"},
    {"addDependency", R"({"method":"addDependency","id":"product","dependencyId":"runtime"})", true, "true"},
    {"addDependency without dependencyId", R"({"method":"addDependency","id":"product"})", false, "false"},
    {"queueTask of no live workflow", R"({"method":"queueTask","workflow":"0123","name":"start"})", true, "false"},
    {"queueTask without name", R"({"method":"queueTask","workflow":"0123"})", false, "false"},
    {"queueTaskWithMacros of no live workflow",
     R"({"method":"queueTaskWithMacros","workflow":"0123","name":"start","macros":"{}"})", true, "false"},
    {"queueTaskWithMacros without macros", R"({"method":"queueTaskWithMacros","workflow":"0123","name":"start"})",
     false, "false"},
    {"runTask of no live workflow", R"({"method":"runTask","workflow":"0123","name":"start"})", true, "false"},
    {"runTask without workflow", R"({"method":"runTask","name":"start"})", false, "false"},
    {"runTaskWithMacros of no live workflow",
     R"({"method":"runTaskWithMacros","workflow":"0123","name":"start","macros":"{}"})", true, "false"},
    {"runTaskWithMacros without name", R"({"method":"runTaskWithMacros","workflow":"0123","macros":"{}"})", false,
     "false"},
    {"setTaskAvailability of no live workflow",
     R"({"method":"setTaskAvailability","workflow":"0123","name":"start","available":true})", true, "false"},
    {"setTaskAvailability without available", R"({"method":"setTaskAvailability","workflow":"0123","name":"start"})",
     false, "false"},
    {"clearTaskAvailability of no live workflow", R"({"method":"clearTaskAvailability","workflow":"0123"})", true,
     "false"},
    {"clearTaskAvailability without workflow", R"({"method":"clearTaskAvailability"})", false, "false"},
    {"queueAvailableTasks with nothing offered", R"({"method":"queueAvailableTasks","name":"update"})", true, "true"},
    {"queueAvailableTasks without name", R"({"method":"queueAvailableTasks"})", false, "false"},
    {"queueAvailableTasksByWorkflow of no live workflow",
     R"({"method":"queueAvailableTasksByWorkflow","name":"update","workflow":"0123"})", true, "false"},
    {"queueAvailableTasksByWorkflow without workflow", R"({"method":"queueAvailableTasksByWorkflow","name":"u"})",
     false, "false"},
    {"add of text that is not JSON", R"({"method":"add","json":"not json","callbackId":"cb-add"})", true, "false"},
    {"add without callbackId", R"({"method":"add","json":"{}"})", false, "false"},
    {"unload", R"({"method":"unload","callbackId":"cb-unload"})", true, "true"},
    {"unload without callbackId", R"({"method":"unload"})", false, "false"},
    {"unknown method", R"({"method":"addEverything"})", false, "<none>"},
};

// The manager is reached with no object. Setters are checked through their getters: the state
// interval is 0 before any set and 45 after. "0123" names no live workflow, so the per-workflow
// calls answer false, while queueAvailableTasks with nothing offered answers true.
TEST_F(WorkflowInteropTest, WorkflowManagerMethodsByHash) {
  interoptest::LogCapture log;
  RunDispatchCases(WorkflowManager_Invoke, nullptr, kWorkflowManagerCases);
  // Only the non-JSON add reaches the parser and fails there. The add with "{}" but no callbackId
  // stops at the missing parameter, so exactly one failure line is logged.
  EXPECT_EQ(log.Count("WorkflowManager - Add - Failed to parse json"), 1);
  // Runs the work the unload case queued with its callback.
  enginetest::Drain();
}

// runTask through the manager reaches a live workflow by its id.
TEST_F(WorkflowInteropTest, WorkflowManagerRunsTasksOfLiveWorkflows) {
  // The workflow is found through its instance id, so the manager call reaches it by the same
  // string a page would send.
  void* workflow = enginetest::CreateManualWorkflow({"start"}, true);
  std::string id = Class_ConvertToInstanceId(workflow);
  for (const char* method : {"runTask", "runTaskWithMacros"}) {
    SCOPED_TRACE(method);
    // One request text, with the macros included, serves both methods. runTask still answers true,
    // so the extra key does not fail it.
    std::string text = std::string(R"({"method":")") + method + R"(","workflow":")" + id +
                       R"(","name":"start","macros":"{\"x\": \"y\"}"})";
    interoptest::ScriptRequest request(text);
    void* reply = nullptr;
    Dictionary_Create(&reply);
    EXPECT_TRUE(WorkflowManager_Invoke(nullptr, request.get(), reply));
    EXPECT_EQ(interoptest::ReturnValueText(reply), "true");
    Dictionary_Release(&reply);
  }
  // Cancelling and draining first means no started task is left pending when the workflow is
  // released.
  Workflow_CancelTasks(workflow);
  enginetest::Drain();
  Workflow_Release(&workflow);
}

// ---- TWL.WorkflowApp -----------------------------------------------------------------------------

constexpr DispatchCase kWorkflowAppCases[] = {
    {"getStartTime", R"({"method":"getStartTime"})", true, "*number"},
    {"getRunningTime", R"({"method":"getRunningTime"})", true, "*number"},
    {"getCurrentTime", R"({"method":"getCurrentTime"})", true, "*number"},
    {"setRestartPath", R"({"method":"setRestartPath","restartPath":"/opt/product/run"})", true, "true"},
    {"getRestartPath", R"({"method":"getRestartPath"})", true, "\"/opt/product/run\""},
    {"setRestartPath without path", R"({"method":"setRestartPath"})", false, "false"},
    {"setRestartArguments", R"({"method":"setRestartArguments","restartArguments":"--again"})", true, "true"},
    {"getRestartArguments", R"({"method":"getRestartArguments"})", true, "\"--again\""},
    {"setRestartArguments with a number", R"({"method":"setRestartArguments","restartArguments":1})", false, "false"},
    {"setRestart", R"({"method":"setRestart","restart":true})", true, "true"},
    {"getRestart", R"({"method":"getRestart"})", true, "true"},
    {"setRestart off", R"({"method":"setRestart","restart":false})", true, "true"},
    {"setRestart without value", R"({"method":"setRestart"})", false, "false"},
    {"setRestartElevated", R"({"method":"setRestartElevated","restartElevated":true})", true, "true"},
    {"getRestartElevated", R"({"method":"getRestartElevated"})", true, "true"},
    {"setRestartElevated without value", R"({"method":"setRestartElevated"})", false, "false"},
    {"setPreventSystemShutdown", R"({"method":"setPreventSystemShutdown","preventSystemShutdown":false})", true,
     "true"},
    {"getPreventSystemShutdown", R"({"method":"getPreventSystemShutdown"})", true, "false"},
    {"setPreventSystemShutdown without value", R"({"method":"setPreventSystemShutdown"})", false, "false"},
    {"setExitCode", R"({"method":"setExitCode","exitCode":7})", true, "true"},
    {"getExitCode", R"({"method":"getExitCode"})", true, "7"},
    {"setExitCode with text", R"({"method":"setExitCode","exitCode":"7"})", false, "false"},
    {"isElevated", R"({"method":"isElevated"})", true, "false"},
    {"addMacro", R"({"method":"addMacro","key":"edition","value":"gold"})", true, "true"},
    {"addMacro without value", R"({"method":"addMacro","key":"edition"})", false, "false"},
    {"expandString", R"({"method":"expandString","expand":"the {edition} edition"})", true, "\"the gold edition\""},
    {"expandString without text", R"({"method":"expandString"})", false, "\"\""},
    {"getConfig default", R"({"method":"getConfig","key":"no.such.key","defaultValue":"fallback"})", true,
     "\"fallback\""},
    {"getConfig without defaultValue", R"({"method":"getConfig","key":"no.such.key"})", false, "\"\""},
    {"jwsVerifyCertStore of text that is no JWS", R"({"method":"jwsVerifyCertStore","signature":"x","store":"app"})",
     true, "false"},
    {"jwsVerifyCertStore without store", R"({"method":"jwsVerifyCertStore","signature":"x"})", false, "false"},
    {"jwsVerifyKeyStore of text that is no JWS", R"({"method":"jwsVerifyKeyStore","signature":"x","store":"app"})",
     true, "false"},
    {"jwsVerifyKeyStore without signature", R"({"method":"jwsVerifyKeyStore","store":"app"})", false, "false"},
    {"jwsVerifyKey of text that is no JWS", R"({"method":"jwsVerifyKey","signature":"x","key":"{}"})", true, "false"},
    {"jwsVerifyKey without key", R"({"method":"jwsVerifyKey","signature":"x"})", false, "false"},
    {"getWorkflowByTaskId of an unknown task", R"({"method":"getWorkflowByTaskId","task":"0123","traverse":true})",
     true, "\"\""},
    {"getWorkflowByTaskId without traverse", R"({"method":"getWorkflowByTaskId","task":"0123"})", false, "\"\""},
    {"isTaskInWorkflow of unknown ids",
     R"({"method":"isTaskInWorkflow","task":"0123","workflow":"4567","traverse":false})", true, "false"},
    {"isTaskInWorkflow without workflow", R"({"method":"isTaskInWorkflow","task":"0123","traverse":false})", false,
     "false"},
    {"getCommandFieldCount", R"({"method":"getCommandFieldCount"})", true, "*number"},
    {"getCommandField past the end", R"({"method":"getCommandField","index":999})", true, "\"\""},
    {"getCommandField without index", R"({"method":"getCommandField"})", false, "\"\""},
    {"getCommandFieldByName of an unset switch", R"({"method":"getCommandFieldByName","commandField":"nosuch"})", true,
     "\"\""},
    {"getCommandFieldByName without name", R"({"method":"getCommandFieldByName"})", false, "\"\""},
    {"isCommandFieldSet of an unset switch", R"({"method":"isCommandFieldSet","commandField":"nosuch"})", true,
     "false"},
    {"isCommandFieldSet without name", R"({"method":"isCommandFieldSet"})", false, "false"},
    {"getCommandLine", R"({"method":"getCommandLine"})", true, "*string"},
    {"getDebugFilename", R"({"method":"getDebugFilename"})", true, "*text"},
    {"getDebugFlags", R"({"method":"getDebugFlags"})", true, "*number"},
    {"log", R"({"method":"log","message":"from the page"})", true, "true"},
    {"log without message", R"({"method":"log"})", false, "false"},
    {"convertToEntitizedString", R"({"method":"convertToEntitizedString","utf8string":"café"})", true, "\"caf&#233;\""},
    {"convertToEntitizedString without text", R"({"method":"convertToEntitizedString"})", false, "\"\""},
    {"convertFromEntitizedString", R"({"method":"convertFromEntitizedString","entitizedString":"caf&#233;"})", true,
     "\"café\""},
    {"convertFromEntitizedString without text", R"({"method":"convertFromEntitizedString"})", false, "\"\""},
    {"sendCrashEvent of text that is not JSON", R"({"method":"sendCrashEvent","format":"crash","info":"nope"})", true,
     "false"},
    {"sendCrashEvent without info", R"({"method":"sendCrashEvent","format":"crash"})", false, "false"},
    {"loadInterop of a missing library", R"({"method":"loadInterop","name":"x","path":"/nonexistent/libx.so"})", true,
     "false"},
    {"loadInterop without path", R"({"method":"loadInterop","name":"x"})", false, "false"},
    {"unloadInterop without name", R"({"method":"unloadInterop","path":"/nonexistent/libx.so"})", false, "false"},
    {"unknown method", R"({"method":"explode"})", false, "<none>"},
};

// The application is reached with no object. Setters are read back by their getters: restart path
// and arguments, exit code 7, and restart toggled on and then off. isElevated is false because of
// NotElevated. The entitizer writes é (U+00E9, decimal 233) as &#233; and reads it back. getConfig
// of an absent key gives the default. A library path that does not exist makes loadInterop answer
// false.
TEST_F(WorkflowInteropTest, WorkflowAppMethodsByHash) {
  RunDispatchCases(WorkflowApp_Invoke, nullptr, kWorkflowAppCases);
  // The answers that depend on the machine match the application's own.
  for (const char* method : {"getSecurityEnabled", "implode", "unloadInterop"}) {
    SCOPED_TRACE(method);
    std::string text = std::string(R"({"method":")") + method + R"(","name":"x","path":"/nonexistent/libx.so"})";
    interoptest::ScriptRequest request(text);
    void* reply = nullptr;
    Dictionary_Create(&reply);
    EXPECT_TRUE(WorkflowApp_Invoke(nullptr, request.get(), reply));
    bool expected = std::strcmp(method, "getSecurityEnabled") == 0 ? Authenticate_Enabled()
                    : std::strcmp(method, "implode") == 0          ? true
                                                          : WorkflowApp_UnloadInterop("x", "/nonexistent/libx.so");
    EXPECT_EQ(interoptest::ReturnValueText(reply), expected ? "true" : "false");
    Dictionary_Release(&reply);
  }
  // implode must leave a non-empty implode path. The lines after it then put back the implode path
  // and the settings the table changed, so later tests do not inherit them.
  char implode[kWorkflowAppRestartPathSize] = "";
  WorkflowApp_GetImplodePath(implode, sizeof implode);
  EXPECT_NE(implode[0], 0) << "implode records the program for removal";
  WorkflowApp_SetImplodePath("");
  WorkflowApp_SetExitCode(0);
  WorkflowApp_SetRestartElevated(false);
  WorkflowApp_SetPreventSystemShutdown(true);
}

// The "threadsafe" style runs the death test in a fresh copy of the test binary, away from the
// threads the fixture may have started. The process must die with "Crashing" on stderr.
TEST_F(WorkflowInteropTest, CrashEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  interoptest::ScriptRequest request(R"({"method":"crash"})");
  void* reply = nullptr;
  Dictionary_Create(&reply);
  EXPECT_DEATH(WorkflowApp_Invoke(nullptr, request.get(), reply), "Crashing");
  Dictionary_Release(&reply);
}

// ---- The class factory ---------------------------------------------------------------------------

// TWL.App is TWL.WorkflowApp: pages get the application's own id from either name.
TEST_F(WorkflowInteropTest, AppAndWorkflowAppAreTheOneSingleton) {
  // Both class names, given an empty id, must hand back the application's own id, and the manager
  // name must hand back the manager's id. The two ints are used only for their distinct addresses,
  // which tell the two requesters apart.
  char expected[kInstanceIdSize] = "";
  ASSERT_TRUE(WorkflowApp_GetInstanceId(expected, sizeof expected));
  int firstPage = 0;
  int secondPage = 0;
  EXPECT_EQ(Create("TWL.App", "", &firstPage), expected);
  EXPECT_EQ(Create("TWL.WorkflowApp", "", &secondPage), expected);
  char manager[kInstanceIdSize] = "";
  ASSERT_TRUE(WorkflowManager_GetInstanceId(manager, sizeof manager));
  EXPECT_EQ(Create("TWL.WorkflowManager", "", &firstPage), manager);
  // A call through either page reaches the application.
  interoptest::ScriptRequest request(R"({"method":"addMacro","key":"shared","value":"yes"})");
  void* reply = nullptr;
  Dictionary_Create(&reply);
  // The call is made through the second page, yet expanding the macro directly on the application
  // shows "yes". Both names therefore lead to one object.
  EXPECT_TRUE(Interop_DispatchInvokeForRequester(&secondPage, expected, request.get(), reply));
  Dictionary_Release(&reply);
  // Filled with the macro text beforehand, so a failed expansion leaves "{shared}" rather than an
  // empty string that could match by chance.
  char text[32] = "{shared}";
  WorkflowApp_ExpandString("{shared}", text, sizeof text);
  EXPECT_STREQ(text, "yes");
  // Nothing of the shared object goes with a page.
  Interop_RemoveInstancesActiveInRequester(&firstPage);
  EXPECT_TRUE(Interop_DispatchHasInstance(expected));
}

// An instance of the wrong type logs and fails; an id naming nothing fails; a task binds and keeps
// its task alive until the page releases it.
TEST_F(WorkflowInteropTest, TasksAndWorkflowsBindByTheirIds) {
  // One workflow and one task, each with its own id, used to try binding under the wrong class and
  // then under the right one.
  void* workflow = enginetest::CreateManualWorkflow({"first"}, false);
  std::string workflowId = Class_ConvertToInstanceId(workflow);
  void* task = nullptr;
  ASSERT_TRUE(Task_Create(&task));
  Task_SetName(task, "build");
  std::string taskId = enginetest::InstanceIdOf(task);
  int page = 0;
  {
    // Scoped so that the log counts cover only the two refused bindings. Each refusal logs once,
    // naming the id and the class it was asked for.
    interoptest::LogCapture log;
    EXPECT_EQ(Create("TWL.Task", workflowId.c_str(), &page), "<refused>");
    EXPECT_EQ(log.Count("Instance " + workflowId + " is not a type of TWL.Task"), 1);
    EXPECT_EQ(Create("TWL.Workflow", taskId.c_str(), &page), "<refused>");
    EXPECT_EQ(log.Count("Instance " + taskId + " is not a type of TWL.Workflow"), 1);
  }
  EXPECT_EQ(Create("TWL.Task", "00000000000000000000000000000000", &page), "<refused>");
  // Binding under the matching class returns the id that was sent, unchanged.
  EXPECT_EQ(Create("TWL.Task", taskId.c_str(), &page), taskId);
  EXPECT_EQ(Create("TWL.Workflow", workflowId.c_str(), &page), workflowId);
  Task_Release(&task);  // the instance holds the task now
  interoptest::ScriptRequest request(R"({"method":"getName"})");
  void* reply = nullptr;
  Dictionary_Create(&reply);
  // getName still answers "build" through the page after the test's own reference is gone, so the
  // bound instance is what keeps the task alive.
  EXPECT_TRUE(Interop_DispatchInvokeForRequester(&page, taskId.c_str(), request.get(), reply));
  EXPECT_EQ(interoptest::ReturnValueText(reply), "\"build\"");
  Dictionary_Release(&reply);
  Interop_RemoveInstancesActiveInRequester(&page);
  // Removing the page's instances drops the last hold on the task, and its id no longer resolves.
  EXPECT_EQ(Class_ConvertFromInstanceId(taskId.c_str()), nullptr) << "released with the page's instance";
  Workflow_Release(&workflow);
}

// Objectless classes get a fresh id whatever id the page sent, so an id cannot lead a page to
// another page's instance; names are compared exactly.
TEST_F(WorkflowInteropTest, ScriptTaskHandlerNeedsNoObject) {
  // The two requests come from the same page with the same empty id and must still get two
  // different ids.
  int page = 0;
  std::string first = Create("TWL.ScriptTaskHandler", "", &page);
  ASSERT_NE(first, "<refused>");
  std::string second = Create("TWL.ScriptTaskHandler", "", &page);
  EXPECT_NE(first, second);
  // Each of these misses the class names by case, a trailing space, one extra letter or emptiness,
  // and each must be refused.
  for (const char* name : {"twl.app", "TWL.App ", "TWL.Tasks", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Create(name, "", &page), "<refused>");
  }
}

}  // namespace
