// The EXTRACT statements of schema objects and tables, checked and run on a
// real catalogue; every reply is read back with the property-list reader.
#include <gtest/gtest.h>

#include <string>

#include "ExtractFixture.h"
#include "KSDiagnostics.h"
#include "QVBaseTableInfo.h"
#include "QVExtractWriters.h"
#include "QVIndexCache.h"
#include "QVTIncoreIndex.h"

namespace {

using qvextracttest::entries;
using qvextracttest::ExtractTest;
using qvextracttest::Numbers;
using qvextracttest::Reply;
// Replies start with this text. The test that reads the latest reply directly has to cut it off by
// its length before handing the rest to the property-list reader.
constexpr const char* kPrefix = qvextracttest::kPrefix;

// Each statement must raise exactly the one condition listed, leave no reply behind and carry the
// object's name, as the statement spelled it, in the first tuple.
TEST_F(ExtractTest, ChecksNameTheMissingObject) {
  ok("CREATE TABLE t (a INT); COMMIT");
  // A bare TABLES row of type VIEW is enough for the name to be found as the wrong kind of object,
  // which is a different condition from a name not found at all.
  put(QVBT_TABLES, {{1, catalog_}, {2, schema_}, {3, "V"}, {4, "VIEW"}, {5, 0}});
  ok("COMMIT");
  struct Case {
    const char* statement;
    Numbers errors;
    const char* text;  // in the first tuple
  };
  // The number tells a wrong kind from an unknown name: EXTRACT TABLE gives 257 for the view v but
  // 116 for nothing, and EXTRACT VIEW gives 406 for the table t but 347 for nothing. For nowhere.p
  // the schema is what is missing, so the condition is 110 and the text names the schema, not the
  // procedure.
  const Case cases[] = {
      {"EXTRACT SCHEMA s", {110}, "s"},
      {"EXTRACT TABLE v", {257}, "v"},
      {"EXTRACT TABLE nothing", {116}, "nothing"},
      {"EXTRACT VIEW t", {406}, "t"},
      {"EXTRACT VIEW nothing", {347}, "nothing"},
      {"EXTRACT DOMAIN d", {112}, "d"},
      {"EXTRACT COLLATION c9", {198}, "c9"},
      {"EXTRACT TRANSLATION x", {298}, "x"},
      {"EXTRACT TRIGGER tr", {532}, "tr"},
      {"EXTRACT FUNCTION f", {426}, "f"},
      {"EXTRACT PROCEDURE nowhere.p", {110}, "nowhere"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.statement), c.errors) << c.statement;
    EXPECT_TRUE(last_.replies.empty()) << c.statement << ": " << last_.replies;
    // Must stop the test here, because the next line reads tuples[0].
    ASSERT_FALSE(last_.tuples.empty()) << c.statement;
    EXPECT_NE(last_.tuples[0].find(c.text), std::string::npos) << c.statement << ": " << last_.tuples[0];
  }
}

TEST_F(ExtractTest, CheckedNodesCarryTheirKeys) {
  ok("CREATE TABLE t (a INT); COMMIT");
  // ALL compiles to a node whose key slot holds QVCAT_NONE, while a named collation compiles to
  // that collation's own key, as c0 shows below.
  IL2Atom* all = compile("EXTRACT COLLATION ALL");
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(il2SlotInt(all, 1), QVCAT_NONE);
  IL2Atom* translations = compile("EXTRACT TRANSLATION ALL");
  ASSERT_NE(translations, nullptr);
  EXPECT_EQ(il2SlotInt(translations, 1), QVCAT_NONE);
  IL2Atom* c0 = compile("EXTRACT COLLATION c0");
  ASSERT_NE(c0, nullptr);
  EXPECT_EQ(il2SlotInt(c0, 1), c0_);
  // The table node holds the schema key in slot 1, the table key in slot 2 and the WITH SIZE flag
  // in slot 3. The definition schema test builds the same node by hand and relies on this order.
  IL2Atom* table = compile("EXTRACT TABLE t WITH SIZE");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(il2SlotInt(table, 1), schema_);
  EXPECT_EQ(il2SlotInt(table, 2), tableKey("T"));
  EXPECT_EQ(il2SlotInt(table, 3), 1);
  // Both spellings are resolved when the statement is checked, so the node already holds a real
  // schema key and not a marker for the current schema.
  for (const char* text : {"EXTRACT SCHEMA CURRENT_SCHEMA", "EXTRACT SCHEMA"}) {
    IL2Atom* current = compile(text);
    ASSERT_NE(current, nullptr) << text;
    EXPECT_EQ(il2SlotInt(current, 1), schema_) << text;
  }
  IL2Atom* locking = compile("EXTRACT LOCKING ALL");
  ASSERT_NE(locking, nullptr);
  EXPECT_EQ(il2SlotInt(locking, 1), 1);
}

