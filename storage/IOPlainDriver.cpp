#include "IOPlainDriver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "KSDiagnostics.h"
#include "KSThread.h"
#include "KSZone.h"

namespace {

IOPlainDriver* plain(IODriver* driver) { return static_cast<IOPlainDriver*>(driver); }

uint64_t plainMemorySize(IODriver*) { return sizeof(IOPlainDriver); }

// Test runs only: QV_TEST_NO_DATA_SYNC=1 (the test binaries' main sets it)
// leaves the fdatasyncs of a commit out. The order of writes stays as below,
// so a crash that a test makes in its own driver, or a killed process whose
// writes the kernel keeps, sees the same states; only a real power cut
// would tell, and no test makes one. Read once: it never changes while a
// process runs.
bool syncData() {
  static const bool skip = [] {
    const char* value = std::getenv("QV_TEST_NO_DATA_SYNC");
    return value && value[0] == '1' && value[1] == 0;
  }();
  return !skip;
}

void checkTransfer(IODriver* driver, uint64_t length, IOBlockIndex index, bool writing) {
  if (length & (IOBlockSize - 1)) ksBugCheck("Illegal size");
  if (!driver) {
    errno = EINVAL;
    if (writing) std::perror("Write");
    ksBugCheck(writing ? "Write block %d %d" : "Read block %d %d", static_cast<int>(indexHighWord(index)),
               static_cast<int>(indexLowWord(index)));
  }
}

}  // namespace

IODriver* IOPlainDriverCreate(IOSystem* system, KSZone* zone, const char* databasePath, IODescrBuffer* reader,
                              char** error) {
  auto* driver = static_cast<IOPlainDriver*>(ksZoneCalloc(zone, 1, sizeof(IOPlainDriver)));
  if (!IODriverInit(system, zone, databasePath, driver, reader, error)) {
    ksZoneFree(zone, driver);
    return nullptr;
  }
  driver->driverMutex = ksMutexCreate(zone);
  driver->read = iofdRead;
  driver->hint = iofdHint;
  driver->write = iofdWrite;
  driver->writeRun = iofdWriteRun;
  driver->sync = iofdSync;
  driver->size = iofdSize;
  driver->close = iofdClose;
  driver->memorySize = plainMemorySize;
  driver->statistics = iofdStatistics;
  driver->setSyncCommit = iofdSetSyncCommit;
  driver->syncCommit = iofdSyncCommit;
  return driver;
}

// A write the device refuses answers 0 with errno for the caller to carry
// to the commit (a full file system must not end the process). A read names blocks
// a stored file gave, which a damaged database may place past a device
// file's end: it fails (0) for the caller to mark the damage.
int iofdRead(IODriver* driver, void* destination, uint64_t length, IOBlockIndex index) {
  checkTransfer(driver, length, index, false);
  return iodReadNamed(driver, index, destination, length) ? 1 : 0;
}

int iofdWrite(IODriver* driver, const void* source, uint64_t length, IOBlockIndex index) {
  checkTransfer(driver, length, index, true);
  KSMutexGuard guard(plain(driver)->driverMutex);
  return IODWrite(driver, index, source, length) == length ? 1 : 0;
}

int iofdWriteRun(IODriver* driver, const iovec* pieces, uint32_t count, IOBlockIndex index) {
  uint64_t length = 0;
  for (uint32_t i = 0; i < count; ++i) length += pieces[i].iov_len;
  checkTransfer(driver, length, index, true);
  KSMutexGuard guard(plain(driver)->driverMutex);
  return IODWriteRun(driver, index, pieces, count) == length ? 1 : 0;
}

// The commit point. Every earlier write is made durable first, so that the
// description never names a block that a crash could lose; only then is the
// description written and made durable. A crash before its flush leaves the
// previous description (the other copy) in force. Files are cut last, since
// the description that no longer uses their tail is durable by then. The
// flushes run without the driver's mutex: a write another thread makes
// meanwhile belongs to a later commit, whose own sync makes it durable
// before its description.
int iofdSync(IODriver* driver, const void* description, uint64_t length, IOBlockIndex index,
             IODTruncation* truncations) {
  if (!driver) {
    errno = EINVAL;
    return 0;
  }
  if (!iodFlushDevices(driver, nullptr, syncData())) {
    iodFreeTruncations(driver, truncations);
    return 0;
  }
  {
    // A description that could not be written leaves the other copy in
    // force (a torn first sector has no valid version): the sync fails.
    KSMutexGuard guard(plain(driver)->driverMutex);
    if (IODWrite(driver, index, description, length) != length) {
      iodFreeTruncations(driver, truncations);
      return 0;
    }
  }
  return iodFlushDevices(driver, truncations, syncData()) ? 1 : 0;
}

uint64_t iofdSize(IODriver* driver) {
  if (!driver) {
    ksLogMessage("Driver call failed size called");
    return UINT64_MAX;
  }
  KSMutexGuard guard(plain(driver)->driverMutex);
  return iodTotalCapacity(driver);
}

int iofdClose(IODriver* driver) {
  if (!driver) {
    errno = EINVAL;
    return 0;
  }
  ksMutexDestroy(driver->zone, plain(driver)->driverMutex);
  return 0;
}

void iofdHint(IODriver*, uint64_t, IOBlockIndex) {}
void iofdStatistics(IODriver*, IOStorageStatistics* statistics) { statistics->driverEnabled = 0; }
void iofdSetSyncCommit(IODriver*, int) {}
int iofdSyncCommit(IODriver*) { return 1; }
