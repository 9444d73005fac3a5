// The host-worker link: a web server whose callbacks serve enciphered frames of this process's
// notifications, and libcurl transfers that read the peer's frames and fire them here.
//
// Nothing a request carries is looked at before its token has been checked and spent, and a
// token is never written to the log: URLs are logged by host and port only, and the web server
// hides request paths and header values.
#include "engine/notificationendpoint.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/linux/platform-info.h"
#include "core/linux/platform-pipe.h"
#include "core/linux/platform-process.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/time.h"
#include "crypto/cipher.h"
#include "web/analytics.h"
#include "web/url.h"
#include "web/webserver.h"

namespace {

// Type name under which this end point fires and observes its own notifications (KeepAlive,
// Connected, Disconnected, Running), and the type a peer's KeepAlive frame is matched against.
constexpr const char* kType = "NotificationEndPoint";
constexpr int32_t kIdSize = 36;  // 35 characters of an end point id, type, notification or sender
// A peer that streams this much without completing one document is not speaking the protocol.
constexpr size_t kDocumentLimit = 16 * 1024 * 1024;
// How long, in seconds, the filter keeps a newly seen process undecided before refusing it, unless
// TrustPid is called for it first.
constexpr double kPendingSeconds = 1.0;
// Frames waiting for a peer that has stopped reading: past this the stream is ended rather than
// left to grow without bound.
constexpr size_t kWaitingLimit = 32 * 1024 * 1024;

// The notifications an elevated end point takes from its peer (type, notification).
constexpr const char* kElevatedAllowList[][2] = {
    {"Task", "Pause"},
    {"Task", "Resume"},
    {"WebGet", "RedirectChanged"},
    {"Workflow", "Cancel"},
    {"WorkflowRun", "Start"},
    {"WorkflowApp", "RemoteLimit"},
    {"WorkflowApp", "LocalLimit"},
    {"Challenge", "Response"},
    {"Repository", "ChallengeResponse"},
};

struct EndPoint;

// Per peer id: which of the two directions is up. Entries are erased once nothing is left up, or
// once a direction drops after both had been up.
struct ClientState {
  bool outgoing = false;
  bool incoming = false;
  // Set when the latest connect left both directions up; this lets a later drop fire Disconnected
  // only for a peer that had reached Connected.
  bool bothWereConnected = false;
};

// One direction served by this end point's web server: this process's notifications to a peer.
struct Connection {
  uint32_t tag = kNotificationEndPointConnectionTag;
  EndPoint* owner = nullptr;
  core::WebServer* server = nullptr;
  core::WebServerConnection* handle = nullptr;
  CryptSymmetric cipher = nullptr;
  void* document = nullptr;  // the frame being built
  void* json = nullptr;
  std::string pending;  // enciphered chunks not yet taken by the connection
  // Bytes of pending already handed to the web server; pending is compacted in OnResponseBody, so
  // this offset stays small.
  size_t sentOffset = 0;
  std::string peerId;
  // Becomes each frame's "id" and counts up from 0 per connection, so the peer can order frames on
  // one stream.
  uint32_t frameCounter = 0;
  bool streaming = false;   // the token was accepted: the stream runs and frames are sent
  bool overflowed = false;  // the peer stopped reading: the stream ends

  // The JSON writer is bound to document, so SendFrame only fills the dictionary and then
  // serialises it through json.
  Connection() {
    CryptSymmetric_Create(&cipher);
    CryptSymmetric_Reset(cipher, &RC4_INTERFACE);
    Dictionary_Create(&document);
    JSON_Create(&json);
    JSON_SetDictionaryHandle(json, document);
  }
  // Frees in reverse order of creation: the writer before the dictionary it is bound to.
  ~Connection() {
    JSON_Release(&json);
    Dictionary_Release(&document);
    CryptSymmetric_Delete(&cipher);
  }
};

// One direction read from a peer: its notifications, fired here.
struct Remote {
  uint32_t tag = kNotificationEndPointRemoteTag;
  EndPoint* owner = nullptr;
  std::string url;
  std::string hostAndPort;  // what the log may show of the URL
  // Taken from the URL's last path segment. It is both the request path the peer checks and the
  // key that deciphers the peer's stream.
  char token[kNotificationEndPointTokenSize] = "";
  std::string peerId;
  // Filled from the EndPoint-PID answer header, which only a worker reads. It is handed to the
  // filter's trust list once the peer's id arrives.
  int32_t peerProcessId = 0;
  bool answered = false;  // the answer's status line said 200
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  CryptSymmetric cipher = nullptr;
  std::string received;  // deciphered bytes of the document being read
  // How far received has already been scanned. Scanning resumes from here, and depth, inString and
  // escaped carry the scanner's state between body callbacks.
  size_t scanned = 0;
  int32_t depth = 0;
  bool inString = false;
  bool escaped = false;
  void* json = nullptr;
  void* root = nullptr;
  void* arguments = nullptr;
  // Thread time by which the peer must answer or send a KeepAlive frame. It is set when the remote
  // is added and pushed forward by each KeepAlive frame.
  double deadline = 0;

  // The JSON reader is bound to root, so each loaded document lands in root. arguments is a
  // separate dictionary reused for every fired notification.
  Remote() {
    CryptSymmetric_Create(&cipher);
    CryptSymmetric_Reset(cipher, &RC4_INTERFACE);
    Dictionary_Create(&root);
    Dictionary_Create(&arguments);
    JSON_Create(&json);
    JSON_SetDictionaryHandle(json, root);
  }
  // The easy handle leaves the multi handle before either is cleaned up. The token, and the URL
  // that contains it, are wiped before the memory is given back.
  ~Remote() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    JSON_Release(&json);
    Dictionary_Release(&root);
    Dictionary_Release(&arguments);
    CryptSymmetric_Delete(&cipher);
    memset(token, 0, sizeof token);
    std::fill(url.begin(), url.end(), '\0');
  }
};

struct EndPoint {
  uint32_t tag = kNotificationEndPointTag;
  core::Printable print{"NotificationEndPoint"};
  void* tokens = nullptr;
  bool elevated = false;
  bool worker = false;
  std::vector<Connection*> connections;
  std::vector<std::unique_ptr<Remote>> remotes;
  std::map<std::string, ClientState> clients;
  std::unique_ptr<core::WebServer> server;
  // Kept so the response header of a remote's transfer can trust the peer's process id. It is
  // created only by Start on a worker.
  workflow::NotificationEndPointFilter* filter = nullptr;  // owned by the server
  // The end point observes its own keep-alive for its whole life; it acts on it only while some
  // direction of a link is up, and it has at most one keep-alive queued, so a link that drops and
  // comes back never runs two keep-alive chains.
  bool keepAliveActive = false;
  bool keepAliveQueued = false;
};

