// Script interop: modules, instances by id, callback records and the pages' execute callbacks,
// with the main-thread pass that runs instances, finishes unloads and delivers batched callbacks.
//
// Life of a module: registered (Interop_Add, Interop_LoadLibrary; 1 reference) -> more references
// from loads of the same library -> free requests (Interop_FreeLibrary) -> a pass with no instance
// of it left takes one request and one reference per pass -> at 0 references the pass starts the
// unload thread (Unload, close the library) -> a later pass joins it and frees the module.
//
// Life of an instance: created (Interop_DispatchCreateInstance; 1 reference, more for each create
// of its id) -> references dropped (Interop_DispatchReleaseInstance) -> removed by the first pass
// that finds it without a reference, or at once with its requester's instances. An instance whose
// own callback is running when it is removed leaves the table at once and is finished (Release,
// free) when that callback returns. Every saved position of a walk over the instance table is
// registered, and moves on when the entry it points at is removed, so no walk touches freed entries.
#include "core/interop.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "core/authenticate.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/hash.h"
#include "core/hashtbl.h"
#include "core/json.h"
#include "core/linux/critsection.h"
#include "core/linux/platform.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"

// Record of one registered module. Its Tag is zeroed before the record is deleted, so a stale
// handle passed to Module_Self no longer carries the module tag. FreeRequests is raised by
// Interop_FreeLibrary and used up by ProcessModules, one request per pass.
struct InteropModuleStruct {
  uint32_t Tag = kInteropModuleTag;
  int32_t References = 1;  // changed atomically
  InteropCreateInstanceCallback CreateInstance = nullptr;
  InteropSetOverrideCallback SetOverride = nullptr;
  InteropSetOptionCallback SetOption = nullptr;
  InteropLoadCallback Load = nullptr;
  InteropUnloadCallback Unload = nullptr;
  // The library's identity never changes; whether it is still open is the unload thread's to change.
  void* Library = nullptr;
  // True only when the module came with a library handle. Modules added through Interop_Add have a
  // null Library, so no unload path closes anything for them.
  bool LibraryOpen = false;
  // Non-null from the moment a pass starts the unload until a later join succeeds. While it is
  // set, new loads of the same library are refused and Interop_DispatchCreateInstance skips the
  // module.
  Thread UnloadThread = nullptr;
  // For a loaded library this is the path it was loaded by. LoadLibraryModule compares it exactly,
  // while Interop_FreeLibraryByName compares it without case.
  std::string Name;
  int32_t FreeRequests = 0;  // changed atomically
};

// Record of one instance id. The table stores the pointer to it as the member's value. References
// starts at 1 for the first create and goes up once for each later create of the same id. A
// release lowers it, and the first pass that reads 0 removes the instance.
struct InteropInstanceStruct {
  uint32_t Tag = kInteropInstanceTag;
  int32_t References = 1;  // changed atomically
  // Despite its name, this is the time of the last activity report from CountActiveInstances, not
  // of the last call. It starts equal to Created.
  double LastActive = 0;
  double Created = 0;
  void* UserContext = nullptr;
  // The page the instance is bound to. It is null when the instance is shared: either the host
  // created it, or the module named it without giving a Release callback.
  void* Requester = nullptr;
  InteropReleaseCallback Release = nullptr;
  InteropInvokeCallback Invoke = nullptr;
  InteropProcessCallback Process = nullptr;
  // The creating module. Interop_InstancesActiveInLibrary matches on it, which holds off that
  // module's unload while any of its instances remain.
  InteropModuleStruct* Module = nullptr;
  std::string Id;
  void* Member = nullptr;  // its entry in the instance table; null once removed
  int32_t Busy = 0;        // its Invoke or Process on the stack
  bool Removed = false;    // left the table while busy
};

// A callback record, used on the main thread only. References starts at 1. Interop_ReleaseCallback
// lowers it, and the record is freed by the next pass that finds it at 0.
struct InteropCallbackStruct {
  uint32_t Tag = kInteropCallbackTag;
  // Holds the caller's id cut to kInteropIdSize, or a fresh GUID when no id is given. Lookups
  // compare it without case, and duplicates are not refused.
  char Id[kInteropIdSize] = "";
  void* User = nullptr;
  InteropCallbackFunction Function = nullptr;
  int32_t References = 1;  // main thread only
};

// One record for each distinct (User, Function) pair. It is made through Class_Create, so it
// carries a ClassHeader and an instance id.
struct InteropExecuteCallbackStruct {
  ClassHeader header;  // its instance id is the record's handle text
  void* User;
  InteropExecuteFunction Function;
  // Taken from InteropState::NextSerial, which only counts up, so no two records in one state's
  // life share a serial.
  uint64_t Serial;     // tells a live record from a new one at a reused address
  int32_t Holders;     // instances of the page that share the record (main thread only)
};

