// Shared helpers of the storage tests: the running core a storage needs (event queue, IO worker,
// notification center), content trees turned into metafiles with real digests, a recorder of
// completion callbacks, and AES piece containers made in process.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/storagefile.h"

namespace basetest {

// Log lines from any thread (a storage's log callback runs on the IO worker's threads too).
struct LogLines {
  std::mutex lock;
  std::vector<std::string> lines;
  static bool Collect(void* user, const char* format, ...);
  bool Contains(const std::string& piece);
  int Count(const std::string& piece);
};

// The services a storage runs on, started for the scope (the IO worker is stopped at its end).
class StorageTestScope {
 public:
  StorageTestScope();
  ~StorageTestScope();
  StorageTestScope(const StorageTestScope&) = delete;
  StorageTestScope& operator=(const StorageTestScope&) = delete;
};

// One entry of a content tree. A link entry has attribute 0x08 and its link text in link.
struct ContentFile {
  std::string name;
  std::string data;
  int64_t padding = 0;
  int32_t attributes = 0;
  double mtime = 0;  // 0: no "mtime"
  std::string link;
};
inline ContentFile FileEntry(std::string name, std::string data, int64_t padding = 0) {
  ContentFile file;
  file.name = std::move(name);
  file.data = std::move(data);
  file.padding = padding;
  return file;
}

// A metafile document over the files, with the digests of their content stream.
struct ContentDocument {
  std::string text;
  std::string stream;         // data and zero padding, in metafile order
  std::vector<bool> padding;  // per stream byte: true for padding
  int32_t pieceLength = 0;
  int32_t pieceCount = 0;
};
// The last entry's padding is raised so that the stream ends on a piece boundary. Digests cover
// the padding when hashPadding is true, else only the data bytes of each piece.
ContentDocument BuildContent(std::vector<ContentFile> files, int32_t pieceLength, bool hashPadding = true,
                             const std::string& algorithm = "SHA1", const std::string& id = "content");
// A new metafile loaded from the text; null when it does not load (a test failure when expected to).
void* LoadMetaFile(const std::string& text, bool expectLoad = true);
// The bytes of piece i as a get hands them back: padded, or the data bytes only.
std::string PieceBytes(const ContentDocument& document, int32_t index, bool padded);

// Records completion callbacks; waits by flushing the calling thread's (global) event queue.
struct CompletionRecord {
  void* subject;
  int32_t error;
  int32_t detail;
};
class CompletionRecorder {
 public:
  static void Callback(void* storage, void* user, void* subject, int32_t error, int32_t detail);
  // Flushes the global queue until count callbacks arrived (bounded: about 20 seconds).
  bool WaitFor(int32_t count);
  // Flushes for a short while so that a callback that should not come has its chance to.
  void Settle();
  int32_t Count();
  std::vector<CompletionRecord> Records();

 private:
  std::mutex lock_;
  std::vector<CompletionRecord> records_;
};

// Directories below a file back end's root resolved by walking their components, as on kernels
// without openat2, for one scope.
class ComponentWalk {
 public:
  explicit ComponentWalk(bool on) { StorageFile_SetComponentWalkForTest(on); }
  ~ComponentWalk() { StorageFile_SetComponentWalkForTest(false); }
  ComponentWalk(const ComponentWalk&) = delete;
  ComponentWalk& operator=(const ComponentWalk&) = delete;
};

// An AES piece container of the plain bytes: PBKDF2-HMAC-SHA1 key, AES-256-CBC over a check
// block and the payload as one chain, SHA256 check and container digests.
std::string MakeAESContainer(const std::string& password, const std::string& plain, int32_t iterations = 1000);

}  // namespace basetest
