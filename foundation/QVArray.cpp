/*
 * Stores pointers in a growable table, with a second table of pointer-sized values that appears
 * once a value is first set and then follows the first through growth, insertion and removal,
 * though not through sorting. Additions call grow when the table is full; reads, replacements and
 * removals by index pass inRange, so a NULL array or a bad index ends there. Whether an element
 * taken out is freed or handed to the caller depends on the release flag, and releaseElement picks
 * the way to free it. What the value slots point to is not freed here.
 */
#include "QVArray.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "KSDiagnostics.h"
#include "QVCommonAlloc.h"

namespace {

constexpr int32_t kFirstGrowthStep = 10;

QVArray* newArray(int32_t type, const char* tag) {
  // The record must come zeroed: count, capacity, both table pointers and the release flag are not
  // set here, so a new array is empty and does not own its elements.
  auto* array = static_cast<QVArray*>(QVCommonCalloc(1, sizeof(QVArray), tag));
  array->objectType = type;
  array->growthStep = kFirstGrowthStep;
  return array;
}

void releaseElement(const QVArray* array, void* element) {
  if (!element) return;
  if (array->objectType == QVAArrayOfArrays) {
    qvaRelease(static_cast<QVArray*>(element));
  } else {
    QVCommonFree(element);
  }
}

// Makes room for one more element.
void grow(QVArray* array) {
  // Summed in 64 bits so that the check sees the true size rather than a wrapped one. An array
  // made with 5 NULL elements still has step 10, so it grows to 15 and, where the step doubles,
  // then to 35.
  int64_t capacity = int64_t{array->capacity} + array->growthStep;
  if (capacity >= QVAMaximumCapacity) ksBugCheck("qvaAddObject: Array too large");
  size_t bytes = static_cast<size_t>(capacity) * sizeof(void*);
  size_t oldBytes = static_cast<size_t>(array->capacity) * sizeof(void*);
  if (!array->objects) {
    array->objects = static_cast<void**>(QVCommonCalloc(1, bytes, "Objects1"));
  } else {
    array->objects = static_cast<void**>(QVCommonRealloc(array->objects, bytes, "Objects2"));
    // Only the added slots are cleared: growing from 10 to 30 slots of 8 bytes clears 160 bytes
    // after the first 80.
    memset(reinterpret_cast<char*>(array->objects) + oldBytes, 0, bytes - oldBytes);
  }
  if (array->values) {
    array->values = static_cast<intptr_t*>(QVCommonRealloc(array->values, bytes, "Values0"));
    memset(reinterpret_cast<char*>(array->values) + oldBytes, 0, bytes - oldBytes);
  }
  array->capacity = static_cast<int32_t>(capacity);
#if !QV_CLIENT_LIBRARY
  // Starting from 10, the step stops at 671088640, the first value not below 2^29, so the doubling
  // cannot overflow int32_t.
  if (array->growthStep < (1 << 29)) array->growthStep *= 2;
#endif
}

bool inRange(const QVArray* array, int32_t index) {
  return array && index >= 0 && index < array->count;
}

// Removes the element at index (in range) with its value slot.
void* takeOut(QVArray* array, int32_t index) {
  void* element = array->objects[index];
  // Removing index 1 of 5 elements moves 3 slots down; for the last element this is 0 and nothing
  // moves.
  size_t later = static_cast<size_t>(array->count - index - 1);
  memmove(&array->objects[index], &array->objects[index + 1], later * sizeof(void*));
  if (array->values) {
    memmove(&array->values[index], &array->values[index + 1], later * sizeof(intptr_t));
  }
  // The vacated value slot keeps its old content; it lies beyond the count, where getSlot refuses
  // to read, until qvaAddObject overwrites it.
  array->count--;
  array->objects[array->count] = nullptr;
  return element;
}

void setSlot(QVArray* array, int32_t index, intptr_t value, const char* tag) {
  if (!inRange(array, index)) return;
  // Sized by capacity rather than count, so that later additions find their slot and grow can
  // resize both tables alike. Elements already present read as 0, not as absent.
  if (!array->values) {
    array->values = static_cast<intptr_t*>(
        QVCommonCalloc(static_cast<size_t>(array->capacity), sizeof(intptr_t), tag));
  }
  array->values[index] = value;
}

bool getSlot(const QVArray* array, int32_t index, intptr_t* value) {
  // On failure *value stays unset, so callers must test the result before using it.
  if (!inRange(array, index) || !array->values) return false;
  *value = array->values[index];
  return true;
}

// A pointer slot of an element that never had a value set holds the absent
// mark; it reads as NULL rather than as a pointer nobody stored.
void* pointerSlot(const QVArray* array, int32_t index) {
  intptr_t slot;
  if (!getSlot(array, index, &slot) || slot == QVAAbsentIndex) return nullptr;
  return reinterpret_cast<void*>(slot);
}

const char* textOf(const void* element) {
  return element ? static_cast<const char*>(element) : "";
}

}  // namespace

