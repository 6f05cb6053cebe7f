// Storage administration on an open database file: cutting a device file
// back to its used end, moving and resizing partitions, the partition table
// and zones a restore makes, and moving the descriptor file into its zone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BackupStreams.h"
#include "BytePattern.h"
#include "IOBackup.h"
#include "IODefragment.h"
#include "IODescrBuffer.h"
#include "IODevice.h"
#include "IODiskZone.h"
#include "IODriver.h"
#include "IOFile.h"
#include "IOPartition.h"
#include "IOPlainDriver.h"
#include "IORawDriver.h"
#include "IORestore.h"
#include "IOStorage.h"
#include "KSThread.h"
#include "PartitionTestSystem.h"
#include "QVTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using iotest::pattern;
std::string take(char* message) { return iotest::takeText(message); }

uint64_t fileLength(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : UINT64_MAX;
}

// The block indexes of a file's data blocks.
std::vector<IOBlockIndex> fileBlocks(IOSystem* system, int32_t number) {
  IOFile* file = IOOpenFile(system, number);
  std::vector<IOBlockIndex> indexes;
  EXPECT_NE(file, nullptr);
  if (!file) return indexes;
  {
    KSMutexGuard guard(file->mutex);
    for (uint64_t b = 0; b < (file->size + 511) / 512; ++b) {
      IOBlockIndex index;
      EXPECT_TRUE(ioBlockIndexOf(file, b, false, &index));
      indexes.push_back(index);
    }
  }
  IOCloseFile(file);
  return indexes;
}

struct Placement {
  uint64_t base;
  uint64_t capacity;
  uint64_t freeCapacity;  // what the free-space record holds
  bool operator==(const Placement&) const = default;
};

// A database file with a second device "EXTRA" (file "Extra", 4000 blocks).
struct Database {
  qvtest::TempDir dir;
  std::string path = dir.file("Sales");
  IOSystem* system = nullptr;
  IODevice* extra = nullptr;

  IODriverMaker maker;

  explicit Database(IODriverMaker driverMaker = IOPlainDriverCreate) : maker(driverMaker) {
    open([&](char** m) { return ioCreateSystemWithDriver(path.c_str(), IOServerUserMagic, nullptr, maker, m); });
    char* m = nullptr;
    extra = IOAddDevice(system, "EXTRA", "Extra", 4000, true, &m);
    EXPECT_NE(extra, nullptr) << take(m);
  }
  ~Database() { close(); }

  void open(const std::function<IOSystem*(char**)>& make) {
    char* m = nullptr;
    system = make(&m);
    ASSERT_NE(system, nullptr) << take(m);
  }
  void close() {
    if (extra) IOReleaseDevice(extra);
    extra = nullptr;
    if (system) IOReleaseSystem(system);
    system = nullptr;
  }
  void reopen() {
    close();
    open([&](char** m) { return ioOpenSystem(path.c_str(), 2, nullptr, maker, -1, m); });
    extra = IODeviceNamed(system, "EXTRA");
    ASSERT_NE(extra, nullptr);
  }
  void partition(uint16_t number, uint64_t base, uint64_t capacity) {
    char* m = nullptr;
    const std::string name = "P" + std::to_string(number);
    ASSERT_EQ(IOCreatePartition(system, extra, number, name.c_str(), base, capacity, &m), number) << take(m);
  }
  void zone(const char* name, uint16_t number, std::initializer_list<uint16_t> partitions) {
    char* m = nullptr;
    IODiskZone* z = IOCreateDiskZone(system, name, number, &m);
    ASSERT_NE(z, nullptr) << take(m);
    for (uint16_t p : partitions) ASSERT_TRUE(IODiskZoneAddPartition(z, p, &m)) << take(m);
  }
  // A committed file of the bytes in the zone; its number.
  int32_t add(uint16_t zone, const Bytes& bytes) {
    IOTransaction* t = IONewTransaction(system);
    IOFile* file = IOCreateFile(t, 1, zone);
    EXPECT_NE(file, nullptr);
    if (!file) return -1;
    EXPECT_TRUE(IOWrite(file, 0, bytes.data(), bytes.size()));
    IOCommitTransaction(t, 1);
    const int32_t number = IOFileNumber(file);
    IOCloseFile(file);
    return number;
  }
  void remove(int32_t number) {
    IOTransaction* t = IONewTransaction(system);
    IOFile* file = IOOpenFile(system, number);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(IOConnect(t, file), 1);
    ASSERT_TRUE(IOUnlinkFile(file));
    IOCommitTransaction(t, 1);
    IOCloseFile(file);
  }
  Bytes read(int32_t number) {
    IOFile* file = IOOpenFile(system, number);
    if (!file) return {};
    Bytes bytes(IOFileSize(file));
    EXPECT_TRUE(IORead(file, 0, bytes.data(), bytes.size()));
    IOCloseFile(file);
    return bytes;
  }
  std::vector<IOBlockIndex> blocks(int32_t number) { return fileBlocks(system, number); }
  // Blocks freed by earlier versions are back in their partitions.
  void settle() {
    for (int i = 0; i < 6; ++i) {
      IOSyncSystem(system);
      IOWaitFlusherIdle(system);
    }
  }
  Placement placement(uint16_t number) {
    IODevicePartition* defined = iodGetPartition(system->driver, number);
    if (!defined) return {0, 0, 0};
    Placement p{iodPartitionBase(defined), iodPartitionCapacity(defined), 0};
    iodReleasePartition(defined);
    KSMutexGuard guard(system->mutex);
    p.freeCapacity = IOPCapacity(ioSystemPartition(system, number));
    return p;
  }
};

