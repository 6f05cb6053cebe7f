// The sales rows of the table benchmarks: an INT, a VARCHAR(100) kept out
// of the row and a CHAR(20) NORMALIZE, with the values of row i. Any
// failure ends the benchmark program.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "KSByteOrder.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTTableHandle.h"

namespace qvbench {

// The row values of row i: a number, a name and one of five groups.
struct SalesValues {
  uint8_t number[4];
  char name[64];
  uint32_t nameLength;
  char group[16];
  uint32_t groupLength;
  explicit SalesValues(uint32_t i) {
    store_be32(number, i);
    nameLength = uint32_t(std::snprintf(name, sizeof name, "customer number %u", i));
    groupLength = uint32_t(std::snprintf(group, sizeof group, "group %u", i % 5));
  }
};

inline QVTRowLayout* salesLayout() {
  QVTRowLayout* l = qvtNewRowLayout(3, 0);
  qvtSetLayoutColumn(l, 0, 4, 0, QVTStorageInRow, 2);
  qvtSetLayoutColumn(l, 1, 100, 1, QVTStorageSeparate, 10);
  qvtSetLayoutColumn(l, 2, 20, 0, QVTStorageNormalized, 9);
  return l;
}

inline void insertSalesRow(QVTTableHandle* h, uint32_t i) {
  const SalesValues v(i);
  QVTRow* row = qvtInsertRow(h);
  if (!row || !qvtSetColumnValue(row, 0, v.number, 4) || !qvtSetColumnValue(row, 1, v.name, v.nameLength) ||
      !qvtSetColumnValue(row, 2, v.group, v.groupLength)) {
    std::fprintf(stderr, "insert failed\n");
    std::exit(1);
  }
  qvtReleaseRow(row);
}

}  // namespace qvbench
