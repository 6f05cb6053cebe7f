// Sessions for the isolation and stress tests: each is a thread of its own
// (row and table locks belong to threads) that runs the steps posted to it
// in order, and one transaction on a table of INT values (column 0 of the
// sales layout) driven as a statement executor would drive it.
//
//   Session a, b;
//   a.run([&] { ta.write(0, 11); });   // waits a little; a step that blocks
//   b.run([&] { tb.read(0); });        // on a lock goes on in the background
//   a.drain(); b.drain();
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "KSByteOrder.h"
#include "KSThread.h"
#include "StoredTable.h"

namespace qvttest {

// The patience of a step that must not block on a lock: run returns as
// soon as it ends, so only a loaded machine waits long for it.
inline constexpr std::chrono::milliseconds kPatient{20000};

class Session {
 public:
  Session() { ksthCreate(&Session::loop, this); }
  ~Session() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      changed_.notify_all();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return exited_; });
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Posts a step and waits up to patience for it (and every earlier one) to
  // end; false when it is still running, blocked on a lock.
  bool run(std::function<void()> step, std::chrono::milliseconds patience = std::chrono::milliseconds(40)) {
    std::unique_lock<std::mutex> lock(mutex_);
    steps_.push_back(std::move(step));
    const uint64_t mine = ++posted_;
    changed_.notify_all();
    return changed_.wait_for(lock, patience, [&] { return done_ >= mine; });
  }
  // Waits for every posted step; false after limit (a step still waits).
  bool drain(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done_ == posted_; });
  }

 private:
  static void* loop(void* self) {
    auto* s = static_cast<Session*>(self);
    std::unique_lock<std::mutex> lock(s->mutex_);
    for (;;) {
      s->changed_.wait(lock, [&] { return s->stop_ || !s->steps_.empty(); });
      if (s->steps_.empty()) break;
      std::function<void()> step = std::move(s->steps_.front());
      s->steps_.pop_front();
      lock.unlock();
      step();
      lock.lock();
      s->done_++;
      s->changed_.notify_all();
    }
    s->exited_ = true;
    s->changed_.notify_all();
    return nullptr;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> steps_;
  uint64_t posted_ = 0, done_ = 0;
  bool stop_ = false, exited_ = false;
};

// Values of column 0 as a test reads them: a row's INT, or one of these.
constexpr int32_t kAbsent = -1;  // no such row
constexpr int32_t kFailed = -2;  // the statement failed (the transaction has its error)

inline int32_t valueOf(QVTRow* row) {
  const uint8_t* v = qvtColumnValue(row, 0);
  return v ? int32_t(load_be32(v)) : kAbsent;
}

inline bool setValue(QVTRow* row, int32_t value) {
  uint8_t bytes[4];
  store_be32(bytes, uint32_t(value));
  return qvtSetColumnValue(row, 0, bytes, 4);
}

// One transaction on one table. Statements release their rows at once, or,
// with hold, keep what they read until the commit. A failed statement
// leaves the transaction to its commit, which then answers the failure.
class Tx {
 public:
  Tx(StoredDatabase& db, uint32_t table) : db_(db), table_(table) {}
  ~Tx() { EXPECT_EQ(t_, nullptr) << "a transaction was left open"; }

  void begin(uint32_t isolation, uint32_t discipline, bool hold, uint32_t access = QVTAccessReadWrite) {
    hold_ = hold;
    failed_ = false;
    code_ = 0;
    ended_ = false;
    t_ = qvtBeginTransaction(db_.database, isolation, access, discipline, &cancel_, nullptr);
    ASSERT_NE(t_, nullptr) << "level " << isolation << " discipline " << discipline;
  }

  int32_t read(uint32_t id) {
    if (!usable(false)) return kFailed;
    QVTRow* row = qvtFetchRow(h_, id);
    if (!row) return settle(kAbsent);
    const int32_t value = valueOf(row);
    keep(row);
    return settle(value);
  }

