// The host program as the host tests run it: the fake browser engine in place of the native one,
// the elevator and the answer to "am I elevated" from the environment (TARNWELL_TEST_ELEVATOR,
// TARNWELL_TEST_ELEVATED=1 or 0), and, outside the worker role, one line on standard output for each
// notification the tests follow:
//   "notify <Type.Notification> <sender> <info JSON or ->"
//   "engine <call>"   each process-wide call of the fake engine, at the end
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/executable.h"
#include "core/linux/platform-info.h"
#include "core/linux/privilegedtask.h"
#include "core/notification.h"
#include "host/hostapp.h"
#include "host/hostbrowser.h"
#include "tests/browser/fake-browser.h"
#include "tests/engine/json-text.h"

namespace {

bool AnswerElevated(bool* elevated) {
  *elevated = true;
  return true;
}
bool AnswerNotElevated(bool* elevated) {
  *elevated = false;
  return true;
}

bool Followed(const char* type, const char* notification) {
  static const char* const kFollowed[] = {"SkinApp.NewCommandLine", "SkinApp.OpenWindow", "Task.Status",
                                          "WorkflowRun.Complete", "Task.Complete"};
  std::string name = std::string(type != nullptr ? type : "") + "." + (notification != nullptr ? notification : "");
  for (const char* followed : kFollowed) {
    if (name == followed) return true;
  }
  return false;
}

bool Print(void*, const char* type, const char* notification, const char* sender, void* info) {
  if (!Followed(type, notification)) return true;
  std::string json = enginetest::ToJson(info);
  printf("notify %s.%s %s %s\n", type, notification, sender != nullptr ? sender : "-", json.c_str());
  fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const HostBrowserEngine fake = {"fake", FakeBrowser_Interface(), nullptr};
  HostBrowser_SetNativeEngineOverride(&fake);
  const char* elevator = getenv("TARNWELL_TEST_ELEVATOR");
  if (elevator != nullptr && elevator[0] != 0) PrivilegedTask_SetElevatorPath(elevator);
  const char* elevated = getenv("TARNWELL_TEST_ELEVATED");
  if (elevated != nullptr && elevated[0] != 0)
    Platform_SetIsElevatedOverride(strcmp(elevated, "1") == 0 ? AnswerElevated : AnswerNotElevated);

  HostArguments arguments(argc, argv);
  int32_t code = 0;
  bool follow = Host_GetRole() != kHostRoleWorker;
  if (Host_Init("", 0)) {
    follow = follow && Host_GetRole() != kHostRoleWorker;
    if (follow) NotificationCenter_AddObserver(nullptr, nullptr, nullptr, Print);
    Host_RunMessagePump();
    if (follow) NotificationCenter_RemoveObserver(nullptr, nullptr, nullptr, Print);
  }
  Host_GetExitCode(&code);
  Host_Remove();
  if (Host_GetRole() != kHostRoleWorker) {
    for (const std::string& call : FakeBrowser_GlobalCalls()) printf("engine %s\n", call.c_str());
  }
  return code;
}
