#include "KSLockManager.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sched.h>
#include <mutex>
#include <vector>

#include "KSDiagnostics.h"
#include "KSThread.h"
#include "KSZone.h"

// Layout: each lock has a guard word of its own, a spin lock held for a few
// instructions, which guards the lock's fields; requests, grants and
// releases that do not wait take only that, so a pair costs two atomic
// exchanges, as a reader-writer lock's does. Waiting needs a mutex for the
// condition variables: each lock has a wait mutex too, which a waiter holds
// from before it tests its condition until the condition's wait releases
// it, and which a release takes (after its guard word) only to signal
// waiters that exist, so no wake-up is lost. The lock-manager mutex guards
// the waiting-for slots of the thread records and the cycle test's scratch:
// a thread takes it to start or end a wait. Order: the caller's mutex, the
// lock-manager mutex, a lock's wait mutex, a guard word. Guard words are
// leaves: nobody waits for anything while holding one, and nobody holds two
// (the cycle test reads the owners of the locks that waiting threads wait
// for one lock at a time).
//
// Why the cycle test stays exact: a waiting-for slot changes only under the
// lock-manager mutex, so while the test runs the set of waiting threads and
// what they wait for is fixed. Owner lists may change meanwhile, but a grant
// that does not wait goes to a thread that is not waiting, and such a thread
// cannot close a cycle until it waits itself, which it can only start after
// this test ends. A waiter keeps its slot set until it holds the
// lock-manager mutex again, so a woken waiter still counts as waiting.
namespace {

pthread_mutex_t* gMutex;  // the lock-manager mutex
std::once_flag gMutexOnce;

void makeLockManagerMutex() {
  std::call_once(gMutexOnce, [] { gMutex = ksMutexCreate(nullptr); });
}

// The calling thread's record, looked up once per thread: every request
// and release needs it. A record lives as long as its thread runs.
KSThread* currentThread() {
  thread_local KSThread* self = nullptr;
  if (!self) self = ksthCurrent();
  return self;
}

// The fields both lock types share, at the same places.
struct LockHead {
  KSLockOwner* owners;
  uint32_t guard;
  uint32_t ownEntryUsed;
  KSLockOwner ownEntry;
  char typeFields[32];
  pthread_mutex_t waitMutex;
};
static_assert(offsetof(KSSharedLock, owners) == offsetof(LockHead, owners) &&
              offsetof(KSSimpleLock, owners) == offsetof(LockHead, owners));
static_assert(offsetof(KSSharedLock, guard) == offsetof(LockHead, guard) &&
              offsetof(KSSimpleLock, guard) == offsetof(LockHead, guard));
static_assert(offsetof(KSSharedLock, ownEntryUsed) == offsetof(LockHead, ownEntryUsed) &&
              offsetof(KSSimpleLock, ownEntryUsed) == offsetof(LockHead, ownEntryUsed));
static_assert(offsetof(KSSharedLock, ownEntry) == offsetof(LockHead, ownEntry) &&
              offsetof(KSSimpleLock, ownEntry) == offsetof(LockHead, ownEntry));
static_assert(offsetof(KSSharedLock, waitMutex) == offsetof(LockHead, waitMutex) &&
              offsetof(KSSimpleLock, waitMutex) == offsetof(LockHead, waitMutex));
// A request and a release read only the first cache line of a row lock.
static_assert(offsetof(LockHead, waitMutex) == 64);

LockHead* headOf(const void* lock) { return static_cast<LockHead*>(const_cast<void*>(lock)); }
pthread_mutex_t* waitMutexOf(const void* lock) { return &headOf(lock)->waitMutex; }

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The guard word: spins a little, then yields, until it is free.
void lockFields(const void* lock) {
  std::atomic_ref<uint32_t> word(headOf(lock)->guard);
  for (int spins = 0; word.exchange(1, std::memory_order_acquire);) {
    do {
      if (++spins < 100)
        pause();
      else
        sched_yield();
    } while (word.load(std::memory_order_relaxed));
  }
}

void unlockFields(const void* lock) {
  std::atomic_ref<uint32_t>(headOf(lock)->guard).store(0, std::memory_order_release);
}

class FieldsGuard {
 public:
  explicit FieldsGuard(const void* lock) : lock_(lock) { lockFields(lock_); }
  ~FieldsGuard() { unlockFields(lock_); }
  FieldsGuard(const FieldsGuard&) = delete;
  FieldsGuard& operator=(const FieldsGuard&) = delete;

