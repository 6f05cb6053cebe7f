// Plan text: written while a query asked for it is prepared, read back with
// the property-list reader; the literals of each key type.
#include <cinttypes>

#include "IndexFixture.h"
#include "QVCPList.h"
#include "QVDateSupport.h"
#include "QVGenerateSQL.h"
#include "QVPlanText.h"

namespace qvquerytest {
namespace {

// pt(id PK, g, name VARCHAR) with g = id % 10, indexes on g and on name.
class PlanText : public IndexRun {
 protected:
  PlanText() {
    ok("CREATE TABLE pt (id INT PRIMARY KEY, g INT, name VARCHAR(20)); COMMIT");
    ok("CREATE INDEX ptg ON pt (g); CREATE INDEX ptname ON pt (name); COMMIT");
    std::vector<Row> data;
    // Row 7 holds a single quote, a double quote and a backslash, so one key exercises both the
    // SQL quoting and the property-list escaping. The other rows get n1, n2 and so on.
    for (int i = 1; i <= 100; i++) data.push_back({i, i % 10, i == 7 ? "o'\"k\\" : ("n" + std::to_string(i)).c_str()});
    load("PT", {{QVTypeInteger}, {QVTypeInteger}, {QVTypeVarchar}}, data);
  }
  ~PlanText() override {
    qvtinfRelease(query_, 1);
    // LiteralsAndMissingNames never calls plan(), so there may be no list to release.
    if (list_) qvcplRelease(list_);
  }

  // The plan of a query; its text after "$plan=" read back.
  const QVCPList* plan(const std::string& sql) {
    // The fixture owns both the query and the returned list. Each call releases the previous ones,
    // so a caller must finish with one plan before asking for the next.
    qvtinfRelease(query_, 1);
    query_ = open(sql);
    EXPECT_NE(query_, nullptr) << sql;
    if (!query_) return nullptr;
    // The flag has to be set before preparation, because the plan text is written while the query
    // is prepared.
    query_->plan = 1;
    EXPECT_EQ(qvtinfPrepareTableForFetch(query_), 1) << sql;
    // A copy is kept so that the tests can search the raw text and print it on failure. A null
    // text becomes an empty string.
    text_ = context->sqlText ? context->sqlText : "";
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(text_.rfind("$plan={ ", 0), 0u) << text_;
    EXPECT_GE(text_.size(), 3u);
    EXPECT_EQ(text_.substr(text_.size() - 3), "  }") << text_;
    if (list_) qvcplRelease(list_);
    list_ = qvcplParse(text_.c_str() + strlen("$plan="));
    return list_;
  }
  // Follows a path from the node: a step is a decimal index where the current node is an array and
  // a key elsewhere. GROUPS, 0, 0, TABLE_NAME thus reads the first table of the first group. A
  // missing node, or one that isn't a string, gives "<missing>".
  static std::string at(const QVCPList* node, std::initializer_list<const char*> path) {
    for (const char* step : path) {
      if (!node) break;
      node = qvcplIsArray(node) ? qvcplValueAtIndex(node, atoi(step)) : qvcplValueForKey(node, step);
    }
    return node && qvcplIsString(node) ? qvcplString(node) : "<missing>";
  }
  // An absent node counts as -1, so an expected 0 proves that the list was written and is empty.
  static int32_t count(const QVCPList* node) { return node ? qvcplCount(node) : -1; }

