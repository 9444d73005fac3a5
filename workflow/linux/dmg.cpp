// DMGMount and DMGUnmount: one module that differs only in its action word.
//
// States and the function behind each edge:
//   started -> attaching (DMGMount) or ejecting (DMGUnmount)   DMG_Notification_OnTaskStart
//   attaching -> "mounted" running                             DMG_OnProcess, with "mounted"
//   attaching -> completed                                     DMG_OnProcess, without "mounted"
//   "mounted" running -> ejecting                              DMG_SubAction_OnMounted
//   ejecting -> completed                                      DMG_OnProcess
// A failed attach, a failed "mounted" step and a shell that cannot run fail the task; the eject
// that follows adds its own errors only, it never clears earlier ones.
#include "workflow/linux/dmg.h"

#include <cstring>
#include <string>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/hash.h"
#include "core/notification.h"
#include "core/process.h"
#include "core/shellrun.h"
#include "core/str.h"
#include "engine/task.h"
#include "engine/workflowapp.h"

namespace {

constexpr int32_t kPathSize = 1024;
constexpr int32_t kPathArgumentSize = 2048;
constexpr int32_t kActionSize = 30;
constexpr const char* kActionAttach = "attach";
constexpr const char* kActionEject = "eject";

// The default tool: hdiutil's two command shapes over this system's loop devices.
//   attach <image> -mountpoint <folder> -nobrowse   set up a read-only loop device, mount it there
//   eject <image or mount point> [-force]             unmount (lazily with -force), drop the loop
constexpr const char* kAdapterScript =
    "action=$1; target=$2; force=\n"
    "for word in \"$@\"; do [ \"$word\" = -force ] && force=1; done\n"
    "unmount() { umount \"$1\" || { [ -n \"$force\" ] && umount -l \"$1\"; }; }\n"
    "case $action in\n"
    "attach)\n"
    "  mountpoint=$4\n"
    "  mapped=$(udisksctl loop-setup --no-user-interaction --read-only --file \"$target\") || exit 1\n"
    "  device=${mapped##* as }; device=${device%.}\n"
    "  mkdir -p \"$mountpoint\" || exit 1\n"
    "  if ! mount -o ro \"$device\" \"$mountpoint\"; then\n"
    "    udisksctl loop-delete --no-user-interaction --block-device \"$device\"; exit 1\n"
    "  fi\n"
    "  echo \"$device mounted at $mountpoint\" ;;\n"
    "eject)\n"
    "  if mountpoint -q \"$target\"; then\n"
    "    device=$(findmnt -n -o SOURCE --mountpoint \"$target\")\n"
    "    unmount \"$target\" || exit 1\n"
    "    case $device in /dev/loop*) udisksctl loop-delete --no-user-interaction --block-device \"$device\";; esac\n"
    "  else\n"
    "    devices=$(losetup -n -O NAME -j \"$target\") || exit 1\n"
    "    [ -n \"$devices\" ] || { echo \"$target is not attached\"; exit 1; }\n"
    "    for device in $devices; do\n"
    "      findmnt -l -n -o TARGET --source \"$device\" | while IFS= read -r folder; do unmount \"$folder\"; done\n"
    "      udisksctl loop-delete --no-user-interaction --block-device \"$device\" || exit 1\n"
    "    done\n"
    "  fi ;;\n"
    "*) echo \"unknown action $action\"; exit 2 ;;\n"
    "esac\n";

struct DMGStruct {
  ClassHeader header;
  void* task;
  InstanceId taskId;
  void* run;  // ShellRun of the current tool run; null before the first
  char action[kActionSize];
  char runAction[kActionSize];  // the action of the current run
  char imagePath[kPathSize];
  char mountPoint[kPathSize];
  bool mountedFailed;  // the "mounted" step failed: the task fails whatever the eject gives
};

DMGStruct* DMG_Self(void* handle) { return Class_CheckTagAs<DMGStruct>(handle, kDMGTag, __FILE__, __LINE__); }

// The id "errorMap" gives for the code, else the default: a map that leaves the code out does not
// turn a failed tool run into a success.
void DMG_AddError(DMGStruct* self, int32_t code, const char* defaultId) {
  int32_t before = Task_GetErrorCount(self->task);
  Task_AddErrorFromMap(self->task, code, defaultId);
  if (Task_GetErrorCount(self->task) == before && !Task_HasError(self->task, defaultId))
    Task_AddError(self->task, "%s", defaultId);
}

// A target names one folder inside the volumes folder: it may not climb out of it.
bool DMG_IsPlainName(const char* name) {
  return name[0] != 0 && strchr(name, '/') == nullptr && strstr(name, "..") == nullptr && strcmp(name, ".") != 0;
}

void DMG_Complete(DMGStruct* self) {
  void* result = nullptr;
  if (self->mountedFailed) {
    Dictionary_Create(&result);
    Dictionary_SetBooleanByKey(result, "successful", false);
  }
  Task_Complete(self->task, result);
  if (result != nullptr) Dictionary_Release(&result);
}

// The command the shell runs: the tool (or the built-in adapter) with the action's words.
std::string DMG_BuildCommand(const DMGStruct* self, const char* action) {
  char tool[kPathSize] = "";
  WorkflowApp_GetConfig(kDMGToolSetting, "", tool, sizeof(tool));
  std::string command;
  if (tool[0] != 0) {
    String_AppendShellQuoted(&command, tool);
  } else {
    command = "/bin/sh -c ";
    String_AppendShellQuoted(&command, kAdapterScript);
    command += " diskimage";
  }
  command += " ";
  command += action;
  command += " ";
  String_AppendShellQuoted(&command, self->imagePath);
  if (strcmp(action, kActionAttach) == 0) {
    command += " -mountpoint ";
    String_AppendShellQuoted(&command, self->mountPoint);
    command += " -nobrowse";
  } else {
    command += " -force";
  }
  return command;
}

void DMG_AddLaunchError(DMGStruct* self) {
  bool successful = false;
  int32_t code = 0;
  ShellRun_GetShellResult(self->run, &successful, &code);
  Task_Log(self->task, "Successful %d ExitCode %d", successful ? 1 : 0, code);
  DMG_AddError(self, code, "DiskImage_Error_Launch");
}

void DMG_RunMountUtil(DMGStruct* self, const char* action) {
  void* task = self->task;
  String_CopyLength(self->runAction, action, sizeof(self->runAction));
  std::string command = DMG_BuildCommand(self, action);
  Task_Log(task, "Hdiutil mounting - %s", self->mountPoint);
  Task_Log(task, "Hdiutil args - %s", command.c_str());
  if (self->run == nullptr) ShellRun_Create(&self->run);
  char rights[kTaskValueTextSize] = "";
  ShellRun_SetElevationRights(self->run, Task_GetStringArgument(task, "elevationRights", rights, sizeof(rights))
                                             ? Process_TranslateRightsString(rights)
                                             : kProcessRightsUser);
  Task_Log(task, "Running hdiutl process");
  if (!ShellRun_Start(self->run, command.c_str())) {
    DMG_AddLaunchError(self);
    DMG_Complete(self);
    return;
  }
  void* process = nullptr;
  if (ShellRun_GetProcessHandle(self->run, &process)) Process_Dump(process);
}

bool DMG_SubAction_OnMounted(void* task, void* user, void* result) {
  DMGStruct* self = DMG_Self(user);
  bool successful = true;
  if (result != nullptr && Dictionary_GetBooleanByKey(result, "successful", &successful) && !successful) {
    self->mountedFailed = true;
    Task_AddErrorFromDictionary(task, result);
  }
  // The image is ejected even when the step failed or the task was cancelled meanwhile.
  DMG_RunMountUtil(self, kActionEject);
  return true;
}

void DMG_OnRunEnded(DMGStruct* self, int32_t state) {
  void* task = self->task;
  if (state == kShellRunFailed) {
    DMG_AddLaunchError(self);
    DMG_Complete(self);
    return;
  }
  int32_t code = 0;
  ShellRun_GetExitCode(self->run, &code);
  Task_Log(task, "Hdiutil mount exitcode %d", code);
  if (strcmp(self->runAction, kActionAttach) != 0) {
    DMG_Complete(self);
    return;
  }
  if (code != 0) {
    const char* output = "";
    int32_t length = 0;
    ShellRun_GetOutputPtr(self->run, &output, &length);
    Task_Log(task, "Hdiutil output: %s", output);
    DMG_AddError(self, code, "DiskImage_Error_Mount");
  }
  if (Task_HasArgument(task, "mounted") && !Task_IsCompleted(task)) {
    Task_RunSubAction(task, "mounted", self, DMG_SubAction_OnMounted);
    return;
  }
  DMG_Complete(self);
}

bool DMG_OnProcess(void* user, const char*, const char*, const char*, void*) {
  DMGStruct* self = DMG_Self(user);
  if (self->run == nullptr) return true;
  int32_t state = kShellRunIdle;
  ShellRun_GetState(self->run, &state);
  if (state != kShellRunRunning) return true;
  ShellRun_Process(self->run, &state);
  if (state != kShellRunRunning) DMG_OnRunEnded(self, state);
  return true;
}

bool DMG_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  DMGStruct* self = DMG_Self(user);
  void* task = self->task;
  self->mountedFailed = false;
  Task_ClearWarnings(task);
  Task_ClearErrors(task);
  char path[kPathArgumentSize] = "";
  if (!Task_GetStringArgument(task, "path", path, sizeof(path))) {
    Task_Log(task, "\"path\" argument not defined");
    Task_AddError(task, "%s", "Task_Error_MissingArg");
    Task_Complete(task, nullptr);
    return true;
  }
  char resolved[kPathArgumentSize] = "";
  Path_Resolve(path, resolved, sizeof(resolved));
  if (strlen(resolved) >= sizeof(self->imagePath)) {
    Task_Log(task, "Path too long - %s", resolved);
    Task_AddError(task, "%s", kTaskErrorInvalidArg);
    Task_Complete(task, nullptr);
    return true;
  }
  String_CopyLength(self->imagePath, resolved, sizeof(self->imagePath));
  char target[kPathSize] = "";
  if (!Task_GetStringArgument(task, "target", target, sizeof(target))) {
    Hash_QuickString(&SHA1_INTERFACE, self->imagePath, static_cast<int32_t>(strlen(self->imagePath)), target,
                     sizeof(target));
  }
  if (!DMG_IsPlainName(target)) {
    Task_Log(task, "Invalid target - %s", target);
    Task_AddError(task, "%s", kTaskErrorInvalidArg);
    Task_Complete(task, nullptr);
    return true;
  }
  char volumes[kPathSize] = "";
  WorkflowApp_GetConfig(kDMGVolumesSetting, kDMGDefaultVolumesDirectory, volumes, sizeof(volumes));
  if (volumes[0] == 0) String_CopyLength(volumes, kDMGDefaultVolumesDirectory, sizeof(volumes));
  Path_FixSlash(volumes, sizeof(volumes), true);
  String_Print(self->mountPoint, sizeof(self->mountPoint), "%s%s/", volumes, target);
  DMG_RunMountUtil(self, self->action);
  return true;
}

