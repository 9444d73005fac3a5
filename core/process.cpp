// Child processes as a polled state machine.
//
// States and the function behind each edge:
//   idle -> hashing          Process_Launch, when a SHA-1 is set
//   idle -> authenticating   Process_Launch (no SHA-1) or the hasher's completion, when an
//                            authenticate target is set
//   idle/hashing/authenticating -> running   Process_LaunchNow, when the checks passed
//   any -> idle              Process_EndLaunch: a failed check or launch, or the child's exit
// Every change of state goes through Process_SetState, which logs it when the process is verbose.
//
// A check of the program itself reads it through one descriptor, opened at the launch, and the
// program is then launched from that same descriptor: a file put in its place meanwhile is
// neither what was checked nor what runs.
#include "core/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/authenticate.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/hash.h"
#include "core/hashfile.h"
#include "core/linux/platform-launch.h"
#include "core/notification.h"
#include "core/pipe.h"
#include "core/str.h"
#include "core/time.h"

// Lookups scan this table in order. Value 2 therefore translates to "AsInvoker", the first match,
// while the name "Invoker" still reads back as 2. Any value not in the table falls back to the
// first entry, "User".
const ProcessRightsString Process_RightsStringTable[4] = {
    {kProcessRightsUser, "User"},
    {kProcessRightsElevated, "Elevated"},
    {kProcessRightsAsInvoker, "AsInvoker"},
    {kProcessRightsAsInvoker, "Invoker"},
};

