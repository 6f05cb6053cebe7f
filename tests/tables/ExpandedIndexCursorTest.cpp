// Cursors of expanded column indexes: positioning among equal keys, steps
// that survive a changed tree, tests of the current entry, and key columns
// kept out of line in a value store.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "FakePagesFile.h"
#include "KSByteOrder.h"
#include "QVExpandedIndex.h"

namespace {

using qvtest::FakePagesFile;

// Drives expanded index cursors over an index held in memory and checks which row each call
// answers with. Index turns written key values into stored column bytes and puts them into the
// tree, while Items builds search keys in another form, bare value bytes without a length word. A
// test fills an Index, opens a cursor on its member, positions it and then steps or compares.
// Out-of-line texts pass through Store, whose count of held values shows whether loads and
// releases balance. Cursors are closed before their Index goes out of scope, since its destructor
// frees the member they were opened on.
constexpr uint32_t kText = 12;

int32_t CompareBytes(uint32_t, int32_t, const void* a, uint32_t al, const void* b, uint32_t bl) {
  // NULL sorts below every value and equals another NULL. Reaching this line means at least one
  // side is null, so a non-null a can be answered with 1 at once.
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  int r = std::memcmp(a, b, std::min(al, bl));
  // With equal leading bytes the shorter value comes first: "ab" against "abc" ties over two bytes
  // and then gives -1.
  if (r == 0) r = al < bl ? -1 : al > bl ? 1 : 0;
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// A value store of texts by value index, counting what is held.
struct Store {
  // The pointers Get hands out lead into these strings. Entries of a std::map stay where they are
  // when others are added, so a held value survives later inserts into the index.
  std::map<uint64_t, std::string> values;
  int held = 0;
  static const uint8_t* Get(void* s, uint64_t index, uint32_t* length) {
    auto* store = static_cast<Store*>(s);
    auto it = store->values.find(index);
    // An unknown value index gives null and leaves held alone, so no Release is owed for it.
    if (it == store->values.end()) return nullptr;
    ++store->held;
    *length = uint32_t(it->second.size());
    return reinterpret_cast<const uint8_t*>(it->second.data());
  }
  // Counts without looking at the pointer: a balance of zero proves that as many values came back
  // as went out, not that the same ones did.
  static void Release(void* s, const uint8_t*) { --static_cast<Store*>(s)->held; }
};

// Key values: an INT or a text ("NULL" for NULL); a text of an out-of-line
// column goes into the store and the row holds its value index.
struct Index {
  std::vector<QVExpandedKeyColumn> columns;
  FakePagesFile file;
  Store store;
  QVExpandedColumnIndex* member = nullptr;
  // Value indexes start at 1 and grow with each out-of-line text stored. Equal texts stored twice
  // therefore get different value indexes, and they can compare equal only through the loaded
  // text.
  uint64_t nextValue = 1;

  explicit Index(std::vector<QVExpandedKeyColumn> c) : columns(std::move(c)) {
    file.logging = false;
    QVExpandedLayout layout;
    EXPECT_TRUE(qveiComputeLayout(columns.data(), uint32_t(columns.size()), &layout));
    std::vector<uint8_t> header = qveiNewHeader(1, 1, columns.data(), uint32_t(columns.size()), layout);
    // The file starts as zero bytes up to the layout's page end; the header is passed to the open
    // call from its own buffer and is not copied in here.
    file.bytes.assign(layout.pageEnd, 0);
    QVExpandedValueLoader loader{&store, Store::Get, Store::Release};
    member = qveiOpenColumnIndexFile(header.data(), header.size(), file.pagesFile(), columns.data(), CompareBytes,
                                     &loader, nullptr);
    EXPECT_NE(member, nullptr);
  }
  // Members are destroyed after this body, so file and store still exist while the index that uses
  // them is freed.
  ~Index() { qveiFreeColumnIndex(member); }

  // Expects one written value per column. A NULL leaves its buffer empty, which change() turns
  // into a null item; an empty text still has its zeroed length word and so stays distinct from
  // NULL.
  std::vector<std::vector<uint8_t>> stored(const std::vector<std::string>& values) {
    std::vector<std::vector<uint8_t>> out(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
      if (values[i] == "NULL") continue;
      const QVExpandedKeyColumn& c = columns[i];
      out[i].assign(c.storedLength, 0);
      if (c.type == kQVTypeInt) {
        store_be32(out[i].data(), uint32_t(std::stoi(values[i])));
      } else if (c.outOfLine) {
        store_be32(out[i].data(), uint32_t(values[i].size()));
        // The row's slot is the text's length in 4 bytes, then the 8-byte value index. For "fig"
        // stored third that is 3 followed by 3, with the letters in the store alone.
        store.values[nextValue] = values[i];
        store_be64(out[i].data() + 4, nextValue++);
      } else {
        store_be32(out[i].data(), uint32_t(values[i].size()));
        // The slot of a Text column has 12 bytes, 4 for the length and 8 for the text, so a text
        // here may have at most 8 bytes; the copy does not check it.
        std::memcpy(out[i].data() + 4, values[i].data(), values[i].size());
      }
    }
    return out;
  }
  void change(bool insert, uint32_t row, const std::vector<std::string>& values) {
    auto bytes = stored(values);
    std::vector<QVIndexKeyItem> items(columns.size());
    for (size_t i = 0; i < columns.size(); ++i)
      items[i] = bytes[i].empty() ? QVIndexKeyItem{nullptr, 0} : QVIndexKeyItem{bytes[i].data(), bytes[i].size()};
    // The image points to items, and those point into bytes. Both are locals of this method, so
    // the image is good for the one call below and must not be kept.
    QVExpandedRowImage image{row, items.data()};
    if (insert)
      qveiInsertRowInColumnIndex(member, image, nullptr, 0, nullptr, nullptr);
    else
      qveiRemoveRowFromColumnIndex(member, image, nullptr);
  }
  void insert(uint32_t row, const std::vector<std::string>& values) { change(true, row, values); }
  void remove(uint32_t row, const std::vector<std::string>& values) { change(false, row, values); }
};

QVExpandedKeyColumn Int() { return {0, kQVTypeInt, 0, 4, false, false}; }
QVExpandedKeyColumn Text(uint32_t column) { return {column, kText, 0, 4 + 8, true, false}; }
QVExpandedKeyColumn OutOfLine(uint32_t column) { return {column, kText, 0, 4 + 8, true, true}; }

// Items as qveiPosition takes them: value bytes only.
struct Items {
  std::vector<std::string> texts;
  std::vector<std::array<uint8_t, 4>> ints;
  std::vector<QVIndexKeyItem> items;
  Items(std::initializer_list<const char*> values) {
    // Reserving up front keeps both vectors from reallocating while they fill. A reallocation
    // would move the arrays, and short strings that keep their bytes inside the object, and leave
    // earlier items dangling.
    texts.reserve(values.size());
    ints.reserve(values.size());
    for (const char* v : values) {
      std::string s(v);
      if (s == "NULL") {
        items.push_back({nullptr, 0});
      } else if (!s.empty() && s[0] == '\'') {
        texts.push_back(s.substr(1));
        items.push_back({reinterpret_cast<const uint8_t*>(texts.back().data()), texts.back().size()});
      } else {
        ints.emplace_back();
        store_be32(ints.back().data(), uint32_t(std::stoi(s)));
        items.push_back({ints.back().data(), 4});
      }
    }
  }
  const QVIndexKeyItem* data() const { return items.data(); }
  uint32_t size() const { return uint32_t(items.size()); }
};

// The tree holds keys 3, 5, 5, 7 in rows 1 to 4, with equal keys ordered by row index. Mode 0
// picks the first of the equal entries and mode 1 the last; with no key columns given, every entry
// counts as equal. When nothing equals the key, the cursor stands on the next higher entry in
// either mode, or on none if there is no higher one.
TEST(ExpandedIndexCursor, PositioningAmongEqualKeys) {
  Index index({Int()});
  index.insert(1, {"3"});
  index.insert(2, {"5"});
  index.insert(3, {"5"});
  index.insert(4, {"7"});
  struct Case {
    const char* name;
    Items items;
    uint32_t mode;
    bool on;
    uint32_t row;
    uint32_t next;  // the row of the first step from there
  };
  const Case cases[] = {
      {"5, first of the equal", {"5"}, 0, true, 2, 3},
      {"5, last of the equal", {"5"}, 1, true, 3, 4},
      {"k = 0, first entry", {}, 0, true, 1, 2},
      {"k = 0, last entry", {}, 1, true, 4, kQVIndexNoRow},
      {"absent key stands on the next", {"6"}, 0, true, 4, kQVIndexNoRow},
      {"below every key", {"-9"}, 0, true, 1, 2},
      {"below every key, last mode", {"-9"}, 1, true, 1, 2},
      {"past every key", {"8"}, 0, false, kQVIndexNoRow, kQVIndexNoRow},
  };
  // One cursor serves all cases, so positioning also has to undo what the case before left, such
  // as a step past the end.
  QVExpandedCursor* cursor = qveiOpenCursorOn(index.member, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qveiPosition(cursor, c.items.size(), c.items.data(), c.mode), c.on);
    EXPECT_EQ(qveiCurrentRowIndex(cursor), c.row);
    EXPECT_EQ(qveiCurrentKey(cursor) != nullptr, c.on);
    EXPECT_EQ(qveiNextRow(cursor), c.next);
  }
  // Stepping past the last entry stays at the end.
  Items five{"5"};
  // From row 2 the steps give 3 and 4 and then no row twice. The call to qveiLast then shows that
  // a cursor that ran out can be placed again.
  qveiPosition(cursor, 1, five.data(), 0);
  std::vector<uint32_t> steps;
  for (int i = 0; i < 4; ++i) steps.push_back(qveiNextRow(cursor));
  EXPECT_EQ(steps, (std::vector<uint32_t>{3, 4, kQVIndexNoRow, kQVIndexNoRow}));
  EXPECT_EQ(qveiLast(cursor), 4u);
  qveiCloseCursor(cursor);
}

// Changes the tree between positioning and stepping. The cursor stands on key 20, row 20, and the
// step must give the entry following that pair in the order of key and then row, even if the entry
// itself is gone. So (20, 99) comes next, while (20, 1) sorts before and the answer stays 30.
TEST(ExpandedIndexCursor, NextRowAfterTheTreeChanged) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, uint32_t>> inserted, removed;  // (key, row)
    uint32_t next;
  };
  std::vector<std::pair<int, uint32_t>> many;
  // Odd i gives key 15 and even i key 25, so 200 entries land on each side of 20. The lowest row
  // with key 25 is 1000, from i = 0, hence the expected step.
  for (int i = 0; i < 400; ++i) many.push_back({i % 2 ? 15 : 25, uint32_t(1000 + i)});  // splits the leaf
  const Case cases[] = {
      {"an entry after the current", {{25, 99}}, {}, 99},
      {"an entry before the current", {{15, 99}}, {}, 30},
      {"an equal key with a higher row", {{20, 99}}, {}, 99},
      {"an equal key with a lower row", {{20, 1}}, {}, 30},
      {"the current entry removed", {}, {{20, 20}}, 30},
      {"the next entry removed", {}, {{30, 30}}, 40},
      {"many entries on both sides", many, {}, 1000},  // the first 25
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Index index({Int()});
    // Row index and key are the same number here, so an expected row of 30 also names the key.
    for (int k : {10, 20, 30, 40}) index.insert(uint32_t(k), {std::to_string(k)});
    QVExpandedCursor* cursor = qveiOpenCursorOn(index.member, false);
    Items twenty{"20"};
    ASSERT_TRUE(qveiPosition(cursor, 1, twenty.data(), 0));
    for (auto [key, row] : c.inserted) index.insert(row, {std::to_string(key)});
    for (auto [key, row] : c.removed) index.remove(row, {std::to_string(key)});
    EXPECT_EQ(qveiNextRow(cursor), c.next);
    qveiCloseCursor(cursor);
  }
}

