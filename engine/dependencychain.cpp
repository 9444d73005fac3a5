// Product dependencies: the pairs and the walk over them.
#include "engine/dependencychain.h"

#include <cctype>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"

namespace {

// A tagged, tracked class instance. All of its state is one dictionary that allows duplicate keys.
struct DependencyChain {
  ClassHeader header;
  void* lookup;  // product id → dependency id, keys repeating, in the order added
};

// Checks the handle's class tag, reporting this file and line, before treating it as a chain.
DependencyChain* Chain_Self(void* handle) {
  return Class_CheckTagAs<DependencyChain>(handle, kDependencyChainTag, __FILE__, __LINE__);
}

// The deleter registered in DependencyChain_Create. It releases the dictionary, untracks and
// destroys the instance, then clears the caller's handle.
bool Chain_Delete(void** handle) {
  DependencyChain* self = Chain_Self(*handle);
  if (self->lookup != nullptr) Dictionary_Release(&self->lookup);
  Class_UntrackInstance(self);
  Class_Destroy(self);
  *handle = nullptr;
  return true;
}

// Lower-cases ASCII letters one byte at a time, so "ABC-1" becomes "abc-1". The unsigned char cast
// keeps tolower defined for bytes above 127.
std::string Folded(std::string_view id) {
  std::string folded(id);
  for (char& c : folded) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return folded;
}

// Keeps each id in two forms: the original spelling, used for callbacks and cycle text, and the
// folded form, used for every comparison.
struct Pair {
  std::string product;
  std::string dependency;
  std::string productFolded;
  std::string dependencyFolded;
};

// One walk: the pairs as they stood when it began (a callback may change the chain), the
// products on the current path (to see a cycle) and the answer of every product already called.
class Walker {
 public:
  // Copies every pair before walking, skipping items that lack a key or a string value.
  Walker(void* lookup, int32_t direction, int32_t order, void* user, DependencyChainWalkCallback callback)
      : direction_(direction), order_(order), user_(user), callback_(callback) {
    void* item = nullptr;
    for (Dictionary_ItemGetFirst(lookup, &item); item != nullptr; Dictionary_ItemGetNext(lookup, item, &item)) {
      const char* key = nullptr;
      const char* value = nullptr;
      if (!Dictionary_ItemGetKeyPtr(lookup, item, &key) || key == nullptr) continue;
      if (!Dictionary_ItemGetStringPtr(lookup, item, &value) || value == nullptr) continue;
      pairs_.push_back({key, value, Folded(key), Folded(value)});
    }
  }

  // The start goes on the path, so a pair that leads back to it is reported as a cycle.
  bool Run(const char* start) {
    std::string folded = Folded(start);
    path_.push_back({start, folded});
    return Level(folded);
  }

  bool cycle() const { return !cycle_.empty(); }
  const std::string& cyclePath() const { return cycle_; }

 private:
  // Returns true if any neighbour at this level answered true, whether it was called here or
  // earlier. Nested levels add to answers_ but not to this return value.
  bool Level(const std::string& from) {
    bool answered = false;
    bool towards = direction_ == kDependencyChainTowardsDependencies;
    // A direction that matches neither constant returns false without calling anything.
    if (!towards && direction_ != kDependencyChainTowardsDependents) return false;
    for (const Pair& pair : pairs_) {
      const std::string& matched = towards ? pair.productFolded : pair.dependencyFolded;
      if (matched != from) continue;
      const std::string& neighbour = towards ? pair.dependency : pair.product;
      const std::string& neighbourFolded = towards ? pair.dependencyFolded : pair.productFolded;
      // A neighbour already on the path closes a cycle; it is recorded, and this level and every
      // level above stop.
      if (OnPath(neighbourFolded)) {
        RecordCycle(neighbour, neighbourFolded);
        return false;
      }
      // A product reached again by another route is not called a second time; its stored answer
      // counts instead.
      auto seen = answers_.find(neighbourFolded);
      if (seen != answers_.end()) {
        answered = seen->second || answered;
        continue;
      }
      // Marks the product as visited before descending, so deeper routes that reach it skip it.
      answers_[neighbourFolded] = false;
      bool answer = false;
      // Pre-order calls the callback before the product's own neighbours are walked; post-order,
      // below, calls it after all of them.
      if (order_ == kDependencyChainPreOrder) answer = Call(neighbour, neighbourFolded);
      path_.push_back({neighbour, neighbourFolded});
      Level(neighbourFolded);
      path_.pop_back();
      // After a cycle, post-order callbacks are skipped all the way up.
      if (cycle()) return false;
      if (order_ == kDependencyChainPostOrder) answer = Call(neighbour, neighbourFolded);
      answered = answer || answered;
    }
    return answered;
  }

  // Answers false when there is no callback. The answer replaces the false placeholder in
  // answers_.
  bool Call(const std::string& id, const std::string& folded) {
    bool answer = callback_ != nullptr && callback_(user_, id.c_str());
    answers_[folded] = answer;
    return answer;
  }

  bool OnPath(const std::string& folded) const {
    for (const auto& [id, onPath] : path_)
      if (onPath == folded) return true;
    return false;
  }