// Turns an opaque handle back into the end point; Class_CheckBareTag checks the tag first, and the
// header states that a wrong one aborts.
EndPoint* EndPoint_Self(void* handle) {
  return static_cast<EndPoint*>(Class_CheckBareTag(handle, kNotificationEndPointTag, __FILE__, __LINE__));
}

const char* IdOf(EndPoint* self) { return self->print.GetInstanceId(); }

bool Verbose(EndPoint* self) { return self->print.IsVerboseLevel(1); }

// Frames are dumped to the log at verbose levels, but payloads cross the link with credential
// answers and request headers in them: the log gets a copy without those.
void LogEvent(void* payload, const char* direction, const char* type, const char* notification) {
  void* copy = nullptr;
  Dictionary_Create(&copy);
  Dictionary_Merge(copy, payload, kDictionaryMergeOverwrite);
  Analytics_ScrubCredentials(copy);
  Dictionary_Log(copy, "%s event - %s.%s", direction, type, notification);
  Dictionary_Dump(copy);
  Dictionary_Release(&copy);
}

double Now() { return Thread_GetTime(); }

// ---- URLs and tokens ------------------------------------------------------------------------

// host:port of a URL, the only part of it the log may show.
std::string HostAndPort(const char* url) {
  char host[256] = "";
  URL_ParseHost(url, host, sizeof host);
  return host;
}

// The token: the URL's text after its last "/", at most 11 characters.
void TokenOf(const char* url, char* token) {
  // Gives an empty token when the URL has no "/".
  token[0] = 0;
  const char* slash = strrchr(url, '/');
  if (slash != nullptr) String_CopyLength(token, slash + 1, kNotificationEndPointTokenSize);
}

// Accepts 1 to kNotificationEndPointTokenSize - 1 characters, each an ASCII letter or a digit 1 to
// 9. For example "aB3" passes, while "" or "a-b" fails.
bool IsTokenText(std::string_view text) {
  if (text.empty() || text.size() >= static_cast<size_t>(kNotificationEndPointTokenSize)) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '1' && c <= '9'); });
}

// Only "http://127.0.0.1:<port>/<token>": the link never leaves this machine's loopback address,
// and a name like "localhost" would leave the address to a resolver.
bool IsEndPointURL(const char* url) {
  static constexpr std::string_view kPrefix = "http://127.0.0.1:";
  std::string_view text(url);
  if (text.substr(0, kPrefix.size()) != kPrefix) return false;
  text.remove_prefix(kPrefix.size());
  size_t digits = 0;
  int32_t port = 0;
  // Reads at most five digits, so the port value cannot grow past 99999 before the range check.
  while (digits < text.size() && digits < 5 && text[digits] >= '0' && text[digits] <= '9') {
    port = port * 10 + (text[digits] - '0');
    ++digits;
  }
  if (digits == 0 || port <= 0 || port > 65535 || digits >= text.size() || text[digits] != '/') return false;
  return IsTokenText(text.substr(digits + 1));
}

bool ListeningURL(EndPoint* self, bool newToken, char* out, int32_t size) {
  int32_t port = 0;
  WebServer_GetActiveListenPort(self->server.get(), &port);
  char url[kNotificationEndPointURLSize];
  int32_t length = String_Print(url, sizeof url, "http://127.0.0.1:%d/", port);
  if (newToken) {
    char token[kNotificationEndPointTokenSize];
    // The token is registered before it is printed, so the URL returned is already accepted by
    // OnResponseHeader.
    String_Random(token, sizeof token);
    Dictionary_SetBooleanByKey(self->tokens, token, true);
    String_Print(url + length, static_cast<int32_t>(sizeof url) - length, "%s", token);
  }
  return String_CopyLength(out, url, size) == static_cast<int32_t>(strlen(url));
}

// ---- Link state -----------------------------------------------------------------------------

bool OnKeepAlive(void* user, const char*, const char*, const char*, void*);

// keepAliveQueued guards the chain: a second call while one delayed KeepAlive is waiting does
// nothing, and OnKeepAlive clears the flag before it requeues.
void ScheduleKeepAlive(EndPoint* self) {
  if (self->keepAliveQueued) return;
  self->keepAliveQueued = true;
  NotificationCenter_FireAfterDelay(kType, "KeepAlive", IdOf(self), kNotificationEndPointKeepAliveMs, nullptr);
}

bool AnyDirectionConnected(EndPoint* self) {
  return std::any_of(self->clients.begin(), self->clients.end(),
                     [](const auto& entry) { return entry.second.incoming || entry.second.outgoing; });
}

// Records one direction of a peer going up or down, starts the keep-alive chain on the first
// direction up, and fires Connected or Disconnected. Traced: outgoing up first starts the
// keep-alive; incoming up then sets bothWereConnected and fires Connected; either one dropping
// fires Disconnected and forgets the peer.
void TrackEndPoint(EndPoint* self, const std::string& peerId, bool incoming, bool connected) {
  // Nothing is tracked for a peer that has not yet sent its id.
  if (peerId.empty()) return;
  // Taken before the change, so only the transition from nothing up to something up schedules the
  // keep-alive.
  bool anyBefore = AnyDirectionConnected(self);
  ClientState& client = self->clients[peerId];
  (incoming ? client.incoming : client.outgoing) = connected;
  if (connected) {
    client.bothWereConnected = client.incoming && client.outgoing;
    if (!anyBefore) {
      self->keepAliveActive = true;
      ScheduleKeepAlive(self);
    }
  } else if (anyBefore) {
    // Any drop while some direction was up clears keepAliveActive; the queued KeepAlive then finds
    // it false and ends the chain.
    self->keepAliveActive = false;
  }
  self->print.Log("Connection Changed - %s - %s - %s", peerId.c_str(), incoming ? "Incoming" : "Outgoing",
                  connected ? "Connected" : "Disconnected");
  // Fires Connected on each call that leaves both directions up, including a repeated connect.
  if (client.incoming && client.outgoing) {
    NotificationCenter_FireAfterDelay(kType, "Connected", IdOf(self), 0, nullptr);
  } else if (client.bothWereConnected) {
    NotificationCenter_FireAfterDelay(kType, "Disconnected", IdOf(self), 0, nullptr);
    self->clients.erase(peerId);
  } else if (!client.incoming && !client.outgoing) {
    self->clients.erase(peerId);  // nothing left to remember of a peer with no direction up
  }
}

