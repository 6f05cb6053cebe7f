/*
 * Translates a data type between a checked node, the integer columns of a descriptor row and a
 * storage width in bytes. QVDescriptorValues is the middle form: a node is turned into it for
 * writing, and a row is read into it before a node is built. One parameter table drives both
 * directions for the types with numeric parameters, so a change to one of its lines alters writing
 * and reading together. Character types bypass that table on both sides.
 */
#include "QVDataTypeDescriptors.h"

#include "IL2Kinds.h"
#include "QVCatalogueAccess.h"
#include "QVDataTypes.h"
#include "QVTRow.h"

namespace {

// One parameter of a type: node slot <-> descriptor column. A writer
// constant (>= 0) is what the column gets instead of the slot.
struct SlotColumn {
  uint32_t slot;
  QVDescriptorColumn column;
  // Used for writing only; the reader takes whatever the column holds. An integer type's scale is
  // thus stored as 0 and the radix of FLOAT as 2, whatever the node's slots say.
  int32_t written = -1;
};

// Covers the codes from firstCode to lastCode inclusive, so it depends on how the type codes are
// numbered. Only the first count items mean anything; the rest are zero-filled.
struct TypeParameters {
  int firstCode;
  int lastCode;
  SlotColumn items[4];
  int count;
};

constexpr uint32_t kTypeSlots = 5;

// Codes 9 and 10 are handled apart (length twice, character-set and
// collation nodes); codes not listed have no parameters.
const TypeParameters kParameters[] = {
    {QVTypeInteger, QVTypeSmallint,
     {{IL2TypeSlotPrecision, QVDESC_PRECISION}, {IL2TypeSlotRadix, QVDESC_RADIX}, {IL2TypeSlotScale, QVDESC_SCALE, 0}},
     3},
    {QVTypeTinyint, QVTypeLongint,
     {{IL2TypeSlotPrecision, QVDESC_PRECISION}, {IL2TypeSlotRadix, QVDESC_RADIX}, {IL2TypeSlotScale, QVDESC_SCALE, 0}},
     3},
    {QVTypeNumeric, QVTypeDecimal,
     {{IL2TypeSlotPrecision, QVDESC_PRECISION}, {IL2TypeSlotRadix, QVDESC_RADIX}, {IL2TypeSlotScale, QVDESC_SCALE}},
     3},
    {QVTypeFloat, QVTypeDouble, {{IL2TypeSlotPrecision, QVDESC_PRECISION}, {IL2TypeSlotRadix, QVDESC_RADIX, 2}}, 2},
    {QVTypeBit, QVTypeVarbit, {{IL2TypeSlotPrecision, QVDESC_LENGTH}}, 1},
    {QVTypeTime, QVTypeTimestampTZ, {{IL2TypeSlotFraction, QVDESC_FRACTION}}, 1},
    {QVTypeYearMonthInterval, QVTypeYearMonthInterval,
     {{IL2TypeSlotLeadingPrecision, QVDESC_FRACTION},
      {IL2TypeSlotStartField, QVDESC_START_FIELD},
      {IL2TypeSlotEndField, QVDESC_END_FIELD}},
     3},
    {QVTypeDayTimeInterval, QVTypeDayTimeInterval,
     {{IL2TypeSlotLeadingPrecision, QVDESC_LEADING_PRECISION},
      {IL2TypeSlotStartField, QVDESC_START_FIELD},
      {IL2TypeSlotEndField, QVDESC_END_FIELD},
      {IL2TypeSlotIntervalFraction, QVDESC_FRACTION}},
     4},
};

// The first matching range wins, so ranges must not overlap. Null means that the code has no
// parameters, which callers do not treat as an error.
const TypeParameters* parametersOf(int32_t code) {
  for (const TypeParameters& p : kParameters) {
    if (code >= p.firstCode && code <= p.lastCode) return &p;
  }
  return nullptr;
}

bool knownCode(int32_t code) { return code >= QVTypePrimaryKey && code <= QVTypeAny; }
bool isCharacter(int32_t code) { return code == QVTypeCharacter || code == QVTypeVarchar; }

// A slot the node may not have reads as 0.
int32_t slotOf(const IL2Atom* node, uint32_t slot) {
  return il2WordCount(node) > slot + 1 ? il2SlotInt(node, static_cast<int>(slot)) : 0;
}

}  // namespace

