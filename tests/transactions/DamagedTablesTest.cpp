// Damaged table files: a database of two tables is written, one word of the
// first table's files is changed, and the table is opened, read row by row,
// walked, checked through its index set, changed and committed. Each image
// must be refused at the open or fail the transaction, with a message; the
// process goes on and the other table still reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "FileWords.h"
#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSHashTable.h"
#include "QVIndexAccess.h"
#include "QVIndexSet.h"
#include "QVRowCache.h"
#include "QVPagedIndex.h"
#include "QVPhysicalTable.h"
#include "QVTRowLayout.h"
#include "QVValueStore.h"
#include "StoredTable.h"

namespace {

using qvttest::StoredDatabase;

constexpr uint32_t kRows = 300;
constexpr uint32_t kInRow = 1, kOutOfLine = 2, kShared = 3;  // columns after the INT key

QVTRowLayout* damageLayout() { return qvttest::mixedLayout(); }

std::string shortText(uint32_t i) { return "n" + std::to_string(i); }
std::string longText(uint32_t i) { return std::string(150, char('a' + i % 26)) + std::to_string(i); }
std::string groupText(uint32_t i) { return "group " + std::to_string(i % 5); }

void setText(QVTRow* row, uint32_t column, const std::string& text) {
  ASSERT_TRUE(qvtSetColumnValue(row, column, text.data(), uint32_t(text.size())));
}

void fill(QVTRow* row, uint32_t i) {
  uint8_t number[4];
  store_be32(number, i);
  ASSERT_TRUE(qvtSetColumnValue(row, 0, number, 4));
  setText(row, kInRow, shortText(i));
  setText(row, kOutOfLine, longText(i));
  setText(row, kShared, groupText(i));
}

// Where the words of the damaged table lie, read before the database closes.
struct TableFiles {
  uint32_t id = 0;
  int32_t table = -1, valueAccess = -1, valueData = -1, index = -1, freeRows = -1;
  uint32_t rowStart = 0, rowLength = 0, freeRoot = 0, freeDepth = 0;
  int32_t inRowOffset = 0, outOfLineOffset = 0;
};

// Table A of kRows rows, rows 10, 20 and 30 deleted again (three free
// runs), with two indexes of the given kind: 1 on the INT, 2 on the
// VARCHAR(24).
TableFiles makeTable(StoredDatabase& db, int indexKind) {
  TableFiles f;
  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  QVTTableHandle* h = qvtCreateTable(t, damageLayout(), 0, 0, 0, 0, 0);
  EXPECT_NE(h, nullptr);
  f.id = h->tableId;
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  EXPECT_TRUE(qvttest::addIndexSet(db, f.id, indexKind, {{1, {0}}, {2, {kInRow}}}));
  t = db.begin(3, QVTDisciplineLocking);
  h = qvtOpenTable(t, f.id, 1);
  for (uint32_t i = 0; i < kRows; ++i) {
    QVTRow* row = qvtInsertRow(h);
    fill(row, i);
    qvtReleaseRow(row);
  }
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  t = db.begin(3, QVTDisciplineLocking);
  h = qvtOpenTable(t, f.id, 1);
  for (uint32_t i : {10u, 20u, 30u}) qvttest::deleteRow(h, i);
  EXPECT_EQ(qvtCommitTransaction(t), 0u);

  t = db.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  h = qvtOpenTable(t, f.id, 0);
  QVPhysicalTable* p = h->physical;
  f.table = p->fileNumber;
  f.valueAccess = p->valueAccessFile;
  f.valueData = p->valueDataFile;
  f.index = p->indexFile;
  f.freeRows = p->freeRows.fileNumber;
  f.freeRoot = p->freeRows.treeRoot;
  f.freeDepth = p->freeRows.treeDepth;
  f.rowStart = p->rowStart;
  f.rowLength = p->rowLength;
  f.inRowOffset = p->layout->columns[kInRow].offset;
  f.outOfLineOffset = p->layout->columns[kOutOfLine].offset;
  qvtRollbackTransaction(t);
  return f;
}

// One database file opened beside the test's own (closed) database.
class RawFiles {
 public:
  explicit RawFiles(const std::string& path) {
    char* message = nullptr;
    system_ = IOOpenSystem(path.c_str(), 2, IOServerUserMagic, nullptr, 0, &message);
    EXPECT_NE(system_, nullptr) << (message ? message : "");
    ksZoneFree(nullptr, message);
  }
  ~RawFiles() { IOReleaseSystem(system_); }
  RawFiles(const RawFiles&) = delete;
  RawFiles& operator=(const RawFiles&) = delete;

