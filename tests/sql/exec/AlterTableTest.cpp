// ALTER TABLE and DROP as a session runs them: ADD COLUMN with its default
// and privileges, ALTER COLUMN in place and by conversion (all or nothing),
// DROP TABLE, DROP COLUMN and DROP CONSTRAINT with their cascades, the
// renames; what stays after COMMIT and a reopened database, and nothing of
// it after ROLLBACK.
#include <gtest/gtest.h>

#include <map>

#include "DataChangeFixture.h"
#include "IL2Kinds.h"
#include "IOStorage.h"
#include "KSByteOrder.h"
#include "QVAlterTable.h"
#include "QVCheckStatement.h"
#include "QVDropStatements.h"
#include "QVExecContext.h"
#include "QVExecuteStatement.h"
#include "QVIntegrityChecks.h"
#include "QVParseStatements.h"
#include "QVTDatabase.h"
#include "QVTRow.h"
#include "QVTTransaction.h"

namespace qvdatachangetest {
namespace {

class AlterTableTest : public DataChangeTest {
 protected:
  // One statement run in the open transaction as a session whose rollback
  // after errors is off runs it: what it did stays for the COMMIT.
  Numbers runKeepingFailure(const std::string& text) {
    context->transaction = qvlocalBeginTransaction(session_);
    session_->tuples.clear();
    context->errorCount = context->exceptionCount = context->completionCount = 0;
    qvecResetForStatement(context, 0);
    EXPECT_TRUE(qvtpTokenize(context, text.data(), text.size()));
    if (!context->il1Zone) context->il1Zone = il1AllocZone(0);
    IL1Atom* list = qvparseStatements(context);
    IL2Atom* compiled = list ? qviswCheckStatement(context, il1ListItem(list)) : nullptr;
    EXPECT_NE(compiled, nullptr) << text;
    if (compiled && !context->errorCount) qvexecExecuteStatement(context, compiled);
    Numbers numbers;
    for (const std::string& tuple : session_->tuples) {
      const int n = atoi(tuple.c_str() + 1);
      if (n != QVERR_POSITION_TEXT) numbers.push_back(n);
    }
    return numbers;
  }

