// Helpers of the piece-storage tests: content cut into pieces with its metafile, storages made from
// settings, and completions waited for on the main event queue.
#pragma once

#include <cstdint>
#include <string>

namespace piecetest {

// The IO worker and the asynchronous file queue for one test suite.
class StorageEnvironment {
 public:
  StorageEnvironment();
  ~StorageEnvironment();
  StorageEnvironment(const StorageEnvironment&) = delete;
  StorageEnvironment& operator=(const StorageEnvironment&) = delete;
};

// Piece i of content in pieces of pieceLength bytes, the last one padded with zeros.
std::string PieceOf(const std::string& content, int32_t index, int32_t pieceLength);
// SHA-1 of the bytes as lower-case hexadecimal text (the piece file names of the default format).
std::string Sha1Hex(const std::string& bytes);
// A metafile document: one file "content.bin" holding content, padded to whole pieces, SHA-1
// digests (covering the padding).
std::string ContentDocument(const std::string& id, const std::string& content, int32_t pieceLength);
// The metafile of a document, loaded in memory (null when the load fails); released by the caller.
void* LoadMetaFile(const std::string& document);

// A storage configured from its settings and "storage.pieceFormat"/"storage.systemBuffer"
// application defaults; null when configuration fails. Released by the caller.
void* MakeStorage(const std::string& type, const std::string& path, const std::string& flags,
                  const std::string& pieceFormat = "");

// A request of the metafile holding the given piece, buffer allocated; released by the caller.
void* MakeRequest(void* metafile, int32_t index);
// Copies bytes to the request's buffer and sets its content length.
void FillRequest(void* request, const std::string& bytes);
// The first length bytes of the request buffer.
std::string RequestBytes(void* request, int32_t length);

// The outcome of one storage request.
struct Completion {
  bool done = false;
  int32_t calls = 0;
  int32_t error = -1;
  int32_t detail = -1;
  void* subject = nullptr;
};
void RecordCompletion(void* storage, void* user, void* subject, int32_t error, int32_t detail);
// Flushes the main event queue until the completion arrived (bounded); false when it did not.
bool WaitFor(const Completion& completion);

// Synchronous forms of the storage requests: the completion once it arrived.
Completion GetPiece(void* storage, void* request, void* cache = nullptr);
Completion PutPiece(void* storage, void* request);
Completion ExistsPiece(void* storage, void* request);
Completion ErasePiece(void* storage, void* metafile, int32_t index);

}  // namespace piecetest
