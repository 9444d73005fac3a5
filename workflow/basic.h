// The basic task types: end a chain (End, Error, Shutdown), remove the program at exit (Implode),
// wait (Sleep), log (Log), fire a notification (Notification), set status values (Status), test a
// named single-instance mark (Singleton) and read or change environment variables (Environment*).
//
// Every module here works on the main thread inside the Task.Start handler of its own task; only
// Sleep (waiting for its Sleep.Complete) and Singleton (waiting for its sub-action) outlive it.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "engine/tasktypelist.h"

constexpr ClassTag kEndTag = 0x3E9D1A07;
constexpr ClassTag kImplodeTag = 0x71C2B4E5;
constexpr ClassTag kSleepTag = 0x0B6F52D3;
constexpr ClassTag kLogTaskTag = 0x5C18E9A1;
constexpr ClassTag kNotificationTaskTag = 0x29A4F07B;
constexpr ClassTag kStatusTag = 0x6D3B8C15;
constexpr ClassTag kSingletonTag = 0x47E0A9C9;
constexpr ClassTag kEnvironmentTag = 0x1F85D36E;

// Text capacities of the arguments, terminator included; a longer argument reads as absent.
constexpr int32_t kEndErrorSize = 320;
constexpr int32_t kImplodePathSize = 1024;
constexpr int32_t kLogTaskMessageSize = 4096;
constexpr int32_t kNotificationTaskEventSize = 320;
constexpr int32_t kSingletonTaskNameSize = 320;
constexpr int32_t kEnvironmentTaskNameSize = 119;
constexpr int32_t kEnvironmentTaskValueSize = 8192;
// The error chain keeps at most 118 characters.
constexpr int32_t kErrorChainSize = 120;
// The longest wait, in seconds: the largest number of milliseconds a signed 32-bit integer holds.
constexpr double kSleepMaxSeconds = 2147483.647;

// End, Error and Shutdown share one module, told apart by the task's type name.
bool End_Create(void** out, void* task);
void* End_AddRef(void* module);
int32_t End_Release(void** module);
bool End_Delete(void** module);

bool Implode_Create(void** out, void* task);
void* Implode_AddRef(void* module);
int32_t Implode_Release(void** module);
bool Implode_Delete(void** module);

bool Sleep_Create(void** out, void* task);
void* Sleep_AddRef(void* module);
int32_t Sleep_Release(void** module);
bool Sleep_Delete(void** module);

bool LogTask_Create(void** out, void* task);
void* LogTask_AddRef(void* module);
int32_t LogTask_Release(void** module);
bool LogTask_Delete(void** module);

bool NotificationTask_Create(void** out, void* task);
void* NotificationTask_AddRef(void* module);
int32_t NotificationTask_Release(void** module);
bool NotificationTask_Delete(void** module);

bool Status_Create(void** out, void* task);
void* Status_AddRef(void* module);
int32_t Status_Release(void** module);
bool Status_Delete(void** module);

// Deleting the module releases a mark it still holds.
bool Singleton_Create(void** out, void* task);
void* Singleton_AddRef(void* module);
int32_t Singleton_Release(void** module);
bool Singleton_Delete(void** module);

// The four Environment names share one module; only "EnvironmentUnset" changes what it does.
bool Environment_Create(void** out, void* task);
void* Environment_AddRef(void* module);
int32_t Environment_Release(void** module);
bool Environment_Delete(void** module);

extern const TaskInterface End_INTERFACE;
extern const TaskInterface Error_INTERFACE;
extern const TaskInterface Shutdown_INTERFACE;
extern const TaskInterface Implode_INTERFACE;
extern const TaskInterface Sleep_INTERFACE;
extern const TaskInterface LogTask_INTERFACE;
extern const TaskInterface NotificationTask_INTERFACE;
extern const TaskInterface Status_INTERFACE;
extern const TaskInterface Singleton_INTERFACE;
extern const TaskInterface Environment_INTERFACE;
extern const TaskInterface EnvironmentGet_INTERFACE;
extern const TaskInterface EnvironmentSet_INTERFACE;
extern const TaskInterface EnvironmentUnset_INTERFACE;
