// Stepper scans against row scans. The differential runs the same queries
// the way the local session reads a result set, once with the stepper scan
// and once with the row scan, at every isolation level and discipline,
// over tables the reading transaction changed before and during the scan
// and tables other transactions changed before and during it; the rows
// hold NULLs, values stored apart (VARCHAR(100): the fixture's column kinds
// store columns wider than 32 bytes out of line) and large objects. Each
// run reads its own twin of the table, loaded and changed alike, so both
// runs see the same rows. Then who gets a stepper, a saved scan position
// restored, and index walks collected through a stepper.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "KSByteOrder.h"
#include "KSThread.h"
#include "QVArray.h"
#include "QVBatchRows.h"
#include "QVExecValues.h"
#include "QVParseSupport.h"
#include "QVResultBatches.h"
#include "QVRowPrivileges.h"
#include "QVTBlobs.h"
#include "QVTRowSet.h"
#include "QVTRowStepper.h"
#include "QVTTableHandle.h"
#include "QVTableScans.h"
#include "QueryFixture.h"

namespace qvquerytest {
namespace {

using Rows = std::vector<std::string>;

constexpr int kRows = 2000;          // about three stepper batches of these rows
constexpr int kMidScan = 10;         // changes "during" a scan come after this many rows
constexpr uint32_t kFarRow = 1800;   // in a later batch than the one a scan stands in then

// One row's values; nullopt is NULL.
struct Values {
  int id = 0;
  std::optional<int> grp;
  std::optional<std::string> name, note, amount, doc;
};

Values generated(int i) {
  Values v;
  v.id = i;
  if (i % 11) v.grp = i % 7;
  if (i % 13) v.name = "n" + std::to_string(i);
  if (i % 17) v.note = i % 5 ? "short " + std::to_string(i) : std::string(70, char('a' + i % 26)) + std::to_string(i);
  if (i % 19) v.amount = std::to_string(i) + ".50";
  if (i % 50 == 0) v.doc = "document " + std::to_string(i);
  return v;
}

Values changed(int id, bool nulls) {
  Values v;
  v.id = id;
  if (nulls) return v;
  v.grp = 3;
  v.name = "changed";
  v.note = std::string(90, 'z');
  v.amount = "-4.25";
  v.doc = "changed document " + std::to_string(id);
  return v;
}

// A change to a table: a row updated to new values, deleted, or inserted.
struct Change {
  enum Kind { Update, Delete, Insert } kind;
  uint32_t rowId;
  Values values;
};

// The changes of one scenario; "during" ones come after kMidScan rows of
// every query.
struct Scenario {
  const char* name;
  std::vector<Change> ownBefore, ownDuring, othersBefore, othersDuring;
};

const Scenario kScenarios[] = {
    {"committed rows only", {}, {}, {}, {}},
    {"the reader's own changes",
     {{Change::Update, 3, changed(9003, false)},
      {Change::Update, 1200, changed(9004, true)},
      {Change::Delete, 7, {}},
      {Change::Delete, 1999, {}},
      {Change::Insert, 0, changed(9005, false)},
      {Change::Insert, 0, changed(9006, true)}},
     {{Change::Delete, 5, {}},  // behind the scan
      {Change::Update, 9, changed(9007, false)},
      {Change::Delete, 12, {}},  // ahead, in the batch read
      {Change::Update, 13, changed(9008, true)},
      {Change::Update, kFarRow, changed(9009, false)},
      {Change::Insert, 0, changed(9010, false)}},
     {},
     {}},
    {"other transactions' changes",
     {},
     {},
     {{Change::Update, 20, changed(9011, false)},
      // Far: the insert during the scan takes this slot, and a stepper
      // sees another's commit only in batches read after it.
      {Change::Delete, kFarRow + 22, {}},
      {Change::Insert, 0, changed(9012, false)}},
     {{Change::Update, kFarRow + 20, changed(9013, true)},
      {Change::Delete, kFarRow + 21, {}},
      {Change::Insert, 0, changed(9014, false)}}},
};

// How a commit by another transaction during the scan meets the reader.
enum class Others { Seen, Dooms, Blocks };

struct Level {
  uint32_t isolation, discipline, access;
  Others during;
};

// Every level with the disciplines its begin accepts; read-only where the
// level forces it. A level-3 optimistic reader is doomed (379) by a table
// changed under it, at the next row or the next batch, so there only the
// outcome is compared. A pessimistic reader, and one that takes no row
// locks of its own (discipline 3) all the same holds read locks on the rows
// it keeps (a join's rows, counted rows, level 2's), or the whole table
// (level 3), so no other transaction writes the table during its scans.
const Level kLevels[] = {
    {0, QVTDisciplineOptimistic, QVTAccessReadOnly, Others::Seen},
    {0, QVTDisciplineLocking, QVTAccessReadOnly, Others::Blocks},
    {1, QVTDisciplineOptimistic, QVTAccessReadWrite, Others::Seen},
    {1, QVTDisciplineExclusive, QVTAccessReadWrite, Others::Blocks},
    {1, QVTDisciplineLocking, QVTAccessReadWrite, Others::Blocks},
    {1, QVTDisciplineLocking, QVTAccessReadOnly, Others::Blocks},
    {1, QVTDisciplineNoRowLocks, QVTAccessReadWrite, Others::Blocks},
    {2, QVTDisciplineOptimistic, QVTAccessReadWrite, Others::Seen},
    {2, QVTDisciplineLocking, QVTAccessReadWrite, Others::Blocks},
    {2, QVTDisciplineNoRowLocks, QVTAccessReadOnly, Others::Blocks},
    {3, QVTDisciplineOptimistic, QVTAccessReadWrite, Others::Dooms},
    {3, QVTDisciplineLocking, QVTAccessReadWrite, Others::Blocks},
    {3, QVTDisciplineNoRowLocks, QVTAccessReadOnly, Others::Blocks},
    {4, QVTDisciplineLocking, QVTAccessReadOnly, Others::Seen},
};

// The queries, T standing for the table: columns stored apart and large
// objects read in place and through their row, residual WHERE lists (OR,
// IS NULL and column pairs stay with the query, whatever the table's
// size), a join, a count that retains its rows, a correlated subquery and
// build tables (whose input is read before the changes during the scan).
const char* const kQueries[] = {
    "SELECT * FROM T",
    "SELECT id, note, CAST(doc AS VARCHAR(40)) FROM T WHERE doc IS NOT NULL OR grp IS NULL",
    "SELECT id, amount * 2, name FROM T WHERE grp = 3 OR amount < 20 OR note IS NULL",
    "SELECT id FROM T WHERE id = grp OR grp * 100 = id",
    "SELECT a.id, b.name FROM T a, T b WHERE a.grp = b.id AND (b.id < 4 OR b.note IS NULL)",
    "SELECT COUNT(*) FROM T WHERE note IS NULL OR grp = 1",
    "SELECT x.id FROM T x WHERE (x.id < 15 OR x.id > 1990) AND EXISTS (SELECT y.id FROM T y WHERE y.id = x.grp)",
    // Build tables fed by a stepper scan: grouped, distinct set functions,
    // large objects counted, DISTINCT rows. They cost most: only at the
    // levels buildLevel names.
    ("SELECT grp, COUNT(*), SUM(amount), MAX(name), COUNT(doc), MIN(note) FROM T WHERE id < 200 OR id > 1950 "
     "GROUP BY grp ORDER BY grp"),
    "SELECT grp, COUNT(DISTINCT name) FROM T WHERE id < 100 OR note IS NULL GROUP BY grp ORDER BY grp",
    "SELECT DISTINCT grp, amount FROM T WHERE id > 1950 OR id = grp ORDER BY grp, amount",
};

constexpr size_t kFirstBuildQuery = 7;

// A level where the build queries run: the optimistic ones, a pessimistic
// one that reads every row with its lock, and the snapshot.
bool buildLevel(const Level& l) {
  return l.discipline == QVTDisciplineOptimistic || l.isolation == 4 ||
         (l.isolation == 2 && l.discipline == QVTDisciplineLocking);
}

std::string withTable(const std::string& sql, const std::string& table) {
  std::string out;
  for (size_t i = 0; i < sql.size(); i++) {
    const bool word = sql[i] == 'T' && (i == 0 || sql[i - 1] == ' ') && (i + 1 == sql.size() || sql[i + 1] == ' ');
    out += word ? table : std::string(1, sql[i]);
  }
  return out;
}

// The stepper scan switched for a scope.
struct StepperSwitch {
  explicit StepperSwitch(bool on) { qvtinfSetStepperScans(on); }
  ~StepperSwitch() { qvtinfSetStepperScans(true); }
};

// What one run saw: each query's rows, and how its transaction ended.
struct Outcome {
  std::vector<Rows> rows;
  bool ok = true;
  uint32_t failure = 0;
  int stepped = 0;  // queries that stepped over a stepper
};

class StepperScans : public QueryRun {
 protected:
  void makeTable(const char* name, int rows) {
    ok(std::string("CREATE TABLE ") + name +
       " (ID INT, GRP INT, NAME VARCHAR(20), NOTE VARCHAR(100), AMOUNT NUMERIC(10,2), DOC CLOB); COMMIT");
    QVTRow* entry = tableRow(name);
    ASSERT_NE(entry, nullptr);
    storage_[name] = uint32_t(qvcatIntColumn(entry, kStorageColumn));
    qvtReleaseRow(entry);
    QVTTransaction* t = qvtBeginTransaction(database_, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
    std::vector<Change> inserts;
    for (int i = 0; i < rows; i++) inserts.push_back({Change::Insert, 0, generated(i)});
    apply(t, storage_[name], inserts);
    ASSERT_EQ(qvtCommitTransaction(t), 0u);
  }

  static void write(QVTTransaction* t, QVTRow* row, const Values& v) {
    auto value = [](const std::optional<std::string>& s) { return s ? V(s->c_str()) : V(); };
    put(row, 0, {QVTypeInteger}, V(v.id));
    put(row, 1, {QVTypeInteger}, v.grp ? V(*v.grp) : V());
    put(row, 2, {QVTypeVarchar}, value(v.name));
    put(row, 3, {QVTypeVarchar}, value(v.note));
    put(row, 4, {QVTypeNumeric, 2}, value(v.amount));
    QVTBlobRef reference{};
    if (v.doc) EXPECT_TRUE(qvtWriteBlob(t, QVBlobKindClob, &reference, v.doc->data(), uint32_t(v.doc->size()), 0));
    qvtSetColumnValue(row, 5, v.doc ? reference.bytes : nullptr, v.doc ? uint32_t(QVBlobRefSize) : 0);
  }

  // The changes made in the transaction; a row an earlier change deleted
  // is passed over, alike in both runs.
  static void apply(QVTTransaction* t, uint32_t storage, const std::vector<Change>& changes) {
    if (changes.empty()) return;
    QVTTableHandle* h = qvtOpenTable(t, storage, 1);
    ASSERT_NE(h, nullptr) << qvtErrorCode(t);
    for (const Change& c : changes) {
      QVTRow* row = c.kind == Change::Insert ? qvtInsertRow(h) : qvtFetchRow(h, c.rowId);
      if (!row) continue;
      if (c.kind == Change::Delete) {
        EXPECT_TRUE(qvtMarkRowDeleted(row));
      } else {
        EXPECT_TRUE(c.kind == Change::Insert || qvtBeginRowUpdate(row));
        write(t, row, c.values);
        EXPECT_TRUE(qvtEndRowUpdate(row));
      }
      qvtReleaseRow(row);
    }
  }

  // The changes committed by a transaction of another thread. A writer
  // that waits for the reader's locks would wait for ever: it is cancelled
  // and the test fails.
  void commitElsewhere(uint32_t storage, const std::vector<Change>& changes) {
    if (changes.empty()) return;
    struct Job {
      Job(QVTDatabase* d, uint32_t s, const std::vector<Change>* c) : database(d), storage(s), changes(c) {}
      QVTDatabase* database;
      uint32_t storage;
      const std::vector<Change>* changes;
      int32_t cancel = 0;
      uint32_t result = 1;
      bool done = false;
      std::mutex mutex;
      std::condition_variable finished;
    } job{database_, storage, &changes};
    ksthCreate(
        [](void* argument) -> void* {
          auto* j = static_cast<Job*>(argument);
          QVTTransaction* w =
              qvtBeginTransaction(j->database, 1, QVTAccessReadWrite, QVTDisciplineLocking, &j->cancel, nullptr);
          apply(w, j->storage, *j->changes);
          const uint32_t result = qvtCommitTransaction(w);
          std::lock_guard<std::mutex> lock(j->mutex);
          j->result = result;
          j->done = true;
          j->finished.notify_all();
          return nullptr;
        },
        &job);
    std::unique_lock<std::mutex> lock(job.mutex);
    if (!job.finished.wait_for(lock, std::chrono::seconds(20), [&] { return job.done; })) {
      job.cancel = 1;
      ADD_FAILURE() << "the other transaction waited for the reader";
      job.finished.wait(lock, [&] { return job.done; });
    }
    EXPECT_EQ(job.result, 0u);
  }

  static bool onStepper(QVTableInterface* query) {
    for (int32_t g = 0; g < query->sinfo.groupCount; g++) {
      auto* group = static_cast<QVArray*>(qvaObjectAtIndex(query->sinfo.ag, g));
      for (int32_t j = 0; j < qvaCount(group); j++)
        if (static_cast<QVTableInterface*>(qvaObjectAtIndex(group, j))->stepper) return true;
    }
    return false;
  }

  // The rows of a prepared query read in result batches of kMidScan rows,
  // as a fetch reads them (each row sent is retained); during() runs after
  // the first batch.
  template <typename During>
  Rows readBatches(QVTableInterface* query, Outcome& out, During during) {
    Rows rows;
    for (bool first = true;; first = false) {
      QVBatchRows batch;
      qvbrInit(&batch, kMidScan, QVBR_MINIMUM_ROWS, 1 << 20);
      qvtinfNextBatch(query, context, kMidScan, &batch);
      std::vector<uint8_t> bytes(qvbrByteCount(&batch));
      qvbrCopyBytes(&batch, bytes.data());
      const uint32_t count = qvbrRowCount(&batch);
      qvbrFree(&batch);
      EXPECT_TRUE(qvtinfBatchRowTexts(query, bytes.data(), bytes.size(), &rows));
      if (first && onStepper(query)) out.stepped++;
      if (first) during();
      if (count == 0 || qvtinfIsDone(query)) return rows;
    }
  }

  // One run of the scenario's queries, read row by row or in batches (then
  // the reader commits: what it retained is checked).
  Outcome runScenario(const Level& level, const Scenario& s, bool stepper, bool batches = false) {
    StepperSwitch scans(stepper);
    const std::string table = stepper ? "S_ON" : "S_OFF";
    const uint32_t storage = storage_[table];
    const bool writes = level.access == QVTAccessReadWrite;
    Outcome out;
    QVTTransaction* r = qvtBeginTransaction(database_, level.isolation, level.access, level.discipline, nullptr, nullptr);
    EXPECT_NE(r, nullptr);
    if (!r) return out;
    commitElsewhere(storage, s.othersBefore);
    if (writes) apply(r, storage, s.ownBefore);
    for (size_t q = 0; q < std::size(kQueries); q++) {
      if (q >= kFirstBuildQuery && !buildLevel(level)) {
        out.rows.push_back({"not run"});
        continue;
      }
      const std::string sql = withTable(kQueries[q], table);
      QVTableInterface* query = open(sql, 0, r);
      EXPECT_NE(query, nullptr) << sql;
      if (!query) continue;
      Rows rows;
      auto during = [&] {
        if (writes) apply(r, storage, s.ownDuring);
        if (level.during != Others::Blocks) commitElsewhere(storage, s.othersDuring);
      };
      if (batches) {
        if (qvtinfPrepareTableForFetch(query)) rows = readBatches(query, out, during);
      } else if (qvtinfPrepareTableForFetch(query)) {
        qvtinfStepInPlace(query);
        for (int more = qvtinfPrepareFirstRow(query); more; more = qvtinfPrepareNextRow(query)) {
          if (rows.empty() && onStepper(query)) out.stepped++;
          rows.push_back(qvtinfRowText(query));
          if (rows.size() == size_t(kMidScan)) during();
        }
      }
      qvtinfRelease(query, 1);
      out.rows.push_back(rows);
    }
    out.ok = qvtTransactionOk(r);
    out.failure = qvtTransactionFailure(r);
    qvecReleaseTransactionCaches(context);
    if (batches) {
      out.failure = qvtCommitTransaction(r);
    } else {
      qvtRollbackTransaction(r);
    }
    context->transaction = transaction();
    return out;
  }

  std::map<std::string, uint32_t> storage_;
};

TEST_F(StepperScans, GiveTheRowsOfRowScans) {
  makeTable("S_ON", kRows);
  makeTable("S_OFF", kRows);
  int stepped = 0;
  for (const Level& level : kLevels) {
    for (const Scenario& s : kScenarios) {
      SCOPED_TRACE(std::string(s.name) + " at level " + std::to_string(level.isolation) + ", discipline " +
                   std::to_string(level.discipline) + ", access " + std::to_string(level.access));
      const Outcome rowScans = runScenario(level, s, false);
      const Outcome stepperScans = runScenario(level, s, true);
      stepped += stepperScans.stepped;
      EXPECT_EQ(rowScans.stepped, 0);
      EXPECT_EQ(stepperScans.ok, rowScans.ok);
      EXPECT_EQ(stepperScans.failure, rowScans.failure);
      const bool doomed = level.during == Others::Dooms && !s.othersDuring.empty();
      if (doomed) {
        EXPECT_EQ(rowScans.failure, uint32_t(QVTErrorReadChanged));
        continue;
      }
      ASSERT_EQ(stepperScans.rows.size(), rowScans.rows.size());
      for (size_t q = 0; q < rowScans.rows.size(); q++) {
        EXPECT_EQ(stepperScans.rows[q], rowScans.rows[q]) << kQueries[q];
        EXPECT_FALSE(rowScans.rows[q].empty()) << kQueries[q];
      }
    }
  }
  EXPECT_GT(stepped, 0) << "no query stepped over a stepper";
}

// Result batches retain every row they send, so a stepper scan makes a
// record of each sent row: the rows and how the reader's commit ends are
// those of row scans (at the levels where the build queries run).
TEST_F(StepperScans, ResultBatchesGiveTheRowsAndCommitsOfRowScans) {
  makeTable("S_ON", kRows);
  makeTable("S_OFF", kRows);
  int stepped = 0;
  for (const Level& level : kLevels) {
    if (!buildLevel(level)) continue;
    for (const Scenario& s : kScenarios) {
      SCOPED_TRACE(std::string(s.name) + " at level " + std::to_string(level.isolation) + ", discipline " +
                   std::to_string(level.discipline));
      const Outcome rowScans = runScenario(level, s, false, true);
      const Outcome stepperScans = runScenario(level, s, true, true);
      stepped += stepperScans.stepped;
      EXPECT_EQ(stepperScans.failure, rowScans.failure);
      if (level.during == Others::Dooms && !s.othersDuring.empty()) continue;
      EXPECT_EQ(stepperScans.rows, rowScans.rows);
    }
  }
  EXPECT_GT(stepped, 0) << "no batch stepped over a stepper";
}

// A row of the reader's current stepper batch changed and committed by
// another transaction between two result batches: the batch that sends it
// holds the row as read now, and the reader is not doomed, stepper scan or
// row scan; the reader sees the row as committed before or after.
TEST_F(StepperScans, ARowChangedInTheCurrentBatchDoesNotDoomTheReader) {
  makeTable("S_ON", 200);
  for (bool stepper : {true, false}) {
    SCOPED_TRACE(stepper ? "stepper scan" : "row scan");
    StepperSwitch scans(stepper);
    QVTTransaction* r =
        qvtBeginTransaction(database_, 1, QVTAccessReadWrite, QVTDisciplineOptimistic, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    QVTableInterface* query = open("SELECT id, name FROM s_on", 0, r);
    ASSERT_NE(query, nullptr);
    ASSERT_TRUE(qvtinfPrepareTableForFetch(query));
    Outcome out;
    const Rows rows = readBatches(query, out, [&] {
      commitElsewhere(storage_["S_ON"], {{Change::Update, uint32_t(kMidScan + 5), changed(kMidScan + 5, false)}});
    });
    EXPECT_EQ(out.stepped, stepper ? 1 : 0);
    qvtinfRelease(query, 1);
    ASSERT_EQ(rows.size(), 200u);
    const std::string changedRow = rows[kMidScan + 5];
    EXPECT_TRUE(changedRow == "15|n15" || changedRow == "15|changed") << changedRow;
    EXPECT_TRUE(qvtTransactionOk(r)) << qvtTransactionFailure(r);
    qvecReleaseTransactionCaches(context);
    EXPECT_EQ(qvtCommitTransaction(r), 0u);
    context->transaction = transaction();
  }
}

// Only a consumer that reads values in place gets steppers, and not while
// row privileges need every row's record or the test switch is off; the
// stepper goes with its scan's end and with the interface.
TEST_F(StepperScans, OnlyConsumersThatReadInPlaceGetSteppers) {
  makeTable("S_ON", 30);
  static const QVRowPrivilegeServices kEveryRow = {[](QVExecuteContext*, int32_t, QVTRow*, int32_t) { return 1; }};
  struct Case {
    const char* name;
    bool inPlace, privileges, scans, stepper;
  } cases[] = {
      {"result set read in place", true, false, true, true},
      {"consumer that keeps values", false, false, true, false},
      {"row privileges on", true, true, true, false},
      {"switch off", true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepperSwitch scans(c.scans);
    qvtinfSetRowPrivilegeServices(c.privileges ? &kEveryRow : nullptr);
    qvsrvRowLevelPrivileges = c.privileges ? 1 : 0;
    QVTableInterface* query = open("SELECT id FROM s_on WHERE id <> grp OR grp IS NULL");
    ASSERT_NE(query, nullptr);
    ASSERT_TRUE(qvtinfPrepareTableForFetch(query));
    if (c.inPlace) qvtinfStepInPlace(query);
    auto* member = static_cast<QVTableInterface*>(
        qvaObjectAtIndex(static_cast<QVArray*>(qvaObjectAtIndex(query->sinfo.ag, 0)), 0));
    int rows = 0;
    for (int more = qvtinfPrepareFirstRow(query); more; more = qvtinfPrepareNextRow(query)) {
      EXPECT_EQ(member->stepper != nullptr, c.stepper);
      EXPECT_EQ(member->crow == nullptr, c.stepper);  // no record made for a row read in place
      rows++;
    }
    EXPECT_EQ(rows, 24);
    EXPECT_EQ(member->stepper, nullptr);
    // A release while the scan stands on a row ends its stepper.
    ASSERT_TRUE(qvtinfPrepareFirstRow(query));
    qvtinfRelease(query, 1);
  }
  qvsrvRowLevelPrivileges = 0;
  qvtinfSetRowPrivilegeServices(nullptr);
}

// A member whose position was saved and which was stepped elsewhere goes
// on after its saved row, stepper scan or row scan alike.
TEST_F(StepperScans, ARestoredScanGoesOnAfterItsSavedRow) {
  makeTable("S_ON", 40);
  for (bool inPlace : {true, false}) {
    SCOPED_TRACE(inPlace ? "stepper scan" : "row scan");
    QVTableInterface* query = open("SELECT id FROM s_on");
    ASSERT_NE(query, nullptr);
    ASSERT_TRUE(qvtinfPrepareTableForFetch(query));
    if (inPlace) qvtinfStepInPlace(query);
    auto* group = static_cast<QVArray*>(qvaObjectAtIndex(query->sinfo.ag, 0));
    auto* member = static_cast<QVTableInterface*>(qvaObjectAtIndex(group, 0));
    ASSERT_TRUE(qvtinf::_firstRow(group, 0));
    for (int i = 0; i < 5; i++) ASSERT_TRUE(qvtinf::_nextRow(group, 0));
    ASSERT_EQ(qvtinfMemberRowId(member), 5u);
    qvtinf::_pushCurrentState(member);
    int all = 0;
    for (int more = qvtinf::_firstRow(group, 0); more; more = qvtinf::_nextRow(group, 0)) all++;
    EXPECT_EQ(all, 40);
    qvtinf::_popCurrentState(member);
    EXPECT_EQ(qvtinfMemberRowId(member), 5u);
    std::vector<uint32_t> after;
    while (qvtinf::_nextRow(group, 0)) after.push_back(qvtinfMemberRowId(member));
    ASSERT_EQ(after.size(), 34u);
    EXPECT_EQ(after.front(), 6u);
    EXPECT_EQ(after.back(), 39u);
    qvtinfRelease(query, 1);
  }
}

// Index and range walks through steppers keep the rows their WHERE list
// holds for, as the walk through the row-by-row selection and the list
// evaluated on every row do.
TEST_F(StepperScans, IndexWalksCollectTheRowsTheirListHolds) {
  makeTable("S_ON", 300);
  ok("CREATE INDEX s_grp ON s_on (grp); COMMIT");
  transaction();
  QVTRow* index = qvcatRowByKeyAndName(context, qvcatTableId(context, QVBT_INDEXES), schema_, "S_GRP");
  ASSERT_NE(index, nullptr);
  const uint32_t indexId = uint32_t(qvcatIntColumn(index, 0));
  qvtReleaseRow(index);
  uint8_t low[4], high[4];
  store_be32(low, 2);
  store_be32(high, 4);
  const QVTKeyItem lowKey{low, 4}, highKey{high, 4};
  struct Case {
    const char* sql;
    bool range;  // else grp = 2
    bool (*holds)(const Values&);
  } cases[] = {
      {"SELECT id FROM s_on WHERE name IS NULL OR id < 100", true,
       [](const Values& v) { return v.grp && *v.grp >= 2 && *v.grp <= 4 && (!v.name || v.id < 100); }},
      {"SELECT id FROM s_on WHERE note IS NULL OR id = grp", false,
       [](const Values& v) { return v.grp && *v.grp == 2 && (!v.note || v.id == *v.grp); }},
      {"SELECT id FROM s_on", true, [](const Values& v) { return v.grp && *v.grp >= 2 && *v.grp <= 4; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    QVTableInterface* query = open(c.sql);
    ASSERT_NE(query, nullptr);
    ASSERT_TRUE(qvtinfPrepareTableForFetch(query));
    auto* member = static_cast<QVTableInterface*>(
        qvaObjectAtIndex(static_cast<QVArray*>(qvaObjectAtIndex(query->sinfo.ag, 0)), 0));
    QVTRowStepper* walk = c.range ? qvtBeginRangeStepper(member->table, indexId, QVTGreaterOrEqual, 1, 1, &lowKey, &highKey)
                                  : qvtBeginIndexStepper(member->table, indexId, QVTEqual, 1, &lowKey);
    QVTRowSet* rows = qvtinfCollectStepperRows(member, walk, query->sinfo.where, nullptr);
    ASSERT_NE(rows, nullptr);
    std::set<int> found, expected;
    for (bool more = qvtrsFirst(rows); more; more = qvtrsNext(rows)) {
      uint32_t length = 0;
      found.insert(int(load_be32(qvtGetColumnValue(qvtrsCurrent(rows), 0, &length))));
    }
    for (int i = 0; i < 300; i++)
      if (c.holds(generated(i))) expected.insert(i);
    EXPECT_EQ(found, expected);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(member->stepper, nullptr);
    qvtrsRelease(rows);
    qvtinfRelease(query, 1);
  }
}

}  // namespace
}  // namespace qvquerytest
