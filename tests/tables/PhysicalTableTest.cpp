// The physical table over a database in a temporary folder: the table file
// header against a hand-written image, refused files, keep-open, the row
// cache (free slots, the in-core gap, eviction order, lazy loads, preload),
// rollback of a shared table, snapshot reads and the index set dispatch.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "IODriver.h"
#include "IOFile.h"
#include "IOStorage.h"
#include "IOSystem.h"
#include "KSThread.h"
#include "KSByteOrder.h"
#include "QVIndexSet.h"
#include "QVPhysicalTable.h"
#include "QVRowCache.h"
#include "QVTableSettings.h"
#include "QVTRowLayout.h"
#include "TestDatabase.h"

namespace {

constexpr uint32_t kInt = 2, kVarchar = 10;
// The bitmap sits at offset 0, the INT at 4, the VARCHAR length word at 8 and its text from 12.
// That makes 22 bytes, rounded up to 24.
constexpr uint32_t kRowLength = 24;  // bitmap 4, INT 4, VARCHAR length word 4 + 10, padded

// One INT and one VARCHAR(10) column.
QVTRowLayout* twoColumns() {
  QVTRowLayout* l = qvtNewRowLayout(2, 0);
  qvtSetLayoutColumn(l, 0, 4, 0, 0, kInt);
  qvtSetLayoutColumn(l, 1, 10, 1, 0, kVarchar);
  return l;
}

// Each test starts without a table and calls create() itself. A test that closes the table for
// good must set table_ to null, or the destructor releases it again.
class Tables : public testing::Test, public qvtest::TestDatabase {
 public:
  ~Tables() {
    if (table_) {
      // With keep-open set, a release returns false even when the last reference goes, and the
      // loop would not end. Clearing it first lets the loop give back whatever references a failed
      // test left behind, until a release reports the table closed.
      table_->keepOpen = 0;
      while (!qvptReleaseTable(table_)) {
      }
    }
  }
  // Built afresh for each commit or rollback, because it points into table_, which reopen()
  // replaces.
  QVFreeIndexTransaction freeTransaction() { return QVFreeIndexTransaction{0, &table_->freeRows, {}, {}}; }
  void create() {
    IOTransaction* io = IONewTransaction(system_);
    table_ = qvptCreate(io, twoColumns(), nullptr, 0, 0, 0, 0);
    ASSERT_NE(table_, nullptr);
    number_ = qvptFileNumber(table_);
    commit(io);
  }
  void commit(IOTransaction* io) {
    // The table commits before its storage transaction, so that the header changes it still holds
    // in memory are written as part of io.
    QVFreeIndexTransaction f = freeTransaction();
    qvptCommit(table_, &f);
    ASSERT_NE(IOCommitTransaction(io, 1), 0u);
  }
  // Rows 0..n-1, those in free written as zeros; then the table is opened
  // anew so that the free-row handler counts the slots.
  void writeRows(uint32_t n, std::vector<uint32_t> free = {}, int32_t base = 0) {
    IOTransaction* io = IONewTransaction(system_);
    ASSERT_TRUE(qvptConnect(table_, io, 1));
    uint32_t used = 0;
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t slot[kRowLength] = {};
      // A slot in free keeps its zeros, and a zero first word is what makes it a free slot. Used
      // slots get the top bit of the bitmap set.
      if (std::find(free.begin(), free.end(), i) == free.end()) {
        store_be32(slot, 0x80000000u);
        // With base 40, row 1 holds 41, so a test can tell the column value from the row index.
        store_be32(slot + 4, uint32_t(base + int32_t(i)));
        store_be32(slot + 8, 3);
        memcpy(slot + 12, "row", 3);
        used++;
      }
      // Free slots are written too, so the file covers n whole slots even when the last one is
      // free.
      ASSERT_TRUE(IOWrite(table_->file, table_->rowStart + uint64_t(i) * kRowLength, slot, kRowLength));
    }
    // These rows bypass the table's own insert path, so the count has to be set by hand and the
    // header marked for writing. A count above the number of slots would make the next open fail.
    table_->rowCount = used;
    qvptMarkHeaderDirty(table_);
    commit(io);
    reopen();
  }
  void reopen() {
    // The release must really close the table, so no other reference may be out and keep-open must
    // be off. Otherwise the open below would not start from the file.
    ASSERT_TRUE(qvptReleaseTable(table_));
    table_ = qvptOpen(system_, number_, nullptr);
    ASSERT_NE(table_, nullptr);
  }
  int32_t intAt(QVPhysicalRow* row) { return int32_t(load_be32(qvptColumnAddress(table_->layout, row->data, 0))); }
  // Reads through the storage and not through the table's fields, so tests can tell a value still
  // pending in memory from one that has reached the file.
  std::vector<uint8_t> readFile(int32_t number, uint64_t length) {
    IOFile* f = IOOpenFile(system_, number);
    EXPECT_NE(f, nullptr);
    std::vector<uint8_t> bytes(length);
    EXPECT_TRUE(IORead(f, 0, bytes.data(), length));
    IOCloseFile(f);
    return bytes;
  }
  // Overwrites bytes of the table file in a transaction of its own.
  void patch(uint64_t position, const void* bytes, uint64_t length) {
    // Connects just the file, not the table, so the open table learns nothing of the change. Tests
    // reopen the table to see the patched bytes.
    IOTransaction* io = IONewTransaction(system_);
    ASSERT_TRUE(IOConnect(io, table_->file));
    ASSERT_TRUE(IOWrite(table_->file, position, bytes, length));
    ASSERT_NE(IOCommitTransaction(io, 1), 0u);
  }
  bool exists(int32_t number) {
    IOFile* f = IOOpenFile(system_, number);
    if (f) IOCloseFile(f);
    return f != nullptr;
  }