namespace {

constexpr int32_t kInstanceKeySize = 320;
constexpr int32_t kTableBuckets = 512;
constexpr int32_t kOptionPathSize = 4096;
// Each pass gets two deadlines of this length, each measured from when that half starts: one for
// walking instances, one shared by freeing callbacks and delivering calls. The value is the float
// 0.1 widened to double.
constexpr double kPassBudgetSeconds = static_cast<double>(0.1f);
// CountActiveInstances reports an instance again only after this many seconds have passed since
// its last report.
constexpr double kActivityReportSeconds = 15.0;
// How long FreeModule waits at shutdown for an unload thread: 120000 ms, which is two minutes.
constexpr int32_t kShutdownWaitMs = 120000;

// The single global state. Interop_Init creates it and Interop_Remove destroys it. Lock guards
// Modules and the instance table. Callbacks, ExecuteCallbacks and PendingCalls are touched only
// from functions that assert the main thread.
struct InteropState {
  void* Config = nullptr;
  std::list<InteropModuleStruct*> Modules;
  std::list<InteropCallbackStruct*> Callbacks;
  std::vector<InteropExecuteCallbackStruct*> ExecuteCallbacks;
  // One stream and one JSON writer, reused by every delivery. The stream grows as needed and is
  // emptied after each batch.
  MemoryStream BatchStream = nullptr;
  void* BatchWriter = nullptr;
  // Dictionaries queued by Interop_Execute. Each holds the reference taken there, which is
  // released once the dictionary is written to a batch, or at Interop_Remove.
  std::list<void*> PendingCalls;
  // Where the next pass resumes its walk over instances, so a pass cut short by its budget carries
  // on from there. Null means start from the first member. Interop_Init registers it in
  // WalkPositions for the state's whole life.
  void* InstanceCursor = nullptr;
  void* Instances = nullptr;
  CriticalSection Lock = nullptr;
  bool Verbose = false;
  // Saved positions of walks over the instance table (the pass's cursor among them).
  std::vector<void**> WalkPositions;
  bool Processing = false;
  uint64_t NextSerial = 1;
};

// Null before Interop_Init and after Interop_Remove. State() asserts that it is set.
InteropState* GlobalInterop = nullptr;

// Each call reads these with load(), so a slot stored by Interop_SetWebGetAuthorizeSlot is seen by
// the next call. Both stay null until the first store.
std::atomic<InteropWebGetAuthorizeFunction> g_webGetAuthorize{nullptr};
std::atomic<InteropWebGetAuthorizeOverrideFunction> g_webGetAuthorizeOverride{nullptr};

InteropState* State() {
  Debug_CheckPointer(GlobalInterop);
  return GlobalInterop;
}

InteropModuleStruct* Module_Self(void* handle) {
  return static_cast<InteropModuleStruct*>(Class_CheckBareTag(handle, kInteropModuleTag, __FILE__, __LINE__));
}

InteropCallbackStruct* Callback_Self(void* handle) {
  return static_cast<InteropCallbackStruct*>(Class_CheckBareTag(handle, kInteropCallbackTag, __FILE__, __LINE__));
}

InteropExecuteCallbackStruct* ExecuteCallback_Self(void* handle) {
  return Class_CheckTagAs<InteropExecuteCallbackStruct>(handle, kInteropExecuteCallbackTag, __FILE__, __LINE__);
}

// Reads the int64 value stored with the member and treats it as the instance pointer, checking its
// tag. If the read fails, the value stays 0.
InteropInstanceStruct* InstanceOfMember(InteropState* state, void* member) {
  int64_t value = 0;
  HashTable_MemberGetValue(state->Instances, member, &value);
  return static_cast<InteropInstanceStruct*>(
      Class_CheckBareTag(reinterpret_cast<void*>(value), kInteropInstanceTag, __FILE__, __LINE__));
}

// The instance of that id, with one more reference when addReference; null when there is none.
InteropInstanceStruct* FindInstance(InteropState* state, const char* id, bool addReference) {
  // The lock covers only the lookup and the optional increment. The returned pointer is used after
  // the lock has been let go.
  core::ScopedCriticalSection hold(state->Lock);
  void* member = nullptr;
  if (!HashTable_MemberFindByKey(state->Instances, id, &member)) return nullptr;
  InteropInstanceStruct* instance = InstanceOfMember(state, member);
  if (addReference) Platform_Increment(&instance->References);
  return instance;
}

// An instance its module bound to a page is that page's alone: another page cannot reach it, not
// even with its id. Instances without a requester are shared, and the host (no requester) reaches all.
bool RequesterMayReach(const InteropInstanceStruct* instance, void* requester) {
  // Host requester (null): reachable. Instance with a null Requester: reachable by any page.
  // Otherwise the two pointers must be equal.
  return requester == nullptr || instance->Requester == nullptr || instance->Requester == requester;
}

// The instance of that id when the requester may reach it (with one more reference when asked).
InteropInstanceStruct* FindInstanceFor(InteropState* state, const char* id, void* requester, bool addReference) {
  // The lookup itself adds no reference, so a refused requester leaves the count untouched. The
  // reference, when asked for, is added only after the reach check passes.
  InteropInstanceStruct* instance = FindInstance(state, id, false);
  if (instance == nullptr) return nullptr;
  if (!RequesterMayReach(instance, requester)) {
    Log_Debug("Instance %s belongs to another requester", id);
    return nullptr;
  }
  if (addReference) Platform_Increment(&instance->References);
  return instance;
}

void PostProcessEvent(InteropState* state) {
  // Queues Interop_ProcessEvent with the state as its instance, which lets Interop_Remove withdraw
  // queued passes through EventQueue_RemoveInstance. Nothing is queued when there is no global
  // event queue.
  if (GlobalEventQueue != nullptr) EventQueue_AddProcess(nullptr, state, Interop_ProcessEvent);
}

// Registers a saved position of a walk over the instance table for the scope.
class WalkPosition {
 public:
  // The position is pushed on construction. The destructor erases the first matching entry, so
  // nested scopes over different positions unwind on their own.
  WalkPosition(InteropState* state, void** position) : state_(state), position_(position) {
    state_->WalkPositions.push_back(position_);
  }
  ~WalkPosition() {
    auto& positions = state_->WalkPositions;
    positions.erase(std::find(positions.begin(), positions.end(), position_));
  }
  WalkPosition(const WalkPosition&) = delete;
  WalkPosition& operator=(const WalkPosition&) = delete;

