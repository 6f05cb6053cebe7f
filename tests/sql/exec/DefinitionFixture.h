// A catalogue with a catalog, the users _SYSTEM and _PUBLIC, the schema
// _SYSTEM with the character set SQL_TEXT and its collation C0, committed,
// and a local session of _SYSTEM that runs definition statements on it.
// Storage tables get their layout from a small stand-in for the server's
// column kinds. Column references resolve against the context's table
// scope (checkList), as the query checks do; a reference qualified with a
// table name also records that table, as a subquery naming it would.
#pragma once

#include <string>
#include <vector>

#include "../checker/CatalogueFixture.h"
#include "IL1Atom.h"
#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVCheckConstraints.h"
#include "QVCheckExpression.h"
#include "QVCheckLookups.h"
#include "QVCheckNames.h"
#include "QVCollations.h"
#include "QVDataTypeDescriptors.h"
#include "QVDefinitionRows.h"
#include "QVLocalSession.h"
#include "QVNameResolution.h"
#include "QVParseNames.h"
#include "QVPrivilegeCache.h"
#include "QVResolveTable.h"
#include "QVResolvedTables.h"
#include "QVStorageTable.h"
#include "QVTableConstraints.h"
#include "QVTRowSet.h"
#include "QVTTableHandle.h"

namespace qvdeftest {

inline void storageKind(const void*, uint32_t type, uint32_t width, uint32_t* varying, uint32_t* storage) {
  *varying = type == 10 || type == 12 ? 1 : 0;
  *storage = width > 32 ? QVTStorageSeparate : QVTStorageInRow;
}

inline IL2Atom* columnReference(QVExecuteContext* context, IL1Atom* reference) {
  const IL1Atom* qualifier = il1Child(reference, 1);
  const char* name = il1NodeText(il1Child(reference, 2));
  if (qualifier) {
    QVResolvedName resolved{};
    if (qviswResolveTableName(context, qualifier, &resolved) && resolved.objectKey != QVCAT_NONE)
      qviswAddReferencedObject(context, il2Make6(context, IL2KindTableDescr, resolved.objectKey, nullptr, nullptr,
                                                 QVCAT_NONE, 0, nullptr));
    if (resolved.row) qvtReleaseRow(resolved.row);
    IL2Atom* type = qviswMakeType(context, 2, 31, 2, 0, 0);
    return il2MakeColumnDescr(context, IL2KindTableColumnDescr, type, QVCAT_NONE, 1, il2MakeStringFromText(context, name),
                              resolved.objectKey, nullptr);
  }
  auto* scope = static_cast<IL2Atom*>(context->checkList);
  for (int t = 0; t < il2ListCount(scope); t++) {
    IL2Atom* columns = il2Slot(il2ListItem(scope, t), IL2TableSlotColumns);
    for (int c = 0; c < il2ListCount(columns); c++) {
      IL2Atom* column = il2ListItem(columns, c);
      const char* text = il2SlotStringText(column, IL2ColumnSlotName);
      if (text && name && qvcolmCompareNames(text, name) == 0) {
        qviswAddReferencedObject(context, column);
        return column;
      }
    }
  }
  qvsesSemanticError(context, QVERR_NO_SUCH_COLUMN, name);
  return nullptr;
}

inline int gCheckOnAdd = 1;
inline int checkOnAdd(void*) { return gCheckOnAdd; }
inline int32_t gDefaultCollation = QVCAT_NONE;
inline int32_t defaultCollation(void*) { return gDefaultCollation; }

class DefinitionTest : public qvcattest::CatalogueTest {
 protected:
  DefinitionTest() {
    catalog_ = row(QVBT_CATALOGS, {{1, "SALES"}});
    system_ = row(QVBT_USERS, {{1, "_SYSTEM"}});
    public_ = row(QVBT_USERS, {{1, "_PUBLIC"}});
    schema_ = row(QVBT_SCHEMATA, {{1, system_}, {2, catalog_}, {3, "_SYSTEM"}});
    c0_ = row(QVBT_COLLATIONS, {{1, catalog_}, {2, schema_}, {3, "C0"}, {5, "NO PAD"}, {6, "ORDINAL"}});
    set_ = row(QVBT_CHARACTER_SETS, {{1, catalog_}, {2, schema_}, {3, "SQL_TEXT"}, {6, c0_}});
    for (auto [object, kind] : {std::pair{set_, "CHARACTER SET"}, std::pair{c0_, "COLLATION"}})
      row(QVBT_USAGE_PRIVILEGES, {{2, public_}, {3, catalog_}, {5, object}, {6, kind}, {7, "NO"}});
    EXPECT_EQ(qvtCommitTransaction(transaction_), 0u);
    transaction_ = nullptr;
    static const QVCatalogueServer kServer = {storageKind, nullptr};
    qvcatSetServer(&kServer);
    static const QVQueryChecks kQueries = {columnReference, nullptr};
    qviswSetQueryChecks(&kQueries);
    static const QVDefinitionExecServices kServices = {checkOnAdd, nullptr, nullptr, defaultCollation};
    qvexecSetDefinitionServices(&kServices);
    gCheckOnAdd = 1;
    gDefaultCollation = c0_;
    open();
  }
  ~DefinitionTest() override {
    qvlocalClose(session_);
    qvpchkReleaseCache();
    qvexecSetDefinitionServices(nullptr);
    qviswSetQueryChecks(nullptr);
    qvcatSetServer(nullptr);
  }