// ---- Sending (the served direction) ------------------------------------------------------------

bool OnNotification(void* user, const char* type, const char* notification, const char* sender, void* info);

// Appends one chunk: the document's length in hexadecimal, CR LF, the enciphered document, CR LF.
bool SendFrame(Connection* connection, const char* type, const char* notification, const char* sender, void* info) {
  void* document = connection->document;
  // The document dictionary is reused for every frame, so it is reset before the new frame's keys
  // are set.
  Dictionary_Reset(document);
  char id[16];
  String_Print(id, sizeof id, "%u", connection->frameCounter++);
  Dictionary_SetStringByKey(document, "id", id);
  Dictionary_SetStringByKey(document, "type", type);
  Dictionary_SetStringByKey(document, "notification", notification);
  Dictionary_SetStringByKey(document, "sender", sender != nullptr ? sender : "");
  if (info != nullptr) {
    void* arguments = nullptr;
    void* item = nullptr;
    Dictionary_AddDictionary(document, "arguments", &arguments, &item);
    Dictionary_Merge(arguments, info, kDictionaryMergeOverwrite);
    // Removes every "canLocal" key, including repeats, from the copied arguments before they cross
    // the link.
    while (Dictionary_RemoveByKey(arguments, "canLocal")) {
    }
  }
  EndPoint* self = connection->owner;
  if (Verbose(self)) LogEvent(document, "Outgoing", type, notification);
  int32_t estimate = 0;
  // The estimate sizes the buffer. The extra byte leaves room for a terminator, and the text is
  // cut back to the length actually written before it is enciphered.
  if (!JSON_SaveBufferEstimate(connection->json, &estimate) || estimate <= 0) return false;
  std::string text(static_cast<size_t>(estimate) + 1, '\0');
  int32_t length = 0;
  if (!JSON_SaveBuffer(connection->json, text.data(), static_cast<int32_t>(text.size()), &length)) return false;
  text.resize(static_cast<size_t>(length));
  // Enciphers in place, and only length bytes, so the hexadecimal chunk size equals the enciphered
  // size.
  if (!CryptSymmetric_Encrypt(connection->cipher, nullptr, 0, text.data(), length)) return false;
  char head[16];
  String_Print(head, sizeof head, "%x\r\n", static_cast<unsigned>(length));
  connection->pending.append(head);
  connection->pending.append(text);
  connection->pending.append("\r\n");
  return true;
}

// Observer of every notification in this process for one streaming connection. It always answers
// true, so a failed send or a full buffer does not stop other observers.
bool OnNotification(void* user, const char* type, const char* notification, const char* sender, void* info) {
  auto* connection = static_cast<Connection*>(user);
  // Once the peer has fallen behind, nothing more is queued, because OnResponseBody ends the
  // stream.
  if (connection->overflowed) return true;
  if (info != nullptr) {
    bool isRemote = false;
    bool canRemote = true;
    // A notification fired from a peer's frame carries isRemote (set in HandleDocument), so it is
    // not sent back across the link. A notification whose info sets canRemote to false stays
    // local.
    if (Dictionary_GetBooleanByKey(info, "isRemote", &isRemote) && isRemote) return true;
    if (Dictionary_GetBooleanByKey(info, "canRemote", &canRemote) && !canRemote) return true;
  }
  if (!SendFrame(connection, type, notification, sender, info)) {
    connection->owner->print.Log("Unable to send event - %s.%s", type, notification);
  }
  // Only bytes not yet taken by the connection count; bytes already taken do not.
  if (connection->pending.size() - connection->sentOffset > kWaitingLimit) {
    connection->owner->print.Log("Peer stopped reading - %s", connection->peerId.c_str());
    connection->overflowed = true;
  }
  return true;
}

// Safe to call whether or not the connection is still listed. Only a streaming connection was
// registered as an observer and counted as an up outgoing direction, so only that one is undone.
void FreeConnection(EndPoint* self, Connection* connection) {
  auto found = std::find(self->connections.begin(), self->connections.end(), connection);
  if (found != self->connections.end()) self->connections.erase(found);
  if (connection->streaming) {
    NotificationCenter_RemoveObserver(nullptr, nullptr, connection, OnNotification);
    TrackEndPoint(self, connection->peerId, false, false);
  }
  delete connection;
}

// ---- Web server callbacks -------------------------------------------------------------------

bool OnOpen(core::WebServer* server, void* user, core::WebServerConnection* handle) {
  // Every accepted connection gets its Connection at once, but it stays out of self->connections
  // and gets no notifications until its token is accepted.
  auto* connection = new Connection();
  connection->owner = static_cast<EndPoint*>(user);
  connection->server = server;
  connection->handle = handle;
  WebServer_ConnectionSetUserHandle(server, handle, connection);
  return true;
}

// Null once OnClose has detached the struct, so callbacks after close do nothing.
Connection* ConnectionOf(core::WebServer* server, core::WebServerConnection* handle) {
  void* user = WebServer_ConnectionGetUserHandle(server, handle);
  if (user == nullptr) return nullptr;
  return static_cast<Connection*>(Class_CheckBareTag(user, kNotificationEndPointConnectionTag, __FILE__, __LINE__));
}

// Nothing of the request is acted on here: its headers wait until its token has been checked.
void OnRequestHeader(core::WebServer*, void*, core::WebServerConnection*) {}

// Answers 403 and closes the connection, so a refused request cannot be retried on it.
void Refuse(core::WebServer* server, core::WebServerConnection* handle) {
  WebServer_ConnectionSetResponse(server, handle, 403, 0);
  WebServer_ConnectionSetClose(server, handle);
}