 private:
  InteropState* state_;
  void** position_;
};

// Hands Release the address of UserContext so the module can clear it. The tag is zeroed before
// deletion. This runs outside the lock.
void FinishInstance(InteropInstanceStruct* instance) {
  if (instance->Release != nullptr) instance->Release(&instance->UserContext);
  instance->Tag = 0;
  delete instance;
}

// Takes the instance out of the table (moving every saved position off its entry), then releases
// and frees it unless one of its own callbacks is still running.
void RemoveInstance(InteropState* state, InteropInstanceStruct* instance) {
  {
    core::ScopedCriticalSection hold(state->Lock);
    void* member = instance->Member;
    // This must happen before the member is removed. Each saved position still on the doomed entry
    // steps to its successor, or to null at the end. Example: a walk saved at A, and A is removed;
    // the position moves to B, so the walk's next read is B and never the freed A.
    for (void** position : state->WalkPositions) {
      if (*position == member) HashTable_MemberGetNext(state->Instances, member, position);
    }
    // Works on a local copy of the member, because the table call takes its address.
    HashTable_MemberRemove(state->Instances, &member);
    instance->Member = nullptr;
  }
  // A callback of this instance is on the stack. The record stays alive, flagged, until the
  // outermost BusyScope ends.
  if (instance->Busy > 0) {
    instance->Removed = true;
    return;
  }
  FinishInstance(instance);
}

// Marks a call into one of the instance's callbacks; finishes an instance removed meanwhile.
class BusyScope {
 public:
  // Busy is a count, so nested calls into the same instance each hold one, and only the outermost
  // scope to end finishes a removed instance.
  explicit BusyScope(InteropInstanceStruct* instance) : instance_(instance) { instance_->Busy++; }
  ~BusyScope() {
    if (--instance_->Busy == 0 && instance_->Removed) FinishInstance(instance_);
  }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  InteropInstanceStruct* instance_;
};

// Counts the instances that match; reports those active for 15 seconds since the last report.
template <typename Match>
int32_t CountActiveInstances(InteropState* state, Match match) {
  // Holds the lock across the whole walk. Every match is counted, and reporting only rate-limits
  // the log. Example: created at t=0; at t=20 it is counted, logged as active for 20 s, and
  // LastActive becomes 20; at t=30 it is counted but not logged, since 30−20 < 15.
  Thread_AssertMainThread();
  core::ScopedCriticalSection hold(state->Lock);
  double now = Thread_GetTime();
  int32_t count = 0;
  void* member = nullptr;
  for (bool more = HashTable_MemberGetFirst(state->Instances, &member); more;
       more = HashTable_MemberGetNext(state->Instances, member, &member)) {
    InteropInstanceStruct* instance = InstanceOfMember(state, member);
    if (!match(instance)) continue;
    count++;
    if (now - instance->LastActive < kActivityReportSeconds) continue;
    if (state->Verbose)
      Log_Debug("Interop instance (%s) active for %.2f second(s)", instance->Id.c_str(), now - instance->Created);
    instance->LastActive = now;
  }
  return count;
}

// ---- host override table ----------------------------------------------------------------------

// The module installs this through its Debug_LogOverride, whose lines arrive as text and length.
void HostDebugPrint(const char* text, int32_t length) { Log_WriteString(text, length, false, true, false); }

// Refuses every URL while the host's slot is empty. A null URL is logged as empty text.
bool HostWebGetAuthorize(const char* url) {
  InteropWebGetAuthorizeFunction authorize = g_webGetAuthorize.load();
  if (authorize == nullptr) {
    Log_Error("WebGet_Authorize is not available (the web floor has not started); refusing %s",
              url != nullptr ? url : "");
    return false;
  }
  return authorize(url);
}

template <typename F>
void* FunctionAddress(F function) {
  return reinterpret_cast<void*>(function);
}

// A static table, built once. RegisterModule hands every entry to each module through SetOverride,
// and Interop_GetHostOverrides returns the same table. A module's Dictionary_Delete name is routed
// to Dictionary_Release.
const InteropHostOverride* HostOverrideTable() {
  static const InteropHostOverride kTable[kInteropHostOverrideCount] = {
      {"Debug_Print", FunctionAddress(HostDebugPrint)},
      {"Debug_Flags", FunctionAddress(Debug_Flags)},
      {"Class_ConvertFromInstanceId", FunctionAddress(Class_ConvertFromInstanceId)},
      {"Class_ConvertToInstanceId", FunctionAddress(Class_ConvertToInstanceId)},
      {"Class_TrackInstance", FunctionAddress(Class_TrackInstance)},
      {"Class_UntrackInstance", FunctionAddress(Class_UntrackInstance)},
      {"Authenticate_Enabled", FunctionAddress(Authenticate_Enabled)},
      {"WebGet_Authorize", FunctionAddress(HostWebGetAuthorize)},
      {"Dictionary_Create", FunctionAddress(Dictionary_Create)},
      {"Dictionary_Delete", FunctionAddress(Dictionary_Release)},
      {"Dictionary_Release", FunctionAddress(Dictionary_Release)},
      {"NotificationCenter_AddInstanceObserver", FunctionAddress(NotificationCenter_AddInstanceObserver)},
      {"NotificationCenter_RemoveInstanceObserver", FunctionAddress(NotificationCenter_RemoveInstanceObserver)},
      {"NotificationCenter_AssertInstance", FunctionAddress(NotificationCenter_AssertInstance)},
      {"NotificationCenter_Fire", FunctionAddress(NotificationCenter_Fire)},
      {"NotificationCenter_FireAfterDelay", FunctionAddress(NotificationCenter_FireAfterDelay)},
      {"NotificationCenter_FireWithJSON", FunctionAddress(NotificationCenter_FireWithJSON)},
      {"NotificationCenter_FireWithJSONV", FunctionAddress(NotificationCenter_FireWithJSONV)},
      {"NotificationCenter_FireAfterDelayWithJSON", FunctionAddress(NotificationCenter_FireAfterDelayWithJSON)},
      {"NotificationCenter_FireAfterDelayWithJSONV", FunctionAddress(NotificationCenter_FireAfterDelayWithJSONV)},
      {"Interop_GenerateInstanceId", FunctionAddress(Interop_GenerateInstanceId)},
  };
  return kTable;
}

// The names a loaded core reroutes to the host, each with the setter that installs it.
struct LocalOverride {
  const char* name;
  bool (*install)(void* function);
};

// Fails when the override slot is empty, so the host's function cannot be installed before the
// slot is filled.
bool InstallWebGetAuthorize(void* function) {
  InteropWebGetAuthorizeOverrideFunction install = g_webGetAuthorizeOverride.load();
  if (install == nullptr) {
    Log_Error("Unable to install the host's WebGet_Authorize: the web floor has not started");
    return false;
  }
  return install(reinterpret_cast<InteropWebGetAuthorizeFunction>(function));
}

// Names absent from this table make Interop_SetOverride return false. That includes the Dictionary
// entries, the JSON-taking Fire variants and Interop_GenerateInstanceId from the host table.
constexpr LocalOverride kLocalOverrides[] = {
    {"Debug_Print", [](void* f) { return Debug_LogOverride(reinterpret_cast<DebugLogOverrideFunction>(f)); }},
    {"Debug_Flags", [](void* f) { return Debug_FlagsOverride(reinterpret_cast<DebugFlagsOverrideFunction>(f)); }},
    {"Class_ConvertFromInstanceId",
     [](void* f) {
       return Class_ConvertFromInstanceIdOverride(reinterpret_cast<ClassConvertFromInstanceIdFunction>(f));
     }},
    {"Class_ConvertToInstanceId",
     [](void* f) { return Class_ConvertToInstanceIdOverride(reinterpret_cast<ClassConvertToInstanceIdFunction>(f)); }},
    {"Class_TrackInstance",
     [](void* f) { return Class_TrackInstanceOverride(reinterpret_cast<ClassTrackInstanceFunction>(f)); }},
    {"Class_UntrackInstance",
     [](void* f) { return Class_UntrackInstanceOverride(reinterpret_cast<ClassUntrackInstanceFunction>(f)); }},
    {"Authenticate_Enabled",
     [](void* f) { return Authenticate_EnabledOverride(reinterpret_cast<AuthenticateEnabledFunction>(f)); }},
    {"WebGet_Authorize", InstallWebGetAuthorize},
    {"NotificationCenter_AddInstanceObserver",
     [](void* f) {
       return NotificationCenter_AddInstanceObserverOverride(reinterpret_cast<NotificationCenterObserverFunction>(f));
     }},
    {"NotificationCenter_RemoveInstanceObserver",
     [](void* f) {
       return NotificationCenter_RemoveInstanceObserverOverride(
           reinterpret_cast<NotificationCenterObserverFunction>(f));
     }},
    {"NotificationCenter_AssertInstance",
     [](void* f) {
       return NotificationCenter_AssertInstanceOverride(reinterpret_cast<NotificationCenterAssertInstanceFunction>(f));
     }},
    {"NotificationCenter_Fire",
     [](void* f) { return NotificationCenter_FireOverride(reinterpret_cast<NotificationCenterFireFunction>(f)); }},
    {"NotificationCenter_FireAfterDelay",
     [](void* f) {
       return NotificationCenter_FireAfterDelayOverride(reinterpret_cast<NotificationCenterFireAfterDelayFunction>(f));
     }},
};

// ---- modules ----------------------------------------------------------------------------------

// Hands every scalar of the configuration to SetOption as (path from the root, value text).
void WalkOptions(void* root, void* dictionary, InteropSetOptionCallback setOption) {
  // Recurses into every container. A scalar is skipped when its path does not fit in
  // kOptionPathSize bytes or it has no text value. A nested scalar is sent with its path from the
  // root, not from its parent.
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(dictionary, &item); more;
       more = Dictionary_ItemGetNext(dictionary, item, &item)) {
    if (Dictionary_ItemIsContainer(dictionary, item)) {
      void* child = nullptr;
      if (Dictionary_ItemGetDictionaryHandle(dictionary, item, &child)) WalkOptions(root, child, setOption);
      continue;
    }
    // A fresh zero-filled buffer for each scalar; c_str() ends at the terminator that
    // Dictionary_ItemGetPath writes.
    std::string path(kOptionPathSize, '\0');
    const char* value = nullptr;
    if (!Dictionary_ItemGetPath(dictionary, item, root, path.data(), kOptionPathSize)) continue;
    if (!Dictionary_ItemGetBufferPtr(dictionary, item, &value, nullptr) || value == nullptr) continue;
    setOption(path.c_str(), value);
  }
}

// The five entry points, taken either from Interop_Add's arguments or from the library's exported
// symbols.
struct ModuleEntries {
  InteropCreateInstanceCallback createInstance;
  InteropSetOverrideCallback setOverride;
  InteropSetOptionCallback setOption;
  InteropLoadCallback load;
  InteropUnloadCallback unload;
};

