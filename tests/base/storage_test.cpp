// The storage engine over a fake back end: configuration and flags, chains and their single
// hand-back, errors skipping to the hand-back, shutdown, verification, the password prompt, dumps
// and the names of pieces and deltas.
#include "base/storage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/filelist.h"
#include "base/metafile.h"
#include "base/piecelist.h"
#include "base/storagerequest.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/linux/ioworker.h"
#include "core/notification.h"
#include "core/str.h"
#include "tests/base/storage-test-support.h"
#include "tests/core/test-support.h"

namespace {

using basetest::CompletionRecorder;
using basetest::ContentDocument;

// ---- The fake back end ----

// How the fake answers; one test at a time sets it.
struct FakeBehaviour {
  const ContentDocument* content = nullptr;  // Get copies member bytes from its stream
  std::string blob;                          // when set, Get puts it at offset 0 as the whole contents
  int32_t getError = 0;                      // Get completes with this error (detail 5) instead
  bool shortRead = false;                    // Get fills bytes but adds no content length
  bool corrupt = false;                      // Get flips a byte
  bool later = false;                        // complete from another thread
  bool hold = false;                         // keep Get and Exists operations until Shutdown
  // Exists completes with this error and detail 0; zero completes it with success.
  int32_t existsError = 0;
  std::function<void()> beforeGet;           // runs in every Get before it completes
};

// Shared by the test thread, the back-end calls and the threads Finish starts: lock guards held
// and threads, and the counters are atomic so that tests can read them without the lock.
struct FakeState {
  FakeBehaviour behaviour;
  std::mutex lock;
  std::vector<StorageOperation*> held;
  std::vector<std::thread> threads;
  std::atomic<int32_t> existsCalls{0};
  std::atomic<int32_t> getCalls{0};
  std::atomic<int32_t> putCalls{0};
  std::atomic<int32_t> shutdownCalls{0};
  std::atomic<int32_t> liveBackEnds{0};
};
// Created in SetUp and deleted in TearDown; every fake function dereferences it, so the fake works
// only between those two calls.
FakeState* g_fake = nullptr;

// FakeSelf checks every handle against this tag through Class_CheckTagAs.
constexpr ClassTag kFakeTag = 0x5A4B3C2D;
struct FakeBackEnd {
  ClassHeader header;
};

FakeBackEnd* FakeSelf(void* handle) { return Class_CheckTagAs<FakeBackEnd>(handle, kFakeTag, __FILE__, __LINE__); }

// Destroy callback of the class; liveBackEnds counts creations minus destructions, and TearDown
// expects it to be back at zero.
bool FakeDelete(void** handle) {
  Class_Destroy(FakeSelf(*handle));
  *handle = nullptr;
  g_fake->liveBackEnds--;
  return true;
}
bool FakeCreate(void** handle) {
  *handle = Class_Create(FakeBackEnd, kFakeTag, FakeDelete, kClassCreatePlain);
  g_fake->liveBackEnds++;
  return true;
}
void* FakeAddRef(void* handle) { return Class_AddRef(FakeSelf(handle)); }
int32_t FakeRelease(void** handle) { return Class_Release(handle); }
bool FakeSetLogCallback(void*, void*, ClassPrintLogCallback) { return true; }
// The only configuration is the identifier "fake:/", which the password prompt reports as its
// host.
bool FakeConfigure(void*, void* storage, void*, void*, int32_t*) { return Storage_SetIdentifier(storage, "fake:/"); }
// Takes the held operations out under the lock and completes them after releasing it, each with a
// storage error and detail 1, so that completions leading to more fake calls find the lock free.
bool FakeShutdown(void*, void*) {
  g_fake->shutdownCalls++;
  std::vector<StorageOperation*> held;
  {
    std::lock_guard<std::mutex> hold(g_fake->lock);
    held.swap(g_fake->held);
  }
  for (StorageOperation* operation : held) Storage_OperationComplete(operation, kStorageErrorStorage, 1);
  return true;
}
bool FakeDump(void*, void*, void* dictionary) { return Dictionary_SetStringByKey(dictionary, "fake", "yes"); }
bool FakeProcess(void*, void*) { return true; }

// Without later, the completion runs inside the back-end call. With later, a new thread completes
// the operation after a pause of (address mod 7) × 100 µs, between 0 and 600 µs, so completions
// may come in an order other than their start. The thread is kept for JoinFakeThreads.
void Finish(StorageOperation* operation, int32_t error, int32_t detail) {
  if (!g_fake->behaviour.later) {
    Storage_OperationComplete(operation, error, detail);
    return;
  }
  std::lock_guard<std::mutex> hold(g_fake->lock);
  g_fake->threads.emplace_back([operation, error, detail] {
    usleep(static_cast<useconds_t>(reinterpret_cast<uintptr_t>(operation) % 7) * 100);
    Storage_OperationComplete(operation, error, detail);
  });
}

// Keeps the operation for the test (or Shutdown) to complete; false when not asked to.
bool Hold(StorageOperation* operation) {
  if (!g_fake->behaviour.hold) return false;
  std::lock_guard<std::mutex> hold(g_fake->lock);
  g_fake->held.push_back(operation);
  return true;
}

bool FakeExists(void*, StorageOperation* operation) {
  g_fake->existsCalls++;
  if (Hold(operation)) return true;
  Finish(operation, g_fake->behaviour.existsError, 0);
  return true;
}

// With a blob, only the member accepted by StorageRequest_MemberIsIndexFirst gets it, written at
// request offset 0 with the blob's size as the content length; other members get nothing.
// Otherwise the member's length bytes are copied from its stream offset to its buffer offset, and
// the content length grows by length plus the member's padding.
void FillMember(void* request, void* member) {
  const FakeBehaviour& behaviour = g_fake->behaviour;
  uint8_t* bytes = nullptr;
  if (!behaviour.blob.empty()) {
    if (!StorageRequest_MemberIsIndexFirst(request, member)) return;
    StorageRequest_GetPointerAt(request, 0, &bytes);
    memcpy(bytes, behaviour.blob.data(), behaviour.blob.size());
    StorageRequest_ReleasePointer(request, &bytes);
    StorageRequest_SetContentLength(request, static_cast<int32_t>(behaviour.blob.size()));
    return;
  }
  int32_t length = StorageRequest_MemberGetLength(request, member);
  int64_t offset = StorageRequest_MemberGetOffset(request, member);
  StorageRequest_GetPointerAt(request, StorageRequest_MemberGetBufferOffset(request, member), &bytes);
  memcpy(bytes, behaviour.content->stream.data() + offset, static_cast<size_t>(length));
  // Flipping the low bit of the first byte changes the piece's digest, which the hash-failure case
  // relies on.
  if (behaviour.corrupt && length > 0) bytes[0] ^= 0x01;
  StorageRequest_ReleasePointer(request, &bytes);
  if (!behaviour.shortRead)
    StorageRequest_AddContentLength(request, length + StorageRequest_MemberGetPadding(request, member));
}

// Argument 1 is the request and argument 2 is the member; beforeGet runs after the member is
// filled and before it completes, on whichever thread called Get.
bool FakeGet(void*, StorageOperation* operation) {
  g_fake->getCalls++;
  if (Hold(operation)) return true;
  if (g_fake->behaviour.getError != 0) {
    Finish(operation, g_fake->behaviour.getError, 5);
    return true;
  }
  FillMember(Storage_OperationGetArgument1(operation), reinterpret_cast<void*>(Storage_OperationGetArgument2(operation)));
  if (g_fake->behaviour.beforeGet) g_fake->behaviour.beforeGet();
  Finish(operation, 0, 0);
  return true;
}

// Writes nothing and succeeds, counting one call per member.
bool FakePut(void*, StorageOperation* operation) {
  g_fake->putCalls++;
  Finish(operation, 0, 0);
  return true;
}
bool FakeUnsupported(void*, StorageOperation* operation) {
  Finish(operation, kStorageErrorNotSupported, 0);
  return true;
}

// "StorageFake" is not a name Storage_NameFromInterface knows, so both it and the dump report
// "unknown"; SetActive is left null.
const StorageInterface kFakeInterface = {
    .Name = "StorageFake",
    .Create = FakeCreate,
    .AddRef = FakeAddRef,
    .Release = FakeRelease,
    .SetLogCallback = FakeSetLogCallback,
    .Configure = FakeConfigure,
    .Shutdown = FakeShutdown,
    .SetActive = nullptr,
    .Dump = FakeDump,
    .Process = FakeProcess,
    .Exists = FakeExists,
    .Get = FakeGet,
    .Put = FakePut,
    .Erase = FakeUnsupported,
    .FileErase = FakeUnsupported,
    .FileComplete = FakeUnsupported,
};

using LineCollector = basetest::LogLines;

// Records the password prompts the engine sends out.
struct PromptRecorder {
  // Each prompt appends one entry to senders, filters, hosts and passwords, so index k in each of
  // them belongs to prompt k.
  std::mutex lock;
  std::vector<std::string> senders;
  std::vector<std::string> filters, hosts, passwords;
  // A key missing from info leaves an empty string, because text is reset before each read.
  static bool OnRequest(void* user, const char*, const char*, const char* sender, void* info) {
    auto* self = static_cast<PromptRecorder*>(user);
    std::lock_guard<std::mutex> hold(self->lock);
    self->senders.emplace_back(sender);
    char text[512] = "";
    Dictionary_GetStringByKey(info, "filter", text, sizeof text);
    self->filters.emplace_back(text);
    text[0] = 0;
    Dictionary_GetStringByKey(info, "host", text, sizeof text);
    self->hosts.emplace_back(text);
    text[0] = 0;
    Dictionary_GetStringByKey(info, "password", text, sizeof text);
    self->passwords.emplace_back(text);
    return true;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(lock);
    return senders.size();
  }
  std::string Sender(size_t k) {
    std::lock_guard<std::mutex> hold(lock);
    return senders[k];
  }
};

// Replies with the prompt's sender; the cancel key is set only for a cancel, and password only
// when one is given.
void Answer(const std::string& sender, bool cancel, const char* password) {
  void* info = nullptr;
  Dictionary_Create(&info);
  if (cancel) Dictionary_SetBooleanByKey(info, "cancel", true);
  if (password != nullptr) Dictionary_SetStringByKey(info, "password", password);
  NotificationCenter_Fire("Challenge", "Response", sender.c_str(), info);
  Dictionary_Release(&info);
}

class StorageTest : public ::testing::Test {
 protected:
  // g_fake exists before the storage, so any fake call finds it; the storage's log goes to log_.
  void SetUp() override {
    g_fake = new FakeState();
    ASSERT_TRUE(Storage_Create(&storage_));
    Storage_SetLogCallback(storage_, &log_, LineCollector::Collect);
  }
  void TearDown() override {
    // Fake threads are joined before anything is released, so no late completion touches a
    // released storage or request. The scope goes after the storage, requests and metafile, and
    // only then must every back end be gone.
    JoinFakeThreads();
    if (storage_ != nullptr) Storage_Release(&storage_);
    for (void*& request : requests_) StorageRequest_Release(&request);
    if (metafile_ != nullptr) MetaFile_Release(&metafile_);
    scope_.reset();
    EXPECT_EQ(g_fake->liveBackEnds.load(), 0);
    delete g_fake;
    g_fake = nullptr;
  }
  // Loops because joining a thread can let a chain go on into another Finish, which starts a new
  // thread.
  void JoinFakeThreads() {
    for (;;) {
      std::vector<std::thread> threads;
      {
        std::lock_guard<std::mutex> hold(g_fake->lock);
        threads.swap(g_fake->threads);
      }
      if (threads.empty()) return;
      for (std::thread& thread : threads) thread.join();
    }
  }

