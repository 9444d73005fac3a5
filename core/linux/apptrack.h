// The single-instance mark: a named, machine-wide token held by at most one live process, with a
// one-message mailbox through which other processes reach the holder. Backed by POSIX shared memory.
//
// States of one mark in one process, and the function behind each edge:
//   not mapped --AcquireWithTimeout--> mapped and holding      (stamped, object name stored)
//   not mapped --AcquireWithTimeout--> mapped and not holding  (another live holder; can still send)
//   mapped and not holding --AcquireWithTimeout--> holding     (the holder did not answer a ping)
//   any --destructor (AppMark_Delete)--> destroyed             (a holder deletes the object)
//
// Who holds the mark is decided by compare-and-swap on the first 32-bit word of the owner stamp,
// so two processes that start together, or two that take over from a dead holder, never both win.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/core-class.h"

// Receives one message: the bytes stay valid only during the call. The result is not used.
typedef bool (*AppMarkDataFunction)(void* user, const void* data, int32_t length);

constexpr int32_t kAppTrackStampSize = 24;
constexpr int32_t kAppTrackDataSize = 4096;
constexpr int32_t kAppTrackObjectNameSize = 32;  // 31 hex digits and the terminator
// Byte 0 of the owner stamp while another process asks whether the holder is alive.
constexpr char kAppTrackPingByte = 'z';

enum AppTrackMailboxState : uint32_t {
  kAppTrackMailboxFree = 0,
  kAppTrackMailboxWriting = 1,
  kAppTrackMailboxFull = 2,
};

// The shared-memory block, in the machine's byte order. The owner stamp is NUL-terminated text:
// byte 0 = 0 no holder, 'z' a ping in progress, otherwise 16 lower-case hex digits of the
// holder's own mapping address (its bytes in memory order).
struct AppTrackBlock {
  alignas(4) char ownerStamp[kAppTrackStampSize];
  uint32_t mailboxState;
  int32_t length;  // any value may be found here: readers clamp it to 0..kAppTrackDataSize
  char data[kAppTrackDataSize];
};
static_assert(sizeof(AppTrackBlock) == 4128, "the block is shared with other processes");
static_assert(offsetof(AppTrackBlock, mailboxState) == 24);
static_assert(offsetof(AppTrackBlock, length) == 28);
static_assert(offsetof(AppTrackBlock, data) == 32);

namespace core {

class AppTrack {
 public:
  virtual ~AppTrack();
  // True when this process holds the mark afterwards; a failed call may be repeated.
  virtual bool AcquireWithTimeout(int timeoutMs) = 0;
  // The holder's poll: answers a ping and delivers a waiting message.
  virtual bool ReadData() = 0;
  // Sends one message (at most kAppTrackDataSize bytes are kept) to the holder.
  virtual bool WriteData(std::string_view const& data) = 0;

  void set_name(std::string name) { name_ = std::move(name); }
  const std::string& name() const { return name_; }
  void SetDataCallback(void* user, AppMarkDataFunction function);

  // The shared-memory implementation of this platform.
  static AppTrack* Create();

  AppTrack(const AppTrack&) = delete;
  AppTrack& operator=(const AppTrack&) = delete;

 protected:
  AppTrack() = default;
  // Calls the data callback; false when none is set.
  bool DeliverData(const void* data, int32_t length);

 private:
  std::string name_;
  CallbackBase dataCallback_{};
};

namespace linux_platform {

class AppTrackImpl final : public AppTrack {
 public:
  AppTrackImpl() = default;
  // Unmaps the block; a holder also deletes the object, so the next start finds no holder.
  ~AppTrackImpl() override;

  bool AcquireWithTimeout(int timeoutMs) override;
  // Only the holder answers pings and empties the mailbox; for anyone else it does nothing. A
  // message that arrives while no data callback is set is dropped and the mailbox cleared, so
  // senders are never blocked by it.
  bool ReadData() override;
  bool WriteData(std::string_view const& data) override;

  // Empty unless this process took the mark.
  const std::string& object_name() const { return objectName_; }
  // The first 31 lower-case hex digits of the MD5 digest of the mark's name.
  static std::string ObjectNameFor(std::string_view markName);

 private:
  volatile int32_t* OwnerWord() const;
  int32_t ReadOwnerWord() const;
  int32_t StampWord(char (&stamp)[kAppTrackStampSize]) const;
  bool Map(const std::string& objectName);
  bool MappingIsCurrent() const;
  bool ContestHolder(int timeoutMs);
  bool StartPing(int32_t* pingWord);
  bool WaitForAnswer(int32_t pingWord, int timeoutMs);
  bool TakeMark(int32_t expectedWord);
  void AnswerPing(int32_t pingWord);
  void DeliverMailbox();
  void Flush() const;

  std::string objectName_;          // stored when this process took the mark; deleted at the end
  std::string mappedName_;          // the object behind the mapping, holder or not
  ino_t mappedInode_ = 0;           // which object that was: a holder's normal end unlinks it
  AppTrackBlock* block_ = nullptr;  // null: not mapped
};

}  // namespace linux_platform
}  // namespace core

// The plain handle API: a handle is a core::AppTrack*, without a class tag.
bool AppMark_Create(void** handleOut);
bool AppMark_Delete(void** handleAddress);
bool AppMark_SetName(void* handle, const char* name);
// True when the whole name fit.
bool AppMark_GetName(void* handle, char* buffer, int32_t size);
bool AppMark_SetOnDataCallback(void* handle, void* user, AppMarkDataFunction function);
bool AppMark_AcquireWithTimeout(void* handle, int32_t timeoutMs);
bool AppMark_ReadData(void* handle);
bool AppMark_WriteData(void* handle, const void* data, int32_t length);

// The process's own mark, kept in the platform layer (Platform_Init must have run). The first call
// names it name + "-EXCLUSIVE"; later calls reuse it. True when another live instance holds it.
bool Platform_Singleton(const char* name, int32_t timeoutMs);
bool Platform_SingletonGetName(char* buffer, int32_t size);
bool Platform_SingletonSetDataCallback(void* user, AppMarkDataFunction function);
bool Platform_SingletonReadData();
bool Platform_SingletonSendData(const void* data, int32_t length);
bool Platform_SingletonEnd();
