// Content with real digests and a storage back end held in memory, for the storage copy tests.
#include "tests/base/storagecopy-test-support.h"

#include <algorithm>
#include <cstring>

#include "base/filelist.h"
#include "base/metafile.h"
#include "base/storagerequest.h"
#include "core/base64.h"
#include "core/core.h"
#include "core/hash.h"
#include "core/time.h"

namespace copytest {

namespace {

// Tag that Class_Create stamps on each back end; BackEnd checks it so that a handle of another
// class is rejected before it is used.
constexpr ClassTag kMemoryStorageTag = 0x6D656D53;

// One back end object: the class header Class_Create fills, then the store that the engine's calls
// and the test share; MakeMemoryStorage hands out a pointer to that store.
struct MemoryBackEnd {
  ClassHeader header;
  MemoryStore store;
};

// Turns an opaque handle into its back end after the tag check; the file and line go to the check
// for its report.
MemoryBackEnd* BackEnd(void* handle) {
  return Class_CheckTagAs<MemoryBackEnd>(handle, kMemoryStorageTag, __FILE__, __LINE__);
}

// Destroy callback given to Class_Create; it clears the caller's handle once the object is
// destroyed.
bool MemoryDelete(void** handle) {
  Class_Destroy(BackEnd(*handle));
  *handle = nullptr;
  return true;
}

// Creates the back end with MemoryDelete as its destroy callback; the store starts from its member
// defaults, so nothing is held, queued or counted yet.
bool MemoryCreate(void** handle) {
  *handle = Class_Create(MemoryBackEnd, kMemoryStorageTag, MemoryDelete, kClassCreatePlain);
  return true;
}
void* MemoryAddRef(void* handle) { return Class_AddRef(handle); }
int32_t MemoryRelease(void** handle) { return Class_Release(handle); }
// Logging and configuration are accepted and ignored, as the store needs no settings.
bool MemorySetLogCallback(void*, void*, ClassPrintLogCallback) { return true; }
bool MemoryConfigure(void*, void*, void*, void*, int32_t*) { return true; }
// Every operation still held ends as the engine expects of a back end that shuts down.
bool MemoryShutdown(void* handle, void*) {
  MemoryStore& store = BackEnd(handle)->store;
  std::vector<StorageOperation*> held;
  {
    // Both held lists are emptied and both hold flags cleared under the lock, so a get or
    // completion that arrives during shutdown is answered at once instead of being held again.
    std::lock_guard<std::mutex> hold(store.lock);
    // swap leaves heldGets empty; held file completions are then appended after the gets and their
    // own list cleared.
    held.swap(store.heldGets);
    held.insert(held.end(), store.heldFileCompletes.begin(), store.heldFileCompletes.end());
    store.heldFileCompletes.clear();
    store.holdGets = false;
    store.holdFileCompletes = false;
  }
  // Completion runs outside the lock, as in MemoryGet and MemoryPut, so the store's lock is never
  // held across a call into the engine.
  for (StorageOperation* operation : held) Storage_OperationComplete(operation, kStorageErrorStorage, kStorageDetailShutdown);
  return true;
}
// These do nothing: every operation is either answered within its own call or held until the test
// or shutdown completes it.
bool MemorySetActive(void*, void*, bool) { return true; }
bool MemoryDump(void*, void*, void*) { return true; }
bool MemoryProcess(void*, void*) { return true; }

// Finds the name of the file that a request member covers, through the file list of the request's
// metafile; these names are the keys of store.files. The name is read into a 1024-byte buffer that
// starts empty.
std::string MemberName(void* request, void* member) {
  void* list = MetaFile_GetFileListHandle(StorageRequest_GetMetaFileHandle(request));
  char name[1024] = "";
  FileList_MemberGetName(list, StorageRequest_MemberGetFileListMemberHandle(request, member), name, sizeof(name));
  return name;
}

// An error queued for the piece of a request's first member, taken once per request.
int32_t TakeError(std::map<int32_t, std::deque<int32_t>>& errors, int32_t index) {
  // No entry, or an empty queue, gives 0 (success). Otherwise the oldest queued error is removed
  // and returned, so a queue {A, B} fails the next two gets of that piece with A and then B, and
  // later gets succeed.
  auto found = errors.find(index);
  if (found == errors.end() || found->second.empty()) return 0;
  int32_t error = found->second.front();
  found->second.pop_front();
  return error;
}

// Every existence check completes at once as not supported.
bool MemoryExists(void*, StorageOperation* operation) {
  Storage_OperationComplete(operation, kStorageErrorNotSupported, 0);
  return true;
}

// Copies one member's bytes from its stored file into the request buffer and zeroes the member's
// padding right after them. Returns false when the piece is marked missing, or when the file is
// absent or too short.
bool CopyMemberIn(MemoryStore& store, void* request, void* member) {
  int32_t index = StorageRequest_MemberGetIndex(request, member);
  // A piece marked missing fails every member, whatever the file holds, until MemoryPut clears the
  // mark.
  if (store.missingPieces.count(index) != 0) return false;
  auto found = store.files.find(MemberName(request, member));
  int64_t fileOffset = StorageRequest_MemberGetFileOffset(request, member);
  int32_t length = StorageRequest_MemberGetLength(request, member);
  int32_t padding = StorageRequest_MemberGetPadding(request, member);
  // The file must cover fileOffset to fileOffset + length. For example, offset 32 with length 8
  // needs at least 40 bytes; a shorter file counts as not found.
  if (found == store.files.end() || static_cast<int64_t>(found->second.size()) < fileOffset + length) return false;
  uint8_t* bytes = nullptr;
  StorageRequest_GetPointerAt(request, StorageRequest_MemberGetBufferOffset(request, member), &bytes);
  std::memcpy(bytes, found->second.data() + fileOffset, static_cast<size_t>(length));
  // Padding reads as zeros directly after the data, matching the zero padding in Content's stream.
  std::memset(bytes + length, 0, static_cast<size_t>(padding));
  StorageRequest_ReleasePointer(request, &bytes);
  // The request's content length grows by data plus padding. For example, 8 data bytes that close
  // a piece with 24 bytes of padding add 32.
  StorageRequest_AddContentLength(request, length + padding);
  return true;
}

// Serves one member of a get. Counting, timing and injected errors apply only to the first member
// of a piece, so a piece spread over three files counts one get and uses up at most one queued
// error.
bool MemoryGet(void* handle, StorageOperation* operation) {
  MemoryStore& store = BackEnd(handle)->store;
  void* request = Storage_OperationGetArgument1(operation);
  void* member = reinterpret_cast<void*>(Storage_OperationGetArgument2(operation));
  int32_t index = StorageRequest_MemberGetIndex(request, member);
  // A unique_lock lets the lock be dropped before completing; on the held path it is left to the
  // destructor.
  std::unique_lock<std::mutex> hold(store.lock);
  int32_t error = 0;
  if (StorageRequest_MemberIsIndexFirst(request, member)) {
    ++store.gets[index];
    store.getTimes[index].push_back(Time_GetCurrent());
    error = TakeError(store.getErrors, index);
  }
  // An injected error skips the copy. Otherwise a member that cannot be copied fails as not found.
  if (error == 0 && !CopyMemberIn(store, request, member)) error = kStorageErrorNotFound;
  // Only successful gets are held. Their bytes are already in the request, so ReleaseGets can
  // later complete them with success.
  if (error == 0 && store.holdGets) {
    store.heldGets.push_back(operation);
    return true;
  }
  hold.unlock();
  // Waiters on changed are woken after each get that is not held, before the completion.
  store.changed.notify_all();
  Storage_OperationComplete(operation, error, error == 0 ? 0 : 7);
  return true;
}

// Writes one member into its named file, growing the file when the member ends past its size. The
// put of a piece's last member clears that piece from missingPieces, so later gets of it succeed.
bool MemoryPut(void* handle, StorageOperation* operation) {
  MemoryStore& store = BackEnd(handle)->store;
  void* request = Storage_OperationGetArgument1(operation);
  void* member = reinterpret_cast<void*>(Storage_OperationGetArgument2(operation));
  int32_t index = StorageRequest_MemberGetIndex(request, member);
  int32_t error = 0;
  {
    std::lock_guard<std::mutex> hold(store.lock);
    if (StorageRequest_MemberIsIndexFirst(request, member)) {
      ++store.puts[index];
      error = TakeError(store.putErrors, index);
    }
    if (error == 0) {
      // operator[] creates an empty file on the first put to a name.
      std::string& data = store.files[MemberName(request, member)];
      int64_t fileOffset = StorageRequest_MemberGetFileOffset(request, member);
      int32_t length = StorageRequest_MemberGetLength(request, member);
      // Growing fills with zero bytes. For example, writing 8 bytes at offset 32 into a new file
      // leaves 32 zeros before them.
      if (static_cast<int64_t>(data.size()) < fileOffset + length) data.resize(static_cast<size_t>(fileOffset + length));
      uint8_t* bytes = nullptr;
      StorageRequest_GetPointerAt(request, StorageRequest_MemberGetBufferOffset(request, member), &bytes);
      std::memcpy(data.data() + fileOffset, bytes, static_cast<size_t>(length));
      StorageRequest_ReleasePointer(request, &bytes);
      // Only the last member clears the mark, so a piece spread over several files stays missing
      // until the put of its last member.
      if (StorageRequest_MemberIsIndexLast(request, member)) store.missingPieces.erase(index);
    }
  }
  // Waiters wake after every put, failed or not, before its completion runs.
  store.changed.notify_all();
  Storage_OperationComplete(operation, error, error == 0 ? 0 : 28);
  return true;
}

// Erase and file erase both complete at once as not supported.
bool MemoryNotSupported(void*, StorageOperation* operation) {
  Storage_OperationComplete(operation, kStorageErrorNotSupported, 0);
  return true;
}

// For file completions, the first argument is the file list itself and the second is its member;
// for gets and puts, the first argument is a request.
std::string OperationFileName(StorageOperation* operation) {
  char name[1024] = "";
  FileList_MemberGetName(Storage_OperationGetArgument1(operation),
                         reinterpret_cast<void*>(Storage_OperationGetArgument2(operation)), name, sizeof(name));
  return name;
}

// Records the outcome of a file completion and completes it.
void FinishFileComplete(MemoryStore& store, StorageOperation* operation, int32_t forced) {
  std::string name = OperationFileName(operation);
  // An error forced by ReleaseFileComplete wins. A queued error for the file is taken only when
  // none is forced, so a forced failure leaves the file's queue untouched.
  int32_t error = forced;
  {
    std::lock_guard<std::mutex> hold(store.lock);
    // Every attempt is timed, failed or not, so a retried file gets one entry per try.
    store.fileCompleteTimes[name].push_back(Time_GetCurrent());
    if (error == 0) {
      auto found = store.fileCompleteErrors.find(name);
      if (found != store.fileCompleteErrors.end() && !found->second.empty()) {
        error = found->second.front();
        found->second.pop_front();
      }
    }
    // Only successes are listed, in the order they finish; failures are only counted.
    if (error == 0)
      store.completedFiles.push_back(name);
    else
      ++store.failedCompletes;
  }
  store.changed.notify_all();
  // Completes only after the lock is released and the waiters are woken.
  Storage_OperationComplete(operation, error, 0);
}

// While holdFileCompletes is set, each completion is queued and the high-water mark updated; the
// test then finishes them one at a time, oldest first, through ReleaseFileComplete. Otherwise the
// completion finishes at once.
bool MemoryFileComplete(void* handle, StorageOperation* operation) {
  MemoryStore& store = BackEnd(handle)->store;
  {
    std::lock_guard<std::mutex> hold(store.lock);
    if (store.holdFileCompletes) {
      store.heldFileCompletes.push_back(operation);
      // mostFileCompletesHeld records the most completions ever held at once, which the in-flight
      // test compares with the copy's limit.
      store.mostFileCompletesHeld = std::max(store.mostFileCompletesHeld, store.heldFileCompletes.size());
      return true;
    }
  }
  FinishFileComplete(store, operation, 0);
  return true;
}

}  // namespace

// The function table the storage calls through. Process, Dump and SetActive do nothing; Exists,
// Erase and FileErase always fail as not supported.
const StorageInterface MemoryStorage_INTERFACE = {
    .Name = "MemoryStorage",
    .Create = MemoryCreate,
    .AddRef = MemoryAddRef,
    .Release = MemoryRelease,
    .SetLogCallback = MemorySetLogCallback,
    .Configure = MemoryConfigure,
    .Shutdown = MemoryShutdown,
    .SetActive = MemorySetActive,
    .Dump = MemoryDump,
    .Process = MemoryProcess,
    .Exists = MemoryExists,
    .Get = MemoryGet,
    .Put = MemoryPut,
    .Erase = MemoryNotSupported,
    .FileErase = MemoryNotSupported,
    .FileComplete = MemoryFileComplete,
};

// The count check keeps operator[] from inserting a zero entry for a piece that was never fetched.
int32_t MemoryStore::Gets(int32_t index) {
  std::lock_guard<std::mutex> hold(lock);
  return gets.count(index) != 0 ? gets[index] : 0;
}
int32_t MemoryStore::Puts(int32_t index) {
  std::lock_guard<std::mutex> hold(lock);
  return puts.count(index) != 0 ? puts[index] : 0;
}
// Sums first-member gets over all pieces; for example, five pieces fetched once each give 5.
int32_t MemoryStore::TotalGets() {
  std::lock_guard<std::mutex> hold(lock);
  int32_t total = 0;
  for (const auto& entry : gets) total += entry.second;
  return total;
}
int32_t MemoryStore::TotalPuts() {
  std::lock_guard<std::mutex> hold(lock);
  int32_t total = 0;
  for (const auto& entry : puts) total += entry.second;
  return total;
}
size_t MemoryStore::HeldFileCompletes() {
  std::lock_guard<std::mutex> hold(lock);
  return heldFileCompletes.size();
}

// Takes the oldest held completion under the lock and finishes it outside, because
// FinishFileComplete takes the lock itself. With error 0, a queued error for the file can still
// apply.
bool MemoryStore::ReleaseFileComplete(int32_t error) {
  StorageOperation* operation = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (heldFileCompletes.empty()) return false;
    operation = heldFileCompletes.front();
    heldFileCompletes.erase(heldFileCompletes.begin());
  }
  FinishFileComplete(*this, operation, error);
  return true;
}

