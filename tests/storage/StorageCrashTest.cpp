// Power cuts on the main road: random storage transactions create, write,
// resize and unlink plain files and commit or roll back, on the crash test
// driver; at a chosen write, flush or description write the power goes
// (pending writes dropped, torn or reordered, folder entries never synced
// lost), the process runs on, and the file is reopened. The state of the
// version found must be that of a commit the process saw acknowledged (or
// the one under way), byte for byte, and deleting everything must give the
// blocks back. The same runs go over the cached raw-device driver, on a
// file and on a loop device, with its I/O thread's device steps carried
// out by the crash test driver (also as the open makes it for a raw
// parameter), and with single-file transactions (the
// steps of a defragmentation) between the rounds, the power going while one
// of them commits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "DriverFixture.h"
#include "IODiskZone.h"
#include "IOFile.h"
#include "IOPlainDriver.h"
#include "IOPlainFile.h"
#include "IORawDriver.h"
#include "IOStorage.h"
#include "IOTestDriver.h"
#include "LoopDevice.h"
#include "QVTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Model = std::map<int32_t, Bytes>;

struct Outcome {
  std::mutex mutex;                     // versions, while the reader runs
  std::map<uint64_t, Model> versions;  // acknowledged commits
  bool crashed = false;
  uint64_t events = 0;
  // The driver events each single-file commit spanned (first, end).
  std::vector<std::pair<uint64_t, uint64_t>> singleFileCommits;
};

Bytes randomBytes(std::mt19937_64& random, size_t length) {
  Bytes bytes(length);
  for (uint8_t& b : bytes) b = uint8_t(random());
  return bytes;
}

// Where the database lives and the driver the workload runs on.
struct Medium {
  // The database's path, in the test's folder or not.
  std::function<std::string(qvtest::TempDir& dir)> place;
  // A new database at the path, open on a driver whose device transfers go
  // through a crash test driver (set in crash).
  std::function<IOSystem*(const std::string& path, iotest::IOTestDriver*& crash, char** m)> create;
  // After the system's release.
  std::function<void(iotest::IOTestDriver* crash)> dispose = [](iotest::IOTestDriver*) {};
};

Medium onTestDriver() {
  Medium medium;
  medium.place = [](qvtest::TempDir& dir) { return dir.file("Sales"); };
  medium.create = [](const std::string& path, iotest::IOTestDriver*& crash, char** m) {
    IOSystem* system = ioCreateSystemWithDriver(path.c_str(), IOServerUserMagic, nullptr, iotest::IOTestDriverCreate, m);
    if (system) crash = &iotest::testDriverOf(system->driver);
    return system;
  };
  return medium;
}

// The raw-device driver's maker hands its crash test driver over here.
iotest::IOTestDriver* underRaw = nullptr;
IODriver* rawOverCrashDriver(IOSystem* system, KSZone* zone, const char* path, IODescrBuffer* reader, char** error) {
  IODriver* driver = IORawDriverCreate(system, zone, path, reader, 2, error);
  if (driver) underRaw = iotest::IOTestDriverUnderRaw(driver);
  return driver;
}

Medium onRawDriver() {
  Medium medium;
  medium.place = [](qvtest::TempDir& dir) { return dir.file("Sales"); };
  medium.create = [](const std::string& path, iotest::IOTestDriver*& crash, char** m) {
    underRaw = nullptr;
    IOSystem* system = ioCreateSystemWithDriver(path.c_str(), IOServerUserMagic, nullptr, rawOverCrashDriver, m);
    crash = underRaw;
    return system;
  };
  medium.dispose = [](iotest::IOTestDriver* crash) {
    if (crash) iotest::IOTestDriverFree(crash);
  };
  return medium;
}

// The raw driver as the open makes it for a non-zero raw parameter: the
// database created and then opened through the API, the crash test driver
// set under each driver as it is made.
Medium onRawDriverThroughTheOpen() {
  Medium medium = onRawDriver();
  medium.create = [](const std::string& path, iotest::IOTestDriver*& crash, char** m) -> IOSystem* {
    iordMade = [](IODriver* driver) { underRaw = iotest::IOTestDriverUnderRaw(driver); };
    underRaw = nullptr;
    IOSystem* made = ioCreateSystem(path.c_str(), IOServerUserMagic, nullptr, 2, m);
    IOSystem* system = nullptr;
    if (made) {
      IOReleaseSystem(made);
      iotest::IOTestDriverFree(underRaw);
      underRaw = nullptr;
      system = IOOpenSystem(path.c_str(), 2, IOServerUserMagic, nullptr, 2, m);
      crash = underRaw;
    }
    iordMade = nullptr;
    return system;
  };
  return medium;
}