  QVPhysicalTable* table_ = nullptr;
  // Kept apart from table_ so that the file can still be looked up after the table is closed.
  int32_t number_ = -1;
};

TEST_F(Tables, NewTableHeaderMatchesImage) {
  create();
  uint8_t expected[kQVTableHeaderBytes] = {
      0x1B, 0xBE, 0x1B, 0xBE, 0, 0, 0, 160,           // magic, row start 112 + 48
      0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,              // file number (below), no value store
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // no index, no full-text store
      0, 0, 0, 0, 0, 0, 0x07, 0xD0,                    // row count 0, cache minimum 2000
      0, 0, 0, 20, 0, 0, 0x4E, 0x20,                   // percentage 20, maximum 20000
      0, 0, 0, 0, 0, 0, 0, 0,                          // preload, keep-open
      0, 0, 0, 0, 0, 0, 0, 0,                          // minimum isolation and locking
      0, 0, 0, 0, 0, 0, 0, 0,                          // reserved, large-object bytes
      0, 0, 0, 0, 0, 0x0F, 0x42, 0x3F,                 // unique counter 0, 999999
      0xFF, 0xFF, 0xFF, 0xFF,                          // no value data file
      0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,              // free-row file (below), no free page
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // page end, depth, root, count
      0, 0, 0, 0, 0, 0, 0, 0,                          // zones, zero
      0, 0, 0, 0};
  static_assert(sizeof expected == 112);
  // The two file numbers are handed out by the storage at creation, so they are filled in here and
  // not fixed in the image.
  store_be32(expected + 8, uint32_t(number_));
  store_be32(expected + 76, uint32_t(table_->freeRows.fileNumber));
  std::vector<uint8_t> bytes = readFile(number_, kQVTableHeaderBytes);
  EXPECT_EQ(0, memcmp(bytes.data(), expected, sizeof expected));
  // The memcmp above already decides the result; this loop names the bytes that differ.
  for (size_t i = 0; i < sizeof expected; ++i) EXPECT_EQ(bytes[i], expected[i]) << "header byte " << i;
  // The counter is raised first and then returned: 999999 in the header gives 1000000 as the first
  // number.
  EXPECT_EQ(qvptNextUniqueNumber(table_), 1000000u);
}

TEST_F(Tables, HeaderAndLayoutOnlyHasNoSlots) {
  create();
  reopen();
  // The file ends at the row start, 160, so there is no room for a slot and even index 0 is past
  // the limit.
  EXPECT_EQ(qvptSlotCount(table_), 0u);
  EXPECT_EQ(qvptRowIndexLimit(table_), 0u);
  EXPECT_EQ(qvptLoadRow(table_, 0, 1), nullptr);
  EXPECT_EQ(table_->rowLength, kRowLength);
}

TEST_F(Tables, UnknownFileNumberGivesNull) { EXPECT_EQ(qvptOpen(system_, 4242, nullptr), nullptr); }

TEST_F(Tables, SlotsEndAtTheLastWholeSlot) {
  create();
  writeRows(3);
  EXPECT_EQ(qvptSlotCount(table_), 3u);
  EXPECT_EQ(qvptRowIndexLimit(table_), 3u);
  QVPhysicalRow* last = qvptLoadRow(table_, 2, 1);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(intAt(last), 2);
  qvptReleasePhysicalRow(table_, last, 1);
  EXPECT_EQ(qvptLoadRow(table_, 3, 1), nullptr);
  // The file now holds 3 * 24 + 23 = 95 bytes of row area, which still makes 3 whole slots. The
  // leading 0x80 would make the fourth look used if it were counted.
  const uint8_t partial[kRowLength - 1] = {0x80};  // one byte short of a fourth slot
  patch(table_->rowStart + 3 * kRowLength, partial, sizeof partial);
  reopen();
  EXPECT_EQ(qvptSlotCount(table_), 3u);
  EXPECT_EQ(qvptLoadRow(table_, 3, 1), nullptr);
}