// Logs every missing entry rather than stopping at the first one, then fails, so one log shows
// everything the library lacks.
bool EntriesComplete(const ModuleEntries& entries) {
  const struct {
    bool present;
    const char* message;
  } kChecks[] = {
      {entries.createInstance != nullptr, "Failed to load interop: Interop_CreateInstance not found."},
      {entries.setOverride != nullptr, "Failed to load interop: Interop_SetOverride not found."},
      {entries.setOption != nullptr, "Failed to load interop: Interop_SetOption not found."},
      {entries.load != nullptr, "Failed to load interop: Interop_Load not found."},
      {entries.unload != nullptr, "Failed to load interop: Interop_Unload not found."},
  };
  bool complete = true;
  for (const auto& check : kChecks) {
    if (check.present) continue;
    Log_Error("%s", check.message);
    complete = false;
  }
  return complete;
}

// Returns null and allocates nothing when an entry is missing; the caller closes any library. The
// order is: host overrides, then Load, then every configured option, and only then the record
// joins Modules. Dispatch therefore never sees a module that is not yet loaded and configured.
InteropModuleStruct* RegisterModule(InteropState* state, const char* name, const ModuleEntries& entries,
                                    void* library) {
  if (!EntriesComplete(entries)) return nullptr;
  auto* module = new InteropModuleStruct();
  module->CreateInstance = entries.createInstance;
  module->SetOverride = entries.setOverride;
  module->SetOption = entries.setOption;
  module->Load = entries.load;
  module->Unload = entries.unload;
  module->Library = library;
  // Ties LibraryOpen to having a handle, so modules from Interop_Add never reach
  // Platform_FreeLibrary.
  module->LibraryOpen = library != nullptr;
  module->Name = name;
  const InteropHostOverride* overrides = HostOverrideTable();
  for (int32_t index = 0; index < kInteropHostOverrideCount; ++index)
    module->SetOverride(overrides[index].Name, overrides[index].Function);
  module->Load();
  if (state->Config != nullptr) WalkOptions(state->Config, state->Config, module->SetOption);
  core::ScopedCriticalSection hold(state->Lock);
  state->Modules.push_back(module);
  return module;
}

int32_t UnloadThreadMain(void* user) {
  auto* module = static_cast<InteropModuleStruct*>(user);
  // CAS(0, 0) reads the count atomically: it swaps 0 for 0 only when the count is already 0, and
  // it returns the old value either way.
  Debug_AssertText(Platform_CAS(&module->References, 0, 0) == 0, "Library->RefCount == 0",
                   "Attempted to remove an active library");
  // Runs on the unload thread. LibraryOpen is cleared after closing so that the pass which joins
  // this thread does not close the library a second time.
  module->Unload();
  if (module->LibraryOpen) Platform_FreeLibrary(module->Library);
  module->LibraryOpen = false;
  return 0;
}

// Lock held.
void ProcessModules(InteropState* state) {
  // Taking next++ before any erase keeps the loop's iterator valid. Example: a library loaded
  // twice and freed twice (References 2, FreeRequests 2) with no instances left goes to 1/1 in one
  // pass and 0/0 in the next, which starts the thread; later passes poll until the join succeeds
  // and the record is deleted.
  for (auto next = state->Modules.begin(); next != state->Modules.end();) {
    auto current = next++;
    InteropModuleStruct* module = *current;
    if (module->UnloadThread != nullptr) {
      // A timeout of 0 only polls. An unfinished thread leaves the module for a later pass.
      if (!Thread_Join(0, &module->UnloadThread)) continue;
      if (module->LibraryOpen) Platform_FreeLibrary(module->Library);
      state->Modules.erase(current);
      module->Tag = 0;
      delete module;
      continue;
    }
    // Needs a pending request and no instance of the module. Counting also emits that module's
    // activity reports.
    if (Platform_CAS(&module->FreeRequests, 0, 0) <= 0 || Interop_InstancesActiveInLibrary(module) != 0) continue;
    Platform_Decrement(&module->FreeRequests);
    if (Platform_Decrement(&module->References) != 0) continue;
    if (!Thread_Begin(&module->UnloadThread, module, UnloadThreadMain))
      Log_Error("Unable to start the unload of interop (%s)", module->Name.c_str());
  }
}

// ---- the pass ---------------------------------------------------------------------------------

void ProcessInstances(InteropState* state, double deadline) {
  {
    // An empty table ends the pass before the cursor is touched. A null cursor, left by a finished
    // walk or never set, restarts at the first member.
    core::ScopedCriticalSection hold(state->Lock);
    int32_t count = 0;
    HashTable_GetCount(state->Instances, &count);
    if (count == 0) return;
    if (state->InstanceCursor == nullptr) HashTable_MemberGetFirst(state->Instances, &state->InstanceCursor);
  }
  while (state->InstanceCursor != nullptr) {
    InteropInstanceStruct* instance = nullptr;
    {
      core::ScopedCriticalSection hold(state->Lock);
      void* member = state->InstanceCursor;
      // The cursor moves past the member before Process runs. A Process that removes this or other
      // instances then leaves the cursor valid, because RemoveInstance moves it.
      HashTable_MemberGetNext(state->Instances, member, &state->InstanceCursor);
      instance = InstanceOfMember(state, member);
    }
    // Keeps the count above zero while Process runs.
    Platform_Increment(&instance->References);
    bool removed = false;
    {
      BusyScope busy(instance);
      if (instance->Process != nullptr) instance->Process(instance->UserContext);
      removed = instance->Removed;
      // A removed instance is finished by the scope; its references no longer matter.
      if (!removed) Platform_Decrement(&instance->References);
    }
    if (!removed) {
      // Read atomically with CAS(0, 0). A count of 0 means every create has been released, so the
      // instance is removed now.
      int32_t references = Platform_CAS(&instance->References, 0, 0);
      if (references <= 0) {
        Debug_AssertText(references == 0, "Instance->RefCount == 0", "Invalid reference count on %s",
                         instance->Id.c_str());
        if (state->Verbose)
          Log_Debug("Interop remove instance (%s) after %.2f second(s)", instance->Id.c_str(),
                    Thread_GetTime() - instance->Created);
        RemoveInstance(state, instance);
      }
    }
    // The deadline is checked after each instance, so every pass runs at least one. The cursor
    // keeps the place for the next pass.
    if (Thread_GetTime() >= deadline) break;
  }
}

// Frees the callback records nobody references; false when the budget ran out.
bool FreeUnreferencedCallbacks(InteropState* state, double deadline) {
  // The deadline is checked after each record, so a long list is freed over several passes. A
  // false result makes Interop_Process post another pass.
  for (auto next = state->Callbacks.begin(); next != state->Callbacks.end();) {
    auto current = next++;
    if ((*current)->References == 0) {
      (*current)->Tag = 0;
      delete *current;
      state->Callbacks.erase(current);
    }
    if (Thread_GetTime() >= deadline) return false;
  }
  return true;
}

bool WriteBatchText(InteropState* state, const char* text, int32_t length) {
  int32_t written = 0;
  return MemoryStream_Write(state->BatchStream, text, length, &written);
}

