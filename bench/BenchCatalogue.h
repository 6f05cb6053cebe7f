// A new database holding the root tables and every catalogue table of the
// definition schema, inside one open read-write transaction, with one
// catalog SALES and one schema S1, and an execution context that reads
// them: what the checker's benchmarks resolve names against. Rows are
// inserted with insert(); the database and its folder go with the object.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "BenchTiming.h"
#include "IL1Atom.h"
#include "IL2Atom.h"
#include "KSByteOrder.h"
#include "KSFile.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueSchema.h"
#include "QVCollations.h"
#include "QVExecuteContext.h"
#include "QVTDatabase.h"
#include "QVTDatabaseFiles.h"
#include "QVTIncoreIndex.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace qvbench {

// Integers as signed numbers, names under the identifier rule, as the
// server's typed comparison does for the catalogue's columns.
inline int32_t compareCatalogueValues(uint32_t type, int32_t, const void* a, uint32_t aLength, const void* b,
                                      uint32_t bLength) {
  // A null sorts before every value and two nulls are equal, so null against "A" gives -1 and "A"
  // against null gives 1.
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  if (type == QVCAT_VARCHAR || type == QVCAT_CHAR) {
    // The result is cut down to -1, 0 or 1, the same three values the other branches return.
    int32_t c = qvcolmCompareNamesN(static_cast<const char*>(a), aLength, static_cast<const char*>(b), bLength);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  // Every other type is read as four big-endian bytes and the lengths are not looked at, so such a
  // column must hold exactly what setInt() stores. The signed cast makes FF FF FF FF read as -1,
  // which sorts before 0.
  int32_t x = int32_t(load_be32(a)), y = int32_t(load_be32(b));
  return x < y ? -1 : x > y ? 1 : 0;
}

// Stores the value as four big-endian bytes, the form compareCatalogueValues() reads back.
inline void setInt(QVTRow* row, uint32_t column, int32_t value) {
  uint8_t bytes[4];
  store_be32(bytes, uint32_t(value));
  qvtSetColumnValue(row, column, bytes, 4);
}

struct Catalogue {
  std::string folder;
  QVTDatabase* database = nullptr;
  QVTTransaction* transaction = nullptr;
  QVBaseTableHandler* handler = nullptr;
  // Holds its own copies of the transaction and handler pointers; whoever replaces the transaction
  // must replace the copy too, as commit() does.
  QVExecuteContext context{};
  // Row ids of SALES and S1, set at the end of the constructor.
  int32_t catalog = 0;
  int32_t schema = 0;

  // withIndexes: the built-in indexes are made, as the bootstrap makes
  // them; without them keyed look-ups scan.
  explicit Catalogue(const char* prefix, bool withIndexes = true) : folder(makeWorkFolder(prefix)) {
    char* message = nullptr;
    database = qvtCreateDatabase((folder + "/bench.qv").c_str(), nullptr, 0, &message);
    if (!database) {
      fprintf(stderr, "cannot create the database: %s\n", message ? message : "");
      exit(1);
    }
    // Installed before the first table and index are made, so that keys are ordered by it from the
    // first row on.
    qvtSetCompareFunction(database, compareCatalogueValues);
    transaction = qvtBeginTransaction(database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
    QVTTableHandle* root = qvtCreateTable(transaction, plain({10, 10, 2, 2}), 0, 0, 0, 0, 0);
    QVTTableHandle* tables = qvtCreateTable(transaction, plain({0, 10}), 0, 0, 0, 0, 0);
    QVTTableHandle* columns = qvtCreateTable(transaction, plain({0, 2, 2, 10, 2, 2}), 0, 0, 0, 0, 0);
    // The root row carries the ids of the other two tables in columns 2 and 3, so all three are
    // created before it is written.
    QVTRow* r = qvtInsertRow(root);
    setInt(r, 2, int32_t(tables->tableId));
    setInt(r, 3, int32_t(columns->tableId));
    qvtReleaseRow(r);
    r = qvtInsertRow(columns);
    setInt(r, 0, 0);
    qvtReleaseRow(r);
    // Each table gets its indexes while it is still empty, then a row with its storage id and
    // name, which maps the one to the other.
    for (int i = 0; i < qvcatSchemaTableCount(); i++) {
      const QVCatalogueTable* definition = qvcatSchemaTable(i);
      QVTTableHandle* handle = qvtCreateTable(transaction, layoutOf(*definition), 0, 0, 0, 0, 0);
      for (int n = 0; withIndexes && n < qvcatSchemaIndexCount(definition); n++) {
        const QVCatalogueIndex& index = definition->indexes[n];
        uint32_t keys[QVCAT_MAX_INDEX_COLUMNS];
        for (int k = 0; k < index.count; k++) keys[k] = uint32_t(index.columns[k]);
        // The index id is worked out from the table id and the position n in the definition, so
        // the definition's order of indexes counts.
        if (qvtCreateIndex(handle, uint32_t(qvcatCatalogIndexId(int32_t(handle->tableId), n)), uint32_t(index.count),
                           keys, 0, 0, 0, kQVIndexCheckNone, nullptr, nullptr, nullptr) != 1) {
          fprintf(stderr, "cannot index %s\n", definition->name);
          exit(1);
        }
      }
      r = qvtInsertRow(tables);
      setInt(r, 0, int32_t(handle->tableId));
      qvtSetColumnValue(r, 1, definition->name, uint32_t(strlen(definition->name)));
      qvtReleaseRow(r);
    }
    // Made only after the loop, when the map rows it depends on have been written.
    handler = qvcatNewBaseTableHandler(transaction);
    if (!handler) {
      fprintf(stderr, "cannot read the catalogue map\n");
      exit(1);
    }
    // The context must be filled in before the first insert(), because newRow() looks the table id
    // up through it.
    context.transaction = transaction;
    context.baseTableHandler = handler;
    context.baseTableInfo = qvcatBaseTableInfo(handler);
    context.il1Zone = il1AllocZone(0);
    context.il2Zone = il2AllocZone(0);
    context.definedSchemaKey = context.definitionSchemaKey = QVCAT_NONE;
    // The context is its own session. This pointer into the object is one reason why a Catalogue
    // can't be copied.
    context.session = &context;
    // The catalog goes in first because its id is stored in column 2 of the schema's row.
    catalog = insert(QVBT_CATALOGS, {}, {{1, "SALES"}});
    schema = insert(QVBT_SCHEMATA, {{2, catalog}}, {{3, "S1"}});
    context.catalogKey = catalog;
    context.schemaKey = schema;
  }
  // Takes things down from the users to the used: zones and handler, then the transaction, the
  // database and at last the folder its file lies in. Rows inserted since the last commit() are
  // rolled back.
  ~Catalogue() {
    il2ReleaseZone(context.il2Zone, nullptr);
    il1ReleaseZone(context.il1Zone, nullptr);
    qvcatFreeBaseTableHandler(handler);
    qvtRollbackTransaction(transaction);
    qvtReleaseDatabase(database);
    ksfRemoveDirectory(folder.c_str(), 1, 1);
  }
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  // Adds a row to the table of that slot and uses the row's own id as its key in column 0. The
  // caller fills the other columns and must release the row.
  QVTRow* newRow(int32_t slot, int32_t* id) {
    QVTRow* r = qvtInsertRow(qvtOpenTable(transaction, uint32_t(qvcatTableId(&context, slot)), 1));
    *id = int32_t(qvtRowId(r));
    setInt(r, 0, *id);
    return r;
  }
  // Each pair is a column number and its value. For example, {{2, catalog}}, {{3, "S1"}} sets
  // columns 2 and 3 beside the key in column 0, leaves the rest unset and returns the key. Texts
  // are stored without their closing zero byte.
  int32_t insert(int32_t slot, std::initializer_list<std::pair<uint32_t, int32_t>> numbers,
                 std::initializer_list<std::pair<uint32_t, const char*>> texts) {
    int32_t id = 0;
    QVTRow* r = newRow(slot, &id);
    for (auto& [column, value] : numbers) setInt(r, column, value);
    for (auto& [column, text] : texts) qvtSetColumnValue(r, column, text, uint32_t(strlen(text)));
    qvtReleaseRow(r);
    return id;
  }
  // Like insert(), but with one value of a given length in place of the texts, so the value may
  // contain zero bytes.
  int32_t insertBytes(int32_t slot, std::initializer_list<std::pair<uint32_t, int32_t>> numbers, uint32_t column,
                      const void* bytes, size_t length) {
    int32_t id = 0;
    QVTRow* r = newRow(slot, &id);
    for (auto& [c, value] : numbers) setInt(r, c, value);
    qvtSetColumnValue(r, column, bytes, uint32_t(length));
    qvtReleaseRow(r);
    return id;
  }
  // Commits what was inserted and goes on in a new transaction, as a
  // session that reads a catalogue others wrote.
  void commit() {
    if (qvtCommitTransaction(transaction) != 0) {
      fprintf(stderr, "cannot commit the catalogue\n");
      exit(1);
    }
    // The old transaction has ended, so both the member and the context's copy must move to the
    // new one before the next insert or look-up.
    transaction = qvtBeginTransaction(database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
    context.transaction = transaction;
  }
  // Column 7 of a TABLES row: the storage id.
  void setStorage(int32_t table, int32_t storage) {
    QVTRow* r = qvcatRowByKey(&context, qvcatTableId(&context, QVBT_TABLES), table);
    // A key without a row changes nothing and is not reported.
    if (!r) return;
    qvtBeginRowUpdate(r);
    setInt(r, 7, storage);
    qvtEndRowUpdate(r);
    qvtReleaseRow(r);
  }

 private:
  static QVTRowLayout* layoutOf(const QVCatalogueTable& table) {
    QVTRowLayout* l = qvtNewRowLayout(uint32_t(table.columnCount), 0);
    for (int c = 0; c < table.columnCount; c++) {
      const QVCatalogueColumn& column = table.columns[c];
      bool text = column.type == QVCAT_VARCHAR;
      // Only a VARCHAR wider than QVCAT_WORD_WIDTH is stored apart from the row; one of exactly
      // that width stays in it, as does every other type at any width.
      qvtSetLayoutColumn(l, uint32_t(c), column.width, text ? 1 : 0,
                         text && column.width > QVCAT_WORD_WIDTH ? QVTStorageSeparate : QVTStorageInRow,
                         uint32_t(column.type));
    }
    return l;
  }
  // Layout for the root tables, which have no definition to read widths from: a VARCHAR gets the
  // name width and separate storage, any other type four bytes in the row. The column number is
  // the position in the list.
  static QVTRowLayout* plain(std::initializer_list<uint32_t> types) {
    QVTRowLayout* l = qvtNewRowLayout(uint32_t(types.size()), 0);
    uint32_t c = 0;
    for (uint32_t type : types)
      qvtSetLayoutColumn(l, c++, type == QVCAT_VARCHAR ? QVCAT_NAME_WIDTH : 4, type == QVCAT_VARCHAR ? 1 : 0,
                         type == QVCAT_VARCHAR ? QVTStorageSeparate : QVTStorageInRow, type);
    return l;
  }
};

}  // namespace qvbench
