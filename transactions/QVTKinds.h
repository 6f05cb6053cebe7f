// Kinds and codes of the transaction layer, each named once: access, modes,
// locking disciplines, column storage kinds, the large-object type codes and
// the error numbers a transaction carries.
#pragma once

#include <cstdint>

// Access of a transaction, and the maximum access of a database.
enum : uint32_t {
  QVTAccessReadOnly = 1,
  QVTAccessReadWrite = 2,
};

// Modes, derived from the isolation level when a transaction begins.
enum : uint32_t {
  QVTModeRowCheck = 2,    // levels 0 to 2: rows read are checked (optimistic) or locked
  QVTModeTableCheck = 3,  // levels 3 and 5: the table's version is checked (optimistic) or locked
  QVTModeSnapshot = 4,    // level 4: reads the last committed snapshot
};

// Isolation levels that change what begin forces.
enum : uint32_t {
  QVTIsolationReadOnly = 0,      // forced read-only
  QVTIsolationReadChanged = 1,   // optimistic check covers only rows it changed
  QVTIsolationRepeatableRead = 2,  // rows read stay in the row map until the end
  QVTIsolationSnapshot = 4,      // forced read-only, discipline 2
  QVTIsolationClusterMember = 5, // forced read-write, discipline 1, stays prepared
  QVTIsolationHighest = 5,
};

// Locking disciplines.
enum : uint32_t {
  QVTDisciplineOptimistic = 0,  // phase 1 checks what was read
  QVTDisciplineExclusive = 1,   // pessimistic
  QVTDisciplineLocking = 2,     // pessimistic
  QVTDisciplineNoRowLocks = 3,  // rows are read without row locks
};

// Where a column's value lies.
enum : uint32_t {
  QVTStorageInRow = 0,
  QVTStorageNormalized = 1,  // value store, equal values share one copy
  QVTStorageSeparate = 2,    // value store, a copy per row
};

// Data-type codes the row layout treats specially.
enum : uint32_t {
  QVTTypeClob = 20,
  QVTTypeBlob = 21,
  QVTTypeHighest = 25,
};
inline constexpr uint32_t QVTBlobRefSize = 12;  // bytes of a large-object reference in a row

// Error numbers kept on a transaction. "Doomed" ones go through qvtSetError.
enum : uint32_t {
  QVTErrorKeyNullOrRepeated = 358,  // doomed: an index build met a NULL or repeated key where neither may be
  QVTErrorKeyRepeated = 360,     // doomed: an index build met a repeated key without NULL
  QVTErrorTableNotOpened = 378,
  QVTErrorReadChanged = 379,     // doomed
  QVTErrorLockRefused = 380,     // doomed
  QVTErrorNotConnected = 381,    // doomed
  QVTErrorNoUpgrade = 382,       // doomed
  QVTErrorReadOnly = 383,
  QVTErrorNotExclusive = 384,    // doomed
  QVTErrorIndexNotAdded = 442,   // doomed: the index set cannot take the index
  QVTErrorBadBlobRef = 445,      // doomed
  QVTErrorStorageKind = 447,     // doomed
  QVTErrorCancelled = 477,       // doomed
  QVTErrorRowsHeld = 513,        // doomed
  QVTErrorClusterFailed = 518,   // doomed: a member failed to execute or prepare
  QVTErrorEncryption = 519,      // doomed
  QVTErrorClusterMinority = 529, // doomed: this member is read-only
  QVTErrorClusterVersion = 533,  // doomed: a member refused the next version
  QVTErrorTableDamaged = 537,    // doomed: a table the transaction touched is damaged (its files' bytes)
  QVTErrorDiskFull = 590,        // doomed: a write or the commit met a full disk; the commit rolled back
  QVTErrorCommitRefused = 591,   // the storage refused the commit (damaged database, EIO); it rolled back
};

// Table ids of in-core temporary tables count down from here.
inline constexpr int32_t QVTFirstTemporaryTableId = 0x7FFFFFFF;

// Results of TESTANDSET besides 0, 379 and 383.
enum : uint32_t {
  QVTTestSetDeleted = 482,
  QVTTestSetNotLoaded = 483,
  QVTTestSetRefused1 = 484,  // lock refusals of kind 1, 2, 3
  QVTTestSetRefused2 = 485,
  QVTTestSetRefused3 = 486,
};

// Handle access.
enum : uint32_t {
  QVTHandleRead = 1,
  QVTHandleWrite = 2,
  QVTHandleSnapshot = 3,
};

// Row ids: none (end of a scan), and the answer that asks a walk to go on.
inline constexpr uint32_t QVTNoRow = 0x40000000;
inline constexpr uint32_t QVTGoOnRow = 0x40000001;

// Relational operator codes.
enum : uint32_t {
  QVTLess = 0,
  QVTLessOrEqual = 1,
  QVTEqual = 2,
  QVTNotEqual = 3,
  QVTGreaterOrEqual = 4,
  QVTGreater = 5,
  QVTBeginsWith = 6,
};