// --- Cutting a device file back ----------------------------------------------------------

IODriver* rawDriver(IOSystem* system, KSZone* zone, const char* path, IODescrBuffer* reader, char** error) {
  return IORawDriverCreate(system, zone, path, reader, 2, error);
}

void holdFlusher(IOSystem* system, int delta) {
  {
    KSMutexGuard guard(system->flusherMutex);
    system->freeingHolds += delta;
  }
  IOWaitFlusherIdle(system);
}

class Truncation : public ::testing::TestWithParam<IODriverMaker> {};
INSTANTIATE_TEST_SUITE_P(Drivers, Truncation, ::testing::Values(IOPlainDriverCreate, rawDriver));

TEST_P(Truncation, DeviceShrinksAtTheStateWriteAndReopensIntact) {
  Database db(GetParam());
  ASSERT_NO_FATAL_FAILURE(db.partition(5, 100, 3900));
  ASSERT_NO_FATAL_FAILURE(db.zone("FAST", 3, {5}));
  const Bytes kept = pattern(20000, 1);
  const int32_t keptFile = db.add(3, kept);
  const int32_t tail = db.add(3, pattern(1 << 20, 2));
  const std::string extraPath = db.dir.file("Extra");
  const uint64_t grown = fileLength(extraPath);
  EXPECT_GE(grown, (100u + 2048) * 512);
  db.remove(tail);
  db.settle();
  const uint64_t usedEnd = IOPartitionUsedEnd(db.system, 5);
  EXPECT_LT(usedEnd, 100u) << "only the kept file is left";
  EXPECT_EQ(fileLength(extraPath), grown) << "freeing alone does not cut";

  const uint64_t version = IOCommitVersion(db.system);
  char* m = nullptr;
  ASSERT_TRUE(IOTruncateDevice(db.extra, &m)) << take(m);
  EXPECT_GT(IOCommitVersion(db.system), version) << "the state was written";
  EXPECT_EQ(fileLength(extraPath), (100 + usedEnd) * 512);

  // The cut file grows again, and both files survive a reopen.
  const Bytes later = pattern(300000, 3);
  const int32_t laterFile = db.add(3, later);
  ASSERT_NO_FATAL_FAILURE(db.reopen());
  EXPECT_EQ(db.read(keptFile), kept);
  EXPECT_EQ(db.read(laterFile), later);
}

// The database file itself: partition 0 holds the system's own blocks,
// the lists and the tables, all below its used end, where the cut falls.
// (Where that end lies depends on where the last writes placed the tables.)
TEST_P(Truncation, DatabaseFileIsCutAtPartitionZerosUsedEnd) {
  Database db(GetParam());
  const Bytes kept = pattern(30000, 4);
  const int32_t keptFile = db.add(0, kept);
  const int32_t tail = db.add(0, pattern(4 << 20, 5));
  db.remove(tail);
  db.settle();
  // The flusher held, nothing takes blocks of partition 0 after the write
  // that cuts, so the used end read after it is the one it cut at.
  holdFlusher(db.system, 1);
  IODevice* first = IODeviceAtIndex(db.system, 0);
  ASSERT_NE(first, nullptr);
  char* m = nullptr;
  ASSERT_TRUE(IOTruncateDevice(first, &m)) << take(m);
  IOReleaseDevice(first);
  EXPECT_EQ(fileLength(db.path), IOPartitionUsedEnd(db.system, 0) * 512);
  holdFlusher(db.system, -1);
  ASSERT_NO_FATAL_FAILURE(db.reopen());
  EXPECT_EQ(db.read(keptFile), kept);
  const Bytes later = pattern(200000, 6);
  const int32_t laterFile = db.add(0, later);
  ASSERT_NO_FATAL_FAILURE(db.reopen());
  EXPECT_EQ(db.read(keptFile), kept);
  EXPECT_EQ(db.read(laterFile), later);
}

