// Statements run as a session runs them, with the real query checks: the
// data-change executors from end to end, and the rows a query then reads.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "DefinitionFixture.h"
#include "IL1PackedTree.h"
#include "QVCreateTable.h"
#include "QVParseExpressions.h"
#include "QVTokenParser.h"

namespace qvdatachangetest {

using Numbers = std::vector<int>;
using Rows = std::vector<std::string>;

class DataChangeTest : public qvdeftest::DefinitionTest {
 protected:
  DataChangeTest() { qviswSetQueryChecks(nullptr); }

  // The rows of a query, sorted (the order of a set of rows is open).
  Rows rowsOf(const std::string& query) {
    run(query);
    EXPECT_EQ(last_.status, "00000") << query << " " << (last_.tuples.empty() ? "" : last_.tuples[0]);
    Rows rows = last_.results.empty() ? Rows{} : last_.results.back();
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // The numbers of the conditions of the latest run, in order.
  Numbers reported() const {
    Numbers numbers;
    for (const std::string& tuple : last_.tuples) {
      const int n = atoi(tuple.c_str() + 1);
      if (n != QVERR_POSITION_TEXT) numbers.push_back(n);
    }
    return numbers;
  }
  void clearReport() {
    session_->tuples.clear();
    context->errorCount = context->exceptionCount = context->completionCount = 0;
  }
  bool hasTuple(const std::string& text) const {
    return std::find(last_.tuples.begin(), last_.tuples.end(), text) != last_.tuples.end();
  }

  // A view of INT columns over query, as its catalogue rows hold it (the
  // statement that defines views is not built): updatable unless told,
  // with the check option's letter ("N" none, "L" local, "C" cascaded).
  int32_t view(const char* name, std::initializer_list<const char*> columns, const std::string& query,
               const char* updatable = "YES", const char* checkOption = "NONE") {
    const int32_t key = put(QVBT_TABLES, {{1, catalog_}, {2, schema_}, {3, name}, {4, "V"},
                                          {5, int32_t(columns.size())}, {7, QVCAT_NONE}, {8, 0}});
    std::vector<int32_t> columnKeys;
    int32_t position = 1;
    for (const char* column : columns) {
      columnKeys.push_back(put(QVBT_COLUMNS, {{1, position++}, {2, key}, {3, column}, {4, QVCAT_NONE}}));
      put(QVBT_DATA_TYPE_DESCRIPTOR, {{1, key}, {2, columnKeys.back()}, {4, 2}, {9, 31}, {10, 2}, {11, 0}});
    }
    // The owner's privileges, as a view's definition writes them.
    transaction();
    static const char* const kTable[] = {"SELECT", "INSERT", "UPDATE", "DELETE"};
    static const char* const kColumn[] = {"SELECT", "INSERT", "UPDATE"};
    QVTRow* row = tableRow(name);
    EXPECT_EQ(qvexecInsertTablePrivileges(context, system_, system_, row, "YES", 4, kTable), 1);
    for (int32_t column : columnKeys)
      EXPECT_EQ(qvexecInsertColumnPrivileges(context, system_, system_, row, column, "YES", 3, kColumn), 1);
    if (row) qvtReleaseRow(row);
    qvtpTokenize(context, query.c_str(), query.size());
    IL1Atom* tree = qvparseQueryExpression(context);
    EXPECT_EQ(context->errorCount, 0) << query;
    const uint8_t* block = il1PackTree(context, tree);
    put(QVBT_VIEWS, {{1, key},
                     {3, checkOption},
                     {4, updatable},
                     {6, std::string(reinterpret_cast<const char*>(block), il1PackedSize(block))}});
    return key;
  }
};

}  // namespace qvdatachangetest
