// The phased commit with hooks for a commit log that shares one sync among
// the commits of a batch (docs/commit-durability.md).
//
// beforeWrite is called after the commit-log hooks of a description write
// and before the description is written: once for the whole batch of
// commits that the write carries (with the context of the last member that
// gave it), and only when a member's hook accepted its commit. It runs with
// the state mutex held but not the system mutex (no other hook runs
// meanwhile), and must not call back into the storage system. The commit log syncs there what its hooks wrote, so the
// records are durable before the description that counts their commits,
// and every member returns only after both (with sync-commit off, a batch
// whose every member beforeWrite made durable returns after the log's sync
// alone, its description left to a later write: IOSetSyncCommit). The hooks run before the
// members' file steps (which still see the transaction version before the
// batch), so that beforeWrite can answer 0 when the log could not be made
// durable: then every member rolls back and fails with errno EIO, after
// lost was called, and the database goes on.
//
// lost is called, once a batch in the same way, when the hooks accepted
// commits that are then not made durable (beforeWrite's 0, or a write or
// sync of the storage that failed): every member fails, and the commit log takes back
// the records its hooks wrote, so that it never claims a commit the
// database does not hold. System mutex held; no call back into storage.
#pragma once

#include "IOStorage.h"

typedef int (*IOBeforeWriteHook)(void* context);
typedef void (*IOCommitLostHook)(void* context);
struct IOCommitSyncHooks {
  IOBeforeWriteHook beforeWrite;
  IOCommitLostHook lost;
};
// sync: may be null (then as IOPhasedCommit). afterSteps (may be null):
// set to 1 when a commit was refused after its file steps ran (a write or
// sync that failed the database): its files hold in memory what the disk
// does not, until the database is opened again; 0 otherwise.
uint64_t IOPhasedCommitWithSync(IOTransaction* transaction, int commit, void* context, IOCommitHook hook,
                                IOAfterHook afterHook, const IOCommitSyncHooks* sync, int* afterSteps = nullptr);
