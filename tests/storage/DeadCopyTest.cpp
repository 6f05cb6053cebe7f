// Copies that no description names: with sync-commit off, a commit's copy
// that a later commit frees before the next description is written is
// left out of the raw driver's writes. What reaches the device is
// recorded beneath the driver's I/O thread; a power cut at each of its
// steps must leave a version that was written whole; and commits on
// several threads that free each other's copies must leave every snapshot
// reader and the reopened file with whole contents.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DriverFixture.h"
#include "IOCommitSync.h"
#include "IOPlainDriver.h"
#include "IORawDriver.h"
#include "IOStorage.h"
#include "IOTestDriver.h"
#include "KSThread.h"
#include "QVTestSupport.h"

namespace {

// A commit the log holds: its hook logs it and the log's sync succeeds, so
// with sync-commit off its batch may leave the description unwritten.
int logged(void*, uint32_t, uint8_t*, uint32_t) { return 2; }
int logSynced(void*) { return 1; }
const IOCommitSyncHooks kLog = {logSynced, nullptr, nullptr, nullptr, nullptr};

uint64_t commitLogged(IOTransaction* transaction) {
  return IOPhasedCommitWithSync(transaction, 1, nullptr, logged, nullptr, &kLog);
}

// 512 bytes that start with a text naming the copy.
std::string copyBytes(const std::string& name) {
  std::string bytes(512, '.');
  std::snprintf(bytes.data(), 64, "<%s>", name.c_str());
  return bytes;
}

// Every write the raw driver's I/O thread makes, with its bytes.
struct DeviceWrites {
  std::mutex mutex;
  std::string written;

  static DeviceWrites& of(IODriver* driver) {
    return *static_cast<DeviceWrites*>(static_cast<IORawDriver*>(driver)->deviceContext);
  }
  static uint64_t write(IODriver* driver, IOBlockIndex index, const void* source, uint64_t length) {
    {
      DeviceWrites& log = of(driver);
      std::lock_guard<std::mutex> guard(log.mutex);
      log.written.append(static_cast<const char*>(source), length);
    }
    return IODWrite(driver, index, source, length);
  }
  static bool flush(IODriver* driver, IODTruncation* truncations) { return iodFlushDevices(driver, truncations); }
  static constexpr IORawDeviceOps kOps = {IODRead, write, flush};

