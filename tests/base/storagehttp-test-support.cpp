// Contents, the piece server and storage runs for the HTTP storage tests.
#include "tests/base/storagehttp-test-support.h"

#include <chrono>
#include <cstdarg>
#include <filesystem>

#include "base/metafile.h"
#include "base/storage.h"
#include "base/storagerequest.h"
#include "core/base64.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/hash.h"
#include "core/str.h"
#include "core/thread.h"
#include "web/proxy-resolver.h"
#include "web/webrequestpool.h"

namespace basetest {

namespace {

// How long the constructor waits for the server's first line; when no "PORT " line arrives in that
// time, port_ stays 0 and ok() is false.
constexpr int kServerStartMs = 15000;
// Handed to the script as the text after --lifetime, which is why it is kept as a string.
constexpr char kServerLifetime[] = "300";

// Gives the raw digest bytes, SHA1_INTERFACE.DigestSize of them, not text; DigestHex and Base64Of
// turn them into hexadecimal or base64.
std::string Sha1(const std::string& bytes) {
  char digest[HASH_MAXSIZE];
  Hash_QuickDigest(&SHA1_INTERFACE, bytes.data(), static_cast<int32_t>(bytes.size()), digest, sizeof digest);
  return std::string(digest, SHA1_INTERFACE.DigestSize);
}

std::string Base64Of(const std::string& bytes) {
  // Base64 needs 4 characters per 3 bytes, so twice the input plus 8 leaves room: a 20-byte digest
  // needs 28 characters and gets 48. The string is cut to count, so no terminator is relied on.
  std::vector<char> text(bytes.size() * 2 + 8);
  int32_t count = 0;
  Base64_Encode(bytes.data(), static_cast<int32_t>(bytes.size()), text.data(), static_cast<int32_t>(text.size()),
                &count);
  return std::string(text.data(), count);
}

// tests/base/servers beside the web tests' servers folder.
std::string ServerScript() {
  // If the web servers folder is .../tests/web/servers, the two parent_path calls reach .../tests,
  // and the script is .../tests/base/servers/piece_server.py.
  return (std::filesystem::path(TARNWELL_WEB_SERVERS_DIR).parent_path().parent_path() / "base" / "servers" /
          "piece_server.py")
      .string();
}

// The log callback MakeStorage installs; user is the caller's vector of lines, and each formatted
// message is appended as one entry.
bool KeepLogLine(void* user, const char* format, ...) {
  char line[2048];
  va_list arguments;
  va_start(arguments, format);
  String_VPrint(line, sizeof line, format, arguments);
  va_end(arguments);
  static_cast<std::vector<std::string>*>(user)->push_back(line);
  return true;
}

// Counts every call, so tests can check that a get completes exactly once, and keeps only the last
// error and detail.
void RecordCompletion(void*, void* user, void*, int32_t error, int32_t detail) {
  auto* completion = static_cast<Completion*>(user);
  completion->calls++;
  completion->error = error;
  completion->detail = detail;
}

}  // namespace

HttpContent::HttpContent(int32_t length, std::vector<std::pair<std::string, std::string>> contentFiles,
                         std::vector<int32_t> contentPaddings)
    : pieceLength(length), files(std::move(contentFiles)), paddings(std::move(contentPaddings)) {
  // Missing paddings become 0 and extra ones are dropped, so paddings[k] below is in range for
  // every file.
  paddings.resize(files.size(), 0);
  // For example, files of 10 and 0 bytes with paddings 6 and 16 give a 32-byte stream.
  for (size_t k = 0; k < files.size(); ++k) stream += files[k].second + std::string(paddings[k], '\0');
}

int32_t HttpContent::PieceCount() const {
  // Rounds up: a 600-byte stream in pieces of 100 gives 6, and a 599-byte one also gives 6; an
  // empty stream gives 0. pieceLength must be positive.
  return static_cast<int32_t>((stream.size() + static_cast<size_t>(pieceLength) - 1) /
                              static_cast<size_t>(pieceLength));
}

std::string HttpContent::Piece(int32_t index) const {
  // substr cuts the last piece short: in a 250-byte stream with pieces of 100, piece 2 is 50
  // bytes. A start past the stream's end throws std::out_of_range.
  return stream.substr(static_cast<size_t>(index) * static_cast<size_t>(pieceLength), static_cast<size_t>(pieceLength));
}

std::string HttpContent::DigestHex(int32_t index) const {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Two digits per byte, high nibble first, so a 20-byte SHA1 gives 40 characters, the piece file
  // names WritePieces uses.
  for (unsigned char c : Sha1(Piece(index))) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

std::string HttpContent::MetaFileText() const {
  // The id and the file names go in as given, so they must need no JSON escaping.
  std::string text = "{\"id\":\"" + id + "\",\"files\":[";
  for (size_t k = 0; k < files.size(); ++k) {
    text += (k > 0 ? "," : "");
    text += "{\"name\":\"" + files[k].first + "\",\"size\":" + std::to_string(files[k].second.size());
    // A "pad" entry appears only for files with padding above zero.
    text += (paddings[k] > 0 ? ",\"pad\":" + std::to_string(paddings[k]) : std::string()) + "}";
  }
  // The digests are taken over the padded stream, the same bytes Piece returns.
  text += "],\"pieces\":{\"size\":" + std::to_string(pieceLength) + ",\"algorithm\":\"SHA1\",\"digests\":[";
  for (int32_t index = 0; index < PieceCount(); ++index) {
    text += (index > 0 ? ",\"" : "\"") + Base64Of(Sha1(Piece(index))) + "\"";
  }
  return text + "]}}";
}

void HttpContent::WriteTree(const std::string& folder) const {
  for (const auto& file : files) {
    // Names may hold folders, as "w dir/w.bin" does, so the parent directories are made first.
    std::filesystem::path path = std::filesystem::path(folder) / file.first;
    std::filesystem::create_directories(path.parent_path());
    webtest::WriteFileBytes(path.string(), file.second);
  }
}

void HttpContent::WritePieces(const std::string& folder) const {
  // Pieces with identical bytes share one file name, which is simply written again with the same
  // bytes.
  std::filesystem::create_directories(std::filesystem::path(folder) / id);
  for (int32_t index = 0; index < PieceCount(); ++index) {
    webtest::WriteFileBytes(folder + "/" + id + "/" + DigestHex(index) + ".tarnpiece", Piece(index));
  }
}

PieceServer::PieceServer(const std::string& root) {
  // Debian's interpreter (python3 of scripts/install-deps.sh), not whatever shim leads the PATH.
  program_ = std::make_unique<TestProgram>(
      std::vector<std::string>{"/usr/bin/python3", ServerScript(), "--root", root, "--lifetime", kServerLifetime});
  std::string line;
  // The server announces its port as its first line, "PORT 8080" giving 8080.
  if (program_->ReadLine(&line, kServerStartMs) && line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
}

std::string PieceServer::Url(const std::string& mode, const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + mode + "/" + path;
}

bool PieceServer::WaitFor(const std::string& prefix, int timeoutMs, std::string* found) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string line;
  while (std::chrono::steady_clock::now() < deadline) {
    // The 50 ms read keeps the deadline checked often; a read can run about that much past it.
    if (!program_->ReadLine(&line, 50)) continue;
    // Every line read is kept, matching or not, so Requests still reports request lines WaitFor
    // went past.
    seen_.push_back(line);
    if (line.rfind(prefix, 0) == 0) {
      if (found != nullptr) *found = line;
      return true;
    }
  }
  return false;
}

std::vector<std::string> PieceServer::Requests() {
  std::string line;
  while (program_->ReadLine(&line, 200)) seen_.push_back(line);
  std::vector<std::string> requests;
  for (const std::string& entry : seen_) {
    // seen_ holds everything since the server started, so the list includes the requests of
    // earlier steps on the same server.
    if (entry.rfind("REQ ", 0) == 0) requests.push_back(entry);
  }
  return requests;
}

HttpStorageFloor::HttpStorageFloor() {
  // The queue is set up before the worker; the destructor removes them in the reverse order.
  EventQueue_Init();
  worker_ = std::make_unique<webtest::IOWorkerScope>();
  // Whatever the machine's proxy settings, requests go direct.
  ProxyResolver_SetFixedList("direct://");
}

HttpStorageFloor::~HttpStorageFloor() {
  // Hand-backs queued by the last steps run before the queues go.
  for (int k = 0; k < 20; ++k) {
    // About 20 rounds of 5 ms each, so callbacks posted by the last steps still run.
    EventQueue_Flush(nullptr);
    Thread_Wait(5);
  }
  worker_.reset();
  WebPool_Remove();
  EventQueue_Remove();
  // Null ends the fixed direct list set in the constructor.
  ProxyResolver_SetFixedList(nullptr);
}

void* MakeStorage(const ConfigKeys& keys, std::vector<std::string>* logLines) {
  core::ScopedDictionary app;
  core::ScopedDictionary config;
  // This has the same <id>/<digest>.tarnpiece shape that WritePieces writes.
  Dictionary_SetStringByPath(app.get(), "storage.pieceFormat", "{targetInfoHash}/{targetDigest}.tarnpiece");
  Dictionary_SetStringByPath(app.get(), "storage.deltaFormat", "{sourceInfoHash}/{targetDigest}.tarndelta");
  for (const auto& [key, value] : keys) Dictionary_SetStringByKey(config.get(), key.c_str(), value.c_str());
  void* storage = nullptr;
  Storage_Create(&storage);
  // The log callback is set before Configure, so configuration errors are captured too.
  if (logLines != nullptr) Storage_SetLogCallback(storage, logLines, KeepLogLine);
  int32_t flags = 0;
  // A failed configuration releases the storage.
  if (!Storage_Configure(storage, app.get(), config.get(), &flags)) Storage_Release(&storage);
  return storage;
}

void* MakeRequest(void* metafile, const std::vector<int32_t>& pieces) {
  void* request = nullptr;
  StorageRequest_Create(&request);
  StorageRequest_SetMetaFileHandle(request, metafile);
  bool built = true;
  // The add is called before the && so that every index is tried, even after one fails.
  for (int32_t index : pieces) built = StorageRequest_IndexAdd(request, index) && built;
  // The buffer is allocated only when every index was added.
  if (!built || !StorageRequest_Alloc(request)) StorageRequest_Release(&request);
  return request;
}

bool FlushUntil(const std::function<bool()>& done, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // done() is checked before the deadline, so a condition that holds wins even when the time is
  // up. Callbacks run on this thread during the flush.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    EventQueue_Flush(nullptr);
    Thread_Wait(2);
  }
  return true;
}

bool StartGet(void* storage, void* request, Completion* completion, void* offsetCache) {
  return Storage_Get(storage, request, offsetCache, completion, RecordCompletion);
}

bool RunGet(void* storage, void* request, Completion* completion) {
  // Comparing against the count from before lets one Completion be reused across several gets.
  int before = completion->calls;
  StartGet(storage, request, completion);
  return FlushUntil([&] { return completion->calls > before; });
}

std::string RequestBytes(void* request, int32_t length) {
  uint8_t* pointer = nullptr;
  StorageRequest_GetPointerAt(request, 0, &pointer);
  // Copies length bytes as they are, so the caller must not ask for more than the buffer holds.
  std::string bytes(reinterpret_cast<const char*>(pointer), static_cast<size_t>(length));
  StorageRequest_ReleasePointer(request, &pointer);
  return bytes;
}

}  // namespace basetest
