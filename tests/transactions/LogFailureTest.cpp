// A transaction log that cannot be synced under a commit: the commit whose
// record it held is refused (never reported as committed), its record is
// taken back, later commits are refused until the database is opened
// again, and the database and the log both hold exactly the commits
// reported before.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "LogFileCalls.h"
#include "QVTDatabaseFiles.h"
#include "QVTLogLookup.h"
#include "QVTLogStartup.h"
#include "StoredTable.h"
#include "TransactionLogTestReader.h"

namespace {

using qvttest::StoredDatabase;

std::atomic<bool> failSyncs{false};
int failingSync(int) {
  if (!failSyncs.load()) return 1;
  errno = EIO;
  return 0;
}

// One row inserted and its statement logged (padded past 1 MiB, the text
// spills to a file of its own); the commit's answer.
uint32_t insertLogged(QVTDatabase* database, uint32_t table, uint32_t value, size_t padding = 0) {
  QVTTransaction* t = qvtBeginTransaction(database, 2, QVTAccessReadWrite, QVTDisciplineOptimistic, nullptr, nullptr);
  QVTTableHandle* h = qvtOpenTable(t, table, 1);
  if (QVTRow* row = h ? qvtInsertRow(h) : nullptr) {
    qvttest::fillRow(row, value);
    qvtReleaseRow(row);
  }
  const std::string text = "INSERT " + std::to_string(value) + std::string(padding, ' ');
  qvtLogStatement(t, text.data(), uint32_t(text.size()));
  return qvtCommitTransaction(t);
}

// The database keeps a log in logs, rotating past limit bytes.
bool startLog(StoredDatabase& db, const std::string& logs, uint32_t limit) {
  char* message = nullptr;
  const int locked = qvttlLockDirectory(logs.c_str(), 1, &message);
  ksZoneFree(nullptr, message);
  qvtSetLogLimit(db.database, limit);
  return locked == 1 && qvtCreateTransactionLog(db.database, "host", logs.c_str(), db.path().c_str(), "1.0", 1);
}

// from: QVTLogOldest (the oldest chain) or 0 (the current one).
std::set<uint32_t> loggedValues(const std::string& logs, uint32_t from = QVTLogOldest) {
  std::set<uint32_t> values;
  QVTTransactionLogReader* r = qvttlOpenReader(logs.c_str(), nullptr);
  if (!r) return values;
  QVTLogReaderEntry* e = qvttlFetchTransaction(r, from);
  while (e && e->recordLength != 0) {
    unsigned value = 0;
    if (sscanf(reinterpret_cast<const char*>(e->record.data()), "INSERT %u", &value) == 1) values.insert(value);
    if (!qvttlNextStatement(e) || (e->recordLength == 0 && !qvttlReadEntry(e, 1))) break;
  }
  qvttlFreeEntry(e);
  qvttlCloseReader(r);
  return values;
}

std::set<uint32_t> storedValues(StoredDatabase& db, uint32_t table) {
  std::set<uint32_t> values;
  for (const std::string& entry : db.scanCommitted(table))
    values.insert(uint32_t(std::stoul(entry.substr(entry.find(':') + 1))));
  return values;
}

// A reader of the table sees exactly these values, or its transaction
// fails on the damage a lost commit left.
bool readsOnly(StoredDatabase& db, uint32_t table, const std::set<uint32_t>& values) {
  QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic, nullptr, QVTAccessReadOnly);
  std::set<uint32_t> seen;
  for (const std::string& entry : db.scan(t, table)) seen.insert(uint32_t(std::stoul(entry.substr(entry.find(':') + 1))));
  const bool damaged = !qvtTransactionOk(t) && qvtTransactionFailure(t) == QVTErrorTableDamaged;
  qvtRollbackTransaction(t);
  return damaged || seen == values;
}