// Serves the request only when it is a GET on a connection not yet streaming, and its path is a
// whole, well-formed token found in tokens. The token is removed before anything else, so each URL
// opens one stream. Only then are the peer's headers read.
bool OnResponseHeader(core::WebServer* server, void* user, core::WebServerConnection* handle) {
  auto* self = static_cast<EndPoint*>(user);
  Connection* connection = ConnectionOf(server, handle);
  const char* path = WebServer_ConnectionGetFilenamePtr(server, handle);
  char token[kNotificationEndPointTokenSize] = "";
  if (path[0] == '/') ++path;
  String_CopyLength(token, path, sizeof token);
  bool known = false;
  // The strlen check rejects a path longer than the buffer, so a cut-off prefix of a long path can
  // never match a stored token.
  bool valid = connection != nullptr && !connection->streaming &&
               strcmp(WebServer_ConnectionGetMethodPtr(server, handle), "GET") == 0 && strlen(path) < sizeof token &&
               IsTokenText(token) && Dictionary_GetBooleanByKey(self->tokens, token, &known) && known;
  if (!valid) {
    self->print.Log("Request refused - unknown or used token");
    Refuse(server, handle);
    return false;
  }
  Dictionary_RemoveByKey(self->tokens, token);
  // The served stream is enciphered with the same token the peer put in its URL, which is the key
  // the peer deciphers with.
  CryptSymmetric_SetEncryptKey(connection->cipher, token, static_cast<int32_t>(strlen(token)), nullptr, 0);
  memset(token, 0, sizeof token);

  char peerId[kIdSize] = "";
  WebServer_ConnectionGetRequestHeader(server, handle, "EndPoint-ID", peerId, sizeof peerId);
  connection->peerId = peerId;
  const char* remoteURL = nullptr;
  // A peer that sends its own URL gets a remote transfer back to it, which opens the incoming
  // direction.
  if (WebServer_ConnectionGetRequestHeaderPtr(server, handle, "EndPoint-URL", &remoteURL) &&
      !NotificationEndPoint_AddEndPoint(self, remoteURL)) {
    self->print.Log("Remote end point refused (%s)", HostAndPort(remoteURL).c_str());
  }

  WebServer_ConnectionSetResponse(server, handle, 200, -1);
  WebServer_ConnectionSetResponseHeader(server, handle, "Content-Type", "%s", "application/octet-stream");
  WebServer_ConnectionSetResponseHeader(server, handle, "Transfer-Encoding", "%s", "chunked");
  // Only a host sends its process id; a worker's OnHeader reads it and trusts that process in its
  // filter.
  if (!self->worker) WebServer_ConnectionSetResponseHeader(server, handle, "EndPoint-PID", "%d", getpid());
  WebServer_ConnectionSetResponseHeader(server, handle, "EndPoint-ID", "%s", IdOf(self));
  // Set before the observer is added and the direction is tracked, so a notification fired from
  // inside TrackEndPoint is already accepted by OnNotification.
  connection->streaming = true;
  NotificationCenter_AddObserver(nullptr, nullptr, connection, OnNotification);
  self->connections.push_back(connection);
  TrackEndPoint(self, connection->peerId, false, true);
  return true;
}

// Hands the web server up to room bytes from pending. Returning false when overflowed or on a
// write error ends the response.
bool OnResponseBody(core::WebServer* server, void*, core::WebServerConnection* handle, int32_t room) {
  Connection* connection = ConnectionOf(server, handle);
  if (connection == nullptr || connection->overflowed) return false;
  size_t waiting = connection->pending.size() - connection->sentOffset;
  int32_t wanted = static_cast<int32_t>(std::min<size_t>(waiting, static_cast<size_t>(std::max(room, 0))));
  int32_t written = 0;
  if (!WebServer_ConnectionResponseWrite(server, handle, connection->pending.data() + connection->sentOffset, wanted,
                                         &written))
    return false;
  connection->sentOffset += static_cast<size_t>(written);
  if (connection->sentOffset == connection->pending.size()) {
    connection->pending.clear();
    connection->sentOffset = 0;
  } else if (connection->sentOffset > (1u << 20)) {
    connection->pending.erase(0, connection->sentOffset);
    connection->sentOffset = 0;
  }
  return true;  // the stream never ends
}

// Detaches the struct from the handle before freeing it, so no later callback for this handle can
// reach freed memory.
void OnClose(core::WebServer* server, void* user, core::WebServerConnection* handle) {
  Connection* connection = ConnectionOf(server, handle);
  if (connection == nullptr) return;
  WebServer_ConnectionSetUserHandle(server, handle, nullptr);
  FreeConnection(static_cast<EndPoint*>(user), connection);
}

void OnListenChanged(core::WebServer*, void* user, uint32_t, int32_t) {
  auto* self = static_cast<EndPoint*>(user);
  NotificationCenter_FireAfterDelay(kType, "Running", IdOf(self), 0, nullptr);
}

// Detaches every callback from the server before the end point is freed, so nothing the server
// still does can call back into it.
void ClearServerCallbacks(core::WebServer* server) {
  WebServer_SetConnectionOpenCallback(server, nullptr, nullptr);
  WebServer_SetConnectionRequestHeaderCallback(server, nullptr, nullptr);
  WebServer_SetConnectionResponseHeaderCallback(server, nullptr, nullptr);
  WebServer_SetConnectionResponseBodyCallback(server, nullptr, nullptr);
  WebServer_SetConnectionCloseCallback(server, nullptr, nullptr);
  WebServer_SetListenChangedCallback(server, nullptr, nullptr);
}

// ---- Receiving (the remote's transfer) ------------------------------------------------------------

bool IsAllowedWhenElevated(const char* type, const char* notification) {
  for (const auto& row : kElevatedAllowList) {
    if (String_CompareWithoutCase(type, row[0]) && String_CompareWithoutCase(notification, row[1])) return true;
  }
  return false;
}

// Loads one deciphered document and fires the notification it names, as coming from the given
// sender. A peer's KeepAlive only extends the deadline. On an elevated end point, names outside
// the allow list are dropped. Frames without a type or a notification are dropped.
void HandleDocument(Remote* remote, const char* text, size_t length) {
  EndPoint* self = remote->owner;
  JSON_Reset(remote->json);
  Dictionary_Reset(remote->root);
  if (!JSON_LoadBuffer(remote->json, text, static_cast<int32_t>(length))) {
    self->print.Log("Unreadable frame from %s", remote->hostAndPort.c_str());
    return;
  }
  void* frame = nullptr;
  // Frames are read from the first item under the root, not from the root itself.
  Dictionary_SkipRoot(remote->root, &frame);
  char type[kIdSize] = "";
  char notification[kIdSize] = "";
  char sender[kIdSize] = "";
  Dictionary_GetStringByKey(frame, "type", type, sizeof type);
  Dictionary_GetStringByKey(frame, "notification", notification, sizeof notification);
  Dictionary_GetStringByKey(frame, "sender", sender, sizeof sender);
  // Returns before the allow list check, so even an elevated end point takes a peer's KeepAlive
  // and extends the remote's deadline.
  if (String_CompareWithoutCase(type, kType) && String_CompareWithoutCase(notification, "KeepAlive")) {
    remote->deadline = Now() + kNotificationEndPointDeadline;
    if (Verbose(self)) self->print.Log("Not allowed - %s.%s", type, notification);
    return;
  }
  if (self->elevated && !IsAllowedWhenElevated(type, notification)) {
    if (Verbose(self)) self->print.Log("Not allowed - %s.%s", type, notification);
    return;
  }
  if (type[0] == 0 || notification[0] == 0) return;
  Dictionary_Reset(remote->arguments);
  void* arguments = nullptr;
  if (Dictionary_GetDictionaryByKey(frame, "arguments", &arguments) && arguments != nullptr) {
    Dictionary_Merge(remote->arguments, arguments, kDictionaryMergeOverwrite);
  }
  if (Verbose(self)) LogEvent(remote->arguments, "Incoming", type, notification);
  // Marks the fired notification as remote so OnNotification does not send it back to any peer.
  Dictionary_SetBooleanByKey(remote->arguments, "isRemote", true);
  NotificationCenter_FireAfterDelay(type, notification, sender[0] != 0 ? sender : nullptr, 0, remote->arguments);
}

