// The context's copies of constraint bundles: a bundle served from a copy
// is the one the catalogue rows give, with the key columns of the table node
// the caller holds; a change of the catalogue in the transaction and the end
// of the transaction are seen; and the integrity checks of statements that
// run on served bundles refuse what they refused before.
#include <cctype>
#include <regex>
#include <sstream>

#include "DataChangeFixture.h"
#include "IL2Kinds.h"
#include "QVConstraintCache.h"
#include "QVTableConstraints.h"

namespace qvdatachangetest {
namespace {

// The bundle as text: kinds, numbers and the keys of the columns named, in
// slot order.
void dump(const IL2Atom* node, std::ostringstream& out) {
  if (!node) {
    out << "-";
    return;
  }
  const int kind = il2Kind(node);
  out << "(" << kind;
  switch (kind) {
    case IL2KindTableConstraints:
      for (int s = IL2TableConstraintsSlotChecks; s <= int(IL2TableConstraintsSlotKeyColumns); s++) {
        out << " ";
        dump(il2Slot(node, s), out);
      }
      break;
    case IL2KindList:
      for (int i = 0; i < il2ListCount(node); i++) {
        out << " ";
        dump(il2ListItem(node, i), out);
      }
      break;
    case IL2KindKeyConstraint:
      for (int s = 1; s <= int(IL2KeyConstraintSlotCount); s++) out << " " << il2SlotInt(node, s);
      for (int i = 0; i < il2ListCount(il2Slot(node, IL2KeyConstraintSlotColumns)); i++)
        out << " c" << il2SlotInt(il2ListItem(il2Slot(node, IL2KeyConstraintSlotColumns), i), IL2ColumnSlotKey);
      break;
    case IL2KindForeignKey:
      out << " " << il2SlotInt(node, 1) << " ";
      dump(il2Slot(node, IL2ForeignKeySlotReferencing), out);
      out << " ";
      dump(il2Slot(node, IL2ForeignKeySlotReferenced), out);
      for (int s = IL2ForeignKeySlotMatch; s <= int(IL2ForeignKeySlotDeleteRule); s++) out << " " << il2SlotInt(node, s);
      out << " ";
      dump(il2Slot(node, IL2ForeignKeySlotKeyColumns), out);
      break;
    case IL2KindKeyColumns: {
      const IL2Atom* positions = il2Slot(node, IL2KeyColumnsSlotPositions);
      out << " [";
      for (int i = 0; i < il2ListCount(positions); i++) out << " " << il2SlotInt(positions, i + 1);
      out << " ]";
      for (int s = IL2KeyColumnsSlotIndex; s <= int(IL2KeyColumnsSlotIndexColumn9); s++) out << " " << il2SlotInt(node, s);
      break;
    }
    default:
      out << " ?";
  }
  out << ")";
}

std::string dumped(const IL2Atom* node) {
  std::ostringstream out;
  dump(node, out);
  return out.str();
}

// Whether every key column of the target's own keys is a node of table.
bool columnsFromTable(const IL2Atom* bundle, const IL2Atom* table) {
  const IL2Atom* columns = il2Slot(table, IL2TableSlotColumns);
  auto inTable = [&](const IL2Atom* key) {
    for (int i = 0; i < il2ListCount(il2Slot(key, IL2KeyConstraintSlotColumns)); i++) {
      const IL2Atom* column = il2ListItem(il2Slot(key, IL2KeyConstraintSlotColumns), i);
      bool found = false;
      for (int c = 0; c < il2ListCount(columns); c++) found = found || il2ListItem(columns, c) == column;
      if (!found) return false;
    }
    return true;
  };
  const IL2Atom* primary = il2Slot(bundle, IL2TableConstraintsSlotPrimaryKey);
  if (primary && !inTable(primary)) return false;
  const IL2Atom* uniques = il2Slot(bundle, IL2TableConstraintsSlotUniqueKeys);
  for (int i = 0; i < il2ListCount(uniques); i++)
    if (!inTable(il2ListItem(uniques, i))) return false;
  const IL2Atom* foreign = il2Slot(bundle, IL2TableConstraintsSlotForeignKeys);
  for (int i = 0; i < il2ListCount(foreign); i++)
    if (!inTable(il2Slot(il2ListItem(foreign, i), IL2ForeignKeySlotReferencing))) return false;
  return true;
}

using ConstraintCache = DataChangeTest;

TEST_F(ConstraintCache, ServedBundlesAreWhatTheRowsGive) {
  const struct {
    const char* tables;
    bool kept;
  } cases[] = {
      {"CREATE TABLE t (a INT)", true},
      {"CREATE TABLE t (a INT PRIMARY KEY, b INT)", true},
      {"CREATE TABLE t (a INT, b INT, c INT, PRIMARY KEY (b, a), UNIQUE (c), CONSTRAINT u2 UNIQUE (c, a) "
       "DEFERRABLE)",
       true},
      {"CREATE TABLE p (id INT PRIMARY KEY, k INT, UNIQUE (k)); CREATE TABLE t (a INT REFERENCES p, b INT, "
       "CONSTRAINT f2 FOREIGN KEY (b) REFERENCES p (k) DEFERRABLE INITIALLY DEFERRED)",
       true},
      {"CREATE TABLE t (a INT PRIMARY KEY, up INT REFERENCES t)", true},
      // CHECK conditions are checked trees: never kept.
      {"CREATE TABLE t (a INT PRIMARY KEY CHECK (a > 0))", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tables);
    // Each case's tables have names of their own: t<n> and p<n>.
    const std::string suffix = std::to_string(n++);
    const std::string target = "t" + suffix;
    std::string tables = std::regex_replace(c.tables, std::regex("\\bt\\b"), target);
    tables = std::regex_replace(tables, std::regex("\\bp\\b"), "p" + suffix);
    ok(tables + "; COMMIT");
    run("DELETE FROM " + target);  // the explicit transaction begins
    ASSERT_NE(session_->explicitTransaction, nullptr);
    std::string upper = target;
    for (char& ch : upper) ch = char(toupper(ch));
    std::string first;
    for (int round = 0; round < 4; round++) {
      IL2Atom* table = tableNode(upper.c_str());
      IL2Atom* bundle = qviswTableConstraints(context, table);
      ASSERT_NE(bundle, nullptr);
      EXPECT_EQ(context->errorCount + context->exceptionCount, 0);
      if (round == 0) first = dumped(bundle);
      EXPECT_EQ(dumped(bundle), first) << "round " << round;
      EXPECT_TRUE(columnsFromTable(bundle, table)) << "round " << round;
    }
    EXPECT_EQ(qviswConstraintCacheCount(context), c.kept ? 1u : 0u);
    EXPECT_EQ(qviswConstraintCacheHits(context) > 0, c.kept);
    ok("ROLLBACK");
    EXPECT_EQ(qviswConstraintCacheCount(context), 0u) << "the end of the transaction drops the copies";
  }
}

// A key the transaction adds itself is seen by the next statement; so is
// one a committed transaction added, in the next transaction.
TEST_F(ConstraintCache, ChangesOfTheCatalogueAreSeen) {
  ok("CREATE TABLE t (a INT PRIMARY KEY, b INT); COMMIT");
  run("DELETE FROM t");  // the explicit transaction begins
  ASSERT_NE(session_->explicitTransaction, nullptr);
  for (int round = 0; round < 3; round++) bundle("T");
  ASSERT_GT(qviswConstraintCacheHits(context), 0u);
  const int keys = il2ListCount(il2Slot(bundle("T"), IL2TableConstraintsSlotKeyColumns));
  ok("CREATE INDEX tb ON t (b)");
  EXPECT_EQ(il2ListCount(il2Slot(bundle("T"), IL2TableConstraintsSlotKeyColumns)), keys + 1);
  ok("COMMIT");
  run("DELETE FROM t");
  for (int round = 0; round < 3; round++) bundle("T");
  ok("DROP INDEX tb");
  EXPECT_EQ(il2ListCount(il2Slot(bundle("T"), IL2TableConstraintsSlotKeyColumns)), keys);
  ok("ROLLBACK");
}

// Statements whose bundles come from the copies refuse what the rows'
// bundles refuse, as often as they run.
TEST_F(ConstraintCache, ChecksOnServedBundlesStillRefuse) {
  ok("CREATE TABLE p (id INT PRIMARY KEY, k INT UNIQUE); CREATE TABLE c (id INT PRIMARY KEY, p INT REFERENCES p); "
     "INSERT INTO p VALUES (1, 10), (2, 20); INSERT INTO c VALUES (100, 1); COMMIT");
  const struct {
    const char* text;
    Numbers reported;
  } cases[] = {
      {"INSERT INTO p VALUES (1, 30)", {358}},
      {"INSERT INTO p VALUES (3, 10)", {360}},
      {"INSERT INTO c VALUES (101, 9)", {361}},
      {"UPDATE c SET p = 8 WHERE id = 100", {361}},
      {"DELETE FROM p WHERE id = 1", {361}},
  };
  for (const auto& c : cases) {
    // Warm copies in the transaction the refused statement runs in.
    for (int i = 0; i < 3; i++) ok("INSERT INTO p VALUES (" + std::to_string(50 + i) + ", " + std::to_string(50 + i) +
                                   "); INSERT INTO c VALUES (" + std::to_string(150 + i) + ", 1)");
    ASSERT_GT(qviswConstraintCacheHits(context), 0u) << c.text;
    run(c.text);
    Numbers numbers = reported();
    numbers.erase(std::remove(numbers.begin(), numbers.end(), 363), numbers.end());
    EXPECT_EQ(numbers, c.reported) << c.text;
    EXPECT_TRUE(last_.rolledBack) << c.text;
  }
  EXPECT_EQ(rowsOf("SELECT id FROM p"), (Rows{"1", "2"}));
  EXPECT_EQ(rowsOf("SELECT id FROM c"), (Rows{"100"}));
}

}  // namespace
}  // namespace qvdatachangetest
