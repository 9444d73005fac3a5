// Script interop: page scripts create native objects by id, call their methods with JSON requests
// and receive callbacks, batched into one JSON array text per pass for every page.
//
// Four registries live in one state made by Interop_Init on the main thread: the modules that
// provide script classes (statically linked, or loaded from shared libraries), the instances keyed
// by id, the callback records through which native code calls a page, and the execute callbacks
// of the pages. Everything but the unload of a module's library runs on the main thread.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/memstream.h"

constexpr ClassTag kInteropModuleTag = 0x645de094;
constexpr ClassTag kInteropInstanceTag = 0x8d9efcdd;
constexpr ClassTag kInteropCallbackTag = 0x76d1abff;
constexpr ClassTag kInteropExecuteCallbackTag = 0x021f58fa;

// The method name is hashed on at most this many bytes less one.
constexpr int32_t kInteropMethodSize = 120;
// Instance ids and callback ids keep at most 35 characters.
constexpr int32_t kInteropIdSize = 36;
// The number of (name, host function) pairs handed to every module.
constexpr int32_t kInteropHostOverrideCount = 21;

typedef struct InteropModuleStruct* InteropModule;
typedef struct InteropCallbackStruct* InteropCallback;
// The record's handle is its id text (the header's instance id comes first).
typedef struct InteropExecuteCallbackStruct* InteropExecuteCallback;

// A module's callbacks.
typedef bool (*InteropInvokeCallback)(void* userContext, void* request, void* reply);
typedef bool (*InteropReleaseCallback)(void** userContext);
typedef bool (*InteropProcessCallback)(void* userContext);
// False for a class the module does not provide. The module may write the instance id into the
// id buffer; value1 and value2 come unchanged from Interop_DispatchCreateInstance.
typedef bool (*InteropCreateInstanceCallback)(const char* className, char* id, int32_t idSize, void* value1,
                                              void* value2, InteropInvokeCallback* invoke,
                                              InteropReleaseCallback* release, InteropProcessCallback* process,
                                              void** userContext);
typedef bool (*InteropSetOverrideCallback)(const char* name, void* function);
typedef bool (*InteropSetOptionCallback)(const char* name, const char* value);
typedef bool (*InteropLoadCallback)();
typedef bool (*InteropUnloadCallback)();

// A callback record's function: the record's user and the dictionary raised.
typedef bool (*InteropCallbackFunction)(void* user, void* dictionary);
// A page's execute callback: receives its own id text and the batch text of one pass.
typedef bool (*InteropExecuteFunction)(void* user, const char* id, const char* batch);

// One entry of the table handed to every module's SetOverride.
struct InteropHostOverride {
  const char* Name;
  void* Function;
};

// The web floor's functions, which the core cannot call by name: the floor fills the slot at its
// start-up. Until then a module that asks the host's WebGet_Authorize is refused every URL, and a
// loaded core cannot install the host's answer.
typedef bool (*InteropWebGetAuthorizeFunction)(const char* url);
typedef bool (*InteropWebGetAuthorizeOverrideFunction)(InteropWebGetAuthorizeFunction function);
bool Interop_SetWebGetAuthorizeSlot(InteropWebGetAuthorizeFunction authorize,
                                    InteropWebGetAuthorizeOverrideFunction authorizeOverride);

// Life cycle and settings.
bool Interop_Init();
bool Interop_Remove();
bool Interop_SetVerbose(bool verbose);
bool Interop_GetVerbose(bool* verbose);
// The borrowed application configuration, handed to each module's SetOption at registration.
bool Interop_SetConfigHandle(void* config);
bool Interop_GetConfigHandle(void** config);

// The table of (name, host function) pairs, in the order modules receive them.
const InteropHostOverride* Interop_GetHostOverrides();

// Modules.
// The start of a module's create: checks the out parameters and clears them, so that a class the
// module does not provide leaves nothing behind.
void Interop_ClearCreateOutputs(InteropInvokeCallback* invoke, InteropReleaseCallback* release,
                                InteropProcessCallback* process, void** userContext);
