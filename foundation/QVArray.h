// Growable arrays of pointers, with an optional parallel table of
// per-element values (an integer or a second pointer for each element).
//
// Contract:
// - The array owns its element table, its value table and its record. It owns
//   the elements themselves only while its release flag is 1: removal,
//   replacement and qvaRelease then free them (an element of an array of type
//   QVAArrayOfArrays is released with qvaRelease, any other with
//   QVCommonFree).
// - Value slots and element slots are native pointer-sized, so both tables
//   hold capacity * sizeof(void*) bytes; a value slot holds either an integer
//   or a pointer, whichever setter filled it.
// - The value table does not exist until a value is first set; the first set
//   makes it zero-filled. A slot that belongs to an element added after the
//   table exists starts at QVAAbsentIndex.
// - Every operation but qvaAddObject accepts a NULL array (queries give 0,
//   NULL or QVAAbsentIndex; changes do nothing).
// - Nothing is locked: the owner serialises every use.
// - Growth: when the count reaches the capacity both tables grow by the
//   growth step (10 at creation), which then doubles: capacities run
//   10, 30, 70, 150, ...
//
// The client library's flavour (built with QV_CLIENT_LIBRARY) differs where
// its callers rely on it: both tables grow by exactly 10 slots, "absent" is
// -1, qvaInsertObjectAtIndex replaces the element at an index below the
// count (and refuses any other index), and memory comes from the system
// allocator so that callers free what they get with free().
#pragma once

#include <cstdint>

// Returned by searches that find nothing, and the value of a slot that was
// never set.
#if QV_CLIENT_LIBRARY
constexpr int32_t QVAAbsentIndex = -1;
#else
constexpr int32_t QVAAbsentIndex = 2147483647;
#endif
// No array holds this many elements.
constexpr int32_t QVAMaximumCapacity = 2147483646;
// The one object type the array itself looks at: its elements are QVArrays.
constexpr int32_t QVAArrayOfArrays = 8;
// What qvaObjectType reports for a NULL array.
constexpr int32_t QVANullArrayType = 10;

struct QVArray {
  int32_t objectType;
  int32_t count;
  int32_t capacity;
  int32_t releaseObjects;  // 1: the array frees its elements
  intptr_t* values;        // NULL, or capacity pointer-sized slots
  void** objects;          // capacity pointer slots (NULL while capacity is 0)
  int32_t growthStep;
};

QVArray* qvaAllocInit(int32_t type);
// An array of n NULL elements (count and capacity n).
QVArray* qvaAllocInitWithNULLs(int32_t type, int32_t n);
int32_t qvaObjectType(const QVArray* array);
int32_t qvaCount(const QVArray* array);
void* qvaObjectAtIndex(const QVArray* array, int32_t index);
// Appends; returns the new element's index. The array must not be NULL.
int32_t qvaAddObject(QVArray* array, void* element);
// Inserts before the element at index; an index at or beyond the count first
// pads with NULL elements up to it. Returns the index. (Client library: stores
// the element in place of the one at an index below the count, which is not
// freed, and keeps its value slot; any other index gives -1 and no change.)
int32_t qvaInsertObjectAtIndex(QVArray* array, int32_t index, void* element);
void* qvaReplaceObjectAtIndex(QVArray* array, int32_t index, void* element);
void* qvaRemoveObjectAtIndex(QVArray* array, int32_t index);
// Removes the first element equal to the pointer. Gives NULL when it was
// released (or the array is empty), the pointer itself when nothing matched.
void* qvaRemoveObjectIdenticalTo(QVArray* array, void* element);
// The first element whose text equals text (elements compared as strings).
int32_t qvaIndexOfObject(const QVArray* array, const char* text);
int32_t qvaIndexOfObjectIdenticalTo(const QVArray* array, const void* pointer);
void qvaSetReleaseObjects(QVArray* array, int32_t flag);
void qvaRelease(QVArray* array);
// A new array (type 0, releasing its objects) of the pieces of text between
// separators; NULL for NULL text, an empty array for an empty text.
QVArray* qvaComponentsSeparatedByCharacter(const char* text, char separator);
// Ascending strcmp order (a NULL element sorts as the empty text); value slots
// stay where they are.
void qvaSortStrings(QVArray* array);

// Value slots. A set at or beyond the count does nothing. The getters give
// the default shown when the array is NULL, the index is at or beyond the
// count, or no value table exists.
void qvaSetValueAtIndex(QVArray* array, int32_t index, int32_t value);
int32_t qvaValueAtIndex(const QVArray* array, int32_t index);  // default QVAAbsentIndex
void qvaSetArrayWithIndex(QVArray* array, int32_t index, QVArray* value);
QVArray* qvaArrayWithIndex(const QVArray* array, int32_t index);  // default NULL
void qvaSetObjectWithIndex(QVArray* array, int32_t index, void* value);
void* qvaObjectWithIndex(const QVArray* array, int32_t index);  // default NULL
void qvaSetIntWithIndex(QVArray* array, int32_t index, int32_t value);
int32_t qvaIntWithIndex(const QVArray* array, int32_t index);  // default -1
