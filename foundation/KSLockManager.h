// The lock manager: table locks (KSSharedLock) and row locks (KSSimpleLock)
// held by threads between transactions.
//
// Locking: every lock has a guard word of its own (a spin lock held for a
// few instructions) that guards its fields; a request that is granted at
// once, or refused without a wait, and every release take only that, so
// locks that do not conflict never wait on one another. Each lock also has
// a wait mutex for its condition variables, taken by waiters and by a
// release that has waiters to wake. One process-wide mutex, the
// lock-manager mutex, guards the waiting-for slot of every KSThread record
// (ksthWaitLock) and the cycle test; a thread takes it, before the lock's
// wait mutex and guard word, to start or end a wait. It is made by the first ksslInit or row-lock creation and
// lives for the whole process. Every function may be called from any
// thread that has a KSThread record.
//
// A request that must wait records the lock it waits for in its thread's
// waiting-for slot and first runs a cycle test over the wait-for graph: a
// wait that would close a cycle of waiting threads (including a wait for the
// requester's own hold) is refused with 0. Waits are made in steps of at most
// one second; at each time-out a waiter polls its cancel flag (a pointer to a
// 32-bit value, or NULL) and gives up with 0 when it is set. A caller tells a
// cancel from a refusal by its own flag. There is no overall time-out.
//
// Lock order: a table lock's caller mutex (the table's, when given), the
// lock-manager mutex, a lock's wait mutex, a lock's guard word. A waiting
// table-lock request releases the caller mutex while it waits and holds it
// again when it returns; nothing of the lock manager is held while waiting
// for the caller's mutex. No thread holds two guard words at once.
//
// Grants are not queued: a compatible newcomer is granted at once even while
// others wait, and waiters woken together race for the lock.
//
// One exception to that: an exclusive request or upgrade that waits is not
// overtaken for ever by shared or partial requests. A request of those kinds
// from a thread that holds nothing of the lock, arriving while n exclusive
// requests or upgrades wait, waits until n of them have ended. Its wait is
// recorded and tested like any other. Row locks do the same for a reader
// arriving while writers wait.
//
// Misuse (releasing what one does not hold, an upgrade without a single
// shared hold, freeing a held row lock, freeing or destroying a lock that a
// thread waits for) ends the process through ksBugCheck.
#pragma once

#include <pthread.h>
#include <cstdint>

struct KSThread;

// One hold: a thread that holds a lock n times has n entries, newest first.
// Each lock has one entry of its own (ownEntry), used by a hold while it is
// free; the other entries are made in the default zone by the holding
// thread, and an ended hold's entry is kept for reuse by that thread (a few
// dozen per thread at most) or freed.
struct KSLockOwner {
  KSLockOwner* next;
  KSThread* thread;
};

// Kinds of table-lock request.
enum : int {
  kKSSharedLockShared = 0,
  kKSSharedLockExclusive = 1,
  kKSSharedLockPartial = 2,
  kKSSharedLockWaitFree = 3,  // waits until the lock is free, takes nothing
};

// Holds of a table lock and what they block:
//   shared    is blocked by an exclusive owner or partial owners;
//   exclusive by any owner;
//   partial   by an exclusive owner or shared owners;
//   wait-free by any owner.
// A thread's own hold blocks it too: a shared holder wanting exclusive must
// use ksslUpgrade.
struct KSSharedLock {
  KSLockOwner* owners;       // first fields in both lock types: the cycle test reads either
  uint32_t guard;            // spin word that guards the other fields
  uint32_t ownEntryUsed;     // 1 while ownEntry is in owners
  KSLockOwner ownEntry;
  // What a request and a release read, in the lock's first cache line.
  KSThread* exclusiveOwner;  // written under the guard word, read by ksslIsLocked without it
  int32_t sharedOwners;      // written under the guard word, read by ksslIsLocked without it
  int32_t partialOwners;
  int32_t waitingShared;
  int32_t waitingExclusive;
  int32_t waitingPartial;
  int32_t waitingUpgrade;
  pthread_mutex_t waitMutex;  // for the conditions; at the same place in both lock types
  int32_t waitingFree;
  uint32_t exclusiveWaitsEnded;  // exclusive requests and upgrades that waited, then ended
  pthread_cond_t* sharedCondition;
  pthread_cond_t* exclusiveCondition;
  pthread_cond_t* partialCondition;
  pthread_cond_t* upgradeCondition;
  pthread_cond_t* freeCondition;
};

