// What the build-table modules share (QVBuildTableSupport.h): build columns
// as values, collations, and the one-key sort under grouping and ORDER BY.
//
// The sort reads each row's key once into an entry (an integer, a decimal,
// a text under its collation, or a loaded value for the other types), sorts
// the entries (QVRowSort.h) and writes the rows back in their new order.
#include "QVBuildTableSupport.h"

#include <cstring>

#include "KSByteOrder.h"
#include "QVBaseTableInfo.h"
#include "QVBuildTable.h"
#include "QVCatalogueAccess.h"
#include "QVCollations.h"
#include "QVDataTypes.h"
#include "QVDecimal.h"
#include "QVEvaluate.h"
#include "QVExecDescriptors.h"
#include "QVExecuteContext.h"
#include "QVRowSort.h"
#include "QVSessionErrors.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace qvbuild {

IL2Atom* columnAt(const QVTableInterface* t, int32_t i) {
  return i < t->plc ? il2ListItem(t->pickList, i) : il2ListItem(t->extraPickList, i - t->plc);
}

int32_t sortColumnsStart(const QVTableInterface* t) {
  const int kind = il2Kind(t->node);
  if (kind != IL2KindSelect && kind != IL2KindSelectDistinct) return t->columnTotal;
  IL2Atom* spec = il2Slot(t->node, IL2SelectSlotQuerySpec);
  return t->plc + il2ListCount(il2Slot(spec, IL2QuerySpecSlotHiddenColumns));
}

int32_t roleOf(const IL2Atom* column) {
  return il2Kind(column) == IL2KindExpressionColumnDescr ? il2SlotInt(column, IL2ColumnSlotTable) : 0;
}

IL2Atom* setFunctionOf(const IL2Atom* column) {
  if (roleOf(column) != QVRoleSetFunction) return nullptr;
  IL2Atom* function = il2Slot(column, IL2ColumnSlotExpression);
  return il2Kind(function) == IL2KindSetFunction ? function : nullptr;
}

int32_t collationOf(QVExecuteContext* context, const IL2Atom* collation) {
  if (!collation) return IL2NoKey;
  if (il2Kind(collation) == IL2KindCollation) return il2SlotInt(collation, IL2CollationSlotKey);
  return qvexecObjectKeyForName(context, collation, QVBT_COLLATIONS);
}

int32_t typeCollation(QVExecuteContext* context, const IL2Atom* type) {
  const int32_t code = il2SlotInt(type, IL2TypeSlotCode);
  if (code != QVTypeCharacter && code != QVTypeVarchar) return IL2NoKey;
  return collationOf(context, il2Slot(type, IL2TypeSlotScale));
}

void rowValue(QVTRow* row, int32_t column, const IL2Atom* type, QVExpr* value) {
  qvexecClearValue(value);
  qvexecSetType(value, type);
  uint32_t length = 0;
  const uint8_t* bytes = row ? qvtGetColumnValue(row, uint32_t(column), &length) : nullptr;
  if (!bytes) {
    value->isNull = 1;
    return;
  }
  value->stored = bytes;
  value->length = length;
}

namespace {

// Whether a value not yet loaded is stored as the type stores it: the same
// code and the same length, precision and scale words.
bool storedAsType(const QVExpr* value, const IL2Atom* type) {
  return qvexecTypeCode(value) == il2SlotInt(type, IL2TypeSlotCode) &&
         qvexecTypeParam(value, 1) == il2SlotInt(type, IL2TypeSlotPrecision) &&
         (!qvtypeIsNumeric(qvexecTypeCode(value)) || qvexecTypeParam(value, 3) == il2SlotInt(type, IL2TypeSlotScale));
}

}  // namespace

int storeValue(QVExecuteContext* context, QVTRow* row, int32_t column, const IL2Atom* type, QVExpr* value) {
  if (value->isNull) return qvtSetColumnValue(row, uint32_t(column), nullptr, 0) ? 1 : 0;
  if (!value->isLoaded && value->stored && storedAsType(value, type))
    return qvtSetColumnValue(row, uint32_t(column), value->stored, value->length) ? 1 : 0;
  qvexecLoadValue(value);
  QVExpr converted;
  if (qvexecConvertValue(context, value, type, &converted, 1) != 0) return 0;
  return qvtinfPutBuildValue(row, uint32_t(column), &converted);
}

