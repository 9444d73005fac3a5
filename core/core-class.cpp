// Reference counting, instance ids and their process-wide registry, the per-object log record
// and the callback slots shared by every core object.
#include "core/core-class.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/core.h"
#include "core/linux/platform.h"
#include "core/str.h"

namespace {

// The registry lives for the whole process: objects may be tracked before Class_Init and after
// Class_Remove (static objects, shutdown order), so it is never torn down.
struct InstanceTracker {
  // Guards the map: lookups take it shared so they can run together, while track and untrack take
  // it exclusively.
  std::shared_mutex mutex_;
  // Maps the instance id text to the object's address; an id has at most one entry.
  std::unordered_map<std::string, void*> instances_;
};

// A function-local static is built on first use, so the registry works even when an object is
// tracked before Class_Init runs.
InstanceTracker& Tracker() {
  static InstanceTracker tracker;
  return tracker;
}

// Only records that Class_Init has run.
std::atomic<InstanceTracker*> g_tracker{nullptr};

// Looks up the registry under a shared lock. A null or unknown id gives null rather than aborting.
void* DefaultConvertFromInstanceId(const char* id) {
  if (id == nullptr) return nullptr;
  InstanceTracker& tracker = Tracker();
  std::shared_lock<std::shared_mutex> hold(tracker.mutex_);
  auto found = tracker.instances_.find(id);
  return found == tracker.instances_.end() ? nullptr : found->second;
}

// The class header opens every record and starts with the zero-terminated id, so the object's
// address is also the address of its id text.
const char* DefaultConvertToInstanceId(void* object) { return static_cast<const char*>(object); }

// Keys the entry by a copy of the id in the header. insert_or_assign means a second object with
// the same id replaces the first entry.
bool DefaultTrackInstance(void* object) {
  const ClassHeader* header = static_cast<const ClassHeader*>(object);
  InstanceTracker& tracker = Tracker();
  std::unique_lock<std::shared_mutex> hold(tracker.mutex_);
  tracker.instances_.insert_or_assign(std::string(header->InstanceId), object);
  return true;
}

// Erases by the id in the header, so the id must not change between tracking and untracking.
bool DefaultUntrackInstance(void* object) {
  const ClassHeader* header = static_cast<const ClassHeader*>(object);
  InstanceTracker& tracker = Tracker();
  std::unique_lock<std::shared_mutex> hold(tracker.mutex_);
  // An erase count of 0 means the object was never tracked, or was untracked twice.
  if (tracker.instances_.erase(std::string(header->InstanceId)) == 0)
    Debug_Abort("Unable to remove instance from class instance hash table");
  return true;
}

ClassConvertFromInstanceIdFunction g_convertFromInstanceId = DefaultConvertFromInstanceId;
ClassConvertToInstanceIdFunction g_convertToInstanceId = DefaultConvertToInstanceId;
ClassTrackInstanceFunction g_trackInstance = DefaultTrackInstance;
ClassUntrackInstanceFunction g_untrackInstance = DefaultUntrackInstance;

// Writes a GUID of at most kInstanceIdSize bytes into the buffer and lower-cases it in place.
bool GenerateInstanceId(char* id) {
  String_Guid(id, kInstanceIdSize, false);
  String_Lower(id);
  return true;
}

// Splits a formatted message into log lines: runs of CR and LF are one break, empty pieces
// between breaks are dropped, and a message without any break is one piece even when empty.
// The breaks are overwritten with terminators so each piece can be printed with "%s".
template <typename Emit>
bool ForEachLogPiece(char* text, Emit&& emit) {
  // A message with no CR or LF skips the loop, so an empty message still emits one empty line.
  if (std::strpbrk(text, "\r\n") == nullptr) return emit(static_cast<const char*>(text));
  bool result = true;
  char* piece = text;
  // Example: "a\r\n\nb" gives the pieces "a" and "b". The cursor writes a terminator over each
  // break, and the empty pieces between breaks are skipped. The message "\n" emits nothing.
  for (char* cursor = text;; ++cursor) {
    bool end = *cursor == 0;
    if (end || *cursor == '\r' || *cursor == '\n') {
      *cursor = 0;
      // A refused piece marks the result false, but the remaining pieces are still emitted.
      if (*piece != 0 && !emit(static_cast<const char*>(piece))) result = false;
      if (end) break;
      piece = cursor + 1;
    }
  }
  return result;
}

// Each formatted message is written into a stack buffer of this size before it is split into
// lines.
constexpr int32_t kLogMessageSize = 8192;
// Its arguments are name, object address as 8 hex digits, separator, identifier, indent padding,
// then text. Example: name "Pipe", no identifier, indent 1 gives "Pipe.0012ab40 -     text".
constexpr const char* kLogLineWithAddress = "%s.%08x%s%s - %*s%s";
constexpr const char* kLogLineWithId = "%s.%.8s%s%s - %*s%s";

// Used when no log callback is set. The user pointer is the ClassPrint record, so the line is
// reported at the file and line kept by ClassPrint_Setup.
bool ClassPrint_DefaultLog(void* user, const char* format, ...) {
  const ClassPrint* record = static_cast<const ClassPrint*>(user);
  va_list arguments;
  va_start(arguments, format);
  bool result = Log_VPrintInt(kLogLevelDebug, record->File, record->Line, 0, true, format, arguments);
  va_end(arguments);
  return result;
}

// 16-byte view of a callback slot, replaced with one compare-and-swap (cmpxchg16b).
typedef unsigned __int128 CallbackPair;

// Packs the two words into one 128-bit value with the same byte layout as the slot, so the
// compare-and-swap compares both words at once.
CallbackPair MakePair(void* user, void* function) {
  CallbackBase slot{user, function};
  CallbackPair pair;
  std::memcpy(&pair, &slot, sizeof(pair));
  return pair;
}

// The two words are loaded separately, so a concurrent writer can make the pair inconsistent. The
// compare-and-swap that follows then fails, and the caller reads again.
CallbackBase ReadSlot(const CallbackBase* slot) {
  return CallbackBase{__atomic_load_n(&slot->UserPtr, __ATOMIC_ACQUIRE),
                      __atomic_load_n(&slot->Function, __ATOMIC_ACQUIRE)};
}

// Succeeds only when both words still equal the expected pair, and then replaces both together.
bool SwapSlot(CallbackBase* slot, const CallbackBase& expected, void* user, void* function) {
  CallbackPair* pair = reinterpret_cast<CallbackPair*>(slot);
  return __sync_bool_compare_and_swap(pair, MakePair(expected.UserPtr, expected.Function), MakePair(user, function));
}

// Bit 0 of the user word is set only when the slot holds a reference on the user object taken by
// CallbackBase_SetReal.
bool IsHeldReference(const void* userWord) { return (reinterpret_cast<uintptr_t>(userWord) & 1) != 0; }

void* StripReferenceBit(void* userWord) {
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(userWord) & ~static_cast<uintptr_t>(1));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reference counting
// ---------------------------------------------------------------------------------------------

void* Class_AddRef(void* object) {
  // Class_AddRef accepts null, so callers can pass an optional object through without checking it
  // first.
  if (object == nullptr) return nullptr;
  ClassHeader* self = static_cast<ClassHeader*>(object);
  // A result of 1 means the count had already reached 0 and the delete function may be running, so
  // the assertion aborts.
  int32_t count = Platform_Increment(&self->RefCount);
  Debug_AssertText(count > 1, "Platform_Increment(&self->RefCount) > 1",
                   "AddRef() while the object is being destroyed [%s]", self->InstanceId);
  return object;
}

// Only the caller whose decrement reaches 0 calls Delete. Other holders just lose their handle.
int32_t Class_Release(void** handle) {
  Debug_CheckPointer(handle);
  ClassHeader* self = static_cast<ClassHeader*>(*handle);
  if (self == nullptr) return 0;
  int32_t count = Platform_Decrement(&self->RefCount);
  if (count == 0) {
    Debug_AssertText(self->Delete != nullptr, "self->Delete != nullptr", "Class delete function pointer is null [%s]",
                     self->InstanceId);
    self->Delete(handle);
  }
  *handle = nullptr;
  // Returns the new count, for example 2 → 1 returns 1 and the object survives.
  return count;
}

// The delete function is called by Class_Release with the caller's handle when the count reaches
// 0.
bool Class_SetDeleteCallback(void* object, ClassDeleteFunction function) {
  Debug_CheckPointer(object);
  static_cast<ClassHeader*>(object)->Delete = function;
  return true;
}

bool Class_GetDeleteCallback(void* object, ClassDeleteFunction* function) {
  Debug_CheckPointer(object);
  Debug_CheckPointer(function);
  *function = static_cast<ClassHeader*>(object)->Delete;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Handle checks and record creation
// ---------------------------------------------------------------------------------------------

void* Class_CheckTag(void* handle, ClassTag tag, const char* file, int32_t line) {
  // The tag sits after the id text in the header, so a handle of the wrong kind is caught before
  // any member is used.
  if (handle == nullptr) Debug_AbortInt(file, line, "Pointer is NULL");
  ClassTag found = static_cast<const ClassHeader*>(handle)->Tag;
  if (found != tag)
    Debug_AbortInt(file, line, "Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)", handle, tag, found);
  return handle;
}

void* Class_CheckBareTag(void* handle, ClassTag tag, const char* file, int32_t line) {
  if (handle == nullptr) Debug_AbortInt(file, line, "Pointer is NULL");
  ClassTag found;
  // memcpy reads the first 4 bytes without assuming a ClassHeader layout or alignment at the
  // handle.
  std::memcpy(&found, handle, sizeof(found));
  if (found != tag)
    Debug_AbortInt(file, line, "Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)", handle, tag, found);
  return handle;
}

// Sets the count to 1: the creator owns the first reference.
bool Class_InitHeader(ClassHeader* header, ClassTag tag, ClassDeleteFunction deleteFunction, uint32_t flags) {
  Debug_CheckPointer(header);
  header->Tag = tag;
  header->Delete = deleteFunction;
  header->RefCount = 1;
  // Generates the id before tracking, because the registry key is the id.
  if ((flags & kClassCreateInstanceId) != 0) Class_GenerateInstanceIdReal(header);
  // kClassCreateTracked is 0x3, so it needs both bits. 0x1 alone gives an id that is not
  // registered, and 0x2 alone does nothing here.
  if ((flags & kClassCreateTracked) == kClassCreateTracked) Class_TrackInstance(header);
  return true;
}

// Header-first is what makes the object address usable as its id text and as the ClassPrint object
// id.
void Class_CheckHeaderFirst(const void* object, const ClassHeader* header, const char* file, int32_t line) {
  if (static_cast<const void*>(header) != object)
    Debug_AbortInt(file, line, "Assertion failed (header == object) The class header must open the record");
}

// ---------------------------------------------------------------------------------------------
// Instance ids
// ---------------------------------------------------------------------------------------------

bool Class_GenerateInstanceIdReal(void* object) {
  Debug_CheckPointer(object);
  return GenerateInstanceId(static_cast<ClassHeader*>(object)->InstanceId);
}

// Goes through the override table, so the result depends on any override installed.
void* Class_ConvertFromInstanceId(const char* id) { return g_convertFromInstanceId(id); }

const char* Class_ConvertToInstanceId(void* object) { return g_convertToInstanceId(object); }

bool Class_TrackInstance(void* object) {
  Debug_CheckPointer(object);
  return g_trackInstance(object);
}

bool Class_UntrackInstance(void* object) {
  Debug_CheckPointer(object);
  return g_untrackInstance(object);
}

// The four override setters restore the default when given null, so overrides can be undone.
bool Class_ConvertFromInstanceIdOverride(ClassConvertFromInstanceIdFunction function) {
  g_convertFromInstanceId = function != nullptr ? function : DefaultConvertFromInstanceId;
  return true;
}

bool Class_ConvertToInstanceIdOverride(ClassConvertToInstanceIdFunction function) {
  g_convertToInstanceId = function != nullptr ? function : DefaultConvertToInstanceId;
  return true;
}

bool Class_TrackInstanceOverride(ClassTrackInstanceFunction function) {
  g_trackInstance = function != nullptr ? function : DefaultTrackInstance;
  return true;
}

bool Class_UntrackInstanceOverride(ClassUntrackInstanceFunction function) {
  g_untrackInstance = function != nullptr ? function : DefaultUntrackInstance;
  return true;
}

// g_tracker only marks that Class_Init ran; the registry itself is reached through Tracker().
bool Class_Init() {
  Debug_Assert(g_tracker == nullptr, "self already initialized");
  g_tracker = &Tracker();
  return true;
}

bool Class_Remove() {
  InstanceTracker& tracker = Tracker();
  {
    // An empty table gives its bucket array back, so the leak report at shutdown stays clean.
    std::unique_lock<std::shared_mutex> hold(tracker.mutex_);
    if (tracker.instances_.empty()) std::unordered_map<std::string, void*>().swap(tracker.instances_);
  }
  // Clearing the marker lets a later Class_Init pass its assertion. Remaining tracked entries stay
  // in the registry.
  g_tracker = nullptr;
  return true;
}

// ---------------------------------------------------------------------------------------------
// ClassPrint
// ---------------------------------------------------------------------------------------------

ClassPrint::~ClassPrint() { ClassPrint_Remove(this); }

// ClassPrint_Setup is called on every family call, so it must be cheap after the first.
bool ClassPrint_Setup(ClassPrint* record, void* object, const char* name, const char* file, int32_t line) {
  Debug_CheckPointer(record);
  // A non-null Object marks the record as set up; later calls keep the first name, file and line.
  if (record->Object != nullptr) return true;
  record->Name = name;
  record->File = file;
  record->Line = line;
  std::atomic_ref<int32_t>(record->VerboseLevel).store(kClassPrintVerboseUnknown);
  record->Object = object;
  return true;
}

// The level is cached in the record and read and written atomically, so concurrent callers may
// look it up twice but store the same value.
bool ClassPrint_IsVerboseLevel(ClassPrint* record, int32_t level) {
  Debug_CheckPointer(record);
  std::atomic_ref<int32_t> cached(record->VerboseLevel);
  int32_t current = cached.load();
  // Only -1 triggers a lookup; forced and looked-up levels are kept until ClassPrint_SetVerbose.
  if (current == kClassPrintVerboseUnknown) {
    int32_t listed = 0;
    // A name with no listed level caches -2. That value is not -1, so it is not looked up again,
    // and it fails any level of -1 or higher.
    current = Log_GetVerboseLevel(record->Name, &listed) ? listed : -2;
    cached.store(current);
  }
  return current >= level;
}

// Turning verbose off restores -1, so the next check looks the name up again rather than staying
// silent.
bool ClassPrint_SetVerbose(ClassPrint* record, bool on) {
  Debug_CheckPointer(record);
  std::atomic_ref<int32_t>(record->VerboseLevel).store(on ? kClassPrintVerboseForced : kClassPrintVerboseUnknown);
  return true;
}

bool ClassPrint_SetLogCallback(ClassPrint* record, void* user, ClassPrintLogCallback callback) {
  Debug_CheckPointer(record);
  record->LogUser = user;
  record->LogCallback = callback;
  return true;
}

bool ClassPrint_GetLogCallback(ClassPrint* record, void** user, ClassPrintLogCallback* callback) {
  Debug_CheckPointer(record);
  if (user != nullptr) *user = record->LogUser;
  if (callback != nullptr) *callback = record->LogCallback;
  return true;
}

// The old copy is freed first, so a null identifier simply removes it.
bool ClassPrint_SetLogIdentifier(ClassPrint* record, const char* identifier) {
  Debug_CheckPointer(record);
  String_DeleteCopy(&record->Identifier);
  if (identifier != nullptr) String_CreateCopy(identifier, &record->Identifier);
  return true;
}

bool ClassPrint_Remove(ClassPrint* record) {
  Debug_CheckPointer(record);
  String_DeleteCopy(&record->Identifier);
  return true;
}

// Each piece of the message becomes one line carrying the module name, object id or address, and
// optional identifier.
bool ClassPrint_VLog(ClassPrint* record, int32_t indent, const char* format, va_list arguments) {
  Debug_CheckPointer(record);
  ClassPrintLogCallback callback = record->LogCallback;
  void* user = record->LogUser;
  // Without a callback, the default logger receives the record itself as user, to reach File and
  // Line.
  if (callback == nullptr) {
    callback = ClassPrint_DefaultLog;
    user = record;
  }
  const char* name = record->Name != nullptr ? record->Name : "";
  const char* separator = record->Identifier != nullptr ? "." : "";
  const char* identifier = record->Identifier != nullptr ? record->Identifier : "";
  // Object is the record's owning header, and the header opens with the id text, so this reads the
  // instance id directly.
  const char* id = static_cast<const char*>(record->Object);
  bool hasId = id != nullptr && id[0] != 0;
  // Objects without an id are named by the low 32 bits of their address instead.
  uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record->Object));

