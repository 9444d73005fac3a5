// The shortcut task types. Both work inside the Task.Start handler of their own task and hand the
// shortcut to the platform layer.
#include "workflow/shortcut.h"

#include <cmath>
#include <vector>

#include "core/core.h"
#include "core/linux/platform-launch.h"
#include "core/linux/platform-paths.h"
#include "core/notification.h"
#include "engine/task.h"
#include "workflow/mainmodule-internal.h"

// Every record begins with the class header, then the task it belongs to (borrowed: the task owns
// the module) and that task's id, the sender of the Task.Start it observes.
struct ShortcutCreateModule {
  static constexpr ClassTag kTag = kShortcutCreateTag;
  ClassHeader header;
  void* task;
  InstanceId taskId;
};

struct ShortcutDeleteModule {
  static constexpr ClassTag kTag = kShortcutDeleteTag;
  ClassHeader header;
  void* task;
  InstanceId taskId;
};

namespace {

constexpr const char* kErrorMissingArgument = "Task_Error_MissingArg";


bool FailMissing(void* task, const char* argument) {
  Task_Log(task, "\"%s\" argument not defined", argument);
  Task_AddError(task, "%s", kErrorMissingArgument);
  return Task_Complete(task, nullptr);
}

// "location" when it reads (a longer one reads as absent), else the user's desktop folder.
void ReadLocation(void* task, std::vector<char>* location) {
  if (Task_GetStringArgument(task, "location", location->data(), static_cast<int32_t>(location->size()))) return;
  Platform_GetSpecialPath(kSpecialPathUserDesktop, location->data(), static_cast<int32_t>(location->size()));
}

// Truncated toward zero; values beyond the 32-bit range stop at its ends.
int32_t IconIndex(void* task) {
  double number = 0;
  if (!Task_GetNumberArgument(task, "iconIndex", &number) || std::isnan(number)) return 0;
  if (number >= 2147483647.0) return INT32_MAX;
  if (number <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(number);
}

bool ShortcutCreate_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  ShortcutCreateModule* self = mainmodule::Self<ShortcutCreateModule>(user);
  void* task = self->task;
  std::vector<char> path(kShortcutPathSize);
  std::vector<char> name(kShortcutNameSize);
  if (!Task_GetStringArgument(task, "path", path.data(), kShortcutPathSize)) return FailMissing(task, "path");
  if (!Task_GetStringArgument(task, "name", name.data(), kShortcutNameSize)) return FailMissing(task, "name");
  std::vector<char> arguments(kShortcutArgumentsSize);
  // Arguments cut short would make a shortcut that starts the program with other arguments than
  // the author wrote: that one is refused rather than made.
  if (Task_HasArgument(task, "arguments") &&
      !Task_GetMultiStringArgument(task, "arguments", arguments.data(), kShortcutArgumentsSize)) {
    Task_Log(task, "Unable to read arguments");
    Task_AddError(task, "%s", kTaskErrorInvalidArg);
    return Task_Complete(task, nullptr);
  }
  std::vector<char> location(kShortcutCreateLocationSize);
  ReadLocation(task, &location);
  std::vector<char> iconLocation(kShortcutIconLocationSize);
  if (!Task_GetStringArgument(task, "iconLocation", iconLocation.data(), kShortcutIconLocationSize))
    iconLocation[0] = 0;
  bool runAsAdmin = false;
  Task_GetBooleanArgument(task, "runAsAdmin", &runAsAdmin);
  Task_Log(task, "Creating shortcut - %s - %s%s", name.data(), location.data(), runAsAdmin ? " (admin)" : "");
  if (!Platform_CreateShortcut(path.data(), arguments.data(), IconIndex(task), location.data(), name.data(),
                               iconLocation.data(), runAsAdmin))
    Task_AddError(task, "%s", kShortcutErrorCreate);
  return Task_Complete(task, nullptr);
}

bool ShortcutDelete_Notification_OnTaskStart(void* user, const char*, const char*, const char*, void*) {
  ShortcutDeleteModule* self = mainmodule::Self<ShortcutDeleteModule>(user);
  void* task = self->task;
  std::vector<char> name(kShortcutNameSize);
  if (!Task_GetStringArgument(task, "name", name.data(), kShortcutNameSize)) return FailMissing(task, "name");
  std::vector<char> location(kShortcutDeleteLocationSize);
  ReadLocation(task, &location);
  Task_Log(task, "Deleting shortcut - %s - %s", name.data(), location.data());
  if (!Platform_RemoveShortcut(location.data(), name.data())) Task_AddError(task, "%s", kShortcutErrorDelete);
  return Task_Complete(task, nullptr);
}

}  // namespace

bool ShortcutCreate_Create(void** out, void* task) {
  return mainmodule::Create<ShortcutCreateModule>(out, task, ShortcutCreate_Delete, ShortcutCreate_Notification_OnTaskStart);
}
void* ShortcutCreate_AddRef(void* module) { return Class_AddRef(mainmodule::Self<ShortcutCreateModule>(module)); }
int32_t ShortcutCreate_Release(void** module) { return mainmodule::Release<ShortcutCreateModule>(module); }
bool ShortcutCreate_Delete(void** module) {
  return mainmodule::Delete<ShortcutCreateModule>(module, ShortcutCreate_Notification_OnTaskStart);
}

bool ShortcutDelete_Create(void** out, void* task) {
  return mainmodule::Create<ShortcutDeleteModule>(out, task, ShortcutDelete_Delete, ShortcutDelete_Notification_OnTaskStart);
}
void* ShortcutDelete_AddRef(void* module) { return Class_AddRef(mainmodule::Self<ShortcutDeleteModule>(module)); }
int32_t ShortcutDelete_Release(void** module) { return mainmodule::Release<ShortcutDeleteModule>(module); }
bool ShortcutDelete_Delete(void** module) {
  return mainmodule::Delete<ShortcutDeleteModule>(module, ShortcutDelete_Notification_OnTaskStart);
}

const TaskInterface ShortcutCreate_INTERFACE = {
    .TypeName = "ShortcutCreate",
    .Create = ShortcutCreate_Create,
    .AddRef = ShortcutCreate_AddRef,
    .Release = ShortcutCreate_Release,
};

const TaskInterface ShortcutDelete_INTERFACE = {
    .TypeName = "ShortcutDelete",
    .Create = ShortcutDelete_Create,
    .AddRef = ShortcutDelete_AddRef,
    .Release = ShortcutDelete_Release,
};