// Finds the ends of the documents in the deciphered bytes (objects back to back, strings and
// escapes followed) and handles each complete one. False when the bytes are not such objects.
bool ScanDocuments(Remote* remote) {
  std::string& bytes = remote->received;
  size_t start = 0;
  for (size_t index = remote->scanned; index < bytes.size(); ++index) {
    char c = bytes[index];
    if (remote->inString) {
      if (remote->escaped) {
        remote->escaped = false;
      } else if (c == '\\') {
        remote->escaped = true;
      } else if (c == '"') {
        remote->inString = false;
      }
      continue;
    }
    if (remote->depth == 0) {
      if (c == ' ' || c == '\r' || c == '\n' || c == '\t') {
        // Whitespace between documents moves start past it, so a document's text begins at its
        // "{".
        if (index == start) ++start;
        continue;
      }
      // At depth 0 only an object may begin, so stray bytes, or a top-level array, mark the stream
      // as bad.
      if (c != '{') return false;
    }
    if (c == '"') {
      remote->inString = true;
    } else if (c == '{' || c == '[') {
      ++remote->depth;
    } else if (c == '}' || c == ']') {
      if (--remote->depth < 0) return false;
      if (remote->depth == 0) {
        HandleDocument(remote, bytes.data() + start, index + 1 - start);
        start = index + 1;
      }
    }
  }
  // Keeps only the unfinished tail, and marks all of it scanned. The limit check then bounds how
  // large one unfinished document may grow.
  bytes.erase(0, start);
  remote->scanned = bytes.size();
  return bytes.size() <= kDocumentLimit;
}

// libcurl body callback. Returning anything other than length ends the transfer, which is how a
// non-200 answer, an oversized chunk, or a bad stream stops it.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* remote = static_cast<Remote*>(user);
  size_t length = size * count;
  if (!remote->answered || length > static_cast<size_t>(INT32_MAX)) return 0;
  size_t offset = remote->received.size();
  remote->received.append(data, length);
  // Deciphers only the newly appended bytes, in place, continuing the cipher state from earlier
  // chunks.
  if (!CryptSymmetric_Decrypt(remote->cipher, nullptr, 0, remote->received.data() + offset,
                              static_cast<int32_t>(length)) ||
      !ScanDocuments(remote)) {
    remote->owner->print.Log("Bad stream from %s", remote->hostAndPort.c_str());
    return 0;  // ends the transfer
  }
  return length;
}

// Value of a header line when it starts with name, compared without regard to case, followed at
// once by ":". Traced: "EndPoint-ID: abc\r\n" gives "abc". "EndPoint-IDX: abc" gives an empty
// string.
std::string HeaderValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return {};
  if (!String_CompareLengthWithoutCase(line.data(), name.data(), static_cast<int32_t>(name.size()))) return {};
  line.remove_prefix(name.size() + 1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  return std::string(line);
}

// libcurl header callback. The status line decides answered, and after that only the peer's
// EndPoint-PID and EndPoint-ID headers are looked at. Each line is consumed in full.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* remote = static_cast<Remote*>(user);
  EndPoint* self = remote->owner;
  size_t length = size * count;
  std::string_view line(data, length);
  if (line.substr(0, 5) == "HTTP/") {
    // Only a stream the peer accepted says anything about the peer.
    remote->answered = line.size() >= 12 && line.substr(8, 4) == " 200";
    return length;
  }
  if (!remote->answered) return length;
  std::string value = HeaderValue(line, "EndPoint-PID");
  // A host ignores this header, and the line then falls through to the EndPoint-ID check, which
  // finds no match.
  if (!value.empty() && self->worker) {
    remote->peerProcessId = atoi(value.c_str());
    return length;
  }
  value = HeaderValue(line, "EndPoint-ID");
  if (value.empty()) return length;
  // Cut to 35 characters, the size HandleDocument and the served side use for ids.
  remote->peerId = value.substr(0, kIdSize - 1);
  // Relies on the EndPoint-PID header coming before EndPoint-ID; a process id that arrives later
  // is never passed to the filter.
  if (remote->peerProcessId > 0 && self->worker && self->filter != nullptr)
    self->filter->TrustPid(remote->peerProcessId);
  TrackEndPoint(self, remote->peerId, true, true);
  // The incoming direction restarts from a clean parser, so no bytes or scanner state from before
  // this answer are carried over.
  JSON_Reset(remote->json);
  remote->received.clear();
  remote->scanned = 0;
  remote->depth = 0;
  remote->inString = remote->escaped = false;
  return length;
}

// The host launches its elevated worker while streams are open: none of their sockets may pass
// to a program it starts.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  // Adding SOCK_CLOEXEC at creation closes the socket in any program this process starts.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Lists this process's open descriptors from /proc/self/fd, leaving out the dot entries and the
// descriptor of the listing itself. An unreadable directory gives an empty set.
std::set<int> OpenDescriptors() {
  std::set<int> descriptors;
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return descriptors;
  int own = dirfd(folder);
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] != '.' && atoi(entry->d_name) != own) descriptors.insert(atoi(entry->d_name));
  }
  closedir(folder);
  return descriptors;
}

// This libcurl makes its multi handle's wake-up socket pair without close-on-exec: whatever the
// call opened gets it.
CURLM* NewMultiHandle() {
  // Marks close-on-exec on every descriptor that appears between the two listings, whatever opened
  // it.
  std::set<int> before = OpenDescriptors();
  CURLM* multi = curl_multi_init();
  for (int descriptor : OpenDescriptors()) {
    if (before.count(descriptor) != 0) continue;
    int flags = fcntl(descriptor, F_GETFD);
    if (flags >= 0) fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
  }
  return multi;
}

