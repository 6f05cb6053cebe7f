// What each isolation level keeps apart, shown by two or three sessions on
// threads of their own whose statements are interleaved by hand, for every
// level and locking discipline that begin accepts, with reads released as
// statements release them and with reads held to the end. Rows x (id 0,
// value 10) and y (id 1, value 20); docs/isolation.md has the table.
//
// A step that waits for a lock goes on in the background while the other
// sessions take their next steps, so the order in which statements end may
// differ from the script; each check therefore looks only at what the
// sessions read and what was committed, never at the order.
//
// A session whose statement failed (a refused or cancelled lock, a read
// that changed) rolls back as a client would; a commit may fail (379 and
// the others). An anomaly counts only when the transactions that show it
// committed.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "QVTDatabaseFiles.h"
#include "Sessions.h"

namespace {

using qvttest::kAbsent;
using qvttest::kFailed;
using qvttest::Session;
using qvttest::StoredDatabase;
using qvttest::Tx;

enum class Anomaly {
  DirtyWrite,          // G0: writes of two transactions interleave on x and y
  AbortedRead,         // G1a: a value of a transaction that rolled back is read
  IntermediateRead,    // G1b: a value its writer later overwrote is read
  CircularFlow,        // G1c: each of two transactions reads the other's write
  ObservedVanishes,    // OTV: one transaction's x is seen beside an older y
  LostUpdate,          // P4: two read-modify-writes of x, one lost
  ReadSkew,            // G-single: x before and y after another's commit
  WriteSkew,           // G2-item: each writes what the other read
  PredicateManyPreceders,  // PMP: a predicate read twice sees an insert
  WaitedWrite,         // an update of every row that waited for x skips it
  WaitedRead,          // a read of x that waited finds no row
};

const char* nameOf(Anomaly a) {
  switch (a) {
    case Anomaly::DirtyWrite: return "G0 dirty write";
    case Anomaly::AbortedRead: return "G1a aborted read";
    case Anomaly::IntermediateRead: return "G1b intermediate read";
    case Anomaly::CircularFlow: return "G1c circular information flow";
    case Anomaly::ObservedVanishes: return "observed transaction vanishes";
    case Anomaly::LostUpdate: return "lost update";
    case Anomaly::ReadSkew: return "read skew";
    case Anomaly::WriteSkew: return "write skew";
    case Anomaly::PredicateManyPreceders: return "predicate-many-preceders";
    case Anomaly::WaitedWrite: return "a row waited for is skipped by an update";
    case Anomaly::WaitedRead: return "a row waited for reads as absent";
  }
  return "?";
}

// What a level allows, with its definition:
//   0 READ UNCOMMITTED (read-only here) and 1 READ COMMITTED: no dirty
//     write or dirty read (G0, G1); lost update, read and write skew and
//     predicate anomalies are allowed.
//   2 REPEATABLE READ: also no anomaly on items (what was read stays as
//     read until the commit); predicate anomalies (phantoms) are allowed.
//   3 SERIALIZABLE, 5 (a cluster member at level 3) and 4 (a read-only
//     snapshot): none.
bool allowed(Anomaly a, uint32_t level) {
  switch (level) {
    case 0:
    case 1:
      return a == Anomaly::LostUpdate || a == Anomaly::ReadSkew || a == Anomaly::WriteSkew ||
             a == Anomaly::PredicateManyPreceders;
    case 2:
      return a == Anomaly::PredicateManyPreceders;
    default:
      return false;
  }
}

struct Pair {
  uint32_t level, discipline;
  bool hold;
};

std::vector<Pair> acceptedPairs() {
  std::vector<Pair> pairs;
  for (uint32_t level = 0; level <= QVTIsolationHighest; ++level) {
    for (uint32_t discipline = 0; discipline <= QVTDisciplineNoRowLocks; ++discipline) {
      if (!qvtTransactionModeSupported(level, discipline)) continue;
      // Begin forces the discipline of levels 4 and 5: one pair each.
      if ((level == QVTIsolationSnapshot || level == QVTIsolationClusterMember) && discipline != 0) continue;
      for (bool hold : {false, true}) pairs.push_back({level, discipline, hold});
    }
  }
  return pairs;
}

bool readOnlyLevel(uint32_t level) { return level == QVTIsolationReadOnly || level == QVTIsolationSnapshot; }

class Isolation : public testing::TestWithParam<Pair> {
 protected:
  void SetUp() override { qvtSetSyncCommit(db_.database, 0); }

