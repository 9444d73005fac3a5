// Records what the script-facing objects (Pipe, HashFile, Process) announce: every notification of
// one type from one sender, with the info's values as texts, in delivery order.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/dictionary.h"
#include "core/notification.h"

namespace notificationtest {

struct Recorded {
  std::string name;                           // the notification ("Read", "Complete", ...)
  std::string sender;
  std::map<std::string, std::string> values;  // key -> text; booleans as "true"/"false"

  std::string Value(const std::string& key) const {
    auto found = values.find(key);
    return found != values.end() ? found->second : "(missing)";
  }
};

// Observes the named notifications of type from sender for its lifetime (the center must be
// running).
class Recorder {
 public:
  Recorder(const char* type, std::vector<std::string> names, const std::string& sender)
      : type_(type), names_(std::move(names)), sender_(sender) {
    for (const std::string& name : names_)
      NotificationCenter_AddInstanceObserver(type_.c_str(), name.c_str(), sender_.c_str(), this, Observe);
  }
  ~Recorder() {
    for (const std::string& name : names_)
      NotificationCenter_RemoveInstanceObserver(type_.c_str(), name.c_str(), sender_.c_str(), this, Observe);
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  const std::vector<Recorded>& all() const { return recorded_; }
  // The notification names joined by blanks, in order.
  std::string Names() const {
    std::string names;
    for (const Recorded& entry : recorded_) names += (names.empty() ? "" : " ") + entry.name;
    return names;
  }
  int Count(const std::string& name) const {
    int count = 0;
    for (const Recorded& entry : recorded_) count += entry.name == name ? 1 : 0;
    return count;
  }
  const Recorded* Last(const std::string& name) const {
    for (auto entry = recorded_.rbegin(); entry != recorded_.rend(); ++entry) {
      if (entry->name == name) return &*entry;
    }
    return nullptr;
  }
  void Clear() { recorded_.clear(); }
  // Called inside each delivery, after the values were taken (an observer's own reaction).
  void SetReaction(void (*reaction)(void* user, const Recorded& entry), void* user) {
    reaction_ = reaction;
    reactionUser_ = user;
  }

 private:
  static std::string ValueText(void* info, const char* key, DictionaryType type) {
    switch (type) {
      case kDictionaryTypeBoolean: {
        bool value = false;
        Dictionary_GetBooleanByKey(info, key, &value);
        return value ? "true" : "false";
      }
      case kDictionaryTypeInt64: {
        int64_t value = 0;
        Dictionary_GetInt64ByKey(info, key, &value);
        return std::to_string(value);
      }
      case kDictionaryTypeString: {
        const char* text = nullptr;
        int32_t length = 0;
        Dictionary_GetBufferPtrByKey(info, key, &text, &length);
        return std::string(text != nullptr ? text : "", static_cast<size_t>(length));
      }
      default:
        return "(type " + std::to_string(static_cast<int>(type)) + ")";
    }
  }

  static bool Observe(void* user, const char*, const char* notification, const char* sender, void* info) {
    auto* self = static_cast<Recorder*>(user);
    Recorded entry{notification, sender, {}};
    if (info != nullptr) {
      for (const char* key : {"buffer", "digest", "successful", "exitCode", "id"}) {
        DictionaryType type = kDictionaryTypeUnknown;
        if (Dictionary_GetTypeByKey(info, key, &type)) entry.values[key] = ValueText(info, key, type);
      }
    }
    self->recorded_.push_back(entry);
    if (self->reaction_ != nullptr) self->reaction_(self->reactionUser_, self->recorded_.back());
    return true;
  }

  std::string type_;
  std::vector<std::string> names_;
  std::string sender_;
  std::vector<Recorded> recorded_;
  void (*reaction_)(void* user, const Recorded& entry) = nullptr;
  void* reactionUser_ = nullptr;
};

}  // namespace notificationtest