TEST_F(Tables, FileShorterThanTheHeaderIsRefused) {
  IOTransaction* io = IONewTransaction(system_);
  // The file has the table file type and begins with the right magic, so its 50 bytes, against a
  // header of 112, are what gets it refused.
  IOFile* f = IOCreateFile(io, kQVTableFileType, 0);
  uint8_t start[50] = {0x1B, 0xBE, 0x1B, 0xBE};
  ASSERT_TRUE(IOWrite(f, 0, start, sizeof start));
  const int32_t number = IOFileNumber(f);
  IOCloseFile(f);
  ASSERT_NE(IOCommitTransaction(io, 1), 0u);
  EXPECT_EQ(qvptOpen(system_, number, nullptr), nullptr);
}

TEST_F(Tables, DamagedHeadersAreRefused) {
  struct Case {
    const char* what;
    uint32_t offset;
    uint32_t value;
  };
  // With two rows the layout ends at 160 and the file at 160 + 2 * 24 = 208. So 4096 lies past the
  // file, 100 inside the 112-byte header, 156 four bytes short of the layout end, and 3 rows are
  // one more than the slots.
  const Case cases[] = {
      {"row start past the file", kQVHeaderRowStart, 4096},
      {"row start inside the header", kQVHeaderRowStart, 100},
      {"row start short of the layout end", kQVHeaderRowStart, 156},
      {"a full-text store", kQVHeaderFullText, 7},
      {"more rows than slots", kQVHeaderRowCount, 3},
      {"free-row page end off the grid", kQVHeaderFreeRows + 8, 100},
      {"a value store that does not exist", kQVHeaderValueAccess, 4243},
  };
  create();
  writeRows(2);
  // Taken before the first patch, so every case can be undone with the same bytes.
  std::vector<uint8_t> good = readFile(number_, kQVTableHeaderBytes);
  for (const Case& c : cases) {
    uint8_t word[4];
    store_be32(word, c.value);
    patch(c.offset, word, 4);
    // The table is closed first so that the open has to read the patched header from the file.
    ASSERT_TRUE(qvptReleaseTable(table_));
    table_ = nullptr;
    EXPECT_EQ(qvptOpen(system_, number_, nullptr), nullptr) << c.what;
    // Put the good header back through a plain file reference.
    IOFile* f = IOOpenFile(system_, number_);
    IOTransaction* io = IONewTransaction(system_);
    ASSERT_TRUE(IOConnect(io, f));
    ASSERT_TRUE(IOWrite(f, 0, good.data(), good.size()));
    ASSERT_NE(IOCommitTransaction(io, 1), 0u);
    IOCloseFile(f);
    // Opening again shows that the header is whole, so the next case fails because of its own word
    // and not a leftover of this one.
    table_ = qvptOpen(system_, number_, nullptr);
    ASSERT_NE(table_, nullptr) << c.what;
  }
}

using TablesDeathTest = Tables;

TEST_F(Tables, WrongMagicIsRefused) {
  create();
  // Differs from the table magic in the first and third byte; the index set test below uses the
  // same word for a paged index.
  const uint8_t word[4] = {0x3B, 0xBE, 0x3B, 0xBE};
  patch(0, word, 4);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qvptOpen(system_, number_, nullptr), nullptr);
  // A null result alone could come from another check, so the message is tested to show that the
  // magic was the cause.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("refused: qvptOpen: magic number mismatch"),
            std::string::npos);
}

TEST_F(TablesDeathTest, LayoutEndOtherThanRowStartIsFatal) {
  create();
  IOTransaction* io = IONewTransaction(system_);
  ASSERT_TRUE(qvptConnect(table_, io, 1));
  // The dirty layout makes the header write cover the layout as well. Its end is still 160 while
  // the row start has moved to 164.
  table_->layoutDirty = 1;
  table_->rowStart += 4;
  EXPECT_DEATH(qvptWriteHeader(table_), "pap hoved\n");
  // The death test runs its statement in a child process, so this process lives on with the
  // altered fields and must put them back before the table is used or closed.
  table_->rowStart -= 4;
  table_->layoutDirty = 0;
  IOCommitTransaction(io, 0);
}

TEST_F(TablesDeathTest, RetainingAClosedTableIsFatal) {
  create();
  qvptSetKeepOpen(table_, 1);
  EXPECT_FALSE(qvptReleaseTable(table_));
  // The release above took the count to zero, and keep-open alone held the table. Without it the
  // table counts as closed, and both retaining and releasing it are fatal.
  table_->keepOpen = 0;
  EXPECT_DEATH(qvptRetainTable(table_), "Cannot retain physical table");
  EXPECT_DEATH(qvptReleaseTable(table_), "Connot release physical table");
  // Keep-open makes the retain legal again, and that gives the destructor the one reference it
  // releases.
  table_->keepOpen = 1;
  qvptRetainTable(table_);
}

