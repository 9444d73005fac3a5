// The self-update progress dialog: a small native window with a message and a bar, shown while the
// self-updater runs its workflow without any skin window, and closed when a workflow run completes.
#pragma once

#include <cstdint>

constexpr int32_t kProgressDialogTitleSize = 320;
constexpr int32_t kProgressDialogTextSize = 1024;

// Localises title and text, shows the window and follows "Task"/"Status" ("overallProgress") and
// "WorkflowRun"/"Complete" from any sender. False when the window could not be made. Main thread.
bool ProgressDialog_Start(const char* title, const char* text);

// The two observers, keyed by the window.
bool ProgressDialog_Notification_OnTaskStatus(void* window, const char* type, const char* notification,
                                              const char* sender, void* information);
bool ProgressDialog_Notification_OnComplete(void* window, const char* type, const char* notification,
                                            const char* sender, void* information);