TEST(Administration, DeviceWithoutPartitionsIsCutToZeroAndOnlyPlainFilesAreCut) {
  Database db;
  char* m = nullptr;
  IODevice* empty = IOAddDevice(db.system, "SPARE", "Spare", 100, true, &m);
  ASSERT_NE(empty, nullptr) << take(m);
  const std::string sparePath = db.dir.file("Spare");
  {
    FILE* f = std::fopen(sparePath.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fputs("left over", f);
    std::fclose(f);
  }
  ASSERT_TRUE(IOTruncateDevice(empty, &m)) << take(m);
  EXPECT_EQ(fileLength(sparePath), 0u);

  // A path that names a folder now: refused, nothing queued or written.
  ASSERT_EQ(std::rename(sparePath.c_str(), db.dir.file("Moved").c_str()), 0);
  ASSERT_EQ(mkdir(sparePath.c_str(), 0700), 0);
  EXPECT_FALSE(IOTruncateDevice(empty, &m));
  EXPECT_EQ(take(m), "Device is not a truncatable file");
  EXPECT_TRUE(db.system->truncations.empty());
  m = nullptr;
  EXPECT_FALSE(IOTruncateDevice(nullptr, &m));
  EXPECT_EQ(m, nullptr);
  IOReleaseDevice(empty);
}

// A cut follows a description already durable: when the file cannot be
// cut the commit stands, the file keeps its length, and the process lives.
TEST(Administration, ACutThatFailsLeavesTheCommitInForce) {
  Database db;
  char* m = nullptr;
  IODevice* spare = IOAddDevice(db.system, "SPARE", "Spare", 100, true, &m);
  ASSERT_NE(spare, nullptr) << take(m);
  const std::string sparePath = db.dir.file("Spare");
  {
    FILE* f = std::fopen(sparePath.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fputs("left over", f);
    std::fclose(f);
  }
  // A descriptor open for reading only: syncs pass, the cut fails.
  const int readOnly = ::open(sparePath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  const int own = spare->file;
  spare->file = readOnly;
  const uint64_t version = IOCommitVersion(db.system);
  EXPECT_TRUE(IOTruncateDevice(spare, &m)) << take(m);
  EXPECT_GT(IOCommitVersion(db.system), version);
  spare->file = own;
  ::close(readOnly);
  EXPECT_EQ(fileLength(sparePath), 9u);
  const int32_t later = db.add(0, pattern(5000, 7));
  IOReleaseDevice(spare);
  ASSERT_NO_FATAL_FAILURE(db.reopen());
  EXPECT_EQ(db.read(later), pattern(5000, 7));
}

Bytes fileBytes(const std::string& path) {
  Bytes bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  uint8_t buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  return bytes;
}

// The raw driver cuts a queued device when its writer thread finishes the
// batch, after the state write has returned: the device may be removed and
// released meanwhile. The cut must still fall on that device's file, never
// on whatever file took its descriptor number since.
struct GatedCut {
  pthread_mutex_t* mutex = ksMutexCreate(nullptr);
  pthread_cond_t* changed = ksCondCreate(nullptr);
  bool open = false, waiting = false, done = false;
};
GatedCut* gatedCut = nullptr;

bool gatedFlush(IODriver* driver, IODTruncation* truncations) {
  if (truncations) {
    KSMutexGuard guard(gatedCut->mutex);
    gatedCut->waiting = true;
    pthread_cond_broadcast(gatedCut->changed);
    while (!gatedCut->open) pthread_cond_wait(gatedCut->changed, gatedCut->mutex);
  }
  const bool ok = iodFlushDevices(driver, truncations);
  if (truncations) {
    KSMutexGuard guard(gatedCut->mutex);
    gatedCut->done = true;
    pthread_cond_broadcast(gatedCut->changed);
  }
  return ok;
}

TEST(Administration, AQueuedCutKeepsItsDeviceFileUntilCarriedOut) {
  Database db(rawDriver);
  ASSERT_NE(db.system, nullptr);
  GatedCut gate;
  gatedCut = &gate;
  static const IORawDeviceOps ops = {IODRead, IODWrite, gatedFlush};
  iordSetDeviceOps(IOSystemDriver(db.system), &ops, nullptr);
  IOSetSyncCommit(db.system, 0);
  char* m = nullptr;
  IODevice* spare = IOAddDevice(db.system, "SPARE", "Spare", 100, true, &m);
  ASSERT_NE(spare, nullptr) << take(m);
  ASSERT_TRUE(IOTruncateDevice(spare, &m)) << take(m);
  {
    KSMutexGuard guard(gate.mutex);
    while (!gate.waiting) pthread_cond_wait(gate.changed, gate.mutex);
  }
  ASSERT_TRUE(IORemoveDevice(spare, &m)) << take(m);
  IOReleaseDevice(spare);
  // A file opened now may get the descriptor number the device had.
  const std::string victimPath = db.dir.file("Victim");
  const Bytes victim = pattern(5000, 7);
  FILE* f = std::fopen(victimPath.c_str(), "w+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(victim.data(), 1, victim.size(), f), victim.size());
  ASSERT_EQ(std::fflush(f), 0);
  {
    KSMutexGuard guard(gate.mutex);
    gate.open = true;
    pthread_cond_broadcast(gate.changed);
    while (!gate.done) pthread_cond_wait(gate.changed, gate.mutex);
  }
  std::fclose(f);
  EXPECT_EQ(fileBytes(victimPath), victim);
  IOSetSyncCommit(db.system, 1);
  db.close();
  gatedCut = nullptr;
  ksCondDestroy(nullptr, gate.changed);
  ksMutexDestroy(nullptr, gate.mutex);
}


// Administration on a database opened for reading changes nothing on disk.
TEST(Administration, ADatabaseOpenForReadingIsNeverWritten) {
  Database db;
  ASSERT_NO_FATAL_FAILURE(db.partition(5, 0, 1000));
  db.close();
  const Bytes before = fileBytes(db.path), extraBefore = fileBytes(db.dir.file("Extra"));
  char* m = nullptr;
  IOSystem* system = IOOpenSystem(db.path.c_str(), 1, IOServerUserMagic, nullptr, 0, &m);
  ASSERT_NE(system, nullptr) << take(m);
  IODiskZone* zone = IOCreateDiskZone(system, "FAST", 3, &m);
  EXPECT_NE(zone, nullptr) << take(m);
  EXPECT_TRUE(ioPartitionSetCapacity(system, 5, 500, &m)) << take(m);
  IODevice* extra = IODeviceNamed(system, "EXTRA");
  ASSERT_NE(extra, nullptr);
  IOTruncateDevice(extra, &m);
  IOReleaseDevice(extra);
  IOReleaseSystem(system);
  EXPECT_EQ(fileBytes(db.path), before);
  EXPECT_EQ(fileBytes(db.dir.file("Extra")), extraBefore);
}

// --- Moving and resizing partitions -----------------------------------------------------------

enum class Op { Base, Capacity, Both };

bool apply(IOSystem* system, Op op, uint16_t number, uint64_t base, uint64_t capacity, char** m) {
  switch (op) {
    case Op::Base:
      return ioPartitionSetBaseAddress(system, number, base, m);
    case Op::Capacity:
      return ioPartitionSetCapacity(system, number, capacity, m);
    case Op::Both:
      return ioPartitionSetBaseAddressAndCapacity(system, number, base, capacity, m);
  }
  return false;
}

// P5 [0, 1000) empty; P6 [2000, 3000) holds a file in zone FAST.
struct Partitioned : Database {
  int32_t file = -1;
  Bytes data = pattern(100 * 512, 7);
  Partitioned() {
    partition(5, 0, 1000);
    partition(6, 2000, 1000);
    zone("FAST", 3, {6});
    file = add(3, data);
  }
};

TEST(Administration, PartitionChangesThatAreRefusedChangeNothing) {
  Partitioned db;
  const struct {
    Op op;
    uint16_t number;
    uint64_t base, capacity;
    std::string message;
  } cases[] = {
      {Op::Base, 99, 0, 0, "No such partition"},
      {Op::Capacity, 99, 0, 500, "No such partition"},
      {Op::Both, 99, 0, 500, "No such partition"},
      {Op::Base, 6, 2100, 0, "Partition is in use"},
      {Op::Both, 6, 2000, 500, "The partition is in use"},
      {Op::Capacity, 6, 0, 50, "The released area is in use"},
      // The driver's own checks, after those of the free space.
      {Op::Base, 5, 1500, 0, "The change of base address results in a zero partition size"},
      {Op::Base, 5, 995, 0, "Resulting partition size is less than minimum size of 10"},
      {Op::Capacity, 5, 0, 2500, "The resulting partition overlaps with P6"},
      {Op::Capacity, 6, 0, 5000, "Resulting partition size exceeds the size of the device"},
      {Op::Both, 5, 1500, 1000, "The resulting partition overlaps with P6"},
  };
  const Placement five = db.placement(5), six = db.placement(6);
  for (const auto& c : cases) {
    char* m = nullptr;
    EXPECT_FALSE(apply(db.system, c.op, c.number, c.base, c.capacity, &m)) << c.message;
    EXPECT_EQ(take(m), c.message);
    EXPECT_EQ(db.placement(5), five) << c.message;
    EXPECT_EQ(db.placement(6), six) << c.message;
  }
  ASSERT_NO_FATAL_FAILURE(db.reopen());
  EXPECT_EQ(db.placement(5), five);
  EXPECT_EQ(db.placement(6), six);
  EXPECT_EQ(db.read(db.file), db.data);
}

TEST(Administration, PartitionChangesAreWrittenAndBoundAllocation) {
  Partitioned db;
  const struct {
    Op op;
    uint16_t number;
    uint64_t base, capacity;
    Placement expected;
  } steps[] = {
      {Op::Base, 5, 100, 0, {100, 900, 900}},           // the end stays
      {Op::Capacity, 5, 0, 1900, {100, 1900, 1900}},    // grows up to P6
      {Op::Capacity, 6, 0, 1500, {2000, 1500, 1500}},   // grows with data in it
      {Op::Capacity, 6, 0, 200, {2000, 200, 200}},      // shrinks above its data
      {Op::Both, 5, 3600, 400, {3600, 400, 400}},       // moves past P6
  };
  for (const auto& s : steps) {
    const uint64_t version = IOCommitVersion(db.system);
    char* m = nullptr;
    ASSERT_TRUE(apply(db.system, s.op, s.number, s.base, s.capacity, &m)) << take(m);
    EXPECT_GT(IOCommitVersion(db.system), version) << "the description was written";
    EXPECT_EQ(db.placement(s.number), s.expected);
  }
  ASSERT_NO_FATAL_FAILURE(db.reopen());
  EXPECT_EQ(db.placement(5), (Placement{3600, 400, 400}));
  EXPECT_EQ(db.placement(6), (Placement{2000, 200, 200}));
  EXPECT_EQ(db.read(db.file), db.data);

  // Blocks come from the new area: its 400 blocks hold a file of 300, not
  // one of 450 besides; the data lands at the new base in the device file.
  ASSERT_NO_FATAL_FAILURE(db.zone("MOVED", 4, {5}));
  const Bytes fits = pattern(300 * 512, 8);
  const int32_t fitting = db.add(4, fits);
  for (IOBlockIndex index : db.blocks(fitting)) {
    EXPECT_EQ(indexPartition(index), 5);
    EXPECT_LT(indexBlock(index), 400u);
  }
  EXPECT_GE(fileLength(db.dir.file("Extra")), 3600u * 512 + 300 * 512);
  IOTransaction* t = IONewTransaction(db.system);
  IOFile* big = IOCreateFile(t, 1, 4);
  ASSERT_NE(big, nullptr);
  const Bytes tooMuch = pattern(450 * 512, 9);
  EXPECT_FALSE(IOWrite(big, 0, tooMuch.data(), tooMuch.size()));
  EXPECT_TRUE(IOTransactionDiskFull(t));
  IOCommitTransaction(t, 1);
  IOCloseFile(big);
  ASSERT_NO_FATAL_FAILURE(db.reopen());
  EXPECT_EQ(db.read(fitting), fits);
}

TEST(Administration, APartitionTheDriverLostIsFatal) {
  const struct {
    Op op;
    const char* text;
  } cases[] = {
      {Op::Base, "Bug check: ioPartitionSetBaseAddress: Cannot find driver partition"},
      {Op::Capacity, "Bug check: ioPartitionSetBaseAddress: Cannot find driver partition"},
      {Op::Both, "Bug check: ioPartitionSetBaseAddressAndCapacity: Cannot find driver partition"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(partitiontest::bugCheckText([&] {
                Database db;
                db.partition(5, 0, 1000);
                iodPartitionRemove(iodGetPartition(db.system->driver, 5));
                apply(db.system, c.op, 5, 10, 500, nullptr);
              }),
              c.text);
  }
}

// --- Zones and partitions a restore makes ---------------------------------------------------------

Bytes backup(IOSystem* system) {
  iotest::Sink sink;
  IOBackupStream* b = IOBackupBegin(system, &sink, iotest::sinkWrite, 0, nullptr, nullptr, nullptr, 1, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(IOBackupRun(b, nullptr), 1);
  EXPECT_EQ(IOBackupEnd(b), 1);
  return sink.bytes;
}

using iotest::Source;
using iotest::sourceRead;

std::vector<uint16_t> zonePartitions(IOSystem* system, const char* name, uint16_t* number) {
  std::vector<uint16_t> partitions;
  IODiskZone* zone = IODiskZoneNamed(system, name);
  if (!zone) return partitions;
  *number = zone->number;
  for (uint32_t k = 0; k < IODiskZonePartitionSlotCount(zone); ++k)
    if (IODiskZonePartitionNumber(zone, k) != 0xFFFF) partitions.push_back(IODiskZonePartitionNumber(zone, k));
  IOReleaseDiskZone(zone);
  return partitions;
}

// The source: P5 and P6 on EXTRA, zone FAST (3) on both, one file in it.
struct Source2 : Database {
  Bytes data = pattern(150 * 512, 11);
  int32_t file = -1;
  Source2() {
    partition(5, 0, 2000);
    partition(6, 2000, 2000);
    zone("FAST", 3, {6, 5});
    file = add(3, data);
  }
};

TEST(Administration, RestoreIntoANewDatabaseRebuildsPartitionsAndZones) {
  Source2 source;
  const Bytes stream = backup(source.system);
  qvtest::TempDir target;
  Source input{&stream};
  int ok = 0;
  char* m = nullptr;
  IOSystem* restored = IORestoreSystem(target.file("Copy").c_str(), &input, sourceRead, 0, nullptr, 1, &ok, 0, &m);
  ASSERT_EQ(ok, 1) << take(m);
  ASSERT_NE(restored, nullptr);
  uint16_t number = 0;
  EXPECT_EQ(zonePartitions(restored, "FAST", &number), (std::vector<uint16_t>{6, 5}));
  EXPECT_EQ(number, 3);
  EXPECT_EQ(zonePartitions(restored, "SYSTEM", &number), (std::vector<uint16_t>{0}));
  EXPECT_EQ(number, 0);
  // Fresh records: all of each partition free but what the file took.
  const uint64_t taken = IOPartitionAllocated(restored, 5) + IOPartitionAllocated(restored, 6);
  EXPECT_GE(taken, 150u);
  EXPECT_EQ(taken, IOPartitionAllocated(source.system, 5) + IOPartitionAllocated(source.system, 6));
  {
    KSMutexGuard guard(restored->mutex);
    EXPECT_EQ(IOPCapacity(ioSystemPartition(restored, 5)), 2000u);
    EXPECT_EQ(IOPCapacity(ioSystemPartition(restored, 6)), 2000u);
    EXPECT_EQ(restored->partitionTable.size(), 512u);
  }
  IOFile* file = IOOpenFile(restored, source.file);
  ASSERT_NE(file, nullptr);
  Bytes bytes(IOFileSize(file));
  EXPECT_TRUE(IORead(file, 0, bytes.data(), bytes.size()));
  EXPECT_EQ(bytes, source.data);
  IOCloseFile(file);
  IOReleaseSystem(restored);
}

int restoreInto(IOSystem* system, const Bytes& stream, std::string* message) {
  Source input{&stream};
  char* m = nullptr;
  const int ok = IORestoreIntoSystem(system, nullptr, &input, sourceRead, &m);
  *message = take(m);
  return ok;
}

TEST(Administration, RestoreIntoAnOpenDatabaseTakesOrChecksTheZones) {
  Source2 source;
  const Bytes stream = backup(source.system);

  // One zone on one partition: the backup's zones are made on partition 0.
  {
    qvtest::TempDir dir;
    char* m = nullptr;
    IOSystem* target = ioCreateSystem(dir.file("Target").c_str(), IOServerUserMagic, nullptr, 0, &m);
    ASSERT_NE(target, nullptr) << take(m);
    std::string message;
    ASSERT_EQ(restoreInto(target, stream, &message), 1) << message;
    uint16_t number = 0;
    EXPECT_EQ(zonePartitions(target, "FAST", &number), (std::vector<uint16_t>{0}));
    EXPECT_EQ(number, 3);
    for (IOBlockIndex index : fileBlocks(target, source.file))
      EXPECT_EQ(indexPartition(index), 0);
    IOReleaseSystem(target);
  }

  // More zones: every zone of the backup must be there under its number.
  const struct {
    const char* name;
    uint16_t number;
    int ok;
  } cases[] = {{"FAST", 3, 1}, {"FAST", 7, 0}, {"OTHER", 3, 0}};
  for (const auto& c : cases) {
    Database target;
    ASSERT_NO_FATAL_FAILURE(target.zone(c.name, c.number, {0}));
    std::string message;
    EXPECT_EQ(restoreInto(target.system, stream, &message), c.ok) << c.name << c.number;
    EXPECT_EQ(message, c.ok ? "" : "Disk zone does not exist: FAST") << c.name << c.number;
    if (c.ok) {
      EXPECT_EQ(target.read(source.file), source.data);
    }
  }
}

// Zone records as the descriptor area stores them.
IODescrBuffer records(const std::vector<std::pair<uint16_t, std::string>>& zones, bool ended = true) {
  IODescrBuffer writer;
  iodBufferInit(&writer, nullptr);
  for (const auto& [number, name] : zones) {
    iodPutU16(&writer, number);
    iodPutString(&writer, name.c_str());
    iodPutU16(&writer, 9);  // a partition the check passes over
    iodPutU16(&writer, 0xFFFF);
  }
  if (ended) iodPutU16(&writer, 0xFFFF);
  IODescrBuffer reader;
  iodBufferInit(&reader, nullptr);
  const uint32_t length = ended ? iodBufferStoredLength(&writer) : writer.length;
  iodBufferReserve(&reader, length);
  std::memcpy(reader.bytes, writer.bytes, length);
  iodBufferFree(&writer);
  return reader;
}

TEST(Administration, ZoneRecordChecks) {
  using Check = bool (*)(IOSystem*, IODescrBuffer*, char**);
  const struct {
    Check check;
    std::vector<std::pair<uint16_t, std::string>> zones;
    bool ended;
    bool ok;
    std::string message;
  } cases[] = {
      {ioCheckDZDescription, {{0, "SYSTEM"}, {4, "LOGS"}, {9, "ARCHIVE"}}, true, true, ""},
      {ioCheckDZDescription, {{4, "SYSTEM"}}, true, false, "Disk zone name is already in use"},
      {ioCheckDZDescription, {{4, "LOGS"}, {4, "MORE"}}, true, false, "Disk zone id is already in use"},
      {ioCheckDZDescription, {{4, "LOGS"}}, false, false, "The disk zone description is truncated"},
      {ioCheckDiskZonesExist, {{0, "SYSTEM"}}, true, true, ""},
      {ioCheckDiskZonesExist, {{0, "SYSTEM"}, {4, "LOGS"}}, true, false, "Disk zone does not exist: LOGS"},
      {ioCheckDiskZonesExist, {{1, "SYSTEM"}}, true, false, "Disk zone does not exist: SYSTEM"},
  };
  for (const auto& c : cases) {
    Database db;
    IODescrBuffer reader = records(c.zones, c.ended);
    char* m = nullptr;
    {
      KSMutexGuard guard(db.system->mutex);
      EXPECT_EQ(c.check(db.system, &reader, &m), c.ok) << c.message;
    }
    EXPECT_EQ(take(m), c.message);
    iodBufferFree(&reader);
    if (c.ok && c.check == ioCheckDZDescription) {
      uint16_t number = 0;
      EXPECT_EQ(zonePartitions(db.system, "LOGS", &number), (std::vector<uint16_t>{0}));
      EXPECT_EQ(number, 4);
      EXPECT_EQ(zonePartitions(db.system, "ARCHIVE", &number), (std::vector<uint16_t>{0}));
      EXPECT_EQ(IODiskZoneCount(db.system), 3u);
    }
  }
  // Another count of zones or partitions than one each is fatal.
  EXPECT_EQ(partitiontest::bugCheckText([] {
              Database db;
              db.zone("LOGS", 4, {0});
              IODescrBuffer reader = records({{5, "MORE"}});
              KSMutexGuard guard(db.system->mutex);
              ioCheckDZDescription(db.system, &reader, nullptr);
            }),
            "Bug check: ioCheckDZDescription: Unexpected diskZone count");
}

// --- The descriptor file's zone ---------------------------------------------------------------

// SYSTEM takes partition 5 first while files are made, so the descriptor
// file grows into it; once SYSTEM is partition 0 alone again the check
// moves those descriptor blocks back, and the files stay whole.
TEST(Administration, DescriptorBlocksOutsideTheirZoneMoveBack) {
  Database db;
  ASSERT_NO_FATAL_FAILURE(db.partition(5, 0, 4000));
  IODiskZone* system = IODiskZoneAtIndex(db.system, 0);
  ASSERT_NE(system, nullptr);
  char* m = nullptr;
  ASSERT_TRUE(IODiskZoneAddPartition(system, 5, &m)) << take(m);
  ASSERT_TRUE(IODiskZoneMovePartition(system, 5, 0, &m)) << take(m);
  std::vector<std::pair<int32_t, Bytes>> files;
  for (uint32_t i = 0; i < 40; ++i) {
    files.emplace_back(0, pattern(700 + i, i));
    files.back().first = db.add(0, files.back().second);
  }
  ASSERT_TRUE(IODiskZoneRemovePartition(system, 5, &m)) << take(m);
  IOReleaseDiskZone(system);

  const auto outside = [&] {
    uint64_t count = 0;
    KSMutexGuard guard(db.system->mutex);
    IOFile* d = db.system->descriptorFile;
    for (uint64_t b = 0; b < d->mappedBlocks; ++b) {
      IOBlockIndex index;
      EXPECT_TRUE(ioBlockIndexOf(d, b, true, &index));
      count += !isNilIndex(index) && indexPartition(index) != 0;
    }
    return count;
  };
  const uint64_t before = outside();
  ASSERT_GT(before, 0u) << "the descriptor file grew into partition 5";

  // The zone check of all files ends with the descriptor file.
  IOZoneCheckRecord record{db.system, 0, UINT32_MAX, 64, 1, nullptr, 0, 0};
  IOCheckDiskZone(&record, &m);
  EXPECT_EQ(take(m), "");
  EXPECT_EQ(outside(), 0u);
  EXPECT_GE(record.blocksMoved, before);
  EXPECT_EQ(record.filesChecked, files.size() + 1);
  {
    KSMutexGuard state(db.system->stateMutex);
    KSMutexGuard guard(db.system->mutex);
    EXPECT_EQ(ioCheckDiskZoneDirectory(db.system), 0u) << "nothing left to move";
  }
  db.settle();
  EXPECT_EQ(IOPartitionAllocated(db.system, 5), 0u) << "the old blocks went back";
  ASSERT_NO_FATAL_FAILURE(db.reopen());
  for (const auto& [number, bytes] : files) EXPECT_EQ(db.read(number), bytes) << number;
}


// --- The partition table at a power cut ------------------------------------------------------

void collectPages(const IOPBTPage* page, std::vector<uint64_t>& blocks) {
  if (!page) return;
  if (!isNilIndex(page->blockIndex)) blocks.push_back(indexBlock(page->blockIndex));
  for (const IOPBTPage* child : page->children) collectPages(child, blocks);
}

// The blocks of partition 0 that hold the other partitions' tree pages, as
// loaded from the description in force.
std::vector<uint64_t> otherTreePages(IOSystem* system) {
  std::vector<uint64_t> blocks;
  KSMutexGuard guard(system->mutex);
  for (IOPartition* partition : system->partitions) {
    if (!partition || IOPPartitionNumber(partition) == 0) continue;
    for (IOPartitionBTree* tree : {partition->sizeTree, partition->positionTree}) {
      IOPBTForEach(tree, [](IOPartitionBTree*, const void*, void*) {}, nullptr);  // loads every page
      collectPages(tree->rootPage, blocks);
    }
  }
  return blocks;
}

// Partition 0 holds the tree pages of every partition, so its record is
// copied out last: a power cut right after any commit that changed a
// second partition reopens with none of that partition's pages free.
TEST(Administration, APowerCutAfterACommitLeavesNoTreePageFree) {
  Database db;
  db.partition(1, 0, 4000);
  db.zone("ARCHIVE", 1, {1});
  std::vector<int32_t> files;
  for (int round = 0; round < 5; ++round) {
    files.push_back(db.add(1, pattern(3000 + round * 1500, round)));
    if (round % 2) db.remove(files[size_t(round) - 1]);
    // The state right after the commit, as a power cut leaves it.
    qvtest::TempDir cut;
    for (const char* name : {"Sales", "Extra"}) {
      const Bytes bytes = fileBytes(db.dir.file(name));
      FILE* out = std::fopen(cut.file(name).c_str(), "wb");
      ASSERT_NE(out, nullptr);
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
      std::fclose(out);
    }
    char* m = nullptr;
    IOSystem* system = ioOpenSystem(cut.file("Sales").c_str(), 1, nullptr, IOPlainDriverCreate, -1, &m);
    ASSERT_NE(system, nullptr) << take(m);
    const std::vector<uint64_t> pages = otherTreePages(system);
    EXPECT_FALSE(pages.empty());
    {
      KSMutexGuard guard(system->mutex);
      IOPartition* zero = ioSystemPartition(system, 0);
      IOPBTCursor* cursor = IOPBTCreateCursor(zero->positionTree);
      for (const uint8_t* value = IOPBTFirst(cursor); value; value = IOPBTNext(cursor)) {
        const IOPArea area = IOPLoadArea(value);
        for (uint64_t block : pages)
          EXPECT_FALSE(block >= area.first && block < area.first + area.count)
              << "round " << round << ": tree page " << block << " lies in a free area of partition 0";
      }
      IOPBTReleaseCursor(cursor);
    }
    IOReleaseSystem(system);
  }
}

}  // namespace
