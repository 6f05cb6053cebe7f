// A statement of the in-process session whose row lock is refused: another
// transaction, on a thread of its own, holds the row the statement reaches
// for and waits for a row the session holds, so the session's wait would
// close a cycle and is refused (380). The statement fails with that
// exception alone, never with completion 250 "no row qualified" or a row
// count, and its list rolls back; the other transaction then commits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <unistd.h>

#include "DataChangeFixture.h"
#include "KSByteOrder.h"
#include "KSThread.h"
#include "QVTRow.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVTestSupport.h"

namespace {

using qvdatachangetest::DataChangeTest;
using qvdatachangetest::Numbers;
using qvdatachangetest::Rows;

class RefusedRowLock : public DataChangeTest {
 protected:
  // The storage table of a table of the schema.
  uint32_t storageOf(const char* name) {
    QVTRow* row = tableRow(name);
    const int32_t id = qvcatIntColumn(row, 7);
    if (row) qvtReleaseRow(row);
    return uint32_t(id);
  }
};

// Adds 1 to the INT column of the only row of the table in transaction,
// waiting for the row's lock as its discipline does; false when refused.
bool increment(QVTTransaction* transaction, uint32_t table, uint32_t column) {
  QVTTableHandle* handle = qvtOpenTable(transaction, table, 1);
  QVTScan scan{};
  QVTRow* row = handle ? qvtFirstRow(&scan, handle) : nullptr;
  bool done = row && qvtBeginRowUpdate(row);
  if (done) {
    uint32_t length = 0;
    const uint8_t* value = qvtGetColumnValue(row, column, &length);
    uint8_t bytes[4];
    store_be32(bytes, (value && length == 4 ? load_be32(value) : 0) + 1);
    done = qvtSetColumnValue(row, column, bytes, 4);
    done = qvtEndRowUpdate(row) && done;
  }
  if (row) qvtReleaseRow(row);
  return done;
}

// The other transaction, whole on a thread of the kind the lock manager
// knows (it keeps a transaction's locks by its thread): it takes p's row
// (v is its second column) and, once the session holds q's, waits for that
// one and commits.
struct Other {
  QVTDatabase* database;
  uint32_t p, q;
  std::atomic<bool> holdsP{false}, sessionHoldsQ{false}, ended{false};
  bool tookP = false, tookQ = false;
  uint32_t commit = 1;
};

void* incrementBoth(void* argument) {
  auto* o = static_cast<Other*>(argument);
  // Both lock rows pessimistically, as the session's transactions do.
  QVTTransaction* t = qvtBeginTransaction(o->database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  o->tookP = t && increment(t, o->p, 1);
  o->holdsP = true;
  while (o->tookP && !o->sessionHoldsQ) usleep(1000);
  o->tookQ = o->tookP && increment(t, o->q, 0);
  if (o->tookQ) {
    o->commit = qvtCommitTransaction(t);
  } else if (t) {
    qvtRollbackTransaction(t);
  }
  o->ended = true;
  return nullptr;
}

TEST_F(RefusedRowLock, TheRefusedStatementAnswersItsExceptionAlone) {
  ok("CREATE TABLE p (id INT PRIMARY KEY, v INT); CREATE TABLE q (v INT); CREATE TABLE e (v INT); "
     "INSERT INTO p VALUES (1, 0); INSERT INTO q VALUES (0); COMMIT");
  const uint32_t p = storageOf("P"), q = storageOf("Q");
  ASSERT_NE(p, q);
  // Each reaches for p's row, which the other transaction holds.
  const struct {
    const char* kind;
    const char* list;
  } cases[] = {
      {"searched UPDATE", "UPDATE p SET v = v + 100 WHERE id = 1"},
      {"searched UPDATE of every row", "UPDATE p SET v = v + 100"},
      {"searched DELETE", "DELETE FROM p WHERE id = 1"},
      {"INSERT ... SELECT", "INSERT INTO e SELECT v FROM p WHERE id = 1"},
      {"SELECT ... INTO", "DECLARE x INTEGER; SELECT v INTO :x FROM p WHERE id = 1"},
      {"SELECT", "SELECT v FROM p WHERE id = 1"},
      {"SELECT of every row", "SELECT v FROM p WHERE v + 0 >= 0"},
  };
  int committed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Other other{database_, p, q};
    ASSERT_NE(ksthCreate(incrementBoth, &other), nullptr);
    ASSERT_TRUE(qvtest::WaitUntil([&] { return other.holdsP.load(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(other.tookP);  // else the thread ends on its own
    ok("UPDATE q SET v = v + 1");  // the session holds q's row
    other.sessionHoldsQ = true;
    usleep(300000);  // the other waits for q's row
    run(c.list);
    ASSERT_TRUE(qvtest::WaitUntil([&] { return other.ended.load(); }, std::chrono::seconds(60)));

    EXPECT_EQ(last_.status, "00002") << last_.replies;
    EXPECT_EQ(last_.replies.find("$rows="), std::string::npos) << last_.replies;
    EXPECT_EQ(reported(), Numbers{380});
    EXPECT_TRUE(last_.rolledBack);
    EXPECT_TRUE(other.tookQ);
    EXPECT_EQ(other.commit, 0u);
    committed += other.commit == 0 ? 1 : 0;
  }
  // The other transaction's increments, none of the session's changes.
  const Rows expected{std::to_string(committed)};
  EXPECT_EQ(rowsOf("SELECT v FROM p"), expected);
  EXPECT_EQ(rowsOf("SELECT v FROM q"), expected);
  EXPECT_EQ(rowsOf("SELECT v FROM e"), Rows{});
}

}  // namespace
