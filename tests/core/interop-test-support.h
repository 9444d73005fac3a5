// Shared helpers of the notification-center, interop and argument-reader tests: starting the
// modules for one test, log lines captured from any thread, and a bounded main-thread pump.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/thread.h"
#include "tests/core/thread-test-support.h"

namespace interoptest {

// A tracked object with an instance id under a tag of the test's choosing: a stand-in for a skin
// window, or for an object of some other class.
struct TrackedObject {
  ClassHeader header;
};

inline bool TrackedObject_Delete(void** handle) {
  auto* self = static_cast<TrackedObject*>(*handle);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

inline TrackedObject* TrackedObject_Create(ClassTag tag) {
  return Class_Create(TrackedObject, tag, TrackedObject_Delete, kClassCreateTracked);
}

// Collects the log lines written while it lives, from every thread (a library unload runs on a
// thread of its own).
class LogCapture {
 public:
  // extraFlags: further debug flags while it lives (kDebugFlagAllVerbose for verbose lines).
  explicit LogCapture(uint32_t extraFlags = 0) : savedFlags_(Debug_Flags()) {
    {
      std::lock_guard<std::mutex> guard(Lock());
      Current() = this;
    }
    Debug_LogOverride(Capture);
    Debug_SetFlags(savedFlags_ | kDebugFlagExternalPrint | extraFlags);
  }
  ~LogCapture() {
    Debug_SetFlags(savedFlags_);
    Debug_LogOverride(nullptr);
    std::lock_guard<std::mutex> guard(Lock());
    Current() = nullptr;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every object made from here on logs at every verbose level.
  void AllVerbose() { Debug_SetFlags(Debug_Flags() | kDebugFlagAllVerbose); }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> guard(Lock());
    return lines_;
  }
  int Count(const std::string& piece) const {
    std::lock_guard<std::mutex> guard(Lock());
    int count = 0;
    for (const std::string& line : lines_) count += line.find(piece) != std::string::npos ? 1 : 0;
    return count;
  }
  bool Has(const std::string& piece) const { return Count(piece) > 0; }
  std::string Text() const {
    std::lock_guard<std::mutex> guard(Lock());
    std::string text;
    for (const std::string& line : lines_) text += line;
    return text;
  }

 private:
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static LogCapture*& Current() {
    static LogCapture* current = nullptr;
    return current;
  }
  static void Capture(const char* text, int32_t length) {
    std::lock_guard<std::mutex> guard(Lock());
    if (Current() != nullptr) Current()->lines_.emplace_back(text, static_cast<size_t>(length));
  }

  uint32_t savedFlags_;
  std::vector<std::string> lines_;
};

// A script request as the JSON reader makes it, with the hash of its method (zlib's CRC-32) stored
// as the interop dispatch stores it.
class ScriptRequest {
 public:
  explicit ScriptRequest(const std::string& text) : ScriptRequest(text, std::nullopt) {}
  // A request carrying the given hash whatever its method name (methods known only by their hash).
  ScriptRequest(const std::string& text, std::optional<uint32_t> forcedHash) {
    Dictionary_Create(&root_);
    void* json = nullptr;
    JSON_Create(&json);
    JSON_SetDictionaryHandle(json, root_);
    EXPECT_TRUE(JSON_LoadBuffer(json, text.data(), static_cast<int32_t>(text.size()))) << text;
    JSON_Release(&json);
    Dictionary_SkipRoot(root_, &request_);
    char method[128] = "";
    Dictionary_GetStringByKey(request_, "method", method, sizeof method);
    uint32_t hash = forcedHash.value_or(
        crc32(0, reinterpret_cast<const Bytef*>(method), static_cast<uInt>(strlen(method))));
    Dictionary_SetInt32ByKey(request_, "#methodHash", static_cast<int32_t>(hash));
  }
  ~ScriptRequest() { Dictionary_Release(&root_); }
  ScriptRequest(const ScriptRequest&) = delete;
  ScriptRequest& operator=(const ScriptRequest&) = delete;
  void* get() const { return request_; }

 private:
  void* root_ = nullptr;
  void* request_ = nullptr;
};

// The "returnValue" of a reply as JSON-like text: true/false, "text" in quotes, numbers as
// printed in full when whole, else by %g, null, {key,...} for a dictionary (its keys only); <none> when absent.
inline std::string ReturnValueText(void* reply) {
  DictionaryType type{};
  if (!Dictionary_GetTypeByKey(reply, "returnValue", &type)) return "<none>";
  char text[8192] = "";
  switch (type) {
    case kDictionaryTypeBoolean: {
      bool flag = false;
      Dictionary_GetBooleanByKey(reply, "returnValue", &flag);
      return flag ? "true" : "false";
    }
    case kDictionaryTypeString:
      Dictionary_GetStringByKey(reply, "returnValue", text, sizeof text);
      return "\"" + std::string(text) + "\"";
    case kDictionaryTypeInt64: {
      int64_t number = 0;
      Dictionary_GetInt64ByKey(reply, "returnValue", &number);
      return std::to_string(number);
    }
    case kDictionaryTypeFloat64: {
      double number = 0;
      Dictionary_GetFloat64ByKey(reply, "returnValue", &number);
      // Whole numbers (as JSON carries every number) print in full.
      bool whole = number == static_cast<double>(static_cast<int64_t>(number)) && number < 1e15 && number > -1e15;
      snprintf(text, sizeof text, whole ? "%.0f" : "%g", number);
      return text;
    }
    case kDictionaryTypeNull:
      return "null";
    case kDictionaryTypeDictionary: {
      void* child = nullptr;
      Dictionary_GetDictionaryByKey(reply, "returnValue", &child);
      std::string keys;
      void* item = nullptr;
      for (bool more = Dictionary_ItemGetFirst(child, &item); more && item != nullptr;
           more = Dictionary_ItemGetNext(child, item, &item)) {
        const char* key = nullptr;
        Dictionary_ItemGetKeyPtr(child, item, &key);
        keys += (keys.empty() ? "" : ",") + std::string(key != nullptr ? key : "");
      }
      return "{" + keys + "}";
    }
    default:
      return "<type " + std::to_string(static_cast<int>(type)) + ">";
  }
}

// One row of a dispatch table: the request text, whether the dispatcher answers true, and the
// expected "returnValue" (ReturnValueText form; "<none>" when absent). A want of "*number" takes any
// number, "*text" any non-empty text and "*string" any text.
struct DispatchCase {
  const char* label;
  const char* request;
  bool dispatched;
  const char* returnValue;
};

inline bool ReturnValueMatches(const std::string& actual, const std::string& want) {
  if (want == "*number") return !actual.empty() && (isdigit(static_cast<unsigned char>(actual[0])) || actual[0] == '-');
  if (want == "*text") return actual.size() > 2 && actual.front() == '"';
  if (want == "*string") return actual.size() >= 2 && actual.front() == '"';
  return actual == want;
}

// One row through the dispatcher (the request hashed by zlib's CRC-32 unless a hash is forced).
inline void RunDispatchCase(bool (*invoke)(void*, void*, void*), void* object, const std::string& label,
                            const std::string& text, bool dispatched, const std::string& returnValue,
                            std::optional<uint32_t> forcedHash = std::nullopt) {
  SCOPED_TRACE(label);
  ScriptRequest request(text, forcedHash);
  void* reply = nullptr;
  Dictionary_Create(&reply);
  EXPECT_EQ(invoke(object, request.get(), reply), dispatched);
  std::string actual = ReturnValueText(reply);
  EXPECT_TRUE(ReturnValueMatches(actual, returnValue)) << actual << " (want " << returnValue << ")";
  Dictionary_Release(&reply);
}

// Runs the rows in order.
inline void RunDispatchCases(bool (*invoke)(void*, void*, void*), void* object, const DispatchCase* cases,
                             size_t count) {
  for (size_t index = 0; index < count; ++index)
    RunDispatchCase(invoke, object, cases[index].label, cases[index].request, cases[index].dispatched,
                    cases[index].returnValue);
}

template <size_t Count>
void RunDispatchCases(bool (*invoke)(void*, void*, void*), void* object, const DispatchCase (&cases)[Count]) {
  RunDispatchCases(invoke, object, cases, Count);
}

// Threads, the Global queue, the notification center and interop, as the host starts them; the
// destructor stops the last two so every test begins with empty registries.
class ScopedServices {
 public:
  ScopedServices() {
    threadtest::StartThreadsAndQueues();
    threadtest::DrainMainWakeUps();
    NotificationCenter_Init();
    Interop_Init();
  }
  ~ScopedServices() {
    Interop_Remove();
    NotificationCenter_Remove();
    EventQueue_Flush(nullptr);
    threadtest::DrainMainWakeUps();
  }
  ScopedServices(const ScopedServices&) = delete;
  ScopedServices& operator=(const ScopedServices&) = delete;
};

// Runs the main thread's service pump (the Global queue, then both passes) until done() holds or
// ten seconds have gone by; true when done() held. The limit only keeps a broken build from hanging.
inline bool PumpUntil(const std::function<bool()>& done) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    Thread_Wait(10);
    EventQueue_Flush(nullptr);
    NotificationCenter_Process();
    Interop_Process();
  }
  return true;
}

