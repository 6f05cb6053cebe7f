// The paged index kind over a database in a temporary folder: the file
// header against hand-written images, refused headers, the definitions
// limit, tree shapes, distinct counts, the bulk load, the free chain, the
// page cache under a read-only scan, and a differential fuzz against an
// ordered model. Rows come from a small in-memory source; a walker checks
// order, page counts and the free chain after every step that matters.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <future>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "FileWords.h"
#include "IOFile.h"
#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSVoidBTree.h"
#include "QVIndexAccess.h"
#include "QVPagedIndex.h"
#include "QVPhysicalTable.h"
#include "QVRowCache.h"
#include "QVTRowLayout.h"
#include "QVTableLocks.h"
#include "TestDatabase.h"

namespace {

constexpr uint32_t kInt = 2;

// Row r holds two INT key values; data word 1 is the row index, as in a
// table's row buffer.
struct RowSource {
  // The struct owns these rows: resize allocates them with calloc and the destructor frees them. A
  // row's data pointer leads into the deque below, so it belongs to the source as well and is not
  // freed on its own.
  std::vector<QVPhysicalRow*> rows;
  std::deque<std::array<uint8_t, 16>> data;  // never moves a row's bytes
  // Raised by fetch on every call. SameWalkAsInserts compares it before and after a bulk load to
  // show that the load reads no rows.
  uint64_t fetches = 0;
  ~RowSource() {
    for (QVPhysicalRow* r : rows) free(r);
  }
  // Grows the source and never shrinks it. Rows added on the way to a higher index get zero keys,
  // so set(5, ...) on an empty source creates rows 0 to 5 with both keys of rows 0 to 4 at 0.
  void resize(uint32_t n) {
    while (rows.size() < n) {
      uint32_t r = uint32_t(rows.size());
      data.emplace_back();
      // The row index is stored in the machine's byte order, unlike the key values at bytes 8 and
      // 12, which are big-endian.
      memcpy(data.back().data() + 4, &r, 4);
      auto* row = static_cast<QVPhysicalRow*>(calloc(1, sizeof(QVPhysicalRow) + 8));
      row->data = data.back().data();
      rows.push_back(row);
    }
  }
  // Creates the row when needed and overwrites its keys in place. Changing a key while an index
  // holds the row would break the order of that tree, so the tests set their keys before
  // inserting.
  void set(uint32_t r, int32_t a, int32_t b = 0) {
    resize(r + 1);
    store_be32(data[r].data() + 8, uint32_t(a));
    store_be32(data[r].data() + 12, uint32_t(b));
  }
  // Valid for an existing row and for column 0 or 1: a row has 16 bytes, so column 2 would start
  // at byte 16, past its end. An index over column 2 therefore has to stay without rows here.
  int32_t key(uint32_t r, uint32_t column) const { return int32_t(load_be32(data[r].data() + 8 + 4 * column)); }
};

// The row access functions below get no pointer to the fixture, so they find the rows through this
// global. The fixture's constructor sets it and its destructor clears it, which allows one live
// fixture at a time.
RowSource* source = nullptr;

// An index past the last row answers null. The row's retain count is left alone, which is why
// release below has nothing to undo.
QVPhysicalRow* fetch(void*, QVPhysicalTable*, uint32_t index, int) {
  source->fetches++;
  return index < source->rows.size() ? source->rows[index] : nullptr;
}
// Points straight into the row's bytes without a copy: column 0 is at byte 8 and column 1 at byte
// 12, where RowSource::set puts them.
const uint8_t* columnValue(QVPhysicalTable*, QVPhysicalRow* row, uint32_t column, uint32_t* length) {
  *length = 4;
  return row->data + 8 + 4 * column;
}
void release(QVPhysicalTable*, QVPhysicalRow*, int) {}
const QVPagedIndexRowAccess fakeRows = {fetch, columnValue, release};

// Decodes the stored values as signed numbers, so -1 sorts before 0; comparing the raw bytes would
// put it last. Comparing instead of subtracting keeps the result right for values whose difference
// overflows 32 bits.
int32_t compareInts(uint32_t, int32_t, const void* a, uint32_t, const void* b, uint32_t) {
  int32_t x = int32_t(load_be32(static_cast<const uint8_t*>(a)));
  int32_t y = int32_t(load_be32(static_cast<const uint8_t*>(b)));
  return x < y ? -1 : x > y ? 1 : 0;
}

// Three columns make 3 the first column number outside the table, which the damaged header cases
// use, and leave room for an index in which dropping a column moves others.
QVTRowLayout* threeInts() {
  QVTRowLayout* l = qvtNewRowLayout(3, 0);
  for (uint32_t c = 0; c < 3; ++c) qvtSetLayoutColumn(l, c, 4, 0, 0, kInt);
  return l;
}

// An element of the bulk load's tree: the row index first.
int32_t byPosition(void*, const void* key, const void* element) {
  // Both sides are plain row indexes in the machine's byte order, as sortedRows hands them over,
  // not the big-endian keys of a row.
  uint32_t a, b;
  memcpy(&a, key, 4);
  memcpy(&b, element, 4);
  return a < b ? -1 : a > b ? 1 : 0;
}

// What one pass over a tree collects: the rows in index order, with those held in nodes at their
// place between the leaves, the number of leaves and nodes together, and the entry count of each
// leaf from left to right.
struct Walk {
  std::vector<uint32_t> entries;
  uint32_t pages = 0;
  std::vector<uint32_t> leafCounts;
};

// Each test starts with a committed table and an empty, committed index set over it. Changes go
// between begin and commit or rollback; a non-null io_ means that a transaction is still open, and
// the destructor rolls it back, so a test stopped by a failed assertion still ends its
// transaction.
class PagedIndex : public testing::Test, public qvtest::TestDatabase {
 public:
  // The row access and the index kind are registered before the set is created. Table and set then
  // commit their own state before the transaction itself is committed; a zero answer from
  // IOCommitTransaction counts as failure.
  PagedIndex() {
    source = &rows_;
    qvciSetRowAccess(&fakeRows);
    qvciRegisterKind();
    IOTransaction* io = IONewTransaction(system_);
    table_ = qvptCreate(io, threeInts(), compareInts, 0, 0, 0, 0);
    EXPECT_NE(table_, nullptr);
    set_ = qvixCreate(io, 0, table_, 0);
    EXPECT_NE(set_, nullptr);
    number_ = qvixFileNumber(set_);
    QVFreeIndexTransaction f{0, &table_->freeRows, {}, {}};
    qvptCommit(table_, &f);
    qvixCommit(set_);
    EXPECT_NE(IOCommitTransaction(io, 1), 0u);
  }
  // Tears down in the reverse order of use: the open transaction, then the set, then the table it
  // was opened over. The table is released until the call reports that it is gone, and only then
  // are the global registrations taken back.
  ~PagedIndex() override {
    if (io_) IOCommitTransaction(io_, 0);
    if (set_) qvixRelease(set_);
    table_->keepOpen = 0;
    while (!qvptReleaseTable(table_)) {
    }
    qvixRegisterKind(kQVPagedIndexMagic, nullptr);
    qvciSetRowAccess(nullptr);
    source = nullptr;
  }

  // The casts to the paged types are valid because the set comes from the paged kind, whose magic
  // HeaderOfNewAndCommittedFile checks through qvixKind.
  QVPagedIndexSet* set() { return reinterpret_cast<QVPagedIndexSet*>(set_); }
  QVPagedIndexMember* member(int32_t id = 1) { return reinterpret_cast<QVPagedIndexMember*>(qvixFindIndex(set_, id)); }

  // An ASSERT in a helper like this one leaves the helper but not the test, so a test goes on
  // after a failure here, with io_ already set for the destructor.
  void begin() {
    io_ = IONewTransaction(system_);
    ASSERT_TRUE(qvixConnect(set_, io_));
  }
  // The set writes its changes into the transaction first, then the transaction is committed. io_
  // is cleared last, so if either step fails the destructor still ends the transaction.
  void commit() {
    ASSERT_TRUE(qvixCommit(set_));
    ASSERT_NE(IOCommitTransaction(io_, 1), 0u);
    io_ = nullptr;
  }
  // IOCommitTransaction with 0 discards the transaction. The set is rolled back first, while its
  // transaction still exists.
  void rollback() {
    ASSERT_TRUE(qvixRollback(set_));
    IOCommitTransaction(io_, 0);
    io_ = nullptr;
  }
  // Drops the set and reads it again from its file, so cached pages and unsaved settings are gone.
  // Member pointers taken earlier belong to the old set; fetch them again through member.
  void reopen() {
    qvixRelease(set_);
    set_ = qvixOpen(system_, table_, number_);
    ASSERT_NE(set_, nullptr);
  }
  // A transaction that adds index 1 over the given columns.
  QVPagedIndexMember* addIndex(std::vector<uint32_t> columns = {0}, int32_t id = 1) {
    // Needs a transaction from begin. The answer is null when the set refuses the index, for a
    // duplicate id or for lack of room in the header.
    return reinterpret_cast<QVPagedIndexMember*>(
        qvixAddIndex(io_, 0, set_, id, uint32_t(columns.size()), columns.data(), 0));
  }
  // In a new transaction, index 1 over 300 ascending rows: two levels.
  QVPagedIndexMember* twoLevels() {
    // A leaf holds at most 127 entries, so 300 rows cannot fit in one. The transaction stays open,
    // and the caller commits it or rolls it back.
    ascending(300);
    begin();
    QVPagedIndexMember* m = addIndex();
    for (uint32_t r = 0; r < 300; ++r) insert(r);
    return m;
  }
  // A word of the committed file changed behind the set, as damage would.
  void writeFileWord(uint64_t position, uint32_t value) { iotest::writeFileWord(system_, number_, position, value); }
  // With no column bitmap the row goes into the indexes of the set whatever their columns are, so
  // a test with two indexes changes both. The row must already exist in rows_, since the subscript
  // is not checked.
  void insert(uint32_t r) { qvixInsertRow(set_, rows_.rows[r], nullptr); }
  void remove(uint32_t r) { qvixRemoveRow(set_, rows_.rows[r], nullptr); }

