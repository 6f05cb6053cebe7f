// CREATE TABLE, constraint rows, collations and the checks of table
// definitions, run as SQL through a local session on a real catalogue.
#include <gtest/gtest.h>

#include <cstring>

#include "DefinitionFixture.h"
#include "IL1PackedTree.h"
#include "QVCheckConstraints.h"
#include "QVCheckIndexStatements.h"
#include "QVCheckTableDefinition.h"
#include "QVCreateTable.h"
#include "QVIndexStatements.h"
#include "QVTIncoreIndex.h"
#include "QVTableConstraints.h"

namespace {

using qvdeftest::DefinitionTest;
using Numbers = std::vector<int>;

// Runs definition statements through the fixture's local session and then reads the catalogue
// tables to see which rows were written, changed or left out. Rows handed out by the lookup
// helpers are held until the test releases them, so values needed later are copied first. Refusals
// are a parameterised list of setup, statement and expected numbers. Some tests put rows into the
// catalogue themselves, or call the checks and the storage code directly with nodes made by hand.
// The constants are column numbers, counted from 0, where a row's own key sits.
enum : uint32_t {
  kType = 4, kCount = 5, kStorage = 7, kOnCommit = 8,  // TABLES
  kPosition = 1, kDefaultTree = 5, kNullable = 6, kDefaultText = 8,  // COLUMNS
};

TEST_F(DefinitionTest, CreateTableWritesItsRowsAndTheCreatorsPrivileges) {
  ok("CREATE TABLE t (a INT, b VARCHAR(10) DEFAULT 'x')");
  QVTRow* table = tableRow("T");
  ASSERT_NE(table, nullptr);
  // The key in column 0 is what the column, descriptor and privilege rows refer to, so it is read
  // before the row is released.
  const int32_t key = qvcatIntColumn(table, 0);
  EXPECT_EQ(text(table, kType), "BASE TABLE");
  EXPECT_EQ(qvcatIntColumn(table, kCount), 2);
  EXPECT_NE(qvcatIntColumn(table, kStorage), QVCAT_NONE);
  qvtReleaseRow(table);
  std::vector<QVTRow*> columns = rows(QVBT_COLUMNS, key, 0);
  ASSERT_EQ(columns.size(), 2u);
  // Tells the two rows apart by their stored position, so the test does not depend on the order in
  // which the lookup returns them.
  QVTRow* b = qvcatIntColumn(columns[0], kPosition) == 2 ? columns[0] : columns[1];
  QVTRow* a = b == columns[0] ? columns[1] : columns[0];
  EXPECT_EQ(qvcatIntColumn(a, kPosition), 1);
  EXPECT_EQ(text(a, kDefaultTree), "<null>");
  // A default is stored twice, as the text written and as a packed tree. The tree is binary, hence
  // the separate length when it is unpacked below.
  EXPECT_EQ(text(b, kDefaultText), "'x'");
  uint32_t length = 0;
  const char* tree = qvcatTextColumn(b, kDefaultTree, &length);
  ASSERT_NE(tree, nullptr);
  EXPECT_NE(il1UnpackStoredTree(context, reinterpret_cast<const uint8_t*>(tree), length), nullptr);
  EXPECT_EQ(text(a, kNullable), "YES");
  release(columns);
  std::vector<QVTRow*> descriptors = rows(QVBT_DATA_TYPE_DESCRIPTOR, key, 0);
  EXPECT_EQ(descriptors.size(), 2u);
  release(descriptors);
  std::vector<QVTRow*> tablePrivileges = rowsWith(QVBT_TABLE_PRIVILEGES, 5, key);
  std::vector<QVTRow*> columnPrivileges = rowsWith(QVBT_COLUMN_PRIVILEGES, 5, key);
  // Six rows cover the table as a whole; the ten for columns come to five for each of the two
  // columns.
  EXPECT_EQ(tablePrivileges.size(), 6u);
  EXPECT_EQ(columnPrivileges.size(), 10u);
  // The creator stands in both columns 1 and 2 of each row, and the YES in column 7 is checked for
  // every table privilege.
  for (QVTRow* r : tablePrivileges) {
    EXPECT_EQ(qvcatIntColumn(r, 1), system_);
    EXPECT_EQ(qvcatIntColumn(r, 2), system_);
    EXPECT_EQ(text(r, 7), "YES");
  }
  for (QVTRow* r : columnPrivileges) EXPECT_EQ(text(r, 8), "YES");
  release(tablePrivileges);
  release(columnPrivileges);
  // The creator may use the table at once: an index over it is made.
  EXPECT_EQ(run("CREATE INDEX i ON t (b, a)"), Numbers{});
  EXPECT_EQ(last_.status, "00000");
}

TEST_F(DefinitionTest, PrimaryKeysMakeTheirColumnsNotNullUnlessDeferrable) {
  ok("CREATE TABLE p (a INT PRIMARY KEY, b INT)");
  ok("CREATE TABLE d (a INT, b INT, PRIMARY KEY (a) DEFERRABLE)");
  // The two tables differ in the deferrable key: P's first column turns to NO, D's stays YES.
  for (auto [table, nullable] : {std::pair{"P", "NO"}, std::pair{"D", "YES"}}) {
    std::vector<QVTRow*> columns = rows(QVBT_COLUMNS, tableKey(table), 0);
    ASSERT_EQ(columns.size(), 2u);
    // Only the column at position 1 belongs to the key; b is expected to stay YES in both tables.
    for (QVTRow* c : columns)
      EXPECT_EQ(text(c, kNullable), qvcatIntColumn(c, kPosition) == 1 ? nullable : "YES") << table;
    release(columns);
  }
  // The key's index is catalogued: kind 0 over column 0.
  std::vector<QVTRow*> indexes = rows(QVBT_INDEXES, tableKey("P"), 1);
  ASSERT_EQ(indexes.size(), 1u);
  EXPECT_EQ(qvcatIntColumn(indexes[0], 8), 0);
  // No name was written for the key, so its index has a generated one that starts with _I.
  EXPECT_EQ(text(indexes[0], 3).substr(0, 2), "_I");
  release(indexes);
}

TEST_F(DefinitionTest, ForeignKeyToTheTablesOwnKey) {
  // The reference names the table being created, so it can only be resolved against the primary
  // key of the same statement. Both constraints must be catalogued.
  ok("CREATE TABLE tree (id INT PRIMARY KEY, parent INT REFERENCES tree)");
  std::vector<QVTRow*> constraints = rows(QVBT_TABLE_CONSTRAINTS, tableKey("TREE"), 1);
  ASSERT_EQ(constraints.size(), 2u);
  int foreign = 0;
  // Adds 1 for each row whose type matches; the other row has to be the primary key.
  for (QVTRow* c : constraints) foreign += text(c, 4) == "FOREIGN KEY";
  EXPECT_EQ(foreign, 1);
  // An unnamed constraint is named after its key.
  const int32_t key = qvcatIntColumn(constraints[0], 3);
  release(constraints);
  QVTRow* name = qvcatRowByKey(context, qvcatTableId(context, QVBT_CONSTRAINTS), key);
  // Ten digits padded with zeros: key 57 would give _C0000000057. That makes 12 characters, which
  // fit the buffer with their end mark.
  char expected[16];
  snprintf(expected, sizeof expected, "_C%010d", int(key));
  EXPECT_EQ(text(name, 3), expected);
  if (name) qvtReleaseRow(name);
}

TEST_F(DefinitionTest, GlobalTemporaryTableHasNoStorage) {
  ok("CREATE GLOBAL TEMPORARY TABLE g (a INT)");
  QVTRow* table = tableRow("G");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(text(table, kType), "GLOBAL TEMPORARY");
  // The catalogue row carries no storage, unlike that of a base table; TemporaryStorageOfASession
  // shows a session getting its own.
  EXPECT_EQ(qvcatIntColumn(table, kStorage), QVCAT_NONE);
  EXPECT_EQ(qvcatIntColumn(table, kOnCommit), 0);
  qvtReleaseRow(table);
}

// Rows 3 and 7 of a committed table share a value: the UNIQUE is refused
// with a query naming them, and nothing of it stays.
TEST_F(DefinitionTest, UniqueOverDuplicateRowsIsRefused) {
  // Committed first, because the rows are put in by a separate transaction that must find the
  // table's storage.
  ok("CREATE TABLE t (a INT, b INT); COMMIT");
  QVTRow* table = tableRow("T");
  const int32_t storage = qvcatIntColumn(table, kStorage);
  qvtReleaseRow(table);
  // Writes below the SQL level to get hold of the row ids, which the message is expected to quote.
  QVTTransaction* t = qvtBeginTransaction(database_, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  QVTTableHandle* handle = qvtOpenTable(t, uint32_t(storage), 1);
  ASSERT_NE(handle, nullptr);
  std::vector<uint32_t> ids;
  for (int32_t i = 0; i < 9; i++) {
    QVTRow* r = qvtInsertRow(handle);
    // Column a runs 0 to 6, then 3 again, then 8, so only the rows inserted at 3 and 7 clash.
    // Column b runs 0 to 8 without a repeat and can take the UNIQUE later.
    setInt(r, 0, i == 7 ? 3 : i);
    setInt(r, 1, i);
    ids.push_back(qvtRowId(r));
    qvtReleaseRow(r);
  }
  // ALTER TABLE runs in another transaction, so the rows have to be committed before it looks for
  // duplicates.
  ASSERT_EQ(qvtCommitTransaction(t), 0u);
  EXPECT_EQ(run("ALTER TABLE t ADD UNIQUE (a)"), Numbers{468});
  ASSERT_FALSE(last_.tuples.empty());
  char expected[80];
  snprintf(expected, sizeof expected, "WHERE INDEX IN (%u, %u)", ids[3], ids[7]);
  EXPECT_NE(last_.tuples[0].find(expected), std::string::npos) << last_.tuples[0];
  // The message is itself a quoted field, so the quotes around the names arrive with a backslash
  // before them. The table appears as written, in small letters.
  EXPECT_NE(last_.tuples[0].find("SELECT * FROM \\\"_SYSTEM\\\".\\\"t\\\""), std::string::npos);
  // The refusal must take its catalogue rows with it; a constraint left behind would stand without
  // an index.
  EXPECT_EQ(0u, count(QVBT_TABLE_CONSTRAINTS, tableKey("T"), 1));
  // Without the duplicate the key is added, with its index.
  ok("ALTER TABLE t ADD UNIQUE (b)");
  std::vector<QVTRow*> indexes = rows(QVBT_INDEXES, tableKey("T"), 1);
  EXPECT_EQ(indexes.size(), 1u);
  release(indexes);
}

TEST_F(DefinitionTest, WithoutCheckOnAddOnlyTheNameRows) {
  // Has to be cleared before the statement runs, since it decides whether adding the constraint
  // also writes its key columns and builds its index.
  qvdeftest::gCheckOnAdd = 0;
  ok("CREATE TABLE t (a INT, CONSTRAINT k UNIQUE (a))");
  const int32_t key = tableKey("T");
  std::vector<QVTRow*> constraints = rows(QVBT_TABLE_CONSTRAINTS, key, 1);
  ASSERT_EQ(constraints.size(), 1u);
  const int32_t constraint = qvcatIntColumn(constraints[0], 3);
  release(constraints);
  EXPECT_EQ(0u, count(QVBT_KEY_COLUMN_USAGE, constraint, 0));
  EXPECT_EQ(0u, count(QVBT_INDEXES, key, 1));
  QVTRow* name = qvcatRowByKey(context, qvcatTableId(context, QVBT_CONSTRAINTS), constraint);
  ASSERT_NE(name, nullptr);
  // Names are stored as they were written, although the lookups here use capitals, as in
  // tableKey("T").
  EXPECT_EQ(text(name, 3), "k");
  qvtReleaseRow(name);
}

TEST_F(DefinitionTest, CollationRows) {
  ok("CREATE COLLATION plain FOR SQL_TEXT FROM DEFAULT");
  ok("CREATE COLLATION heir FOR SQL_TEXT FROM c0");
  ok("CREATE COLLATION spaced FOR SQL_TEXT FROM c0 PAD SPACE");
  struct Case {
    const char* name;
    const char* kind;
    const char* pad;
  };
  // FROM DEFAULT gives an ordinal collation. FROM another collation gives an inherited one, which
  // has NO PAD here unless the statement writes PAD SPACE itself.
  for (const Case& c : {Case{"PLAIN", "ORDINAL", "PAD SPACE"}, Case{"HEIR", "INHERITED", "NO PAD"},
                        Case{"SPACED", "INHERITED", "PAD SPACE"}}) {
    QVTRow* r = qvcatRowByKeyAndName(context, qvcatTableId(context, QVBT_COLLATIONS), schema_, c.name);
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(text(r, 6), c.kind) << c.name;
    EXPECT_EQ(text(r, 5), c.pad) << c.name;
    qvtReleaseRow(r);
  }
  EXPECT_EQ(run("CREATE COLLATION heir FOR SQL_TEXT FROM c0"), Numbers{297});
  EXPECT_EQ(run("DROP COLLATION nothing"), Numbers{198});
}

TEST_F(DefinitionTest, DroppingACollationTurnsItsHeirsOrdinal) {
  ok("CREATE COLLATION base FOR SQL_TEXT FROM c0");
  ok("CREATE COLLATION heir FOR SQL_TEXT FROM base");
  // The index orders its keys by heir, so a change in what heir is built on reaches the stored
  // index too.
  ok("CREATE TABLE t (a VARCHAR(10) COLLATE heir); CREATE INDEX i ON t (a)");
  ok("DROP COLLATION base");
  const int32_t collations = qvcatTableId(context, QVBT_COLLATIONS);
  transaction();
  EXPECT_EQ(qvcatRowByKeyAndName(context, collations, schema_, "BASE"), nullptr);
  QVTRow* heir = qvcatRowByKeyAndName(context, collations, schema_, "HEIR");
  ASSERT_NE(heir, nullptr);
  // Heir outlives its parent: it changes from inherited to ordinal, and column 9 now leads to c0,
  // from which the dropped base was made.
  EXPECT_EQ(text(heir, 6), "ORDINAL");
  EXPECT_EQ(qvcatIntColumn(heir, 9), c0_);
  qvtReleaseRow(heir);
  // The index over the column was built again and is still there.
  std::vector<QVTRow*> indexes = rows(QVBT_INDEXES, tableKey("T"), 1);
  ASSERT_EQ(indexes.size(), 1u);
  QVTRow* table = tableRow("T");
  QVTTableHandle* handle = qvtOpenTable(transaction(), uint32_t(qvcatIntColumn(table, kStorage)), 0);
  uint32_t info[11] = {};
  // The catalogue row alone would not prove the rebuild, so the storage is asked for an index
  // under the same key.
  EXPECT_TRUE(qvtIndexInfo(handle, uint32_t(qvcatIntColumn(indexes[0], 0)), info, sizeof info));
  qvtReleaseRow(table);
  release(indexes);
}

// Refusals of table definitions, one statement list each after the setup.
struct Refusal {
  const char* setup;
  const char* statement;
  Numbers numbers;
};

// Each entry runs as a test of its own with a new fixture, so tables made by one setup cannot
// disturb the next entry.
class DefinitionRefusals : public DefinitionTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(DefinitionRefusals, Numbers) {
  const Refusal& r = GetParam();
  // An empty text means no setup; the pointer itself must not be null.
  if (*r.setup) ok(r.setup);
  // An empty list of numbers means the statement has to be accepted; such entries mark the border
  // next to a refused one.
  EXPECT_EQ(run(r.statement), r.numbers) << r.statement;
}

// Neighbouring entries often differ in one point. Keys over (a, b) and (b, a) count as the same
// key and give 256, while (a) and (a, b) are different keys. Dropping b from a key fails under
// RESTRICT and passes under CASCADE. A base table's CHECK may not read a temporary table nor the
// reverse, and between temporary tables the rows kept on commit matter.
INSTANTIATE_TEST_SUITE_P(
    Tables, DefinitionRefusals,
    ::testing::Values(
        Refusal{"", "CREATE TABLE t (a INT, b INT, PRIMARY KEY (a, b), UNIQUE (b, a))", {256}},
        Refusal{"", "CREATE TABLE t (a INT, b INT, UNIQUE (a), UNIQUE (a, b))", {}},
        Refusal{"CREATE TABLE t (a INT PRIMARY KEY, b INT)", "ALTER TABLE t ADD PRIMARY KEY (zz)", {109, 226}},
        Refusal{"CREATE TABLE t (a INT)", "ALTER TABLE t DROP COLUMN a RESTRICT", {100}},
        Refusal{"CREATE TABLE t (a INT, b INT, PRIMARY KEY (a, b))", "ALTER TABLE t DROP COLUMN b RESTRICT", {278}},
        Refusal{"CREATE TABLE t (a INT, b INT, PRIMARY KEY (a, b))", "ALTER TABLE t DROP COLUMN b CASCADE",
                {}},  // the key goes with the column
        Refusal{"CREATE TABLE t (a INT)", "ALTER TABLE t ALTER COLUMN zz DROP DEFAULT", {115, 122}},
        Refusal{"", "CREATE TABLE t (a INT DEFAULT 'abc')", {217}},
        Refusal{"", "CREATE TABLE t (a INT DEFAULT NULL)", {}},
        Refusal{"", "CREATE TABLE t (a CHARACTER(4) DEFAULT UNIQUE)", {217}},
        Refusal{"", "CREATE TABLE t (a DECIMAL(30,0))", {536}},
        Refusal{"", "CREATE TABLE t (a DECIMAL(38))", {536}},
        Refusal{"", "CREATE TABLE t (a NUMERIC(30,0))", {67}},  // the parser's bound
        Refusal{"", "CREATE TABLE t (a NUMERIC(19,2), b DECIMAL(19))", {}},
        Refusal{"CREATE TABLE t (a INT)", "CREATE TABLE t (b INT)", {85}},
        Refusal{"CREATE TABLE p (a INT, b INT, PRIMARY KEY (a, b))", "CREATE TABLE c (x INT REFERENCES p)", {119}},
        Refusal{"CREATE TABLE p (a INT, PRIMARY KEY (a) DEFERRABLE)", "CREATE TABLE c (x INT REFERENCES p)", {263}},
        Refusal{"CREATE TABLE p (a INT PRIMARY KEY)", "CREATE TABLE c (x SMALLINT REFERENCES p)", {264}},
        Refusal{"", "CREATE TABLE c (x INT REFERENCES nowhere)", {116}},
        Refusal{"CREATE GLOBAL TEMPORARY TABLE g (x INT)", "CREATE TABLE t (a INT CHECK (g.x IS NULL))", {258}},
        Refusal{"CREATE TABLE b (x INT)", "CREATE TABLE t (a INT CHECK (b.x IS NULL))", {}},
        Refusal{"CREATE TABLE b (x INT)", "CREATE GLOBAL TEMPORARY TABLE t (a INT CHECK (b.x IS NULL))", {259}},
        Refusal{"CREATE GLOBAL TEMPORARY TABLE g (x INT)",
                "CREATE GLOBAL TEMPORARY TABLE t (a INT CHECK (g.x IS NULL))", {}},
        Refusal{"CREATE GLOBAL TEMPORARY TABLE g (x INT) ON COMMIT PRESERVE ROWS",
                "CREATE GLOBAL TEMPORARY TABLE t (a INT CHECK (g.x IS NULL))", {269}},
        Refusal{"CREATE TABLE t (a INT)", "DROP TABLE t CASCADE", {}}));

// The checks that do not need a statement to run.
TEST_F(DefinitionTest, DropTableOfAViewAndFloatPrecision) {
  // The view is only a TABLES row, enough for the check, which goes by the type in column 4.
  put(QVBT_TABLES, {{1, catalog_}, {2, schema_}, {3, "V"}, {4, "VIEW"}, {5, 0}});
  EXPECT_EQ(run("DROP TABLE v CASCADE"), Numbers{257});
  transaction();
  // Without a written precision FLOAT, NUMERIC and a column's DECIMAL are 19.
  for (auto [sql, precision, scale] :
       {std::tuple{"FLOAT", 19, 0}, std::tuple{"NUMERIC", 19, 0}, std::tuple{"DECIMAL", 19, 0}}) {
    const std::string statement = std::string("CREATE TABLE f (a ") + sql + ")";
    ok(statement);
    std::vector<QVTRow*> descriptors = rows(QVBT_DATA_TYPE_DESCRIPTOR, tableKey("F"), 0);
    ASSERT_EQ(descriptors.size(), 1u);
    EXPECT_EQ(qvcatIntColumn(descriptors[0], QVDESC_PRECISION), precision) << sql;
    // Only the precision is compared for FLOAT; the scale is checked for the two exact types.
    if (std::string(sql) != "FLOAT") {
      EXPECT_EQ(qvcatIntColumn(descriptors[0], QVDESC_SCALE), scale);
    }
    release(descriptors);
    // Takes table f away again, so the next type can use the same name.
    ok("ROLLBACK");
  }
}

TEST_F(DefinitionTest, ViewAndDomainDependenciesRestrictDrops) {
  const int32_t v1 = put(QVBT_TABLES, {{1, catalog_}, {2, schema_}, {3, "V1"}, {4, "VIEW"}, {5, 0}});
  const int32_t v2 = put(QVBT_TABLES, {{1, catalog_}, {2, schema_}, {3, "V2"}, {4, "VIEW"}, {5, 0}});
  // Column 1 is the view that uses and column 2 the one used, so V2 depends on V1 and a RESTRICT
  // drop of V1 fails.
  put(QVBT_VIEW_TABLE_USAGE, {{1, v2}, {2, v1}});
  EXPECT_EQ(run("DROP VIEW v1 RESTRICT"), Numbers{275});
  EXPECT_EQ(run("DROP VIEW v1 CASCADE"), Numbers{123});  // passes the check; no executor yet
  const int32_t descriptor = put(QVBT_DATA_TYPE_DESCRIPTOR, {{4, 2}, {9, 31}, {10, 2}, {11, 0}});
  const int32_t domain = put(QVBT_DOMAINS, {{1, catalog_}, {2, schema_}, {3, "D"}, {6, descriptor}});
  const int32_t column = put(QVBT_COLUMNS, {{1, 1}, {2, v1}, {3, "C"}, {4, domain}});
  // V2 uses column C of V1, and C has domain D as its type. That chain is what makes the RESTRICT
  // drop of D fail.
  put(QVBT_VIEW_COLUMN_USAGE, {{1, v2}, {2, v1}, {3, column}});
  EXPECT_EQ(run("DROP DOMAIN d RESTRICT"), Numbers{280});
}

TEST_F(DefinitionTest, LocalTemporaryNamesBelongToTheirSession) {
  const char* statement = "DECLARE LOCAL TEMPORARY TABLE MODULE.tmp (a INT)";
  // Placed in the pseudo schema of the present session, where the declaration below looks for
  // names already taken.
  put(QVBT_TABLES, {{1, catalog_}, {2, qvcatPseudoSchemaKey(context)}, {3, "TMP"}, {4, "DECLARED"}});
  EXPECT_EQ(run(statement), Numbers{85});
  // Another session has its own pseudo schema.
  void* saved = context->session;
  int other = 0;
  // The address of a local integer passes for another session. It works only as long as the name
  // check does not read through the pointer.
  context->session = &other;
  IL1Atom* name = il1MakeN(context, QVNODE_QUALIFIED_LOCAL_TABLE_NAME, 1);
  il1SetChild(name, 1, il1MakeIdentifier(context, nullptr, "TMP"));
  // The refusal above may have left a count behind, and the assertion needs to see only what this
  // call adds.
  context->errorCount = 0;
  EXPECT_NE(qviswNewTableName(context, name), nullptr);
  EXPECT_EQ(context->errorCount, 0);
  // Must be put back before the local integer goes out of scope, as the context is still used when
  // the fixture closes.
  context->session = saved;
}

}  // namespace

namespace {

// A session's own storage of a global temporary table, with its key's index.
TEST_F(DefinitionTest, TemporaryStorageOfASession) {
  ok("CREATE GLOBAL TEMPORARY TABLE g (a INT PRIMARY KEY, b INT)");
  const int32_t key = tableKey("G");
  IL2Atom* columns = il2MakeList(context, 2);
  // Builds by hand the descriptions of two columns like those of g, with positions counted from 1
  // and the key of g as their table.
  for (int i = 0; i < 2; i++)
    il2SetListItem(columns, i, il2MakeColumnDescr(context, IL2KindTableColumnDescr, qviswMakeType(context, 2, 31, 2, 0, 0),
                                                  QVCAT_NONE, i + 1, nullptr, key, nullptr));
  transaction();
  // The storage goes under the session's pseudo schema, while the key still names the shared
  // definition g, whose primary key asks for the index.
  const int32_t storage = qvexecCreateTemporaryStorage(context, catalog_, qvcatPseudoSchemaKey(context), key, columns);
  ASSERT_NE(storage, QVCAT_NONE) << (session_->tuples.empty() ? "" : session_->tuples[0]);
  EXPECT_TRUE(session_->tuples.empty());
  QVTTableHandle* handle = qvtOpenTable(transaction(), uint32_t(storage), 1);
  ASSERT_NE(handle, nullptr);
  // The handle must carry an index for this storage already, although no row has been inserted.
  EXPECT_NE(handle->incoreIndexes, nullptr);
}

}  // namespace

namespace {

const void* gServerSeen = nullptr;
// Notes which server pointer arrives and passes the call on to the fixture's own function, so
// CREATE TABLE still gets its usual answers.
void recordingStorageKind(const void* server, uint32_t type, uint32_t width, uint32_t* varying, uint32_t* storage) {
  gServerSeen = server;
  qvdeftest::storageKind(server, type, width, varying, storage);
}

// The catalogue services were set for the server record; a local session
// hands them that record, not itself (it used to, and the server's services
// read the session as a server).
TEST_F(DefinitionTest, CatalogueServicesGetTheServerRecord) {
  // The fixture has opened a session already; it is closed first because the new services and
  // server record must be in place before a session opens.
  qvlocalClose(session_);
  static const QVCatalogueServer kRecording = {recordingStorageKind, nullptr};
  qvcatSetServer(&kRecording);
  int server = 0;
  db_.server = &server;
  std::string why;
  session_ = qvlocalOpen(&db_, "_SYSTEM", &why);
  ASSERT_NE(session_, nullptr) << why;
  // The old context went with the closed session, so the fixture's pointer has to follow the new
  // one before any statement runs.
  context = session_->context;
  ok("CREATE TABLE t (a INT)");
  EXPECT_EQ(gServerSeen, &server);
  // Closed by hand so the next assertion can see which services are in force after a session has
  // ended.
  qvlocalClose(session_);
  EXPECT_EQ(qvcatServer().qvsrvColumnStorageKind, recordingStorageKind);  // put back at close
  session_ = nullptr;
  // The record is a local variable, so the database must not keep its address after the test. A
  // fresh session is then opened for the fixture to close as usual.
  db_.server = nullptr;
  open();
}

}  // namespace
