// The Launch task type: starts a program as a child process, optionally waits for it and captures
// its standard output, and turns its exit code or output into success, errors and warnings.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/memstream.h"
#include "engine/tasktypelist.h"

constexpr ClassTag kLaunchTag = 0x1A7C3E95;

// Text capacities of the arguments, terminator included.
constexpr int32_t kLaunchPathSize = 1024;
constexpr int32_t kLaunchArgumentsSize = 4096;
// Items of "successCode" are read through buffers of this size (119 characters).
constexpr int32_t kLaunchCodeTextSize = 120;
// Bytes taken from the output pipe on one pass of the service pump.
constexpr int32_t kLaunchReadChunkSize = 4028;
// The buffer size of the output pipe.
constexpr int32_t kLaunchPipeBufferSize = 1024;
// What a captured run's shell writes after the program: the mark, then the program's exit status.
constexpr const char* kLaunchEndMark = "**EOP**";

constexpr const char* kLaunchErrorRun = "Launch_Error_Run";
constexpr const char* kLaunchErrorRunElevated = "Launch_Error_RunElevated";
constexpr const char* kLaunchErrorUnknownCode = "Launch_Error_UnknownCode";

bool Launch_Create(void** launch, void* task);
void* Launch_AddRef(void* launch);
int32_t Launch_Release(void** launch);
// The captured output of the current run (borrowed); false when nothing is captured.
bool Launch_GetMemoryStreamHandle(void* launch, MemoryStream* stream);

extern const TaskInterface Launch_INTERFACE;