namespace {

// Indexes of the standard streams.
constexpr int kStandardInput = 0;
constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;

// The whole state of one Process object, reached only through Process_Self. The state field moves
// through the edges listed above. The program fields live only from the open at a launch until
// that launch runs or ends.
struct ProcessStruct {
  ClassHeader header;
  ClassPrint print;
  // The HashFile object made at creation with the SHA-1 interface. Its completion goes to
  // Process_HashComplete with this struct as the user pointer, and it is reset before each
  // hashing.
  void* hasher;
  void* authenticator;                                    // null when no check is installed
  const AuthenticateAsyncInterface* authenticatorTable;   // the table that made it
  void* standardPipes[3];                                 // input, output, error; references held
  // Empty means no digest check. When set, the hex digest is compared without case against what
  // the hasher computed.
  char sha1[kProcessSHA1Size];
  char sha1Target[kProcessPathSize];
  char authenticateTarget[kProcessPathSize];
  char applicationName[kProcessPathSize];
  char arguments[kProcessArgumentsSize];
  // Set by Process_SetArgumentVector: launched as these elements instead of the split text.
  std::vector<std::string> argumentVector;
  // Chooses between the vector and the text launch functions in Process_LaunchNow.
  // Process_SetArguments clears it and Process_SetArgumentVector sets it.
  bool hasArgumentVector;
  char workingDirectory[kProcessPathSize];
  // Process_Create sets this to 1. Zero adds the hide-window launch flag.
  int32_t showWindow;
  int32_t elevationRights;
  void* platformProcess;  // null when no child is followed
  // Zero until Process.Ready has fired for the current launch. Process_Launch resets it so each
  // launch fires Ready once.
  int32_t ready;
  // Always one of the four ProcessState values, because Process_SetState indexes kStateNames with
  // it.
  int32_t state;
  int32_t exitCode;
  // Process_GetRunningTime measures from here. It is stamped at Launch and stamped again when the
  // child actually starts.
  double launchTime;
  // Zero while a launch is under way, so the running time counts up to the current time until
  // Process_EndLaunch stamps it.
  double endTime;
  // The program opened for the checks of this launch and launched from; -1 when none.
  int32_t programDescriptor = -1;
  int32_t programOpenError;             // errno of a failed open, 0 otherwise
  char programFile[kProcessPathSize];   // the file the program name leads to
  bool skipAuthentication;              // checking is off and nothing checks: pass on the next poll
  // Process_Launch increments it. Process_FollowChild compares it before and after
  // Process.Complete to see whether an observer started a new launch.
  uint64_t launchCount;                 // tells a launch made from inside a notification
};

// Every public entry passes its handle through this tag check before touching the struct.
ProcessStruct* Process_Self(void* handle) {
  return Class_CheckTagAs<ProcessStruct>(handle, kProcessTag, __FILE__, __LINE__);
}

// Lets go of the program opened for the checks, and of the hasher's copy of it.
void Process_CloseProgram(ProcessStruct* self) {
  if (self->programDescriptor >= 0) close(self->programDescriptor);
  self->programDescriptor = -1;
  // The hasher may hold the same descriptor number. Clearing it keeps a later hash from reading
  // through a closed, or reused, descriptor.
  HashFile_SetDescriptor(self->hasher, -1);
}

// Deleting the platform process stops following the child. Pipe references are dropped. The
// authenticator is deleted through the same table that created it, and the hasher is released last
// after its descriptor is cleared.
bool Process_DeleteFunction(void** handle) {
  ProcessStruct* self = Process_Self(*handle);
  if (self->platformProcess != nullptr) Platform_ProcessDelete(&self->platformProcess);
  for (void*& pipe : self->standardPipes) {
    if (pipe != nullptr) Pipe_Release(&pipe);
  }
  if (self->authenticator != nullptr) self->authenticatorTable->Delete(&self->authenticator);
  Process_CloseProgram(self);
  HashFile_Release(&self->hasher);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

}  // namespace

// Binds the logging family to the print field under the class name "Process"; Process_Log and
// Process_IsVerboseLevel below go through it.
CLASS_PRINT_DEFINE_FAMILY(Process, Process_Self, print, "Process");

namespace {

// Indexed by ProcessState values 0 to 3, in enum order.
const char* const kStateNames[] = {"idle", "hashing", "authenticating", "running"};

void Process_SetState(ProcessStruct* self, int32_t state) {
  // A log line is written only for a real change and at verbose level 1 or above. Setting the same
  // state again is silent.
  if (self->state != state && Process_IsVerboseLevel(self, 1)) {
    Process_Log(self, "State %s -> %s", kStateNames[self->state], kStateNames[state]);
  }
  self->state = state;
}

// Observers receive the class name "Process", the notification name and this object's instance id,
// which tells Process objects apart.
void Process_Fire(ProcessStruct* self, const char* notification, void* info) {
  NotificationCenter_Fire("Process", notification, self->header.InstanceId, info);
}

// A new info dictionary is built for each Complete. It carries "successful" and "exitCode" and is
// released as soon as the notification has been delivered.
void Process_FireComplete(ProcessStruct* self, bool successful, int32_t exitCode) {
  void* info = nullptr;
  Dictionary_Create(&info);
  Dictionary_SetBooleanByKey(info, "successful", successful);
  Dictionary_SetInt32ByKey(info, "exitCode", exitCode);
  Process_Fire(self, "Complete", info);
  Dictionary_Release(&info);
}

void Process_FireReady(ProcessStruct* self) {
  // Marked before firing, so an observer that polls again inside Ready cannot fire it a second
  // time. The id is 0 when no child is followed.
  self->ready = 1;
  int32_t processId = 0;
  Process_GetId(self, &processId);
  void* info = nullptr;
  Dictionary_Create(&info);
  Dictionary_SetInt32ByKey(info, "id", processId);
  Process_Fire(self, "Ready", info);
  Dictionary_Release(&info);
}

// The state is idle before observers hear of the end, so they may launch again from there.
void Process_EndLaunch(ProcessStruct* self, bool successful, int32_t exitCode) {
  // The program descriptor is closed and the end time stamped before the state goes idle, so a
  // launch started from Process.Complete begins clean.
  Process_CloseProgram(self);
  self->endTime = Time_GetCurrent();
  Process_SetState(self, kProcessStateIdle);
  Process_FireComplete(self, successful, exitCode);
}

// A text setting without the double quotes around it (a path written as on a command line); a
// quote inside is part of the name.
std::string Process_Unquoted(const char* text) {
  std::string_view unquoted(text);
  // Only a pair of quotes at both ends is stripped. For example, "\"/opt/a b/app\"" becomes /opt/a
  // b/app, while a lone "\"" (size 1) is returned as it stands.
  if (unquoted.size() >= 2 && unquoted.front() == '"' && unquoted.back() == '"')
    unquoted = unquoted.substr(1, unquoted.size() - 2);
  return std::string(unquoted);
}

// Elevated and AsInvoker are exclusive because each is an equality test. For example, Elevated
// with a hidden window gives 8 | 1 = 9, and User with a shown window gives 0.
int32_t Process_LaunchFlags(const ProcessStruct* self) {
  int32_t flags = 0;
  if (self->elevationRights == kProcessRightsElevated) flags |= kPlatformExecuteElevated;
  if (self->elevationRights == kProcessRightsAsInvoker) flags |= kPlatformExecuteAsInvoker;
  if (self->showWindow == 0) flags |= kPlatformExecuteHideWindow;
  return flags;
}

// Opens the program the launch will run, once per launch; the checks of the program read it
// through this descriptor and the launch runs it.
void Process_OpenProgram(ProcessStruct* self) {
  // Any descriptor from an earlier launch is closed first. On failure the descriptor stays -1 and
  // errno is kept for the log line in Process_RequireProgram.
  Process_CloseProgram(self);
  self->programOpenError = 0;
  int32_t descriptor = -1;
  std::string program = Process_Unquoted(self->applicationName);
  if (!Platform_OpenProgram(program.c_str(), &descriptor, self->programFile, sizeof(self->programFile))) {
    self->programOpenError = errno;
    return;
  }
  self->programDescriptor = descriptor;
}

// Whether a check's target is the program: no target, the same path, or the file the program
// descriptor holds.
bool Process_TargetIsProgram(const ProcessStruct* self, const char* target) {
  // An empty target means the program itself.
  if (target[0] == 0) return true;
  std::string unquoted = Process_Unquoted(target);
  char resolved[kPathMaxSize];
  Path_Resolve(unquoted.c_str(), resolved, sizeof(resolved));
  // First, the resolved path is compared with the file the program name led to.
  if (Path_Compare(resolved, self->programFile, false)) return true;
  struct stat targetStatus;
  struct stat programStatus;
  // Failing that, device and inode are compared. A different path to the same file, such as a hard
  // link, or a symbolic link that stat follows, still counts as the program.
  return self->programDescriptor >= 0 && stat(resolved, &targetStatus) == 0 &&
         fstat(self->programDescriptor, &programStatus) == 0 && targetStatus.st_dev == programStatus.st_dev &&
         targetStatus.st_ino == programStatus.st_ino;
}

// A check of the program needs its descriptor: without one the launch ends as failed.
bool Process_RequireProgram(ProcessStruct* self) {
  // On false the launch has already ended and fired Complete, so callers must return at once.
  if (self->programDescriptor >= 0) return true;
  Process_Log(self, "Unable to open file (%s). [Err: %d]", self->programFile, self->programOpenError);
  Process_EndLaunch(self, false, 0);
  return false;
}

// Any unset pipe leaves its standard handle null. When a check opened the program, the descriptor
// variant runs exactly the file that was checked; otherwise the program is launched by its path.
bool Process_LaunchNow(ProcessStruct* self) {
  std::string program = Process_Unquoted(self->applicationName);
  std::string directory = Process_Unquoted(self->workingDirectory);
  int32_t flags = Process_LaunchFlags(self);
  void* handles[3] = {nullptr, nullptr, nullptr};
  for (int index = kStandardInput; index <= kStandardError; ++index) {
    void* pipe = self->standardPipes[index];
    if (pipe == nullptr) continue;
    // A pipe that was set but not yet opened is started here, so that it has a standard handle to
    // give the child.
    if (!Pipe_IsOpen(pipe)) Pipe_Start(pipe);
    Pipe_GetStandardHandle(pipe, &handles[index]);
  }
  // A finished child still attached (a launch from inside Process.Complete) is let go.
  if (self->platformProcess != nullptr) Platform_ProcessDelete(&self->platformProcess);
  void* launched = nullptr;
  bool started = false;
  if (self->hasArgumentVector) {
    started = self->programDescriptor >= 0
                  ? Platform_ExecuteDescriptorArgumentVector(self->programDescriptor, program.c_str(),
                                                             self->argumentVector, directory.c_str(), flags,
                                                             handles[kStandardInput], handles[kStandardOutput],
                                                             handles[kStandardError], &launched)
                  : Platform_ExecuteArgumentVector(program.c_str(), self->argumentVector, directory.c_str(), flags,
                                                   handles[kStandardInput], handles[kStandardOutput],
                                                   handles[kStandardError], &launched);
  } else {
    started = self->programDescriptor >= 0
                  ? Platform_ExecuteDescriptor(self->programDescriptor, program.c_str(), self->arguments,
                                               directory.c_str(), flags, handles[kStandardInput],
                                               handles[kStandardOutput], handles[kStandardError], &launched)
                  : Platform_Execute(program.c_str(), self->arguments, directory.c_str(), flags,
                                     handles[kStandardInput], handles[kStandardOutput], handles[kStandardError],
                                     &launched);
  }
  // The descriptor is released whether or not the launch started; a failed start then ends the
  // launch and fires Complete(false).
  Process_CloseProgram(self);
  if (!started) {
    Process_EndLaunch(self, false, 0);
    return false;
  }
  // The child is followed from here on; each Process_Process poll in the running state checks it.
  self->platformProcess = launched;
  self->launchTime = Time_GetCurrent();
  Process_SetState(self, kProcessStateRunning);
  return true;
}

// Declared ahead because Process_CreateAuthenticator registers it as the completion callback.
bool Process_AuthenticateComplete(void* authenticator, void* user, bool success);

// Does nothing once an authenticator exists. A null interface table means no signature check is
// available, and callers decide whether that refuses the launch. The "app" store is handed to the
// new authenticator before its local reference is released.
bool Process_CreateAuthenticator(ProcessStruct* self) {
  if (self->authenticator != nullptr) return true;
  const AuthenticateAsyncInterface* table = Authenticate_GetAsyncInterface();
  if (table == nullptr) return false;
  table->Create(&self->authenticator);
  void* store = table->CertStoreGet("app");
  table->SetCertStoreHandle(self->authenticator, store);
  table->CertStoreRelease(&store);
  table->SetCompleteCallback(self->authenticator, self, Process_AuthenticateComplete);
  self->authenticatorTable = table;
  return true;
}

void Process_StartAuthentication(ProcessStruct* self) {
  // The state is set before Start, so a completion raised inside Start passes the state test in
  // Process_AuthenticateComplete.
  Process_SetState(self, kProcessStateAuthenticating);
  std::string target = Process_Unquoted(self->authenticateTarget);
  if (!Process_CreateAuthenticator(self)) {
    // Nothing can check the signature: refused while checking is on, never passed silently.
    if (Authenticate_Enabled()) {
      Process_Log(self, "No code-signature check is installed");
      Process_Log(self, "Authentication failed (%s)", target.c_str());
      Process_EndLaunch(self, false, 0);
      return;
    }
    Process_Log(self, "Skipping authentication (%s)", target.c_str());
    // The state stays authenticating, and the next Process_Process poll launches the program.
    self->skipAuthentication = true;
    return;
  }
  // Stays -1 when the target is another file, and the authenticator then reads that file by path.
  int32_t descriptor = -1;
  if (Process_TargetIsProgram(self, self->authenticateTarget)) {
    if (!Process_RequireProgram(self)) return;
    descriptor = self->programDescriptor;
  }
  const AuthenticateAsyncInterface* table = self->authenticatorTable;
  table->SetSourcePath(self->authenticator, target.c_str());
  table->SetSourceDescriptor(self->authenticator, descriptor);
  // A thread that cannot start raises the completion (false) at once.
  table->Start(self->authenticator);
}

// A completion that arrives after the state has moved on, for example after the launch already
// ended, is ignored. A success goes straight on to the launch.
bool Process_AuthenticateComplete(void* authenticator, void* user, bool success) {
  ProcessStruct* self = Process_Self(user);
  if (self->state != kProcessStateAuthenticating) return true;
  if (success) return Process_LaunchNow(self);
  char source[kPathMaxSize] = "";
  self->authenticatorTable->GetSourcePath(authenticator, source, sizeof(source));
  Process_Log(self, "Authentication failed (%s)", source);
  Process_EndLaunch(self, false, 0);
  return true;
}

// Hash completions are ignored unless the state is still hashing. A read failure ends the launch
// without a digest log line.
bool Process_HashComplete(void* hasher, void* user, bool success) {
  ProcessStruct* self = Process_Self(user);
  if (self->state != kProcessStateHashing) return true;
  if (!success) {
    Process_EndLaunch(self, false, 0);
    return true;
  }
  char actual[kHashFileDigestTextSize] = "";
  HashFile_GetString(hasher, actual, sizeof(actual));
  // Compared without case, so "AB12…" matches "ab12…". A mismatch logs the path together with both
  // digests.
  if (!String_CompareWithoutCase(actual, self->sha1)) {
    const char* path = "";
    HashFile_GetPathPtr(hasher, &path);
    Process_Log(self, "SHA1 failed (%s) Expected (%s) Actual (%s)", path, self->sha1, actual);
    Process_EndLaunch(self, false, 0);
    return true;
  }
  // The signature check, when configured, runs only after the digest has matched.
  if (self->authenticateTarget[0] != 0) {
    Process_StartAuthentication(self);
    return true;
  }
  return Process_LaunchNow(self);
}

// The digest check always runs first. Process_HashComplete then chains to the signature check or
// the launch.
void Process_StartHashing(ProcessStruct* self) {
  Process_SetState(self, kProcessStateHashing);
  // Reset clears the path and descriptor of a previous launch before the new ones are set.
  HashFile_Reset(self->hasher);
  if (Process_TargetIsProgram(self, self->sha1Target)) {
    if (!Process_RequireProgram(self)) return;
    HashFile_SetDescriptor(self->hasher, self->programDescriptor);
    // When the hasher reads through the descriptor, the path is kept for the failure log line.
    HashFile_SetPath(self->hasher, self->programFile);
  } else {
    HashFile_SetPath(self->hasher, self->sha1Target);
  }
  // A file that cannot be opened completes (false) at once.
  HashFile_Start(self->hasher);
}

// One poll of a running child: Ready once it has run long enough, the end once it exited.
void Process_FollowChild(ProcessStruct* self) {
  // For example, launched at 10.00 and polled at 10.30: 0.30 ≥ 0.25, so Ready fires. A poll at
  // 10.10 waits.
  if (Platform_ProcessIsRunning(self->platformProcess)) {
    if (self->ready == 0 && Time_GetCurrent() - self->launchTime >= kProcessReadySeconds) Process_FireReady(self);
    return;
  }
  int32_t code = 0;
  // When the code cannot be read, the exit code keeps the 0 that Process_Launch set.
  if (Platform_ProcessGetExitCode(self->platformProcess, &code)) self->exitCode = code;
  // A child that exits before the ready delay still fires Ready, so every started child fires
  // Ready before Complete.
  if (self->ready == 0) Process_FireReady(self);
  uint64_t launch = self->launchCount;
  // The child stays followed during Process.Complete, so observers can read its exit code.
  Process_EndLaunch(self, true, self->exitCode);
  // If an observer launched again inside Complete, the count changed and platformProcess already
  // holds the new child, so it must not be deleted.
  if (self->launchCount == launch && self->platformProcess != nullptr) Platform_ProcessDelete(&self->platformProcess);
}

// The standard-stream setters and getters share these.
bool Process_GetStandard(void* process, void* dictionary, int index) {
  ProcessStruct* self = Process_Self(process);
  Debug_CheckPointer(dictionary);
  void* pipe = self->standardPipes[index];
  if (pipe == nullptr) return true;
  char id[kInstanceIdSize] = "";
  Pipe_GetInstanceId(pipe, id, sizeof(id));
  Dictionary_SetStringByKey(dictionary, "instanceId", id);
  return true;
}

bool Process_SetStandard(void* process, void* dictionary, int index) {
  ProcessStruct* self = Process_Self(process);
  Debug_CheckPointer(dictionary);
  const char* id = nullptr;
  // A missing key is treated like an empty id, which releases the current pipe.
  if (!Dictionary_GetStringPtrByKey(dictionary, "instanceId", &id)) id = nullptr;
  void* pipe = nullptr;
  if (id != nullptr && id[0] != 0) {
    pipe = Class_ConvertFromInstanceId(id);
    // An id that names no pipe answers false and keeps the pipe held so far.
    if (!Pipe_ValidHandle(pipe)) return false;
    // The new reference is taken before the old one is dropped. Setting the same pipe again
    // therefore never releases it to zero.
    Pipe_AddRef(pipe);
    // This process writes the child's input and reads its output and errors.
    Pipe_SetIsIn(pipe, index != kStandardInput);
  }
  if (self->standardPipes[index] != nullptr) Pipe_Release(&self->standardPipes[index]);
  self->standardPipes[index] = pipe;
  return true;
}

// Text settings share these.
bool Process_CopyOut(const char* text, char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  String_CopyLength(buffer, text, size);
  return true;
}

// The pointer is into the object's own field. It stays valid while the object lives and shows any
// later change to the setting.
bool Process_PointerOut(const char* text, const char** out) {
  Debug_CheckPointer(out);
  *out = text;
  return true;
}

// Size is deduced from the field, so each setting is cut to its own capacity; for example,
// kProcessPathSize for the application name.
template <size_t Size>
bool Process_CopyIn(char (&field)[Size], const char* text) {
  Debug_CheckPointer(text);
  String_CopyLength(field, text, static_cast<int32_t>(Size));
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------------------------

bool Process_Create(void** process) {
  Debug_CheckPointer(process);
  // The object is created with an instance id, which notifications and pipe lookups rely on.
  ProcessStruct* self = Class_Create(ProcessStruct, kProcessTag, Process_DeleteFunction, kClassCreateInstanceId);
  ClassPrint_Setup(&self->print, self, "Process", __FILE__, __LINE__);
  HashFile_Create(&self->hasher);
  HashFile_SetInterface(self->hasher, &SHA1_INTERFACE);
  // The hasher's completion comes back with this object as the user pointer.
  HashFile_SetCompleteCallback(self->hasher, self, Process_HashComplete);
  // A missing interface is not an error here. The creation is tried again when a signature check
  // starts or a store is set.
  Process_CreateAuthenticator(self);
  self->showWindow = 1;
  *process = self;
  return true;
}

void* Process_AddRef(void* process) { return Class_AddRef(Process_Self(process)); }

int32_t Process_Release(void** process) {
  Debug_CheckPointer(process);
  // The tag is checked before the reference count is touched.
  Process_Self(*process);
  return Class_Release(process);
}

bool Process_GetInstanceId(void* process, char* buffer, int32_t length) {
  ProcessStruct* self = Process_Self(process);
  Debug_CheckPointer(buffer);
  // At most kInstanceIdSize bytes are copied, even when the buffer is larger.
  if (length > 0) memcpy(buffer, self->header.InstanceId, static_cast<size_t>(std::min(length, kInstanceIdSize)));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------------

bool Process_SetApplicationName(void* process, const char* name) {
  return Process_CopyIn(Process_Self(process)->applicationName, name);
}
bool Process_GetApplicationName(void* process, char* buffer, int32_t size) {
  return Process_CopyOut(Process_Self(process)->applicationName, buffer, size);
}
bool Process_GetApplicationNamePtr(void* process, const char** name) {
  return Process_PointerOut(Process_Self(process)->applicationName, name);
}

bool Process_SetArguments(void* process, const char* arguments) {
  ProcessStruct* self = Process_Self(process);
  // Going back to text mode discards the vector, and the text is split at launch.
  self->hasArgumentVector = false;
  self->argumentVector.clear();
  return Process_CopyIn(self->arguments, arguments);
}

// Vector mode stays on even for a count of 0, which launches the program with no arguments rather
// than with any earlier text.
bool Process_SetArgumentVector(void* process, int32_t count, const char* const* arguments) {
  ProcessStruct* self = Process_Self(process);
  if (count > 0) Debug_CheckPointer(arguments);
  self->argumentVector.clear();
  for (int32_t index = 0; index < count; ++index) {
    Debug_CheckPointer(arguments[index]);
    self->argumentVector.emplace_back(arguments[index]);
  }
  self->hasArgumentVector = true;
  // Cleared first, so the argument text is empty whenever the build writes nothing.
  self->arguments[0] = 0;
  // The text is built only for logs and getters. It is cut to kProcessArgumentsSize, and the
  // launch uses the vector.
  CommandLine_Build(count, const_cast<char* const*>(arguments), self->arguments, sizeof(self->arguments));
  return true;
}
bool Process_GetArguments(void* process, char* buffer, int32_t size) {
  return Process_CopyOut(Process_Self(process)->arguments, buffer, size);
}
bool Process_GetArgumentsPtr(void* process, const char** arguments) {
  return Process_PointerOut(Process_Self(process)->arguments, arguments);
}

bool Process_SetWorkingDirectory(void* process, const char* directory) {
  return Process_CopyIn(Process_Self(process)->workingDirectory, directory);
}
bool Process_GetWorkingDirectory(void* process, char* buffer, int32_t size) {
  return Process_CopyOut(Process_Self(process)->workingDirectory, buffer, size);
}
bool Process_GetWorkingDirectoryPtr(void* process, const char** directory) {
  return Process_PointerOut(Process_Self(process)->workingDirectory, directory);
}

bool Process_SetSHA1(void* process, const char* digest) { return Process_CopyIn(Process_Self(process)->sha1, digest); }
bool Process_GetSHA1(void* process, char* buffer, int32_t size) {
  return Process_CopyOut(Process_Self(process)->sha1, buffer, size);
}
bool Process_GetSHA1Ptr(void* process, const char** digest) {
  return Process_PointerOut(Process_Self(process)->sha1, digest);
}

bool Process_SetSHA1Target(void* process, const char* path) {
  return Process_CopyIn(Process_Self(process)->sha1Target, path);
}
bool Process_GetSHA1Target(void* process, char* buffer, int32_t size) {
  return Process_CopyOut(Process_Self(process)->sha1Target, buffer, size);
}
bool Process_GetSHA1TargetPtr(void* process, const char** path) {
  return Process_PointerOut(Process_Self(process)->sha1Target, path);
}

bool Process_SetAuthenticateTarget(void* process, const char* path) {
  return Process_CopyIn(Process_Self(process)->authenticateTarget, path);
}
bool Process_GetAuthenticateTarget(void* process, char* buffer, int32_t size) {
  return Process_CopyOut(Process_Self(process)->authenticateTarget, buffer, size);
}
bool Process_GetAuthenticateTargetPtr(void* process, const char** path) {
  return Process_PointerOut(Process_Self(process)->authenticateTarget, path);
}

bool Process_SetShowWindow(void* process, bool show) {
  Process_Self(process)->showWindow = show ? 1 : 0;
  return true;
}

bool Process_GetShowWindow(void* process, bool* show) {
  ProcessStruct* self = Process_Self(process);
  Debug_CheckPointer(show);
  *show = self->showWindow != 0;
  return true;
}

bool Process_SetElevationRights(void* process, int32_t rights) {
  Process_Self(process)->elevationRights = rights;
  return true;
}

bool Process_GetElevationRights(void* process, int32_t* rights) {
  ProcessStruct* self = Process_Self(process);
  Debug_CheckPointer(rights);
  *rights = self->elevationRights;
  return true;
}

bool Process_SetCertStoreHandle(void* process, void* store) {
  ProcessStruct* self = Process_Self(process);
  // Makes the authenticator if it does not exist yet; false when no interface is available.
  if (!Process_CreateAuthenticator(self)) return false;
  return self->authenticatorTable->SetCertStoreHandle(self->authenticator, store);
}

const char* Process_TranslateRights(int32_t rights) {
  // For example, 2 gives "AsInvoker" and 7 gives "User".
  for (const ProcessRightsString& entry : Process_RightsStringTable) {
    if (entry.value == rights) return entry.name;
  }
  return Process_RightsStringTable[0].name;
}

int32_t Process_TranslateRightsString(const char* name) {
  Debug_CheckPointer(name);
  // Matched without case, so "invoker" gives 2 and any unknown name gives 0.
  for (const ProcessRightsString& entry : Process_RightsStringTable) {
    if (String_CompareWithoutCase(entry.name, name)) return entry.value;
  }
  return kProcessRightsUser;
}

// ---------------------------------------------------------------------------------------------
// Standard streams
// ---------------------------------------------------------------------------------------------

bool Process_GetStdin(void* process, void* dictionary) { return Process_GetStandard(process, dictionary, kStandardInput); }
bool Process_GetStdout(void* process, void* dictionary) {
  return Process_GetStandard(process, dictionary, kStandardOutput);
}
bool Process_GetStderr(void* process, void* dictionary) {
  return Process_GetStandard(process, dictionary, kStandardError);
}
bool Process_SetStdin(void* process, void* dictionary) { return Process_SetStandard(process, dictionary, kStandardInput); }
bool Process_SetStdout(void* process, void* dictionary) {
  return Process_SetStandard(process, dictionary, kStandardOutput);
}
bool Process_SetStderr(void* process, void* dictionary) {
  return Process_SetStandard(process, dictionary, kStandardError);
}

// ---------------------------------------------------------------------------------------------
// Running
// ---------------------------------------------------------------------------------------------

bool Process_Launch(void* process) {
  ProcessStruct* self = Process_Self(process);
  // An observer may drop the last reference while a notification is delivered.
  core::ScopedCoreHandle hold(Process_AddRef(self));
  // Start fires before the busy test, so each Launch call is answered with a Start and then a
  // Complete.
  Process_Fire(self, "Start", nullptr);
  if (self->state != kProcessStateIdle) {
    // The launch under way keeps being followed and ends with its own Process.Complete.
    Process_Log(self, "Application already launched, waiting for exit");
    Process_FireComplete(self, false, 0);
    return false;
  }
  // A new launch number, and fresh timing, readiness and exit values for this attempt.
  ++self->launchCount;
  self->launchTime = Time_GetCurrent();
  self->endTime = 0;
  self->ready = 0;
  self->exitCode = 0;
  self->skipAuthentication = false;
  // An empty name completes at once, and Launch answers false.
  if (self->applicationName[0] == 0) {
    Process_Log(self, "Application name is empty");
    Process_EndLaunch(self, false, 0);
    return false;
  }
  bool checks = self->sha1[0] != 0 || self->authenticateTarget[0] != 0;
  // The program is opened only when a check runs. Without checks it is launched by path.
  if (checks) Process_OpenProgram(self);
  // The digest check takes priority, and Process_HashComplete starts the signature check after it.
  if (self->sha1[0] != 0) {
    Process_StartHashing(self);
    return true;
  }
  if (self->authenticateTarget[0] != 0) {
    Process_StartAuthentication(self);
    return true;
  }
  return Process_LaunchNow(self);
}

bool Process_Process(void* process) {
  ProcessStruct* self = Process_Self(process);
  // Holding a reference keeps the object alive if an observer releases it during a callback raised
  // from this poll.
  core::ScopedCoreHandle hold(Process_AddRef(self));
  switch (self->state) {
    case kProcessStateIdle:
      break;
    case kProcessStateHashing:
      HashFile_Process(self->hasher);
      break;
    case kProcessStateAuthenticating:
      if (self->skipAuthentication) {
        self->skipAuthentication = false;
        // The pending skip is cleared first, so one poll launches once.
        Process_LaunchNow(self);
      } else if (self->authenticator != nullptr) {
        self->authenticatorTable->Process(self->authenticator);
      }
      break;
    case kProcessStateRunning:
      Process_FollowChild(self);
      break;
    default:
      Process_Log(self, "Unknown state (%d)", self->state);
      break;
  }
  return true;
}

bool Process_GetState(void* process, int32_t* state) {
  ProcessStruct* self = Process_Self(process);
  Debug_CheckPointer(state);
  *state = self->state;
  return true;
}

bool Process_GetLaunchFlags(void* process, int32_t* flags) {
  ProcessStruct* self = Process_Self(process);
  Debug_CheckPointer(flags);
  *flags = Process_LaunchFlags(self);
  return true;
}

bool Process_GetId(void* process, int32_t* processId) {
  ProcessStruct* self = Process_Self(process);
  Debug_CheckPointer(processId);
  *processId = self->platformProcess != nullptr ? Platform_ProcessGetId(self->platformProcess) : 0;
  return true;
}

bool Process_GetExitCode(void* process, int32_t* code) {
  ProcessStruct* self = Process_Self(process);
  Debug_CheckPointer(code);
  *code = 0;
  if (self->platformProcess == nullptr) return false;
  int32_t exitCode = 0;
  if (!Platform_ProcessGetExitCode(self->platformProcess, &exitCode)) return false;
  // A successful read also refreshes the stored exit code.
  self->exitCode = exitCode;
  *code = exitCode;
  return true;
}

bool Process_GetRunningTime(void* process, double* seconds) {
  ProcessStruct* self = Process_Self(process);
  Debug_CheckPointer(seconds);
  // For example, launched at 100.0 and ended at 103.5 gives 3.5. While a launch is under way the
  // current time is used instead.
  double end = self->endTime > 0 ? self->endTime : Time_GetCurrent();
  *seconds = end - self->launchTime;
  return true;
}

bool Process_GetShortApplicationName(void* process, char* buffer, int32_t size) {
  ProcessStruct* self = Process_Self(process);
  Debug_CheckPointer(buffer);
  // Falls back to the full name when no file name can be parsed from it.
  if (!Path_ParseFilename(self->applicationName, buffer, size)) String_CopyLength(buffer, self->applicationName, size);
  return true;
}

bool Process_Dump(void* process) {
  ProcessStruct* self = Process_Self(process);
  Process_Log(self, "Application name - %s", self->applicationName);
  if (self->workingDirectory[0] != 0) Process_Log(self, "Working directory - %s", self->workingDirectory);
  if (self->arguments[0] != 0) Process_Log(self, "Arguments - %s", self->arguments);
  Process_Log(self, "Elevation rights - %s", Process_TranslateRights(self->elevationRights));
  if (self->sha1[0] != 0) Process_Log(self, "SHA1 - %s", self->sha1);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Logging
// ---------------------------------------------------------------------------------------------

bool Process_VerboseLog(void* process, int32_t level, const char* format, ...) {
  ProcessStruct* self = Process_Self(process);
  // Below the requested level nothing is formatted and the answer is false.
  if (!Process_IsVerboseLevel(self, level)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(&self->print, 0, format, arguments);
  va_end(arguments);
  return result;
}

bool Process_GetVerbose(void* process, bool* on) {
  ProcessStruct* self = Process_Self(process);
  Debug_CheckPointer(on);
  *on = self->print.VerboseLevel == kClassPrintVerboseForced;
  return true;
}