  uint32_t word(int32_t number, uint64_t position) { return iotest::readFileWord(system_, number, position); }
  // Changes bytes of one file in one storage transaction.
  void write(int32_t number, uint64_t position, const std::vector<uint8_t>& bytes) {
    IOTransaction* io = IONewTransaction(system_);
    IOFile* f = IOOpenFile(system_, number);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(IOConnect(io, f));
    ASSERT_TRUE(IOWrite(f, position, bytes.data(), bytes.size()));
    IOCloseFile(f);
    ASSERT_NE(IOCommitTransaction(io, 1), 0u);
  }
  void cut(int32_t number, uint64_t size) {
    IOTransaction* io = IONewTransaction(system_);
    IOFile* f = IOOpenFile(system_, number);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(IOConnect(io, f));
    ASSERT_TRUE(IOSetFileSize(f, size));
    IOCloseFile(f);
    ASSERT_NE(IOCommitTransaction(io, 1), 0u);
  }
  void write32(int32_t number, uint64_t position, uint32_t value) {
    std::vector<uint8_t> b(4);
    store_be32(b.data(), value);
    write(number, position, b);
  }
  void write64(int32_t number, uint64_t position, uint64_t value) {
    std::vector<uint8_t> b(8);
    store_be64(b.data(), value);
    write(number, position, b);
  }

