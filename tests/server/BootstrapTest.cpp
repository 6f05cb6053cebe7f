/*
 * Makes databases through the server's bootstrap, which reads a table definition file, and checks
 * the catalogue, the files and the keys that result. The file under construction is the path plus
 * ".new"; once makeDatabase succeeds, only the plain path exists. Tests that read catalogue rows
 * reopen the database first and go through a context, which they end afterwards, with rows turning
 * a scan into strings that compare in order. Tests that call qvsrvBootstrapDatabase directly stop
 * one step earlier, with the bootstrap transaction still open. Definition faults and the simulated
 * crash run in child processes, so the parent's server_ stays usable afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "KSByteOrder.h"
#include "KSCipherKey.h"
#include "KSZone.h"
#include "QVCommonAlloc.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueSchema.h"
#include "QVTDatabaseFiles.h"
#include "QVTIncoreIndex.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTTableAttributes.h"
#include "QVTTableHandle.h"
#include "ServerFixture.h"

namespace {

using qvsrvtest::exists;

// A null column value becomes the word NULL. Otherwise the string is built from the returned
// length, not up to a terminator, so embedded zero bytes survive and can be compared.
std::string text(QVTRow* row, uint32_t column) {
  uint32_t length = 0;
  const uint8_t* v = qvtGetColumnValue(row, column, &length);
  return v ? std::string(reinterpret_cast<const char*>(v), length) : "NULL";
}

// Every row of a table as "c0|c1|..." over the given columns, texts or ints.
std::vector<std::string> rows(QVExecuteContext* c, int32_t tableId, std::vector<std::pair<uint32_t, bool>> columns) {
  std::vector<std::string> out;
  // The check has to be an EXPECT, since gtest's ASSERT macros return without a value and this
  // function returns one. With a null handle the loop below runs zero times and the caller gets an
  // empty list.
  QVTTableHandle* handle = qvcatOpenTableForRead(c, tableId);
  EXPECT_NE(handle, nullptr);
  QVTScan scan{};
  for (QVTRow* row = handle ? qvtFirstRow(&scan, handle) : nullptr; row; row = qvtNextRow(&scan)) {
    std::string line;
    // The flag picks the reader for the column: {{0, false}, {1, true}} on the catalogue row gives
    // "0|SALES", the key through qvcatIntColumn and the name through text.
    for (auto [column, isText] : columns) {
      if (!line.empty()) line += '|';
      line += isText ? text(row, column) : std::to_string(qvcatIntColumn(row, column));
    }
    out.push_back(line);
    qvtReleaseRow(row);
  }
  return out;
}

class Bootstrap : public qvsrvtest::Installation {};

TEST_F(Bootstrap, NewDatabaseGetsRootRowsAndBuiltInRowsInOrder) {
  ASSERT_TRUE(makeDatabase());
  EXPECT_EQ(server_->bootstrapping, 0) << "placed at its path";
  EXPECT_STREQ(server_->catalogName, "SALES");
  EXPECT_TRUE(exists(path()));
  EXPECT_FALSE(exists(path() + ".new"));
  // From here on the checks see what a start finds in the finished file, not what the bootstrap
  // left in memory.
  ASSERT_TRUE(reopen());
  QVExecuteContext* c = context();
  const QVBaseTableInfo& info = *qvcatBaseTableInfo(server_->baseTableHandler);
  // The root row.
  QVTTableHandle* root = qvcatOpenTableForRead(c, 0);
  ASSERT_NE(root, nullptr);
  QVTScan scan{};
  QVTRow* row = qvtFirstRow(&scan, root);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(text(row, 0), "Quernvale Server - 4.1.15");
  EXPECT_EQ(text(row, 1), "SALES");
  // Table ids are compared with the slots in info, not with literals, so the test holds when the
  // definition gains or reorders tables.
  EXPECT_EQ(qvcatIntColumn(row, 2), info[QVBT_ROOT_TABLES]);
  EXPECT_EQ(qvcatIntColumn(row, 3), info[QVBT_ROOT_COLUMNS]);
  EXPECT_EQ(text(row, 4), "NULL");
  EXPECT_EQ(qvcatIntColumn(row, 8), 2097152);
  EXPECT_EQ(qvcatIntColumn(row, 9), 1);
  EXPECT_EQ(qvcatIntColumn(row, 10), 536870912);
  EXPECT_EQ(text(row, 11), std::string(12, '\0'));
  qvtReleaseRow(row);
  EXPECT_EQ(qvtNextRow(&scan), nullptr) << "one root row";
  // ROOT_TABLES lists the definition in its order; ROOT_COLUMNS every column.
  std::vector<std::string> tables = rows(c, info[QVBT_ROOT_TABLES], {{1, true}});
  // This must stop the test on a mismatch, because the loop below indexes tables by every position
  // of the definition and would run past the end of a shorter list.
  ASSERT_EQ(int(tables.size()), qvcatSchemaTableCount());
  size_t columns = 0;
  for (int i = 0; i < qvcatSchemaTableCount(); i++) {
    EXPECT_EQ(tables[size_t(i)], qvcatSchemaTable(i)->name);
    // The sum over all tables is the number of rows ROOT_COLUMNS must hold, one for each defined
    // column.
    columns += size_t(qvcatSchemaTable(i)->columnCount);
  }
  EXPECT_EQ(rows(c, info[QVBT_ROOT_COLUMNS], {{0, false}}).size(), columns);
  // The built-in rows.
  EXPECT_EQ(rows(c, info[QVBT_CATALOGS], {{0, false}, {1, true}}), std::vector<std::string>{"0|SALES"});
  // The comparison covers order as well as content. The keys 0, 1 and 2 in the first column are
  // the same ones the server must hold as informationSchemaUserKey, systemUserKey and
  // publicUserKey further down.
  EXPECT_EQ(rows(c, info[QVBT_USERS], {{0, false}, {1, true}}),
            (std::vector<std::string>{"0|INFORMATION_SCHEMA", "1|_SYSTEM", "2|_PUBLIC"}));
  EXPECT_EQ(rows(c, info[QVBT_SCHEMATA], {{0, false}, {1, false}, {2, false}, {3, true}, {4, false}}),
            (std::vector<std::string>{"0|2147483647|2147483647|DEFINITION_SCHEMA|2147483647",
                                      "1|0|0|INFORMATION_SCHEMA|0"}));
  EXPECT_EQ(rows(c, info[QVBT_CHARACTER_SETS],
                 {{0, false}, {1, false}, {2, false}, {3, true}, {4, true}, {5, false}, {6, false}}),
            std::vector<std::string>{"0|0|1|SQL_TEXT|UNICODE_2.0|131071|0"});
  EXPECT_EQ(rows(c, info[QVBT_COLLATIONS], {{0, false}, {3, true}, {4, false}, {5, true}, {6, true}}),
            std::vector<std::string>{"0|DEFAULT_COLLATION|0|PAD SPACE|ORDINAL"});
  EXPECT_EQ(rows(c, info[QVBT_USAGE_PRIVILEGES], {{1, false}, {2, false}, {5, false}, {6, true}, {7, true}}),
            (std::vector<std::string>{"1|2|0|CHARACTER SET|YES", "1|2|0|COLLATION|YES"}));
  // Found again by a start on the existing file.
  EXPECT_EQ(server_->defaultCatalogKey, 0);
  EXPECT_EQ(server_->systemUserKey, 1);
  EXPECT_EQ(server_->publicUserKey, 2);
  EXPECT_EQ(server_->informationSchemaUserKey, 0);
  EXPECT_EQ(server_->definitionSchemaKey, 0);
  EXPECT_EQ(server_->informationSchemaKey, 1);
  EXPECT_EQ(server_->characterSetKey, 0);
  EXPECT_EQ(server_->collationKey, 0);
  // The collation table was loaded through the catalogue.
  EXPECT_NE(qvcolmEntry(0), nullptr);
  endContext(c);
}

TEST_F(Bootstrap, EveryCatalogueSlotIsFilled) {
  ASSERT_TRUE(makeDatabase());
  const QVBaseTableInfo& info = *qvcatBaseTableInfo(server_->baseTableHandler);
  int32_t highest = 0;
  for (int i = 0; i < qvcatSchemaTableCount(); i++) {
    const char* name = qvcatSchemaTable(i)->name;
    const int32_t slot = qvcatBaseTableSlot(name, uint32_t(strlen(name)));
    EXPECT_GT(info.words[slot], 0) << name;
    // Tracks the largest id over all defined tables; QVBT_HIGHEST_ID must equal it exactly.
    highest = std::max(highest, info.words[slot]);
  }
  EXPECT_NE(info[QVBT_TV_INDEXES], QVBT_NONE);
  EXPECT_EQ(info[QVBT_HIGHEST_ID], highest);
  // Each table has its built-in indexes, and no more, under their ids.
  ASSERT_TRUE(reopen());
  QVExecuteContext* c = context();
  for (int i = 0; i < qvcatSchemaTableCount(); i++) {
    const QVCatalogueTable* table = qvcatSchemaTable(i);
    // The id is looked up by name through the new context, since info was taken from the server
    // before the reopen.
    const int32_t id = qvcatRootTableId(c, table->name);
    QVTTableHandle* handle = qvcatOpenTableForRead(c, id);
    ASSERT_NE(handle, nullptr) << table->name;
    EXPECT_EQ(qvtTableIsolation(handle), 3u) << table->name;
    EXPECT_EQ(qvtTableLocking(handle), 3u) << table->name;
    uint8_t record[64];
    const int indexes = qvcatSchemaIndexCount(table);
    // The loop goes one past the last index on purpose. A table with two indexes must give true
    // for n = 0 and 1 and false for n = 2. The second bound keeps n below QVCAT_MAX_INDEXES, so a
    // table with the full number gets no extra probe.
    for (int n = 0; n <= indexes && n < QVCAT_MAX_INDEXES; n++)
      EXPECT_EQ(qvtIndexInfo(handle, uint32_t(qvsrvCatalogIndexId(id, n)), record, sizeof record), n < indexes)
          << table->name << " index " << n;
  }
  endContext(c);
}

// One bad definition and the text its failure must print. A null logged means that only the
// failure and the absence of files are checked.
struct SchemaFault {
  const char* what;
  std::string schema;
  const char* logged;
};

// Builds a one-table definition with n integer columns: n = 2 gives "CREATE TABLE CATALOGS (C0
// INT, C1 INT);". Called with 101 and 100 it tests both sides of the column limit.
std::string manyColumns(int n) {
  std::string text = "CREATE TABLE CATALOGS (";
  for (int i = 0; i < n; i++) text += (i ? ", C" : "C") + std::to_string(i) + " INT";
  return text + ");\n";
}

// Each stops the bootstrap and leaves no database behind.
const SchemaFault kFaults[] = {
    {"index on a missing column", "CREATE TABLE CATALOGS (CATALOG_PK PRIMARY_KEY, INDEX (NAME));\n",
     "(226, SE, \"NAME\")"},
    {"unknown type", "CREATE TABLE CATALOGS (CATALOG_PK FLOAT);\n", nullptr},
    {"no width", "CREATE TABLE CATALOGS (NAME VARCHAR);\n", "Expected '(', got"},
    {"no table word", "CREATE CATALOGS (CATALOG_PK PRIMARY_KEY);\n", "Expected TABLE, got"},
    {"no semicolon", "CREATE TABLE CATALOGS (CATALOG_PK PRIMARY_KEY)\n", "Expected ';', got"},
    {"zero width", "CREATE TABLE CATALOGS (NAME CHAR(0));\n", "Bad width"},
    {"101 columns", manyColumns(101), "Too many columns"},
    {"long column name", "CREATE TABLE CATALOGS (" + std::string(65, 'N') + " INT);\n", "Name too long"},
    {"empty file", "", nullptr},
};

TEST_F(Bootstrap, DefinitionFaultsStopTheBootstrap) {
  for (const SchemaFault& fault : kFaults) {
    writeSchema(fault.schema);
    // Exit code 3 marks a bootstrap that wrongly succeeded. Returning from the lambda counts as
    // exit code 0, the expected outcome.
    qvtest::ChildResult child = qvtest::RunInChild([&] {
      if (makeDatabase()) _exit(3);
    });
    EXPECT_TRUE(child.exitedWith(0)) << fault.what;
    if (fault.logged) {
      // Both output streams are searched together, so the test does not depend on which one the
      // message goes to.
      EXPECT_NE((child.out + child.err).find(fault.logged), std::string::npos) << fault.what << child.out << child.err;
    }
    EXPECT_FALSE(exists(path())) << fault.what;
    EXPECT_FALSE(exists(path() + ".new")) << fault.what;
  }
  // A table of exactly 100 columns is read.
  writeSchema(manyColumns(100));
  ASSERT_TRUE(qvsrvBootstrapDatabase(server_));
}

TEST_F(Bootstrap, MissingDefinitionFileStopsTheBootstrap) {
  unlink(dir_.file("Library/DefinitionSchema.sql").c_str());
  EXPECT_FALSE(makeDatabase());
  EXPECT_FALSE(exists(path()));
  EXPECT_FALSE(exists(path() + ".new"));
}

// A name column of 200 bytes lies outside the row and compares by the
// identifier rule; a short kind text stays in the row.
TEST_F(Bootstrap, NameColumnsAreOutsideTheRowUnderTheIdentifierRule) {
  writeSchema("CREATE TABLE CATALOGS (CATALOG_PK PRIMARY_KEY, CATALOG_NAME VARCHAR(200), KIND VARCHAR(32), "
              "INDEX (CATALOG_NAME));\n");
  ASSERT_TRUE(qvsrvBootstrapDatabase(server_));
  // The new catalogue is read through the still open bootstrap transaction. The info belongs to
  // this test and is freed as soon as the table id has been used.
  QVBaseTableInfo* info = qvcatNewBaseTableInfo(server_->bootstrapTransaction);
  ASSERT_NE(info, nullptr);
  QVTTableHandle* table = qvtOpenTable(server_->bootstrapTransaction, uint32_t((*info)[QVBT_CATALOGS]), 0);
  QVCommonFree(info);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(qvtLayoutColumnStorage(table->layout, 1), QVTStorageSeparate);
  EXPECT_EQ(qvtLayoutColumnCollation(table->layout, 1), QVCOLM_IDENTIFIER_RULE);
  EXPECT_EQ(qvtLayoutColumnStorage(table->layout, 2), QVTStorageInRow);
  EXPECT_EQ(qvtLayoutColumnCollation(table->layout, 2), -1);
  QVTRow* row = qvtInsertRow(table);
  ASSERT_NE(row, nullptr);
  // Stored in lower case and compared with an upper-case key below: equality holds only if the
  // column's rule ignores case, which a plain byte comparison would not.
  qvtSetColumnValue(row, 1, "sales", 5);
  const uint32_t columns[1] = {1};
  const QVTKeyItem key[1] = {{"SALES", 5}};
  EXPECT_TRUE(qvtCompareRow(row, QVTEqual, 1, columns, key, nullptr));
  qvtReleaseRow(row);
}

// A process that dies while bootstrapping leaves no database at the path;
// the next bootstrap makes a whole one.
TEST_F(Bootstrap, CrashLeavesNoHalfMadeDatabase) {
  qvtest::ChildResult child = qvtest::RunInChild([&] {
    // _exit skips destructors and exit handlers, so no cleanup in the child can commit the
    // transaction or remove the ".new" file.
    if (qvsrvBootstrapDatabase(server_)) _exit(0);  // dies with the transaction open
    _exit(3);
  });
  ASSERT_TRUE(child.exitedWith(0)) << child.out << child.err;
  EXPECT_FALSE(exists(path()));
  // The leftover shows that the child died with a file under way, so the makeDatabase below has to
  // cope with a stale ".new" file and replace it.
  EXPECT_TRUE(exists(path() + ".new"));
  ASSERT_TRUE(makeDatabase());
  EXPECT_FALSE(exists(path() + ".new"));
  EXPECT_TRUE(reopen());
}

TEST_F(Bootstrap, CatalogNames) {
  const struct {
    const char* file;
    // The expected name is the file name in upper case without a final ".qv". Only the last suffix
    // goes, so "Sales.Old.qv" keeps its inner dot, and ".qv" stays whole because removing it would
    // leave nothing.
    const char* catalog;
  } kNames[] = {{"sales.qv", "SALES"}, {"Sales.Old.qv", "SALES.OLD"}, {"plain", "PLAIN"}, {".qv", ".QV"}};
  for (const auto& n : kNames) {
    char name[64];
    ASSERT_TRUE(qvsrvCatalogNameOf(n.file, name, sizeof name)) << n.file;
    EXPECT_STREQ(name, n.catalog);
  }
  // "SALES" needs six bytes with its terminator. A buffer of four must give a failure, not a
  // shortened name.
  char small[4];
  EXPECT_FALSE(qvsrvCatalogNameOf("sales.qv", small, sizeof small));
}

TEST_F(Bootstrap, KeyFormats) {
  for (int kind : {kscKindDES, kscKindCCSC, kscKindXOR}) {
    KSCipherKey* key = kscNewKey(kind);
    char text[kscKeyTextSize];
    // The text is written into the local buffer while the key is still held; the key is released
    // only after the check.
    EXPECT_TRUE(qvtKeyFormatSupported(kscKeyText(key, text))) << text;
    kscReleaseKey(key);
  }
  EXPECT_FALSE(qvtKeyFormatSupported("not a key"));
  EXPECT_FALSE(qvtKeyFormatSupported(""));
  EXPECT_FALSE(qvtKeyFormatSupported(nullptr));
}

// An enciphered database is made, put in place and reopened with its key.
TEST_F(Bootstrap, EncipheredDatabase) {
  KSCipherKey* key = kscNewKey(kscKindDES);
  char text[kscKeyTextSize];
  kscKeyText(key, text);
  kscReleaseKey(key);
  server_->encipheredDisk = 1;
  // The key text has to be on the server before makeDatabase runs. The server gets a copy, since
  // text is a local array.
  server_->keyText = ksZoneStrdup(nullptr, text);
  ASSERT_TRUE(makeDatabase());
  // Checked apart from the equality below, which would also hold if both ids were 0.
  EXPECT_NE(qvtDatabaseKeyId(path().c_str()), 0u);
  EXPECT_EQ(qvtDatabaseKeyId(path().c_str()), kscKeyIdFromText(text));
}

}  // namespace
