// A whole copy between real back ends: a content generated here, served as piece files by the
// loopback piece server through the HTTP-piece storage, copied into a temporary folder through the
// file storage; the folder then matches the content's tree byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/metafile.h"
#include "base/storage.h"
#include "base/storagecopy.h"
#include "base/storagerequest.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/thread.h"
#include "tests/base/storagehttp-test-support.h"

namespace {

// Pieces of 16384 bytes, so the files below span several pieces and some pieces hold parts of
// several files.
constexpr int32_t kPieceLength = 16384;

// Data totals 102352 bytes; the 100 bytes after dir/b.bin bring it to 102452. d.bin's padding of
// 114688 - 102452 = 12236 makes the stream exactly 7 × 16384. The empty file tests a file with no
// bytes.
basetest::HttpContent MakeContent() {
  return basetest::HttpContent(kPieceLength,
                               {{"a.bin", webtest::PatternBytes(50000)},
                                {"empty.txt", ""},
                                {"dir/b.bin", webtest::PatternBytes(3000, 7)},
                                {"dir/sub/c.bin", webtest::PatternBytes(kPieceLength * 3, 11)},
                                {"d.bin", webtest::PatternBytes(200, 13)}},
                               // d.bin's padding closes the last piece (7 pieces in all).
                               {0, 0, 100, 0, 7 * kPieceLength - 102452});
}

// Builds the application settings and a "file" configuration rooted at the path. When configuring
// fails, the storage is released through its handle.
void* OpenFileStorage(const std::string& path) {
  core::ScopedDictionary app;
  core::ScopedDictionary config;
  Dictionary_SetStringByPath(app.get(), "storage.partialExtension", ".tarnpartial");
  Dictionary_SetStringByPath(app.get(), "storage.lockDirectory", "");
  Dictionary_SetBooleanByPath(app.get(), "storage.systemBuffer", true);
  Dictionary_SetBooleanByPath(app.get(), "storage.skipTimestamp", false);
  Dictionary_SetBooleanByPath(app.get(), "storage.skipAttributes", false);
  Dictionary_SetBooleanByPath(app.get(), "storage.selfUpdate", false);
  Dictionary_SetStringByKey(config.get(), "type", "file");
  Dictionary_SetStringByKey(config.get(), "path", path.c_str());
  void* storage = nullptr;
  Storage_Create(&storage);
  int32_t flags = 0;
  if (!Storage_Configure(storage, app.get(), config.get(), &flags)) Storage_Release(&storage);
  return storage;
}

// The copy's owner: a pool of requests that the acquire callback hands out and the release
// callback takes back, the source storage, and a count of failures other than expected destination
// misses.
struct Owner {
  std::vector<void*> pool;
  void* source = nullptr;
  int32_t errors = 0;
};

TEST(StorageCopyEndToEnd, HttpPiecesIntoAFolderMatchTheSourceTree) {
  basetest::HttpStorageFloor floor;
  TestTempDir root;
  TestTempDir dest;
  basetest::HttpContent content = MakeContent();
  content.WriteTree(root.File("tree"));
  content.WritePieces(root.File("pieces"));
  basetest::PieceServer server(root.path());
  // The piece server runs on python3; the test cannot go on without it.
  ASSERT_TRUE(server.ok()) << "python3 is needed";

  void* metafile = basetest::LoadMetaFile(content.MetaFileText());
  ASSERT_NE(metafile, nullptr);
  Owner owner;
  owner.source = basetest::MakeStorage(
      {{"type", "httpPiece"}, {"flags", "pad"}, {"baseUrl", server.Url("plain", "pieces/")}, {"source", ""}});
  ASSERT_NE(owner.source, nullptr);
  void* target = OpenFileStorage(dest.path());
  ASSERT_NE(target, nullptr);
  Storage_SetEventQueueHandle(target, nullptr);
  for (int32_t k = 0; k < 4; ++k) {
    owner.pool.push_back(nullptr);
    StorageRequest_Create(&owner.pool.back());
  }

  void* copy = nullptr;
  StorageCopy_Create(&copy);
  // When all four requests are out, the copy gets none until one is given back.
  StorageCopy_SetRequestAcquireCallback(copy, &owner, [](void*, void* user, void** request) {
    auto* self = static_cast<Owner*>(user);
    if (self->pool.empty()) return false;
    *request = self->pool.back();
    self->pool.pop_back();
    return true;
  });
  StorageCopy_SetRequestReleaseCallback(copy, &owner, [](void*, void* user, void** request) {
    static_cast<Owner*>(user)->pool.push_back(*request);
    *request = nullptr;
  });
  StorageCopy_SetSourceCallback(copy, &owner,
                                [](void*, void* user, void** storage) { *storage = static_cast<Owner*>(user)->source; });
  // A piece the folder does not hold yet is fetched; any other failure fails the test.
  StorageCopy_SetErrorCallback(copy, &owner,
                               [](void*, void* user, void*, int32_t source, int32_t, int32_t, int32_t type,
                                  int32_t, int32_t, double*) {
                                 // A failed get from the destination means the folder lacks the
                                 // piece, so the copy goes on to fetch it.
                                 if (source == kStorageCopyErrorSourceDest && type == kStorageCopyRequestTypeGet)
                                   return static_cast<int32_t>(kStorageErrorResponseIgnore);
                                 ++static_cast<Owner*>(user)->errors;
                                 // Any other failure is counted and retried; the wait below stops
                                 // once more than 20 have been counted.
                                 return static_cast<int32_t>(kStorageErrorResponseRetry);
                               });
  StorageCopy_SetDestHandle(copy, target);
  StorageCopy_SetSourceMetaFileHandle(copy, metafile);
  StorageCopy_SetRequests(copy, 4);
  StorageCopy_Configure(copy);
  StorageCopy_Start(copy);
  // Each poll drives the copy one step and ends it on completion or on too many failures.
  EXPECT_TRUE(basetest::FlushUntil([&] {
    StorageCopy_Process(copy);
    return StorageCopy_IsComplete(copy) || owner.errors > 20;
  }, 60000));
  EXPECT_EQ(owner.errors, 0);
  int32_t written = 0;
  StorageCopy_GetPiecesWritten(copy, &written);
  EXPECT_EQ(written, content.PieceCount());

  // diff -r returns 0 only when the folder matches the tree written from the content.
  EXPECT_EQ(TestRunProgram({"diff", "-r", root.File("tree"), dest.path()}), 0);

  StorageCopy_Shutdown(copy);
  StorageCopy_Reset(copy);
  StorageCopy_Release(&copy);
  Storage_Shutdown(owner.source);
  Storage_Shutdown(target);
  // A condition that never holds makes FlushUntil run its whole bound, so late hand-backs of the
  // storages reach the queue before they are released.
  basetest::FlushUntil([] { return false; }, 200);
  Storage_Release(&owner.source);
  Storage_Release(&target);
  for (void* request : owner.pool) StorageRequest_Release(&request);
  MetaFile_Release(&metafile);
}

}  // namespace
