// Expanded column indexes over a fake file: the key record layout, records
// byte for byte, the INT fast compare, insertion with its checks and the
// distinct-value counters, commit and rollback, and the stored header.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <map>
#include <cstring>
#include <string>
#include <vector>

#include "FakePagesFile.h"
#include "KSByteOrder.h"
#include "QVExpandedIndex.h"

namespace {

using qvtest::FakePagesFile;

// Checks expanded column indexes from the bytes of a single record up to a chain of linked index
// files. Row turns written values into stored column bytes, and Index keeps a header and a fake
// file side by side, so that a test can insert, commit, roll back and open again from what was
// written. Files does the same for several numbered files and supplies the callbacks through which
// a chain is opened. Results are read from the tree order of row indexes, the distinct-value
// counters and the text on stderr. The tests work on indexes of their own and share no state but
// the compare call count.
constexpr uint32_t kText = 12;

QVExpandedKeyColumn Int(uint32_t column) { return {column, kQVTypeInt, 0, 4, false, false}; }
// A varying text of at most `most` bytes: length word and bytes.
QVExpandedKeyColumn Text(uint32_t column, uint32_t most) { return {column, kText, 0, 4 + most, true, false}; }

// NULL is below every value, and a text that is the beginning of another sorts before it.
int32_t CompareBytes(uint32_t, int32_t, const void* a, uint32_t al, const void* b, uint32_t bl) {
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  int r = std::memcmp(a, b, std::min(al, bl));
  if (r == 0) r = al < bl ? -1 : al > bl ? 1 : 0;
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}
// A global because the compare function's signature has no context argument to carry a count. A
// test that uses it sets it to zero first.
int g_compareCalls = 0;
int32_t CountingCompare(uint32_t t, int32_t c, const void* a, uint32_t al, const void* b, uint32_t bl) {
  ++g_compareCalls;
  return CompareBytes(t, c, a, al, b, bl);
}

// Stored column values of one row, as a row holds them.
struct Row {
  uint32_t index;
  // Owns the bytes that items points to. A copied Row would keep pointers into the original's
  // buffers, so rows are built in place and used where they are.
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<QVIndexKeyItem> items;

  Row(uint32_t rowIndex, const std::vector<QVExpandedKeyColumn>& columns, const std::vector<std::string>& values)
      : index(rowIndex), bytes(columns.size()), items(columns.size()) {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (values[i] == "NULL") {
        items[i] = {nullptr, 0};
        continue;
      }
      // Fills the whole slot with zeros, so the bytes behind a short text are defined. A text must
      // fit in storedLength less the 4 bytes of its length word; nothing here checks that.
      bytes[i].assign(columns[i].storedLength, 0);
      if (columns[i].type == kQVTypeInt) {
        store_be32(bytes[i].data(), static_cast<uint32_t>(std::stoi(values[i])));
      } else {
        store_be32(bytes[i].data(), static_cast<uint32_t>(values[i].size()));
        std::memcpy(bytes[i].data() + 4, values[i].data(), values[i].size());
      }
      // The item spans the whole stored slot, not the text's length: "abc" in a column of at most
      // 5 bytes gives 9, and the 3 is found in the length word.
      items[i] = {bytes[i].data(), bytes[i].size()};
    }
  }
  // Points into this Row, so the image may be used only while the Row lives.
  QVExpandedRowImage image() const { return {index, items.data()}; }
};

struct Index {
  std::vector<QVExpandedKeyColumn> columns;
  QVExpandedLayout layout;
  FakePagesFile file;
  // The last written header, kept outside the file as well: open() reads it from here, and
  // commit() replaces it in both places.
  std::vector<uint8_t> header;
  QVExpandedColumnIndex* member = nullptr;

