// The integer path: conditions and integer arithmetic over integer operands
// computed natively, without value records.
//
// A WHERE over integer columns (a * 3 + b < 1000 AND b <> 7) spends most of
// its time in the general path's bookkeeping: a cleared record per node, a
// decimal made for every intermediate result. The path below reads integer
// literals, routine parameters, table columns of the current row (its
// big-endian bytes, a row record's or a stepper's read in place) and
// + - * / %, negation, the comparisons of two integers, AND, OR and NOT
// over them straight from the compiled nodes.
//
// It gives up (false) on anything else: another kind or type, a null, an
// integer that does not fit the node's type, an overflow, a division by
// zero, an outer-join comparison. The caller then evaluates the node by the
// general path, which finds and reports the same thing. Nothing the path
// reads has a side effect and it reports nothing, so a node it gave up on
// is evaluated once more without a trace of the first try. The results are
// those of the general path (a test compares the two over the extremes of
// every integer type): Kleene's AND and OR, overflow checked with the
// compiler's built-ins, a divisor of -1 negating.
//
// Nodes are read through their cells (IL2Atom.h: word 1 the kind, then the
// slots). Nothing is kept; any thread may run it on its own context.
#include <atomic>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "KSByteOrder.h"
#include "QVEvalSupport.h"
#include "QVExecuteContext.h"
#include "QVTRow.h"
#include "QVTableInterface.h"
#include "QVTableScans.h"