// The code applies to the last column given, and the columns before it must be equal, whatever the
// code is: row 2 with first column 4 fails against 5 even for "not equal". Codes 0 to 5 are below,
// below or equal, equal, not equal, above or equal, and above; 6 is begins with. The NULL flag is
// written for codes 0 to 5 once the leading columns match.
TEST(ExpandedIndexCursor, CompareCurrent) {
  Index index({Int(), Text(1)});
  index.insert(1, {"4", "abc"});
  index.insert(2, {"4", "ab"});
  index.insert(3, {"4", "a"});
  index.insert(4, {"4", "NULL"});
  struct Case {
    const char* name;
    uint32_t row;  // the entry to stand on
    int32_t code;
    Items items;
    bool match;
    int32_t isNull;
  };
  const Case cases[] = {
      {"begins with: longer value", 1, 6, {"4", "'ab"}, true, -1},
      {"begins with: equal value", 2, 6, {"4", "'ab"}, true, -1},
      {"begins with: shorter value", 3, 6, {"4", "'ab"}, false, -1},
      {"begins with: NULL", 4, 6, {"4", "'ab"}, false, -1},
      {"equal on both columns", 2, 2, {"4", "'ab"}, true, 0},
      {"first column differs", 2, 2, {"5", "'ab"}, false, -1},
      {"first column differs, not equal", 2, 3, {"5", "'x"}, false, -1},
      {"value below the item", 3, 0, {"4", "'ab"}, true, 0},
      {"value not below itself", 2, 0, {"4", "'ab"}, false, 0},
      {"below or equal", 2, 1, {"4", "'ab"}, true, 0},
      {"above or equal", 1, 4, {"4", "'ab"}, true, 0},
      {"above", 2, 5, {"4", "'ab"}, false, 0},
      {"not equal", 1, 3, {"4", "'ab"}, true, 0},
      {"NULL reported", 4, 3, {"4", "'ab"}, true, 1},
      {"one column", 3, 2, {"4"}, true, 0},
  };
  QVExpandedCursor* cursor = qveiOpenCursorOn(index.member, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at the first entry and steps to the wanted row. NULL sorts first and then a, ab, abc,
    // so the rows come by as 4, 3, 2, 1; the assertion ends the walk if the row never turns up.
    qveiPosition(cursor, 0, nullptr, 0);
    while (qveiCurrentRowIndex(cursor) != c.row) ASSERT_NE(qveiNextRow(cursor), kQVIndexNoRow);
    // Neither 0 nor 1, so an expected -1 shows that the call left the flag untouched.
    int32_t isNull = -1;
    EXPECT_EQ(qveiCompareCurrent(cursor, c.code, c.items.size(), c.items.data(), &isNull),
              c.match ? c.row : kQVIndexNoRow);
    EXPECT_EQ(isNull, c.isNull);
  }
  qveiCloseCursor(cursor);
}