  // A fake storage over content of three files in four pieces of 64 bytes.
  void UseFake(int32_t flags = kStorageFlagPad, bool hashPadding = true) {
    // Sets the interface and flags directly and calls the fake's Configure for its identifier, not
    // Storage_Configure. The files hold 100, 50 and 70 bytes, and BuildContent pads the last so
    // that the stream fills four 64-byte pieces.
    Storage_SetInterface(storage_, &kFakeInterface);
    Storage_SetFlags(storage_, flags);
    void* config = nullptr;
    Dictionary_Create(&config);
    kFakeInterface.Configure(Storage_GetInterfaceHandle(storage_), storage_, nullptr, config, nullptr);
    Dictionary_Release(&config);
    content_ = basetest::BuildContent({basetest::FileEntry("a.bin", Pattern(100, 1), 12),
                                       basetest::FileEntry("b.bin", Pattern(50, 2)),
                                       basetest::FileEntry("c/d.bin", Pattern(70, 3))},
                                      64, hashPadding);
    metafile_ = basetest::LoadMetaFile(content_.text);
    ASSERT_NE(metafile_, nullptr);
    g_fake->behaviour.content = &content_;
  }

  // Kept in requests_ so that TearDown releases it.
  void* Request(std::vector<int32_t> pieces) {
    void* request = nullptr;
    StorageRequest_Create(&request);
    StorageRequest_SetMetaFileHandle(request, metafile_);
    for (int32_t index : pieces) EXPECT_TRUE(StorageRequest_IndexAdd(request, index));
    EXPECT_TRUE(StorageRequest_Alloc(request));
    requests_.push_back(request);
    return request;
  }

