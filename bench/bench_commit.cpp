// Durable commits from 1, 4 and 8 threads, each thread changing 8 KiB of a
// file of its own per transaction, every byte new each time:
//   storage: a storage transaction rewrites 8 KiB of the thread's 1 MiB
//            plain file in one database and commits (durable on return);
//   sqlite:  SQLite in WAL mode with synchronous=FULL, one connection per
//            thread (busy timeout 10 s), updates the thread's own 8 KiB blob
//            row of one database, one transaction each;
//   raw:     pwrite of 8 KiB into the thread's own 1 MiB file, then
//            fdatasync: the floor of a durable write on this disk.
// Syncs are counted the same way for every side: this program interposes
// fsync and fdatasync and counts each call, whoever makes it. The sides
// alternate in rounds (the order turns each round), each side running for
// a fixed time; the figures are the medians of the rounds, by wall clock
// (the work waits on the disk, so wall time is what a caller meets). The
// load of the machine is printed beside them. The folder is made in the
// environment's temporary folder (TMPDIR).
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchStorage.h"
#include "BenchSyncCount.h"
#include "IOStorage.h"
#include "KSDiagnostics.h"
#include "KSThread.h"
#include "KSZone.h"

using qvbench::syncCalls;

namespace {

constexpr uint64_t kChange = 8192;
constexpr uint64_t kSlots = 128;  // 1 MiB a file or row set
constexpr int kMaxThreads = 8;
constexpr int kRounds = 5;
constexpr double kSeconds = 1.0;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_commit: %s\n", what.c_str());
  std::exit(1);
}

// Fresh bytes for every change.
void fill(std::vector<uint8_t>& bytes, uint64_t& state) {
  for (size_t i = 0; i < bytes.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(&bytes[i], &state, 8);
  }
}

// One side: a setup made once, and a commit made by thread t.
struct Side {
  const char* name;
  std::function<void(int thread, std::vector<uint8_t>& change, uint64_t slot)> commit;
};

struct StorageSide {
  IOSystem* system = nullptr;
  IOFile* files[kMaxThreads] = {};

  explicit StorageSide(const std::string& folder) {
    char* message = nullptr;
    const std::string path = folder + "/Sales";
    system = ioCreateSystem(path.c_str(), IOServerUserMagic, nullptr, 0, &message);
    if (!system) die(message ? message : "cannot create the database");
    std::vector<uint8_t> bytes(kChange * kSlots, 'c');
    IOTransaction* t = IONewTransaction(system);
    for (IOFile*& file : files) {
      file = IOCreateFile(t, 1, 0);
      if (!file || !IOWrite(file, 0, bytes.data(), bytes.size())) die("cannot write the files");
    }
    if (IOCommitTransaction(t, 1) == 0) die("setup commit failed");
  }
  ~StorageSide() {
    for (IOFile* file : files) IOCloseFile(file);
    IOReleaseSystem(system);
  }
  void commit(int thread, const std::vector<uint8_t>& change, uint64_t slot) {
    IOTransaction* t = IONewTransaction(system);
    if (IOConnect(t, files[thread]) != 1 || !IOWrite(files[thread], slot * kChange, change.data(), kChange))
      die("storage write failed");
    if (IOCommitTransaction(t, 1) == 0) die("storage commit failed");
  }
};

struct SqliteSide {
  std::string path;
  sqlite3* connections[kMaxThreads] = {};
  sqlite3_stmt* updates[kMaxThreads] = {};

