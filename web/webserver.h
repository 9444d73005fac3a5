// The local HTTP/1.1 server: skin content and script instances for the embedded browser, and the
// link between the host and its elevated worker. It listens on the loopback interface only, runs
// every connection through a fixed sequence of phases and leaves content to its owner's callbacks;
// every new connection is first put to its connection filter.
//
// Threads: the phases and every owner callback of a connection run under that connection's lock,
// on the thread that processes the server. An owner that allows it (WebServer_SetAnswerOnSocketThreads) also has them
// run on the socket thread that read a request's bytes, for connections already open; opening and
// closing stay on the server's thread, and so does any request the owner sends there
// (WebServer_ConnectionAnswerOnServerThread). An owner whose answer comes from elsewhere defers it
// (WebServer_ConnectionDefer) and resumes the connection from any thread when it is ready.
//
// Connection phases (each moved by the step of the phase before it):
//   Open --filter and open callback--> RequestHeader --head read--> RequestBody (a body follows)
//   --body read--> ResponseHeader --owner--> ResponseBody --owner done--> ResponseFinish
//   --keep-alive--> RequestHeader, or --write side shut--> Linger --peer gone or 5 s--> Close --> Done
// A failed step, the socket's close or the idle timeout leads to Close; Done connections are
// destroyed at their next processing.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>

#include "core/core-class.h"
#include "web/webserver-filter.h"

namespace core {

class WebServer;
class WebServerConnection;

}  // namespace core

enum WebServerPhase : int32_t {
  kWebServerPhaseUnknown = 0,
  kWebServerPhaseOpen = 1,
  kWebServerPhaseRequestHeader = 2,
  kWebServerPhaseRequestBody = 3,
  kWebServerPhaseResponseHeader = 4,
  kWebServerPhaseResponseBody = 5,
  kWebServerPhaseResponseFinish = 6,
  kWebServerPhaseLinger = 7,
  kWebServerPhaseClose = 8,
  kWebServerPhaseDone = 9,
  kWebServerPhaseCount = 10,
};

struct WebServerCodeString {
  int32_t code;
  const char* text;
};

extern const char* const WebServer_ConnectionPhaseStringTable[kWebServerPhaseCount];
constexpr int32_t kWebServerResponseCodeCount = 20;
extern const WebServerCodeString WebServer_ResponseCodeStringTable[kWebServerResponseCodeCount];

// A chunked request body may decode to at most this many bytes unless the owner sets another limit.
constexpr int64_t kWebServerDefaultChunkedBodyLimit = 16 * 1024 * 1024;

// false closes the connection.
typedef bool (*WebServerOpenCallback)(core::WebServer* server, void* user, core::WebServerConnection* connection);
typedef void (*WebServerRequestHeaderCallback)(core::WebServer* server, void* user,
                                               core::WebServerConnection* connection);
// available: request body bytes ready to be read with WebServer_ConnectionRequestRead.
typedef void (*WebServerRequestBodyCallback)(core::WebServer* server, void* user, core::WebServerConnection* connection,
                                             int32_t available);
// true: a body follows (ResponseBody); false: the response is complete (ResponseFinish).
typedef bool (*WebServerResponseHeaderCallback)(core::WebServer* server, void* user,
                                                core::WebServerConnection* connection);
// room: free bytes in the write buffer. false: the body is finished.
typedef bool (*WebServerResponseBodyCallback)(core::WebServer* server, void* user, core::WebServerConnection* connection,
                                              int32_t room);
typedef void (*WebServerCloseCallback)(core::WebServer* server, void* user, core::WebServerConnection* connection);
// ip in network byte order, port in host byte order.
typedef void (*WebServerListenChangedCallback)(core::WebServer* server, void* user, uint32_t ip, int32_t port);

namespace core {

class WebServer : public Printable {
 public:
  // The owner is the parent of the server's log lines.
  explicit WebServer(const Printable* owner = nullptr);
  // Stops the server, drops its queued events, the listen socket and the filter.
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Takes ownership of filter and deletes the previous one.
  void set_filter(WebServerFilter* filter);
  bool Start();

  struct State;
  State* state() const { return state_.get(); }

 private:
  std::unique_ptr<State> state_;
};

}  // namespace core

// Settings, before or while running. The listen address must be a loopback address (127.0.0.0/8,
// network byte order); any other is refused and the current one kept.
bool WebServer_SetListenIP(core::WebServer* server, uint32_t ip);
// The port list becomes [port]; 0 means any free port.
bool WebServer_SetListenPort(core::WebServer* server, int32_t port);
bool WebServer_AddListenPort(core::WebServer* server, int32_t port);
bool WebServer_ResetListenPort(core::WebServer* server);
bool WebServer_SetListenAttemptWait(core::WebServer* server, int32_t seconds);
// Idle seconds before a connection is closed; 0 or less: never.
bool WebServer_SetTimeout(core::WebServer* server, int32_t seconds);
bool WebServer_SetPersistentConnections(core::WebServer* server, bool on);
// Runs the server on a thread of its own; set before Start.
bool WebServer_SetUseThread(core::WebServer* server, bool on);
// The most a chunked request body may decode to; larger bodies are answered 400.
bool WebServer_SetChunkedBodyLimit(core::WebServer* server, int64_t bytes);
// Lets socket threads run the phases of open connections (see the head of this file); the owner's
// callbacks must then accept any thread, and calls for different connections at the same time.
// The default filter is then made thread-safe. Off by default.
bool WebServer_SetAnswerOnSocketThreads(core::WebServer* server, bool on);
// For a server whose request paths and headers carry secrets (one-time tokens): its request
// logging, at every verbose level, shows neither the path nor any header value.
bool WebServer_SetHideRequests(core::WebServer* server, bool on);

