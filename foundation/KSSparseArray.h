// Map from unsigned 32-bit keys to non-NULL pointer values: a compressed
// 64-way radix tree with 6 key bits per level.
//
// Contract:
// - Values stay the caller's; kssaRelease frees the nodes and the record,
//   all in the default zone.
// - Keys are unsigned; a walk yields them in ascending unsigned order.
// - The array keeps the value found or visited last (current) and the path
//   to it, so that value can be removed without a second search and a walk
//   can continue from it. kssaSet leaves the path alone, so a walk does not
//   continue across a kssaSet.
// - No locks; callers serialise every use, reads too (finds record the path).
//
// A node of level L (1..6) holds the keys whose bits above 6L equal its base;
// the slot of key k is (k >> 6(L - 1)) & 63. Level-1 slots hold values, the
// slots of higher levels hold nodes of any lower level: a node is made only
// at the level where a new key parts from the keys already stored. With
// native pointer slots a node is 3 words, padding and 64 * 8 bytes.
#pragma once

#include <cstdint>

struct KSSparseArrayNode {
  uint32_t count;  // non-empty slots
  uint32_t base;
  uint32_t level;
  void* slot[64];
};

struct KSSparseArrayPathEntry {
  int32_t slot;
  KSSparseArrayNode* node;
};

struct KSSparseArray {
  uint32_t count;
  KSSparseArrayNode* root;
  int32_t top;  // top path entry, -1 when none
  void* current;
  KSSparseArrayPathEntry path[8];
};

KSSparseArray* kssaCreate();
// Stores value under key and returns it; when key already has a value, keeps
// that value and returns NULL. Current becomes the result.
void* kssaSet(KSSparseArray* array, uint32_t key, void* value);
// The value under key or NULL; records the path and sets current.
void* kssaFind(KSSparseArray* array, uint32_t key);
// The removed value or NULL; current becomes NULL.
void* kssaRemove(KSSparseArray* array, uint32_t key);
// Removes the value that the last kssaFind, kssaFirst or kssaNext left as
// current; returns it, or NULL when there is none.
void* kssaRemoveCurrent(KSSparseArray* array);
// The value with the lowest key; starts a walk.
void* kssaFirst(KSSparseArray* array);
// The value with the next higher key after current, NULL at the end.
void* kssaNext(KSSparseArray* array);
void* kssaCurrent(const KSSparseArray* array);
uint32_t kssaCount(const KSSparseArray* array);
void kssaRelease(KSSparseArray* array);
// Debugging output on standard output.
void kssaDump(const KSSparseArray* array);