int tableFailure(QVTableInterface* t) {
  const int32_t code = t->context->transaction ? qvtErrorCode(t->context->transaction) : 0;
  if (code) qvsesExceptionCondition(t->context, code);
  return 0;
}

namespace {

enum class KeyKind { Integer, Decimal, Text, Value };

KeyKind kindOf(int32_t code) {
  switch (code) {
    case QVTypePrimaryKey:
    case QVTypeBoolean:
    case QVTypeInteger:
    case QVTypeSmallint:
    case QVTypeTinyint:
    case QVTypeLongint:
    case QVTypeYearMonthInterval: return KeyKind::Integer;
    case QVTypeFloat:
    case QVTypeReal:
    case QVTypeDouble:
    case QVTypeNumeric:
    case QVTypeDecimal:
    case QVTypeDate:
    case QVTypeDayTimeInterval: return KeyKind::Decimal;
    case QVTypeCharacter:
    case QVTypeVarchar: return KeyKind::Text;
    default: return KeyKind::Value;
  }
}

// One row and its key, read once. Decimals and other values live beside
// the entries (slot), so an entry stays small to move.
struct Entry {
  QVTRow* row;
  // A bytewise text's first 16 bytes, big-endian, padded as its collation
  // pads: most comparisons end here, without reading the row.
  uint64_t prefix[2];
  union {
    int64_t integer;
    struct {
      const char* bytes;
      uint32_t length;
    } text;
    uint32_t slot;
  };
  uint8_t isNull;
};

struct Compare {
  KeyKind kind;
  int32_t collation;
  QVExecuteContext* context;
  const QVDecimal* decimals;
  QVExpr* values;
  // An ordinal collation over texts without NUL (which it weighs as a
  // blank) orders as the bytes do, UTF-8 keeping the order of code points;
  // past the shorter text, NO PAD puts the longer after it, PAD SPACE
  // compares the rest with the pad character.
  int32_t bytewise;  // 0, or the collation's direction
  int32_t pad;       // the pad character, or -1 for NO PAD

  int operator()(const Entry& a, const Entry& b) const {
    if (a.isNull || b.isNull) return a.isNull == b.isNull ? 0 : a.isNull ? -1 : 1;
    switch (kind) {
      case KeyKind::Integer: return a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
      case KeyKind::Decimal: return qvdecCompare(&decimals[a.slot], &decimals[b.slot]);
      case KeyKind::Text: {
        if (bytewise) {
          if (a.prefix[0] != b.prefix[0]) return a.prefix[0] < b.prefix[0] ? -bytewise : bytewise;
          if (a.prefix[1] != b.prefix[1]) return a.prefix[1] < b.prefix[1] ? -bytewise : bytewise;
          // Texts of up to 16 bytes are all in their prefixes (padded alike).
          if (a.text.length <= 16 && b.text.length <= 16) return 0;
          const uint32_t shorter = a.text.length < b.text.length ? a.text.length : b.text.length;
          int d = memcmp(a.text.bytes, b.text.bytes, shorter);
          if (d == 0 && a.text.length != b.text.length) {
            const bool aLonger = a.text.length > b.text.length;
            d = aLonger ? 1 : -1;
            if (pad >= 0) {
              const Entry& longer = aLonger ? a : b;
              d = 0;
              for (uint32_t i = shorter; i < longer.text.length && d == 0; i++) {
                const int32_t c = static_cast<uint8_t>(longer.text.bytes[i]);
                d = c < pad ? -1 : c > pad ? 1 : 0;
              }
              if (!aLonger) d = -d;
            }
          }
          return d < 0 ? -bytewise : d > 0 ? bytewise : 0;
        }
        const int32_t c = qvcolmStringCompare(collation == IL2NoKey ? -1 : collation, a.text.bytes, a.text.length,
                                              b.text.bytes, b.text.length);
        return c < 0 ? -1 : c > 0 ? 1 : 0;
      }
      case KeyKind::Value: {
        int32_t c = 0;
        if (qvexecCompareValues(context, &values[a.slot], &values[b.slot], collation == IL2NoKey ? -1 : collation,
                                &c) != 0)
          return 0;
        return c < 0 ? -1 : c > 0 ? 1 : 0;
      }
    }
    return 0;
  }
};

int64_t integerOf(int32_t code, const uint8_t* bytes, uint32_t length) {
  switch (code) {
    case QVTypeBoolean:
    case QVTypeTinyint: return length >= 1 ? (code == QVTypeTinyint ? qvexecTinyintFromByte(bytes[0]) : bytes[0]) : 0;
    case QVTypeSmallint: return length >= 2 ? int16_t(load_be16(bytes)) : 0;
    case QVTypeLongint: return length >= 8 ? int64_t(load_be64(bytes)) : 0;
    default: return length >= 4 ? int32_t(load_be32(bytes)) : 0;
  }
}

}  // namespace

