// The skin application's view of other processes on this system: whether a process runs this very
// program file, judged by the file itself rather than by how its path is spelled.
#pragma once

#include <cstdint>

// True when the process executes the same file as this process (same device and inode behind
// /proc/PID/exe). A program copied or linked elsewhere, whose path merely begins with ours, is a
// different file; a process whose executable cannot be looked at is never taken for ours.
bool SkinAppLinux_RunsThisProgramFile(int32_t processId);
