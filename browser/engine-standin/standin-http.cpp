// The stand-in engine's network: plain HTTP/1.1 to the loopback address only (tests run their
// servers there), one connection per request, the body handed on piece by piece as it arrives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "browser/engine-standin/standin-internal.h"

namespace standin {
namespace {

// Performs a single loopback HTTP/1.1 exchange for a caller: ParseLoopbackUrl validates the URL
// and yields the port, Host value and request path, and Connection opens a blocking socket with
// send and receive timeouts. LoopbackHttp then writes the whole request and buffers input until
// the blank line that ends the head. ParseHead turns the head into an HttpHead, which goes to
// onHead before any body bytes go to onData. The body is framed by chunked decoding, by
// Content-Length, or by the server closing the connection, and every failure is reported through
// *error.
constexpr int kReceiveTimeoutSeconds = 15;
constexpr size_t kHeadLimit = 65536;

struct LoopbackTarget {
  std::string hostHeader;
  std::string path;
  int port = 80;
};

bool ParseLoopbackUrl(const std::string& url, LoopbackTarget* target) {
  if (Lower(url.substr(0, 7)) != "http://") return false;
  // The authority ends at the first '/', '?' or '#' after the scheme, or at the end of the string.
  size_t hostEnd = url.find_first_of("/?#", 7);
  std::string authority = url.substr(7, hostEnd == std::string::npos ? std::string::npos : hostEnd - 7);
  if (authority.find('@') != std::string::npos) return false;
  std::string host = authority;
  size_t colon = authority.rfind(':');
  if (colon != std::string::npos) {
    host = authority.substr(0, colon);
    std::string digits = authority.substr(colon + 1);
    // Allowing at most five digits keeps atoi from overflowing before the range check below.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    target->port = std::atoi(digits.c_str());
    if (target->port <= 0 || target->port > 65535) return false;
  }
  host = Lower(host);
  if (host != "127.0.0.1" && host != "localhost") return false;
  target->hostHeader = authority;
  target->path = hostEnd == std::string::npos ? "/" : url.substr(hostEnd);
  if (target->path[0] != '/') target->path = "/" + target->path;
  size_t fragment = target->path.find('#');
  if (fragment != std::string::npos) target->path.resize(fragment);
  return true;
}

class Connection {
 public:
  // On a socket or connect failure socket_ is left at -1, so callers must check ok() before
  // sending.
  explicit Connection(int port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) return;
    timeval timeout{kReceiveTimeoutSeconds, 0};
    // Both timeouts bound how long a blocking send or recv can wait for a stalled test server.
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(socket_);
      socket_ = -1;
    }
  }
  ~Connection() {
    if (socket_ >= 0) ::close(socket_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return socket_ >= 0; }
  bool SendAll(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE, and
      // the loop resends whatever a partial send left over.
      ssize_t count = ::send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (count <= 0) return false;
      sent += static_cast<size_t>(count);
    }
    return true;
  }
  // Bytes appended to buffer; 0 at the end of the stream, below 0 on an error.
  ssize_t Receive(std::string* buffer) {
    char piece[16384];
    ssize_t count = ::recv(socket_, piece, sizeof piece, 0);
    if (count > 0) buffer->append(piece, static_cast<size_t>(count));
    return count;
  }

 private:
  int socket_ = -1;
};

// Reads the status code from the text after the first space of the status line and keeps only the
// header lines that contain a colon, with leading blanks removed from each value.
bool ParseHead(const std::string& head, HttpHead* parsed) {
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  size_t space = statusLine.find(' ');
  if (statusLine.rfind("HTTP/", 0) != 0 || space == std::string::npos) return false;
  parsed->status = std::atoi(statusLine.c_str() + space + 1);
  size_t start = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (start < head.size()) {
    size_t end = head.find("\r\n", start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t valueStart = line.find_first_not_of(" \t", colon + 1);
      std::string value = valueStart == std::string::npos ? "" : line.substr(valueStart);
      parsed->headers.emplace_back(line.substr(0, colon), value);
    }
    if (end == std::string::npos) break;
    start = end + 2;
  }
  bool found = false;
  std::string type = FindHeader(parsed->headers, "Content-Type", &found);
  // The MIME type is the Content-Type value before any ';', with trailing spaces trimmed, so
  // "text/html ; charset=utf-8" becomes "text/html".
  parsed->mimeType = type.substr(0, type.find(';'));
  while (!parsed->mimeType.empty() && parsed->mimeType.back() == ' ') parsed->mimeType.pop_back();
  return parsed->status > 0;
}