  // In-order walk with page checks: leaves 1..127 (a root leaf too), nodes
  // odd 3..127, every leaf at the member's depth, (key, row) strictly rising.
  Walk walk(QVPagedIndexMember* m) {
    Walk w;
    // Depth 0 is the empty tree; its root means nothing and must not be read.
    if (m->depth) walkPage(m, m->root, 1, w);
    // Stops at the first pair out of order, since one misplaced entry would otherwise be reported
    // over and over.
    for (size_t i = 1; i < w.entries.size(); ++i)
      if (!before(m, w.entries[i - 1], w.entries[i])) {
        ADD_FAILURE() << "out of order at " << i;
        break;
      }
    return w;
  }
  // Compares by the keys in rows_ and not through the index's own comparison, so the check stands
  // apart from the code under test. The row index settles equal keys, and a row met twice in
  // succession compares false and is reported.
  bool before(QVPagedIndexMember* m, uint32_t a, uint32_t b) {
    for (uint32_t i = 0; i < m->columnCount; ++i) {
      int32_t x = rows_.key(a, m->columns[i]), y = rows_.key(b, m->columns[i]);
      if (x != y) return x < y;
    }
    return a < b;
  }
  // Levels count from 1 at the root, and a page is a leaf when its level equals the member's
  // depth. In a node the even words are child positions and the odd words are rows, hence the odd
  // count: 3 words are child, row, child. The page stays held while its children are walked, so a
  // node is not read a second time.
  void walkPage(QVPagedIndexMember* m, uint64_t position, uint32_t level, Walk& w) {
    QVIndexPage* p = qvciGetPage(set(), position);
    uint32_t c = qvciPageCount(p);
    w.pages++;
    if (level == m->depth) {
      EXPECT_GE(c, 1u);
      EXPECT_LE(c, 127u);
      w.leafCounts.push_back(c);
      for (uint32_t i = 0; i < c; ++i) w.entries.push_back(qvciEntry(p, i));
    } else {
      EXPECT_TRUE(c >= 3 && c <= 127 && (c & 1)) << "node count " << c;
      for (uint32_t i = 0; i < c; ++i) {
        if (i & 1) w.entries.push_back(qvciEntry(p, i));
        else walkPage(m, qvciEntry(p, i), level + 1, w);
      }
    }
    qvciReleasePage(set(), p);
  }
  std::vector<uint64_t> freeChain() {
    std::vector<uint64_t> chain;
    // The size limit ends the loop when damaged links form a ring.
    for (uint64_t at = set()->freePage; at && chain.size() < 100000;) {
      chain.push_back(at);
      QVIndexPage* p = qvciGetPage(set(), at);
      // A page has 512 bytes: one leading word, which holds the next link while the page is free,
      // and 127 entries, which must be filled with ones.
      for (uint32_t i = 0; i < 127; ++i) EXPECT_EQ(qvciEntry(p, i), 0xFFFFFFFFu);
      at = load_be32(p->image);
      qvciReleasePage(set(), p);
    }
    return chain;
  }
  // Every page of the file is in a tree or on the free chain, once.
  void checkFile() {
    // The set's pageCount covers tree pages and leaves out free ones. The file is a header of 1024
    // bytes followed by pages of 512: with one leaf and two free pages it has 2560 bytes, and
    // (2560 - 1024) / 512 gives 3. A page freed twice shows up as neighbours in the sorted chain.
    uint32_t treePages = 0;
    for (QVPagedIndexMember* m = set()->first; m; m = m->next) treePages += walk(m).pages;
    EXPECT_EQ(treePages, set()->pageCount);
    std::vector<uint64_t> chain = freeChain();
    std::sort(chain.begin(), chain.end());
    EXPECT_EQ(std::adjacent_find(chain.begin(), chain.end()), chain.end());
    EXPECT_EQ(treePages + chain.size(), (set()->fileSize - 1024) / 512);
  }
  // Reads through a file handle of its own that is connected to no transaction, so the tests call
  // it after a commit.
  std::vector<uint8_t> header() {
    std::vector<uint8_t> h(1024);
    IOFile* f = IOOpenFile(system_, number_);
    EXPECT_TRUE(IORead(f, 0, h.data(), 1024));
    IOCloseFile(f);
    return h;
  }
  // Writes exactly the bytes given, in a transaction of its own; a vector shorter than 1024
  // replaces just the start of the header. An open set does not learn of the change until it reads
  // the header again, so reopen or open a set afterwards.
  void writeHeader(const std::vector<uint8_t>& h) {
    IOTransaction* io = IONewTransaction(system_);
    IOFile* f = IOOpenFile(system_, number_);
    ASSERT_TRUE(IOConnect(io, f));
    ASSERT_TRUE(IOWrite(f, 0, h.data(), h.size()));
    IOCloseFile(f);
    ASSERT_NE(IOCommitTransaction(io, 1), 0u);
  }
  // Row r gets key r, so expected entries can be written down as plain numbers. Column 1 is 0
  // throughout.
  void ascending(uint32_t n) {
    for (uint32_t r = 0; r < n; ++r) rows_.set(r, int32_t(r));
  }

