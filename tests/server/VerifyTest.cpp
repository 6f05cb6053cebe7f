// The verification of new and existing databases: root-row upgrades, the
// root row's checks, the key checks and missing built-in rows. Each start
// runs in a child so that its log lines can be read; what it committed is
// then read from the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "KSByteOrder.h"
#include "KSCipherKey.h"
#include "KSUtilities.h"
#include "QVAgentConnection.h"
#include "QVCatalogueAccess.h"
#include "QVDirectSQL.h"
#include "QVSession.h"
#include "QVTColumnChange.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTTableAttributes.h"
#include "QVTTableHandle.h"
#include "ServerFixture.h"

namespace {

using qvsrvtest::exists;

// The root row as the file holds it.
struct RootRow {
  // The values after options are filled only from a row of 12 columns. For a shorter row they stay
  // 0 and empty, so a test must look at columns before it trusts them.
  uint32_t columns = 0;
  std::string version, catalog;
  int32_t options = 0;
  double created = 0, second = 0;
  int32_t fetchSize = 0, logging = 0, logLimit = 0;
  std::string identity;
};

// The bytes are taken by length, so zero bytes inside a value are kept; the comparisons of
// identity with twelve zero bytes depend on that. A null value gives the text "NULL", which a
// column holding those four letters would give as well.
std::string textOf(QVTRow* row, uint32_t column) {
  uint32_t length = 0;
  const uint8_t* v = qvtGetColumnValue(row, column, &length);
  return v ? std::string(reinterpret_cast<const char*>(v), length) : "NULL";
}

// Columns 6 and 7 hold a double as 8 big-endian bytes. Null or another length gives -1, which lies
// before any wall time the tests compare with.
double doubleOf(QVTRow* row, uint32_t column) {
  uint32_t length = 0;
  const uint8_t* v = qvtGetColumnValue(row, column, &length);
  if (!v || length != 8) return -1;
  const uint64_t bits = load_be64(v);
  double d;
  memcpy(&d, &bits, 8);
  return d;
}

// The tests reach the database in two ways: through the record server_, and bare through change().
// The helpers that touch the file call release() first, so a test that needs server_ after one of
// them has to call reopen() or newRecord() again.
class Verify : public qvsrvtest::Installation {
 public:
  // Runs fn in a transaction of the database file, opened bare, and
  // commits it.
  void change(const std::function<void(QVTTransaction*)>& fn, const char* key = nullptr) {
    release();
    char* message = nullptr;
    QVTDatabase* db = qvtOpenDatabase(path().c_str(), QVTAccessReadWrite, key, 0, &message);
    // A failed ASSERT leaves only this function: fn is then not run, and the caller goes on with
    // whatever it had.
    ASSERT_NE(db, nullptr) << (message ? message : "");
    // The bare open does not pass through the server's start, so the server's comparison of values
    // is set by hand, before fn can touch a table.
    qvtSetCompareFunction(db, qvsrvCompareValues);
    QVTTransaction* t = qvtBeginTransaction(db, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
    fn(t);
    // The commit comes even when an ASSERT inside fn failed, because that returns from fn alone.
    // Readers such as rootRow() pass through here too and commit without having changed anything.
    EXPECT_EQ(qvtCommitTransaction(t), 0u);
    qvtReleaseDatabase(db);
  }
  // Sets a column of every row of a table.
  void setColumn(int32_t table, uint32_t column, const void* value, uint32_t length) {
    // Every row gets the same bytes, and an empty table is left as it is. The bytes must already
    // be in stored form, as setRootInt() prepares them.
    change([&](QVTTransaction* t) {
      QVTTableHandle* h = qvtOpenTable(t, uint32_t(table), 1);
      ASSERT_NE(h, nullptr);
      QVTScan scan{};
      for (QVTRow* row = qvtFirstRow(&scan, h); row; row = qvtNextRow(&scan)) {
        ASSERT_TRUE(qvtBeginRowUpdate(row));
        qvtSetColumnValue(row, column, value, length);
        ASSERT_TRUE(qvtEndRowUpdate(row));
        qvtReleaseRow(row);
      }
    });
  }
  // The root table has the id 0, which the other root helpers use too.
  void setRootText(uint32_t column, const std::string& text) {
    setColumn(0, column, text.data(), uint32_t(text.size()));
  }
  void setRootInt(uint32_t column, int32_t value) {
    // Integers are stored as 4 big-endian bytes, the form qvcatIntColumn() reads back.
    uint8_t b[4];
    store_be32(b, uint32_t(value));
    setColumn(0, column, b, 4);
  }
  // Drops the last columns of a table until it has count.
  void trimTable(int32_t table, uint32_t count) {
    change([&](QVTTransaction* t) {
      QVTTableHandle* h = qvtOpenTable(t, uint32_t(table), 1);
      ASSERT_NE(h, nullptr);
      // The layout is asked again on each pass, since a drop shortens it. From 12 columns to 9 the
      // indexes dropped are 11, 10 and 9. A table that has count columns or fewer is left alone,
      // and a failed drop ends the loop through the ASSERT.
      while (qvtLayoutColumnCount(h->layout) > count)
        ASSERT_TRUE(qvtDropColumn(h, qvtLayoutColumnCount(h->layout) - 1));
    });
  }
  // Reads the first row only, after whatever a child has committed. If the table or the row is
  // missing, the test fails and the defaults come back.
  RootRow rootRow() {
    RootRow r;
    change([&](QVTTransaction* t) {
      QVTTableHandle* h = qvtOpenTable(t, 0, 0);
      ASSERT_NE(h, nullptr);
      r.columns = qvtLayoutColumnCount(h->layout);
      QVTScan scan{};
      QVTRow* row = qvtFirstRow(&scan, h);
      ASSERT_NE(row, nullptr);
      r.version = textOf(row, 0);
      r.catalog = textOf(row, 1);
      // A row cut to 5 columns has no column 5, so options is read only when the layout reaches
      // that far.
      if (r.columns > 5) r.options = qvcatIntColumn(row, 5);
      if (r.columns == 12) {
        r.created = doubleOf(row, 6);
        r.second = doubleOf(row, 7);
        r.fetchSize = qvcatIntColumn(row, 8);
        r.logging = qvcatIntColumn(row, 9);
        r.logLimit = qvcatIntColumn(row, 10);
        r.identity = textOf(row, 11);
      }
      qvtReleaseRow(row);
    });
    return r;
  }
  // Verifies the file with a new record in a child: exit status 10 +
  // result, or what extra() gives on success.
  qvtest::ChildResult start(const char* key = nullptr, int32_t options = 0,
                            const std::function<int()>& extra = nullptr) {
    // The parent lets go of the database first; the child then makes its own record and opens the
    // file from the start.
    release();
    return qvtest::RunInChild([&] {
      newRecord(key);
      // The options asked for have to be in the record before the verification, which weighs them
      // against those stored in the root row.
      server_->options = options;
      const int result = qvsrvVerifyDatabase(server_);
      // _exit() does not flush the stdio buffers, so without this the log lines still held there
      // would be missing from child.out.
      fflush(stdout);
      // A refused start gives 10 and a served one 11 unless extra() is passed. extra() runs here
      // because the record and the globals set by the verification exist only in the child's
      // memory; the exit status carries them to the parent.
      _exit(result == 1 && extra ? extra() : 10 + result);
    });
  }
  // A new database at the path, made once per fixture and kind (a key
  // text, or "" for a plain one) and copied for each case.
  void freshDatabase(const std::string& key = "") {
    release();
    // The key's hash goes into the name, so each key text gets a copy of its own, and the empty
    // text stands for the plain database.
    const std::string copy = dir_.file("made" + std::to_string(std::hash<std::string>()(key)) + ".qv");
    std::error_code ignored;
    // The file may not be there yet, which is no error here. If it is there it has to go, because
    // copy_file() refuses an existing target.
    std::filesystem::remove(path(), ignored);
    // The first call for a key builds the database, closes it and then copies it. The original
    // stays at path(), so that call returns without copying back.
    if (!exists(copy)) {
      newRecord(key.empty() ? nullptr : key.c_str());
      ASSERT_TRUE(makeDatabase());
      release();
      std::filesystem::copy_file(path(), copy);
      return;
    }
    std::filesystem::copy_file(copy, path());
  }
  int32_t tableId(QVBaseTableSlot slot) {
    // reopen() verifies the database and may repair or refuse it, so the id has to be asked for
    // before a test damages the file. EXPECT is used because an ASSERT cannot stand in a function
    // that returns a value.
    EXPECT_TRUE(reopen());
    const int32_t id = (*qvcatBaseTableInfo(server_->baseTableHandler))[slot];
    release();
    return id;
  }
};

bool says(const qvtest::ChildResult& child, const std::string& text) {
  return child.out.find(text) != std::string::npos;
}

// Logged when the root row cannot be used at all, as with a row of 5 columns or no row.
constexpr const char* kSevere = "Severe integrity problems in the root tables";

// One start on a root row cut to columns, and what the row must hold afterwards. When served is
// false only the log line and the unchanged column count are checked, and the other values are not
// looked at.
struct UpgradeCase {
  uint32_t columns;       // the root row's before the start
  bool served;
  bool timesOfTheStart;   // columns 6 and 7 become the start's time
  int32_t fetchSize, logging, logLimit;
};

// A new database has fetch size 2097152, logging 1 and limit 536870912;
// an upgrade adds 2097152, 0 and 0.
const UpgradeCase kUpgrades[] = {
    {6, true, true, 2097152, 0, 0},           {8, true, false, 2097152, 0, 0},
    {9, true, false, 2097152, 0, 0},          {10, true, false, 2097152, 1, 0},
    {11, true, false, 2097152, 1, 536870912}, {12, true, false, 2097152, 1, 536870912},
    {5, false, false, 0, 0, 0},
};

// Each case keeps the columns below its count and has the start add the others. With 10 columns,
// logging in column 9 survives as 1 while the limit in column 10 is added as 0; with 9 both are
// added as 0.
TEST_F(Verify, RootRowUpgrades) {
  for (const UpgradeCase& c : kUpgrades) {
    SCOPED_TRACE(c.columns);
    freshDatabase();
    // Read before the trim, because a row cut to 6 columns no longer holds the time.
    const double created = rootRow().created;
    trimTable(0, c.columns);
    // The two clock readings enclose the start, so a time it wrote must lie between them.
    const double before = ksWallTime();
    qvtest::ChildResult child = start();
    const double after = ksWallTime();
    EXPECT_TRUE(child.exitedWith(c.served ? 11 : 10)) << child.out << child.err;
    const RootRow r = rootRow();
    if (!c.served) {
      EXPECT_TRUE(says(child, kSevere)) << child.out;
      // A refused start must not have committed part of an upgrade.
      EXPECT_EQ(r.columns, c.columns);
      continue;
    }
    EXPECT_EQ(r.columns, 12u);
    EXPECT_EQ(r.version, "Quernvale Server - 4.1.15");
    EXPECT_EQ(r.catalog, "SALES");
    if (c.timesOfTheStart) {
      EXPECT_GE(r.created, before);
      EXPECT_LE(r.created, after);
    } else {
      EXPECT_EQ(r.created, created);
    }
    // Both times agree in each served case, whether they were kept from the new database or
    // written by this start.
    EXPECT_EQ(r.second, r.created);
    EXPECT_EQ(r.fetchSize, c.fetchSize);
    EXPECT_EQ(r.logging, c.logging);
    EXPECT_EQ(r.logLimit, c.logLimit);
    EXPECT_EQ(r.identity, std::string(12, '\0'));
    // Only the 6-column case has its times written by the start, so it alone is started twice: the
    // second start must keep the time of the first.
    if (c.columns != 6) continue;
    // Served again as it stands.
    qvtest::ChildResult again = start();
    EXPECT_TRUE(again.exitedWith(11)) << again.out;
    EXPECT_EQ(rootRow().created, r.created);
  }
}

// The record gets the root row's values, the upgraded ones included.
TEST_F(Verify, RecordHoldsTheRootRow) {
  ASSERT_TRUE(makeDatabase());
  // Nine columns keep the fetch size in column 8 but lose logging and its limit, so the record has
  // to show one stored value and two that the upgrade added.
  trimTable(0, 9);
  ASSERT_TRUE(reopen());
  EXPECT_EQ(server_->maxFetchSize, 2097152);
  EXPECT_EQ(server_->transactionLogging, 0);
  EXPECT_EQ(server_->transactionLogLimit, 0);
  EXPECT_STREQ(server_->storedVersion, "Quernvale Server - 4.1.15");
  EXPECT_STREQ(server_->catalogName, "SALES");
  // The start leaves no transaction of its own open in the record.
  EXPECT_EQ(server_->bootstrapTransaction, nullptr);
}

// An identity handed over in column 11 goes to the storage system, and the
// column is cleared.
TEST_F(Verify, IdentityInTheRootRowGoesToTheStorageSystem) {
  ASSERT_TRUE(makeDatabase());
  const uint8_t identity[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  setColumn(0, 11, identity, 12);
  qvtest::ChildResult child = start();
  ASSERT_TRUE(child.exitedWith(11)) << child.out;
  EXPECT_EQ(rootRow().identity, std::string(12, '\0'));
  // The child has ended by now, so the id can only come from what it committed to the file.
  ASSERT_TRUE(reopen());
  uint8_t id[12] = {};
  qvtDatabaseId(server_->database, id);
  EXPECT_EQ(memcmp(id, identity, 12), 0);
}

// damage gets the fixture as an argument and runs on a fresh database before the child starts. A
// status of 20 or more means the start was served; 10 means it was refused.
struct RootCase {
  const char* what;
  std::function<void(Verify*)> damage;
  int status;            // of start()
  const char* logged;    // null: nothing to look for
  const char* notLogged;
};

TEST_F(Verify, RootRowChecks) {
  const RootCase kCases[] = {
      {"version 1.2", [](Verify* v) { v->setRootText(0, "Quernvale Server - 1.2"); }, 20,
       "Please rebuild database with newest version of Quernvale", nullptr},
      {"version 4.1.15", [](Verify*) {}, 21, nullptr, "Please rebuild"},
      {"second row",
       [](Verify* v) {
         // Only column 0 of the second row is set; the check counts rows and needs no more.
         v->change([](QVTTransaction* t) {
           QVTRow* row = qvtInsertRow(qvtOpenTable(t, 0, 1));
           ASSERT_NE(row, nullptr);
           qvtSetColumnValue(row, 0, "x", 1);
           qvtEndRowUpdate(row);
           qvtReleaseRow(row);
         });
       },
       10, "More than one row in: ROOT_ROOT", nullptr},
      {"no row", [](Verify* v) { v->change([](QVTTransaction* t) { qvtDeleteRows(qvtOpenTable(t, 0, 1), nullptr); }); },
       10, "No row found in: ROOT_ROOT", nullptr},
  };
  for (const RootCase& c : kCases) {
    SCOPED_TRACE(c.what);
    freshDatabase();
    c.damage(this);
    // A served start reports 20 + qvsrvCompatibility: 20 for version 1.2, which is served with the
    // advice to rebuild, and 21 for 4.1.15.
    qvtest::ChildResult child = start(nullptr, 0, [] { return 20 + qvsrvCompatibility; });
    EXPECT_TRUE(child.exitedWith(c.status)) << child.out << child.err;
    if (c.logged) { EXPECT_TRUE(says(child, c.logged)) << child.out; }
    if (c.notLogged) { EXPECT_FALSE(says(child, c.notLogged)) << child.out; }
    // Without any row the start logs the general line as well as its own.
    if (c.status == 10 && std::string(c.what) == "no row") { EXPECT_TRUE(says(child, kSevere)) << child.out; }
  }
}

TEST_F(Verify, OptionBits) {
  const struct {
    int32_t stored, asked;
    int rowPrivileges, indexMode;
    bool ignored;
  } kCases[] = {
      {0, 0, 0, 0, false},
      {QVSRV_OPTION_ROW_PRIVILEGES, 0, 1, 0, false},
      {0, QVSRV_OPTION_ROW_PRIVILEGES, 0, 0, true},
      {QVSRV_OPTION_INDEX_MODE, 0, 0, 1, false},
      {QVSRV_OPTION_ROW_PRIVILEGES | QVSRV_OPTION_INDEX_MODE, QVSRV_OPTION_ROW_PRIVILEGES, 1, 1, false},
  };
  // One database serves all the cases, since each writes column 5 anew before its start.
  ASSERT_TRUE(makeDatabase());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored * 10 + c.asked);
    setRootInt(5, c.stored);
    qvtest::ChildResult child = start(nullptr, c.asked, [&] {
      // The row privileges show in two places, the global (2) and the option bit in the record
      // (4), and the index mode adds 1. Each combination thus has a status of its own.
      return 30 + qvsrvRowLevelPrivileges * 2 + qvsrvSettings.indexMode +
             ((server_->options & QVSRV_OPTION_ROW_PRIVILEGES) != 0) * 4;
    });
    // The factor 6 is 2 + 4: the global and the record's bit must agree. The last case gives 30 +
    // 6 + 1 = 37. The third, asked for but not stored, gives 30 and the log line, as the stored
    // bit decides.
    EXPECT_TRUE(child.exitedWith(30 + c.rowPrivileges * 6 + c.indexMode)) << child.out;
    EXPECT_EQ(says(child, "-rlpriv option ignored"), c.ignored) << child.out;
  }
}

// The root tables are read at level 3 without row locks, whatever they held.
TEST_F(Verify, RootTablesRunAtLevelThree) {
  ASSERT_TRUE(makeDatabase());
  // Asked for before the settings are changed, because tableId() starts the server and would put
  // them right again.
  const int32_t rootTables = tableId(QVBT_ROOT_TABLES);
  for (int32_t id : {0, rootTables}) {
    change([&](QVTTransaction* t) {
      QVTTableHandle* h = qvtOpenTable(t, uint32_t(id), 1);
      // Level 1 with row locks differs from what is expected below, so the values found there must
      // come from the start.
      qvtSetTableIsolation(h, 1);
      qvtSetTableLocking(h, QVTDisciplineLocking);
    });
  }
  // This start makes the change. It is then released, and the settings are read from the file in a
  // new opening.
  ASSERT_TRUE(reopen());
  release();
  for (int32_t id : {0, rootTables}) {
    change([&](QVTTransaction* t) {
      QVTTableHandle* h = qvtOpenTable(t, uint32_t(id), 0);
      EXPECT_EQ(qvtTableIsolation(h), 3u) << id;
      EXPECT_EQ(qvtTableLocking(h), uint32_t(QVTDisciplineNoRowLocks)) << id;
    });
  }
}

// Returns the text of a newly made DES key. The text is copied into the string on return, so
// neither the buffer nor the released key is needed afterwards.
std::string newKey() {
  KSCipherKey* key = kscNewKey(kscKindDES);
  char text[kscKeyTextSize];
  kscKeyText(key, text);
  kscReleaseKey(key);
  return text;
}

TEST_F(Verify, Keys) {
  const std::string fileKey = newKey();
  const std::string otherKey = newKey();
  // A wrong key is recognised by its ident, so two keys that shared one would make the "other key"
  // case meaningless.
  ASSERT_NE(kscKeyIdFromText(fileKey.c_str()), kscKeyIdFromText(otherKey.c_str()));
  const struct {
    const char* what;
    bool enciphered;   // the file
    const char* key;   // given with -sdisk; null: none
    int status;
    const char* logged;
  } kCases[] = {
      {"enciphered, no key", true, nullptr, 10, "Key not specified"},
      {"enciphered, other key", true, otherKey.c_str(), 10, "Key ident mismatch"},
      {"enciphered, its key", true, fileKey.c_str(), 40, nullptr},
      {"plain, a key", false, otherKey.c_str(), 41, "is not encrypted"},
      {"plain, no key", false, nullptr, 40, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    freshDatabase(c.enciphered ? fileKey : "");
    // A served start gives 40, or 41 when a key was passed but the record ended with neither key
    // text nor enciphered disk. A key given for a plain file is therefore dropped and does not
    // stop the start.
    qvtest::ChildResult child = start(c.key, 0, [&] {
      // 41: the key was dropped and the record reads the file as plain.
      return 40 + (c.key && !server_->keyText && !server_->encipheredDisk);
    });
    EXPECT_TRUE(child.exitedWith(c.status)) << child.out << child.err;
    if (c.logged) { EXPECT_TRUE(says(child, c.logged)) << child.out; }
  }
  // The texts in full.
  freshDatabase(fileKey);
  qvtest::ChildResult child = start();
  EXPECT_TRUE(says(child, "The database " + path() + " is encrypted, you must specify the key")) << child.out;
  // The refused start above is followed by another on the same file, with no fresh copy in
  // between.
  child = start(otherKey.c_str());
  EXPECT_TRUE(says(child, "Key ident mismatch for : " + path())) << child.out;
  freshDatabase();
  child = start(otherKey.c_str());
  EXPECT_TRUE(says(child, "The database " + path() + " is not encrypted")) << child.out;
}

// Each case overwrites the column by which a built-in row is found, in all rows of the table, so
// that the search meets no match.
TEST_F(Verify, MissingBuiltInRows) {
  const struct {
    const char* what;
    QVBaseTableSlot slot;
    uint32_t column;
    const char* value;  // written over that column of every row
    const char* logged;
  } kCases[] = {
      {"catalog", QVBT_CATALOGS, 1, "OTHER", "No default catalog name found in CATALOGS"},
      {"schemas", QVBT_SCHEMATA, 3, "OTHER", "DEFINITION_SCHEMA not found"},
      {"character set", QVBT_CHARACTER_SETS, 3, "OTHER", "Problems with the CHARACTER_SETS table"},
      {"users", QVBT_USERS, 1, "OTHER", "Problems with the USERS table"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    freshDatabase();
    // tableId() is an argument, so its start runs on the undamaged database before setColumn()
    // opens the file.
    setColumn(tableId(c.slot), c.column, c.value, uint32_t(strlen(c.value)));
    qvtest::ChildResult child = start();
    // Missing users are logged and the verification goes on.
    EXPECT_TRUE(child.exitedWith(c.slot == QVBT_USERS ? 11 : 10)) << child.out << child.err;
    EXPECT_TRUE(says(child, c.logged)) << child.out;
  }
}

// USERS from before users had a fifth column gets it, and is served.
TEST_F(Verify, UsersOfFourColumnsGetTheFifth) {
  ASSERT_TRUE(makeDatabase());
  // The id is taken while the table still has its five columns; a start after the trim would
  // already add the fifth.
  const int32_t users = tableId(QVBT_USERS);
  trimTable(users, 4);
  qvtest::ChildResult child = start();
  ASSERT_TRUE(child.exitedWith(11)) << child.out << child.err;
  EXPECT_FALSE(says(child, "Problems with the USERS table")) << child.out;
  change([&](QVTTransaction* t) {
    QVTTableHandle* h = qvtOpenTable(t, uint32_t(users), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qvtLayoutColumnCount(h->layout), 5u);
  });
  ASSERT_TRUE(reopen());
  // The system user is still found in the table after the upgrade.
  EXPECT_EQ(server_->systemUserKey, 1);
}

// A database made before USERS and TRIGGER_OBJECT_USAGE had a fifth column:
// both tables of four columns, and ROOT_COLUMNS without the rows of the
// fifth, so that the catalogue counts four.
struct FifthColumn {
  // One fifth column and its expected description: name, type and width are columns 3, 4 and 5 of
  // its ROOT_COLUMNS row.
  QVBaseTableSlot slot;
  const char* name;
  int32_t type, width;
};
// ids_ and the texts of contents() follow this order, so index 1 means TRIGGER_OBJECT_USAGE in all
// three.
constexpr FifthColumn kFifthColumns[] = {{QVBT_USERS, "USER_GROUP_PK", 0, 4},
                                         {QVBT_TRIGGER_OBJECT_USAGE, "USER_TYPE", 10, 32}};

class FourColumnTables : public Verify {
 protected:
  // The order matters: the ids and the expected contents are taken while the tables are whole, and
  // only then are the columns and their descriptions removed. No start may come between the
  // removal and the test, or it would do the upgrade early.
  void SetUp() override {
    ASSERT_TRUE(makeDatabase());
    for (const FifthColumn& c : kFifthColumns) ids_.push_back(tableId(c.slot));
    rootColumns_ = tableId(QVBT_ROOT_COLUMNS);
    change([&](QVTTransaction* t) {
      // A trigger's use, as an older server wrote it.
      QVTTableHandle* uses = qvtOpenTable(t, uint32_t(ids_[1]), 1);
      ASSERT_NE(uses, nullptr);
      // The fifth column is left unset, so the row reads (1, 7, TABLE, 9, NULL) here and must read
      // the same after the column has been dropped and added again.
      QVTRow* row = qvtInsertRow(uses);
      ASSERT_NE(row, nullptr);
      uint8_t number[4];
      store_be32(number, 1);
      EXPECT_TRUE(qvtSetColumnValue(row, 0, number, 4));
      store_be32(number, 7);
      EXPECT_TRUE(qvtSetColumnValue(row, 1, number, 4));
      EXPECT_TRUE(qvtSetColumnValue(row, 2, "TABLE", 5));
      store_be32(number, 9);
      EXPECT_TRUE(qvtSetColumnValue(row, 3, number, 4));
      qvtReleaseRow(row);
    });
    // Taken with five columns, this is the state an upgraded database has to return to.
    before_ = contents();
    for (int32_t id : ids_) trimTable(id, 4);
    change([&](QVTTransaction* t) {
      QVTTableHandle* h = qvtOpenTable(t, uint32_t(rootColumns_), 1);
      ASSERT_NE(h, nullptr);
      QVTScan scan{};
      for (QVTRow* row = qvtFirstRow(&scan, h); row; row = qvtNextRow(&scan)) {
        // Column 1 of ROOT_COLUMNS counts from 1, so 5 is the column with index 4 in the table's
        // layout. Column 2 is the id of the table described; rows of other tables stay.
        if (qvcatIntColumn(row, 1) == 5 && std::count(ids_.begin(), ids_.end(), qvcatIntColumn(row, 2)))
          EXPECT_TRUE(qvtMarkRowDeleted(row));
        qvtReleaseRow(row);
      }
    });
  }
  // Each table's column count and rows, and the ROOT_COLUMNS rows of its
  // fifth column, as text.
  std::vector<std::string> contents() {
    // An example for the trigger table: "5 columns: (1, 7, TABLE, 9, NULL) [USER_TYPE 10 32]". Any
    // difference in columns, rows or descriptions shows in a comparison of the texts, and a
    // description entered twice would give a second bracket.
    std::vector<std::string> all;
    change([&](QVTTransaction* t) {
      for (int32_t id : ids_) {
        QVTTableHandle* h = qvtOpenTable(t, uint32_t(id), 0);
        ASSERT_NE(h, nullptr);
        std::string text = std::to_string(qvtLayoutColumnCount(h->layout)) + " columns:";
        QVTScan scan{};
        for (QVTRow* row = qvtFirstRow(&scan, h); row; row = qvtNextRow(&scan)) {
          text += " (" + std::to_string(qvcatIntColumn(row, 0));
          // The count comes from the present layout, so a trimmed table gives four values a row.
          for (uint32_t c = 1; c < qvtLayoutColumnCount(h->layout); c++) {
            // Types 0 and 2 are read as integers, and the others as their bytes.
            const bool number = qvtLayoutColumnType(h->layout, c) == 0 || qvtLayoutColumnType(h->layout, c) == 2;
            text += ", " + (number ? std::to_string(qvcatIntColumn(row, c)) : textOf(row, c));
          }
          text += ")";
          qvtReleaseRow(row);
        }
        QVTTableHandle* r = qvtOpenTable(t, uint32_t(rootColumns_), 0);
        ASSERT_NE(r, nullptr);
        // The scan is used again for ROOT_COLUMNS, once the loop above has run to its end.
        for (QVTRow* row = qvtFirstRow(&scan, r); row; row = qvtNextRow(&scan)) {
          if (qvcatIntColumn(row, 2) == id && qvcatIntColumn(row, 1) == 5)
            text += " [" + textOf(row, 3) + " " + std::to_string(qvcatIntColumn(row, 4)) + " " +
                    std::to_string(qvcatIntColumn(row, 5)) + "]";
          qvtReleaseRow(row);
        }
        // One text per table, at the index the table has in ids_.
        all.push_back(text);
      }
    });
    return all;
  }

  std::vector<int32_t> ids_;
  int32_t rootColumns_ = -1;
  std::vector<std::string> before_;
};

// The start gives each its fifth column, NULL in the rows it held, and the
// ROOT_COLUMNS row of a new database; a second start changes nothing.
TEST_F(FourColumnTables, GetTheFifthWithItsDescription) {
  // before_ is indexed below by the places in kFifthColumns, so its length is checked first.
  ASSERT_EQ(before_.size(), std::size(kFifthColumns));
  std::vector<std::string> trimmed = contents();
  // The first ten characters are the column count. They show that the tables really were cut;
  // otherwise the rounds below could pass without an upgrade.
  for (size_t i = 0; i < trimmed.size(); i++) EXPECT_EQ(trimmed[i].substr(0, 10), "4 columns:") << trimmed[i];
  // Round 0 does the upgrade. Round 1 starts on its result and must add neither a column nor a
  // second description.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    qvtest::ChildResult child = start();
    ASSERT_TRUE(child.exitedWith(11)) << child.out << child.err;
    EXPECT_FALSE(says(child, "fifth column")) << child.out;
    EXPECT_EQ(contents(), before_);
  }
  EXPECT_NE(before_[1].find("(1, 7, TABLE, 9, NULL)"), std::string::npos) << before_[1];
  for (size_t i = 0; i < std::size(kFifthColumns); i++) {
    const FifthColumn& c = kFifthColumns[i];
    // Compared with the constants as well, because before_ is itself only what a new database
    // gave.
    EXPECT_NE(before_[i].find(std::string(" [") + c.name + " " + std::to_string(c.type) + " " +
                              std::to_string(c.width) + "]"),
              std::string::npos)
        << before_[i];
  }
}

// A table grown by an older start keeps its column and gets only the
// missing ROOT_COLUMNS row.
TEST_F(FourColumnTables, AFifthColumnWithoutItsRowGetsTheRow) {
  for (size_t i = 0; i < std::size(kFifthColumns); i++) {
    const FifthColumn& c = kFifthColumns[i];
    // A record is needed for qvsrvColumnStorageKind(), and change() releases it, so each pass
    // makes a new one and works out the storage before calling change().
    newRecord();
    uint32_t varying = 0, storage = 0;
    qvsrvColumnStorageKind(server_, uint32_t(c.type), uint32_t(c.width), &varying, &storage);
    change([&](QVTTransaction* t) {
      QVTTableHandle* h = qvtOpenTable(t, uint32_t(ids_[i]), 1);
      ASSERT_NE(h, nullptr);
      // qvtAddColumn() returns the index of the new column, which is 4 after the indexes 0 to 3.
      EXPECT_EQ(qvtAddColumn(h, uint32_t(c.width), varying, storage, uint32_t(c.type), nullptr, 0), 4);
    });
  }
  qvtest::ChildResult child = start();
  ASSERT_TRUE(child.exitedWith(11)) << child.out << child.err;
  // Equal texts also mean that no sixth column was added to a table that already had its fifth.
  EXPECT_EQ(contents(), before_);
}

// Once upgraded, a routine that another one calls is kept by RESTRICT.
TEST_F(FourColumnTables, ARoutineInUseThenAnswers275) {
  qvtest::ChildResult child = start();
  ASSERT_TRUE(child.exitedWith(11)) << child.out << child.err;
  // The child did the upgrade; this process now opens the result itself to run SQL on it.
  ASSERT_TRUE(reopen());
  qvacInstallServices();
  QVAgentConnection* connection = qvacNewInternalConnection(server_, 0);
  ASSERT_NE(connection, nullptr);
  int32_t error = 0;
  QVSession* session = qvsesCreateSystemSession(server_, connection, "UPGRADED", &error);
  ASSERT_NE(session, nullptr) << error;
  // The result is 1 when the whole text ran and 0 when a statement failed; the messages are then
  // read from the session.
  const auto run = [&](const std::string& text) {
    return qvsesDirectSQL(session, text.data(), uint32_t(text.size()), 0);
  };
  // put calls inc, and this use is what the RESTRICT drop below has to find.
  EXPECT_EQ(run("CREATE TABLE u (a INT); CREATE FUNCTION inc (:x INT) RETURNS INT BEGIN RETURN :x + 1; END;"
                "CREATE PROCEDURE put (:x INT) BEGIN INSERT INTO u VALUES (inc(:x)); END; COMMIT;"),
            1)
      << qvsesGetErrorMessages(session);
  EXPECT_EQ(run("DROP FUNCTION inc RESTRICT;"), 0);
  EXPECT_NE(qvsesGetErrorMessages(session).find("(275, "), std::string::npos) << qvsesGetErrorMessages(session);
  // The rollback ends what the failed drop left open. put goes first: with its caller gone, inc is
  // no longer in use and the same RESTRICT drop succeeds.
  EXPECT_EQ(run("ROLLBACK; DROP PROCEDURE put RESTRICT; DROP FUNCTION inc RESTRICT; COMMIT;"), 1)
      << qvsesGetErrorMessages(session);
  // The session was created on the connection, so it is destroyed before it.
  qvsesDestroySession(session);
  qvacDestroyAgentConnection(connection, 0);
}

// The major version is the first number in the text, up to a dot or the end: "Server 12" gives 12.
// A version 0, as in "X 0.9", stays distinct from -1, which stands for a text without a number, an
// empty one or null.
TEST_F(Verify, VersionMajor) {
  const struct {
    const char* text;
    int32_t major;
  } kCases[] = {{"Quernvale Server - 4.1.15", 4}, {"Quernvale Server - 1.2", 1}, {"X 0.9", 0},
                {"no number", -1},                {"", -1},                     {"Server 12", 12}};
  for (const auto& c : kCases) EXPECT_EQ(qvsrvVersionMajor(c.text), c.major) << c.text;
  EXPECT_EQ(qvsrvVersionMajor(nullptr), -1);
}

}  // namespace