 private:
  IOSystem* system_ = nullptr;
};

uint64_t slotOf(const TableFiles& f, uint32_t row) { return f.rowStart + uint64_t(row) * f.rowLength; }

// The paged index file: index 1's definition is the first, at 36.
constexpr uint64_t kPagedDepth = 36 + 8, kPagedRoot = 36 + 12;
// Position of the first leaf under index 1's root (child 0 all the way).
uint64_t pagedFirstLeaf(RawFiles& raw, const TableFiles& f) {
  uint64_t position = raw.word(f.index, kPagedRoot);
  for (uint32_t level = 1; level < raw.word(f.index, kPagedDepth); ++level) position = raw.word(f.index, position + 4);
  return position;
}
// The expanded index file: the tree handle at 56 (root u64, count u64).
constexpr uint64_t kExpandedRoot = 56, kExpandedDepth = 56 + 20;
// The value store's access file: shared-value tree handle at 8, magic at 104.
constexpr uint64_t kSharedRoot = 8, kSharedCount = 16, kSharedEntrySize = 24, kFreeSpaceRoot = 32,
                   kFreeSpaceDepth = 32 + 20, kAccessMagic = 104;
// Its page cache record at 56: free list u64, page end u64, page size u32.
constexpr uint64_t kPagesRecord = 56;
// The last free extent (u64 position, u32 size) of a free-space tree whose
// root is its one leaf: the three deleted rows' values.
uint64_t lastFreeExtent(RawFiles& raw, const TableFiles& f) {
  EXPECT_EQ(raw.word(f.valueAccess, kFreeSpaceDepth), 1u);
  const uint64_t root = raw.word(f.valueAccess, kFreeSpaceRoot + 4);
  const uint32_t extents = raw.word(f.valueAccess, root) / 2;
  EXPECT_EQ(extents, 3u);
  return root + 4 + 16 * uint64_t(extents - 1);
}

struct DamageCase {
  const char* name;
  const char* said;  // in the logged message
  int indexKind;     // 0 paged, 1 expanded
  std::function<void(RawFiles&, const TableFiles&)> damage;
};

const std::vector<DamageCase>& damageCases() {
  static const std::vector<DamageCase> cases = {
      {"InRowLengthPastDeclaredSize", "column 1 says 25 bytes, more than its declared 24", 0,
       [](RawFiles& raw, const TableFiles& f) { raw.write32(f.table, slotOf(f, 7) + f.inRowOffset, 25); }},
      {"InRowLengthPastTheRow", "column 1 says 4096 bytes", 0,
       [](RawFiles& raw, const TableFiles& f) { raw.write32(f.table, slotOf(f, 7) + f.inRowOffset, 4096); }},
      {"OutOfLineLengthUnlikeTheStore", "column 2 says 4294967295 bytes, its stored value holds 151", 0,
       [](RawFiles& raw, const TableFiles& f) {
         raw.write32(f.table, slotOf(f, 7) + f.outOfLineOffset, 0xFFFFFFFFu);
       }},
      {"ValueIndexPastTheData", "is not in the data file", 0,
       [](RawFiles& raw, const TableFiles& f) {
         raw.write64(f.table, slotOf(f, 7) + f.outOfLineOffset + 4, 0x7FFFFFF0u);
       }},
      {"ValueTreeRootPastTheFile", "damaged tree handle", 0,
       [](RawFiles& raw, const TableFiles& f) { raw.write64(f.valueAccess, kSharedRoot, 512ull * 100000); }},
      {"ValueTreeRootOffTheGrid", "damaged tree handle", 0,
       [](RawFiles& raw, const TableFiles& f) {
         raw.write64(f.valueAccess, kFreeSpaceRoot, 512 + 8);
       }},
      {"ValueTreeEntrySizeNotSixteen", "damaged tree handle", 0,
       [](RawFiles& raw, const TableFiles& f) { raw.write32(f.valueAccess, kSharedEntrySize, 64); }},
      {"ValueTreeCountTwoToThe63", "damaged tree handle", 0,
       [](RawFiles& raw, const TableFiles& f) { raw.write64(f.valueAccess, kSharedCount, 1ull << 63); }},
      {"ValueTreeChildCountPastItsPage", "units in use do not fit its level", 0,
       [](RawFiles& raw, const TableFiles& f) {
         raw.write32(f.valueAccess, raw.word(f.valueAccess, kSharedRoot + 4), 0xFFFF);
       }},
      // Without the refusal the first new page grew the access file with
      // zeros up to the end, block by block (a bit flipped high: gigabytes).
      {"ValuePageEndPastTheFile", "damaged page cache record", 0,
       [](RawFiles& raw, const TableFiles& f) {
         raw.write64(f.valueAccess, kPagesRecord + 8, uint64_t(raw.word(f.valueAccess, kPagesRecord + 16)) * 40000);
       }},
      {"ValueStoreWrongMagic", "Wrong magic number", 0,
       [](RawFiles& raw, const TableFiles& f) { raw.write32(f.valueAccess, kAccessMagic, 0x12345678); }},
      // Without the refusal the next value written there grew the data
      // file up to the extent, zeros written block by block.
      {"FreeExtentPastTheDataFile", "free extent 16777216 of", 0,
       [](RawFiles& raw, const TableFiles& f) { raw.write64(f.valueAccess, lastFreeExtent(raw, f), 1ull << 24); }},
      {"FreeExtentRunningPastTheDataFile", "passes the data file's end", 0,
       [](RawFiles& raw, const TableFiles& f) { raw.write32(f.valueAccess, lastFreeExtent(raw, f) + 8, 1u << 20); }},
      {"FreeListRepeatedIndex", "indices freed more than once", 0,
       [](RawFiles& raw, const TableFiles& f) {
         ASSERT_EQ(f.freeDepth, 1u);
         raw.write32(f.freeRows, f.freeRoot + 4 + 8, 10);  // the second run starts where the first does
       }},
      {"FreeRowFileCut", "past the file", 0,
       [](RawFiles& raw, const TableFiles& f) {
         ASSERT_EQ(f.freeDepth, 1u);
         raw.cut(f.freeRows, f.freeRoot + 100);  // the root page is cut short
       }},
      {"IndexEntryNamesMissingRow", "names a row that cannot be read", 0,
       [](RawFiles& raw, const TableFiles& f) { raw.write32(f.index, pagedFirstLeaf(raw, f) + 4, 99999); }},
      {"IndexChildPastTheFile", "page position 2048000", 0,
       [](RawFiles& raw, const TableFiles& f) {
         ASSERT_GE(raw.word(f.index, kPagedDepth), 2u);
         raw.write32(f.index, raw.word(f.index, kPagedRoot) + 4, 512u * 4000);
       }},
      {"IndexChildOffTheGrid", "off the grid", 0,
       [](RawFiles& raw, const TableFiles& f) {
         ASSERT_GE(raw.word(f.index, kPagedDepth), 2u);
         const uint32_t root = raw.word(f.index, kPagedRoot);
         raw.write32(f.index, root + 4, raw.word(f.index, root + 4) + 100);
       }},
      {"IndexChildCountPastItsPage", "holds 4097 words", 0,
       [](RawFiles& raw, const TableFiles& f) { raw.write32(f.index, raw.word(f.index, kPagedRoot), 0x1001); }},
      {"ExpandedTreePageCountPastItsPage", "65535 units in use do not fit its level", 1,
       [](RawFiles& raw, const TableFiles& f) {
         raw.write32(f.index, raw.word(f.index, kExpandedRoot + 4), 0xFFFF);
       }},
      {"ExpandedEntryNamesMissingRow", "past the table's slots", 1,
       [](RawFiles& raw, const TableFiles& f) {
         // The first leaf under the root (child 0, a u64, all the way);
         // its first record's row word.
         uint64_t position = raw.word(f.index, kExpandedRoot + 4);
         for (uint32_t level = 1; level < raw.word(f.index, kExpandedDepth); ++level)
           position = raw.word(f.index, position + 8);
         raw.write32(f.index, position + 4, 99999u << 2);
       }},
      {"ExpandedTreeRootPastTheFile", "tree handle refused", 1,
       [](RawFiles& raw, const TableFiles& f) { raw.write64(f.index, kExpandedRoot, 512ull * 100000); }},
  };
  return cases;
}

struct Outcome {
  bool refused = false;    // the open refused the table
  uint32_t failure = 0;    // the commit's failure code
};

int32_t intOf(const uint8_t* v) { return v ? int32_t(load_be32(v)) : -1; }

// Opens, reads every row and column, walks, checks the index set, changes
// a row, deletes one, inserts one and commits, as a user's statements would.
Outcome exercise(StoredDatabase& db, uint32_t id) {
  Outcome o;
  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  if (!h) {
    o.refused = true;
    qvtRollbackTransaction(t);
    return o;
  }
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < kRows + 3; ++i) {
    QVTRow* row = qvtFetchRow(h, i);
    if (!row) continue;
    for (uint32_t c = 0; c < 4; ++c) {
      uint32_t length = 0;
      const uint8_t* v = qvtGetColumnValue(row, c, &length);
      // Every byte handed out is touched: a length past the value shows
      // under the address sanitizer.
      for (uint32_t b = 0; v && b < length; ++b) bytes += v[b];
    }
    qvtReleaseRow(row);
  }
  QVTScan scan;
  for (QVTRow* row = qvtFirstRow(&scan, h); row; row = qvtNextRow(&scan)) {
    uint32_t length = 0;
    bytes += uint64_t(intOf(qvtGetColumnValue(row, 0, &length)));
    qvtReleaseRow(row);
  }
  // Walked through both indexes in key order, each row's key read, as a
  // selection does; then the index check.
  QVPhysicalTable* p = h->physical;
  qvptLock(p);
  for (int32_t index : {1, 2}) {
    QVIndexCursor* cursor = qvptOpenIndexCursor(nullptr, p, index, 0);
    if (!cursor) continue;
    uint32_t steps = 0;
    if (qvptPositionIndexCursor(cursor, 0, nullptr, 0)) {
      for (uint32_t r = qvptIndexCursorCurrent(cursor, 0); r != kQVIndexNoRow && steps < 2 * kRows;
           r = qvptIndexCursorNext(cursor), ++steps) {
        if (QVPhysicalRow* row = qvptIndexCursorRow(cursor)) {
          uint32_t length = 0;
          const uint8_t* v = qvptColumnValue(p, row, index == 1 ? 0 : kInRow, &length);
          for (uint32_t b = 0; v && b < length; ++b) bytes += v[b];
          qvptReleasePhysicalRow(p, row, 0);
        }
      }
    }
    bytes += qvptIndexCursorEstimate(cursor, 0);
    qvptCloseIndexCursor(cursor, 0);
  }
  if (p->indexSet) qvixCheck(p->indexSet);
  qvptUnlock(p);
  if (QVTRow* row = qvtFetchRow(h, 7)) {
    setText(row, kInRow, "changed");
    setText(row, kShared, "group 9");
    qvtReleaseRow(row);
  }
  if (QVTRow* row = qvtFetchRow(h, 8)) {
    const bool deleted = qvtMarkRowDeleted(row);
    (void)deleted;  // a doomed transaction may refuse
    qvtReleaseRow(row);
  }
  if (QVTRow* row = qvtInsertRow(h)) {
    fill(row, 1000);
    qvtReleaseRow(row);
  }
  volatile uint64_t sink = bytes;
  (void)sink;
  o.failure = qvtCommitTransaction(t);
  return o;
}

