// The test builds' fixed random number for big integers (ECDSA tests with known nonces).
#pragma once

struct BigInt;

// The number BigInt_ModuloRandom returns while set; null when draws are random.
extern BigInt* GlobalRandomNumberForTest;