QVArray* qvaAllocInit(int32_t type) { return newArray(type, "QVArray0"); }

QVArray* qvaAllocInitWithNULLs(int32_t type, int32_t n) {
  QVArray* array = newArray(type, "QVArray1");
  if (n > 0) {
    array->objects = static_cast<void**>(QVCommonCalloc(static_cast<size_t>(n), sizeof(void*), "Objects0"));
    array->count = n;
    array->capacity = n;
  }
  return array;
}

int32_t qvaObjectType(const QVArray* array) { return array ? array->objectType : QVANullArrayType; }

int32_t qvaCount(const QVArray* array) { return array ? array->count : 0; }

void* qvaObjectAtIndex(const QVArray* array, int32_t index) {
  return inRange(array, index) ? array->objects[index] : nullptr;
}

int32_t qvaAddObject(QVArray* array, void* element) {
  if (array->count >= array->capacity) grow(array);
  int32_t index = array->count++;
  array->objects[index] = element;
  // The slot may hold a leftover of takeOut. With values 7, 8, 9, removing the first element
  // leaves 8, 9, 9 and a count of 2; the next addition replaces the last 9.
  if (array->values) array->values[index] = QVAAbsentIndex;
  return index;
}

int32_t qvaInsertObjectAtIndex(QVArray* array, int32_t index, void* element) {
#if QV_CLIENT_LIBRARY
  if (!inRange(array, index)) return QVAAbsentIndex;
  array->objects[index] = element;
  return index;
#endif
  if (!array || index < 0) return QVAAbsentIndex;
  while (array->count < index) qvaAddObject(array, nullptr);
  // Padding has brought the count up to index by now, so this also serves an index past the old
  // end: inserting at 5 into 2 elements adds three NULLs, then appends at 5.
  if (index == array->count) return qvaAddObject(array, element);
  // The shift below writes one slot past the last element, so the room has to exist first.
  if (array->count >= array->capacity) grow(array);
  size_t later = static_cast<size_t>(array->count - index);
  memmove(&array->objects[index + 1], &array->objects[index], later * sizeof(void*));
  array->objects[index] = element;
  if (array->values) {
    memmove(&array->values[index + 1], &array->values[index], later * sizeof(intptr_t));
    array->values[index] = QVAAbsentIndex;
  }
  array->count++;
  return index;
}

void* qvaReplaceObjectAtIndex(QVArray* array, int32_t index, void* element) {
  if (!inRange(array, index)) return nullptr;
  void* old = array->objects[index];
  array->objects[index] = element;
  // The comparison keeps an element that is stored over itself from being freed while the array
  // still holds it.
  if (array->releaseObjects && old != element) {
    releaseElement(array, old);
    return nullptr;
  }
  return array->releaseObjects ? nullptr : old;
}

void* qvaRemoveObjectAtIndex(QVArray* array, int32_t index) {
  if (!inRange(array, index)) return nullptr;
  void* element = takeOut(array, index);
  if (!array->releaseObjects) return element;
  releaseElement(array, element);
  return nullptr;
}

void* qvaRemoveObjectIdenticalTo(QVArray* array, void* element) {
  if (!array || array->count == 0) return nullptr;
  int32_t index = qvaIndexOfObjectIdenticalTo(array, element);
  // Without the release flag a match returns the same pointer, so the result alone does not tell a
  // removal from a miss.
  if (index == QVAAbsentIndex) return element;
  return qvaRemoveObjectAtIndex(array, index);
}

