// Eight threads commit one-row insert transactions, into tables of their
// own or into one shared table, while the crash test driver cuts the power
// at a random driver event (pending writes kept, dropped, torn at sector
// boundaries and reordered). After reopening, every row whose commit
// returned before the cut is there exactly once, every row is whole, and
// no row is one that no committer inserted. With the transaction log and
// sync-commit off (the server's way), the database is rolled forward from
// the log first: the log, kept whole by the host here, is the commit point
// of batches whose description was never written. In the cases marked
// "LogCut" the log loses at the cut what it had not synced (each pending
// sector of its files kept, zeroed or cut off at random), with sync-commit
// off and on: a commit reported before its log sync returned would show as
// a missing row. QV_POWER_CUT_ROUNDS sets the cuts per case (2 by default).
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "IORawDriver.h"
#include "IOSystem.h"
#include "IOTestDriver.h"
#include "KSThread.h"
#include "LogFileCalls.h"
#include "LoggedInserts.h"
#include "StoredTable.h"

namespace {

using qvttest::StoredDatabase;

constexpr int kThreads = 8;
constexpr uint32_t kPerThread = 100000;  // thread t inserts t * kPerThread + k
constexpr uint32_t kMostCommits = 150;   // a thread's bound if the cut comes late

int rounds() {
  const char* value = std::getenv("QV_POWER_CUT_ROUNDS");
  return value && std::atoi(value) > 0 ? std::atoi(value) : 2;
}

// The caching raw driver's maker (the server's driver) with the crash test
// driver beneath its thread, which outlives the system and is freed apart.
iotest::IOTestDriver* gUnderRaw = nullptr;
IORawDriver* gRaw = nullptr;
IODriver* rawOverCrashDriver(IOSystem* system, KSZone* zone, const char* path, IODescrBuffer* reader, char** error) {
  IODriver* driver = IORawDriverCreate(system, zone, path, reader, 2, error);
  if (driver) gUnderRaw = iotest::IOTestDriverUnderRaw(driver);
  return driver;
}

// The database of db opened again on the crash test driver, alone or
// beneath the raw driver.
iotest::IOTestDriver& openOnTestDriver(StoredDatabase& db, bool raw) {
  db.close();
  char* message = nullptr;
  gUnderRaw = nullptr;
  IOSystem* system = ioOpenSystem(db.path().c_str(), 2, nullptr, raw ? rawOverCrashDriver : iotest::IOTestDriverCreate,
                                  -1, &message);
  EXPECT_NE(system, nullptr) << (message ? message : "");
  ksZoneFree(nullptr, message);
  db.database = qvtNewDatabase(system, QVTAccessReadWrite);
  gRaw = raw ? static_cast<IORawDriver*>(system->driver) : nullptr;
  return raw ? *gUnderRaw : iotest::testDriverOf(system->driver);
}

// The log's files as a power cut leaves them: what a sync covered stays,
// what was written since may be lost, reordered or torn at sector
// boundaries. Calls go to the host; from the cut on, writes and syncs no
// longer reach it (the machine is off). Folder entries are kept whole: the
// log's own crash test cuts those.
//
// Each call holds the mutex across its host call: a sync (on a duplicate,
// without the log's lock) then covers exactly the writes and cuts made
// before it, and one that began before a later sync cannot record a size
// measured before that sync's writes (a rotation's end records would
// otherwise lose bytes a sync covered, and the chain would end there).
struct LogPowerCut {
  std::mutex mutex;
  iotest::IOTestDriver* driver = nullptr;
  std::map<int, std::string> pathOf;
  std::map<std::string, int64_t> synced;  // per file: the bytes its last sync covered
  // Per file: positioned writes no sync covered yet (records written over
  // the zeros the log keeps ahead of them, below the synced size).
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> pending;