// Empties the list under the lock and completes each operation with success. holdGets stays as it
// is, so later gets are held again unless the test clears the flag.
void MemoryStore::ReleaseGets() {
  std::vector<StorageOperation*> released;
  {
    std::lock_guard<std::mutex> hold(lock);
    released.swap(heldGets);
  }
  for (StorageOperation* operation : released) Storage_OperationComplete(operation, 0, 0);
}

// Builds the files, the padded stream, a Base64 SHA1 digest per piece, and the JSON document a
// metafile loads. For example, sizes {40, 0, 70, 50} with pieces of 32 make a 160-byte stream with
// no padding added, which is 5 pieces.
Content MakeContent(const std::vector<int64_t>& sizes, int32_t pieceLength, int32_t seed,
                    const std::vector<int64_t>& paddings) {
  Content content;
  content.pieceLength = pieceLength;
  for (size_t k = 0; k < sizes.size(); ++k) {
    Content::File file;
    file.name = "f" + std::to_string(k) + ".bin";
    file.data.resize(static_cast<size_t>(sizes[k]));
    for (size_t n = 0; n < file.data.size(); ++n)
      file.data[n] = static_cast<char>((n * 131 + k * 17 + static_cast<size_t>(seed) * 7 + n / 251) & 0xFF);
    // When paddings is shorter than sizes, the files past its end get no padding.
    file.padding = k < paddings.size() ? paddings[k] : 0;
    content.stream += file.data + std::string(static_cast<size_t>(file.padding), '\0');
    content.files.push_back(std::move(file));
  }
  // The last file's padding closes the last piece.
  int64_t rest = static_cast<int64_t>(content.stream.size()) % pieceLength;
  // For example, 100 bytes in pieces of 32 leave a rest of 4, so 28 zeros join the last file's
  // padding, giving 128 bytes and 4 pieces. With no files nothing is added and there are 0 pieces.
  if (rest != 0 && !content.files.empty()) {
    content.files.back().padding += pieceLength - rest;
    content.stream.append(static_cast<size_t>(pieceLength - rest), '\0');
  }
  content.pieceCount = static_cast<int32_t>(content.stream.size() / static_cast<size_t>(pieceLength));
  std::string digests;
  for (int32_t index = 0; index < content.pieceCount; ++index) {
    // A SHA1 digest is 20 bytes; its Base64 text of 28 characters fits the 64-byte buffer.
    char digest[20];
    Hash_QuickDigest(&SHA1_INTERFACE, content.stream.data() + static_cast<size_t>(index) * pieceLength, pieceLength,
                     digest, sizeof(digest));
    char text[64];
    int32_t written = 0;
    Base64_Encode(digest, sizeof(digest), text, sizeof(text), &written);
    // Digests are joined as quoted strings separated by commas, with no comma before the first.
    digests += (index > 0 ? ",\"" : "\"") + std::string(text, static_cast<size_t>(written)) + "\"";
  }
  std::string files;
  for (const Content::File& file : content.files) {
    if (!files.empty()) files += ",";
    // Each file entry gives its name, data size and padding, from which the metafile lays out the
    // stream.
    files += "{\"name\":\"" + file.name + "\",\"size\":" + std::to_string(file.data.size()) +
             ",\"pad\":" + std::to_string(file.padding) + "}";
  }
  content.document = "{\"id\":\"copy-test\",\"files\":[" + files + "],\"pieces\":{\"size\":" +
                     std::to_string(pieceLength) + ",\"algorithm\":\"SHA1\",\"digests\":[" + digests + "]}}";
  return content;
}

