// File ciphers and the smaller accessors of the storage API (IOStorage.h).
// A file's own key is stored in its descriptor enciphered with the
// database cipher (a default cipher of the file's kind for an unenciphered
// database), keyed by the file number and the low word of its creation
// version; a new or cleared cipher reaches the descriptor at commit.
#include <cstring>
#include <vector>

#include "IOFile.h"
#include "IOPlainFile.h"
#include "IOStorage.h"
#include "KSCipher.h"
#include "KSCipherKey.h"
#include "KSThread.h"

namespace {

// Rewrites every byte under the write cipher (file mutex held).
int rewrite(IOFile* file, const volatile int* cancel) {
  std::vector<uint8_t> buffer(65536);
  for (uint64_t at = 0; at < file->size; at += buffer.size()) {
    const uint64_t piece = std::min<uint64_t>(buffer.size(), file->size - at);
    if (!ioReadPlainFile(file, buffer.data(), at, piece, false) || (cancel && *cancel)) return 0;
    if (!file->transaction || !ioWritePlainFile(file, buffer.data(), at, piece, false) || (cancel && *cancel))
      return 0;
  }
  return 1;
}

void storeKey(IOFile* file, const uint8_t* key) {
  ioCipherFileKey(file->system, file->cipherKind, file->number, file->creationVersion, key, file->storedKey, true);
}

// The whole file is read through the read cipher and written again through
// the new write cipher, block by block in place or copy-on-write.
int changeCipher(IOFile* file, KSCipher* cipher, const volatile int* cancel) {
  // What is buffered was read under the old cipher: write it out first.
  if (!ioDropWriteCluster(file, false)) return 0;
  kscReleaseCipher(file->writeCipher);
  file->writeCipher = kscRetainCipher(cipher);
  const int result = rewrite(file, cancel);
  if (!ioDropWriteCluster(file, false)) return 0;
  kscReleaseCipher(file->readCipher);
  file->readCipher = kscRetainCipher(cipher);
  file->readCluster = IONilCluster;
  return result;
}

}  // namespace

int IOSetFileCipher(IOFile* file, int kind, int random, const uint8_t* key, const volatile int* cancel) {
  if (!file) return 0;
  KSMutexGuard guard(file->mutex);
  if (!file->transaction || file->organisation != IOFilePlain) return 0;
  uint8_t bytes[kscMaxKeyLength] = {};
  KSCipher* cipher = nullptr;
  if (key) {
    std::memcpy(bytes, key, sizeof bytes);
    cipher = kscCipherFromBytes(kind & 0xFF, bytes, file->system->zone);
  } else if (!random) {
    kscDefaultKeyBytes(kind & 0xFF, bytes);
    cipher = kscDefaultCipherInZone(kind & 0xFF, file->system->zone);
  }
  if (!cipher) return 0;
  file->cipherKind = uint8_t(kscCipherKind(cipher));
  storeKey(file, bytes);
  std::memset(bytes, 0, sizeof bytes);
  file->changed = true;
  const int result = changeCipher(file, cipher, cancel);
  kscReleaseCipher(cipher);
  return result;
}

int IOClearFileCipher(IOFile* file, const volatile int* cancel) {
  if (!file) return 1;
  KSMutexGuard guard(file->mutex);
  if (!file->transaction || file->cipherKind == 0) return 1;
  const int result = changeCipher(file, file->system->cipher, cancel);
  file->cipherKind = 0;
  std::memset(file->storedKey, 0, sizeof file->storedKey);
  file->changed = true;
  return result;
}

int IOFileCipherKind(IOFile* file) { return file ? file->cipherKind : 0; }
KSCipher* IOSystemCipher(IOSystem* system) { return system ? system->cipher : nullptr; }

uint8_t* IOPhaseContext(IOSystem* system) { return system ? system->descr + IOSDPhaseContext : nullptr; }

void IOSetTransactionVersion(IOSystem* system, uint32_t value) {
  if (!system) return;
  KSMutexGuard state(system->stateMutex);
  KSMutexGuard guard(system->mutex);
  store_be64(system->descr + IOSDTransactionVersion, value);
  system->changed = true;
  ioWriteSystemState(system, 0);
}

void IOSetSyncCommit(IOSystem* system, int flag) {
  if (!system) return;
  IODriverSetSyncCommit(system->driver, flag);
  KSMutexGuard state(system->stateMutex);
  system->syncCommitOff = flag == 0;
  KSMutexGuard guard(system->mutex);
  // Only then can a copy be born and freed between two descriptions.
  ioTrackBorn(system, flag == 0);
  // Turned on (the log closed): batches the log held are written now.
  if (flag && system->unwrittenBatches.load() > 0) {
    system->changed = true;
    ioWriteSystemState(system, 0);
  }
}

void IOSystemId(IOSystem* system, uint8_t* id) {
  if (!system) return;
  KSMutexGuard guard(system->mutex);
  ioDescrSystemId(system->descr, id);
}

// Connects and commits change it under the file's mutex while other
// threads ask.
IOTransaction* IOFileTransaction(IOFile* file) {
  if (!file) return nullptr;
  KSMutexGuard guard(file->mutex);
  return file->transaction;
}
IOSystem* IOTransactionSystem(IOTransaction* transaction) { return transaction ? transaction->system : nullptr; }

uint64_t IOFileMappedBlockCount(IOFile* file) {
  if (!file) return 0;
  KSMutexGuard guard(file->mutex);
  return file->mappedBlocks;
}

bool IOReadBlocks(IOFile* file, uint64_t first, void* buffer, uint64_t length) {
  if (!file || length % IOBlockSize) return false;
  KSMutexGuard guard(file->mutex);
  if (first + length / IOBlockSize > blockCountForSize(file->size)) return false;
  if (file->commitCount == 0 && !file->transaction) return false;
  if (file->writeDirty && !ioDropWriteCluster(file, false)) return false;
  return ioReadPlainBlocks(file, buffer, first, length, false);
}

bool IOWriteBlocks(IOFile* file, uint64_t first, const void* buffer, uint64_t length) {
  if (!file || length % IOBlockSize) return false;
  KSMutexGuard guard(file->mutex);
  if (!file->transaction || first > blockCountForSize(file->size)) return false;
  if (!ioDropWriteCluster(file, false)) return false;
  if (!ioWritePlainBlocks(file, buffer, first, length, false)) return false;
  const uint64_t end = first + length / IOBlockSize;
  if (file->writeCluster != IONilCluster && file->writeCluster >= first && file->writeCluster < end)
    file->writeCluster = IONilCluster;
  ioDropReadClusters(file, first, end);
  if (end * IOBlockSize > file->size) file->size = end * IOBlockSize;
  return true;
}

bool IOHintFile(IOFile* file, uint64_t position, uint64_t length) {
  if (!file) return false;
  KSMutexGuard guard(file->mutex);
  if (file->commitCount == 0 && !file->transaction) return false;
  if (position < file->size) {
    if (length > file->size - position) length = file->size - position;
    ioHintPlainFile(file, position / IOBlockSize, length + position % IOBlockSize);
  }
  return true;
}
