// Date arithmetic and EXTRACT over 1M values, against SQLite's date
// functions over the same values.
//
// Sides, each one pass over the 1M values, timed in CPU time of this thread:
//   ours +month     DATE + INTERVAL '1' MONTH (kind 74) evaluated per value,
//                   the date already in its value record
//   ours extract    EXTRACT(DAY FROM a TIMESTAMP) (kind 231), likewise
//   sqlite +month   SELECT count(date(d, '+1 month')) FROM t, minus the bare
//                   SELECT count(d) FROM t of the same round
//   sqlite extract  SELECT count(strftime('%d', ts)) FROM t, minus the bare
//                   SELECT count(ts) FROM t of the same round
// SQLite's table is in memory and holds the same dates and timestamps as
// text, its own form. Rounds interleave the sides (the order rotates); the
// median of the rounds stands for a side. Goal: ours at most 1x SQLite per
// operation. (SQLite rolls 31 January + 1 month over into March; ours stays
// on the last day of February: the work is comparable, not the answers.)
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSqlite.h"
#include "BenchTiming.h"
#include "IL2Atom.h"
#include "KSZone.h"
#include "KSThread.h"
#include "IL2Kinds.h"
#include "QVCheckExpression.h"
#include "QVDataTypes.h"
#include "QVEvaluate.h"
#include "QVExecDateText.h"
#include "QVExecuteContext.h"

namespace {

constexpr int kRounds = 9;

// QV_BENCH_ROWS overrides the value count for a quick look.
const int kRows = [] {
  const char* rows = getenv("QV_BENCH_ROWS");
  return rows && atoi(rows) > 0 ? atoi(rows) : 1000000;
}();

// Dates from 1950 on, one value a step of 37 days wrapped over 150 years;
// times of day spread over the day.
int dayOf(int i) { return static_cast<int>((int64_t{i} * 37) % 54787); }
int clockOf(int i) { return static_cast<int>((int64_t{i} * 7919) % 86400); }

std::string dateText(int day) {
  // The civil date of day days after 1950-01-01 (7305 days before 1970).
  const int64_t z = int64_t{day} - 7305 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int y = static_cast<int>(yoe + era * 400 + (m <= 2));
  char text[16];
  snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, d);
  return text;
}

std::string timestampText(int i) {
  const int c = clockOf(i);
  char text[32];
  snprintf(text, sizeof text, "%s %02d:%02d:%02d", dateText(dayOf(i)).c_str(), c / 3600, c / 60 % 60, c % 60);
  return text;
}

struct Ours {
  QVExecuteContext context{};
  std::vector<QVDecimal> dates, timestamps;
  QVExpr date{}, timestamp{};
  IL2Atom* addMonth = nullptr;
  IL2Atom* extractDay = nullptr;

  Ours() {
    context.il2Zone = il2AllocZone(0);
    for (int i = 0; i < kRows; i++) {
      QVDecimal d, t;
      const std::string dt = dateText(dayOf(i)), ts = timestampText(i);
      if (!qvexecParseDateText(nullptr, dt.c_str(), dt.size(), &d) ||
          !qvexecParseTimestampText(nullptr, ts.c_str(), ts.size(), &t)) {
        fprintf(stderr, "bad value %s %s\n", dt.c_str(), ts.c_str());
        exit(1);
      }
      dates.push_back(d);
      timestamps.push_back(t);
    }
    IL2Atom* dateType = qviswMakeType(&context, QVTypeDate, 0, 0, 0, 0);
    IL2Atom* timestampType = qviswMakeType(&context, QVTypeTimestamp, 0, 0, 0, 0);
    IL2Atom* months = qviswMakeType(&context, QVTypeYearMonthInterval, 2, QVFieldMonth, QVFieldMonth, 0);
    // Values reach evaluation through records bound to the nodes, as a
    // routine parameter's do.
    auto bound = [&](QVExpr* v, IL2Atom* type) {
      qvexecClearValue(v);
      qvexecSetType(v, type);
      v->isLoaded = 1;
      IL2Atom* node = il2MakeSevenSlot(&context, 292, type, nullptr, nullptr, nullptr, nullptr, nullptr);
      il2SetSlot(node, IL2ColumnSlotTableInterface, v);
      return node;
    };
    IL2Atom* oneMonth = il2Make3(&context, IL2KindYearMonthIntervalFields, months, 0, 1);
    addMonth = il2Make3(&context, IL2KindDatePlusInterval, dateType, bound(&date, dateType), oneMonth);
    extractDay = il2Make3(&context, IL2KindExtract, qviswNumericType(&context, QVTypeInteger, 31, 0), QVFieldDay,
                          bound(&timestamp, timestampType));
  }
  ~Ours() { il2ReleaseZone(context.il2Zone, nullptr); }
  Ours(const Ours&) = delete;
  Ours& operator=(const Ours&) = delete;