  explicit Index(std::vector<QVExpandedKeyColumn> c, QVTCompareFunction compare = CompareBytes)
      : columns(std::move(c)) {
    file.logging = false;
    EXPECT_TRUE(qveiComputeLayout(columns.data(), uint32_t(columns.size()), &layout));
    header = qveiNewHeader(3, 9, columns.data(), uint32_t(columns.size()), layout);
    file.bytes.assign(layout.pageEnd, 0);
    // The header lies at the start of the file, in front of the tree's pages.
    std::memcpy(file.bytes.data(), header.data(), header.size());
    open(compare);
  }
  ~Index() { qveiFreeColumnIndex(member); }
  // Can be called again to start over from the committed header and file bytes, which drops
  // whatever the old index held in memory alone. It returns void because ASSERT_NE needs that; a
  // failed assertion leaves this method but not its caller.
  void open(QVTCompareFunction compare = CompareBytes) {
    // On the constructor's call member is still null. Later the old index goes before a new one is
    // opened on the same file.
    qveiFreeColumnIndex(member);
    const char* why = nullptr;
    member = qveiOpenColumnIndexFile(header.data(), header.size(), file.pagesFile(), columns.data(), compare,
                                     nullptr, &why);
    ASSERT_NE(member, nullptr) << why;
  }
  // Passes no changed-column bitmap, so the row is entered whichever columns the index has. The
  // result is the index call's own: false when a check reported something, even if the row went in
  // after all.
  bool insert(uint32_t row, const std::vector<std::string>& values, int check = 0, void* context = nullptr,
              QVExpandedReport report = nullptr) {
    Row r(row, columns, values);
    return qveiInsertRowInColumnIndex(member, r.image(), nullptr, check, context, report);
  }
  void remove(uint32_t row, const std::vector<std::string>& values) {
    Row r(row, columns, values);
    qveiRemoveRowFromColumnIndex(member, r.image(), nullptr);
  }
  std::vector<uint32_t> counters() const { return member->counters; }
  // Row indexes in tree order.
  std::vector<uint32_t> rows() {
    // Walks the tree with a cursor of its own, outside the expanded index cursors, so the order
    // seen is that of the records themselves: by key, then by row index.
    std::vector<uint32_t> out;
    QVPagedBTreeCursor* c = qvtpbNewCursor(member->tree);
    for (uint8_t* e = qvtpbFirst(c); e; e = qvtpbNext(c)) out.push_back(qveiRecordRowIndex(e));
    qvtpbFreeCursor(c, true);
    return out;
  }
  void commit() {
    // The commit must come before the copy, as it yields the header that describes the tree's new
    // state. Copying the old header would leave the file with outdated counters.
    header = qveiCommitHeader(member);
    std::memcpy(file.bytes.data(), header.data(), header.size());
  }
};

