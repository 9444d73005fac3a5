// The local HTTP/1.1 server on the asynchronous sockets of the core. Socket callbacks run on the
// socket threads and move bytes between the socket and the connection's duplex stream, set atomic
// flags and wake the server; phases, filter and owner callbacks run under the server's lock, on the
// server's thread, or (for an owner that allows it) on the socket thread that brought a request's
// bytes, so a keep-alive request is read, answered and sent without a thread switch.
#include "web/webserver.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/dupstream.h"
#include "core/eventqueue.h"
#include "core/linux/asyncsocket.h"
#include "core/mime.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/time.h"
#include "web/url.h"
#include "web/webget.h"
#include "web/webserver-request.h"

// Indexed by a connection's phase value in SetPhase and CloseConnection, so its order must follow
// the phase enumeration.
const char* const WebServer_ConnectionPhaseStringTable[kWebServerPhaseCount] = {
    "Unknown",        "Open",         "RequestHeader",  "RequestBody", "ResponseHeader",
    "ResponseBody",   "ResponseFinish", "Linger",       "Close",       "Done",
};

// WebServer_TranslateResponseCode searches this table row by row. A code not listed gives an empty
// reason phrase.
const WebServerCodeString WebServer_ResponseCodeStringTable[kWebServerResponseCodeCount] = {
    {0, ""},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Authorization Required"},
    {403, "Forbidden"},
    {404, "Object Not Found"},
    {416, "Requested Range Not Satisfiable"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {509, "Bandwidth Limit Exceeded"},
};

namespace {

// The queue length passed to AsyncSocket_Listen.
constexpr int32_t kListenBacklog = 1000;
// CloseConnection measures it from lastTouch while unsent bytes remain. StepLinger measures it
// from lingerStart.
constexpr double kLingerSeconds = 5.0;
// Size of the buffer URL_ParsePath fills with the request's path.
constexpr int32_t kFileNameSize = 1024;
// Both this and kUserAgentSize cap the copies HeaderText makes, at the limit minus one character.
constexpr int32_t kRefererSize = 8192;
constexpr int32_t kUserAgentSize = 512;
// The response bytes queued ahead of the socket: enough to keep it busy, small enough that taking
// bytes off the front of the buffer stays cheap.
constexpr int32_t kResponseWindow = 256 * 1024;
// Decoded chunked-body bytes held for the owner at once.
constexpr int32_t kDecodedWindow = 64 * 1024;
// The server thread looks at idle connections and the listen state at least this often.
constexpr int32_t kThreadPassMs = 100;
// The verbosity at which whole request and response headers are logged.
constexpr int32_t kVerboseHeaders = 8;

// Holds an owner callback and the pointer handed back to it. SetSlot clears the pointer whenever
// the function is cleared.
template <typename Function>
struct CallbackSlot {
  void* user = nullptr;
  Function function = nullptr;
};

std::string AddressText(uint32_t ip, int32_t port) {
  char text[64];
  String_Print(text, sizeof text, "%ipv4:%d", &ip, port);
  return text;
}

// Converts to host order and tests the top byte, so any address 127.x.y.z counts.
bool IsLoopback(uint32_t ip) { return (ntohl(ip) >> 24) == 127; }

bool BeginsWithoutCase(const char* text, const char* prefix) {
  // The length check comes first, so the bounded compare never reads past the end of text.
  size_t length = strlen(prefix);
  return strlen(text) >= length && String_CompareLengthWithoutCase(text, prefix, static_cast<int32_t>(length));
}

}  // namespace

namespace core {

// One per accepted socket. Socket callbacks and steps meet in the duplex stream. The per-request
// fields are cleared by ResetForNextRequest, so a kept-alive connection reuses the object.
class WebServerConnection : public Printable {
 public:
  WebServerConnection(WebServer* owner, AsyncSocket accepted)
      : Printable("Connection", owner), socket(AsyncSocket_AddRef(accepted)), server(owner) {
    DuplexStream_Create(&streams);
    Dictionary_Create(&requestHeaders);
    Dictionary_Create(&responseHeaders);
    // Both dictionaries ignore case, so "content-length" and "Content-Length" name one header.
    Dictionary_SetCaseSensitive(requestHeaders, false);
    Dictionary_SetCaseSensitive(responseHeaders, false);
    AsyncSocket_GetRemoteIP(socket, &remoteIP, &remotePort);
  }
  ~WebServerConnection() {
    AsyncSocket_Release(&socket);
    DuplexStream_Release(&streams);
    Dictionary_Release(&requestHeaders);
    Dictionary_Release(&responseHeaders);
  }
  WebServerConnection(const WebServerConnection&) = delete;
  WebServerConnection& operator=(const WebServerConnection&) = delete;

  AsyncSocket socket = nullptr;
  DuplexStream streams = nullptr;
  void* requestHeaders = nullptr;
  void* responseHeaders = nullptr;
  uint32_t remoteIP = 0;
  int32_t remotePort = 0;
  std::string method;
  std::string version;
  std::string url;
  std::string fileName;
  std::string referer;
  std::string userAgent;
  // 0 means not set yet. BeginResponse answers 500 in that case.
  int32_t responseCode = 0;
  const char* reasonOverride = nullptr;
  // -1 means the request had no Content-Length.
  int64_t requestLength = -1;
  // -1 means the length is unknown: the response is sent with "connection: close".
  int64_t responseLength = -1;
  // Request body bytes handed to the owner or dropped.
  int64_t received = 0;
  // Body bytes written by the owner; the status line and headers are not counted.
  int64_t sent = 0;
  int32_t phase = kWebServerPhaseOpen;
  // The filter's verdict on the connection. StepResponseHeader later passes it to ValidatePath.
  int32_t filterResult = 0;
  // The time of the last progress. The idle timeout and the close wait are measured from it.
  double lastTouch = 0;
  double lingerStart = 0;
  // Set by OnSocketClose and taken back to 0 by ProcessConnection, which then closes the
  // connection.
  std::atomic<int32_t> socketClosed{0};
  // Set when a read brings zero bytes, the end of the peer's stream.
  std::atomic<int32_t> peerFinished{0};
  // Everything handed to the socket has gone to the system: the socket asked for more and found
  // the write side empty. Cleared before the socket takes bytes.
  std::atomic<int32_t> socketDrained{1};
  // 1 while the connection sits in the server's woken list, so repeated events add it only once
  // until TakeNews clears the flag.
  std::atomic<int32_t> queued{0};
  // The server waits for the socket to take bytes (room for more body, or the last bytes gone).
  std::atomic<int32_t> wantsWriteNews{0};
  // Makes BeginResponse write the status line and headers once per response.
  bool headersSent = false;
  bool keepAlive = false;
  // Set by CloseConnection. The next ProcessConnection then returns true and the connection is
  // destroyed.
  bool removed = false;
  // Set while steps run, so neither the server's thread nor a socket thread starts them twice.
  bool processing = false;
  bool chunked = false;
  std::atomic<bool> listed{false};  // in the server's list; set under the server's wake lock
  // Held while the connection's phases run, on the server's thread or on a socket thread.
  std::mutex answerLock;
  // The owner wants this request answered on the server's thread, not on a socket thread.
  bool serverThreadOnly = false;
  // A step failed on a socket thread: the server's thread closes the connection.
  bool failed = false;
  // The owner answers later (WebServer_ConnectionDefer); Resume sets resumed from any thread.
  bool waitingOwner = false;
  std::atomic<int32_t> resumed{0};
  // Exists only for a chunked request; reset before the next one.
  std::unique_ptr<WebServerChunkedDecoder> decoder;
  // Decoded body bytes. decodedOffset marks the first byte not yet handed to the owner.
  std::string decoded;
  size_t decodedOffset = 0;
  void* userHandle = nullptr;
  WebServer* server;
};

// Owned by the WebServer. The listen socket is created once and reused for every listen attempt.
struct WebServer::State {
  explicit State(WebServer* owner) : server(owner) { AsyncSocket_Create(&listenSocket); }
  ~State() { AsyncSocket_Release(&listenSocket); }

  WebServer* server;
  // The thread that ran StartHere. Without a server thread, wake events are queued to it.
  int32_t owningThreadId = 0;
  Thread serverThread = nullptr;
  int32_t serverThreadId = 0;
  std::atomic<bool> exitRequested{false};
  // Start waits on startSignal until the server thread sets started after its first pass.
  std::mutex startLock;
  std::condition_variable startSignal;
  bool started = false;
  // Used as fileName when the URL has an empty path.
  std::string defaultFileName = "default.htm";
  // The time of the processing under way; socket threads answering in place set it too.
  std::atomic<double> now{0};
  std::atomic<double> lingerStart{0};
  // startTime and stopTime give the uptime logged by StopHere.
  double startTime = 0;
  double stopTime = 0;
  std::vector<WebServerConnection*> connections;
  // Held by the server's thread while it processes: its passes, listening and the connection list.
  // A socket thread answering in place holds only the connection's own lock.
  std::recursive_mutex lock;
  // The address actually listened on. A port of 0 means the server is not listening.
  uint32_t activeListenIP = 0;
  int32_t activeListenPort = 0;
  // Defaults to loopback. WebServer_SetListenIP accepts only loopback addresses.
  uint32_t listenIP = htonl(INADDR_LOOPBACK);
  // The entry of listenPorts to try next. ListenDecision goes round the list.
  size_t portIndex = 0;
  // A 0 entry lets ListenDecision accept whatever port is active.
  std::vector<int32_t> listenPorts{80};
  int32_t listenAttempts = 0;
  double lastAttemptTime = 0;
  // Seconds between listen attempts after the first.
  int32_t listenAttemptWait = 30;
  AsyncSocket listenSocket = nullptr;
  // Seconds a connection may go without progress. 0 or less turns the timeout off.
  int32_t timeout = 60;
  bool running = false;
  bool persistentConnections = false;
  bool useThread = false;
  bool hideRequests = false;
  bool answerOnSocketThreads = false;
  // Handed to each new chunked decoder as its maximum decoded size.
  int64_t chunkedBodyLimit = kWebServerDefaultChunkedBodyLimit;
  CallbackSlot<WebServerOpenCallback> openCallback;
  CallbackSlot<WebServerRequestHeaderCallback> requestHeaderCallback;
  CallbackSlot<WebServerRequestBodyCallback> requestBodyCallback;
  CallbackSlot<WebServerResponseHeaderCallback> responseHeaderCallback;
  CallbackSlot<WebServerResponseBodyCallback> responseBodyCallback;
  CallbackSlot<WebServerCloseCallback> closeCallback;
  CallbackSlot<WebServerListenChangedCallback> listenChangedCallback;
  std::unique_ptr<WebServerFilter> filter;
  // Filled by the socket threads, emptied by the server: connections with news, new connections.
  std::mutex wakeLock;
  // 1 while the server may be waiting for news (or, on the owner's thread, has no event queued).
  std::atomic<int32_t> idle{1};
  std::vector<WebServerConnection*> woken;
  std::vector<WebServerConnection*> accepted;
};

}  // namespace core

using core::WebServer;
using core::WebServerConnection;
using State = core::WebServer::State;

namespace {

State* StateOf(WebServer* server) {
  Debug_CheckPointer(server);
  return server->state();
}

// Returns its argument after the pointer check, so accessors can check and use it in one
// expression.
WebServerConnection* ConnectionOf(WebServerConnection* connection) {
  Debug_CheckPointer(connection);
  return connection;
}

// ---- Waking -----------------------------------------------------------------------------------

void ProcessWoken(State* state);

void OnWokenEvent(void* instance, void*) {
  State* state = static_cast<WebServer*>(instance)->state();
  // Set back to 1 before the processing, so news arriving during it queues another event.
  state->idle = 1;
  ProcessWoken(state);
}

// Only a server that may be waiting is signalled: under load the news is picked up by the pass
// that is running anyway, without a thread switch per socket event.
void WakeServer(State* state) {
  // Only the 1-to-0 change signals. Events that come while a pass runs with idle at 0 are picked
  // up without a signal.
  if (state->idle.exchange(0) == 0) return;
  if (state->useThread) {
    Thread_Signal(state->serverThreadId);
  } else {
    // Without a server thread the owning thread does the work, through an event naming this
    // server.
    EventQueue_AddProcessByThreadId(state->owningThreadId, state->server, OnWokenEvent);
  }
}

// The connection whose phases this thread runs in place of the server's thread: its own writes
// need no wake, the running loop carries the response on.
thread_local WebServerConnection* t_answeringHere = nullptr;

// The queued exchange keeps a connection in woken at most once. WakeServer is called either way.
void WakeAlways(WebServerConnection* connection) {
  State* state = connection->server->state();
  if (connection->queued.exchange(1) == 0) {
    std::lock_guard<std::mutex> hold(state->wakeLock);
    state->woken.push_back(connection);
  }
  WakeServer(state);
}

void Wake(WebServerConnection* connection) {
  // The thread running this connection's steps in AnswerHere needs no wake; its loop continues the
  // work.
  if (t_answeringHere != connection) WakeAlways(connection);
}

// ---- Socket callbacks (socket threads) ----------------------------------------------------------

int32_t OnReadSize(AsyncSocket, void* user) {
  // The socket reads no more than the stream's read side has free, so unread request bytes stay
  // bounded.
  int32_t left = 0;
  DuplexStream_ReadGetBufferLeft(static_cast<WebServerConnection*>(user)->streams, &left);
  return left;
}

bool AnswerHere(WebServerConnection* connection);

bool OnRead(AsyncSocket, void* user, const void* data, int32_t size) {
  auto* connection = static_cast<WebServerConnection*>(user);
  // A zero-size read is the end of the peer's stream.
  if (size == 0) {
    connection->peerFinished = 1;
  } else {
    DuplexStream_ReadPut(connection->streams, data, size);
    // True means the request was carried on here and no wake is needed.
    if (AnswerHere(connection)) return true;
  }
  Wake(connection);
  return true;
}

int32_t OnWriteSize(AsyncSocket, void* user) {
  auto* connection = static_cast<WebServerConnection*>(user);
  int32_t used = 0;
  DuplexStream_WriteGetBufferUsed(connection->streams, &used);
  // Asked for more with nothing waiting: the socket's own buffer has gone out.
  if (used == 0 && connection->socketDrained.exchange(1) == 0 && connection->wantsWriteNews.exchange(0) != 0) {
    Wake(connection);
  }
  return used;
}

int32_t OnWrite(AsyncSocket, void* user, void* buffer, int32_t capacity) {
  auto* connection = static_cast<WebServerConnection*>(user);
  // Cleared before the bytes leave the stream, so nobody sees an empty stream and a drained
  // socket while they sit in the socket's buffer.
  connection->socketDrained = 0;
  int32_t count = 0;
  DuplexStream_WriteGet(connection->streams, buffer, capacity, &count);
  // The server is woken only when it asked, and only when bytes actually left the stream.
  if (count > 0 && connection->wantsWriteNews.exchange(0) != 0) Wake(connection);  // room for more
  return count;
}

bool OnSocketClose(AsyncSocket, void* user) {
  auto* connection = static_cast<WebServerConnection*>(user);
  int32_t open = 0;
  // Changes 0 to 1 only, so a repeated close leaves the flag as it was.
  connection->socketClosed.compare_exchange_strong(open, 1);
  Wake(connection);
  return true;
}

void ClearSocketCallbacks(AsyncSocket socket) {
  // With all five cleared, no socket thread calls into the connection any more, so it may be
  // destroyed.
  AsyncSocket_SetReadSizeCallback(socket, nullptr, nullptr);
  AsyncSocket_SetReadCallback(socket, nullptr, nullptr);
  AsyncSocket_SetWriteSizeCallback(socket, nullptr, nullptr);
  AsyncSocket_SetWriteCallback(socket, nullptr, nullptr);
  AsyncSocket_SetCloseCallback(socket, nullptr, nullptr);
}

bool OnAccept(AsyncSocket, void* user, AsyncSocket socket) {
  auto* state = static_cast<State*>(user);
  // Built on the socket thread. It stays unknown to the server until it is pushed onto accepted
  // below.
  auto* connection = new WebServerConnection(state->server, socket);
  // A server forced to verbose output makes every connection verbose.
  if (state->server->GetVerboseLevel() == kClassPrintVerboseForced) connection->SetVerbose(true);
  // Nagle off: responses are written whole. No SO_LINGER: a lingering close would hold a socket
  // thread for up to its time whenever a peer stops reading; the Linger phase waits instead.
  AsyncSocket_SetNagel(socket, false);
  AsyncSocket_SetReadSizeCallback(socket, connection, OnReadSize);
  AsyncSocket_SetReadCallback(socket, connection, OnRead);
  AsyncSocket_SetWriteSizeCallback(socket, connection, OnWriteSize);
  AsyncSocket_SetWriteCallback(socket, connection, OnWrite);
  AsyncSocket_SetCloseCallback(socket, connection, OnSocketClose);
  // Reading starts before publication. Any bytes go into the stream, and an early wake is dropped
  // by TakeNews until the accept is listed.
  AsyncSocket_StartReading(socket);
  // Published last: from here on the server may process the connection, close and destroy it.
  {
    std::lock_guard<std::mutex> hold(state->wakeLock);
    state->accepted.push_back(connection);
  }
  WakeServer(state);
  return true;
}

// ---- Connection helpers -------------------------------------------------------------------------

bool Trace(const WebServerConnection* connection) { return connection->IsVerboseLevel(1); }

// Every phase change also updates lastTouch, so it counts as progress for the timeout.
void SetPhase(State* state, WebServerConnection* connection, int32_t phase) {
  if (Trace(connection)) {
    connection->Log("Phase change - %s > %s", WebServer_ConnectionPhaseStringTable[connection->phase],
                    WebServer_ConnectionPhaseStringTable[phase]);
  }
  connection->phase = phase;
  connection->lastTouch = state->now;
  // Entering Linger records when it began; StepLinger measures from it.
  if (phase == kWebServerPhaseLinger) {
    connection->lingerStart = state->now;
    state->lingerStart = connection->lingerStart;
  }
}

int32_t WriteUsed(WebServerConnection* connection) {
  int32_t used = 0;
  DuplexStream_WriteGetBufferUsed(connection->streams, &used);
  return used;
}

int32_t ReadUsed(WebServerConnection* connection) {
  int32_t used = 0;
  DuplexStream_ReadGetBufferUsed(connection->streams, &used);
  return used;
}

// Room for response bytes now.
int32_t ResponseRoom(WebServerConnection* connection) {
  int32_t left = 0;
  DuplexStream_WriteGetBufferLeft(connection->streams, &left);
  // The smaller of the stream's free space and what remains of the window, never negative. With
  // 200 KiB waiting and ample free space, room is 56 KiB.
  return std::max(0, std::min(left, kResponseWindow - WriteUsed(connection)));
}

// Everything written has gone to the system. Asks for news first, so a drain that happens right
// after the look still wakes the server.
bool Flushed(WebServerConnection* connection) {
  // Set even when the answer is true. CloseConnection and StepResponseFinish depend on it being
  // set before the look.
  connection->wantsWriteNews = 1;
  return WriteUsed(connection) == 0 && connection->socketDrained.load() != 0;
}

void SetHeader(void* headers, const char* name, const char* value) {
  // Replaces any value already stored under the name.
  Dictionary_SetStringByKey(headers, name, value);
}

// Keeps the socket, stream, remote address and filter verdict. Everything tied to one request goes
// back to its initial value.
void ResetForNextRequest(State* state, WebServerConnection* connection) {
  connection->method.clear();
  connection->url.clear();
  connection->version.clear();
  connection->fileName.clear();
  connection->referer.clear();
  connection->userAgent.clear();
  Dictionary_Reset(connection->requestHeaders);
  Dictionary_Reset(connection->responseHeaders);
  connection->requestLength = -1;
  connection->responseLength = -1;
  connection->received = 0;
  connection->sent = 0;
  connection->responseCode = 0;
  connection->reasonOverride = nullptr;
  connection->headersSent = false;
  connection->keepAlive = false;
  connection->chunked = false;
  connection->decoder.reset();
  connection->decoded.clear();
  connection->decodedOffset = 0;
  connection->serverThreadOnly = false;
  connection->waitingOwner = false;
  connection->resumed = 0;
  connection->lastTouch = state->now;
}

// Answers code with an empty body and closes afterwards: for requests that cannot be read on.
void Refuse(State* state, WebServerConnection* connection, int32_t code, const char* reason) {
  connection->Log("Request refused [%d] [%s]", code, reason);
  // Refused requests always close afterwards, since the rest of the input cannot be trusted to
  // start a new request.
  connection->keepAlive = false;
  connection->responseCode = code;
  connection->responseLength = 0;
  SetPhase(state, connection, kWebServerPhaseResponseFinish);
}

// The status line and headers, once per response.
bool BeginResponse(WebServerConnection* connection) {
  // Later calls do nothing and succeed, so ResponseWrite and StepResponseFinish may both call it.
  if (connection->headersSent) return true;
  if (Trace(connection)) {
    const char* path = connection->server->state()->hideRequests ? "hidden" : connection->fileName.c_str();
    connection->Log("Response code set [%s:%d:%lld]", path, connection->responseCode,
                    static_cast<long long>(connection->responseLength));
  }
  int32_t code = connection->responseCode;
  const char* reason = WebServer_TranslateResponseCode(code);
  // A response code of 0 is sent as 500, and the connection records the 500.
  if (code == 0) {
    connection->Log("Bad status message (%d)", code);
    code = 500;
    reason = "Response code not set";
    connection->responseCode = code;
  }
  void* headers = connection->responseHeaders;
  char statusLine[128];
  String_Print(statusLine, sizeof statusLine, "HTTP/1.1 %d %s", code, reason);
  void* item = nullptr;
  // The status line goes in as a keyless string item, ahead of the header lines.
  Dictionary_Insert(headers, nullptr, nullptr, &item);
  Dictionary_ItemSetType(headers, item, kDictionaryTypeString);
  Dictionary_ItemSetString(headers, item, statusLine);
  // A response of unknown length is marked "connection: close" and keep-alive is dropped.
  if (connection->responseLength < 0) {
    connection->keepAlive = false;
    SetHeader(headers, "connection", "close");
  } else {
    char length[32];
    String_Print(length, sizeof length, "%lld", static_cast<long long>(connection->responseLength));
    SetHeader(headers, "Content-Length", length);
    SetHeader(headers, "Accept-Ranges", "bytes");
    SetHeader(headers, "connection", connection->keepAlive ? "keep-alive" : "close");
  }
  if (connection->IsVerboseLevel(kVerboseHeaders)) Dictionary_Log(headers, "---- Header Out Begin ----");
  // The headers are formatted into a buffer of the header limit.
  char text[kWebServerHeaderLimit];
  WebGet_HeaderFromDictionary(headers, text, kWebServerHeaderLimit);
  std::string_view block(text);
  // A block cut at the capacity would send a broken head.
  if (static_cast<int32_t>(block.size()) >= kWebServerHeaderLimit - 1) return false;
  // The write lock spans the room check and the put, so the head goes in whole or not at all.
  DuplexStream_WriteLock(connection->streams);
  int32_t left = 0;
  DuplexStream_WriteGetBufferLeft(connection->streams, &left);
  bool fits = left >= static_cast<int32_t>(block.size());
  if (fits) DuplexStream_WritePut(connection->streams, block.data(), static_cast<int32_t>(block.size()));
  DuplexStream_WriteUnlock(connection->streams);
  // Failing here makes the calling step fail, and the connection is closed forcibly.
  if (!fits) return false;
  connection->headersSent = true;
  // Writing starts once the headers are queued.
  AsyncSocket_StartWriting(connection->socket);
  return true;
}

// Closing (Algorithms of the close): waits while a connected socket still has bytes to send,
// unless forced or the wait has lasted the linger time.
bool CloseConnection(State* state, WebServerConnection* connection, bool forced) {
  // A connection already Done is not closed again.
  if (connection->phase == kWebServerPhaseDone) return true;
  bool waiting = AsyncSocket_IsConnected(connection->socket) && !Flushed(connection);
  // With bytes still unsent 2 seconds after the last progress, closing waits. At 5 seconds it
  // closes anyway.
  if (!forced && waiting && state->now - connection->lastTouch < kLingerSeconds) return true;
  if (Trace(connection) || forced) {
    connection->Log("Close connection [Phase %s Elapsed %.1fs]", WebServer_ConnectionPhaseStringTable[connection->phase],
                    state->now - connection->lastTouch);
  }
  SetPhase(state, connection, kWebServerPhaseDone);
  connection->removed = true;
  // Callbacks are cleared before the close callback and the socket close, so no socket event
  // reaches a connection being torn down.
  ClearSocketCallbacks(connection->socket);
  if (state->closeCallback.function != nullptr) {
    state->closeCallback.function(state->server, state->closeCallback.user, connection);
  }
  AsyncSocket_Close(connection->socket);
  // Queues the connection once more. The next processing sees removed and destroys it.
  Wake(connection);
  return true;
}

// ---- Steps ------------------------------------------------------------------------------------

bool StepOpen(State* state, WebServerConnection* connection) {
  core::WebServerFilter* filter = state->filter.get();
  connection->filterResult = filter->ValidateConnection(connection->remoteIP, connection->remotePort, state->now);
  // An undecided verdict keeps the Open phase, so the filter is asked again at the next
  // processing.
  if (connection->filterResult == core::kWebServerFilterUndecided) return true;
  std::string address = AddressText(connection->remoteIP, connection->remotePort);
  if (Trace(connection)) connection->Log("Open connection [%s]", address.c_str());
  if (connection->filterResult == core::kWebServerFilterRefuse) {
    filter->BlockPort(connection->remotePort, state->now, true);
    Log_Warning("Remote TCP connection has been blocked (%s)", address.c_str());
    SetPhase(state, connection, kWebServerPhaseClose);
    return true;
  }
  // With no open callback the connection always goes on to read a request.
  bool proceed = state->openCallback.function == nullptr ||
                 state->openCallback.function(state->server, state->openCallback.user, connection);
  SetPhase(state, connection, proceed ? kWebServerPhaseRequestHeader : kWebServerPhaseClose);
  return true;
}

// Copies the header block off the front of the read side; the scan result.
int32_t TakeHeaderBlock(WebServerConnection* connection, std::string* block) {
  // Copies the block under the read lock but leaves the bytes in place. StepRequestHeader takes
  // them off afterwards.
  DuplexStream_ReadLock(connection->streams);
  void* pointer = nullptr;
  int32_t used = 0;
  DuplexStream_ReadGetPointer(connection->streams, &pointer, &used);
  int32_t blockLength = 0;
  // A null pointer is scanned as zero bytes, which reads as incomplete.
  int32_t scan = WebServer_ScanHeader(static_cast<const char*>(pointer), pointer != nullptr ? used : 0, &blockLength);
  if (scan == kWebServerHeaderComplete) block->assign(static_cast<const char*>(pointer), static_cast<size_t>(blockLength));
  if (pointer != nullptr) DuplexStream_ReadReleasePointer(connection->streams, &pointer);
  DuplexStream_ReadUnlock(connection->streams);
  return scan;
}

// Header names only: for a server whose requests carry secrets.
void LogHeaderNames(WebServerConnection* connection) {
  connection->Log("---- Header In Begin ----");
  void* item = nullptr;
  // Walks every request header item and logs only its key; values are never printed.
  for (bool more = Dictionary_ItemGetFirst(connection->requestHeaders, &item); more;
       more = Dictionary_ItemGetNext(connection->requestHeaders, item, &item)) {
    const char* name = nullptr;
    if (Dictionary_ItemGetKeyPtr(connection->requestHeaders, item, &name) && name != nullptr)
      connection->Log("%s: [hidden]", name);
  }
}

void LogRequest(State* state, WebServerConnection* connection) {
  connection->Log("Method [%s]", connection->method.c_str());
  // hideRequests replaces the URL, the file name and the header values with "hidden" in the log.
  if (state->hideRequests) {
    connection->Log("URL [hidden]");
  } else {
    connection->Log("URL [%s] [%s]", connection->url.c_str(), connection->fileName.c_str());
  }
  connection->Log("User Agent [%s]", connection->userAgent.c_str());
  connection->Log("Version [%s]", connection->version.c_str());
  connection->Log("Persistent [%s]", connection->keepAlive ? "true" : "false");
  if (state->hideRequests) {
    LogHeaderNames(connection);
  } else {
    Dictionary_Log(connection->requestHeaders, "---- Header In Begin ----");
  }
}

std::string HeaderText(void* headers, const char* name, size_t limit) {
  const char* value = nullptr;
  // A missing header gives an empty string.
  if (!Dictionary_GetStringPtrByKey(headers, name, &value) || value == nullptr) return {};
  return std::string(value, strnlen(value, limit - 1));
}

bool StepRequestHeader(State* state, WebServerConnection* connection) {
  std::string block;
  int32_t scan = TakeHeaderBlock(connection, &block);
  // Returning false closes the connection forcibly, without any response.
  if (scan == kWebServerHeaderTooLarge) {
    connection->Log("Header too large");
    return false;
  }
  if (scan == kWebServerHeaderIncomplete) {
    // The peer may still send, so the step waits for more bytes.
    if (connection->peerFinished.load() == 0) return true;
    // The peer has stopped sending: done after its last request, or it left one unfinished.
    if (ReadUsed(connection) == 0) {
      SetPhase(state, connection, kWebServerPhaseClose);
      return true;
    }
    connection->Log("Request headers cut short");
    return false;
  }
  int32_t count = 0;
  // Takes the block's bytes off the read side. The copy in block is what gets parsed.
  DuplexStream_ReadGet(connection->streams, nullptr, static_cast<int32_t>(block.size()), &count);
  if (count != static_cast<int32_t>(block.size())) {
    connection->Log("Bad stream reading request headers");
    return false;
  }
  WebServerRequestHead head;
  // Emptied first, so no header of the previous request on this connection remains.
  Dictionary_Reset(connection->requestHeaders);
  if (!WebServer_ParseRequestHead(block.data(), static_cast<int32_t>(block.size()), connection->requestHeaders, &head)) {
    connection->Log("Malformed request headers [%s]", head.reason);
    // Answers with the parser's status, 400 or 501, and closes afterwards.
    Refuse(state, connection, head.status, head.reason);
    return true;
  }
  connection->method = head.method;
  connection->url = head.url;
  connection->version = head.version;
  connection->requestLength = head.contentLength;
  connection->chunked = head.chunked;
  // The limit in effect when the head arrives applies to this body.
  if (head.chunked) connection->decoder = std::make_unique<WebServerChunkedDecoder>(state->chunkedBodyLimit);
  char path[kFileNameSize] = "";
  URL_ParsePath(connection->url.c_str(), path, sizeof path);
  // An empty path is answered as the default file name.
  connection->fileName = path[0] != 0 ? path : state->defaultFileName;
  connection->referer = HeaderText(connection->requestHeaders, "Referer", kRefererSize);
  connection->userAgent = HeaderText(connection->requestHeaders, "User-Agent", kUserAgentSize);
  std::string connectionHeader = HeaderText(connection->requestHeaders, "connection", kWebServerHeaderLimit);
  // Keep-alive needs the server setting and a Connection header not beginning with "close" in any
  // case. A missing header keeps the connection alive, and "Close, TE" closes it.
  connection->keepAlive = state->persistentConnections && !BeginsWithoutCase(connectionHeader.c_str(), "close");
  if (connection->IsVerboseLevel(kVerboseHeaders)) LogRequest(state, connection);
  Dictionary_Reset(connection->responseHeaders);
  if (state->requestHeaderCallback.function != nullptr) {
    // The callback's return value is ignored; it may read the request headers and set response
    // headers.
    state->requestHeaderCallback.function(state->server, state->requestHeaderCallback.user, connection);
  }
  // A Content-Length of 0, or none, without chunking means there is no body to read.
  bool hasBody = connection->requestLength >= 1 || connection->chunked;
  SetPhase(state, connection, hasBody ? kWebServerPhaseRequestBody : kWebServerPhaseResponseHeader);
  return true;
}

// A body nobody reads: the request is answered 405 once the whole body has gone by.
void BodyUnread(State* state, WebServerConnection* connection) {
  // Reached only after the whole body has been read or dropped, so the next request starts at the
  // right byte.
  connection->responseCode = 405;
  connection->responseLength = 0;
  SetPhase(state, connection, kWebServerPhaseResponseFinish);
}

bool StepChunkedBody(State* state, WebServerConnection* connection) {
  WebServerChunkedDecoder* decoder = connection->decoder.get();
  int32_t pending = static_cast<int32_t>(connection->decoded.size() - connection->decodedOffset);
  // Feeds only while the decoder wants more and fewer than 64 KiB are waiting. With 60 KiB
  // pending, Feed may append at most 4 KiB.
  if (decoder->state() == WebServerChunkedDecoder::kMore && pending < kDecodedWindow) {
    // Once every decoded byte has been handed over, the buffer is emptied instead of growing.
    if (connection->decodedOffset == connection->decoded.size()) {
      connection->decoded.clear();
      connection->decodedOffset = 0;
    }
    DuplexStream_ReadLock(connection->streams);
    void* pointer = nullptr;
    int32_t used = 0;
    DuplexStream_ReadGetPointer(connection->streams, &pointer, &used);
    int32_t consumed = 0;
    if (pointer != nullptr && used > 0) {
      decoder->Feed(static_cast<const char*>(pointer), used, kDecodedWindow - pending, &connection->decoded, &consumed);
      DuplexStream_ReadReleasePointer(connection->streams, &pointer);
    } else if (pointer != nullptr) {
      DuplexStream_ReadReleasePointer(connection->streams, &pointer);
    }
    DuplexStream_ReadUnlock(connection->streams);
    if (consumed > 0) {
      // Consumed input leaves the stream only after the pointer is released and the lock dropped.
      DuplexStream_ReadDiscard(connection->streams, consumed);
      connection->lastTouch = state->now;
    }
  }
  if (decoder->state() == WebServerChunkedDecoder::kError) {
    // A malformed or oversized body is answered 400 with the decoder's reason.
    Refuse(state, connection, 400, decoder->reason());
    return true;
  }
  pending = static_cast<int32_t>(connection->decoded.size() - connection->decodedOffset);
  if (pending > 0) {
    if (state->requestBodyCallback.function != nullptr) {
      // The owner takes bytes through WebServer_ConnectionRequestRead, which advances
      // decodedOffset and received.
      state->requestBodyCallback.function(state->server, state->requestBodyCallback.user, connection, pending);
    } else {
      // With no body callback the decoded bytes are dropped but still counted.
      connection->decodedOffset = connection->decoded.size();
      connection->received += pending;
    }
  }
  bool drained = connection->decodedOffset == connection->decoded.size();
  // The body ends only when the decoder is done and every decoded byte has been handed over.
  if (decoder->state() == WebServerChunkedDecoder::kDone && drained) {
    if (state->requestBodyCallback.function == nullptr) {
      BodyUnread(state, connection);
    } else {
      SetPhase(state, connection, kWebServerPhaseResponseHeader);
    }
  } else if (decoder->state() == WebServerChunkedDecoder::kMore && connection->peerFinished.load() != 0 &&
             ReadUsed(connection) == 0) {
    Refuse(state, connection, 400, "Chunked body cut short");
  }
  return true;
}

bool StepRequestBody(State* state, WebServerConnection* connection) {
  if (connection->chunked) return StepChunkedBody(state, connection);
  int64_t remaining = connection->requestLength - connection->received;
  // Never more than what is buffered or what the Content-Length still allows, so bytes of a
  // following request are left alone.
  auto available = static_cast<int32_t>(std::min<int64_t>(ReadUsed(connection), remaining));
  if (available > 0) {
    if (state->requestBodyCallback.function != nullptr) {
      state->requestBodyCallback.function(state->server, state->requestBodyCallback.user, connection, available);
    } else {
      int32_t dropped = 0;
      DuplexStream_ReadGet(connection->streams, nullptr, available, &dropped);
      connection->received += dropped;
      connection->lastTouch = state->now;
    }
  }
  // requestLength is at least 1 here, so this holds only once the whole body has gone by.
  if (connection->received == connection->requestLength) {
    if (state->requestBodyCallback.function == nullptr) {
      BodyUnread(state, connection);
    } else {
      SetPhase(state, connection, kWebServerPhaseResponseHeader);
    }
  } else if (connection->peerFinished.load() != 0 && ReadUsed(connection) == 0) {
    // The peer will send nothing more: the body is shorter than its Content-Length said.
    Refuse(state, connection, 400, "Request body shorter than Content-Length");
  }
  return true;
}

// The RFC 1123 date, formatted once per second on each thread that answers.
const char* CurrentDate() {
  // Each thread has its own cache, so socket threads answering in place never share the buffer.
  thread_local char date[64] = "";
  thread_local time_t dateSecond = 0;
  time_t second = time(nullptr);
  if (second != dateSecond) {
    struct tm fields {};
    Time_EncodedString(kTimeStringRfc1123, date, sizeof date, Time_GetCurrentEncodedGMT(&fields));
    dateSecond = second;
  }
  return date;
}

bool StepResponseHeader(State* state, WebServerConnection* connection) {
  if (connection->waitingOwner) {
    // A deferred answer: the owner's callback is asked again once it has resumed the connection.
    if (connection->resumed.exchange(0) == 0) return true;
    connection->waitingOwner = false;
  } else {
    void* headers = connection->responseHeaders;
    // Set before the owner's callback runs, so the callback can replace them.
    SetHeader(headers, "Server", "Dora-Der");
    SetHeader(headers, "Date", CurrentDate());
    const char* type = nullptr;
    const char* subtype = nullptr;
    MIME_Find(connection->fileName.c_str(), &type, &subtype);
    // The type and subtype come from MIME_Find on the file name.
    Dictionary_SetStringByKeyPrint(headers, "Content-Type", "%s/%s", type, subtype);
    core::WebServerFilter* filter = state->filter.get();
    // The path check uses the verdict from the Open phase; the port check uses the current time.
    bool allowed = filter->ValidatePath(connection->fileName.c_str(), connection->filterResult) != 0 &&
                   filter->ValidatePort(connection->remotePort, state->now);
    if (!allowed) {
      Log_Warning("Request blocked (%s)", AddressText(connection->remoteIP, connection->remotePort).c_str());
      connection->responseCode = 403;
      connection->responseLength = 0;
      SetPhase(state, connection, kWebServerPhaseResponseFinish);
      return true;
    }
  }
  // With no callback the response has a body phase. A callback returning false skips straight to
  // finishing.
  bool body = state->responseHeaderCallback.function == nullptr ||
              state->responseHeaderCallback.function(state->server, state->responseHeaderCallback.user, connection);
  // A callback that called WebServer_ConnectionDefer keeps the phase until it resumes.
  if (connection->waitingOwner) return true;
  SetPhase(state, connection, body ? kWebServerPhaseResponseBody : kWebServerPhaseResponseFinish);
  return true;
}

bool StepResponseBody(State* state, WebServerConnection* connection) {
  if (!BeginResponse(connection)) return false;
  // Without a body callback only the headers are sent.
  if (state->responseBodyCallback.function == nullptr) {
    SetPhase(state, connection, kWebServerPhaseResponseFinish);
    return true;
  }
  connection->wantsWriteNews = 1;  // before the look at the room, as in Flushed
  int32_t room = ResponseRoom(connection);
  // With no room the callback is not called. The OnWrite news requested above brings the next try.
  if (room > 0 &&
      !state->responseBodyCallback.function(state->server, state->responseBodyCallback.user, connection, room)) {
    // A false return ends the body, unless the callback already moved the phase, for example
    // through WebServer_ConnectionResponseEnd.
    if (connection->phase == kWebServerPhaseResponseBody) SetPhase(state, connection, kWebServerPhaseResponseFinish);
  }
  return true;
}

bool StepResponseFinish(State* state, WebServerConnection* connection) {
  // A HEAD answer announces the length of the body it never sends.
  bool head = connection->method == "HEAD";
  // Checked only for an announced positive length. Announcing 100 and sending 60 makes the step
  // fail, and the connection closes forcibly.
  if (!head && connection->responseLength >= 1 && connection->sent < connection->responseLength) {
    connection->Log("Response ended short [%lld of %lld]", static_cast<long long>(connection->sent),
                    static_cast<long long>(connection->responseLength));
    return false;
  }
  // Bodyless responses send their headers here.
  if (!BeginResponse(connection)) return false;
  if (connection->keepAlive) {
    // Nobody waits for the written bytes to leave: the next request's bytes bring the news.
    connection->wantsWriteNews = 0;
    // The response bytes may still be draining through OnWrite while the next request is read.
    ResetForNextRequest(state, connection);
    SetPhase(state, connection, kWebServerPhaseRequestHeader);
    return true;
  }
  // Flushed has asked for news, so the drain of the last bytes wakes the server again.
  if (!Flushed(connection)) return true;
  // Only the send side is shut, so the peer sees the end while its own bytes can still be read and
  // dropped.
  AsyncSocket_Shutdown(connection->socket, kAsyncSocketShutdownSend);
  if (AsyncSocket_IsConnected(connection->socket)) {
    SetPhase(state, connection, kWebServerPhaseLinger);
    return true;
  }
  // A peer that had already finished sending: both sides are done and the socket closed itself.
  if (connection->peerFinished.load() != 0) {
    SetPhase(state, connection, kWebServerPhaseClose);
    return true;
  }
  // Not connected with the peer not finished: the step fails and the connection is closed
  // forcibly.
  return false;
}

bool StepLinger(State* state, WebServerConnection* connection) {
  // Whatever the peer still sends is dropped, so its end of the stream is seen.
  int32_t used = ReadUsed(connection);
  if (used > 0) DuplexStream_ReadDiscard(connection->streams, used);
  // After the linger time the socket is closed outright. The phase itself is left to
  // ProcessConnection's closed and timeout checks.
  if (state->now - connection->lingerStart >= kLingerSeconds) {
    connection->Log("Forcing connection close");
    AsyncSocket_Close(connection->socket);
  }
  return true;
}

// Runs the current phase's step once. False means failure, and the caller closes forcibly.
bool RunStep(State* state, WebServerConnection* connection) {
  switch (connection->phase) {
    case kWebServerPhaseOpen:
      return StepOpen(state, connection);
    case kWebServerPhaseRequestHeader:
      return StepRequestHeader(state, connection);
    case kWebServerPhaseRequestBody:
      return StepRequestBody(state, connection);
    case kWebServerPhaseResponseHeader:
      return StepResponseHeader(state, connection);
    case kWebServerPhaseResponseBody:
      return StepResponseBody(state, connection);
    case kWebServerPhaseResponseFinish:
      return StepResponseFinish(state, connection);
    case kWebServerPhaseLinger:
      return StepLinger(state, connection);
    case kWebServerPhaseClose:
      return CloseConnection(state, connection, false);
    case kWebServerPhaseDone:
      return true;
    default:
      connection->Log("Unknown state (%d)", connection->phase);
      return false;
  }
}

void PumpSocket(WebServerConnection* connection) {
  // Restarts writing when bytes wait and reading when there is room, so a socket stopped by a full
  // buffer resumes after a step takes bytes.
  if (WriteUsed(connection) > 0) AsyncSocket_StartWriting(connection->socket);
  int32_t left = 0;
  DuplexStream_ReadGetBufferLeft(connection->streams, &left);
  if (left > 0) AsyncSocket_StartReading(connection->socket);
}

// One processing of a connection; true when it is to be destroyed.
bool ProcessConnection(State* state, WebServerConnection* connection) {
  // Held for the whole processing, so a socket thread's AnswerHere cannot run this connection at
  // the same time.
  std::lock_guard<std::mutex> hold(connection->answerLock);
  // A connection closed earlier is reported for destruction.
  if (connection->removed) return true;
  if (connection->processing) return false;
  connection->processing = true;
  // A step that failed on a socket thread leads straight to a forced close.
  bool succeeded = !connection->failed;
  while (succeeded) {
    int32_t before = connection->phase;
    // Close and Done no longer pump the socket.
    if (before <= kWebServerPhaseLinger) PumpSocket(connection);
    succeeded = RunStep(state, connection);
    // Steps repeat while they change the phase. One call can go from RequestHeader through
    // ResponseHeader to ResponseBody.
    if (!succeeded || connection->phase == before) break;
  }
  if (!succeeded) {
    CloseConnection(state, connection, true);
  } else if (connection->phase < kWebServerPhaseClose) {
    // A socket closed from the other side is taken once and leads to Close.
    bool closed = connection->socketClosed.exchange(0) != 0;
    bool idle = state->timeout > 0 && state->now - connection->lastTouch > state->timeout;
    if (idle) connection->Log("Timeout [%.1f]", state->now - connection->lastTouch);
    if (closed || idle) {
      SetPhase(state, connection, kWebServerPhaseClose);
      // A close that is not forced may still wait for unsent bytes; it returns at a later
      // processing.
      CloseConnection(state, connection, false);
    }
  }
  connection->processing = false;
  // Even a connection closed just now is destroyed only when a later processing sees removed.
  return false;
}

// The phases a socket thread may run: RequestHeader through ResponseFinish.
bool IsAnswering(int32_t phase) { return phase >= kWebServerPhaseRequestHeader && phase <= kWebServerPhaseResponseFinish; }

// On the socket thread that has just read bytes of a request: reads, answers and queues the
// response here when the owner allows it and nobody else runs this connection's phases right now.
// Connections are answered side by side, each under its own lock, which is only tried: the
// server's thread may hold it while it waits for this very socket callback to end (closing clears
// the callbacks). Opening (filter, open callback), closing, a request the owner keeps for its own
// thread and a failed step go to the server's thread. False: wake the server.
bool AnswerHere(WebServerConnection* connection) {
  State* state = connection->server->state();
  if (!state->answerOnSocketThreads) return false;
  std::unique_lock<std::mutex> hold(connection->answerLock, std::try_to_lock);
  if (!hold.owns_lock()) return false;
  // listed is false until TakeNews publishes the accept, so a socket thread never answers a
  // connection the server does not know.
  if (!connection->listed.load() || connection->removed || connection->processing ||
      connection->serverThreadOnly || connection->failed || !IsAnswering(connection->phase)) {
    return false;
  }
  // Updates the shared time, since the steps measure lastTouch and the linger time against it.
  state->now = Time_GetCurrent();
  connection->processing = true;
  // While set, this thread's own writes and phase changes skip the wake.
  t_answeringHere = connection;
  for (;;) {
    int32_t before = connection->phase;
    PumpSocket(connection);
    if (!RunStep(state, connection)) {
      connection->failed = true;
      break;
    }
    // Stops when nothing changed, when the owner asked for its own thread, or when the phase left
    // the answering range.
    if (connection->phase == before || connection->serverThreadOnly || !IsAnswering(connection->phase)) break;
  }
  t_answeringHere = nullptr;
  connection->processing = false;
  // False, for example after a failure or a move to Linger, makes OnRead wake the server.
  return !connection->failed && !connection->serverThreadOnly && IsAnswering(connection->phase) &&
         connection->socketClosed.load() == 0;
}

void DestroyConnection(State* state, WebServerConnection* connection) {
  {
    std::lock_guard<std::mutex> hold(state->wakeLock);
    // Removed from woken too, so no later TakeNews hands out the deleted pointer.
    state->woken.erase(std::remove(state->woken.begin(), state->woken.end(), connection), state->woken.end());
  }
  state->connections.erase(std::remove(state->connections.begin(), state->connections.end(), connection),
                           state->connections.end());
  delete connection;
}

// New connections join the list; they and the woken ones are handed back. A connection woken by
// its socket before its accept was published is left to the accept.
std::vector<WebServerConnection*> TakeNews(State* state) {
  std::vector<WebServerConnection*> woken;
  std::lock_guard<std::mutex> hold(state->wakeLock);
  woken.swap(state->woken);
  // The flag is cleared, so events arriving after this swap queue the connection again.
  for (WebServerConnection* connection : woken) connection->queued = 0;
  // A connection woken before its accept was listed is dropped here; its accept entry below brings
  // it back.
  woken.erase(std::remove_if(woken.begin(), woken.end(), [](WebServerConnection* c) { return !c->listed; }),
              woken.end());
  for (WebServerConnection* connection : state->accepted) {
    connection->listed = true;
    state->connections.push_back(connection);
    // Each new connection is processed at once, even when no event named it.
    if (std::find(woken.begin(), woken.end(), connection) == woken.end()) woken.push_back(connection);
  }
  state->accepted.clear();
  return woken;
}

void ProcessList(State* state, const std::vector<WebServerConnection*>& list) {
  for (WebServerConnection* connection : list) {
    // A connection reported for destruction leaves the list and is deleted at once.
    if (ProcessConnection(state, connection)) DestroyConnection(state, connection);
  }
}

void ProcessWoken(State* state) {
  // Before StartHere or after StopHere, nothing is processed.
  if (!state->running) return;
  std::lock_guard<std::recursive_mutex> hold(state->lock);
  state->now = Time_GetCurrent();
  // Only connections with news are processed; listening is left to ProcessPass.
  ProcessList(state, TakeNews(state));
}

// ---- Listening --------------------------------------------------------------------------------

bool ListenAttempt(State* state, int32_t port) {
  WebServer* server = state->server;
  AsyncSocket socket = state->listenSocket;
  // The current listen socket is closed first, so a failed attempt leaves the server not listening
  // until a later one succeeds.
  AsyncSocket_Close(socket);
  state->activeListenIP = 0;
  state->activeListenPort = 0;
  std::string address = AddressText(state->listenIP, port);
  if (!AsyncSocket_Open(socket, kAsyncSocketTcp) || !AsyncSocket_Bind(socket, &state->listenIP, port)) {
    server->Log("Unable to bind for listen (%s) [%d]", address.c_str(), AsyncSocket_GetLastError(socket));
    AsyncSocket_Close(socket);
    return false;
  }
  if (!AsyncSocket_Listen(socket, kListenBacklog)) {
    server->Log("Unable to listen (%s) [%d]", address.c_str(), AsyncSocket_GetLastError(socket));
    AsyncSocket_Close(socket);
    return false;
  }
  uint32_t ip = 0;
  int32_t activePort = 0;
  // The address is read back from the socket, so a requested port of 0 is recorded as the port
  // actually bound.
  AsyncSocket_GetLocalIP(socket, &ip, &activePort);
  state->activeListenIP = ip;
  state->activeListenPort = activePort;
  server->Log("Listening for incoming connections (%s)", AddressText(ip, activePort).c_str());
  return true;
}

// True after a successful attempt.
bool ListenDecision(State* state) {
  bool listening = AsyncSocket_IsOpen(state->listenSocket) && state->activeListenPort != 0;
  std::vector<int32_t>& ports = state->listenPorts;
  bool attempt = false;
  if (!ports.empty()) {
    if (state->portIndex >= ports.size()) state->portIndex = 0;
    bool portListed = std::find(ports.begin(), ports.end(), state->activeListenPort) != ports.end() ||
                      std::find(ports.begin(), ports.end(), 0) != ports.end();
    // Tries again when not listening, when the active port is not listed and no 0 entry is
    // present, or when the listen IP changed.
    attempt = !(listening && portListed && state->activeListenIP == state->listenIP);
  } else {
    // With no ports listed, port 0 is tried only while not listening.
    attempt = !listening;
  }
  if (!attempt) return false;
  // After the first attempt, retries wait listenAttemptWait seconds. With ports {8080, 8081}, a
  // failure on 8080 is followed 30 seconds later by a try on 8081.
  if (state->listenAttempts > 0 && state->now - state->lastAttemptTime <= state->listenAttemptWait) return false;
  int32_t port = ports.empty() ? 0 : ports[state->portIndex];
  bool succeeded = ListenAttempt(state, port);
  // The index moves on after every attempt, successful or not.
  state->portIndex++;
  state->listenAttempts++;
  state->lastAttemptTime = state->now;
  return succeeded;
}

void ProcessPass(State* state) {
  if (!state->running) return;
  state->now = Time_GetCurrent();
  bool listenChanged = ListenDecision(state);
  // Accepting is restarted on every pass while the listen socket is open.
  if (AsyncSocket_IsOpen(state->listenSocket)) AsyncSocket_StartAccepting(state->listenSocket);
  if (listenChanged && state->listenChangedCallback.function != nullptr) {
    state->listenChangedCallback.function(state->server, state->listenChangedCallback.user, state->activeListenIP,
                                          state->activeListenPort);
  }
  std::lock_guard<std::recursive_mutex> hold(state->lock);
  // The returned news is not needed: every listed connection is processed below.
  TakeNews(state);
  // A copy is processed, because ProcessList removes destroyed connections from the list.
  std::vector<WebServerConnection*> all = state->connections;
  ProcessList(state, all);
}

// ---- Start and stop ---------------------------------------------------------------------------

void StartHere(State* state) {
  state->owningThreadId = Thread_GetCurrentId();
  state->startTime = Time_GetCurrent();
  state->stopTime = 0;
  state->lastAttemptTime = 0;
  state->listenAttempts = 0;
  state->running = true;
  state->server->Log("Running [%d]", state->owningThreadId);
  // New connections arrive once ProcessPass has a listen socket open and accepting.
  AsyncSocket_SetAcceptCallback(state->listenSocket, state, OnAccept);
}

void StopHere(State* state) {
  // The accept callback goes first, so no new connection appears during the shutdown.
  AsyncSocket_SetAcceptCallback(state->listenSocket, nullptr, nullptr);
  AsyncSocket_Close(state->listenSocket);
  state->activeListenIP = 0;
  state->activeListenPort = 0;
  {
    std::lock_guard<std::recursive_mutex> hold(state->lock);
    state->now = Time_GetCurrent();
    TakeNews(state);
    std::vector<WebServerConnection*> all = state->connections;
    for (WebServerConnection* connection : all) {
      {
        // Waits for any socket thread still answering this connection before closing it forcibly.
        std::lock_guard<std::mutex> answering(connection->answerLock);
        CloseConnection(state, connection, true);
      }
      DestroyConnection(state, connection);
    }
  }
  state->stopTime = Time_GetCurrent();
  state->running = false;
  char uptime[64] = "";
  Time_DurationString(kTimeDurationHours | kTimeDurationMinutes | kTimeDurationSeconds | kTimeDurationShortUnits,
                      uptime, sizeof uptime, state->stopTime - state->startTime);
  state->server->Log("Uptime - %s", uptime);
}

int32_t ServerThread(void* user) {
  auto* state = static_cast<State*>(user);
  state->serverThreadId = Thread_GetCurrentId();
  StartHere(state);
  // The first pass, listen attempt included, runs before Start is released.
  ProcessPass(state);
  {
    std::lock_guard<std::mutex> hold(state->startLock);
    state->started = true;
  }
  state->startSignal.notify_all();
  double lastPass = Time_GetCurrent();
  while (!state->exitRequested.load()) {
    // idle is set before the look at the lists, so a wake that comes after the look signals the
    // thread.
    state->idle = 1;
    bool news = false;
    {
      std::lock_guard<std::mutex> hold(state->wakeLock);
      news = !state->woken.empty() || !state->accepted.empty();
    }
    // With news already waiting, the thread does not sleep.
    bool woken = news || Thread_Wait(kThreadPassMs);
    state->idle = 0;
    if (state->exitRequested.load()) break;
    Thread_Tick();
    // A timed-out wait, or 100 ms since the last pass, brings a full pass. Otherwise only woken
    // connections are processed.
    if (!woken || Time_GetCurrent() - lastPass >= kThreadPassMs / 1000.0) {
      ProcessPass(state);
      lastPass = Time_GetCurrent();
    } else {
      ProcessWoken(state);
    }
  }
  StopHere(state);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The server object
// ---------------------------------------------------------------------------------------------

namespace core {

WebServer::WebServer(const Printable* owner) : Printable("WebServer", owner), state_(new State(this)) {}

WebServer::~WebServer() {
  // Stops first, then drops any wake event still queued for this server on the owning thread.
  WebServer_Stop(this);
  if (!state_->useThread && state_->owningThreadId != 0) {
    EventQueue_RemoveInstanceByThreadId(state_->owningThreadId, this);
  }
}

// The server owns the filter from here on and deletes any previous one.
void WebServer::set_filter(WebServerFilter* filter) { state_->filter.reset(filter); }

bool WebServer::Start() {
  State* state = state_.get();
  if (state->running) return true;
  // A server thread still present means a stop has not completed, so the server does not start.
  if (state->useThread && state->serverThread != nullptr) return false;
  if (state->filter == nullptr) {
    // The default filter is created only when none was set. Its flag is true when a server thread
    // or socket threads will process.
    state->filter = std::make_unique<WebServerFilter>(state->useThread || state->answerOnSocketThreads);
  }
  if (!state->useThread) {
    // Without a thread the caller's thread becomes the owning thread and must call
    // WebServer_Process.
    StartHere(state);
    return true;
  }
  state->exitRequested = false;
  state->started = false;
  if (!Thread_Begin(&state->serverThread, state, ServerThread)) return false;
  std::unique_lock<std::mutex> hold(state->startLock);
  // Returns only after the thread's first pass.
  state->startSignal.wait(hold, [state] { return state->started; });
  return true;
}

}  // namespace core

// ---------------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------------

bool WebServer_SetListenIP(WebServer* server, uint32_t ip) {
  State* state = StateOf(server);
  if (!IsLoopback(ip)) {
    server->Log("Listen address refused, loopback only (%s)", AddressText(ip, 0).c_str());
    return false;
  }
  // Takes effect at the next listen decision, which sees the IP differ and makes a new attempt.
  state->listenIP = ip;
  return true;
}

bool WebServer_SetListenPort(WebServer* server, int32_t port) {
  State* state = StateOf(server);
  // Replaces the whole list with the one port and restarts the round from its start.
  state->listenPorts.assign(1, port);
  state->portIndex = 0;
  return true;
}

bool WebServer_AddListenPort(WebServer* server, int32_t port) {
  StateOf(server)->listenPorts.push_back(port);
  return true;
}

bool WebServer_ResetListenPort(WebServer* server) {
  State* state = StateOf(server);
  // With an empty list, ListenDecision tries port 0 only while not listening.
  state->listenPorts.clear();
  state->portIndex = 0;
  return true;
}

bool WebServer_SetListenAttemptWait(WebServer* server, int32_t seconds) {
  StateOf(server)->listenAttemptWait = seconds;
  return true;
}

bool WebServer_SetTimeout(WebServer* server, int32_t seconds) {
  StateOf(server)->timeout = seconds;
  return true;
}

bool WebServer_SetPersistentConnections(WebServer* server, bool on) {
  StateOf(server)->persistentConnections = on;
  return true;
}

bool WebServer_SetUseThread(WebServer* server, bool on) {
  State* state = StateOf(server);
  // Cannot change while running; the mode decides who processes.
  if (state->running) return false;
  state->useThread = on;
  return true;
}

bool WebServer_SetAnswerOnSocketThreads(WebServer* server, bool on) {
  StateOf(server)->answerOnSocketThreads = on;
  return true;
}

bool WebServer_SetHideRequests(WebServer* server, bool on) {
  StateOf(server)->hideRequests = on;
  return true;
}

bool WebServer_SetChunkedBodyLimit(WebServer* server, int64_t bytes) {
  // A negative limit is refused. The new limit applies to decoders created after the call.
  if (bytes < 0) return false;
  StateOf(server)->chunkedBodyLimit = bytes;
  return true;
}

template <typename Function>
static bool SetSlot(CallbackSlot<Function>* slot, void* user, Function function) {
  // The user pointer is kept only together with a function.
  slot->user = function != nullptr ? user : nullptr;
  slot->function = function;
  return true;
}

bool WebServer_SetConnectionOpenCallback(WebServer* server, void* user, WebServerOpenCallback function) {
  return SetSlot(&StateOf(server)->openCallback, user, function);
}
bool WebServer_SetConnectionRequestHeaderCallback(WebServer* server, void* user,
                                                  WebServerRequestHeaderCallback function) {
  return SetSlot(&StateOf(server)->requestHeaderCallback, user, function);
}
bool WebServer_SetConnectionRequestBodyCallback(WebServer* server, void* user, WebServerRequestBodyCallback function) {
  return SetSlot(&StateOf(server)->requestBodyCallback, user, function);
}
bool WebServer_SetConnectionResponseHeaderCallback(WebServer* server, void* user,
                                                   WebServerResponseHeaderCallback function) {
  return SetSlot(&StateOf(server)->responseHeaderCallback, user, function);
}
bool WebServer_SetConnectionResponseBodyCallback(WebServer* server, void* user,
                                                 WebServerResponseBodyCallback function) {
  return SetSlot(&StateOf(server)->responseBodyCallback, user, function);
}
bool WebServer_SetConnectionCloseCallback(WebServer* server, void* user, WebServerCloseCallback function) {
  return SetSlot(&StateOf(server)->closeCallback, user, function);
}
bool WebServer_SetListenChangedCallback(WebServer* server, void* user, WebServerListenChangedCallback function) {
  return SetSlot(&StateOf(server)->listenChangedCallback, user, function);
}

// ---------------------------------------------------------------------------------------------
// Running
// ---------------------------------------------------------------------------------------------

bool WebServer_Start(WebServer* server) {
  Debug_CheckPointer(server);
  return server->Start();
}

bool WebServer_Stop(WebServer* server) {
  State* state = StateOf(server);
  // In thread mode the thread's own StopHere does the cleanup; here the thread is only signalled
  // and joined.
  if (state->serverThread != nullptr) {
    state->exitRequested = true;
    Thread_SignalExit(state->serverThreadId);
    Thread_Join(-1, &state->serverThread);
    state->serverThread = nullptr;
    return true;
  }
  if (!state->running) return true;
  StopHere(state);
  return true;
}

bool WebServer_Process(WebServer* server) {
  State* state = StateOf(server);
  // In thread mode the server thread does the passes, so this call does nothing.
  if (state->useThread) return true;
  ProcessPass(state);
  return true;
}

bool WebServer_IsRunning(WebServer* server) {
  State* state = StateOf(server);
  // Needs the socket open, the server running and an active port.
  return AsyncSocket_IsOpen(state->listenSocket) && state->running && state->activeListenPort != 0;
}

bool WebServer_IsOn(WebServer* server, int32_t threadId) {
  State* state = StateOf(server);
  return state->running && state->owningThreadId == threadId;
}

bool WebServer_GetActiveListenIP(WebServer* server, uint32_t* ip) {
  Debug_CheckPointer(ip);
  State* state = StateOf(server);
  *ip = state->activeListenIP;
  return state->activeListenPort != 0;
}

bool WebServer_GetActiveListenPort(WebServer* server, int32_t* port) {
  Debug_CheckPointer(port);
  State* state = StateOf(server);
  *port = state->activeListenPort;
  return *port != 0;
}

const char* WebServer_TranslateResponseCode(int32_t code) {
  for (const WebServerCodeString& row : WebServer_ResponseCodeStringTable) {
    if (row.code == code) return row.text;
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------------------------

bool WebServer_ConnectionGetRequestHeader(WebServer* server, WebServerConnection* connection, const char* name,
                                          char* out, int32_t size) {
  StateOf(server);
  Debug_CheckPointer(name);
  Debug_CheckPointer(out);
  if (size > 0) out[0] = 0;
  const char* value = nullptr;
  if (!WebServer_ConnectionGetRequestHeaderPtr(server, connection, name, &value)) return false;
  // True only when String_CopyLength reports the whole value copied. out was emptied first.
  return String_CopyLength(out, value, size) == static_cast<int32_t>(strlen(value));
}

bool WebServer_ConnectionGetRequestHeaderPtr(WebServer* server, WebServerConnection* connection, const char* name,
                                             const char** out) {
  StateOf(server);
  Debug_CheckPointer(name);
  Debug_CheckPointer(out);
  *out = nullptr;
  return Dictionary_GetStringPtrByKey(ConnectionOf(connection)->requestHeaders, name, out) && *out != nullptr;
}

int32_t WebServer_ConnectionGetPort(WebServer* server, WebServerConnection* connection) {
  StateOf(server);
  return ConnectionOf(connection)->remotePort;
}

const char* WebServer_ConnectionGetMethodPtr(WebServer* server, WebServerConnection* connection) {
  StateOf(server);
  return ConnectionOf(connection)->method.c_str();
}

const char* WebServer_ConnectionGetURLPtr(WebServer* server, WebServerConnection* connection) {
  StateOf(server);
  return ConnectionOf(connection)->url.c_str();
}

const char* WebServer_ConnectionGetFilenamePtr(WebServer* server, WebServerConnection* connection) {
  StateOf(server);
  return ConnectionOf(connection)->fileName.c_str();
}

double WebServer_ConnectionGetLastTouch(WebServer* server, WebServerConnection* connection) {
  StateOf(server);
  return ConnectionOf(connection)->lastTouch;
}

int32_t WebServer_ConnectionGetResponseCode(WebServer* server, WebServerConnection* connection) {
  StateOf(server);
  return ConnectionOf(connection)->responseCode;
}

int32_t WebServer_ConnectionGetPhase(WebServer* server, WebServerConnection* connection) {
  StateOf(server);
  return ConnectionOf(connection)->phase;
}

bool WebServer_ConnectionSetUserHandle(WebServer* server, WebServerConnection* connection, void* user) {
  StateOf(server);
  ConnectionOf(connection)->userHandle = user;
  return true;
}

void* WebServer_ConnectionGetUserHandle(WebServer* server, WebServerConnection* connection) {
  StateOf(server);
  return ConnectionOf(connection)->userHandle;
}

bool WebServer_ConnectionSetResponse(WebServer* server, WebServerConnection* connection, int32_t code,
                                     int64_t length) {
  StateOf(server);
  ConnectionOf(connection)->responseCode = code;
  // Any negative length is stored as -1, unknown.
  connection->responseLength = length < 0 ? -1 : length;
  return true;
}

bool WebServer_ConnectionSetResponseHeader(WebServer* server, WebServerConnection* connection, const char* name,
                                           const char* format, ...) {
  StateOf(server);
  ConnectionOf(connection);
  Debug_CheckPointer(name);
  Debug_CheckPointer(format);
  // String_VPrint bounds the value to the header limit.
  char value[kWebServerHeaderLimit];
  va_list arguments;
  va_start(arguments, format);
  String_VPrint(value, sizeof value, format, arguments);
  va_end(arguments);
  // A name with CR, LF or a colon, or a value with CR or LF, is refused, so no header can add
  // lines of its own.
  if (strpbrk(name, "\r\n:") != nullptr || strpbrk(value, "\r\n") != nullptr) {
    connection->Log("Response header refused [%s]", name);
    return false;
  }
  return Dictionary_SetStringByKey(connection->responseHeaders, name, value);
}

bool WebServer_ConnectionRequestRead(WebServer* server, WebServerConnection* connection, void* buffer, int32_t size,
                                     int32_t* outRead) {
  State* state = StateOf(server);
  ConnectionOf(connection);
  Debug_CheckPointer(outRead);
  *outRead = 0;
  if (size <= 0) return true;
  Debug_CheckPointer(buffer);
  // A chunked body is read from the decoded buffer, never from the stream.
  if (connection->chunked) {
    size_t pending = connection->decoded.size() - connection->decodedOffset;
    auto count = static_cast<int32_t>(std::min<size_t>(pending, static_cast<size_t>(size)));
    memcpy(buffer, connection->decoded.data() + connection->decodedOffset, static_cast<size_t>(count));
    connection->decodedOffset += static_cast<size_t>(count);
    connection->received += count;
    *outRead = count;
  } else {
    int64_t remaining = connection->requestLength - connection->received;
    // Bounded by what remains of the Content-Length, so the next request's bytes are never
    // returned.
    auto wanted = static_cast<int32_t>(std::min<int64_t>(size, std::max<int64_t>(remaining, 0)));
    if (wanted == 0) return true;
    int32_t count = 0;
    // A failed read is an error only while bytes are still buffered.
    if (!DuplexStream_ReadGet(connection->streams, buffer, wanted, &count) && ReadUsed(connection) > 0) {
      connection->Log("Failed reading from stream");
      return false;
    }
    connection->received += count;
    *outRead = count;
  }
  connection->lastTouch = state->now;
  return true;
}

bool WebServer_ConnectionResponseWrite(WebServer* server, WebServerConnection* connection, const void* data,
                                       int32_t size, int32_t* outWritten) {
  State* state = StateOf(server);
  ConnectionOf(connection);
  Debug_CheckPointer(outWritten);
  *outWritten = 0;
  // The first write sends the headers, so response headers must be set before it.
  if (!BeginResponse(connection)) return false;
  int64_t wanted = std::max(size, 0);
  // Bytes past the announced length would be read as the start of the next response.
  if (connection->responseLength >= 0) wanted = std::min(wanted, connection->responseLength - connection->sent);
  DuplexStream_WriteLock(connection->streams);
  // The count may be smaller than asked when the window is full; outWritten tells the caller what
  // went.
  auto count = static_cast<int32_t>(std::min<int64_t>(wanted, ResponseRoom(connection)));
  bool written = count <= 0 || DuplexStream_WritePut(connection->streams, data, count);
  DuplexStream_WriteUnlock(connection->streams);
  if (!written) {
    connection->Log("Failed writing to stream");
    return false;
  }
  if (count > 0) {
    connection->sent += count;
    connection->lastTouch = state->now;
    *outWritten = count;
    AsyncSocket_StartWriting(connection->socket);
    // Wake is skipped on the thread answering this connection in place.
    Wake(connection);
  }
  return true;
}

bool WebServer_ConnectionResponseEnd(WebServer* server, WebServerConnection* connection) {
  State* state = StateOf(server);
  ConnectionOf(connection);
  // Only moves forward; a later phase is left as it is.
  if (connection->phase < kWebServerPhaseResponseFinish) SetPhase(state, connection, kWebServerPhaseResponseFinish);
  Wake(connection);
  return true;
}

bool WebServer_ConnectionSetClose(WebServer* server, WebServerConnection* connection) {
  StateOf(server);
  ConnectionOf(connection)->keepAlive = false;
  return true;
}

bool WebServer_ConnectionAnswerOnServerThread(WebServer* server, WebServerConnection* connection) {
  StateOf(server);
  ConnectionOf(connection)->serverThreadOnly = true;
  return true;
}

bool WebServer_ConnectionDefer(WebServer* server, WebServerConnection* connection) {
  StateOf(server);
  // Deferring is allowed only during ResponseHeader, from the owner's response header callback.
  if (ConnectionOf(connection)->phase != kWebServerPhaseResponseHeader) return false;
  connection->waitingOwner = true;
  return true;
}

bool WebServer_ConnectionResume(WebServer* server, WebServerConnection* connection) {
  StateOf(server);
  ConnectionOf(connection)->resumed = 1;
  // WakeAlways ignores t_answeringHere, so even a resume from the thread running this connection
  // queues it for the server.
  WakeAlways(connection);
  return true;
}