bool qvcatDescriptorValuesOfType(const IL2Atom* type, int32_t characterSetKey, int32_t collationKey,
                                 QVDescriptorValues* values) {
  *values = QVDescriptorValues{};
  // A missing type gives -1, which knownCode refuses, so after a false return values stays reset:
  // code -1 and no column present.
  int32_t code = type ? slotOf(type, IL2TypeSlotCode) : -1;
  if (!knownCode(code)) return false;
  values->code = code;
  if (isCharacter(code)) {
    int32_t length = slotOf(type, IL2TypeSlotPrecision);
    values->set(QVDESC_LENGTH, length);
    values->set(QVDESC_CHARACTER_LENGTH, length);
    // A key not given leaves its bit clear, and the column then counts as NULL.
    if (characterSetKey != IL2NoKey) values->set(QVDESC_CHARACTER_SET, characterSetKey);
    if (collationKey != IL2NoKey) values->set(QVDESC_COLLATION, collationKey);
    return true;
  }
  if (const TypeParameters* p = parametersOf(code)) {
    for (int i = 0; i < p->count; i++) {
      const SlotColumn& item = p->items[i];
      // BIT(12) has 12 in its precision slot and sets the length column to 12; the reader moves it
      // back the same way.
      values->set(item.column, item.written >= 0 ? item.written : slotOf(type, item.slot));
    }
  }
  return true;
}

IL2Atom* qvcatTypeOfDescriptorValues(QVNodeZones* context, const QVDescriptorValues& values, int32_t collationKey) {
  if (!knownCode(values.code)) return nullptr;
  IL2Atom* type = il2MakeN(context, IL2KindType, kTypeSlots);
  il2SetSlot(type, IL2TypeSlotCode, values.code);
  auto intOr0 = [&](QVDescriptorColumn column) { return values.has(column) ? values.value[column] : 0; };
  if (isCharacter(values.code)) {
    il2SetSlot(type, IL2TypeSlotPrecision, intOr0(QVDESC_LENGTH));
    // In a character type the radix and scale slots hold nodes, not numbers. An absent character
    // set becomes key 0x7FFFFFFF through get, where intOr0 would give 0 and look like a real key.
    // The collation comes from the argument; the one in values is not consulted.
    il2SetSlot(type, IL2TypeSlotRadix, il2Make1(context, IL2KindCharacterSet, values.get(QVDESC_CHARACTER_SET)));
    il2SetSlot(type, IL2TypeSlotScale, il2Make1(context, IL2KindCollation, collationKey));
    il2SetSlot(type, IL2TypeSlotCoercibility, IL2CoercibilityImplicit);
    return type;
  }
  if (const TypeParameters* p = parametersOf(values.code)) {
    for (int i = 0; i < p->count; i++) il2SetSlot(type, p->items[i].slot, intOr0(p->items[i].column));
  }
  return type;
}

const char* qvcatTextColumn(QVTRow* row, uint32_t column, uint32_t* length) {
  *length = 0;
  if (!row) return nullptr;
  const uint8_t* bytes = qvtGetColumnValue(row, column, length);
  if (!bytes) *length = 0;
  return reinterpret_cast<const char*>(bytes);
}

QVDescriptorValues qvcatDescriptorValuesOfRow(QVTRow* row) {
  QVDescriptorValues values;
  if (!row) return values;
  int32_t code = qvcatIntColumn(row, QVDESC_CODE);
  values.code = code == 0x7FFFFFFF ? -1 : code;
  for (uint32_t c = QVDESC_LENGTH; c < QVDESC_COLUMN_COUNT; c++) {
    int32_t v = qvcatIntColumn(row, c);
    // 0x7FFFFFFF stands for NULL in an integer column, so the bit stays clear and a later has
    // tells NULL from a stored 0.
    if (v != 0x7FFFFFFF) values.set(static_cast<QVDescriptorColumn>(c), v);
  }
  return values;
}

int32_t qvcatStorageWidth(int32_t code, int32_t declaredLength) {
  switch (code) {
    case QVTypePrimaryKey:
    case QVTypeInteger:
    case QVTypeYearMonthInterval:
      return 4;
    case QVTypeBoolean:
    case QVTypeTinyint:
      return 1;
    case QVTypeSmallint:
      return 2;
    case QVTypeDouble:
    case QVTypeDecimal:
      return 20;
    case QVTypeCharacter:
    case QVTypeVarchar:
      return declaredLength;
    case QVTypeBit:
    case QVTypeVarbit:
      // Rounds bits up to whole bytes: 8 bits give 15 / 8 = 1, 9 bits give 16 / 8 = 2. The sum is
      // done in 64 bits because adding 7 to a length near INT_MAX would overflow 32.
      return static_cast<int32_t>((static_cast<int64_t>(declaredLength) + 7) / 8);
    case QVTypeClob:
    case QVTypeBlob:
      return QVCAT_WIDTH_LARGE_OBJECT;
    case QVTypeLongint:
      return 8;
    case QVTypeCircaDate:
      return 24;
    case QVTypeAny:
      return 28;
    case QVTypeFloat:
    case QVTypeReal:
    case QVTypeNumeric:
    case QVTypeDate:
    case QVTypeTime:
    case QVTypeTimeTZ:
    case QVTypeTimestamp:
    case QVTypeTimestampTZ:
    case QVTypeDayTimeInterval:
      return 12;
    default:
      return -1;
  }
}