void sortByKey(QVExecuteContext* context, const SortKey& key, QVTRow** rows, int32_t count, std::vector<int32_t>* runs) {
  runs->clear();
  if (count <= 0) {
    runs->push_back(0);
    return;
  }
  const int32_t code = il2SlotInt(key.type, IL2TypeSlotCode);
  const KeyKind kind = kindOf(code);
  std::vector<Entry> entries(static_cast<size_t>(count));
  std::vector<QVDecimal> decimals(kind == KeyKind::Decimal ? size_t(count) : 0);
  std::vector<QVExpr> values(kind == KeyKind::Value ? size_t(count) : 0);
  QVExpr model;
  rowValue(nullptr, 0, key.type, &model);
  model.isNull = 0;
  const QVCollationEntry* order =
      kind == KeyKind::Text ? qvcolmCharOrder(key.collation == IL2NoKey ? -1 : key.collation).entry : nullptr;
  int32_t bytewise = order && order->kind == QVCOLM_ORDINAL && !order->weighted ? order->direction : 0;
  const int32_t pad = order && order->pad ? order->padCharacter : -1;
  for (int32_t i = 0; i < count; i++) {
    Entry& e = entries[size_t(i)];
    e.row = rows[i];
    e.prefix[0] = e.prefix[1] = 0;
    e.integer = 0;
    uint32_t length = 0;
    const uint8_t* bytes = qvtPeekColumnValue(rows[i], uint32_t(key.column), &length);
    e.isNull = bytes ? 0 : 1;
    if (!bytes) continue;
    switch (kind) {
      case KeyKind::Integer: e.integer = integerOf(code, bytes, length); break;
      case KeyKind::Text:
        // A fixed-width text is padded with zero bytes in its row.
        if (code == QVTypeCharacter)
          while (length > 0 && bytes[length - 1] == 0) length--;
        e.text.bytes = reinterpret_cast<const char*>(bytes);
        e.text.length = length;
        if (bytewise && memchr(bytes, 0, length)) bytewise = 0;
        for (uint32_t k = 0; k < 16; k++)
          e.prefix[k / 8] = e.prefix[k / 8] << 8 | (k < length ? bytes[k] : uint8_t(pad >= 0 ? pad : 0));
        break;
      case KeyKind::Decimal:
      case KeyKind::Value: {
        QVExpr v;
        std::memcpy(&v, &model, sizeof v);
        v.decimal = &v.inlineDecimal;
        v.circa = v.inlineCirca;
        v.stored = bytes;
        v.length = length;
        qvexecLoadValue(&v);
        if (v.isNull) {
          e.isNull = 1;
          break;
        }
        e.slot = uint32_t(i);
        if (kind == KeyKind::Decimal)
          decimals[size_t(i)] = *v.decimal;
        else
          qvexecCopyValue(&values[size_t(i)], &v);
        break;
      }
    }
  }
  const Compare compare{kind, key.collation, context, decimals.data(), values.data(), bytewise, pad};
  auto directed = [&compare, &key](const Entry& a, const Entry& b) { return compare(a, b) * key.direction; };
  qvSortEntries(entries.data(), ptrdiff_t(count), directed);
  runs->push_back(0);
  for (int32_t i = 0; i < count; i++) {
    rows[i] = entries[size_t(i)].row;
    if (i > 0 && compare(entries[size_t(i) - 1], entries[size_t(i)]) != 0) runs->push_back(i);
  }
  runs->push_back(count);
}

}  // namespace qvbuild
