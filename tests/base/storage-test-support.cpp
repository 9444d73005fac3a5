// Shared helpers of the storage tests.
#include "tests/base/storage-test-support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "base/metafile.h"
#include "core/eventqueue.h"
#include "core/linux/ioworker.h"
#include "core/notification.h"
#include "core/str.h"
#include "tests/core/test-support.h"

namespace basetest {

namespace {

bool g_startedNotificationCenter = false;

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
  IOWorker_Remove();
  // Whatever the drained steps handed back still runs, so no reference is left behind.
  for (int pass = 0; pass < 100 && !EventQueue_Flush(GlobalEventQueue); pass++) {
  }
  if (g_startedNotificationCenter) {
    NotificationCenter_Remove();
    g_startedNotificationCenter = false;
  }
}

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
  int32_t padCount = static_cast<int32_t>((16 - plain.size() % 16) % 16);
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
  std::string body = BigEndian(iterations, 2) + BigEndian(salt.size(), 2) + salt + BigEndian(16, 2) + iv +
                     BigEndian(32, 2) + chain.substr(0, 32) + BigEndian(6, 1) + "SHA256" +
                     repogen::Digest("SHA256", check) +
                     BigEndian(padCount, 1) + BigEndian(payload.size(), 4) + payload;
  return body + BigEndian(6, 1) + "SHA256" + repogen::Digest("SHA256", body);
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

int LogLines::Count(const std::string& piece) {
  std::lock_guard<std::mutex> hold(lock);
  int count = 0;
  for (const std::string& line : lines) count += line.find(piece) != std::string::npos ? 1 : 0;
  return count;
}

}  // namespace basetest
