// Shared helpers of the skin tests: the skin store reader the host would install, script requests
// as the interop dispatch hands them over with their answers, and a recorder of one object's
// notifications with their info as JSON.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/json.h"
#include "core/notification.h"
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

// A request as the JSON reader makes it, with the hash of its method (zlib's CRC-32) stored as the
// interop dispatch stores it.
class Request {
 public:
  explicit Request(const std::string& text) {
    Dictionary_Create(&root_);
    void* json = nullptr;
    JSON_Create(&json);
    JSON_SetDictionaryHandle(json, root_);
    EXPECT_TRUE(JSON_LoadBuffer(json, text.data(), static_cast<int32_t>(text.size()))) << text;
    JSON_Release(&json);
    Dictionary_SkipRoot(root_, &request_);
    char method[128] = "";
    Dictionary_GetStringByKey(request_, "method", method, sizeof method);
    uint32_t hash = crc32(0, reinterpret_cast<const Bytef*>(method), static_cast<uInt>(strlen(method)));
    Dictionary_SetInt32ByKey(request_, "#methodHash", static_cast<int32_t>(hash));
  }
  ~Request() { Dictionary_Release(&root_); }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  void* get() const { return request_; }

 private:
  void* root_ = nullptr;
  void* request_ = nullptr;
};

// One call through a dispatcher: whether it was dispatched, and the reply's "returnValue" as JSON
// text ("<none>" when the reply has none).
struct Answer {
  bool dispatched = false;
  std::string value;
};

template <typename Invoke>
Answer Call(Invoke invoke, void* object, const std::string& request) {
  Request parsed(request);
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
