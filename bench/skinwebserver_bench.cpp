// The skin web server as a stand-alone program for bench/skinwebserver_bench.sh, which measures it
// against nginx with ab on loopback. It serves the entries of the skin archive given, every path
// open to other processes (ab is no descendant of this one), prints "PORT <n>" once it listens on
// 127.0.0.1, and processes the server on its main thread, as the application does, until SIGINT
// or SIGTERM.
//   skinwebserver_bench --serve SKIN.zip [--thread]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/linux/asyncsocket.h"
#include "core/meter.h"
#include "core/mime.h"
#include "core/thread.h"
#include "skin/skinfile.h"
#include "skin/skinhandler.h"
#include "skin/skinwebserver.h"

namespace {

bool ReadStore(const char* path, char** buffer, int32_t* length) {
  FILE* file = fopen(path, "rb");
  if (file == nullptr) return false;
  std::string bytes;
  char piece[65536];
  size_t got = 0;
  while ((got = fread(piece, 1, sizeof piece, file)) > 0) bytes.append(piece, got);
  fclose(file);
  *buffer = static_cast<char*>(malloc(bytes.size()));
  memcpy(*buffer, bytes.data(), bytes.size());
  *length = static_cast<int32_t>(bytes.size());
  return true;
}

bool ReleaseStore(const char*, char** buffer, int32_t* length) {
  free(*buffer);
  *buffer = nullptr;
  *length = 0;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || strcmp(argv[1], "--serve") != 0) {
    printf("The skin web server is measured against nginx by bench/skinwebserver_bench.sh.\n");
    return 0;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Debug_Init(nullptr, "bench", 0);
  Thread_Init();
  EventQueue_Init();
  Meter_Init();
  MIME_Init();
  AsyncSocket_Init();
  SkinFile_Init();
  SkinFile_SetStoreReader(ReadStore, ReleaseStore);
  if (!SkinFile_Attach(argv[2])) {
    fprintf(stderr, "cannot attach %s\n", argv[2]);
    return 1;
  }
  void* externalPaths = nullptr;
  Dictionary_Create(&externalPaths);
  Dictionary_SetStringByKey(externalPaths, "all", "*");
  void* server = nullptr;
  SkinWebServer_Create(&server);
  SkinWebServer_SetExternallyAccessiblePaths(server, externalPaths);
  // --thread: the server on a thread of its own (the main thread then only waits), which tells the
  // cost of the main-thread hand-off apart from the cost of answering.
  bool ownThread = argc > 3 && strcmp(argv[3], "--thread") == 0;
  SkinWebServer_SetUseThread(server, ownThread);
  if (!SkinWebServer_Start(server)) {
    fprintf(stderr, "not started\n");
    return 1;
  }
  while (SkinWebServer_GetListenPort(server) == 0) {
    SkinWebServer_Process(server);
    Thread_Wait(1);
  }
  printf("PORT %d\n", SkinWebServer_GetListenPort(server));
  fflush(stdout);
  const timespec noWait{0, 0};
  // The server wakes this thread through its event queue when a connection has news, as it
  // wakes the application's main loop.
  while (sigtimedwait(&stop, nullptr, &noWait) <= 0) {
    Thread_Wait(100);
    EventQueue_Flush(nullptr);
    SkinWebServer_Process(server);
  }
  SkinWebServer_Stop(server);
  SkinWebServer_Delete(&server);
  Dictionary_Release(&externalPaths);
  SkinFile_Remove();
  AsyncSocket_Remove();
  return 0;
}