int32_t qvaIndexOfObject(const QVArray* array, const char* text) {
  if (!array || !text) return QVAAbsentIndex;
  for (int32_t i = 0; i < array->count; i++) {
    // NULL elements are passed over because strcmp needs a string; every other element must be
    // NUL-terminated text.
    if (array->objects[i] && strcmp(static_cast<const char*>(array->objects[i]), text) == 0) return i;
  }
  return QVAAbsentIndex;
}

int32_t qvaIndexOfObjectIdenticalTo(const QVArray* array, const void* pointer) {
  if (!array) return QVAAbsentIndex;
  for (int32_t i = 0; i < array->count; i++) {
    if (array->objects[i] == pointer) return i;
  }
  return QVAAbsentIndex;
}

void qvaSetReleaseObjects(QVArray* array, int32_t flag) {
  if (array) array->releaseObjects = flag;
}

void qvaRelease(QVArray* array) {
  if (!array) return;
  if (array->releaseObjects) {
    // Elements go first, since the loop reads the table freed below. A nested array treats its own
    // elements by its own flag.
    for (int32_t i = 0; i < array->count; i++) releaseElement(array, array->objects[i]);
  }
  QVCommonFree(array->values);
  QVCommonFree(array->objects);
  QVCommonFree(array);
}

QVArray* qvaComponentsSeparatedByCharacter(const char* text, char separator) {
  if (!text) return nullptr;
  QVArray* pieces = qvaAllocInit(0);
  qvaSetReleaseObjects(pieces, 1);
  if (!*text) return pieces;
  const char* start = text;
  for (;;) {
    const char* end = strchr(start, separator);
    // strchr finds the terminator when asked for '\0', so that separator must count as the last
    // piece; otherwise start would move past the end of the text.
    bool last = end == nullptr || separator == '\0';
    // With ',' as separator, "a,,b" gives "a", "" and "b", and "a," gives "a" and "".
    size_t length = last ? strlen(start) : static_cast<size_t>(end - start);
    auto* piece = static_cast<char*>(QVCommonMalloc(length + 1, last ? "QVChar*26" : "QVChar*6"));
    memcpy(piece, start, length);
    piece[length] = 0;
    qvaAddObject(pieces, piece);
    if (last) break;
    start = end + 1;
  }
  return pieces;
}

void qvaSortStrings(QVArray* array) {
  if (!array) return;
  // Stable, so equal texts keep their order as neighbour swapping kept it.
  std::stable_sort(array->objects, array->objects + array->count, [](const void* a, const void* b) {
    return strcmp(textOf(a), textOf(b)) < 0;
  });
}

void qvaSetValueAtIndex(QVArray* array, int32_t index, int32_t value) {
  setSlot(array, index, value, "Values1");
}

int32_t qvaValueAtIndex(const QVArray* array, int32_t index) {
  intptr_t slot;
  return getSlot(array, index, &slot) ? static_cast<int32_t>(slot) : QVAAbsentIndex;
}

void qvaSetArrayWithIndex(QVArray* array, int32_t index, QVArray* value) {
  setSlot(array, index, reinterpret_cast<intptr_t>(value), "Values3");
}

QVArray* qvaArrayWithIndex(const QVArray* array, int32_t index) {
  return static_cast<QVArray*>(pointerSlot(array, index));
}

void qvaSetObjectWithIndex(QVArray* array, int32_t index, void* value) {
  setSlot(array, index, reinterpret_cast<intptr_t>(value), "Values4");
}

void* qvaObjectWithIndex(const QVArray* array, int32_t index) { return pointerSlot(array, index); }

void qvaSetIntWithIndex(QVArray* array, int32_t index, int32_t value) {
  setSlot(array, index, value, "Values5");
}

int32_t qvaIntWithIndex(const QVArray* array, int32_t index) {
  intptr_t slot;
  // The -1 covers a bad index or a missing table; an element added after the table existed and
  // never set gives QVAAbsentIndex instead.
  return getSlot(array, index, &slot) ? static_cast<int32_t>(slot) : -1;
}
