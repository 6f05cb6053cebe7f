// What the first WHERE stage offers an index list and what the list takes:
// ranges as one copy of a header, LIKE with a fixed prefix, IN, and what is
// never taken. Each query is also run with index lists on and off.
#include "IndexFixture.h"

namespace qvquerytest {
namespace {

// lt(id PK, g, c, n) with indexes on (g), (c) and (g, n): key columns 0 to 3.
class IndexOffers : public IndexRun {
 protected:
  IndexOffers() {
    ok("CREATE TABLE lt (id INT PRIMARY KEY, g INT, c VARCHAR(12), n NUMERIC(8,2)); COMMIT");
    ok("CREATE INDEX ltg ON lt (g); CREATE INDEX ltc ON lt (c); CREATE INDEX ltgn ON lt (g, n); COMMIT");
    ok("CREATE TABLE other (x INT); COMMIT");
    std::vector<Row> data;
    const char* words[] = {"ab", "abc", "abd", "b", "ba", "c", "ab%", "a_b"};
    for (int i = 1; i <= 120; i++)
      data.push_back({i, i % 11 == 0 ? V() : V(i % 17), i % 13 == 0 ? V() : V(words[i % 8]),
                      V((std::to_string(i % 7) + ".25").c_str())});
    load("LT", {{QVTypeInteger}, {QVTypeInteger}, {QVTypeVarchar}, {QVTypeNumeric, 2}}, data);
    load("OTHER", {{QVTypeInteger}}, {{3}, {5}, {V()}});
  }

