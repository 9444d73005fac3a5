// The fixed random number exists only in test binaries: the big-integer library refers to it
// weakly, so a shipped program, which never links this file, always draws from the random source.
#include "tests/crypto/bigint-test-hook.h"

#include "crypto/bigint.h"

BigInt* GlobalRandomNumberForTest = nullptr;

bool BigInt_SetRandomNumberForTest(BigInt* number) {
  if (number != nullptr) Class_CheckBareTag(number, kBigIntTag, __FILE__, __LINE__);
  GlobalRandomNumberForTest = number;
  return true;
}