  void open() {
    db_ = {database_, handler_, catalog_, set_, QVCAT_NONE, system_, public_, 0, nullptr};
    std::string why;
    session_ = qvlocalOpen(&db_, "_SYSTEM", &why);
    ASSERT_NE(session_, nullptr) << why;
    context = session_->context;
    qvpchkInitialize(context);
  }

  // The session ends and the database file is opened again, as a
  // restarted server opens it; then a new session.
  void restart() {
    qvlocalClose(session_);
    session_ = nullptr;
    QVTTransaction* reader = reopenDatabase();
    ASSERT_NE(reader, nullptr);
    qvtRollbackTransaction(reader);
    // The checker's cache of resolved tables is keyed by the database's
    // address, which the reopened database may take again.
    qviswFlushResolvedTables();
    open();
  }

  // Runs one statement list; the numbers of its conditions (485 left out).
  std::vector<int> run(const std::string& text) {
    QVLocalReport report;
    qvlocalRun(session_, text.data(), text.size(), &report);
    last_ = report;
    std::vector<int> numbers;
    for (const std::string& tuple : report.tuples) {
      const int n = atoi(tuple.c_str() + 1);
      if (n != QVERR_POSITION_TEXT) numbers.push_back(n);
    }
    return numbers;
  }
  void ok(const std::string& text) {
    const std::vector<int> numbers = run(text);
    ASSERT_EQ(last_.status, "00000") << text << " " << (last_.tuples.empty() ? "" : last_.tuples[0]);
    (void)numbers;
  }

  QVTTransaction* transaction() {
    context->transaction = session_->explicitTransaction ? session_->explicitTransaction
                                                         : qvlocalCurrentTransaction(session_);
    return context->transaction;
  }

  // The checked table node of a table of the schema, and the constraint
  // bundle a data change on it carries (nothing reported).
  IL2Atom* tableNode(const char* name) {
    QVTRow* row = tableRow(name);
    if (!row) return nullptr;
    QVResolvedName resolved{catalog_, schema_, qvcatIntColumn(row, 0), name, row, 0};
    IL2Atom* node = qviswResolveTable(context, &resolved);
    qvtReleaseRow(row);
    return node;
  }
  IL2Atom* bundle(const char* name) {
    context->errorCount = context->exceptionCount = 0;
    IL2Atom* node = qviswTableConstraints(context, tableNode(name));
    EXPECT_EQ(context->errorCount + context->exceptionCount, 0) << name;
    return node;
  }

  // Catalogue reads in the session's transaction.
  QVTRow* tableRow(const char* name) {
    transaction();
    return qvcatRowByKeyAndName(context, qvcatTableId(context, QVBT_TABLES), schema_, name);
  }
  int32_t tableKey(const char* name) {
    QVTRow* r = tableRow(name);
    const int32_t key = qvcatIntColumn(r, 0);
    if (r) qvtReleaseRow(r);
    return key;
  }
  std::vector<QVTRow*> rows(int32_t slot, int32_t key, int index) {
    transaction();
    return collect(qvcatRowsByIntKey(context, qvcatTableId(context, slot), key, index));
  }
  std::vector<QVTRow*> rowsWith(int32_t slot, uint32_t column, int32_t value) {
    transaction();
    return collect(qvcatRowsByColumnValue(context, qvcatTableId(context, slot), column, value));
  }
  size_t count(int32_t slot, int32_t key, int index) {
    std::vector<QVTRow*> found = rows(slot, key, index);
    const size_t n = found.size();
    release(found);
    return n;
  }
  static std::vector<QVTRow*> collect(QVTRowSet* set) {
    std::vector<QVTRow*> out;
    for (bool more = set && qvtrsFirst(set); more; more = qvtrsNext(set)) {
      qvtRetainRow(qvtrsCurrent(set));
      out.push_back(qvtrsCurrent(set));
    }
    if (set) qvtrsRelease(set);
    return out;
  }
  static void release(std::vector<QVTRow*>& list) {
    for (QVTRow* r : list) qvtReleaseRow(r);
    list.clear();
  }
  static std::string text(QVTRow* r, uint32_t column) {
    uint32_t length = 0;
    const char* bytes = qvcatTextColumn(r, column, &length);
    return bytes ? std::string(bytes, length) : std::string("<null>");
  }
  // Inserts a catalogue row in the session's transaction.
  int32_t put(int32_t slot, std::initializer_list<std::pair<uint32_t, qvcattest::Value>> values) {
    transaction_ = transaction();
    const int32_t key = row(slot, values);
    transaction_ = nullptr;
    return key;
  }

  int32_t catalog_ = 0, system_ = 0, public_ = 0, schema_ = 0, c0_ = 0, set_ = 0;
  QVLocalDatabase db_{};
  QVLocalSession* session_ = nullptr;
  QVExecuteContext* context = nullptr;
  QVLocalReport last_;
};

}  // namespace qvdeftest