// The damaged table of the case beside the database's others, the
// database opened again over the damaged files.
TableFiles damagedTable(StoredDatabase& db, const DamageCase& c) {
  const TableFiles f = makeTable(db, c.indexKind);
  db.close();
  {
    RawFiles raw(db.path());
    c.damage(raw, f);
  }
  db.reopen();
  qvtSetCompareFunction(db.database, qvttest::compareTestValues);
  return f;
}

class DamagedTables : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedTables, RefusedOrFailedWithAMessageAndTheOtherTableReads) {
  const DamageCase& c = GetParam();
  StoredDatabase db;
  qvtSetCompareFunction(db.database, qvttest::compareTestValues);
  const uint32_t other = db.createTable(20);
  const std::vector<std::string> otherRows = db.scanCommitted(other);
  ASSERT_EQ(otherRows.size(), 20u);
  const TableFiles f = damagedTable(db, c);

  testing::internal::CaptureStderr();
  const Outcome first = exercise(db, f.id);
  // A second transaction meets the table as the first left it.
  const Outcome second = exercise(db, f.id);
  const std::string messages = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(first.refused || first.failure != 0) << messages;
  EXPECT_TRUE(second.refused || second.failure != 0) << messages;
  if (!first.refused) {
    EXPECT_EQ(first.failure, QVTErrorTableDamaged) << messages;
  }
  EXPECT_NE(messages.find(first.refused ? "refused" : "is damaged"), std::string::npos) << messages;
  EXPECT_NE(messages.find(c.said), std::string::npos) << messages;
  EXPECT_EQ(db.scanCommitted(other), otherRows);
  // Nothing of the failed changes reached the file.
  db.reopen();
  qvtSetCompareFunction(db.database, qvttest::compareTestValues);
  EXPECT_EQ(db.scanCommitted(other), otherRows);
}