TEST_F(Tables, KeepOpenStaysOpenUntilDropped) {
  create();
  writeRows(3);
  const int32_t freeFile = table_->freeRows.fileNumber;
  IOTransaction* io = IONewTransaction(system_);
  ASSERT_TRUE(qvptConnect(table_, io, 1));
  qvptSetKeepOpen(table_, 1);
  commit(io);
  // The keep-open word is big-endian at bytes 44 to 47, so its value 1 shows in the last of them.
  EXPECT_EQ(readFile(number_, 48)[47], 1);  // the keep-open word is stored

  EXPECT_FALSE(qvptReleaseTable(table_));
  EXPECT_EQ(table_->retainCount, 0);
  // A kept-open table at count zero can be retained again and is the same object, with its rows
  // still loadable.
  EXPECT_EQ(qvptRetainTable(table_), table_);
  QVPhysicalRow* row = qvptLoadRow(table_, 1, 1);
  ASSERT_NE(row, nullptr);
  qvptReleasePhysicalRow(table_, row, 1);

  io = IONewTransaction(system_);
  ASSERT_TRUE(qvptConnect(table_, io, 1));
  // Being dropped outweighs keep-open: the release that follows closes the table, where the one
  // above did not.
  qvptMarkDropped(table_);
  EXPECT_TRUE(qvptReleaseTable(table_));
  table_ = nullptr;
  ASSERT_NE(IOCommitTransaction(io, 1), 0u);
  // The drop takes the free-row file along with the table file.
  EXPECT_FALSE(exists(number_));
  EXPECT_FALSE(exists(freeFile));
}

TEST_F(Tables, FreeSlotAndInCoreGapLoadNothing) {
  create();
  writeRows(4, {2});
  QVPhysicalRow* row = qvptLoadRow(table_, 2, 1);
  EXPECT_EQ(row, nullptr);
  // The free slot was read and stays cached, although the caller got null. It sits on the list of
  // unreferenced rows with a count of zero.
  EXPECT_EQ(table_->cachedRows, 1u);
  ASSERT_NE(table_->zeroHead, nullptr);
  EXPECT_EQ(table_->zeroHead->retainCount, 0u);
  EXPECT_EQ(qvptRowDataIndex(table_->zeroHead->data), 2u);

  table_->freeRows.inCoreLimit = 9;  // indexes 4 to 8 were handed out, none written
  const uint32_t loads = table_->loads, lookups = table_->lookups;
  EXPECT_EQ(qvptLoadRow(table_, 6, 1), nullptr);
  // Index 6 is below the raised limit but past the four slots in the file, so the cache is
  // searched and nothing is read.
  EXPECT_EQ(table_->loads, loads);
  EXPECT_EQ(table_->lookups, lookups + 1);
  EXPECT_EQ(qvptLoadRow(table_, 9, 1), nullptr);
  EXPECT_EQ(table_->lookups, lookups + 1);  // at the limit: not even searched
  table_->freeRows.inCoreLimit = 0;
}

TEST_F(Tables, SmallTableStaysWhollyCached) {
  create();
  writeRows(100);
  for (uint32_t i = 0; i < 100; ++i) {
    QVPhysicalRow* row = qvptLoadRow(table_, i, 1);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(intAt(row), int32_t(i));
    qvptReleasePhysicalRow(table_, row, 1);
  }
  EXPECT_EQ(table_->cachedRows, 100u);
  EXPECT_EQ(table_->evictions, 0u);
  // The second pass finds each row in the cache: 100 hits, and the loads stay at 100.
  for (uint32_t i = 0; i < 100; ++i) qvptReleasePhysicalRow(table_, qvptLoadRow(table_, i, 1), 1);
  EXPECT_EQ(table_->loads, 100u);
  EXPECT_EQ(table_->hits, 100u);
}

TEST_F(Tables, ReleasingPastTheTargetEvictsOldestReleasedFirst) {
  create();
  writeRows(6);
  // Setting both bounds to 3 pins the cache target at 3, whatever the percentage would give.
  table_->cacheMinimum = table_->cacheMaximum = 3;
  QVPhysicalRow* rows[5];
  // Rows in use cannot be evicted, so five held rows take the cache past its target of 3 until
  // they are released.
  for (uint32_t i = 0; i < 5; ++i) rows[i] = qvptLoadRow(table_, i, 1);
  qvptReleasePhysicalRow(table_, rows[3], 1);  // 5 cached: 3 goes at once
  qvptReleasePhysicalRow(table_, rows[1], 1);  // then 1
  EXPECT_EQ(table_->cachedRows, 3u);
  for (uint32_t i : {0u, 2u, 4u}) qvptReleasePhysicalRow(table_, rows[i], 1);
  EXPECT_EQ(table_->cachedRows, 3u);
  // This takes the cache to four rows, so row 0, the longest released, has to go. With 3 and 1
  // before it, that makes three evictions and leaves 2, 4 and 5.
  QVPhysicalRow* again = qvptLoadRow(table_, 5, 1);
  qvptReleasePhysicalRow(table_, again, 1);  // just released: the last candidate
  std::vector<uint32_t> cached;
  for (QVPhysicalRow* r = table_->zeroHead; r; r = r->zeroNext) cached.push_back(qvptRowDataIndex(r->data));
  EXPECT_EQ(cached, (std::vector<uint32_t>{2, 4, 5}));
  EXPECT_EQ(table_->evictions, 3u);
}