  // Reads from buffer offset 0 as many bytes as the content length says, so any padding counted
  // into that length is included.
  std::string Contents(void* request) {
    uint8_t* bytes = nullptr;
    StorageRequest_GetPointerAt(request, 0, &bytes);
    std::string text(reinterpret_cast<char*>(bytes), static_cast<size_t>(StorageRequest_GetContentLength(request)));
    StorageRequest_ReleasePointer(request, &bytes);
    return text;
  }

  // Seed 1 starts 34, 47, 60 and seed 2 starts 63, 76, 89; at each index the bytes of different
  // seeds differ by a multiple of 29, so the files do not share content.
  static std::string Pattern(size_t count, int seed) {
    std::string bytes(count, '\0');
    for (size_t k = 0; k < count; ++k) bytes[k] = static_cast<char>((k * 13 + seed * 29 + 5) & 0xff);
    return bytes;
  }

  std::unique_ptr<basetest::StorageTestScope> scope_ = std::make_unique<basetest::StorageTestScope>();
  void* storage_ = nullptr;
  void* metafile_ = nullptr;
  std::vector<void*> requests_;
  ContentDocument content_;
  LineCollector log_;
  CompletionRecorder recorder_;
};

// ---- Configuration ----

enum class FlagsValue { None, Text, Integer, Float, Boolean };
struct ConfigureCase {
  const char* label;
  const char* type;
  FlagsValue kind;
  const char* text;
  double number;
  int32_t flags;  // -1: configuration fails on the flags
  const StorageInterface* table;
};

// Expected flags are what Storage_Configure makes of the words or the number; types file and http
// end at 1 whatever flags are given.
const ConfigureCase kConfigureCases[] = {
    {"words in any case, blanks and an unknown word", "filePiece", FlagsValue::Text, "PAD, vcdiff,zzz", 0, 5,
     &StorageFilePiece_INTERFACE},
    {"all four words", "httpPiece", FlagsValue::Text, "gzip,aes256 , pad,VCDIFF", 0, 15, &StorageHTTPPiece_INTERFACE},
    {"an integer", "filePiece", FlagsValue::Integer, nullptr, 12, 12, &StorageFilePiece_INTERFACE},
    {"a float", "filePiece", FlagsValue::Float, nullptr, 9.0, 9, &StorageFilePiece_INTERFACE},
    {"no flags", "filePiece", FlagsValue::None, nullptr, 0, 0, &StorageFilePiece_INTERFACE},
    {"file in capitals always has flags 1", "FILE", FlagsValue::Text, "gzip,aes256", 0, 1, &StorageFile_INTERFACE},
    {"http always has flags 1", "Http", FlagsValue::Integer, nullptr, 14, 1, &StorageHTTP_INTERFACE},
    {"an unknown type is httpPiece", "zzz", FlagsValue::Integer, nullptr, 4, 4, &StorageHTTPPiece_INTERFACE},
    {"a Boolean fails", "filePiece", FlagsValue::Boolean, nullptr, 0, -1, nullptr},
};

TEST_F(StorageTest, ConfigurationReadsTypeAndFlags) {
  for (const ConfigureCase& c : kConfigureCases) {
    SCOPED_TRACE(c.label);
    void* storage = nullptr;
    // A fresh storage and log for each case, so that one case's lines and interface never reach
    // the next.
    Storage_Create(&storage);
    LineCollector lines;
    Storage_SetLogCallback(storage, &lines, LineCollector::Collect);
    void* config = nullptr;
    Dictionary_Create(&config);
    Dictionary_SetStringByKey(config, "type", c.type);
    if (c.kind == FlagsValue::Text) Dictionary_SetStringByKey(config, "flags", c.text);
    if (c.kind == FlagsValue::Integer) Dictionary_SetInt64ByKey(config, "flags", static_cast<int64_t>(c.number));
    if (c.kind == FlagsValue::Float) Dictionary_SetFloat64ByKey(config, "flags", c.number);
    if (c.kind == FlagsValue::Boolean) Dictionary_SetBooleanByKey(config, "flags", true);
    void* app = nullptr;
    Dictionary_Create(&app);
    bool configured = Storage_Configure(storage, app, config, nullptr);
    if (c.flags < 0) {
      EXPECT_FALSE(configured);
      // A failed configuration leaves the storage without an interface.
      EXPECT_TRUE(lines.Contains("Configuration dictionary invalid flag type (2)"));
      EXPECT_FALSE(Storage_HasInterface(storage));
    } else {
      EXPECT_EQ(Storage_GetFlags(storage), c.flags);
      EXPECT_EQ(Storage_GetInterface(storage), c.table);
    }
    Dictionary_Release(&app);
    Dictionary_Release(&config);
    Storage_Release(&storage);
  }
}

TEST_F(StorageTest, MissingTypeIsLogged) {
  void* config = nullptr;
  Dictionary_Create(&config);
  EXPECT_FALSE(Storage_Configure(storage_, nullptr, config, nullptr));
  EXPECT_TRUE(log_.Contains("Configuration dictionary missing type"));
  Dictionary_Release(&config);
}

TEST_F(StorageTest, InterfaceNames) {
  struct NameCase {
    const char* type;
    const char* name;
  };
  // An empty type, like an unknown one in the configuration cases, maps to httpPiece.
  const NameCase cases[] = {{"file", "file"}, {"FilePiece", "filePiece"}, {"HTTP", "http"},
                            {"httppiece", "httpPiece"}, {"", "httpPiece"}};
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_STREQ(Storage_NameFromInterface(Storage_InterfaceFromName(c.type)), c.name);
  }
  EXPECT_STREQ(Storage_NameFromInterface(nullptr), "none");
  EXPECT_STREQ(Storage_NameFromInterface(&kFakeInterface), "unknown");
}

