// Tables made with real definition statements, rows put straight into
// their storage tables, and the constraint bundle a data change would
// carry: the integrity checks tested without the executors that call them.
// The real query checks resolve column references.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "DefinitionFixture.h"
#include "KSByteOrder.h"
#include "QVIntegrityChecks.h"
#include "QVLocalDeferredChecks.h"
#include "QVTableConstraints.h"

namespace qvintegritytest {

// A column value: an INT or NULL.
using Cell = std::optional<int32_t>;
constexpr std::nullopt_t kNull = std::nullopt;

class IntegrityTest : public qvdeftest::DefinitionTest {
 protected:
  IntegrityTest() { qviswSetQueryChecks(nullptr); }

  // The explicit transaction, begun on first use, as the context's.
  QVTTransaction* writing() {
    context->transaction = qvlocalBeginTransaction(session_);
    return context->transaction;
  }
  QVTTableHandle* storage(const char* table) {
    QVTRow* row = tableRow(table);
    const int32_t id = qvcatIntColumn(row, 7);
    if (row) qvtReleaseRow(row);
    return qvtOpenTable(writing(), uint32_t(id), 1);
  }
  // New rows of INT columns; the set of them (the caller releases it).
  QVTRowSet* insert(const char* table, const std::vector<std::vector<Cell>>& rows) {
    QVTTableHandle* handle = storage(table);
    EXPECT_NE(handle, nullptr) << table;
    if (!handle) return nullptr;
    QVTRowSet* set = qvtrsNew(handle);
    for (const auto& cells : rows) {
      QVTRow* row = qvtInsertRow(handle);
      for (size_t c = 0; c < cells.size(); c++) {
        uint8_t bytes[4];
        if (cells[c]) store_be32(bytes, uint32_t(*cells[c]));
        qvtSetColumnValue(row, uint32_t(c), cells[c] ? bytes : nullptr, cells[c] ? 4 : 0);
      }
      qvtEndRowUpdate(row);
      qvtrsAddRow(set, row);
      qvtReleaseRow(row);
    }
    return set;
  }
  // The checks of the table's bundle on the rows; the numbers reported.
  std::vector<int> check(const char* table, QVTRowSet* rows, int newRows = 1) {
    IL2Atom* constraints = bundle(table);
    writing();
    clearConditions();
    result_ = qvexecCheckInsertedRows(context, constraints, nullptr, rows, newRows);
    return numbers();
  }
  std::vector<int> numbers() const {
    std::vector<int> out;
    for (const std::string& t : session_->tuples) {
      const int n = atoi(t.c_str() + 1);
      if (n != QVERR_POSITION_TEXT) out.push_back(n);
    }
    return out;
  }
  int32_t qvlocalDeferredCount() const { return qvlocalDeferredCheckCount(session_->deferred); }
  void clearConditions() {
    session_->tuples.clear();
    context->errorCount = context->exceptionCount = context->completionCount = 0;
  }

  int result_ = -1;
};

}  // namespace qvintegritytest