  // Each case: a new table of x and y, fresh sessions and transactions.
  void start() {
    table_ = qvttest::valueTable(db_, {10, 20});
    for (auto& t : tx_) t = std::make_unique<Tx>(db_, table_);
  }
  // Session i at the level under test (reader: access as the level gives).
  void tested(int i) {
    const Pair& p = GetParam();
    step(i, [this, i, p] { tx_[i]->begin(p.level, p.discipline, p.hold); });
  }
  // Session i writes: at the level under test, or, for a read-only level,
  // as a READ COMMITTED locking writer.
  void writer(int i) {
    const Pair& p = GetParam();
    if (readOnlyLevel(p.level)) step(i, [this, i] { tx_[i]->begin(1, QVTDisciplineLocking, false); });
    else tested(i);
  }
  void step(int i, std::function<void()> f) { sessions_[i].run(std::move(f)); }
  void end(int i) {
    step(i, [this, i] {
      if (tx_[i]->failed()) tx_[i]->rollback();
      else tx_[i]->commit();
    });
  }
  void rollback(int i) {
    step(i, [this, i] { tx_[i]->rollback(); });
  }
  // Every session done; a test that would hang cancels the waits.
  void finish() {
    bool drained = true;
    for (auto& s : sessions_) drained = s.drain() && drained;
    if (!drained) {
      ADD_FAILURE() << "a session still waits: cancelled";
      for (auto& t : tx_) t->cancel();
      for (auto& s : sessions_) s.drain();
    }
  }
  bool committed(int i) const { return tx_[i]->committed(); }
  // The committed values of x and y.
  std::pair<int32_t, int32_t> committedXY() {
    Tx reader(db_, table_);
    reader.begin(2, QVTDisciplineOptimistic, false, QVTAccessReadOnly);
    const int32_t x = reader.read(0), y = reader.read(1);
    reader.rollback();
    return {x, y};
  }
  void check(Anomaly a, bool shown, const std::string& what) {
    const Pair& p = GetParam();
    if (!shown || allowed(a, p.level)) return;
    ADD_FAILURE() << nameOf(a) << " at level " << p.level << ", discipline " << p.discipline
                  << (p.hold ? ", reads held" : ", reads released") << ": " << what;
  }

