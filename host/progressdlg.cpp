// The self-update progress dialog. It keeps no state of its own: the window is the key of its two
// observers, and the first completed workflow run removes both and deletes the window.
#include "host/progressdlg.h"

#include "core/core.h"
#include "core/dictionary.h"
#include "core/linux/nativeui.h"
#include "core/notification.h"
#include "core/str.h"
#include "skin/l10n.h"

namespace {

constexpr const char kTaskType[] = "Task";
constexpr const char kStatusNotification[] = "Status";
constexpr const char kWorkflowRunType[] = "WorkflowRun";
constexpr const char kCompleteNotification[] = "Complete";

// The "overallProgress" number of a status, when it has one (a text is not a number here).
bool OverallProgress(void* information, double* value) {
  void* item = nullptr;
  if (information == nullptr || !Dictionary_ItemFindByKey(information, "overallProgress", nullptr, &item) ||
      item == nullptr) {
    return false;
  }
  if (Dictionary_ItemCompareType(information, item, kDictionaryTypeFloat64))
    return Dictionary_ItemGetFloat64(information, item, value);
  int64_t whole = 0;
  if (Dictionary_ItemCompareType(information, item, kDictionaryTypeInt64) &&
      Dictionary_ItemGetInt64(information, item, &whole)) {
    *value = static_cast<double>(whole);
    return true;
  }
  return false;
}

}  // namespace

bool ProgressDialog_Start(const char* title, const char* text) {
  char localTitle[kProgressDialogTitleSize];
  char localText[kProgressDialogTextSize];
  String_CopyLength(localTitle, title != nullptr ? title : "", sizeof localTitle);
  String_CopyLength(localText, text != nullptr ? text : "", sizeof localText);
  L10N_LocalizeString(localTitle, sizeof localTitle);
  L10N_LocalizeString(localText, sizeof localText);
  ProgressWindow* window = nullptr;
  if (!ProgressWindow_Create(&window, localTitle, localText) || window == nullptr) return false;
  NotificationCenter_AddObserver(kWorkflowRunType, kCompleteNotification, window, ProgressDialog_Notification_OnComplete);
  NotificationCenter_AddObserver(kTaskType, kStatusNotification, window, ProgressDialog_Notification_OnTaskStatus);
  return true;
}

bool ProgressDialog_Notification_OnTaskStatus(void* window, const char*, const char*, const char*, void* information) {
  double progress = 0;
  // A negative value means the task does not know its share of the whole; the bar stays.
  if (!OverallProgress(information, &progress) || progress < 0) return true;
  ProgressWindow_SetProgress(static_cast<ProgressWindow*>(window), progress);
  return true;
}

bool ProgressDialog_Notification_OnComplete(void* window, const char*, const char*, const char*, void*) {
  NotificationCenter_RemoveObserver(kWorkflowRunType, kCompleteNotification, window,
                                    ProgressDialog_Notification_OnComplete);
  NotificationCenter_RemoveObserver(kTaskType, kStatusNotification, window, ProgressDialog_Notification_OnTaskStatus);
  auto* progress = static_cast<ProgressWindow*>(window);
  ProgressWindow_Delete(&progress);
  return true;
}