// An entry is one word for the row index, then a flag word for each started 32 columns beyond the
// second, then the columns rounded up to 4 bytes. Offsets count from behind the first word.
// Text(0, 5) takes 4 + 5 = 9 bytes, rounded to 12, so with an INT the entry has 4 + 12 + 4 = 20
// bytes and the INT lies at offset 12.
TEST(ExpandedIndexLayout, SizesOffsetsAndRefusals) {
  struct Case {
    const char* name;
    std::vector<QVExpandedKeyColumn> columns;
    bool valid;
    uint32_t entrySize, pageSize;
    uint64_t pageEnd;
    std::vector<uint32_t> offsets;
  };
  // 35 columns have 33 NULL flags after word 0: two flag words.
  std::vector<QVExpandedKeyColumn> many;
  std::vector<uint32_t> manyOffsets;
  for (uint32_t i = 0; i < 35; ++i) {
    many.push_back(Int(i));
    // Two flag words come first, so column 0 lies at 8 and column 34 at 144; with the row index
    // word the entry ends at 4 + 144 + 4 = 152.
    manyOffsets.push_back(8 + 4 * i);
  }
  const Case cases[] = {
      {"one INT", {Int(0)}, true, 8, 2048, 2048, {0}},
      {"two columns, no flag word", {Int(1), Int(0)}, true, 12, 2048, 2048, {0, 4}},
      {"three columns, one flag word", {Int(0), Int(1), Int(2)}, true, 20, 2048, 2048, {4, 8, 12}},
      {"varying rounds up to 4", {Text(0, 5), Int(1)}, true, 4 + 12 + 4, 2048, 2048, {0, 12}},
      {"wide key grows the page", {Text(0, 196)}, true, 204, 8192, 8192, {0}},
      {"35 columns, two flag words", many, true, 4 + 8 + 35 * 4, 6144, 6144, manyOffsets},
      {"no column", {}, false, 0, 0, 0, {}},
      {"varying shorter than its length word", {{0, kText, 0, 2, true, false}}, false, 0, 0, 0, {}},
      {"out-of-line without room for the value index", {{0, kText, 0, 4, false, true}}, false, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QVExpandedLayout l;
    ASSERT_EQ(qveiComputeLayout(c.columns.data(), uint32_t(c.columns.size()), &l), c.valid);
    // A refused layout is checked for the refusal alone; its sizes are not looked at.
    if (!c.valid) continue;
    EXPECT_EQ(l.entrySize, c.entrySize);
    EXPECT_EQ(l.pageSize, c.pageSize);
    EXPECT_EQ(l.pageEnd, c.pageEnd);
    EXPECT_EQ(l.offsets, c.offsets);
  }
}

// Word 0 holds the row index shifted left by two, with the NULL flags of the first two columns in
// the freed bits: row 5 gives 20, and with both columns NULL 20 + 2 + 1 = 23. Flags of later
// columns start at the top bit of word 1. A NULL column's slot is all zeros, just like that of an
// empty text, so the flag alone tells them apart.
TEST(ExpandedIndexLayout, KeyRecordsByteForByte) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::vector<uint8_t> record;
  };
  std::vector<QVExpandedKeyColumn> columns = {Int(4), Text(7, 5), Int(2)};
  const Case cases[] = {
      {"no NULL",
       {"-2", "abc", "258"},
       {0, 0, 0, 20,  0, 0, 0, 0,  0xFF, 0xFF, 0xFF, 0xFE,  0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 0, 0,
        0, 0, 1, 2}},
      {"third column NULL: bit 31 of word 1",
       {"1", "", "NULL"},
       {0, 0, 0, 20,  0x80, 0, 0, 0,  0, 0, 0, 1,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0}},
      {"first and second NULL: 2 and 1 in word 0",
       {"NULL", "NULL", "7"},
       {0, 0, 0, 23,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 7}},
  };
  Index index(columns);
  ASSERT_EQ(qveiKeySize(index.member), 28u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Row row(5, columns, c.values);
    // Filled with 0xEE so that a byte the builder fails to write, padding included, shows up as a
    // difference.
    std::vector<uint8_t> record(28, 0xEE);
    qveiBuildKeyRecord(index.member, row.image(), record.data());
    EXPECT_EQ(record, c.record);
    // The flags in the low bits must not leak into the row index: 20 and 23 both give 5.
    EXPECT_EQ(qveiRecordRowIndex(record.data()), 5u);
  }
}

// The item is the left side and the record the right. The pair of extreme values guards against
// comparing by subtraction: -2147483648 minus 2147483647 wraps to 1 in 32 bits, which would have
// the wrong sign.
TEST(ExpandedIndexCompare, IntFastCompareIsSignedBigEndian) {
  struct Case {
    const char* item;
    const char* record;
    int sign;
  };
  const Case cases[] = {
      {"-1", "1", -1}, {"1", "-1", 1},   {"0", "-1", 1},   {"-1", "0", -1},
      {"5", "5", 0},   {"-2147483648", "2147483647", -1}, {"256", "1", 1},  // a little-endian read says 1 > 256
      {"NULL", "NULL", 0}, {"NULL", "-5", -1}, {"-5", "NULL", 1},
  };
  std::vector<QVExpandedKeyColumn> columns = {Int(0)};
  Index index(columns, CountingCompare);
  g_compareCalls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.item) + " vs " + c.record);
    Row item(0, columns, {c.item}), stored(1, columns, {c.record});
    std::vector<uint8_t> record(8);
    qveiBuildKeyRecord(index.member, stored.image(), record.data());
    int r = qveiCompareColumn(index.member, item.items[0], record.data(), 0, 0);
    // Reduces the result to -1, 0 or 1, since its sign is what matters and not its size.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
  EXPECT_EQ(g_compareCalls, 0) << "INT keys never call the database's compare";

  // Order in a tree: negative, zero and positive keys come out signed.
  for (int v : {1, -1, 0, 300, -300}) index.insert(uint32_t(v + 1000), {std::to_string(v)});
  // Rows are the key plus 1000, so this reads -300, -1, 0, 1, 300. An unsigned compare would put
  // the two negative keys last.
  EXPECT_EQ(index.rows(), (std::vector<uint32_t>{700, 999, 1000, 1001, 1300}));
}

