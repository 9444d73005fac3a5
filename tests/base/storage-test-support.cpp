// Shared helpers of the storage tests.
#include "tests/base/storage-test-support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "base/metafile.h"
#include "core/base64.h"
#include "core/eventqueue.h"
#include "core/hash.h"
#include "core/linux/ioworker.h"
#include "core/notification.h"
#include "core/str.h"
#include "tests/core/test-support.h"

namespace basetest {

namespace {

// Set only when this scope created the global notification center, so the destructor removes a
// center it started itself and leaves one that was already running; reset there so a later scope
// can start its own again.
bool g_startedNotificationCenter = false;

// The buffer holds twice the input plus 8 bytes, more than base64's four characters per three
// bytes need, and is then cut to the count Base64_Encode reports as written.
std::string Base64(const std::string& bytes) {
  std::string text(bytes.size() * 2 + 8, '\0');
  int32_t written = 0;
  Base64_Encode(bytes.data(), static_cast<int32_t>(bytes.size()), text.data(), static_cast<int32_t>(text.size()),
                &written);
  text.resize(static_cast<size_t>(written));
  return text;
}

// Returns the raw digest bytes, DigestSize of them; a name Hash_InterfaceFromName does not know
// fails the current test and gives an empty string instead.
std::string Digest(const std::string& algorithm, const std::string& bytes) {
  const HashInterfaceStruct* hashInterface = nullptr;
  EXPECT_TRUE(Hash_InterfaceFromName(algorithm.c_str(), &hashInterface)) << algorithm;
  if (hashInterface == nullptr) return std::string();
  char digest[HASH_MAXSIZE];
  Hash_QuickDigest(hashInterface, bytes.data(), static_cast<int32_t>(bytes.size()), digest, sizeof digest);
  return std::string(digest, static_cast<size_t>(hashInterface->DigestSize));
}

// Escapes only quote and backslash, so a"b becomes "a\"b" within its quotes; every other
// character, control characters included, is copied unchanged.
std::string JsonText(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

// Writes the low size bytes of value, most significant first: 1000 with size 2 gives 0x03 then
// 0xE8, and higher bytes are dropped, so 70000 in two bytes keeps only 0x11 0x70.
std::string BigEndian(uint32_t value, int size) {
  std::string out;
  for (int k = size - 1; k >= 0; --k) out.push_back(static_cast<char>((value >> (8 * k)) & 0xff));
  return out;
}

}  // namespace

StorageTestScope::StorageTestScope() {
  TestCore_Init();
  EventQueue_Init();
  if (GlobalNotificationCenter == nullptr) {
    NotificationCenter_Init();
    g_startedNotificationCenter = true;
  }
  IOWorker_Init();
}

StorageTestScope::~StorageTestScope() {
  // The IO worker stops first; the flush loop then runs at most 100 passes and stops as soon as
  // EventQueue_Flush returns true.
  IOWorker_Remove();
  // Whatever the drained steps handed back still runs, so no reference is left behind.
  for (int pass = 0; pass < 100 && !EventQueue_Flush(GlobalEventQueue); pass++) {
  }
  if (g_startedNotificationCenter) {
    NotificationCenter_Remove();
    g_startedNotificationCenter = false;
  }
}

// Pads the last file so the stream fills whole pieces: files of 112 and 50 bytes with pieceLength
// 64 total 162, 162 % 64 = 34, so the last file gets 30 more padding bytes and the stream is 192
// bytes, three pieces. An empty list adds no padding and gives no pieces. files is taken by value,
// so the caller's padding is untouched.
ContentDocument BuildContent(std::vector<ContentFile> files, int32_t pieceLength, bool hashPadding,
                             const std::string& algorithm, const std::string& id) {
  ContentDocument document;
  document.pieceLength = pieceLength;
  int64_t total = 0;
  for (const ContentFile& file : files) total += static_cast<int64_t>(file.data.size()) + file.padding;
  if (!files.empty() && total % pieceLength != 0) files.back().padding += pieceLength - total % pieceLength;
  std::string entries;
  for (const ContentFile& file : files) {
    if (!entries.empty()) entries += ",";
    entries += "{\"name\":" + JsonText(file.name) + ",\"size\":" + std::to_string(file.data.size());
    if (file.padding > 0) entries += ",\"pad\":" + std::to_string(file.padding);
    if (file.attributes != 0) entries += ",\"attr\":" + std::to_string(file.attributes);
    if (file.mtime != 0) {
      char number[64];
      String_Print(number, sizeof number, "%.6f", file.mtime);
      entries += ",\"mtime\":" + std::string(number);
    }
    if (!file.link.empty()) entries += ",\"link\":" + JsonText(file.link);
    entries += "}";
    document.stream += file.data;
    // stream and padding grow together, one flag per stream byte, true for padding; PieceBytes
    // uses the flags to leave padding out.
    document.padding.insert(document.padding.end(), file.data.size(), false);
    document.stream.append(static_cast<size_t>(file.padding), '\0');
    document.padding.insert(document.padding.end(), static_cast<size_t>(file.padding), true);
  }
  document.pieceCount = static_cast<int32_t>(document.stream.size() / pieceLength);
  std::string digests;
  for (int32_t i = 0; i < document.pieceCount; i++) {
    if (i > 0) digests += ",";
    digests += "\"" + Base64(Digest(algorithm, PieceBytes(document, i, hashPadding))) + "\"";
  }
  // hashPadding is written as the quoted string "true" or "false", not as a JSON boolean.
  document.text = "{\"id\":" + JsonText(id) + ",\"files\":[" + entries + "],\"pieces\":{\"size\":" +
                  std::to_string(pieceLength) + ",\"algorithm\":" + JsonText(algorithm) +
                  ",\"hashPadding\":" + (hashPadding ? "\"true\"" : "\"false\"") + ",\"digests\":[" + digests +
                  "]}}";
  return document;
}

// With padded, the result is the piece's slice of the stream, empty past the end because start is
// clamped to the stream size. Without it, padding bytes are skipped: a 100-byte file padded by 12
// followed by a 50-byte file gives piece 1 as stream bytes 64–99 and 112–127, 52 bytes.
std::string PieceBytes(const ContentDocument& document, int32_t index, bool padded) {
  size_t start = static_cast<size_t>(index) * document.pieceLength;
  if (padded) return document.stream.substr(std::min(start, document.stream.size()), document.pieceLength);
  std::string bytes;
  for (size_t k = start; k < start + document.pieceLength && k < document.stream.size(); k++) {
    if (padded || !document.padding[k]) bytes.push_back(document.stream[k]);
  }
  return bytes;
}

// A failed load reports code and extended only when expectLoad is set; in either case the metafile
// is released before it is returned.
void* LoadMetaFile(const std::string& text, bool expectLoad) {
  void* metafile = nullptr;
  MetaFile_Create(&metafile);
  int32_t code = 0;
  int32_t extended = 0;
  if (!MetaFile_LoadBuffer(metafile, text.data(), static_cast<int32_t>(text.size()), &code, &extended)) {
    if (expectLoad) ADD_FAILURE() << "metafile did not load (" << code << "/" << extended << "): " << text;
    MetaFile_Release(&metafile);
  }
  return metafile;
}

void CompletionRecorder::Callback(void* storage, void* user, void* subject, int32_t error, int32_t detail) {
  (void)storage;
  auto* self = static_cast<CompletionRecorder*>(user);
  std::lock_guard<std::mutex> hold(self->lock_);
  self->records_.push_back({subject, error, detail});
}

// Checks before each pass, so a count already reached returns at once; each pass flushes the
// global queue, processes notifications and sleeps 1 ms, for up to 20000 passes, followed by one
// last check.
bool CompletionRecorder::WaitFor(int32_t count) {
  for (int pass = 0; pass < 20000; pass++) {
    if (Count() >= count) return true;
    EventQueue_Flush(GlobalEventQueue);
    NotificationCenter_Process();
    usleep(1000);
  }
  return Count() >= count;
}

void CompletionRecorder::Settle() {
  for (int pass = 0; pass < 50; pass++) {
    EventQueue_Flush(GlobalEventQueue);
    NotificationCenter_Process();
    usleep(1000);
  }
}

int32_t CompletionRecorder::Count() {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int32_t>(records_.size());
}

std::vector<CompletionRecord> CompletionRecorder::Records() {
  std::lock_guard<std::mutex> hold(lock_);
  return records_;
}

// The salt is fixed, the IV bytes are k*11+3 and the 32-byte check block is k*7+1, so equal inputs
// give equal containers; PBKDF2 over password and salt gives the 32-byte key.
std::string MakeAESContainer(const std::string& password, const std::string& plain, int32_t iterations) {
  std::string salt = "\x10\x20\x30\x40\x50\x60\x70\x80";
  std::string iv(16, '\0');
  for (int k = 0; k < 16; k++) iv[k] = static_cast<char>(k * 11 + 3);
  std::string check(32, '\0');
  for (int k = 0; k < 32; k++) check[k] = static_cast<char>(k * 7 + 1);
  unsigned char key[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                    EVP_sha1(), sizeof key, key);
  // Cipher padding is off, so plain is filled to whole 16-byte blocks: 100 bytes take 12 bytes of
  // 0x55, and 64 bytes take none.
  int32_t padCount = static_cast<int32_t>((16 - plain.size() % 16) % 16);
  // Check block and payload are encrypted as one CBC chain, so the payload's first block chains
  // from the last encrypted check block and not from the IV; the first 32 cipher bytes become the
  // check field and the rest become the payload.
  std::string chainPlain = check + plain + std::string(static_cast<size_t>(padCount), '\x55');
  std::string chain(chainPlain.size(), '\0');
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key, reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_CIPHER_CTX_set_padding(context, 0);
  int written = 0;
  EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(chain.data()), &written,
                    reinterpret_cast<const unsigned char*>(chainPlain.data()), static_cast<int>(chainPlain.size()));
  EVP_CIPHER_CTX_free(context);
  std::string payload = chain.substr(check.size());
  // Fields in order: 2-byte iterations, salt length and salt, IV length and IV, check length and
  // encrypted check, a 1-byte name length with "SHA256" and the SHA256 of the plain check, a
  // 1-byte pad count, and a 4-byte payload length with the payload. Iterations above 65535 lose
  // their high bytes.
  std::string body = BigEndian(iterations, 2) + BigEndian(salt.size(), 2) + salt + BigEndian(16, 2) + iv +
                     BigEndian(32, 2) + chain.substr(0, 32) + BigEndian(6, 1) + "SHA256" + Digest("SHA256", check) +
                     BigEndian(padCount, 1) + BigEndian(payload.size(), 4) + payload;
  return body + BigEndian(6, 1) + "SHA256" + Digest("SHA256", body);
}

bool LogLines::Collect(void* user, const char* format, ...) {
  auto* self = static_cast<LogLines*>(user);
  char line[4096];
  va_list arguments;
  va_start(arguments, format);
  String_VPrint(line, sizeof line, format, arguments);
  va_end(arguments);
  std::lock_guard<std::mutex> hold(self->lock);
  self->lines.emplace_back(line);
  return true;
}

bool LogLines::Contains(const std::string& piece) { return Count(piece) > 0; }

// Counts lines that contain piece, not occurrences: a line holding it twice counts once.
int LogLines::Count(const std::string& piece) {
  std::lock_guard<std::mutex> hold(lock);
  int count = 0;
  for (const std::string& line : lines) count += line.find(piece) != std::string::npos ? 1 : 0;
  return count;
}

}  // namespace basetest