// The two checks are independent: the system user gets 57 for the text operand, BOB gets 355 for a
// valid number, and BOB with 'x' gets 355 and then 57, so the first refusal does not end the
// checking.
TEST_F(ExtractTest, TransactionLogsAreForTheSystemUserAndANumber) {
  EXPECT_EQ(run("EXTRACT TRANSACTION LOGS 'x'"), Numbers{57});
  asUser("BOB", [&] {
    EXPECT_EQ(run("EXTRACT TRANSACTION LOGS 'x'"), (Numbers{355, 57}));
    EXPECT_EQ(run("EXTRACT TRANSACTION LOGS 2"), Numbers{355});
  });
}

TEST_F(ExtractTest, AMissingRoutineNeverReachesItsExecutor) {
  const int32_t f = routine("F", "FUNCTION", {});
  ok("COMMIT");
  IL2Atom* found = compile("EXTRACT FUNCTION f");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(il2SlotInt(found, 1), f);
  EXPECT_EQ(run("EXTRACT PROCEDURE f"), Numbers{426});  // a function is no procedure
  EXPECT_EQ(run("EXTRACT FUNCTION f(INT)"), Numbers{426});  // nor of another signature
  // A node that slipped through with no routine is refused, not followed.
  IL2Atom* missing = il2Make1(context, IL2KindExtractFunction, QVCAT_NONE);
  // The statements refused above raised conditions too, so the counts are cleared to make the
  // single exception expected below belong to this execution.
  context->errorCount = context->exceptionCount = 0;
  EXPECT_EQ(qvexecExecuteStatement(context, missing), 0);
  EXPECT_EQ(context->exceptionCount, 1);
}

TEST_F(ExtractTest, SchemaListsItsObjects) {
  const int32_t empty = put(QVBT_SCHEMATA, {{1, system_}, {2, catalog_}, {3, "EMPTY"}});
  ok("COMMIT");
  Reply bare = extract("EXTRACT SCHEMA empty");
  // The whole key list is compared, in order, so an empty TABLES or VIEWS list written for a
  // schema without objects would fail here.
  EXPECT_EQ(bare.keys(), (std::vector<std::string>{"OWNER", "CATALOG", "SCHEMA"})) << bare.text;
  EXPECT_EQ(bare.at({"OWNER"}), "_SYSTEM");
  EXPECT_EQ(bare.at({"CATALOG"}), "SALES");
  EXPECT_EQ(bare.at({"SCHEMA"}), "EMPTY");
  (void)empty;

  ok("CREATE TABLE t (a INT); CREATE TABLE u (b INT); COMMIT");
  put(QVBT_TABLES, {{1, catalog_}, {2, schema_}, {3, "V"}, {4, "VIEW"}, {5, 0}});
  // Each inner list describes one parameter as pairs of column number and value: type VARCHAR in
  // column 4 with 20 in column 5 comes back as VARCHAR(20) in the signature below.
  routine("F", "FUNCTION",
          {{{4, QVTypeInteger}}, {{4, QVTypeVarchar}, {5, 20}}});
  routine("P", "PROCEDURE",
          {{{4, QVTypeDayTimeInterval}, {12, 6}, {13, 2}, {14, 5}, {15, 2}}});
  ok("COMMIT");
  Reply full = extract("EXTRACT SCHEMA CURRENT_SCHEMA");
  EXPECT_EQ(full.at({"SCHEMA"}), "_SYSTEM") << full.text;
  EXPECT_EQ(extract("EXTRACT SCHEMA").text, full.text) << "no name: the current schema";
  // QVBT_TABLES holds three rows for this schema, but V is of type VIEW and is listed under VIEWS,
  // which leaves t and u.
  EXPECT_EQ(entries(full.node({"TABLES"})), 2) << full.text;
  EXPECT_EQ(full.at({"VIEWS", "0"}), "V");
  EXPECT_EQ(full.at({"COLLATIONS", "0"}), "C0");
  EXPECT_EQ(full.node({"DOMAINS"}), nullptr);  // none: no list
  EXPECT_EQ(full.at({"FUNCTIONS", "0"}), "F(INT, VARCHAR(20))");
  EXPECT_EQ(full.at({"PROCEDURES", "0"}), "P(INTERVAL DAY TO SECOND(6))");
}

