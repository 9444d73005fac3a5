// A host stand-in started as an engine sub-process: it starts the core and the workflow
// application as the host does, hands over to the engine, and exits with the recorded exit code.
// It prints the host macros afterwards so the test sees that none were added.
#include <cstdio>

#include "browser/cefwebbrowser.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/thread.h"
#include "engine/workflowapp.h"
#include "web/webget.h"

int main(int argc, char** argv) {
  Arguments_Init(argc, argv);
  char commandLine[kCommandLineSize] = "";
  CommandLine_Build(argc, argv, commandLine, sizeof(commandLine));
  Debug_Init("cef-subprocess-probe.log", "test", 0);
  Thread_Init();
  EventQueue_Init();
  Meter_Init();
  NotificationCenter_Init();
  WebGet_Init();
  Interop_Init();
  WorkflowApp_InitMinimal(commandLine);
  bool started = CEFWebBrowser_Init(TARNWELL_CEF_LIBRARY);
  char host[120] = "";
  WorkflowApp_ExpandString("[{host}][{hostVersion}]", host, sizeof(host));
  std::printf("init=%d macros=%s exit=%d\n", started ? 1 : 0, host, Debug_ExitCode());
  std::fflush(stdout);
  int code = Debug_ExitCode();
  CEFWebBrowser_Remove();
  return code;
}
