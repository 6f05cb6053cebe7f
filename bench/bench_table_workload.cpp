// A new user's first workload on the table layer, against SQLite:
//
//   table t(k INT, n INT, name VARCHAR(20), x DOUBLE), one index on k;
//   row i holds k = keys[i] (a shuffled permutation of 0..rows-1), n = i,
//   name = "name <k>", x = k / 2.
//
// Cases, in this order, each timed on its own:
//   insert   every row in shuffled key order, one transaction, committed
//   lookup   every key once in a random order through the index, one read
//            transaction, every column of the row read and checked
//            (ours: one index stepper per key, as a statement makes one)
//   range    100 ranges of 1% of the keys through the index, one read
//            transaction, every row counted and its n summed and checked
//   keys     the same ranges reading k alone, counted and summed (SQLite
//            answers from its index; ours takes k from the index entries)
//   scan     every row read, x summed and checked, one read transaction
//   update   n = n + 1 for 10% of the keys (random, distinct) found through
//            the index, one transaction, committed
//   delete   another 10% of the keys, found through the index, deleted,
//            one transaction, committed
// After the last case an untimed scan checks what is left. Any result that
// differs from what the rows must give ends the program with an error.
//
// Sides: SQLite (a rowid table with an index on k, WAL, synchronous=FULL),
// ours with a paged index set and ours with an expanded one. Ours commits
// durably as SQLite does with FULL. Each side runs in a process of its own
// (forked before anything is set up), the sides of a round in turn and the
// order rotated from round to round; figures are medians over the rounds.
// Times are wall (the clock) and CPU (every thread of the process); peak
// memory is the process's maximum resident size after the first five
// cases. "default" caches are what each side does untuned; "large" gives
// each side room for the whole table (--large adds those runs).
//
// Usage: bench_table_workload [--rows N] [--rounds R] [--large] [--only SIDE]
// (--only paged, expanded or sqlite runs that side alone, for a profile).
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "BenchCompare.h"
#include "BenchDatabase.h"
#include "BenchSqlite.h"
#include "BenchTiming.h"
#include "KSByteOrder.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVIndexAccess.h"
#include "QVIndexCache.h"
#include "QVIndexSet.h"
#include "QVPhysicalTable.h"
#include "QVTIncoreIndex.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTRowStepper.h"
#include "QVTRowSet.h"
#include "QVTSelectViaIndex.h"
#include "QVTTableAttributes.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

constexpr uint32_t kIndexId = 1;
using qvbench::kIntType;
using qvbench::kVarcharType;
using qvbench::kDoubleType;
constexpr uint32_t kColumnK = 0, kColumnN = 1, kColumnName = 2, kColumnX = 3;
constexpr int kRanges = 100;
const char* const kCases[] = {"insert", "lookup", "range", "keys", "scan", "update", "delete"};
constexpr int kCaseCount = 7;

[[noreturn]] void fail(const char* what, int64_t detail = 0) {
  fprintf(stderr, "bench_table_workload: %s (%" PRId64 ")\n", what, detail);
  exit(1);
}

double peakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

// The rows, the keys each case uses and the answers they must give.
struct Workload {
  uint32_t rows;
  std::vector<int32_t> keys;       // k of row i
  std::vector<int32_t> rowOfKey;   // i of key k
  std::vector<int32_t> lookups;    // every key once, in a random order
  std::vector<int32_t> rangeFrom;  // first key of each range
  std::vector<int64_t> nBefore;    // sum of n over keys below k (k = 0..rows)
  std::vector<int32_t> updates, deletes;
  uint32_t rangeRows;

