// Shared helpers of the storage tests: the running core a storage needs (event queue, IO worker,
// notification center), the shared generator's content trees and metafiles, a recorder of
// completion callbacks, and AES piece containers made in process.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/storagefile.h"
#include "tests/support/repository-generator.h"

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

// Content trees and their metafiles come from the shared repository generator.
using repogen::BuildContent;
using repogen::ContentDocument;
using repogen::ContentFile;
using repogen::FileEntry;
using repogen::PieceBytes;

// A new metafile loaded from the text; null when it does not load (a test failure when expected to).
void* LoadMetaFile(const std::string& text, bool expectLoad = true);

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
