#include "IOBlockIndex.h"

#include "KSDiagnostics.h"

namespace {
constexpr uint64_t kAccessFlag = 1ull << 39;
}

IOBlockIndex makeDataIndex(IOBlockIndex index) {
  if (index == 0) ksBugCheck("makeDataIndex(0)");
  if (isNilIndex(index)) return index;
  return index & ~kAccessFlag;
}

IOBlockIndex makeAccessIndex(IOBlockIndex index) {
  if (index == 0) ksBugCheck("makeAccessIndex(0)");
  if (isNilIndex(index)) return index;
  return index | kAccessFlag;
}

bool isAccessIndex(IOBlockIndex index) {
  if (index == 0) {
    ksLogMessage("isAccessIndex(0)");
    return false;
  }
  if (isNilIndex(index)) ksBugCheck("isAccessIndex(IONilIndex)");
  return (index & kAccessFlag) != 0;
}

bool isDataIndex(IOBlockIndex index) {
  if (index == 0) ksBugCheck("isDataIndex(0)");
  if (isNilIndex(index)) ksBugCheck("isDataIndex(IONilIndex)");
  return (index & kAccessFlag) == 0;
}