// A block device is not made anew: a database made in a file is copied onto
// it (the rest of the device zeroed), then opened there.
Medium onRawLoopDevice(const iotest::LoopDevice& loop) {
  Medium medium = onRawDriver();
  medium.place = [&loop](qvtest::TempDir&) { return loop.path(); };
  medium.create = [&loop](const std::string& path, iotest::IOTestDriver*& crash, char** m) -> IOSystem* {
    qvtest::TempDir scratch;
    IOSystem* made = ioCreateSystem(scratch.file("Sales").c_str(), IOServerUserMagic, nullptr, 0, m);
    if (!made) return nullptr;
    IOReleaseSystem(made);
    std::string image = iotest::readFileAt(scratch.file("Sales"), 0, loop.size());
    image.resize(loop.size(), '\0');
    int device = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool copied = device >= 0 && pwrite(device, image.data(), image.size(), 0) == ssize_t(image.size()) &&
                        fsync(device) == 0;
    if (device >= 0) close(device);
    if (!copied) return nullptr;
    underRaw = nullptr;
    IOSystem* system = ioOpenSystem(path.c_str(), 2, nullptr, rawOverCrashDriver, -1, m);
    crash = underRaw;
    return system;
  };
  return medium;
}

// The workload; crashAt = UINT64_MAX for a dry run.
void workload(const Medium& medium, const std::string& path, uint64_t seed, uint64_t crashAt, bool concurrentSync,
              Outcome& run, bool singleFile = false) {
  char* m = nullptr;
  iotest::IOTestDriver* crash = nullptr;
  IOSystem* system = medium.create(path, crash, &m);
  ASSERT_NE(system, nullptr) << iotest::takeMessage(m);
  ASSERT_NE(crash, nullptr);
  iotest::IOTestDriver& driver = *crash;
  if (crashAt != UINT64_MAX) driver.crashAt(crashAt, iotest::CrashPlan::powerLoss(seed * 31 + crashAt));
  // The version made at creation, before a concurrent sync writes another.
  Model committed;
  {
    std::lock_guard<std::mutex> guard(run.mutex);
    run.versions[IOCommitVersion(system)] = committed;
  }
  std::atomic<bool> stop{false};
  std::thread syncer, reader;
  if (concurrentSync) {
    syncer = std::thread([&] {
      while (!stop) {
        IOSyncSystem(system);
        std::this_thread::yield();
      }
    });
    // A versioned reader: every file of the newest version reads as that
    // commit wrote it, while later commits free and reuse blocks.
    reader = std::thread([&] {
      while (!stop) {
        IOSnapshot* snapshot = IORetainSnapshot(system);
        Model model;
        bool known;
        {
          std::lock_guard<std::mutex> guard(run.mutex);
          auto it = run.versions.find(IOSnapshotVersion(snapshot));
          known = it != run.versions.end();
          if (known) model = it->second;
        }
        for (auto& [number, bytes] : model) {
          IOFile* file = IOOpenFileInSnapshot(snapshot, number);
          EXPECT_NE(file, nullptr);
          if (!file) continue;
          Bytes read(IOFileSize(file));
          EXPECT_TRUE(IORead(file, 0, read.data(), read.size()));
          EXPECT_TRUE(read == bytes) << "file " << number << " in snapshot " << IOSnapshotVersion(snapshot);
          IOCloseFile(file);
        }
        IOReleaseSnapshot(snapshot);
      }
    });
  }
  std::mt19937_64 random(seed);
  for (int round = 0; round < 24; ++round) {
    Model model = committed;
    IOTransaction* t = IONewTransaction(system);
    std::map<int32_t, IOFile*> open;
    const int steps = 1 + int(random() % 5);
    for (int step = 0; step < steps; ++step) {
      const int op = int(random() % 10);
      if (op < 3 || model.empty()) {
        IOFile* file = IOCreateFile(t, 1, 0);
        ASSERT_NE(file, nullptr);
        open[IOFileNumber(file)] = file;
        model[IOFileNumber(file)] = {};
        continue;
      }
      auto it = model.begin();
      std::advance(it, long(random() % model.size()));
      const int32_t number = it->first;
      IOFile* file = open.count(number) ? open[number] : IOOpenFile(system, number);
      ASSERT_NE(file, nullptr);
      if (!open.count(number)) {
        ASSERT_EQ(IOConnect(t, file), 1);
        open[number] = file;
      }
      Bytes& bytes = it->second;
      if (op < 8) {
        const uint64_t at = bytes.empty() ? 0 : random() % (bytes.size() + 1);
        Bytes data = randomBytes(random, 1 + random() % (random() % 3 == 0 ? 70000 : 3000));
        ASSERT_TRUE(IOWrite(file, at, data.data(), data.size()));
        if (at + data.size() > bytes.size()) bytes.resize(at + data.size());
        std::copy(data.begin(), data.end(), bytes.begin() + long(at));
      } else if (op == 8) {
        const uint64_t size = random() % (bytes.size() + 5000);
        ASSERT_TRUE(IOSetFileSize(file, size));
        bytes.resize(size, 0);
      } else {
        ASSERT_TRUE(IOUnlinkFile(file));
        model.erase(it);
      }
    }
    const bool commit = random() % 4 != 0;
    const uint64_t version = IOCommitTransaction(t, commit);
    for (auto& [number, file] : open) IOCloseFile(file);
    if (commit) {
      committed = model;
      std::lock_guard<std::mutex> guard(run.mutex);
      run.versions[version] = committed;
    }
    if (!singleFile || committed.empty()) continue;
    // A single-file transaction overwrites bytes of a committed file.
    auto it = committed.begin();
    std::advance(it, long(random() % committed.size()));
    if (it->second.empty()) continue;
    IOFile* file = IOOpenFile(system, it->first);
    ASSERT_NE(file, nullptr);
    uint64_t mapped = 0;
    ASSERT_EQ(ioBeginFileTransaction(file, 0, &mapped), 1);
    EXPECT_EQ(mapped, file->mappedBlocks);
    const uint64_t at = random() % it->second.size();
    const Bytes data = randomBytes(random, std::min<size_t>(it->second.size() - at, 1 + random() % 20000));
    ASSERT_TRUE(ioWritePlainFile(file, data.data(), at, data.size(), false));
    std::copy(data.begin(), data.end(), it->second.begin() + long(at));
    const uint64_t first = driver.eventCount();
    const uint64_t written = ioCommitFileTransaction(file, 0);
    run.singleFileCommits.emplace_back(first, driver.eventCount());
    IOCloseFile(file);
    ASSERT_GT(written, 0u);
    std::lock_guard<std::mutex> guard(run.mutex);
    run.versions[written] = committed;
  }
  stop = true;
  if (syncer.joinable()) syncer.join();
  if (reader.joinable()) reader.join();
  run.crashed = driver.crashed();
  run.events = driver.eventCount();
  IOReleaseSystem(system);
  medium.dispose(crash);
}

