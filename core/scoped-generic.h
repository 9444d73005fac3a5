// An owning holder for a plain resource value (a descriptor, a platform handle): the traits name
// the empty value and how a value is freed, and the holder frees what it owns when it lets go.
#pragma once

#include <utility>

#include "core/core.h"

namespace core {

// Traits: static T InvalidValue(); static void Free(T value).
template <typename Traits, typename T = decltype(Traits::InvalidValue())>
class ScopedGeneric {
 public:
  ScopedGeneric() = default;
  explicit ScopedGeneric(T value) : data_(value) {}
  ~ScopedGeneric() { FreeIfNecessary(); }
  ScopedGeneric(ScopedGeneric&& other) noexcept : data_(other.release()) {}
  ScopedGeneric& operator=(ScopedGeneric&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedGeneric(const ScopedGeneric&) = delete;
  ScopedGeneric& operator=(const ScopedGeneric&) = delete;

  // Frees the value held and takes the new one. Handing a holder the value it already owns would
  // free it under the holder's feet, so that aborts.
  void reset(T value = Traits::InvalidValue()) {
    Debug_Assert(data_ == Traits::InvalidValue() || data_ != value, "Self-reset is not allowed");
    FreeIfNecessary();
    data_ = value;
  }

  // Gives up ownership without freeing.
  T release() { return std::exchange(data_, Traits::InvalidValue()); }

  const T& get() const { return data_; }
  bool is_valid() const { return data_ != Traits::InvalidValue(); }

 private:
  void FreeIfNecessary() {
    if (data_ != Traits::InvalidValue()) Traits::Free(std::exchange(data_, Traits::InvalidValue()));
  }

  T data_ = Traits::InvalidValue();
};

}  // namespace core
