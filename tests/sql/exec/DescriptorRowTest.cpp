/*
 * Checks how a data type node is written as a catalogue descriptor row and read back, and how name
 * nodes turn into catalogue keys. The fixture plants a schema with a character set X and a
 * collation Y and makes it the current schema of context_. The tests then build nodes slot by
 * slot, pass them to the functions under test and compare the columns, keys or slots that come
 * back. Rows handed out by those functions are released by the test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../checker/CatalogueFixture.h"
#include "IL2Kinds.h"
#include "QVCatalogueTypes.h"
#include "QVDataTypeDescriptors.h"
#include "QVDataTypes.h"
#include "QVExecDescriptors.h"

namespace {

using qvcattest::CatalogueTest;

class DescriptorRowTest : public CatalogueTest {
 protected:
  // The schema row comes first because its key goes into column 2 of the other two rows. Setting
  // context_.schemaKey lets names without a schema find X and Y.
  DescriptorRowTest() {
    schema_ = row(QVBT_SCHEMATA, {{3, "S1"}});
    context_.schemaKey = schema_;
    set_ = row(QVBT_CHARACTER_SETS, {{2, schema_}, {3, "X"}, {6, 90}});
    collation_ = row(QVBT_COLLATIONS, {{2, schema_}, {3, "Y"}});
  }
  // Copies the values to slots 1 onward, the type code first: {QVTypeNumeric, 9, 10, 2} fills
  // slots 1 to 4. The node is made for five, so pass no more than that.
  IL2Atom* type(std::vector<int32_t> slots) {
    IL2Atom* node = il2MakeN(&context_, IL2KindType, 5);
    for (size_t i = 0; i < slots.size(); i++) il2SetSlot(node, int(i + 1), slots[i]);
    return node;
  }
  // Slot 3 is where an object name carries its key. It stays QVCAT_NONE here, so the key has to be
  // found by schema and name.
  IL2Atom* objectName(int32_t schema, const char* name) {
    return il2Make4(&context_, IL2KindObjectName, QVCAT_NONE, schema, QVCAT_NONE, il2MakeStringRef(&context_, name));
  }
  int32_t schema_, set_, collation_;
};

TEST_F(DescriptorRowTest, CharacterTypeGetsTheKeysOfItsNames) {
  IL2Atom* varchar = type({QVTypeVarchar, 20});
  // Character types keep their character set in the radix slot and their collation in the scale
  // slot.
  il2SetSlot(varchar, IL2TypeSlotRadix, objectName(QVCAT_NONE, "X"));  // in the current schema
  il2SetSlot(varchar, IL2TypeSlotScale, objectName(schema_, "Y"));
  QVTRow* written = qvexecWriteDataTypeDescriptor(&context_, 500, 501, varchar);
  ASSERT_NE(written, nullptr);
  struct Column {
    uint32_t column;
    int32_t value;
  } expected[] = {{QVDESC_OBJECT, 500},       {QVDESC_SECOND_KEY, 501},     {QVDESC_CODE, QVTypeVarchar},
                  {QVDESC_LENGTH, 20},        {QVDESC_CHARACTER_LENGTH, 20}, {QVDESC_CHARACTER_SET, set_},
                  {QVDESC_COLLATION, collation_}, {QVDESC_PRECISION, QVCAT_NONE}};
  for (const Column& c : expected) EXPECT_EQ(qvcatIntColumn(written, c.column), c.value) << "column " << c.column;
  uint32_t length = 0;
  const char* name = qvcatTextColumn(written, QVDESC_TYPE_NAME, &length);
  EXPECT_EQ(std::string(name, length), qvtypeName(QVTypeVarchar));
  // The descriptor's own key is its row id, so it is known only once the row exists.
  EXPECT_EQ(qvcatIntColumn(written, QVDESC_KEY), int32_t(qvtRowId(written)));
  qvtReleaseRow(written);
}

// Written and read back through the catalogue, each type is the node it was.
TEST_F(DescriptorRowTest, TypesRoundTrip) {
  struct Case {
    const char* what;
    std::vector<int32_t> slots;
  } cases[] = {
      {"INT", {QVTypeInteger, 31, 2, 0}},
      {"FLOAT(10)", {QVTypeFloat, 10, 2}},
      {"NUMERIC(9,2)", {QVTypeNumeric, 9, 10, 2}},
      {"HOUR TO SECOND(3)", {QVTypeDayTimeInterval, 2, QVFieldHour, QVFieldSecond, 3}},
      {"YEAR TO MONTH", {QVTypeYearMonthInterval, 2, QVFieldYear, QVFieldMonth}},
      {"TIME(2)", {QVTypeTime, 2}},
      {"BIT(12)", {QVTypeBit, 12}},
      {"BLOB", {QVTypeBlob}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QVTRow* written = qvexecWriteDataTypeDescriptor(&context_, 600, QVCAT_NONE, type(c.slots));
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(qvcatIntColumn(written, QVDESC_SECOND_KEY), QVCAT_NONE);
    // The row is released before the node is compared, so the node must not depend on it.
    IL2Atom* back = qviswDataTypeFromDescriptor(&context_, written);
    qvtReleaseRow(written);
    ASSERT_NE(back, nullptr);
    // Just the slots a case lists are compared: four for NUMERIC(9,2), the type code alone for
    // BLOB.
    for (size_t i = 0; i < c.slots.size(); i++) EXPECT_EQ(il2SlotInt(back, int(i + 1)), c.slots[i]) << "slot " << i + 1;
  }
  // A refused type code gives null and no exception tuple, so the caller learns of it from the
  // result alone.
  EXPECT_EQ(qvexecWriteDataTypeDescriptor(&context_, 600, QVCAT_NONE, type({26})), nullptr);
  EXPECT_TRUE(tuples_.empty());
}

TEST_F(DescriptorRowTest, NameNodesToKeys) {
  // A second Y in another schema, so that the schema of a name decides which collation is meant.
  int32_t elsewhere = row(QVBT_SCHEMATA, {{3, "S2"}});
  int32_t other = row(QVBT_COLLATIONS, {{2, elsewhere}, {3, "Y"}});
  int32_t collations = id(QVBT_COLLATIONS);
  IL2Atom* pending = il2Make1(&context_, IL2KindPendingName, il2MakeStringRef(&context_, "Y"));
  struct Case {
    const char* what;
    IL2Atom* node;
    int32_t key;
  } cases[] = {
      {"carried by a collation node", il2Make1(&context_, IL2KindCollation, 4711), 4711},
      {"object name with its key", il2Make4(&context_, IL2KindObjectName, 0, schema_, other, nullptr), other},
      {"object name in its schema", objectName(elsewhere, "Y"), other},
      {"object name without schema", objectName(QVCAT_NONE, "Y"), collation_},
      {"pending name", pending, collation_},
      {"unknown name", objectName(QVCAT_NONE, "Z"), QVCAT_NONE},
      {"no node", nullptr, QVCAT_NONE},
  };
  // A key carried by the node is returned as it is: no row was made for 4711, and the name beside
  // the key of the second case is null. The other nodes are looked up by name, and an unknown name
  // or a null node gives QVCAT_NONE.
  for (const Case& c : cases) EXPECT_EQ(qvexecObjectKeyForName(&context_, c.node, collations), c.key) << c.what;
  QVTRow* found = qvexecObjectRow(&context_, collations, pending);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(qvcatIntColumn(found, 0), collation_);
  qvtReleaseRow(found);
}

TEST_F(DescriptorRowTest, PendingCharacterNamesBecomeKeyedNodes) {
  IL2Atom* character = type({QVTypeCharacter, 5});
  il2SetSlot(character, IL2TypeSlotRadix, il2Make1(&context_, IL2KindPendingName, il2MakeStringRef(&context_, "X")));
  // NONE is no collation of the catalogue; it becomes a collation node whose key is QVCAT_NONE.
  il2SetSlot(character, IL2TypeSlotScale, il2Make1(&context_, IL2KindPendingName, il2MakeStringRef(&context_, "NONE")));
  qvexecResolvePendingCharacterNames(&context_, character);
  IL2Atom* set = il2Slot(character, IL2TypeSlotRadix);
  IL2Atom* collation = il2Slot(character, IL2TypeSlotScale);
  EXPECT_EQ(il2Kind(set), IL2KindCharacterSet);
  EXPECT_EQ(il2SlotInt(set, 1), set_);
  EXPECT_STREQ(il2SlotStringText(set, 2), "X");
  EXPECT_EQ(il2Kind(collation), IL2KindCollation);
  EXPECT_EQ(il2SlotInt(collation, 1), QVCAT_NONE);
  // Other types are left alone.
  IL2Atom* number = type({QVTypeInteger, 31, 2, 0});
  // The radix slot of an INTEGER holds the number 2, not a node, so the type code must be checked
  // before the slot is read as a name.
  qvexecResolvePendingCharacterNames(&context_, number);
  EXPECT_EQ(il2SlotInt(number, IL2TypeSlotRadix), 2);
}

}  // namespace