  bool off() const { return driver && driver->crashed(); }  // the mutex held
  void opened(int descriptor, const std::string& path, int64_t durable) {
    if (descriptor < 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    pathOf[descriptor] = path;
    if (!synced.count(path) || durable == 0) synced[path] = durable;
  }
  int64_t write(int descriptor, const void* bytes, int64_t count) {
    std::lock_guard<std::mutex> lock(mutex);
    return off() ? count : ksfWrite(descriptor, bytes, count);
  }
  int64_t writeAt(int descriptor, const void* bytes, int64_t count, int64_t offset) {
    std::lock_guard<std::mutex> lock(mutex);
    if (off()) return count;
    auto at = pathOf.find(descriptor);
    if (at != pathOf.end()) pending[at->second].push_back({offset, offset + count});
    return qvttlWriteLogFileAt(descriptor, bytes, count, offset);
  }
  int sync(int descriptor) {
    std::lock_guard<std::mutex> lock(mutex);
    auto at = pathOf.find(descriptor);
    if (off() || at == pathOf.end()) return 1;
    synced[at->second] = ksfFileSize(descriptor);
    pending[at->second].clear();
    return 1;
  }
  int cut(int descriptor, int64_t length) {
    std::lock_guard<std::mutex> lock(mutex);
    if (off()) return 1;
    auto at = pathOf.find(descriptor);
    if (at != pathOf.end()) {
      int64_t& durable = synced[at->second];
      durable = std::min(durable, length);
      for (auto& [from, to] : pending[at->second]) to = std::min(to, length);
    }
    return qvttlCutLogFile(descriptor, length);
  }
  int rename(const char* from, const char* to) {
    std::lock_guard<std::mutex> lock(mutex);
    if (off()) return 1;
    const int renamed = ksfRename(from, to);
    if (renamed && synced.count(from)) {
      synced[to] = synced[from];
      synced.erase(from);
    }
    return renamed;
  }
  // Applied once every writer stopped and the log was closed.
  void cutThePower(std::mt19937_64& random) {
    constexpr int64_t kSector = 512;
    for (const auto& [path, durable] : synced) {
      std::ifstream in(path, std::ios::binary);
      if (!in) continue;
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      in.close();
      const int64_t size = int64_t(bytes.size());
      // Past what the sync covered, each sector reached the disk or not
      // (zeros where the log's zeros were), up to a random end.
      auto lose = [&](int64_t from, int64_t to) {
        for (int64_t at = from; at < to;) {
          const int64_t next = std::min(to, (at / kSector + 1) * kSector);
          if (random() % 3 == 0) std::fill(bytes.begin() + at, bytes.begin() + next, '\0');
          at = next;
        }
      };
      // A sector the disk wrote holds what the host's cache held then: the
      // positioned writes that reach it do so in the order they were made,
      // each sector on its own. A record's length word, written after its
      // body, never reaches the disk without the body's part of its sector.
      std::map<int64_t, std::vector<std::pair<int64_t, int64_t>>> bySector;
      for (const auto& [from, to] : pending[path])
        for (int64_t at = from; at < std::min(to, size);) {
          const int64_t next = std::min(std::min(to, size), (at / kSector + 1) * kSector);
          bySector[at / kSector].push_back({at, next});
          at = next;
        }
      bool changed = !bySector.empty();
      for (const auto& [sector, pieces] : bySector) {
        const size_t kept = random() % 3 != 0 ? pieces.size() : size_t(random() % pieces.size());
        for (size_t i = kept; i < pieces.size(); i++)
          std::fill(bytes.begin() + pieces[i].first, bytes.begin() + pieces[i].second, '\0');
      }
      int64_t end = size;
      if (size > durable) {
        end = durable + int64_t(random() % uint64_t(size - durable + 1));
        lose(durable, end);
        changed = true;
      }
      if (!changed) continue;
      bytes.resize(size_t(end));
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), std::streamsize(bytes.size()));
    }
  }
};
LogPowerCut* gLogCut = nullptr;