// ---- Chains ----

TEST_F(StorageTest, GetHandsBackOncePaddedAndVerified) {
  UseFake();
  // Both completion modes run on the same storage, each with its own recorder and request.
  for (bool later : {false, true}) {
    SCOPED_TRACE(later ? "completed later from another thread" : "completed at once");
    g_fake->behaviour.later = later;
    CompletionRecorder recorder;
    void* request = Request({0, 1});
    ASSERT_TRUE(Storage_Get(storage_, request, nullptr, &recorder, CompletionRecorder::Callback));
    ASSERT_TRUE(recorder.WaitFor(1));
    // Fake threads are joined before Settle, so any completion still on its way has run before the
    // count is checked.
    JoinFakeThreads();
    recorder.Settle();  // nothing more may arrive
    ASSERT_EQ(recorder.Count(), 1);
    EXPECT_EQ(recorder.Records()[0].error, 0);
    EXPECT_EQ(recorder.Records()[0].subject, request);
    // Pieces 0 and 1 are stream bytes 0 to 127.
    EXPECT_EQ(Contents(request), content_.stream.substr(0, 128));
    EXPECT_EQ(Storage_GetPendingRequests(storage_), 0);
    EXPECT_EQ(Storage_GetErrorCount(storage_), 0);
  }
}

// Work that keeps the IO worker's threads busy until released (or for five seconds at most).
struct BusyWork {
  IOWorkerOperation worker{};
  std::atomic<bool>* release = nullptr;
  std::atomic<int32_t>* finished = nullptr;
  static void Run(void*, IOWorkerOperation* operation) {
    auto* self = reinterpret_cast<BusyWork*>(operation);
    for (int pass = 0; pass < 5000 && !self->release->load(); ++pass) usleep(1000);
    self->finished->fetch_add(1);
  }
};

// A step that completes at once hands its chain on to the next step without queueing it behind
// other work: the get runs to its verified end while every other IO-worker thread is busy and
// more work waits in the queue.
TEST_F(StorageTest, ChainGoesOnWhileOtherWorkWaits) {
  UseFake();
  constexpr int32_t kBusy = 16;  // as many as the IO worker has threads at most
  std::atomic<bool> release{false};
  std::atomic<int32_t> finished{0};
  std::vector<BusyWork> busy(kBusy);
  std::atomic<bool> posted{false};
  // exchange lets only the first member's Get post the busy work, and it posts it once.
  g_fake->behaviour.beforeGet = [&] {
    if (posted.exchange(true)) return;
    for (BusyWork& work : busy) {
      work.worker.Function = BusyWork::Run;
      work.release = &release;
      work.finished = &finished;
      IOWorker_Post(nullptr, nullptr, &work.worker);
    }
  };
  CompletionRecorder recorder;
  void* request = Request({0, 1, 2});
  ASSERT_TRUE(Storage_Get(storage_, request, nullptr, &recorder, CompletionRecorder::Callback));
  // Flushes for up to about two seconds waiting for the hand-back, without processing
  // notifications.
  for (int pass = 0; pass < 2000 && recorder.Count() == 0; ++pass) {
    EventQueue_Flush(GlobalEventQueue);
    usleep(1000);
  }
  // Read before the busy work is released: true only if the chain ended while none of that work
  // had finished.
  bool endedWhileBusy = recorder.Count() == 1 && finished.load() == 0;
  release = true;
  // All busy work must finish before the test returns, since the BusyWork objects live in this
  // function.
  for (int pass = 0; pass < 10000 && finished.load() < kBusy; ++pass) usleep(1000);
  ASSERT_EQ(finished.load(), kBusy);
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_TRUE(endedWhileBusy);
  EXPECT_EQ(recorder.Records()[0].error, 0);
  EXPECT_EQ(Contents(request), content_.stream.substr(0, 192));
  int32_t members = 0;
  void* member = nullptr;
  for (bool more = StorageRequest_MemberGetFirst(request, &member); more;
       more = StorageRequest_MemberGetNext(request, member, &member)) {
    ++members;
  }
  // Pieces 0 to 2 cross file boundaries, so the request has several members and the fake sees one
  // Get for each of them.
  EXPECT_GT(members, 1);
  EXPECT_EQ(g_fake->getCalls.load(), members);
}