  explicit Workload(uint32_t count) : rows(count) {
    std::mt19937 random(68);
    keys.resize(rows);
    for (uint32_t i = 0; i < rows; ++i) keys[i] = int32_t(i);
    std::shuffle(keys.begin(), keys.end(), random);
    rowOfKey.resize(rows);
    for (uint32_t i = 0; i < rows; ++i) rowOfKey[size_t(keys[i])] = int32_t(i);
    lookups = keys;
    std::shuffle(lookups.begin(), lookups.end(), random);
    rangeRows = std::max<uint32_t>(rows / 100, 1);
    for (int r = 0; r < kRanges; ++r) rangeFrom.push_back(int32_t(random() % (rows - rangeRows + 1)));
    nBefore.resize(size_t(rows) + 1);
    for (uint32_t k = 0; k < rows; ++k) nBefore[k + 1] = nBefore[k] + rowOfKey[k];
    std::vector<int32_t> changed = keys;
    std::shuffle(changed.begin(), changed.end(), random);
    const uint32_t tenth = rows / 10;
    updates.assign(changed.begin(), changed.begin() + tenth);
    deletes.assign(changed.begin() + tenth, changed.begin() + 2 * tenth);
  }
  static std::string nameOf(int32_t k) { return "name " + std::to_string(k); }
  static double xOf(int32_t k) { return k / 2.0; }
  static int64_t sumKeys(int32_t from, int32_t to) { return (int64_t(from) + to) * (int64_t(to) - from + 1) / 2; }
  double sumX() const { return double(rows) * double(rows - 1) / 4.0; }
  // n summed over the rows left after the update and delete cases.
  int64_t sumNAfter() const {
    int64_t sum = nBefore[rows] + int64_t(updates.size());
    for (int32_t k : deletes) sum -= rowOfKey[size_t(k)];
    return sum;
  }
};

// What one side's case measured.
struct CaseFigure {
  double wall = 0, cpu = 0;
};

// Times body, a case of one side; returns its figures.
template <typename Body>
CaseFigure timed(Body body) {
  const double cpu = qvbench::processCpuSeconds();
  const auto began = std::chrono::steady_clock::now();
  body();
  CaseFigure f;
  f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  f.cpu = qvbench::processCpuSeconds() - cpu;
  return f;
}

// --- SQLite -------------------------------------------------------------------

struct SqliteStatement {
  sqlite3_stmt* statement = nullptr;
  SqliteStatement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  }
  ~SqliteStatement() { sqlite3_finalize(statement); }
  operator sqlite3_stmt*() const { return statement; }
};

// The ranges through one statement in one transaction: every range's rows
// counted and the value each gives summed, both checked.
template <typename Value, typename Expected>
void sqliteRanges(sqlite3* db, const Workload& w, const char* sql, const char* wrong, Value value, Expected expected) {
  SqliteStatement select(db, sql);
  qvbench::sqliteExec(db, "BEGIN");
  for (int32_t from : w.rangeFrom) {
    const int32_t to = from + int32_t(w.rangeRows) - 1;
    sqlite3_bind_int(select, 1, from);
    sqlite3_bind_int(select, 2, to);
    int64_t count = 0, sum = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      count++;
      sum += value(select);
    }
    sqlite3_reset(select);
    if (count != w.rangeRows || sum != expected(from, to)) fail(wrong, count);
  }
  qvbench::sqliteExec(db, "COMMIT");
}

