// The shape and life of every core object: the class header (instance id, class tag, reference
// count, delete function), the instance-id registry, the per-object log record and callback slots.
//
// How a module builds its object (the usual pattern):
//
//   constexpr ClassTag kPipeTag = 0xD37C58A8;
//   struct Pipe { ClassHeader header; ClassPrint print; std::string name; };   // header first
//   static Pipe* Pipe_Self(void* handle) {                    // "Pointer is NULL" / "Class mismatch ..."
//     return Class_CheckTagAs<Pipe>(handle, kPipeTag, __FILE__, __LINE__);
//   }
//   static bool Pipe_Delete(void** handle) {
//     Pipe* self = Pipe_Self(*handle);
//     Class_UntrackInstance(self);                              // only for tracked objects
//     Class_Destroy(self);                                      // ~Pipe(), then frees the record
//     *handle = nullptr;
//     return true;
//   }
//   bool Pipe_Create(void** out) {
//     Debug_CheckPointer(out);
//     Pipe* self = Class_Create(Pipe, kPipeTag, Pipe_Delete, kClassCreateTracked);
//     *out = self;                                              // count 1, id generated, tracked
//     ...
//   }
//   void* Pipe_AddRef(void* handle) { return Class_AddRef(Pipe_Self(handle)); }
//   int32_t Pipe_Release(void** handle) { return Class_Release(handle); }
//
// Class_Create zero-fills the record, value-initialises T (so C++ members are constructed) and
// then sets tag, count 1 and delete function; with kClassCreateInstanceId it generates the id,
// with kClassCreateTracked it also registers the object under that id.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "core/core-memory.h"
#include "core/linux/critsection.h"

typedef uint32_t ClassTag;

constexpr int32_t kInstanceIdSize = 36;
typedef char InstanceId[kInstanceIdSize];

// Tears the object down, frees it and clears *handle.
typedef bool (*ClassDeleteFunction)(void** handle);

struct ClassHeader {
  char InstanceId[kInstanceIdSize];  // zero-terminated; empty for objects without an id
  ClassTag Tag;
  int32_t RefCount;  // changed only atomically
  ClassDeleteFunction Delete;
};

// Reference counting. A null object gives null; adding a reference to an object whose count
// already reached 0 aborts.
void* Class_AddRef(void* object);
// Drops one reference, calls the delete function when it was the last, and clears *handle in
// every case. Returns the new count. A null handle pointer aborts "Pointer is NULL".
int32_t Class_Release(void** handle);
bool Class_SetDeleteCallback(void* object, ClassDeleteFunction function);
bool Class_GetDeleteCallback(void* object, ClassDeleteFunction* function);

template <typename T>
inline T* Class_AddRef(T* object) {
  return static_cast<T*>(Class_AddRef(static_cast<void*>(object)));
}
template <typename T>
inline int32_t Class_Release(T** handle) {
  return Class_Release(reinterpret_cast<void**>(handle));
}

// Handle checks: abort "Pointer is NULL" for a null handle and "Class mismatch pointer (...)" for
// a wrong tag, at the given file and line (the module's own). Return the handle.
void* Class_CheckTag(void* handle, ClassTag tag, const char* file, int32_t line);
// The same for records that begin with a bare 32-bit tag instead of a full header.
void* Class_CheckBareTag(void* handle, ClassTag tag, const char* file, int32_t line);

template <typename T>
inline T* Class_CheckTagAs(void* handle, ClassTag tag, const char* file, int32_t line) {
  return static_cast<T*>(Class_CheckTag(handle, tag, file, line));
}

// Instance ids: 32 lower-case hex digits of a random GUID, written into the object's head.
bool Class_GenerateInstanceIdReal(void* object);
// Through the override table; by default a registry lookup (null id gives null).
void* Class_ConvertFromInstanceId(const char* id);
// Through the override table; by default the object's head read as text.
const char* Class_ConvertToInstanceId(void* object);
// Registers the object under the id in its head; an entry with the same id is replaced.
bool Class_TrackInstance(void* object);
// Removes the entry of the id in the object's head; aborts when there is none.
bool Class_UntrackInstance(void* object);

typedef void* (*ClassConvertFromInstanceIdFunction)(const char* id);
typedef const char* (*ClassConvertToInstanceIdFunction)(void* object);
typedef bool (*ClassTrackInstanceFunction)(void* object);
typedef bool (*ClassUntrackInstanceFunction)(void* object);

// Replace the defaults (a null function restores the default); set once at start-up.
bool Class_ConvertFromInstanceIdOverride(ClassConvertFromInstanceIdFunction function);
bool Class_ConvertToInstanceIdOverride(ClassConvertToInstanceIdFunction function);
bool Class_TrackInstanceOverride(ClassTrackInstanceFunction function);
bool Class_UntrackInstanceOverride(ClassUntrackInstanceFunction function);

