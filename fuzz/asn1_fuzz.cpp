// libFuzzer target for the DER decoder: any input decodes or fails without reading outside it, and
// every node of a decoded tree lies inside the input and survives all the readers and the search.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/asn1.h"
#include "crypto/bigint.h"

namespace {

void CheckInside(void* node, const uint8_t* data, size_t size) {
  const uint8_t* start = ASN1_GetNodePtr(node);
  const int64_t nodeSize = ASN1_GetNodeSize(node);
  const uint8_t* value = ASN1_GetValuePtr(node);
  const int64_t valueSize = ASN1_GetValueSize(node);
  if (start < data || nodeSize < 0 || start + nodeSize > data + size) abort();
  if (value < start || valueSize < 0 || value + valueSize > start + nodeSize) abort();
}

// Reads every node as every type; the readers refuse what does not fit.
void Walk(void* node, const uint8_t* data, size_t size, BigInt* number, int32_t depth) {
  if (depth > kASN1MaximumDepth) abort();
  int32_t count = 0;
  ASN1_GetElementCount(node, &count);
  for (int32_t index = 0; index < count; index++) {
    void* child = ASN1_GetElement(node, index);
    CheckInside(child, data, size);
    char text[64];
    uint32_t value = 0;
    double seconds = 0;
    ASN1_ParseInt32(child, &value);
    ASN1_ParseBigInt(child, number);
    ASN1_ParseOid(child, text, sizeof(text));
    ASN1_ParseString(child, text, sizeof(text));
    ASN1_ParseUTCTime(child, &seconds);
    ASN1_ParseGeneralizedTime(child, &seconds);
    ASN1_ParseTime(child, &seconds);
    Walk(child, data, size, number, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const auto length = static_cast<int32_t>(size);
  void* root = nullptr;
  ASN1_Create(&root);
  BigInt number;
  BigInt_Stack(&number);
  if (ASN1_Decode(root, data, length)) {
    Walk(root, data, size, &number, 1);
    void* found = nullptr;
    ASN1_Find(root, "2.5.29.17", -1, &found);
    ASN1_Find(root, "1.2.840.113549.1.1.1", 2, &found);
    // Integers written back, and the input appended to a sequence, as the JWS layer does.
    uint8_t scratch[320];
    uint8_t sequence[640] = {};
    int32_t total = 0;
    if (ASN1_EncodeBigInt(nullptr, &number, scratch, sizeof(scratch))) {
      ASN1_EncodeSequenceAddNode(nullptr, sequence, sizeof(sequence), scratch, sizeof(scratch), &total);
    }
  }
  int32_t total = 0;
  uint8_t sequence[256] = {};
  if (size > 0) ASN1_EncodeSequenceAddNode(root, sequence, sizeof(sequence), data, length, &total);
  BigInt_Unstack(&number);
  ASN1_Release(&root);
  return 0;
}