// Reopens, checks the files against the version found, then deletes them
// all and checks that the blocks come back.
void check(const std::string& path, const Outcome& run) {
  char* m = nullptr;
  IOSystem* system = ioOpenSystem(path.c_str(), 2, nullptr, IOPlainDriverCreate, -1, &m);
  ASSERT_NE(system, nullptr) << iotest::takeMessage(m);
  const uint64_t version = IOCommitVersion(system);
  // Syncs write versions of their own: the state is that of the last
  // acknowledged commit at or before the version found.
  auto found = run.versions.upper_bound(version);
  ASSERT_NE(found, run.versions.begin());
  const Model& model = std::prev(found)->second;
  const uint32_t count = IOFileCount(system);
  IOTransaction* t = IONewTransaction(system);
  for (int32_t number = 0; number < int32_t(count); ++number) {
    IOFile* file = IOOpenFile(system, number);
    auto expected = model.find(number);
    if (expected == model.end()) {
      EXPECT_EQ(file, nullptr) << "file " << number << " at version " << version;
      if (file) IOCloseFile(file);
      continue;
    }
    ASSERT_NE(file, nullptr) << "file " << number << " at version " << version;
    Bytes bytes(IOFileSize(file));
    ASSERT_TRUE(IORead(file, 0, bytes.data(), bytes.size()));
    EXPECT_TRUE(bytes == expected->second) << "file " << number << " at version " << version;
    ASSERT_EQ(IOConnect(t, file), 1);
    ASSERT_TRUE(IOUnlinkFile(file));
    IOCloseFile(file);
  }
  EXPECT_EQ(model.size() == 0 || model.rbegin()->first < int32_t(count), true);
  IOCommitTransaction(t, 1);
  for (int i = 0; i < 8; ++i) {
    IOSyncSystem(system);
    IOWaitFlusherIdle(system);
  }
  EXPECT_LT(IOPartitionAllocated(system, 0), 48u) << "every block comes back at version " << version;
  IOReleaseSystem(system);
}

