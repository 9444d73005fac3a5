// A program the skin application tests start as another instance of "the application": it attaches
// the skin folder it is given and runs the single-instance check, then reports on standard output.
//
//   skinapp_probe hold <skin>           holds the mark; prints "holding", then "args <text>" for every
//                                       argument of the first new command line it receives, "end"
//   skinapp_probe second <skin> args... prints "refused" after handing args to the running instance,
//                                       or "holding" when it got the mark itself
//   skinapp_probe check <skin>          the check alone: prints "holding" or "refused", then ends
//   skinapp_probe sleep                 prints "sleeping" and waits to be ended
//
// Every mode ends on its own within a bounded time.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/linux/apptrack.h"
#include "core/linux/platform.h"
#include "core/mime.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/time.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"

namespace {

constexpr double kHoldSeconds = 30;
constexpr double kSleepSeconds = 60;

char** g_arguments = nullptr;
int g_argumentCount = 0;
bool g_received = false;

void Say(const std::string& line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

// Windows are not under test here: the running instance's window is always "found".
bool WindowInit(const char*) { return true; }
bool WindowRemove() { return true; }
bool WindowLocate() { return true; }

bool InformRunningInstance() {
  void* list = nullptr;
  Dictionary_Create(&list);
  for (int index = 3; index < g_argumentCount; index++)
    Dictionary_AddString(list, nullptr, g_arguments[index], nullptr);
  bool sent = SkinApp_SendSingleInstanceMessage(list);
  Dictionary_Release(&list);
  return sent;
}

bool OnNewCommandLine(void*, const char*, const char*, const char*, void* info) {
  void* args = nullptr;
  void* item = nullptr;
  if (info != nullptr && Dictionary_GetListByKey(info, "args", &args) && args != nullptr &&
      Dictionary_ItemGetFirst(args, &item)) {
    do {
      const char* text = nullptr;
      if (Dictionary_ItemGetStringPtr(args, item, &text)) Say(std::string("args ") + text);
    } while (Dictionary_ItemGetNext(args, item, &item) && item != nullptr);
  }
  Say("end");
  g_received = true;
  return true;
}

// The host's part: the skin's configuration joins the application's.
bool MergeConfig(void* user, void* loaded) { return Dictionary_Merge(user, loaded, kDictionaryMergeOverwrite); }

bool StartApplication(const char* skin, void* config) {
  if (!SkinFile_Attach(skin)) {
    Say("no skin");
    return false;
  }
  SkinAppWindowInterface windows = {};
  windows.Init = WindowInit;
  windows.Remove = WindowRemove;
  windows.Locate = WindowLocate;
  SkinApp_SetWindowInterface(&windows);
  SkinApp_Init();
  SkinApp_SetConfigLoadedCallback(config, MergeConfig);
  return SkinApp_LoadConfig(config);
}

}  // namespace

int main(int argc, char** argv) {
  g_arguments = argv;
  g_argumentCount = argc;
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "sleep") {
    Say("sleeping");
    sleep(static_cast<unsigned>(kSleepSeconds));
    return 0;
  }
  if (argc < 3) return 2;
  Debug_Init("/dev/null", "skinapp-probe", 0);
  Platform_Init();
  Thread_Init();
  EventQueue_Init();
  MIME_Init();
  NotificationCenter_Init();
  SkinFile_Init();
  void* config = nullptr;
  Dictionary_Create(&config);
  if (!StartApplication(argv[2], config)) return 3;

  bool holds = SkinApp_CheckForSingleInstance(InformRunningInstance);
  Say(holds ? "holding" : "refused");
  int status = 0;
  if (mode == "hold" && holds) {
    char instanceId[kInstanceIdSize] = "";
    SkinApp_GetInstanceId(instanceId, sizeof(instanceId));
    NotificationCenter_AddInstanceObserver("SkinApp", "NewCommandLine", instanceId, nullptr, OnNewCommandLine);
    const double deadline = Time_GetCurrent() + kHoldSeconds;
    while (!g_received && Time_GetCurrent() < deadline) {
      Platform_SingletonReadData();
      NotificationCenter_Process();
      EventQueue_Flush(nullptr);
      usleep(5000);
    }
    NotificationCenter_RemoveInstanceObserver("SkinApp", "NewCommandLine", instanceId, nullptr, OnNewCommandLine);
    status = g_received ? 0 : 4;
  }
  SkinApp_Remove();
  Dictionary_Release(&config);
  SkinFile_Remove();
  NotificationCenter_Remove();
  Platform_Remove();
  return status;
}