TEST(LogFailure, AFailedSyncRefusesTheCommitAndTakesItsRecordBack) {
  const QVTLogFileCalls calls = qvttest::logCallsWithoutSync(ksfWrite, failingSync);
  qvttlSetFileCalls(&calls);
  failSyncs = false;
  {
    StoredDatabase db;
    qvtest::TempDir dir;
    const std::string logs = dir.file("logs");
    const uint32_t table = db.createTable(0);
    // No rotation: its syncs are not the commit's.
    ASSERT_TRUE(startLog(db, logs, 1u << 30));
    for (uint32_t value : {1u, 2u, 3u}) ASSERT_EQ(insertLogged(db.database, table, value), 0u);
    const std::set<uint32_t> reported = {1, 2, 3};

    failSyncs = true;
    EXPECT_EQ(insertLogged(db.database, table, 4), uint32_t(QVTErrorCommitRefused));
    failSyncs = false;
    // The commit was applied before its sync, so the database fails with it:
    // the table it wrote reads as damaged until the database is reopened.
    EXPECT_TRUE(readsOnly(db, table, reported));
    EXPECT_EQ(loggedValues(logs), reported);
    // Nothing more is taken until the database is opened again.
    const uint32_t late = insertLogged(db.database, table, 5);
    EXPECT_TRUE(late == QVTErrorCommitRefused || late == QVTErrorTableDamaged) << late;
    EXPECT_EQ(loggedValues(logs), reported);

    qvttlCloseLog(qvtDetachTransactionLog(db.database, nullptr, 1));
    db.reopen();
    EXPECT_EQ(storedValues(db, table), reported);
    EXPECT_EQ(loggedValues(logs), reported);
    QVTTransaction* t = db.begin(2, QVTDisciplineOptimistic);
    QVTTableHandle* h = qvtOpenTable(t, table, 1);
    ASSERT_NE(h, nullptr);
    QVTRow* row = qvtInsertRow(h);
    qvttest::fillRow(row, 6);
    qvtReleaseRow(row);
    EXPECT_EQ(qvtCommitTransaction(t), 0u);
    EXPECT_EQ(storedValues(db, table), (std::set<uint32_t>{1, 2, 3, 6}));
  }
  qvttlSetFileCalls(nullptr);
}

// --- Writes the log cannot make ----------------------------------------------------------
// Each case fails one write (torn: half its bytes reach the file) of one
// kind, once: only the commit that needed it is refused (591), the log is
// cut back to its last whole record and goes on, so later commits are
// logged and readable behind it (no hole). When the cut fails too, the log
// fails: every later commit is refused until it is opened again.

struct WriteFault {
  std::atomic<int> armed{0};
  std::string pathEnd;  // of the file whose write fails
  std::string holding;  // text the failing write holds, or "" for any
  bool failMakeDirectory = false;
  bool failCut = false;
  std::map<int, std::string> paths;
  std::mutex mutex;
};
WriteFault fault;

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}
int remember(int descriptor, const char* path) {
  if (descriptor >= 0) {
    std::lock_guard<std::mutex> guard(fault.mutex);
    fault.paths[descriptor] = path;
  }
  return descriptor;
}
int faultOpenCreate(const char* path) { return remember(qvttest::logOpenCreate(path), path); }
int faultOpenAppend(const char* path) { return remember(ksfOpenAppend(path), path); }
// write(bytes, count) as the host does it, torn when it is the armed fault.
template <typename Write>
int64_t faulted(int descriptor, const void* bytes, int64_t count, Write write) {
  std::string path;
  {
    std::lock_guard<std::mutex> guard(fault.mutex);
    path = fault.paths[descriptor];
  }
  const std::string text(static_cast<const char*>(bytes), size_t(count));
  if (fault.armed.load() && !fault.failMakeDirectory && endsWith(path, fault.pathEnd) &&
      (fault.holding.empty() || text.find(fault.holding) != std::string::npos) && fault.armed.exchange(0)) {
    const int64_t half = count / 2;
    EXPECT_EQ(write(bytes, half), half);
    errno = ENOSPC;
    return half;
  }
  return write(bytes, count);
}
int64_t faultWrite(int descriptor, const void* bytes, int64_t count) {
  return faulted(descriptor, bytes, count, [&](const void* b, int64_t n) { return ksfWrite(descriptor, b, n); });
}
int64_t faultWriteAt(int descriptor, const void* bytes, int64_t count, int64_t offset) {
  return faulted(descriptor, bytes, count,
                 [&](const void* b, int64_t n) { return qvttlWriteLogFileAt(descriptor, b, n, offset); });
}
int faultMakeDirectory(const char* path) {
  if (fault.failMakeDirectory && fault.armed.exchange(0)) {
    errno = ENOSPC;
    return 0;
  }
  return ksfMakeDirectory(path);
}
int faultCut(int descriptor, int64_t length) {
  if (fault.failCut) {
    errno = EIO;
    return 0;
  }
  return qvttlCutLogFile(descriptor, length);
}

// Unarmed: the next failure waits for fault.armed.
void setFault(const char* pathEnd, const std::string& holding, bool makeDirectory) {
  fault.armed = 0;
  fault.pathEnd = pathEnd;
  fault.holding = holding;
  fault.failMakeDirectory = makeDirectory;
  fault.failCut = false;
}

// The host's calls with the faults above and the given sync.
QVTLogFileCalls faultCalls(int (*sync)(int)) {
  return {faultOpenCreate,  faultOpenAppend,  qvttest::logOpenRead,     faultWrite,    qvttest::logRead,
          qvttest::logSize, sync,             ksfClose,                 ksfRename,     faultMakeDirectory,
          qvttest::logNoFolderSync, ksfRemoveFile, ksfExists,           faultCut,
          qvttlDuplicateLogFile, faultWriteAt};
}