  size_t count(const std::string& bytes) {
    std::lock_guard<std::mutex> guard(mutex);
    size_t found = 0;
    for (size_t at = written.find(bytes); at != std::string::npos; at = written.find(bytes, at + 1)) ++found;
    return found;
  }
};

DeviceWrites* recording = nullptr;
IODriver* recordedRaw(IOSystem* system, KSZone* zone, const char* path, IODescrBuffer* reader, char** error) {
  IODriver* driver = IORawDriverCreate(system, zone, path, reader, 2, error);
  if (driver) iordSetDeviceOps(driver, &DeviceWrites::kOps, recording);
  return driver;
}

std::string readAll(IOFile* file) {
  std::string bytes(IOFileSize(file), '\0');
  EXPECT_TRUE(IORead(file, 0, bytes.data(), bytes.size()));
  return bytes;
}

// Eight commits rewrite the first block of one file, each freeing the
// copy the one before made. A copy reaches the device exactly when a
// description names it: with sync-commit off only the copy of a commit
// whose batch wrote the description (one after 100 ms, and the last, which
// a sync describes), with it on every copy.
TEST(DeadCopies, ACopyReachesTheDeviceOnlyWhenADescriptionNamesIt) {
  for (bool syncCommitOff : {true, false}) {
    SCOPED_TRACE(syncCommitOff ? "sync-commit off" : "sync-commit on");
    qvtest::TempDir dir;
    const std::string path = dir.file("Sales");
    DeviceWrites writes;
    recording = &writes;
    char* m = nullptr;
    IOSystem* system = ioCreateSystemWithDriver(path.c_str(), IOServerUserMagic, nullptr, recordedRaw, &m);
    ASSERT_NE(system, nullptr) << iotest::takeMessage(m);
    IOSetSyncCommit(system, syncCommitOff ? 0 : 1);
    IOTransaction* t = IONewTransaction(system);
    IOFile* file = IOCreateFile(t, 1, 0);
    ASSERT_NE(file, nullptr);
    const std::string base = copyBytes("base") + copyBytes("tail");
    ASSERT_TRUE(IOWrite(file, 0, base.data(), base.size()));
    ASSERT_NE(IOCommitTransaction(t, 1), 0u);

    std::vector<bool> named;
    for (int k = 0; k < 8; ++k) {
      const uint64_t before = IOCommitVersion(system);
      IOTransaction* u = IONewTransaction(system);
      ASSERT_EQ(IOConnect(u, file), 1);
      const std::string bytes = copyBytes("copy " + std::to_string(k));
      ASSERT_TRUE(IOWrite(file, 0, bytes.data(), bytes.size()));
      ASSERT_NE(commitLogged(u), 0u);
      named.push_back(IOCommitVersion(system) != before);
    }
    IOSyncSystem(system);
    named.back() = true;
    // Drops are made by the committers, under the driver's mutex: none runs now.
    const uint64_t dropped = static_cast<IORawDriver*>(system->driver)->droppedBlocks;
    const int32_t number = IOFileNumber(file);
    IOCloseFile(file);
    IOReleaseSystem(system);  // the I/O thread ends with every batch written
    recording = nullptr;
    for (int k = 0; k < 8; ++k)
      EXPECT_EQ(writes.count(copyBytes("copy " + std::to_string(k))), named[k] ? 1u : 0u) << "copy " << k;
    if (syncCommitOff) EXPECT_GE(dropped, 6u) << "the data copies, and map blocks with them";
    else EXPECT_EQ(dropped, 0u);

    system = ioOpenSystem(path.c_str(), 2, nullptr, IOPlainDriverCreate, -1, &m);
    ASSERT_NE(system, nullptr) << iotest::takeMessage(m);
    file = IOOpenFile(system, number);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(readAll(file), copyBytes("copy 7") + copyBytes("tail"));
    IOCloseFile(file);
    IOReleaseSystem(system);
  }
}

IODriver* rawDriver(IOSystem* system, KSZone* zone, const char* path, IODescrBuffer* reader, char** error) {
  return IORawDriverCreate(system, zone, path, reader, 2, error);
}

// Where the descriptor file holds the block of file number's descriptor.
IOBlockIndex descriptorBlock(IOSystem* system, int32_t number) {
  KSMutexGuard guard(system->mutex);
  IOBlockIndex index = IONilIndex;
  EXPECT_TRUE(ioBlockIndexOf(system->descriptorFile, ioFileDescrPosition(uint32_t(number)) / IOBlockSize, true, &index));
  return index;
}

// Logged commits that change two files whose descriptors lie in different
// blocks, so that each pushes the other's block out of the descriptor
// file's buffer. After a description the first push of a block copies it
// (the description names the old place); the later pushes before the next
// description rewrite that copy in place. The reopened file holds the last
// commit's descriptors.
TEST(DeadCopies, ADescriptorBlockNoDescriptionNamesIsRewrittenInPlace) {
  qvtest::TempDir dir;
  const std::string path = dir.file("Sales");
  char* m = nullptr;
  IOSystem* system = ioCreateSystemWithDriver(path.c_str(), IOServerUserMagic, nullptr, rawDriver, &m);
  ASSERT_NE(system, nullptr) << iotest::takeMessage(m);
  IOSetSyncCommit(system, 0);
  IOTransaction* t = IONewTransaction(system);
  std::vector<IOFile*> files;
  for (int k = 0; k < 6; ++k) files.push_back(IOCreateFile(t, 1, 0));
  ASSERT_NE(IOCommitTransaction(t, 1), 0u);
  IOFile* first = files.front();
  IOFile* last = files.back();
  ASSERT_NE(ioFileDescrPosition(uint32_t(IOFileNumber(first))) / IOBlockSize,
            ioFileDescrPosition(uint32_t(IOFileNumber(last))) / IOBlockSize);

  uint64_t size = 0;
  // A description written meanwhile (one is due every 100 ms) starts the
  // round again.
  int done = 0;
  for (int round = 0; done < 2 && round < 20; ++round) {
    IOSyncSystem(system);
    const IOBlockIndex named = descriptorBlock(system, IOFileNumber(first));
    const uint64_t version = IOCommitVersion(system);
    std::vector<IOBlockIndex> places;
    for (int k = 0; k < 4; ++k) {
      IOTransaction* u = IONewTransaction(system);
      ASSERT_EQ(IOConnect(u, first), 1);
      ASSERT_EQ(IOConnect(u, last), 1);
      const std::string bytes = copyBytes("round " + std::to_string(round) + " commit " + std::to_string(k));
      ASSERT_TRUE(IOWrite(first, size, bytes.data(), bytes.size()));
      ASSERT_TRUE(IOWrite(last, size, bytes.data(), bytes.size()));
      size += bytes.size();
      ASSERT_NE(commitLogged(u), 0u);
      places.push_back(descriptorBlock(system, IOFileNumber(first)));
    }
    if (IOCommitVersion(system) != version) continue;
    ++done;
    EXPECT_NE(places.back(), named) << "a block a description names is never written over";
    EXPECT_EQ(places[2], places[1]);
    EXPECT_EQ(places[3], places[1]);
  }
  EXPECT_EQ(done, 2) << "rounds without a description between their commits";
  IOSyncSystem(system);
  const int32_t numbers[] = {IOFileNumber(first), IOFileNumber(last)};
  for (IOFile* file : files) IOCloseFile(file);
  IOReleaseSystem(system);

  system = ioOpenSystem(path.c_str(), 2, nullptr, IOPlainDriverCreate, -1, &m);
  ASSERT_NE(system, nullptr) << iotest::takeMessage(m);
  for (int32_t number : numbers) {
    IOFile* file = IOOpenFile(system, number);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(IOFileSize(file), size);
    IOCloseFile(file);
  }
  IOReleaseSystem(system);
}

// The raw driver's maker hands over the crash test driver beneath its thread.
iotest::IOTestDriver* underRaw = nullptr;
IODriver* rawOverCrashDriver(IOSystem* system, KSZone* zone, const char* path, IODescrBuffer* reader, char** error) {
  IODriver* driver = IORawDriverCreate(system, zone, path, reader, 2, error);
  if (driver) underRaw = iotest::IOTestDriverUnderRaw(driver);
  return driver;
}

std::string randomText(std::mt19937_64& random, size_t length) {
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>('a' + random() % 26);
  return bytes;
}

// Rounds of logged commits that rewrite parts of three files, most copies
// freed again within the round, each round ended by a sync. A power cut at
// any step of the driver's thread leaves a version some description wrote,
// every file of it byte for byte: no description names a copy that was
// left out.
TEST(DeadCopies, APowerCutLeavesAVersionAWrittenDescriptionHoldsWhole) {
  using Model = std::map<int32_t, std::string>;
  // The version found after a crash at event crashAt (UINT64_MAX: none) is
  // checked against the versions the run wrote; the events of the creation
  // and of the whole run out.
  auto run = [](uint64_t crashAt, uint64_t* created, uint64_t* events) {
    qvtest::TempDir dir;
    const std::string path = dir.file("Sales");
    char* m = nullptr;
    underRaw = nullptr;
    IOSystem* system = ioCreateSystemWithDriver(path.c_str(), IOServerUserMagic, nullptr, rawOverCrashDriver, &m);
    ASSERT_NE(system, nullptr) << iotest::takeMessage(m);
    iotest::IOTestDriver* crash = underRaw;
    ASSERT_NE(crash, nullptr);
    if (created) *created = crash->eventCount();
    if (crashAt != UINT64_MAX) crash->crashAt(crashAt, iotest::CrashPlan::powerLoss(crashAt * 7 + 1));
    IOSetSyncCommit(system, 0);
    std::mt19937_64 random(5);
    Model model;
    std::map<uint64_t, Model> versions{{IOCommitVersion(system), model}};
    IOTransaction* t = IONewTransaction(system);
    for (int f = 0; f < 3; ++f) {
      IOFile* file = IOCreateFile(t, 1, 0);
      ASSERT_NE(file, nullptr);
      std::string& bytes = model[IOFileNumber(file)];
      bytes = randomText(random, 3000 + f * 2000);
      ASSERT_TRUE(IOWrite(file, 0, bytes.data(), bytes.size()));
      IOCloseFile(file);
    }
    versions[IOCommitTransaction(t, 1)] = model;
    for (int round = 0; round < 5; ++round) {
      for (int c = 0; c < 5; ++c) {
        auto it = model.begin();
        std::advance(it, long(random() % model.size()));
        IOTransaction* u = IONewTransaction(system);
        IOFile* file = IOOpenFile(system, it->first);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(IOConnect(u, file), 1);
        const uint64_t at = random() % it->second.size();
        const std::string data = randomText(random, 1 + random() % 1500);
        ASSERT_TRUE(IOWrite(file, at, data.data(), data.size()));
        if (at + data.size() > it->second.size()) it->second.resize(at + data.size());
        it->second.replace(at, data.size(), data);
        IOCloseFile(file);
        const uint64_t before = IOCommitVersion(system);
        ASSERT_NE(commitLogged(u), 0u);
        // A batch that wrote its description (100 ms passed) made a version too.
        if (IOCommitVersion(system) != before) versions[IOCommitVersion(system)] = model;
      }
      IOSyncSystem(system);
      versions[IOCommitVersion(system)] = model;
    }
    IOReleaseSystem(system);
    // Counted once the I/O thread has written everything: before, the count
    // follows how far it got.
    if (events) *events = crash->eventCount();
    iotest::IOTestDriverFree(crash);

    system = ioOpenSystem(path.c_str(), 2, nullptr, IOPlainDriverCreate, -1, &m);
    ASSERT_NE(system, nullptr) << iotest::takeMessage(m);
    auto found = versions.find(IOCommitVersion(system));
    // The release writes the state once more, with nothing committed since.
    if (found == versions.end() && IOCommitVersion(system) > versions.rbegin()->first) found = std::prev(versions.end());
    ASSERT_NE(found, versions.end()) << "version " << IOCommitVersion(system);
    for (const auto& [number, bytes] : found->second) {
      IOFile* file = IOOpenFile(system, number);
      ASSERT_NE(file, nullptr) << "file " << number;
      EXPECT_TRUE(readAll(file) == bytes) << "file " << number << " in version " << found->first;
      IOCloseFile(file);
    }
    IOReleaseSystem(system);
  };
  uint64_t created = 0, events = 0;
  run(UINT64_MAX, &created, &events);
  ASSERT_GT(events, created + 10);
  for (uint64_t k = created; k <= events; ++k) {
    SCOPED_TRACE(k);
    run(k, nullptr, nullptr);
    if (HasFatalFailure()) return;
  }
}

// Writers on four threads rewrite whole files that they share, so each
// commit frees copies another thread's commit made, most of them before
// any description names them; snapshot readers begin meanwhile (each
// beginning writes a description). Every file a reader sees, and the file
// reopened, is one commit's whole content, in a cache small enough to
// turn over.
TEST(DeadCopies, CommitsFreeEachOthersCopiesWhileSnapshotReadersRead) {
  constexpr int kFiles = 3, kWriters = 4, kCommits = 40;
  constexpr size_t kBlocks = 4;
  // Every block of a file's content names the file and its commit count.
  auto content = [](int32_t number, uint64_t count) {
    std::string bytes;
    for (size_t b = 0; b < kBlocks; ++b) bytes += copyBytes("file " + std::to_string(number) + " commit " + std::to_string(count));
    return bytes;
  };
  auto countOf = [&](int32_t number, const std::string& bytes) -> int64_t {
    for (uint64_t count = 0; count <= kWriters * kCommits; ++count)
      if (bytes == content(number, count)) return int64_t(count);
    return -1;
  };
  qvtest::TempDir dir;
  const std::string path = dir.file("Sales");
  char* m = nullptr;
  IOSystem* system = ioCreateSystem(path.c_str(), IOServerUserMagic, nullptr, 1, &m);
  ASSERT_NE(system, nullptr) << iotest::takeMessage(m);
  IOSetSyncCommit(system, 0);
  std::vector<int32_t> numbers;
  IOTransaction* t = IONewTransaction(system);
  for (int f = 0; f < kFiles; ++f) {
    IOFile* file = IOCreateFile(t, 1, 0);
    ASSERT_NE(file, nullptr);
    numbers.push_back(IOFileNumber(file));
    const std::string bytes = content(numbers.back(), 0);
    ASSERT_TRUE(IOWrite(file, 0, bytes.data(), bytes.size()));
    IOCloseFile(file);
  }
  ASSERT_NE(IOCommitTransaction(t, 1), 0u);

  std::atomic<int> writersLeft{kWriters};
  std::atomic<int> torn{0}, failed{0};
  std::vector<std::atomic<uint64_t>> commits(kFiles);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937_64 random(w);
      for (int c = 0; c < kCommits; ++c) {
        const int f = int(random() % kFiles);
        IOTransaction* u = IONewTransaction(system);
        IOFile* file = IOOpenFile(system, numbers[f]);
        if (!file || IOConnect(u, file) != 1) {
          ++failed;
          if (file) IOCloseFile(file);
          IOCommitTransaction(u, 0);
          continue;
        }
        const int64_t count = countOf(numbers[f], readAll(file));
        if (count < 0) ++torn;
        const std::string bytes = content(numbers[f], uint64_t(count + 1));
        if (!IOWrite(file, 0, bytes.data(), bytes.size())) ++failed;
        IOCloseFile(file);
        if (commitLogged(u) == 0) ++failed;
        else ++commits[f];
      }
      --writersLeft;
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (writersLeft.load() > 0) {
        IOSnapshot* snapshot = IORetainSnapshot(system);
        for (int32_t number : numbers) {
          IOFile* file = IOOpenFileInSnapshot(snapshot, number);
          if (!file) {
            ++failed;
            continue;
          }
          if (countOf(number, readAll(file)) < 0) ++torn;
          IOCloseFile(file);
        }
        IOReleaseSnapshot(snapshot);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  IOSyncSystem(system);
  IOReleaseSystem(system);

  system = ioOpenSystem(path.c_str(), 2, nullptr, IOPlainDriverCreate, -1, &m);
  ASSERT_NE(system, nullptr) << iotest::takeMessage(m);
  for (int f = 0; f < kFiles; ++f) {
    IOFile* file = IOOpenFile(system, numbers[f]);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(countOf(numbers[f], readAll(file)), int64_t(commits[f].load())) << "file " << numbers[f];
    IOCloseFile(file);
  }
  IOReleaseSystem(system);
}

}  // namespace
