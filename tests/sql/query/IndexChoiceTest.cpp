// Index choice: which candidates the trim keeps, drops or gives back, the
// 0.55 rule and a reduced row count, unique lookups, and the estimate of a
// SATISFIES search text that cannot be searched.
#include "IL2Atom.h"
#include "IndexFixture.h"
#include "QVTRowSet.h"

namespace qvquerytest {
namespace {

// Builds small tables whose value frequencies are known, opens a query on them and checks which
// index headers survive qvqoptTrimIndexes. A table is made first, then member() opens the query
// and hands out its untrimmed index list, and trimmed() adds the trim. The tests then read each
// header's skip (0 kept, 1 dropped) and the number of conditions left in sinfo.where. One query is
// open at a time in query_, so lists and headers taken from it are finished with once done() or
// another member() call releases it.
class IndexChoice : public IndexRun {
 protected:
  ~IndexChoice() override { done(); }

  // The table s(id PK, g, h, n) with rows (i, g(i), i % 5, i % 3) and the
  // indexes given.
  // (Indexes name the table s: another name takes their ON s too.)
  void table(int count, int (*g)(int), const std::vector<std::string>& indexes) {
    ok("CREATE TABLE " + name_ + " (id INT PRIMARY KEY, g INT, h INT, n INT); COMMIT");
    for (std::string index : indexes) {
      // Both searched texts are 7 characters long and must occur in the statement, since replace()
      // throws when find() fails. With name_ "s1", "CREATE INDEX sg ON s (g)" becomes "CREATE
      // INDEX s1xg ON s1 (g)".
      index.replace(index.find(" ON s ("), 7, " ON " + name_ + " (");
      index.replace(index.find("INDEX s"), 7, "INDEX " + name_ + "x");
      ok(index + "; COMMIT");
    }
    std::vector<Row> data;
    for (int i = 1; i <= count; i++) data.push_back({i, g(i), i % 5, i % 3});
    std::string upper = name_;
    for (char& c : upper) c = char(toupper(c));
    load(upper.c_str(), {{QVTypeInteger}, {QVTypeInteger}, {QVTypeInteger}, {QVTypeInteger}}, data);
  }
  std::string name_ = "s";