  // UPDATE ... SET v = value WHERE id = id; false when the statement failed
  // or found no row.
  bool write(uint32_t id, int32_t value) {
    return update(id, [value](int32_t) { return value; });
  }
  // UPDATE ... SET v = v + by WHERE id = id.
  bool add(uint32_t id, int32_t by) {
    return update(id, [by](int32_t v) { return v + by; });
  }
  // Every row: v = v + by (a scan that updates what it finds).
  bool addToAll(int32_t by) {
    if (!usable(true)) return false;
    QVTScan scan;
    for (QVTRow* row = qvtFirstRow(&scan, h_); row; row = qvtNextRow(&scan)) {
      const bool ok = qvtBeginRowUpdate(row) && setValue(row, valueOf(row) + by) && qvtEndRowUpdate(row);
      qvtReleaseRow(row);
      if (!ok) return fail();
    }
    return qvtTransactionOk(t_) || fail();
  }
  // INSERT: the new row's id, or QVTNoRow.
  uint32_t insert(int32_t value) {
    if (!usable(true)) return QVTNoRow;
    QVTRow* row = qvtInsertRow(h_);
    if (!row) return fail(), QVTNoRow;
    const uint32_t id = qvtRowId(row);
    const bool ok = setValue(row, value);
    qvtReleaseRow(row);
    if (!ok) return fail(), QVTNoRow;
    return id;
  }
  bool remove(uint32_t id) {
    if (!usable(true)) return false;
    QVTRow* row = qvtFetchRow(h_, id);
    if (!row) return fail();
    const bool ok = qvtMarkRowDeleted(row);
    qvtReleaseRow(row);
    return ok || fail();
  }
  // SELECT COUNT(*) WHERE v = value.
  int32_t count(int32_t value) {
    if (!usable(false)) return kFailed;
    int32_t n = 0;
    QVTScan scan;
    for (QVTRow* row = qvtFirstRow(&scan, h_); row; row = qvtNextRow(&scan)) {
      n += valueOf(row) == value;
      keep(row);
    }
    return settle(n);
  }
  // Every live row as (id, value), in id order.
  std::vector<std::pair<uint32_t, int32_t>> all() {
    std::vector<std::pair<uint32_t, int32_t>> rows;
    if (!usable(false)) return rows;
    QVTScan scan;
    for (QVTRow* row = qvtFirstRow(&scan, h_); row; row = qvtNextRow(&scan)) {
      rows.emplace_back(qvtRowId(row), valueOf(row));
      keep(row);
    }
    if (!qvtTransactionOk(t_)) failed_ = true;
    return rows;
  }

  // The commit's answer (a member transaction of level 5 is ended with the
  // decision at once); 0 when committed.
  uint32_t commit() {
    releaseHeld();
    if (t_->member) {
      // Prepared after phase 1: the coordinator's decision is to commit.
      qvtCommitPhase1(t_);
      code_ = qvtEndTransaction(t_, int(t_->mayCommit));
    } else {
      code_ = qvtCommitTransaction(t_);
    }
    t_ = nullptr;
    h_ = nullptr;
    ended_ = true;
    return code_;
  }
  void rollback() {
    releaseHeld();
    qvtRollbackTransaction(t_);
    t_ = nullptr;
    h_ = nullptr;
    ended_ = true;
    code_ = ~0u;
  }
  // Ends a waiting lock with 477 (a test that would hang otherwise).
  void cancel() { cancel_ = 1; }

  bool committed() const { return ended_ && code_ == 0; }
  bool failed() const { return failed_; }
  uint32_t code() const { return code_; }
  bool open() const { return t_ != nullptr; }

 private:
  bool usable(bool write) {
    if (failed_ || !t_) return false;
    QVTTableHandle* h = qvtOpenTable(t_, table_, write ? 1 : 0);
    if (!h) return fail();
    h_ = h;
    return true;
  }
  bool fail() {
    failed_ = true;
    return false;
  }
  int32_t settle(int32_t value) {
    // A fetch that met an error (a refused lock, a changed table) is a failed
    // statement, never an absent row.
    if (qvtErrorCode(t_) != 0 || !qvtTransactionOk(t_)) {
      failed_ = true;
      return kFailed;
    }
    return value;
  }
  template <typename Change>
  bool update(uint32_t id, Change change) {
    if (!usable(true)) return false;
    QVTRow* row = qvtFetchRow(h_, id);
    if (!row) return fail();
    const bool ok = qvtBeginRowUpdate(row) && setValue(row, change(valueOf(row))) && qvtEndRowUpdate(row);
    qvtReleaseRow(row);
    return ok || fail();
  }
  void keep(QVTRow* row) {
    if (hold_) held_.push_back(row);
    else qvtReleaseRow(row);
  }
  void releaseHeld() {
    for (QVTRow* row : held_) qvtReleaseRow(row);
    held_.clear();
  }

  StoredDatabase& db_;
  uint32_t table_;
  QVTTransaction* t_ = nullptr;
  QVTTableHandle* h_ = nullptr;
  bool hold_ = false, failed_ = false, ended_ = false;
  uint32_t code_ = 0;
  int32_t cancel_ = 0;
  std::vector<QVTRow*> held_;
};

// A table of the sales layout whose rows 0, 1, ... hold the given values in
// column 0.
inline uint32_t valueTable(StoredDatabase& db, const std::vector<int32_t>& values) {
  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  QVTTableHandle* h = qvtCreateTable(t, salesLayout(), 0, 0, 0, 0, 0);
  EXPECT_NE(h, nullptr);
  const uint32_t id = h ? h->tableId : 0;
  for (int32_t v : values) {
    QVTRow* row = qvtInsertRow(h);
    EXPECT_TRUE(setValue(row, v));
    qvtReleaseRow(row);
  }
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  return id;
}

}  // namespace qvttest