  // Names as the catalogue holds them, compared without case.
  static std::string upper(std::string name) {
    for (char& ch : name) ch = char(toupper(static_cast<unsigned char>(ch)));
    return name;
  }
  // Position (from 1) of a column of a table, 0 when it has none so named.
  int32_t positionOf(const char* table, const char* column) {
    int32_t position = 0;
    std::vector<QVTRow*> columns = rows(QVBT_COLUMNS, tableKey(table), 0);
    for (QVTRow* c : columns)
      if (upper(text(c, 3)) == column) position = qvcatIntColumn(c, 1);
    release(columns);
    return position;
  }
  int32_t columnKeyOf(const char* table, const char* column) {
    int32_t key = QVCAT_NONE;
    std::vector<QVTRow*> columns = rows(QVBT_COLUMNS, tableKey(table), 0);
    for (QVTRow* c : columns)
      if (upper(text(c, 3)) == column) key = qvcatIntColumn(c, 0);
    release(columns);
    return key;
  }
  // The column numbers each INDEXES row of the table lists, by index name.
  std::map<std::string, std::vector<uint32_t>> indexColumns(const char* table) {
    std::map<std::string, std::vector<uint32_t>> out;
    std::vector<QVTRow*> indexes = rows(QVBT_INDEXES, tableKey(table), 1);
    for (QVTRow* index : indexes) {
      uint32_t length = 0;
      const uint8_t* bytes = qvtGetColumnValue(index, 6, &length);
      std::vector<uint32_t> numbers;
      for (uint32_t i = 0; bytes && i + 4 <= length; i += 4) numbers.push_back(load_be32(bytes + i));
      out[upper(text(index, 3))] = numbers;
    }
    release(indexes);
    return out;
  }
  // The type code the column's data-type descriptor names.
  int32_t typeCodeOf(const char* table, const char* column) {
    const int32_t key = tableKey(table);
    transaction();
    QVTRowSet* set = qvcatRowsByTwoIntKeys(context, qvcatTableId(context, QVBT_DATA_TYPE_DESCRIPTOR), key,
                                           columnKeyOf(table, column), 0);
    const int32_t code = set && qvtrsFirst(set) ? qvcatIntColumn(qvtrsCurrent(set), 4) : -1;
    if (set) qvtrsRelease(set);
    return code;
  }
  size_t rowsNaming(int32_t slot, uint32_t column, int32_t key) {
    std::vector<QVTRow*> found = rowsWith(slot, column, key);
    const size_t n = found.size();
    release(found);
    return n;
  }
  Numbers failures() const {
    Numbers numbers = reported();
    numbers.erase(std::remove(numbers.begin(), numbers.end(), 363), numbers.end());
    return numbers;
  }
  // n rows (i, i) of a table of two INT columns, in one statement.
  void fill(const char* table, int n) {
    std::string insert = std::string("INSERT INTO ") + table + " VALUES ";
    for (int i = 0; i < n; i++) insert += (i ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i) + ")";
    ok(insert);
  }
};

TEST_F(AlterTableTest, AddColumnFillsTheDefaultAndGivesTheTablePrivileges) {
  ok("CREATE TABLE t (a INT, b INT); COMMIT");
  fill("T", 10000);
  const int32_t bob = put(QVBT_USERS, {{1, "BOB"}});
  transaction();
  QVTRow* table = tableRow("T");
  static const char* const kBob[] = {"SELECT", "INSERT", "UPDATE", "REFERENCES", "DELETE"};
  ASSERT_EQ(qvexecInsertTablePrivileges(context, system_, bob, table, "NO", 5, kBob), 1);
  qvtReleaseRow(table);
  ok("COMMIT");
  ok("ALTER TABLE t ADD COLUMN d INT DEFAULT 5");
  EXPECT_EQ(rowsOf("SELECT COUNT(*) FROM t WHERE d = 5"), Rows{"10000"});
  EXPECT_EQ(rowsOf("SELECT COUNT(*) FROM t WHERE d IS NULL"), Rows{"0"});
  EXPECT_EQ(positionOf("T", "D"), 3);
  // Bob holds each of his table privileges but DELETE on d, not grantable.
  std::vector<QVTRow*> privileges = rows(QVBT_COLUMN_PRIVILEGES, columnKeyOf("T", "D"), 0);
  std::vector<std::string> bobs;
  for (QVTRow* p : privileges)
    if (qvcatIntColumn(p, 2) == bob) bobs.push_back(text(p, 7) + "/" + text(p, 8));
  release(privileges);
  std::sort(bobs.begin(), bobs.end());
  EXPECT_EQ(bobs, (std::vector<std::string>{"INSERT/NO", "REFERENCES/NO", "SELECT/NO", "UPDATE/NO"}));
  // New rows take the default too; after COMMIT and a restart all stays.
  ok("INSERT INTO t (a) VALUES (-1); COMMIT");
  restart();
  EXPECT_EQ(rowsOf("SELECT COUNT(*) FROM t WHERE d = 5"), Rows{"10001"});
  EXPECT_EQ(rowsNaming(QVBT_COLUMN_PRIVILEGES, 2, bob), 4u);
}

TEST_F(AlterTableTest, AddColumnWithAConstraintAndRollback) {
  ok("CREATE TABLE t (a INT); INSERT INTO t VALUES (1), (2); COMMIT");
  ok("ALTER TABLE t ADD COLUMN u INT UNIQUE");
  run("INSERT INTO t VALUES (3, 7), (4, 7)");
  EXPECT_EQ(failures(), (Numbers{QVERR_UNIQUE_KEY_NOT_UNIQUE, QVERR_UNIQUE_KEY_NOT_UNIQUE}));
  ok("ROLLBACK");
  EXPECT_EQ(positionOf("T", "U"), 0);
  EXPECT_EQ(rowsOf("SELECT * FROM t"), (Rows{"1", "2"}));
}

// ALTER COLUMN c as one table of cases: rows before, the new type, the
// conditions, the rows after (the column as text) and where c then stands.
TEST_F(AlterTableTest, AlterColumnInPlaceOrByConversion) {
  const struct {
    const char* column;
    const char* values;
    const char* newType;
    Numbers reported;
    Rows after;
    int32_t position;  // of c among (k, c, z) afterwards
    int32_t code;      // of c's descriptor afterwards
  } cases[] = {
      // Outside the row: in place, longer values cut.
      {"VARCHAR(40)", "(1, 'abcdefghijklmnopqrstuvwxyz0123'), (2, 'short')", "VARCHAR(20)", {},
       {"1|abcdefghijklmnopqrst", "2|short"}, 2, 10},
      {"VARCHAR(40)", "(1, 'abc')", "VARCHAR(60)", {}, {"1|abc"}, 2, 10},
      {"CHARACTER(10)", "(1, '12')", "INTEGER", {}, {"1|12"}, 3, 2},
      {"CHARACTER(10)", "(1, '12'), (2, 'x')", "INTEGER", {QVERR_ALTER_CONVERSION}, {}, 0, 0},
      {"INTEGER", "(1, 32767)", "SMALLINT", {QVERR_ALTER_CONVERSION}, {}, 0, 0},
      {"INTEGER", "(1, 32766), (2, -32766), (3, NULL)", "SMALLINT", {}, {"1|32766", "2|-32766", "3|NULL"}, 3, 3},
      {"INTEGER", "(1, 1000)", "TINYINT", {QVERR_ALTER_CONVERSION}, {}, 0, 0},
      {"INTEGER", "(1, 126)", "TINYINT", {}, {"1|126"}, 3, 22},
      {"INTEGER", "(1, 2147483647)", "LONGINT", {}, {"1|2147483647"}, 3, 23},
      // Case matters: 'true' is no truth value, 'TRUE' is.
      {"CHARACTER(5)", "(1, 'true'), (2, 'TRUE'), (3, 'FALSE')", "BOOLEAN", {}, {"1|UNKNOWN", "2|TRUE", "3|FALSE"},
       3, 1},
      {"INTEGER", "(1, 7)", "VARCHAR(3)", {}, {"1|7"}, 3, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " -> " + c.newType + " " + c.values);
    ok(std::string("CREATE TABLE t (k INT, c ") + c.column + ", z INT); COMMIT");
    ok(std::string("INSERT INTO t (k, c) VALUES ") + c.values + "; COMMIT");
    run(std::string("ALTER COLUMN t.c TO ") + c.newType);
    EXPECT_EQ(failures(), c.reported) << (last_.tuples.empty() ? "" : last_.tuples[0]);
    if (c.reported.empty()) {
      EXPECT_EQ(rowsOf("SELECT k, c FROM t"), c.after);
      EXPECT_EQ(positionOf("T", "C"), c.position);
      EXPECT_EQ(positionOf("T", "Z"), c.position == 3 ? 2 : 3);
      EXPECT_EQ(typeCodeOf("T", "C"), c.code);
      EXPECT_EQ(rowsOf("SELECT COUNT(*) FROM t WHERE z IS NULL"), Rows{std::to_string(c.after.size())});
    } else {
      EXPECT_EQ(positionOf("T", "C"), 2);
    }
    ok("DROP TABLE t CASCADE; COMMIT");
  }
}

// A cut never splits a character: 'ééé' is six bytes; four keep two.
TEST_F(AlterTableTest, ACutKeepsWholeCharacters) {
  ok("CREATE TABLE t (k INT, c VARCHAR(40)); INSERT INTO t VALUES (1, 'a\xC3\xA9\xC3\xA9\xC3\xA9'); COMMIT");
  ok("ALTER COLUMN t.c TO VARCHAR(4)");
  EXPECT_EQ(rowsOf("SELECT c FROM t"), Rows{"a\xC3\xA9"});
}

TEST_F(AlterTableTest, AConversionDropsTheDefaultAndRemakesItsIndexes) {
  ok("CREATE TABLE t (k INT, c CHARACTER(6) DEFAULT '9', z INT); COMMIT");
  ok("INSERT INTO t VALUES (1, '10', 1), (2, '20', 2), (3, '30', 3); CREATE INDEX ic ON t (c, z); COMMIT");
  ok("CREATE INDEX iz ON t (z); COMMIT");
  run("ALTER COLUMN t.c TO INTEGER");
  EXPECT_EQ(reported(), Numbers{QVCOND_DEFAULT_DROPPED});
  // c now last (2), z moved up (1): the indexes name the same columns.
  auto indexes = indexColumns("T");
  EXPECT_EQ(indexes["IC"], (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(indexes["IZ"], (std::vector<uint32_t>{1}));
  EXPECT_EQ(rowsOf("SELECT k FROM t WHERE c = 20 AND z = 2"), Rows{"2"});
  EXPECT_EQ(rowsOf("SELECT k FROM t WHERE z = 3"), Rows{"3"});
  ok("INSERT INTO t (k) VALUES (4)");
  EXPECT_EQ(rowsOf("SELECT k FROM t WHERE c IS NULL"), Rows{"4"});
  ok("COMMIT");
  restart();
  EXPECT_EQ(rowsOf("SELECT k FROM t WHERE c = 30"), Rows{"3"});
  EXPECT_EQ(typeCodeOf("T", "C"), 2);
}

// A value that does not convert leaves everything as it was, even when the
// session keeps a failed statement's work and commits it.
TEST_F(AlterTableTest, AFailedConversionDropsNothing) {
  ok("CREATE TABLE t (k INT, c CHARACTER(10), z INT); CREATE INDEX ic ON t (c)");
  ok("INSERT INTO t VALUES (1, '12', 1), (2, 'x', 2); COMMIT");
  EXPECT_EQ(runKeepingFailure("ALTER COLUMN t.c TO INTEGER"), Numbers{QVERR_ALTER_CONVERSION});
  ok("COMMIT");
  restart();
  EXPECT_EQ(rowsOf("SELECT k, c, z FROM t"), (Rows{"1|12|1", "2|x|2"}));
  EXPECT_EQ(positionOf("T", "C"), 2);
  EXPECT_EQ(typeCodeOf("T", "C"), 9);
  EXPECT_EQ(rowsOf("SELECT k FROM t WHERE c = 'x'"), Rows{"2"});
}

TEST_F(AlterTableTest, SetAndDropDefault) {
  ok("CREATE TABLE t (a INT, b INT); INSERT INTO t VALUES (1, 1)");
  ok("ALTER TABLE t ALTER b SET DEFAULT 8; INSERT INTO t (a) VALUES (2)");
  ok("ALTER TABLE t ALTER COLUMN b DROP DEFAULT; INSERT INTO t (a) VALUES (3)");
  EXPECT_EQ(rowsOf("SELECT a, b FROM t"), (Rows{"1|1", "2|8", "3|NULL"}));
}

TEST_F(AlterTableTest, DropTableTakesViewsOfViewsAndEveryRow) {
  ok("CREATE TABLE t (a INT PRIMARY KEY, b INT CHECK (b > 0)); CREATE INDEX ib ON t (b)");
  ok("CREATE TABLE c (a INT REFERENCES t); INSERT INTO t VALUES (1, 1); COMMIT");
  const int32_t key = tableKey("T");
  const int32_t first = view("V1", {"A"}, "SELECT a FROM t");
  const int32_t second = view("V2", {"A"}, "SELECT a FROM v1");
  auto viewsRow = [&](int32_t viewTable) {
    std::vector<QVTRow*> found = rows(QVBT_VIEWS, viewTable, 0);
    const int32_t row = found.empty() ? QVCAT_NONE : qvcatIntColumn(found[0], 0);
    release(found);
    return row;
  };
  put(QVBT_VIEW_TABLE_USAGE, {{1, viewsRow(first)}, {2, key}});
  put(QVBT_VIEW_TABLE_USAGE, {{1, viewsRow(second)}, {2, first}});
  put(QVBT_TRIGGERS, {{1, catalog_}, {2, schema_}, {3, "TR"}, {4, "INSERT"}, {5, key}});
  ok("COMMIT");
  ok("DROP TABLE t CASCADE");
  for (const char* name : {"T", "V1", "V2"}) {
    QVTRow* row = tableRow(name);
    EXPECT_EQ(row, nullptr) << name;
    if (row) qvtReleaseRow(row);
  }
  EXPECT_EQ(count(QVBT_TRIGGERS, key, 1), 0u);
  EXPECT_EQ(count(QVBT_TABLE_CONSTRAINTS, key, 1), 0u);
  EXPECT_EQ(count(QVBT_INDEXES, key, 1), 0u);
  EXPECT_EQ(count(QVBT_VIEWS, first, 0) + count(QVBT_VIEWS, second, 0), 0u);
  EXPECT_EQ(rowsNaming(QVBT_TABLE_PRIVILEGES, 5, key) + rowsNaming(QVBT_COLUMN_PRIVILEGES, 5, key), 0u);
  EXPECT_EQ(count(QVBT_COLUMNS, key, 0), 0u);
  // The foreign key of c went with t's primary key: c takes any value.
  ok("INSERT INTO c VALUES (5)");
  // Nothing of it after ROLLBACK; all of it after COMMIT and a restart.
  ok("ROLLBACK");
  EXPECT_EQ(rowsOf("SELECT a, b FROM t"), Rows{"1|1"});
  EXPECT_EQ(count(QVBT_VIEWS, second, 0), 1u);
  ok("DROP TABLE t CASCADE; COMMIT");
  restart();
  EXPECT_EQ(tableRow("T"), nullptr);
  EXPECT_EQ(count(QVBT_TABLE_CONSTRAINTS, key, 1) + count(QVBT_INDEXES, key, 1), 0u);
  ok("CREATE TABLE t (a INT); INSERT INTO t VALUES (9)");
  EXPECT_EQ(rowsOf("SELECT a FROM t"), Rows{"9"});
}

// The storage table goes with the statement's commit, not before: after a
// ROLLBACK its file still holds the rows, after COMMIT (and a restart) the
// file number names no file.
TEST_F(AlterTableTest, DropTableRemovesTheStorageFileWithItsCommit) {
  ok("CREATE TABLE t (a INT PRIMARY KEY, b VARCHAR(200)); INSERT INTO t VALUES (1, 'x'), (2, 'y'); COMMIT");
  transaction();
  QVTRow* table = tableRow("T");
  ASSERT_NE(table, nullptr);
  const int32_t storage = qvcatIntColumn(table, 7);
  qvtReleaseRow(table);
  auto fileExists = [&] {
    IOFile* f = IOOpenFile(database_->system, storage);
    if (f) IOCloseFile(f);
    return f != nullptr;
  };
  ok("DROP TABLE t CASCADE");
  EXPECT_TRUE(fileExists());
  ok("ROLLBACK");
  EXPECT_EQ(rowsOf("SELECT a, b FROM t"), (Rows{"1|x", "2|y"}));
  ok("DROP TABLE t CASCADE; COMMIT");
  EXPECT_FALSE(fileExists());
  restart();
  EXPECT_FALSE(fileExists());
  ok("CREATE TABLE t (a INT); INSERT INTO t VALUES (3); COMMIT");
  EXPECT_EQ(rowsOf("SELECT a FROM t"), Rows{"3"});
}

TEST_F(AlterTableTest, DropColumnRenumbersColumnsAndIndexes) {
  ok("CREATE TABLE t (a INT, b INT, c INT); CREATE INDEX iac ON t (a, c); CREATE INDEX ib ON t (b)");
  ok("INSERT INTO t VALUES (1, 10, 100), (2, 20, 200); COMMIT");
  ok("ALTER TABLE t DROP COLUMN b CASCADE");
  EXPECT_EQ(positionOf("T", "A"), 1);
  EXPECT_EQ(positionOf("T", "B"), 0);
  EXPECT_EQ(positionOf("T", "C"), 2);
  auto indexes = indexColumns("T");
  EXPECT_EQ(indexes.count("IB"), 0u);
  EXPECT_EQ(indexes["IAC"], (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(rowsOf("SELECT a, c FROM t WHERE a = 2 AND c = 200"), Rows{"2|200"});
  ok("COMMIT");
  restart();
  EXPECT_EQ(rowsOf("SELECT * FROM t"), (Rows{"1|100", "2|200"}));
  EXPECT_EQ(indexColumns("T")["IAC"], (std::vector<uint32_t>{0, 1}));
}

TEST_F(AlterTableTest, DroppingAKeyColumnTakesTheKeyAndItsForeignKeys) {
  ok("CREATE TABLE p (id INT PRIMARY KEY, n INT); CREATE TABLE c (p INT REFERENCES p); COMMIT");
  ok("INSERT INTO p VALUES (1, 1); INSERT INTO c VALUES (1); COMMIT");
  const int32_t parent = tableKey("P"), child = tableKey("C");
  ok("ALTER TABLE p DROP COLUMN id CASCADE");
  EXPECT_EQ(count(QVBT_TABLE_CONSTRAINTS, parent, 1), 0u);
  EXPECT_EQ(count(QVBT_TABLE_CONSTRAINTS, child, 1), 0u);
  EXPECT_EQ(count(QVBT_INDEXES, child, 1), 0u);
  ok("INSERT INTO c VALUES (42); DELETE FROM p");
  EXPECT_EQ(rowsOf("SELECT p FROM c"), (Rows{"1", "42"}));
}

TEST_F(AlterTableTest, DropConstraintTakesReferencingKeys) {
  ok("CREATE TABLE p (id INT, CONSTRAINT pk PRIMARY KEY (id)); CREATE TABLE c (p INT REFERENCES p); COMMIT");
  ok("ALTER TABLE p DROP CONSTRAINT pk CASCADE");
  ok("INSERT INTO c VALUES (3); INSERT INTO p VALUES (1), (1)");
}

TEST_F(AlterTableTest, RenamesKeepTheStoredTextOfViews) {
  ok("CREATE TABLE t (a INT); INSERT INTO t VALUES (1); COMMIT");
  const int32_t v = view("V", {"A"}, "SELECT a FROM t");
  std::vector<QVTRow*> before = rows(QVBT_VIEWS, v, 0);
  ASSERT_FALSE(before.empty());
  uint32_t length = 0;
  const uint8_t* tree = qvtGetColumnValue(before[0], 6, &length);
  const std::string packed(reinterpret_cast<const char*>(tree), length);
  release(before);
  ok("ALTER COLUMN NAME t.a TO b; ALTER TABLE NAME t TO u");
  EXPECT_EQ(rowsOf("SELECT b FROM u"), Rows{"1"});
  std::vector<QVTRow*> after = rows(QVBT_VIEWS, v, 0);
  ASSERT_FALSE(after.empty());
  tree = qvtGetColumnValue(after[0], 6, &length);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tree), length), packed);
  release(after);
  ok("COMMIT");
  restart();
  EXPECT_EQ(rowsOf("SELECT b FROM u"), Rows{"1"});
}

}  // namespace
}  // namespace qvdatachangetest
