// Helpers of the piece-storage tests.
#include "tests/base/piecestorage-test-support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/metafile.h"
#include "base/storage.h"
#include "base/storagerequest.h"
#include "core/base64.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/hash.h"
#include "core/linux/asyncfile.h"
#include "core/linux/ioworker.h"
#include "tests/core/test-support.h"

namespace piecetest {

// Sets up the test core, the event queue, the IO worker and the asynchronous file queue, in that
// order; the destructor tears down only the last two.
StorageEnvironment::StorageEnvironment() {
  TestCore_Init();
  EventQueue_Init();
  IOWorker_Init();
  AsyncFile_Init();
}

// Removes the file queue before the IO worker, the reverse of their setup order; the test core and
// event queue stay initialized.
StorageEnvironment::~StorageEnvironment() {
  AsyncFile_Remove();
  IOWorker_Remove();
}

std::string PieceOf(const std::string& content, int32_t index, int32_t pieceLength) {
  // The start offset is computed in size_t so that index times pieceLength cannot overflow
  // int32_t.
  size_t start = static_cast<size_t>(index) * static_cast<size_t>(pieceLength);
  // A start at or past the end gives an empty piece, which resize turns into all zeros. Example:
  // 10 bytes in pieces of 4 gives index 2 = bytes 8..9 plus two zeros, and index 3 = four zeros.
  std::string piece = start < content.size() ? content.substr(start, static_cast<size_t>(pieceLength)) : "";
  piece.resize(static_cast<size_t>(pieceLength), '\0');
  return piece;
}

namespace {

std::string Sha1(const std::string& bytes) {
  const HashInterfaceStruct* sha1 = nullptr;
  // Failures are reported through EXPECT, so the test is marked failed but the helper still
  // returns a value.
  EXPECT_TRUE(Hash_InterfaceFromName("SHA1", &sha1));
  char digest[HASH_MAXSIZE];
  EXPECT_TRUE(Hash_QuickDigest(sha1, bytes.data(), static_cast<int32_t>(bytes.size()), digest, sizeof(digest)));
  // Only the first 20 bytes of the digest buffer are kept, the SHA-1 digest length.
  return std::string(digest, 20);
}

}  // namespace

std::string Sha1Hex(const std::string& bytes) { return TestHex(Sha1(bytes)); }

std::string ContentDocument(const std::string& id, const std::string& content, int32_t pieceLength) {
  // Piece count is the ceiling of size over pieceLength. Example: 10 bytes in pieces of 4 gives 3
  // pieces and 2 padding bytes; empty content gives 0 pieces, padding 0 and an empty digests
  // array.
  int32_t pieces = static_cast<int32_t>((content.size() + pieceLength - 1) / pieceLength);
  int64_t padding = static_cast<int64_t>(pieces) * pieceLength - static_cast<int64_t>(content.size());
  std::string digests;
  for (int32_t i = 0; i < pieces; ++i) {
    // Each digest covers the zero-padded piece, matching the "hashPadding" setting written below.
    std::string digest = Sha1(PieceOf(content, i, pieceLength));
    char text[64] = "";
    int32_t count = 0;
    // A 20-byte digest needs 28 Base64 characters, well inside the 64-byte buffer; count gives the
    // encoded length, so the text need not be terminated.
    Base64_Encode(digest.data(), static_cast<int32_t>(digest.size()), text, sizeof(text), &count);
    digests += std::string(i > 0 ? "," : "") + "\"" + std::string(text, static_cast<size_t>(count)) + "\"";
  }
  return "{\"id\":\"" + id + "\",\"files\":[{\"name\":\"content.bin\",\"size\":" + std::to_string(content.size()) +
         ",\"pad\":" + std::to_string(padding) + "}],\"pieces\":{\"size\":" + std::to_string(pieceLength) +
         ",\"algorithm\":\"SHA1\",\"hashPadding\":\"true\",\"digests\":[" + digests + "]}}";
}

void* LoadMetaFile(const std::string& document) {
  void* metafile = nullptr;
  MetaFile_Create(&metafile);
  int32_t code = 0;
  int32_t extended = 0;
  // On a failed load the handle is released and returned, which the header documents as null; code
  // and extended are discarded.
  if (!MetaFile_LoadBuffer(metafile, document.data(), static_cast<int32_t>(document.size()), &code, &extended))
    MetaFile_Release(&metafile);
  return metafile;
}

void* MakeStorage(const std::string& type, const std::string& path, const std::string& flags,
                  const std::string& pieceFormat) {
  core::ScopedDictionary appConfig;
  core::ScopedDictionary storageConfig;
  // Application defaults; the storage's own "pieceFormat" below overrides the format only when the
  // argument is non-empty.
  Dictionary_SetStringByPath(appConfig.get(), "storage.pieceFormat", "{targetInfoHash}/{targetDigest}.tarnpiece");
  Dictionary_SetBooleanByPath(appConfig.get(), "storage.systemBuffer", true);
  Dictionary_SetStringByKey(storageConfig.get(), "type", type.c_str());
  Dictionary_SetStringByKey(storageConfig.get(), "path", path.c_str());
  Dictionary_SetStringByKey(storageConfig.get(), "flags", flags.c_str());
  if (!pieceFormat.empty()) Dictionary_SetStringByKey(storageConfig.get(), "pieceFormat", pieceFormat.c_str());
  void* storage = nullptr;
  Storage_Create(&storage);
  // Both dictionaries are freed by their scoped owners when the function returns, after
  // Storage_Configure has read them.
  if (!Storage_Configure(storage, appConfig.get(), storageConfig.get(), nullptr)) Storage_Release(&storage);
  return storage;
}

void* MakeRequest(void* metafile, int32_t index) {
  void* request = nullptr;
  StorageRequest_Create(&request);
  StorageRequest_SetMetaFileHandle(request, metafile);
  EXPECT_TRUE(StorageRequest_IndexAdd(request, index));
  StorageRequest_SetIndexStart(request, index);
  // The buffer is allocated last, after the metafile, index and start index are set.
  EXPECT_TRUE(StorageRequest_Alloc(request));
  return request;
}

void FillRequest(void* request, const std::string& bytes) {
  uint8_t* pointer = nullptr;
  StorageRequest_GetPointerAt(request, 0, &pointer);
  // No length check: the caller must pass no more bytes than the allocated buffer holds.
  std::memcpy(pointer, bytes.data(), bytes.size());
  StorageRequest_ReleasePointer(request, &pointer);
  StorageRequest_SetContentLength(request, static_cast<int32_t>(bytes.size()));
}

std::string RequestBytes(void* request, int32_t length) {
  uint8_t* pointer = nullptr;
  StorageRequest_GetPointerAt(request, 0, &pointer);
  // Copies length bytes from offset 0; length must not exceed the buffer size.
  std::string bytes(reinterpret_cast<const char*>(pointer), static_cast<size_t>(length));
  StorageRequest_ReleasePointer(request, &pointer);
  return bytes;
}

void RecordCompletion(void*, void* user, void* subject, int32_t error, int32_t detail) {
  auto* completion = static_cast<Completion*>(user);
  // The call count lets a test see a completion delivered more than once; done is the flag WaitFor
  // polls.
  completion->calls++;
  completion->done = true;
  completion->error = error;
  completion->detail = detail;
  completion->subject = subject;
}

bool WaitFor(const Completion& completion) {
  // At most 4000 rounds with a 2 ms sleep each, about 8 seconds plus flush time. The callback runs
  // inside the flush on this thread, so done is read without locking.
  for (int round = 0; round < 4000 && !completion.done; ++round) {
    EventQueue_Flush(nullptr);
    if (!completion.done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return completion.done;
}

Completion GetPiece(void* storage, void* request, void* cache) {
  Completion completion;
  // The local completion is the callback's user pointer; after a timeout the returned copy has
  // done false and error -1.
  Storage_Get(storage, request, cache, &completion, RecordCompletion);
  EXPECT_TRUE(WaitFor(completion));
  return completion;
}

Completion PutPiece(void* storage, void* request) {
  Completion completion;
  Storage_Put(storage, request, &completion, RecordCompletion);
  EXPECT_TRUE(WaitFor(completion));
  return completion;
}

Completion ExistsPiece(void* storage, void* request) {
  Completion completion;
  Storage_Exists(storage, request, &completion, RecordCompletion);
  EXPECT_TRUE(WaitFor(completion));
  return completion;
}

Completion ErasePiece(void* storage, void* metafile, int32_t index) {
  Completion completion;
  // Erase is addressed by metafile and index rather than by a request.
  Storage_Erase(storage, metafile, index, &completion, RecordCompletion);
  EXPECT_TRUE(WaitFor(completion));
  return completion;
}

}  // namespace piecetest