  // The query's interface (set up, not prepared) and s's member.
  QVTableInterface* member(const std::string& sql) {
    done();
    query_ = open(sql);
    EXPECT_NE(query_, nullptr) << sql;
    return tableMember(query_);
  }
  QVIndexList* trimmed(const std::string& sql) {
    QVTableInterface* m = member(sql);
    if (!m || !m->indexList) return nullptr;
    qvqoptTrimIndexes(m->indexList, 1);
    return m->indexList;
  }
  void done() {
    qvtinfRelease(query_, 1);
    // Cleared because done() runs again from member() and the destructor, which must not release
    // the same query twice.
    query_ = nullptr;
  }
  QVTableInterface* query_ = nullptr;
};

// Spreads 0 to 9 evenly: of 100 rows, each value of g has 10.
int tenths(int i) { return i % 10; }

TEST_F(IndexChoice, AnIndexServesOnlyALeadingPartOfItsKey) {
  table(100, tenths, {"CREATE INDEX sgh ON s (g, h)", "CREATE INDEX sh ON s (h)"});
  // (g, h) with h alone: nothing leads.
  QVIndexList* list = trimmed("SELECT id FROM s WHERE h = 3 AND n = 1");
  ASSERT_NE(list, nullptr);
  // Key columns are counted from 0: id 0, g 1, h 2, n 3. So {1, 2} is the index on (g, h), which
  // has no condition on its first column here.
  EXPECT_EQ(headersOn(list, {1, 2})[0]->skip, 1);
  EXPECT_EQ(headersOn(list, {2})[0]->skip, 0);
  // (g, h) led by a join comparison alone is not a candidate of the
  // table's own list.
  ok("CREATE TABLE o (x INT); COMMIT");
  load("O", {{QVTypeInteger}}, {{1}, {2}});
  list = trimmed("SELECT s.id FROM s, o WHERE s.g = o.x AND s.n = 1");
  ASSERT_NE(list, nullptr);
  for (QVIndexHeader* h : headersOn(list, {1, 2})) EXPECT_EQ(h->skip, 1) << "claj=" << h->claj;
  done();
  // n = 1 means i % 3 == 1. Among g = 1 that leaves ids 1, 31, 61 and 91, among g = 2 ids 22, 52
  // and 82: seven rows.
  EXPECT_EQ(same("SELECT s.id FROM s, o WHERE s.g = o.x AND s.n = 1").size(), 7u);
}

TEST(IndexChoiceRule, TheQuotientIsSinglePrecisionAndAReducedCountIsABound) {
  struct Case {
    uint32_t estimate;
    int32_t rowCount;
    bool reduced;
    bool kept;
  };
  // Against a full count the quotient must be below 0.55f. In single precision 550 / 1000 rounds
  // to 0.55f itself and is dropped; a double quotient would lie just below and be kept. Against a
  // reduced count the estimate may equal the count, so 10 of 10 and 0 of 0 are kept.
  const Case cases[] = {
      {549, 1000, false, true},  {550, 1000, false, false},  // 0.55f lies above 0.55
      {0, 1000, false, true},    {0, 0, false, false},        // an empty table reads through nothing
      {10, 10, true, true},      {11, 10, true, false},       {0, 0, true, true},
      {QVIndexEstimateUnusable, 1000000, false, false},       {QVIndexEstimateUnusable, 1000000, true, false},
  };
  for (const Case& k : cases)
    EXPECT_EQ(qvqopt::keepsCandidate(k.estimate, k.rowCount, k.reduced), k.kept)
        << k.estimate << " of " << k.rowCount << (k.reduced ? " reduced" : "");
}

TEST_F(IndexChoice, ACandidateThatNarrowsLittleIsDroppedAndItsConditionEvaluated) {
  // g = 1 holds for 100 of 1000 rows (0.1, kept) and g = 2 for 900 (0.9, dropped).
  table(1000, [](int i) { return i <= 100 ? 1 : 2; }, {"CREATE INDEX sg ON s (g)"});
  for (const auto& [g, kept] : {std::pair{1, true}, std::pair{2, false}}) {
    QVIndexList* list = trimmed("SELECT id FROM s WHERE g = " + std::to_string(g));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(headersOn(list, {1})[0]->skip, kept ? 0 : 1) << g;
    // A kept index takes over the condition, so none remains; a dropped one gives it back to be
    // evaluated row by row.
    EXPECT_EQ(qvaCount(tableMember(query_)->sinfo.where), kept ? 0 : 1) << g;
  }
}

TEST_F(IndexChoice, AReducedRowCountBoundsTheEstimate) {
  table(200, [](int i) { return i <= 10 ? 1 : 3; }, {"CREATE INDEX sg ON s (g)"});
  // Ten rows have g = 1, which fits within 40 remaining rows but not within 2.
  for (const auto& [restricted, kept] : {std::pair{40, true}, std::pair{2, false}}) {
    QVTableInterface* m = member("SELECT id FROM s WHERE g = 1");
    ASSERT_NE(m, nullptr);
    // Rows left by an earlier restriction.
    m->restrictedRows = qvtrsNew(m->table);
    for (int i = 100; i < 100 + restricted; i++) {
      QVTRow* row = qvtFetchRow(m->table, uint32_t(i));
      ASSERT_NE(row, nullptr);
      qvtrsAddRow(m->restrictedRows, row);
      qvtReleaseRow(row);
    }
    qvqoptTrimIndexes(m->indexList, 1);
    QVIndexHeader* h = headersOn(m->indexList, {1})[0];
    EXPECT_EQ(h->skip, kept ? 0 : 1) << "estimate " << h->estimate << " of a reduced count of " << restricted;
  }
}

TEST_F(IndexChoice, AUniqueLookupDropsEveryOtherCandidate) {
  table(100, tenths, {"CREATE INDEX sg ON s (g)", "CREATE INDEX sh ON s (h)"});
  // Alone, g = 3 (10 of 100 rows) and h = 3 (20 of 100) would both pass the 0.55 rule, so it is
  // the unique lookup on id that drops them. Row 13 meets all three conditions.
  QVIndexList* list = trimmed("SELECT id FROM s WHERE g = 3 AND id = 13 AND h = 3");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(headersOn(list, {0})[0]->skip, 0);
  EXPECT_EQ(headersOn(list, {0})[0]->estimate, 1u);
  EXPECT_EQ(headersOn(list, {1})[0]->skip, 1);
  EXPECT_EQ(headersOn(list, {2})[0]->skip, 1);
  EXPECT_EQ(qvaCount(tableMember(query_)->sinfo.where), 2) << "g = 3 and h = 3 row by row";
  done();
  EXPECT_EQ(same("SELECT id FROM s WHERE g = 3 AND id = 13 AND h = 3"), std::vector<std::string>{"13"});
}

// The index texts name table s; table() rewrites them for the table of each case.
struct PrefixCase {
  const char* what;
  std::vector<std::string> indexes;
  const char* where;
  std::vector<int32_t> droppedColumns;  // the key columns of the dropped index
  std::vector<int32_t> keptColumns;
};

TEST_F(IndexChoice, OfTwoIndexesServingOnePrefixOneIsDropped) {
  // Both cases select the same 30 of 300 rows, because i % 10 == 3 implies i % 5 == 3. The choice
  // therefore rests on the columns, not on a smaller result.
  const PrefixCase cases[] = {
      {"equal hit counts: the one with fewer columns", {"CREATE INDEX sg ON s (g)", "CREATE INDEX sgh ON s (g, h)"},
       "g = 3", {1}, {1, 2}},
      {"different hit counts: the one with fewer hits", {"CREATE INDEX sg ON s (g)", "CREATE INDEX sgh ON s (g, h)"},
       "g = 3 AND h = 3", {1}, {1, 2}},
  };
  int n = 0;
  for (const PrefixCase& k : cases) {
    done();
    // Each case gets its own table, s1 and then s2, as the earlier one is not dropped.
    name_ = "s" + std::to_string(++n);
    table(300, tenths, k.indexes);
    QVIndexList* list = trimmed("SELECT id FROM " + name_ + " WHERE " + k.where);
    ASSERT_NE(list, nullptr) << k.what;
    EXPECT_EQ(headersOn(list, k.droppedColumns)[0]->skip, 1) << k.what;
    EXPECT_EQ(headersOn(list, k.keptColumns)[0]->skip, 0) << k.what;
    // Unlike a drop by the 0.55 rule, nothing goes back to the WHERE here, since the surviving
    // index still applies the dropped one's condition.
    EXPECT_EQ(qvaCount(tableMember(query_)->sinfo.where), 0) << k.what << ": the kept index serves the prefix";
    done();
    same("SELECT id FROM " + name_ + " WHERE " + k.where);
  }
}

TEST_F(IndexChoice, OfTwoEqualCandidatesTheLaterIsDropped) {
  table(300, tenths, {"CREATE INDEX sgh ON s (g, h)", "CREATE INDEX sgn ON s (g, n)"});
  QVIndexList* list = trimmed("SELECT id FROM s WHERE g = 3");
  ASSERT_NE(list, nullptr);
  // Sorted: PK skipped behind; the two equal ones in reverse order.
  QVIndexHeader* first = header(list, 0);
  QVIndexHeader* second = header(list, 1);
  // Makes sure the two front headers are the tied pair before their skip values are compared. The
  // test goes by position and does not tell which index is which.
  ASSERT_EQ(first->cc, 2);
  ASSERT_EQ(second->cc, 2);
  EXPECT_EQ(first->skip, 0);
  EXPECT_EQ(second->skip, 1);
}

TEST_F(IndexChoice, AnInHeaderServingTheSamePrefixIsDropped) {
  table(300, tenths, {"CREATE INDEX sg ON s (g)"});
  QVIndexList* list = trimmed("SELECT id FROM s WHERE g IN (VALUES (3), (4)) AND g >= 9");
  ASSERT_NE(list, nullptr);
  const std::vector<QVIndexHeader*> g = headersOn(list, {1});
  ASSERT_EQ(g.size(), 2u);
  // The two headers on g may come in either order, so inHeader tells them apart.
  const QVIndexHeader* in = g[0]->inHeader ? g[0] : g[1];
  const QVIndexHeader* bound = g[0]->inHeader ? g[1] : g[0];
  EXPECT_EQ(in->skip, 1);
  EXPECT_EQ(bound->skip, 0);
  // The bound g >= 9 does not cover the IN, so dropping the IN header must return its condition.
  EXPECT_EQ(qvaCount(tableMember(query_)->sinfo.where), 1) << "the IN row by row";
}

// A fake full-text engine: a search text "?" cannot be searched; any other
// one hits 7 rows.
void* findHits(QVExecuteContext*, QVTableInterface*, IL2Atom*, const QVExpr* text, const QVExpr*) {
  // Static, so that its address stays a valid non-null handle after the return; estimateHits
  // ignores it.
  static int hits = 0;
  return text->length == 1 && text->chars[0] == '?' ? nullptr : &hits;
}
uint32_t estimateHits(void*) { return 7; }

TEST_F(IndexChoice, ASatisfiesTextThatCannotBeSearchedEstimatesTheMaximum) {
  table(100, tenths, {"CREATE INDEX sg ON s (g)"});
  static const QVFullTextServices kFullText{findHits, estimateHits, nullptr, nullptr};
  qvqoptSetFullTextServices(&kFullText);
  for (const auto& [search, estimate] : {std::pair{"?", QVIndexEstimateUnusable}, std::pair{"word", 7u}}) {
    QVTableInterface* m = member("SELECT id FROM s WHERE g = 1");
    ASSERT_NE(m, nullptr);
    IL2Atom* satisfies = il2MakeN(context, IL2KindSatisfies, 7);
    IL2Atom* type = il2Slot(il2ListItem(m->pickList, 0), IL2ColumnSlotType);
    IL2Atom* textType = il2Make5(context, IL2KindType, QVTypeVarchar, 20, 0, 0, 0);
    (void)type;
    il2SetSlot(satisfies, IL2SatisfiesSlotQueryText,
               il2Make2(context, IL2KindCharacterLiteral, textType, il2MakeStringFromText(context, search)));
    ASSERT_EQ(_receiveSatisfiesComponent(m->indexList, satisfies), 1);
    // The new header is last only until the trim sorts the list, so its pointer is taken before.
    QVIndexHeader* h = header(m->indexList, qvaCount(m->indexList->headers) - 1);
    qvqoptTrimIndexes(m->indexList, 1);
    EXPECT_EQ(h->estimate, estimate) << search;
  }
  // The services are set globally, so the fake is removed before other tests run.
  qvqoptSetFullTextServices(nullptr);
}

}  // namespace
}  // namespace qvquerytest
