// A write of a table's files that the storage refused. A full disk is the
// failure of the transaction that wrote (its storage transaction is marked
// and its commit rolls back with ENOSPC, reported as "disk full"), so the
// writer goes on and the commit answers; any other refusal (a file not
// connected, a position past its end) is a fault no input reaches.
#pragma once

#include "IOStorage.h"
#include "KSDiagnostics.h"

inline bool qvDiskFull(IOFile* file) { return IOTransactionDiskFull(IOFileTransaction(file)); }

inline void qvWriteRefused(IOFile* file, const char* fault) {
  if (!qvDiskFull(file)) ksBugCheck("%s", fault);
}

// For the page caches, whose writers treat any refusal as a fault: a write
// that met a full disk counts as done, since the commit is refused anyway.
inline bool qvWrittenOrDiskFull(IOFile* file, bool written) { return written || qvDiskFull(file); }
