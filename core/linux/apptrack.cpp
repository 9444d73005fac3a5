// The single-instance mark over POSIX shared memory: acquiring (with a ping of a holder that may be
// dead), the holder's poll, the one-message mailbox, and the process's own mark.
#include "core/linux/apptrack.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "core/hash.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "core/unittest.h"

namespace {

constexpr int32_t kPingStepMs = 1000;
// The pinging process watches the owner word this often within each step, so that an answer
// followed at once by a third process's ping still counts as an answer.
constexpr int32_t kPingWatchMs = 10;
constexpr int32_t kMailboxRetryMs = 500;
constexpr int32_t kMailboxRetries = 40;
constexpr int32_t kSingletonNameSize = 320;
constexpr mode_t kObjectMode = 0600;

// shm_open wants a leading '/' here; the object name itself has none.
std::string SharedMemoryPath(const std::string& objectName) {
  return "/" + objectName;
}

char FirstByte(int32_t word) {
  char bytes[sizeof(word)];
  memcpy(bytes, &word, sizeof(word));
  return bytes[0];
}

int32_t WithFirstByte(int32_t word, char first) {
  char bytes[sizeof(word)];
  memcpy(bytes, &word, sizeof(word));
  bytes[0] = first;
  memcpy(&word, bytes, sizeof(word));
  return word;
}

core::AppTrack* Mark(void* handle) {
  Debug_CheckPointer(handle);
  return static_cast<core::AppTrack*>(handle);
}

}  // namespace