TEST_F(StorageTest, UnpaddedDigestsAreCheckedWithoutPadding) {
  // With hashPadding false, digests cover the piece bytes without padding, and the content handed
  // back is expected to equal that unpadded piece.
  UseFake(kStorageFlagPad, false);
  void* request = Request({1});
  Storage_Get(storage_, request, nullptr, &recorder_, CompletionRecorder::Callback);
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.Records()[0].error, 0);
  EXPECT_EQ(Contents(request), basetest::PieceBytes(content_, 1, false));
}

struct FailureCase {
  const char* label;
  FakeBehaviour behaviour;
  int32_t error;
  int32_t detail;
  const char* line;
};

TEST_F(StorageTest, FailuresReachTheHandBackOnce) {
  UseFake();
  FailureCase cases[] = {
      {"a back-end error skips to the hand-back", {}, kStorageErrorOS, 5, nullptr},
      {"a wrong byte fails the digest", {}, kStorageErrorHashFailure, 0, nullptr},
      {"too few bytes fail the digest", {}, kStorageErrorHashFailure, 0, "Not enough bytes to calculate digest (0)"},
  };
  // Each case changes one field of an otherwise default behaviour.
  cases[0].behaviour.getError = kStorageErrorOS;
  cases[1].behaviour.corrupt = true;
  cases[2].behaviour.shortRead = true;
  int32_t errors = 0;
  for (FailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    // content is set for each case because assigning behaviour replaces the whole struct.
    c.behaviour.content = &content_;
    g_fake->behaviour = c.behaviour;
    g_fake->getCalls = 0;
    CompletionRecorder recorder;
    void* request = Request({0});
    LineCollector requestLines;
    StorageRequest_SetLogCallback(request, &requestLines, LineCollector::Collect);
    Storage_Get(storage_, request, nullptr, &recorder, CompletionRecorder::Callback);
    ASSERT_TRUE(recorder.WaitFor(1));
    recorder.Settle();
    ASSERT_EQ(recorder.Count(), 1);
    EXPECT_EQ(recorder.Records()[0].error, c.error);
    EXPECT_EQ(recorder.Records()[0].detail, c.detail);
    if (c.line != nullptr) {
      EXPECT_TRUE(requestLines.Contains(c.line));
    }
    // storage_ is shared by the cases, so its error count grows by one with each case.
    EXPECT_EQ(Storage_GetErrorCount(storage_), ++errors);
  }
  // A failing first member skips the remaining back-end steps of the chain.
  g_fake->behaviour = FakeBehaviour();
  g_fake->behaviour.existsError = kStorageErrorNotFound;
  void* request = Request({0, 1});
  Storage_Exists(storage_, request, &recorder_, CompletionRecorder::Callback);
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.Records()[0].error, kStorageErrorNotFound);
  // A single Exists call: the chain ended at the first member's failure.
  EXPECT_EQ(g_fake->existsCalls.load(), 1);
}

TEST_F(StorageTest, SubjectsOfTheOtherRequests) {
  UseFake();
  // The first file's member is the subject of FileErase and FileComplete.
  void* fileList = MetaFile_GetFileListHandle(metafile_);
  void* member = nullptr;
  ASSERT_TRUE(FileList_MemberGetFirst(fileList, &member));
  void* request = Request({2});
  Storage_Put(storage_, request, &recorder_, CompletionRecorder::Callback);
  // Erase goes by piece index, and its hand-back carries no subject.
  Storage_Erase(storage_, metafile_, 2, &recorder_, CompletionRecorder::Callback);
  Storage_FileErase(storage_, fileList, member, &recorder_, CompletionRecorder::Callback);
  Storage_FileComplete(storage_, fileList, member, &recorder_, CompletionRecorder::Callback);
  ASSERT_TRUE(recorder_.WaitFor(4));
  std::vector<basetest::CompletionRecord> records = recorder_.Records();
  int32_t put = 0, unsupportedWithMember = 0, unsupportedWithout = 0;
  for (const basetest::CompletionRecord& record : records) {
    if (record.subject == request && record.error == 0) put++;
    if (record.subject == member && record.error == kStorageErrorNotSupported) unsupportedWithMember++;
    if (record.subject == nullptr && record.error == kStorageErrorNotSupported) unsupportedWithout++;
  }
  EXPECT_EQ(put, 1);
  EXPECT_EQ(unsupportedWithMember, 2);
  EXPECT_EQ(unsupportedWithout, 1);
  EXPECT_EQ(g_fake->putCalls.load(), 2);  // one per member of piece 2 (end of b.bin, start of c/d.bin)
}

TEST_F(StorageTest, PlainDataCannotBePutIntoACompressedOrEncryptedStorage) {
  UseFake(kStorageFlagPad | kStorageFlagGZip);
  void* request = Request({0});
  Storage_Put(storage_, request, &recorder_, CompletionRecorder::Callback);
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.Records()[0].error, kStorageErrorCompression);
  // The same request is put again with AES256 in place of gzip and fails with a storage error;
  // neither put reaches the back end.
  Storage_SetFlags(storage_, kStorageFlagPad | kStorageFlagAES256);
  Storage_Put(storage_, request, &recorder_, CompletionRecorder::Callback);
  ASSERT_TRUE(recorder_.WaitFor(2));
  EXPECT_EQ(recorder_.Records()[1].error, kStorageErrorStorage);
  EXPECT_EQ(g_fake->putCalls.load(), 0);
}