// A script module "Test" with one class, "TWL.Echo", whose every call answers "pong". It counts
// its creations and calls, and those that ran off the main thread; AddEchoModule zeroes them.
struct EchoCounts {
  std::atomic<int32_t> creates{0};
  std::atomic<int32_t> calls{0};
  std::atomic<int32_t> offMainThread{0};
};

inline EchoCounts& Echo() {
  static EchoCounts counts;
  return counts;
}

inline void CountEchoThread() {
  if (Thread_GetCurrentId() != Thread_GetMainId()) ++Echo().offMainThread;
}

inline bool EchoInvoke(void*, void*, void* reply) {
  ++Echo().calls;
  CountEchoThread();
  return Dictionary_SetStringByKey(reply, "returnValue", "pong");
}

inline bool EchoRelease(void** context) {
  *context = nullptr;
  return true;
}

inline bool EchoCreate(const char* className, char*, int32_t, void*, void*, InteropInvokeCallback* invoke,
                       InteropReleaseCallback* release, InteropProcessCallback*, void** context) {
  if (strcmp(className, "TWL.Echo") != 0) return false;
  ++Echo().creates;
  CountEchoThread();
  *invoke = EchoInvoke;
  *release = EchoRelease;
  *context = nullptr;
  return true;
}

inline InteropModule AddEchoModule() {
  Echo().creates = 0;
  Echo().calls = 0;
  Echo().offMainThread = 0;
  return Interop_Add(
      "Test", [] { return true; }, [] { return true; }, EchoCreate, [](const char*, void*) { return true; },
      [](const char*, const char*) { return true; });
}

}  // namespace interoptest
