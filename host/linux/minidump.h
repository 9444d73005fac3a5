// The minidump writer of the crash handler: the crashed thread's registers and stack, the memory
// around its instruction, the exception, the loaded modules with their build ids and the memory
// map, in the minidump format debuggers read. It runs inside a signal handler, so it allocates
// nothing and calls only async-signal-safe system calls, working in memory reserved beforehand.
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <cstdint>

// Everything the writer needs after a crash, reserved while the process is still sound.
struct MinidumpScratch;

// Reserves the scratch memory (one anonymous mapping) and records what is cheap to learn now and
// unsafe to learn later (processor count, kernel version). False when the memory cannot be had.
bool Minidump_Reserve(MinidumpScratch** out);
// Returns the memory and clears the handle.
bool Minidump_Release(MinidumpScratch** scratch);

// Writes the dump of the thread that received signalNumber to path (created new, mode 0600).
// Async-signal-safe. False when the file cannot be created or written; a partial file is removed.
bool Minidump_Write(MinidumpScratch* scratch, const char* path, int signalNumber, const siginfo_t* info,
                    const ucontext_t* context);

// Minidump stream types written, from the format's public definition (the last one is the Linux
// extension that carries /proc/self/maps as text).
enum MinidumpStreamType : uint32_t {
  kMinidumpThreadListStream = 3,
  kMinidumpModuleListStream = 4,
  kMinidumpMemoryListStream = 5,
  kMinidumpExceptionStream = 6,
  kMinidumpSystemInfoStream = 7,
  kMinidumpLinuxMapsStream = 0x47670009,
};
constexpr uint32_t kMinidumpSignature = 0x504d444d;  // "MDMP"
constexpr uint32_t kMinidumpVersion = 0xa793;
// A module's CodeView record: this signature ("BpEL") followed by the ELF build id.
constexpr uint32_t kMinidumpCvElfBuildId = 0x4c457042;