TEST_F(StorageTest, DeltaWithoutSourceCallbackIs501) {
  UseFake(kStorageFlagPad | kStorageFlagVCDiff);
  void* request = Request({0});
  void* delta = nullptr;
  StorageRequest_Create(&delta);
  StorageRequest_SetMetaFileHandle(delta, metafile_);
  StorageRequest_SetDeltaRequestHandle(request, delta);
  // The blob becomes the whole content of the request's first member; with the VCDiff flag and a
  // delta request set, and nothing passed as Storage_Get's third argument, the get ends as not
  // supported.
  g_fake->behaviour.blob = std::string("\xd6\xc3\xc4\x00", 4) + std::string(8, '\0');
  Storage_Get(storage_, request, nullptr, &recorder_, CompletionRecorder::Callback);
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.Records()[0].error, kStorageErrorNotSupported);
}

TEST_F(StorageTest, ShutdownCompletesOpenChainsWith989Detail1Once) {
  UseFake();
  // Every Get is held, so the first chain stays open until Shutdown completes it.
  g_fake->behaviour.hold = true;
  void* held = Request({0});
  Storage_Get(storage_, held, nullptr, &recorder_, CompletionRecorder::Callback);
  // Waits up to about two seconds for the held Get to reach the fake.
  for (int pass = 0; pass < 2000 && g_fake->getCalls.load() == 0; pass++) usleep(1000);
  ASSERT_EQ(g_fake->getCalls.load(), 1);
  EXPECT_EQ(Storage_GetPendingRequests(storage_), 1);
  ASSERT_TRUE(Storage_Shutdown(storage_));
  ASSERT_TRUE(Storage_Shutdown(storage_));  // once only
  EXPECT_EQ(g_fake->shutdownCalls.load(), 1);
  // A chain started after shutdown drains to its callback as well.
  void* late = Request({1});
  Storage_Get(storage_, late, nullptr, &recorder_, CompletionRecorder::Callback);
  ASSERT_TRUE(recorder_.WaitFor(2));
  recorder_.Settle();
  ASSERT_EQ(recorder_.Count(), 2);
  for (const basetest::CompletionRecord& record : recorder_.Records()) {
    EXPECT_EQ(record.error, kStorageErrorStorage);
    EXPECT_EQ(record.detail, kStorageDetailShutdown);
  }
  // The late chain never reached the back end, yet both hand-backs carry the shutdown detail.
  EXPECT_EQ(g_fake->getCalls.load(), 1);
  EXPECT_EQ(Storage_GetPendingRequests(storage_), 0);
}

TEST_F(StorageTest, ReleasedStorageLivesUntilItsChainsHandBack) {
  UseFake();
  g_fake->behaviour.later = true;
  void* request = Request({0, 1, 2});
  Storage_Get(storage_, request, nullptr, &recorder_, CompletionRecorder::Callback);
  // The storage is released while its chain's steps still complete on fake threads; the hand-back
  // still arrives with success.
  Storage_Release(&storage_);
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.Records()[0].error, 0);
}

// Many chains complete from other threads while the storage shuts down: each callback runs once.
TEST_F(StorageTest, ExactlyOnceUnderShutdownRace) {
  UseFake();
  g_fake->behaviour.later = true;
  constexpr int32_t kChains = 150;
  std::vector<void*> requests;
  // The requests cycle over pieces 0 to 3.
  for (int32_t k = 0; k < kChains; k++) requests.push_back(Request({k % 4}));
  std::thread shutdown;
  for (int32_t k = 0; k < kChains; k++) {
    Storage_Get(storage_, requests[k], nullptr, &recorder_, CompletionRecorder::Callback);
    // Shutdown starts on its own thread once chain 75 is started, so the later Gets race with it.
    if (k == kChains / 2) shutdown = std::thread([this] { Storage_Shutdown(storage_); });
  }
  shutdown.join();
  ASSERT_TRUE(recorder_.WaitFor(kChains));
  JoinFakeThreads();
  recorder_.Settle();
  std::vector<basetest::CompletionRecord> records = recorder_.Records();
  ASSERT_EQ(records.size(), static_cast<size_t>(kChains));
  std::set<void*> subjects;
  for (const basetest::CompletionRecord& record : records) {
    subjects.insert(record.subject);
    // Each chain either ran through or was cut off by shutdown with detail 1.
    EXPECT_TRUE(record.error == 0 || (record.error == kStorageErrorStorage && record.detail == 1))
        << record.error << "/" << record.detail;
  }
  // 150 distinct subjects among 150 records means that no request was handed back twice.
  EXPECT_EQ(subjects.size(), static_cast<size_t>(kChains));
  EXPECT_EQ(Storage_GetPendingRequests(storage_), 0);
}

