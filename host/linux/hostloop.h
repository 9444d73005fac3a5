// The application object on Linux: a GLib main loop carrying the host pass every 15 ms and the
// wake-ups other threads send when they post to the main thread's event queue. The terminate
// logic of the desktop application object: a quit request while the host runs becomes a shut-down
// of the skin application; the loop itself ends once the pass says the application has ended.
#pragma once

#include <cstdint>

constexpr uint32_t kHostLoopIntervalMs = 15;

// process: the host pass (false once the application has ended); ready: whether the main event
// queue may be flushed (the skin application is up). Creates the 15 ms timer on the thread's
// default main context.
bool HostLoop_Init(bool (*process)(), bool (*ready)());
bool HostLoop_Remove();
// Runs until the pass ends the application or HostLoop_Quit.
bool HostLoop_Run();
bool HostLoop_Quit();
// True once a pass has returned false.
bool HostLoop_IsShutdown();
// Host passes started so far.
uint64_t HostLoop_GetPassCount();
// Installed with Thread_SetUnhandledSignal: queues at most one flush of the main event queue, and
// none while a pass runs (the pass flushes it).
void HostLoop_MainThreadSignal(int32_t threadId, bool event);
// A quit request (window manager, signal, menu): while running (isRunning true) it asks for a
// shut-down (shutdown) and refuses; otherwise the loop ends. True when the loop will end now.
bool HostLoop_RequestTerminate(bool (*isRunning)(), bool (*shutdown)());
// Turns the session's termination request (SIGTERM) into HostLoop_RequestTerminate with these
// functions, on the loop's thread, until HostLoop_Remove.
bool HostLoop_HandleTermination(bool (*isRunning)(), bool (*shutdown)());