  // Walking A→B, B→C, C→A from A: when C reaches A, first is 0, and the text becomes "A -> B -> C
  // -> A".
  void RecordCycle(const std::string& neighbour, const std::string& folded) {
    size_t first = 0;
    while (path_[first].second != folded) ++first;
    for (size_t index = first; index < path_.size(); ++index) cycle_ += path_[index].first + " -> ";
    cycle_ += neighbour;
  }

  int32_t direction_;
  int32_t order_;
  void* user_;
  DependencyChainWalkCallback callback_;
  // The snapshot, so callbacks that change the chain don't affect this walk.
  std::vector<Pair> pairs_;
  // Pairs of original and folded ids, from the start to the current product.
  std::vector<std::pair<std::string, std::string>> path_;
  // Keyed by folded id; false while a product is being walked and before it is called.
  std::unordered_map<std::string, bool> answers_;
  // Empty unless a cycle was found; cycle() tests this.
  std::string cycle_;
};

}  // namespace

// Returns true after creating the instance; the creation calls' own results are not checked.
bool DependencyChain_Create(void** out) {
  Debug_CheckPointer(out);
  DependencyChain* self = Class_Create(DependencyChain, kDependencyChainTag, Chain_Delete, kClassCreateTracked);
  Dictionary_Create(&self->lookup);
  // Duplicate keys let one product have several dependencies.
  Dictionary_SetAllowDuplicates(self->lookup, true);
  *out = self;
  return true;
}

void* DependencyChain_AddRef(void* chain) { return Class_AddRef(Chain_Self(chain)); }

// Checks the tag before Class_Release drops the reference.
int32_t DependencyChain_Release(void** chain) {
  Debug_CheckPointer(chain);
  Chain_Self(*chain);
  return Class_Release(chain);
}

bool DependencyChain_GetInstanceId(void* chain, char* buffer, int32_t capacity) {
  DependencyChain* self = Chain_Self(chain);
  Debug_CheckPointer(buffer);
  String_CopyLength(buffer, self->header.InstanceId, capacity);
  return true;
}

// Adding the same pair twice stores it twice; a walk reaches the second copy as already visited.
bool DependencyChain_Add(void* chain, const char* productId, const char* dependencyId) {
  DependencyChain* self = Chain_Self(chain);
  Debug_CheckPointer(productId);
  Debug_CheckPointer(dependencyId);
  Dictionary_AddString(self->lookup, productId, dependencyId, nullptr);
  Log_Debug("DependencyChain - Added - %s -> %s", productId, dependencyId);
  return true;
}

// Matches productId exactly and case-sensitively, unlike walks, and copies the first match in
// dictionary order.
bool DependencyChain_GetDependency(void* chain, const char* productId, char* buffer, int32_t capacity) {
  DependencyChain* self = Chain_Self(chain);
  Debug_CheckPointer(productId);
  Debug_CheckPointer(buffer);
  // Clears the buffer so that it is empty when nothing matches.
  if (capacity > 0) buffer[0] = 0;
  void* item = nullptr;
  for (Dictionary_ItemGetFirst(self->lookup, &item); item != nullptr;
       Dictionary_ItemGetNext(self->lookup, item, &item)) {
    const char* key = nullptr;
    const char* value = nullptr;
    if (!Dictionary_ItemGetKeyPtr(self->lookup, item, &key) || key == nullptr || strcmp(key, productId) != 0)
      continue;
    if (!Dictionary_ItemGetStringPtr(self->lookup, item, &value) || value == nullptr) continue;
    String_CopyLength(buffer, value, capacity);
    return true;
  }
  return false;
}

// Returns the start level's answer. Direction and order choose the walk; a cycle is logged, and
// the walk returns false.
bool DependencyChain_Walk(void* chain, const char* startId, int32_t direction, int32_t order, void* user,
                          DependencyChainWalkCallback callback) {
  DependencyChain* self = Chain_Self(chain);
  Debug_CheckPointer(startId);
  Walker walker(self->lookup, direction, order, user, callback);
  bool answered = walker.Run(startId);
  if (!walker.cycle()) return answered;
  Log_Error("DependencyChain - Cycle - %s", walker.cyclePath().c_str());
  return false;
}

// Detects cycles without any callback: order 0 and a null callback mean Call never answers true.
// Returns true with the path text when a cycle is found.
bool DependencyChain_FindCycle(void* chain, const char* startId, int32_t direction, char* buffer, int32_t capacity) {
  DependencyChain* self = Chain_Self(chain);
  Debug_CheckPointer(startId);
  if (buffer != nullptr && capacity > 0) buffer[0] = 0;
  Walker walker(self->lookup, direction, 0, nullptr, nullptr);
  walker.Run(startId);
  if (!walker.cycle()) return false;
  if (buffer != nullptr) String_CopyLength(buffer, walker.cyclePath().c_str(), capacity);
  return true;
}

// Hands out the chain's own dictionary without adding a reference; Chain_Delete still releases it.
bool DependencyChain_GetLookupDictionaryHandle(void* chain, void** dictionary) {
  DependencyChain* self = Chain_Self(chain);
  Debug_CheckPointer(dictionary);
  *dictionary = self->lookup;
  return true;
}

// Logs a header line, then returns the dictionary's own dump result.
bool DependencyChain_Dump(void* chain) {
  DependencyChain* self = Chain_Self(chain);
  Log_Info("DependencyChain - Dump");
  return Dictionary_Dump(self->lookup);
}
