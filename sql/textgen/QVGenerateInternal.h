// What the writers of this folder share: fixed words appended with their
// known length, numbers, lists, and the node kinds they test.
#pragma once

#include <cstddef>
#include <cstdint>

#include "IL1Atom.h"
#include "QVGenerateSQL.h"

struct IL1Atom;

// Slots of possibly absent or short nodes: an absent node or a slot past
// the node's word count reads as null or 0, so a tree with holes (left by a
// syntax error, or built by hand) still writes.
inline IL1Atom* gsChild(const IL1Atom* node, int i) {
  return il1WordCount(node) >= static_cast<uint32_t>(i) + 2 ? il1Child(node, i) : nullptr;
}
inline int32_t gsSlot(const IL1Atom* node, int i) {
  return il1WordCount(node) >= static_cast<uint32_t>(i) + 2 ? il1SlotValue(node, i) : 0;
}

// The text of an Identifier or String node (its slot 2); null for none.
inline const char* gsText(const IL1Atom* node) { return il1WordCount(node) >= 4 ? il1NodeText(node) : nullptr; }

namespace qvgsql {

// n bytes known to hold no NUL (fixed words, measured texts), grown by the
// same rule as qvgsqlAppend without its bounded copy.
void appendKnown(QVExecuteContext* context, const char* bytes, size_t n);

template <size_t N>
inline void word(QVExecuteContext* context, const char (&text)[N]) {
  appendKnown(context, text, N - 1);
}

void appendInt(QVExecuteContext* context, int64_t value);

// Items of a List chain as value expressions, separator between them.
void appendValueList(QVExecuteContext* context, const IL1Atom* list, const char* separator);

// Writes node as a value expression; when its text starts with "-", a blank
// goes before it so that it never joins a "-" written just before.
void appendSeparatedValue(QVExecuteContext* context, const IL1Atom* node);

// A character-set introducer: "_" and its name parts.
void appendIntroducer(QVExecuteContext* context, const IL1Atom* characterSet);

// Slot 1 of a query node: 60 a joined table, 61 a query expression.
bool isQueryNode(const IL1Atom* node);

enum : int {
  kNull = 0,
  kPlaceholder = 9,
  kDate = 14,
  kCollate = 28,
  kAdd = 39,
  kSubtract = 40,
  kMultiply = 41,
  kDivide = 42,
  kAnd = 43,
  kOr = 44,
  kNot = 45,
  kLess = 47,
  kGreater = 48,
  kLessEqual = 49,
  kGreaterEqual = 50,
  kConcatenate = 46,
  kWhen = 61,
  kLocalTimeZone = 79,
  kIdentifier = 82,
  kLocalTableName = 83,
  kQualifiedName = 84,
  kDatatypeDef = 93,
  kSelectUnique = 96,
  kNegate = 126,
  kValues = 155,
  kCrossJoin = 157,
  kJoin = 158,
  kNaturalJoin = 159,
  kUnion = 160,
  kExcept = 161,
  kIntersect = 162,
  kTableReference = 163,
  kSelect = 166,
  kSelectDistinct = 167,
  kTableStar = 168,
  kSelectItem = 169,
  kColumnReference = 170,
  kCharacterSet = 176,
  kCorresponding = 177,
  kList = 179,
  kString = 180,
  kBitAnd = 208,
  kModulo = 302,
  kSample = 310,
  kBitOr = 311,
  kOrList = 287,
  kCircaLiteral = 332,
  kQueryMarker = 61,
  kJoinMarker = 60,
};

}  // namespace qvgsql
