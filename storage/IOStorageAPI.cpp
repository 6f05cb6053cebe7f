// The smaller operations of the storage API (IOStorage.h): system fields,
// statistics, the utilities' turn with the flusher, file accessors, stored
// file keys, and the general forms of file creation and snapshot opening
// whose work lives beside their short forms in IOStorage.cpp.
#include <cstring>

#include "IOBTree.h"
#include "IODevice.h"
#include "IODriver.h"
#include "IOFile.h"
#include "IOFlusher.h"
#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSCipher.h"
#include "KSCipherKey.h"
#include "KSDiagnostics.h"
#include "KSThread.h"

// --- System --------------------------------------------------------------------------------

void ioDescrSystemId(const uint8_t* descr, uint8_t* id) {
  std::memcpy(id, descr + IOSDIdWord0, 4);
  std::memcpy(id + 4, descr + IOSDIdWord1, 4);
  std::memcpy(id + 8, descr + IOSDIdWord2, 4);
}

void IOSetSystemId(IOSystem* system, const uint8_t* id) {
  if (!system || !id) return;
  KSMutexGuard guard(system->mutex);
  std::memcpy(system->descr + IOSDIdWord0, id, 4);
  std::memcpy(system->descr + IOSDIdWord1, id + 4, 4);
  std::memcpy(system->descr + IOSDIdWord2, id + 8, 4);
  system->changed = true;
}

uint32_t IOUnlinkLimit(IOSystem* system) {
  if (!system) return 0;
  KSMutexGuard guard(system->mutex);
  return load_be32(system->descr + IOSDUnlinkLimit);
}

void IOSetUnlinkLimit(IOSystem* system, uint32_t limit) {
  if (!system) return;
  KSMutexGuard guard(system->mutex);
  store_be32(system->descr + IOSDUnlinkLimit, limit);
  system->changed = true;
}

char* IOSystemPath(IOSystem* system) { return system ? iodFirstDevicePath(system->driver) : nullptr; }

IODriver* IOSystemDriver(IOSystem* system) { return system ? system->driver : nullptr; }

void IOSystemStatistics(IOSystem* system, IOStorageStatistics* statistics) {
  if (!system || !statistics) return;
  statistics->blockSize = IOBlockSize;
  IODriverStatistics(system->driver, statistics);
}

// A stopping (or absent) flusher never reports idle again, so waiting for
// it would never end: that is the interrupt. The idle flag is cleared
// before each wait, so only a report made after this step's commit counts.
int ioUtilityTurn(IOSystem* system) {
  if (!system) return 0;
  KSMutexGuard guard(system->flusherMutex);
  system->utilityStepsRunning--;
  const auto interrupted = [system] { return system->flusherStop || !system->flusherRunning; };
  bool waited = false;
  while (!interrupted()) {
    if (waited && system->flusherIdle && system->utilityStepsRunning == 0) break;
    // An idle flusher and another utility inside its step: that utility's
    // turn (or its end) wakes this one; the flusher need not spin meanwhile.
    if (!waited || !system->flusherIdle) {
      system->flusherIdle = false;
      ioWakeFlusherHeld(system);
    }
    pthread_cond_wait(system->idleCondition, system->flusherMutex);
    waited = true;
  }
  system->utilityStepsRunning++;
  return interrupted() ? 1 : 0;
}

// --- Files ---------------------------------------------------------------------------------

IOFile* IOCreateFileWithNumber(IOTransaction* transaction, int32_t number, int32_t type, uint16_t zone) {
  return IOCreateBTreeFileWithNumber(transaction, number, type, 0, nullptr, nullptr, zone);
}

IOFile* IOCreateBTreeFile(IOTransaction* transaction, int32_t type, uint32_t valueSize, void* compareArgument,
                          IOCompareFunction compare, uint16_t zone) {
  return IOCreateBTreeFileWithNumber(transaction, -1, type, valueSize, compareArgument, compare, zone);
}

int32_t IOFileType(IOFile* file) { return file ? file->type : 0; }
uint16_t IOFileDiskZone(IOFile* file) { return file ? file->diskZone : 0; }
uint64_t IOFileCreationVersion(IOFile* file) { return file ? file->creationVersion : 0; }
int32_t IOFileLinkCount(IOFile* file) { return file ? file->links : 0; }
int32_t IOFileOrganisation(IOFile* file) { return file ? file->organisation : 5; }

uint64_t IOFileBlockCount(IOFile* file) { return blockCountForSize(IOFileSize(file)); }

uint32_t IOFileClusterSize(IOFile* file) {
  if (!file) return 0;
  KSMutexGuard guard(file->mutex);
  if (file->organisation == IOFileBTree) return file->tree->pageSize;
  return file->clusterSize * IOBlockSize;
}

int IOReleaseFileCiphers(IOFile* file) {
  if (!file) return 0;
  KSMutexGuard guard(file->mutex);
  kscReleaseCipher(file->readCipher);
  kscReleaseCipher(file->writeCipher);
  file->readCipher = file->writeCipher = nullptr;
  return 1;
}

void ioCipherFileKey(IOSystem* system, uint8_t kind, int32_t number, uint64_t creationVersion, const uint8_t* in,
                     uint8_t* out, bool encipher) {
  KSCipher* cipher = system->cipher ? kscRetainCipher(system->cipher) : kscDefaultCipher(kind);
  if (!cipher) {
    // No database cipher and a file of no cipher kind: nothing keeps the key.
    std::memmove(out, in, 32);
    return;
  }
  if (encipher) kscEncipher(cipher, uint32_t(number), uint32_t(creationVersion), in, out, 32);
  else kscDecipher(cipher, uint32_t(number), uint32_t(creationVersion), in, out, 32);
  kscReleaseCipher(cipher);
}

void IOEncipherFileKey(IOFile* file, const uint8_t* key) {
  if (!file || !key) return;
  KSMutexGuard guard(file->mutex);
  ioCipherFileKey(file->system, file->cipherKind, file->number, file->creationVersion, key, file->storedKey, true);
  file->changed = true;
}

void IODecipherFileKey(IOFile* file, uint8_t* key) {
  if (!file || !key) return;
  KSMutexGuard guard(file->mutex);
  ioCipherFileKey(file->system, file->cipherKind, file->number, file->creationVersion, file->storedKey, key, false);
}

// --- Snapshots -------------------------------------------------------------------------------

IOSnapshot* IORetainSnapshotUnlocked(IOSystem* system) {
  if (!system) return nullptr;
  if (system->retainCount == 0) ksBugCheck("System retain count at zero");
  system->retainCount++;
  system->snapshots->retainCount++;
  return system->snapshots;
}

IOSystem* IOSnapshotSystem(IOSnapshot* snapshot) { return snapshot ? snapshot->system : nullptr; }

IOFile* IOOpenFileInSnapshot(IOSnapshot* snapshot, int32_t number) {
  return IOOpenFileInSnapshotWithCallbacks(snapshot, number, nullptr, nullptr);
}