// Called by Debug_Init and Debug_Remove; a second Class_Init aborts.
bool Class_Init();
bool Class_Remove();

// Creating and destroying C++ records through the memory layer.
enum ClassCreateFlags : uint32_t {
  kClassCreatePlain = 0x0,       // tag, count 1 and delete function only
  kClassCreateInstanceId = 0x1,  // also a new instance id
  kClassCreateTracked = 0x3,     // also a new instance id, registered in the registry
};

// Sets tag, count 1 and delete function, then the id and tracking as flags ask.
bool Class_InitHeader(ClassHeader* header, ClassTag tag, ClassDeleteFunction deleteFunction, uint32_t flags);
// Aborts unless the header is the first member of the record (so the handle is the id text).
void Class_CheckHeaderFirst(const void* object, const ClassHeader* header, const char* file, int32_t line);

template <typename T>
T* Class_CreateInt(ClassTag tag, ClassDeleteFunction deleteFunction, uint32_t flags, const char* file,
                   int32_t line) {
  static_assert(std::is_same_v<decltype(T::header), ClassHeader>, "the record needs a ClassHeader header");
  void* memory = Memory_AllocInt(static_cast<int32_t>(sizeof(T)), kMemoryZeroFill, file, line);
  T* object = new (memory) T();
  Class_CheckHeaderFirst(object, &object->header, file, line);
  Class_InitHeader(&object->header, tag, deleteFunction, flags);
  return object;
}

// Runs ~T() and frees the record; call it from the delete function (after Class_UntrackInstance
// for tracked objects).
template <typename T>
void Class_DestroyInt(T* object, const char* file, int32_t line) {
  if (object == nullptr) return;
  object->~T();
  Memory_FreeInt(object, static_cast<int32_t>(sizeof(T)), file, line);
}

#define Class_Create(Type, tag, deleteFunction, flags) \
  Class_CreateInt<Type>((tag), (deleteFunction), (flags), __FILE__, __LINE__)
#define Class_Destroy(object) Class_DestroyInt((object), __FILE__, __LINE__)

// Per-object logging record, embedded right after the ClassHeader.
typedef bool (*ClassPrintLogCallback)(void* user, const char* format, ...);

struct ClassPrint {
  void* Object;        // the owning object (its ClassHeader)
  const char* Name;    // module name, for example "Pipe"
  char* Identifier;    // optional sub-name, owned by the record; null when none
  int32_t VerboseLevel;  // -1 not looked up yet, 0x7FFFFFFF forced verbose
  void* LogUser;
  ClassPrintLogCallback LogCallback;  // null: debug-level log line at File/Line
  const char* File;
  int32_t Line;

  ~ClassPrint();
};

constexpr int32_t kClassPrintVerboseUnknown = -1;
constexpr int32_t kClassPrintVerboseForced = 0x7FFFFFFF;

// Fills the record on first use (object, name, level -1, the module's file and line for the
// default log line); later calls do nothing. Call it from the create function.
bool ClassPrint_Setup(ClassPrint* record, void* object, const char* name, const char* file, int32_t line);
bool ClassPrint_IsVerboseLevel(ClassPrint* record, int32_t level);
bool ClassPrint_SetVerbose(ClassPrint* record, bool on);
bool ClassPrint_SetLogCallback(ClassPrint* record, void* user, ClassPrintLogCallback callback);
bool ClassPrint_GetLogCallback(ClassPrint* record, void** user, ClassPrintLogCallback* callback);
bool ClassPrint_SetLogIdentifier(ClassPrint* record, const char* identifier);
bool ClassPrint_VLog(ClassPrint* record, int32_t indent, const char* format, va_list arguments);
bool ClassPrint_Log(ClassPrint* record, int32_t indent, const char* format, ...);
// Frees the identifier; the destructor calls it, so only records never destroyed as C++ need it.
bool ClassPrint_Remove(ClassPrint* record);

// The log family of a module. In the header: CLASS_PRINT_DECLARE_FAMILY(Pipe)
// In the source, after Pipe_Self: CLASS_PRINT_DEFINE_FAMILY(Pipe, Pipe_Self, print, "Pipe")
#define CLASS_PRINT_DECLARE_FAMILY(Prefix)                                                    \
  bool Prefix##_SetVerbose(void* handle, bool on);                                            \
  bool Prefix##_IsVerboseLevel(void* handle, int32_t level);                                  \
  bool Prefix##_SetLogCallback(void* handle, void* user, ClassPrintLogCallback callback);     \
  bool Prefix##_GetLogCallback(void* handle, void** user, ClassPrintLogCallback* callback);   \
  bool Prefix##_SetLogIdentifier(void* handle, const char* identifier);                       \
  bool Prefix##_Log(void* handle, const char* format, ...);                                   \
  bool Prefix##_LogTabbed(void* handle, int32_t indent, const char* format, ...)