 protected:
  RowSource rows_;
  QVPhysicalTable* table_ = nullptr;
  QVTableIndex* set_ = nullptr;
  int32_t number_ = -1;
  IOTransaction* io_ = nullptr;
};

// Builds the 1024 header bytes as 256 big-endian words: the given ones first, then the filler.
// More than 256 words would run past the buffer.
std::vector<uint8_t> image(std::initializer_list<uint32_t> words, uint32_t filler) {
  std::vector<uint8_t> h(1024);
  for (uint32_t w = 0; w < 256; ++w) store_be32(h.data() + 4 * w, filler);
  uint32_t w = 0;
  for (uint32_t v : words) store_be32(h.data() + 4 * w++, v);
  return h;
}

// --- File header -----------------------------------------------------------------

// A header changed in the file after the set's commit (a damaged
// database) is met when a rollback reads the set again: the table is
// marked damaged and the rollback answers false, the process goes on.
TEST_F(PagedIndex, RollbackThatCannotReadTheHeaderAgainMarksTheTableDamaged) {
  begin();
  ASSERT_NE(addIndex(), nullptr);
  commit();
  writeFileWord(kQVIndexHeaderMagic, 0x12345678);
  begin();
  testing::internal::CaptureStderr();
  // The rollback helper would stop at the false answer, so the set is rolled back directly and the
  // transaction is ended by hand below.
  EXPECT_FALSE(qvixRollback(set_));
  const std::string said = testing::internal::GetCapturedStderr();
  IOCommitTransaction(io_, 0);
  io_ = nullptr;
  EXPECT_TRUE(qvptDamaged(table_));
  // The index committed above is gone from the set in memory, because its definition could not be
  // read again.
  EXPECT_EQ(qvixFindIndex(set_, 1), nullptr);
  EXPECT_NE(said.find("its header cannot be read again after a rollback"), std::string::npos) << said;
}

TEST_F(PagedIndex, HeaderOfNewAndCommittedFile) {
  const uint32_t table = uint32_t(qvptFileNumber(table_));
  EXPECT_EQ(qvixKind(set_), kQVPagedIndexMagic);
  // Words 3 to 5 are the cache maximum, percentage and minimum, words 6 and 7 the two halves of
  // the free page position, and word 8 the number of definitions. The definitions start at word 9,
  // which is byte 36.
  EXPECT_EQ(header(), image({0x3BBE3BBE, table, 0, 158, 20, 16, 0, 0, 0}, 0));
  EXPECT_EQ(set()->pagesWritten, 0u) << "nothing changed, nothing written";

  begin();
  // The columns are given out of order on purpose: the header has to keep them as 1, 0, the order
  // in which keys are compared.
  ASSERT_NE(addIndex({1, 0}, 7), nullptr);
  EXPECT_EQ(qvixKind(qvixFirstIndex(set_)), kQVPagedIndexMagic);
  commit();
  // Definition: id 7, 2 columns, depth 0, root 0, columns 1 0, counts 0 0.
  EXPECT_EQ(header(), image({0x3BBE3BBE, table, 0, 158, 20, 16, 0, 0, 1, 7, 2, 0, 0, 1, 0, 0, 0}, 0xFFFFFFFF));
}

TEST_F(PagedIndex, LimitWordCarriesPreload) {
  std::vector<uint8_t> h = header();
  // The word at byte 16 holds two settings: 1000 is added to the percentage when the cache is to
  // be loaded on open. So 1020 reads as loadOnOpen 1 and 20 percent, and the commit has to write
  // the same sum back.
  store_be32(h.data() + 16, 1020);
  writeHeader(h);
  reopen();
  QVIndexCacheInfo info{};
  begin();
  QVIndexMember* m = reinterpret_cast<QVIndexMember*>(addIndex());
  qvixGetCacheParameters(m, &info);
  EXPECT_EQ(info.loadOnOpen, 1u);
  EXPECT_EQ(info.cachePercent, 20u);
  commit();
  EXPECT_EQ(load_be32(header().data() + 16), 1020u);
}

TEST_F(PagedIndex, CacheParametersAreCorrected) {
  begin();
  QVIndexMember* m = reinterpret_cast<QVIndexMember*>(addIndex());
  // The percentage of 150 is cut to 100, both in the caller's structure and in the set. The
  // minimum of 10 and the maximum of 50 are in order and stay.
  QVIndexCacheParameters p{0, 10, 150, 50};
  qvixSetCacheParameters(m, &p);
  EXPECT_EQ(p.cacheMinimum, 10u);
  EXPECT_EQ(p.cacheMaximum, 50u);
  EXPECT_EQ(p.cachePercent, 100u);
  EXPECT_EQ(set()->cacheMinimum, 10u);
  EXPECT_EQ(set()->cacheMaximum, 50u);
  EXPECT_EQ(set()->cacheLimit, 100u);
  // The target is the percentage of the page count, held between minimum and maximum. With 20
  // percent, 16 and 158, 1000 pages give 200, lowered to 158; 50 pages give 10, raised to 16; no
  // pages give 16 too.
  struct {
    uint32_t pages, target;
  } cases[] = {{1000, 158}, {50, 16}, {0, 16}};
  set()->cacheMinimum = 16, set()->cacheMaximum = 158, set()->cacheLimit = 20;
  for (auto c : cases) {
    set()->pageCount = c.pages;
    EXPECT_EQ(qvciCacheTarget(set()), c.target) << c.pages;
  }
  set()->pageCount = 0;
  // The page count was overwritten by hand for the cases and is back at 0, the true count of the
  // empty index, before the set rolls back.
  rollback();
}

// Edges of the header: each image is the committed file with one change.
TEST_F(PagedIndex, DamagedHeadersAreRefused) {
  begin();
  addIndex({0, 1}, 3);
  commit();
  const std::vector<uint8_t> good = header();
  // Offsets for the one definition, which starts at byte 36: id 36, column count 40, depth 44,
  // root 48, columns 52 and 56, distinct counts 60 and 64. Pages lie at 1024 plus multiples of
  // 512, so 1000 and 1030 are no page positions and 512 is inside the header.
  struct Case {
    const char* name;
    uint32_t offset, value;
    bool opens;
  } cases[] = {
      {"as committed", 0, 0x3BBE3BBE, true},
      {"bad magic", 0, 0x3BBE3BBF, false},
      {"no definitions", 32, 0, true},
      {"more definitions than fit", 32, 60, false},
      {"key column count 0", 40, 0, false},
      {"key column count 114", 40, 114, false},
      {"depth 7", 44, 7, false},
      {"misaligned root", 44 + 4, 1030, true},  // depth 0: the root means nothing
      {"key column outside the table", 52, 3, false},
      {"misaligned free page", 28, 1000, false},
      {"free page in the header", 28, 512, false},
      {"free page above 32 bits", 24, 1, false},
  };
  for (const Case& c : cases) {
    // Each case starts from the committed bytes again, so the damage of one case does not reach
    // the next.
    std::vector<uint8_t> h = good;
    store_be32(h.data() + c.offset, c.value);
    writeHeader(h);
    QVTableIndex* s = qvixOpen(system_, table_, number_);
    EXPECT_EQ(s != nullptr, c.opens) << c.name;
    if (s) qvixRelease(s);
  }
  // Exactly full: one index of 113 columns is 230 words.
  std::vector<uint8_t> h = good;
  // A definition takes 4 words and 2 for each column, so 113 columns need 4 + 226 = 230 words. The
  // columns start at byte 52 and the counts at 504, ending at byte 956. Taking i % 3 keeps the
  // column numbers inside the three-column table.
  store_be32(h.data() + 40, 113);
  for (uint32_t i = 0; i < 113; ++i) store_be32(h.data() + 52 + 4 * i, i % 3);
  for (uint32_t i = 0; i < 113; ++i) store_be32(h.data() + 52 + 4 * 113 + 4 * i, 0);
  writeHeader(h);
  QVTableIndex* s = qvixOpen(system_, table_, number_);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(qvixColumnCount(qvixFirstIndex(s)), 113u);
  qvixRelease(s);
  // Truncated: the file ends inside the header.
  writeHeader(std::vector<uint8_t>(good.begin(), good.begin() + 36));
  IOTransaction* io = IONewTransaction(system_);
  IOFile* f = IOOpenFile(system_, number_);
  ASSERT_TRUE(IOConnect(io, f));
  // 512 bytes are half of the header, so the open cannot read it whole and has to answer null.
  ASSERT_TRUE(IOSetFileSize(f, 512));
  IOCloseFile(f);
  ASSERT_NE(IOCommitTransaction(io, 1), 0u);
  EXPECT_EQ(qvixOpen(system_, table_, number_), nullptr);
}

TEST_F(PagedIndex, DefinitionsLimit) {
  begin();
  // 114 columns need 4 + 228 = 232 words and are refused; 113 need 230 and are accepted. The same
  // column may be repeated in one index.
  std::vector<uint32_t> columns(114, 0);
  EXPECT_EQ(addIndex(columns, 2), nullptr);
  EXPECT_EQ(qvixFirstIndex(set_), nullptr) << "no member kept";
  columns.pop_back();
  ASSERT_NE(addIndex(columns, 2), nullptr);
  EXPECT_EQ(addIndex({0}, 3), nullptr) << "230 words are taken";
  EXPECT_EQ(addIndex({0}, 2), nullptr) << "duplicate id";
  EXPECT_EQ(qvixNextIndex(qvixFirstIndex(set_)), nullptr);
  rollback();
  EXPECT_EQ(qvixFirstIndex(set_), nullptr) << "a rollback before the first commit leaves the set empty";
}

TEST_F(PagedIndex, ColumnDroppedLowersLaterColumns) {
  begin();
  QVPagedIndexMember* m = addIndex({2, 0, 1});
  commit();
  begin();
  // Numbers above the dropped column go down by one, the others stay: 2 becomes 1, 1 becomes 0,
  // and 0 remains 0.
  qvixColumnDropped(set_, 0);
  EXPECT_EQ(std::vector<uint32_t>(m->columns, m->columns + 3), (std::vector<uint32_t>{1, 0, 0}));
  commit();
  reopen();
  const uint32_t* columns = qvixColumns(qvixFirstIndex(set_));
  EXPECT_EQ(std::vector<uint32_t>(columns, columns + 3), (std::vector<uint32_t>{1, 0, 0})) << "stored by the commit";
}

// --- Trees -------------------------------------------------------------------------

TEST_F(PagedIndex, SplitOfTheOneLeafTree) {
  ascending(128);
  begin();
  QVPagedIndexMember* m = addIndex();
  // 127 entries fill the root leaf without splitting it.
  for (uint32_t r = 0; r < 127; ++r) insert(r);
  EXPECT_EQ(m->depth, 1u);
  // The 128th entry splits the leaf: 63 entries stay on the left, the next one, row 63, moves up
  // into a new root, and 64 go to the right, so 63 + 1 + 64 = 128.
  insert(127);
  ASSERT_EQ(m->depth, 2u);
  QVIndexPage* root = qvciGetPage(set(), m->root);
  EXPECT_EQ(qvciPageCount(root), 3u);
  EXPECT_EQ(qvciEntry(root, 1), 63u);
  qvciReleasePage(set(), root);
  Walk w = walk(m);
  EXPECT_EQ(w.leafCounts, (std::vector<uint32_t>{63, 64}));
  EXPECT_EQ(w.entries.size(), 128u);
  checkFile();
  commit();
}

TEST_F(PagedIndex, NeighbouringLeavesMergeWhenTheyFit) {
  ascending(122);
  begin();
  QVPagedIndexMember* m = addIndex();
  // By hand: leaves of 60 and 61 entries under a root holding row 60.
  QVIndexPage* left = qvciNewPage(set());
  QVIndexPage* right = qvciNewPage(set());
  QVIndexPage* root = qvciNewPage(set());
  // The left leaf gets rows 0 to 59 and the right one rows 61 to 121, with row 60 between them in
  // the root. Since key and row are equal, this is a valid order.
  for (uint32_t i = 0; i < 60; ++i) qvciSetEntry(left, i, i);
  for (uint32_t i = 0; i < 61; ++i) qvciSetEntry(right, i, 61 + i);
  qvciSetPageCount(left, 60);
  qvciSetPageCount(right, 61);
  qvciSetEntry(root, 0, uint32_t(left->position));
  qvciSetEntry(root, 1, 60);
  qvciSetEntry(root, 2, uint32_t(right->position));
  qvciSetPageCount(root, 3);
  m->root = root->position;
  m->depth = 2;
  // A page from qvciNewPage is held by its caller, so each is released once the links, counts and
  // member are set.
  for (QVIndexPage* p : {left, right, root}) qvciReleasePage(set(), p);
  checkFile();

  // The right leaf falls to 60 entries. Both leaves and the row between them make 60 + 1 + 60 =
  // 121, which fits in one leaf, so the root loses its last row and goes too. One leaf and the old
  // root end up on the free chain.
  remove(100);
  EXPECT_EQ(m->depth, 1u);
  Walk w = walk(m);
  EXPECT_EQ(w.leafCounts, (std::vector<uint32_t>{121}));
  checkFile();
  EXPECT_EQ(freeChain().size(), 2u);
  commit();
}

TEST_F(PagedIndex, EqualKeysFollowRowOrder) {
  std::vector<uint32_t> order = {5, 2, 9, 0, 7, 3};
  // Rows 0 to 4 share key 1 and rows 5 to 9 share key 2. The inserted rows therefore come out as
  // 0, 2, 3 and then 5, 7, 9, whatever the order of insertion.
  for (uint32_t r = 0; r < 10; ++r) rows_.set(r, r < 5 ? 1 : 2);
  begin();
  QVPagedIndexMember* m = addIndex();
  for (uint32_t r : order) insert(r);
  EXPECT_EQ(walk(m).entries, (std::vector<uint32_t>{0, 2, 3, 5, 7, 9}));
  // Without a row index the search lands on the lowest row of the key.
  uint8_t two[4];
  store_be32(two, 2);
  // The search takes its arguments from the member: the key values, how many columns count, and
  // the row index that settles equal keys.
  m->searchKey[0] = {two, 4};
  m->searchColumns = 1;
  m->searchRow = kQVIndexNoRow;
  QVPagedPath path{};
  EXPECT_TRUE(qvciSearch(m, &path, 0));
  // The last level of the path holds the page and the index of the entry found. The path keeps its
  // pages held, so it must be released after use.
  auto& top = path.level[path.levels - 1];
  EXPECT_EQ(qvciEntry(top.page, top.index), 5u);
  qvciReleasePath(set(), &path);
  rollback();
}

TEST_F(PagedIndex, RemovingANodeRowMovesItsSuccessorUp) {
  ascending(128);
  begin();
  QVPagedIndexMember* m = addIndex();
  for (uint32_t r = 0; r < 128; ++r) insert(r);
  ASSERT_EQ(m->depth, 2u);
  // Row 63 separates the two leaves, so it cannot simply be taken out: row 64, the smallest of the
  // right leaf, has to replace it. The depth after the removal is left open, since the walk checks
  // whichever shape results.
  remove(63);  // the root's row
  Walk w = walk(m);
  std::vector<uint32_t> expected;
  for (uint32_t r = 0; r < 128; ++r)
    if (r != 63) expected.push_back(r);
  EXPECT_EQ(w.entries, expected);
  // A search for the removed row finds nothing; its successor is found once.
  QVPagedPath path{};
  // The key points into the row source, which still has row 63 although the index does not.
  m->searchKey[0] = {rows_.data[63].data() + 8, 4};
  m->searchColumns = 1;
  m->searchRow = 63;
  EXPECT_FALSE(qvciSearch(m, &path, 0));
  // A search that finds nothing still leaves a path to release.
  qvciReleasePath(set(), &path);
  EXPECT_EQ(std::count(w.entries.begin(), w.entries.end(), 64u), 1);
  checkFile();
  commit();
}

TEST_F(PagedIndex, OneRowTreeAndEmptying) {
  rows_.set(0, 5);
  begin();
  QVPagedIndexMember* m = addIndex();
  insert(0);
  EXPECT_EQ(m->depth, 1u);
  uint64_t root = m->root;
  remove(0);
  EXPECT_EQ(m->depth, 0u);
  // The emptied root becomes the head of the free chain. The file keeps its size, and checkFile
  // accounts for the page through the chain.
  EXPECT_EQ(set()->freePage, root);
  EXPECT_EQ(set()->pageCount, 0u);
  checkFile();
  commit();
}

TEST_F(PagedIndex, DistinctCounts) {
  // Rows: (a, 1), (b, 1), (a, 2): column 0 has 2 values, the pair 3.
  rows_.set(0, 10, 1);
  rows_.set(1, 20, 1);
  rows_.set(2, 10, 2);
  begin();
  QVIndexMember* m = reinterpret_cast<QVIndexMember*>(addIndex({0, 1}));
  // qvixDistinctValues with 1 counts the values of the first column and with 0 those of the whole
  // key. After rows 0, 1 and 2 the first column has 10 and 20, the pairs are three. Removing row 0
  // leaves a 10 in row 2, so the first count stays at 2 while the second falls to 2.
  struct Step {
    bool insert;
    uint32_t row;
    uint32_t first, whole;
  } steps[] = {
      {true, 0, 1, 1}, {true, 1, 2, 2}, {true, 2, 2, 3},  // a, b, a
      {false, 0, 2, 2},                                  // one a left
      {false, 2, 1, 1},                                  // the last a
  };
  for (const Step& s : steps) {
    if (s.insert) insert(s.row);
    else remove(s.row);
    EXPECT_EQ(qvixDistinctValues(m, 1), s.first) << (s.insert ? "insert " : "remove ") << s.row;
    EXPECT_EQ(qvixDistinctValues(m, 0), s.whole) << (s.insert ? "insert " : "remove ") << s.row;
  }
  rollback();
}

TEST_F(PagedIndex, BitmapWithoutKeyColumnsLeavesTheIndex) {
  ascending(3);
  begin();
  QVPagedIndexMember* m = addIndex({1});
  // Column c is the bit 0x80000000 >> c, so column 0 is the top bit. The index is over column 1:
  // the bitmap for column 2 makes the set pass over it, on insert as well as on remove.
  uint32_t column2[1] = {0x80000000u >> 2}, column1[1] = {0x80000000u >> 1};
  qvixInsertRow(set_, rows_.rows[0], column2);
  EXPECT_EQ(m->depth, 0u);
  qvixInsertRow(set_, rows_.rows[0], column1);
  EXPECT_EQ(walk(m).entries, std::vector<uint32_t>{0});
  qvixRemoveRow(set_, rows_.rows[0], column2);
  EXPECT_EQ(walk(m).entries, std::vector<uint32_t>{0});
  rollback();
}

// --- Bulk load ---------------------------------------------------------------------

class BulkLoad : public PagedIndex {
 public:
  ~BulkLoad() override { ksvbRelease(sorted_); }
  // Rows 0..n-1 with keys drawn from few values, and the tree of them in
  // key order.
  void sortedRows(uint32_t n, uint32_t values) {
    std::mt19937 random(42);
    // The generator has a fixed seed and its output is reduced with a plain modulo, so the keys
    // are the same in each run and with each standard library; the standard distributions do not
    // promise that.
    for (uint32_t r = 0; r < n; ++r) rows_.set(r, int32_t(random() % values));
    order_.resize(n);
    for (uint32_t r = 0; r < n; ++r) order_[r] = r;
    std::sort(order_.begin(), order_.end(), [this](uint32_t a, uint32_t b) {
      // The row index breaks ties, which gives the same total order as the index itself.
      return std::make_pair(rows_.key(a, 0), a) < std::make_pair(rows_.key(b, 0), b);
    });
    sorted_ = ksvbCreate(nullptr, byPosition);
    ksvbFirst(sorted_);
    // The elements are appended at the cursor, so the tree keeps the order of order_ although its
    // comparison goes by row index. The addresses handed over lie in order_, which is not resized
    // afterwards and outlives the tree.
    for (uint32_t& r : order_) {
      ksvbInsertAtCursor(sorted_, &r);
      ksvbNext(sorted_);
    }
  }