// Takes the complete chunks off the front of pending into out; true once the last chunk came.
bool DecodeChunks(std::string* pending, std::string* out, bool* malformed) {
  for (;;) {
    size_t lineEnd = pending->find("\r\n");
    if (lineEnd == std::string::npos) return false;
    char* end = nullptr;
    unsigned long size = std::strtoul(pending->c_str(), &end, 16);
    if (end == pending->c_str()) {
      *malformed = true;
      return false;
    }
    // The zero-size chunk and anything after it stay in pending, because the caller stops reading
    // at that point.
    if (size == 0) return true;
    // A chunk is consumed only once its data and trailing CRLF are all buffered; for example
    // "5\r\nhello\r\n0\r\n\r\n" needs 1+2+5+2 = 10 bytes, appends "hello", and then the zero-size
    // line returns true.
    if (pending->size() < lineEnd + 2 + size + 2) return false;
    out->append(*pending, lineEnd + 2, size);
    pending->erase(0, lineEnd + 2 + size + 2);
  }
}

}  // namespace

bool IsLoopbackHttpUrl(const std::string& url) {
  LoopbackTarget target;
  return ParseLoopbackUrl(url, &target);
}

bool LoopbackHttp(const std::string& url, const std::string& method, const HeaderList& headers,
                  const std::string& body, const std::function<void(const HttpHead&)>& onHead,
                  const std::function<bool(const char*, size_t)>& onData, int* error) {
  *error = ERR_NONE;
  LoopbackTarget target;
  if (!ParseLoopbackUrl(url, &target)) {
    *error = ERR_UNKNOWN_URL_SCHEME;
    return false;
  }
  Connection connection(target.port);
  if (!connection.ok()) {
    *error = ERR_CONNECTION_REFUSED;
    return false;
  }
  std::string verb = method.empty() ? "GET" : method;
  std::string request = verb + " " + target.path + " HTTP/1.1\r\nHost: " + target.hostHeader + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) {
    std::string lower = Lower(name);
    // These three headers are always written by this function, so the caller's copies are dropped
    // to avoid duplicates.
    if (lower == "host" || lower == "connection" || lower == "content-length") continue;
    request += name + ": " + value + "\r\n";
  }
  // POST and PUT send "Content-Length: 0" even when the body is empty.
  if (!body.empty() || verb == "POST" || verb == "PUT") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  if (!connection.SendAll(request)) {
    *error = ERR_FAILED;
    return false;
  }
  std::string received;
  size_t headEnd = std::string::npos;
  while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
    // The head fails if more than kHeadLimit bytes arrive without a blank line, or if the stream
    // ends or errors first.
    if (received.size() > kHeadLimit || connection.Receive(&received) <= 0) {
      *error = ERR_FAILED;
      return false;
    }
  }
  HttpHead head;
  if (!ParseHead(received.substr(0, headEnd), &head)) {
    *error = ERR_FAILED;
    return false;
  }
  onHead(head);
  // Any body bytes that arrived with the head stay in received and are handled on the first pass
  // of the loop.
  received.erase(0, headEnd + 4);
  bool found = false;
  bool chunked = Lower(FindHeader(head.headers, "Transfer-Encoding", &found)).find("chunked") != std::string::npos;
  std::string lengthText = FindHeader(head.headers, "Content-Length", &found);
  // A remaining value of -1 means the body runs until the server closes the connection.
  int64_t remaining = found && !chunked ? std::atoll(lengthText.c_str()) : -1;
  if (Lower(verb) == "head" || head.status == 204 || head.status == 304) remaining = 0;
  for (;;) {
    std::string ready;
    bool last = false, malformed = false;
    if (chunked) {
      last = DecodeChunks(&received, &ready, &malformed);
    } else {
      ready.swap(received);
      // Bytes past the declared length are discarded; for example, with Content-Length 10 and 4
      // bytes buffered, 4 are delivered and remaining becomes 6.
      if (remaining >= 0 && static_cast<int64_t>(ready.size()) > remaining) ready.resize(static_cast<size_t>(remaining));
      if (remaining >= 0) remaining -= static_cast<int64_t>(ready.size());
      last = remaining == 0;
    }
    if (malformed) {
      *error = ERR_FAILED;
      return false;
    }
    // A false return from onData stops the transfer and reports ERR_ABORTED.
    if (!ready.empty() && !onData(ready.data(), ready.size())) {
      *error = ERR_ABORTED;
      return false;
    }
    if (last) return true;
    ssize_t count = connection.Receive(&received);
    if (count == 0) {
      // Closing before the final chunk or before the declared length counts as a failure, and
      // closing with no length set completes the body.
      if (chunked || remaining > 0) *error = ERR_FAILED;
      return !chunked && remaining <= 0;
    }
    if (count < 0) {
      *error = ERR_FAILED;
      return false;
    }
  }
}

}  // namespace standin
