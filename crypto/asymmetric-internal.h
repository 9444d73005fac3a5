// Helpers the public-key modules share: a decoded DER tree that lives for one call, and numbers in
// caller storage that are wiped when the call ends.
#pragma once

#include <cstdint>

#include "crypto/asn1.h"
#include "crypto/bigint.h"

// A decoded buffer; the nodes point into the caller's bytes, which must outlive the tree.
class ScopedASN1Tree {
 public:
  ScopedASN1Tree() { ASN1_Create(&root_); }
  ~ScopedASN1Tree() { ASN1_Release(&root_); }
  ScopedASN1Tree(const ScopedASN1Tree&) = delete;
  ScopedASN1Tree& operator=(const ScopedASN1Tree&) = delete;
  bool Decode(const void* bytes, int32_t length) { return ASN1_Decode(root_, bytes, length); }
  // The first top-level element; none when the decode found nothing.
  void* First() const { return ASN1_GetElement(root_, 0); }

 private:
  void* root_ = nullptr;
};

class StackedNumber {
 public:
  StackedNumber() { BigInt_Stack(&value_); }
  ~StackedNumber() { BigInt_Unstack(&value_); }
  StackedNumber(const StackedNumber&) = delete;
  StackedNumber& operator=(const StackedNumber&) = delete;
  BigInt* get() { return &value_; }
  operator BigInt*() { return &value_; }

 private:
  BigInt value_;
};

inline int32_t ASN1_ElementCount(void* node) {
  int32_t count = 0;
  ASN1_GetElementCount(node, &count);
  return count;
}