  // The index list of lt in the query's interface, which lives until the
  // next statement (its compiled nodes go then).
  QVIndexList* listOf(const std::string& where) {
    done();
    query_ = open("SELECT id FROM lt WHERE " + where);
    EXPECT_NE(query_, nullptr) << where;
    QVTableInterface* m = tableMember(query_);
    return m ? m->indexList : nullptr;
  }
  void done() {
    qvtinfRelease(query_, 1);
    query_ = nullptr;
  }
  ~IndexOffers() override { done(); }
  QVTableInterface* query_ = nullptr;
};

TEST_F(IndexOffers, TwoBoundsMakeOneRangeCopy) {
  QVIndexList* list = listOf("g > 5 AND g < 9");
  ASSERT_NE(list, nullptr);
  const std::vector<QVIndexHeader*> g = headersOn(list, {1});
  ASSERT_EQ(g.size(), 2u) << "the base header and one range copy";
  EXPECT_EQ(g[0]->columns[0].code, QVKeyGreater) << "the base keeps the first bound";
  QVIndexHeader* range = g[1];
  EXPECT_EQ(range->columns[0].componentKind, QVIndexRangeKind);
  EXPECT_EQ(range->columns[0].code, QVKeyGreater) << "the lower bound stays in the column";
  EXPECT_EQ(range->upperCode, QVKeyLess) << "the upper bound goes to the header";
  EXPECT_NE(range->upperOperand, nullptr);
  EXPECT_EQ(range->hc, 1);
  // The two-column index gets its own range copy, its second column free.
  const std::vector<QVIndexHeader*> gn = headersOn(list, {1, 3});
  ASSERT_EQ(gn.size(), 2u);
  EXPECT_EQ(gn[1]->columns[0].componentKind, QVIndexRangeKind);
  EXPECT_EQ(gn[1]->columns[1].component, nullptr);
  // Prepared, one range is read as one range walk (of (g) and (g, n) the
  // one with more columns stays) and serves both bounds.
  ASSERT_EQ(qvtinfPrepareTableForFetch(query_), 1);
  EXPECT_EQ(range->hc, 0) << "the same prefix as (g, n)'s range";
  range = gn[1];
  qvqopt::Walk walk;
  ASSERT_TRUE(qvqopt::walkOf(range, &walk));
  EXPECT_EQ(walk.kind, qvqopt::WalkRange);
  EXPECT_EQ(walk.code, uint32_t(QVKeyGreater));
  EXPECT_EQ(walk.upperInclusive, 0);
  EXPECT_NE(qvaIndexOfObjectIdenticalTo(list->applied, range->columns[0].component), QVAAbsentIndex);
  EXPECT_EQ(qvaCount(tableMember(query_)->sinfo.where), 0) << "neither bound is evaluated row by row";
  EXPECT_EQ(step(query_).size(), 20u);
}

TEST_F(IndexOffers, AThirdBoundDoesNotHideASecond) {
  // g > 5 AND g < 9 AND g < 7: the range of the first two takes no third
  // bound (its AND node would hide g < 9 or g < 7); a second copy bounds
  // g by the first and third.
  QVIndexList* list = listOf("g > 5 AND g < 9 AND g < 7");
  ASSERT_NE(list, nullptr);
  const std::vector<QVIndexHeader*> g = headersOn(list, {1});
  ASSERT_EQ(g.size(), 3u);
  EXPECT_NE(g[1]->upperOperand, g[2]->upperOperand);
  done();
  // A header with a range on g holds its one upper bound: n's bounds
  // make a range in another copy, not in it.
  for (const char* where : {"g > 5 AND g < 9 AND g < 7", "g > 5 AND g < 7 AND g < 9", "g < 9 AND g >= 3 AND g > 5",
                            "g BETWEEN 3 AND 9 AND n BETWEEN 1 AND 5.5"})
    EXPECT_EQ(same(std::string("SELECT id FROM lt WHERE ") + where),
              sorted(rows(std::string("SELECT id FROM lt WHERE ") + where)));
}

struct LikeCase {
  const char* where;
  int32_t prefix;  // -1: not offered
};

TEST_F(IndexOffers, LikeIsOfferedWithItsFixedPrefixOnly) {
  const LikeCase cases[] = {
      {"c LIKE 'ab%'", 2},       {"c LIKE 'a_b'", 1},        {"c LIKE 'abc'", 3},
      {"c LIKE '%ab'", -1},      {"c LIKE ''", -1},          {"c LIKE '%'", -1},
      {"c NOT LIKE 'ab%'", -1},  {"c LIKE 'ab!%%' ESCAPE '!'", -1}, {"c LIKE '_b%'", -1},
  };
  for (const LikeCase& k : cases) {
    QVIndexList* list = listOf(k.where);
    ASSERT_NE(list, nullptr) << k.where;
    const std::vector<QVIndexHeader*> c = headersOn(list, {2});
    if (k.prefix < 0) {
      EXPECT_EQ(c.size(), 1u) << k.where << ": no copy";
      EXPECT_EQ(c[0]->columns[0].component, nullptr) << k.where;
    } else {
      ASSERT_EQ(c.size(), 2u) << k.where;
      EXPECT_EQ(c[1]->columns[0].code, QVKeyLike) << k.where;
      EXPECT_EQ(c[1]->columns[0].likePrefix, k.prefix) << k.where;
    }
    done();
    same(std::string("SELECT id, c FROM lt WHERE ") + k.where);
  }
}

TEST_F(IndexOffers, InOnAnIndexedColumnIsAnInHeaderElseTheProcessingLevels) {
  for (const char* in : {"g IN (SELECT x FROM other)", "g IN (VALUES (3), (5), (40))"}) {
    QVIndexList* list = listOf(in);
    ASSERT_NE(list, nullptr) << in;
    const std::vector<QVIndexHeader*> g = headersOn(list, {1});
    ASSERT_EQ(g.size(), 2u) << in << ": a copy of the shortest index starting with g";
    EXPECT_EQ(g[1]->inHeader, 1);
    EXPECT_EQ(g[1]->hc, 1);
    EXPECT_NE(g[1]->columns[0].inList, nullptr);
    EXPECT_EQ(headersOn(list, {1, 3}).size(), 1u) << in << ": only the shortest one";
    done();
  }
  // n has no index of its own: a query stays with the SELECT, a VALUES
  // list with n's table.
  for (const auto& [in, processing] : {std::pair{"n IN (SELECT x FROM other)", 1}, std::pair{"n IN (VALUES (1.25), (2))", 0}}) {
    QVIndexList* list = listOf(in);
    ASSERT_NE(list, nullptr) << in;
    for (int32_t i = 0; i < qvaCount(list->headers); i++) EXPECT_EQ(header(list, i)->inHeader, 0) << in;
    EXPECT_EQ(qvaCount(query_->sinfo.where), processing) << in;
    EXPECT_EQ(qvaCount(tableMember(query_)->sinfo.where), 1 - processing) << in;
    done();
  }
  // The values' rows, NULL matching none.
  EXPECT_EQ(same("SELECT id FROM lt WHERE g IN (SELECT x FROM other)").size(), 12u);
  EXPECT_EQ(same("SELECT id FROM lt WHERE g IN (VALUES (3), (5), (40))").size(), 12u);
}

TEST_F(IndexOffers, NotEqualIsNeverTaken) {
  // An index walk of <> keeps the rows whose key is NULL.
  QVIndexList* list = listOf("g <> 5");
  ASSERT_NE(list, nullptr);
  for (int32_t i = 0; i < qvaCount(list->headers); i++) EXPECT_EQ(header(list, i)->columns[0].component, nullptr);
  done();
  EXPECT_EQ(same("SELECT id FROM lt WHERE g <> 5").size(), 104u);
}

}  // namespace
}  // namespace qvquerytest
