// A data type node (IL2KindType) as plain numbers, so that a cache can keep
// it past the zone it was built in and build the same node again: its code
// and number slots, and for character types the character set and
// collation nodes with their number slots. A type holding any other
// reference is not copied.
//
// Values only: no lock, no context kept.
#pragma once

#include <cstdint>
#include <vector>

struct IL2Atom;
struct QVExecuteContext;

struct QVPlainType {
  struct Sub {
    int kind = 0;  // 0: the slot held no node
    std::vector<int32_t> slots;
  };
  int32_t words = 0;
  int32_t slots[5] = {};
  bool subNode[5] = {};
  Sub sub[5];
};

// False for a node of another shape (nothing is then to be kept).
bool qviswCopyPlainType(const IL2Atom* type, QVPlainType* plain);
// A new node in the context's IL2 zone, as the copied one was.
IL2Atom* qviswMakePlainType(QVExecuteContext* context, const QVPlainType& plain);
