// Statements run as a session runs them, with the real query checks: the
// data-change executors from end to end, and the rows a query then reads.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "DefinitionFixture.h"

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
  bool hasTuple(const std::string& text) const {
    return std::find(last_.tuples.begin(), last_.tuples.end(), text) != last_.tuples.end();
  }
};

}  // namespace qvdatachangetest
