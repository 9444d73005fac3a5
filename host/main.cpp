// The program's entry: the arguments become the process's command line, the host starts in the
// role they ask for, runs its loop when the role has one, and always shuts down again.
#include "core/cmdline.h"
#include "core/executable.h"
#include "host/hostapp.h"

int main(int argc, char** argv) {
  Arguments_Init(argc, argv);
  Executable_Init();
  int32_t code = 0;
  if (Host_Init("", 0)) Host_RunMessagePump();
  Host_GetExitCode(&code);
  Host_Remove();
  Executable_Remove();
  Arguments_Remove();
  return code;
}