void runSqlite(const Workload& w, bool large, CaseFigure* figures, double* peak) {
  const std::string folder = qvbench::makeWorkFolder("bench_table_workload.");
  sqlite3* db = nullptr;
  if (sqlite3_open((folder + "/peer.db").c_str(), &db) != SQLITE_OK) fail("cannot open sqlite");
  qvbench::sqliteExec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL");
  if (large) qvbench::sqliteExec(db, "PRAGMA cache_size=-400000");
  qvbench::sqliteExec(db, "CREATE TABLE t(k INTEGER, n INTEGER, name TEXT, x REAL); CREATE INDEX tk ON t(k)");

  figures[0] = timed([&] {
    SqliteStatement insert(db, "INSERT INTO t VALUES(?, ?, ?, ?)");
    qvbench::sqliteExec(db, "BEGIN");
    for (uint32_t i = 0; i < w.rows; ++i) {
      const int32_t k = w.keys[i];
      const std::string name = Workload::nameOf(k);
      sqlite3_bind_int(insert, 1, k);
      sqlite3_bind_int(insert, 2, int32_t(i));
      sqlite3_bind_text(insert, 3, name.data(), int(name.size()), SQLITE_STATIC);
      sqlite3_bind_double(insert, 4, Workload::xOf(k));
      if (sqlite3_step(insert) != SQLITE_DONE) fail("sqlite insert", i);
      sqlite3_reset(insert);
    }
    qvbench::sqliteExec(db, "COMMIT");
  });

  figures[1] = timed([&] {
    SqliteStatement select(db, "SELECT k, n, name, x FROM t WHERE k = ?");
    qvbench::sqliteExec(db, "BEGIN");
    for (int32_t k : w.lookups) {
      sqlite3_bind_int(select, 1, k);
      int found = 0;
      while (sqlite3_step(select) == SQLITE_ROW) {
        found++;
        if (sqlite3_column_int(select, 0) != k || sqlite3_column_int(select, 1) != w.rowOfKey[size_t(k)] ||
            sqlite3_column_bytes(select, 2) != int(Workload::nameOf(k).size()) ||
            sqlite3_column_double(select, 3) != Workload::xOf(k))
          fail("sqlite lookup: wrong row", k);
      }
      if (found != 1) fail("sqlite lookup: rows found", found);
      sqlite3_reset(select);
    }
    qvbench::sqliteExec(db, "COMMIT");
  });

  figures[2] = timed([&] {
    sqliteRanges(db, w, "SELECT k, n, name, x FROM t WHERE k BETWEEN ? AND ?", "sqlite range: wrong rows",
                 [](sqlite3_stmt* select) {
                   sqlite3_column_bytes(select, 2);
                   sqlite3_column_double(select, 3);
                   return int64_t(sqlite3_column_int(select, 1));
                 },
                 [&](int32_t from, int32_t to) { return w.nBefore[size_t(to) + 1] - w.nBefore[size_t(from)]; });
  });

  figures[3] = timed([&] {
    sqliteRanges(db, w, "SELECT k FROM t WHERE k BETWEEN ? AND ?", "sqlite keys: wrong keys",
                 [](sqlite3_stmt* select) { return int64_t(sqlite3_column_int(select, 0)); }, Workload::sumKeys);
  });

  figures[4] = timed([&] {
    SqliteStatement select(db, "SELECT x FROM t");
    qvbench::sqliteExec(db, "BEGIN");
    double sum = 0;
    int64_t count = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      sum += sqlite3_column_double(select, 0);
      count++;
    }
    qvbench::sqliteExec(db, "COMMIT");
    if (count != w.rows || sum != w.sumX()) fail("sqlite scan: wrong sum", count);
  });
  *peak = peakMegabytes();

  figures[5] = timed([&] {
    SqliteStatement update(db, "UPDATE t SET n = n + 1 WHERE k = ?");
    qvbench::sqliteExec(db, "BEGIN");
    for (int32_t k : w.updates) {
      sqlite3_bind_int(update, 1, k);
      if (sqlite3_step(update) != SQLITE_DONE || sqlite3_changes(db) != 1) fail("sqlite update", k);
      sqlite3_reset(update);
    }
    qvbench::sqliteExec(db, "COMMIT");
  });

  figures[6] = timed([&] {
    SqliteStatement remove(db, "DELETE FROM t WHERE k = ?");
    qvbench::sqliteExec(db, "BEGIN");
    for (int32_t k : w.deletes) {
      sqlite3_bind_int(remove, 1, k);
      if (sqlite3_step(remove) != SQLITE_DONE || sqlite3_changes(db) != 1) fail("sqlite delete", k);
      sqlite3_reset(remove);
    }
    qvbench::sqliteExec(db, "COMMIT");
  });

  {
    SqliteStatement check(db, "SELECT count(*), sum(n) FROM t");
    if (sqlite3_step(check) != SQLITE_ROW || sqlite3_column_int64(check, 0) != int64_t(w.rows - w.deletes.size()) ||
        sqlite3_column_int64(check, 1) != w.sumNAfter())
      fail("sqlite: wrong rows left");
  }
  sqlite3_close(db);
  ksfRemoveDirectory(folder.c_str(), 1, 1);
}

