// Shared helpers of the skin tests: the skin store reader the host would install, script requests
// as the interop dispatch hands them over with their answers, and a recorder of one object's
// notifications with their info as JSON.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/notification.h"
#include "tests/core/interop-test-support.h"
#include "tests/core/test-support.h"
#include "tests/engine/engine-test-support.h"

namespace skintest {

// The skin store reader the host would install, reading the whole file as the archive; the
// releases are counted.
inline int g_storeReleases = 0;

inline bool ReadWholeFileAsStore(const char* path, char** buffer, int32_t* length) {
  std::string bytes = TestReadFile(path);
  if (bytes.empty()) return false;
  *buffer = static_cast<char*>(malloc(bytes.size()));
  memcpy(*buffer, bytes.data(), bytes.size());
  *length = static_cast<int32_t>(bytes.size());
  return true;
}

inline bool ReleaseStore(const char*, char** buffer, int32_t* length) {
  free(*buffer);
  *buffer = nullptr;
  *length = 0;
  ++g_storeReleases;
  return true;
}

// One call through a dispatcher: whether it was dispatched, and the reply's "returnValue" as JSON
// text ("<none>" when the reply has none).
struct Answer {
  bool dispatched = false;
  std::string value;
};

template <typename Invoke>
Answer Call(Invoke invoke, void* object, const std::string& request) {
  interoptest::ScriptRequest parsed(request);
  void* reply = nullptr;
  Dictionary_Create(&reply);
  Answer answer;
  answer.dispatched = invoke(object, parsed.get(), reply);
  DictionaryType type{};
  if (!Dictionary_GetTypeByKey(reply, "returnValue", &type)) {
    answer.value = "<none>";
  } else {
    std::string json = enginetest::ToJson(reply);  // {"returnValue":...}
    const std::string prefix = "{\"returnValue\":";
    answer.value = json.rfind(prefix, 0) == 0 ? json.substr(prefix.size(), json.size() - prefix.size() - 1) : json;
  }
  Dictionary_Release(&reply);
  return answer;
}

// One row of a dispatcher's table: the request, whether it is dispatched, and the answer as Call
// gives it.
struct DispatchCase {
  const char* label;
  const char* request;
  bool dispatched;
  const char* returnValue;
};

// Sends every request of the table in order to the object and checks both results of each.
template <typename Invoke>
void ExpectDispatches(Invoke invoke, void* object, std::span<const DispatchCase> cases) {
  for (const DispatchCase& c : cases) {
    SCOPED_TRACE(c.label);
    Answer answer = Call(invoke, object, c.request);
    EXPECT_EQ(answer.dispatched, c.dispatched);
    EXPECT_EQ(answer.value, c.returnValue);
  }
}

// Every notification of one type from one sender, in delivery order, with its info as JSON.
class Recorder {
 public:
  struct Delivery {
    std::string name;
    std::string info;
  };

  Recorder(const char* type, const std::string& sender) : type_(type), sender_(sender) {
    NotificationCenter_AddObserver(nullptr, nullptr, this, Record);
  }
  ~Recorder() { NotificationCenter_RemoveObserver(nullptr, nullptr, this, Record); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The names joined by blanks.
  std::string Names() const {
    std::string names;
    for (const Delivery& delivery : deliveries_) names += (names.empty() ? "" : " ") + delivery.name;
    return names;
  }
  int Count(const std::string& name) const {
    int count = 0;
    for (const Delivery& delivery : deliveries_) count += delivery.name == name ? 1 : 0;
    return count;
  }
  std::string LastInfo(const std::string& name) const {
    for (auto it = deliveries_.rbegin(); it != deliveries_.rend(); ++it)
      if (it->name == name) return it->info;
    return "";
  }
  const std::vector<Delivery>& deliveries() const { return deliveries_; }
  void Clear() { deliveries_.clear(); }

 private:
  static bool Record(void* user, const char* type, const char* notification, const char* sender, void* info) {
    auto* self = static_cast<Recorder*>(user);
    if (self->type_ == type && self->sender_ == sender)
      self->deliveries_.push_back({notification, enginetest::ToJson(info)});
    return true;
  }

  std::string type_;
  std::string sender_;
  std::vector<Delivery> deliveries_;
};

// The instance id of any core object (the id text leads its header).
inline std::string IdOf(void* object) { return std::string(static_cast<const char*>(object)); }

}  // namespace skintest
