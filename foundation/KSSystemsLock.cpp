#include "KSSystemsLock.h"

#include <atomic>
#include <new>

#include "KSDiagnostics.h"

namespace {

KSSystemsLock* initialize(KSSystemsLock* lock, int32_t singleLevel) {
  new (&lock->mutex) KSWakeMutex();
  lock->holder = nullptr;
  lock->owner = nullptr;
  lock->depth = 0;
  lock->singleLevel = singleLevel;
  return lock;
}

// A thread without a KSThread record still holds the lock as itself.
thread_local char tHolderTag;

std::atomic_ref<const void*> holderOf(KSSystemsLock* lock) { return std::atomic_ref<const void*>(lock->holder); }
std::atomic_ref<KSThread*> ownerOf(KSSystemsLock* lock) { return std::atomic_ref<KSThread*>(lock->owner); }

}  // namespace

KSSystemsLock* InitSystemsLock(KSSystemsLock* lock) { return initialize(lock, 0); }

KSSystemsLock* InitSystemsLockInZone(KSZone*, KSSystemsLock* lock) { return initialize(lock, 0); }

KSSystemsLock* InitSingleLevelSystemsLock(KSZone*, KSSystemsLock* lock) { return initialize(lock, 1); }

int LockSystems(KSSystemsLock* lock) {
  const void* self = &tHolderTag;
  // Only this thread sets holder to its tag, so a stale value is never it.
  if (holderOf(lock).load(std::memory_order_relaxed) != self) {
    lock->mutex.lock();
    holderOf(lock).store(self, std::memory_order_relaxed);
    ownerOf(lock).store(ksthCurrent(), std::memory_order_relaxed);
  }
  if (lock->singleLevel && lock->depth != 0) ksBugCheck("Gotscha!");
  return ++lock->depth;
}

int UnlockSystems(KSSystemsLock* lock) {
  const void* self = &tHolderTag;
  const void* holder = holderOf(lock).load(std::memory_order_relaxed);
  // Another thread's depth is read only to name the misuse.
  const int32_t depth =
      holder == self ? lock->depth : std::atomic_ref<int32_t>(lock->depth).load(std::memory_order_relaxed);
  if (depth == 0) ksBugCheck("Unbalanced UnlockSystems");
  if (holder == nullptr) ksBugCheck("No owner");
  if (holder != self) ksBugCheck("Not owned");
  const int32_t remaining = --lock->depth;
  if (remaining == 0) {
    ownerOf(lock).store(nullptr, std::memory_order_relaxed);
    holderOf(lock).store(nullptr, std::memory_order_relaxed);
    lock->mutex.unlock();  // the next holder writes depth from here on
  }
  return remaining;
}

// Nothing was allocated for it.
void DestroySystemsLock(KSSystemsLock*) {}