namespace core {

// ---- Base class ---------------------------------------------------------------------------

AppTrack::~AppTrack() {
  CallbackBase_ResetReal(&dataCallback_);
}

void AppTrack::SetDataCallback(void* user, AppMarkDataFunction function) {
  CallbackBase_Set(&dataCallback_, false, user, function);
}

bool AppTrack::DeliverData(const void* data, int32_t length) {
  void* user = nullptr;
  AppMarkDataFunction function = nullptr;
  if (!CallbackBase_Get(&dataCallback_, &user, &function)) return false;
  function(user, data, length);
  return true;
}

AppTrack* AppTrack::Create() {
  return new linux_platform::AppTrackImpl();
}

namespace linux_platform {

// ---- Shared-memory implementation ---------------------------------------------------------

AppTrackImpl::~AppTrackImpl() {
  if (block_ != nullptr) munmap(block_, sizeof(AppTrackBlock));
  block_ = nullptr;
  if (!objectName_.empty()) shm_unlink(SharedMemoryPath(objectName_).c_str());
}

std::string AppTrackImpl::ObjectNameFor(std::string_view markName) {
  char text[kAppTrackObjectNameSize] = "";
  // The digest has 32 digits; the buffer keeps the first 31, which is the name.
  Hash_QuickString(&MD5_INTERFACE, markName.empty() ? "" : markName.data(), static_cast<int32_t>(markName.size()),
                   text, sizeof(text));
  return text;
}

volatile int32_t* AppTrackImpl::OwnerWord() const {
  return reinterpret_cast<volatile int32_t*>(block_->ownerStamp);
}

int32_t AppTrackImpl::ReadOwnerWord() const {
  return Platform_CAS(OwnerWord(), 0, 0);
}

// This process's stamp; the result is its first word, the part compared and swapped.
int32_t AppTrackImpl::StampWord(char (&stamp)[kAppTrackStampSize]) const {
  memset(stamp, 0, sizeof(stamp));
  const AppTrackBlock* address = block_;
  Hash_ConvertDigestToString(&address, sizeof(address), stamp, sizeof(stamp));
  int32_t word = 0;
  memcpy(&word, stamp, sizeof(word));
  return word;
}

void AppTrackImpl::Flush() const {
  msync(block_, sizeof(AppTrackBlock), MS_ASYNC);
}

bool AppTrackImpl::Map(const std::string& objectName) {
  std::string path = SharedMemoryPath(objectName);
  // glibc opens shared memory close-on-exec, so launched programs never inherit it.
  int descriptor = shm_open(path.c_str(), O_RDWR | O_CREAT, kObjectMode);
  if (descriptor < 0) {
    Log_Error("Unable to open shared memory object %s [LE: %d]", objectName.c_str(), Platform_GetLastError());
    return false;
  }
  // An object that already has its size may refuse to be resized; that is fine.
  if (ftruncate(descriptor, sizeof(AppTrackBlock)) != 0 && errno != EINVAL) {
    Log_Error("Unable to write file %s [LE: %d]", objectName.c_str(), Platform_GetLastError());
    close(descriptor);
    shm_unlink(path.c_str());
    return false;
  }
  struct stat status {};
  fstat(descriptor, &status);
  void* mapped = mmap(nullptr, sizeof(AppTrackBlock), PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
  PlatformErrorCode mapError = Platform_GetLastError();
  close(descriptor);
  if (mapped == MAP_FAILED) {
    Log_Error("Unable to map file %s [LE: %d]", objectName.c_str(), mapError);
    shm_unlink(path.c_str());
    return false;
  }
  block_ = static_cast<AppTrackBlock*>(mapped);
  mappedName_ = objectName;
  mappedInode_ = status.st_ino;
  return true;
}

// Whether the name still leads to the object this process mapped. A holder that ended normally
// unlinked it, and the next start made a new one: contesting the old mapping would find no
// answer there and make a second holder.
bool AppTrackImpl::MappingIsCurrent() const {
  int descriptor = shm_open(SharedMemoryPath(mappedName_).c_str(), O_RDONLY, 0);
  if (descriptor < 0) return false;
  struct stat status {};
  bool same = fstat(descriptor, &status) == 0 && status.st_ino == mappedInode_;
  close(descriptor);
  return same;
}

bool AppTrackImpl::AcquireWithTimeout(int timeoutMs) {
  // The mapping stays after a failed attempt, so asking again tests the holder again.
  if (block_ != nullptr) {
    if (!objectName_.empty()) return true;
    if (MappingIsCurrent()) return ContestHolder(timeoutMs);
    munmap(block_, sizeof(AppTrackBlock));
    block_ = nullptr;
  }
  // Without the mechanism a start is never refused: every failure here counts as no holder.
  if (name().empty()) {
    Log_Error("App name is not specified");
    return true;
  }
  if (!Map(ObjectNameFor(name()))) return true;
  return ContestHolder(timeoutMs);
}

bool AppTrackImpl::ContestHolder(int timeoutMs) {
  if (ReadOwnerWord() == 0 && TakeMark(0)) return true;
  if (timeoutMs <= 0) return false;
  int32_t pingWord = 0;
  // The mark may turn out free while the ping is being put in place; it is taken then.
  if (!StartPing(&pingWord)) return true;
  if (WaitForAnswer(pingWord, timeoutMs)) return false;
  // Of several processes that waited on the same dead holder, the swap lets one take over.
  return TakeMark(pingWord);
}

// Puts the ping byte into the owner word, or joins a ping already in progress. False when the
// mark was found free and taken on the way.
bool AppTrackImpl::StartPing(int32_t* pingWord) {
  for (;;) {
    int32_t observed = ReadOwnerWord();
    if (observed == 0) {
      if (TakeMark(0)) return false;
      continue;
    }
    if (FirstByte(observed) == kAppTrackPingByte) {
      *pingWord = observed;
      return true;
    }
    int32_t ping = WithFirstByte(observed, kAppTrackPingByte);
    if (Platform_CAS(OwnerWord(), ping, observed) == observed) {
      Flush();
      *pingWord = ping;
      return true;
    }
  }
}

// One look per second of the timeout (at least one); true when the holder answered.
bool AppTrackImpl::WaitForAnswer(int32_t pingWord, int timeoutMs) {
  int remaining = timeoutMs;
  for (;;) {
    bool answered = false;
    for (int32_t slept = 0; slept < kPingStepMs; slept += kPingWatchMs) {
      Platform_SleepMS(kPingWatchMs);
      answered = answered || ReadOwnerWord() != pingWord;
    }
    if (answered) return true;
    if (remaining <= kPingStepMs) return false;
    remaining -= kPingStepMs;
  }
}

bool AppTrackImpl::TakeMark(int32_t expectedWord) {
  char stamp[kAppTrackStampSize];
  int32_t word = StampWord(stamp);
  if (Platform_CAS(OwnerWord(), word, expectedWord) != expectedWord) return false;
  memcpy(block_->ownerStamp + sizeof(word), stamp + sizeof(word), sizeof(stamp) - sizeof(word));
  Flush();
  objectName_ = mappedName_;
  return true;
}

void AppTrackImpl::AnswerPing(int32_t pingWord) {
  char stamp[kAppTrackStampSize];
  int32_t word = StampWord(stamp);
  // Lost to a process that took over meanwhile: the word is no longer the ping.
  if (Platform_CAS(OwnerWord(), word, pingWord) != pingWord) return;
  memcpy(block_->ownerStamp + sizeof(word), stamp + sizeof(word), sizeof(stamp) - sizeof(word));
  Flush();
}

void AppTrackImpl::DeliverMailbox() {
  // Another process wrote the length: it is only trusted within the data area.
  int32_t length = std::clamp(__atomic_load_n(&block_->length, __ATOMIC_ACQUIRE), 0, kAppTrackDataSize);
  DeliverData(block_->data, length);
  // Cleared before the state is released, so the next sender never writes into a mailbox that
  // is still being zeroed.
  memset(block_->data, 0, sizeof(block_->data));
  __atomic_store_n(&block_->length, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&block_->mailboxState, kAppTrackMailboxFree, __ATOMIC_RELEASE);
  Flush();
}

bool AppTrackImpl::ReadData() {
  if (block_ == nullptr) return false;
  // A process that does not hold the mark must neither answer for the holder nor take its mail.
  if (objectName_.empty()) return true;
  int32_t observed = ReadOwnerWord();
  if (FirstByte(observed) == kAppTrackPingByte) AnswerPing(observed);
  if (__atomic_load_n(&block_->mailboxState, __ATOMIC_ACQUIRE) == kAppTrackMailboxFull) DeliverMailbox();
  return true;
}

bool AppTrackImpl::WriteData(std::string_view const& data) {
  if (block_ == nullptr) return false;
  volatile int32_t* state = reinterpret_cast<volatile int32_t*>(&block_->mailboxState);
  bool taken = Platform_CAS(state, kAppTrackMailboxWriting, kAppTrackMailboxFree) == kAppTrackMailboxFree;
  for (int32_t retry = 0; !taken && retry < kMailboxRetries; retry++) {
    UnitTest_RetrySleep(kMailboxRetryMs);
    taken = Platform_CAS(state, kAppTrackMailboxWriting, kAppTrackMailboxFree) == kAppTrackMailboxFree;
  }
  if (!taken) {
    Log_Error("Unable to send data to the first instance");
    return false;
  }
  int32_t length = static_cast<int32_t>(std::min<size_t>(data.size(), kAppTrackDataSize));
  if (length > 0) memcpy(block_->data, data.data(), static_cast<size_t>(length));
  __atomic_store_n(&block_->length, length, __ATOMIC_RELAXED);
  bool published = Platform_CAS(state, kAppTrackMailboxFull, kAppTrackMailboxWriting) == kAppTrackMailboxWriting;
  Flush();
  return published;
}

}  // namespace linux_platform
}  // namespace core

// ---- Handle API -----------------------------------------------------------------------------

bool AppMark_Create(void** handleOut) {
  Debug_CheckPointer(handleOut);
  *handleOut = core::AppTrack::Create();
  return true;
}

bool AppMark_Delete(void** handleAddress) {
  Debug_CheckPointer(handleAddress);
  delete static_cast<core::AppTrack*>(*handleAddress);
  *handleAddress = nullptr;
  return true;
}

bool AppMark_SetName(void* handle, const char* name) {
  Debug_CheckPointer(name);
  Mark(handle)->set_name(name);
  return true;
}

bool AppMark_GetName(void* handle, char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  const std::string& name = Mark(handle)->name();
  String_CopyLength(buffer, name.c_str(), size);
  return size > static_cast<int32_t>(name.size());
}

bool AppMark_SetOnDataCallback(void* handle, void* user, AppMarkDataFunction function) {
  Mark(handle)->SetDataCallback(user, function);
  return true;
}

bool AppMark_AcquireWithTimeout(void* handle, int32_t timeoutMs) {
  return Mark(handle)->AcquireWithTimeout(timeoutMs);
}

bool AppMark_ReadData(void* handle) {
  return Mark(handle)->ReadData();
}

bool AppMark_WriteData(void* handle, const void* data, int32_t length) {
  if (length > 0) Debug_CheckPointer(data);
  std::string_view message(static_cast<const char*>(data), length > 0 ? static_cast<size_t>(length) : 0);
  return Mark(handle)->WriteData(message);
}

// ---- The process's own mark -----------------------------------------------------------------

bool Platform_Singleton(const char* name, int32_t timeoutMs) {
  Debug_CheckPointer(name);
  void* mark = Platform_GetSingletonMark();
  if (mark == nullptr) {
    char markName[kSingletonNameSize];
    String_Print(markName, sizeof(markName), "%s-EXCLUSIVE", name);
    AppMark_Create(&mark);
    AppMark_SetName(mark, markName);
    Platform_SetSingletonMark(mark, AppMark_Delete);
  }
  return !AppMark_AcquireWithTimeout(mark, timeoutMs);
}

bool Platform_SingletonGetName(char* buffer, int32_t size) {
  Debug_CheckPointer(buffer);
  void* mark = Platform_GetSingletonMark();
  if (mark == nullptr) {
    if (size > 0) buffer[0] = 0;
    return false;
  }
  return AppMark_GetName(mark, buffer, size);
}

bool Platform_SingletonSetDataCallback(void* user, AppMarkDataFunction function) {
  void* mark = Platform_GetSingletonMark();
  if (mark == nullptr) return false;
  return AppMark_SetOnDataCallback(mark, user, function);
}

bool Platform_SingletonReadData() {
  void* mark = Platform_GetSingletonMark();
  return mark != nullptr && AppMark_ReadData(mark);
}

bool Platform_SingletonSendData(const void* data, int32_t length) {
  void* mark = Platform_GetSingletonMark();
  return mark != nullptr && AppMark_WriteData(mark, data, length);
}

bool Platform_SingletonEnd() {
  void* mark = Platform_GetSingletonMark();
  if (mark == nullptr) return true;
  Platform_SetSingletonMark(nullptr, nullptr);
  return AppMark_Delete(&mark);
}
