// The notification center: the process-wide publish and subscribe hub. Modules announce their
// state changes as Type.Notification from a sender; native code and page scripts observe them.
//
// One center exists between NotificationCenter_Init and NotificationCenter_Remove; it belongs to
// the thread that created it and delivers only there. Any thread may fire: a fire on another thread
// is queued and that thread waits until the owner's next NotificationCenter_Process has delivered it.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/core-class.h"

constexpr ClassTag kNotificationCenterTag = 0xe53a5cac;

// Names are stored in fields of this size (35 characters kept); keys are printed into buffers of
// the key size (109 characters kept).
constexpr int32_t kNotificationNameSize = 36;
constexpr int32_t kNotificationKeySize = 110;

// Each of the three names of a notification; a null sender means any sender ("Global").
struct NotificationName {
  char Type[kNotificationNameSize];
  char Notification[kNotificationNameSize];
  char Sender[kNotificationNameSize];
};

// Called on the owner thread with the names of the fire (sender "Global" for an unnamed sender)
// and the info Dictionary or null, which the observer borrows for the call. The result is ignored.
typedef bool (*NotificationObserverCallback)(void* user, const char* type, const char* notification,
                                             const char* sender, void* info);

// Shapes of the host override slots (a loaded interop module reaches the host's center this way).
typedef bool (*NotificationCenterObserverFunction)(const char* type, const char* notification, const char* sender,
                                                   void* user, NotificationObserverCallback callback);
typedef bool (*NotificationCenterAssertInstanceFunction)(void* object);
typedef bool (*NotificationCenterFireFunction)(const char* type, const char* notification, const char* sender,
                                               void* info);
typedef bool (*NotificationCenterFireAfterDelayFunction)(const char* type, const char* notification,
                                                         const char* sender, int32_t delay, void* info);

struct NotificationCenterStruct;
// The one center; null outside NotificationCenter_Init .. NotificationCenter_Remove.
extern NotificationCenterStruct* GlobalNotificationCenter;

// Life cycle. Init makes the calling thread the owner; a second Init does nothing.
bool NotificationCenter_Init();
bool NotificationCenter_Remove();
bool NotificationCenter_SetVerbose(bool verbose);
// Delivers due queued notifications (owner thread); true while notifications remain queued.
bool NotificationCenter_Process();
// The handler of the center's process event on the main thread's queue.
void NotificationCenter_ProcessEvent(void* instance, void* payload);

// Observers. The sender "GlobalFirst" registers for any sender ahead of the group's others; it is
// removed through "Global". Removing an observer that is not registered succeeds.
bool NotificationCenter_AddInstanceObserver(const char* type, const char* notification, const char* sender,
                                            void* user, NotificationObserverCallback callback);
bool NotificationCenter_AddObserver(const char* type, const char* notification, void* user,
                                    NotificationObserverCallback callback);
bool NotificationCenter_AddFirstObserver(const char* type, const char* notification, void* user,
                                         NotificationObserverCallback callback);
bool NotificationCenter_RemoveInstanceObserver(const char* type, const char* notification, const char* sender,
                                               void* user, NotificationObserverCallback callback);
bool NotificationCenter_RemoveObserver(const char* type, const char* notification, void* user,
                                       NotificationObserverCallback callback);
// Observers of NotificationCenter.Process, called once per NotificationCenter_Process pass.
bool NotificationCenter_AddProcessObserver(const char* sender, void* user, NotificationObserverCallback callback);
bool NotificationCenter_RemoveProcessObserver(const char* sender, void* user, NotificationObserverCallback callback);
// Objects held by page scripts: NotificationCenter.Interop tells them when the first script
// reference is taken ({"addRef": true}) and when the last one goes ({"addRef": false}).
bool NotificationCenter_AddInteropObserver(const char* sender, void* user, NotificationObserverCallback callback);
bool NotificationCenter_RemoveInteropObserver(const char* sender, void* user, NotificationObserverCallback callback);
bool NotificationCenter_AssertInstance(void* object);

// Firing. info is a Dictionary or null, borrowed for the call; queued fires keep their own copy.
bool NotificationCenter_Fire(const char* type, const char* notification, const char* sender, void* info);
bool NotificationCenter_FireAfterDelay(const char* type, const char* notification, const char* sender,
                                       int32_t delay, void* info);
// Replaces the info of a queued, undelivered fire of the same names, or queues a new one.
bool NotificationCenter_UpdateOrFireAfterDelay(const char* type, const char* notification, const char* sender,
                                               int32_t delay, void* info);
// The info as JSON text formatted printf-style; a null format fires without info. The read result.
bool NotificationCenter_FireWithJSON(const char* type, const char* notification, const char* sender,
                                     const char* format, ...);
bool NotificationCenter_FireWithJSONV(const char* type, const char* notification, const char* sender,
                                      const char* format, va_list arguments);
bool NotificationCenter_FireAfterDelayWithJSON(const char* type, const char* notification, const char* sender,
                                               int32_t delay, const char* format, ...);
bool NotificationCenter_FireAfterDelayWithJSONV(const char* type, const char* notification, const char* sender,
                                                int32_t delay, const char* format, va_list arguments);

// The script side (owner thread): info texts are JSON from the page; observers are named by the
// id of their interop callback record.
bool NotificationCenter_FireInterop(const char* type, const char* notification, const char* sender,
                                    const char* infoText);
bool NotificationCenter_FireAfterDelayInterop(const char* type, const char* notification, const char* sender,
                                              int32_t delay, const char* infoText);
bool NotificationCenter_AddInstanceObserverInterop(const char* type, const char* notification, const char* sender,
                                                   const char* callbackId);
bool NotificationCenter_AddObserverInterop(const char* type, const char* notification, const char* callbackId);
bool NotificationCenter_RemoveInstanceObserverInterop(const char* type, const char* notification,
                                                      const char* sender, const char* callbackId);
bool NotificationCenter_RemoveObserverInterop(const char* type, const char* notification, const char* callbackId);
bool NotificationCenter_AddRefInteropReference(const char* senderId);
bool NotificationCenter_ReleaseInteropReference(const char* senderId);

// Host override slots (null until set; null empties a slot).
bool NotificationCenter_AddInstanceObserverOverride(NotificationCenterObserverFunction function);
bool NotificationCenter_RemoveInstanceObserverOverride(NotificationCenterObserverFunction function);
bool NotificationCenter_AssertInstanceOverride(NotificationCenterAssertInstanceFunction function);
bool NotificationCenter_FireOverride(NotificationCenterFireFunction function);
bool NotificationCenter_FireAfterDelayOverride(NotificationCenterFireAfterDelayFunction function);
