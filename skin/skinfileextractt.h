// The workflow task type "SkinFileExtract": extracts the skin entry named by "path" to the file
// named by "outputPath", or into the directory it names under the entry's own file name.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "engine/tasktypelist.h"

constexpr ClassTag kSkinFileExtractTaskTag = 0x3A9D47E5;

// The record the skin library registers with every workflow.
extern const TaskInterface SkinFileExtractTask_INTERFACE;

// The type's object for one task: observes the task's Start; tracked, with its own extractor.
bool SkinFileExtractTask_Create(void** out, void* task);
// Stops every observation (Start, and the per-pass one of a run still going), releases the
// extractor and frees the object.
bool SkinFileExtractTask_Delete(void** handle);
void* SkinFileExtractTask_AddRef(void* handle);
int32_t SkinFileExtractTask_Release(void** handle);

// Task.Start: reads and checks the arguments and starts the extraction.
bool SkinFileExtractTask_Notification_OnTaskStart(void* user, const char* type, const char* notification,
                                                  const char* sender, void* info);
// Each pass of the service pump: one extraction step; completes the task when the run ends.
bool SkinFileExtractTask_Notification_OnTaskProcess(void* user, const char* type, const char* notification,
                                                    const char* sender, void* info);