  explicit SqliteSide(const std::string& folder) : path(folder + "/sqlite.db") {
    for (int t = 0; t < kMaxThreads; ++t) {
      if (sqlite3_open(path.c_str(), &connections[t]) != SQLITE_OK) die("cannot open SQLite");
      sqlite3_busy_timeout(connections[t], 10000);
      exec(t, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
      if (t == 0) {
        exec(0, "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
        std::vector<uint8_t> bytes(kChange, 'c');
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(connections[0], "INSERT INTO t VALUES(?, ?)", -1, &insert, nullptr);
        exec(0, "BEGIN");
        for (uint64_t id = 0; id < kMaxThreads * kSlots; ++id) {
          sqlite3_bind_int64(insert, 1, int64_t(id));
          sqlite3_bind_blob(insert, 2, bytes.data(), int(kChange), SQLITE_STATIC);
          if (sqlite3_step(insert) != SQLITE_DONE) die("SQLite insert failed");
          sqlite3_reset(insert);
        }
        exec(0, "COMMIT");
        sqlite3_finalize(insert);
      }
      sqlite3_prepare_v2(connections[t], "UPDATE t SET v = ? WHERE id = ?", -1, &updates[t], nullptr);
    }
  }
  ~SqliteSide() {
    for (int t = 0; t < kMaxThreads; ++t) {
      sqlite3_finalize(updates[t]);
      sqlite3_close(connections[t]);
    }
  }
  void exec(int t, const char* sql) {
    if (sqlite3_exec(connections[t], sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      die(std::string("SQLite: ") + sqlite3_errmsg(connections[t]));
  }
  void commit(int thread, const std::vector<uint8_t>& change, uint64_t slot) {
    sqlite3_stmt* update = updates[thread];
    sqlite3_bind_blob(update, 1, change.data(), int(kChange), SQLITE_STATIC);
    sqlite3_bind_int64(update, 2, int64_t(uint64_t(thread) * kSlots + slot));
    if (sqlite3_step(update) != SQLITE_DONE) die(std::string("SQLite update: ") + sqlite3_errmsg(connections[thread]));
    sqlite3_reset(update);
  }
};

struct RawSide {
  int files[kMaxThreads] = {};
  explicit RawSide(const std::string& folder) {
    std::vector<uint8_t> bytes(kChange * kSlots, 'c');
    for (int t = 0; t < kMaxThreads; ++t) {
      const std::string path = folder + "/raw" + std::to_string(t);
      files[t] = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
      if (files[t] < 0 || pwrite(files[t], bytes.data(), bytes.size(), 0) != ssize_t(bytes.size()) ||
          fsync(files[t]) != 0)
        die("cannot make " + path);
    }
  }
  ~RawSide() {
    for (int file : files) close(file);
  }
  void commit(int thread, const std::vector<uint8_t>& change, uint64_t slot) {
    if (pwrite(files[thread], change.data(), kChange, off_t(slot * kChange)) != ssize_t(kChange) ||
        fdatasync(files[thread]) != 0)
      die("raw write failed");
  }
};

struct Figure {
  double commitsPerSecond;
  double syncsPerCommit;
};

// threads threads commit on one side for kSeconds.
Figure run(const Side& side, int threads) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<uint64_t> commits{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      std::vector<uint8_t> change(kChange);
      uint64_t state = 0x9E3779B97F4A7C15ull * uint64_t(t + 1), n = 0;
      while (!go) std::this_thread::yield();
      while (!stop) {
        fill(change, state);
        side.commit(t, change, state % kSlots);
        ++n;
      }
      commits += n;
    });
  const uint64_t syncsBefore = syncCalls;
  const auto start = std::chrono::steady_clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  stop = true;
  for (std::thread& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double made = double(commits);
  return {made / seconds, made ? double(syncCalls - syncsBefore) / made : 0};
}


}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  KSDebug();
  std::string folder = (std::filesystem::temp_directory_path() / "bench_commitXXXXXX").string();
  if (!mkdtemp(folder.data())) die("cannot make the work folder");
  {
    StorageSide storage(folder);
    SqliteSide sqlite(folder);
    RawSide raw(folder);
    const Side sides[] = {
        {"storage", [&](int t, std::vector<uint8_t>& c, uint64_t s) { storage.commit(t, c, s); }},
        {"sqlite WAL FULL", [&](int t, std::vector<uint8_t>& c, uint64_t s) { sqlite.commit(t, c, s); }},
        {"raw pwrite+fdatasync", [&](int t, std::vector<uint8_t>& c, uint64_t s) { raw.commit(t, c, s); }},
    };
    constexpr int kSides = 3;
    std::printf("8 KiB durable commits, every byte new, each thread its own file (row); %d rounds of %.1f s a side,\n"
                "sides interleaved, medians by wall clock. Load before: %s\n\n",
                kRounds, kSeconds, qvbench::machineLoad().c_str());
    std::printf("%-8s %-22s %14s %14s %12s\n", "threads", "side", "commits/s", "syncs/commit", "storage is");
    double single = 0;
    for (int threads : {1, 4, 8}) {
      std::vector<double> rates[kSides], syncs[kSides];
      for (int round = 0; round < kRounds; ++round)
        for (int k = 0; k < kSides; ++k) {
          const int s = (k + round) % kSides;
          const Figure f = run(sides[s], threads);
          rates[s].push_back(f.commitsPerSecond);
          syncs[s].push_back(f.syncsPerCommit);
        }
      const double ours = qvbench::median(rates[0]);
      if (threads == 1) single = ours;
      for (int s = 0; s < kSides; ++s) {
        const double rate = qvbench::median(rates[s]);
        char ratio[32] = "";
        if (s) std::snprintf(ratio, sizeof ratio, "%.2fx", ours / rate);
        std::printf("%-8d %-22s %14.0f %14.2f %12s\n", threads, sides[s].name, rate, qvbench::median(syncs[s]),
                    ratio);
      }
      if (threads > 1) std::printf("%-8s storage %d threads / 1 thread: %.2fx\n", "", threads, ours / single);
    }
    std::printf("\nLoad after: %s\n", qvbench::machineLoad().c_str());
  }
  std::filesystem::remove_all(folder);
  return 0;
}
