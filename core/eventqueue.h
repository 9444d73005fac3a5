// Event queues: any thread posts small callbacks (with a copied payload, due now or later) to the
// thread that owns a queue; only the owner runs them, in order, within a time budget per flush.
#pragma once

#include <cstdint>

#include "core/thread.h"

typedef struct EventQueueStruct* EventQueue;

constexpr uint32_t kEventQueueTag = 0xC97BE418;
constexpr uint32_t kEventQueueEventTag = 0x18C354DB;
// One event record together with its payload.
constexpr int32_t EVENTQUEUE_MAXEVENTSIZE = 128;
constexpr int32_t kEventQueueMaxPayload = 64;

// The payload points into the event and is valid only during the call.
typedef void (*EventQueueCallback)(void* instance, void* payload);
// True when the new event is the same as the queued one.
typedef bool (*EventQueueCompareCallback)(void* newInstance, const void* newPayload, void* queuedInstance,
                                          void* queuedPayload);

// The main thread's queue, named "Global"; null outside EventQueue_Init .. EventQueue_Remove.
// A null queue handle means this queue everywhere except EventQueue_SetName and EventQueue_SetThreadId.
extern EventQueue GlobalEventQueue;

bool EventQueue_Init();
bool EventQueue_Remove();

// A new queue owned by the calling thread, with the default budget. Null out aborts "Pointer is NULL".
bool EventQueue_Create(EventQueue* out);
// The delete function run by the last release; frees queued events without running them.
bool EventQueue_Delete(EventQueue* handle);
EventQueue EventQueue_AddRef(EventQueue queue);
int32_t EventQueue_Release(EventQueue* handle);

bool EventQueue_SetName(EventQueue queue, const char* name);
bool EventQueue_SetThreadId(EventQueue queue, int32_t threadId);
int32_t EventQueue_GetThreadId(EventQueue queue);
// The budget of one flush in seconds; 0 or less means 0.1 seconds.
bool EventQueue_SetFlushTimeout(EventQueue queue, double seconds);
bool EventQueue_GetInstanceId(EventQueue queue, char* buffer, int32_t length);

// Adding. Payloads of up to 64 bytes are copied into the event; a null payload or a size of 0 or
// less adds none. True when a new event was queued, false when a unique add merged.
bool EventQueue_AddReal(EventQueue queue, void* instance, const void* payload, int32_t size,
                        EventQueueCallback callback, const char* file, int32_t line);
bool EventQueue_AddTime(EventQueue queue, void* instance, const void* payload, int32_t size,
                        EventQueueCallback callback, double time);
bool EventQueue_AddDelay(EventQueue queue, void* instance, const void* payload, int32_t size,
                         EventQueueCallback callback, double delay);
bool EventQueue_AddUnique(EventQueue queue, void* instance, const void* payload, int32_t size,
                          EventQueueCallback callback, EventQueueCompareCallback compare);
// Runs processFn(instance, payload) once at the next flush however often it is asked; true either way.
bool EventQueue_AddProcess(EventQueue queue, void* instance, EventQueueCallback processFn);
// The same on a worker's queue, or on the Global queue for the main id; false for any other id.
bool EventQueue_AddProcessByThreadId(int32_t threadId, void* instance, EventQueueCallback processFn);

// Cancelling: when it returns, no callback for the instance is running or will run.
bool EventQueue_RemoveInstance(EventQueue queue, void* instance);
bool EventQueue_RemoveInstanceByThreadId(int32_t threadId, void* instance);

// Runs the due events; owner thread only. True when the queue is empty afterwards.
bool EventQueue_Flush(EventQueue queue);

#define EventQueue_Add(queue, instance, payload, size, callback) \
  EventQueue_AddReal((queue), (instance), (payload), (size), (callback), __FILE__, __LINE__)
