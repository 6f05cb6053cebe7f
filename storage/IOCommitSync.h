// The phased commit with a before-write hook, for a commit log that shares
// one sync among the commits of a batch (docs/commit-durability.md).
//
// beforeWrite is called after the commit-log hooks of a description write
// and before the description is written: once for the whole batch of
// commits that the write carries (with the context of the last member that
// gave it), and only when a member's hook accepted its commit. It runs with
// the system mutex held, like the hook, and must not call back into the
// storage system. The commit log syncs there what its hooks wrote, so the
// records are durable before the description that counts their commits,
// and every member returns only after both.
#pragma once

#include "IOStorage.h"

typedef void (*IOBeforeWriteHook)(void* context);
uint64_t IOPhasedCommitWithSync(IOTransaction* transaction, int commit, void* context, IOCommitHook hook,
                                IOAfterHook afterHook, IOBeforeWriteHook beforeWrite);