 private:
  const void* lock_;
};

// Fields that ksslIsLocked reads without the guard word are written through this.
template <class T>
void publish(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// The flag is set by another thread without any mutex.
bool cancelSet(const int32_t* cancel) {
  return cancel && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0;
}

// --- Owner lists -------------------------------------------------------------

// Owner entries and row locks made here are written on every hold and
// release by the thread that holds them: each gets a region of two cache
// lines of its own, so that threads working on locks of their own never
// write into one another's lines. The regions are aligned to one line, not
// to a pair: a zone block 48 bytes longer than the region holds one, and
// locks made one after another lie 192 bytes apart. Aligned to 128 bytes
// they lay 256 apart, every first line (all that a request and a release
// touch) at the same place in 256 bytes, so in a quarter of the cache sets:
// eight threads on rows of their own then took 1.4 times one thread's time
// per hold, against 1.0 to 1.1 times now. The region's last word keeps the
// block's address for the free.
constexpr size_t kUnsharedBytes = 128;
constexpr size_t kUnsharedUsable = kUnsharedBytes - sizeof(void*);
constexpr size_t kLineBytes = 64;

void* allocateUnshared() {
  // The zone aligns blocks to 16 bytes.
  auto* block = static_cast<char*>(ksZoneMalloc(nullptr, kUnsharedBytes + kLineBytes - 16));
  char* region = block + (-reinterpret_cast<uintptr_t>(block) & (kLineBytes - 1));
  std::memcpy(region + kUnsharedUsable, &block, sizeof block);
  return region;
}

void freeUnshared(void* region) {
  void* block;
  std::memcpy(&block, static_cast<char*>(region) + kUnsharedUsable, sizeof block);
  ksZoneFree(nullptr, block);
}

// Each lock carries one entry of its own, used by a hold when it is free,
// so that a lock held once at a time (most row locks) needs no other entry
// and a hold touches only the lock's lines. Further entries come from the
// holding thread: each thread keeps a few entries of its ended holds for its
// next ones, so a hold is made and ended without a trip through the zone,
// and threads on locks of their own share nothing. An entry is always
// unlinked by the thread that linked it. The list is plain data, read
// without a guard on every hold; a second object, made when the thread first
// allocates an entry, gives the kept entries back when the thread ends.
struct SpareOwners {
  KSLockOwner* first;
  int count;
};
thread_local SpareOwners tSpareOwners;
constexpr int kSpareOwnersKept = 64;

struct SpareOwnersRelease {
  ~SpareOwnersRelease() {
    while (KSLockOwner* entry = tSpareOwners.first) {
      tSpareOwners.first = entry->next;
      freeUnshared(entry);
    }
    tSpareOwners.count = 0;
  }
};
thread_local SpareOwnersRelease tSpareOwnersRelease;

void freeOwner(void* lock, KSLockOwner* entry) {
  if (entry == &headOf(lock)->ownEntry) {
    headOf(lock)->ownEntryUsed = 0;
    return;
  }
  if (tSpareOwners.count >= kSpareOwnersKept) {
    freeUnshared(entry);
    return;
  }
  entry->next = tSpareOwners.first;
  tSpareOwners.first = entry;
  tSpareOwners.count++;
}

void addOwner(void* lock, KSThread* thread) {
  LockHead* head = headOf(lock);
  KSLockOwner* entry;
  if (!head->ownEntryUsed) {
    head->ownEntryUsed = 1;
    entry = &head->ownEntry;
  } else if ((entry = tSpareOwners.first)) {
    tSpareOwners.first = entry->next;
    tSpareOwners.count--;
  } else {
    static_cast<void>(&tSpareOwnersRelease);  // made once per thread, from here
    entry = static_cast<KSLockOwner*>(allocateUnshared());
  }
  entry->thread = thread;
  entry->next = head->owners;
  head->owners = entry;
}

// Unlinks the first entry of thread and hands it back; NULL when it has none.
KSLockOwner* unlinkOwner(void* lock, const KSThread* thread) {
  for (KSLockOwner** link = &headOf(lock)->owners; *link; link = &(*link)->next) {
    if ((*link)->thread == thread) {
      KSLockOwner* entry = *link;
      *link = entry->next;
      return entry;
    }
  }
  return nullptr;
}

void removeOwnerOrDie(void* lock, const KSThread* thread) {
  KSLockOwner* entry = unlinkOwner(lock, thread);
  if (!entry) ksBugCheck("Owner not found");
  freeOwner(lock, entry);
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

// Scratch of the cycle test, kept between tests and guarded by the
// lock-manager mutex: the threads whose wait was already followed, and the
// holders still to look at.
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

// A holder met by the walk, and the thread whose wait led to it.
struct Holder {
  const KSThread* thread;
  const KSThread* waiter;
};

ThreadSet gVisited;
std::vector<Holder> gWalk;

void pushHolders(const KSLockOwner* owners, const KSThread* waiter) {
  for (; owners; owners = owners->next) gWalk.push_back({owners->thread, waiter});
}

// Whether thread may wait for lock without closing a cycle, with the
// lock-manager mutex, lock's wait mutex and guard word held. A thread never waits for its
// own holds, so the entries of the thread whose wait led to a lock are
// passed over: only a reader waiting to upgrade waits for a lock it holds
// itself (passOver is that reader, or NULL). Every thread's wait is followed
// once, so the test is linear in the holds and waits it meets however often
// a thread holds a lock.
//
// Once lock's holders are noted its guard word is let go until the end, so
// that the walk holds one guard word at a time; the caller tests again what
// it found under it.
bool waitIsSafe(const KSThread* thread, void* lock, const KSThread* passOver) {
  gVisited.clear();
  gWalk.clear();
  pushHolders(headOf(lock)->owners, passOver);
  unlockFields(lock);
  bool safe = true;
  while (!gWalk.empty()) {
    Holder holder = gWalk.back();
    gWalk.pop_back();
    if (holder.thread == holder.waiter) continue;
    if (holder.thread == thread) {
      safe = false;
      break;
    }
    void* next = ksthWaitLock(holder.thread);
    if (!next || !gVisited.insert(holder.thread)) continue;
    FieldsGuard guard(next);
    pushHolders(headOf(next)->owners, holder.thread);
  }
  lockFields(lock);
  return safe;
}

// --- Waiting -----------------------------------------------------------------

// A wait with the lock's wait mutex and guard word held and the
// lock-manager mutex not held. Runs in steps of at most a second until
// blocked() is false or the cancel flag is seen set at a time-out; false
// when cancelled.
template <class Blocked>
bool waitWhile(pthread_cond_t* condition, const void* lock, const int32_t* cancel, Blocked blocked) {
  while (blocked()) {
    unlockFields(lock);
    bool timedOut = ksCondTimedWait(condition, waitMutexOf(lock), 1);
    lockFields(lock);
    if (timedOut && cancelSet(cancel)) return false;
  }
  return true;
}

// From a wait back to holding the caller's mutex, the lock-manager mutex,
// the wait mutex and the guard word, in their order.
void retakeAfterWait(const void* lock, pthread_mutex_t* callerMutex) {
  unlockFields(lock);
  pthread_mutex_unlock(waitMutexOf(lock));
  if (callerMutex) pthread_mutex_lock(callerMutex);
  pthread_mutex_lock(gMutex);
  pthread_mutex_lock(waitMutexOf(lock));
  lockFields(lock);
}

// From the guard word alone to all that a wait may need.
void takeForWait(const void* lock) {
  unlockFields(lock);
  pthread_mutex_lock(gMutex);
  pthread_mutex_lock(waitMutexOf(lock));
  lockFields(lock);
}

void releaseAll(const void* lock) {
  unlockFields(lock);
  pthread_mutex_unlock(waitMutexOf(lock));
  pthread_mutex_unlock(gMutex);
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

// The kinds of waiter that the lock's holds no longer block, under the
// guard word. Those that defer to a waiting exclusive request go back to
// waiting.
enum : unsigned { kWakeUpgrade = 1, kWakeExclusive = 2, kWakeShared = 4, kWakePartial = 8, kWakeFree = 16 };

unsigned waitersToWake(const KSSharedLock* lock) {
  bool anyOwner = lock->exclusiveOwner || lock->sharedOwners || lock->partialOwners;
  unsigned wake = 0;
  if (lock->waitingUpgrade && lock->sharedOwners == 1) wake |= kWakeUpgrade;
  if (lock->waitingExclusive && !anyOwner) wake |= kWakeExclusive;
  if (lock->waitingShared && !lock->exclusiveOwner && !lock->partialOwners) wake |= kWakeShared;
  if (lock->waitingPartial && !lock->exclusiveOwner && !lock->sharedOwners) wake |= kWakePartial;
  if (lock->waitingFree && !anyOwner) wake |= kWakeFree;
  return wake;
}

// With the wait mutex held.
void signalWaiters(KSSharedLock* lock, unsigned wake) {
  if (wake & kWakeUpgrade) pthread_cond_signal(lock->upgradeCondition);
  if (wake & kWakeExclusive) pthread_cond_signal(lock->exclusiveCondition);
  if (wake & kWakeShared) pthread_cond_broadcast(lock->sharedCondition);
  if (wake & kWakePartial) pthread_cond_broadcast(lock->partialCondition);
  if (wake & kWakeFree) pthread_cond_broadcast(lock->freeCondition);
}

// After a change made under the guard word alone, which is let go here: the
// wait mutex is taken only when there is someone to wake.
void unlockAndWake(KSSharedLock* lock) {
  if (!(lock->waitingShared | lock->waitingExclusive | lock->waitingPartial | lock->waitingFree |
        lock->waitingUpgrade)) {
    unlockFields(lock);
    return;
  }
  unsigned wake = waitersToWake(lock);
  unlockFields(lock);
  if (!wake) return;
  KSMutexGuard guard(&lock->waitMutex);
  signalWaiters(lock, wake);
}

// An exclusive request or upgrade that waited has ended: requests that
// deferred to it may go on. When it was granted its hold blocks them anyway.
// With the wait mutex held.
void endExclusiveWait(KSSharedLock* lock, bool granted) {
  lock->exclusiveWaitsEnded++;
  if (!granted) signalWaiters(lock, waitersToWake(lock));
}

// Waits until the request of this kind is no longer blocked, with the
// lock-manager mutex, the wait mutex and the guard word held on entry and
// on return (released while waiting, the caller's mutex too). false:
// refused (a cycle) or cancelled; the caller's mutex is held again either
// way.
bool waitUntilUnblocked(KSSharedLock* lock, pthread_mutex_t* callerMutex, int kind,
                        const Deference& deference, const int32_t* cancel) {
  KSThread* self = currentThread();
  auto held = [&] { return blocked(lock, kind) || deference.defers(lock); };
  bool waited = false, result = true;
  while (held()) {
    if (!waitIsSafe(self, lock, nullptr)) {
      result = false;
      break;
    }
    ksthSetWaitLock(self, lock);
    waitingCount(lock, kind)++;
    waited = true;
    pthread_mutex_unlock(gMutex);
    if (callerMutex) pthread_mutex_unlock(callerMutex);
    bool cancelled = !waitWhile(conditionOf(lock, kind), lock, cancel, held);
    retakeAfterWait(lock, callerMutex);
    waitingCount(lock, kind)--;
    ksthSetWaitLock(self, nullptr);
    if (cancelled) {
      result = false;
      break;
    }
  }
  if (waited && kind == kKSSharedLockExclusive) endExclusiveWait(lock, result);
  return result;
}

void grant(KSSharedLock* lock, int kind, KSThread* self) {
  if (kind == kKSSharedLockWaitFree) return;  // takes nothing
  addOwner(lock, self);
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
}

int requestHold(KSSharedLock* lock, pthread_mutex_t* callerMutex, int kind, int noWait,
                const int32_t* cancel) {
  KSThread* self = currentThread();
  lockFields(lock);
  const Deference deference(lock, kind, self);
  if (!blocked(lock, kind) && !deference.defers(lock)) {
    grant(lock, kind, self);
    unlockFields(lock);
    return 1;
  }
  if (noWait) {
    unlockFields(lock);
    return 0;
  }
  takeForWait(lock);
  bool granted = waitUntilUnblocked(lock, callerMutex, kind, deference, cancel);
  if (granted) grant(lock, kind, self);
  releaseAll(lock);
  return granted ? 1 : 0;
}

void initHead(void* lock) {
  makeLockManagerMutex();
  headOf(lock)->guard = 0;
  headOf(lock)->ownEntryUsed = 0;
  pthread_mutex_init(waitMutexOf(lock), nullptr);
}

}  // namespace

int ksslWaitIsSafe(KSThread* thread, void* lock) {
  return waitIsSafe(thread, lock, nullptr) ? 1 : 0;
}

KSSharedLock* ksslInit(KSSharedLock* lock) {
  initHead(lock);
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
    FieldsGuard guard(lock);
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
  pthread_mutex_destroy(&lock->waitMutex);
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
  KSThread* self = currentThread();
  lockFields(lock);
  if (lock->exclusiveOwner == self) ksBugCheck("Illegal lock upgrade - owner by self");
  if (lock->sharedOwners == 0) ksBugCheck("Illegal lock upgrade - not locked");
  if (lock->partialOwners != 0) ksBugCheck("Illeagl lock upgrade - partial owners");
  // The caller's entry is out of the list while it waits, so that the cycle
  // test of this wait and of others' does not find the caller's own hold.
  KSLockOwner* entry = unlinkOwner(lock, self);
  if (!entry) ksBugCheck("Owner not found");
  if (holds(lock->owners, self)) ksBugCheck("Illegal lock upgrade - not read locked by self");

  int result = 1;
  bool waited = false, both = false;
  if (lock->waitingUpgrade) result = 0;
  if (result && lock->sharedOwners != 1 && !noWait) {
    // Waiting needs the lock-manager mutex, taken before the lock's; the
    // entry goes back meanwhile, and what was found is found again.
    entry->next = lock->owners;
    lock->owners = entry;
    takeForWait(lock);
    both = true;
    entry = unlinkOwner(lock, self);
    if (lock->waitingUpgrade) result = 0;
  }
  while (result && lock->sharedOwners != 1) {
    // Another upgrade may have begun to wait while the cycle test ran.
    if (noWait || !waitIsSafe(self, lock, nullptr) || lock->waitingUpgrade) {
      result = 0;
      break;
    }
    ksthSetWaitLock(self, lock);
    lock->waitingUpgrade++;
    waited = true;
    pthread_mutex_unlock(gMutex);
    if (callerMutex) pthread_mutex_unlock(callerMutex);
    bool cancelled =
        !waitWhile(lock->upgradeCondition, lock, cancel, [&] { return lock->sharedOwners != 1; });
    retakeAfterWait(lock, callerMutex);
    lock->waitingUpgrade--;
    ksthSetWaitLock(self, nullptr);
    if (cancelled) result = 0;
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
  if (both)
    releaseAll(lock);
  else
    unlockFields(lock);
  return result;
}

void ksslUnlock(KSSharedLock* lock, int kind) {
  if (kind != kKSSharedLockShared && kind != kKSSharedLockExclusive && kind != kKSSharedLockPartial)
    return;
  KSThread* self = currentThread();
  lockFields(lock);
  removeOwnerOrDie(lock, self);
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
  unlockAndWake(lock);
}

void* ksslWaitingFor(const KSThread* thread) {
  makeLockManagerMutex();
  KSMutexGuard guard(gMutex);
  return ksthWaitLock(thread);
}

KSLockFieldsGuard::KSLockFieldsGuard(const void* lock) : lock_(lock) { lockFields(lock_); }

KSLockFieldsGuard::~KSLockFieldsGuard() { unlockFields(lock_); }

int ksslIsLocked(KSSharedLock* lock, int includeShared) {
  if (std::atomic_ref<KSThread*>(lock->exclusiveOwner).load(std::memory_order_relaxed)) return 1;
  if (!includeShared) return 0;
  return std::atomic_ref<int32_t>(lock->sharedOwners).load(std::memory_order_relaxed) != 0;
}

// --- Row locks ---------------------------------------------------------------

KSSimpleLock* kssllInitLock(KSSimpleLock* lock) {
  initHead(lock);
  lock->owners = nullptr;
  lock->writer = nullptr;
  lock->upgrader = nullptr;
  lock->waiters = 0;
  lock->waitingWriters = 0;
  lock->writeWaitsEnded = 0;
  lock->condition = ksCondCreate(nullptr);
  return lock;
}

KSSimpleLock* kssllCreateLock() {
  static_assert(sizeof(KSSimpleLock) <= kUnsharedUsable);
  return kssllInitLock(static_cast<KSSimpleLock*>(allocateUnshared()));
}

namespace {

// Waits for a row lock while blocked() holds, with the lock-manager mutex,
// the wait mutex and the guard word held on entry and on return (released
// while waiting). false: the wait would close a cycle, or it was cancelled. The
// holds of passOver are left out of the cycle test (the caller's own reader
// holds when it upgrades).
template <class Blocked>
bool waitForRowLock(KSSimpleLock* lock, KSThread* self, const KSThread* passOver,
                    const int32_t* cancel, Blocked blocked) {
  while (blocked()) {
    if (!waitIsSafe(self, lock, passOver)) return false;
    ksthSetWaitLock(self, lock);
    lock->waiters++;
    pthread_mutex_unlock(gMutex);
    bool cancelled = !waitWhile(lock->condition, lock, cancel, blocked);
    retakeAfterWait(lock, nullptr);
    lock->waiters--;
    ksthSetWaitLock(self, nullptr);
    if (cancelled) return false;
  }
  return true;
}

// A reader that arrives while n writers (upgraders included) wait, holding
// nothing of the row, waits until n such waits have ended, as a shared
// request does behind exclusive ones on a table lock.
struct RowDeference {
  uint32_t pending = 0;
  uint32_t endedAtArrival = 0;

  RowDeference(const KSSimpleLock* lock, const KSThread* self) {
    if (lock->waitingWriters && !holds(lock->owners, self)) {
      pending = uint32_t(lock->waitingWriters);
      endedAtArrival = lock->writeWaitsEnded;
    }
  }
  bool defers(const KSSimpleLock* lock) const {
    return pending && lock->writeWaitsEnded - endedAtArrival < pending;
  }
};

// The write hold once nothing blocks it any more, or 0; with what a wait
// needs held (see waitForRowLock).
int lockWriteWaiting(KSSimpleLock* lock, KSThread* self, const int32_t* cancel) {
  if (lock->writer != self) {
    bool upgrade = holds(lock->owners, self);
    // Upgrade: wait until every hold is the caller's. Recording the wait and
    // testing it for a cycle refuses an upgrade that would wait for a thread
    // that waits for the caller, instead of waiting for ever.
    if (upgrade && lock->upgrader) return 0;
    auto blocked = [&] { return upgrade ? !onlyHolder(lock->owners, self) : lock->owners != nullptr; };
    if (!blocked()) {
      lock->writer = self;
    } else {
      if (upgrade) lock->upgrader = self;
      lock->waitingWriters++;
      bool granted = waitForRowLock(lock, self, upgrade ? self : nullptr, cancel, blocked);
      lock->waitingWriters--;
      lock->writeWaitsEnded++;
      if (upgrade) lock->upgrader = nullptr;
      if (!granted) {
        // Readers that deferred to this wait may go on.
        if (lock->waiters) pthread_cond_broadcast(lock->condition);
        return 0;
      }
      lock->writer = self;
    }
  }
  addOwner(lock, self);
  return 1;
}

// Lets the guard word go and wakes the waiters, when there are any.
void unlockAndWakeRow(KSSimpleLock* lock, bool wake) {
  wake = wake && lock->waiters;
  unlockFields(lock);
  if (!wake) return;
  KSMutexGuard guard(&lock->waitMutex);
  pthread_cond_broadcast(lock->condition);
}

}  // namespace

int kssllLockRead(KSSimpleLock* lock, const int32_t* cancel) {
  KSThread* self = currentThread();
  lockFields(lock);
  const RowDeference deference(lock, self);
  if (holds(lock->owners, self) || (!lock->writer && !deference.defers(lock))) {
    addOwner(lock, self);
    unlockFields(lock);
    return 1;
  }
  takeForWait(lock);
  int granted = 0;
  // The writer may have gone while the guard word was let go.
  if (holds(lock->owners, self) ||
      waitForRowLock(lock, self, nullptr, cancel,
                     [&] { return lock->writer != nullptr || deference.defers(lock); })) {
    addOwner(lock, self);
    granted = 1;
  }
  releaseAll(lock);
  return granted;
}

int kssllLockWrite(KSSimpleLock* lock, const int32_t* cancel) {
  KSThread* self = currentThread();
  lockFields(lock);
  // Granted at once when nobody else holds the lock.
  if (lock->writer == self || onlyHolder(lock->owners, self)) {
    bool reader = lock->writer != self && lock->owners;
    if (!(reader && lock->upgrader)) {
      lock->writer = self;
      addOwner(lock, self);
      unlockFields(lock);
      return 1;
    }
  }
  if (lock->writer != self && holds(lock->owners, self) && lock->upgrader) {
    unlockFields(lock);
    return 0;  // another reader already waits to upgrade
  }
  takeForWait(lock);
  int granted = lockWriteWaiting(lock, self, cancel);
  releaseAll(lock);
  return granted;
}

int kssllTryLockWrite(KSSimpleLock* lock) {
  KSThread* self = currentThread();
  FieldsGuard guard(lock);
  if (lock->writer != self) {
    if (holds(lock->owners, self)) {
      if (lock->upgrader) return kKSSimpleLockOtherUpgrader;
      if (!onlyHolder(lock->owners, self)) return kKSSimpleLockOtherReaders;
    } else if (lock->owners) {
      return kKSSimpleLockHeldByOthers;
    }
    lock->writer = self;
  }
  addOwner(lock, self);
  return kKSSimpleLockGranted;
}

void kssllUnlockOwner(KSSimpleLock* lock) {
  KSThread* self = currentThread();
  lockFields(lock);
  removeOwnerOrDie(lock, self);
  bool lastHold = !holds(lock->owners, self);
  if (lastHold && lock->writer == self) lock->writer = nullptr;
  unlockAndWakeRow(lock, lastHold);
}

void kssllUnlockAll(KSSimpleLock* lock, int mustOwn) {
  KSThread* self = currentThread();
  lockFields(lock);
  bool found = false;
  while (KSLockOwner* entry = unlinkOwner(lock, self)) {
    freeOwner(lock, entry);
    found = true;
  }
  if (!found && mustOwn) ksBugCheck("Owner not found");
  if (lock->writer == self) lock->writer = nullptr;
  unlockAndWakeRow(lock, true);
}

int kssllIsLocked(KSSimpleLock* lock) {
  FieldsGuard guard(lock);
  return lock->writer || lock->owners ? 1 : 0;
}

namespace {
void checkFree(KSSimpleLock* lock) {
  FieldsGuard guard(lock);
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
  pthread_mutex_destroy(&lock->waitMutex);
}

void kssllFreeLock(KSSimpleLock* lock) {
  kssllClearLock(lock);
  freeUnshared(lock);
}
