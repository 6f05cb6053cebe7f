/*
 * Checks the reading of whole requests: how statements are separated in each dialect, which kinds
 * end up in the list, where reading stops after an error, and how nested lists, parameters and
 * deep nesting behave. Texts pass through ParserContext::parse, which by default runs the
 * statement list production, and the resulting list is reduced to its kinds or compared as a
 * masked dump. Rows depend on the session's user, because SWITCH is for the system user alone.
 * Separate tests compare the keyword constants with the lexer's spellings and look at the debug
 * dumps in child processes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ParserTestSupport.h"
#include "QVTestSupport.h"
#include "QVParseStatements.h"

namespace {

using qvtest::ParserContext;
using qvtest::SE;
using qvtest::SY;

// Walks the list cell by cell and takes the kind of each item, not of the cell, which is itself a
// node of kind 179. A null list gives an empty vector, which is how the table states that nothing
// was read.
std::vector<int> statementKinds(const IL1Atom* list) {
  std::vector<int> kinds;
  for (const IL1Atom* cell = list; cell; cell = il1ListNext(cell)) kinds.push_back(il1Kind(il1ListItem(cell)));
  return kinds;
}

using SystemUser = qvtest::SessionUser;

// Empty statements add no item, so ";;COMMIT;;" gives just 171. Tokens left where a separator is
// due report SY(108) and end the reading: "COMMIT; FOO; ROLLBACK" keeps 171 and never reaches
// ROLLBACK. GO separates only in the Sybase dialect; elsewhere it is an unknown statement,
// SY(180). Some malformed statements still enter the list, as SWITCH NEW SQL LOG does with 267,
// while others, as ADD DEVICE without PATH, do not.
TEST(StatementList, SeparatorsDialectsAndWholeRequests) {
  // The SWITCH rows would each gain an SE(355) without the system user.
  SystemUser system(1);
  struct Case {
    const char* text;
    int32_t dialect;
    std::vector<int> kinds;
    std::vector<std::string> errors;
  } cases[] = {
      {"", QVDIALECT_OWN, {}, {}},
      {";", QVDIALECT_OWN, {}, {}},
      {";;COMMIT;;", QVDIALECT_OWN, {171}, {}},
      {"COMMIT; ROLLBACK WORK", QVDIALECT_OWN, {171, 172}, {}},
      {"commit work;", QVDIALECT_OWN, {171}, {}},
      // Two statements without a separator: the second is never read.
      {"COMMIT ROLLBACK", QVDIALECT_OWN, {171}, {SY(108)}},
      {"GO COMMIT GO ROLLBACK GO", QVDIALECT_SYBASE, {171, 172}, {}},
      {"GO GO", QVDIALECT_SYBASE, {}, {}},
      {"COMMIT GO", QVDIALECT_OWN, {171}, {SY(108)}},
      {"COMMIT; GO", QVDIALECT_OWN, {171}, {SY(180), SY(108)}},
      {"FOO", QVDIALECT_OWN, {}, {SY(180), SY(108)}},
      {"COMMIT; FOO; ROLLBACK", QVDIALECT_OWN, {171}, {SY(180), SY(108)}},
      // Families whose productions come later.
      {"CREATE FUNCTION f", QVDIALECT_OWN, {218}, {SY(80), SY(438, "BEGIN")}},
      {"SET SCHEMA s", QVDIALECT_OWN, {34}, {}},
      {"SELECT 1", QVDIALECT_OWN, {164}, {SY(147)}},
      // A word that closes a block closes nothing at the top of a request.
      {"COMMIT; END", QVDIALECT_OWN, {171}, {SY(180)}},
      {"ELSE", QVDIALECT_OWN, {}, {SY(180)}},
      {"switch to new sql log", QVDIALECT_OWN, {267}, {}},
      {"SWITCH TO NEW TRANSACTION LOG; Switch To New Database Log", QVDIALECT_OWN, {269, 307}, {}},
      {"SWITCH TO NEW FOO LOG", QVDIALECT_OWN, {267},
       {SY(438, "SQL | TRANSACTION | DATABASE"), SY(438, "LOG"), SY(108)}},
      {"SWITCH NEW SQL LOG", QVDIALECT_OWN, {267}, {SY(438, "TO"), SY(108)}},
      {"RESTORE BACKUP", QVDIALECT_OWN, {}, {SY(438, "FROM"), SY(180), SY(108)}},
      {"RESTORE FROM DISK", QVDIALECT_OWN, {}, {SY(438, "BACKUP"), SY(180), SY(108)}},
      {"RESTORE FROM BACKUP", QVDIALECT_OWN, {323}, {}},
      {"RESTORE FROM BACKUP FILE 'b.qvb'", QVDIALECT_OWN, {323}, {}},
      {"FLUSH VERSION; OPTIMIZE DATABASE; CHECK DISK ZONES", QVDIALECT_OWN, {305, 306, 324}, {}},
      {"FLUSH; OPTIMIZE", QVDIALECT_OWN, {305, 306}, {SY(438, "VERSION"), SY(438, "DATABASE")}},
      {"CHECK DISK", QVDIALECT_OWN, {}, {SY(438, "ZONES")}},
      {"ADD DEVICE d PATH '/x' SIZE 10", QVDIALECT_OWN, {292}, {}},
      {"ADD DEVICE d '/x'", QVDIALECT_OWN, {}, {SY(438, "PATH"), SY(108)}},
      {"TEST AND SET LOCKING ON s.t", QVDIALECT_OWN, {282}, {}},
      {"TEST AND SET LOCKING ON t (1)", QVDIALECT_OWN, {282}, {}},
      {"TEST AND SET LOCKING ON t (1", QVDIALECT_OWN, {282}, {SY(22)}},
      {"TEST SET LOCKING ON t", QVDIALECT_OWN, {282}, {SY(438, "AND"), SY(108)}},
      {"SET UNIQUE = 10 FOR t", QVDIALECT_OWN, {38}, {}},
      {"SET UNIQUE FOR t (c) FOR REPLICATION", QVDIALECT_OWN, {308}, {}},
      {"SET UNIQUE t (c)", QVDIALECT_OWN, {38}, {SY(156)}},
      {"SET UNIQUE FOR t", QVDIALECT_OWN, {38}, {SY(80)}},
      {"SET UNIQUE FOR t (c", QVDIALECT_OWN, {38}, {SY(22)}},
      {"SET UNIQUE FOR t (c) FOR COPY", QVDIALECT_OWN, {308}, {SY(438, "REPLICATION"), SY(108)}},
  };
  for (const Case& c : cases) {
    // The dialect belongs to the context, so each row needs its own.
    ParserContext context(c.dialect);
    qvtest::ParseResult result = context.parse(c.text);
    EXPECT_EQ(statementKinds(result.node), c.kinds) << c.text;
    EXPECT_EQ(result.errors, c.errors) << c.text;
    // A request without errors has been read to its end.
    if (c.errors.empty()) {
      EXPECT_TRUE(result.allRead) << c.text;
    }
  }
}

// The refusal is an error only: the statement's node is still put in the list, so a caller has to
// look at the errors and not just at the tree.
TEST(StatementList, SwitchIsForTheSystemUserOnly) {
  SystemUser other(7);
  ParserContext context;
  qvtest::ParseResult result = context.parse("SWITCH TO NEW SQL LOG");
  EXPECT_EQ(statementKinds(result.node), std::vector<int>{267});
  EXPECT_EQ(result.errors, std::vector<std::string>{SE(355)});
}

// Relies on SessionUser's destructor, which removes the services again; otherwise the user of an
// earlier test would still answer here.
TEST(StatementList, WithoutSessionServicesNoUserIsTheSystemUser) {
  ParserContext context;
  EXPECT_EQ(context.parse("SWITCH TO NEW SQL LOG").errors, std::vector<std::string>{SE(355)});
}

// Both forms share one slot layout: the table, the column, then the value. SET UNIQUE = 10 leaves
// the column null, and the REPLICATION form leaves the value null.
TEST(StatementList, SetUniqueTrees) {
  ParserContext context;
  qvtest::ParseResult value = context.parse("SET UNIQUE = 10 FOR s.t");
  EXPECT_EQ(value.dump, (std::vector<std::string>{
                            "@ [179, 4] List: @, NULL",
                            "   @ [ 38, 5] SET UNIQUE: @, NULL, @",
                            "      @ [ 84, 5] QualifiedName: NULL, @, @",
                            "         @ [ 82, 4] Identifier: NULL, s",
                            "         @ [ 82, 4] Identifier: NULL, t",
                            "      @ [  4, 9] ExactLiteral: DECIMAL, 0x2, 10",
                        }));
  // The MODULE prefix does not become a name part. It selects the node kind instead, 83 rather
  // than 84, which holds the table's identifier alone.
  qvtest::ParseResult column = context.parse("SET UNIQUE FOR MODULE.t (c) FOR REPLICATION");
  EXPECT_EQ(column.dump, (std::vector<std::string>{
                             "@ [179, 4] List: @, NULL",
                             "   @ [308, 5] SET UNIQUE REPLICATION: @, @, NULL",
                             "      @ [ 83, 3] QualifiedLocalTableName: @",
                             "         @ [ 82, 4] Identifier: NULL, t",
                             "      @ [ 82, 4] Identifier: NULL, c",
                         }));
}

TEST(StatementList, NestedListsStopAtTheWordThatClosesThem) {
  ParserContext context;
  // The text ends in ELSE, which at the top of a request is SY(180) but here has to end the list
  // without an error.
  qvtest::ParseResult result = context.parse("COMMIT; ROLLBACK; ELSE", [](QVExecuteContext* c) {
    c->parseDepth = 1;  // inside an enclosing production
    IL1Atom* list = qvparseNestedStatements(c);
    // The nested list must undo its own count of open blocks before it returns, or later
    // statements would be read as if still inside it.
    EXPECT_EQ(c->statementBlockDepth, 0);
    // The depth was raised by hand above, so it is lowered by hand too.
    c->parseDepth = 0;
    return list;
  });
  EXPECT_EQ(statementKinds(result.node), (std::vector<int>{171, 172}));
  EXPECT_TRUE(result.errors.empty());
  // ELSE has to stay unread, since the enclosing production needs it to go on with its own syntax.
  EXPECT_EQ(qvtpNextToken(context.get()), qvkw::ELSE);
}

// A look-ahead at a statement start goes back to where it began: the
// parameters before and after it get distinct numbers.
TEST(StatementList, LookAheadNeverNumbersAParameterTwice) {
  ParserContext context;
  // Makes "?" acceptable outside a real PREPARE.
  context.get()->dynamicParameters = 1;
  // The second and third statements start with "(": the look-ahead reads
  // past their parameters before they are parsed.
  qvtest::ParseResult result =
      context.parse("SET UNIQUE = ? FOR t; (SELECT a + ? FROM t); (SELECT a + ? FROM t)");
  // The chains of child reads below follow the exact shape of well-formed trees, so a failed parse
  // must stop the test here.
  ASSERT_TRUE(result.errors.empty());
  std::vector<int32_t> numbers;
  for (const IL1Atom* cell = result.node; cell; cell = il1ListNext(cell)) {
    const IL1Atom* statement = il1ListItem(cell);
    // SELECT a + ?: the query statement's SELECT, its one item, the sum.
    const IL1Atom* parameter =
        il1Kind(statement) == 38
            ? il1Child(statement, 3)
            : il1Child(il1Child(il1ListItem(il1Child(il1Child(statement, 1), 2)), 1), 3);
    // Slot 2 of a parameter node is its number. parse resets the counter to 0, so the three
    // parameters must come out as 0, 1, 2 in text order; a repeated or a skipped number would show
    // that the look-ahead left its mark on the counter.
    numbers.push_back(il1SlotValue(parameter, 2));
  }
  EXPECT_EQ(numbers, (std::vector<int32_t>{0, 1, 2}));
}

void deepNesting();

// The body runs on a stack of fixed, small size, so the parser's own depth limit has to act before
// that stack is used up. On a larger default stack, unchecked recursion might pass unnoticed.
TEST(StatementList, DeepNestingIsRefusedNotACrash) {
  qvtest::RunOnStack(512000, [] { deepNesting(); });
}

void deepNesting() {
  ParserContext context;
  // Nothing but opening parentheses: no statement can be completed, so the node must be null.
  std::string parentheses(100000, '(');
  qvtest::ParseResult result = context.parse(parentheses);
  EXPECT_FALSE(result.errors.empty());
  EXPECT_EQ(result.node, nullptr);

  // A chain of introduced name parts recurses once per part.
  std::string chain = "SET UNIQUE FOR t (c) FOR REPLICATION; SET UNIQUE = _a";
  // Makes a name of 100001 parts. The complete statement in front of it shows that what was read
  // before the refusal is kept.
  for (int i = 0; i < 100000; i++) chain += "._a";
  chain += " 'x' FOR t";
  qvtest::ParseResult deep = context.parse(chain);
  // The first statement was read; the refusal comes first among the second's
  // errors, and the rest of the request is skipped.
  EXPECT_EQ(statementKinds(deep.node).front(), 308);
  // front() on an empty vector is undefined, hence the ASSERT.
  ASSERT_FALSE(deep.errors.empty());
  EXPECT_EQ(deep.errors.front(), SY(QVERR_NESTING_TOO_DEEP));
  // Every level entered must be left again on the way out of the refusal. A depth that stayed
  // above 0 would make the next request on this context look nested.
  EXPECT_EQ(context.get()->parseDepth, 0);
  EXPECT_TRUE(deep.allRead);
}

}  // namespace

namespace {

// The keyword numbers the productions name are the lexer's.
TEST(ParserKeywords, NumbersMatchTheLexersSpellings) {
  struct Keyword {
    uint16_t number;
    const char* spelling;
  } keywords[] = {
      {qvkw::ADD, "ADD"},         {qvkw::ALL, "ALL"},           {qvkw::ALTER, "ALTER"},       {qvkw::AND, "AND"},
      {qvkw::ANY, "ANY"},         {qvkw::BEGIN, "BEGIN"},       {qvkw::BIT, "BIT"},           {qvkw::BLOB, "BLOB"},
      {qvkw::BOOLEAN, "BOOLEAN"}, {qvkw::BYTE, "BYTE"},         {qvkw::CALL, "CALL"},         {qvkw::CHAR, "CHAR"},
      {qvkw::CHARACTER, "CHARACTER"}, {qvkw::CHECK, "CHECK"},   {qvkw::CLOB, "CLOB"},         {qvkw::CLOSE, "CLOSE"},
      {qvkw::COMMIT, "COMMIT"},   {qvkw::CREATE, "CREATE"},     {qvkw::DATE, "DATE"},         {qvkw::DAY, "DAY"},
      {qvkw::DEC, "DEC"},         {qvkw::DECIMAL, "DECIMAL"},   {qvkw::DECLARE, "DECLARE"},   {qvkw::DELETE, "DELETE"},
      {qvkw::DESCRIBE, "DESCRIBE"}, {qvkw::DOUBLE, "DOUBLE"},   {qvkw::DROP, "DROP"},         {qvkw::ELSE, "ELSE"},
      {qvkw::ELSEIF, "ELSEIF"},   {qvkw::END, "END"},           {qvkw::EXECUTE, "EXECUTE"},   {qvkw::EXTRACT, "EXTRACT"},
      {qvkw::FALSE, "FALSE"},     {qvkw::FETCH, "FETCH"},       {qvkw::FLOAT, "FLOAT"},       {qvkw::FOR, "FOR"},
      {qvkw::FROM, "FROM"},       {qvkw::GO, "GO"},             {qvkw::GRANT, "GRANT"},       {qvkw::HOUR, "HOUR"},
      {qvkw::IF, "IF"},           {qvkw::IMMEDIATE, "IMMEDIATE"}, {qvkw::INSERT, "INSERT"},   {qvkw::INT, "INT"},
      {qvkw::INTEGER, "INTEGER"}, {qvkw::INTERVAL, "INTERVAL"}, {qvkw::LOCKING, "LOCKING"},   {qvkw::MINUTE, "MINUTE"},
      {qvkw::MODULE, "MODULE"},   {qvkw::MONTH, "MONTH"},       {qvkw::NATIONAL, "NATIONAL"}, {qvkw::NCHAR, "NCHAR"},
      {qvkw::NUMERIC, "NUMERIC"}, {qvkw::ON, "ON"},             {qvkw::OPEN, "OPEN"},         {qvkw::PRECISION, "PRECISION"},
      {qvkw::PREPARE, "PREPARE"}, {qvkw::PRIMARY, "PRIMARY"},   {qvkw::REAL, "REAL"},         {qvkw::RETURN, "RETURN"},
      {qvkw::REVOKE, "REVOKE"},   {qvkw::ROLLBACK, "ROLLBACK"}, {qvkw::SECOND, "SECOND"},     {qvkw::SELECT, "SELECT"},
      {qvkw::SET, "SET"},         {qvkw::SMALLINT, "SMALLINT"}, {qvkw::TABLE, "TABLE"},       {qvkw::TIME, "TIME"},
      {qvkw::TIMESTAMP, "TIMESTAMP"}, {qvkw::TO, "TO"},         {qvkw::TRUE, "TRUE"},         {qvkw::TYPE, "TYPE"},
      {qvkw::UNIQUE, "UNIQUE"},   {qvkw::UPDATE, "UPDATE"},     {qvkw::USER, "USER"},         {qvkw::VARCHAR, "VARCHAR"},
      {qvkw::VARYING, "VARYING"}, {qvkw::WHILE, "WHILE"},       {qvkw::WITH, "WITH"},         {qvkw::WORK, "WORK"},
      {qvkw::WRITE, "WRITE"},     {qvkw::YEAR, "YEAR"},         {qvkw::ZONE, "ZONE"},         {qvkw::SIZE, "SIZE"},
      {qvkw::SQL, "SQL"},         {qvkw::TRANSACTION, "TRANSACTION"},
  };
  // Compares the characters, not the pointers; a failure prints the number that is off.
  for (const Keyword& k : keywords) EXPECT_STREQ(qvtkKeywordText(k.number), k.spelling) << k.number;
}

}  // namespace

namespace {

// In the Sybase dialect each statement is dumped as it is read once the
// server's debug level is above 0; a rejected list is dumped whole above 1.
TEST(StatementList, DebugDumps) {
  // The debug level is global and the dumps go to standard output. Running in a child leaves this
  // process's level alone and yields the output as a string.
  qvtest::ChildResult sybase = qvtest::RunInChild([] {
    qvsrvDebugLevel = 1;
    ParserContext context(QVDIALECT_SYBASE);
    context.parse("COMMIT GO ROLLBACK");
    // Output that is still buffered could be lost if the child ends without the usual stdio
    // clean-up.
    fflush(stdout);
  });
  ASSERT_TRUE(sybase.exitedWith(0)) << sybase.err;
  EXPECT_NE(sybase.out.find("[171, 2] COMMIT"), std::string::npos) << sybase.out;
  EXPECT_NE(sybase.out.find("[172, 2] ROLLBACK"), std::string::npos) << sybase.out;

  qvtest::ChildResult rejected = qvtest::RunInChild([] {
    // Level 2, and a request that is rejected with SY(108) for its missing separator. The line
    // looked for is the list node, which shows that the whole list was dumped and not just its
    // statements.
    qvsrvDebugLevel = 2;
    ParserContext context;
    context.parse("COMMIT ROLLBACK");
    fflush(stdout);
  });
  ASSERT_TRUE(rejected.exitedWith(0)) << rejected.err;
  EXPECT_NE(rejected.out.find("[179, 4] List"), std::string::npos) << rejected.out;
}

}  // namespace