// One JSON array of every pending call (as many as the budget allows), to every page.
void DeliverPendingCalls(InteropState* state, double deadline) {
  // Example: with A and B pending and time to spare, every page gets "[A,B]". If the deadline
  // passes after A, pages get "[A]" and B waits for the pass posted here. Each dictionary is
  // detached from the writer and released right after it is written.
  if (state->PendingCalls.empty()) return;
  Stream* stream = nullptr;
  MemoryStream_GetStreamHandle(state->BatchStream, &stream);
  WriteBatchText(state, "[", 1);
  bool first = true;
  while (!state->PendingCalls.empty()) {
    if (!first) WriteBatchText(state, ",", 1);
    first = false;
    void* dictionary = state->PendingCalls.front();
    state->PendingCalls.pop_front();
    JSON_SetDictionaryHandle(state->BatchWriter, dictionary);
    JSON_SaveObjectStream(state->BatchWriter, stream);
    JSON_SetDictionaryHandle(state->BatchWriter, nullptr);
    Dictionary_Release(&dictionary);
    if (Thread_GetTime() >= deadline) {
      if (!state->PendingCalls.empty()) PostProcessEvent(state);
      break;
    }
  }
  WriteBatchText(state, "]", 2);  // with its NUL byte
  void* text = nullptr;
  MemoryStream_GetPointer(state->BatchStream, &text);
  // A page's callback may add or remove pages: each is called only while it is still registered.
  std::vector<std::pair<InteropExecuteCallbackStruct*, uint64_t>> pages;
  // The snapshot pairs each record with its serial. Pages added by a callback during the loop are
  // not in it and first receive the next batch.
  for (InteropExecuteCallbackStruct* page : state->ExecuteCallbacks) pages.emplace_back(page, page->Serial);
  for (const auto& [page, serial] : pages) {
    auto& live = state->ExecuteCallbacks;
    // A record removed during the loop fails the membership test. A new record that landed at the
    // same address fails the serial test.
    if (std::find(live.begin(), live.end(), page) == live.end() || page->Serial != serial) continue;
    page->Function(page->User, page->header.InstanceId, static_cast<const char*>(text));
  }
  // The pointer is given back before the stream is emptied, so the next batch starts from nothing.
  MemoryStream_ReleasePointer(state->BatchStream, &text);
  MemoryStream_DiscardAll(state->BatchStream);
}

