// One-row insert transactions whose statement text is logged as
// "INSERT <table> <value>", the log's replay into the database as start-up
// would run it, and the rows a log holds: for the crash tests that check a
// database rolled forward from its log.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "QVTDatabaseFiles.h"
#include "QVTLogLookup.h"
#include "QVTLogStartup.h"
#include "StoredTable.h"

namespace qvttest {

inline std::string insertStatement(uint32_t table, uint32_t value) {
  return "INSERT " + std::to_string(table) + " " + std::to_string(value);
}

// Inserts value into tableId (the log names it table); the statement goes
// to the log when the database has one. The commit's answer, or
// QVTErrorTableNotOpened when the row could not be made.
inline uint32_t insertLogged(QVTDatabase* database, uint32_t tableId, uint32_t table, uint32_t value) {
  QVTTransaction* t = qvtBeginTransaction(database, 2, QVTAccessReadWrite, QVTDisciplineOptimistic, nullptr, nullptr);
  if (!t) return QVTErrorTableNotOpened;
  QVTTableHandle* h = qvtOpenTable(t, tableId, 1);
  QVTRow* row = h ? qvtInsertRow(h) : nullptr;
  if (!row) {
    qvtRollbackTransaction(t);
    return QVTErrorTableNotOpened;
  }
  fillRow(row, value);
  qvtReleaseRow(row);
  const std::string text = insertStatement(table, value);
  qvtLogStatement(t, text.data(), uint32_t(text.size()));
  return qvtCommitTransaction(t);
}

// A new log in the folder logs (locked for it, its files 1 GiB at most) for
// the database at path; false when it cannot be made.
inline bool createTestLog(QVTDatabase* database, const std::string& logs, const std::string& path) {
  char* message = nullptr;
  const int locked = qvttlLockDirectory(logs.c_str(), 1, &message);
  ksZoneFree(nullptr, message);
  if (locked != 1) return false;
  qvtSetLogLimit(database, 1u << 30);
  return qvtCreateTransactionLog(database, "host", logs.c_str(), path.c_str(), "1.0", 1);
}

// The log's replay into the database from e on: one transaction per logged
// one; tables maps the log's table numbers (at most last) to table ids.
inline void replayInserts(QVTDatabase* database, const uint32_t* tables, uint32_t last, QVTLogReaderEntry* e) {
  QVTTransactionLog* log = qvtDetachTransactionLog(database, qvttlEntryReader(e), 1);
  while (e->recordLength != 0) {
    QVTTransaction* t = qvtBeginTransaction(database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
    do {
      unsigned table = 0, value = 0;
      ASSERT_EQ(sscanf(reinterpret_cast<const char*>(e->record.data()), "INSERT %u %u", &table, &value), 2);
      ASSERT_LE(table, last);
      QVTTableHandle* h = qvtOpenTable(t, tables[table], 1);
      ASSERT_NE(h, nullptr);
      QVTRow* row = qvtInsertRow(h);
      fillRow(row, value);
      qvtReleaseRow(row);
    } while (qvttlNextStatement(e) && e->recordLength != 0);
    EXPECT_EQ(qvtCommitTransaction(t), 0u);
    if (!qvttlReadEntry(e, 1)) break;
  }
  // A tail a crash left unfinished (incomplete, or torn where nothing
  // ended the file) is where the replay ends; any other damage is a fault.
  const QVTTransactionLogReader* reader = qvttlEntryReader(e);
  const int32_t code = reader->errorCode;
  EXPECT_TRUE(code == 0 || code == QVTLogStatusIncomplete || (code == QVTLogStatusCorrupted && !reader->damaged))
      << qvttlReaderErrorText(reader);
  qvtAttachTransactionLog(database, log);
}

// Opens the log of logs on the database, rolls the database forward from
// it and continues it, as start-up does.
inline void rollForward(QVTDatabase* database, const std::string& logs, const std::string& path,
                        const uint32_t* tables, uint32_t last) {
  ASSERT_TRUE(qvtCreateTransactionLog(database, "host", logs.c_str(), path.c_str(), "1.0", 0));
  uint32_t number = 0, truncation = 0;
  QVTLogReaderEntry* e = qvtOpenLogReader(database, nullptr, &number, 1);
  if (e) replayInserts(database, tables, last, e);
  // A replay that ended before a newer generation's transactions lost
  // them (the server's start refuses such a log).
  uint32_t unreachedLast = 0;
  const std::string unreached = qvttlUnreachedGeneration(e, &unreachedLast);
  EXPECT_TRUE(unreached.empty()) << "the roll-forward ended in " << qvttlEntryReader(e)->generation << " at offset "
                                 << qvttlEntryReader(e)->saved[2].offset << ", before " << unreached
                                 << ", which holds transactions up to " << unreachedLast;
  EXPECT_TRUE(qvtResumeTransactionLog(database, e, 0, &truncation, 0));
  qvttlFreeEntry(e);
}

// The rows every logged transaction inserted, read from the log's start.
inline std::multiset<std::pair<uint32_t, uint32_t>> loggedRows(const std::string& logs) {
  std::multiset<std::pair<uint32_t, uint32_t>> rows;
  QVTTransactionLogReader* r = qvttlOpenReader(logs.c_str(), nullptr);
  if (!r) return rows;
  QVTLogReaderEntry* e = qvttlFetchTransaction(r, QVTLogOldest);
  while (e && e->recordLength != 0) {
    unsigned table = 0, value = 0;
    if (sscanf(reinterpret_cast<const char*>(e->record.data()), "INSERT %u %u", &table, &value) == 2)
      rows.insert({table, value});
    if (!qvttlNextStatement(e) || (e->recordLength == 0 && !qvttlReadEntry(e, 1))) break;
  }
  qvttlFreeEntry(e);
  qvttlCloseReader(r);
  return rows;
}

// What committers on several threads were told: the values whose commit
// was reported, and the refusals.
struct Reported {
  std::mutex mutex;
  std::set<uint32_t> values;
  std::vector<uint32_t> refusals;
  void add(uint32_t value, uint32_t answer) {
    std::lock_guard<std::mutex> lock(mutex);
    if (answer == 0) values.insert(value);
    else refusals.push_back(answer);
  }
};

}  // namespace qvttest