// Mode 0 asks for an entry strictly below the bound and mode 1 also takes an equal one: against
// bound 10, key 9 passes in both and key 10 in mode 1 alone. Otherwise the answer is no row.
TEST(ExpandedIndexCursor, CurrentIfBelowAndTests) {
  Index index({Int()});
  index.insert(1, {"9"});
  index.insert(2, {"10"});
  Items bound{"10"};
  struct Case {
    const char* key;
    int32_t mode;
    uint32_t result;
  };
  const Case cases[] = {{"9", 0, 1}, {"9", 1, 1}, {"10", 0, kQVIndexNoRow}, {"10", 1, 2}};
  QVExpandedCursor* cursor = qveiOpenCursorOn(index.member, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " mode " + std::to_string(c.mode));
    Items key{c.key};
    ASSERT_TRUE(qveiPosition(cursor, 1, key.data(), 0));
    EXPECT_EQ(qveiCurrentIfBelow(cursor, c.mode, 1, key.data(), bound.data()), c.result);
  }
  // The test sees the value's bytes and decides: 0 take, 1 skip, else stop.
  auto test = [](int32_t, const uint8_t* first, const uint8_t* end, void* answer, void* seen, int) {
    *static_cast<int32_t*>(seen) = end - first == 4 ? int32_t(load_be32(first)) : -1;
    return *static_cast<int*>(answer);
  };
  // Relies on the cursor still standing on key 10, row 2, where the last case above left it. A
  // case appended there with another key would change the row and the value expected here.
  for (auto [answer, result] : {std::pair{0, 2u}, {1, kQVIndexSkipRow}, {2, kQVIndexNoRow}}) {
    int32_t seen = 0;
    int a = answer;
    EXPECT_EQ(qveiCurrentIfMatches(cursor, test, &a, &seen), result);
    EXPECT_EQ(seen, 10);
  }
  qveiCloseCursor(cursor);
}