// A stored database with one table, logging into dir's "logs" (files of
// up to 1 GiB).
struct LoggedTable {
  StoredDatabase db;
  qvtest::TempDir dir;
  const std::string logs = dir.file("logs");
  const uint32_t table = db.createTable(0);
  const bool started = startLog(db, logs, 1u << 30);
};

// A chunk of zeros ahead of the log's records that the disk refuses (full)
// refuses no commit: it is cut off again, the records are appended from
// then on, and the file ends at its last record.
TEST(LogFailure, AChunkOfZerosThatCannotBeWrittenStillCommits) {
  const QVTLogFileCalls calls = faultCalls(qvttest::logNoSync);
  qvttlSetFileCalls(&calls);
  setFault("transactions.log", std::string(64, '\0'), false);
  fault.armed = 1;
  LoggedTable t;
  ASSERT_TRUE(t.started);
  std::set<uint32_t> reported;
  for (uint32_t value : {1u, 2u, 3u}) {
    EXPECT_EQ(insertLogged(t.db.database, t.table, value), 0u) << value;
    reported.insert(value);
  }
  EXPECT_EQ(fault.armed.load(), 0) << "no chunk was tried";
  EXPECT_EQ(loggedValues(t.logs), reported);
  const std::vector<std::string> generations = qvttlGenerationFolders(t.logs.c_str());
  ASSERT_EQ(generations.size(), 1u);
  const std::string bytes = tltest::readFile(t.logs + "/" + generations[0] + "/" + QVTLogMainName);
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_NE(bytes.substr(bytes.size() - 4), std::string(4, '\0'));

  qvttlCloseLog(qvtDetachTransactionLog(t.db.database, nullptr, 1));
  t.db.reopen();
  EXPECT_EQ(storedValues(t.db, t.table), reported);
  EXPECT_EQ(loggedValues(t.logs), reported);
  qvttlSetFileCalls(nullptr);
}

TEST(LogFailure, AFailedWriteRefusesOnlyItsCommit) {
  struct Case {
    const char* name;
    const char* pathEnd;
    const char* holding;
    bool makeDirectory;
    size_t padding;       // past 1 MiB the text spills
    uint32_t limit;       // 0 starts a generation at every commit
    bool cutFails;
  } cases[] = {
      {"the commit record", "transactions.log", "--Tran:", false, 0, 1u << 30, false},
      {"a spill file", ".sql2", "", false, 1200000, 1u << 30, false},
      {"a new generation's folder", "", "", true, 0, 0, false},
      {"a new generation's header", "transactions.log", "--Vers:", false, 0, 0, false},
      {"the old file's end records", "transactions.log", "--Cont:", false, 0, 0, false},
      {"the commit record, and its cut", "transactions.log", "--Tran:", false, 0, 1u << 30, true},
  };
  const QVTLogFileCalls calls = faultCalls(qvttest::logNoSync);
  qvttlSetFileCalls(&calls);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setFault(c.pathEnd, c.holding, c.makeDirectory);
    StoredDatabase db;
    qvtest::TempDir dir;
    const std::string logs = dir.file("logs");
    const uint32_t table = db.createTable(0);
    ASSERT_TRUE(startLog(db, logs, c.limit));
    std::set<uint32_t> reported;
    for (uint32_t value : {1u, 2u, 3u}) {
      ASSERT_EQ(insertLogged(db.database, table, value), 0u);
      reported.insert(value);
    }

    fault.failCut = c.cutFails;
    fault.armed = 1;
    EXPECT_EQ(insertLogged(db.database, table, 4, c.padding), uint32_t(QVTErrorCommitRefused));
    EXPECT_EQ(fault.armed.load(), 0) << "the write was never tried";
    fault.failCut = false;
    EXPECT_EQ(storedValues(db, table), reported);
    EXPECT_EQ(loggedValues(logs), reported);
    // The log goes on behind its last whole record, or has failed.
    for (uint32_t value : {5u, 6u, 7u}) {
      const uint32_t answer = insertLogged(db.database, table, value);
      EXPECT_EQ(answer, c.cutFails ? uint32_t(QVTErrorCommitRefused) : 0u) << value;
      if (answer == 0) reported.insert(value);
    }
    EXPECT_EQ(storedValues(db, table), reported);
    EXPECT_EQ(loggedValues(logs), reported);

    qvttlCloseLog(qvtDetachTransactionLog(db.database, nullptr, 1));
    db.reopen();
    EXPECT_EQ(storedValues(db, table), reported);
    EXPECT_EQ(loggedValues(logs), reported);
  }
  qvttlSetFileCalls(nullptr);
}

