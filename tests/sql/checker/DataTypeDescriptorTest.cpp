/*
 * Checks the translation of a type node into the column values of a data type descriptor and back,
 * and the storage width worked out from a type code and a length. The code in slot 1 decides what
 * the later slots mean: slot 2 becomes the precision of an INT, the length of a BIT VARYING and
 * the fraction of a TIMESTAMP. The values carry a bit mask of the columns that are present, so a
 * column that does not apply can be told from one that is 0. The tests need no session or catalog,
 * only a zone for the nodes.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "IL2Kinds.h"
#include "QVDataTypeDescriptors.h"
#include "QVDataTypes.h"

namespace {

// Owns the zone in which a test's nodes are made and releases it at the end of the test, so no
// node may be used after its Zones object is gone.
struct Zones : QVNodeZones {
  Zones() { il2Zone = il2AllocZone(0); }
  ~Zones() { il2ReleaseZone(il2Zone, nullptr); }
};

// Bit lengths round up to whole bytes: 9 bits take 2. The longest, 0x7FFFFFFF, must give
// 0x10000000, which a plain length + 7 in 32 bits would miss by overflowing. The large object
// types ignore the length, and -1 answers a code without a width.
TEST(StorageWidth, ByTypeCode) {
  struct Case {
    int32_t code;
    int32_t length;
    int32_t width;
  } cases[] = {
      {QVTypePrimaryKey, 0, 4},   {QVTypeInteger, 0, 4},      {QVTypeYearMonthInterval, 0, 4},
      {QVTypeBoolean, 0, 1},      {QVTypeTinyint, 0, 1},      {QVTypeSmallint, 0, 2},
      {QVTypeDouble, 0, 20},      {QVTypeDecimal, 0, 20},     {QVTypeCharacter, 10, 10},
      {QVTypeVarchar, 256, 256},  {QVTypeBit, 8, 1},          {QVTypeVarbit, 9, 2},
      {QVTypeBit, 0, 0},          {QVTypeVarbit, 0x7FFFFFFF, 0x10000000},
      {QVTypeClob, 0, 0x7FFFFFFE}, {QVTypeBlob, 0, 0x7FFFFFFE}, {QVTypeLongint, 0, 8},
      {QVTypeCircaDate, 0, 24},   {QVTypeAny, 0, 28},         {QVTypeFloat, 0, 12},
      {QVTypeReal, 0, 12},        {QVTypeNumeric, 0, 12},     {QVTypeDate, 0, 12},
      {QVTypeTime, 0, 12},        {QVTypeTimeTZ, 0, 12},      {QVTypeTimestamp, 0, 12},
      {QVTypeTimestampTZ, 0, 12}, {QVTypeDayTimeInterval, 0, 12},
      {26, 0, -1},                {1000, 0, -1},              {-1, 0, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(qvcatStorageWidth(c.code, c.length), c.width) << "code " << c.code;
}

// A type node with the given slots 1 .. n.
IL2Atom* typeNode(Zones& zones, std::initializer_list<int32_t> slots) {
  // Five slots suffice for the widest type used here, a day-time interval: code, leading
  // precision, start field, end field and fraction.
  IL2Atom* node = il2MakeN(&zones, IL2KindType, 5);
  int i = 1;
  for (int32_t v : slots) il2SetSlot(node, i++, v);
  return node;
}

using Columns = std::vector<std::pair<QVDescriptorColumn, int32_t>>;

// Sends each type through both directions. The two intervals differ in their columns: YEAR(4) puts
// its leading precision 4 in the fraction column, while HOUR TO SECOND(3) has its 3 there and the
// leading precision 2 in a column of its own.
TEST(DataTypeDescriptor, ColumnsWrittenAndReadBack) {
  Zones zones;
  struct Case {
    const char* what;
    std::vector<int32_t> slots;  // code first
    Columns columns;             // every column present, and only these
  } cases[] = {
      {"INT", {QVTypeInteger, 31, 2, 0}, {{QVDESC_PRECISION, 31}, {QVDESC_RADIX, 2}, {QVDESC_SCALE, 0}}},
      {"SMALLINT", {QVTypeSmallint, 15, 2, 0}, {{QVDESC_PRECISION, 15}, {QVDESC_RADIX, 2}, {QVDESC_SCALE, 0}}},
      {"LONGINT", {QVTypeLongint, 63, 2, 0}, {{QVDESC_PRECISION, 63}, {QVDESC_RADIX, 2}, {QVDESC_SCALE, 0}}},
      {"DECIMAL(12,3)", {QVTypeDecimal, 12, 10, 3}, {{QVDESC_PRECISION, 12}, {QVDESC_RADIX, 10}, {QVDESC_SCALE, 3}}},
      {"FLOAT(10)", {QVTypeFloat, 10, 2}, {{QVDESC_PRECISION, 10}, {QVDESC_RADIX, 2}}},
      {"BIT VARYING(9)", {QVTypeVarbit, 9}, {{QVDESC_LENGTH, 9}}},
      {"TIMESTAMP(6)", {QVTypeTimestamp, 6}, {{QVDESC_FRACTION, 6}}},
      {"INTERVAL YEAR(4) TO MONTH",
       {QVTypeYearMonthInterval, 4, QVFieldYear, QVFieldMonth},
       {{QVDESC_FRACTION, 4}, {QVDESC_START_FIELD, QVFieldYear}, {QVDESC_END_FIELD, QVFieldMonth}}},
      {"INTERVAL HOUR TO SECOND(3)",
       {QVTypeDayTimeInterval, 2, QVFieldHour, QVFieldSecond, 3},
       {{QVDESC_FRACTION, 3}, {QVDESC_START_FIELD, QVFieldHour}, {QVDESC_END_FIELD, QVFieldSecond},
        {QVDESC_LEADING_PRECISION, 2}}},
      {"BOOLEAN", {QVTypeBoolean}, {}},
      {"DATE", {QVTypeDate}, {}},
      {"CLOB", {QVTypeClob}, {}},
      {"ANY TYPE", {QVTypeAny}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IL2Atom* type = il2MakeN(&zones, IL2KindType, 5);
    for (size_t i = 0; i < c.slots.size(); i++) il2SetSlot(type, static_cast<int>(i + 1), c.slots[i]);
    QVDescriptorValues values;
    ASSERT_TRUE(qvcatDescriptorValuesOfType(type, IL2NoKey, IL2NoKey, &values));
    EXPECT_EQ(values.code, c.slots[0]);
    uint32_t expected = 0;
    for (auto& [column, value] : c.columns) {
      expected |= 1u << column;
      EXPECT_EQ(values.get(column), value) << "column " << column;
    }
    // The mask is built from the expected columns, one bit for each, so a column written in excess
    // fails here although the loop never asks for it.
    EXPECT_EQ(values.present, expected);
    IL2Atom* back = qvcatTypeOfDescriptorValues(&zones, values, IL2NoKey);
    ASSERT_NE(back, nullptr);
    // Only the slots given in the case are compared; those after them are left open.
    for (size_t i = 0; i < c.slots.size(); i++)
      EXPECT_EQ(il2SlotInt(back, static_cast<int>(i + 1)), c.slots[i]) << "slot " << i + 1;
  }
}

// The writer does not copy these slots blindly: an INTEGER given scale 5 gets 0, and a REAL given
// radix 10 gets 2.
TEST(DataTypeDescriptor, WriterFixesScaleOfIntegersAndRadixOfApproximates) {
  Zones zones;
  QVDescriptorValues values;
  ASSERT_TRUE(qvcatDescriptorValuesOfType(typeNode(zones, {QVTypeInteger, 31, 2, 5}), IL2NoKey, IL2NoKey, &values));
  EXPECT_EQ(values.get(QVDESC_SCALE), 0);
  ASSERT_TRUE(qvcatDescriptorValuesOfType(typeNode(zones, {QVTypeReal, 24, 10}), IL2NoKey, IL2NoKey, &values));
  EXPECT_EQ(values.get(QVDESC_RADIX), 2);
  // The INTEGER before it left a scale in the same values object, so this also shows that each
  // call starts from a clean mask.
  EXPECT_FALSE(values.has(QVDESC_SCALE));
}

TEST(DataTypeDescriptor, CharacterTypeCarriesSetAndCollation) {
  Zones zones;
  QVDescriptorValues values;
  ASSERT_TRUE(qvcatDescriptorValuesOfType(typeNode(zones, {QVTypeVarchar, 20}), 11, 12, &values));
  EXPECT_EQ(values.get(QVDESC_LENGTH), 20);
  // The length is stored twice, as the length and as the character length.
  EXPECT_EQ(values.get(QVDESC_CHARACTER_LENGTH), 20);
  EXPECT_EQ(values.get(QVDESC_CHARACTER_SET), 11);
  EXPECT_EQ(values.get(QVDESC_COLLATION), 12);
  EXPECT_FALSE(values.has(QVDESC_PRECISION));

  IL2Atom* back = qvcatTypeOfDescriptorValues(&zones, values, 12);
  EXPECT_EQ(il2SlotInt(back, IL2TypeSlotCode), QVTypeVarchar);
  EXPECT_EQ(il2SlotInt(back, IL2TypeSlotPrecision), 20);
  // For character types the radix and scale slots hold no numbers but nodes, for the character set
  // and the collation, each with its key.
  EXPECT_EQ(il2Kind(il2Slot(back, IL2TypeSlotRadix)), IL2KindCharacterSet);
  EXPECT_EQ(il2SlotInt(il2Slot(back, IL2TypeSlotRadix), IL2CharacterSetSlotKey), 11);
  EXPECT_EQ(il2Kind(il2Slot(back, IL2TypeSlotScale)), IL2KindCollation);
  EXPECT_EQ(il2SlotInt(il2Slot(back, IL2TypeSlotScale), IL2CollationSlotKey), 12);
  EXPECT_EQ(il2SlotInt(back, IL2TypeSlotCoercibility), 1);

  // Without keys the set and collation columns stay NULL.
  ASSERT_TRUE(qvcatDescriptorValuesOfType(typeNode(zones, {QVTypeCharacter, 10}), IL2NoKey, IL2NoKey, &values));
  // The same object held the keys 11 and 12 a moment ago; they must not survive the new call.
  EXPECT_FALSE(values.has(QVDESC_CHARACTER_SET));
  EXPECT_FALSE(values.has(QVDESC_COLLATION));
}

// Refusal shows as false from the writer, also for a null type, and as a null node from the
// reader. Code 26 is one that the storage width refuses as well.
TEST(DataTypeDescriptor, UnknownCodesAreRefused) {
  Zones zones;
  QVDescriptorValues values;
  EXPECT_FALSE(qvcatDescriptorValuesOfType(typeNode(zones, {26}), IL2NoKey, IL2NoKey, &values));
  EXPECT_FALSE(qvcatDescriptorValuesOfType(typeNode(zones, {-1}), IL2NoKey, IL2NoKey, &values));
  EXPECT_FALSE(qvcatDescriptorValuesOfType(nullptr, IL2NoKey, IL2NoKey, &values));
  // Starts from empty values, so that the unknown code is the only thing the reader can object to.
  values = QVDescriptorValues{};
  values.code = 26;
  EXPECT_EQ(qvcatTypeOfDescriptorValues(&zones, values, IL2NoKey), nullptr);
  values.code = -1;
  EXPECT_EQ(qvcatTypeOfDescriptorValues(&zones, values, IL2NoKey), nullptr);
}

}  // namespace