#define CLASS_PRINT_DEFINE_FAMILY(Prefix, SelfFunction, member, Name)                         \
  static ClassPrint* Prefix##_PrintRecord(void* handle) {                                     \
    auto* self = SelfFunction(handle);                                                         \
    ClassPrint_Setup(&self->member, self, Name, __FILE__, __LINE__);                           \
    return &self->member;                                                                      \
  }                                                                                            \
  bool Prefix##_SetVerbose(void* handle, bool on) {                                            \
    return ClassPrint_SetVerbose(Prefix##_PrintRecord(handle), on);                           \
  }                                                                                            \
  bool Prefix##_IsVerboseLevel(void* handle, int32_t level) {                                  \
    return ClassPrint_IsVerboseLevel(Prefix##_PrintRecord(handle), level);                    \
  }                                                                                            \
  bool Prefix##_SetLogCallback(void* handle, void* user, ClassPrintLogCallback callback) {     \
    return ClassPrint_SetLogCallback(Prefix##_PrintRecord(handle), user, callback);           \
  }                                                                                            \
  bool Prefix##_GetLogCallback(void* handle, void** user, ClassPrintLogCallback* callback) {   \
    return ClassPrint_GetLogCallback(Prefix##_PrintRecord(handle), user, callback);           \
  }                                                                                            \
  bool Prefix##_SetLogIdentifier(void* handle, const char* identifier) {                       \
    return ClassPrint_SetLogIdentifier(Prefix##_PrintRecord(handle), identifier);             \
  }                                                                                            \
  bool Prefix##_Log(void* handle, const char* format, ...) {                                   \
    va_list arguments;                                                                         \
    va_start(arguments, format);                                                               \
    bool result = ClassPrint_VLog(Prefix##_PrintRecord(handle), 0, format, arguments);        \
    va_end(arguments);                                                                         \
    return result;                                                                             \
  }                                                                                            \
  bool Prefix##_LogTabbed(void* handle, int32_t indent, const char* format, ...) {             \
    va_list arguments;                                                                         \
    va_start(arguments, format);                                                               \
    bool result = ClassPrint_VLog(Prefix##_PrintRecord(handle), indent, format, arguments);   \
    va_end(arguments);                                                                         \
    return result;                                                                             \
  }                                                                                            \
  static_assert(true, "")

// The reference and id functions of a module whose handle is its record (Handle is the record
// pointer or void*). In the source, after the Self function:
//   CLASS_REFCOUNT_DEFINE(Hash, void*, Hash_Self)
// defines Hash_AddRef, Hash_Release and Hash_GetInstanceId. The source includes core/core.h and
// core/str.h (Debug_CheckPointer, String_CopyLength).
#define CLASS_REFCOUNT_DEFINE(Prefix, Handle, SelfFunction)                                   \
  Handle Prefix##_AddRef(Handle handle) { return Class_AddRef(SelfFunction(handle)); }         \
  int32_t Prefix##_Release(Handle* handle) {                                                   \
    Debug_CheckPointer(handle);                                                                \
    SelfFunction(*handle);                                                                     \
    return Class_Release(handle);                                                              \
  }                                                                                            \
  bool Prefix##_GetInstanceId(Handle handle, char* text, int32_t capacity) {                   \
    auto* self = SelfFunction(handle);                                                         \
    Debug_CheckPointer(text);                                                                  \
    String_CopyLength(text, self->header.InstanceId, std::min(capacity, kInstanceIdSize));     \
    return true;                                                                               \
  }                                                                                            \
  static_assert(true, "")

// The same plus Prefix_Delete, for records that need nothing beyond their destructor:
//   CLASS_LIFECYCLE_DEFINE(X509, X509Struct, X509_Self)
#define CLASS_LIFECYCLE_DEFINE(Prefix, StructType, SelfFunction)                              \
  bool Prefix##_Delete(StructType** handle) {                                                  \
    Debug_CheckPointer(handle);                                                                \
    StructType* self = SelfFunction(*handle);                                                  \
    Class_Destroy(self);                                                                       \
    *handle = nullptr;                                                                         \
    return true;                                                                               \
  }                                                                                            \
  CLASS_REFCOUNT_DEFINE(Prefix, StructType*, SelfFunction)

// Callback slots: a user pointer and a function, replaced together with one 16-byte atomic
// exchange. Bit 0 of the user word marks a held reference, so user pointers must be even.
#define CALLBACK_ALIGN_BYTES 16

