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
//
// A stored tree comes back from the unpacker with references only where the
// kind's signature has them, whatever kinds sit below a node. So a child is
// taken only from a slot the node's own kind gives a node, and a text, a
// list cell or a bit string only from a node of that kind; anything else
// fails the text (qvgsqlFail) and reads as null.
void gsNotANode(QVExecuteContext* context);
// Bit i - 1 set when slot i of the kind holds a node ("n"); kinds 0 to 332
// and the null kind.
extern const uint64_t* const gsNodeSlots;
inline IL1Atom* gsChild(QVExecuteContext* context, const IL1Atom* node, int i) {
  if (il1WordCount(node) < static_cast<uint32_t>(i) + 2) return nullptr;
  const auto kind = static_cast<uint32_t>(il1Kind(node));  // a stored kind may be any number
  if (i > 64 || kind > IL1KindCount || !(gsNodeSlots[kind] >> (i - 1) & 1)) {
    gsNotANode(context);
    return nullptr;
  }
  return il1Child(node, i);
}
// The same the other way: a number is taken only from a slot whose kind
// holds no reference there (a node "n" or a text "s"), so a tree that has
// a node where a number belongs fails the text (qvgsqlFail) and reads as 0
// instead of putting part of an address into SQL text.
void gsNotANumber(QVExecuteContext* context);
// Bit i - 1 set when slot i of the kind holds a node or a text.
extern const uint64_t* const gsReferenceSlots;
inline int32_t gsSlot(QVExecuteContext* context, const IL1Atom* node, int i) {
  if (il1WordCount(node) < static_cast<uint32_t>(i) + 2) return 0;
  const auto kind = static_cast<uint32_t>(il1Kind(node));
  if (i <= 64 && kind <= IL1KindCount && (gsReferenceSlots[kind] >> (i - 1) & 1)) {
    gsNotANumber(context);
    return 0;
  }
  return il1SlotValue(node, i);
}

// The text of an Identifier or String node (its slot 2); null for none.
const char* gsText(QVExecuteContext* context, const IL1Atom* node);

// The item and the next cell of a List cell; null after the last cell.
const IL1Atom* gsListItem(QVExecuteContext* context, const IL1Atom* cell);
const IL1Atom* gsListNext(QVExecuteContext* context, const IL1Atom* cell);

namespace qvgsql {

// Counts a writer open while it runs. open() is false when the text has
// failed already or the tree is nested deeper than QVGSQL_MAX_DEPTH (which
// fails it): the writer then writes nothing.
class Nesting {
 public:
  explicit Nesting(QVExecuteContext* context) : context_(context) { ++context_->sqlTextDepth; }
  ~Nesting() { --context_->sqlTextDepth; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;
  bool open() const { return !context_->sqlTextFailure && context_->sqlTextDepth <= QVGSQL_MAX_DEPTH ? true : failed(); }

 private:
  bool failed() const;
  QVExecuteContext* context_;
};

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

// Puts c at offset at of the text, moving what follows one byte on.
void insertChar(QVExecuteContext* context, uint32_t at, char c);

// A character-set introducer: "_" and its name parts.
void appendIntroducer(QVExecuteContext* context, const IL1Atom* characterSet);

// Slot 1 of a query node: 60 a joined table, 61 a query expression.
bool isQueryNode(const IL1Atom* node);

// The template of a statement's kind, without the closing ";"; nothing for
// an absent node or a kind without one (QVGenerateStatement.cpp). Statements
// that nest others are written by the walk of QVGenerateRoutines.cpp.
void statementTemplate(QVExecuteContext* context, const IL1Atom* node);

// Templates of the data statements (QVGenerateDataStatements.cpp), for the
// statement writer's table: the text without the closing ";".
void insertStatement(QVExecuteContext* context, const IL1Atom* node);
void insertFromFile(QVExecuteContext* context, const IL1Atom* node);
void insertFromInput(QVExecuteContext* context, const IL1Atom* node);
void updateStatement(QVExecuteContext* context, const IL1Atom* node);  // 137 and 138
void deleteStatement(QVExecuteContext* context, const IL1Atom* node);  // 140 and 141
void selectInto(QVExecuteContext* context, const IL1Atom* node);
void selectMultipleRows(QVExecuteContext* context, const IL1Atom* node);
void selectPrimaryKey(QVExecuteContext* context, const IL1Atom* node);
void selectUnique(QVExecuteContext* context, const IL1Atom* node);
void updateSetPrivileges(QVExecuteContext* context, const IL1Atom* node);
void updateSetOwner(QVExecuteContext* context, const IL1Atom* node);  // 195 and 196

enum : int {
  kNull = 0,
  kExactLiteral = 4,
  kApproximateLiteral = 5,
  kBooleanLiteral = 6,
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
