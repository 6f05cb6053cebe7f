/*
 * Checks the SQL names, the full type text and the class predicates of the numeric type codes. The
 * first two tests pass plain codes and field numbers, while the full-text test builds type nodes
 * in a zone and renders them into a caller's buffer. The class test recomputes the expected answer
 * from code ranges, so a renumbered code shows up there as well as in the name table.
 */
#include <gtest/gtest.h>

#include <string>

#include "IL2Atom.h"
#include "QVDataTypes.h"

namespace {

// Owns the zone that the nodes of a test are made in and releases it on leaving the scope, so a
// node must not be used after its Zones object is gone.
struct Zones : QVNodeZones {
  ~Zones() { il2ReleaseZone(il2Zone, nullptr); }
};

// Codes 18 and 19 share one name, so a name does not lead back to a single code. Code -1 has its
// own name, while -2, 26 and 50 fall to the fallback text.
TEST(DataTypes, NamesOfEveryCode) {
  const struct {
    int code;
    const char* name;
  } cases[] = {
      {-1, "UNKNOWN"},     {0, "PRIMARY KEY"},  {1, "BOOLEAN"},      {2, "INTEGER"},
      {3, "SMALLINT"},     {4, "FLOAT"},        {5, "REAL"},         {6, "DOUBLE PRECISION"},
      {7, "NUMERIC"},      {8, "DECIMAL"},      {9, "CHARACTER"},    {10, "CHARACTER VARYING"},
      {11, "BIT"},         {12, "BIT VARYING"}, {13, "DATE"},        {14, "TIME"},
      {15, "TIME WITH TIME ZONE"}, {16, "TIMESTAMP"}, {17, "TIMESTAMP WITH TIME ZONE"},
      {18, "INTERVAL"},    {19, "INTERVAL"},    {20, "CLOB"},        {21, "BLOB"},
      {22, "TINYINT"},     {23, "LONGINT"},     {24, "CIRCA DATE"},  {25, "ANY TYPE"},
      {26, "Unknown type"}, {-2, "Unknown type"}, {50, "Unknown type"},
  };
  for (const auto& c : cases) EXPECT_STREQ(qvtypeName(c.code), c.name) << c.code;
}

TEST(DataTypes, IntervalFieldNames) {
  const char* names[] = {"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"};
  for (int f = 0; f < 6; ++f) EXPECT_STREQ(qvtypeIntervalFieldName(f), names[f]);
  EXPECT_STREQ(qvtypeIntervalFieldName(6), "Unknown type");
  EXPECT_STREQ(qvtypeIntervalFieldName(-1), "Unknown type");
}

// The last slot is the scale of a DECIMAL but the end field of an interval. FLOAT drops a length
// of 19, whereas NUMERIC prints it. An interval whose start and end agree names that field once.
TEST(DataTypes, FullTypeText) {
  const struct {
    int code, length, start, end;
    const char* text;
  } cases[] = {
      {QVTypeFloat, 19, 0, 0, "FLOAT"},
      {QVTypeFloat, 10, 0, 0, "FLOAT(10)"},
      {QVTypeDecimal, 10, 0, 2, "DECIMAL(10, 2)"},
      {QVTypeNumeric, 19, 0, 0, "NUMERIC(19, 0)"},
      {QVTypeCharacter, 1, 0, 0, "CHARACTER(1)"},
      {QVTypeVarchar, 255, 0, 0, "CHARACTER VARYING(255)"},
      {QVTypeBit, 8, 0, 0, "BIT(8)"},
      {QVTypeVarbit, 64, 0, 0, "BIT VARYING(64)"},
      {QVTypeYearMonthInterval, 2, QVFieldYear, QVFieldMonth, "INTERVAL YEAR TO MONTH"},
      {QVTypeYearMonthInterval, 2, QVFieldYear, QVFieldYear, "INTERVAL YEAR"},
      {QVTypeYearMonthInterval, 2, QVFieldMonth, QVFieldMonth, "INTERVAL MONTH"},
      {QVTypeDayTimeInterval, 2, QVFieldHour, QVFieldSecond, "INTERVAL HOUR TO SECOND"},
      {QVTypeDayTimeInterval, 2, QVFieldDay, QVFieldDay, "INTERVAL DAY"},
      {QVTypeDayTimeInterval, 2, QVFieldDay, QVFieldMinute, "INTERVAL DAY TO MINUTE"},
      {QVTypeTimestamp, 6, 0, 0, "TIMESTAMP"},
      {QVTypeInteger, 0, 0, 0, "INTEGER"},
      {QVTypeUnknown, 0, 0, 0, "UNKNOWN"},
  };
  Zones zones;
  char buffer[QVTYPE_TEXT_MAX];
  for (const auto& c : cases) {
    IL2Atom* type = il2Make4(&zones, IL2KindType, c.code, c.length, c.start, c.end);
    EXPECT_STREQ(qvtypeText(type, buffer), c.text);
  }
  // The shared BOOLEAN type node has only its code slot; nothing past it is read.
  EXPECT_STREQ(qvtypeText(il2Make1(&zones, IL2KindType, QVTypeBoolean), buffer), "BOOLEAN");
  // Without a length slot the length shows as 0, and since that is not 19 the parentheses are
  // printed.
  EXPECT_STREQ(qvtypeText(il2Make1(&zones, IL2KindType, QVTypeFloat), buffer), "FLOAT(0)");
  EXPECT_STREQ(qvtypeText(nullptr, buffer), "UNKNOWN");
}

TEST(DataTypes, Classes) {
  // The range goes one past each end of the named codes, so -1, 26 and 27 must belong to no class.
  for (int code = -1; code <= 27; ++code) {
    const bool numeric = (code >= 2 && code <= 8) || code == 22 || code == 23;
    EXPECT_EQ(qvtypeIsNumeric(code), numeric ? 1 : 0) << code;
    // Both interval codes count as date-time too, but 24, the CIRCA DATE, does not.
    EXPECT_EQ(qvtypeIsDateTime(code), code >= 13 && code <= 19 ? 1 : 0) << code;
    EXPECT_EQ(qvtypeIsInterval(code), code == 18 || code == 19 ? 1 : 0) << code;
    EXPECT_EQ(qvtypeIsCharacter(code), code == 9 || code == 10 ? 1 : 0) << code;
  }
}

}  // namespace