// Row lock: readers and one writer, recursive holds.
struct KSSimpleLock {
  KSLockOwner* owners;  // readers' and writer's holds alike
  uint32_t guard;       // spin word that guards the other fields
  uint32_t ownEntryUsed;
  KSLockOwner ownEntry;
  KSThread* writer;
  KSThread* upgrader;        // the reader waiting to become writer, or NULL
  int32_t waiters;           // threads waiting for the lock, the upgrader included
  int32_t waitingWriters;    // of them, those waiting for the write hold
  uint32_t writeWaitsEnded;  // write requests that waited, then ended
  pthread_mutex_t waitMutex;
  pthread_cond_t* condition;
};

KSSharedLock* ksslInit(KSSharedLock* lock);
// Requires a lock no thread waits for.
void ksslDestroy(KSSharedLock* lock);

// 1 when granted (wait-free: when the lock was or became free), 0 when not.
// The caller holds callerMutex (may be NULL); a wait releases it meanwhile.
// Any other kind gives 0.
int ksslLock(KSSharedLock* lock, pthread_mutex_t* callerMutex, int kind, int noWait,
             const int32_t* cancel);
int ksslLockShared(KSSharedLock* lock, pthread_mutex_t* callerMutex, int noWait,
                   const int32_t* cancel);
int ksslLockExclusive(KSSharedLock* lock, pthread_mutex_t* callerMutex, int noWait,
                      const int32_t* cancel);
int ksslLockPartial(KSSharedLock* lock, pthread_mutex_t* callerMutex, int noWait,
                    const int32_t* cancel);
int ksslLockWait(KSSharedLock* lock, pthread_mutex_t* callerMutex, const int32_t* cancel);

// Turns the caller's single shared hold into the exclusive hold: 1 when done,
// 0 when not (another upgrade waits, no-wait, a cycle or a cancel); after 0
// the shared hold remains.
int ksslUpgrade(KSSharedLock* lock, pthread_mutex_t* callerMutex, int noWait,
                const int32_t* cancel);

// Ends one hold of the given kind by the caller and wakes waiters; kind 3 does nothing.
void ksslUnlock(KSSharedLock* lock, int kind);

// includeShared 0: whether there is an exclusive owner; otherwise whether
// there is an exclusive owner or any shared owner. Reads without the
// lock's guard word, so the answer may be stale at once.
int ksslIsLocked(KSSharedLock* lock, int includeShared);

// A thread's waiting-for slot, read under the mutex that guards it.
void* ksslWaitingFor(const KSThread* thread);

// Holds the guard word of lock (of either type), for readers of its fields
// outside the lock manager such as tests. Call nothing of the lock manager,
// and wait for nothing, while it is held.
class KSLockFieldsGuard {
 public:
  explicit KSLockFieldsGuard(const void* lock);
  ~KSLockFieldsGuard();
  KSLockFieldsGuard(const KSLockFieldsGuard&) = delete;
  KSLockFieldsGuard& operator=(const KSLockFieldsGuard&) = delete;

 private:
  const void* lock_;
};

// The wait-for cycle test: 0 when thread waiting for lock (of either type)
// would close a cycle. Expects the lock-manager mutex and lock's wait mutex
// and guard word held; lets the guard word go while it walks and takes it
// again before it returns, so the caller tests the lock again afterwards.
int ksslWaitIsSafe(KSThread* thread, void* lock);

// A lock made by kssllCreateLock has its cache lines to itself.
KSSimpleLock* kssllCreateLock();
KSSimpleLock* kssllInitLock(KSSimpleLock* lock);

// 1 granted, 0 refused or cancelled.
int kssllLockRead(KSSimpleLock* lock, const int32_t* cancel);
// The writer hold: from nothing, by upgrade of the caller's reader holds, or
// again when already writer. 1 granted, 0 refused (another upgrade waits, a
// cycle) or cancelled; after 0 the caller's reader holds remain.
int kssllLockWrite(KSSimpleLock* lock, const int32_t* cancel);

// Codes of kssllTryLockWrite.
enum : int {
  kKSSimpleLockGranted = 0,
  kKSSimpleLockOtherUpgrader = 1,  // caller reads and another reader waits to upgrade
  kKSSimpleLockOtherReaders = 2,   // caller reads beside other readers
  kKSSimpleLockHeldByOthers = 3,   // caller holds nothing, others do
};
int kssllTryLockWrite(KSSimpleLock* lock);

void kssllUnlockOwner(KSSimpleLock* lock);
void kssllUnlockAll(KSSimpleLock* lock, int mustOwn);
int kssllIsLocked(KSSimpleLock* lock);

// Both require a lock nobody holds or waits for; kssllFreeLock also frees a
// record made by kssllCreateLock.
void kssllClearLock(KSSimpleLock* lock);
void kssllFreeLock(KSSimpleLock* lock);