// --- Ours -----------------------------------------------------------------------

struct KeyBytes {
  uint8_t bytes[4];
  explicit KeyBytes(int32_t k) { store_be32(bytes, uint32_t(k)); }
  QVTKeyItem item() const { return {bytes, 4}; }
};

int32_t intOf(QVTRow* row, uint32_t column) {
  uint32_t length = 0;
  const uint8_t* value = qvtGetColumnValue(row, column, &length);
  if (!value || length != 4) fail("a NULL or short INT", length);
  return int32_t(load_be32(value));
}

int32_t stepperInt(QVTRowStepper* s, uint32_t column) {
  uint32_t length = 0;
  const uint8_t* value = qvtStepperValue(s, column, &length);
  if (!value || length != 4) fail("a NULL or short INT", length);
  return int32_t(load_be32(value));
}

double stepperDouble(QVTRowStepper* s, uint32_t column) {
  uint32_t length = 0;
  const uint8_t* value = qvtStepperValue(s, column, &length);
  if (!value || length != 8) fail("a NULL or short DOUBLE", length);
  const uint64_t bits = load_be64(value);
  double x;
  memcpy(&x, &bits, sizeof x);
  return x;
}

// Steps through every row of the stepper, ends it; the rows counted.
template <typename Visit>
int64_t visitStepper(QVTRowStepper* s, Visit visit) {
  int64_t count = 0;
  while (qvtStepRow(s)) {
    visit(s);
    count++;
  }
  qvtEndRowStepper(s);
  return count;
}

// The rows whose k is the key, through the index, as a stepper; the key
// lives in the caller's bytes.
QVTRowStepper* stepKey(QVTTableHandle* h, const QVTKeyItem* item) {
  return qvtBeginIndexStepper(h, kIndexId, QVTEqual, 1, item);
}


class OurTable {
 public:
  OurTable(QVTDatabase* database, int kindFlag, bool large) : database_(database) {
    QVTTransaction* t = begin(QVTAccessReadWrite);
    QVTRowLayout* l = qvtNewRowLayout(4, 0);
    qvtSetLayoutColumn(l, kColumnK, 4, 0, QVTStorageInRow, kIntType);
    qvtSetLayoutColumn(l, kColumnN, 4, 0, QVTStorageInRow, kIntType);
    qvtSetLayoutColumn(l, kColumnName, 20, 1, QVTStorageInRow, kVarcharType);
    qvtSetLayoutColumn(l, kColumnX, 8, 0, QVTStorageInRow, kDoubleType);
    QVTTableHandle* h = qvtCreateTable(t, l, 0, 0, 0, 0, 0);
    if (!h || !qvtConnectTable(h, 1)) fail("cannot create the table");
    id_ = h->tableId;
    QVPhysicalTable* p = h->physical;
    IOTransaction* io = qvtStorageTransaction(t);
    qvptLock(p);
    QVTableIndex* set = qvixCreate(io, 0, p, kindFlag);
    if (!set) fail("index kind not built", kindFlag);
    const uint32_t column = kColumnK;
    qvixAddIndex(io, 0, set, kIndexId, 1, &column, 0);
    p->indexSet = set;
    p->indexFile = qvixFileNumber(set);
    qvptMarkStructureChanged(p);
    qvptUnlock(p);
    if (large) {
      if (!qvtSetTableKeepOpen(h, 1) || !qvtSetTableCacheMinimum(h, 1u << 21) || !qvtSetTableCachePercent(h, 100) ||
          !qvtSetTableCacheMaximum(h, 1u << 21))
        fail("cannot set the row cache");
      QVIndexCacheParameters pages{1, 1u << 20, 100, 1u << 20};
      qvptSetIndexCacheParameters(p, kIndexId, &pages);
    }
    h->changed = 1;
    t->changed = 1;
    if (qvtCommitTransaction(t) != 0) fail("cannot commit the new table");
  }