// Prepares one streaming GET to the remote's URL. On failure the caller drops the Remote, and its
// destructor frees whatever handles and headers were made.
bool StartTransfer(EndPoint* self, Remote* remote) {
  remote->multi = NewMultiHandle();
  remote->easy = curl_easy_init();
  if (remote->multi == nullptr || remote->easy == nullptr) return false;
  char header[128];
  String_Print(header, sizeof header, "EndPoint-ID: %s", IdOf(self));
  remote->headers = curl_slist_append(remote->headers, header);
  // A remote makes one request only, its first: it tells the peer where to find this side, with
  // a fresh token.
  char url[kNotificationEndPointURLSize];
  // Each call mints and registers one more token for this side's URL. If it does not fit, the
  // request goes out without EndPoint-URL.
  if (ListeningURL(self, true, url, sizeof url)) {
    std::string line = std::string("EndPoint-URL: ") + url;
    remote->headers = curl_slist_append(remote->headers, line.c_str());
    std::fill(line.begin(), line.end(), '\0');
  }
  memset(url, 0, sizeof url);
  CURL* easy = remote->easy;
  curl_easy_setopt(easy, CURLOPT_URL, remote->url.c_str());
  // The empty proxy and NOPROXY "*" keep the loopback request off any proxy from the environment.
  // Only http is allowed, redirects are not followed, and NOSIGNAL stops libcurl from using
  // signals.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, remote->headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, remote);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, remote);
  return curl_multi_add_handle(remote->multi, easy) == CURLM_OK;
}

// Erasing from remotes destroys the Remote. Callers must not touch the pointer afterwards, which
// is why they copy peerId first. The peer's ClientState is erased with it, both directions
// included.
void DestroyRemote(EndPoint* self, Remote* remote) {
  self->print.Log("Removed endpoint (%s)", remote->hostAndPort.c_str());
  if (!remote->peerId.empty()) self->clients.erase(remote->peerId);
  auto found = std::find_if(self->remotes.begin(), self->remotes.end(),
                            [remote](const std::unique_ptr<Remote>& entry) { return entry.get() == remote; });
  if (found != self->remotes.end()) self->remotes.erase(found);
}

// Step through the remotes until one transfer has ended; that remote goes.
void PumpRemotes(EndPoint* self) {
  for (const std::unique_ptr<Remote>& entry : self->remotes) {
    Remote* remote = entry.get();
    int running = 0;
    curl_multi_perform(remote->multi, &running);
    // A transfer that is still running but has had no 200 answer by its deadline is dropped. It
    // was never tracked as up, so nothing is untracked.
    if (running != 0 && !remote->answered && remote->deadline < Now()) {
      // The keep-alive watches only links that are up: a peer that never answers is dropped here.
      self->print.Log("Connection Changed - %s - %s - %s", remote->hostAndPort.c_str(), "Incoming", "Timeout");
      DestroyRemote(self, remote);
      return;
    }
    if (running != 0) continue;
    int left = 0;
    bool done = false;
    // A transfer that stopped running is removed only once libcurl reports it done.
    while (CURLMsg* message = curl_multi_info_read(remote->multi, &left)) {
      if (message->msg == CURLMSG_DONE) {
        done = true;
        break;
      }
    }
    if (!done) continue;
    std::string peerId = remote->peerId;
    TrackEndPoint(self, peerId, true, false);
    DestroyRemote(self, remote);
    return;
  }
}

// Runs every kNotificationEndPointKeepAliveMs while the chain is active. It requeues itself first,
// then drops each remote whose deadline has passed.
bool OnKeepAlive(void* user, const char*, const char*, const char*, void*) {
  auto* self = static_cast<EndPoint*>(user);
  self->keepAliveQueued = false;
  // Once the flag is off or the server has stopped, the chain ends here; TrackEndPoint restarts it
  // on the next direction up.
  if (!self->keepAliveActive || !WebServer_IsRunning(self->server.get())) return true;
  ScheduleKeepAlive(self);
  double now = Now();
  std::vector<Remote*> expired;
  // Expired remotes are collected first, because DestroyRemote changes the vector being walked.
  for (const std::unique_ptr<Remote>& remote : self->remotes) {
    if (remote->deadline < now) expired.push_back(remote.get());
  }
  for (Remote* remote : expired) {
    self->print.Log("Connection Changed - %s - %s - %s", remote->peerId.c_str(), "Incoming", "Timeout");
    std::string peerId = remote->peerId;
    TrackEndPoint(self, peerId, true, false);
    // A stream that has gone quiet is not waited for again: the peer must reconnect with a new URL.
    DestroyRemote(self, remote);
  }
  return true;
}

// Reads one byte at a time, so nothing past the newline is taken from the descriptor. The whole
// line shares one deadline. It fails on a timeout, and on reaching kNotificationEndPointURLSize
// characters with no newline. End of input counts as a line only when some characters were read.
bool ReadLine(int descriptor, int32_t timeoutMs, std::string* line) {
  double deadline = Time_GetCurrent() + timeoutMs / 1000.0;
  while (line->size() < static_cast<size_t>(kNotificationEndPointURLSize)) {
    int32_t wait = static_cast<int32_t>((deadline - Time_GetCurrent()) * 1000.0);
    pollfd entry = {descriptor, POLLIN, 0};
    // The time left is recomputed on each pass, so interrupted polls and slow bytes cannot stretch
    // the overall timeout.
    int ready = poll(&entry, 1, std::max(wait, 0));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char c = 0;
    ssize_t count = read(descriptor, &c, 1);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count <= 0) return !line->empty();
    if (c == '\n') return true;
    line->push_back(c);
  }
  return false;
}

}  // namespace

// ---- Filter ---------------------------------------------------------------------------------