// The out-of-line value of the row as it reads back, "" when the row is
// missing; *sound: whether the read's transaction found the table sound.
std::string writtenValue(StoredDatabase& db, uint32_t id, uint32_t rowId, bool* sound) {
  QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  std::string value;
  QVTTableHandle* h = qvtOpenTable(t, id, 0);
  if (QVTRow* row = h ? qvtFetchRow(h, rowId) : nullptr) {
    uint32_t length = 0;
    const uint8_t* v = qvtGetColumnValue(row, kOutOfLine, &length);
    if (v) value.assign(reinterpret_cast<const char*>(v), length);
    qvtReleaseRow(row);
  }
  *sound = h && qvtTransactionOk(t);
  qvtRollbackTransaction(t);
  return value;
}

// Damage that no check before the commit's write-back meets (the open, the
// insert, phase 1's slot check), met when the write-back stores the new
// row's values or index entries (a shared-value tree page, an index page
// under the new key): the commit answered 0 with the row or part of it lost.
// A commit that answers 0 now holds every row it wrote; one that met the
// damage answers 537 and leaves nothing, in the damaged table or in the
// other table it wrote first (a lower table id is written back first).
TEST_P(DamagedTables, ACommitHoldsAllItWroteOrNothing) {
  const DamageCase& c = GetParam();
  StoredDatabase db;
  qvtSetCompareFunction(db.database, qvttest::compareTestValues);
  const uint32_t other = db.createTable(20);
  const TableFiles f = damagedTable(db, c);
  const std::vector<std::string> otherRows = db.scanCommitted(other);

  testing::internal::CaptureStderr();
  // Level 2, optimistic: the rows are written at the commit.
  QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic);
  QVTTableHandle* h = qvtOpenTable(t, f.id, 1);
  if (!h) {
    // Damage the open refuses: the test above.
    qvtRollbackTransaction(t);
    (void)testing::internal::GetCapturedStderr();
    return;
  }
  QVTTableHandle* o = qvtOpenTable(t, other, 1);
  ASSERT_NE(o, nullptr);
  QVTRow* otherRow = qvtInsertRow(o);
  ASSERT_NE(otherRow, nullptr);
  qvttest::fillRow(otherRow, 500);
  qvtReleaseRow(otherRow);
  uint32_t rowId = QVTNoRow;
  if (QVTRow* row = qvtInsertRow(h)) {
    rowId = qvtRowId(row);
    fill(row, 1000);
    qvtReleaseRow(row);
  }
  const uint32_t failure = qvtCommitTransaction(t);
  bool sound = false;
  const std::string value = rowId == QVTNoRow ? "" : writtenValue(db, f.id, rowId, &sound);
  const std::string messages = testing::internal::GetCapturedStderr();

  const std::vector<std::string> otherAfter = db.scanCommitted(other);
  if (failure == 0) {
    EXPECT_TRUE(sound) << messages;
    EXPECT_EQ(value, longText(1000)) << messages;
    EXPECT_EQ(otherAfter.size(), otherRows.size() + 1) << messages;
  } else {
    EXPECT_EQ(failure, QVTErrorTableDamaged) << messages;
    EXPECT_NE(messages.find("is damaged"), std::string::npos) << messages;
    EXPECT_EQ(value, "") << messages;
    EXPECT_EQ(otherAfter, otherRows) << messages;
  }
  db.reopen();
  qvtSetCompareFunction(db.database, qvttest::compareTestValues);
  EXPECT_EQ(db.scanCommitted(other), failure == 0 ? otherAfter : otherRows);
}

INSTANTIATE_TEST_SUITE_P(OneChangedWord, DamagedTables, testing::ValuesIn(damageCases()),
                         [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// The undamaged table goes through the same steps and commits: the checks
// refuse nothing a writer wrote.
TEST(DamagedTablesBaseline, SoundTablesOfBothKindsCommit) {
  for (int kind : {0, 1}) {
    StoredDatabase db;
    qvtSetCompareFunction(db.database, qvttest::compareTestValues);
    const TableFiles f = makeTable(db, kind);
    db.reopen();
    qvtSetCompareFunction(db.database, qvttest::compareTestValues);
    testing::internal::CaptureStderr();
    const Outcome o = exercise(db, f.id);
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(o.refused) << messages;
    EXPECT_EQ(o.failure, 0u) << messages;
    EXPECT_EQ(messages.find("damaged"), std::string::npos) << messages;
  }
}

}  // namespace