// Value indexes 1 to 4 belong to pear, apple, fig and plum, but the tree must order them as apple,
// fig, pear, plum, rows 2, 3, 1, 4. Any comparison of the stored slots instead of the texts would
// show in the steps.
TEST(ExpandedIndexCursor, OutOfLineKeysLoadFromTheStore) {
  Index index({OutOfLine(0)});
  // Stored order of value indexes differs from the texts' order.
  for (auto [row, text] : {std::pair{1u, "pear"}, {2u, "apple"}, {3u, "fig"}, {4u, "plum"}})
    index.insert(row, {text});
  // Inserting compares texts and so loads them; each of those loads must be given back by the time
  // the insert returns.
  EXPECT_EQ(index.store.held, 0);
  QVExpandedCursor* cursor = qveiOpenCursorOn(index.member, true);
  Items fig{"'fig"};
  ASSERT_TRUE(qveiPosition(cursor, 1, fig.data(), 0));
  EXPECT_EQ(qveiCurrentRowIndex(cursor), 3u);
  EXPECT_EQ(index.store.held, 1) << "the current entry's value is held";
  Items prefix{"'pe"};
  EXPECT_EQ(qveiCompareCurrent(cursor, kQVExpandedBeginsWith, 1, prefix.data(), nullptr), kQVIndexNoRow);
  index.insert(5, {"grape"});  // the tree changes under the cursor
  // "grape" falls between "fig" and "pear", so the step from fig gives the new row 5 and the
  // following one row 1.
  EXPECT_EQ(qveiNextRow(cursor), 5u);
  EXPECT_EQ(qveiNextRow(cursor), 1u);
  EXPECT_EQ(qveiCompareCurrent(cursor, kQVExpandedBeginsWith, 1, prefix.data(), nullptr), 1u);
  qveiCloseCursor(cursor);
  EXPECT_EQ(index.store.held, 0) << "every loaded value is released";
}