  QVTTableHandle* open(uint32_t access) {
    transaction_ = begin(access);
    QVTTableHandle* h = qvtOpenTable(transaction_, id_, access == QVTAccessReadWrite);
    if (!h) fail("cannot open the table");
    return h;
  }
  void commit(QVTTableHandle* h, bool changed) {
    if (changed) {
      h->changed = 1;
      transaction_->changed = 1;
    }
    if (qvtCommitTransaction(transaction_) != 0) fail("cannot commit");
    transaction_ = nullptr;
  }

 private:
  QVTTransaction* begin(uint32_t access) {
    QVTTransaction* t = qvtBeginTransaction(database_, 3, access, QVTDisciplineLocking, nullptr, nullptr);
    if (!t) fail("cannot begin");
    return t;
  }
  QVTDatabase* database_;
  QVTTransaction* transaction_ = nullptr;
  uint32_t id_ = 0;
};

// The ranges through range steppers in one read transaction (reading the
// key columns alone when keysOnly): rows counted and values summed, both
// checked.
template <typename Value, typename Expected>
void ourRanges(OurTable& table, const Workload& w, bool keysOnly, const char* wrong, Value value, Expected expected) {
  QVTTableHandle* h = table.open(QVTAccessReadOnly);
  for (int32_t from : w.rangeFrom) {
    const int32_t to = from + int32_t(w.rangeRows) - 1;
    const KeyBytes low(from), high(to);
    const QVTKeyItem lower = low.item(), upper = high.item();
    int64_t sum = 0;
    QVTRowStepper* walk = qvtBeginRangeStepper(h, kIndexId, QVTGreaterOrEqual, 1, 1, &lower, &upper);
    if (keysOnly) qvtStepperKeysOnly(walk);
    const int64_t count = visitStepper(walk, [&](QVTRowStepper* s) { sum += value(s); });
    if (count != w.rangeRows || sum != expected(from, to)) fail(wrong, count);
  }
  table.commit(h, false);
}

