/*
 * Adapts a B-tree of integers to a set of 32-bit values by packing each value into its element
 * pointer, so the tree's key function needs no memory access. Membership calls return the tree's
 * answer, while the walk and the printout share the tree's one cursor.
 */
#include "QVTIdSet.h"

#include "KSIntBTree.h"
#include "KSZone.h"

namespace {

// A value rides in its element pointer with a high bit set, so that no
// element is null (null is the tree's "no element").
static_assert(sizeof(void*) == 8, "values are kept in 64-bit element pointers");
constexpr uintptr_t kMark = uintptr_t(1) << 32;

// The cast to uint32_t stops a negative value's sign from spreading over the mark: -1 becomes
// 0x1FFFFFFFF, and valueOf drops the upper half to give -1 again.
void* elementOf(int32_t value) { return reinterpret_cast<void*>(kMark | uint32_t(value)); }
int32_t valueOf(const void* element) { return int32_t(uint32_t(reinterpret_cast<uintptr_t>(element))); }

}  // namespace

QVTIdSet* qvtIdSetNew() {
  auto* set = static_cast<QVTIdSet*>(ksZoneMalloc(nullptr, sizeof(QVTIdSet)));
  set->tree = ksibCreate(valueOf);
  return set;
}

void qvtIdSetFree(QVTIdSet* set) {
  if (!set) return;
  ksibRelease(set->tree);
  ksZoneFree(nullptr, set);
}

bool qvtIdSetAdd(QVTIdSet* set, int32_t value) { return ksibInsert(set->tree, elementOf(value)) != 0; }
bool qvtIdSetRemove(QVTIdSet* set, int32_t value) { return ksibRemove(set->tree, value) != 0; }
bool qvtIdSetFind(QVTIdSet* set, int32_t value) { return ksibFind(set->tree, value) != 0; }
int32_t qvtIdSetCount(const QVTIdSet* set) { return ksibCount(set->tree); }

bool qvtIdSetFirst(QVTIdSet* set) {
  ksibFirst(set->tree);
  return ksibCurrent(set->tree) != nullptr;
}

bool qvtIdSetNext(QVTIdSet* set) {
  ksibNext(set->tree);
  return ksibCurrent(set->tree) != nullptr;
}

int32_t qvtIdSetCurrent(const QVTIdSet* set) {
  const void* element = ksibCurrent(set->tree);
  // A stored 0 gives the same result as no element, so callers tell them apart by what
  // qvtIdSetFirst or qvtIdSetNext returned.
  return element ? valueOf(element) : 0;
}

void qvtIdSetPrint(const char* label, QVTIdSet* set, FILE* out) {
  fprintf(out, "%s %4d {", label, qvtIdSetCount(set));
  const char* separator = "";
  // Printing moves the set's cursor, so a walk in progress loses its place.
  for (bool more = qvtIdSetFirst(set); more; more = qvtIdSetNext(set)) {
    fprintf(out, "%s%d", separator, qvtIdSetCurrent(set));
    separator = ",";
  }
  fprintf(out, "}\n");
}

int32_t qvtIdSetReport(void* idSet, int32_t, int32_t duplicate, uint32_t otherRow, uint32_t row) {
  auto* set = static_cast<QVTIdSet*>(idSet);
  qvtIdSetAdd(set, int32_t(row));
  if (duplicate) qvtIdSetAdd(set, int32_t(otherRow));
  return 0;
}