TEST_F(Tables, LazyRowReadsOnFirstColumnAccess) {
  create();
  writeRows(3, {}, 40);
  QVPhysicalRow* row = qvptGetRowUnloaded(table_, 1);
  // The row exists in the cache, but nothing has been read from the file yet.
  EXPECT_EQ(row->loaded[0], 0);
  uint8_t seven[4], eight[4];
  store_be32(seven, 7);
  store_be32(eight, 8);
  qvptFillColumn(table_, row, 0, seven, 4);
  qvptFillColumn(table_, row, 0, eight, 4);  // already filled: kept
  EXPECT_EQ(intAt(row), 7);
  // The filled column needs no read, so the result is 0 and the value stays 7.
  EXPECT_EQ(qvptMakeColumnLoaded(table_, row, 0, 1), 0);  // column 0 counts as loaded
  EXPECT_EQ(qvptMakeColumnLoaded(table_, row, 1, 1), 1);  // reads the image
  // Reading the image for column 1 brings in the whole row, and the stored 41 replaces the 7
  // filled in by hand.
  EXPECT_EQ(intAt(row), 41);
  uint32_t length = 0;
  const uint8_t* text = qvptColumnValue(table_, row, 1, &length);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), length), "row");
  qvptReleasePhysicalRow(table_, row, 1);
}

TEST_F(Tables, PreloadFillsTheCache) {
  create();
  writeRows(50, {7});
  IOTransaction* io = IONewTransaction(system_);
  ASSERT_TRUE(qvptConnect(table_, io, 1));
  table_->preload = 1;
  // The preload field was set directly and not through its setter, so the header must be marked by
  // hand or the commit would not store it.
  qvptMarkHeaderDirty(table_);
  commit(io);
  reopen();
  EXPECT_EQ(table_->cachedRows, 50u);  // the free slot is cached too
  // The test has loaded no row itself; all 50 loads were made by the open.
  EXPECT_EQ(table_->loads, 50u);
}

TEST_F(Tables, NewZonesApplyAtCommit) {
  create();
  IOTransaction* io = IONewTransaction(system_);
  ASSERT_TRUE(qvptConnect(table_, io, 1));
  qvptSetBlobZone(table_, 5);
  qvptSetTableZone(table_, 77);  // no such zone: the file stays where it is
  EXPECT_EQ(table_->blobZone.current, 0);
  // Byte 105 is the low byte of the large-object zone. The new zone is still pending, so the file
  // shows the old one.
  EXPECT_EQ(readFile(number_, 112)[105], 0);
  commit(io);
  std::vector<uint8_t> header = readFile(number_, 112);
  EXPECT_EQ(load_be16(&header[kQVHeaderBlobZone]), 5);
  EXPECT_EQ(load_be16(&header[kQVHeaderTableZone]), 0);
  // The zone that does not exist is given up at commit, and the pending value falls back to the
  // current one.
  EXPECT_EQ(table_->tableZone.next, 0);
  reopen();
  EXPECT_EQ(table_->blobZone.current, 5);
}

TEST_F(Tables, RollbackOfAReaderKeepsTheCache) {
  create();
  writeRows(5);
  QVPhysicalRow* kept = qvptLoadRow(table_, 3, 1);
  qvptReleasePhysicalRow(table_, kept, 1);
  const uint32_t cached = table_->cachedRows, version = qvptVersion(table_);
  IOTransaction* io = IONewTransaction(system_);
  // The last argument 0 connects the table as a reader; the writers in these tests pass 1.
  ASSERT_TRUE(qvptConnect(table_, io, 0));
  QVFreeIndexTransaction f = freeTransaction();
  EXPECT_FALSE(qvptRollback(table_, &f));
  IOCommitTransaction(io, 0);
  EXPECT_EQ(table_->cachedRows, cached);
  EXPECT_EQ(qvptVersion(table_), version);
  QVPhysicalRow* again = qvptLoadRow(table_, 3, 1);
  // The same row object comes back, so the rollback did not empty the cache and load the row anew.
  EXPECT_EQ(again, kept);
  qvptReleasePhysicalRow(table_, again, 1);
}

