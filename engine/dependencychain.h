// Which product depends on which: pairs of product ids (product → the product it depends on),
// walked towards the dependencies or towards the dependents, nearest first or farthest first.
//
// A product may have several dependencies (its first pair names the primary one). The walk
// remembers the products it has visited, so a product reached twice is called back once, and a
// cycle (A → B → A) ends the walk with an error naming the products on it instead of recursing
// without end.
//
// Main thread only. Every function aborts on a null handle or a wrong class tag.
#pragma once

#include <cstdint>

#include "core/core-class.h"

constexpr ClassTag kDependencyChainTag = 0x6A9E43E0;

enum DependencyChainDirection : int32_t {
  kDependencyChainTowardsDependencies = 1,
  kDependencyChainTowardsDependents = 2,
};
enum DependencyChainOrder : int32_t {
  kDependencyChainPreOrder = 1,   // nearest first
  kDependencyChainPostOrder = 2,  // farthest first
  // Any other order calls nothing back and only walks.
};

// Called for each product reached; the walk's result counts only the answers for the start's
// direct neighbours.
typedef bool (*DependencyChainWalkCallback)(void* user, const char* productId);

bool DependencyChain_Create(void** out);
void* DependencyChain_AddRef(void* chain);
int32_t DependencyChain_Release(void** chain);
bool DependencyChain_GetInstanceId(void* chain, char* buffer, int32_t capacity);

// Appends the pair (logged "DependencyChain - Added - %s -> %s" at DEBUG).
bool DependencyChain_Add(void* chain, const char* productId, const char* dependencyId);
// The first dependency of the product (exact key match); false and an empty buffer when none.
bool DependencyChain_GetDependency(void* chain, const char* productId, char* buffer, int32_t capacity);
// Walks from the start (ids compared without regard to case). True when a callback for a direct
// neighbour of the start answered true. A cycle logs "DependencyChain - Cycle - a -> b -> a" as an
// error, calls nothing further back and answers false.
bool DependencyChain_Walk(void* chain, const char* startId, int32_t direction, int32_t order, void* user,
                          DependencyChainWalkCallback callback);
// Whether a walk from the start in that direction meets a cycle; the path of the cycle
// ("a -> b -> a") into the buffer when one is met (the buffer may be null).
bool DependencyChain_FindCycle(void* chain, const char* startId, int32_t direction, char* buffer, int32_t capacity);
// The pairs, borrowed: product id → dependency id, keys repeating.
bool DependencyChain_GetLookupDictionaryHandle(void* chain, void** dictionary);
bool DependencyChain_Dump(void* chain);
