// CREATE DOMAIN, DROP DOMAIN and ALTER DOMAIN SET / DROP DEFAULT: the rows
// they write, what a dropped domain leaves its columns, and a domain at
// work in a table.
#include <gtest/gtest.h>

#include "DataChangeFixture.h"
#include "QVCatalogueTypes.h"
#include "QVDataTypes.h"
#include "QVDomains.h"
#include "QVParseSupport.h"
#include "QVParseExpressions.h"

namespace qvdatachangetest {
namespace {

// The helpers call transaction() before they read the catalogue directly. Names are passed in
// upper case, as the catalogue stores them: the domain written as d is found as D.
class DomainsTest : public DataChangeTest {
 protected:
  // The caller releases the row; null means there is no such domain.
  QVTRow* domainRow(const char* name) {
    transaction();
    return qvcatRowByKeyAndName(context, qvcatTableId(context, QVBT_DOMAINS), schema_, name);
  }
  // Column 0 of these rows is the key. A missing row gives QVCAT_NONE, which the DROP tests rely
  // on.
  int32_t key(int32_t slot, const char* name) {
    transaction();
    QVTRow* r = qvcatRowByKeyAndName(context, qvcatTableId(context, slot), schema_, name);
    const int32_t k = qvcatIntColumn(r, 0);
    if (r) qvtReleaseRow(r);
    return k;
  }
  // The USAGE row of the domain: its grantable column.
  std::string usage(int32_t domain) {
    // Column 6 names the kind of object a privilege is for, so rows of other kinds with the same
    // key are passed over.
    std::vector<QVTRow*> found = rows(QVBT_USAGE_PRIVILEGES, domain, 0);
    std::vector<std::string> grantable;
    for (QVTRow* r : found)
      if (text(r, 6) == "DOMAIN") grantable.push_back(text(r, 7));
    release(found);
    // Any count but one comes back as text, such as "rows: 0" after a drop, so a failed comparison
    // shows what was found.
    return grantable.size() == 1 ? grantable[0] : "rows: " + std::to_string(grantable.size());
  }
  QVTRow* columnRow(const char* table, const char* column) {
    transaction();
    return qvcatRowByKeyAndName(context, qvcatTableId(context, QVBT_COLUMNS), tableKey(table), column);
  }
  bool columnHasDefault(const char* table, const char* column) {
    QVTRow* r = columnRow(table, column);
    uint32_t length = 0;
    // Column 5 holds the column's own default, null when it has none. A missing column also gives
    // false.
    const bool has = r && qvtGetColumnValue(r, 5, &length) != nullptr;
    if (r) qvtReleaseRow(r);
    return has;
  }
};

TEST_F(DomainsTest, CreateWritesTheRowDescriptorDefaultConstraintAndUsage) {
  ok("CREATE COLLATION c FOR SQL_TEXT FROM c0");
  ok("CREATE DOMAIN d AS CHAR(10) DEFAULT 'x' CHECK (VALUE <> '') COLLATE c");
  QVTRow* d = domainRow("D");
  ASSERT_NE(d, nullptr);
  const int32_t domain = qvcatIntColumn(d, 0);
  EXPECT_EQ(qvcatIntColumn(d, 7), key(QVBT_COLLATIONS, "C"));
  uint32_t length = 0;
  // The default is stored twice: in column 4 in its stored form, checked for presence alone, and
  // in column 8 as SQL text.
  EXPECT_NE(qvtGetColumnValue(d, 4, &length), nullptr);
  EXPECT_GT(length, 0u);
  EXPECT_EQ(text(d, 8), "'x'");
  EXPECT_EQ(text(d, 5), "YES");
  // Column 6 of the domain row is the key of its type descriptor.
  QVTRow* descriptor = qvcatDataTypeDescriptorRow(context, qvcatIntColumn(d, 6), 0);
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(qvcatIntColumn(descriptor, QVDESC_OBJECT), QVCAT_NONE) << "found through the domain row alone";
  EXPECT_EQ(qvcatIntColumn(descriptor, QVDESC_CODE), QVTypeCharacter);
  qvtReleaseRow(descriptor);
  qvtReleaseRow(d);
  EXPECT_EQ(count(QVBT_DOMAIN_CONSTRAINTS, domain, 1), 1u);
  // The creator holds USAGE on the collation's character set only without
  // grant option, so his USAGE on the domain is not grantable either...
  EXPECT_EQ(usage(domain), "NO");
  // ... while a domain that names nothing of others' is.
  ok("CREATE DOMAIN n AS INTEGER CHECK (VALUE > 0)");
  EXPECT_EQ(usage(key(QVBT_DOMAINS, "N")), "YES");
  EXPECT_EQ(run("CREATE DOMAIN n AS INTEGER"), (Numbers{QVERR_DOMAIN_EXISTS}));
}

// A user may use a domain as a column type: the default fills a column
// left out, and a value the CHECK refuses is refused.
TEST_F(DomainsTest, AColumnOfADomainTakesItsDefaultAndCheck) {
  ok("CREATE DOMAIN d AS CHAR(10) DEFAULT 'x' CHECK (VALUE <> '')");
  ok("CREATE TABLE t (a d, b INTEGER)");
  ok("INSERT INTO t (b) VALUES (1)");
  // Committed so that the ROLLBACK after the refused row does not take the first row with it.
  ok("COMMIT");
  EXPECT_FALSE(run("INSERT INTO t (a, b) VALUES ('', 2)").empty());
  ok("ROLLBACK");
  EXPECT_EQ(rowsOf("SELECT a, b FROM t"), (Rows{"x|1"}));
}

TEST_F(DomainsTest, DropHandsTheDomainDownToItsColumns) {
  ok("CREATE COLLATION c FOR SQL_TEXT FROM c0");
  ok("CREATE DOMAIN d AS CHAR(10) DEFAULT 'x' CHECK (VALUE <> '') COLLATE c");
  // Two columns of the domain, one with a default of its own and one without, because DROP treats
  // them differently.
  ok("CREATE TABLE t (own d DEFAULT 'mine', plain d, n INTEGER)");
  // A column whose descriptor has no collation of its own.
  QVTRow* plain = columnRow("T", "PLAIN");
  ASSERT_NE(plain, nullptr);
  const int32_t plainKey = qvcatIntColumn(plain, 0);
  qvtReleaseRow(plain);
  QVTRow* descriptor =
      qvcatRowByTwoIntKeys(context, qvcatTableId(context, QVBT_DATA_TYPE_DESCRIPTOR), tableKey("T"), plainKey, 0);
  ASSERT_NE(descriptor, nullptr);
  // Write access comes first, then the change between begin and end of the update; the chain stops
  // at the first step that fails. With the collation nulled, the drop has to fill in the domain's.
  ASSERT_TRUE(qvtGetWriteAccess(qvtRowTable(descriptor)) && qvtBeginRowUpdate(descriptor) &&
              qvtSetColumnValue(descriptor, QVDESC_COLLATION, nullptr, 0) && qvtEndRowUpdate(descriptor));
  qvtReleaseRow(descriptor);
  ok("COMMIT");
  // The key and the number of checks are taken before the drop, since the domain can no longer be
  // found by name afterwards.
  const int32_t domain = key(QVBT_DOMAINS, "D");
  const size_t checksBefore = count(QVBT_TABLE_CONSTRAINTS, tableKey("T"), 1);
  ok("DROP DOMAIN d CASCADE");
  EXPECT_EQ(key(QVBT_DOMAINS, "D"), QVCAT_NONE);
  EXPECT_EQ(count(QVBT_DOMAIN_CONSTRAINTS, domain, 1), 0u);
  EXPECT_EQ(usage(domain), "rows: 0");
  QVTRow* own = columnRow("T", "OWN");
  EXPECT_EQ(text(own, 8), "'mine'") << "the column keeps its own default";
  // Column 4 links a column to its domain; the link must be gone once the domain is.
  EXPECT_EQ(qvcatIntColumn(own, 4), QVCAT_NONE);
  qvtReleaseRow(own);
  EXPECT_TRUE(columnHasDefault("T", "PLAIN")) << "the domain's default";
  descriptor =
      qvcatRowByTwoIntKeys(context, qvcatTableId(context, QVBT_DATA_TYPE_DESCRIPTOR), tableKey("T"), plainKey, 0);
  EXPECT_EQ(qvcatIntColumn(descriptor, QVDESC_COLLATION), key(QVBT_COLLATIONS, "C"));
  qvtReleaseRow(descriptor);
  // One CHECK per column of the domain, over the column.
  EXPECT_EQ(count(QVBT_TABLE_CONSTRAINTS, tableKey("T"), 1), checksBefore + 2);
  ok("INSERT INTO t (own, plain, n) VALUES ('a', 'b', 1)");
  // The two columns are tried separately, an empty string in one and a valid value in the other,
  // so that each handed-down CHECK is seen to work by itself.
  EXPECT_FALSE(run("INSERT INTO t (own, plain, n) VALUES ('a', '', 2)").empty());
  ok("ROLLBACK");
  EXPECT_FALSE(run("INSERT INTO t (own, plain, n) VALUES ('', 'b', 3)").empty());
  ok("ROLLBACK");
  ok("INSERT INTO t (n) VALUES (4)");
  // A row that names neither column shows both defaults in use: the column's own 'mine' and the
  // 'x' taken over from the domain.
  EXPECT_EQ(rowsOf("SELECT own, plain FROM t WHERE n = 4"), (Rows{"mine|x"}));
}

// A domain whose descriptor row is gone (a damaged catalogue) can still
// be dropped; its columns then keep only what is their own.
TEST_F(DomainsTest, DropWithoutDescriptorStillDrops) {
  ok("CREATE DOMAIN d AS INTEGER DEFAULT 5 CHECK (VALUE > 0)");
  ok("CREATE TABLE t (a d, n INTEGER)");
  QVTRow* d = domainRow("D");
  ASSERT_NE(d, nullptr);
  QVTRow* descriptor = qvcatDataTypeDescriptorRow(context, qvcatIntColumn(d, 6), 1);
  qvtReleaseRow(d);
  ASSERT_NE(descriptor, nullptr);
  // Deletes the descriptor behind the domain's back, leaving a domain row whose column 6 leads
  // nowhere.
  ASSERT_TRUE(qvtGetWriteAccess(qvtRowTable(descriptor)) && qvtMarkRowDeleted(descriptor));
  qvtReleaseRow(descriptor);
  ok("DROP DOMAIN d CASCADE");
  EXPECT_EQ(key(QVBT_DOMAINS, "D"), QVCAT_NONE);
  // Without the descriptor the default is not handed down, unlike in the drop of an intact domain.
  EXPECT_FALSE(columnHasDefault("T", "A"));
  EXPECT_FALSE(run("INSERT INTO t (a, n) VALUES (0, 1)").empty()) << "the CHECK went to the table all the same";
}

TEST_F(DomainsTest, DefaultsSetAndDropped) {
  ok("CREATE DOMAIN d AS INTEGER DEFAULT 5");
  ok("CREATE TABLE t (a d, b d DEFAULT 7, n INTEGER)");
  ok("ALTER DOMAIN d SET DEFAULT 6");
  QVTRow* d = domainRow("D");
  EXPECT_EQ(text(d, 8), "6");
  qvtReleaseRow(d);
  ok("INSERT INTO t (n) VALUES (1)");
  // The insert used 6, but from the domain: SET DEFAULT copies nothing into the columns.
  EXPECT_FALSE(columnHasDefault("T", "A"));
  ok("ALTER DOMAIN d DROP DEFAULT");
  d = domainRow("D");
  uint32_t length = 0;
  EXPECT_EQ(qvtGetColumnValue(d, 4, &length), nullptr);
  qvtReleaseRow(d);
  EXPECT_TRUE(columnHasDefault("T", "A")) << "the old default passes to the column";
  ok("INSERT INTO t (n) VALUES (2)");
  // Both rows read alike although a's 6 came from the domain the first time and from the column
  // the second. Column b keeps its own 7 throughout.
  EXPECT_EQ(rowsOf("SELECT a, b, n FROM t"), (Rows{"6|7|1", "6|7|2"}));
}

// The result runs against the name: 0 stands for a condition made of nothing but VALUE IS NOT NULL
// terms, 1 for anything else. A null condition gives 1, and so does a flag of 7 with VALUE IS NOT
// NULL.
TEST_F(DomainsTest, NotNullOnlyConditions) {
  const struct {
    const char* condition;  // null: none
    int flag;
    int expected;
  } cases[] = {
      {nullptr, 0, 1},
      {"VALUE IS NOT NULL", 0, 0},
      {"VALUE IS NOT NULL", 7, 1},
      {"VALUE IS NOT NULL AND VALUE IS NOT NULL", 0, 0},
      {"VALUE IS NOT NULL AND VALUE > 0", 0, 1},
      {"VALUE IS NULL", 0, 1},
      {"VALUE > 0", 0, 1},
  };
  for (const auto& c : cases) {
    IL1Atom* node = nullptr;
    if (c.condition) {
      qvtpTokenize(context, c.condition, strlen(c.condition));
      context->marker = QVMARK_DOMAIN;
      node = qvparseSearchCondition(context);
      // Cleared before the assertion, so that a failed parse does not leave the marker set.
      context->marker = 0;
      ASSERT_NE(node, nullptr) << c.condition;
    }
    EXPECT_EQ(qvexecIsNotNullOnlyCondition(node, c.flag), c.expected) << (c.condition ? c.condition : "none");
  }
}

}  // namespace
}  // namespace qvdatachangetest
