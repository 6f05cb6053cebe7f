// A new database with the root tables and every catalogue table of the
// definition schema (empty), inside one open transaction, and an execution
// context that reaches them; the rows a test needs are inserted with row().
// Reported conditions are kept as their tuple texts.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "IL1Atom.h"
#include "IL2Atom.h"
#include "KSByteOrder.h"
#include "KSZone.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueSchema.h"
#include "QVCollations.h"
#include "QVExecuteContext.h"
#include "QVSessionErrors.h"
#include "QVTDatabase.h"
#include "QVTDatabaseFiles.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVTestSupport.h"

namespace qvcattest {

inline std::vector<std::string>* gTuples = nullptr;
inline void keepTuple(void*, const char* tuple) {
  if (gTuples) gTuples->push_back(tuple);
}

// What the server's typed comparison does for the catalogue's columns:
// integers as signed numbers, names under the identifier rule.
inline int32_t compareCatalogueValues(uint32_t type, int32_t, const void* a, uint32_t aLength, const void* b,
                                      uint32_t bLength) {
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  if (type == QVCAT_VARCHAR || type == QVCAT_CHAR) {
    // A CHARACTER value's padding is no part of it (an index key made from
    // a literal is not padded).
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    while (type == QVCAT_CHAR && aLength > 0 && x[aLength - 1] == 0) aLength--;
    while (type == QVCAT_CHAR && bLength > 0 && y[bLength - 1] == 0) bLength--;
    int32_t c = qvcolmCompareNamesN(static_cast<const char*>(a), aLength, static_cast<const char*>(b), bLength);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (aLength != 4 || bLength != 4) return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
  int32_t x = int32_t(load_be32(a)), y = int32_t(load_be32(b));
  return x < y ? -1 : x > y ? 1 : 0;
}

// One column value of an inserted row: an integer, a text, or NULL.
struct Null {};
using Value = std::variant<int32_t, const char*, std::string, Null>;

class CatalogueTest : public ::testing::Test {
 protected:
  CatalogueTest() {
    char* message = nullptr;
    database_ = qvtCreateDatabase(dir_.file("sales.qv").c_str(), nullptr, 0, &message);
    EXPECT_NE(database_, nullptr) << (message ? message : "");
    ksZoneFree(nullptr, message);
    if (database_) qvtSetCompareFunction(database_, compareCatalogueValues);
    transaction_ = qvtBeginTransaction(database_, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
    makeTables();
    handler_ = qvcatNewBaseTableHandler(transaction_);
    EXPECT_NE(handler_, nullptr);
    context_.transaction = transaction_;
    context_.database = database_;
    context_.baseTableHandler = handler_;
    context_.baseTableInfo = handler_ ? qvcatBaseTableInfo(handler_) : nullptr;
    context_.il2Zone = il2AllocZone(0);
    context_.catalogKey = context_.schemaKey = context_.definedSchemaKey = QVCAT_NONE;
    context_.definitionSchemaKey = QVCAT_NONE;
    context_.session = &context_;
    services_.qvsesAddErrorTuple = keepTuple;
    qvsesSetServices(&services_);
    gTuples = &tuples_;
  }
  ~CatalogueTest() override {
    gTuples = nullptr;
    qvsesSetServices(nullptr);
    il2ReleaseZone(context_.il2Zone, nullptr);
    il1ReleaseZone(context_.il1Zone, nullptr);
    qvcatFreeBaseTableHandler(handler_);
    if (transaction_) qvtRollbackTransaction(transaction_);
    qvtReleaseDatabase(database_);
  }

  int32_t id(int32_t slot) { return qvcatTableId(&context_, slot); }

  // The database file closed and opened again, as a restarted server opens
  // it, with a new base-table handler; the caller's session must be closed
  // first. A reader transaction of the reopened database (the caller rolls
  // it back), or null after the failure was recorded.
  QVTTransaction* reopenDatabase() {
    qvcatFreeBaseTableHandler(handler_);
    handler_ = nullptr;
    qvtReleaseDatabase(database_);
    char* message = nullptr;
    database_ = qvtOpenDatabase(dir_.file("sales.qv").c_str(), QVTAccessReadWrite, nullptr, 0, &message);
    EXPECT_NE(database_, nullptr) << (message ? message : "");
    ksZoneFree(nullptr, message);
    if (!database_) return nullptr;
    qvtSetCompareFunction(database_, compareCatalogueValues);
    QVTTransaction* reader = qvtBeginTransaction(database_, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
    handler_ = qvcatNewBaseTableHandler(reader);
    return reader;
  }

  // A row of ROOT_COLUMNS, which has no slot of its own.
  void rootColumn(int32_t table, int32_t position, const char* name, int32_t code, int32_t length) {
    QVTTableHandle* handle = qvtOpenTable(transaction_, uint32_t(id(QVBT_ROOT_COLUMNS)), 1);
    ASSERT_NE(handle, nullptr);
    QVTRow* r = qvtInsertRow(handle);
    setInt(r, 0, int32_t(qvtRowId(r)));
    setInt(r, 1, position);
    setInt(r, 2, table);
    qvtSetColumnValue(r, 3, name, uint32_t(strlen(name)));
    setInt(r, 4, code);
    setInt(r, 5, length);
    qvtReleaseRow(r);
  }

  // Inserts a row into the table of slot; column 0 is the row's own id
  // unless the values give it. Returns the row id.
  int32_t row(int32_t slot, std::initializer_list<std::pair<uint32_t, Value>> values) {
    QVTTableHandle* handle = qvtOpenTable(transaction_, uint32_t(id(slot)), 1);
    EXPECT_NE(handle, nullptr) << "slot " << slot;
    if (!handle) return QVCAT_NONE;
    QVTRow* row = qvtInsertRow(handle);
    int32_t rowId = int32_t(qvtRowId(row));
    setInt(row, 0, rowId);
    for (auto& [column, value] : values) {
      if (auto* n = std::get_if<int32_t>(&value)) {
        setInt(row, column, *n);
      } else if (auto* t = std::get_if<const char*>(&value)) {
        qvtSetColumnValue(row, column, *t, uint32_t(strlen(*t)));
      } else if (auto* s = std::get_if<std::string>(&value)) {
        qvtSetColumnValue(row, column, s->data(), uint32_t(s->size()));
      } else {
        qvtSetColumnValue(row, column, nullptr, 0);
      }
    }
    qvtReleaseRow(row);
    return rowId;
  }

  static void setInt(QVTRow* row, uint32_t column, int32_t value) {
    uint8_t bytes[4];
    store_be32(bytes, uint32_t(value));
    qvtSetColumnValue(row, column, bytes, 4);
  }

  // The numbers of the conditions reported so far, in order.
  std::vector<int> reported() const {
    std::vector<int> numbers;
    for (const std::string& t : tuples_) numbers.push_back(atoi(t.c_str() + 1));
    return numbers;
  }

  qvtest::TempDir dir_;
  QVTDatabase* database_ = nullptr;
  QVTTransaction* transaction_ = nullptr;
  QVBaseTableHandler* handler_ = nullptr;
  QVExecuteContext context_{};
  QVSessionServices services_{};
  std::vector<std::string> tuples_;

 private:
  static QVTRowLayout* layout(const QVCatalogueTable& table) {
    QVTRowLayout* l = qvtNewRowLayout(uint32_t(table.columnCount), 0);
    for (int c = 0; c < table.columnCount; c++) {
      const QVCatalogueColumn& column = table.columns[c];
      if (column.type == QVCAT_VARCHAR)
        qvtSetLayoutColumn(l, uint32_t(c), column.width, 1,
                           column.width > QVCAT_WORD_WIDTH ? QVTStorageSeparate : QVTStorageInRow, QVCAT_VARCHAR);
      else
        qvtSetLayoutColumn(l, uint32_t(c), column.width, 0, QVTStorageInRow, uint32_t(column.type));
    }
    return l;
  }
  static QVTRowLayout* plain(std::initializer_list<uint32_t> types) {
    QVTRowLayout* l = qvtNewRowLayout(uint32_t(types.size()), 0);
    uint32_t c = 0;
    for (uint32_t type : types) {
      if (type == QVCAT_VARCHAR)
        qvtSetLayoutColumn(l, c++, QVCAT_NAME_WIDTH, 1, QVTStorageSeparate, type);
      else
        qvtSetLayoutColumn(l, c++, 4, 0, QVTStorageInRow, type);
    }
    return l;
  }

  void makeTables() {
    QVTTableHandle* root = qvtCreateTable(transaction_, plain({10, 10, 2, 2}), 0, 0, 0, 0, 0);
    QVTTableHandle* tables = qvtCreateTable(transaction_, plain({0, 10}), 0, 0, 0, 0, 0);
    // Root columns: key, position, table key, name, type code, length.
    QVTTableHandle* columns = qvtCreateTable(transaction_, plain({0, 2, 2, 10, 2, 2}), 0, 0, 0, 0, 0);
    ASSERT_TRUE(root && tables && columns);
    QVTRow* r = qvtInsertRow(root);
    setInt(r, 2, int32_t(tables->tableId));
    setInt(r, 3, int32_t(columns->tableId));
    qvtReleaseRow(r);
    r = qvtInsertRow(columns);
    setInt(r, 0, 0);
    setInt(r, 1, 1);
    setInt(r, 2, 0);
    qvtReleaseRow(r);
    for (int i = 0; i < qvcatSchemaTableCount(); i++) {
      const QVCatalogueTable* table = qvcatSchemaTable(i);
      QVTTableHandle* handle = qvtCreateTable(transaction_, layout(*table), 0, 0, 0, 0, 0);
      ASSERT_NE(handle, nullptr) << table->name;
      r = qvtInsertRow(tables);
      setInt(r, 0, int32_t(handle->tableId));
      qvtSetColumnValue(r, 1, table->name, uint32_t(strlen(table->name)));
      qvtReleaseRow(r);
    }
  }
};

}  // namespace qvcattest