// Another transaction holds a row while a writer's commit fails after it
// connected the table: the rollback must neither end the process nor free
// the row, and puts back only what the writer changed.
TEST_F(Tables, RollbackOfAWriterLeavesOtherUsersAlone) {
  create();
  writeRows(5);
  QVPhysicalRow* held = qvptLoadRow(table_, 2, 1);
  const uint64_t drawn = qvptNextUniqueNumber(table_);
  IOTransaction* io = IONewTransaction(system_);
  ASSERT_TRUE(qvptConnect(table_, io, 1));
  qvptSetKeepOpen(table_, 1);
  qvptSetTableZone(table_, 3);
  const uint64_t inWriter = qvptNextUniqueNumber(table_);
  QVFreeIndexTransaction f = freeTransaction();
  // False means that the caller has nothing to read back from the file, unlike after a structure
  // change.
  EXPECT_FALSE(qvptRollback(table_, &f));
  IOCommitTransaction(io, 0);
  EXPECT_EQ(held->retainCount, 1u);
  EXPECT_EQ(intAt(held), 2);
  EXPECT_EQ(table_->keepOpen, 0u);
  EXPECT_EQ(table_->tableZone.next, table_->tableZone.current);
  // The counter is not wound back. A number drawn by a writer that rolled back is not handed out a
  // second time.
  EXPECT_EQ(qvptNextUniqueNumber(table_), inWriter + 1);
  EXPECT_GT(inWriter, drawn);
  // Adds a second reference to the row, hence the two releases below.
  EXPECT_EQ(qvptLoadRow(table_, 2, 1), held);
  qvptReleasePhysicalRow(table_, held, 1);
  qvptReleasePhysicalRow(table_, held, 1);
}

TEST_F(Tables, SnapshotShowsItsVersion) {
  create();
  writeRows(3);
  IOSnapshot* snapshot = IORetainSnapshot(system_);
  ASSERT_NE(snapshot, nullptr);
  uint8_t changed[4];
  store_be32(changed, 500);
  // The INT of row 0 starts 4 bytes into its slot, after the bitmap. The snapshot was taken before
  // this change.
  patch(table_->rowStart + 4, changed, 4);
  reopen();

  QVPhysicalTable* old = qvptRead(snapshot, number_, nullptr);
  ASSERT_NE(old, nullptr);
  QVPhysicalRow* before = qvptLoadRow(old, 0, 1);
  QVPhysicalRow* after = qvptLoadRow(table_, 0, 1);
  ASSERT_NE(before, nullptr);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(int32_t(load_be32(qvptColumnAddress(old->layout, before->data, 0))), 0);
  EXPECT_EQ(intAt(after), 500);
  // A table read from a snapshot draws no numbers and answers 0.
  EXPECT_EQ(qvptNextUniqueNumber(old), 0u);
  qvptReleasePhysicalRow(old, before, 1);
  qvptReleasePhysicalRow(table_, after, 1);
  old->keepOpen = 1;
  // The table goes before the snapshot it reads from, and keep-open does not hold it.
  EXPECT_TRUE(qvptReleaseTable(old));  // a snapshot table always closes
  IOReleaseSnapshot(snapshot);
}

// --- Index set dispatch -------------------------------------------------------

QVTableIndex fakeSet;
int32_t openedNumber = 0;
QVTableIndex* fakeOpen(IOSystem*, QVPhysicalTable*, int32_t number) {
  // Remembers the number so that the test can see that qvixOpen passed it on unchanged.
  openedNumber = number;
  return &fakeSet;
}
const QVIndexOperations fakePaged = [] {
  QVIndexOperations o{};
  o.magic = kQVPagedIndexMagic;
  o.open = fakeOpen;
  return o;
}();

TEST_F(Tables, IndexSetOpensByMagic) {
  IOTransaction* io = IONewTransaction(system_);
  IOFile* f = IOCreateFile(io, 3, 0);
  ASSERT_NE(f, nullptr);
  const int32_t number = IOFileNumber(f);
  const uint8_t paged[4] = {0x3B, 0xBE, 0x3B, 0xBE};
  ASSERT_TRUE(IOWrite(f, 0, paged, 4));
  IOCloseFile(f);
  ASSERT_NE(IOCommitTransaction(io, 1), 0u);

  // Registrations are shared by the whole process, so the kind is taken out first to start from a
  // known state.
  qvixRegisterKind(kQVPagedIndexMagic, nullptr);
  EXPECT_EQ(qvixOpen(system_, nullptr, number), nullptr);  // the kind is not registered
  qvixRegisterKind(kQVPagedIndexMagic, &fakePaged);
  fakeSet.operations = &fakePaged;
  EXPECT_EQ(qvixOpen(system_, nullptr, number), &fakeSet);
  EXPECT_EQ(openedNumber, number);
  EXPECT_EQ(qvixKind(&fakeSet), kQVPagedIndexMagic);
  // Takes the fake out again, so that a later test does not open an index set through it.
  qvixRegisterKind(kQVPagedIndexMagic, nullptr);

  // Neither a zero word nor the magic of a table file names a kind of index set.
  for (uint32_t magic : {0u, 0x1BBE1BBEu}) {
    uint8_t word[4];
    store_be32(word, magic);
    io = IONewTransaction(system_);
    f = IOOpenFile(system_, number);
    ASSERT_TRUE(IOConnect(io, f));
    ASSERT_TRUE(IOWrite(f, 0, word, 4));
    IOCloseFile(f);
    ASSERT_NE(IOCommitTransaction(io, 1), 0u);
    EXPECT_EQ(qvixOpen(system_, nullptr, number), nullptr) << magic;
  }
  EXPECT_EQ(qvixOpen(system_, nullptr, 4242), nullptr);
  // A table without an index set passes null here. There is no first index, and the cipher calls
  // answer 1.
  EXPECT_EQ(qvixFirstIndex(nullptr), nullptr);
  EXPECT_EQ(qvixSetCipher(nullptr, 1, 0, nullptr, nullptr), 1);
  EXPECT_EQ(qvixClearCipher(nullptr, nullptr), 1);
}

