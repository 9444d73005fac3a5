// Queries on processes this process need not have started, read from /proc: finding them by
// executable pattern or by the local end of a TCP connection, listing them, their paths and
// parents, ending them; and finding windows of the X window system by title and owner.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/linux/platform-fs.h"

constexpr ClassTag kPlatformProcessListTag = 0x9424D5CD;
// Longest executable path read for a process.
constexpr int32_t kPlatformProcessPathSize = 4096;

// A handle (Platform_ProcessGetId, _IsRunning, _GetExitCode, Platform_ProcessDelete) for a live
// process that runs a program (not a kernel thread, not a zombie); false otherwise.
bool Platform_ProcessGetById(int32_t processId, void** process);
// SIGTERM / SIGKILL; true when sent.
bool Platform_ProcessTerminateById(int32_t processId);
bool Platform_ProcessForceTerminateById(int32_t processId, bool any);
// The executable's path; empty and false when it cannot be read (a process of another user when
// this one is not root, a kernel thread, a process that has ended).
bool Platform_ProcessGetPathById(int32_t processId, char* buffer, int32_t size);

// Enumeration over a snapshot of the process list. Each record gets: Id, ParentId, Name (the
// executable's path) and ShortName (the kernel's process name, at most 13 characters); the first
// two are -1 and the rest cleared before each fill. Processes whose record or path cannot be read
// (ended since the snapshot, or not readable by this user) are skipped.
bool Platform_ProcessFindFirst(PlatformFindStruct* record, void** state);
bool Platform_ProcessFindNext(void* state, PlatformFindStruct* record);
bool Platform_ProcessFindClose(void** state);

// The first listed process whose executable path, or whose executable's file name, matches the
// wildcard pattern without regard to case; -1 when none does.
bool Platform_FindProcess(const char* pattern, int32_t* processId);
// The first window (in the window manager's order, else the server's stacking order) whose owner
// matches ownerPattern (when not empty) and whose title matches titlePattern (an empty one matches
// any), case-sensitively; the owner is the short name of the process that made the window, or its
// class. False without a reachable X display.
bool Platform_FindWindow(const char* titlePattern, const char* ownerPattern, bool onScreenOnly, int32_t* windowNumber);
// The process holding the TCP socket whose local end is address (4 bytes in network order) and
// port (host order); logs "Unable to find socket PID (%ipv4:%x)" and gives false when none does.
bool Platform_GetSocketPID(const void* address, uint16_t port, int32_t* processId);
// This system keeps no responsible process apart from the parent: processId itself.
int32_t Platform_GetResponsibleProcessId(int32_t processId);
// The parent's id from the kernel's record; 0 when it cannot be read.
int32_t Platform_GetParentProcessId(int32_t processId);

// Test setting: the X library Platform_FindWindow loads (null restores "libX11.so.6").
bool Platform_SetWindowSystemLibrary(const char* path);
