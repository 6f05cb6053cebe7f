// Stored procedures and functions run as a session runs them: their
// catalogue rows, calls with overloads, parameters of each mode, RETURN,
// the EXECUTE privilege and DROP.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DataChangeFixture.h"
#include "QVCatalogueTypes.h"
#include "QVCheckRoutines.h"
#include "QVCommitRollback.h"
#include "QVDataChangeHooks.h"
#include "QVExecuteContext.h"
#include "QVPrivilegeCache.h"
#include "QVRoutines.h"
#include "QVTColumnChange.h"

namespace qvdatachangetest {
namespace {

class RoutineTest : public DataChangeTest {
 protected:
  // The session from now on is the user's.
  void openAs(const char* user) {
    qvlocalClose(session_);
    std::string why;
    session_ = qvlocalOpen(&db_, user, &why);
    ASSERT_NE(session_, nullptr) << why;
    context = session_->context;
  }
  size_t countWith(int32_t slot, uint32_t column, int32_t value) {
    std::vector<QVTRow*> found = rowsWith(slot, column, value);
    const size_t n = found.size();
    release(found);
    return n;
  }
  std::string specificName(const char* name) {
    std::string found;
    std::vector<QVTRow*> all = rowsWith(QVBT_PSM_ROUTINES, 2, schema_);
    for (QVTRow* row : all) {
      uint32_t length = 0;
      const uint8_t* routine = qvtGetColumnValue(row, 4, &length);
      if (routine && std::string(reinterpret_cast<const char*>(routine), strnlen(reinterpret_cast<const char*>(routine), length)) == name) {
        const uint8_t* specific = qvtGetColumnValue(row, 3, &length);
        found.assign(reinterpret_cast<const char*>(specific), strnlen(reinterpret_cast<const char*>(specific), length));
        found += "|" + std::to_string(qvcatIntColumn(row, 0));
      }
    }
    release(all);
    return found;
  }
};

TEST_F(RoutineTest, AProcedureLoopsOverACursorIntoAnotherTable) {
  ok("CREATE TABLE t (a INT); CREATE TABLE u (a INT); INSERT INTO t VALUES (1), (2), (3); COMMIT");
  ok("CREATE PROCEDURE copy (IN :factor INT) BEGIN"
     " DECLARE c CURSOR FOR SELECT a FROM t ORDER BY a;"
     " OPEN c; FETCH c INTO :factor; WHILE :factor < 100 DO INSERT INTO u VALUES (:factor * 10); FETCH c INTO :factor;"
     " IF :factor = 3 THEN SET :factor = 100; END IF; END WHILE; CLOSE c; END; COMMIT");
  ok("CALL copy(0)");
  EXPECT_EQ(rowsOf("SELECT a FROM u"), (Rows{"10", "20"}));
  const std::string specific = specificName("copy");
  const size_t bar = specific.find('|');
  ASSERT_NE(bar, std::string::npos);
  EXPECT_EQ(specific.substr(0, bar), "_copy_" + specific.substr(bar + 1));
}

TEST_F(RoutineTest, FunctionsReturnTheirValue) {
  ok("CREATE TABLE t (a INT); COMMIT");
  ok("CREATE FUNCTION twice (:x INT) RETURNS INT BEGIN RETURN :x * 2; END;"
     "CREATE FUNCTION nothing (:x INT) RETURNS INT BEGIN SET :x = 1; END; COMMIT");
  ok("DECLARE v INTEGER; SET :v = twice(21); INSERT INTO t VALUES (:v);"
     "SET :v = nothing(1); IF :v IS NULL THEN INSERT INTO t VALUES (-1); END IF");
  // Without RETURN the value is NULL.
  EXPECT_EQ(rowsOf("SELECT a FROM t"), (Rows{"-1", "42"}));
  ok("INSERT INTO t VALUES (1), (2), (3)");
  EXPECT_EQ(rowsOf("SELECT a FROM t WHERE a = twice(1)"), Rows{"2"});
  EXPECT_EQ(rowsOf("SELECT a FROM t WHERE twice(a) > 3"), (Rows{"2", "3", "42"}));
  EXPECT_EQ(rowsOf("SELECT twice(a) FROM t WHERE a > 0 AND a < 3"), (Rows{"2", "4"}));
}

TEST_F(RoutineTest, ParametersOfEachMode) {
  ok("CREATE TABLE u (a INT, b INT); COMMIT");
  ok("CREATE PROCEDURE modes (IN :i INT, OUT :o INT, INOUT :b INT) BEGIN SET :o = :i + 1; SET :b = :b * 10; END; COMMIT");
  ok("DECLARE x INTEGER; DECLARE y INTEGER DEFAULT 4; CALL modes(5, :x, :y); INSERT INTO u VALUES (:x, :y)");
  EXPECT_EQ(rowsOf("SELECT a, b FROM u"), Rows{"6|40"});
  EXPECT_EQ(run("CREATE PROCEDURE outOnly (OUT :o INT) BEGIN SET :o = 1; END; CALL outOnly(1)"), Numbers{432});
}

TEST_F(RoutineTest, OverloadsAndTheirErrors) {
  ok("CREATE TABLE u (a VARCHAR(10)); COMMIT");
  ok("CREATE PROCEDURE f (:x INT) BEGIN INSERT INTO u VALUES ('int'); END;"
     "CREATE PROCEDURE f (:x VARCHAR(5)) BEGIN INSERT INTO u VALUES ('text'); END;"
     "CREATE PROCEDURE d (:x DOUBLE PRECISION) BEGIN INSERT INTO u VALUES ('double'); END;"
     "CREATE PROCEDURE g (:x INT, :y VARCHAR(5)) BEGIN INSERT INTO u VALUES ('g1'); END;"
     "CREATE PROCEDURE g (:x INT, :y DATE) BEGIN INSERT INTO u VALUES ('g2'); END; COMMIT");
  ok("CALL f(1); CALL f('a'); CALL d(1)");
  EXPECT_EQ(rowsOf("SELECT a FROM u"), (Rows{"double", "int", "text"}));
  struct Case {
    const char* text;
    Numbers numbers;
  } const cases[] = {
      {"CREATE PROCEDURE g (:a INT, :b VARCHAR(9)) BEGIN COMMIT; END", {424}},
      {"CREATE PROCEDURE i (:x INT) BEGIN COMMIT; END; CALL i(1.5E0)", {426}},
      {"DROP PROCEDURE f RESTRICT", {426}},
      {"DROP PROCEDURE f (DATE) RESTRICT", {426}},
      {"CALL nowhere(1)", {426}},
      {"CREATE PROCEDURE r () BEGIN RETURN 1; END", {217}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.text), c.numbers) << c.text;
  ok("DROP PROCEDURE f (VARCHAR(5)) RESTRICT; COMMIT");
  EXPECT_EQ(run("CALL f('a')"), Numbers{426});
  ok("CALL f(2)");
  // With one routine of the name, DROP without a list finds it, with its
  // parameters and privileges.
  const std::string d = specificName("d");
  const int32_t key = atoi(d.c_str() + d.find('|') + 1);
  EXPECT_EQ(countWith(QVBT_EXECUTE_PRIVILEGES, 5, key), 1u);
  // A list must match, even for the only routine of the name.
  EXPECT_EQ(run("DROP PROCEDURE d (DATE) RESTRICT"), Numbers{426});
  ok("DROP PROCEDURE d RESTRICT; COMMIT");
  EXPECT_EQ(run("CALL d(1)"), Numbers{426});
  EXPECT_EQ(countWith(QVBT_EXECUTE_PRIVILEGES, 5, key), 0u);
  EXPECT_EQ(countWith(QVBT_PSM_PARAMETERS, 1, key), 0u);
}

// A routine row whose parameter rows are gone (another session's DROP
// committed between the checker's two reads, or a damaged catalogue) is
// no routine: the call, a DROP naming it and a DROP SPECIFIC answer 426
// (the parameter list had holes that the call's check read).
TEST_F(RoutineTest, ARoutineWithoutItsParameterRowsIsNotCalled) {
  ok("CREATE TABLE u (a INT); CREATE PROCEDURE h (IN :x INT, IN :y INT) SPECIFIC h_s BEGIN INSERT INTO u VALUES (:x); "
     "END; COMMIT");
  const std::string h = specificName("h");
  const int32_t key = atoi(h.c_str() + h.find('|') + 1);
  transaction();
  ASSERT_EQ(qvexecDeleteRowsWithValue(context->transaction, qvcatTableId(context, QVBT_PSM_PARAMETERS), 1, key), 1);
  ok("COMMIT");
  EXPECT_EQ(countWith(QVBT_PSM_PARAMETERS, 1, key), 0u);
  for (const char* text : {"CALL h(1, 2)", "CALL h()", "CALL SPECIFIC h_s(1, 2)", "DROP PROCEDURE h (INT, INT) RESTRICT",
                           "DROP SPECIFIC PROCEDURE h_s RESTRICT"})
    EXPECT_EQ(run(text), Numbers{426}) << text;
  EXPECT_EQ(rowsOf("SELECT a FROM u"), Rows{});
}

// A procedure that calls itself without end is stopped, not left to
// overflow the stack; one that stops in time runs.
TEST_F(RoutineTest, CallsNestOnlySoDeep) {
  ok("CREATE TABLE u (a INT); COMMIT");
  // The cursor (never declared) leaves the body to be checked when it
  // runs, so that it may name the procedure it belongs to.
  ok("CREATE PROCEDURE down (:n INT) BEGIN IF :n < 0 THEN DECLARE k CURSOR FOR SELECT a FROM u; END IF;"
     " INSERT INTO u VALUES (:n);"
     " IF :n > 0 THEN CALL down(:n - 1); END IF; END; COMMIT");
  ok("CALL down(3); COMMIT");
  EXPECT_EQ(rowsOf("SELECT a FROM u"), (Rows{"0", "1", "2", "3"}));
  EXPECT_EQ(run("CALL down(1000)").at(0), 487);
  EXPECT_EQ(rowsOf("SELECT a FROM u"), (Rows{"0", "1", "2", "3"}));
}

int gLoggedRows = 0;
int logInsertedRow(QVExecuteContext*, IL2Atom*, QVTRow*) { return ++gLoggedRows > 0; }

// Inside a routine the rows a body inserts go to the log one by one; the
// CALL's text then must not go there as well.
TEST_F(RoutineTest, ACallWhoseBodyLoggedRowsIsNotLoggedAgain) {
  ok("CREATE TABLE u (a INT); CREATE PROCEDURE ins (:x INT) BEGIN INSERT INTO u VALUES (:x); END;"
     "CREATE PROCEDURE noop (:x INT) BEGIN SET :x = 1; END; COMMIT");
  QVDataChangeHooks hooks{};
  hooks.qvexecLogInsertRow = logInsertedRow;
  qvexecSetDataChangeHooks(&hooks);
  gLoggedRows = 0;
  ok("CALL ins(1)");
  const int32_t afterInsert = context->logStatement;
  ok("CALL noop(1)");
  const int32_t afterNoop = context->logStatement;
  qvexecSetDataChangeHooks(nullptr);
  EXPECT_EQ(gLoggedRows, 1);
  EXPECT_EQ(afterInsert, 0);
  EXPECT_EQ(afterNoop, 1);
}

TEST_F(RoutineTest, ABodyThatCreatesATableIsStoredUnchecked) {
  ok("CREATE PROCEDURE build () BEGIN IF 1 = 1 THEN CREATE TABLE made (a INT); END IF; INSERT INTO made VALUES (7); END;"
     "COMMIT");
  ok("CALL build()");
  EXPECT_EQ(rowsOf("SELECT a FROM made"), Rows{"7"});
}

TEST_F(RoutineTest, TheRoutineChosenMustBeGranted) {
  ok("CREATE TABLE u (a INT); CREATE PROCEDURE p (:x INT) BEGIN INSERT INTO u VALUES (:x); END;"
     "CREATE PROCEDURE p (:x VARCHAR(5)) BEGIN SET :x = 'b'; END; COMMIT");
  // BOB is granted p(VARCHAR) only: the one whose parameter row says so.
  const int32_t bob = put(QVBT_USERS, {{1, "BOB"}});
  int32_t granted = QVCAT_NONE;
  std::vector<QVTRow*> parameters = rowsWith(QVBT_PSM_PARAMETERS, 5, 1);
  for (QVTRow* row : parameters) {
    QVTRow* descriptor = qvcatDataTypeDescriptorRow(context, qvcatIntColumn(row, 4), 0);
    if (descriptor && qvcatIntColumn(descriptor, 4) == 10) granted = qvcatIntColumn(row, 1);
    if (descriptor) qvtReleaseRow(descriptor);
  }
  release(parameters);
  ASSERT_NE(granted, QVCAT_NONE);
  put(QVBT_EXECUTE_PRIVILEGES, {{1, system_}, {2, bob}, {3, catalog_}, {4, schema_}, {5, granted}, {6, "NO"}});
  ok("COMMIT");
  openAs("BOB");
  if (HasFatalFailure()) return;
  qvpchkFlushCache();
  EXPECT_EQ(run("CALL \"_SYSTEM\".p(1)"), Numbers{427});
  EXPECT_EQ(run("CALL \"_SYSTEM\".p('a')"), Numbers{});
}

// GRANT and REVOKE EXECUTE written in SQL name their routine as DROP does:
// the only one of its name, or the one of exactly the types listed; the
// routine granted is the one a call by the grantee may choose.
TEST_F(RoutineTest, GrantAndRevokeNameTheirRoutineInSql) {
  ok("CREATE TABLE u (a INT); CREATE PROCEDURE p (:x INT) BEGIN INSERT INTO u VALUES (:x); END;"
     "CREATE FUNCTION f (:x INT) RETURNS INT BEGIN RETURN 1; END;"
     "CREATE FUNCTION f (:x VARCHAR(5)) RETURNS INT BEGIN RETURN 2; END; INSERT INTO u VALUES (0); COMMIT");
  put(QVBT_USERS, {{1, "BOB"}});
  ok("COMMIT");
  const struct {
    const char* text;
    Numbers numbers;
  } refused[] = {
      {"GRANT EXECUTE ON FUNCTION f TO BOB", {426}},  // two of the name
      {"GRANT EXECUTE ON FUNCTION f (DATE) TO BOB", {426}},
      {"GRANT EXECUTE ON PROCEDURE f (INT) TO BOB", {426}},  // a function
      {"REVOKE EXECUTE ON FUNCTION nosuch FROM BOB RESTRICT", {426}},
  };
  for (const auto& c : refused) EXPECT_EQ(run(c.text), c.numbers) << c.text;
  ok("GRANT SELECT, INSERT ON u TO BOB; GRANT EXECUTE ON PROCEDURE p TO BOB;"
     "GRANT EXECUTE ON FUNCTION f (VARCHAR(5)) TO BOB; COMMIT");
  openAs("BOB");
  EXPECT_EQ(run("CALL \"_SYSTEM\".p(1)"), Numbers{});
  EXPECT_EQ(run("SELECT \"_SYSTEM\".f('a') FROM \"_SYSTEM\".u"), Numbers{});
  const Numbers other = run("SELECT \"_SYSTEM\".f(1) FROM \"_SYSTEM\".u");
  EXPECT_TRUE(!other.empty() && other[0] == 427) << ::testing::PrintToString(other);
  ok("COMMIT");
  openAs("_SYSTEM");
  ok("REVOKE EXECUTE ON PROCEDURE p FROM BOB RESTRICT; COMMIT");
  openAs("BOB");
  EXPECT_EQ(run("CALL \"_SYSTEM\".p(1)"), Numbers{427});
}

// A specific name names one routine: CALL, a function call and DROP take
// it whatever the overloads, but the routine must still be of the kind and
// fit the arguments; CREATE refuses one that exists or lies in another
// schema than the routine's name.
TEST_F(RoutineTest, SpecificNamesNameOneRoutine) {
  put(QVBT_SCHEMATA, {{1, system_}, {2, catalog_}, {3, "other"}});
  ok("CREATE TABLE u (a VARCHAR(10)); COMMIT");
  ok("CREATE PROCEDURE p (:x INT) SPECIFIC p_int BEGIN INSERT INTO u VALUES ('int'); END;"
     "CREATE PROCEDURE p (:x VARCHAR(5)) SPECIFIC p_text BEGIN INSERT INTO u VALUES ('text'); END;"
     "CREATE FUNCTION f (:x INT) RETURNS INT SPECIFIC f_one BEGIN RETURN :x + 1; END; COMMIT");
  EXPECT_EQ(specificName("f").substr(0, 6), "f_one|");
  ok("CALL SPECIFIC p_text('a'); CALL SPECIFIC p_int(1); INSERT INTO u VALUES (CAST(SPECIFIC f_one(41) AS VARCHAR(10)))");
  EXPECT_EQ(rowsOf("SELECT a FROM u"), (Rows{"42", "int", "text"}));
  struct Case {
    const char* text;
    Numbers numbers;
  } const cases[] = {
      {"CREATE PROCEDURE p (:x DATE) SPECIFIC p_int BEGIN COMMIT; END", {422}},
      {"CREATE FUNCTION g () RETURNS INT SPECIFIC p_text BEGIN RETURN 1; END", {422}},
      {"CREATE PROCEDURE q () SPECIFIC other.q_s BEGIN COMMIT; END", {425}},
      {"CREATE PROCEDURE other.q () SPECIFIC \"_SYSTEM\".q_s BEGIN COMMIT; END", {425}},
      {"CREATE PROCEDURE q () SPECIFIC nowhere.q_s BEGIN COMMIT; END", {110}},
      {"CALL SPECIFIC nowhere(1)", {426}},
      {"CALL SPECIFIC f_one(1)", {426}},    // a function
      {"CALL SPECIFIC p_int('a')", {426}},  // the argument does not fit
      {"CALL SPECIFIC p_int()", {426}},
      {"SELECT SPECIFIC p_int(1) FROM u", {426, 106}},
      {"DROP SPECIFIC PROCEDURE nowhere RESTRICT", {426}},
      {"DROP SPECIFIC FUNCTION p_int RESTRICT", {426}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.text), c.numbers) << c.text;
  // The specific name of another schema is kept with its own schema.
  ok("CREATE PROCEDURE other.q () SPECIFIC other.q_s BEGIN COMMIT; END; COMMIT");
  ok("DROP SPECIFIC PROCEDURE p_text RESTRICT; COMMIT");
  EXPECT_EQ(run("CALL p('a')"), Numbers{426});
  ok("CALL p(2); DROP SPECIFIC FUNCTION f_one CASCADE; COMMIT");
  EXPECT_EQ(run("CALL SPECIFIC p_text('a')"), Numbers{426});
  EXPECT_EQ(run("SELECT f(1) FROM u"), (Numbers{426, 106}));
}

// Only the owner of a schema names specific names in it, to create or to
// drop a routine by one.
TEST_F(RoutineTest, ASpecificNameNeedsItsSchemasOwner) {
  ok("CREATE PROCEDURE p () SPECIFIC p_s BEGIN COMMIT; END; COMMIT");
  put(QVBT_USERS, {{1, "BOB"}});
  ok("COMMIT");
  openAs("BOB");
  if (HasFatalFailure()) return;
  EXPECT_EQ(run("CREATE PROCEDURE \"_SYSTEM\".q () SPECIFIC \"_SYSTEM\".q_s BEGIN COMMIT; END"), Numbers{194});
  EXPECT_EQ(run("DROP SPECIFIC PROCEDURE \"_SYSTEM\".p_s RESTRICT"), Numbers{194});
}

// A routine whose body calls another is recorded as its user: DROP ...
// RESTRICT of the one called is refused while the user lives, and the
// records go with the user. CASCADE drops it all the same.
TEST_F(RoutineTest, ARoutineInUseIsNotDroppedWithRestrict) {
  ok("CREATE TABLE u (a INT); CREATE FUNCTION inc (:x INT) RETURNS INT BEGIN RETURN :x + 1; END;"
     "CREATE PROCEDURE put (:x INT) BEGIN INSERT INTO u VALUES (inc(:x)); IF inc(:x) > 5 THEN INSERT INTO u VALUES (inc(0)); END IF; END;"
     "CREATE PROCEDURE top () BEGIN CALL put(1); END; COMMIT");
  const auto keyOf = [&](const char* name) {
    const std::string specific = specificName(name);
    return int32_t(atoi(specific.c_str() + specific.find('|') + 1));
  };
  const int32_t inc = keyOf("inc"), put = keyOf("put"), top = keyOf("top");
  // put uses inc once, however often it calls it; top uses put.
  EXPECT_EQ(countWith(QVBT_TRIGGER_OBJECT_USAGE, QVRoutineUseUser, put), 1u);
  EXPECT_EQ(countWith(QVBT_TRIGGER_OBJECT_USAGE, QVRoutineUseObject, inc), 1u);
  EXPECT_EQ(countWith(QVBT_TRIGGER_OBJECT_USAGE, QVRoutineUseUser, top), 1u);
  struct Case {
    const char* text;
    Numbers numbers;
  } const refused[] = {
      {"DROP FUNCTION inc RESTRICT", {275}},
      {"DROP PROCEDURE put RESTRICT", {275}},
      {"DROP PROCEDURE put (INT) RESTRICT", {275}},
  };
  for (const Case& c : refused) EXPECT_EQ(run(c.text), c.numbers) << c.text;
  EXPECT_TRUE(hasTuple("(275, SE, \"put\")")) << ::testing::PrintToString(last_.tuples);
  ok("CALL top()");
  EXPECT_EQ(rowsOf("SELECT a FROM u"), Rows{"2"});
  // Dropping the user takes its records: then the one it used may go.
  ok("DROP PROCEDURE top RESTRICT; COMMIT");
  EXPECT_EQ(countWith(QVBT_TRIGGER_OBJECT_USAGE, QVRoutineUseUser, top), 0u);
  ok("DROP PROCEDURE put RESTRICT; COMMIT");
  EXPECT_EQ(countWith(QVBT_TRIGGER_OBJECT_USAGE, QVRoutineUseObject, inc), 0u);
  ok("DROP FUNCTION inc RESTRICT; COMMIT");
  // CASCADE drops a routine in use; its user then fails when it runs.
  ok("CREATE FUNCTION inc (:x INT) RETURNS INT BEGIN RETURN :x + 1; END;"
     "CREATE PROCEDURE put (:x INT) BEGIN INSERT INTO u VALUES (inc(:x)); END; COMMIT");
  ok("DROP FUNCTION inc CASCADE; COMMIT");
  EXPECT_EQ(countWith(QVBT_TRIGGER_OBJECT_USAGE, QVRoutineUseObject, keyOf("put")), 0u);
  EXPECT_EQ(run("CALL put(1)"), Numbers{426});
}

// A check constraint, of a table or a domain, whose condition calls a
// function uses it as a routine does: the function is kept by RESTRICT
// until the constraint goes, with its table, by ALTER TABLE or with its
// domain. Its records are its own: dropping a routine whose key is the
// constraint's leaves them.
TEST_F(RoutineTest, ACheckConstraintThatCallsAFunctionKeepsIt) {
  ok("CREATE FUNCTION pos (:x INT) RETURNS INT BEGIN IF :x > 0 THEN RETURN 1; END IF; RETURN 0; END; COMMIT");
  const std::string pos = specificName("pos");
  const int32_t key = atoi(pos.c_str() + pos.find('|') + 1);
  struct Case {
    const char* create;
    const char* drop;
  } const cases[] = {
      {"CREATE TABLE t (a INT CHECK (pos(a) = 1))", "DROP TABLE t RESTRICT"},
      {"CREATE TABLE t (a INT); ALTER TABLE t ADD CONSTRAINT c CHECK (pos(a) = 1)",
       "ALTER TABLE t DROP CONSTRAINT c RESTRICT; DROP TABLE t RESTRICT"},
      {"CREATE DOMAIN d AS INT CHECK (pos(VALUE) = 1)", "DROP DOMAIN d RESTRICT"},
  };
  for (const Case& c : cases) {
    ok(std::string(c.create) + "; COMMIT");
    EXPECT_EQ(countWith(QVBT_TRIGGER_OBJECT_USAGE, QVRoutineUseObject, key), 1u) << c.create;
    EXPECT_EQ(run("DROP FUNCTION pos RESTRICT"), Numbers{275}) << c.create;
    ok(std::string(c.drop) + "; COMMIT");
    EXPECT_EQ(countWith(QVBT_TRIGGER_OBJECT_USAGE, QVRoutineUseObject, key), 0u) << c.drop;
  }
  // A row of a routine whose key is the constraint's stays with the
  // constraint's drop, and the other way round.
  ok("CREATE TABLE t (a INT CHECK (pos(a) = 1)); COMMIT");
  std::vector<QVTRow*> uses = rowsWith(QVBT_TRIGGER_OBJECT_USAGE, QVRoutineUseObject, key);
  ASSERT_EQ(uses.size(), 1u);
  const int32_t constraint = qvcatIntColumn(uses[0], QVRoutineUseUser);
  release(uses);
  put(QVBT_TRIGGER_OBJECT_USAGE, {{1, constraint}, {2, "ROUTINE"}, {3, key}, {4, "ROUTINE"}});
  ok("COMMIT");
  ok("DROP TABLE t RESTRICT; COMMIT");
  EXPECT_EQ(countWith(QVBT_TRIGGER_OBJECT_USAGE, QVRoutineUseUser, constraint), 1u);
  EXPECT_EQ(run("DROP FUNCTION pos RESTRICT"), Numbers{275});
}

// EXECUTE IMMEDIATE's OUT and INOUT arguments get what the text assigned
// to them, also when they are the caller's parameters, which the text
// itself could not name; an IN argument is only read.
// A table of uses without the column of the user's kind (a database made
// before it, opened without the server's upgrade) records no use, so a
// routine or constraint that calls one is refused instead of leaving the
// routine open to DROP ... RESTRICT; a trigger's uses are still deleted.
TEST_F(RoutineTest, UsesWithoutTheKindColumnAreRefused) {
  ok("CREATE TABLE u (a INT); CREATE FUNCTION inc (:x INT) RETURNS INT BEGIN RETURN :x + 1; END; COMMIT");
  const int32_t uses = qvcatTableId(context, QVBT_TRIGGER_OBJECT_USAGE);
  put(QVBT_TRIGGER_OBJECT_USAGE, {{1, 77}, {2, "TABLE"}, {3, 5}});
  transaction();
  QVTTableHandle* table = qvcatOpenTableForUpdate(context, uses);
  ASSERT_NE(table, nullptr);
  ASSERT_TRUE(qvtDropColumn(table, QVRoutineUseUserKind));
  ok("COMMIT");
  const struct {
    const char* text;
    Numbers numbers;
  } kCases[] = {
      {"CREATE PROCEDURE put (:x INT) BEGIN INSERT INTO u VALUES (inc(:x)); END", {123}},
      {"CREATE TABLE t (a INT CHECK (inc(a) > 0))", {123}},
      {"CREATE PROCEDURE lone (:x INT) BEGIN INSERT INTO u VALUES (:x); END", {}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(run(c.text), c.numbers) << c.text;
    run("ROLLBACK");
  }
  transaction();
  EXPECT_TRUE(qvexecDeleteRoutineUses(context, 77, nullptr));
  EXPECT_EQ(countWith(QVBT_TRIGGER_OBJECT_USAGE, QVRoutineUseUser, 77), 0u);
  ok("DROP FUNCTION inc RESTRICT; COMMIT");
}

TEST_F(RoutineTest, UsingArgumentsOfEachModeComeBack) {
  ok("CREATE TABLE u (a INT, b INT, c INT); CREATE TABLE w (t VARCHAR(20));"
     "CREATE PROCEDURE io (IN :i INT, OUT :o INT, INOUT :b INT) BEGIN SET :o = :i + 1; SET :b = :b * 10; END;"
     "CREATE PROCEDURE bang (INOUT :t VARCHAR(20)) BEGIN SET :t = :t || '!'; END;"
     "CREATE PROCEDURE wrap (IN :a INT, OUT :r INT, INOUT :s INT) BEGIN"
     " EXECUTE IMMEDIATE 'CALL io(?, ?, ?)' USING :a, OUT :r, INOUT :s; END;"
     "CREATE PROCEDURE wrapText (INOUT :t VARCHAR(20)) BEGIN"
     " EXECUTE IMMEDIATE 'CALL bang(?)' USING INOUT :t; INSERT INTO w VALUES (:t); END; COMMIT");
  struct Case {
    const char* text;
    Numbers numbers;
    Rows rows;  // of u afterwards
  } const cases[] = {
      {"DECLARE x1 INTEGER DEFAULT 5; DECLARE y1 INTEGER; DECLARE z1 INTEGER DEFAULT 3;"
       "EXECUTE IMMEDIATE 'CALL io(?, ?, ?)' USING :x1, OUT :y1, INOUT :z1; INSERT INTO u VALUES (:x1, :y1, :z1)",
       {},
       {"5|6|30"}},
      {"DECLARE x2 INTEGER DEFAULT 5; DECLARE y2 INTEGER; DECLARE z2 INTEGER DEFAULT 3;"
       "EXECUTE IMMEDIATE 'CALL io(?, ?, ?)' USING IN 7, OUT :y2, IN OUT :z2; INSERT INTO u VALUES (:x2, :y2, :z2)",
       {},
       {"5|8|30"}},
      // Through a procedure: its parameters receive, and pass on to the caller's.
      {"DECLARE y3 INTEGER; DECLARE z3 INTEGER DEFAULT 2; CALL wrap(4, :y3, :z3); INSERT INTO u VALUES (0, :y3, :z3)",
       {},
       {"0|5|20"}},
      {"DECLARE y4 INTEGER DEFAULT 1; EXECUTE IMMEDIATE 'CALL io(1, ?, ?)' USING OUT 3, INOUT :y4", {432}, {}},
      {"DECLARE y5 INTEGER DEFAULT 1; EXECUTE IMMEDIATE 'CALL io(1, ?, ?)' USING OUT :nowhere, INOUT :y5", {430}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.text), c.numbers) << c.text;
    EXPECT_EQ(rowsOf("SELECT a, b, c FROM u"), c.rows) << c.text;
    run("DELETE FROM u; COMMIT");
  }
  // Text: the bytes outlive the run's context.
  ok("DECLARE t1 VARCHAR(20) DEFAULT 'hi'; EXECUTE IMMEDIATE 'CALL bang(?)' USING INOUT :t1;"
     "INSERT INTO w VALUES (:t1); CALL wrapText(:t1); INSERT INTO w VALUES (:t1)");
  EXPECT_EQ(rowsOf("SELECT t FROM w"), (Rows{"hi!", "hi!!", "hi!!"}));
}

}  // namespace
}  // namespace qvdatachangetest