// Callbacks: a null function clears the slot.
bool WebServer_SetConnectionOpenCallback(core::WebServer* server, void* user, WebServerOpenCallback function);
bool WebServer_SetConnectionRequestHeaderCallback(core::WebServer* server, void* user,
                                                  WebServerRequestHeaderCallback function);
bool WebServer_SetConnectionRequestBodyCallback(core::WebServer* server, void* user,
                                                WebServerRequestBodyCallback function);
bool WebServer_SetConnectionResponseHeaderCallback(core::WebServer* server, void* user,
                                                   WebServerResponseHeaderCallback function);
bool WebServer_SetConnectionResponseBodyCallback(core::WebServer* server, void* user,
                                                 WebServerResponseBodyCallback function);
bool WebServer_SetConnectionCloseCallback(core::WebServer* server, void* user, WebServerCloseCallback function);
bool WebServer_SetListenChangedCallback(core::WebServer* server, void* user, WebServerListenChangedCallback function);

// Running.
bool WebServer_Start(core::WebServer* server);
bool WebServer_Stop(core::WebServer* server);
// One processing pass on the owner's thread; nothing when the server has its own thread.
bool WebServer_Process(core::WebServer* server);
bool WebServer_IsRunning(core::WebServer* server);
bool WebServer_IsOn(core::WebServer* server, int32_t threadId);
bool WebServer_GetActiveListenIP(core::WebServer* server, uint32_t* ip);
bool WebServer_GetActiveListenPort(core::WebServer* server, int32_t* port);
// The reason text of a code; "" for a code not in the table.
const char* WebServer_TranslateResponseCode(int32_t code);

// Connections: the handle given to the callbacks.
bool WebServer_ConnectionGetRequestHeader(core::WebServer* server, core::WebServerConnection* connection,
                                          const char* name, char* out, int32_t size);
bool WebServer_ConnectionGetRequestHeaderPtr(core::WebServer* server, core::WebServerConnection* connection,
                                             const char* name, const char** out);
int32_t WebServer_ConnectionGetPort(core::WebServer* server, core::WebServerConnection* connection);
const char* WebServer_ConnectionGetMethodPtr(core::WebServer* server, core::WebServerConnection* connection);
const char* WebServer_ConnectionGetURLPtr(core::WebServer* server, core::WebServerConnection* connection);
const char* WebServer_ConnectionGetFilenamePtr(core::WebServer* server, core::WebServerConnection* connection);
double WebServer_ConnectionGetLastTouch(core::WebServer* server, core::WebServerConnection* connection);
int32_t WebServer_ConnectionGetResponseCode(core::WebServer* server, core::WebServerConnection* connection);
int32_t WebServer_ConnectionGetPhase(core::WebServer* server, core::WebServerConnection* connection);
bool WebServer_ConnectionSetUserHandle(core::WebServer* server, core::WebServerConnection* connection, void* user);
void* WebServer_ConnectionGetUserHandle(core::WebServer* server, core::WebServerConnection* connection);
// Code and body length (-1: not given; the connection then closes after the body).
bool WebServer_ConnectionSetResponse(core::WebServer* server, core::WebServerConnection* connection, int32_t code,
                                     int64_t length);
// A value holding CR or LF is refused (it would split the response).
bool WebServer_ConnectionSetResponseHeader(core::WebServer* server, core::WebServerConnection* connection,
                                           const char* name, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Never more than remains of the request body.
bool WebServer_ConnectionRequestRead(core::WebServer* server, core::WebServerConnection* connection, void* buffer,
                                     int32_t size, int32_t* outRead);
// Sends the head first when not yet sent (false when it does not fit), then as much as the write
// buffer has room for, never beyond a given response length.
bool WebServer_ConnectionResponseWrite(core::WebServer* server, core::WebServerConnection* connection,
                                       const void* data, int32_t size, int32_t* outWritten);
bool WebServer_ConnectionResponseEnd(core::WebServer* server, core::WebServerConnection* connection);
// The connection closes after this response, whatever the server's persistent-connection setting.
bool WebServer_ConnectionSetClose(core::WebServer* server, core::WebServerConnection* connection);
// From the request header callback: this request is answered on the server's thread, not on a
// socket thread (for owners whose answer needs that thread).
bool WebServer_ConnectionAnswerOnServerThread(core::WebServer* server, core::WebServerConnection* connection);
// From the response header callback: the answer is not ready; the callback's result is ignored,
// the connection waits, and the callback is called again after WebServer_ConnectionResume, which
// may come at once (even before the callback returns). False outside the response header phase.
bool WebServer_ConnectionDefer(core::WebServer* server, core::WebServerConnection* connection);
// Any thread: asks the response header callback again for a deferred connection. The connection
// must still be open: the owner keeps its resume apart from its close callback.
bool WebServer_ConnectionResume(core::WebServer* server, core::WebServerConnection* connection);
