// The catalogue of CheckTest with real tables, views and temporary tables
// for the query checks: R (A, B, C INT; N NUMERIC(10,2)), R2 (A, B, C INT),
// S (A, D INT), S2 (B, A, G INT) and Q (E, F INT) in BOB's schema S1, RO (A
// INT) in _SYSTEM's schema OTHER; the real query checks installed, and
// privilege checks off unless a test turns them on.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "CheckFixture.h"
#include "IL1PackedTree.h"
#include "QVCheckJoins.h"
#include "QVCheckQuery.h"
#include "QVCheckScope.h"
#include "QVCheckSelect.h"
#include "QVCheckTables.h"
#include "QVContextNesting.h"
#include "QVResolveTable.h"
#include "QVTRowSet.h"

namespace qvquerytest {

using qvchecktest::CheckTest;

inline int32_t gPrivilegeChecks = 0;
inline int32_t privilegeChecks(void*) { return gPrivilegeChecks; }

// A column: its name and type (code, precision, scale).
struct Col {
  const char* name;
  int code;
  int32_t precision = 31;
  int32_t scale = 0;
};

class QueryTest : public CheckTest {
 protected:
  QueryTest() {
    qviswSetQueryChecks(nullptr);
    gPrivilegeChecks = 0;
    static const QVPrivilegeServices kPrivileges = {qvchecktest::userKey, qvchecktest::publicKey, privilegeChecks,
                                                    nullptr};
    qvpchkSetServices(&kPrivileges);
    const Col ints[] = {{"A", QVTypeInteger}, {"B", QVTypeInteger}, {"C", QVTypeInteger}};
    r_ = table("R", {ints[0], ints[1], ints[2], {"N", QVTypeNumeric, 10, 2}});
    r2_ = table("R2", {ints[0], ints[1], ints[2]});
    s_ = table("S", {{"A", QVTypeInteger}, {"D", QVTypeInteger}});
    table("S2", {{"B", QVTypeInteger}, {"A", QVTypeInteger}, {"G", QVTypeInteger}});
    table("Q", {{"E", QVTypeInteger}, {"F", QVTypeInteger}});
    table("RO", {{"A", QVTypeInteger}}, other_);
  }
  ~QueryTest() override {
    if (privilegeCache_) qvpchkReleaseCache();
    qvpchkSetServices(nullptr);
    gPrivilegeChecks = 0;
  }

  // A table (or view, with its letter) with one data-type descriptor per
  // column; storage ids are the key + 1000.
  int32_t table(const char* name, std::initializer_list<Col> columns, int32_t schema = 0, const char* letter = "B") {
    const int32_t key = row(QVBT_TABLES, {{1, catalog_},
                                          {2, schema ? schema : schema_},
                                          {3, name},
                                          {4, letter},
                                          {5, int32_t(columns.size())},
                                          {8, 0}});
    setStorage(key, key + 1000);
    int32_t position = 1;
    for (const Col& c : columns) {
      const int32_t column = row(QVBT_COLUMNS, {{1, position++}, {2, key}, {3, c.name}, {4, QVCAT_NONE}});
      row(QVBT_DATA_TYPE_DESCRIPTOR, {{1, key}, {2, column}, {4, c.code}, {9, c.precision}, {10, 10}, {11, c.scale}});
    }
    return key;
  }
  void setStorage(int32_t key, int32_t storage) {
    QVTRow* r = qvcatRowByKey(&context_, qvcatTableId(&context_, QVBT_TABLES), key);
    ASSERT_NE(r, nullptr);
    qvtBeginRowUpdate(r);
    setInt(r, 7, storage);
    qvtEndRowUpdate(r);
    qvtReleaseRow(r);
  }
  // A view whose stored query is text, in the schema given.
  int32_t view(const char* name, std::initializer_list<Col> columns, const char* query, int32_t schema = 0) {
    const int32_t key = table(name, columns, schema, "V");
    clear();
    qvtpTokenize(&context_, query, strlen(query));
    IL1Atom* tree = qvparseQueryExpression(&context_);
    EXPECT_EQ(context_.errorCount, 0) << query;
    const uint8_t* block = il1PackTree(&context_, tree);
    row(QVBT_VIEWS, {{1, key}, {6, std::string(reinterpret_cast<const char*>(block), il1PackedSize(block))}});
    clear();
    return key;
  }

  void privilegesOn() {
    gPrivilegeChecks = 1;
    if (!privilegeCache_) qvpchkInitialize(&context_);
    privilegeCache_ = true;
    qvpchkFlushCache();
  }
  void grant(int32_t table, std::initializer_list<int32_t> columns) {
    row(QVBT_TABLE_PRIVILEGES, {{2, bob_}, {5, table}, {6, "SELECT"}, {7, "NO"}});
    QVTRowSet* rows = qvcatRowsByIntKey(&context_, qvcatTableId(&context_, QVBT_COLUMNS), table, 0);
    for (bool more = rows && qvtrsFirst(rows); more; more = qvtrsNext(rows)) {
      const int32_t position = qvcatIntColumn(qvtrsCurrent(rows), 1);
      const int32_t key = qvcatIntColumn(qvtrsCurrent(rows), 0);
      for (int32_t c : columns)
        if (c == position) row(QVBT_COLUMN_PRIVILEGES, {{2, bob_}, {5, table}, {6, key}, {7, "SELECT"}, {8, "NO"}});
    }
    if (rows) qvtrsRelease(rows);
  }

  // The statement checked; its tuples in tuples_.
  IL2Atom* check(const std::string& text) {
    IL1Atom* statement = parseStatement(text);
    clear();
    return qviswCheckStatement(&context_, statement);
  }
  // The statement parsed whatever the parser says of it, then checked.
  IL2Atom* checkRaw(const std::string& text) {
    clear();
    qvtpTokenize(&context_, text.c_str(), text.size());
    IL1Atom* statement = il1ListItem(qvparseStatements(&context_));
    clear();
    return qviswCheckStatement(&context_, statement);
  }
  std::vector<int> errors() const { return qvchecktest::numbers(tuples_); }

 public:

  // The query of a checked query statement, and its parts.
  static IL2Atom* queryOf(IL2Atom* statement) { return il2Slot(statement, 1); }
  static IL2Atom* columnsOf(IL2Atom* query) {
    return il2Slot(il2ListItem(il2Slot(query, 2), 0), IL2TableSlotColumns);
  }
  static std::vector<std::string> names(const IL2Atom* columns) {
    std::vector<std::string> out;
    for (int i = 0; i < il2ListCount(columns); i++) {
      const char* n = il2SlotStringText(il2ListItem(columns, i), IL2ColumnSlotName);
      out.push_back(n ? n : "");
    }
    return out;
  }
  static IL2Atom* specOf(IL2Atom* select) { return il2Slot(select, IL2SelectSlotQuerySpec); }
  static IL2Atom* fromOf(IL2Atom* select) { return il2Slot(specOf(select), IL2QuerySpecSlotFrom); }
  // The primary of the i-th FROM entry.
  static IL2Atom* primaryOf(IL2Atom* select, int i) {
    return il2Slot(il2ListItem(il2Slot(fromOf(select), IL2FromClauseSlotReferences), i), IL2TableReferenceSlotPrimary);
  }

 protected:

  int32_t r_ = 0, r2_ = 0, s_ = 0;
  bool privilegeCache_ = false;
};

}  // namespace qvquerytest
