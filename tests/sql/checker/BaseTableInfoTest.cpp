/*
 * Checks how the names listed in ROOT_TABLES are turned into a map from numbered slots to table
 * ids. The first tests call the name test alone, with a name and its counted length. The others
 * write real root tables into a new database and build the map from them inside the same open
 * transaction. The fixture opens the database and transaction, but the tables exist only after a
 * test has called make(), so that call must come before the map is built. The failure test swaps
 * in a new database for every case and reads the log as well as the result.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KSByteOrder.h"
#include "KSZone.h"
#include "QVBaseTableInfo.h"
#include "QVCommonAlloc.h"
#include "QVTDatabase.h"
#include "QVTDatabaseFiles.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVTestSupport.h"

namespace {

struct SlotCase {
  const char* name;
  // The expected answer: a real slot, or one of QVBT_IGNORED, QVBT_UNKNOWN_LETTER and QVBT_NO_TEST
  // for a name that gets no slot.
  int32_t slot;
};

// The letter tests, with the names that must not be confused: near
// neighbours under one letter, names too short for a test, the ignored
// letters and the full-text table whose test lies under T.
const SlotCase kSlots[] = {
    {"CATALOGS", QVBT_CATALOGS},
    {"CLUSTERS", QVBT_CLUSTER},
    {"CHARACTER_SETS", QVBT_CHARACTER_SETS},
    {"CONSTRAINTS", QVBT_CONSTRAINTS},
    {"COLLATIONS", QVBT_COLLATIONS},
    {"COLUMNS", QVBT_COLUMNS},
    {"COLUMN_PRIVILEGES", QVBT_COLUMN_PRIVILEGES},
    {"CHECK_TABLE_USAGE", QVBT_CHECK_TABLE_USAGE},
    {"CHECK_COLUMN_USAGE", QVBT_CHECK_COLUMN_USAGE},
    {"CHECK_CONSTRAINTS", QVBT_CHECK_CONSTRAINTS},
    {"TABLES", QVBT_TABLES},
    {"TEMPORARY_TABLES", QVBT_TEMPORARY_TABLES},
    {"TABLE_CONSTRAINTS", QVBT_TABLE_CONSTRAINTS},
    {"TABLE_PRIVILEGES", QVBT_TABLE_PRIVILEGES},
    {"TABLE_CACHE_SETTINGS", QVBT_TABLE_CACHE_SETTINGS},
    {"TRANSLATIONS", QVBT_TRANSLATIONS},
    {"TRIGGERS", QVBT_TRIGGERS},
    {"TRIGGERED_UPDATE_COLUMNS", QVBT_TRIGGERED_UPDATE_COLUMNS},
    {"TRIGGER_TABLE_USAGE", QVBT_TRIGGER_TABLE_USAGE},
    {"TRIGGER_COLUMN_USAGE", QVBT_TRIGGER_COLUMN_USAGE},
    {"TRIGGER_OBJECT_USAGE", QVBT_TRIGGER_OBJECT_USAGE},
    {"TV_INDEXES", QVBT_TV_INDEXES},
    {"GROUPS", QVBT_GROUPS},
    {"GROUP_MEMBERS", QVBT_GROUP_MEMBERS},
    {"USERS", QVBT_USERS},
    {"USAGE_PRIVILEGES", QVBT_USAGE_PRIVILEGES},
    {"VIEWS", QVBT_VIEWS},
    {"VIEW_TABLE_USAGE", QVBT_VIEW_TABLE_USAGE},
    {"ASSERTIONS", QVBT_ASSERTIONS},
    {"EXECUTE_PRIVILEGES", QVBT_EXECUTE_PRIVILEGES},
    {"KEY_COLUMN_USAGE", QVBT_KEY_COLUMN_USAGE},
    {"ROW_PRIVILEGE_DEFAULTS", QVBT_ROW_PRIVILEGE_DEFAULTS},
    {"PSM_PARAMETERS", QVBT_PSM_PARAMETERS},
    {"WFOO", QVBT_IGNORED},
    {"LOCKS", QVBT_IGNORED},
    {"XFOO", QVBT_UNKNOWN_LETTER},
    {"", QVBT_UNKNOWN_LETTER},
    {"T", QVBT_NO_TEST},
    {"TV_", QVBT_NO_TEST},
    {"CZZZZZZZZ", QVBT_NO_TEST},
    {"PSM", QVBT_NO_TEST},
};

TEST(BaseTableSlot, LetterTests) {
  for (const SlotCase& c : kSlots) EXPECT_EQ(qvcatBaseTableSlot(c.name, uint32_t(strlen(c.name))), c.slot) << c.name;
}

// A test never reads past the name's length: "TABLES" cut to "TABLE" has
// no character at position 5.
TEST(BaseTableSlot, CountedNames) {
  // The pointer still leads to the full "TABLES", so a test that looked past the count would find
  // the S and wrongly answer QVBT_TABLES.
  EXPECT_EQ(qvcatBaseTableSlot("TABLES", 5), QVBT_NO_TEST);
  // Cut to 3 characters this is "TV_", which has to give the same answer as the separate "TV_"
  // entry in kSlots.
  EXPECT_EQ(qvcatBaseTableSlot("TV_INDEXES", 3), QVBT_NO_TEST);
}

// ROOT_ROOT, ROOT_TABLES and ROOT_COLUMNS made by hand in a new database,
// ROOT_TABLES listing the given names with ids from 10 on.
class RootTables : public ::testing::Test {
 protected:
  // A fatal assertion cannot be used in a constructor, so a failed creation is only recorded here
  // and construction goes on.
  RootTables() {
    char* message = nullptr;
    database_ = qvtCreateDatabase(dir_.file("sales.qv").c_str(), nullptr, 0, &message);
    EXPECT_NE(database_, nullptr) << (message ? message : "");
    ksZoneFree(nullptr, message);
    transaction_ = qvtBeginTransaction(database_, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  }
  // The transaction must end before its database is released. dir_ is destroyed after this body,
  // so the directory outlives the open database file.
  ~RootTables() override {
    if (transaction_) qvtRollbackTransaction(transaction_);
    qvtReleaseDatabase(database_);
  }

  // Type 10 becomes a column of width 128 stored separately; the other types become 4-byte columns
  // in the row. So {0, 10} gives an integer key followed by a name.
  static QVTRowLayout* layout(std::vector<uint32_t> types) {
    QVTRowLayout* l = qvtNewRowLayout(uint32_t(types.size()), 0);
    for (uint32_t c = 0; c < types.size(); c++) {
      if (types[c] == 10)
        qvtSetLayoutColumn(l, c, 128, 1, QVTStorageSeparate, 10);
      else
        qvtSetLayoutColumn(l, c, 4, 0, QVTStorageInRow, types[c]);
    }
    return l;
  }
  // Integers are stored as 4 bytes with the highest first, so 10 is written as 00 00 00 0A.
  static void setInt(QVTRow* row, uint32_t column, int32_t value) {
    uint8_t bytes[4];
    store_be32(bytes, uint32_t(value));
    qvtSetColumnValue(row, column, bytes, 4);
  }

  // ROOT_ROOT has to be created first, because it must get table id 0, which is asserted below. A
  // failed assertion leaves only this function; the calling test runs on.
  void make(const std::vector<std::string>& names, bool withColumn = true) {
    QVTTableHandle* root = qvtCreateTable(transaction_, layout({10, 10, 2, 2}), 0, 0, 0, 0, 0);
    QVTTableHandle* tables = qvtCreateTable(transaction_, layout({0, 10}), 0, 0, 0, 0, 0);
    QVTTableHandle* columns = qvtCreateTable(transaction_, layout({0, 2}), 0, 0, 0, 0, 0);
    ASSERT_TRUE(root && tables && columns);
    ASSERT_EQ(root->tableId, 0u);
    tablesId_ = int32_t(tables->tableId);
    columnsId_ = int32_t(columns->tableId);
    QVTRow* row = qvtInsertRow(root);
    // The single ROOT_ROOT row leads to the other two tables: column 2 holds the id of ROOT_TABLES
    // and column 3 that of ROOT_COLUMNS.
    setInt(row, 2, tablesId_);
    setInt(row, 3, columnsId_);
    qvtReleaseRow(row);
    int32_t id = 10;
    for (const std::string& name : names) {
      row = qvtInsertRow(tables);
      // Ids follow the order of the list, so the third name gets 12.
      setInt(row, 0, id++);
      qvtSetColumnValue(row, 1, name.data(), uint32_t(name.size()));
      qvtReleaseRow(row);
    }
    // Without this row ROOT_COLUMNS stays empty, which is one of the failures tested below.
    if (withColumn) {
      row = qvtInsertRow(columns);
      setInt(row, 0, 0);
      qvtReleaseRow(row);
    }
  }

  qvtest::TempDir dir_;
  QVTDatabase* database_ = nullptr;
  QVTTransaction* transaction_ = nullptr;
  int32_t tablesId_ = 0, columnsId_ = 0;
};

TEST_F(RootTables, SlotsAreFilledAndTheRestStayEmpty) {
  // The ids run from 10 to 14. WFOO takes 12 and LOGS 14, so a name without a slot still uses up
  // an id.
  make({"CATALOGS", "USERS", "WFOO", "TABLES", "LOGS"});
  QVBaseTableHandler* handler = qvcatNewBaseTableHandler(transaction_);
  ASSERT_NE(handler, nullptr);
  const QVBaseTableInfo& info = *qvcatBaseTableInfo(handler);
  EXPECT_EQ(info[QVBT_CATALOGS], 10);
  EXPECT_EQ(info[QVBT_USERS], 11);
  EXPECT_EQ(info[QVBT_TABLES], 13);
  EXPECT_EQ(info[QVBT_TV_INDEXES], QVBT_NONE);  // no full-text table
  EXPECT_EQ(info[QVBT_COLUMNS], 0);
  EXPECT_EQ(info[QVBT_ROOT_TABLES], tablesId_);
  EXPECT_EQ(info[QVBT_ROOT_COLUMNS], columnsId_);
  // 14 belongs to LOGS, so the highest id counts the rows that fill no slot too.
  EXPECT_EQ(info[QVBT_HIGHEST_ID], 14);
  qvcatFreeBaseTableHandler(handler);
}

TEST_F(RootTables, FullTextTableIsFound) {
  make({"TV_INDEXES"});
  QVBaseTableInfo* info = qvcatNewBaseTableInfo(transaction_);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ((*info)[QVBT_TV_INDEXES], 10);
  // A map made without a handler belongs to the caller, who frees it directly.
  QVCommonFree(info);
}

// One input for make() and the text that the failed attempt must print.
struct FailureCase {
  std::vector<std::string> names;
  bool withColumn;
  const char* logged;  // null: nothing is logged
};

// Each makes the whole map fail; the scan still reads every row, so both
// unknown names are logged.
const FailureCase kFailures[] = {
    {{"XFOO", "CATALOGS", "XBAR"}, true, "Unknown DEFINITION_SCHEMA table: XBAR"},
    {{"XFOO"}, true, "Unknown DEFINITION_SCHEMA table: XFOO"},
    {{"CZZZZZZZZ"}, true, nullptr},
    {{}, true, "ROOT_TABLES is empty!"},
    {{"CATALOGS"}, false, "ROOT_COLUMNS is empty!"},
};

// Each case makes its root tables in a new database (ROOT_ROOT must be
// table 0); the log is read from standard output.
TEST_F(RootTables, FailuresGiveNoMap) {
  int round = 0;
  // Replaces the fixture's database and transaction and leaves the new ones in the members, so the
  // next round or the destructor closes them. The counter gives every round its own file,
  // case1.qv, case2.qv and so on.
  auto logOf = [&](const std::vector<std::string>& names, bool withColumn, bool* mapped) {
    qvtRollbackTransaction(transaction_);
    qvtReleaseDatabase(database_);
    char* message = nullptr;
    database_ = qvtCreateDatabase(dir_.file("case" + std::to_string(++round) + ".qv").c_str(), nullptr, 0, &message);
    EXPECT_NE(database_, nullptr) << (message ? message : "");
    ksZoneFree(nullptr, message);
    transaction_ = qvtBeginTransaction(database_, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
    make(names, withColumn);
    // Capturing starts after make(), so the text holds only what building the map prints.
    testing::internal::CaptureStdout();
    QVBaseTableInfo* info = qvcatNewBaseTableInfo(transaction_);
    fflush(stdout);
    *mapped = info != nullptr;
    QVCommonFree(info);
    return testing::internal::GetCapturedStdout();
  };
  for (const FailureCase& c : kFailures) {
    bool mapped = false;
    const std::string out = logOf(c.names, c.withColumn, &mapped);
    EXPECT_FALSE(mapped) << c.names.size();
    // CZZZZZZZZ fails through QVBT_NO_TEST, not through an unknown letter, so its output must not
    // contain "Unknown".
    if (c.logged)
      EXPECT_NE(out.find(c.logged), std::string::npos) << out;
    else
      EXPECT_EQ(out.find("Unknown"), std::string::npos) << out;
  }
  // The first case in the table looks only for XBAR, the later of its two unknown names. This
  // sixth round repeats it and looks for XFOO, which together shows that the scan did not stop at
  // the first one.
  bool mapped = false;
  EXPECT_NE(logOf({"XFOO", "CATALOGS", "XBAR"}, true, &mapped).find("Unknown DEFINITION_SCHEMA table: XFOO"),
            std::string::npos);
}

}  // namespace