// Each setter stores its (trimmed) value, marks the header dirty, and a
// rollback puts back what was committed.
TEST_F(Tables, SettingsStoreTrimmedValuesAndRollBack) {
  struct Case {
    const char* name;
    void (*set)(QVPhysicalTable*, uint32_t);
    uint32_t (*get)(const QVPhysicalTable*);
    uint32_t value, stored, committed;
  };
  const Case cases[] = {
      {"percent above 100", qvptSetCachePercent, qvptCachePercent, 150, 100, 20},
      {"percent exactly 100", qvptSetCachePercent, qvptCachePercent, 100, 100, 20},
      {"percent 101", qvptSetCachePercent, qvptCachePercent, 101, 100, 20},
      {"percent 0", qvptSetCachePercent, qvptCachePercent, 0, 0, 20},
      {"minimum", qvptSetCacheMinimum, qvptCacheMinimum, 7, 7, 2000},
      {"maximum", qvptSetCacheMaximum, qvptCacheMaximum, 9, 9, 20000},
      {"preload", qvptSetPreload, qvptPreload, 1, 1, 0},
      {"isolation", qvptSetMinIsolation, qvptMinIsolation, 3, 3, 0},
      {"locking", qvptSetMinLocking, qvptMinLocking, 2, 2, 0},
  };
  create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IOTransaction* io = IONewTransaction(system_);
    ASSERT_TRUE(qvptConnect(table_, io, 1));
    // Cleared so that the flag checked after the setter can come from the setter alone.
    table_->headerDirty = 0;
    // The setters are called with the table locked.
    qvptLock(table_);
    c.set(table_, c.value);
    qvptUnlock(table_);
    EXPECT_EQ(c.get(table_), c.stored);
    EXPECT_EQ(table_->headerDirty, 1);
    QVFreeIndexTransaction f = freeTransaction();
    qvptRollback(table_, &f);
    IOCommitTransaction(io, 0);
    EXPECT_EQ(c.get(table_), c.committed);
  }
  // A committed value reaches the file.
  IOTransaction* io = IONewTransaction(system_);
  ASSERT_TRUE(qvptConnect(table_, io, 1));
  qvptLock(table_);
  qvptSetCachePercent(table_, 150);
  qvptUnlock(table_);
  commit(io);
  EXPECT_EQ(load_be32(readFile(number_, kQVTableHeaderBytes).data() + kQVHeaderCachePercent), 100u);
}

// A structure change rolled back reads the committed header and layout
// again; a header the file no longer holds marks the table damaged
// instead of ending the process.
TEST_F(Tables, ARollbackThatCannotReadTheHeaderBackMarksTheTableDamaged) {
  create();
  writeRows(3);
  int device = -1;
  uint64_t position = 0;
  {
    // The file's mutex is held while the file's first block is looked up, which yields the device
    // and the byte position of the header.
    KSMutexGuard guard(table_->file->mutex);
    IOBlockIndex index = IONilIndex;
    ASSERT_TRUE(ioBlockIndexOf(table_->file, 0, true, &index));
    ASSERT_TRUE(iodBlockPosition(system_->driver, stripIndex(index), &device, &position, nullptr));
  }
  IOTransaction* io = IONewTransaction(system_);
  ASSERT_TRUE(qvptConnect(table_, io, 1));
  qvptMarkStructureChanged(table_);
  // The committed header's block overwritten behind the storage's back.
  const std::vector<uint8_t> zeros(IOBlockSize, 0);
  ASSERT_EQ(pwrite(device, zeros.data(), zeros.size(), off_t(position)), ssize_t(zeros.size()));
  // Drops the blocks the driver still keeps in memory, or the reread would find the good header
  // there and not the zeros on the device.
  IODriverForgetKept(system_->driver);
  QVFreeIndexTransaction f = freeTransaction();
  // True tells the caller to read the header and layout again. That happens after the storage
  // transaction has ended, and until then the table does not count as damaged.
  EXPECT_TRUE(qvptRollback(table_, &f));
  IOCommitTransaction(io, 0);
  EXPECT_FALSE(qvptDamaged(table_));
  EXPECT_TRUE(qvptRereadAfterRollback(table_));
  // The failed read shows in this flag; the call above returns true all the same.
  EXPECT_TRUE(qvptDamaged(table_));
  IOTransaction* next = IONewTransaction(system_);
  EXPECT_FALSE(qvptConnect(table_, next, 1)) << "a damaged table writes nothing more";
  IOCommitTransaction(next, 0);
}