int cutOpenCreate(const char* path) {
  const int descriptor = ksfOpen(path, 0, 1);
  gLogCut->opened(descriptor, path, 0);
  return descriptor;
}
int cutOpenAppend(const char* path) {
  const int descriptor = ksfOpenAppend(path);
  gLogCut->opened(descriptor, path, descriptor >= 0 ? ksfFileSize(descriptor) : 0);
  return descriptor;
}
// A duplicate the log syncs without its lock names the same file.
int cutDuplicate(int descriptor) {
  const int duplicate = qvttlDuplicateLogFile(descriptor);
  std::lock_guard<std::mutex> lock(gLogCut->mutex);
  auto at = gLogCut->pathOf.find(descriptor);
  if (duplicate >= 0 && at != gLogCut->pathOf.end()) gLogCut->pathOf[duplicate] = at->second;
  return duplicate;
}
int64_t cutWrite(int descriptor, const void* bytes, int64_t count) { return gLogCut->write(descriptor, bytes, count); }
int64_t cutWriteAt(int descriptor, const void* bytes, int64_t count, int64_t offset) {
  return gLogCut->writeAt(descriptor, bytes, count, offset);
}
int cutSync(int descriptor) { return gLogCut->sync(descriptor); }
int cutCut(int descriptor, int64_t length) { return gLogCut->cut(descriptor, length); }
int cutRename(const char* from, const char* to) { return gLogCut->rename(from, to); }

QVTLogFileCalls logCallsCutByPower() {
  QVTLogFileCalls calls = qvttest::logCallsWithoutSync(cutWrite, cutSync, cutWriteAt);
  calls.openCreate = cutOpenCreate;
  calls.openAppend = cutOpenAppend;
  calls.cut = cutCut;
  calls.rename = cutRename;
  calls.duplicate = cutDuplicate;
  return calls;
}

// Sizes of the log's files at each step of a round, with what the power
// cut model counted as synced, told when a reported row is missing: with
// where the first missing row's statement was written, they show whether
// a sync's bytes were lost or the roll-forward stopped short.
struct LogFilesStory {
  std::string logs;
  std::map<std::string, int64_t> synced;
  std::vector<std::pair<std::string, std::map<std::string, int64_t>>> steps;
  std::map<std::string, std::string> written;  // the bytes before the cut

  explicit LogFilesStory(std::string folder) : logs(std::move(folder)) {}
  void took(const std::string& step) {
    std::map<std::string, int64_t> sizes;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(logs, error)) {
      if (!entry.is_regular_file() || entry.path().filename() == ".lock") continue;
      const std::string path = entry.path().string();
      sizes[path] = int64_t(entry.file_size());
      if (steps.empty()) {
        std::ifstream in(path, std::ios::binary);
        written[path].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
    steps.push_back({step, sizes});
  }
  std::string told(uint32_t value) const {
    std::string text;
    for (const auto& [path, bytes] : written) {
      text += "  " + path.substr(logs.size() + 1) + ":";
      auto at = synced.find(path);
      if (at != synced.end()) text += " synced " + std::to_string(at->second);
      for (const auto& [step, sizes] : steps) {
        auto size = sizes.find(path);
        text += ", " + (size == sizes.end() ? std::string("gone") : std::to_string(size->second)) + " " + step;
      }
      for (uint32_t table = 0; table < uint32_t(kThreads); ++table) {
        const std::string statement = qvttest::insertStatement(table, value);
        for (size_t where = bytes.find(statement); where != std::string::npos; where = bytes.find(statement, where + 1))
          if (where + statement.size() == bytes.size() || !isdigit(static_cast<unsigned char>(bytes[where + statement.size()])))
            text += "; row " + std::to_string(value) + " written at " + std::to_string(where);
      }
      text += "\n";
    }
    return text;
  }
};

// One committer: inserts until the driver has cut or it made its most.
// Values whose commit returned 0 while the driver had not cut yet: the
// sync of their description ran to its end before the cut.
struct Committer {
  QVTDatabase* database;
  uint32_t table;
  uint32_t logTable;  // the table's number in the log's statements
  uint32_t thread;
  iotest::IOTestDriver* driver;
  std::atomic<int>* running;
  std::vector<uint32_t> reported;

