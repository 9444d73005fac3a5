// An engine callback structure embedded in a host record: the structure's reference counting acts
// on the record's one count (its ClassHeader), and each call finds the record from the structure.
#pragma once

#include "browser/engine-standin/cef-api.h"
#include "core/core-class.h"

template <typename Struct>
struct CEFEmbedded {
  Struct api;  // first, so the engine's pointer to it is the slot's address
  void* record;
};

template <typename Struct>
inline void* CEFEmbedded_Record(Struct* api, ClassTag tag, const char* file, int32_t line) {
  return Class_CheckTag(reinterpret_cast<CEFEmbedded<Struct>*>(api)->record, tag, file, line);
}

template <ClassTag Tag, typename Struct>
void CEFEmbedded_Init(CEFEmbedded<Struct>* slot, void* record) {
  slot->record = record;
  cef_base_ref_counted_t* base = &slot->api.base;
  base->size = sizeof(Struct);
  base->add_ref = [](cef_base_ref_counted_t* self) {
    Class_AddRef(CEFEmbedded_Record(reinterpret_cast<Struct*>(self), Tag, __FILE__, __LINE__));
  };
  base->release = [](cef_base_ref_counted_t* self) -> int {
    void* record = CEFEmbedded_Record(reinterpret_cast<Struct*>(self), Tag, __FILE__, __LINE__);
    return Class_Release(&record) == 0;
  };
  base->has_one_ref = [](cef_base_ref_counted_t* self) -> int {
    auto* header = static_cast<ClassHeader*>(CEFEmbedded_Record(reinterpret_cast<Struct*>(self), Tag, __FILE__, __LINE__));
    return __atomic_load_n(&header->RefCount, __ATOMIC_ACQUIRE) == 1;
  };
  base->has_at_least_one_ref = nullptr;
}

// The embedded structure handed out with a reference added for the receiver.
template <typename Struct>
inline Struct* CEFEmbedded_NewRef(CEFEmbedded<Struct>* slot) {
  slot->api.base.add_ref(&slot->api.base);
  return &slot->api;
}

// The counting of an engine structure that lives as long as the process (one static object): it
// has nothing to free, so adding and releasing do nothing.
template <typename Struct>
constexpr cef_base_ref_counted_t CEFEmbedded_StaticBase() {
  return {.size = sizeof(Struct),
          .add_ref = [](cef_base_ref_counted_t*) {},
          .release = [](cef_base_ref_counted_t*) -> int { return 0; },
          .has_one_ref = [](cef_base_ref_counted_t*) -> int { return 1; },
          .has_at_least_one_ref = nullptr};
}
