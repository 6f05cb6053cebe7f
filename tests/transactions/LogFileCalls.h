// The host's file calls for the log writer, with the syncs a test may make
// free: a test that is not about durability need not wait for the disk.
#pragma once

#include <mutex>
#include <set>

#include "KSFile.h"
#include "QVTLogWriter.h"

namespace qvttest {

inline int logOpenCreate(const char* path) { return ksfOpen(path, 0, 1); }
inline int logOpenRead(const char* path) { return ksfOpen(path, 1, 0); }
inline int64_t logRead(int descriptor, void* buffer, int64_t count) { return ksfRead(descriptor, buffer, count); }
inline int64_t logSize(int descriptor) { return ksfFileSize(descriptor); }
inline int logNoSync(int) { return 1; }
inline int logNoFolderSync(const char*) { return 1; }

// Host calls with the given write and sync, and no folder syncs. A test
// that watches the log's bytes through a write of its own gets no
// positioned write unless it gives one: the log is then appended to, every
// byte through write; with the host's write, the log keeps zeros ahead.
inline QVTLogFileCalls logCallsWithoutSync(int64_t (*write)(int, const void*, int64_t) = ksfWrite,
                                           int (*sync)(int) = logNoSync,
                                           int64_t (*writeAt)(int, const void*, int64_t, int64_t) = nullptr) {
  if (!writeAt && write == ksfWrite) writeAt = qvttlWriteLogFileAt;
  return {logOpenCreate, ksfOpenAppend,   logOpenRead,     write,         logRead,  logSize,  sync,
          ksfClose,      ksfRename,       ksfMakeDirectory, logNoFolderSync, ksfRemoveFile, ksfExists, qvttlCutLogFile,
          qvttlDuplicateLogFile, writeAt};
}

// The log's duplicates that are still open, for the duplicate and close
// calls below: a sync on one runs outside the storage's state mutex, for
// the commits applied before it; a sync on the log's own descriptor is a
// description write's, under that mutex.
struct OpenDuplicates {
  std::mutex mutex;
  std::set<int> open;
};
inline OpenDuplicates& openDuplicates() {
  static OpenDuplicates duplicates;
  return duplicates;
}
inline int duplicateTracked(int descriptor) {
  const int duplicate = qvttlDuplicateLogFile(descriptor);
  std::lock_guard<std::mutex> lock(openDuplicates().mutex);
  if (duplicate >= 0) openDuplicates().open.insert(duplicate);
  return duplicate;
}
inline int closeTracked(int descriptor) {
  {
    std::lock_guard<std::mutex> lock(openDuplicates().mutex);
    openDuplicates().open.erase(descriptor);
  }
  return ksfClose(descriptor);
}
inline bool isOpenDuplicate(int descriptor) {
  std::lock_guard<std::mutex> lock(openDuplicates().mutex);
  return openDuplicates().open.count(descriptor) != 0;
}

}  // namespace qvttest
