// A row a reader holds is read without the table mutex once its image is
// loaded: its values must stay as read while another thread changes and
// commits the row, and a fresh read must then see what was committed.
// Run under ThreadSanitizer by the CI's third stage.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "StoredTable.h"

namespace {

using qvttest::Helper;
using qvttest::StoredDatabase;

TEST(HeldRowReads, StayAsReadWhileAWriterChangesTheRow) {
  constexpr uint32_t kRounds = 30;
  StoredDatabase db;
  const uint32_t id = db.createTable(6);
  std::atomic<bool> writing{true};
  std::atomic<uint32_t> committed{0};
  auto rounds = [&] {
    for (uint32_t round = 0; round < kRounds; ++round) {
      // The held row changed and committed.
      QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic);
      QVTRow* row = qvtFetchRow(qvtOpenTable(t, id, 1), 2);
      ASSERT_NE(row, nullptr);
      qvttest::fillRow(row, 500 + round);
      qvtReleaseRow(row);
      if (qvtCommitTransaction(t) == 0) committed = 500 + round;
    }
  };
  Helper writer([&](Helper&) {
    rounds();
    writing = false;
  });
  QVTTransaction* reader = db.begin(1, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  QVTTableHandle* h = qvtOpenTable(reader, id, 0);
  ASSERT_NE(h, nullptr);
  QVTRow* held = qvtFetchRow(h, 2);
  ASSERT_NE(held, nullptr);
  const std::string asRead = qvttest::rowText(held);
  uint32_t reads = 0;
  while (writing || reads == 0) {
    ASSERT_EQ(qvttest::rowText(held), asRead) << "after " << reads << " reads";
    // Other rows come and go beside it, through the scan's spare record.
    QVTScan scan;
    for (QVTRow* row = qvtFirstRow(&scan, h); row;) {
      QVTRow* next = qvtNextRow(&scan);
      if (qvtRowId(row) != 2) EXPECT_EQ(qvttest::rowText(row), qvttest::expectedText(qvtRowId(row)));
      qvtReleaseRow(row);
      row = next;
    }
    reads++;
  }
  writer.join();
  qvtReleaseRow(held);
  ASSERT_NE(committed.load(), 0u);
  QVTRow* again = qvtFetchRow(h, 2);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(qvttest::rowText(again), qvttest::expectedText(committed));
  qvtReleaseRow(again);
  EXPECT_EQ(qvtCommitTransaction(reader), 0u);
}

}  // namespace