 protected:
  std::vector<uint32_t> order_;
  KSVoidBTree* sorted_ = nullptr;
};

TEST_F(BulkLoad, SameWalkAsInserts) {
  const uint32_t n = 100000;
  sortedRows(n, 5000);
  begin();
  // The rows are inserted before index 1 exists, so they reach index 2 alone, and index 1 is still
  // empty for the load.
  QVPagedIndexMember* inserted = addIndex({0}, 2);
  for (uint32_t r = 0; r < n; ++r) insert(r);
  QVPagedIndexMember* loaded = addIndex({0}, 1);
  // Deliberately not the true number of values, 5000: it shows that the load stores the counts it
  // is given and does not work them out.
  uint32_t counts[1] = {4321};
  uint64_t fetches = rows_.fetches;
  ASSERT_TRUE(qvixLoadSorted(reinterpret_cast<QVIndexMember*>(loaded), sorted_, counts, nullptr));
  EXPECT_EQ(rows_.fetches, fetches) << "a bulk load compares nothing";
  EXPECT_EQ(loaded->distinct[0], 4321u);
  EXPECT_EQ(inserted->distinct[0], 5000u);
  Walk w = walk(loaded);
  EXPECT_EQ(w.entries, order_);
  EXPECT_EQ(walk(inserted).entries, order_);
  // Leaves fill up: all but the last two are full.
  EXPECT_EQ(std::count(w.leafCounts.begin(), w.leafCounts.end() - 2, 127u), long(w.leafCounts.size() - 2));
  // Removal and insertion go to both indexes, so the loaded tree, with its full leaves, has to
  // take the same splits and merges as the grown one.
  for (uint32_t r = 0; r < n; r += 3) remove(r);
  for (uint32_t r = 0; r < n; r += 3) insert(r);
  EXPECT_EQ(walk(loaded).entries, order_) << "the loaded tree takes removals and inserts";
  EXPECT_EQ(walk(inserted).entries, order_);
  checkFile();
  commit();
  reopen();
  EXPECT_EQ(walk(member(1)).entries, order_);
}

// The flag is read after every element; raised before the load, the load
// stops after its first row, keeps it, and still takes the counts.
TEST_F(BulkLoad, CancelKeepsWhatWasStored) {
  sortedRows(1000, 100);
  begin();
  QVPagedIndexMember* m = addIndex();
  volatile int cancel = 1;
  uint32_t counts[1] = {9};
  EXPECT_FALSE(qvixLoadSorted(reinterpret_cast<QVIndexMember*>(m), sorted_, counts, &cancel));
  EXPECT_EQ(walk(m).entries, std::vector<uint32_t>{order_[0]});
  EXPECT_EQ(m->distinct[0], 9u);
  // Stopping early must still leave a valid tree: one leaf with one row, and its page accounted
  // for.
  checkFile();
  rollback();
}

TEST_F(BulkLoad, EmptyTreeOfRowsOnlyTakesTheCounts) {
  sorted_ = ksvbCreate(nullptr, byPosition);
  begin();
  QVPagedIndexMember* m = addIndex({0, 1});
  // There is one count for each leading part of the key: 3 for column 0 and 4 for both columns, so
  // asking for the whole key answers 4.
  uint32_t counts[2] = {3, 4};
  EXPECT_TRUE(qvixLoadSorted(reinterpret_cast<QVIndexMember*>(m), sorted_, counts, nullptr));
  EXPECT_EQ(m->depth, 0u);
  EXPECT_EQ(qvixDistinctValues(reinterpret_cast<QVIndexMember*>(m), 0), 4u);
  rollback();
}

// --- Free chain --------------------------------------------------------------------

// A drop frees every page of the tree, walking its nodes: a root whose
// count no node can have (read from the file) marks the table damaged
// instead of reading past the page.
TEST_F(PagedIndex, DropOverANodeCountPastItsPageMarksTheTableDamaged) {
  QVPagedIndexMember* m = twoLevels();
  ASSERT_EQ(m->depth, 2u);
  const uint64_t root = m->root;
  commit();
  // The first word of a page holds its count, so the root now claims 65535 entries where 127 fit.
  // The reopening below makes sure the page is read from the file and not from the old set's
  // cache.
  writeFileWord(root, 0xFFFF);
  reopen();

  begin();
  testing::internal::CaptureStderr();
  (void)qvixDropIndex(set_, 1);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(qvptDamaged(table_));
  EXPECT_NE(said.find("node page at position " + std::to_string(root) + " holds 65535 words"), std::string::npos)
      << said;
  IOCommitTransaction(io_, 0);
  io_ = nullptr;
}

TEST_F(PagedIndex, DropPutsEveryPageOnTheFreeChain) {
  QVPagedIndexMember* m = twoLevels();
  ASSERT_EQ(m->depth, 2u);
  const uint64_t root = m->root;
  const uint32_t pages = walk(m).pages;
  commit();

  begin();
  ASSERT_TRUE(qvixDropIndex(set_, 1));
  // The id is gone after the first drop, so the second one finds nothing and answers false.
  EXPECT_FALSE(qvixDropIndex(set_, 1));
  EXPECT_EQ(set()->pageCount, 0u);
  EXPECT_EQ(freeChain().size(), pages);
  EXPECT_EQ(set()->freePage, root) << "the root is freed last";
  checkFile();
  // The chain is used from its head, so the page freed last, the root, is the first to be handed
  // out again. It leaves the chain and counts as a tree page until it is freed once more.
  QVIndexPage* p = qvciNewPage(set());
  EXPECT_EQ(p->position, root);
  EXPECT_EQ(set()->pageCount, 1u);
  EXPECT_EQ(freeChain().size(), pages - 1);
  qvciFreePage(set(), p);
  EXPECT_EQ(set()->pageCount, 0u);
  commit();
  reopen();
  EXPECT_EQ(freeChain().size(), pages);
  checkFile();
}

// The chain is read from the file: a damaged link to a page of the tree
// or past the file handed out a page in use, whose words the new page's reset wiped (a later index build
// moved words by a count below its position). The table is marked damaged
// and the page comes from the file's end; the tree still reads whole.
TEST_F(PagedIndex, DamagedFreeChainNeverHandsOutAPageInUse) {
  QVPagedIndexMember* m = twoLevels();
  ASSERT_EQ(m->depth, 2u);
  const uint32_t root = uint32_t(m->root);
  QVIndexPage* top = qvciGetPage(set(), root);
  // Word 0 of a node is its first child, so this is the position of the leftmost leaf.
  const uint32_t firstLeaf = qvciEntry(top, 0);
  qvciReleasePage(set(), top);
  commit();
  // Taken after the commit, so a page at or beyond this position cannot belong to the tree.
  const uint64_t size = set()->fileSize;
  const struct {
    const char* name;
    uint32_t freePage;
    const char* said;
  } cases[] = {
      {"the root", root, "is in use"},
      {"a leaf", firstLeaf, "is in use"},
      {"past the file", uint32_t(size + 512 * 8), "past the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The free page position takes two words, high half first; the damage goes into the low half.
    // The other half stays 0.
    writeFileWord(kQVIndexHeaderFreePage + 4, c.freePage);
    // The mark left by the case before is cleared, so that the check below proves that this case
    // sets it anew.
    table_->damaged = 0;
    reopen();
    begin();
    testing::internal::CaptureStderr();
    QVIndexPage* p = qvciNewPage(set());
    // A second page is taken because the bad link could still be followed after the first one.
    // Both must be different and lie beyond the old end of the file.
    QVIndexPage* q = qvciNewPage(set());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(p->position, q->position);
    EXPECT_GE(p->position, size);
    EXPECT_TRUE(qvptDamaged(table_));
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(walk(member()).entries.size(), 300u);
    qvciReleasePage(set(), p);
    qvciReleasePage(set(), q);
    rollback();
  }
}

// --- Page cache --------------------------------------------------------------------

// The clean-read fault: pages read by a scan were kept as changed, so a
// reader's cache grew without bound and its commit wrote every page back.
TEST_F(BulkLoad, ReadOnlyScanStaysWithinTheCache) {
  const uint32_t n = 1000000;
  sortedRows(n, n);
  begin();
  QVPagedIndexMember* m = addIndex();
  // The load is called without distinct counts, which this test does not look at.
  ASSERT_TRUE(qvixLoadSorted(reinterpret_cast<QVIndexMember*>(m), sorted_, nullptr, nullptr));
  commit();
  reopen();
  m = member();
  const uint32_t written = set()->pagesWritten;
  // With at most 127 entries to a page, a million rows need over 7000 pages, far more than the
  // cache maximum of 158. The walk runs with no transaction open.
  Walk w = walk(m);
  EXPECT_EQ(w.entries.size(), n);
  EXPECT_GT(w.pages, 7000u);
  EXPECT_LE(qvciCachedPages(set()), set()->cacheMaximum);
  uint32_t pages, cached, reads, requests, evictions, pagesWritten;
  qvixCacheStatistics(set_, &pages, &cached, &reads, &requests, &evictions, &pagesWritten);
  // The walk asks for each page once and finds an empty cache, so reads equal pages. A page read
  // is either still cached or was evicted, hence the next equation.
  EXPECT_EQ(reads, w.pages);
  EXPECT_EQ(evictions, reads - cached);
  begin();
  // Called directly so that the written count can be checked before commit ends the transaction.
  ASSERT_TRUE(qvixCommit(set_));
  EXPECT_EQ(set()->pagesWritten, written) << "a commit after reads writes no page";
  commit();
}

TEST_F(PagedIndex, PreloadReadsUpToTheTarget) {
  ascending(5000);
  begin();
  QVPagedIndexMember* m = addIndex();
  for (uint32_t r = 0; r < 5000; ++r) insert(r);
  ASSERT_EQ(m->depth, 2u);
  // Preload on, minimum 20, 100 percent and maximum 10: with the maximum given below the minimum,
  // the target still comes out at 20.
  QVIndexCacheParameters p{1, 20, 100, 10};
  qvixSetCacheParameters(reinterpret_cast<QVIndexMember*>(m), &p);
  commit();
  reopen();
  EXPECT_EQ(set()->preload, 1);
  EXPECT_EQ(qvciCachedPages(set()), 20u);
  uint32_t pages, cached, reads, requests, evictions, written;
  qvixCacheStatistics(set_, &pages, &cached, &reads, &requests, &evictions, &written);
  EXPECT_EQ(reads, 21u) << "the root, then leaves until 20 are spent";
}

// --- Rows read from the table -----------------------------------------------------

// The default row access: rows written to the table file and read back
// through the row cache, under the table mutex as the physical table calls.
TEST_F(PagedIndex, ComparesRowsReadFromTheTable) {
  const uint32_t n = 400;
  std::mt19937 random(3);
  // This transaction covers the table file alone. The rows are written into their slots directly,
  // at rowStart plus r times rowLength, so the table's own row functions are not involved.
  IOTransaction* io = IONewTransaction(system_);
  ASSERT_TRUE(IOConnect(io, table_->file));
  for (uint32_t r = 0; r < n; ++r) {
    // The same keys are kept in rows_, because walk compares by them. An index built from the file
    // is thus checked against values held in memory.
    rows_.set(r, int32_t(random() % 50) - 25, int32_t(r % 7));
    std::vector<uint8_t> slot(table_->rowLength, 0);
    store_be32(slot.data(), 0x80000000u);
    // The place of a column comes from the table's layout and not from the fixed bytes of
    // RowSource. The third column stays 0.
    for (uint32_t c = 0; c < 2; ++c) store_be32(slot.data() + table_->layout->columns[c].offset, uint32_t(rows_.key(r, c)));
    ASSERT_TRUE(IOWrite(table_->file, table_->rowStart + uint64_t(r) * table_->rowLength, slot.data(), slot.size()));
  }
  // The slots were filled behind the table's back, so the row count is set by hand and the header
  // marked as changed for the commit to write it.
  table_->rowCount = n;
  qvptMarkHeaderDirty(table_);
  QVFreeIndexTransaction f{0, &table_->freeRows, {}, {}};
  qvptCommit(table_, &f);
  ASSERT_NE(IOCommitTransaction(io, 1), 0u);
  // The set goes before the table it was opened over. Clearing set_ keeps the destructor from
  // releasing it again if an assertion below ends the test.
  qvixRelease(set_);
  set_ = nullptr;
  const int32_t tableNumber = qvptFileNumber(table_);
  ASSERT_TRUE(qvptReleaseTable(table_));
  table_ = qvptOpen(system_, tableNumber, compareInts);
  ASSERT_NE(table_, nullptr);
  // Null brings back the default row access, which reads through the table. It is set before the
  // set is opened again.
  qvciSetRowAccess(nullptr);
  set_ = qvixOpen(system_, table_, number_);
  ASSERT_NE(set_, nullptr);

  begin();
  QVPagedIndexMember* m = addIndex({1, 0});
  // The mutex is held over fetching, inserting and releasing. Inserting compares with rows already
  // in the index, and those are now fetched from the table as well.
  qvptLock(table_);
  for (uint32_t r = 0; r < n; ++r) {
    QVPhysicalRow* row = qvptFetchRow(table_, r, 0, 0, nullptr);
    ASSERT_NE(row, nullptr);
    qvixInsertRow(set_, row, nullptr);
    qvptReleasePhysicalRow(table_, row, 0);
  }
  qvptUnlock(table_);
  Walk w = walk(m);
  EXPECT_EQ(w.entries.size(), n);
  // The index leads with column 1, whose values are r % 7, so its first column has 7 distinct
  // values.
  EXPECT_EQ(qvixDistinctValues(reinterpret_cast<QVIndexMember*>(m), 1), 7u);
  commit();
}

// --- Differential fuzz -------------------------------------------------------------

TEST_F(PagedIndex, FuzzAgainstAnOrderedModel) {
  const uint32_t rows = 3000;
  std::mt19937 random(7);
  // 40 times 5 gives at most 200 different keys for 3000 rows, so many rows share a key and the
  // row index often decides the order.
  for (uint32_t r = 0; r < rows; ++r) rows_.set(r, int32_t(random() % 40), int32_t(random() % 5));
  // The model sorts just as the index does, by first column, second column and row index, so a
  // walk can be compared with it element by element.
  struct Less {
    const RowSource* rows;
    bool operator()(uint32_t a, uint32_t b) const {
      return std::make_tuple(rows->key(a, 0), rows->key(a, 1), a) < std::make_tuple(rows->key(b, 0), rows->key(b, 1), b);
    }
  };
  // model follows the open transaction and committed is the state of the last commit. A rollback
  // copies committed back into model.
  std::set<uint32_t, Less> model(Less{&rows_}), committed(Less{&rows_});
  begin();
  addIndex({0, 1});
  commit();
  // Takes the member anew at each call, since a rollback or reopening may have replaced it.
  auto compare = [&](const char* when) {
    Walk w = walk(member());
    EXPECT_TRUE(std::equal(w.entries.begin(), w.entries.end(), model.begin(), model.end())) << when;
    checkFile();
    // Removals count what their neighbours share: in a leaf, at its edges
    // and for rows held in nodes alike.
    std::set<int32_t> first;
    std::set<std::pair<int32_t, int32_t>> pairs;
    for (uint32_t r : model) {
      first.insert(rows_.key(r, 0));
      pairs.insert({rows_.key(r, 0), rows_.key(r, 1)});
    }
    auto* m = reinterpret_cast<QVIndexMember*>(member());
    EXPECT_EQ(qvixDistinctValues(m, 1), first.size()) << when;
    EXPECT_EQ(qvixDistinctValues(m, 0), pairs.size()) << when;
  };
  for (int round = 0; round < 40; ++round) {
    begin();
    uint32_t steps = 50 + random() % 400;
    for (uint32_t s = 0; s < steps; ++s) {
      uint32_t r = random() % rows;
      // Each step flips one row: present means remove, absent means insert. No row is thus
      // inserted twice or removed while missing.
      if (model.count(r)) {
        remove(r);
        model.erase(r);
      } else {
        insert(r);
        model.insert(r);
      }
    }
    compare("after changes");
    // The second case keeps the same set open after its commit, so the next round runs on cached
    // pages; the default case reads everything back from the file.
    switch (random() % 3) {
      case 0:
        rollback();
        model = committed;
        compare("after rollback");
        break;
      case 1:
        commit();
        committed = model;
        break;
      default:
        commit();
        committed = model;
        reopen();
        compare("after reopening");
    }
    // Later rounds would only build on the broken state, so the first failure ends the run.
    if (HasFailure()) break;
  }
}

}  // namespace

// --- Cursors and the check -----------------------------------------------------------

class PagedCursor : public PagedIndex {
 public:
  // Runs before the base destructor, so a cursor left open by a failed assertion is closed while
  // its set still exists. The row limits that tests set by hand go back to 0 before the table is
  // released.
  ~PagedCursor() override {
    if (cursor_) qvixCloseCursor(cursor_);
    table_->freeRows.inCoreLimit = 0;
    table_->rowCount = 0;
  }
  // Index 1 over column 0 holding the given rows, inserted in a scrambled
  // order so that nodes hold rows too; the transaction stays open.
  QVPagedIndexMember* build(const std::vector<uint32_t>& rows) {
    begin();
    QVPagedIndexMember* m = addIndex();
    std::vector<uint32_t> order = rows;
    // The result of std::shuffle depends on the standard library, so the tests take their expected
    // rows from the keys or from walk and not from a fixed tree shape.
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (uint32_t r : order) insert(r);
    return m;
  }
  // The lock record decides whether the cursor can find its place again after the index changed:
  // without one, as NoKeyCopyMeansAChangeIsFatal shows, the next step ends the process.
  void open(bool keepKey = true) {
    cursor_ = qvixOpenCursor(keepKey ? &lockRecord_ : nullptr, set_, 1);
    ASSERT_NE(cursor_, nullptr);
  }
  // Answers whether the key was found. On a miss the cursor stands on the next greater key, or on
  // no row when there is none.
  bool positionOn(int32_t key) {
    store_be32(key_, uint32_t(key));
    QVIndexKeyItem item{key_, 4};
    return qvixPosition(cursor_, 1, &item, 0);
  }
  // Collects what follows the current entry and leaves the entry itself out; callers that want it
  // add it first. The size limit stops a cursor that runs in a ring.
  std::vector<uint32_t> rest() {
    std::vector<uint32_t> seen;
    for (uint32_t r; (r = qvixNextRow(cursor_)) != kQVIndexNoRow && seen.size() < 100000;) seen.push_back(r);
    return seen;
  }

