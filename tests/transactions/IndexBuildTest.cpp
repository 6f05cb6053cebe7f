// Stored indexes made and dropped through table handles: an index built
// over a table's rows (or over none) is recorded in the table header and
// survives a reopen; a unique build reports every clash and dooms the
// transaction, whose rollback leaves no index; dropping the last index
// removes its file; and the description of an index fits the caller's buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "IOStorage.h"
#include "KSByteOrder.h"
#include "QVIndexAccess.h"
#include "QVIndexBuild.h"
#include "QVIndexCache.h"
#include "QVIndexSet.h"
#include "QVPhysicalTable.h"
#include "QVRowCache.h"
#include "QVTIdSet.h"
#include "QVTIncoreIndex.h"
#include "StoredTable.h"

namespace {

using qvttest::kCharType;
using qvttest::kIntType;
using qvttest::StoredDatabase;

// INT in value order, texts byte by byte then by length; NULL first.
int32_t compareValues(uint32_t type, int32_t, const void* a, uint32_t la, const void* b, uint32_t lb) {
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  if (type == kIntType) {
    const auto x = int32_t(load_be32(static_cast<const uint8_t*>(a)));
    const auto y = int32_t(load_be32(static_cast<const uint8_t*>(b)));
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (int c = memcmp(a, b, std::min(la, lb))) return c < 0 ? -1 : 1;
  return la < lb ? -1 : la > lb ? 1 : 0;
}

// One row of the sales layout: column 0 INT (NULL when absent), column 1
// VARCHAR kept out of the row, column 2 CHAR(20) NORMALIZE.
struct Sale {
  std::optional<int32_t> number;
  std::string name;
  std::string group;
};

constexpr uint32_t kNumber = 0, kName = 1, kGroup = 2;

class IndexBuild : public testing::Test {
 protected:
  IndexBuild() { qvtSetCompareFunction(db_.database, compareValues); }

  QVTTransaction* exclusive() { return db_.begin(3, QVTDisciplineLocking); }

  static void insert(QVTTableHandle* h, const std::vector<Sale>& rows) {
    for (const Sale& s : rows) {
      QVTRow* row = qvtInsertRow(h);
      ASSERT_NE(row, nullptr);
      uint8_t bytes[4];
      if (s.number) {
        store_be32(bytes, uint32_t(*s.number));
        ASSERT_TRUE(qvtSetColumnValue(row, kNumber, bytes, 4));
      }
      ASSERT_TRUE(qvtSetColumnValue(row, kName, s.name.data(), uint32_t(s.name.size())));
      ASSERT_TRUE(qvtSetColumnValue(row, kGroup, s.group.data(), uint32_t(s.group.size())));
      qvtReleaseRow(row);
    }
  }

  // A committed table holding the rows, in row-id order from 0.
  uint32_t table(const std::vector<Sale>& rows) {
    QVTTransaction* t = exclusive();
    QVTTableHandle* h = qvtCreateTable(t, qvttest::salesLayout(), 0, 0, 0, 0, 0);
    EXPECT_NE(h, nullptr);
    const uint32_t id = h->tableId;
    insert(h, rows);
    EXPECT_EQ(qvtCommitTransaction(t), 0u);
    return id;
  }

  // Header word 16 of the committed table file.
  int32_t indexFileWord(uint32_t id) {
    IOFile* f = IOOpenFile(db_.database->system, int32_t(id));
    EXPECT_NE(f, nullptr);
    uint8_t word[4] = {};
    EXPECT_TRUE(IORead(f, kQVHeaderIndexFile, word, 4));
    IOCloseFile(f);
    return int32_t(load_be32(word));
  }

  // The row ids of an index in its order, read by a new transaction; the
  // check of every index of the table must pass and log nothing.
  std::vector<uint32_t> walk(uint32_t id, int32_t indexId) {
    std::vector<uint32_t> rows;
    QVTTransaction* t = db_.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
    QVTTableHandle* h = qvtOpenTable(t, id, 0);
    EXPECT_NE(h, nullptr);
    QVPhysicalTable* p = h->physical;
    qvptLock(p);
    if (QVIndexCursor* c = qvptOpenIndexCursor(nullptr, p, indexId, 0)) {
      if (qvptPositionIndexCursor(c, 0, nullptr, 0))
        for (uint32_t r = qvptIndexCursorCurrent(c, 0); r != kQVIndexNoRow; r = qvptIndexCursorNext(c))
          rows.push_back(r);
      qvptCloseIndexCursor(c, 0);
    } else {
      ADD_FAILURE() << "no index " << indexId;
    }
    qvptUnlock(p);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(qvptCheckIndexes(p));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    qvtRollbackTransaction(t);
    return rows;
  }

  bool hasIndex(uint32_t id, int32_t indexId) {
    QVTTransaction* t = db_.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
    QVTTableHandle* h = qvtOpenTable(t, id, 0);
    EXPECT_NE(h, nullptr);
    qvptLock(h->physical);
    const bool found = h->physical->indexSet && qvixFindIndex(h->physical->indexSet, indexId);
    qvptUnlock(h->physical);
    qvtRollbackTransaction(t);
    return found;
  }

  void reopen() {
    db_.reopen();
    qvtSetCompareFunction(db_.database, compareValues);
  }

  StoredDatabase db_;
};

std::vector<Sale> numbered(uint32_t count) {
  std::vector<Sale> rows;
  for (uint32_t i = 0; i < count; ++i)
    rows.push_back({int32_t((i * 7919) % 97), qvttest::nameOf(i), qvttest::groupOf(i)});
  return rows;
}

// Row ids sorted by the number column, then by row id (NULL first).
std::vector<uint32_t> byNumber(const std::vector<Sale>& rows) {
  std::vector<uint32_t> ids(rows.size());
  for (uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
  std::stable_sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) { return rows[a].number < rows[b].number; });
  return ids;
}

// An index made on an empty table, in the transaction that made the table
// or in a later one, is in the header after commit and after reopening,
// and takes the rows written afterwards.
TEST_F(IndexBuild, IndexOnAnEmptyTableIsRecordedAndTakesLaterRows) {
  for (const bool sameTransaction : {true, false}) {
    SCOPED_TRACE(sameTransaction ? "made with the table" : "made after the table");
    QVTTransaction* t = exclusive();
    uint32_t id;
    QVTTableHandle* h;
    if (sameTransaction) {
      h = qvtCreateTable(t, qvttest::salesLayout(), 0, 0, 0, 0, 0);
      ASSERT_NE(h, nullptr);
      id = h->tableId;
    } else {
      id = table({});
      h = qvtOpenTable(t, id, 1);
      ASSERT_NE(h, nullptr);
    }
    EXPECT_EQ(qvtCreateIndex(h, 7, 1, &kNumber, 0, 0, 0, kQVIndexCheckUnique, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(qvtErrorCode(t), 0);
    ASSERT_NE(qvtiFindIndex(h, 7), nullptr);
    EXPECT_EQ(qvtCommitTransaction(t), 0u);

    reopen();
    const int32_t word = indexFileWord(id);
    EXPECT_NE(word, -1);
    ASSERT_TRUE(hasIndex(id, 7));
    EXPECT_TRUE(walk(id, 7).empty());

    const std::vector<Sale> rows = numbered(40);
    t = exclusive();
    h = qvtOpenTable(t, id, 1);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(qvtiFindIndex(h, 7), nullptr);  // loaded with the handle
    insert(h, rows);
    EXPECT_EQ(qvtCommitTransaction(t), 0u);
    EXPECT_EQ(walk(id, 7), byNumber(rows));
    EXPECT_EQ(indexFileWord(id), word);
  }
}

// An index built over a table's rows walks exactly as the same index
// filled row by row, passes the check, and counts the distinct values of
// each key prefix; keys of an INT with NULLs and repeats, an out-of-line
// VARCHAR, and a normalized CHAR before an INT.
TEST_F(IndexBuild, BuildOverExistingRowsWalksAsOneFilledRowByRow) {
  std::vector<Sale> rows;
  for (uint32_t i = 0; i < 300; ++i) {
    Sale s{int32_t(i % 41) - 20, "name " + std::to_string((i * 37) % 113), qvttest::groupOf(i)};
    if (i % 29 == 3) s.number.reset();
    rows.push_back(s);
  }
  struct Case {
    const char* name;
    std::vector<uint32_t> key;
  };
  const Case cases[] = {
      {"INT with NULLs", {kNumber}},
      {"out-of-line VARCHAR", {kName}},
      {"CHAR then INT", {kGroup, kNumber}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t n = uint32_t(c.key.size());
    const uint32_t built = table(rows);
    QVTTransaction* t = exclusive();
    QVTTableHandle* h = qvtOpenTable(t, built, 1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qvtCreateIndex(h, 1, n, c.key.data(), 0, 0, 0, kQVIndexCheckNone, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(qvtCommitTransaction(t), 0u);

    const uint32_t filled = table({});
    t = exclusive();
    h = qvtOpenTable(t, filled, 1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qvtCreateIndex(h, 1, n, c.key.data(), 0, 0, 0, kQVIndexCheckNone, nullptr, nullptr, nullptr), 1);
    insert(h, rows);
    EXPECT_EQ(qvtCommitTransaction(t), 0u);

    const std::vector<uint32_t> order = walk(built, 1);
    EXPECT_EQ(order.size(), rows.size());
    EXPECT_EQ(order, walk(filled, 1));

    // Distinct values of each prefix, NULL being one value.
    auto prefix = [&](uint32_t row, uint32_t m) {
      std::string text;
      for (uint32_t i = 0; i < m; ++i) {
        const Sale& s = rows[row];
        if (c.key[i] == kNumber) text += s.number ? std::to_string(*s.number) : "NULL";
        if (c.key[i] == kName) text += s.name;
        if (c.key[i] == kGroup) text += s.group;
        text += "|";
      }
      return text;
    };
    QVTTransaction* r = db_.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
    QVTTableHandle* rh = qvtOpenTable(r, built, 0);
    ASSERT_NE(rh, nullptr);
    qvptLock(rh->physical);
    QVIndexMember* m = qvixFindIndex(rh->physical->indexSet, 1);
    ASSERT_NE(m, nullptr);
    for (uint32_t i = 1; i <= n; ++i) {
      std::vector<std::string> keys;
      for (uint32_t row = 0; row < rows.size(); ++row) keys.push_back(prefix(row, i));
      std::sort(keys.begin(), keys.end());
      const auto distinct = uint32_t(std::unique(keys.begin(), keys.end()) - keys.begin());
      EXPECT_EQ(qvixDistinctValues(m, i), distinct) << "prefix " << i;
    }
    qvptUnlock(rh->physical);
    qvtRollbackTransaction(r);
  }
}

// Rows the transaction still holds, changed and not yet written, are
// written back first: the build sees their new keys.
TEST_F(IndexBuild, BuildSeesTheTransactionsHeldRows) {
  const uint32_t id = table(numbered(20));
  QVTTransaction* t = exclusive();
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  ASSERT_NE(h, nullptr);
  QVTRow* row = qvtFetchRow(h, 4);
  ASSERT_NE(row, nullptr);
  uint8_t low[4];
  store_be32(low, uint32_t(-500));
  ASSERT_TRUE(qvtSetColumnValue(row, kNumber, low, 4));
  ASSERT_EQ(qvtCreateIndex(h, 1, 1, &kNumber, 0, 0, 0, kQVIndexCheckNone, nullptr, nullptr, nullptr), 1);
  qvtReleaseRow(row);
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  const std::vector<uint32_t> order = walk(id, 1);
  ASSERT_EQ(order.size(), 20u);
  EXPECT_EQ(order.front(), 4u);
}

struct Report {
  int32_t hasNull, duplicate;
  uint32_t other, row;
  bool operator==(const Report&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Report& r) {
  return out << "{null " << r.hasNull << ", duplicate " << r.duplicate << ", other " << r.other << ", row " << r.row
             << "}";
}

struct Reports {
  std::vector<Report> seen;
  int32_t answer = 1;
};

int32_t record(void* context, int32_t hasNull, int32_t duplicate, uint32_t other, uint32_t row) {
  auto* r = static_cast<Reports*>(context);
  r->seen.push_back({hasNull, duplicate, other, row});
  return r->answer;
}

std::vector<Sale> withNumbers(const std::vector<std::optional<int32_t>>& numbers) {
  std::vector<Sale> rows;
  for (size_t i = 0; i < numbers.size(); ++i) rows.push_back({numbers[i], qvttest::nameOf(uint32_t(i)), "g"});
  return rows;
}

// A unique build reports each clashing row with the earlier row it equals,
// fails with 360 (358 when NULL is refused too, which reports a NULL key
// as well), and dooms the transaction; its rollback leaves no index. NULL
// keys never clash in a build that allows them.
TEST_F(IndexBuild, UniqueBuildReportsClashesAndItsRollbackLeavesNoIndex) {
  constexpr uint32_t none = kQVIndexNoRow;
  const std::optional<int32_t> null;
  struct Case {
    const char* name;
    std::vector<std::optional<int32_t>> numbers;
    uint32_t key;
    uint32_t check;
    uint32_t error;  // 0: built
    std::vector<Report> reports;
    std::vector<Report> whenLeftOut;  // when the rows reported are left out, if the reports differ
  };
  // Every group is "g", so a key on it repeats from the second row on.
  const Case cases[] = {
      {"repeat", {5, 9, 5}, kNumber, kQVIndexCheckUnique, 360, {{0, 1, 0, 2}}, {}},
      {"repeat, NULL refused", {5, 9, 5}, kNumber, kQVIndexCheckUniqueNotNull, 358, {{0, 1, 0, 2}}, {}},
      {"NULL refused", {5, null, 9}, kNumber, kQVIndexCheckUniqueNotNull, 358, {{1, 0, none, 1}}, {}},
      {"NULLs allowed", {5, null, null, 9}, kNumber, kQVIndexCheckUnique, 0, {}, {}},
      {"NULLs refused", {null, 3, null}, kNumber, kQVIndexCheckUniqueNotNull, 358, {{1, 0, none, 0}, {1, 1, 0, 2}},
       {{1, 0, none, 0}, {1, 0, none, 2}}},
      {"NULL and repeats", {4, null, 4, 4}, kNumber, kQVIndexCheckUnique, 360, {{0, 1, 0, 2}, {0, 1, 2, 3}},
       {{0, 1, 0, 2}, {0, 1, 0, 3}}},
      {"no check", {5, 5, null, null}, kNumber, kQVIndexCheckNone, 0, {}, {}},
      {"two repeats", {1, 2, 1, 2}, kNumber, kQVIndexCheckUnique, 360, {{0, 1, 0, 2}, {0, 1, 1, 3}}, {}},
      {"three of one", {7, 6, 7, 7}, kNumber, kQVIndexCheckUnique, 360, {{0, 1, 0, 2}, {0, 1, 2, 3}},
       {{0, 1, 0, 2}, {0, 1, 0, 3}}},
      {"text key", {1, 2, 3}, kGroup, kQVIndexCheckUnique, 360, {{0, 1, 0, 1}, {0, 1, 1, 2}},
       {{0, 1, 0, 1}, {0, 1, 0, 2}}},
  };
  for (const Case& c : cases) {
    for (const int32_t answer : {1, 0}) {
      SCOPED_TRACE(std::string(c.name) + (answer ? ", rows kept" : ", rows left out"));
      const uint32_t id = table(withNumbers(c.numbers));
      QVTTransaction* t = exclusive();
      QVTTableHandle* h = qvtOpenTable(t, id, 1);
      ASSERT_NE(h, nullptr);
      Reports reports;
      reports.answer = answer;
      const int32_t built = qvtCreateIndex(h, 3, 1, &c.key, 0, 0, 0, c.check, reinterpret_cast<QVTIdSet*>(&reports),
                                           record, nullptr);
      EXPECT_EQ(reports.seen, answer == 0 && !c.whenLeftOut.empty() ? c.whenLeftOut : c.reports);
      if (c.error == 0) {
        EXPECT_EQ(built, 1);
        EXPECT_TRUE(qvtTransactionOk(t));
        EXPECT_EQ(qvtCommitTransaction(t), 0u);
        EXPECT_EQ(walk(id, 3), byNumber(withNumbers(c.numbers)));
        continue;
      }
      EXPECT_EQ(built, 0);
      EXPECT_EQ(qvtErrorCode(t), int32_t(c.error));
      EXPECT_FALSE(qvtTransactionOk(t));
      EXPECT_EQ(qvtCommitTransaction(t), c.error);  // a doomed commit rolls back
      EXPECT_FALSE(hasIndex(id, 3));
      EXPECT_EQ(indexFileWord(id), -1);
    }
  }
}

// Without a report, an id set collects each clashing row and the row it
// equals.
TEST_F(IndexBuild, IdSetCollectsTheClashingRows) {
  const uint32_t id = table(withNumbers({1, 2, 3, 2, 1, 4}));
  QVTTransaction* t = exclusive();
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  ASSERT_NE(h, nullptr);
  QVTIdSet* ids = qvtIdSetNew();
  EXPECT_EQ(qvtCreateIndex(h, 3, 1, &kNumber, 0, 0, 0, kQVIndexCheckUnique, ids, nullptr, nullptr), 0);
  std::vector<int32_t> values;
  for (bool more = qvtIdSetFirst(ids); more; more = qvtIdSetNext(ids)) values.push_back(qvtIdSetCurrent(ids));
  EXPECT_EQ(values, (std::vector<int32_t>{0, 1, 3, 4}));
  qvtIdSetFree(ids);
  qvtRollbackTransaction(t);
  EXPECT_FALSE(hasIndex(id, 3));
}

// A set cancel flag stops the build with 477; nothing is left behind.
TEST_F(IndexBuild, CancelledBuildFailsWith477) {
  const uint32_t id = table(numbered(50));
  int32_t cancel = 1;
  QVTTransaction* t = db_.begin(3, QVTDisciplineLocking, &cancel);
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(qvtCreateIndex(h, 1, 1, &kNumber, 0, 0, 0, kQVIndexCheckNone, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(qvtErrorCode(t), int32_t(QVTErrorCancelled));
  EXPECT_FALSE(qvtTransactionOk(t));
  qvtRollbackTransaction(t);
  EXPECT_FALSE(hasIndex(id, 1));
  EXPECT_EQ(indexFileWord(id), -1);
}

// Key columns the table does not have, a repeated index id and a key of
// no column are refused with 442.
TEST_F(IndexBuild, IndexTheSetCannotTakeFailsWith442) {
  const uint32_t id = table(numbered(5));
  const uint32_t outside = 3;
  struct Case {
    const char* name;
    int32_t indexId;
    uint32_t count;
    const uint32_t* key;
  };
  const Case cases[] = {
      {"column outside the layout", 2, 1, &outside},
      {"no key column", 2, 0, &kNumber},
      {"id in use", 1, 1, &kName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QVTTransaction* t = exclusive();
    QVTTableHandle* h = qvtOpenTable(t, id, 1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qvtCreateIndex(h, 1, 1, &kNumber, 0, 0, 0, kQVIndexCheckNone, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(qvtCreateIndex(h, uint32_t(c.indexId), c.count, c.key, 0, 0, 0, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(qvtErrorCode(t), 442);
    EXPECT_FALSE(qvtTransactionOk(t));
    qvtRollbackTransaction(t);
    EXPECT_EQ(indexFileWord(id), -1);
  }
}

// Index creation and drop need the table to themselves: level 3 with a
// pessimistic discipline. Otherwise 384, except for dropping all, which
// only answers false.
TEST_F(IndexBuild, IndexChangesOutsideExclusiveUseFailWith384) {
  const uint32_t id = table(numbered(5));
  {
    QVTTransaction* t = exclusive();
    QVTTableHandle* h = qvtOpenTable(t, id, 1);
    ASSERT_EQ(qvtCreateIndex(h, 1, 1, &kNumber, 0, 0, 0, 0, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(qvtCommitTransaction(t), 0u);
  }
  struct Case {
    uint32_t isolation, discipline;
  };
  for (const Case c : {Case{2, QVTDisciplineLocking}, Case{3, QVTDisciplineOptimistic},
                       Case{3, QVTDisciplineNoRowLocks}, Case{1, QVTDisciplineExclusive}}) {
    SCOPED_TRACE("level " + std::to_string(c.isolation) + ", discipline " + std::to_string(c.discipline));
    using Operation = std::function<bool(QVTTableHandle*)>;
    const std::pair<Operation, int32_t> operations[] = {
        {[](QVTTableHandle* h) {
           return qvtCreateIndex(h, 2, 1, &kName, 0, 0, 0, 0, nullptr, nullptr, nullptr) != 0;
         },
         384},
        {[](QVTTableHandle* h) { return qvtDropIndex(h, 1); }, 384},
        {[](QVTTableHandle* h) { return qvtDropAllIndexes(h); }, 0},
    };
    for (const auto& [operation, error] : operations) {
      QVTTransaction* t = db_.begin(c.isolation, c.discipline);
      QVTTableHandle* h = qvtOpenTable(t, id, 1);
      ASSERT_NE(h, nullptr);
      EXPECT_FALSE(operation(h));
      EXPECT_EQ(qvtErrorCode(t), error);
      EXPECT_EQ(qvtTransactionOk(t), error == 0);
      qvtRollbackTransaction(t);
    }
  }
  EXPECT_TRUE(hasIndex(id, 1));
  EXPECT_FALSE(hasIndex(id, 2));
}

// Dropping one of two indexes keeps the set's file; dropping the last
// removes it at commit and records -1; a rolled-back drop leaves the index.
TEST_F(IndexBuild, DroppingTheLastIndexRemovesTheFileAndRecordsNone) {
  const std::vector<Sale> rows = numbered(30);
  const uint32_t id = table(rows);
  QVTTransaction* t = exclusive();
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  ASSERT_EQ(qvtCreateIndex(h, 1, 1, &kNumber, 0, 0, 0, 0, nullptr, nullptr, nullptr), 1);
  ASSERT_EQ(qvtCreateIndex(h, 2, 1, &kName, 0, 0, 0, 0, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  const int32_t file = indexFileWord(id);
  ASSERT_NE(file, -1);

  t = exclusive();
  h = qvtOpenTable(t, id, 1);
  EXPECT_FALSE(qvtDropIndex(h, 9));
  EXPECT_TRUE(qvtDropIndex(h, 1));
  EXPECT_EQ(qvtiFindIndex(h, 1), nullptr);
  EXPECT_NE(qvtiFindIndex(h, 2), nullptr);
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  EXPECT_EQ(indexFileWord(id), file);
  EXPECT_FALSE(hasIndex(id, 1));
  EXPECT_EQ(walk(id, 2).size(), rows.size());

  t = exclusive();
  h = qvtOpenTable(t, id, 1);
  EXPECT_TRUE(qvtDropIndex(h, 2));
  qvtRollbackTransaction(t);
  EXPECT_EQ(indexFileWord(id), file);
  EXPECT_EQ(walk(id, 2).size(), rows.size());

  t = exclusive();
  h = qvtOpenTable(t, id, 1);
  EXPECT_TRUE(qvtDropIndex(h, 2));
  EXPECT_EQ(h->incoreIndexes, nullptr);
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  EXPECT_EQ(indexFileWord(id), -1);
  EXPECT_EQ(IOOpenFile(db_.database->system, file), nullptr);
  reopen();
  EXPECT_FALSE(hasIndex(id, 2));
}

TEST_F(IndexBuild, DropAllIndexesLeavesNone) {
  const uint32_t id = table(numbered(10));
  QVTTransaction* t = exclusive();
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  for (uint32_t i = 1; i <= 3; ++i)
    ASSERT_EQ(qvtCreateIndex(h, i, 1, &kNumber, 0, 0, 0, 0, nullptr, nullptr, nullptr), 1);
  EXPECT_TRUE(qvtDropAllIndexes(h));
  EXPECT_EQ(h->incoreIndexes, nullptr);
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  EXPECT_EQ(indexFileWord(id), -1);
  EXPECT_FALSE(hasIndex(id, 1));
}

// The description fits whatever buffer the caller keeps: a 16-byte one
// gets the first four words and nothing is written past it; a longer one
// is zeroed beyond the eleven words. Given cache words replace the
// defaults, which are preload 0 and percentage 100.
TEST_F(IndexBuild, IndexInfoNeverPassesTheCallersBuffer) {
  const uint32_t id = table(numbered(10));
  QVTTransaction* t = exclusive();
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  ASSERT_EQ(qvtCreateIndex(h, 1, 1, &kNumber, 0, 0, 0, 0, nullptr, nullptr, nullptr), 1);
  QVIndexCacheInfo defaults{};
  ASSERT_TRUE(qvtIndexInfo(h, 1, &defaults, sizeof defaults));
  EXPECT_EQ(defaults.loadOnOpen, 0u);
  EXPECT_EQ(defaults.cachePercent, 100u);
  const uint32_t given[4] = {0, 900, 0, 40};
  ASSERT_EQ(qvtCreateIndex(h, 2, 1, &kName, 0, 0, 0, 0, nullptr, nullptr, given), 1);

  QVIndexCacheInfo full{};
  ASSERT_TRUE(qvtIndexInfo(h, 2, &full, sizeof full));
  EXPECT_EQ(full.cacheMaximum, 900u);
  EXPECT_EQ(full.cachePercent, 100u);
  EXPECT_EQ(full.cacheMinimum, 40u);
  EXPECT_EQ(full.pageSize, 512u);
  for (const size_t bytes : {size_t(0), size_t(4), size_t(16), sizeof(QVIndexCacheInfo), size_t(64)}) {
    SCOPED_TRACE(bytes);
    // Exactly the caller's size on the heap, so that a write past it is caught.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[bytes ? bytes : 1]);
    memset(buffer.get(), 0xAA, bytes);
    EXPECT_TRUE(qvtIndexInfo(h, 2, buffer.get(), bytes));
    const size_t filled = std::min(bytes, sizeof full);
    EXPECT_EQ(memcmp(buffer.get(), &full, filled), 0);
    for (size_t i = filled; i < bytes; ++i) EXPECT_EQ(buffer[i], 0) << i;
    memset(buffer.get(), 0xAA, bytes);
    EXPECT_FALSE(qvtIndexInfo(h, 5, buffer.get(), bytes));
    for (size_t i = 0; i < bytes; ++i) EXPECT_EQ(buffer[i], 0) << i;
  }
  const uint32_t later[4] = {0, 700, 0, 0};
  qvtSetIndexCacheParameters(h, 2, later);
  ASSERT_TRUE(qvtIndexInfo(h, 2, &full, sizeof full));
  EXPECT_EQ(full.cacheMaximum, 700u);
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
}

}  // namespace
