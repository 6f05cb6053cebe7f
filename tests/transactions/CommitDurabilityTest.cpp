// Eight threads commit one-row insert transactions, each in turn into a
// table of its own and into one shared table, with and without the
// transaction log, until the process is killed (SIGKILL) at a random point.
// After reopening, and with the log after rolling the database forward
// from it, every row whose commit was reported is there exactly once,
// every row is whole, and the log holds exactly the rows the database
// holds. Each round goes on from what the last one left.
// QV_DURABILITY_ROUNDS sets the kills per case (2 by default). And the log
// syncs that commits waiting together share.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "KSFile.h"
#include "KSThread.h"
#include "LogFileCalls.h"
#include "KSZone.h"
#include "QVTDatabaseFiles.h"
#include "QVTLogLookup.h"
#include "QVTLogStartup.h"
#include "LoggedInserts.h"
#include "StoredTable.h"

namespace {

using qvttest::StoredDatabase;

constexpr uint32_t kThreads = 8;
constexpr uint32_t kShared = kThreads;  // tables 0-7 are the threads' own

struct Ack {
  uint32_t table;  // index into the tables
  uint32_t value;
};

int rounds() {
  const char* text = std::getenv("QV_DURABILITY_ROUNDS");
  return text && std::atoi(text) > 0 ? std::atoi(text) : 2;
}

bool insertOne(QVTDatabase* database, uint32_t tableId, uint32_t table, uint32_t value) {
  return qvttest::insertLogged(database, tableId, table, value) == 0;
}

struct Worker {
  QVTDatabase* database;
  const uint32_t* tables;
  uint32_t thread;
  uint32_t base;
  int report;
};

// Commits until the process is killed; each commit that returned is
// reported on the pipe, after it returned.
void* commitForever(void* argument) {
  const Worker* w = static_cast<Worker*>(argument);
  for (uint32_t i = 0;; i++) {
    const Ack ack{i % 2 ? kShared : w->thread, w->base + w->thread * 100000 + i};
    if (insertOne(w->database, w->tables[ack.table], ack.table, ack.value) &&
        write(w->report, &ack, sizeof ack) != sizeof ack)
      _exit(3);
  }
}

// Starts this program again to run the committer below, with the given
// variables added to the environment; the pipe's write end is inherited.
pid_t startCommitter(const std::vector<std::string>& variables) {
  std::vector<std::string> environment(variables);
  for (char** v = environ; *v; v++) environment.push_back(*v);
  std::vector<char*> envp, argv;
  for (std::string& v : environment) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=CommitDurabilityChild.DISABLED_CommitUntilKilled",
              disabled = "--gtest_also_run_disabled_tests";
  argv = {self.data(), filter.data(), disabled.data(), nullptr};
  const pid_t child = fork();
  if (child == 0) {
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return child;
}

// The committer: opens the database (and its log, rolled forward by the
// parent already, with sync-commit off when asked, as the server runs it)
// and commits on eight threads until it is killed.
TEST(CommitDurabilityChild, DISABLED_CommitUntilKilled) {
  const char* path = std::getenv("QV_COMMITTER_DATABASE");
  if (!path) GTEST_SKIP() << "run by CommitDurability";
  const std::string logs = std::getenv("QV_COMMITTER_LOGS");
  const int round = std::atoi(std::getenv("QV_COMMITTER_ROUND"));
  const int report = std::atoi(std::getenv("QV_COMMITTER_REPORT"));
  const bool syncOff = std::getenv("QV_COMMITTER_SYNC_OFF") != nullptr;
  static uint32_t tables[kThreads + 1];
  const char* list = std::getenv("QV_COMMITTER_TABLES");
  for (uint32_t& table : tables) {
    table = uint32_t(std::strtoul(list, const_cast<char**>(&list), 10));
    list++;
  }
  char* message = nullptr;
  IOSystem* system = IOOpenSystem(path, 2, IOServerUserMagic, nullptr, 0, &message);
  if (!system) _exit(2);
  QVTDatabase* database = qvtNewDatabase(system, QVTAccessReadWrite);
  qvtSetLogLimit(database, 16384);  // a new generation every hundred commits or so
  if (!logs.empty()) {
    if (!qvtCreateTransactionLog(database, "host", logs.c_str(), path, "1.0", round == 0)) _exit(3);
    if (round > 0) {
      uint32_t number = 0, truncation = 0;
      QVTLogReaderEntry* e = qvtOpenLogReader(database, nullptr, &number, 1);
      if (e && e->recordLength != 0) _exit(4);
      if (!qvtResumeTransactionLog(database, e, 0, &truncation, 0)) _exit(5);
      qvttlFreeEntry(e);
    }
    if (syncOff) qvtSetSyncCommit(database, 0);
  }
  static Worker workers[kThreads];
  for (uint32_t n = 0; n < kThreads; n++) {
    workers[n] = {database, tables, n, uint32_t(round + 1) * 1000000, report};
    ksthCreate(commitForever, &workers[n]);
  }
  for (;;) pause();
}

// Without the log; with it; with it and sync-commit off (the log the
// commit point, descriptions left to later writes).
enum class Logging { None, Synced, SyncOff };

class CommitDurability : public ::testing::TestWithParam<Logging> {};

TEST_P(CommitDurability, KilledCommittersLoseNoReportedRow) {
  const bool logged = GetParam() != Logging::None;
  StoredDatabase db;
  qvtest::TempDir dir;
  const std::string logs = dir.file("logs");
  uint32_t tables[kThreads + 1];
  for (uint32_t& table : tables) table = db.createTable(0);
  if (logged) {
    char* message = nullptr;
    ASSERT_EQ(qvttlLockDirectory(logs.c_str(), 1, &message), 1);
    ksZoneFree(nullptr, message);
  }
  db.close();

  std::set<std::pair<uint32_t, uint32_t>> reported;
  std::mt19937 random(logged ? 67 + int(GetParam()) : 76);
  for (int round = 0; round < rounds(); round++) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    // A new process of this program commits: a process forked from one
    // that ran threads could inherit a lock held by none of its own.
    std::string tableList;
    for (uint32_t table : tables) tableList += std::to_string(table) + ",";
    std::vector<std::string> variables = {"QV_COMMITTER_DATABASE=" + db.path(),
                                          "QV_COMMITTER_LOGS=" + (logged ? logs : ""),
                                          "QV_COMMITTER_ROUND=" + std::to_string(round),
                                          "QV_COMMITTER_REPORT=" + std::to_string(report[1]),
                                          "QV_COMMITTER_TABLES=" + tableList};
    if (GetParam() == Logging::SyncOff) variables.push_back("QV_COMMITTER_SYNC_OFF=1");
    const pid_t child = startCommitter(variables);
    ASSERT_GT(child, 0);
    close(report[1]);
    const size_t before = 8 + random() % 120;
    Ack ack;
    size_t count = 0;
    // A child that stops reporting is killed where it stands.
    pollfd ready{report[0], POLLIN, 0};
    while (count < before && poll(&ready, 1, 20000) == 1 && read(report[0], &ack, sizeof ack) == sizeof ack) {
      reported.insert({ack.table, ack.value});
      count++;
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    while (read(report[0], &ack, sizeof ack) == sizeof ack) reported.insert({ack.table, ack.value});
    close(report[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended early with " << WEXITSTATUS(status);

    db.reopen();
    qvtSetLogLimit(db.database, 16384);
    if (logged) qvttest::rollForward(db.database, logs, db.path(), tables, kShared);
    std::multiset<std::pair<uint32_t, uint32_t>> present;
    for (uint32_t k = 0; k <= kShared; k++)
      for (const std::string& entry : db.scanCommitted(tables[k])) {
        const std::string text = entry.substr(entry.find(':') + 1);
        const uint32_t value = uint32_t(std::stoul(text));
        EXPECT_EQ(text, qvttest::expectedText(value)) << "a row not whole in table " << k;
        present.insert({k, value});
      }
    for (const auto& row : reported)
      EXPECT_EQ(present.count(row), 1u) << "round " << round << ": row " << row.second << " of table " << row.first;
    for (const auto& row : present) EXPECT_EQ(present.count(row), 1u) << "row " << row.second << " twice";
    if (logged) {
      EXPECT_EQ(qvttest::loggedRows(logs), present) << "round " << round;
    }
    // The log is left without end records, as a crash leaves it.
    if (logged) qvttlCloseLog(qvtDetachTransactionLog(db.database, nullptr, 1));
    db.close();
    if (HasFailure()) break;
  }
}

// Commits that wait on the same sync share it: eight threads, each
// committing logged one-row transactions into its own table, while every
// sync of the log takes a few milliseconds. The log syncs far fewer times than there are commits,
// and still holds every commit, numbered as the database counts them.
std::atomic<uint32_t> gLogSyncs{0};
int slowCountedSync(int) {
  gLogSyncs++;
  usleep(3000);
  return 1;
}

TEST(CommitDurabilityShared, LogSyncsAreShared) {
  constexpr uint32_t kCommits = 12;
  const QVTLogFileCalls calls = qvttest::logCallsWithoutSync(ksfWrite, slowCountedSync);
  qvttlSetFileCalls(&calls);
  StoredDatabase db;
  qvtest::TempDir dir;
  const std::string logs = dir.file("logs");
  uint32_t tables[kThreads + 1];
  for (uint32_t& table : tables) table = db.createTable(0);
  char* message = nullptr;
  ASSERT_EQ(qvttlLockDirectory(logs.c_str(), 1, &message), 1);
  ksZoneFree(nullptr, message);
  qvtSetLogLimit(db.database, 1u << 30);
  ASSERT_TRUE(qvtCreateTransactionLog(db.database, "host", logs.c_str(), db.path().c_str(), "1.0", 1));
  const uint32_t first = qvtCurrentVersion(db.database);
  gLogSyncs = 0;
  std::atomic<uint32_t> failed{0};
  {
    std::vector<std::unique_ptr<qvttest::Helper>> threads;
    for (uint32_t n = 0; n < kThreads; n++)
      threads.push_back(std::make_unique<qvttest::Helper>([&, n](qvttest::Helper&) {
        // Each into its own table: commits into one table still wait for
        // each other on its mutex.
        for (uint32_t i = 0; i < kCommits; i++)
          if (!insertOne(db.database, tables[n], n, n * 1000 + i)) failed++;
      }));
  }
  const uint32_t commits = kThreads * kCommits - failed;
  EXPECT_EQ(qvtCurrentVersion(db.database), first + commits);
  EXPECT_LE(gLogSyncs.load(), commits / 2) << commits << " commits";
  std::multiset<std::pair<uint32_t, uint32_t>> present;
  for (uint32_t k = 0; k <= kShared; k++)
    for (const std::string& entry : db.scanCommitted(tables[k]))
      present.insert({k, uint32_t(std::stoul(entry.substr(entry.find(':') + 1)))});
  EXPECT_EQ(present.size(), commits);
  EXPECT_EQ(qvttest::loggedRows(logs), present);
  qvttlCloseLog(qvtDetachTransactionLog(db.database, nullptr, 1));
  qvttlSetFileCalls(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Log, CommitDurability, ::testing::Values(Logging::None, Logging::Synced, Logging::SyncOff),
                         [](const ::testing::TestParamInfo<Logging>& info) {
                           return info.param == Logging::None     ? "WithoutLog"
                                  : info.param == Logging::Synced ? "WithLog"
                                                                  : "WithLogSyncCommitOff";
                         });

}  // namespace