// A pool being removed refuses work from outside it. A step refused so, whether its chain was
// just started or a back end completed the step before it from another thread, fails as at a
// shutdown and its chain still ends in one hand-back, rather than wait for ever; a chain whose
// every step ran and whose hand-back alone was refused hands back what it did.
TEST_F(StorageTest, StepRefusedByTheIOWorkerHandsBackOnce) {
  // A get begun after the pool is removed, and a held get or a held exists that the test completes
  // after the removal.
  enum class Start { AfterRemoval, GetHeldOverRemoval, ExistsHeldOverRemoval };
  struct RefusedCase {
    const char* label;
    Start start;
    int32_t error;
    int32_t detail;
  };
  constexpr RefusedCase kCases[] = {
      {"a chain started after the removal", Start::AfterRemoval, kStorageErrorStorage, kStorageDetailShutdown},
      {"a back end completing a get after the removal", Start::GetHeldOverRemoval, kStorageErrorStorage,
       kStorageDetailShutdown},
      {"a back end completing the last step after the removal", Start::ExistsHeldOverRemoval, 0, 0},
  };
  UseFake();
  for (const RefusedCase& c : kCases) {
    SCOPED_TRACE(c.label);
    // Only the held cases keep the operation, so that it can be completed after the pool is
    // removed.
    g_fake->behaviour.hold = c.start != Start::AfterRemoval;
    g_fake->getCalls = 0;
    g_fake->existsCalls = 0;
    CompletionRecorder recorder;
    void* request = Request({0});
    if (c.start == Start::GetHeldOverRemoval) {
      Storage_Get(storage_, request, nullptr, &recorder, CompletionRecorder::Callback);
    }
    if (c.start == Start::ExistsHeldOverRemoval) {
      Storage_Exists(storage_, request, &recorder, CompletionRecorder::Callback);
    }
    // Waits up to about two seconds for the held step to reach the fake.
    for (int pass = 0; pass < 2000 && g_fake->behaviour.hold && g_fake->getCalls + g_fake->existsCalls == 0; pass++) {
      usleep(1000);
    }
    IOWorker_Remove();
    if (c.start == Start::AfterRemoval) {
      Storage_Get(storage_, request, nullptr, &recorder, CompletionRecorder::Callback);
    } else {
      std::vector<StorageOperation*> held;
      {
        std::lock_guard<std::mutex> hold(g_fake->lock);
        held.swap(g_fake->held);
      }
      EXPECT_EQ(held.size(), 1u);
      // The held step completes with success from the test thread once the pool is gone.
      for (StorageOperation* operation : held) Storage_OperationComplete(operation, 0, 0);
    }
    bool handedBack = recorder.WaitFor(1);
    recorder.Settle();
    // The pool starts again before any expectation, so later cases and TearDown have an IO worker
    // even when one of them fails.
    IOWorker_Init();
    EXPECT_TRUE(handedBack);
    // Skips the record checks when the count is wrong, since Records()[0] may not exist then.
    if (recorder.Count() != 1) continue;
    EXPECT_EQ(recorder.Records()[0].error, c.error);
    EXPECT_EQ(recorder.Records()[0].detail, c.detail);
    EXPECT_EQ(recorder.Records()[0].subject, request);
    EXPECT_EQ(Storage_GetPendingRequests(storage_), 0);
    // Only the held-get case ever reached the back end's Get.
    EXPECT_EQ(g_fake->getCalls.load(), c.start == Start::GetHeldOverRemoval ? 1 : 0);
  }
}

// ---- The password prompt ----

class StoragePasswordTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    UseFake(kStorageFlagPad | kStorageFlagAES256);
    // The blob is an AES container of padded piece 0 under the password "secret", so a get has to
    // decrypt it with that password.
    g_fake->behaviour.blob = basetest::MakeAESContainer("secret", basetest::PieceBytes(content_, 0, true));
    NotificationCenter_AddObserver("Challenge", "Request", &prompts_, PromptRecorder::OnRequest);
    Storage_SetVerbose(storage_, true);
  }
  // The observer is removed before the base TearDown releases the storage.
  void TearDown() override {
    NotificationCenter_RemoveObserver("Challenge", "Request", &prompts_, PromptRecorder::OnRequest);
    StorageTest::TearDown();
  }
  // The same bounded loop as CompletionRecorder::WaitFor, counting prompts instead of callbacks.
  bool WaitForPrompts(size_t count) {
    for (int pass = 0; pass < 20000 && prompts_.Count() < count; pass++) {
      EventQueue_Flush(GlobalEventQueue);
      NotificationCenter_Process();
      usleep(1000);
    }
    return prompts_.Count() >= count;
  }
  PromptRecorder prompts_;
};

TEST_F(StoragePasswordTest, CancelledPromptEndsWith989Detail9) {
  void* request = Request({0});
  Storage_Get(storage_, request, nullptr, &recorder_, CompletionRecorder::Callback);
  ASSERT_TRUE(WaitForPrompts(1));
  // The prompt names the "storagedecrypt" filter and gives the fake's identifier as its host.
  EXPECT_EQ(prompts_.filters[0], "storagedecrypt");
  EXPECT_EQ(prompts_.hosts[0], "fake:/");
  // The first prompt carries no password.
  EXPECT_EQ(prompts_.passwords[0], "");
  Answer(prompts_.Sender(0), true, nullptr);
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.Records()[0].error, kStorageErrorStorage);
  EXPECT_EQ(recorder_.Records()[0].detail, kStorageDetailPasswordCancelled);
}

TEST_F(StoragePasswordTest, AnswerResumesAndIsKeptWithoutBeingLogged) {
  void* request = Request({0});
  Storage_Get(storage_, request, nullptr, &recorder_, CompletionRecorder::Callback);
  ASSERT_TRUE(WaitForPrompts(1));
  Answer(prompts_.Sender(0), false, "wrong-one");
  ASSERT_TRUE(WaitForPrompts(2));  // a wrong answer prompts again, with the password tried
  EXPECT_EQ(prompts_.passwords[1], "wrong-one");
  Answer(prompts_.Sender(1), false, "secret");
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.Records()[0].error, 0);
  // The decrypted content is the container's plain bytes, padded piece 0.
  EXPECT_EQ(Contents(request), basetest::PieceBytes(content_, 0, true));
  // Later gets decrypt with the kept password: no further prompt.
  void* again = Request({0});
  Storage_Get(storage_, again, nullptr, &recorder_, CompletionRecorder::Callback);
  ASSERT_TRUE(recorder_.WaitFor(2));
  EXPECT_EQ(recorder_.Records()[1].error, 0);
  // Two prompts in all: the second get asked for none.
  EXPECT_EQ(prompts_.Count(), 2u);
  // Neither the log nor the dump carries a password.
  void* dump = nullptr;
  Dictionary_Create(&dump);
  Storage_Dump(storage_, dump);
  // Neither a password key nor the string "secret" appears anywhere in the dump.
  EXPECT_FALSE(Dictionary_ContainsKey(dump, "password"));
  EXPECT_FALSE(Dictionary_ContainsString(dump, "secret"));
  Dictionary_Release(&dump);
  EXPECT_FALSE(log_.Contains("secret"));
  EXPECT_FALSE(log_.Contains("wrong-one"));
}