struct alignas(CALLBACK_ALIGN_BYTES) CallbackBase {
  void* UserPtr;
  void* Function;
};
static_assert(sizeof(CallbackBase) == 16, "a callback slot is one 16-byte pair");

// With retain and a non-null user, takes a reference on the user (Class_AddRef).
bool CallbackBase_SetReal(CallbackBase* slot, bool retain, void* user, void* function);
// True when a function is set; either out pointer may be null; the user comes without bit 0.
bool CallbackBase_GetReal(const CallbackBase* slot, void** user, void** function);
// Clears the function, releases a held user reference and clears the user word.
bool CallbackBase_ResetReal(CallbackBase* slot);
// Alignment and double-registration checks (abort on failure).
bool CallbackBase_CheckStruct(const CallbackBase* slot);

template <typename F>
inline bool CallbackBase_Set(CallbackBase* slot, bool retain, void* user, F function) {
  return CallbackBase_SetReal(slot, retain, user, reinterpret_cast<void*>(function));
}
template <typename F>
inline bool CallbackBase_Get(const CallbackBase* slot, void** user, F* function) {
  void* raw = nullptr;
  bool set = CallbackBase_GetReal(slot, user, &raw);
  if (function != nullptr) *function = reinterpret_cast<F>(raw);
  return set;
}

// A callback slot with a lock that also covers the call, so replacing or clearing the callback
// waits for a running call to finish.
struct CallbackSync {
  CallbackBase Callback;
  CriticalSection Lock;  // created by the first set
};

// A null function resets the slot and keeps the lock.
bool CallbackSync_SetReal(CallbackSync* sync, void* user, void* function);
// Without a lock nothing happens; deletes the lock unless keepLock.
bool CallbackSync_ResetReal(CallbackSync* sync, bool keepLock);

template <typename F>
inline bool CallbackSync_Set(CallbackSync* sync, void* user, F function) {
  return CallbackSync_SetReal(sync, user, reinterpret_cast<void*>(function));
}

// Calls invoke(user, function) under the lock when a function is set (read without the lock
// first, then again under it). False when no function is set.
template <typename F, typename Invoke>
bool CallbackSync_Call(CallbackSync* sync, Invoke&& invoke) {
  CriticalSection lock = __atomic_load_n(&sync->Lock, __ATOMIC_ACQUIRE);
  if (!CallbackBase_GetReal(&sync->Callback, nullptr, nullptr) || lock == nullptr) return false;
  core::ScopedCriticalSection hold(lock);
  void* user = nullptr;
  F function = nullptr;
  if (!CallbackBase_Get(&sync->Callback, &user, &function)) return false;
  std::forward<Invoke>(invoke)(user, function);
  return true;
}

bool Callback_Init();
bool Callback_Remove();

namespace core {

// Base for the few modules written as classes: an instance id and the same log family.
class Printable {
 public:
  explicit Printable(const char* name, const Printable* parent = nullptr);
  ~Printable() = default;
  Printable(const Printable&) = delete;
  Printable& operator=(const Printable&) = delete;

  int32_t GetVerboseLevel() const;
  bool IsVerboseLevel(int32_t level) const { return GetVerboseLevel() >= level; }
  void SetVerbose(bool on);
  void SetIdentifier(const char* identifier);
  const char* GetInstanceId() const { return instanceId_; }
  const char* GetName() const { return name_.c_str(); }

  bool VLog(int32_t indent, const char* format, va_list arguments) const;
  bool Log(const char* format, ...) const __attribute__((format(printf, 2, 3)));

 private:
  char instanceId_[kInstanceIdSize];
  mutable std::atomic<int32_t> verboseLevel_{kClassPrintVerboseUnknown};
  std::string name_;
  std::string identifier_;
  bool hasIdentifier_ = false;
  const Printable* parent_;
};

// A class whose first member is a new instance id.
class Trackable {
 public:
  Trackable();
  char instanceId_[kInstanceIdSize];
};

// Holds one reference on a core object; the destructor calls the reset function (if any) and
// then releases the reference.
class ScopedCoreHandle {
 public:
  typedef void (*ResetFunction)(void* handle);
  explicit ScopedCoreHandle(void* handle = nullptr, ResetFunction reset = nullptr) : handle_(handle), reset_(reset) {}
  ~ScopedCoreHandle();
  ScopedCoreHandle(const ScopedCoreHandle&) = delete;
  ScopedCoreHandle& operator=(const ScopedCoreHandle&) = delete;

  void Reset();
  void* Get() const { return handle_; }

 private:
  void* handle_;
  ResetFunction reset_;
};

}  // namespace core