  StoredDatabase db_;
  uint32_t table_ = 0;
  Session sessions_[3];
  std::unique_ptr<Tx> tx_[3];
};

std::string xy(std::pair<int32_t, int32_t> v) {
  return "x=" + std::to_string(v.first) + " y=" + std::to_string(v.second);
}

TEST_P(Isolation, DirtyWrite) {
  if (readOnlyLevel(GetParam().level)) GTEST_SKIP() << "a read-only level writes nothing";
  start();
  writer(0);
  writer(1);
  step(0, [&] { tx_[0]->write(0, 11); });
  step(1, [&] { tx_[1]->write(0, 12); });
  step(0, [&] { tx_[0]->write(1, 21); });
  step(1, [&] { tx_[1]->write(1, 22); });
  end(0);
  end(1);
  finish();
  const auto v = committedXY();
  const bool serial = v == std::make_pair(10, 20) || v == std::make_pair(11, 21) || v == std::make_pair(12, 22);
  check(Anomaly::DirtyWrite, !serial, xy(v));
}

TEST_P(Isolation, AbortedAndIntermediateReads) {
  for (bool abort : {true, false}) {
    start();
    writer(0);
    tested(1);
    int32_t seen = 0;
    step(0, [&] { tx_[0]->write(0, 101); });
    step(1, [&] { seen = tx_[1]->read(0); });
    if (abort) {
      rollback(0);
    } else {
      step(0, [&] { tx_[0]->write(0, 11); });
      end(0);
    }
    end(1);
    finish();
    check(abort ? Anomaly::AbortedRead : Anomaly::IntermediateRead, committed(1) && seen == 101,
          "read x=" + std::to_string(seen));
  }
}

TEST_P(Isolation, CircularInformationFlow) {
  if (readOnlyLevel(GetParam().level)) GTEST_SKIP() << "a read-only level writes nothing";
  start();
  writer(0);
  writer(1);
  int32_t a = 0, b = 0;
  step(0, [&] { tx_[0]->write(0, 11); });
  step(1, [&] { tx_[1]->write(1, 22); });
  step(0, [&] { a = tx_[0]->read(1); });
  step(1, [&] { b = tx_[1]->read(0); });
  end(0);
  end(1);
  finish();
  check(Anomaly::CircularFlow, committed(0) && committed(1) && a == 22 && b == 11,
        "read y=" + std::to_string(a) + " and x=" + std::to_string(b));
}

TEST_P(Isolation, ObservedTransactionVanishes) {
  start();
  writer(0);
  writer(1);
  tested(2);
  int32_t x = 0, y = 0;
  step(0, [&] { tx_[0]->write(0, 11); });
  step(0, [&] { tx_[0]->write(1, 19); });
  step(1, [&] { tx_[1]->write(0, 12); });
  end(0);
  step(2, [&] { x = tx_[2]->read(0); });
  step(1, [&] { tx_[1]->write(1, 18); });
  step(2, [&] { y = tx_[2]->read(1); });
  end(1);
  end(2);
  finish();
  check(Anomaly::ObservedVanishes, committed(2) && x == 12 && y != 18 && y != kFailed,
        "read x=" + std::to_string(x) + " y=" + std::to_string(y));
}

TEST_P(Isolation, LostUpdate) {
  if (readOnlyLevel(GetParam().level)) GTEST_SKIP() << "a read-only level writes nothing";
  start();
  writer(0);
  writer(1);
  int32_t a = 0, b = 0;
  step(0, [&] { a = tx_[0]->read(0); });
  step(1, [&] { b = tx_[1]->read(0); });
  step(0, [&] { tx_[0]->write(0, a + 1); });
  step(1, [&] { tx_[1]->write(0, b + 1); });
  end(0);
  end(1);
  finish();
  const auto v = committedXY();
  check(Anomaly::LostUpdate, committed(0) && committed(1) && v.first != 12, xy(v));
}

TEST_P(Isolation, ReadSkew) {
  start();
  tested(0);
  writer(1);
  int32_t a = 0, b = 0;
  step(0, [&] { a = tx_[0]->read(0); });
  step(1, [&] { tx_[1]->write(0, 15); });
  step(1, [&] { tx_[1]->write(1, 15); });
  end(1);
  step(0, [&] { b = tx_[0]->read(1); });
  end(0);
  finish();
  check(Anomaly::ReadSkew, committed(0) && a >= 0 && b >= 0 && a + b != 30,
        "read x=" + std::to_string(a) + " y=" + std::to_string(b));
}

TEST_P(Isolation, WriteSkew) {
  if (readOnlyLevel(GetParam().level)) GTEST_SKIP() << "a read-only level writes nothing";
  start();
  writer(0);
  writer(1);
  int32_t x0 = 0, y1 = 0;
  step(0, [&] { x0 = tx_[0]->read(0); });
  step(0, [&] { tx_[0]->read(1); });
  step(1, [&] { tx_[1]->read(0); });
  step(1, [&] { y1 = tx_[1]->read(1); });
  step(0, [&] { tx_[0]->write(1, 0); });
  step(1, [&] { tx_[1]->write(0, 0); });
  end(0);
  end(1);
  finish();
  check(Anomaly::WriteSkew, committed(0) && committed(1) && x0 == 10 && y1 == 20,
        "each read the other's row before its write");
}

TEST_P(Isolation, PredicateManyPreceders) {
  start();
  tested(0);
  writer(1);
  int32_t before = 0, after = 0;
  step(0, [&] { before = tx_[0]->count(30); });
  step(1, [&] { tx_[1]->insert(30); });
  end(1);
  step(0, [&] { after = tx_[0]->count(30); });
  end(0);
  finish();
  check(Anomaly::PredicateManyPreceders, committed(0) && before >= 0 && after >= 0 && before != after,
        "counted " + std::to_string(before) + " then " + std::to_string(after));
}

// A statement that waited for a row another transaction held reads the
// row as that transaction committed it, or fails; it never skips it.
TEST_P(Isolation, WaitedRowIsReadAgain) {
  if (!readOnlyLevel(GetParam().level)) {
    start();
    writer(0);
    writer(1);
    step(0, [&] { tx_[0]->write(0, 11); });
    step(1, [&] { tx_[1]->addToAll(100); });
    end(0);
    end(1);
    finish();
    // Serial outcomes: the blind write of x before or after the update.
    const auto v = committedXY();
    std::vector<std::pair<int32_t, int32_t>> serial;
    if (committed(0) && committed(1)) serial = {{111, 120}, {11, 120}};
    else if (committed(0)) serial = {{11, 20}};
    else if (committed(1)) serial = {{110, 120}};
    else serial = {{10, 20}};
    check(Anomaly::WaitedWrite, std::find(serial.begin(), serial.end(), v) == serial.end(), xy(v));
  }
  start();
  writer(0);
  tested(1);
  int32_t seen = 0;
  step(0, [&] { tx_[0]->write(0, 11); });
  step(1, [&] { seen = tx_[1]->read(0); });
  end(0);
  end(1);
  finish();
  check(Anomaly::WaitedRead, committed(1) && seen == kAbsent, "x read as absent");
}

std::string pairName(const testing::TestParamInfo<Pair>& info) {
  return "Level" + std::to_string(info.param.level) + "Discipline" + std::to_string(info.param.discipline) +
         (info.param.hold ? "Held" : "Released");
}

INSTANTIATE_TEST_SUITE_P(Pairs, Isolation, testing::ValuesIn(acceptedPairs()), pairName);

}  // namespace