  static void* run(void* self) {
    auto* c = static_cast<Committer*>(self);
    for (uint32_t k = 0; k < kMostCommits && !c->driver->crashed(); ++k) {
      const uint32_t value = c->thread * kPerThread + k;
      const uint32_t answer = qvttest::insertLogged(c->database, c->table, c->logTable, value);
      if (answer == 0 && !c->driver->crashed()) c->reported.push_back(value);
    }
    c->running->fetch_sub(1);
    return nullptr;
  }
};

struct PowerCutCase {
  bool shared;
  bool logged;   // with the log, sync-commit off unless syncOn
  bool logCut;   // the log's unsynced writes lost, reordered and torn too
  bool syncOn;   // sync-commit left on: each batch writes its description
  bool raw;      // on the caching raw driver, which leaves out copies no description names
};

class CommitPowerCut : public testing::TestWithParam<PowerCutCase> {};

TEST_P(CommitPowerCut, EightCommittersLoseNoReportedRow) {
  const PowerCutCase c = GetParam();
  const bool shared = c.shared, logged = c.logged;
  // Without logCut the host keeps every log write: only the database's
  // files lose theirs.
  LogPowerCut logCut;
  gLogCut = &logCut;
  const QVTLogFileCalls calls = c.logCut ? logCallsCutByPower() : qvttest::logCallsWithoutSync();
  if (logged) qvttlSetFileCalls(&calls);
  std::mt19937_64 random((shared ? 71 : 73) + (logged ? 10 : 0) + (c.logCut ? 20 : 0) + (c.syncOn ? 40 : 0) +
                        (c.raw ? 80 : 0));
  uint64_t dropped = 0;  // copies the raw driver left out, every round
  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StoredDatabase db;
    qvtest::TempDir dir;
    const std::string logs = dir.file("logs");
    std::vector<uint32_t> tables;
    for (int i = 0; i < (shared ? 1 : kThreads); ++i) tables.push_back(db.createTable(0));
    iotest::IOTestDriver& driver = openOnTestDriver(db, c.raw);
    {
      std::lock_guard<std::mutex> lock(logCut.mutex);
      logCut.driver = &driver;
      logCut.pathOf.clear();
      logCut.synced.clear();
      logCut.pending.clear();
    }
    if (logged) {
      char* message = nullptr;
      ASSERT_EQ(qvttlLockDirectory(logs.c_str(), 1, &message), 1);
      ksZoneFree(nullptr, message);
      qvtSetLogLimit(db.database, 16384);  // a new generation every hundred commits or so
      ASSERT_TRUE(qvtCreateTransactionLog(db.database, "host", logs.c_str(), db.path().c_str(), "1.0", 1));
      if (!c.syncOn) qvtSetSyncCommit(db.database, 0);
    }
    // A cut somewhere among the first few hundred events of the commits.
    const uint64_t at = driver.eventCount() + 1 + random() % 600;
    const uint64_t seed = random();
    driver.crashAt(at, iotest::CrashPlan::powerLoss(seed));

    // The committers run on threads of the system's own kind, which the
    // database's locks know.
    std::vector<Committer> committers(kThreads);
    std::atomic<int> running{kThreads};
    for (int t = 0; t < kThreads; ++t) {
      Committer& c = committers[size_t(t)];
      const uint32_t k = shared ? 0 : uint32_t(t);
      c = Committer{db.database, tables[k], k, uint32_t(t), &driver, &running, {}};
      ksthCreate(&Committer::run, &c);
    }
    while (running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const uint64_t droppedNow = gRaw ? gRaw->droppedBlocks : 0;
    dropped += droppedNow;
    std::vector<std::vector<uint32_t>> reported;
    for (const Committer& c : committers) reported.push_back(c.reported);
    if (!driver.crashed()) driver.crashNow(iotest::CrashPlan::powerLoss(random()));
    // The log is left without end records, as a crash leaves it.
    if (logged) qvttlCloseLog(qvtDetachTransactionLog(db.database, nullptr, 1));
    LogFilesStory story(logs);
    story.took("written");
    if (c.logCut) {
      story.synced = logCut.synced;
      logCut.cutThePower(random);
      story.took("after the cut");
    }
    {
      // The driver goes with the reopen; the power is back on for the log.
      std::lock_guard<std::mutex> lock(logCut.mutex);
      logCut.driver = nullptr;
    }
    db.reopen();
    if (c.raw) iotest::IOTestDriverFree(&driver);
    const uint32_t version = qvtCurrentVersion(db.database);
    if (logged) qvttest::rollForward(db.database, logs, db.path(), tables.data(), uint32_t(tables.size() - 1));
    story.took("after start-up");

    std::map<uint32_t, int> found;
    for (uint32_t table : tables)
      for (const std::string& entry : db.scanCommitted(table)) {
        const std::string text = entry.substr(entry.find(':') + 1);
        const uint32_t value = uint32_t(std::stoul(text.substr(0, text.find('|'))));
        EXPECT_EQ(text, qvttest::expectedText(value)) << "a row that is not whole";
        EXPECT_LT(value % kPerThread, kMostCommits) << "a row nobody inserted: " << value;
        EXPECT_LT(value / kPerThread, uint32_t(kThreads)) << "a row nobody inserted: " << value;
        found[value]++;
      }
    size_t reportedCount = 0;
    std::vector<uint32_t> missing;
    std::string byThread;  // each thread's first missing row and how many
    for (const std::vector<uint32_t>& values : reported) {
      const size_t before = missing.size();
      for (uint32_t value : values) {
        ++reportedCount;
        if (found.count(value) != 1) missing.push_back(value);
      }
      if (missing.size() > before)
        byThread += " " + std::to_string(missing[before]) + " (" + std::to_string(missing.size() - before) + ")";
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " reported rows are missing, from" << byThread;
    for (const auto& [value, count] : found) EXPECT_EQ(count, 1) << "row " << value << " is there twice";
    EXPECT_GE(found.size(), reportedCount);
    if (logged) {
      EXPECT_EQ(qvttest::loggedRows(logs).size(), found.size()) << "the log and the database differ";
      qvttlCloseLog(qvtDetachTransactionLog(db.database, nullptr, 1));
    }
    if (HasFailure()) {
      ADD_FAILURE() << "the cut at driver event " << at << ", plan " << seed << "; the description at transaction "
                    << version << ", rolled forward to " << qvtCurrentVersion(db.database) << "; the raw driver left out "
                    << droppedNow << " blocks; the log's files:\n"
                    << story.told(missing.empty() ? 0 : missing[0]);
      break;
    }
  }
  // Else the raw cases would not have cut the power among left-out copies.
  if (c.raw && !c.syncOn && !HasFailure()) EXPECT_GT(dropped, 0u);
  qvttlSetFileCalls(nullptr);
  gLogCut = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Tables, CommitPowerCut,
                         testing::Values(PowerCutCase{false, false, false, false, false},
                                         PowerCutCase{true, false, false, false, false},
                                         PowerCutCase{false, true, false, false, false},
                                         PowerCutCase{true, true, false, false, false},
                                         PowerCutCase{false, true, true, false, false},
                                         PowerCutCase{true, true, true, false, false},
                                         PowerCutCase{false, true, true, true, false},
                                         PowerCutCase{true, true, true, true, false},
                                         PowerCutCase{false, true, true, false, true},
                                         PowerCutCase{true, true, true, false, true},
                                         PowerCutCase{true, true, true, true, true}),
                         [](const testing::TestParamInfo<PowerCutCase>& info) {
                           const PowerCutCase& c = info.param;
                           return std::string(c.shared ? "Shared" : "OwnTables") +
                                  (!c.logged ? "" : c.syncOn ? "LogSyncCommitOn" : "LogSyncCommitOff") +
                                  (c.logCut ? "LogCut" : "") + (c.raw ? "Raw" : "");
                         });

}  // namespace
