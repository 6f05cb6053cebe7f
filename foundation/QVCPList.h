// Property lists: small trees of strings, arrays and dictionaries with a text
// form, used wherever structured data crosses a process or file boundary.
//
// Ownership: a node owns its text, its array, a dictionary's key strings and
// every child node; qvcplRelease frees the whole tree. Values added to an
// array or a dictionary are taken over, keys are copied. A dictionary may hold
// a key twice; look-ups find the first. Nodes lock nothing: the owner of a
// tree serialises every use.
//
// Node record: kind, then a QVArray (array: type 3, the children in order;
// dictionary: type 6, the keys in insertion order with each value node in
// that key's value slot), then the text of a string node. The array and text
// slots are native pointers, so the record is 8 + 8 + 8 bytes here.
//
// Text form (written by qvcplDescription, read by qvcplParse):
//   string      "characters"  with \ and " written as \\ and \"
//   array       ("a", "b")    empty: ()
//   dictionary  { "k" = value; "l" = value; }   empty: { }
// The reader also takes bare (unquoted) strings and keys and the compact
// "key"=value form; it never fails: unexpected characters end up in strings
// or keys and the end of the text closes whatever is open. Nesting deeper
// than QVCPListMaxDepth reads the rest of that level as bare strings.
#pragma once

#include <cstdint>

#include "QVArray.h"

enum {
  QVCPListString = 0,
  QVCPListArray = 1,
  QVCPListDictionary = 2,
};

// Object types of the QVArrays inside nodes.
constexpr int32_t QVCPListArrayObjectType = 3;
constexpr int32_t QVCPListDictionaryObjectType = 6;
constexpr int QVCPListMaxDepth = 512;

struct QVCPList {
  int32_t kind;
  QVArray* array;  // NULL for a string node
  char* text;      // NULL for arrays and dictionaries
};

// NULL for NULL text.
QVCPList* qvcplParse(const char* text);
// The text form as a new string of the default zone (free with
// ksZoneFree(NULL, ...)); NULL for NULL.
char* qvcplDescription(const QVCPList* node);
// The text form and a line feed on standard error.
void qvcplDump(const QVCPList* node);

QVCPList* qvcplNewString(const char* text);
QVCPList* qvcplNewArray();
// Appends value; a NULL array makes a new one. Returns the array. A node of
// another kind is a fatal error.
QVCPList* qvcplAddToArray(QVCPList* array, QVCPList* value);
// Appends a copy of key with value (even when the key is present); a NULL
// dictionary makes a new one. Returns the dictionary.
QVCPList* qvcplAddToDictionary(QVCPList* dictionary, const char* key, QVCPList* value);
// Replaces (and releases) the value of the first entry with key, or appends.
QVCPList* qvcplSetValueForKey(QVCPList* dictionary, const char* key, QVCPList* value);
void qvcplRelease(QVCPList* node);

int qvcplIsString(const QVCPList* node);
int qvcplIsArray(const QVCPList* node);
int qvcplIsDictionary(const QVCPList* node);
// Elements of an array, entries of a dictionary; 0 otherwise.
int32_t qvcplCount(const QVCPList* node);
// The array element or dictionary value at index; NULL when out of range.
QVCPList* qvcplValueAtIndex(const QVCPList* node, int32_t index);
const char* qvcplKeyAtIndex(const QVCPList* dictionary, int32_t index);
QVCPList* qvcplValueForKey(const QVCPList* dictionary, const char* key);
const char* qvcplString(const QVCPList* node);

QVCPList* qvcplCopy(const QVCPList* node);
// An array of more than one string: a new array of the strings in ascending
// byte order (equal strings end up in reverse source order). Anything else:
// qvcplCopy.
QVCPList* qvcplSortedCopy(const QVCPList* node);
// An array of more than one dictionary: copies sorted by the string each holds
// under key (a missing or non-string value sorts as the empty text).
QVCPList* qvcplSortedCopyByKey(const QVCPList* node, const char* key);