void runOurs(const Workload& w, int kindFlag, bool large, CaseFigure* figures, double* peak) {
  ksInitialize();
  ksthInitializeMain();
  qvbench::BenchDatabase bench;
  qvtSetCompareFunction(bench.database, qvbench::compareValues);
  OurTable table(bench.database, kindFlag, large);

  figures[0] = timed([&] {
    QVTTableHandle* h = table.open(QVTAccessReadWrite);
    for (uint32_t i = 0; i < w.rows; ++i) {
      const int32_t k = w.keys[i];
      uint8_t kb[4], nb[4], xb[8];
      store_be32(kb, uint32_t(k));
      store_be32(nb, i);
      const double x = Workload::xOf(k);
      uint64_t bits;
      memcpy(&bits, &x, sizeof bits);
      store_be64(xb, bits);
      const std::string name = Workload::nameOf(k);
      QVTRow* row = qvtInsertRow(h);
      if (!row || !qvtSetColumnValue(row, kColumnK, kb, 4) || !qvtSetColumnValue(row, kColumnN, nb, 4) ||
          !qvtSetColumnValue(row, kColumnName, name.data(), uint32_t(name.size())) ||
          !qvtSetColumnValue(row, kColumnX, xb, 8))
        fail("cannot insert", i);
      qvtReleaseRow(row);
    }
    table.commit(h, true);
  });

  figures[1] = timed([&] {
    QVTTableHandle* h = table.open(QVTAccessReadOnly);
    for (int32_t k : w.lookups) {
      const KeyBytes key(k);
      const QVTKeyItem item = key.item();
      const int64_t found = visitStepper(stepKey(h, &item), [&](QVTRowStepper* s) {
        uint32_t length = 0;
        qvtStepperValue(s, kColumnName, &length);
        if (stepperInt(s, kColumnK) != k || stepperInt(s, kColumnN) != w.rowOfKey[size_t(k)] ||
            length != Workload::nameOf(k).size() || stepperDouble(s, kColumnX) != Workload::xOf(k))
          fail("lookup: wrong row", k);
      });
      if (found != 1) fail("lookup: rows found", found);
    }
    table.commit(h, false);
  });

  figures[2] = timed([&] {
    ourRanges(table, w, false, "range: wrong rows",
              [](QVTRowStepper* s) {
                uint32_t length = 0;
                qvtStepperValue(s, kColumnName, &length);
                stepperDouble(s, kColumnX);
                return int64_t(stepperInt(s, kColumnN));
              },
              [&](int32_t from, int32_t to) { return w.nBefore[size_t(to) + 1] - w.nBefore[size_t(from)]; });
  });

  figures[3] = timed([&] {
    ourRanges(table, w, true, "keys: wrong keys", [](QVTRowStepper* s) { return int64_t(stepperInt(s, kColumnK)); },
              Workload::sumKeys);
  });

  figures[4] = timed([&] {
    QVTTableHandle* h = table.open(QVTAccessReadOnly);
    double sum = 0;
    const int64_t count = visitStepper(qvtBeginRowStepper(h), [&](QVTRowStepper* s) { sum += stepperDouble(s, kColumnX); });
    table.commit(h, false);
    if (count != w.rows || sum != w.sumX()) fail("scan: wrong sum", count);
  });
  *peak = peakMegabytes();

  figures[5] = timed([&] {
    QVTTableHandle* h = table.open(QVTAccessReadWrite);
    const uint32_t column = kColumnN;
    for (int32_t k : w.updates) {
      const KeyBytes key(k);
      const QVTKeyItem item = key.item();
      const int64_t found = visitStepper(stepKey(h, &item), [&](QVTRowStepper* s) {
        uint8_t nb[4];
        store_be32(nb, uint32_t(stepperInt(s, kColumnN) + 1));
        QVTRow* row = qvtStepperRow(s);
        if (!row || !qvtBeginRowUpdateColumns(row, 1, &column) || !qvtSetColumnValue(row, kColumnN, nb, 4) ||
            !qvtEndRowUpdateColumns(row, 1, &column))
          fail("cannot update", k);
        qvtReleaseRow(row);
      });
      if (found != 1) fail("update: rows found", found);
    }
    table.commit(h, true);
  });

  figures[6] = timed([&] {
    QVTTableHandle* h = table.open(QVTAccessReadWrite);
    for (int32_t k : w.deletes) {
      const KeyBytes key(k);
      const QVTKeyItem item = key.item();
      const int64_t found = visitStepper(stepKey(h, &item), [&](QVTRowStepper* s) {
        QVTRow* row = qvtStepperRow(s);
        if (!row || !qvtMarkRowDeleted(row)) fail("cannot delete", k);
        qvtReleaseRow(row);
      });
      if (found != 1) fail("delete: rows found", found);
    }
    table.commit(h, true);
  });

  {
    QVTTableHandle* h = table.open(QVTAccessReadOnly);
    int64_t count = 0, sumN = 0;
    QVTScan scan;
    for (QVTRow* row = qvtFirstRow(&scan, h); row; row = qvtNextRow(&scan)) {
      count++;
      sumN += intOf(row, kColumnN);
      qvtReleaseRow(row);
    }
    table.commit(h, false);
    if (count != int64_t(w.rows - w.deletes.size()) || sumN != w.sumNAfter()) fail("wrong rows left", count);
  }
}

// --- The driver -------------------------------------------------------------------

struct Side {
  const char* name;
  int kind;  // -1 SQLite, 0 paged, 1 expanded
  bool large;
};

struct SideFigures {
  CaseFigure cases[kCaseCount];
  double peak = 0;
};

