#include "KSLockManager.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "KSDiagnostics.h"
#include "KSThread.h"
#include "KSZone.h"

namespace {

pthread_mutex_t* gMutex;  // the lock-manager mutex
std::once_flag gMutexOnce;

void makeLockManagerMutex() {
  std::call_once(gMutexOnce, [] { gMutex = ksMutexCreate(nullptr); });
}

// Fields that ksslIsLocked reads without the mutex are written through this.
template <class T>
void publish(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// The flag is set by another thread without the lock-manager mutex.
bool cancelSet(const int32_t* cancel) {
  return cancel && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0;
}

// --- Owner lists -------------------------------------------------------------

// Ended holds keep a few entries for the next ones: a hold is then made and
// ended without a trip through the zone's own mutex. Guarded by the
// lock-manager mutex, like the lists.
constexpr int kSpareOwnersKept = 256;
KSLockOwner* gSpareOwners;
int gSpareOwnerCount;

void freeOwner(KSLockOwner* entry) {
  if (gSpareOwnerCount >= kSpareOwnersKept) {
    ksZoneFree(nullptr, entry);
    return;
  }
  entry->next = gSpareOwners;
  gSpareOwners = entry;
  gSpareOwnerCount++;
}

void addOwner(KSLockOwner** list, KSThread* thread) {
  KSLockOwner* entry = gSpareOwners;
  if (entry) {
    gSpareOwners = entry->next;
    gSpareOwnerCount--;
  } else {
    entry = static_cast<KSLockOwner*>(ksZoneMalloc(nullptr, sizeof(KSLockOwner)));
  }
  entry->thread = thread;
  entry->next = *list;
  *list = entry;
}

// Unlinks the first entry of thread and hands it back; NULL when it has none.
KSLockOwner* unlinkOwner(KSLockOwner** list, const KSThread* thread) {
  for (KSLockOwner** link = list; *link; link = &(*link)->next) {
    if ((*link)->thread == thread) {
      KSLockOwner* entry = *link;
      *link = entry->next;
      return entry;
    }
  }
  return nullptr;
}

void removeOwnerOrDie(KSLockOwner** list, const KSThread* thread) {
  KSLockOwner* entry = unlinkOwner(list, thread);
  if (!entry) ksBugCheck("Owner not found");
  freeOwner(entry);
}

bool holds(const KSLockOwner* list, const KSThread* thread) {
  for (; list; list = list->next)
    if (list->thread == thread) return true;
  return false;
}

bool onlyHolder(const KSLockOwner* list, const KSThread* thread) {
  for (; list; list = list->next)
    if (list->thread != thread) return false;
  return true;
}

// Both lock types begin with their owner list.
const KSLockOwner* ownersOf(void* lock) { return *static_cast<KSLockOwner**>(lock); }

// Scratch of the cycle test, kept between tests and guarded by the
// lock-manager mutex: the threads whose wait was already followed, and the
// walk's stack.
class ThreadSet {
 public:
  void clear() {
    for (size_t slot : used_) slots_[slot] = nullptr;
    used_.clear();
  }
  // false when thread was in the set already.
  bool insert(const KSThread* thread) {
    if (2 * (used_.size() + 1) > slots_.size()) grow();
    size_t mask = slots_.size() - 1;
    for (size_t slot = hash(thread) & mask;; slot = (slot + 1) & mask) {
      if (slots_[slot] == thread) return false;
      if (!slots_[slot]) {
        slots_[slot] = thread;
        used_.push_back(slot);
        return true;
      }
    }
  }

 private:
  static size_t hash(const KSThread* thread) {
    return size_t((uintptr_t(thread) >> 4) * 0x9E3779B97F4A7C15ull >> 20);
  }
  void grow() {
    std::vector<const KSThread*> members;
    for (size_t slot : used_) members.push_back(slots_[slot]);
    slots_.assign(slots_.empty() ? 64 : 2 * slots_.size(), nullptr);
    used_.clear();
    for (const KSThread* member : members) insert(member);
  }
  std::vector<const KSThread*> slots_;
  std::vector<size_t> used_;
};

struct WalkFrame {
  const KSLockOwner* owners;
  const KSThread* waiter;
};

ThreadSet gVisited;
std::vector<WalkFrame> gWalk;

// Whether thread may wait for the holders in owners without closing a cycle.
// A thread never waits for its own holds, so the entries of waiter (the thread
// whose wait led here) are passed over: only a reader waiting to upgrade waits
// for a lock it holds itself. Every thread's wait is followed once, so the
// test is linear in the holds and waits it meets however often a thread
// holds a lock.
bool ownersSafe(const KSThread* thread, const KSLockOwner* owners, const KSThread* waiter) {
  gVisited.clear();
  gWalk.clear();
  gWalk.push_back({owners, waiter});
  while (!gWalk.empty()) {
    WalkFrame& frame = gWalk.back();
    if (!frame.owners) {
      gWalk.pop_back();
      continue;
    }
    const KSThread* holder = frame.owners->thread;
    const KSThread* passOver = frame.waiter;
    frame.owners = frame.owners->next;
    if (holder == passOver) continue;
    if (holder == thread) return false;
    void* next = ksthWaitLock(holder);
    if (next && gVisited.insert(holder)) gWalk.push_back({ownersOf(next), holder});
  }
  return true;
}

// --- Waiting -----------------------------------------------------------------

enum WaitStep { kWoken, kTimedOut, kCancelled };

// One wait of at most a second with the lock-manager mutex held.
WaitStep waitStep(pthread_cond_t* condition, const int32_t* cancel) {
  if (!ksCondTimedWait(condition, gMutex, 1)) return kWoken;
  return cancelSet(cancel) ? kCancelled : kTimedOut;
}

// The caller's mutex is always taken before the lock-manager mutex.
void retakeCallerMutex(pthread_mutex_t* callerMutex) {
  if (!callerMutex) return;
  pthread_mutex_unlock(gMutex);
  pthread_mutex_lock(callerMutex);
  pthread_mutex_lock(gMutex);
}

// --- Table locks -------------------------------------------------------------

bool blocked(const KSSharedLock* lock, int kind) {
  switch (kind) {
    case kKSSharedLockShared:
      return lock->exclusiveOwner || lock->partialOwners;
    case kKSSharedLockPartial:
      return lock->exclusiveOwner || lock->sharedOwners;
    default:
      return lock->exclusiveOwner || lock->sharedOwners || lock->partialOwners;
  }
}

int32_t& waitingCount(KSSharedLock* lock, int kind) {
  switch (kind) {
    case kKSSharedLockShared:
      return lock->waitingShared;
    case kKSSharedLockExclusive:
      return lock->waitingExclusive;
    case kKSSharedLockPartial:
      return lock->waitingPartial;
    default:
      return lock->waitingFree;
  }
}

pthread_cond_t* conditionOf(KSSharedLock* lock, int kind) {
  switch (kind) {
    case kKSSharedLockShared:
      return lock->sharedCondition;
    case kKSSharedLockExclusive:
      return lock->exclusiveCondition;
    case kKSSharedLockPartial:
      return lock->partialCondition;
    default:
      return lock->freeCondition;
  }
}

// Exclusive requests (and upgrades) that wait are not overtaken for ever:
// a shared or partial request that arrives while n of them wait, from a
// thread that holds nothing of the lock, waits until n such waits have
// ended. Holders are never held back, so that a thread that already shares
// the lock does not wait for a request that waits for it. Such a wait is
// recorded like any other: the cycle test follows it to the lock's holders,
// for whom the exclusive requests wait in turn.
struct Deference {
  uint32_t pending = 0;
  uint32_t endedAtArrival = 0;

  Deference(const KSSharedLock* lock, int kind, const KSThread* self) {
    uint32_t waiting = uint32_t(lock->waitingExclusive + lock->waitingUpgrade);
    if ((kind == kKSSharedLockShared || kind == kKSSharedLockPartial) && waiting &&
        !holds(lock->owners, self)) {
      pending = waiting;
      endedAtArrival = lock->exclusiveWaitsEnded;
    }
  }
  bool defers(const KSSharedLock* lock) const {
    return pending && lock->exclusiveWaitsEnded - endedAtArrival < pending;
  }
};

// Wakes every kind of waiter that the lock's holds no longer block. Those
// that defer to a waiting exclusive request go back to waiting.
void wakeWaiters(KSSharedLock* lock) {
  bool anyOwner = lock->exclusiveOwner || lock->sharedOwners || lock->partialOwners;
  if (lock->waitingUpgrade && lock->sharedOwners == 1) pthread_cond_signal(lock->upgradeCondition);
  if (lock->waitingExclusive && !anyOwner) pthread_cond_signal(lock->exclusiveCondition);
  if (lock->waitingShared && !lock->exclusiveOwner && !lock->partialOwners)
    pthread_cond_broadcast(lock->sharedCondition);
  if (lock->waitingPartial && !lock->exclusiveOwner && !lock->sharedOwners)
    pthread_cond_broadcast(lock->partialCondition);
  if (lock->waitingFree && !anyOwner) pthread_cond_broadcast(lock->freeCondition);
}

// An exclusive request or upgrade that waited has ended: requests that
// deferred to it may go on. When it was granted its hold blocks them anyway.
void endExclusiveWait(KSSharedLock* lock, bool granted) {
  lock->exclusiveWaitsEnded++;
  if (!granted) wakeWaiters(lock);
}

// Waits, with the lock-manager mutex held, until the request of this kind is
// no longer blocked. false: refused (no-wait, a cycle) or cancelled; the
// caller's mutex is held again either way.
bool waitUntilUnblocked(KSSharedLock* lock, pthread_mutex_t* callerMutex, int kind, int noWait,
                        const int32_t* cancel) {
  KSThread* self = ksthCurrent();
  const Deference deference(lock, kind, self);
  auto held = [&] { return blocked(lock, kind) || deference.defers(lock); };
  bool waited = false, result = true;
  while (held()) {
    if (noWait || !ksslWaitIsSafe(self, lock)) {
      result = false;
      break;
    }
    ksthSetWaitLock(self, lock);
    waitingCount(lock, kind)++;
    waited = true;
    if (callerMutex) pthread_mutex_unlock(callerMutex);
    WaitStep step;
    do {
      step = waitStep(conditionOf(lock, kind), cancel);
    } while (step == kTimedOut && held());
    retakeCallerMutex(callerMutex);
    waitingCount(lock, kind)--;
    ksthSetWaitLock(self, nullptr);
    if (step == kCancelled) {
      result = false;
      break;
    }
  }
  if (waited && kind == kKSSharedLockExclusive) endExclusiveWait(lock, result);
  return result;
}

int requestHold(KSSharedLock* lock, pthread_mutex_t* callerMutex, int kind, int noWait,
                const int32_t* cancel) {
  KSMutexGuard guard(gMutex);
  if (!waitUntilUnblocked(lock, callerMutex, kind, noWait, cancel)) return 0;
  if (kind == kKSSharedLockWaitFree) return 1;  // takes nothing
  KSThread* self = ksthCurrent();
  addOwner(&lock->owners, self);
  switch (kind) {
    case kKSSharedLockShared:
      publish(lock->sharedOwners, lock->sharedOwners + 1);
      break;
    case kKSSharedLockExclusive:
      publish(lock->exclusiveOwner, self);
      break;
    default:
      lock->partialOwners++;
      break;
  }
  return 1;
}

}  // namespace

int ksslWaitIsSafe(KSThread* thread, void* lock) {
  return ownersSafe(thread, ownersOf(lock), nullptr) ? 1 : 0;
}

KSSharedLock* ksslInit(KSSharedLock* lock) {
  makeLockManagerMutex();
  lock->owners = nullptr;
  lock->exclusiveOwner = nullptr;
  lock->waitingShared = lock->waitingExclusive = lock->waitingPartial = 0;
  lock->waitingFree = lock->waitingUpgrade = 0;
  lock->sharedOwners = lock->partialOwners = 0;
  lock->exclusiveWaitsEnded = 0;
  lock->sharedCondition = ksCondCreate(nullptr);
  lock->exclusiveCondition = ksCondCreate(nullptr);
  lock->partialCondition = ksCondCreate(nullptr);
  lock->upgradeCondition = ksCondCreate(nullptr);
  lock->freeCondition = ksCondCreate(nullptr);
  return lock;
}

void ksslDestroy(KSSharedLock* lock) {
  {
    // A waiter would wake on a destroyed condition and read freed fields.
    KSMutexGuard guard(gMutex);
    if (lock->waitingShared + lock->waitingExclusive + lock->waitingPartial + lock->waitingFree +
        lock->waitingUpgrade)
      ksBugCheck("ksslDestroy: Waiters not 0");
  }
  for (pthread_cond_t** condition :
       {&lock->sharedCondition, &lock->exclusiveCondition, &lock->partialCondition,
        &lock->upgradeCondition, &lock->freeCondition}) {
    if (*condition) ksCondDestroy(nullptr, *condition);
    *condition = nullptr;
  }
}

int ksslLock(KSSharedLock* lock, pthread_mutex_t* callerMutex, int kind, int noWait,
             const int32_t* cancel) {
  switch (kind) {
    case kKSSharedLockShared:
      return ksslLockShared(lock, callerMutex, noWait, cancel);
    case kKSSharedLockExclusive:
      return ksslLockExclusive(lock, callerMutex, noWait, cancel);
    case kKSSharedLockPartial:
      return ksslLockPartial(lock, callerMutex, noWait, cancel);
    case kKSSharedLockWaitFree:
      // ksslLockWait has no no-wait flag, but a caller that asked not to
      // wait must not be left waiting.
      return requestHold(lock, callerMutex, kind, noWait, cancel);
    default:
      return 0;
  }
}

int ksslLockShared(KSSharedLock* lock, pthread_mutex_t* callerMutex, int noWait,
                   const int32_t* cancel) {
  return requestHold(lock, callerMutex, kKSSharedLockShared, noWait, cancel);
}

int ksslLockExclusive(KSSharedLock* lock, pthread_mutex_t* callerMutex, int noWait,
                      const int32_t* cancel) {
  return requestHold(lock, callerMutex, kKSSharedLockExclusive, noWait, cancel);
}

int ksslLockPartial(KSSharedLock* lock, pthread_mutex_t* callerMutex, int noWait,
                    const int32_t* cancel) {
  return requestHold(lock, callerMutex, kKSSharedLockPartial, noWait, cancel);
}

int ksslLockWait(KSSharedLock* lock, pthread_mutex_t* callerMutex, const int32_t* cancel) {
  return requestHold(lock, callerMutex, kKSSharedLockWaitFree, 0, cancel);
}

int ksslUpgrade(KSSharedLock* lock, pthread_mutex_t* callerMutex, int noWait,
                const int32_t* cancel) {
  KSThread* self = ksthCurrent();
  KSMutexGuard guard(gMutex);
  if (lock->exclusiveOwner == self) ksBugCheck("Illegal lock upgrade - owner by self");
  if (lock->sharedOwners == 0) ksBugCheck("Illegal lock upgrade - not locked");
  if (lock->partialOwners != 0) ksBugCheck("Illeagl lock upgrade - partial owners");
  // The caller's entry is out of the list while it waits, so that the cycle
  // test of this wait and of others' does not find the caller's own hold.
  KSLockOwner* entry = unlinkOwner(&lock->owners, self);
  if (!entry) ksBugCheck("Owner not found");
  if (holds(lock->owners, self)) ksBugCheck("Illegal lock upgrade - not read locked by self");

  int result = 1;
  bool waited = false;
  if (lock->waitingUpgrade) result = 0;
  while (result && lock->sharedOwners != 1) {
    if (!ksslWaitIsSafe(self, lock) || noWait) {
      result = 0;
      break;
    }
    ksthSetWaitLock(self, lock);
    lock->waitingUpgrade++;
    if (callerMutex) pthread_mutex_unlock(callerMutex);
    WaitStep step = kWoken;
    while (lock->sharedOwners != 1) {
      step = waitStep(lock->upgradeCondition, cancel);
      if (step == kCancelled) break;
    }
    retakeCallerMutex(callerMutex);
    lock->waitingUpgrade--;
    ksthSetWaitLock(self, nullptr);
    waited = true;
    if (step == kCancelled) result = 0;
  }
  if (waited) endExclusiveWait(lock, result);
  if (result) {
    if (lock->exclusiveOwner) ksBugCheck("Illegal lock upgrade - lock is owned");
    publish(lock->exclusiveOwner, self);
    publish(lock->sharedOwners, 0);
  }
  // After a failure the entry stands for the shared hold kept, after success
  // for the exclusive hold.
  entry->next = lock->owners;
  lock->owners = entry;
  return result;
}

void ksslUnlock(KSSharedLock* lock, int kind) {
  if (kind != kKSSharedLockShared && kind != kKSSharedLockExclusive && kind != kKSSharedLockPartial)
    return;
  KSThread* self = ksthCurrent();
  KSMutexGuard guard(gMutex);
  removeOwnerOrDie(&lock->owners, self);
  switch (kind) {
    case kKSSharedLockExclusive:
      if (lock->exclusiveOwner != self) ksBugCheck("Illegal owner");
      if (lock->sharedOwners != 0) ksBugCheck("Shared owners not 0");
      if (lock->partialOwners != 0) ksBugCheck("Partial owners not 0");
      publish(lock->exclusiveOwner, static_cast<KSThread*>(nullptr));
      break;
    case kKSSharedLockShared:
      if (lock->exclusiveOwner) ksBugCheck("Illegal owner");
      if (lock->sharedOwners < 1) ksBugCheck("Illegal shared owners for KSSharedLock");
      if (lock->partialOwners != 0) ksBugCheck("Illegal partial owners for KSSharedLock");
      publish(lock->sharedOwners, lock->sharedOwners - 1);
      break;
    default:
      if (lock->exclusiveOwner) ksBugCheck("Illegal owner");
      if (lock->sharedOwners != 0) ksBugCheck("Illegal shared owners for KSSharedLock");
      if (lock->partialOwners < 1) ksBugCheck("Illegal partial owners for KSSharedLock");
      lock->partialOwners--;
      break;
  }
  wakeWaiters(lock);
}

void* ksslWaitingFor(const KSThread* thread) {
  makeLockManagerMutex();
  KSMutexGuard guard(gMutex);
  return ksthWaitLock(thread);
}

KSLockFieldsGuard::KSLockFieldsGuard(const void*) {
  makeLockManagerMutex();
  pthread_mutex_lock(gMutex);
}

KSLockFieldsGuard::~KSLockFieldsGuard() { pthread_mutex_unlock(gMutex); }

int ksslIsLocked(KSSharedLock* lock, int includeShared) {
  if (std::atomic_ref<KSThread*>(lock->exclusiveOwner).load(std::memory_order_relaxed)) return 1;
  if (!includeShared) return 0;
  return std::atomic_ref<int32_t>(lock->sharedOwners).load(std::memory_order_relaxed) != 0;
}

// --- Row locks ---------------------------------------------------------------

KSSimpleLock* kssllInitLock(KSSimpleLock* lock) {
  makeLockManagerMutex();
  lock->owners = nullptr;
  lock->writer = nullptr;
  lock->upgrader = nullptr;
  lock->waiters = 0;
  lock->condition = ksCondCreate(nullptr);
  return lock;
}

KSSimpleLock* kssllCreateLock() {
  return kssllInitLock(static_cast<KSSimpleLock*>(ksZoneMalloc(nullptr, sizeof(KSSimpleLock))));
}

namespace {

// Waits for a row lock while blocked() holds. false: the wait would close a
// cycle, or it was cancelled. The holds of passOver are left out of the cycle
// test (the caller's own reader holds when it upgrades).
template <class Blocked>
bool waitForRowLock(KSSimpleLock* lock, KSThread* self, const KSThread* passOver,
                    const int32_t* cancel, Blocked blocked) {
  while (blocked()) {
    if (!ownersSafe(self, lock->owners, passOver)) return false;
    ksthSetWaitLock(self, lock);
    lock->waiters++;
    WaitStep step = kWoken;
    while (blocked() && step != kCancelled) step = waitStep(lock->condition, cancel);
    lock->waiters--;
    ksthSetWaitLock(self, nullptr);
    if (step == kCancelled) return false;
  }
  return true;
}

}  // namespace

int kssllLockRead(KSSimpleLock* lock, const int32_t* cancel) {
  KSThread* self = ksthCurrent();
  KSMutexGuard guard(gMutex);
  if (!holds(lock->owners, self) &&
      !waitForRowLock(lock, self, nullptr, cancel, [&] { return lock->writer != nullptr; }))
    return 0;
  addOwner(&lock->owners, self);
  return 1;
}

int kssllLockWrite(KSSimpleLock* lock, const int32_t* cancel) {
  KSThread* self = ksthCurrent();
  KSMutexGuard guard(gMutex);
  if (lock->writer != self) {
    if (holds(lock->owners, self)) {
      // Upgrade: wait until every hold is the caller's. Recording the wait and
      // testing it for a cycle refuses an upgrade that would wait for a thread
      // that waits for the caller, instead of waiting for ever.
      if (lock->upgrader) return 0;
      lock->upgrader = self;
      bool granted =
          waitForRowLock(lock, self, self, cancel, [&] { return !onlyHolder(lock->owners, self); });
      lock->upgrader = nullptr;
      if (!granted) return 0;
    } else if (!waitForRowLock(lock, self, nullptr, cancel,
                               [&] { return lock->owners != nullptr; })) {
      return 0;
    }
    lock->writer = self;
  }
  addOwner(&lock->owners, self);
  return 1;
}

int kssllTryLockWrite(KSSimpleLock* lock) {
  KSThread* self = ksthCurrent();
  KSMutexGuard guard(gMutex);
  if (lock->writer != self) {
    if (holds(lock->owners, self)) {
      if (lock->upgrader) return kKSSimpleLockOtherUpgrader;
      if (!onlyHolder(lock->owners, self)) return kKSSimpleLockOtherReaders;
    } else if (lock->owners) {
      return kKSSimpleLockHeldByOthers;
    }
    lock->writer = self;
  }
  addOwner(&lock->owners, self);
  return kKSSimpleLockGranted;
}

void kssllUnlockOwner(KSSimpleLock* lock) {
  KSThread* self = ksthCurrent();
  KSMutexGuard guard(gMutex);
  removeOwnerOrDie(&lock->owners, self);
  if (!holds(lock->owners, self)) {
    if (lock->writer == self) lock->writer = nullptr;
    pthread_cond_broadcast(lock->condition);
  }
}

void kssllUnlockAll(KSSimpleLock* lock, int mustOwn) {
  KSThread* self = ksthCurrent();
  KSMutexGuard guard(gMutex);
  bool found = false;
  while (KSLockOwner* entry = unlinkOwner(&lock->owners, self)) {
    freeOwner(entry);
    found = true;
  }
  if (!found && mustOwn) ksBugCheck("Owner not found");
  if (lock->writer == self) lock->writer = nullptr;
  pthread_cond_broadcast(lock->condition);
}

int kssllIsLocked(KSSimpleLock* lock) {
  KSMutexGuard guard(gMutex);
  return lock->writer || lock->owners ? 1 : 0;
}

namespace {
void checkFree(const KSSimpleLock* lock) {
  KSMutexGuard guard(gMutex);
  // A waiter would wake on a destroyed condition and read freed fields.
  if (lock->waiters) ksBugCheck("kssllClearLock: Waiters not 0");
  if (lock->owners) ksBugCheck("kssllClearLock: Owner not null");
  if (lock->writer) ksBugCheck("kssllClearLock: Write not null");
}
}  // namespace

void kssllClearLock(KSSimpleLock* lock) {
  checkFree(lock);
  ksCondDestroy(nullptr, lock->condition);
  lock->condition = nullptr;
}

void kssllFreeLock(KSSimpleLock* lock) {
  kssllClearLock(lock);
  ksZoneFree(nullptr, lock);
}