// A new generation asked for outside a commit (a new log folder, SET
// DATABASE TRANSACTION) that the disk refuses: the call answers false,
// the process goes on, and so does the log: the following commits are
// logged and readable, and the database reopens with all of them.
TEST(LogFailure, ARefusedRotationOutsideACommitLeavesTheLogGoingOn) {
  struct Case {
    const char* name;
    bool setVersion;  // else a new log folder
    bool makeDirectory;
    const char* holding;  // of the refused write to the new header
  } cases[] = {
      {"new log folder, its folder", false, true, ""},
      {"new log folder, its header", false, false, "--Vers:"},
      {"new version, its folder", true, true, ""},
      {"new version, its header", true, false, "--Vers:"},
  };
  const QVTLogFileCalls calls = faultCalls(qvttest::logNoSync);
  qvttlSetFileCalls(&calls);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setFault("transactions.log", c.holding, c.makeDirectory);
    LoggedTable t;
    ASSERT_TRUE(t.started);
    StoredDatabase& db = t.db;
    const std::string& logs = t.logs;
    const uint32_t table = t.table;
    std::set<uint32_t> reported;
    // A new version begins a chain of its own, read from its start.
    std::set<uint32_t> endedChains;
    auto logged = [&] {
      std::set<uint32_t> values = endedChains;
      values.merge(loggedValues(logs));
      values.merge(loggedValues(logs, 0));
      return values;
    };
    for (uint32_t value : {1u, 2u}) {
      ASSERT_EQ(insertLogged(db.database, table, value), 0u);
      reported.insert(value);
    }

    fault.armed = 1;
    EXPECT_FALSE(c.setVersion ? qvtSetVersion(db.database, 500) : qvtNewLogFile(db.database));
    EXPECT_EQ(fault.armed.load(), 0) << "the step was never tried";
    if (c.setVersion) EXPECT_EQ(qvtCurrentVersion(db.database), 500u);
    for (uint32_t value : {3u, 4u}) {
      ASSERT_EQ(insertLogged(db.database, table, value), 0u) << value;
      reported.insert(value);
    }
    EXPECT_EQ(storedValues(db, table), reported);
    EXPECT_EQ(logged(), reported);
    if (c.setVersion) EXPECT_EQ(loggedValues(logs, 0), (std::set<uint32_t>{3, 4}));
    endedChains = logged();
    // Once the disk takes it again, the rotation is made.
    EXPECT_TRUE(c.setVersion ? qvtSetVersion(db.database, 600) : qvtNewLogFile(db.database));
    ASSERT_EQ(insertLogged(db.database, table, 5), 0u);
    reported.insert(5);

    qvttlCloseLog(qvtDetachTransactionLog(db.database, nullptr, 1));
    db.reopen();
    EXPECT_EQ(storedValues(db, table), reported);
    EXPECT_EQ(logged(), reported);
  }
  qvttlSetFileCalls(nullptr);
}

// The one-step commit (write and sync) answers -1 when either fails: a
// failed write leaves the log going on behind its last whole record, a
// failed sync fails it (0 from then on: it takes no record).
TEST(LogFailure, TheOneStepCommitAnswersMinusOne) {
  const uint32_t id[3] = {1, 2, 3};
  const QVTLogFileCalls calls = faultCalls(failingSync);
  qvttlSetFileCalls(&calls);
  qvtest::TempDir dir;
  failSyncs = false;
  fault.armed = 0;
  fault.failMakeDirectory = false;
  fault.pathEnd = "transactions.log";
  fault.holding = "--Tran:";
  QVTTransactionLog* log = qvttlOpenLog(id, "/data/Sales.qv", "host1", "7.2", 1, nullptr, 0, nullptr,
                                        dir.path().c_str(), 1, 1u << 30);
  ASSERT_NE(log, nullptr);
  auto commit = [&](uint32_t number) {
    QVTTransactionLogFile* text = qvttlNewTransactionFile(log, number);
    const std::string statement = "INSERT " + std::to_string(number);
    qvttlWriteLog(text, statement.data(), uint32_t(statement.size()));
    return qvttlCommitLog(log, text, number, "2026-12-14 02:30:27");
  };
  EXPECT_EQ(commit(2), 1);
  fault.armed = 1;
  EXPECT_EQ(commit(3), -1) << "a failed write";
  EXPECT_EQ(commit(3), 1) << "the log goes on";
  failSyncs = true;
  EXPECT_EQ(commit(4), -1) << "a failed sync";
  failSyncs = false;
  EXPECT_EQ(commit(4), 0) << "the log has failed";
  qvttlCloseLog(log);
  EXPECT_EQ(loggedValues(dir.path()), (std::set<uint32_t>{2, 3}));
  qvttlSetFileCalls(nullptr);
}

}  // namespace
