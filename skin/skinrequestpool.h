// The in-process transport of skin content: web requests for the content URL (workflow documents,
// a page's script requests) are answered from the skin without a socket, through the content
// handler, in bounded slices of the main thread; any other request goes on to the HTTP pool.
//
// An entry: queued --Process (handler answered)--> streaming --Process (body sent, failed, HEAD,
// or no body)--> emptied; RemoveWebRequest or Stop empty it at any time. Emptied entries are
// dropped at the start of the next pass. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "skin/skinfile.h"
#include "skin/skinhandler.h"

// Work per pass of the pool's event, so that large skin files never hold the main thread long.
constexpr int32_t kSkinRequestPoolRequestsPerPass = 10;
constexpr int32_t kSkinRequestPoolChunkSize = 15360;

namespace skin {

class SkinRequestPool {
 public:
  // The pool, made on first use and kept to process exit.
  static SkinRequestPool& Get();

  // Appends the request (a reference is held while it is queued) and posts the process event.
  bool Add(void* request);
  // Empties the request's entry, deleting its skin file; false when it was not queued.
  bool Delete(void* request);
  // Empties every entry and drops the pending event.
  void Clear();
  // One pass: at most kSkinRequestPoolRequestsPerPass entries, one chunk each.
  void Process();
  void Shutdown();
  static void ProcessEvent(void* instance, void* payload);

  int32_t GetRequestCount() const;

  SkinRequestPool(const SkinRequestPool&) = delete;
  SkinRequestPool& operator=(const SkinRequestPool&) = delete;

 private:
  struct Entry {
    void* request = nullptr;
    SkinFile skinFile = nullptr;
    bool answered = false;
    int64_t sent = 0;
  };

  SkinRequestPool() = default;
  ~SkinRequestPool() = default;
  void Signal();
  void Compact();
  // Empties the entry at index; the request is given back to its owner afterwards.
  void FinishEntry(size_t index);
  void Empty(size_t index);
  bool ProcessEntry(size_t index);

  std::vector<Entry> entries_;
  bool compact_ = false;
  // Entries are emptied, never erased, while a pass runs: owners' callbacks may re-enter.
  bool processing_ = false;
};

}  // namespace skin

// The pool's callbacks to the content handler: the context is the WebRequest.
extern const SkinResponseCallbacks kSkinHandler;

bool SkinRequestPool_QueueWebRequest(void* request);
bool SkinRequestPool_RemoveWebRequest(void* request);
// Serving starts: the asynchronous document fetch runs its requests through the pool.
bool SkinRequestPool_Start();
// Serving ends: the fetch goes back to the HTTP pool and every entry is deleted with its skin file.
bool SkinRequestPool_Stop();