namespace workflow {

namespace {
// The filter's default lookup of the process that owns a loopback socket; SetSocketOwnerFunction
// can replace it.
bool PlatformSocketOwner(uint32_t ip, int32_t port, int32_t* processId) {
  return Platform_GetSocketPID(&ip, static_cast<uint16_t>(port), processId);
}
}  // namespace

NotificationEndPointFilter::NotificationEndPointFilter()
    : core::WebServerFilter(false), socketOwner_(PlatformSocketOwner) {}

NotificationEndPointFilter::~NotificationEndPointFilter() = default;

// Accepts only loopback connections on a port ValidatePort approves. The owning process decides
// the rest: a trusted process is accepted, a new one is undecided for kPendingSeconds, and one
// still pending after that is refused and forgotten.
int32_t NotificationEndPointFilter::ValidateConnection(uint32_t ip, int32_t port, double now) {
  if (!ValidatePort(port, now) || ip != htonl(INADDR_LOOPBACK)) return core::kWebServerFilterRefuse;
  int32_t processId = 0;
  if (!socketOwner_(ip, port, &processId) || processId <= 0) return core::kWebServerFilterRefuse;
  if (trusted_.count(processId) != 0) return core::kWebServerFilterAccept;
  auto pending = pending_.find(processId);
  if (pending != pending_.end()) {
    // Still within its grace period, so it stays undecided, and TrustPid during that time turns it
    // into an accept.
    if (pending->second > now) return core::kWebServerFilterUndecided;
    pending_.erase(pending);
    return core::kWebServerFilterRefuse;
  }
  pending_[processId] = now + kPendingSeconds;
  return core::kWebServerFilterUndecided;
}

// Also clears any pending entry, so the next check of this process accepts it at once.
void NotificationEndPointFilter::TrustPid(int32_t processId) {
  trusted_.insert(processId);
  pending_.erase(processId);
}

void NotificationEndPointFilter::UntrustPid(int32_t processId) { trusted_.erase(processId); }

void NotificationEndPointFilter::SetSocketOwnerFunction(SocketOwnerFunction function) {
  // A null function restores the platform lookup rather than leaving no lookup at all.
  socketOwner_ = function != nullptr ? function : PlatformSocketOwner;
}

}  // namespace workflow

// ---- Public functions -------------------------------------------------------------------------

bool NotificationEndPoint_Create(void** out) {
  // Creates the end point with its web server set up but not started. Start must come before
  // Process or any URL is of use.
  Debug_CheckPointer(out);
  Thread_AssertMainThread();
  *out = nullptr;
  curl_global_init(CURL_GLOBAL_ALL);
  auto* self = new EndPoint();
  Dictionary_Create(&self->tokens);
  // Tokens are mixed-case random text, so lookups must tell case apart.
  Dictionary_SetCaseSensitive(self->tokens, true);
  Platform_IsElevated(&self->elevated);
  // The wfworker switch marks this process as the worker; SetWorker can change that after Create.
  self->worker = CommandLine_IsFieldSet(nullptr, "wfworker");
  self->server = std::make_unique<core::WebServer>(&self->print);
  core::WebServer* server = self->server.get();
  WebServer_SetListenIP(server, htonl(INADDR_LOOPBACK));
  // Port 0 here, and ListeningURL reads back the port actually bound, so the listening URL always
  // names the live port.
  WebServer_SetListenPort(server, 0);
  WebServer_SetPersistentConnections(server, true);
  // Keeps request paths, which hold tokens, and header values out of the server's log.
  WebServer_SetHideRequests(server, true);
  WebServer_SetConnectionOpenCallback(server, self, OnOpen);
  WebServer_SetConnectionRequestHeaderCallback(server, self, OnRequestHeader);
  WebServer_SetConnectionResponseHeaderCallback(server, self, OnResponseHeader);
  WebServer_SetConnectionResponseBodyCallback(server, self, OnResponseBody);
  WebServer_SetConnectionCloseCallback(server, self, OnClose);
  WebServer_SetListenChangedCallback(server, self, OnListenChanged);
  // Observes KeepAlive only for this instance's id, so several end points in one process run
  // separate chains.
  NotificationCenter_AddInstanceObserver(kType, "KeepAlive", IdOf(self), self, OnKeepAlive);
  *out = self;
  return true;
}

// Tears down in order: remotes, peers, the keep-alive observer, then the server. Any connection
// still listed after the stop is freed here, and the callbacks are cleared before the server
// itself goes.
bool NotificationEndPoint_Delete(void** endPoint) {
  Debug_CheckPointer(endPoint);
  Thread_AssertMainThread();
  EndPoint* self = EndPoint_Self(*endPoint);
  while (!self->remotes.empty()) DestroyRemote(self, self->remotes.front().get());
  self->clients.clear();
  NotificationCenter_RemoveInstanceObserver(kType, "KeepAlive", IdOf(self), self, OnKeepAlive);
  // Stopping closes every served connection through the close callback, which frees its struct.
  WebServer_Stop(self->server.get());
  while (!self->connections.empty()) FreeConnection(self, self->connections.front());
  ClearServerCallbacks(self->server.get());
  Dictionary_Release(&self->tokens);
  self->server.reset();
  self->tag = 0;
  delete self;
  *endPoint = nullptr;
  return true;
}

// Runs the server without its own thread, so all of its callbacks run inside Process on the main
// thread. Only a worker gets the process filter.
bool NotificationEndPoint_Start(void* endPoint) {
  Thread_AssertMainThread();
  EndPoint* self = EndPoint_Self(endPoint);
  core::WebServer* server = self->server.get();
  WebServer_SetUseThread(server, false);
  if (self->worker) {
    self->filter = new workflow::NotificationEndPointFilter();
    server->set_filter(self->filter);
  }
  WebServer_Start(server);
  return true;
}

bool NotificationEndPoint_Stop(void* endPoint) {
  WebServer_Stop(EndPoint_Self(endPoint)->server.get());
  return true;
}

// Drives the server's callbacks and then the remote transfers. True while any remote is left to
// pump.
bool NotificationEndPoint_Process(void* endPoint) {
  Thread_AssertMainThread();
  EndPoint* self = EndPoint_Self(endPoint);
  WebServer_Process(self->server.get());
  if (!WebServer_IsRunning(self->server.get())) return true;
  PumpRemotes(self);
  // A stopped server skips the pumping above, and the call then answers true.
  return !self->remotes.empty();
}

bool NotificationEndPoint_IsRunning(void* endPoint) {
  return WebServer_IsRunning(EndPoint_Self(endPoint)->server.get());
}

// Counts only connections whose token was accepted, since only those are added to connections.
bool NotificationEndPoint_IsConnected(void* endPoint) {
  EndPoint* self = EndPoint_Self(endPoint);
  return WebServer_IsRunning(self->server.get()) && !self->connections.empty();
}

bool NotificationEndPoint_GetInstanceId(void* endPoint, char* buffer, int32_t capacity) {
  EndPoint* self = EndPoint_Self(endPoint);
  Debug_CheckPointer(buffer);
  // Copies at most kInstanceIdSize bytes, even when the caller's buffer is larger.
  String_CopyLength(buffer, IdOf(self), std::min(capacity, kInstanceIdSize));
  return true;
}

bool NotificationEndPoint_SetWorker(void* endPoint, bool worker) {
  EndPoint_Self(endPoint)->worker = worker;
  return true;
}

bool NotificationEndPoint_SetElevated(void* endPoint, bool elevated) {
  EndPoint_Self(endPoint)->elevated = elevated;
  return true;
}

