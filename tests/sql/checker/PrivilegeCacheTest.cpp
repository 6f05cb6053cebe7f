/*
 * Tests the privilege cache against a catalogue held in memory. The fixture installs a reader and
 * two services as plain functions; a question the cache cannot answer goes to the reader, which
 * builds an entry from the fake rows and counts the read. The tests tell a kept answer from a
 * fresh one by those counts, by the number of entries and by the notes of fetches. A changed row
 * shows only after a flush, so the order of change, flush and question matters throughout. Some
 * tests swap in a reader that blocks or flushes in mid-read to force a particular interleaving.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "QVExecuteContext.h"
#include "QVPrivilegeCache.h"

namespace {

// The key the service gives out for PUBLIC. The other grantees in these tests use different
// numbers, so reads and entries for PUBLIC can be counted apart.
constexpr int32_t kPublic = 1;

// What the catalogue holds, per (grantee, table): column count, table bits,
// column bits; a pair absent here has no rows (an entry with nothing held).
struct Rows {
  // May be -1, for a table that has no catalogue row and so no columns.
  int32_t columns;
  uint8_t tableBits;
  std::vector<uint8_t> columnBits;
};

// Stands for the catalogue behind the cache. The reader and the note service run on whichever
// thread asks, so both take the mutex; a test that changes rows while other threads ask has to
// take it too.
struct FakeCatalogue {
  std::mutex mutex;
  std::map<std::pair<int32_t, int32_t>, Rows> rows;
  // The column count given to a pair without rows of its own.
  int32_t columnsOfTable = 3;
  bool unreadable = false;
  std::map<std::pair<int32_t, int32_t>, int> reads;
  std::vector<std::pair<int32_t, int32_t>> notes;
};
// The reader and the services are plain functions without access to the fixture, so they reach the
// current test's catalogue through this pointer. It is valid from SetUp to TearDown.
FakeCatalogue* gCatalogue = nullptr;

// Counts the read before it looks at unreadable, so failed attempts show up in the counts as well.
// A pair without rows gives an entry with nothing held, which is a valid answer, while null means
// the catalogue could not be read.
QVPrivilegeEntry* readFake(QVExecuteContext*, int32_t grantee, int32_t table) {
  std::lock_guard<std::mutex> lock(gCatalogue->mutex);
  gCatalogue->reads[{grantee, table}]++;
  if (gCatalogue->unreadable) return nullptr;
  auto found = gCatalogue->rows.find({grantee, table});
  int32_t columns = found == gCatalogue->rows.end() ? gCatalogue->columnsOfTable : found->second.columns;
  QVPrivilegeEntry* entry = qvpchkNewEntry(columns);
  if (found != gCatalogue->rows.end()) {
    entry->tableBits = found->second.tableBits;
    // The cast keeps the comparison signed. With a column count of -1 the loop then ends at once,
    // whereas an unsigned comparison would turn -1 into a huge limit. Columns beyond the listed
    // bits are left as the new entry has them.
    for (size_t c = 0; c < found->second.columnBits.size() && static_cast<int32_t>(c) < columns; c++)
      qvpchkColumnBits(entry)[c] = found->second.columnBits[c];
  }
  return entry;
}

int32_t publicKey(void*) { return kPublic; }
// Takes the same mutex as readFake. That works because readFake has let go of it by the time it
// returns, and a std::mutex must not be locked twice by one thread.
void noteFetch(void*, int32_t grantee, int32_t table) {
  std::lock_guard<std::mutex> lock(gCatalogue->mutex);
  gCatalogue->notes.emplace_back(grantee, table);
}

class PrivilegeCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gCatalogue = &catalogue;
    QVPrivilegeServices services{};
    services.qvsrvPublicUserKey = publicKey;
    services.qvacNotePrivilegeFetch = noteFetch;
    qvpchkSetServices(&services);
    qvpchkSetReader(readFake);
    context.connection = &context;  // any non-null connection takes notes
    qvpchkInitialize(&context);
  }
  // The cache is released while the reader and services are still in place, and the pointer they
  // use is cleared last.
  void TearDown() override {
    qvpchkReleaseCache();
    qvpchkSetReader(nullptr);
    qvpchkSetServices(nullptr);
    gCatalogue = nullptr;
  }
  // A pair that was not read gives 0, as the map adds a zero count for it. No lock is taken, so
  // this is for moments when no other thread is asking.
  int reads(int32_t grantee, int32_t table) { return catalogue.reads[{grantee, table}]; }

  FakeCatalogue catalogue;
  QVExecuteContext context{};
};

// A privilege is held if either the grantee's own entry or PUBLIC's has the bit. Grantee 5 gets
// INSERT from its own rows and SELECT from PUBLIC's, and grantee 9, without rows, gets just what
// PUBLIC has. The odd keys and column numbers must give an answer without touching memory outside
// the arrays.
TEST_F(PrivilegeCacheTest, GranteeOrPublicHoldsTheBit) {
  catalogue.rows[{kPublic, 7}] = {3, QVPCHK_SELECT, {QVPCHK_SELECT, 0, 0}};
  catalogue.rows[{5, 7}] = {3, QVPCHK_INSERT, {0, QVPCHK_UPDATE, 0}};
  struct Case {
    int32_t grantee;
    int32_t column;  // -1: the table test
    QVCachePrivilege bit;
    int held;
  } cases[] = {
      {9, -1, QVPCHK_SELECT, 1},   // no row of its own: PUBLIC's SELECT serves
      {9, -1, QVPCHK_INSERT, 0},
      {5, -1, QVPCHK_INSERT, 1},   // its own
      {5, -1, QVPCHK_SELECT, 1},   // PUBLIC's
      {5, -1, QVPCHK_DELETE, 0},
      {5, 1, QVPCHK_UPDATE, 1},
      {9, 1, QVPCHK_UPDATE, 0},
      {9, 0, QVPCHK_SELECT, 1},    // PUBLIC's column
      {5, 3, QVPCHK_SELECT, 0},    // past the column count
      {5, -1000, QVPCHK_SELECT, 0},
      {-4, -1, QVPCHK_SELECT, 1},  // a grantee without a slot still gets PUBLIC's
      {0x7FFFFFFF, -1, QVPCHK_INSERT, 0},
  };
  for (const Case& c : cases) {
    // A column of -1 picks the table question. The -1000 is kept out of that branch so that a
    // negative number reaches the column question.
    int held = c.column < 0 && c.column != -1000
                   ? qvpchkTableHasPrivilege(&context, c.grantee, 7, c.bit)
                   : qvpchkColumnHasPrivilege(&context, c.grantee, 7, c.column, c.bit);
    EXPECT_EQ(held, c.held) << "grantee " << c.grantee << " column " << c.column << " bit " << int(c.bit);
  }
  // Each pair was read once however often it was asked.
  EXPECT_EQ(reads(5, 7), 1);
  // Grantee 9 has no rows, so an entry that holds nothing is kept too and spares the next read.
  EXPECT_EQ(reads(9, 7), 1);
  EXPECT_EQ(reads(kPublic, 7), 1);
}

// With a column count of -1 the table bit still counts, but column 0 is already out of range.
TEST_F(PrivilegeCacheTest, TableWithoutCatalogueRowHoldsNoColumn) {
  catalogue.rows[{5, 7}] = {-1, QVPCHK_SELECT, {}};
  EXPECT_EQ(qvpchkTableHasPrivilege(&context, 5, 7, QVPCHK_SELECT), 1);
  EXPECT_EQ(qvpchkColumnHasPrivilege(&context, 5, 7, 0, QVPCHK_SELECT), 0);
}

// The first answer is a refusal, and it is cached like a grant. The new row stays unseen until the
// pair is flushed.
TEST_F(PrivilegeCacheTest, FlushOfThePairShowsTheNextGrant) {
  EXPECT_EQ(qvpchkTableHasPrivilege(&context, 5, 7, QVPCHK_SELECT), 0);
  catalogue.rows[{5, 7}] = {3, QVPCHK_SELECT, {}};
  EXPECT_EQ(qvpchkTableHasPrivilege(&context, 5, 7, QVPCHK_SELECT), 0) << "kept until flushed";
  qvpchkFlushCacheForUserAndTable(&context, 5, 7);
  EXPECT_EQ(qvpchkTableHasPrivilege(&context, 5, 7, QVPCHK_SELECT), 1);
}

// Table 7 has entries for 5, 6 and PUBLIC, so flushing it takes six down to three. Flushing 6 with
// table 8 leaves two, those of 5 and PUBLIC for table 8. Flushes of pairs and tables that have no
// entry must change nothing.
TEST_F(PrivilegeCacheTest, FlushesDropWhatTheyName) {
  for (int32_t grantee : {5, 6}) {
    for (int32_t table : {7, 8}) qvpchkTableHasPrivilege(&context, grantee, table, QVPCHK_SELECT);
  }
  size_t withPublic = qvpchkEntryCount();
  EXPECT_EQ(withPublic, 6u);  // four pairs and PUBLIC's two
  qvpchkFlushCacheForTable(&context, 7);
  EXPECT_EQ(qvpchkEntryCount(), 3u);
  qvpchkFlushCacheForUserAndTable(&context, 6, 8);
  EXPECT_EQ(qvpchkEntryCount(), 2u);
  qvpchkFlushCacheForUserAndTable(&context, 600, 8);  // beyond the vector
  qvpchkFlushCacheForTable(&context, 9000);           // beyond every array
  EXPECT_EQ(qvpchkEntryCount(), 2u);
  qvpchkFlushCache();
  EXPECT_EQ(qvpchkEntryCount(), 0u);
  EXPECT_EQ(qvpchkTableHasPrivilege(&context, 5, 8, QVPCHK_SELECT), 0);
  EXPECT_EQ(reads(5, 8), 2);
}

// A failed read refuses the privilege but leaves no entry, so the next question reads again. The
// single note at the end also shows that PUBLIC's entry is not fetched when the grantee's own has
// the bit.
TEST_F(PrivilegeCacheTest, UnreadableTablesAreAskedAgain) {
  catalogue.unreadable = true;
  catalogue.rows[{5, 7}] = {3, QVPCHK_SELECT, {}};
  EXPECT_EQ(qvpchkTableHasPrivilege(&context, 5, 7, QVPCHK_SELECT), 0);
  EXPECT_EQ(qvpchkEntryCount(), 0u);
  catalogue.unreadable = false;
  EXPECT_EQ(qvpchkTableHasPrivilege(&context, 5, 7, QVPCHK_SELECT), 1);
  EXPECT_EQ(reads(5, 7), 2);
  ASSERT_EQ(catalogue.notes.size(), 1u) << "only a stored entry is noted";
  EXPECT_EQ(catalogue.notes[0], std::make_pair(int32_t{5}, int32_t{7}));
}

// Eight threads ask for one pair. The reader holds all eight inside until a
// ninth thread has grown the grantee vector and the grantee's own array
// (moving both) far beyond the pair, so each must find its slot again after
// the read; the first store wins.
std::mutex gGate;
std::condition_variable gGateChanged;
// This count and gGrown are changed under gGate, and the waiting threads test them under it as
// well.
int gInside = 0;
bool gGrown = false;

// Holds back only the pair 5 and 7. The grower's own questions pass straight through; if they
// waited here, nobody would be left to open the gate.
QVPrivilegeEntry* readWithGate(QVExecuteContext* context, int32_t grantee, int32_t table) {
  if (grantee == 5 && table == 7) {
    std::unique_lock<std::mutex> lock(gGate);
    gInside++;
    gGateChanged.notify_all();
    // Waiting gives up the mutex, which lets the next asker in. The predicate covers early
    // wake-ups, and the time limit keeps a failed run from hanging. The lock ends with this block,
    // before the catalogue is read.
    gGateChanged.wait_for(lock, std::chrono::seconds(20), [] { return gGrown; });
  }
  return readFake(context, grantee, table);
}

TEST_F(PrivilegeCacheTest, ConcurrentFetchesOfOnePairStoreOneEntry) {
  constexpr int kThreads = 8;
  catalogue.rows[{5, 7}] = {3, QVPCHK_SELECT, {}};
  gInside = 0;
  gGrown = false;
  qvpchkSetReader(readWithGate);
  std::atomic<int> held{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < kThreads; i++)
    askers.emplace_back([&] { held += qvpchkTableHasPrivilege(&context, 5, 7, QVPCHK_SELECT); });
  std::thread grower([&] {
    {
      std::unique_lock<std::mutex> lock(gGate);
      gGateChanged.wait_for(lock, std::chrono::seconds(20), [] { return gInside == kThreads; });
    }
    // The grantees run 2, 9, 16 up to 394, skipping both 5 and PUBLIC's 1, and the tables below
    // run 8, 15 up to 393, skipping 7. The growth therefore does not touch the contested pair.
    for (int32_t grantee = 2; grantee < 400; grantee += 7) qvpchkTableHasPrivilege(&context, grantee, 3, QVPCHK_SELECT);
    for (int32_t table = 8; table < 400; table += 7) qvpchkTableHasPrivilege(&context, 5, table, QVPCHK_SELECT);
    std::lock_guard<std::mutex> lock(gGate);
    gGrown = true;
    gGateChanged.notify_all();
  });
  grower.join();
  // The notes and counts below are read without a lock, so the threads must have ended first.
  for (std::thread& t : askers) t.join();
  EXPECT_EQ(gInside, kThreads) << "every asker found the slot empty and read";
  EXPECT_EQ(held.load(), kThreads);
  EXPECT_EQ(reads(5, 7), kThreads);
  int notesOfPair = 0;
  for (auto& note : catalogue.notes) notesOfPair += note == std::make_pair(int32_t{5}, int32_t{7});
  // Eight reads but one note: the seven entries that came too late were not stored.
  EXPECT_EQ(notesOfPair, 1);
  // Clears what the grower left, PUBLIC's entries included, so that the final count speaks for the
  // contested pair alone.
  qvpchkFlushCacheForTable(&context, 3);
  for (int32_t table = 8; table < 400; table += 7) {
    qvpchkFlushCacheForUserAndTable(&context, 5, table);
    qvpchkFlushCacheForUserAndTable(&context, kPublic, table);
  }
  // The pair's one entry; PUBLIC's entry for table 7 was never needed.
  EXPECT_EQ(qvpchkEntryCount(), 1u);
}

// A missing name is replaced by its key, 17 for the column as CPK=17 and 42 for the table as
// TPK=42, each independently of the other. In the column form the fallback word is REFERENCES, so
// INSERT reads as that there.
TEST(PrivilegeRefusalText, NamesThePrivilegeAndTheObject) {
  struct Case {
    bool column;
    QVCachePrivilege privilege;
    const char* columnName;
    const char* tableName;
    const char* text;
  } cases[] = {
      {false, QVPCHK_SELECT, nullptr, "T", "SELECT ON T"},
      {false, QVPCHK_UPDATE, nullptr, "T", "UPDATE ON T"},
      {false, QVPCHK_REFERENCES, nullptr, "T", "REFERENCES ON T"},
      {false, QVPCHK_DELETE, nullptr, "T", "DELETE ON T"},
      {false, QVPCHK_INSERT, nullptr, "T", "DELETE ON T"},  // any other value reads DELETE
      {false, QVPCHK_SELECT, nullptr, nullptr, "SELECT ON TPK=42"},
      {true, QVPCHK_UPDATE, "C", "T", "UPDATE(C) ON T"},
      {true, QVPCHK_SELECT, "C", "T", "SELECT(C) ON T"},
      {true, QVPCHK_REFERENCES, "C", "T", "REFERENCES(C) ON T"},
      {true, QVPCHK_INSERT, "C", "T", "REFERENCES(C) ON T"},
      {true, QVPCHK_SELECT, nullptr, "T", "SELECT(CPK=17) ON T"},
      {true, QVPCHK_SELECT, nullptr, nullptr, "SELECT(CPK=17) ON TPK=42"},
  };
  for (const Case& c : cases) {
    std::string text = c.column ? qvpchkColumnRefusalText(c.privilege, c.columnName, 17, c.tableName, 42)
                                : qvpchkTableRefusalText(c.privilege, c.tableName, 42);
    EXPECT_EQ(text, c.text);
  }
}

// The text is 11 + 255 + 5 + 255 = 526 characters long, so a buffer of 512 would cut it short.
// Comparing the whole string shows that neither name is shortened.
TEST(PrivilegeRefusalText, TwoLongestNamesFitWhole) {
  std::string column(255, 'C');
  std::string table(255, 'T');
  std::string text = qvpchkColumnRefusalText(QVPCHK_REFERENCES, column.c_str(), 1, table.c_str(), 2);
  EXPECT_EQ(text, "REFERENCES(" + column + ") ON " + table);
  EXPECT_GT(text.size(), 512u);
}

}  // namespace

namespace {

// A REVOKE that commits and flushes the pair while a question reads it:
// the read from before the revoke is not kept.
QVPrivilegeEntry* readThenRevoke(QVExecuteContext* context, int32_t grantee, int32_t table) {
  QVPrivilegeEntry* read = readFake(context, grantee, table);
  {
    std::lock_guard<std::mutex> lock(gCatalogue->mutex);
    // readFake has counted this read, so the first one sees 1 and goes on to revoke. Later reads
    // return here; otherwise each would flush again and spoil its own result.
    if (gCatalogue->reads[{grantee, table}] > 1) return read;
    gCatalogue->rows.erase({grantee, table});
  }
  // The catalogue's mutex has been released by now, so it is not held during the call into the
  // cache. The row is gone before the flush, and a read after the flush finds the new state.
  qvpchkFlushCacheForUserAndTable(context, grantee, table);
  return read;
}

// The first question reads twice: the first result has SELECT but is dropped because of the flush,
// and the second finds no row. The next question leaves the count at 2, so it was answered from
// the cache.
TEST_F(PrivilegeCacheTest, AFlushDuringTheReadIsNotOverwritten) {
  catalogue.rows[{5, 7}] = {3, QVPCHK_SELECT, {}};
  qvpchkSetReader(readThenRevoke);
  EXPECT_EQ(qvpchkTableHasPrivilege(&context, 5, 7, QVPCHK_SELECT), 0) << "read again after the revoke";
  EXPECT_EQ(reads(5, 7), 2);
  EXPECT_EQ(qvpchkTableHasPrivilege(&context, 5, 7, QVPCHK_SELECT), 0) << "the revoked privilege is not cached";
  EXPECT_EQ(reads(5, 7), 2);
}

}  // namespace

namespace {

// One session grants and revokes (the catalogue changes, then the pair or
// the whole table is flushed, as the executors do) while others keep
// asking: an answer given while a table's state stood still is its state.
TEST_F(PrivilegeCacheTest, ChangesFlushedByOneSessionAreSeenByTheOthers) {
  constexpr int kTables = 60;
  constexpr int kReaders = 4;
  // A table goes from kNothing through kChanging to kGranted, and some go through kChanging again
  // to kRevoked. A settled state does not come back once left, so two equal readings of one mean
  // that nothing changed in between.
  enum : int { kNothing, kChanging, kGranted, kRevoked };
  std::vector<std::atomic<int>> state(kTables);
  for (auto& s : state) s.store(kNothing);
  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; r++) {
    readers.emplace_back([&, r] {
      while (!done.load()) {
        // The readers share out the tables by steps of four: reader 1 takes 1, 5, 9 and so on.
        // Each of them goes round its 15 tables until done is set.
        for (int t = r; t < kTables; t += kReaders) {
          const int before = state[size_t(t)].load();
          const int held = qvpchkTableHasPrivilege(&context, 5, 100 + t, QVPCHK_SELECT);
          // Changing, or changed meanwhile: either answer is right.
          if (before == kChanging || before != state[size_t(t)].load()) continue;
          // Both kNothing and kRevoked call for a refusal, so kGranted is the one state that
          // expects 1.
          if (held != (before == kGranted ? 1 : 0)) wrong++;
        }
      }
    });
  }
  // The order is what the readers rely on: mark the table as changing, change the row, flush, then
  // publish the new state. Publishing before the flush would let a cached old answer count as
  // wrong.
  const auto change = [&](int t, bool grant) {
    state[size_t(t)].store(kChanging);
    {
      std::lock_guard<std::mutex> lock(catalogue.mutex);
      if (grant)
        catalogue.rows[{5, 100 + t}] = {3, QVPCHK_SELECT, {}};
      else
        catalogue.rows.erase({5, 100 + t});
    }
    // Grants flush the single pair and revokes the whole table, so both kinds of flush are tried
    // against running readers.
    if (grant)
      qvpchkFlushCacheForUserAndTable(&context, 5, 100 + t);
    else
      qvpchkFlushCacheForTable(&context, 100 + t);
    state[size_t(t)].store(grant ? kGranted : kRevoked);
  };
  for (int t = 0; t < kTables; t++) {
    change(t, true);
    // Every third step takes back an earlier grant: 2 revokes table 0, 5 revokes 3, up to 59
    // revoking 57. In the end 20 tables are revoked and 40 remain granted.
    if (t % 3 == 2) change(t - 2, false);
    std::this_thread::yield();
  }
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  // Flushed after the readers have ended, since a running reader would fill the cache again before
  // the count.
  qvpchkFlushCache();
  EXPECT_EQ(qvpchkEntryCount(), 0u);
}

}  // namespace
