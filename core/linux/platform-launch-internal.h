// The one place where the launcher and the privileged task make a child process: everything the
// child needs is prepared here in the parent, so between fork and exec the child makes only
// async-signal-safe system calls (no allocation, no locks, no logging).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct LaunchPlan {
  std::string file;                    // the program executed: a path, never searched again
  // When set, the program executed is the file open on this descriptor, whatever its path names
  // by now; file then only names it in messages.
  int programDescriptor = -1;
  std::vector<std::string> arguments;  // the argument vector, its first element included
  bool replaceEnvironment = false;     // false: the child gets this process's environment
  std::vector<std::string> environment;
  std::string workingDirectory;        // empty: the child stays where this process is
  // Become the child's standard input, output and error; -1 leaves that stream as it is.
  int standardDescriptors[3] = {-1, -1, -1};
  // FIFOs opened by path as the child's user, after its identity changed (these win over the
  // descriptors above); empty for none.
  std::string standardPaths[3];
  bool changeIdentity = false;
  uid_t userId = 0;
  gid_t groupId = 0;
  std::vector<gid_t> groups;
};

// Forks and executes the plan. True with the child's process id once the program runs; when the
// exec or a step before it fails, the child is reaped and the result is false with errno holding
// the child's error.
bool PlatformLaunch_StartChild(const LaunchPlan& plan, pid_t* processId);

// Makes the pipe the child's standard stream (0, 1 or 2): a FIFO by its path, which the child
// opens for itself (so its stream has its own blocking mode), an anonymous pipe by its other end.
void PlatformLaunch_AttachPipe(LaunchPlan* plan, int stream, void* pipe);

// The file a program name runs: a name without '/' is looked up in $PATH (as execvp would), any
// other path is kept. A name found nowhere is kept, so the exec reports ENOENT.
std::string PlatformLaunch_FindProgram(const std::string& name);

// A process handle following processId, which this process need not have started.
void* PlatformLaunch_NewProcessHandle(pid_t processId);