// out is emptied first, so a URL that did not fit leaves a short or empty string rather than stale
// text.
bool NotificationEndPoint_GetWebServerURL(void* endPoint, bool newToken, char* out, int32_t size) {
  EndPoint* self = EndPoint_Self(endPoint);
  Debug_CheckPointer(out);
  if (size > 0) out[0] = 0;
  ListeningURL(self, newToken, out, size);
  return true;
}

// Withdraws a token that was handed out but not yet used. It answers true even when the token was
// unknown.
bool NotificationEndPoint_RemoveWebServerURL(void* endPoint, const char* url) {
  EndPoint* self = EndPoint_Self(endPoint);
  Debug_CheckPointer(url);
  if (strrchr(url, '/') == nullptr) return false;
  char token[kNotificationEndPointTokenSize];
  TokenOf(url, token);
  Dictionary_RemoveByKey(self->tokens, token);
  return true;
}

// Starts reading a peer's stream from a loopback end point URL. A second URL on a host and port
// already read is ignored and answered true, so one peer address gets one remote.
bool NotificationEndPoint_AddEndPoint(void* endPoint, const char* url) {
  EndPoint* self = EndPoint_Self(endPoint);
  Debug_CheckPointer(url);
  if (!URL_IsLocalhost(url) || !IsEndPointURL(url)) return false;
  for (const std::unique_ptr<Remote>& remote : self->remotes) {
    if (URL_CompareHosts(remote->url.c_str(), url)) return true;
  }
  auto remote = std::make_unique<Remote>();
  remote->owner = self;
  remote->url = url;
  remote->hostAndPort = HostAndPort(url);
  TokenOf(url, remote->token);
  // The peer enciphers its stream with the token in this URL, so the same text is the decrypt key
  // here.
  CryptSymmetric_SetDecryptKey(remote->cipher, remote->token, static_cast<int32_t>(strlen(remote->token)), nullptr, 0);
  remote->deadline = Now() + kNotificationEndPointDeadline;
  if (!StartTransfer(self, remote.get())) {
    self->print.Log("Unable to add endpoint (%s)", remote->hostAndPort.c_str());
    return false;
  }
  self->print.Log("Added endpoint (%s)", remote->hostAndPort.c_str());
  self->remotes.push_back(std::move(remote));
  return true;
}

// Matches the whole URL without regard to case and removes only the first match. The loop stops
// there because DestroyRemote changes the vector.
bool NotificationEndPoint_RemoveEndPoint(void* endPoint, const char* url) {
  EndPoint* self = EndPoint_Self(endPoint);
  Debug_CheckPointer(url);
  for (const std::unique_ptr<Remote>& remote : self->remotes) {
    if (String_CompareWithoutCase(remote->url.c_str(), url)) {
      DestroyRemote(self, remote.get());
      break;
    }
  }
  return true;
}

bool NotificationEndPoint_HasRemoteEndPoint(void* endPoint) {
  EndPoint* self = EndPoint_Self(endPoint);
  return std::any_of(self->remotes.begin(), self->remotes.end(), [](const std::unique_ptr<Remote>& remote) {
    // Counts only remotes whose URL is not a file URL.
    return !URL_CompareProtocol(remote->url.c_str(), "file");
  });
}

// Does nothing on a host, or before Start has made the filter.
bool NotificationEndPoint_TrustPid(void* endPoint, int32_t processId) {
  EndPoint* self = EndPoint_Self(endPoint);
  if (self->worker && self->filter != nullptr) self->filter->TrustPid(processId);
  return true;
}

bool NotificationEndPoint_TrackEndPoint(void* endPoint, const char* peerId, bool incoming, bool connected) {
  EndPoint* self = EndPoint_Self(endPoint);
  Debug_CheckPointer(peerId);
  TrackEndPoint(self, peerId, incoming, connected);
  return true;
}

// Sends the worker this side's URL with a fresh token, as one newline-ended line on the pipe. If
// the write is short or fails, the token is withdrawn so it cannot be used. The local copies are
// wiped either way.
bool NotificationEndPoint_WriteWebServerURL(void* endPoint, void* pipe, char* url, int32_t size) {
  EndPoint* self = EndPoint_Self(endPoint);
  if (url != nullptr && size > 0) url[0] = 0;
  char line[kNotificationEndPointURLSize + 1];
  if (!ListeningURL(self, true, line, kNotificationEndPointURLSize)) return false;
  std::string text = std::string(line) + "\n";
  int32_t written = 0;
  bool sent = Platform_PipeWrite(pipe, text.data(), static_cast<int32_t>(text.size()), &written) &&
              written == static_cast<int32_t>(text.size());
  if (!sent) {
    NotificationEndPoint_RemoveWebServerURL(self, line);
    self->print.Log("Unable to hand the end point URL to the worker");
  } else if (url != nullptr) {
    String_CopyLength(url, line, size);
  }
  memset(line, 0, sizeof line);
  std::fill(text.begin(), text.end(), '\0');
  return sent;
}

// Reads one line from the descriptor and takes it only when it is an end point URL that fits whole
// into out. On any failure out is left empty.
bool NotificationEndPoint_ReadWebServerURL(int32_t descriptor, int32_t timeoutMs, char* out, int32_t size) {
  Debug_CheckPointer(out);
  if (size > 0) out[0] = 0;
  if (descriptor < 0) return false;
  std::string line;
  bool read = ReadLine(descriptor, timeoutMs, &line);
  bool valid = read && IsEndPointURL(line.c_str()) &&
               String_CopyLength(out, line.c_str(), size) == static_cast<int32_t>(line.size());
  std::fill(line.begin(), line.end(), '\0');
  if (!valid && size > 0) out[0] = 0;
  return valid;
}

// Reads the wfendpoint switch as a descriptor number of at most nine digits, then reads the URL
// from that descriptor. Any other value is wiped, a warning is logged, and the call fails.
bool NotificationEndPoint_ReadSwitchURL(const char* commandLine, int32_t timeoutMs, char* out, int32_t size) {
  Debug_CheckPointer(out);
  if (size > 0) out[0] = 0;
  char value[kNotificationEndPointURLSize] = "";
  CommandLine_GetFieldByName(commandLine, "wfendpoint", value, sizeof value);
  if (value[0] == 0) return false;
  std::string_view text(value);
  bool number = text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!number) {
    // A URL here would have put its token where every local user can read it.
    memset(value, 0, sizeof value);
    Log_Warning("The switch wfendpoint takes a descriptor number only");
    return false;
  }
  return NotificationEndPoint_ReadWebServerURL(atoi(value), timeoutMs, out, size);
}
