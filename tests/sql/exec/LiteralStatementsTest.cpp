// Literals of the transaction log: every type's stored value written as a
// literal, and each literal read back by the reader (an INSERT of it into a
// column of the same type) to the same stored bytes; names that hold double
// quotes; values that have no literal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "DataChangeFixture.h"
#include "IL2Kinds.h"
#include "KSByteOrder.h"
#include "QVDataTypes.h"
#include "QVExecValues.h"
#include "QVInlineObjects.h"
#include "QVLiteralStatements.h"
#include "QVTBlobs.h"
#include "QVTRow.h"
#include "QVTTableHandle.h"

namespace qvdatachangetest {
namespace {

constexpr uint32_t kTableStorage = 7;

// The request reader's large objects, written in the session's transaction.
struct InlineObjects {
  static QVTTransaction*& transaction() {
    static QVTTransaction* t = nullptr;
    return t;
  }
  InlineObjects() {
    static const QVStorageServices kServices = {[](void*) -> void* { return transaction(); }, qvtWriteBlobService,
                                                nullptr};
    qvtpSetStorageServices(&kServices);
  }
  ~InlineObjects() { qvtpSetStorageServices(nullptr); }
};

class LiteralTest : public DataChangeTest {
 protected:
  // The table's first row in the session's transaction (retained), or null.
  QVTRow* firstRow(const std::string& table, int write = 0) {
    QVTRow* catalogue = tableRow(table.c_str());
    if (!catalogue) return nullptr;
    const int32_t storage = qvcatIntColumn(catalogue, kTableStorage);
    qvtReleaseRow(catalogue);
    QVTTableHandle* handle = qvtOpenTable(transaction(), uint32_t(storage), write);
    QVTScan scan{};
    return handle ? qvtFirstRow(&scan, handle) : nullptr;
  }
  // Sets column 0 of the table's first row to the bytes.
  void setFirstValue(const std::string& table, const void* bytes, uint32_t length) {
    QVTRow* row = firstRow(table, 1);
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(qvtBeginRowUpdate(row));
    EXPECT_TRUE(qvtSetColumnValue(row, 0, bytes, length));
    qvtEndRowUpdate(row);
    qvtReleaseRow(row);
  }
  // The stored bytes of column 0 of the table's first row; "<none>" when
  // the table has no row, "<null>" for NULL.
  std::string storedValue(const std::string& table) {
    QVTRow* row = firstRow(table);
    if (!row) return "<none>";
    uint32_t length = 0;
    const uint8_t* bytes = qvtGetColumnValue(row, 0, &length);
    std::string value = bytes ? std::string(reinterpret_cast<const char*>(bytes), length) : "<null>";
    qvtReleaseRow(row);
    return value;
  }
  // The literal of column 0 of the table's first row, with its entries in
  // front; "<no literal>" when it has none.
  std::string literalOf(const std::string& table) {
    IL2Atom* node = tableNode(table.c_str());
    const IL2Atom* type = il2Slot(il2ListItem(il2Slot(node, IL2TableSlotColumns), 0), IL2ColumnSlotType);
    QVTRow* row = firstRow(table);
    if (!row) return "<none>";
    std::string text, entries;
    const int made = qvexecColumnLiteral(context, row, type, 0, "C", &text, &entries);
    qvtReleaseRow(row);
    return made ? entries + text : "<no literal>";
  }
};

// value: what the first table stores; literal: its text, which stored into
// a second table of the same type gives the same bytes.
struct LiteralCase {
  const char* type;
  const char* value;
  const char* literal;
};

TEST_F(LiteralTest, EveryTypeReadsBackToTheSameValue) {
  const LiteralCase cases[] = {
      {"VARCHAR(20)", "'O''Brien'", "'O''Brien'"},
      {"CHARACTER(6)", "'ab'", "'ab'"},
      {"VARCHAR(10)", "''", "''"},
      {"BIT(8)", "B'10100101'", "X'A5'"},
      {"BIT(3)", "B'101'", "B'101'"},
      {"BIT(4)", "B'1010'", "X'A'"},
      {"BIT(12)", "X'A5F'", "X'A5F'"},
      {"BIT VARYING(16)", "X'A5F0'", "X'A5F0'"},
      {"INTERVAL SECOND(4, 1)", "INTERVAL '12.5' SECOND(2, 1)", "INTERVAL '12.5' SECOND(2, 1)"},
      {"INTERVAL SECOND(4, 1)", "INTERVAL '7' SECOND", "INTERVAL '7.0' SECOND(1, 1)"},
      {"INTERVAL SECOND(4, 1)", "INTERVAL '-7.5' SECOND(2, 1)", "INTERVAL '-7.5' SECOND(1, 1)"},
      {"INTERVAL DAY TO SECOND", "INTERVAL '1 02:03:04' DAY TO SECOND", "INTERVAL '93784.0' SECOND(5, 1)"},
      {"INTERVAL YEAR TO MONTH", "INTERVAL '-1-2' YEAR TO MONTH", "INTERVAL '-14' MONTH(2)"},
      {"INTERVAL MONTH(3)", "INTERVAL '125' MONTH(3)", "INTERVAL '125' MONTH(3)"},
      {"TINYINT", "-127", "-127"},
      {"TINYINT", "127", "127"},
      {"SMALLINT", "-32767", "-32767"},
      {"INTEGER", "-2147483647", "-2147483647"},
      {"LONGINT", "1099511627776", "1099511627776"},
      {"LONGINT", "-1099511627776", "-1099511627776"},
      {"BOOLEAN", "TRUE", "TRUE"},
      {"BOOLEAN", "FALSE", "FALSE"},
      {"NUMERIC(10, 2)", "-12.5", "-12.50"},
      {"DECIMAL(19, 10)", "123456789.0123456789", "123456789.0123456789"},
      {"REAL", "0.125", "125E-3"},
      {"REAL", "0", "0E0"},
      {"DOUBLE PRECISION", "1.5E10", "15E9"},
      {"FLOAT", "-2.5E-3", "-25E-4"},
      {"DATE", "DATE '2004-02-29'", "DATE '2004-02-29'"},
      {"DATE", "DATE '1600-01-01'", "DATE '1600-01-01'"},
      {"TIME", "TIME '12:30:59'", "CAST(TIME '+12:30:59+00:00' AS TIME(0))"},
      {"TIME(2)", "TIME '12:30:59.25'", "CAST(TIME '+12:30:59.25+00:00' AS TIME(2))"},
      {"TIME", "CAST(TIME '+23:30:00+02:00' AS TIME)", "CAST(TIME '+23:30:00+02:00' AS TIME(0))"},
      {"TIME", "CAST(TIME '+00:30:00-02:30' AS TIME)", "CAST(TIME '+00:30:00-02:30' AS TIME(0))"},
      {"TIME WITH TIME ZONE", "TIME '12:30:00+02:00'", "TIME '+12:30:00+02:00'"},
      {"TIMESTAMP", "TIMESTAMP '2004-02-29 23:59:58'",
       "CAST(TIMESTAMP '2004-02-29 23:59:58.000000+00:00' AS TIMESTAMP(6))"},
      {"TIMESTAMP(2)", "CAST(TIMESTAMP '2004-02-29 23:59:58.25+01:00' AS TIMESTAMP(2))",
       "CAST(TIMESTAMP '2004-02-29 22:59:58.25+00:00' AS TIMESTAMP(2))"},
      {"TIMESTAMP WITH TIME ZONE", "TIMESTAMP '1999-12-31 10:00:00-05:30'",
       "TIMESTAMP '1999-12-31 10:00:00.000000-05:30'"},
      {"CIRCA DATE", "CIRCA '2004' TO '2005-06'", "CIRCA '2004-01-01' TO '2005-06-30'"},
      {"INTEGER", "NULL", "NULL"},
      {"VARCHAR(5)", "NULL", "NULL"},
      {"ANY TYPE", "NULL", "NULL"},
  };
  int n = 0;
  for (const LiteralCase& c : cases) {
    const std::string stored = "S" + std::to_string(n), read = "R" + std::to_string(n);
    n++;
    SCOPED_TRACE(std::string(c.type) + " " + c.value);
    ok("CREATE TABLE " + stored + " (c " + c.type + "); CREATE TABLE " + read + " (c " + c.type + ")");
    ok("INSERT INTO " + stored + " VALUES (" + c.value + ")");
    const std::string literal = literalOf(stored);
    EXPECT_EQ(literal, c.literal);
    ok("INSERT INTO " + read + " VALUES (" + literal + ")");
    EXPECT_EQ(storedValue(read), storedValue(stored));
    ok("COMMIT");
  }
}

// Stored bytes no statement of this server writes, but a row may hold:
// each type's edge read straight from the bytes.
TEST_F(LiteralTest, StoredBytesAtTheEdges) {
  struct Case {
    const char* type;
    std::string bytes;
    const char* literal;
  };
  const Case cases[] = {
      {"TINYINT", std::string("\x80", 1), "-128"},
      {"TINYINT", std::string("\xFF", 1), "-1"},
      {"LONGINT", std::string("\x00\x00\x01\x00\x00\x00\x00\x00", 8), "1099511627776"},
      {"LONGINT", std::string("\x80\x00\x00\x00\x00\x00\x00\x00", 8), "-9223372036854775808"},
      {"INTEGER", std::string("\x80\x00\x00\x00", 4), "-2147483648"},
      {"BIT VARYING(16)", std::string("\xA0", 1), "X'A0'"},
      {"BIT(3)", std::string("\xBF", 1), "B'101'"},
      {"CHARACTER(6)", std::string("ab\0\0\0\0", 6), "'ab'"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string name = "E" + std::to_string(n++);
    ok("CREATE TABLE " + name + " (c " + c.type + "); INSERT INTO " + name + " VALUES (NULL)");
    setFirstValue(name, c.bytes.data(), uint32_t(c.bytes.size()));
    EXPECT_EQ(literalOf(name), c.literal);
  }
}

// Values that no literal can give back fail with 123 rather than log a
// text that replays as something else.
TEST_F(LiteralTest, ValuesWithoutALiteralFail) {
  ok("CREATE TABLE t (b BOOLEAN, n NUMERIC(10, 2), a ANY TYPE)");
  ok("INSERT INTO t VALUES (TRUE, 1, NULL)");
  IL2Atom* columns = il2Slot(tableNode("T"), IL2TableSlotColumns);
  QVTRow* row = firstRow("T", 1);
  ASSERT_NE(row, nullptr);
  ASSERT_TRUE(qvtBeginRowUpdate(row));
  const uint8_t unknown = 127;
  uint8_t invalid[12] = {};
  store_be32(invalid, 1u << 19);  // no words, sign set: the invalid mark
  const int32_t anyValue = 5;
  ASSERT_TRUE(qvtSetColumnValue(row, 0, &unknown, 1));
  ASSERT_TRUE(qvtSetColumnValue(row, 1, invalid, sizeof invalid));
  ASSERT_TRUE(qvtSetColumnValue(row, 2, &anyValue, 4));
  struct Row {
    uint32_t column;
    const char* name;
  };
  for (const Row& r : {Row{0, "B"}, Row{1, "N"}, Row{2, "A"}}) {
    clearReport();
    std::string text, entries;
    EXPECT_EQ(qvexecColumnLiteral(context, row, il2Slot(il2ListItem(columns, int(r.column)), IL2ColumnSlotType),
                                  r.column, r.name, &text, &entries),
              0)
        << r.name << " " << text;
    EXPECT_EQ(session_->tuples.size(), 1u);
    EXPECT_EQ(session_->tuples.empty() ? "" : session_->tuples[0],
              std::string("(123, EC, \"transaction log literal of ") + r.name + "\")");
  }
  qvtEndRowUpdate(row);
  qvtReleaseRow(row);
}

// A value of ANY TYPE is written as a literal of the type it holds.
TEST_F(LiteralTest, AnyTypeValuesTakeTheirActualType) {
  struct Case {
    int32_t actual;
    void (*fill)(QVExpr*);
    const char* literal;
  };
  const Case cases[] = {
      {QVTypeInteger, [](QVExpr* v) { v->ival = -42; }, "-42"},
      {QVTypeVarchar,
       [](QVExpr* v) {
         v->chars = "it's";
         v->length = 4;
       },
       "'it''s'"},
      {QVTypeBoolean, [](QVExpr* v) { v->truth = 1; }, "TRUE"},
      {QVTypeLongint, [](QVExpr* v) { v->longValue = int64_t(1) << 40; }, "1099511627776"},
  };
  for (const Case& c : cases) {
    QVExpr value;
    qvexecClearValue(&value);
    qvexecSetTypeCode(&value, QVTypeAny);
    value.anyActualType = uint8_t(c.actual);
    value.isLoaded = 1;
    c.fill(&value);
    std::string text, entries;
    EXPECT_EQ(qvexecValueLiteral(context, &value, "V", &text, &entries), 1) << c.literal;
    EXPECT_EQ(text, c.literal);
  }
  QVExpr unknown;
  qvexecClearValue(&unknown);
  qvexecSetTypeCode(&unknown, QVTypeAny);
  unknown.anyActualType = QVTypeAny;
  unknown.isLoaded = 1;
  std::string text, entries;
  EXPECT_EQ(qvexecValueLiteral(context, &unknown, "V", &text, &entries), 0);
}

// Large objects go through an inline entry in front of the statement; the
// reader writes the bytes anew and reads the handle as the new object's.
TEST_F(LiteralTest, LargeObjectsTravelAsInlineEntries) {
  InlineObjects objects;
  const std::string bytes = std::string("zero\0byte ", 10) + std::string(200, 'x');
  for (const char* type : {"BLOB", "CLOB"}) {
    SCOPED_TRACE(type);
    ok(std::string("CREATE TABLE S (c ") + type + "); CREATE TABLE R (c " + type + ")");
    InlineObjects::transaction() = transaction();
    ok("INSERT INTO S VALUES (NULL)");
    QVTBlobRef reference{};
    const int32_t kind = strcmp(type, "BLOB") == 0 ? QVBlobKindBlob : QVBlobKindClob;
    ASSERT_TRUE(qvtWriteBlob(transaction(), kind, &reference, bytes.data(), uint32_t(bytes.size()), 0));
    setFirstValue("S", reference.bytes, sizeof reference.bytes);

    const std::string literal = literalOf("S");
    char handleText[QVBLOB_HANDLE_LENGTH + 1];
    qvacBlobHandleText(&reference, handleText);
    const std::string header = "#<10," + std::to_string(bytes.size()) + ",@'" + handleText + "'>";
    ASSERT_EQ(literal.compare(0, header.size(), header), 0) << literal;
    EXPECT_EQ(literal.find('\0'), std::string::npos);
    EXPECT_EQ(literal.substr(literal.size() - 27), std::string("@'") + handleText + "'");
    // The digits break after every 80 bytes.
    EXPECT_EQ(literal[header.size() + 160], '\n');

    InlineObjects::transaction() = transaction();
    ok("INSERT INTO R VALUES (" + literal + ")");
    const std::string copied = storedValue("R");
    ASSERT_EQ(copied.size(), 12u);
    QVTBlobRef copy;
    memcpy(copy.bytes, copied.data(), 12);
    EXPECT_NE(memcmp(copy.bytes, reference.bytes, 12), 0) << "a new object";
    uint8_t* read = qvtReadBlob(transaction(), &copy);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(read), qvtBlobRefLength(&copy)), bytes);
    free(read);
    ok("ROLLBACK");
  }
}

// Names are written in double quotes with embedded ones doubled, so a name
// can never end its quotes early.
TEST_F(LiteralTest, NamesKeepTheirQuotes) {
  struct Case {
    const char* name;
    const char* quoted;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b", "\"a\"\"b\""},
      {"\"; DROP TABLE t; --", "\"\"\"; DROP TABLE t; --\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    std::string text;
    qvexecAppendQuotedName(&text, c.name);
    EXPECT_EQ(text, c.quoted);
  }
  ok("CREATE TABLE \"x\"\"y\" (a INT)");
  std::string text;
  ASSERT_EQ(qvexecQuotedTableName(context, tableKey("x\"y"), &text), 1);
  EXPECT_EQ(text, "\"_SYSTEM\".\"x\"\"y\"");
}

}  // namespace
}  // namespace qvdatachangetest