// An answer that comes once the IO worker's pool is being removed cannot run the decrypt again
// there: the get hands back 989 detail 1 instead of waiting for ever.
TEST_F(StoragePasswordTest, AnswerRefusedByTheIOWorkerHandsBackOnce) {
  void* request = Request({0});
  Storage_Get(storage_, request, nullptr, &recorder_, CompletionRecorder::Callback);
  ASSERT_TRUE(WaitForPrompts(1));
  IOWorker_Remove();
  Answer(prompts_.Sender(0), false, "secret");
  bool handedBack = recorder_.WaitFor(1);
  recorder_.Settle();
  // Restarted before the assertions, so TearDown has a worker even if they fail.
  IOWorker_Init();
  ASSERT_TRUE(handedBack);
  ASSERT_EQ(recorder_.Count(), 1);
  EXPECT_EQ(recorder_.Records()[0].error, kStorageErrorStorage);
  EXPECT_EQ(recorder_.Records()[0].detail, kStorageDetailShutdown);
  EXPECT_EQ(Storage_GetPendingRequests(storage_), 0);
}

// Shutdown and the answer both try to complete a waiting prompt: only the first one does.
TEST_F(StoragePasswordTest, ShutdownOwnsAPendingPromptOnce) {
  void* request = Request({0});
  Storage_Get(storage_, request, nullptr, &recorder_, CompletionRecorder::Callback);
  ASSERT_TRUE(WaitForPrompts(1));
  // Shutdown runs on its own thread while the answer fires here, so either may complete the prompt
  // first; both outcomes are accepted.
  std::thread shutdown([this] { Storage_Shutdown(storage_); });
  Answer(prompts_.Sender(0), false, "secret");
  shutdown.join();
  ASSERT_TRUE(recorder_.WaitFor(1));
  recorder_.Settle();
  ASSERT_EQ(recorder_.Count(), 1);
  basetest::CompletionRecord record = recorder_.Records()[0];
  EXPECT_TRUE((record.error == kStorageErrorStorage && record.detail == kStorageDetailShutdown) || record.error == 0)
      << record.error << "/" << record.detail;
  // An answer after shutdown finds nothing to complete.
  Answer(prompts_.Sender(0), true, nullptr);
  recorder_.Settle();
  EXPECT_EQ(recorder_.Count(), 1);
}

// ---- Status and names ----

TEST_F(StorageTest, DumpKeys) {
  UseFake();
  void* dump = nullptr;
  Dictionary_Create(&dump);
  Storage_Dump(storage_, dump);
  // "fake" comes from FakeDump; the other keys come from the storage itself.
  for (const char* key : {"type", "id", "errorCount", "pendingRequests", "readBytes", "writeBytes", "maxReadSpeed",
                          "maxWriteSpeed", "readSpeed", "writeSpeed", "fake"}) {
    EXPECT_TRUE(Dictionary_ContainsKey(dump, key)) << key;
  }
  char type[32] = "";
  Dictionary_GetStringByKey(dump, "type", type, sizeof type);
  EXPECT_STREQ(type, "unknown");
  Dictionary_Release(&dump);
}

TEST_F(StorageTest, NameFormats) {
  UseFake();
  char digest[128] = "";
  ASSERT_TRUE(PieceList_GetDigestStringByIndex(MetaFile_GetPieceListHandle(metafile_), 2, digest, sizeof digest));
  // The 40-character digest string of piece 2 is the target digest that the formats expect.
  ASSERT_EQ(strlen(digest), 40u);
  struct FormatCase {
    const char* format;
    const char* source;
    std::string expected;
    bool result;
  };
  // With no source, {SOURCEINFOHASH} stays as written, while {TargetIndex} and {TARGETINDEX} both
  // give 2; a source that no placeholder uses changes nothing.
  const FormatCase cases[] = {
      {"{targetInfoHash}/{targetDigest}.tarnpiece", nullptr, "content/" + std::string(digest) + ".tarnpiece", true},
      {"{sourceInfoHash}/{targetDigest}.tarndelta", "old", "old/" + std::string(digest) + ".tarndelta", true},
      {"{SOURCEINFOHASH}-{TargetIndex}", nullptr, "{SOURCEINFOHASH}-2", true},
      {"piece{TARGETINDEX}", "x", "piece2", true},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.format);
    char output[512] = "";
    EXPECT_EQ(Storage_Format(storage_, c.format, metafile_, 2, c.source, output, sizeof output), c.result);
    EXPECT_EQ(std::string(output), c.expected);
  }
}

// Runs without the fixture, under a scope of its own. Storage_Get on a storage that was never
// configured dies on a null pointer, and a dictionary passed as the storage dies on the class
// check.
TEST(StorageDeathTest, RequestsNeedAConfiguredStorage) {
  basetest::StorageTestScope scope;
  void* storage = nullptr;
  Storage_Create(&storage);
  void* request = nullptr;
  StorageRequest_Create(&request);
  EXPECT_DEATH(Storage_Get(storage, request, nullptr, nullptr, nullptr), "Pointer is NULL");
  void* dictionary = nullptr;
  Dictionary_Create(&dictionary);
  EXPECT_DEATH(Storage_Dump(dictionary, dictionary), "Class mismatch pointer");
  Dictionary_Release(&dictionary);
  StorageRequest_Release(&request);
  Storage_Release(&storage);
}

}  // namespace
