// Helpers of the storage copy tests and benchmarks: content with real piece digests, and a storage
// back end held in memory whose failures, held completions and calls the test controls.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/storage.h"

namespace copytest {

// Content laid out as a metafile describes it: files in order, each followed by its padding, the
// last one padded up to a whole piece; SHA1 digests over the padded pieces.
struct Content {
  struct File {
    std::string name;
    std::string data;
    int64_t padding = 0;
  };
  std::vector<File> files;
  int32_t pieceLength = 0;
  int32_t pieceCount = 0;
  std::string stream;
  std::string document;
};

// Files of the given sizes named "f<k>.bin" (patterned bytes, seed varies them); paddings[k], when
// given, follows file k.
Content MakeContent(const std::vector<int64_t>& sizes, int32_t pieceLength, int32_t seed = 1,
                    const std::vector<int64_t>& paddings = {});
// Renames every file (same bytes, same places): a metafile whose pieces have equal digests but lie
// in other files.
Content RenameFiles(const Content& content, const std::string& prefix);
// A metafile loaded from the content's document; released by the caller.
void* LoadMetaFile(const Content& content);

// The state of one memory back end, shared by the engine's threads and the test.
struct MemoryStore {
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::string, std::string> files;     // name → data
  std::set<int32_t> missingPieces;              // gets of these pieces answer 404 until a put
  std::map<int32_t, std::deque<int32_t>> getErrors;  // piece index → errors for its next gets
  std::map<int32_t, std::deque<int32_t>> putErrors;
  std::map<std::string, std::deque<int32_t>> fileCompleteErrors;
  bool holdGets = false;
  bool holdFileCompletes = false;
  std::vector<StorageOperation*> heldGets;
  std::vector<StorageOperation*> heldFileCompletes;
  size_t mostFileCompletesHeld = 0;
  std::map<int32_t, int32_t> gets;  // piece index → gets started (first member of the piece)
  std::map<int32_t, int32_t> puts;
  std::map<int32_t, std::vector<double>> getTimes;
  std::vector<std::string> completedFiles;  // in order of completion (successful ones)
  std::map<std::string, std::vector<double>> fileCompleteTimes;
  int32_t failedCompletes = 0;

  int32_t Gets(int32_t index);
  int32_t Puts(int32_t index);
  int32_t TotalGets();
  int32_t TotalPuts();
  size_t HeldFileCompletes();
  // Completes the oldest held file completion with the error; false when none is held.
  bool ReleaseFileComplete(int32_t error = 0);
  // Completes every held get with success.
  void ReleaseGets();
};

extern const StorageInterface MemoryStorage_INTERFACE;

// A storage over a memory back end (flags pad, events on the main queue); the store it uses.
void* MakeMemoryStorage(MemoryStore** store);
// Puts the content's files (all of them, or only the listed pieces' bytes) into a store.
void FillStore(MemoryStore* store, const Content& content);
void FillStorePieces(MemoryStore* store, const Content& content, const std::set<int32_t>& pieces);

}  // namespace copytest