// Changes only the names, in both the files and the document; the stream and digests stay the
// same. The match includes the key and both quotes, so f1.bin cannot match inside a longer name
// such as f11.bin.
Content RenameFiles(const Content& content, const std::string& prefix) {
  Content renamed = content;
  std::string document = content.document;
  for (Content::File& file : renamed.files) {
    std::string from = "\"name\":\"" + file.name + "\"";
    file.name = prefix + file.name;
    document.replace(document.find(from), from.size(), "\"name\":\"" + file.name + "\"");
  }
  renamed.document = document;
  return renamed;
}

// Aborts with the load code when the document does not load; the caller releases the returned
// metafile.
void* LoadMetaFile(const Content& content) {
  void* metafile = nullptr;
  MetaFile_Create(&metafile);
  int32_t code = 0;
  int32_t extended = 0;
  if (!MetaFile_LoadBuffer(metafile, content.document.data(), static_cast<int32_t>(content.document.size()), &code,
                           &extended))
    Debug_Abort("Test content does not load (%d)", code);
  return metafile;
}

// Creates a storage with this interface and the pad flag. The store is reached through the
// storage's interface handle, so the test and the storage work on one store.
void* MakeMemoryStorage(MemoryStore** store) {
  void* storage = nullptr;
  Storage_Create(&storage);
  Storage_SetInterface(storage, &MemoryStorage_INTERFACE);
  Storage_SetFlags(storage, kStorageFlagPad);
  *store = &BackEnd(Storage_GetInterfaceHandle(storage))->store;
  return storage;
}