// Dry runs, then a power cut at points spread over the run, alone and with
// a concurrent sync and snapshot reader.
// singleFile: single-file transactions between the rounds, and the crash
// points inside their commits (as the dry run placed them).
void powerCuts(const Medium& medium, uint64_t points, bool singleFile = false) {
  uint64_t aloneEvents = 0;
  std::vector<uint64_t> inCommits;
  for (bool concurrentSync : {false, true}) {
    SCOPED_TRACE(concurrentSync ? "with a concurrent sync and snapshot reader" : "alone");
    uint64_t events;
    {
      qvtest::TempDir dir;
      Outcome dry;
      const std::string path = medium.place(dir);
      workload(medium, path, 7, UINT64_MAX, concurrentSync, dry, singleFile);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      events = dry.events;
      if (singleFile && !concurrentSync) {
        for (auto [first, end] : dry.singleFileCommits)
          for (uint64_t at = first; at < end; ++at) inCommits.push_back(at);
        ASSERT_GT(inCommits.size(), points);
      }
      check(path, dry);
    }
    ASSERT_GT(events, 50u);
    // A concurrent sync adds events, how many changes from run to run (and
    // with the load of the machine): its crash points are chosen in the
    // first half of the run alone, which every run covers.
    if (concurrentSync) events = aloneEvents;
    else aloneEvents = events;
    uint64_t crashes = 0;
    for (uint64_t k = 0; k < points; ++k) {
      const uint64_t at = singleFile ? inCommits[k * inCommits.size() / points / (concurrentSync ? 2 : 1)]
                                     : k * events / points / (concurrentSync ? 2 : 1) + k % 3;
      SCOPED_TRACE("crash at event " + std::to_string(at));
      qvtest::TempDir dir;
      Outcome run;
      const std::string path = medium.place(dir);
      // The power cut also loses the folder entries never synced.
      std::optional<iotest::FolderCut> folder;
      if (path.rfind(dir.path(), 0) == 0) folder.emplace(dir.path());
      workload(medium, path, 7, at, concurrentSync, run, singleFile);
      if (::testing::Test::HasFatalFailure()) return;
      crashes += run.crashed;
      if (folder) {
        EXPECT_EQ(folder->powerCut(), std::vector<std::string>{});
      }
      check(path, run);
      if (::testing::Test::HasFatalFailure()) return;
    }
    // A concurrent sync moves the events of a run a little.
    EXPECT_GE(crashes, points / 2) << "the crash points lie inside the run";
  }
}