// Runs one side in a child process of its own; its figures come back
// through a pipe.
SideFigures runSide(const Side& side, uint32_t rows) {
  int channel[2];
  if (pipe(channel) != 0) fail("pipe");
  const pid_t child = fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    close(channel[0]);
    const Workload w(rows);
    SideFigures f;
    if (side.kind < 0)
      runSqlite(w, side.large, f.cases, &f.peak);
    else
      runOurs(w, side.kind, side.large, f.cases, &f.peak);
    if (write(channel[1], &f, sizeof f) != ssize_t(sizeof f)) _exit(2);
    _exit(0);
  }
  close(channel[1]);
  SideFigures f;
  const ssize_t got = read(channel[0], &f, sizeof f);
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (got != ssize_t(sizeof f) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail("a side failed; see above", status);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t rows = 1000000;
  int rounds = 3;
  bool large = false;
  const char* only = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--rows") && i + 1 < argc)
      rows = uint32_t(std::max(1000L, strtol(argv[++i], nullptr, 10)));
    else if (!strcmp(argv[i], "--rounds") && i + 1 < argc)
      rounds = std::max(1, atoi(argv[++i]));
    else if (!strcmp(argv[i], "--large"))
      large = true;
    else if (!strcmp(argv[i], "--only") && i + 1 < argc)
      only = argv[++i];
    else {
      fprintf(stderr, "usage: %s [--rows N] [--rounds R] [--large] [--only SIDE]\n", argv[0]);
      return 2;
    }
  }
  std::vector<Side> sides = {{"sqlite", -1, false}, {"paged", 0, false}, {"expanded", 1, false}};
  if (large) {
    sides.push_back({"sqlite", -1, true});
    sides.push_back({"paged", 0, true});
    sides.push_back({"expanded", 1, true});
  }
  if (only) {
    std::vector<Side> kept;
    for (const Side& side : sides)
      if (!strcmp(side.name, only)) kept.push_back(side);
    if (kept.empty()) {
      fprintf(stderr, "no side named %s\n", only);
      return 2;
    }
    for (const Side& side : kept) {
      const SideFigures f = runSide(side, rows);
      for (int c = 0; c < kCaseCount; ++c)
        printf("  %-8s wall %.3f s  cpu %.3f s\n", kCases[c], f.cases[c].wall, f.cases[c].cpu);
      printf("  peak %.1f MB\n", f.peak);
    }
    return 0;
  }
  printf("Table workload, %u rows, %d rounds, load before: %s\n", rows, rounds, qvbench::machineLoad().c_str());
  fflush(stdout);
  std::vector<std::vector<SideFigures>> results(sides.size());
  for (int r = 0; r < rounds; ++r)
    for (size_t s = 0; s < sides.size(); ++s) {
      const size_t at = (s + size_t(r)) % sides.size();
      results[at].push_back(runSide(sides[at], rows));
    }

  auto medianOf = [&](size_t side, int c, bool cpu) {
    std::vector<double> values;
    for (const SideFigures& f : results[side]) values.push_back(cpu ? f.cases[c].cpu : f.cases[c].wall);
    return qvbench::median(values);
  };
  auto peakOf = [&](size_t side) {
    std::vector<double> values;
    for (const SideFigures& f : results[side]) values.push_back(f.peak);
    return qvbench::median(values);
  };
  for (size_t s = 0; s < sides.size(); ++s) {
    if (sides[s].kind < 0) continue;
    size_t peer = 0;
    while (!(sides[peer].kind < 0 && sides[peer].large == sides[s].large)) peer++;
    printf("\n%s index, %s caches: ours vs SQLite (medians; ratio = ours / SQLite, lower is better)\n",
           sides[s].name, sides[s].large ? "large" : "default");
    printf("  %-8s %10s %10s %7s   %10s %10s %7s\n", "case", "ours s", "sqlite s", "ratio", "ours cpu", "sqlite cpu",
           "ratio");
    for (int c = 0; c < kCaseCount; ++c) {
      const double ours = medianOf(s, c, false), theirs = medianOf(peer, c, false);
      const double oursCpu = medianOf(s, c, true), theirsCpu = medianOf(peer, c, true);
      printf("  %-8s %10.3f %10.3f %7.2f   %10.3f %10.3f %7.2f\n", kCases[c], ours, theirs, ours / theirs, oursCpu,
             theirsCpu, oursCpu / theirsCpu);
    }
    printf("  peak memory through the first five cases: %.1f MB vs %.1f MB (%.2f)\n", peakOf(s), peakOf(peer),
           peakOf(s) / peakOf(peer));
  }
  printf("\nload after: %s\n", qvbench::machineLoad().c_str());
  return 0;
}