TEST_F(ExtractTest, DataTypeEntriesLeaveDefaultsOut) {
  ok("CREATE TABLE t (a TIMESTAMP(0), b TIME(6), c TIMESTAMP(3), d VARCHAR(20), e NUMERIC(9, 2), "
     "f INTERVAL DAY TO SECOND(4), g INTERVAL YEAR TO MONTH, h FLOAT); COMMIT");
  Reply reply = extract("EXTRACT TABLE t");
  struct Case {
    const char* column;
    const char* type;
    const char* width;
  };
  // "<missing>" is what at() yields for an absent entry, so those rows require WIDTH to be left
  // out altogether. For an interval the qualifier belongs to the type name and WIDTH carries the
  // fraction digits: DAY TO SECOND(4) gives width 4.
  const Case cases[] = {
      {"0", "TIMESTAMP", "<missing>"}, {"1", "TIME", "<missing>"},
      {"2", "TIMESTAMP", "3"},         {"3", "VARCHAR", "20"},
      {"4", "NUMERIC", "9"},           {"5", "INTERVAL DAY TO SECOND", "4"},
      {"6", "INTERVAL YEAR TO MONTH", "<missing>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reply.at({"COLUMNS", c.column, "DATATYPE"}), c.type) << c.column << " " << reply.text;
    EXPECT_EQ(reply.at({"COLUMNS", c.column, "WIDTH"}), c.width) << c.column;
  }
  EXPECT_EQ(reply.at({"COLUMNS", "3", "CODE"}), "10");
  // NUMERIC(9, 2) is split over two entries: the 9 is the WIDTH tested in the loop and the 2
  // stands under SCALE.
  EXPECT_EQ(reply.at({"COLUMNS", "4", "SCALE"}), "2");
  EXPECT_EQ(reply.at({"COLUMNS", "3", "NORMALIZE"}), "NO");
}

TEST_F(ExtractTest, TextsAreEscapedAndReadBack) {
  ok("CREATE TABLE \"a\"\"b\\;}\" (\"c\"\"d}\" VARCHAR(5) DEFAULT 'x\"y\\', e INT, CONSTRAINT \"k;\" PRIMARY KEY (e), "
     "CHECK (e > 0)); COMMIT");
  Reply table = extract("EXTRACT TABLE \"a\"\"b\\;}\"");
  // A reply the reader cannot parse ends the test here, before the lookups that need the list.
  ASSERT_NE(table.list, nullptr);
  EXPECT_EQ(table.at({"TABLE"}), "a\"b\\;}") << table.text;
  EXPECT_EQ(table.at({"COLUMNS", "0", "NAME"}), "c\"d}");
  // Searches for the inner text alone, so the test does not depend on how the literal's own quotes
  // are kept.
  EXPECT_NE(table.at({"COLUMNS", "0", "DEFAULT"}).find("x\"y\\"), std::string::npos) << table.text;
  EXPECT_EQ(table.at({"PRIMARY KEY", "NAME"}), "k;");
  EXPECT_EQ(table.at({"PRIMARY KEY", "COLUMNS", "0"}), "e");
  EXPECT_NE(table.at({"CHECK", "0", "COND"}), "<missing>");
  EXPECT_EQ(table.at({"INDEX MODE"}), "PRESERVE SPACE");

  // A domain whose default holds a double quote; a view and a trigger
  // whose texts hold the characters the reader stops at.
  const int32_t domain = put(QVBT_DOMAINS, {{1, catalog_}, {2, schema_}, {3, "D\"}"}, {8, "'a\"b'"}});
  descriptor(domain, QVTypeCharacter, {{5, 3}});
  const int32_t view = put(QVBT_TABLES, {{1, catalog_}, {2, schema_}, {3, "V;"}, {4, "VIEW"}, {5, 0}});
  // The stored text is SELECT "}" FROM "a\"" and must come back character for character, including
  // the backslash that already stands before a quote.
  put(QVBT_VIEWS, {{1, view}, {3, "NONE"}, {4, "NO"}, {5, "SELECT \"}\" FROM \"a\\\"\""}});
  // Column 5 holds the key of the trigger's table; the reply must turn it back into the table's
  // name, which itself needs escaping.
  put(QVBT_TRIGGERS, {{1, catalog_}, {2, schema_}, {3, "TR\""}, {4, "INSERT"}, {5, tableKey("a\"b\\;}")},
                      {7, "new.e > \"0\""}, {8, "SET x = '\\';"}, {9, "ROW"}, {10, "AFTER"}});
  ok("COMMIT");
  Reply d = extract("EXTRACT DOMAIN \"D\"\"}\"");
  EXPECT_EQ(d.at({"DOMAIN"}), "D\"}") << d.text;
  // The raw reply is tested as well as the value read back: 'a"b' must be sent as "'a\"b'", and
  // the next line shows the reader taking the backslash out again.
  EXPECT_NE(d.text.find("DEFAULT = \"'a\\\"b'\""), std::string::npos) << d.text;
  EXPECT_EQ(d.at({"DEFAULT"}), "'a\"b'");
  EXPECT_EQ(d.at({"DATATYPE"}), "CHARACTER");
  Reply v = extract("EXTRACT VIEW \"V;\"");
  EXPECT_EQ(v.at({"VIEW"}), "V;") << v.text;
  EXPECT_EQ(v.at({"VIEW_DEF"}), "SELECT \"}\" FROM \"a\\\"\"");
  EXPECT_EQ(v.at({"IS_UPDATABLE"}), "NO");
  Reply tr = extract("EXTRACT TRIGGER \"TR\"\"\"");
  EXPECT_EQ(tr.at({"TRIGGER"}), "TR\"") << tr.text;
  EXPECT_EQ(tr.at({"CONDITION"}), "new.e > \"0\"");
  EXPECT_EQ(tr.at({"STATEMENTS"}), "SET x = '\\';");
  EXPECT_EQ(tr.at({"TABLE"}), "a\"b\\;}");
  EXPECT_EQ(tr.at({"LEVEL"}), "ROW");
}

// The function returns the length without the closing zero. The case with a zero byte in the
// middle shows that the given length, not a terminator, decides where the text ends.
TEST(ExtractEscape, QuotesAndBackslashesGetABackslash) {
  const struct {
    std::string text, escaped;
  } cases[] = {{"", ""}, {"plain", "plain"}, {"a\"b", "a\\\"b"}, {"\\", "\\\\"}, {"\"\"", "\\\"\\\""},
               {std::string("n\0l", 3), std::string("n\0l", 3)}};
  for (const auto& c : cases) {
    // In the worst case every character gains a backslash and a zero follows: two quotes become
    // four characters and need five bytes. Filling with 'x' means the zero tested below must have
    // been written by the call.
    std::vector<char> buffer(2 * c.text.size() + 1, 'x');
    const size_t n = qvexecEscapeDoubleQuotes(c.text.data(), c.text.size(), buffer.data());
    EXPECT_EQ(std::string(buffer.data(), n), c.escaped) << c.text;
    EXPECT_EQ(buffer[n], '\0');
  }
}

TEST_F(ExtractTest, RoutineDescribesItsParameters) {
  routine("F", "FUNCTION", {{{4, QVTypeInteger}}, {{4, QVTypeVarchar}, {5, 20}}});
  ok("COMMIT");
  Reply reply = extract("EXTRACT FUNCTION f(INT, VARCHAR(20))");
  EXPECT_EQ(reply.at({"ROUTINE_NAME"}), "F") << reply.text;
  EXPECT_EQ(reply.at({"SPECIFIC_NAME"}), "F");
  EXPECT_EQ(entries(reply.node({"PARAMETERS"})), 2);
  // Entries are counted from 0 but the names from 1, so entry 1 is P2.
  EXPECT_EQ(reply.at({"PARAMETERS", "1", "NAME"}), "P2");
  EXPECT_EQ(reply.at({"PARAMETERS", "1", "DATATYPE"}), "VARCHAR");
  EXPECT_EQ(reply.at({"PARAMETERS", "1", "WIDTH"}), "20");
  EXPECT_EQ(reply.at({"PARAMETERS", "0", "MODE"}), "IN");
  EXPECT_EQ(reply.at({"BODY"}), "BEGIN RETURN 1; END");
  Reply specific = extract("EXTRACT SPECIFIC FUNCTION f");
  EXPECT_EQ(specific.at({"ROUTINE_NAME"}), "F") << specific.text;
}

TEST_F(ExtractTest, CollationsTheUserMayUse) {
  // Column 9 refers to C0 by key; the reply for C1 below shows it as the full name
  // SALES._SYSTEM.C0.
  put(QVBT_COLLATIONS, {{1, catalog_}, {2, schema_}, {3, "C1"}, {5, "PAD SPACE"}, {6, "ORDINAL"}, {9, c0_}});
  ok("COMMIT");
  // Only C0 carries a USAGE row: one dictionary, no parentheses.
  Reply all = extract("EXTRACT COLLATION ALL");
  ASSERT_NE(all.list, nullptr);
  EXPECT_EQ(all.text.front(), '{') << all.text;
  EXPECT_EQ(all.at({"COLLATION"}), "C0");
  EXPECT_EQ(all.at({"PAD"}), "NO PAD");
  EXPECT_EQ(all.at({"TYPE"}), "ORDINAL");
  // Asked for by name, C1 is described even though ALL leaves it out for want of a USAGE row.
  Reply c1 = extract("EXTRACT COLLATION c1");
  EXPECT_EQ(c1.at({"COLLATION_ARG"}), "SALES._SYSTEM.C0") << c1.text;
  EXPECT_EQ(c1.at({"PAD"}), "PAD SPACE");
  // With nothing to list the statement still succeeds, and its reply is an empty text, not an
  // empty list.
  Reply none = extract("EXTRACT TRANSLATION ALL");
  EXPECT_EQ(none.text, "");
}

TEST_F(ExtractTest, TableWithoutConstraintsOrIndexes) {
  ok("CREATE TABLE t (a INT); COMMIT");
  Reply reply = extract("EXTRACT TABLE t");
  // INDEXES, PRIMARY KEY and CHECK are absent when the table has none, whereas TAV RINE is written
  // even when empty. ROW SIZE does not appear either, as the statement lacks WITH SIZE.
  EXPECT_EQ(reply.keys(), (std::vector<std::string>{"COLUMNS", "PRIVS", "CATALOG", "SCHEMA", "TABLE", "INDEX MODE",
                                                    "ROW_COUNT", "TAV RINE"}))
      << reply.text;
  EXPECT_EQ(reply.at({"ROW_COUNT"}), "0");
  EXPECT_EQ(entries(reply.node({"TAV RINE"})), 0);
  EXPECT_EQ(entries(reply.node({"PRIVS"})), 5) << reply.text;  // the owner holds them all
  // One fewer than for the table, since DELETE has no column form.
  EXPECT_EQ(entries(reply.node({"COLUMNS", "0", "PRIVS"})), 4);
}

TEST_F(ExtractTest, IndexesWithTheirCaches) {
  ok("CREATE TABLE t (a INT PRIMARY KEY, b INT, c INT); CREATE INDEX ib ON t (c, b); COMMIT");
  // A minimum given above the maximum: the reply shows the smaller as MIN
  // (the table layer may keep them either way).
  run("ALTER INDEX ib SET CACHE (90, 10, 30); COMMIT");
  Reply reply = extract("EXTRACT TABLE t WITH SIZE");
  const QVCPList* indexes = reply.node({"INDEXES"});
  ASSERT_EQ(entries(indexes), 2) << reply.text;
  for (int32_t i = 0; i < 2; i++) {
    const std::string index = std::to_string(i);
    EXPECT_EQ(reply.at({"INDEXES", index.c_str(), "SIZE"}), "0");
    // The order of the two indexes is not assumed: ib is recognised by its name, and the other one
    // has to be the primary key's.
    if (reply.at({"INDEXES", index.c_str(), "NAME"}) != "ib") {
      EXPECT_EQ(reply.at({"INDEXES", index.c_str(), "TYPE"}), "PRIMARY KEY") << reply.text;
      continue;
    }
    EXPECT_EQ(reply.at({"INDEXES", index.c_str(), "TYPE"}), "EXPLICIT");
    EXPECT_EQ(reply.at({"INDEXES", index.c_str(), "COLUMNS", "0"}), "c");
    EXPECT_EQ(reply.at({"INDEXES", index.c_str(), "COLUMNS", "1"}), "b");
    // The cache was set with 90 as minimum and 10 as maximum, so MIN 10 and MAX 90 show that the
    // pair is put in order for the reply.
    const std::string minimum = reply.at({"INDEXES", index.c_str(), "CACHE", "MIN"});
    const std::string maximum = reply.at({"INDEXES", index.c_str(), "CACHE", "MAX"});
    EXPECT_LE(atoi(minimum.c_str()), atoi(maximum.c_str())) << reply.text;
    EXPECT_EQ(minimum, "10");
    EXPECT_EQ(maximum, "90");
  }
  EXPECT_EQ(reply.at({"ROW_COUNT"}), "0");
  EXPECT_NE(reply.at({"ROW SIZE"}), "<missing>") << reply.text;
  EXPECT_NE(reply.at({"ROW CACHE", "MAX"}), "<missing>");
}

TEST_F(ExtractTest, FullTextIndexes) {
  ok("CREATE TABLE t (a INT, doc VARCHAR(100)); COMMIT");
  QVTRow* doc = nullptr;
  // The rows arrive retained: the match is kept for its key and released after the put, the others
  // are released at once. The name is stored as doc, so it matches DOC through a comparison that
  // ignores case.
  for (QVTRow* r : rows(QVBT_COLUMNS, tableKey("T"), 0))
    if (qvcolmCompareNames(text(r, 3).c_str(), "DOC") == 0) doc = r;
    else qvtReleaseRow(r);
  ASSERT_NE(doc, nullptr);
  // Column 6 holds the key of the document column, shown by name in the reply, and the 123 in
  // column 11 becomes the last part of the version 0.0.123.
  put(QVBT_TV_INDEXES, {{1, catalog_}, {2, schema_}, {3, "TX"}, {4, tableKey("T")}, {6, qvcatIntColumn(doc, 0)},
                        {10, "text/plain"}, {11, 123}});
  qvtReleaseRow(doc);
  ok("COMMIT");
  Reply reply = extract("EXTRACT TABLE t");
  EXPECT_EQ(entries(reply.node({"TAV RINE"})), 1) << reply.text;
  EXPECT_EQ(reply.at({"TAV RINE", "0", "NAME"}), "TX");
  EXPECT_EQ(reply.at({"TAV RINE", "0", "DOCUMENT COLUMN"}), "doc");
  EXPECT_EQ(reply.at({"TAV RINE", "0", "TYPE"}), "'text/plain'");
  EXPECT_EQ(reply.at({"TAV RINE", "0", "VERSION"}), "0.0.123");
  // The switch takes no context, so it is cleared straight after the statement to keep it from
  // changing later replies. While set it drops VERSION but leaves NAME.
  KSDebugSet("tvnodetails");
  Reply quiet = extract("EXTRACT TABLE t");
  KSDebugClear("tvnodetails");
  EXPECT_EQ(quiet.at({"TAV RINE", "0", "VERSION"}), "<missing>") << quiet.text;
  EXPECT_EQ(quiet.at({"TAV RINE", "0", "NAME"}), "TX");

  // A catalogue without the full-text index table lists none.
  const auto* info = static_cast<const QVBaseTableInfo*>(context->baseTableInfo);
  // A copy with the table's word set to 0 stands in for such a catalogue, leaving the real table
  // info untouched.
  QVBaseTableInfo without = *info;
  without.words[QVBT_TV_INDEXES] = 0;
  context->baseTableInfo = &without;
  Reply old = extract("EXTRACT TABLE t");
  // Must be restored before the copy goes out of scope, or the context would keep a pointer to a
  // dead local.
  context->baseTableInfo = const_cast<QVBaseTableInfo*>(info);
  EXPECT_EQ(entries(old.node({"TAV RINE"})), 0) << old.text;
}

TEST_F(ExtractTest, DefinitionSchemaTableShowsItsRowCount) {
  ok("CREATE TABLE t (a INT); COMMIT");
  IL2Atom* node = compile("EXTRACT TABLE t");
  ASSERT_NE(node, nullptr);
  // The definition schema's tables are named by their storage ids.
  const int32_t tablesId = qvcatTableId(context, QVBT_TABLES);
  // The made-up key takes the place of the definition schema's, and the node below carries the
  // same key with a storage id in its table slot, so the executor takes it for a definition schema
  // table.
  context->definitionSchemaKey = schema_ + 1000;
  IL2Atom* definition = il2Make3(context, IL2KindExtractTable, schema_ + 1000, tablesId, 0);
  context->errorCount = context->exceptionCount = 0;
  ASSERT_EQ(qvexecExecuteStatement(context, definition), 1);
  Reply reply;
  // The node was built by hand and has no statement text for extract() to run, so the reply is
  // fetched and parsed here in its place.
  reply.text = std::string(qvecLatestStmtReply(context)).substr(strlen(kPrefix));
  reply.list = qvcplParse(reply.text.c_str());
  context->definitionSchemaKey = QVCAT_NONE;
  EXPECT_EQ(reply.keys(), (std::vector<std::string>{"ROW_COUNT", "TAV RINE"})) << reply.text;
  // The table counted is TABLES itself, which holds at least the row of t.
  EXPECT_NE(reply.at({"ROW_COUNT"}), "0");
}

TEST_F(ExtractTest, AUserWithoutPrivilegesSeesEmptyLists) {
  ok("CREATE TABLE t (a INT, b INT); COMMIT");
  // BOB has been granted nothing, yet the statement succeeds and describes the columns; what he
  // lacks shows as PRIVS lists without entries.
  asUser("BOB", [&] {
    Reply reply = extract("EXTRACT TABLE \"_SYSTEM\".t");
    EXPECT_EQ(entries(reply.node({"PRIVS"})), 0) << reply.text;
    EXPECT_EQ(entries(reply.node({"COLUMNS", "0", "PRIVS"})), 0);
    EXPECT_EQ(entries(reply.node({"COLUMNS", "1", "PRIVS"})), 0);
  });
}

}  // namespace
