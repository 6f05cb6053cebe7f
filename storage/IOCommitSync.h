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

//
// begin, run and end (may be null: then beforeWrite runs under the state
// mutex) sync the log for the batches applied before their sync
// (IOWaitCommitTicket) without holding the state mutex through the sync,
// so that the next batches apply meanwhile: begin (state mutex held)
// answers null when nothing needs the sync or it ran in place (*ok: 1 when
// durable, 0 when the log failed), else what run (no lock) syncs; end
// (state mutex held) takes run's outcome and frees it, with alive clear
// when a sync under the state mutex covered those batches meanwhile and
// the context's log may be gone.
typedef int (*IOBeforeWriteHook)(void* context);
typedef void (*IOCommitLostHook)(void* context);
typedef void* (*IOSyncBeginHook)(void* context, int* ok);
typedef int (*IOSyncRunHook)(void* sync);
typedef void (*IOSyncEndHook)(void* sync, int synced, int alive);
struct IOCommitSyncHooks {
  IOBeforeWriteHook beforeWrite;
  IOCommitLostHook lost;
  IOSyncBeginHook begin;
  IOSyncRunHook run;
  IOSyncEndHook end;
};
// sync: may be null (then as IOPhasedCommit). afterSteps (may be null):
// set to 1 when a commit was refused after its file steps ran (a write or
// sync that failed the database): its files hold in memory what the disk
// does not, until the database is opened again; 0 otherwise.
//
// ticket (may be null): the caller can wait for the commit's sync itself.
// A batch whose every member gave a ticket is then applied without the
// sync: with sync-commit off one the log holds whole (every member logged
// with a sync hook) and whose description may be left unwritten, with
// sync-commit on one whose logged members gave the sync hooks (its sync is
// then the log's and the description's). The commit returns its version
// with *ticket set (else 0) once its file steps ran, and is not yet
// durable. The caller marks what it gives back to other users as pending
// on the ticket, and reports the commit only after IOWaitCommitTicket
// answered 0.
uint64_t IOPhasedCommitWithSync(IOTransaction* transaction, int commit, void* context, IOCommitHook hook,
                                IOAfterHook afterHook, const IOCommitSyncHooks* sync, int* afterSteps = nullptr,
                                uint64_t* ticket = nullptr);
// Waits until one sync that began after the ticket's batch was applied has
// returned, running it when none runs (the state mutex taken for it; the
// caller holds no storage lock): the log's, and with sync-commit on the
// description's. 0 when the batch is durable; else the errno of the sync
// that failed it, which failed the database (IOWriteFailure): every batch
// it would have covered is lost, the log has taken back their records, and
// their files hold in memory what no description will count. Ticket 0:
// nothing to wait for.
int IOWaitCommitTicket(IOSystem* system, uint64_t ticket);
// Whether the ticket's batch is durable or lost, without waiting.
bool IOCommitTicketSettled(IOSystem* system, uint64_t ticket);