// The same kind of change as in the test above, but on a cursor opened with false. The step after
// the insert then has no loaded values to find its place with, which is fatal for out-of-line
// keys.
void StepWithoutValues() {
  Index index({OutOfLine(0)});
  index.insert(1, {"b"});
  index.insert(2, {"c"});
  QVExpandedCursor* cursor = qveiOpenCursorOn(index.member, false);
  qveiPosition(cursor, 0, nullptr, 0);
  index.insert(3, {"a"});
  qveiNextRow(cursor);
}
// Two items against an index of one column.
void PositionTooMany() {
  Index index({Int()});
  QVExpandedCursor* cursor = qveiOpenCursorOn(index.member, false);
  Items two{"1", "2"};
  qveiPosition(cursor, 2, two.data(), 0);
}
// Code 7 is one past the highest known code, 6. The cursor is put on an entry first, so that the
// operator is what the call stumbles over.
void UnknownOperator() {
  Index index({Int()});
  index.insert(1, {"1"});
  QVExpandedCursor* cursor = qveiOpenCursorOn(index.member, false);
  qveiPosition(cursor, 0, nullptr, 0);
  Items one{"1"};
  qveiCompareCurrent(cursor, 7, 1, one.data(), nullptr);
}

// EXPECT_DEATH runs each helper in a child process and matches the pattern against what it wrote
// to stderr, so these strings must follow the wording of the fatal messages exactly.
TEST(ExpandedIndexCursorDeathTest, Fatal) {
  EXPECT_DEATH(StepWithoutValues(), "qveiSetUpKeysFromCursorValue: No values");
  EXPECT_DEATH(PositionTooMany(), "qveiPosition: Wrong number of columns");
  EXPECT_DEATH(UnknownOperator(), "qveiCompareCurrent: Unknown relation operatior");
}

}  // namespace