// Serves as Class_Create's destroy callback and is also called directly. Either way it clears the
// caller's handle.
bool ExecuteCallback_Delete(void** handle) {
  InteropExecuteCallbackStruct* self = ExecuteCallback_Self(*handle);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// Shutdown path. With an unload thread, it waits up to two minutes. Without one, it calls Unload
// here whatever the module's reference count. Either way it then closes a library that is still
// open.
void FreeModule(InteropModuleStruct* module) {
  if (module->UnloadThread != nullptr) {
    if (!Thread_Join(kShutdownWaitMs, &module->UnloadThread)) {
      // The thread still uses the module: leave it to the thread rather than free it under it.
      Log_Debug("Timeout waiting on interop shutdown thread");
      return;
    }
  } else {
    module->Unload();
  }
  if (module->LibraryOpen) Platform_FreeLibrary(module->Library);
  module->Tag = 0;
  delete module;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle and settings
// ---------------------------------------------------------------------------------------------

bool Interop_SetWebGetAuthorizeSlot(InteropWebGetAuthorizeFunction authorize,
                                    InteropWebGetAuthorizeOverrideFunction authorizeOverride) {
  // Both slots are replaced together. Storing null makes HostWebGetAuthorize refuse and
  // InstallWebGetAuthorize fail.
  g_webGetAuthorize.store(authorize);
  g_webGetAuthorizeOverride.store(authorizeOverride);
  return true;
}

bool Interop_Init() {
  // A second call keeps the existing state and reports success.
  if (GlobalInterop != nullptr) return true;
  auto* state = new InteropState();
  MemoryStream_Create(&state->BatchStream);
  MemoryStream_SetAutoGrow(state->BatchStream, true);
  JSON_Create(&state->BatchWriter);
  JSON_SetPrivateKeys(state->BatchWriter, false);
  JSON_SetScriptSafe(state->BatchWriter, true);
  HashTable_Create(&state->Instances, kInstanceKeySize, kTableBuckets);
  // Hashing and comparing ids without case means ids that differ only in letter case name the same
  // instance.
  HashTable_SetValueCallback(state->Instances, nullptr, HashTable_StringValueWithoutCase);
  HashTable_SetCompareCallback(state->Instances, nullptr, HashTable_StringCompareWithoutCase);
  CriticalSection_Create(&state->Lock);
  state->Verbose = Log_IsVerboseLevel("Interop", 6);
  // The pass cursor stays registered for the state's whole life, so removals move it like any
  // other walk position.
  state->WalkPositions.push_back(&state->InstanceCursor);
  GlobalInterop = state;
  return true;
}

bool Interop_Remove() {
  if (GlobalInterop == nullptr) return true;
  InteropState* state = GlobalInterop;
  // Queued passes hold the state as their instance and are withdrawn first, so none runs on freed
  // memory.
  if (GlobalEventQueue != nullptr) EventQueue_RemoveInstance(nullptr, state);
  {
    // Each module is freed under the lock, and each may wait up to two minutes for its unload
    // thread.
    core::ScopedCriticalSection hold(state->Lock);
    while (!state->Modules.empty()) {
      InteropModuleStruct* module = state->Modules.front();
      state->Modules.pop_front();
      FreeModule(module);
    }
  }
  for (InteropExecuteCallbackStruct* page : state->ExecuteCallbacks) {
    void* handle = page;
    ExecuteCallback_Delete(&handle);
  }
  for (InteropCallbackStruct* record : state->Callbacks) {
    // A record still referenced is logged and freed anyway.
    if (record->References != 0) Log_Debug("Interop - Callback not removed - Id %s", record->Id);
    record->Tag = 0;
    delete record;
  }
  for (void* dictionary : state->PendingCalls) Dictionary_Release(&dictionary);
  // Instances still here are not released (the host removes every instance first); their
  // records go with the table.
  void* member = nullptr;
  for (bool more = HashTable_MemberGetFirst(state->Instances, &member); more;
       more = HashTable_MemberGetNext(state->Instances, member, &member)) {
    InteropInstanceStruct* instance = InstanceOfMember(state, member);
    instance->Tag = 0;
    delete instance;
  }
  HashTable_Delete(&state->Instances);
  JSON_Release(&state->BatchWriter);
  MemoryStream_Release(&state->BatchStream);
  CriticalSection_Delete(&state->Lock);
  GlobalInterop = nullptr;
  delete state;
  return true;
}

bool Interop_SetVerbose(bool verbose) {
  State()->Verbose = verbose;
  return true;
}

bool Interop_GetVerbose(bool* verbose) {
  Debug_CheckPointer(verbose);
  *verbose = State()->Verbose;
  return true;
}

// Ignored before Interop_Init. RegisterModule sends the configuration only to modules registered
// after it is set.
bool Interop_SetConfigHandle(void* config) {
  if (GlobalInterop != nullptr) GlobalInterop->Config = config;
  return true;
}

bool Interop_GetConfigHandle(void** config) {
  Debug_CheckPointer(config);
  *config = GlobalInterop != nullptr ? GlobalInterop->Config : nullptr;
  // False when there is no state or no configuration, with the output set to null.
  return *config != nullptr;
}

const InteropHostOverride* Interop_GetHostOverrides() { return HostOverrideTable(); }

// ---------------------------------------------------------------------------------------------
// Modules
// ---------------------------------------------------------------------------------------------

void Interop_ClearCreateOutputs(InteropInvokeCallback* invoke, InteropReleaseCallback* release,
                                InteropProcessCallback* process, void** userContext) {
  // Lets a module's CreateInstance null its four outputs before it decides. Each pointer is
  // asserted.
  Debug_CheckPointer(invoke);
  Debug_CheckPointer(release);
  Debug_CheckPointer(process);
  Debug_CheckPointer(userContext);
  *invoke = nullptr;
  *release = nullptr;
  *process = nullptr;
  *userContext = nullptr;
}

// Registers a module built into the program, with no library. The result is null when any entry is
// missing. Names are not checked against modules already registered.
InteropModule Interop_Add(const char* name, InteropLoadCallback load, InteropUnloadCallback unload,
                          InteropCreateInstanceCallback createInstance, InteropSetOverrideCallback setOverride,
                          InteropSetOptionCallback setOption) {
  Debug_CheckPointer(name);
  InteropState* state = State();
  return RegisterModule(state, name, ModuleEntries{createInstance, setOverride, setOption, load, unload}, nullptr);
}

namespace {

// descriptor -1 opens path; any other loads the file open on it.
InteropModule LoadLibraryModule(const char* path, int32_t descriptor) {
  // Without the descriptor, a path is opened. With it, the file already open on the descriptor is
  // loaded under that path's name.
  Debug_CheckPointer(path);
  InteropState* state = State();
  // Held throughout, so two loads of one path cannot both register it.
  core::ScopedCriticalSection hold(state->Lock);
  // The first match is by name, and only among library modules. A reuse adds a reference, and each
  // load is balanced by its own free request.
  for (InteropModuleStruct* module : state->Modules) {
    if (module->Library == nullptr || module->Name != path) continue;
    if (module->UnloadThread != nullptr) {
      Log_Error("Failed to load interop (%s): its previous load is still unloading", path);
      return nullptr;
    }
    Platform_Increment(&module->References);
    return module;
  }
  void* library = descriptor < 0 ? Platform_LoadLibrary(path, true) : Platform_LoadLibraryDescriptor(descriptor, path, true);
  if (library == nullptr) {
    Log_Error("Failed to load interop (%s)", path);
    return nullptr;
  }
  // The second match is by the returned handle, which catches a library already registered under
  // another path. The extra open is closed at once.
  for (InteropModuleStruct* module : state->Modules) {
    if (module->Library != library) continue;
    // The same library by another path: one open handle per module, so its unload closes it.
    Platform_FreeLibrary(library);
    if (module->UnloadThread != nullptr) {
      Log_Error("Failed to load interop (%s): its previous load is still unloading", path);
      return nullptr;
    }
    Platform_Increment(&module->References);
    return module;
  }
  ModuleEntries entries{
      reinterpret_cast<InteropCreateInstanceCallback>(Platform_GetProcAddress(library, "Interop_CreateInstance")),
      reinterpret_cast<InteropSetOverrideCallback>(Platform_GetProcAddress(library, "Interop_SetOverride")),
      reinterpret_cast<InteropSetOptionCallback>(Platform_GetProcAddress(library, "Interop_SetOption")),
      reinterpret_cast<InteropLoadCallback>(Platform_GetProcAddress(library, "Interop_Load")),
      reinterpret_cast<InteropUnloadCallback>(Platform_GetProcAddress(library, "Interop_Unload")),
  };
  // On failure the fresh handle is closed here, since RegisterModule never takes ownership of it.
  InteropModuleStruct* module = RegisterModule(state, path, entries, library);
  if (module == nullptr) {
    Log_Error("Failed to load interop (%s)", path);
    Platform_FreeLibrary(library);
  }
  return module;
}

}  // namespace

InteropModule Interop_LoadLibrary(const char* path) { return LoadLibraryModule(path, -1); }

InteropModule Interop_LoadLibraryDescriptor(const char* path, int32_t descriptor) {
  // A negative descriptor is refused here, because LoadLibraryModule would read it as a request to
  // open the path.
  if (descriptor < 0) {
    Log_Error("Failed to load interop (%s)", path != nullptr ? path : "");
    return nullptr;
  }
  return LoadLibraryModule(path, descriptor);
}

bool Interop_SetLibraryOverride(InteropModule module, const char* name, void* function) {
  // Calls the module directly, without the lock or any unload check.
  Module_Self(module)->SetOverride(name, function);
  return true;
}

bool Interop_SetLibraryOption(InteropModule module, const char* name, const char* value) {
  Module_Self(module)->SetOption(name, value);
  return true;
}

bool Interop_DispatchSetOption(const char* name, const char* value) {
  InteropState* state = State();
  core::ScopedCriticalSection hold(state->Lock);
  // Called under the lock for every module in the list, in registration order.
  for (InteropModuleStruct* module : state->Modules) module->SetOption(name, value);
  return true;
}

bool Interop_FreeLibraryByName(const char* name) {
  Debug_CheckPointer(name);
  InteropState* state = State();
  core::ScopedCriticalSection hold(state->Lock);
  for (InteropModuleStruct* module : state->Modules) {
    // Only the first module whose name matches without case is asked. This just queues a free
    // request, and the unload happens in a later pass.
    if (String_CompareWithoutCase(module->Name.c_str(), name)) return Interop_FreeLibrary(module);
  }
  if (state->Verbose) Log_Debug("Unable to find library for removal (%s)", name);
  return false;
}

bool Interop_FreeLibrary(InteropModule module) {
  // Only counts a request. ProcessModules uses up one request and one reference per pass once the
  // module has no instance left.
  Platform_Increment(&Module_Self(module)->FreeRequests);
  return true;
}

bool Interop_SetOverride(const char* name, void* function) {
  Debug_CheckPointer(name);
  for (const LocalOverride& entry : kLocalOverrides) {
    // The first name that matches without case wins, and its install result is returned.
    if (String_CompareWithoutCase(name, entry.name)) return entry.install(function);
  }
  return false;
}

int32_t Interop_InstancesActiveInLibrary(InteropModule module) {
  InteropModuleStruct* self = Module_Self(module);
  return CountActiveInstances(State(), [self](InteropInstanceStruct* instance) { return instance->Module == self; });
}

// ---------------------------------------------------------------------------------------------
// Instances
// ---------------------------------------------------------------------------------------------

bool Interop_DispatchCreateInstance(const char* className, char* id, int32_t idSize, void* requester,
                                    void* value1, void* value2) {
  Thread_AssertMainThread();
  Debug_CheckPointer(className);
  Debug_CheckPointer(id);
  InteropState* state = State();
  // "undefined" counts as no id. A reachable existing instance just gains a reference, and no
  // module is asked.
  if (id[0] != 0) {
    if (String_CompareWithoutCase(id, "undefined")) {
      id[0] = 0;
    } else if (InteropInstanceStruct* existing = FindInstance(state, id, false); existing != nullptr) {
      // Another page's instance is not handed out by its id: the modules are asked as for a new
      // one, so a class that makes an object per create gives this page an object of its own, and
      // only a class that binds the object the id names (a task, a workflow) shares it.
      if (RequesterMayReach(existing, requester)) {
        Platform_Increment(&existing->References);
        return true;
      }
      Log_Debug("Instance %s belongs to another requester (%s)", id, className);
    }
  }
  InteropModuleStruct* creator = nullptr;
  InteropInvokeCallback invoke = nullptr;
  InteropReleaseCallback release = nullptr;
  InteropProcessCallback process = nullptr;
  void* userContext = nullptr;
  // The lock is taken and let go by hand rather than by scope, because it must be released around
  // each module's CreateInstance.
  CriticalSection_Lock(state->Lock);
  // Modules are asked in registration order, and the first to accept creates the instance. Modules
  // that are unloading are skipped.
  for (InteropModuleStruct* module : state->Modules) {
    if (module->UnloadThread != nullptr) {
      Log_Debug("Trying to create an instance while shutting down (%s:%s)", className, id);
      continue;
    }
    // Unlocked while the module works, so it may call back into interop.
    CriticalSection_Unlock(state->Lock);
    bool accepted =
        module->CreateInstance(className, id, idSize, value1, value2, &invoke, &release, &process, &userContext);
    CriticalSection_Lock(state->Lock);
    if (accepted) {
      creator = module;
      break;
    }
  }
  CriticalSection_Unlock(state->Lock);
  if (creator == nullptr) {
    Log_Debug("Unhandled create instance (%s:%s)", className, id);
    return false;
  }
  // A module that names the instance binds it to the page only when it can release it.
  void* boundRequester = requester;
  // An id still empty gets a GUID, written into the caller's buffer so the caller learns it. A
  // named instance without Release becomes shared.
  if (id[0] == 0) {
    String_Guid(id, idSize, false);
  } else if (release == nullptr) {
    boundRequester = nullptr;
  }
  // An id the module left as the page sent it hands out another page's instance only when the
  // module bound the very object of that instance (a task or workflow named by its id).
  if (InteropInstanceStruct* existing = FindInstance(state, id, false);
      existing != nullptr && !RequesterMayReach(existing, requester) &&
      (existing->Invoke != invoke || existing->UserContext != userContext)) {
    Log_Debug("Instance %s belongs to another requester (%s)", id, className);
    if (release != nullptr) release(&userContext);
    return false;
  }
  {
    core::ScopedCriticalSection hold(state->Lock);
    void* member = nullptr;
    // The entry keeps its original callbacks, context and requester. The new outputs are only
    // compared and logged when they differ.
    if (HashTable_MemberFindByKey(state->Instances, id, &member)) {
      InteropInstanceStruct* existing = InstanceOfMember(state, member);
      Platform_Increment(&existing->References);
      if (existing->Module != creator) Log_Debug("Library member doesn't match last instance (%s)", id);
      if (existing->UserContext != userContext) Log_Debug("User context pointer doesn't match last instance (%s)", id);
      if (existing->Requester != boundRequester)
        Log_Debug("Request context pointer doesn't match last instance (%s)\n", id);
      if (existing->Invoke != invoke) Log_Debug("Invoke pointer doesn't match last instance (%s)\n", id);
      if (existing->Release != release) Log_Debug("Release pointer doesn't match last instance (%s)\n", id);
      if (existing->Process != process) Log_Debug("Process pointer doesn't match last instance (%s)\n", id);
    } else {
      auto* instance = new InteropInstanceStruct();
      instance->Created = instance->LastActive = Thread_GetTime();
      instance->UserContext = userContext;
      instance->Requester = boundRequester;
      instance->Release = release;
      instance->Invoke = invoke;
      instance->Process = process;
      instance->Module = creator;
      instance->Id = id;
      HashTable_AddEx(state->Instances, id, reinterpret_cast<int64_t>(instance), &instance->Member);
    }
  }
  if (state->Verbose) Log_Debug("Interop create instance (%s:%s)", className, id);
  return true;
}

bool Interop_DispatchHasInstance(const char* id) { return Interop_DispatchHasInstanceForRequester(nullptr, id); }

bool Interop_DispatchHasInstanceForRequester(void* requester, const char* id) {
  Thread_AssertMainThread();
  Debug_CheckPointer(id);
  // The check itself adds no reference.
  return FindInstanceFor(State(), id, requester, false) != nullptr;
}

bool Interop_DispatchReleaseInstance(const char* id) {
  return Interop_DispatchReleaseInstanceForRequester(nullptr, id);
}

bool Interop_DispatchReleaseInstanceForRequester(void* requester, const char* id) {
  Thread_AssertMainThread();
  Debug_CheckPointer(id);
  InteropInstanceStruct* instance = FindInstanceFor(State(), id, requester, false);
  if (instance == nullptr) {
    Log_Debug("Unable to release instance. (%s not found)", id);
    return false;
  }
  // A page releasing more often than it created must not drive the count below zero.
  for (int32_t references = Platform_CAS(&instance->References, 0, 0);;) {
    if (references <= 0) {
      Log_Debug("Unable to release instance. (%s has no reference left)", id);
      return false;
    }
    int32_t seen = Platform_CAS(&instance->References, references - 1, references);
    if (seen == references) return true;
    references = seen;
  }
}

bool Interop_DispatchInvoke(const char* id, void* request, void* reply) {
  return Interop_DispatchInvokeForRequester(nullptr, id, request, reply);
}

bool Interop_DispatchInvokeForRequester(void* requester, const char* id, void* request, void* reply) {
  Thread_AssertMainThread();
  Debug_CheckPointer(id);
  // The reply is emptied even when the call fails. A missing "method" key leaves an empty name,
  // and a long one is cut to kInteropMethodSize.
  Dictionary_Reset(reply);
  char method[kInteropMethodSize] = "";
  Dictionary_GetStringByKey(request, "method", method, kInteropMethodSize);
  InteropInstanceStruct* instance = FindInstanceFor(State(), id, requester, true);
  if (instance == nullptr) {
    Log_Debug("Unable to dispatch invoke. (%s not found) (%s)", id, method);
    return false;
  }
  bool result = false;
  {
    BusyScope busy(instance);
    if (instance->Invoke == nullptr) {
      Log_Debug("%s does not contain invoke callback. (%s)", id, method);
    } else {
      // The CRC of the method name is stored in the request as "#methodHash" for the module's
      // Invoke to use.
      uint32_t hash = CRC_Update(0, method, static_cast<int32_t>(strlen(method)));
      Dictionary_SetInt32ByKey(request, "#methodHash", static_cast<int32_t>(hash));
      result = instance->Invoke(instance->UserContext, request, reply);
    }
    // This decrement sits inside the scope, so it runs before BusyScope can finish an instance
    // removed during Invoke. It never touches freed memory.
    Platform_Decrement(&instance->References);
  }
  return result;
}

bool Interop_DispatchInvokeJSON(const char* id, const char* requestText, MemoryStream reply) {
  return Interop_DispatchInvokeJSONForRequester(nullptr, id, requestText, reply);
}

bool Interop_DispatchInvokeJSONForRequester(void* requester, const char* id, const char* requestText,
                                            MemoryStream reply) {
  // The reply stream is emptied first and stays empty on any failure. Both dictionaries and the
  // JSON object are released on every path.
  Debug_CheckPointer(requestText);
  MemoryStream_DiscardAll(reply);
  void* requestRoot = nullptr;
  Dictionary_Create(&requestRoot);
  void* json = nullptr;
  JSON_Create(&json);
  JSON_SetDictionaryHandle(json, requestRoot);
  bool result = false;
  if (!JSON_LoadBuffer(json, requestText, static_cast<int32_t>(strlen(requestText)))) {
    Log_Debug("Invoker unable to parse method string as json (%s)", requestText);
  } else {
    void* request = nullptr;
    Dictionary_SkipRoot(requestRoot, &request);
    void* replyRoot = nullptr;
    Dictionary_Create(&replyRoot);
    void* replyObject = nullptr;
    // The reply root gets one unnamed child dictionary, which the instance fills. The whole root
    // is then saved as the reply text.
    Dictionary_AddDictionary(replyRoot, nullptr, &replyObject, nullptr);
    if (Interop_DispatchInvokeForRequester(requester, id, request, replyObject)) {
      Stream* stream = nullptr;
      MemoryStream_GetStreamHandle(reply, &stream);
      JSON_SetDictionaryHandle(json, replyRoot);
      result = JSON_SaveStream(json, stream);
    }
    Dictionary_Release(&replyRoot);
  }
  JSON_Release(&json);
  Dictionary_Release(&requestRoot);
  return result;
}

// Also offered to modules through the host override table.
bool Interop_GenerateInstanceId(char* buffer, int32_t size) { return String_Guid(buffer, size, false); }

int32_t Interop_InstancesActiveInRequester(void* requester) {
  // A null requester counts only the shared instances, those whose Requester is null.
  return CountActiveInstances(State(),
                              [requester](InteropInstanceStruct* instance) { return instance->Requester == requester; });
}

// Unlike counting, a null requester here removes every instance. Matches are removed whatever
// their references; a busy one is finished when its callback returns. The walk's next position is
// advanced before each removal.
bool Interop_RemoveInstancesActiveInRequester(void* requester) {
  Thread_AssertMainThread();
  InteropState* state = State();
  void* next = nullptr;
  // A Release callback may remove further instances; the walk's saved position moves with them.
  WalkPosition position(state, &next);
  {
    core::ScopedCriticalSection hold(state->Lock);
    HashTable_MemberGetFirst(state->Instances, &next);
  }
  while (next != nullptr) {
    InteropInstanceStruct* instance = nullptr;
    {
      core::ScopedCriticalSection hold(state->Lock);
      void* member = next;
      HashTable_MemberGetNext(state->Instances, member, &next);
      instance = InstanceOfMember(state, member);
    }
    if (requester != nullptr && instance->Requester != requester) continue;
    if (instance->Requester != nullptr) Log_Debug("%s forcibly removed", instance->Id.c_str());
    RemoveInstance(state, instance);
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Callback records
// ---------------------------------------------------------------------------------------------

bool Interop_AddCallback(const char* id, void* user, InteropCallbackFunction function, InteropCallback* record) {
  // A new record always starts at 1 reference, even when its id duplicates one already in the
  // list.
  Debug_CheckPointer(record);
  Thread_AssertMainThread();
  InteropState* state = State();
  auto* callback = new InteropCallbackStruct();
  if (id != nullptr && id[0] != 0) {
    String_CopyLength(callback->Id, id, kInteropIdSize);
  } else {
    String_Guid(callback->Id, kInteropIdSize, false);
  }
  callback->User = user;
  callback->Function = function;
  state->Callbacks.push_back(callback);
  *record = callback;
  return true;
}

// Returns the first record with that id and adds no reference. Records at 0 references stay
// findable until a pass frees them.
bool Interop_GetCallbackById(const char* id, InteropCallback* record) {
  Debug_CheckPointer(id);
  Debug_CheckPointer(record);
  Thread_AssertMainThread();
  *record = nullptr;
  for (InteropCallbackStruct* callback : State()->Callbacks) {
    if (!String_CompareWithoutCase(callback->Id, id)) continue;
    *record = callback;
    return true;
  }
  return false;
}

bool Interop_RaiseCallback(InteropCallback record, void* dictionary) {
  InteropCallbackStruct* self = Callback_Self(record);
  Thread_AssertMainThread();
  // False when the record has no function or the function returns false.
  return self->Function != nullptr && self->Function(self->User, dictionary);
}

InteropCallback Interop_AddRefCallback(InteropCallback record) {
  InteropCallbackStruct* self = Callback_Self(record);
  Thread_AssertMainThread();
  self->References++;
  return self;
}

// Clears the caller's handle and returns the new count. Freeing at 0 is left to the next pass.
int32_t Interop_ReleaseCallback(InteropCallback* record) {
  Debug_CheckPointer(record);
  InteropCallbackStruct* self = Callback_Self(*record);
  Thread_AssertMainThread();
  *record = nullptr;
  return --self->References;
}

bool Interop_GetCallbackUserPtr(InteropCallback record, void** user) {
  InteropCallbackStruct* self = Callback_Self(record);
  Debug_CheckPointer(user);
  *user = self->User;
  return true;
}

// The text lives inside the record and stays valid until a pass frees it.
const char* Interop_GetCallbackId(InteropCallback record) { return Callback_Self(record)->Id; }

// ---------------------------------------------------------------------------------------------
// Execute callbacks
// ---------------------------------------------------------------------------------------------

bool Interop_AddExecuteCallback(InteropExecuteCallback* record, void* user, InteropExecuteFunction function) {
  // The same pair reuses its record and counts one more holder. A new record starts with one
  // holder. No pass is posted.
  Debug_CheckPointer(record);
  Thread_AssertMainThread();
  InteropState* state = State();
  for (InteropExecuteCallbackStruct* page : state->ExecuteCallbacks) {
    if (page->User != user || page->Function != function) continue;
    // Every instance of the page holds the one record; the page's last release removes it.
    ++page->Holders;
    *record = page;
    return true;
  }
  InteropExecuteCallbackStruct* page = Class_Create(InteropExecuteCallbackStruct, kInteropExecuteCallbackTag,
                                                    ExecuteCallback_Delete, kClassCreateInstanceId);
  page->User = user;
  page->Function = function;
  page->Serial = state->NextSerial++;
  page->Holders = 1;
  state->ExecuteCallbacks.push_back(page);
  *record = page;
  return true;
}

bool Interop_RemoveExecuteCallback(void** record) {
  Debug_CheckPointer(record);
  Thread_AssertMainThread();
  InteropExecuteCallbackStruct* page = ExecuteCallback_Self(*record);
  // Every call clears the caller's handle. Only the last holder's call takes the record out of the
  // list and destroys it. A delivery running at the time skips it.
  if (--page->Holders > 0) {
    *record = nullptr;
    return false;
  }
  auto& pages = State()->ExecuteCallbacks;
  pages.erase(std::remove(pages.begin(), pages.end(), page), pages.end());
  ExecuteCallback_Delete(record);
  return false;
}

int32_t Interop_GetExecuteCallbackCount() { return static_cast<int32_t>(State()->ExecuteCallbacks.size()); }

// The first argument is ignored. The dictionary gains a reference for the queue, and every call
// posts a pass, so later passes may find the queue already empty.
bool Interop_Execute(void*, void* dictionary) {
  Thread_AssertMainThread();
  InteropState* state = State();
  state->PendingCalls.push_back(Dictionary_AddRef(dictionary));
  PostProcessEvent(state);
  return true;
}

bool Interop_Process() {
  Thread_AssertMainThread();
  InteropState* state = State();
  // A callback that pumps events from inside a pass leaves the work to the next pass.
  if (state->Processing) {
    PostProcessEvent(state);
    return true;
  }
  state->Processing = true;
  // The instance walk uses its own deadline. Modules are then handled under the lock in every
  // pass, whatever time is left.
  ProcessInstances(state, Thread_GetTime() + kPassBudgetSeconds);
  {
    core::ScopedCriticalSection hold(state->Lock);
    ProcessModules(state);
  }
  double deadline = Thread_GetTime() + kPassBudgetSeconds;
  if (!FreeUnreferencedCallbacks(state, deadline)) PostProcessEvent(state);
  DeliverPendingCalls(state, deadline);
  state->Processing = false;
  return true;
}

// Event-queue adapter: both arguments are ignored and a full pass runs.
void Interop_ProcessEvent(void*, void*) {
  Thread_AssertMainThread();
  Interop_Process();
}