// Counter i is the number of distinct values over the first i + 1 key columns. After (1, a), (1,
// b), (1, b) and (2, b) the first column has 2 values and the pair has 3. An insert or removal
// changes a counter only if no other row shares that leading part of the key.
TEST(ExpandedIndexInsert, CountersFollowInsertsAndRemovals) {
  Index index({Int(0), Text(1, 8)});
  index.insert(1, {"1", "a"});
  EXPECT_EQ(index.counters(), (std::vector<uint32_t>{1, 1}));
  index.insert(2, {"1", "b"});
  EXPECT_EQ(index.counters(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(qveiDistinctValues(index.member, 1), 1u);
  // Asking with 0 columns gives the count for the whole key, the same as the last counter.
  EXPECT_EQ(qveiDistinctValues(index.member, 0), 2u);
  index.insert(3, {"1", "b"});  // equal key, another row
  EXPECT_EQ(index.counters(), (std::vector<uint32_t>{1, 2}));
  index.insert(4, {"2", "b"});
  EXPECT_EQ(index.counters(), (std::vector<uint32_t>{2, 3}));
  index.remove(3, {"1", "b"});
  EXPECT_EQ(index.counters(), (std::vector<uint32_t>{2, 3})) << "row 2 still holds (1, 'b')";
  index.remove(2, {"1", "b"});
  // With row 2 the last (1, "b") is gone, so the pair count falls to 2, while rows 1 and 4 still
  // keep first-column values 1 and 2.
  EXPECT_EQ(index.counters(), (std::vector<uint32_t>{2, 2}));
  index.remove(4, {"2", "b"});
  EXPECT_EQ(index.counters(), (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(index.rows(), (std::vector<uint32_t>{1}));
  EXPECT_TRUE(index.member->changed);
}

// The bitmap goes by the table's column numbers, not by the position in the key, and counts bits
// from the top of each word. Column 33 is bit 1 of word 1, 0x80000000 shifted right once. A row
// whose changed columns miss the index is skipped, and the call still returns true.
TEST(ExpandedIndexInsert, ChangedColumnBitmapSkipsUntouchedIndexes) {
  Index index({Int(33)});
  Row row(1, index.columns, {"4"});
  uint32_t other[2] = {0x80000000u, 0};  // column 0 only
  uint32_t mine[2] = {0, 0x40000000u};   // column 33
  EXPECT_TRUE(qveiInsertRowInColumnIndex(index.member, row.image(), other, 0, nullptr, nullptr));
  EXPECT_TRUE(index.rows().empty());
  EXPECT_TRUE(qveiInsertRowInColumnIndex(index.member, row.image(), mine, 0, nullptr, nullptr));
  EXPECT_EQ(index.rows(), (std::vector<uint32_t>{1}));
}

struct Reports {
  int calls = 0;
  bool hasNull = false, duplicate = false;
  uint32_t other = 0, row = 0;
  // What Report gives back: true lets the reported row in, false keeps it out.
  bool answer = true;
};
bool Report(void* context, bool hasNull, bool duplicate, uint32_t other, uint32_t row) {
  auto* r = static_cast<Reports*>(context);
  ++r->calls;
  r->hasNull = hasNull;
  r->duplicate = duplicate;
  r->other = other;
  r->row = row;
  return r->answer;
}

// Kind 1 reports a duplicate key and also any NULL; kind 2 reports a duplicate alone, and not if
// the key contains a NULL; kind 0 reports nothing. The hasNull and duplicate columns of cases that
// are not reported describe the row but are not compared.
TEST(ExpandedIndexInsert, CheckKinds) {
  struct Case {
    const char* name;
    int kind;
    std::vector<std::string> existing, inserted;
    bool called, hasNull, duplicate;
  };
  const Case cases[] = {
      {"kind 1, unique key", 1, {"1", "a"}, {"2", "a"}, false, false, false},
      {"kind 2, unique key", 2, {"1", "a"}, {"2", "a"}, false, false, false},
      {"kind 1, duplicate", 1, {"1", "a"}, {"1", "a"}, true, false, true},
      {"kind 2, duplicate", 2, {"1", "a"}, {"1", "a"}, true, false, true},
      {"kind 1, NULL column", 1, {"1", "a"}, {"3", "NULL"}, true, true, false},
      {"kind 2, NULL column", 2, {"1", "a"}, {"3", "NULL"}, false, true, false},
      {"kind 1, equal keys with NULL", 1, {"1", "NULL"}, {"1", "NULL"}, true, true, true},
      {"kind 2, equal keys with NULL", 2, {"1", "NULL"}, {"1", "NULL"}, false, true, true},
      {"kind 0 never reports", 0, {"1", "a"}, {"1", "a"}, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both answers are tried on a fresh index, as the row may go in with one and not with the
    // other.
    for (bool answer : {true, false}) {
      Index index({Int(0), Text(1, 4)});
      index.insert(10, c.existing);
      Reports reports;
      reports.answer = answer;
      bool result = index.insert(20, c.inserted, c.kind, &reports, Report);
      // A report makes the result false whatever the callback answered, so the result cannot be
      // used to tell whether the row went in; the row count below does that.
      EXPECT_EQ(result, !c.called);
      ASSERT_EQ(reports.calls, c.called ? 1 : 0);
      if (c.called) {
        EXPECT_EQ(reports.hasNull, c.hasNull);
        EXPECT_EQ(reports.duplicate, c.duplicate);
        EXPECT_EQ(reports.row, 20u);
        // The other row is the one already holding the key, so it has a meaning for duplicates
        // alone and is not checked for a mere NULL.
        if (c.duplicate) {
          EXPECT_EQ(reports.other, 10u);
        }
      }
      bool inserted = !c.called || answer;
      EXPECT_EQ(index.rows().size(), inserted ? 2u : 1u);
      if (!inserted) {
        EXPECT_EQ(index.counters(), (std::vector<uint32_t>{1, 1})) << "a refused row is not counted";
      }
    }
  }
}

// Kinds 0, 1 and 2 are known, so 3 is the first that must be refused.
void UnknownCheck() {
  Index index({Int(0)});
  Reports reports;
  index.insert(1, {"5"}, 3, &reports, Report);
}
TEST(ExpandedIndexInsertDeathTest, Fatal) {
  EXPECT_DEATH(UnknownCheck(), "qveiInsertRowInColumnIndex: Unknown index check");
}

// A row inserted twice or removed while absent: the index and the rows
// disagree, which only damaged files make. The index's cache is marked
// damaged and the tree is left as it was.
TEST(ExpandedIndexInsert, RowsTheTreeDisagreesWithMarkItDamaged) {
  // One capture spans both blocks, and their messages are searched together at the end. An index
  // is freed at the end of its block, so anything it prints while closing is captured too.
  testing::internal::CaptureStderr();
  {
    Index index({Int(0)});
    index.insert(1, {"5"});
    index.insert(1, {"5"});
    EXPECT_TRUE(index.member->cache->damaged);
    EXPECT_EQ(index.rows(), (std::vector<uint32_t>{1}));
  }
  {
    Index index({Int(0)});
    index.insert(1, {"5"});
    // Key 5 is in the tree, but under row 1. The removal must look for key and row together, or it
    // would take out the wrong row's entry.
    index.remove(2, {"5"});
    EXPECT_TRUE(index.member->cache->damaged);
    EXPECT_EQ(index.rows(), (std::vector<uint32_t>{1}));
  }
  const std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_NE(messages.find("Row already in index"), std::string::npos) << messages;
  EXPECT_NE(messages.find("Row not in index"), std::string::npos) << messages;
}

// Rows 0 to 299 have keys i % 7 and i % 3. As 7 and 3 share no factor, all 21 pairs occur, which
// gives the counters 7 and 21.
TEST(ExpandedIndexTransaction, CommitKeepsAndRollbackDropsChanges) {
  Index index({Int(0), Text(1, 8)});
  for (uint32_t i = 0; i < 300; ++i) index.insert(i, {std::to_string(i % 7), "k" + std::to_string(i % 3)});
  EXPECT_EQ(index.counters(), (std::vector<uint32_t>{7, 21}));
  index.commit();
  EXPECT_FALSE(index.member->changed);
  // The part of the header behind the fixed bytes describes the key columns. It is copied after
  // the commit because the rollback takes the counters back from it, and they must be the
  // committed ones.
  std::vector<uint8_t> committedColumns(index.header.begin() + kQVExpandedHeaderBytes, index.header.end());

  index.insert(1000, {"99", "z"});
  index.remove(0, {"0", "k0"});
  qveiRollbackColumnIndex(index.member, committedColumns.data());
  EXPECT_EQ(index.counters(), (std::vector<uint32_t>{7, 21}));
  EXPECT_EQ(index.rows().size(), 300u);
  EXPECT_FALSE(index.member->changed);

  // Nothing of the old index remains in memory after this, so the checks below prove that the
  // commit wrote the pages as well as the header.
  index.open();  // from the committed header and file
  EXPECT_EQ(index.counters(), (std::vector<uint32_t>{7, 21}));
  // The 9 and the 3 are those given to qveiNewHeader in the constructor.
  EXPECT_EQ(index.member->id, 9);
  EXPECT_EQ(index.member->tableFile, 3);
  EXPECT_EQ(index.member->nextFile, kQVExpandedNoFile);
  std::vector<uint32_t> rows = index.rows();
  ASSERT_EQ(rows.size(), 300u);
  EXPECT_EQ(rows[0], 0u);  // (0, "k0") with the smallest row index first
  index.remove(0, {"0", "k0"});
  index.insert(0, {"0", "k0"});
}

// The header is 84 fixed bytes and 12 for each key column, 108 for the two used here. Each bad
// case changes one byte or the length of a good header, so a refusal can be put down to that one
// change. The column count is a big-endian word at offset 80: setting byte 83 to 3 asks for 84 +
// 36 = 120 bytes, more than the 108 given.
TEST(ExpandedIndexHeader, EdgesOfTheStoredHeader) {
  std::vector<QVExpandedKeyColumn> columns = {Int(0), Int(1)};
  QVExpandedLayout layout;
  ASSERT_TRUE(qveiComputeLayout(columns.data(), 2, &layout));
  const std::vector<uint8_t> good = qveiNewHeader(1, 2, columns.data(), 2, layout);
  ASSERT_EQ(good.size(), 84u + 24u);
  struct Case {
    const char* name;
    size_t length;
    size_t poke;  // offset of a byte to change, or SIZE_MAX
    uint8_t value;
    bool valid;
  };
  const Case cases[] = {
      {"exactly full", good.size(), SIZE_MAX, 0, true},
      {"empty", 0, SIZE_MAX, 0, false},
      {"header one short", 83, SIZE_MAX, 0, false},
      {"columns one short", good.size() - 1, SIZE_MAX, 0, false},
      {"bad magic", good.size(), 0, 0x6C, false},
      {"no key column", good.size(), 83, 0, false},
      {"column count past the bytes", good.size(), 83, 3, false},
      {"huge column count", good.size(), 80, 0x7F, false},
      {"page size off", good.size(), 16 + 18, 0x10, false},
      {"tree depth too deep", good.size(), 56 + 23, 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    if (c.poke != SIZE_MAX) bytes[c.poke] = c.value;
    // The check answers with null for a good header and with a reason otherwise.
    EXPECT_EQ(qveiCheckHeader(bytes.data(), c.length) == nullptr, c.valid);
  }
  // A header whose columns disagree with the row layout opens as no index.
  FakePagesFile file;
  file.bytes.assign(layout.pageEnd, 0);
  // The header is valid by itself, but it describes two INT columns while the table now has a text
  // as the second. Opening must compare the two, since the records would be read wrongly
  // otherwise.
  std::vector<QVExpandedKeyColumn> other = {Int(0), Text(1, 4)};
  const char* why = nullptr;
  EXPECT_EQ(qveiOpenColumnIndexFile(good.data(), good.size(), file.pagesFile(), other.data(), CompareBytes, nullptr,
                                    &why),
            nullptr);
  EXPECT_NE(why, nullptr);
}

// The maximum is the pages needed for all entries plus a fifth, at least 500 and at most 50 MB of
// pages. For a million rows, 8,000,000 bytes make 3907 pages, and 781 more give 4688. In the last
// case 40,000,000 x 108 also exceeds 32 bits; wrapped, it would come out at about 7,300 pages
// instead of the cap of 12,800.
TEST(ExpandedIndexCache, DefaultMaximumIn64Bits) {
  struct Case {
    uint64_t rows;
    uint32_t entrySize, pageSize, pages;
  };
  const Case cases[] = {
      {0, 8, 2048, 500},
      {1000, 8, 2048, 500},
      {1000000, 8, 2048, 4688},            // 3907 pages and a fifth
      {536870912, 8, 2048, 25600},         // rows x E is 2^32: not 0
      {40000000, 108, 4096, 12800},        // 50 MB of pages
  };
  for (const Case& c : cases)
    EXPECT_EQ(qveiDefaultCacheMaximumFor(c.rows, c.entrySize, c.pageSize), c.pages) << c.rows;
}

}  // namespace

namespace {

// Index files by number, each a header with a next-file link.
struct Files {
  std::map<int32_t, FakePagesFile> byNumber;
  int closed = 0;  // files opened and given back: a refused one must be

  // Writes an empty index on one INT column as file number. The id goes into the header, while the
  // number is what links refer to; next is -1 at the end of a chain.
  void add(int32_t number, int32_t id, int32_t next, uint32_t column = 0) {
    std::vector<QVExpandedKeyColumn> columns = {Int(column)};
    QVExpandedLayout layout;
    qveiComputeLayout(columns.data(), 1, &layout);
    std::vector<uint8_t> header = qveiNewHeader(1, id, columns.data(), 1, layout);
    // The link has to be set before the header is copied into the file below.
    store_be32(header.data() + kQVExpandedHeaderNextFile, uint32_t(next));
    FakePagesFile& f = byNumber[number];
    f.logging = false;
    f.bytes.assign(layout.pageEnd, 0);
    std::memcpy(f.bytes.data(), header.data(), header.size());
  }
  static bool Open(void* context, int32_t number, QVPagesFile* file) {
    auto& files = static_cast<Files*>(context)->byNumber;
    auto it = files.find(number);
    // A missing file is not handed out, so no Close is expected for it.
    if (it == files.end()) return false;
    *file = it->second.pagesFile();
    return true;
  }
  static bool KeyColumns(void*, const uint32_t* numbers, uint32_t n, std::vector<QVExpandedKeyColumn>* out) {
    for (uint32_t i = 0; i < n; ++i) {
      // Stands for a table with columns 0 to 9; a higher number makes the index that names it
      // refusable.
      if (numbers[i] >= 10) return false;
      out->push_back(Int(numbers[i]));
    }
    return true;
  }
  static void Close(void* context, QVPagesFile*) { static_cast<Files*>(context)->closed++; }
  // The set calls back through this pointer, so the Files object must outlive the sets opened with
  // it.
  QVExpandedFiles seam() { return {this, Open, KeyColumns, CompareBytes, {}, Close}; }
};

// Members opened before the chain breaks stay usable, and the rest is dropped with a message. In
// the round chain, 11 leads to 12 and back to 11, which must be noticed or the opening would never
// end. A refused file had been opened and so is closed once, but a missing one had not, so its
// count stays 0.
TEST(ExpandedIndexChain, OpensUntilAFileIsMissingOrRefused) {
  struct Case {
    const char* name;
    std::vector<std::array<int32_t, 4>> files;  // number, id, next, column
    int32_t first;
    std::vector<int32_t> ids;
    const char* log;
    int closed;
  };
  const Case cases[] = {
      {"whole chain", {{11, 1, 12, 0}, {12, 2, 13, 1}, {13, 3, -1, 2}}, 11, {1, 2, 3}, nullptr, 0},
      {"no index", {}, -1, {}, nullptr, 0},
      {"second file missing", {{11, 1, 12, 0}}, 11, {1}, "qveiOpenIndex: Cannot open file 12 as a index file. Skipping.",
       0},
      {"chain comes round", {{11, 1, 12, 0}, {12, 2, 11, 0}}, 11, {1, 2}, "Index file 11 refused", 1},
      {"key column not in the table", {{11, 1, 12, 0}, {12, 2, -1, 20}}, 11, {1}, "Index file 12 refused", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files files;
    for (auto [number, id, next, column] : c.files) files.add(number, id, next, uint32_t(column));
    // The capture surrounds the opening alone, so for a chain without faults the log must be
    // entirely empty.
    testing::internal::CaptureStderr();
    QVExpandedIndexSet* set = qveiOpenChain(c.first, files.seam());
    std::string log = testing::internal::GetCapturedStderr();
    std::vector<int32_t> ids;
    for (QVExpandedColumnIndex* m : set->members) ids.push_back(m->id);
    EXPECT_EQ(ids, c.ids);
    if (c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
    if (!c.ids.empty()) {
      EXPECT_EQ(qveiFindIndex(set, c.ids.back()), set->members.back());
    }
    EXPECT_EQ(qveiFindIndex(set, 99), nullptr);
    EXPECT_EQ(files.closed, c.closed);
    qveiReleaseSet(set);
  }
  // A damaged second header ends the chain the same way.
  Files files;
  files.add(11, 1, 12);
  files.add(12, 2, -1);
  // Damages the first byte of the second file after it was linked, so the first index opens and
  // the chain ends there.
  files.byNumber[12].bytes[0] = 0;  // magic
  testing::internal::CaptureStderr();
  QVExpandedIndexSet* set = qveiOpenChain(11, files.seam());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(set->members.size(), 1u);
  EXPECT_NE(log.find("not an expanded index file"), std::string::npos) << log;
  EXPECT_EQ(files.closed, 1);
  qveiReleaseSet(set);
}

}  // namespace

namespace {

// Builds a set whose second member no file links to yet, and shows that committing the set writes
// that link. Changes made after the commit must vanish from both members.
TEST(ExpandedIndexChain, CommitWritesHeadersAndRollbackRestores) {
  Files files;
  files.add(11, 1, -1, 0);
  files.add(12, 2, -1, 1);  // not yet linked: the commit writes the link
  QVExpandedIndexSet* set = qveiOpenChain(11, files.seam());
  ASSERT_EQ(set->members.size(), 1u);
  QVExpandedFiles seam = files.seam();
  QVExpandedIndexSet* second = qveiOpenChain(12, seam);
  // Moves the member from the second set to the first. Its back pointer must follow, and the
  // second set must be emptied before it is released, or the release would free an index that the
  // first set now holds.
  set->members.push_back(second->members[0]);
  set->members.back()->set = set;
  second->members.clear();
  qveiReleaseSet(second);

  auto insert = [&](QVExpandedColumnIndex* m, uint32_t row, int32_t v) {
    uint8_t bytes[4];
    store_be32(bytes, uint32_t(v));
    QVIndexKeyItem item{bytes, 4};
    qveiInsertRowInColumnIndex(m, {row, &item}, nullptr, 0, nullptr, nullptr);
  };
  // 50 rows with keys 0 to 4 give 5 distinct values; they are committed right after.
  for (uint32_t r = 0; r < 50; ++r) insert(set->members[1], r, int32_t(r % 5));
  qveiCommitSet(set);
  insert(set->members[1], 100, 77);
  insert(set->members[0], 100, 77);
  // Drops key 77 from both members. The second returns to its 5 distinct values and the first to
  // the empty tree it had when committed.
  qveiRollbackSet(set);
  EXPECT_EQ(set->members[1]->counters, (std::vector<uint32_t>{5}));
  EXPECT_EQ(set->members[0]->counters, (std::vector<uint32_t>{0}));
  EXPECT_EQ(qvtpbCount(set->members[0]->tree), 0u);
  qveiReleaseSet(set);

  // Starts from file 11 and the bytes in the files alone. Two members mean that the link to file
  // 12 was written, and 50 entries that its pages were too.
  set = qveiOpenChain(11, files.seam());  // the link reaches the second file now
  ASSERT_EQ(set->members.size(), 2u);
  EXPECT_EQ(set->members[1]->counters, (std::vector<uint32_t>{5}));
  EXPECT_EQ(qvtpbCount(set->members[1]->tree), 50u);
  qveiReleaseSet(set);
}

}  // namespace
