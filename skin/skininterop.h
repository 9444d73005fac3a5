// The skin interop module: the class factory of the skin library's script classes (TWL.SkinApp,
// TWL.SkinWindow, TWL.TextFileReader, TWL.TextFileWriter, TWL.SkinFileExtract, TWL.HttpRequest,
// TWL.DirectorySize), and the registration of its task type "SkinFileExtract" with every
// workflow. The host adds it fourth, after the core, base and workflow modules: Interop_Add with
// the five functions below. Main thread only.
#pragma once

#include <cstdint>

#include "core/interop.h"

// Observes Workflow.RegisterTaskHandlers and Workflow.UnregisterTaskHandlers from any sender.
bool SkinInterop_Init();
// Stops observing and drops the page callbacks still waiting for a window's dialog.
bool SkinInterop_Remove();
// The host's override table and options: the module keeps none of them.
bool SkinInterop_SetOverride(const char* name, void* function);
bool SkinInterop_SetOption(const char* key, const char* value);
// False for a class name outside the table (compared exactly), with nothing logged. A new object's
// id goes into the id buffer. TWL.SkinApp answers the skin application's own id (false while it
// has none). TWL.SkinWindow is the requesting window (caller) with a reference added; a caller
// that is not a skin window is refused (logged at DEBUG), never used.
bool SkinInterop_CreateInstance(const char* className, char* id, int32_t idSize, void* caller, void* context,
                                InteropInvokeCallback* invoke, InteropReleaseCallback* release,
                                InteropProcessCallback* process, void** handle);

// The sender is a workflow's id: the skin task type is added to (or removed from) that workflow.
// An id that names nothing, or an object that is not a workflow, is ignored.
bool SkinInterop_Notification_OnRegisterTaskHandler(void* user, const char* type, const char* notification,
                                                    const char* sender, void* info);
bool SkinInterop_Notification_OnUnregisterTaskHandler(void* user, const char* type, const char* notification,
                                                      const char* sender, void* info);