 protected:
  QVTableLockRecord lockRecord_{0, 1, 0, 0, 1, 0, 0, 0, 0, nullptr};
  QVIndexSetCursor* cursor_ = nullptr;
  uint8_t key_[4];
};

TEST_F(PagedCursor, EmptyIndex) {
  begin();
  addIndex();
  open();
  EXPECT_EQ(qvixOpenCursor(nullptr, set_, 2), nullptr);
  // Positioning without key values means the first entry. It succeeds on an empty index too, and
  // the calls below then answer with no row.
  EXPECT_TRUE(qvixPosition(cursor_, 0, nullptr, 0));
  EXPECT_EQ(qvixCurrentRowIndex(cursor_, 0), kQVIndexNoRow);
  EXPECT_EQ(qvixNextRow(cursor_), kQVIndexNoRow);
  EXPECT_EQ(qvixLast(cursor_), kQVIndexNoRow);
  EXPECT_EQ(qvixEstimatePosition(cursor_, 0), 0u);
  qvixCloseCursor(cursor_);
  // Cleared after closing, here and in the other tests, so that the destructor does not close the
  // cursor a second time.
  cursor_ = nullptr;
  rollback();
}

// 600 rows, ten to a key: two levels of pages, rows in nodes.
TEST_F(PagedCursor, WalksInKeyOrderAndSharedKeysByRow) {
  std::vector<uint32_t> all;
  for (uint32_t r = 0; r < 600; ++r) {
    // Keys fall as rows rise: row 0 has key 59 and row 599 key 0. Key order thus differs from row
    // order, and within one key the rows still rise.
    rows_.set(r, int32_t(599 - r) / 10);
    all.push_back(r);
  }
  QVPagedIndexMember* m = build(all);
  ASSERT_GE(m->depth, 2u);
  const std::vector<uint32_t> expected = walk(m).entries;
  open();
  EXPECT_TRUE(qvixPosition(cursor_, 0, nullptr, 0));
  std::vector<uint32_t> seen = {qvixCurrentRowIndex(cursor_, 0)};
  for (uint32_t r : rest()) seen.push_back(r);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(qvixLast(cursor_), expected.back());
  EXPECT_EQ(qvixNextRow(cursor_), kQVIndexNoRow);

  // Key k is held by rows 590 - 10k .. 599 - 10k.
  for (int32_t k : {0, 17, 31, 59}) {
    ASSERT_TRUE(positionOn(k)) << k;
    const uint32_t low = uint32_t(590 - 10 * k);
    EXPECT_EQ(qvixCurrentRowIndex(cursor_, 0), low);
    std::vector<uint32_t> next;
    // Ten steps cross one key boundary. For key 17 the cursor starts on row 420, gives 421 to 429
    // and then 410, the lowest row of key 18. Key 59 is the greatest, so its last step finds no
    // row.
    for (int i = 0; i < 10; ++i) next.push_back(qvixNextRow(cursor_));
    std::vector<uint32_t> want;
    for (uint32_t r = low + 1; r < low + 10; ++r) want.push_back(r);
    want.push_back(k == 59 ? kQVIndexNoRow : low - 10);
    EXPECT_EQ(next, want) << k;
  }
  EXPECT_FALSE(positionOn(60));
  EXPECT_EQ(qvixCurrentRowIndex(cursor_, 0), kQVIndexNoRow);
  EXPECT_FALSE(positionOn(-1));
  EXPECT_EQ(qvixCurrentRowIndex(cursor_, 0), 590u) << "stands on the next greater key";
  qvixCloseCursor(cursor_);
  cursor_ = nullptr;
  rollback();
}

// The current entry's row removed, rows inserted before the cursor: the
// cursor finds its place again and goes on with what followed.
TEST_F(PagedCursor, ChangesWhileOpen) {
  ascending(400);
  std::vector<uint32_t> even;
  for (uint32_t r = 0; r < 400; r += 2) even.push_back(r);
  // Covers the first and the last entry, and places between them where the removed row may lie in
  // a leaf or in a node.
  for (uint32_t at : {0u, 62u, 126u, 200u, 396u, 398u}) {
    build(even);
    open();
    ASSERT_TRUE(positionOn(int32_t(at)));
    remove(at);
    // The odd rows before the cursor shift entries and split pages, so its old page and index no
    // longer point at the same place. The removed row and the new ones must not appear in what
    // follows.
    for (uint32_t r = 1; r < at; r += 2) insert(r);
    std::vector<uint32_t> want;
    for (uint32_t r = at + 2; r < 400; r += 2) want.push_back(r);
    EXPECT_EQ(rest(), want) << at;
    qvixCloseCursor(cursor_);
    cursor_ = nullptr;
    rollback();
    reopen();
  }
}

TEST_F(PagedCursor, NoKeyCopyMeansAChangeIsFatal) {
  ascending(10);
  build({0, 2, 4});
  open(false);
  ASSERT_TRUE(positionOn(2));
  insert(3);
  // The death test runs the statement in a child process. The cursor here is untouched and still
  // has to be closed.
  EXPECT_DEATH(qvixNextRow(cursor_), "qvciSetUpKeysFromCursorValue: No values");
  qvixCloseCursor(cursor_);
  cursor_ = nullptr;
  rollback();
}

// Text keys for the relational tests: the row's bytes come from a table of
// strings, ordered as bytes, a shorter prefix first.
std::vector<std::string>* texts = nullptr;
// Picks the string by the row index in the row's data; the integer keys of the row play no part.
const uint8_t* textValue(QVPhysicalTable*, QVPhysicalRow* row, uint32_t, uint32_t* length) {
  const std::string& t = (*texts)[qvptRowDataIndex(row->data)];
  *length = uint32_t(t.size());
  return reinterpret_cast<const uint8_t*>(t.data());
}
// Compares the common length as bytes and lets the length decide a tie, so the order is a, ab,
// abc, b.
int32_t compareTexts(uint32_t, int32_t, const void* a, uint32_t al, const void* b, uint32_t bl) {
  int c = memcmp(a, b, std::min(al, bl));
  return c ? (c < 0 ? -1 : 1) : al < bl ? -1 : al > bl ? 1 : 0;
}
const QVPagedIndexRowAccess textRows = {fetch, textValue, release};

TEST_F(PagedCursor, RelationalTests) {
  std::vector<std::string> values = {"a", "ab", "abc", "b"};
  texts = &values;
  ascending(4);
  set()->rows = &textRows;
  begin();
  // The comparison is replaced before the first insert, since the tree has to be built in the same
  // order in which it is searched later.
  addIndex()->compare = compareTexts;
  for (uint32_t r : {2, 0, 3, 1}) insert(r);
  open();
  // The entry is both a place in values and the expected row. Against "ab", code 0 accepts the
  // smaller "a", 1 the equal "ab", 3 the greater "abc", and 2 accepts "ab" but not "abc". Code 6
  // accepts entries that begin with the given text: "ab" and "abc", not "a" or "b".
  struct Case {
    int32_t code;
    const char* given;
    uint32_t entry;
    bool accepted;
  } cases[] = {
      {6, "ab", 2, true},  {6, "ab", 1, true},  {6, "ab", 0, false}, {6, "ab", 3, false},
      {0, "ab", 0, true},  {0, "ab", 1, false}, {1, "ab", 1, true},  {1, "ab", 2, false},
      {2, "ab", 1, true},  {2, "ab", 2, false}, {3, "ab", 2, true},  {3, "ab", 1, false},
      {4, "ab", 2, true},  {4, "ab", 0, false}, {5, "ab", 3, true},  {5, "ab", 1, false},
  };
  for (const Case& c : cases) {
    QVIndexKeyItem at{reinterpret_cast<const uint8_t*>(values[c.entry].data()), values[c.entry].size()};
    ASSERT_TRUE(qvixPosition(cursor_, 1, &at, 0));
    QVIndexKeyItem given{reinterpret_cast<const uint8_t*>(c.given), strlen(c.given)};
    // Starts at a value the call does not produce here: codes 0 to 5 overwrite it with 0, and code
    // 6 leaves it alone.
    int32_t flag = 7;
    EXPECT_EQ(qvixCompareCurrent(cursor_, c.code, 1, &given, &flag), c.accepted ? c.entry : kQVIndexNoRow)
        << "code " << c.code << " entry " << values[c.entry];
    EXPECT_EQ(flag, c.code == 6 ? 7 : 0);
  }
  QVIndexKeyItem given{reinterpret_cast<const uint8_t*>("ab"), 2};
  EXPECT_DEATH(qvixCompareCurrent(cursor_, 7, 1, &given, nullptr), "qveiNextRow: Unknown relation operatior");
  qvixCloseCursor(cursor_);
  cursor_ = nullptr;
  rollback();
  // values ends with this test, so the global must not keep pointing at it.
  texts = nullptr;
}

// Gives the three answers the cursor has to tell apart: 0 accepts the entry and yields its row, 1
// passes over it and yields kQVIndexSkipRow, 2 yields no row. Key 2 gives 0, key 3 gives 1 and key
// 5 gives 2.
int evenMatchesThreeSkips(int32_t, const uint8_t* first, const uint8_t* end, void*, void*, int) {
  if (end - first != 4) return 2;
  int32_t v = int32_t(load_be32(first));
  return v % 2 == 0 ? 0 : v == 3 ? 1 : 2;
}

TEST_F(PagedCursor, BoundsMatchesAndTheCurrentRow) {
  ascending(10);
  build({1, 2, 3, 5});
  open();
  ASSERT_TRUE(positionOn(2));
  uint8_t bound[4];
  QVIndexKeyItem b{bound, 4};
  struct Case {
    int32_t bound, inclusive;
    uint32_t result;
  } cases[] = {{3, 0, 2}, {2, 1, 2}, {2, 0, kQVIndexNoRow}, {1, 1, kQVIndexNoRow}};
  // The cursor stands on key 2. It is below 3, equal to the bound 2 and so accepted just when the
  // bound is inclusive, and above 1.
  for (const Case& c : cases) {
    store_be32(bound, uint32_t(c.bound));
    EXPECT_EQ(qvixCurrentIfBelow(cursor_, c.inclusive, 1, nullptr, &b), c.result) << c.bound;
  }
  for (auto [key, result] : {std::pair<int32_t, uint32_t>{2, 2}, {3, kQVIndexSkipRow}, {5, kQVIndexNoRow}}) {
    ASSERT_TRUE(positionOn(key));
    EXPECT_EQ(qvixCurrentIfMatches(cursor_, evenMatchesThreeSkips, nullptr, nullptr), result) << key;
    EXPECT_EQ(qvixCurrentIfPrefixMatches(cursor_, 1, nullptr, evenMatchesThreeSkips, nullptr, nullptr), result);
  }
  rows_.rows[5]->retainCount = 1;  // held by the source, as a cached row would be
  // The loop above left the cursor on key 5. Filling the row takes one more reference, from 1 to
  // 2; the fake release gives nothing back, so the count is reset by hand.
  EXPECT_EQ(qvixFillRow(cursor_), rows_.rows[5]);
  EXPECT_EQ(rows_.rows[5]->retainCount, 2u);
  rows_.rows[5]->retainCount = 0;
  EXPECT_FALSE(positionOn(6));
  EXPECT_EQ(qvixCurrentIfMatches(cursor_, evenMatchesThreeSkips, nullptr, nullptr), kQVIndexNoRow);
  qvixCloseCursor(cursor_);
  cursor_ = nullptr;
  rollback();
}

TEST_F(PagedCursor, EstimateOnOneLeaf) {
  ascending(100);
  std::vector<uint32_t> all(100);
  for (uint32_t r = 0; r < 100; ++r) all[r] = r;
  QVPagedIndexMember* m = build(all);
  ASSERT_EQ(m->depth, 1u);
  table_->rowCount = 1000;
  open();
  // The estimate is the entry's place, counted from 1, as a share of the leaf, times the table's
  // row count. Key 49 is the 50th of 100 entries, so 50 / 100 * 1000 = 500; key 0 gives 10 and key
  // 99 gives 1000.
  for (auto [key, estimate] : {std::pair<int32_t, uint32_t>{49, 500}, {0, 10}, {99, 1000}}) {
    ASSERT_TRUE(positionOn(key));
    EXPECT_EQ(qvixEstimatePosition(cursor_, 0), estimate) << key;
  }
  qvixCloseCursor(cursor_);
  cursor_ = nullptr;
  rollback();
}

// The check over an index of rows 0..9 of a table of 10 or 11 rows, the
// leaf damaged by hand where a case asks.
TEST_F(PagedCursor, CheckReports) {
  // Writing 4 into word 5 gives 0 1 2 3 4 4 6 7 8 9, so row 4 is there twice and row 5 not at all.
  // Swapping words 2 and 7 keeps the ten rows present, but a search by key no longer arrives at
  // rows 2 and 7.
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> words;  // leaf word, new value
    uint32_t rows;
    std::vector<std::string> logged;
  } cases[] = {
      {"sound", {}, 10, {}},
      {"row twice", {{5, 4}}, 10, {"Duplicate index 4", "Row not found 5", "Error in index 0 with index id 1 for table"}},
      {"row missing", {}, 11, {"Row not found 10", "Error in index 0 with index id 1 for table"}},
      {"out of order", {{2, 7}, {7, 2}}, 10,
       {"Could not lookup 2", "Could not lookup 7", "Could not lookup 6 row in the index 10 10 10"}},
  };
  ascending(11);
  for (const Case& c : cases) {
    QVPagedIndexMember* m = build({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    ASSERT_EQ(m->depth, 1u);
    // Tells the check how many rows the table has. With 11 the index over rows 0 to 9 lacks row
    // 10.
    table_->freeRows.inCoreLimit = c.rows;
    QVIndexPage* leaf = qvciGetPage(set(), m->root);
    for (auto [at, value] : c.words) qvciSetEntry(leaf, at, value);
    // The entries were written straight into the page, so it has to be reported as changed before
    // it is released.
    qvciPageChanged(set(), leaf);
    qvciReleasePage(set(), leaf);
    testing::internal::CaptureStderr();
    const bool sound = qvixCheck(set_);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sound, c.logged.empty()) << c.name;
    for (const std::string& line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << c.name << ": " << log;
    if (c.logged.empty()) {
      EXPECT_EQ(log, "") << c.name;
    }
    rollback();
    reopen();
  }
}

// --- Through the table ---------------------------------------------------------------

TEST_F(PagedCursor, ThroughTheTable) {
  // Three keys with three rows each, so the 9 rows make 9 / 3 = 3 rows per key once the index is
  // known. Without a usable index the table answers with its whole row count.
  for (uint32_t r = 0; r < 9; ++r) rows_.set(r, int32_t(r / 3));
  table_->rowCount = 9;
  table_->freeRows.inCoreLimit = 9;
  EXPECT_EQ(qvptRowsPerKey(table_, 1, 1), 9u) << "no index set";
  EXPECT_EQ(qvptOpenIndexCursor(&lockRecord_, table_, 1, 1), nullptr);
  EXPECT_TRUE(qvptCheckIndexes(table_));
  build({0, 1, 2, 3, 4, 5, 6, 7, 8});
  // Attached by hand, with no reference added by the test. It is taken out again at the end, as
  // the fixture releases set and table itself.
  table_->indexSet = set_;
  EXPECT_EQ(qvptRowsPerKey(table_, 1, 1), 3u);
  EXPECT_EQ(qvptRowsPerKey(table_, 2, 1), 9u) << "no such index";
  EXPECT_EQ(qvptOpenIndexCursor(&lockRecord_, table_, 2, 1), nullptr);
  EXPECT_TRUE(qvptCheckIndexes(table_));

  QVIndexCursor* c = qvptOpenIndexCursor(&lockRecord_, table_, 1, 1);
  ASSERT_NE(c, nullptr);
  store_be32(key_, 1);
  QVIndexKeyItem one{key_, 4};
  EXPECT_TRUE(qvptPositionIndexCursor(c, 1, &one, 0));
  // Key 1 is held by rows 3, 4 and 5, so the cursor stands on 3. Code 2 accepts an equal key and
  // answers the same row, the next step gives 4, and the last entry is row 8.
  EXPECT_EQ(qvptIndexCursorCurrent(c, 0), 3u);
  EXPECT_EQ(qvptIndexCursorCompare(c, 2, 1, &one, nullptr), 3u);
  EXPECT_EQ(qvptIndexCursorNext(c), 4u);
  EXPECT_EQ(qvptIndexCursorLast(c), 8u);
  qvptCloseIndexCursor(c, 1);

  // The caller holds the table mutex and says so; a second lock would hang.
  auto done = std::async(std::launch::async, [this] {
    qvptLock(table_);
    QVIndexCursor* held = qvptOpenIndexCursor(nullptr, table_, 1, 0);
    const bool opened = held != nullptr;
    if (held) qvptCloseIndexCursor(held, 0);
    qvptUnlock(table_);
    return opened;
  });
  // The work runs in a second thread, so a hang is noticed here after 20 seconds and reported as a
  // failure.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "deadlock";
  EXPECT_TRUE(done.get());
  table_->indexSet = nullptr;
  rollback();
}