  QVTableInterface* query_ = nullptr;
  QVCPList* list_ = nullptr;
  std::string text_;
};

TEST_F(PlanText, OneTableWithoutIndexes) {
  numbers("three", 3);
  const QVCPList* p = plan("SELECT x FROM three");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(count(qvcplValueForKey(p, "SVI_LITERALS")), 0) << text_;
  EXPECT_EQ(count(qvcplValueForKey(p, "GROUPS")), 1);
  EXPECT_EQ(count(qvcplValueAtIndex(qvcplValueForKey(p, "GROUPS"), 0)), 1);
  EXPECT_EQ(at(p, {"GROUPS", "0", "0", "TABLE_NAME"}), "three");
  EXPECT_EQ(at(p, {"GROUPS", "0", "0", "SCHEMA_NAME"}), "_SYSTEM");
  EXPECT_EQ(at(p, {"GROUPS", "0", "0", "ROW_COUNT"}), "3");
  EXPECT_EQ(count(qvcplValueForKey(p, "SVI_JOINS")), 0);
  EXPECT_NE(text_.find("SVI_JOINS = ();  }"), std::string::npos) << text_;
}

TEST_F(PlanText, IndexEntriesWithTheirItems) {
  const QVCPList* p = plan("SELECT id FROM pt WHERE g = 3");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(count(qvcplValueForKey(p, "SVI_LITERALS")), 1) << text_;
  EXPECT_EQ(at(p, {"SVI_LITERALS", "0", "INDEX_NAME"}), "ptg");
  EXPECT_EQ(at(p, {"SVI_LITERALS", "0", "TABLE_NAME"}), "pt");
  EXPECT_EQ(at(p, {"SVI_LITERALS", "0", "SELECT_INFO", "0"}), "g = 3");
  // With g = id % 10, the ids 3, 13, up to 93 match, which makes ten rows.
  EXPECT_EQ(at(p, {"SVI_LITERALS", "0", "ROW_COUNT"}), "10");
  // The time varies from run to run, so only its presence is checked.
  EXPECT_NE(at(p, {"SVI_LITERALS", "0", "TIME"}), "<missing>");

  // A character key in single quotes, its quote doubled, the item escaped.
  p = plan("SELECT id FROM pt WHERE name = 'o''\"k\\'");
  ASSERT_EQ(count(qvcplValueForKey(p, "SVI_LITERALS")), 1) << text_;
  // The reader has already removed the property-list escapes, so what remains is the SQL literal
  // with its quote still doubled.
  EXPECT_EQ(at(p, {"SVI_LITERALS", "0", "SELECT_INFO", "0"}), "name = 'o''\"k\\'") << text_;
  EXPECT_EQ(at(p, {"SVI_LITERALS", "0", "ROW_COUNT"}), "1");

  p = plan("SELECT id FROM pt WHERE g BETWEEN 2 AND 3");
  EXPECT_EQ(at(p, {"SVI_LITERALS", "0", "SELECT_INFO", "0"}), "g BETWEEN 2 AND 3") << text_;
  p = plan("SELECT id FROM pt WHERE g IN (1, 2)");
  // BETWEEN shows both bounds, but an IN list is shortened to dots.
  EXPECT_EQ(at(p, {"SVI_LITERALS", "0", "SELECT_INFO", "0"}), "g IN (...)") << text_;
}

TEST_F(PlanText, AJoinNamesItsGroupsAndIndex) {
  numbers("three", 3);
  const QVCPList* p = plan("SELECT three.x, pt.id FROM three, pt WHERE three.x = pt.g");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(count(qvcplValueForKey(p, "GROUPS")), 2) << text_;
  ASSERT_GE(count(qvcplValueForKey(p, "SVI_JOINS")), 1) << text_;
  // Only pt has an index on its join column, so the join entry names ptg and the column g.
  EXPECT_EQ(at(p, {"SVI_JOINS", "0", "INDEX_NAME"}), "ptg");
  EXPECT_EQ(at(p, {"SVI_JOINS", "0", "JOIN_COLUMNS", "0"}), "g");
}

// Literals of each kind; two entries whose index has no catalogue row,
// the second after "}, {".
TEST_F(PlanText, LiteralsAndMissingNames) {
  QVDecimal date{};
  // January's 31 days and 28 more lead from January 1 to February 29.
  const int64_t days = qvcdsConvertYearToDays(2024) + 31 + 28;  // February 29
  const int64_t seconds = days * 86400;
  // The date is passed as a decimal count of seconds, built from the signed high and unsigned low
  // 32-bit halves.
  qvdecFromLongLong(&date, int32_t(seconds >> 32), uint32_t(seconds & 0xFFFFFFFF));
  QVDecimal number{};
  qvdecConvertFromString(&number, "-12.50", nullptr);
  const int32_t integer = -7;
  const int16_t small = 300;
  // TINYINT is signed, so the byte 255 is written as -1.
  const uint8_t truth = 1, tiny = 255;
  const int64_t longint = INT64_C(5000000000);
  struct Case {
    int32_t code;
    const void* data;
    size_t length;
    const char* text;
  };
  // Integers are passed as native variables, unlike the big-endian bytes that put() stores. A null
  // pointer gives NULL, and a BLOB only a placeholder.
  const Case cases[] = {
      {QVTypeInteger, &integer, 4, "-7"},       {QVTypeSmallint, &small, 2, "300"},
      {QVTypeTinyint, &tiny, 1, "-1"},          {QVTypeLongint, &longint, 8, "5000000000"},
      {QVTypeBoolean, &truth, 1, "TRUE"},       {QVTypeNumeric, &number, 1, "-12.5"},
      {QVTypeVarchar, "it's", 4, "'it''s'"},    {QVTypeDate, &date, 1, "DATE '2024-02-29'"},
      {QVTypeInteger, nullptr, 0, "NULL"},      {QVTypeBlob, &integer, 4, "<value>"},
  };
  for (const Case& c : cases) {
    // Without the reset, the text compared below would still hold the preceding literal.
    qvgsqlReset(context);
    qvtinfPlanLiteral(context, c.code, c.data, c.length);
    EXPECT_EQ(std::string(context->sqlText, context->sqlTextLength), c.text) << c.code;
  }

  QVPlanText* p = qvtinfPlanBegin(context);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(qvtinfPlanBegin(context), nullptr);  // one plan at a time
  IndexColumn column{};
  qvexecClearValue(&column.value);
  qvexecSetTypeCode(&column.value, QVTypeInteger);
  // A null key value is written as the word NULL, giving "_NA = NULL" once the column name is
  // missing too.
  column.value.isNull = 1;
  column.code = QVKeyEqual;
  QVIndexHeader header{};
  header.indexId = 0x7FFFFFF0;
  header.cc = header.hc = 1;
  header.columns = &column;
  qvtinfPlanIndexEntry(p, &header, qvqopt::WalkEqualOrBound, nullptr, 0);
  qvtinfPlanIndexEntry(p, &header, qvqopt::WalkEqualOrBound, nullptr, 0);
  qvtinfPlanFinish(p);
  const std::string text(context->sqlText);
  QVCPList* read = qvcplParse(text.c_str() + strlen("$plan="));
  EXPECT_EQ(at(read, {"SVI_LITERALS", "0", "INDEX_NAME"}), "_NA") << text;
  EXPECT_EQ(at(read, {"SVI_LITERALS", "1", "TABLE_NAME"}), "_NA");
  EXPECT_EQ(at(read, {"SVI_LITERALS", "0", "SELECT_INFO", "0"}), "_NA = NULL");
  EXPECT_NE(text.find("}, { INDEX_NAME"), std::string::npos) << text;
  // This list isn't the fixture's list_, so the test releases it itself. The checks after the
  // parse are EXPECTs, so a failed one still reaches this line.
  qvcplRelease(read);
}

}  // namespace
}  // namespace qvquerytest