  char message[kLogMessageSize];
  String_VPrint(message, kLogMessageSize, format, arguments);
  // A callback that refuses a line does not make the log call fail: the caller cannot act on it.
  ForEachLogPiece(message, [&](const char* piece) {
    // kLogLineWithId prints at most the first 8 characters of the id.
    if (hasId) return callback(user, kLogLineWithId, name, id, separator, identifier, indent * 4, "", piece);
    return callback(user, kLogLineWithAddress, name, address, separator, identifier, indent * 4, "", piece);
  });
  // Always true, whatever the callback returned.
  return true;
}

bool ClassPrint_Log(ClassPrint* record, int32_t indent, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  bool result = ClassPrint_VLog(record, indent, format, arguments);
  va_end(arguments);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Callback slots
// ---------------------------------------------------------------------------------------------

bool CallbackBase_CheckStruct(const CallbackBase* slot) {
  const CallbackBase* CallbackPointers = slot;
  // The 16-byte compare-and-swap requires the slot on a 16-byte boundary.
  Debug_Assert(((intptr_t)CallbackPointers & (CALLBACK_ALIGN_BYTES - 1)) == 0, "Unaligned value");
  void* userWord = __atomic_load_n(&CallbackPointers->UserPtr, __ATOMIC_ACQUIRE);
  bool WasUserPtrRefCounted = IsHeldReference(userWord);
  // The condition fails only when bit 0 is set, so this aborts when the slot already holds a
  // retained user and would lose that reference.
  Debug_AssertText(!WasUserPtrRefCounted || userWord == NULL,
                   "!WasUserPtrRefCounted || CallbackPointers->UserPtr == NULL", "Callback already registered");
  return true;
}

// Replaces both words together. A retained user gets a reference before the swap, and
// CallbackBase_ResetReal gives it back.
bool CallbackBase_SetReal(CallbackBase* slot, bool retain, void* user, void* function) {
  Debug_CheckPointer(slot);
  void* UserPtr = user;
  // Bit 0 is used as the held-reference mark, so an odd user pointer would be taken for a retained
  // one.
  Debug_Assert(((intptr_t)UserPtr & 1) == 0, "Unaligned user pointer");
  CallbackBase_CheckStruct(slot);
  void* userWord = user;
  // A null user is never retained, so no mark is set for it.
  if (retain && user != nullptr) {
    Class_AddRef(user);
    userWord = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(user) | 1);
  }
  // Retries until the pair read is still in place, so a concurrent set or reset is never lost.
  for (;;) {
    CallbackBase expected = ReadSlot(slot);
    if (SwapSlot(slot, expected, userWord, function)) break;
    // Lost a race with another writer: the slot must still be free of a held reference.
    CallbackBase_CheckStruct(slot);
  }
  return true;
}