namespace {

std::atomic<bool> gIntegerPath{true};

// Cells of a node from its kind on: c[0] the kind, c[i] slot i. A node is
// its array of cells (IL2Atom.h), read here as IL2Atom.cpp reads it, so a
// node costs no call.
const uint64_t* cellsOf(const IL2Atom* node) { return reinterpret_cast<const uint64_t*>(node) + 1; }
const IL2Atom* slotNode(const uint64_t* c, int i) {
  return reinterpret_cast<const IL2Atom*>(static_cast<uintptr_t>(c[i]));
}
int32_t slotInt(const uint64_t* c, int i) { return static_cast<int32_t>(static_cast<uint32_t>(c[i])); }

// Whether n is a value of the integer type code; false for other codes.
struct Range {
  int64_t low, high;
};
constexpr Range kNone{1, 0};
constexpr Range kRanges[] = {
    {INT32_MIN, INT32_MAX},  // primary key
    kNone, {INT32_MIN, INT32_MAX}, {INT16_MIN, INT16_MAX},  // BOOLEAN, INT, SMALLINT
    kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone,
    kNone, kNone, kNone,                   // 4 to 21
    {-127, 127}, {INT64_MIN, INT64_MAX},  // TINYINT, LONGINT
};
static_assert(kRanges[QVTypeTinyint].high == 127 && kRanges[QVTypeLongint].high == INT64_MAX);
inline bool fitsCode(int32_t code, int64_t n) {
  if (code < 0 || code > QVTypeLongint) return false;
  const Range& r = kRanges[code];
  return n >= r.low && n <= r.high;
}

// Whether n is a value of the type node's integer type (slot 1 its code).
inline bool fits(const IL2Atom* type, int64_t n) { return type && fitsCode(slotInt(cellsOf(type), 1), n); }

// A whole decimal (exponent 0 to 18, up to three magnitude words) as a
// 64-bit integer; false for any other.
inline bool wholeDecimal(const QVDecimal* d, int64_t* out) {
  static constexpr int64_t kPowers[] = {1,
                                        10,
                                        100,
                                        1000,
                                        10000,
                                        100000,
                                        1000000,
                                        10000000,
                                        100000000,
                                        1000000000,
                                        10000000000,
                                        100000000000,
                                        1000000000000,
                                        10000000000000,
                                        100000000000000,
                                        1000000000000000,
                                        10000000000000000,
                                        100000000000000000,
                                        1000000000000000000};
  const uint32_t flags = d->flags;
  const int exponent = static_cast<int8_t>(flags >> QVDecExponentShift);
  const uint32_t words = (flags >> QVDecCountShift) & 0xF;
  if (exponent < 0 || exponent > 18 || words > 3) return false;
  if (words == 0 && (flags & QVDecSignBit)) return false;  // the invalid mark
  int64_t m = words > 2 ? d->words[2] : 0;
  if (words > 1) m = (m << 16) | d->words[1];
  if (words > 0) m = (m << 16) | d->words[0];
  if (exponent && __builtin_mul_overflow(m, kPowers[exponent], &m)) return false;
  *out = flags & QVDecSignBit ? -m : m;
  return true;
}

bool composite(const uint64_t* c, int64_t* out);

// A table column of the current row of the interface that owns it, read
// from the row's big-endian bytes as a value record would load them; not
// a column that stands for another, one of a VALUES list, or a NULL.
bool column(const uint64_t* c, int64_t* out) {
  auto* owner = reinterpret_cast<QVTableInterface*>(static_cast<uintptr_t>(c[IL2ColumnSlotTableInterface]));
  const int32_t position = slotInt(c, IL2ColumnSlotPosition) - 1;
  const IL2Atom* type = slotNode(c, IL2ColumnSlotType);
  if (c[IL2ColumnSlotStandsFor] || !owner || owner->kind == IL2KindValues || !qvtinf::standsOnRow(owner) ||
      position < 0 || !type)
    return false;
  uint32_t length = 0;
  const uint8_t* bytes = qvtinfMemberValue(owner, static_cast<uint32_t>(position), &length);
  if (!bytes) return false;
  switch (slotInt(cellsOf(type), 1)) {
    case QVTypeInteger:
    case QVTypePrimaryKey:
      if (length < 4) return false;
      *out = static_cast<int32_t>(load_be32(bytes));
      return true;
    case QVTypeSmallint:
      if (length < 2) return false;
      *out = static_cast<int16_t>(load_be16(bytes));
      return true;
    case QVTypeTinyint:
      if (length < 1) return false;
      *out = qvexecTinyintFromByte(bytes[0]);
      return true;
    case QVTypeLongint:
      if (length < 8) return false;
      *out = static_cast<int64_t>(load_be64(bytes));
      return true;
    default:
      return false;
  }
}

// Leaves (literals and parameters) are read in line; anything else goes to
// composite.
inline bool integer(const IL2Atom* node, int64_t* out) {
  if (!node) return false;
  const uint64_t* c = cellsOf(node);
  switch (slotInt(c, 0)) {
    case IL2KindExactLiteral: {
      int64_t n = 0;
      if (!wholeDecimal(reinterpret_cast<const QVDecimal*>(c + IL2ExactLiteralSlotValue), &n) ||
          !fits(slotNode(c, IL2SlotType), n))
        return false;
      *out = n;
      return true;
    }
    case IL2KindRoutineParameter: {
      const auto* value = reinterpret_cast<const QVExpr*>(static_cast<uintptr_t>(c[IL2ColumnSlotTableInterface]));
      if (!value || value->isNull || !value->isLoaded || value->convStatus ||
          !fitsCode(qvexecTypeCode(value), value->longValue))
        return false;
      *out = value->longValue;
      return true;
    }
    case IL2KindRootColumnDescr:
    case IL2KindTableColumnDescr:
      return column(c, out);
    case IL2KindOuterReference:
      return integer(slotNode(c, IL2OuterReferenceSlotColumn), out);
    default:
      return composite(c, out);
  }
}

bool operands(const uint64_t* c, int64_t* a, int64_t* b) {
  return integer(slotNode(c, IL2OperatorSlotLeft), a) && integer(slotNode(c, IL2OperatorSlotRight), b);
}

// The arithmetic kinds, their result fitted to the node's type.
bool composite(const uint64_t* c, int64_t* out) {
  int64_t a = 0, b = 0, n = 0;
  switch (slotInt(c, 0)) {
    case IL2KindAdd:
      if (!operands(c, &a, &b) || __builtin_add_overflow(a, b, &n)) return false;
      break;
    case IL2KindSubtract:
      if (!operands(c, &a, &b) || __builtin_sub_overflow(a, b, &n)) return false;
      break;
    case IL2KindMultiply:
      if (!operands(c, &a, &b) || __builtin_mul_overflow(a, b, &n)) return false;
      break;
    case IL2KindDivide:
      if (!operands(c, &a, &b) || b == 0) return false;
      if (b == -1) {
        if (__builtin_sub_overflow(int64_t{0}, a, &n)) return false;
      } else {
        n = a / b;
      }
      break;
    case IL2KindModulo:
      if (!operands(c, &a, &b) || b == 0) return false;
      n = b == -1 ? 0 : a % b;
      break;
    case IL2KindNegate:
      if (!integer(slotNode(c, IL2UnarySlotOperand), &a) || __builtin_sub_overflow(int64_t{0}, a, &n)) return false;
      break;
    default:
      return false;
  }
  if (!fits(slotNode(c, IL2SlotType), n)) return false;
  *out = n;
  return true;
}

bool truthOf(const IL2Atom* node, uint8_t* out) {
  if (!node) return false;
  const uint64_t* c = cellsOf(node);
  uint8_t left = 0, right = 0;
  switch (slotInt(c, 0)) {
    case IL2KindAnd:
    case IL2KindOr: {
      // Kleene: the left side alone decides when it is the deciding value.
      const uint8_t decides = slotInt(c, 0) == IL2KindAnd ? QVTruthFalse : QVTruthTrue;
      if (!truthOf(slotNode(c, IL2OrSlotLeft), &left)) return false;
      if (left == decides) {
        *out = left;
        return true;
      }
      if (!truthOf(slotNode(c, IL2OrSlotRight), &right)) return false;
      *out = right;
      return true;
    }
    case IL2KindNot:
      if (!truthOf(slotNode(c, IL2NotSlotOperand), &left)) return false;
      *out = left == QVTruthTrue ? QVTruthFalse : QVTruthTrue;
      return true;
    case IL2KindComparison:
    case IL2KindNumericComparison: {
      int64_t a = 0, b = 0;
      if (!integer(slotNode(c, IL2ComparisonSlotLeft), &a) || !integer(slotNode(c, IL2ComparisonSlotRight), &b))
        return false;
      bool holds;
      switch (slotInt(c, IL2ComparisonSlotOperator)) {
        case IL2OpLess: holds = a < b; break;
        case IL2OpLessOrEqual: holds = a <= b; break;
        case IL2OpEqual: holds = a == b; break;
        case IL2OpNotEqual: holds = a != b; break;
        case IL2OpGreaterOrEqual: holds = a >= b; break;
        case IL2OpGreater: holds = a > b; break;
        default: return false;  // the outer-join forms mark rows as well
      }
      *out = holds ? QVTruthTrue : QVTruthFalse;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

bool qvevalIntegerPath(const IL2Atom* node, int64_t* value) {
  return gIntegerPath.load(std::memory_order_relaxed) && integer(node, value);
}

bool qvevalTruthPath(const IL2Atom* node, uint8_t* truth) {
  return gIntegerPath.load(std::memory_order_relaxed) && truthOf(node, truth);
}

void qvevalSetIntegerPath(bool on) { gIntegerPath.store(on, std::memory_order_relaxed); }