InteropModule Interop_Add(const char* name, InteropLoadCallback load, InteropUnloadCallback unload,
                          InteropCreateInstanceCallback createInstance, InteropSetOverrideCallback setOverride,
                          InteropSetOptionCallback setOption);
// Loads a module from a shared library exporting "Interop_CreateInstance", "Interop_SetOverride",
// "Interop_SetOption", "Interop_Load" and "Interop_Unload"; a path already loaded gives its module
// with one more reference.
InteropModule Interop_LoadLibrary(const char* path);
// The same for the library open on descriptor, registered under path: the file loaded is the one
// the caller checked through that descriptor, whatever has been put at path since.
InteropModule Interop_LoadLibraryDescriptor(const char* path, int32_t descriptor);
bool Interop_SetLibraryOverride(InteropModule module, const char* name, void* function);
bool Interop_SetLibraryOption(InteropModule module, const char* name, const char* value);
bool Interop_DispatchSetOption(const char* name, const char* value);
// Requests the unload of the first module of that name (without regard to case).
bool Interop_FreeLibraryByName(const char* name);
// Adds one unload request; Interop_Process unloads once no instance and no reference is left.
bool Interop_FreeLibrary(InteropModule module);
// The module-side entry when this core runs inside a loaded module: installs the host's function
// for the 13 names it reroutes; false for any other name.
bool Interop_SetOverride(const char* name, void* function);
int32_t Interop_InstancesActiveInLibrary(InteropModule module);

// Instances (main thread). An instance that its module bound to a page (the requester) is that
// page's alone: the requester forms refuse it to any other page, whatever id the page sends, and a
// create naming its id for another page answers false. Page bridges use those forms; the plain
// forms are the host's own (no requester) and reach every instance.
bool Interop_DispatchCreateInstance(const char* className, char* id, int32_t idSize, void* requester,
                                    void* value1, void* value2);
bool Interop_DispatchHasInstance(const char* id);
bool Interop_DispatchHasInstanceForRequester(void* requester, const char* id);
// Drops one reference; an instance without a reference left refuses (false).
bool Interop_DispatchReleaseInstance(const char* id);
bool Interop_DispatchReleaseInstanceForRequester(void* requester, const char* id);
bool Interop_DispatchInvoke(const char* id, void* request, void* reply);
bool Interop_DispatchInvokeForRequester(void* requester, const char* id, void* request, void* reply);
bool Interop_DispatchInvokeJSON(const char* id, const char* requestText, MemoryStream reply);
bool Interop_DispatchInvokeJSONForRequester(void* requester, const char* id, const char* requestText,
                                            MemoryStream reply);
bool Interop_GenerateInstanceId(char* buffer, int32_t size);
int32_t Interop_InstancesActiveInRequester(void* requester);
// Removes the requester's instances at once whatever their references (null: every instance).
bool Interop_RemoveInstancesActiveInRequester(void* requester);

// Callback records.
bool Interop_AddCallback(const char* id, void* user, InteropCallbackFunction function, InteropCallback* record);
bool Interop_GetCallbackById(const char* id, InteropCallback* record);
bool Interop_RaiseCallback(InteropCallback record, void* dictionary);
InteropCallback Interop_AddRefCallback(InteropCallback record);
int32_t Interop_ReleaseCallback(InteropCallback* record);
bool Interop_GetCallbackUserPtr(InteropCallback record, void** user);
const char* Interop_GetCallbackId(InteropCallback record);

// Execute callbacks of the pages (main thread). Adding the (user, function) pair a record already
// has gives that record to one more holder; each holder removes it once, and the last removal frees it.
bool Interop_AddExecuteCallback(InteropExecuteCallback* record, void* user, InteropExecuteFunction function);
bool Interop_RemoveExecuteCallback(void** record);
int32_t Interop_GetExecuteCallbackCount();

// Queues the dictionary for the pages (main thread); the function of every script observer.
bool Interop_Execute(void* user, void* dictionary);
bool Interop_Process();
// The handler of the interop process event on the main thread's queue.
void Interop_ProcessEvent(void* instance, void* payload);
