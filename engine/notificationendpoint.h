// The link between the interactive host and its elevated workflow worker: each side serves the
// other an endless chunked HTTP response of RC4-enciphered notification frames on 127.0.0.1, so
// a notification fired in one process is fired in the other. One-time tokens in the request
// paths authorise each direction and key its cipher.
//
// Link states of one peer (by its end point id), and the function behind each edge:
//   none --a served stream starts or a remote's answer names the peer (TrackEndPoint)--> one way
//   one way --the other direction comes up--> connected (NotificationEndPoint.Connected)
//   connected --a stream ends, a served connection closes or 16 s pass without a keep-alive
//   frame--> gone (NotificationEndPoint.Disconnected)
//
// The one-time token never travels on a command line: the host writes its URL to a pipe that the
// launcher hands to the worker as a standard stream (NotificationEndPoint_WriteWebServerURL), and
// the worker's switch "wfendpoint" names only that descriptor (NotificationEndPoint_ReadSwitchURL).
// No log line of the end point or its web server shows a token.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "web/webserver-filter.h"

constexpr uint32_t kNotificationEndPointTag = 0x7E1F5A02;
constexpr uint32_t kNotificationEndPointRemoteTag = 0xA36B0C1E;
constexpr uint32_t kNotificationEndPointConnectionTag = 0x3CA4DB9D;
// A token is 11 characters (letters and the digits 1 to 9); its buffer holds the terminator.
constexpr int32_t kNotificationEndPointTokenSize = 12;
// Seconds a remote waits for a keep-alive frame, and milliseconds between two of them.
constexpr double kNotificationEndPointDeadline = 16.0;
constexpr int32_t kNotificationEndPointKeepAliveMs = 8000;
// The longest URL read from the worker's descriptor (the switch's value once held it).
constexpr int32_t kNotificationEndPointURLSize = 512;

// Life cycle. Create reads the role: worker when the process's command line has "wfworker",
// elevated when the process runs with administrator rights.
bool NotificationEndPoint_Create(void** out);
bool NotificationEndPoint_Delete(void** endPoint);
bool NotificationEndPoint_Start(void* endPoint);
bool NotificationEndPoint_Stop(void* endPoint);
// The pump: the web server and every remote's transfer. True when a remote exists, and while the
// server is not running.
bool NotificationEndPoint_Process(void* endPoint);
bool NotificationEndPoint_IsRunning(void* endPoint);
// Running, with at least one stream being served to a peer.
bool NotificationEndPoint_IsConnected(void* endPoint);
bool NotificationEndPoint_GetInstanceId(void* endPoint, char* buffer, int32_t capacity);

// The role, until the application sets it from its own state: the worker serves only the host's
// process (and sends no "EndPoint-PID"); an elevated end point fires only the nine notifications
// a worker takes from its host. Both take effect at the next Start.
bool NotificationEndPoint_SetWorker(void* endPoint, bool worker);
bool NotificationEndPoint_SetElevated(void* endPoint, bool elevated);

// "http://127.0.0.1:<port>/" (port 0 when not listening); with newToken a fresh token is appended
// and registered. The text holds a secret then: never log it, never put it on a command line.
bool NotificationEndPoint_GetWebServerURL(void* endPoint, bool newToken, char* out, int32_t size);
// Withdraws the token after the URL's last "/" (a URL handed out but never used); false without "/".
bool NotificationEndPoint_RemoveWebServerURL(void* endPoint, const char* url);
// Adds the peer's URL as a remote: its stream is requested at once. False for a URL that is not
// "http://127.0.0.1:<port>/<token>"; true without change for a peer already added.
bool NotificationEndPoint_AddEndPoint(void* endPoint, const char* url);
bool NotificationEndPoint_RemoveEndPoint(void* endPoint, const char* url);
bool NotificationEndPoint_HasRemoteEndPoint(void* endPoint);
// In the worker, the process id the filter lets through.
bool NotificationEndPoint_TrustPid(void* endPoint, int32_t processId);
bool NotificationEndPoint_TrackEndPoint(void* endPoint, const char* peerId, bool incoming, bool connected);

// Handing the host's URL to the worker. Write: a fresh-token URL and a line break go to the pipe
// (a platform pipe, outbound, given to the launcher as the worker's standard input); the URL is
// copied to url (or null) so a failed launch can withdraw it. A failed write withdraws the token.
bool NotificationEndPoint_WriteWebServerURL(void* endPoint, void* pipe, char* url, int32_t size);
// Reads one line, the URL, from the descriptor (waiting at most timeoutMs for it); the descriptor
// stays open. False for anything but a local end point URL.
bool NotificationEndPoint_ReadWebServerURL(int32_t descriptor, int32_t timeoutMs, char* out, int32_t size);
// The worker's switch "wfendpoint" (commandLine null: the process's own): the decimal number of the
// descriptor to read the URL from. A switch that holds anything else, a URL above all, is refused.
bool NotificationEndPoint_ReadSwitchURL(const char* commandLine, int32_t timeoutMs, char* out, int32_t size);

namespace workflow {

// The worker's connection filter: only 127.0.0.1, only a process found holding the peer's socket,
// and only once that process is trusted; an unknown one may wait a second to be trusted. Unlike
// the base filter this holds whether or not trust checking is on. Not thread-safe.
class NotificationEndPointFilter : public core::WebServerFilter {
 public:
  // Finds the process holding the local TCP socket at ip (network order) and port.
  typedef bool (*SocketOwnerFunction)(uint32_t ip, int32_t port, int32_t* processId);

  NotificationEndPointFilter();
  ~NotificationEndPointFilter() override;

  int32_t ValidateConnection(uint32_t ip, int32_t port, double now) override;
  void TrustPid(int32_t processId);
  void UntrustPid(int32_t processId);
  // Test setting: the socket owner lookup (null restores the platform's).
  void SetSocketOwnerFunction(SocketOwnerFunction function);

 private:
  std::set<int32_t> trusted_;
  std::map<int32_t, double> pending_;
  SocketOwnerFunction socketOwner_;
};

}  // namespace workflow
