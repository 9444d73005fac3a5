// A stand-in elevated worker for the end point tests and benchmark: it reads the host's URL from
// the descriptor its switch "wfendpoint" names, links to the host and reports on standard output
// what reaches it. Its log goes to standard error.
//
// Switches: "wfworker", "wfendpoint=<descriptor>", "elevated=0|1" (the allow-list is tested
// whatever user runs the tests).
// Output lines: "url-read", "connected", "fired <type>.<notification> <arguments as JSON>" for every
// notification fired from a frame (not for Task.Pause without "reply", which the benchmark sends
// in bulk), "disconnected", "failed <reason>".
// Replies: Workflow.Cancel gets Task.Progress {"echo": <its "value">}; Task.Pause with "reply" gets
// Task.Progress {"sequence", "latencyNs": the monotonic time since its "sentNs"}; Task.Resume gets
// Task.Progress {"count": Task.Pause frames seen}.
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/json.h"
#include "core/linux/asyncsocket.h"
#include "core/meter.h"
#include "core/mime.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/time.h"
#include "engine/notificationendpoint.h"
#include "tests/engine/json-text.h"

namespace {

struct Peer {
  void* endPoint = nullptr;
  char url[kNotificationEndPointURLSize] = "";
  char id[kInstanceIdSize] = "";
  bool added = false;
  bool disconnected = false;
  int64_t pauses = 0;
};

void Say(const std::string& line) {
  fputs((line + "\n").c_str(), stdout);
  fflush(stdout);
}

void LogToStandardError(const char* text, int32_t length) { fwrite(text, 1, static_cast<size_t>(length), stderr); }

using enginetest::ToJson;

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void Reply(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Reply(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  NotificationCenter_FireAfterDelayWithJSONV("Task", "Progress", nullptr, 0, format, arguments);
  va_end(arguments);
}

bool OnEverything(void* user, const char* type, const char* notification, const char* sender, void* info) {
  auto* peer = static_cast<Peer*>(user);
  if (strcmp(type, "NotificationEndPoint") == 0 && strcmp(sender, peer->id) == 0) {
    if (strcmp(notification, "Running") == 0 && !peer->added) {
      peer->added = NotificationEndPoint_AddEndPoint(peer->endPoint, peer->url);
      memset(peer->url, 0, sizeof peer->url);
      if (!peer->added) Say("failed add");
    } else if (strcmp(notification, "Connected") == 0) {
      Say("connected");
    } else if (strcmp(notification, "Disconnected") == 0) {
      Say("disconnected");
      peer->disconnected = true;
    }
    return true;
  }
  bool remote = false;
  if (info == nullptr || !Dictionary_GetBooleanByKey(info, "isRemote", &remote) || !remote) return true;
  bool reply = false;
  Dictionary_GetBooleanByKey(info, "reply", &reply);
  if (strcmp(type, "Task") == 0 && strcmp(notification, "Pause") == 0) {
    ++peer->pauses;
    if (!reply) return true;
    int64_t sentNs = 0;
    double sentFloat = 0;
    if (!Dictionary_GetInt64ByKey(info, "sentNs", &sentNs) && Dictionary_GetFloat64ByKey(info, "sentNs", &sentFloat))
      sentNs = static_cast<int64_t>(sentFloat);
    int32_t sequence = 0;
    Dictionary_GetInt32ByKey(info, "sequence", &sequence);
    Reply("{\"sequence\": %d, \"latencyNs\": %lld}", sequence, static_cast<long long>(MonotonicNs() - sentNs));
    return true;
  }
  Say(std::string("fired ") + type + "." + notification + " " + ToJson(info));
  if (strcmp(type, "Task") == 0 && strcmp(notification, "Resume") == 0) {
    Reply("{\"count\": %lld}", static_cast<long long>(peer->pauses));
  } else if (strcmp(type, "Workflow") == 0 && strcmp(notification, "Cancel") == 0) {
    const char* value = "";
    Dictionary_GetStringPtrByKey(info, "value", &value);
    Reply("{\"echo\": \"%s\"}", value != nullptr ? value : "");
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  static char commandLine[8192];
  CommandLine_Build(argc, argv, commandLine, sizeof commandLine);
  Debug_LogOverride(LogToStandardError);
  Debug_Init("/dev/null", "endpoint-peer", kDebugFlagExternalPrint);
  CommandLine_Init(commandLine);
  Thread_Init();
  EventQueue_Init();
  Meter_Init();
  MIME_Init();
  AsyncSocket_Init();
  NotificationCenter_Init();

  Peer peer;
  // Read before anything else, as the worker's start-up does: the descriptor is its input.
  if (!NotificationEndPoint_ReadSwitchURL(nullptr, 10000, peer.url, sizeof peer.url)) {
    Say("failed url");
    return 2;
  }
  Say("url-read");
  char elevated[8] = "";
  CommandLine_GetFieldByName(nullptr, "elevated", elevated, sizeof elevated);
  NotificationEndPoint_Create(&peer.endPoint);
  NotificationEndPoint_SetWorker(peer.endPoint, CommandLine_IsFieldSet(nullptr, "wfworker"));
  NotificationEndPoint_SetElevated(peer.endPoint, strcmp(elevated, "1") == 0);
  NotificationEndPoint_GetInstanceId(peer.endPoint, peer.id, sizeof peer.id);
  NotificationCenter_AddObserver(nullptr, nullptr, &peer, OnEverything);
  NotificationEndPoint_Start(peer.endPoint);

  // Bounded: a test that forgets this program cannot leave it running.
  double end = Time_GetCurrent() + 120;
  while (!peer.disconnected && Time_GetCurrent() < end) {
    EventQueue_Flush(nullptr);
    NotificationCenter_Process();
    NotificationEndPoint_Process(peer.endPoint);
    usleep(200);
  }
  NotificationCenter_RemoveObserver(nullptr, nullptr, &peer, OnEverything);
  NotificationEndPoint_Delete(&peer.endPoint);
  NotificationCenter_Process();
  NotificationCenter_Remove();
  AsyncSocket_Remove();
  MIME_Remove();
  Meter_Remove();
  return peer.disconnected ? 0 : 3;
}