bool DMG_Delete(void** handle) {
  DMGStruct* self = DMG_Self(*handle);
  NotificationCenter_RemoveInstanceObserver("Task", "Start", self->taskId, self, DMG_Notification_OnTaskStart);
  NotificationCenter_RemoveProcessObserver(self->taskId, self, DMG_OnProcess);
  if (self->run != nullptr) ShellRun_Release(&self->run);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

bool DMG_Create(void** out, void* task, const char* action) {
  Debug_CheckPointer(out);
  DMGStruct* self = Class_Create(DMGStruct, kDMGTag, DMG_Delete, kClassCreateTracked);
  self->task = task;
  Task_GetInstanceId(task, self->taskId, sizeof(self->taskId));
  String_CopyLength(self->action, action, sizeof(self->action));
  NotificationCenter_AddInstanceObserver("Task", "Start", self->taskId, self, DMG_Notification_OnTaskStart);
  NotificationCenter_AddProcessObserver(self->taskId, self, DMG_OnProcess);
  *out = self;
  return true;
}

void* DMG_AddRef(void* handle) { return Class_AddRef(DMG_Self(handle)); }

int32_t DMG_Release(void** handle) {
  Debug_CheckPointer(handle);
  DMG_Self(*handle);
  return Class_Release(handle);
}

}  // namespace

bool DMGMount_Create(void** out, void* task) { return DMG_Create(out, task, kActionAttach); }
void* DMGMount_AddRef(void* handle) { return DMG_AddRef(handle); }
int32_t DMGMount_Release(void** handle) { return DMG_Release(handle); }
bool DMGUnmount_Create(void** out, void* task) { return DMG_Create(out, task, kActionEject); }
void* DMGUnmount_AddRef(void* handle) { return DMG_AddRef(handle); }
int32_t DMGUnmount_Release(void** handle) { return DMG_Release(handle); }