TEST_F(Tables, LoweringTheMaximumEvictsTheOldestReleasedAtOnce) {
  create();
  writeRows(6);
  QVPhysicalRow* rows[6];
  for (uint32_t i = 0; i < 6; ++i) rows[i] = qvptLoadRow(table_, i, 1);
  for (uint32_t i : {0u, 2u, 3u, 4u, 5u}) qvptReleasePhysicalRow(table_, rows[i], 1);  // 1 stays held
  EXPECT_EQ(table_->cachedRows, 6u);
  qvptLock(table_);
  qvptSetCacheMaximum(table_, 3);
  // Of the rows released in the order 0, 2, 3, 4, 5, the first three go. Row 1 is held, so it
  // stays and counts towards the three that remain.
  qvptUnlock(table_);
  EXPECT_EQ(table_->cachedRows, 3u);
  std::vector<uint32_t> released;
  for (QVPhysicalRow* r = table_->zeroHead; r; r = r->zeroNext) released.push_back(qvptRowDataIndex(r->data));
  EXPECT_EQ(released, (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(rows[1]->retainCount, 1u);
  qvptReleasePhysicalRow(table_, rows[1], 1);
}

TEST_F(Tables, ZoneGettersAnswerThePendingZone) {
  create();
  IOTransaction* io = IONewTransaction(system_);
  ASSERT_TRUE(qvptConnect(table_, io, 1));
  EXPECT_TRUE(qvptSetTableZone(table_, 4));
  EXPECT_TRUE(qvptSetValueStoreZone(table_, 5));
  EXPECT_TRUE(qvptSetIndexZone(table_, 6));
  EXPECT_TRUE(qvptSetBlobZone(table_, 7));
  // Nothing is committed yet, so these answers come from the pending zones. After the rollback
  // they are 0 again.
  EXPECT_EQ(qvptTableZone(table_), 4);
  EXPECT_EQ(qvptValueStoreZone(table_), 5);
  EXPECT_EQ(qvptIndexZone(table_), 6);
  EXPECT_EQ(qvptBlobZone(table_), 7);
  QVFreeIndexTransaction f = freeTransaction();
  qvptRollback(table_, &f);
  IOCommitTransaction(io, 0);
  for (uint16_t zone : {qvptTableZone(table_), qvptValueStoreZone(table_), qvptIndexZone(table_), qvptBlobZone(table_)})
    EXPECT_EQ(zone, 0);
}

// The counter is two words; the carry out of the low one raises the high
// one, and both reach the file.
TEST_F(Tables, UniqueNumberCarriesIntoTheHighWord) {
  struct Case {
    uint32_t high, low;  // before
    uint32_t nextHigh, nextLow;
  };
  const Case cases[] = {
      {0, 999999, 0, 1000000},
      {0, 0xFFFFFFFE, 0, 0xFFFFFFFF},
      {0, 0xFFFFFFFF, 1, 0},
      {1, 0xFFFFFFFF, 2, 0},
      {0xFFFFFFFF, 0xFFFFFFFF, 0, 0},  // the whole counter wraps
  };
  create();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.high << ":" << c.low);
    table_->uniqueHigh = c.high;
    table_->uniqueLow = c.low;
    // Starting from 7, which no case expects, shows that both words are really written, even where
    // the result is 0.
    uint32_t high = 7, low = 7;
    EXPECT_EQ(qvptNextUniqueNumber(table_, &high, &low), c.nextLow);
    EXPECT_EQ(high, c.nextHigh);
    EXPECT_EQ(low, c.nextLow);
  }
  qvptSetUniqueNumber(table_, 0xFFFFFFFF);
  uint32_t high = 0;
  EXPECT_EQ(qvptUniqueNumber(table_, &high), 0xFFFFFFFFu);
  EXPECT_EQ(high, 0u);
  // The form without output words returns the low word alone: the counter goes from 0:0xFFFFFFFF
  // to 1:0, so the answer is 0.
  EXPECT_EQ(qvptNextUniqueNumber(table_), 0u);
  IOTransaction* io = IONewTransaction(system_);
  ASSERT_TRUE(qvptConnect(table_, io, 1));
  // The numbers were drawn before this transaction connected the table, yet its commit stores the
  // counter.
  commit(io);
  std::vector<uint8_t> header = readFile(number_, kQVTableHeaderBytes);
  EXPECT_EQ(load_be32(header.data() + kQVHeaderUniqueHigh), 1u);
  EXPECT_EQ(load_be32(header.data() + kQVHeaderUniqueLow), 0u);
}

}  // namespace
