// The resolved-table cache: a committed definition is served from it, a
// changed one is read again, and a transaction that changed the catalogue
// itself is never served nor cached.
#include <gtest/gtest.h>

#include <thread>

#include "QVResolvedTables.h"
#include "QVTDatabase.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QueryFixture.h"

namespace qvquerytest {
namespace {

using Errors = std::vector<int>;

// Gives each test a session that has not changed the catalogue and a map that is empty. The
// fixture's tables are written in the session's first transaction, which the cache would not
// serve, so the tests start in a later one.
class ResolvedTablesTest : public QueryTest {
 protected:
  // The order matters: the view is written while the fixture's transaction is still open, next()
  // commits it together with the tables, and the flush comes last to drop whatever earlier work
  // left in the map.
  ResolvedTablesTest() {
    view("VR", {{"A", QVTypeInteger}}, "SELECT A FROM R");
    next();
    qviswFlushResolvedTables();
  }
  // The map is not part of the fixture, so it is emptied for the tests that follow.
  ~ResolvedTablesTest() override { qviswFlushResolvedTables(); }

  // Commits the session's transaction and begins its next one.
  void next() {
    EXPECT_EQ(qvtCommitTransaction(transaction_), 0u);
    begin();
  }
  // The session's transaction is held in three places, the fixture, the context and gTransaction,
  // which must change together or some lookup would use one that has ended. The previous
  // transaction is not ended here; callers do that first.
  void begin() {
    transaction_ =
        qvtBeginTransaction(database_, isolation_, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
    context_.transaction = transaction_;
    qvchecktest::gTransaction = transaction_;
  }
  // Renames R's first column in a transaction of its own, committed or
  // rolled back.
  void renameFirstColumnOfR(const char* name, bool commit = true) {
    // The column is found by its position, 1, because its name changes from call to call. The
    // search reads through the session's transaction and so has to come before the commit below.
    int32_t key = QVCAT_NONE;
    QVTRowSet* rows = qvcatRowsByIntKey(&context_, qvcatTableId(&context_, QVBT_COLUMNS), r_, 0);
    for (bool more = rows && qvtrsFirst(rows); more; more = qvtrsNext(rows))
      if (qvcatIntColumn(qvtrsCurrent(rows), 1) == 1) key = qvcatIntColumn(qvtrsCurrent(rows), 0);
    if (rows) qvtrsRelease(rows);
    // The session's transaction ends first, so that none of its locks stand in the way of the
    // update.
    EXPECT_EQ(qvtCommitTransaction(transaction_), 0u);
    QVTTransaction* other =
        qvtBeginTransaction(database_, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
    // context_ still holds the transaction that has just ended, so the row is reached through a
    // handle of the other one.
    QVTTableHandle* columns = qvtOpenTable(other, uint32_t(qvcatTableId(&context_, QVBT_COLUMNS)), 1);
    QVTRow* row = columns ? qvtFetchRow(columns, uint32_t(key)) : nullptr;
    ASSERT_NE(row, nullptr);
    qvtBeginRowUpdate(row);
    // Column 3 of the columns table is the name, as in the fixture's table(). The length leaves
    // out the terminating null.
    qvtSetColumnValue(row, 3, name, uint32_t(strlen(name)));
    qvtEndRowUpdate(row);
    qvtReleaseRow(row);
    // A rollback keeps the old name, but it too ends a transaction that had written to the
    // catalogue, and the tests need both endings.
    if (commit)
      EXPECT_EQ(qvtCommitTransaction(other), 0u);
    else
      qvtRollbackTransaction(other);
    begin();
  }
  // The level begin() gives to the next transaction; a new value does not touch the one already
  // running.
  uint32_t isolation_ = 3;
};

// The hit count only has meaning as a difference, so each step compares it with a value taken
// shortly before: no rise means that the definition was read from the catalogue, a rise of one
// that the cache served it.
TEST_F(ResolvedTablesTest, ServedUntilTheDefinitionChanges) {
  // The first use opens the catalogue tables it reads: the entry it leaves
  // is stamped before they were open, and the next use reads them again.
  check("SELECT A, N FROM R");
  IL2Atom* first = queryOf(check("SELECT A, N FROM R"));
  EXPECT_EQ(errors(), Errors{});
  EXPECT_EQ(qviswResolvedTableCount(), 1u);
  const uint64_t hits = qviswResolvedTableHits();
  IL2Atom* again = queryOf(check("SELECT A, N FROM R"));
  EXPECT_EQ(errors(), Errors{});
  EXPECT_EQ(qviswResolvedTableHits(), hits + 1);
  // The same columns, typed alike, as new nodes.
  IL2Atom* a = il2ListItem(columnsOf(first), 1);
  IL2Atom* b = il2ListItem(columnsOf(again), 1);
  EXPECT_NE(a, b);
  // Item 1 is N, a NUMERIC(10,2): the scale of 2 must come back from the cache along with the type
  // code, and the key must still be that of the same catalogue column.
  EXPECT_EQ(il2TypeCode(il2Slot(b, IL2ColumnSlotType)), QVTypeNumeric);
  EXPECT_EQ(il2SlotInt(il2Slot(b, IL2ColumnSlotType), IL2TypeSlotScale), 2);
  EXPECT_EQ(il2SlotInt(b, IL2ColumnSlotKey), il2SlotInt(a, IL2ColumnSlotKey));

  renameFirstColumnOfR("AA");
  const uint64_t served = qviswResolvedTableHits();
  check("SELECT A FROM R");
  EXPECT_EQ(errors(), Errors{QVERR_UNKNOWN_COLUMN}) << "the old name is gone";
  check("SELECT AA FROM R");
  EXPECT_EQ(errors(), Errors{});
  // Two checks have run since the rename and neither was a hit. The first opened the catalogue
  // tables for the new transaction, so the entry it left does not serve the second; the third is
  // the first to be served.
  EXPECT_EQ(qviswResolvedTableHits(), served) << "read again in the new transaction";
  check("SELECT AA FROM R");
  EXPECT_EQ(errors(), Errors{});
  EXPECT_EQ(qviswResolvedTableHits(), served + 1) << "then served";
}

TEST_F(ResolvedTablesTest, ViewsKeepTheirStoredQuery) {
  check("SELECT A FROM VR");
  const uint64_t hits = qviswResolvedTableHits();
  // Two rounds are needed: the first may still read VR and R again, and the second is then served
  // both, which gives the two hits asked for below. More hits are accepted.
  for (int i = 0; i < 2; i++) {
    // The view's descriptor is the first item in the list of tables that the name in FROM was
    // resolved to.
    IL2Atom* view = il2ListItem(il2Slot(primaryOf(queryOf(check("SELECT A FROM VR")), 0), IL2TableNameSlotTables), 0);
    EXPECT_EQ(errors(), Errors{});
    ASSERT_EQ(il2Kind(view), IL2KindViewTable);
    EXPECT_NE(il2Slot(view, IL2ViewTableSlotQuery), nullptr) << "checked again at each use";
  }
  // The statement names VR only; R gets its entry because checking the view's stored query
  // resolves it.
  EXPECT_EQ(qviswResolvedTableCount(), 2u) << "VR and R";
  EXPECT_GE(qviswResolvedTableHits(), hits + 2) << "both served";
}

// At READ COMMITTED an entry serves later transactions until a change to
// the catalogue ends: committed, it is read again; rolled back, it is read
// again once and shows the same definition.
TEST_F(ResolvedTablesTest, ReadCommittedEntriesServeLaterTransactions) {
  // Only begin() reads isolation_, so next() must follow before the level applies.
  isolation_ = 1;
  next();
  check("SELECT A, N FROM R");
  EXPECT_EQ(errors(), Errors{});
  const uint64_t hits = qviswResolvedTableHits();
  // Each round uses R once in a transaction of its own, so a rise of three means that no round
  // went back to the catalogue.
  for (int i = 0; i < 3; i++) {
    next();
    check("SELECT A, N FROM R");
    EXPECT_EQ(errors(), Errors{});
  }
  EXPECT_EQ(qviswResolvedTableHits(), hits + 3) << "each new transaction served";

  const struct {
    const char* name;
    bool commit;
    const char* seen;
    // A name that must be unknown once the change has ended: the old one after a commit, the new
    // one after a rollback.
    const char* gone;
  } changes[] = {{"AA", true, "AA", "A"}, {"AB", false, "AA", "AB"}, {"A", true, "A", "AA"}};
  // Each case starts from the name the last one left, so their order matters: A becomes AA, the
  // rolled back AB leaves AA in place, and the last turns AA into A again.
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    renameFirstColumnOfR(change.name, change.commit);
    const uint64_t served = qviswResolvedTableHits();
    check((std::string("SELECT ") + change.gone + " FROM R").c_str());
    EXPECT_EQ(errors(), Errors{QVERR_UNKNOWN_COLUMN});
    EXPECT_EQ(qviswResolvedTableHits(), served) << "read again after the change ended";
    // The statement refused above has still left an entry for R, and the next transaction is
    // served from it: an error in the select list does not keep the table's definition out of the
    // cache.
    next();
    check((std::string("SELECT ") + change.seen + " FROM R").c_str());
    EXPECT_EQ(errors(), Errors{});
    EXPECT_EQ(qviswResolvedTableHits(), served + 1) << "then served";
  }
}

// The database's catalogue counter rises at the end of a transaction that
// changed a table named as a catalogue table, committed or not, and for no
// other.
TEST_F(ResolvedTablesTest, TheCatalogueCounterRisesForCatalogueChangesOnly) {
  // The session's transaction is ended here and a new one begun at the end, so that it holds
  // nothing while the transactions below are counted.
  EXPECT_EQ(qvtCommitTransaction(transaction_), 0u);
  const uint32_t columns = uint32_t(qvcatTableId(&context_, QVBT_COLUMNS));
  const uint32_t data = uint32_t(qvcatTableId(&context_, QVBT_VIEWS));  // not named as one here
  qvtdbNoteCatalogueTable(database_, columns);
  const struct {
    uint32_t table;
    bool commit;
    uint64_t rise;
  } cases[] = {{columns, true, 1}, {columns, false, 1}, {data, true, 0}, {data, false, 0}};
  for (const auto& c : cases) {
    const uint64_t before = qvtdbCatalogueChanges(database_);
    QVTTransaction* t = qvtBeginTransaction(database_, 1, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
    QVTTableHandle* handle = qvtOpenTable(t, c.table, 1);
    ASSERT_NE(handle, nullptr);
    QVTScan scan{};
    // Any row will do. The views table has one because the constructor made VR; without it the
    // assertion below would fail.
    QVTRow* row = qvtFirstRow(&scan, handle);
    ASSERT_NE(row, nullptr);
    uint32_t length = 0;
    const void* value = qvtGetColumnValue(row, 1, &length);
    // The bytes are copied before the update starts and then written back unchanged: the counter
    // goes by the update, not by a difference in the data.
    const std::string same(static_cast<const char*>(value), length);
    qvtBeginRowUpdate(row);
    qvtSetColumnValue(row, 1, same.data(), length);
    qvtEndRowUpdate(row);
    qvtReleaseRow(row);
    if (c.commit)
      EXPECT_EQ(qvtCommitTransaction(t), 0u);
    else
      qvtRollbackTransaction(t);
    EXPECT_EQ(qvtdbCatalogueChanges(database_), before + c.rise) << c.table << (c.commit ? " committed" : " rolled back");
  }
  EXPECT_FALSE(qvtdbIsCatalogueTable(database_, data));
  EXPECT_FALSE(qvtdbIsCatalogueTable(database_, kCatalogueIdBound + 1));
  // Ids past the bound are not told apart: noting one makes the others count too. A needless rise
  // only costs another read of a definition, while a missed one could let an old definition be
  // served.
  qvtdbNoteCatalogueTable(database_, kCatalogueIdBound + 7);
  EXPECT_TRUE(qvtdbIsCatalogueTable(database_, kCatalogueIdBound + 1)) << "past the bound every table counts";
  begin();
}

// The session creates NEWT and does not commit, so its own transaction has changed the catalogue.
// Even R, which it left alone, gets no entry: the rule goes by transaction, not by table.
TEST_F(ResolvedTablesTest, NothingForATransactionThatChangedTheCatalogue) {
  table("NEWT", {{"X", QVTypeInteger}});
  check("SELECT X FROM NEWT");
  EXPECT_EQ(errors(), Errors{});
  check("SELECT A FROM R");
  EXPECT_EQ(qviswResolvedTableCount(), 0u);
}

}  // namespace
}  // namespace qvquerytest

namespace qvquerytest {
namespace {

// Sessions on several threads fill and read the one map.
TEST(ResolvedTablesThreads, ConcurrentFillAndServe) {
  qviswFlushResolvedTables();
  // Each thread has its own context and zone, so the map is what they share. The stamp is made by
  // hand and is equal in all of them, which lets an entry kept by one thread be served to another.
  auto worker = [](int seed, int* served) {
    QVExecuteContext context{};
    context.il2Zone = il2AllocZone(0);
    QVCatalogueStamp stamp;
    stamp.valid = true;
    stamp.transaction = 7;
    IL2Atom* columns = il2MakeList(&context, 2);
    for (int i = 0; i < 2; i++)
      il2SetListItem(columns, i,
                     il2MakeColumnDescr(&context, IL2KindTableColumnDescr,
                                        qviswNumericType(&context, QVTypeInteger, 31, 0), 100 + i, i + 1,
                                        il2MakeStringFromText(&context, i ? "B" : "A"), 1, nullptr));
    for (int round = 0; round < 200; round++) {
      // The keys run from 0 to 15, and seed makes each thread start at another one. In 200 rounds
      // a thread meets every key at least 12 times, hence the 16 entries at the end.
      const int32_t key = (round + seed) % 16;
      IL2Atom* list = nullptr;
      std::vector<IL2Atom*> usages;
      int32_t viewRow = 0;
      std::vector<uint8_t> tree;
      if (qviswCachedTable(&context, key, stamp, 2, &list, &usages, &viewRow, &tree)) {
        (*served)++;
        // The entry may have been kept by another thread, so reading its second column shows that
        // it arrived complete.
        EXPECT_STREQ(il2SlotStringText(il2ListItem(list, 1), IL2ColumnSlotName), "B");
      } else {
        // Two threads may miss the same key at once and both fill it; the key still has one entry.
        qviswCacheTable(&context, key, stamp, columns, usages, QVCAT_NONE, tree);
      }
    }
    qvaRelease(context.referencedObjects);
    // The columns given to the map were built in this zone, while other threads may be served
    // later, so entries must not depend on it.
    il2ReleaseZone(context.il2Zone, nullptr);
  };
  // Each thread counts in its own element, and the sum is read after the joins, so no lock is
  // needed.
  int served[4] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) threads.emplace_back(worker, t, &served[t]);
  for (std::thread& thread : threads) thread.join();
  EXPECT_GT(served[0] + served[1] + served[2] + served[3], 0);
  EXPECT_EQ(qviswResolvedTableCount(), 16u);
  qviswFlushResolvedTables();
}

}  // namespace
}  // namespace qvquerytest

namespace qvquerytest {
namespace {

// A database closed and another made at the same address: the new one's
// transaction numbers and change counters start over, so an entry of the
// old one would match its stamps. It must not be served.
TEST(ResolvedTablesDatabases, ANewDatabaseAtAnOldAddressIsNotServed) {
  qviswFlushResolvedTables();
  qvtest::TempDir dir;
  // One stamp serves for the old and the new database alike, as if the counters had started over,
  // so only the database can tell their entries apart.
  QVCatalogueStamp stamp;
  stamp.valid = true;
  stamp.transaction = 1;
  // Only compared, never read through: the database it points to is released at the end of the
  // first round.
  const void* firstAddress = nullptr;
  bool reused = false;
  // The address cannot be chosen, so databases are made and released in turn until one lands where
  // the first one was.
  for (int attempt = 0; attempt < 8 && !reused; attempt++) {
    char* message = nullptr;
    QVTDatabase* database =
        qvtCreateDatabase(dir.file("db" + std::to_string(attempt) + ".qv").c_str(), nullptr, 0, &message);
    ASSERT_NE(database, nullptr) << (message ? message : "");
    ksZoneFree(nullptr, message);
    QVExecuteContext context{};
    context.database = database;
    context.il2Zone = il2AllocZone(0);
    IL2Atom* list = nullptr;
    std::vector<IL2Atom*> usages;
    int32_t viewRow = 0;
    std::vector<uint8_t> tree;
    if (attempt == 0) {
      firstAddress = database;
      IL2Atom* columns = il2MakeList(&context, 1);
      il2SetListItem(columns, 0,
                     il2MakeColumnDescr(&context, IL2KindTableColumnDescr,
                                        qviswNumericType(&context, QVTypeInteger, 31, 0), 100, 1,
                                        il2MakeStringFromText(&context, "OLD"), 1, nullptr));
      qviswCacheTable(&context, 5, stamp, columns, usages, QVCAT_NONE, tree);
      // This hit shows that key, stamp and column count fit the entry, so a later refusal is due
      // to the change of database.
      EXPECT_TRUE(qviswCachedTable(&context, 5, stamp, 1, &list, &usages, &viewRow, &tree)) << "served to its own";
    } else if (database == firstAddress) {
      reused = true;
      EXPECT_FALSE(qviswCachedTable(&context, 5, stamp, 1, &list, &usages, &viewRow, &tree))
          << "an entry of the closed database was served to the new one";
    }
    qvaRelease(context.referencedObjects);
    il2ReleaseZone(context.il2Zone, nullptr);
    // Released after the context that points to it. The freed memory is what a later database can
    // be placed in.
    qvtReleaseDatabase(database);
  }
  qviswFlushResolvedTables();
  // Without a reused address the case was not tested, so the test counts as skipped and not as
  // passed.
  if (!reused) GTEST_SKIP() << "no new database took the old one's address in 8 tries";
}

}  // namespace
}  // namespace qvquerytest