// Readers never see bit 0: it is cleared before the user is returned.
bool CallbackBase_GetReal(const CallbackBase* slot, void** user, void** function) {
  Debug_CheckPointer(slot);
  CallbackBase current = ReadSlot(slot);
  if (user != nullptr) *user = StripReferenceBit(current.UserPtr);
  if (function != nullptr) *function = current.Function;
  return current.Function != nullptr;
}

// Clearing the slot and releasing the held reference are separate steps.
bool CallbackBase_ResetReal(CallbackBase* slot) {
  Debug_CheckPointer(slot);
  CallbackBase previous;
  // Loops until the exact pair that was read is swapped for null, so only one of several
  // concurrent resets sees the marked word.
  do {
    previous = ReadSlot(slot);
  } while (!SwapSlot(slot, previous, nullptr, nullptr));
  // The reference is released only by the reset that took the marked word, so it is dropped
  // exactly once.
  if (IsHeldReference(previous.UserPtr)) {
    void* user = StripReferenceBit(previous.UserPtr);
    Class_Release(&user);
  }
  return true;
}

// The lock is made lazily on the first set with a function, then shared by set, reset and
// CallbackSync_Call.
bool CallbackSync_SetReal(CallbackSync* sync, void* user, void* function) {
  Debug_CheckPointer(sync);
  CriticalSection lock = __atomic_load_n(&sync->Lock, __ATOMIC_ACQUIRE);
  // A null function clears the slot, under the lock when one exists, and keeps that lock.
  if (function == nullptr) return lock != nullptr ? CallbackSync_ResetReal(sync, true) : CallbackBase_ResetReal(&sync->Callback);
  if (lock == nullptr) {
    // Two first setters may race: one lock wins, the other is dropped.
    CriticalSection created = nullptr;
    CriticalSection_Create(&created);
    CriticalSection expected = nullptr;
    // Only the thread whose exchange installs its lock keeps it; the loser deletes its own and
    // uses the winner's.
    if (__atomic_compare_exchange_n(&sync->Lock, &expected, created, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      lock = created;
    } else {
      CriticalSection_Delete(&created);
      lock = expected;
    }
  }
  core::ScopedCriticalSection hold(lock);
  return CallbackBase_SetReal(&sync->Callback, false, user, function);
}

// Taking the lock waits for a running CallbackSync_Call to finish before the slot is cleared.
bool CallbackSync_ResetReal(CallbackSync* sync, bool keepLock) {
  Debug_CheckPointer(sync);
  CriticalSection lock = __atomic_load_n(&sync->Lock, __ATOMIC_ACQUIRE);
  if (lock == nullptr) return true;
  CriticalSection_Lock(lock);
  CallbackBase_ResetReal(&sync->Callback);
  CriticalSection_Unlock(lock);
  // The pointer is cleared before the lock is deleted, so new callers see no lock instead of a
  // deleted one.
  if (!keepLock) {
    __atomic_store_n(&sync->Lock, nullptr, __ATOMIC_RELEASE);
    CriticalSection_Delete(&lock);
  }
  return true;
}

bool Callback_Init() { return true; }

bool Callback_Remove() { return true; }

// ---------------------------------------------------------------------------------------------
// Classes
// ---------------------------------------------------------------------------------------------

namespace core {

// A null name becomes empty text, so GetName and the log lines never need a null check.
Printable::Printable(const char* name, const Printable* parent) : name_(name != nullptr ? name : ""), parent_(parent) {
  GenerateInstanceId(instanceId_);
}

// Same caching as ClassPrint_IsVerboseLevel: -1 triggers a lookup, and an unlisted name caches -2.
int32_t Printable::GetVerboseLevel() const {
  int32_t level = verboseLevel_.load();
  if (level != kClassPrintVerboseUnknown) return level;
  int32_t listed = 0;
  level = Log_GetVerboseLevel(name_.c_str(), &listed) ? listed : -2;
  // Concurrent lookups store the same value, so whichever store lands last does not matter.
  verboseLevel_.exchange(level);
  return level;
}

void Printable::SetVerbose(bool on) {
  verboseLevel_.store(on ? kClassPrintVerboseForced : kClassPrintVerboseUnknown);
}

// hasIdentifier_ separates null from empty: an empty identifier still prints the "." separator.
void Printable::SetIdentifier(const char* identifier) {
  hasIdentifier_ = identifier != nullptr;
  identifier_ = identifier != nullptr ? identifier : "";
}

// Unlike ClassPrint_VLog, it returns false when any line is refused.
bool Printable::VLog(int32_t indent, const char* format, va_list arguments) const {
  char message[kLogMessageSize];
  String_VPrint(message, kLogMessageSize, format, arguments);
  const char* separator = hasIdentifier_ ? "." : "";
  // With a parent, each line is formatted here and logged through the parent, which puts its own
  // name and id in front of it.
  return ForEachLogPiece(message, [&](const char* piece) {
    // The parent puts its own name and id in front of the whole line.
    if (parent_ != nullptr)
      return parent_->Log(kLogLineWithId, name_.c_str(), instanceId_, separator, identifier_.c_str(), indent * 4, "",
                          piece);
    // Without a parent, the line goes straight to the debug log at this file's location.
    return Log_PrintInt(kLogLevelDebug, __FILE__, __LINE__, 0, kLogLineWithId, name_.c_str(), instanceId_, separator,
                        identifier_.c_str(), indent * 4, "", piece);
  });
}

bool Printable::Log(const char* format, ...) const {
  va_list arguments;
  va_start(arguments, format);
  bool result = VLog(0, format, arguments);
  va_end(arguments);
  return result;
}

// Fills the id that opens the object, so the object's address reads as its id text.
Trackable::Trackable() { GenerateInstanceId(instanceId_); }

// An empty holder does nothing. Otherwise the reset runs while the reference is still held, then
// the reference is released and handle_ is cleared.
ScopedCoreHandle::~ScopedCoreHandle() {
  if (handle_ == nullptr) return;
  // Running reset_ first lets it use the object while this holder still keeps it alive.
  if (reset_ != nullptr) reset_(handle_);
  Class_Release(&handle_);
}

// Runs the reset function only; the reference stays held until destruction.
void ScopedCoreHandle::Reset() {
  if (handle_ != nullptr && reset_ != nullptr) reset_(handle_);
}

}  // namespace core