// Copies every file whole and clears all missing marks; files not in the content are left as they
// are.
void FillStore(MemoryStore* store, const Content& content) {
  std::lock_guard<std::mutex> hold(store->lock);
  for (const Content::File& file : content.files) store->files[file.name] = file.data;
  store->missingPieces.clear();
}

void FillStorePieces(MemoryStore* store, const Content& content, const std::set<int32_t>& pieces) {
  std::lock_guard<std::mutex> hold(store->lock);
  store->files.clear();
  store->missingPieces.clear();
  // Each file holds the bytes of the listed pieces only; the rest of it reads as zeros.
  int64_t offset = 0;
  for (const Content::File& file : content.files) {
    std::string data(file.data.size(), '\0');
    for (int32_t index : pieces) {
      // Intersects the piece's range with the file's range in the stream. For example, f2 starts
      // at offset 40 with 70 bytes; piece 2 covers 64 to 96, so stream bytes 64 to 95 land at file
      // offsets 24 to 55. A piece outside the file gives start >= end and copies nothing.
      int64_t start = std::max<int64_t>(offset, int64_t{index} * content.pieceLength);
      int64_t end = std::min<int64_t>(offset + static_cast<int64_t>(data.size()), int64_t{index + 1} * content.pieceLength);
      for (int64_t at = start; at < end; ++at) data[static_cast<size_t>(at - offset)] = file.data[static_cast<size_t>(at - offset)];
    }
    // With no pieces listed, no file is stored at all.
    if (!pieces.empty()) store->files[file.name] = data;
    // The offset advances by data plus padding, as the stream is laid out.
    offset += static_cast<int64_t>(file.data.size()) + file.padding;
  }
  // Every piece not listed is marked missing, so its gets fail until a put, even where the file
  // already holds zeros there.
  for (int32_t index = 0; index < content.pieceCount; ++index)
    if (pieces.count(index) == 0) store->missingPieces.insert(index);
}

}  // namespace copytest