// Committers that run at once, each changing a file of its own, so that
// commits arriving while a sync is under way share the next one. Every
// acknowledged version's state is recorded as the per-file contents of the
// last commit at or below it.
void concurrentWorkload(const std::string& path, uint64_t crashAt, Outcome& run) {
  constexpr int kThreads = 4, kRounds = 10;
  constexpr size_t kChange = 8192;
  char* m = nullptr;
  iotest::IOTestDriver* crash = nullptr;
  const Medium medium = onTestDriver();
  IOSystem* system = medium.create(path, crash, &m);
  ASSERT_NE(system, nullptr) << iotest::takeMessage(m);
  ASSERT_NE(crash, nullptr);
  if (crashAt != UINT64_MAX) crash->crashAt(crashAt, iotest::CrashPlan::powerLoss(crashAt * 17 + 3));
  run.versions[IOCommitVersion(system)] = {};

  std::mt19937_64 random(11);
  Model initial;
  std::vector<int32_t> numbers;
  IOTransaction* t = IONewTransaction(system);
  for (int i = 0; i < kThreads; ++i) {
    IOFile* file = IOCreateFile(t, 1, 0);
    ASSERT_NE(file, nullptr);
    const Bytes bytes = randomBytes(random, 2 * kChange);
    ASSERT_TRUE(IOWrite(file, 0, bytes.data(), bytes.size()));
    numbers.push_back(IOFileNumber(file));
    initial[IOFileNumber(file)] = bytes;
    IOCloseFile(file);
  }
  const uint64_t created = IOCommitTransaction(t, 1);
  ASSERT_NE(created, 0u);
  run.versions[created] = initial;

  // Per thread: version -> its file's bytes.
  std::vector<std::map<uint64_t, Bytes>> acknowledged(kThreads);
  std::vector<std::thread> committers;
  for (int i = 0; i < kThreads; ++i) {
    committers.emplace_back([&, i] {
      std::mt19937_64 own(100 + uint64_t(i));
      Bytes bytes = initial.at(numbers[size_t(i)]);
      for (int round = 0; round < kRounds; ++round) {
        IOTransaction* transaction = IONewTransaction(system);
        IOFile* file = IOOpenFile(system, numbers[size_t(i)]);
        EXPECT_NE(file, nullptr);
        if (!file) return;
        EXPECT_EQ(IOConnect(transaction, file), 1);
        const uint64_t at = own() % (bytes.size() + 1);
        const Bytes change = randomBytes(own, kChange);
        EXPECT_TRUE(IOWrite(file, at, change.data(), change.size()));
        if (at + change.size() > bytes.size()) bytes.resize(at + change.size());
        std::copy(change.begin(), change.end(), bytes.begin() + long(at));
        const uint64_t version = IOCommitTransaction(transaction, 1);
        IOCloseFile(file);
        EXPECT_NE(version, 0u);
        acknowledged[size_t(i)][version] = bytes;
      }
    });
  }
  for (std::thread& committer : committers) committer.join();
  run.crashed = crash->crashed();
  run.events = crash->eventCount();
  IOReleaseSystem(system);
  medium.dispose(crash);

  std::set<uint64_t> versions;
  for (const auto& own : acknowledged)
    for (const auto& entry : own) versions.insert(entry.first);
  for (uint64_t version : versions) {
    Model model = initial;
    for (int i = 0; i < kThreads; ++i) {
      auto found = acknowledged[size_t(i)].upper_bound(version);
      if (found != acknowledged[size_t(i)].begin()) model[numbers[size_t(i)]] = std::prev(found)->second;
    }
    run.versions[version] = model;
  }
}

TEST(StorageCrash, PowerCutsAmongConcurrentCommittersOpenAtAnAcknowledgedCommit) {
  uint64_t events;
  {
    qvtest::TempDir dir;
    Outcome dry;
    concurrentWorkload(dir.file("Sales"), UINT64_MAX, dry);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    check(dir.file("Sales"), dry);
    events = dry.events;
  }
  ASSERT_GT(events, 50u);
  // The threads' interleaving moves the events of a run: the crash points
  // lie in the first half, which every run covers.
  constexpr uint64_t kPoints = 8;
  uint64_t crashes = 0;
  for (uint64_t k = 0; k < kPoints; ++k) {
    const uint64_t at = 10 + k * events / kPoints / 2;
    SCOPED_TRACE("crash at event " + std::to_string(at));
    qvtest::TempDir dir;
    Outcome run;
    concurrentWorkload(dir.file("Sales"), at, run);
    if (::testing::Test::HasFatalFailure()) return;
    crashes += run.crashed;
    check(dir.file("Sales"), run);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GE(crashes, kPoints / 2);
}

TEST(StorageCrash, EveryPowerCutOpensAtAnAcknowledgedCommit) { powerCuts(onTestDriver(), 20); }

TEST(StorageCrash, PowerCutsInSingleFileCommitsOpenAtAnAcknowledgedCommit) { powerCuts(onTestDriver(), 10, true); }

// The raw driver's I/O thread orders the device steps itself: each batch's
// blocks flushed before its description.
TEST(StorageCrash, OverTheRawDriverEveryPowerCutOpensAtAnAcknowledgedCommit) { powerCuts(onRawDriver(), 5); }

TEST(StorageCrash, OverTheRawDriverTheOpenMakesEveryPowerCutOpensAtAnAcknowledgedCommit) {
  powerCuts(onRawDriverThroughTheOpen(), 4);
}

TEST(StorageCrash, OverTheRawDriverOnALoopDevice) {
  iotest::LoopDevice loop(16 << 20);
  if (loop.path().empty()) GTEST_SKIP() << "no loop device: " << loop.reason();
  powerCuts(onRawLoopDevice(loop), 4);
}

}  // namespace