  int64_t passAdd() {
    int64_t check = 0;
    QVExpr result;
    for (int i = 0; i < kRows; i++) {
      date.inlineDecimal = dates[static_cast<size_t>(i)];
      qvexecEvaluateExpression(&context, addMonth, &result);
      check += result.decimal->words[1];
    }
    return check;
  }
  int64_t passExtract() {
    int64_t check = 0;
    QVExpr result;
    for (int i = 0; i < kRows; i++) {
      timestamp.inlineDecimal = timestamps[static_cast<size_t>(i)];
      qvexecEvaluateExpression(&context, extractDay, &result);
      check += result.ival;
    }
    return check;
  }
};

int64_t countOf(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  const int64_t n = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
  sqlite3_finalize(statement);
  return n;
}

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  Ours ours;
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  qvbench::sqliteExec(db, "CREATE TABLE t (d TEXT, ts TEXT)");
  qvbench::sqliteExec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?)", -1, &insert, nullptr);
  for (int i = 0; i < kRows; i++) {
    const std::string d = dateText(dayOf(i)), ts = timestampText(i);
    sqlite3_bind_text(insert, 1, d.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, ts.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  qvbench::sqliteExec(db, "COMMIT");

  enum Side { kOursAdd, kSqliteAdd, kSqliteBareD, kOursExtract, kSqliteExtract, kSqliteBareTs, kSides };
  int64_t sink = 0;
  auto pass = [&](Side side) {
    const double start = qvbench::threadCpuSeconds();
    switch (side) {
      case kOursAdd: sink += ours.passAdd(); break;
      case kOursExtract: sink += ours.passExtract(); break;
      case kSqliteAdd: sink += countOf(db, "SELECT count(date(d, '+1 month')) FROM t"); break;
      case kSqliteExtract: sink += countOf(db, "SELECT count(strftime('%d', ts)) FROM t"); break;
      case kSqliteBareD: sink += countOf(db, "SELECT count(d) FROM t"); break;
      default: sink += countOf(db, "SELECT count(ts) FROM t"); break;
    }
    return (qvbench::threadCpuSeconds() - start) * 1e9 / kRows;
  };
  const std::string loadBefore = qvbench::machineLoad();
  for (int side = 0; side < kSides; side++) pass(static_cast<Side>(side));  // warm up
  std::vector<double> nanos[kSides];
  for (int round = 0; round < kRounds; round++) {
    for (int i = 0; i < kSides; i++) {
      const auto side = static_cast<Side>((round + i) % kSides);
      nanos[side].push_back(pass(side));
    }
  }
  // SQLite's operation: each round's function pass minus its bare scan.
  std::vector<double> sqliteAdd, sqliteExtract;
  for (int r = 0; r < kRounds; r++) {
    sqliteAdd.push_back(nanos[kSqliteAdd][static_cast<size_t>(r)] - nanos[kSqliteBareD][static_cast<size_t>(r)]);
    sqliteExtract.push_back(nanos[kSqliteExtract][static_cast<size_t>(r)] -
                            nanos[kSqliteBareTs][static_cast<size_t>(r)]);
  }
  const double oursAdd = qvbench::median(nanos[kOursAdd]), theirsAdd = qvbench::median(sqliteAdd);
  const double oursExtract = qvbench::median(nanos[kOursExtract]), theirsExtract = qvbench::median(sqliteExtract);
  printf("CPU time per operation over %d values, median of %d interleaved rounds (load before %s, after %s):\n",
         kRows, kRounds, loadBefore.c_str(), qvbench::machineLoad().c_str());
  printf("  DATE + INTERVAL '1' MONTH   ours %7.1f ns   baseline sqlite date(d, '+1 month') %7.1f ns   ratio %.2fx "
         "(goal at most 1x)\n",
         oursAdd, theirsAdd, oursAdd / theirsAdd);
  printf("  EXTRACT(DAY FROM ts)        ours %7.1f ns   baseline sqlite strftime('%%d', ts)   %7.1f ns   ratio %.2fx "
         "(goal at most 1x)\n",
         oursExtract, theirsExtract, oursExtract / theirsExtract);
  printf("  (sqlite bare scans: count(d) %.1f ns, count(ts) %.1f ns per row, subtracted; check %lld)\n",
         qvbench::median(nanos[kSqliteBareD]), qvbench::median(nanos[kSqliteBareTs]), static_cast<long long>(sink));
  sqlite3_close(db);
  return 0;
}
