#include "KSSystemsLock.h"

#include "KSDiagnostics.h"
#include "KSThread.h"

namespace {

KSSystemsLock* initialize(KSZone* zone, KSSystemsLock* lock, int32_t singleLevel) {
  lock->mutex = ksMutexCreate(zone);
  lock->condition = ksCondCreate(zone);
  lock->owner = nullptr;
  lock->depth = 0;
  lock->singleLevel = singleLevel;
  lock->zone = zone;
  return lock;
}

}  // namespace

KSSystemsLock* InitSystemsLock(KSSystemsLock* lock) { return initialize(nullptr, lock, 0); }

KSSystemsLock* InitSystemsLockInZone(KSZone* zone, KSSystemsLock* lock) {
  return initialize(zone, lock, 0);
}

KSSystemsLock* InitSingleLevelSystemsLock(KSZone* zone, KSSystemsLock* lock) {
  return initialize(zone, lock, 1);
}

int LockSystems(KSSystemsLock* lock) {
  KSThread* self = ksthCurrent();
  KSMutexGuard guard(lock->mutex);
  if (lock->owner != self) {
    while (lock->owner != nullptr) pthread_cond_wait(lock->condition, lock->mutex);
    lock->owner = self;
  }
  if (lock->singleLevel && lock->depth != 0) ksBugCheck("Gotscha!");
  return ++lock->depth;
}

int UnlockSystems(KSSystemsLock* lock) {
  KSThread* self = ksthCurrent();
  KSMutexGuard guard(lock->mutex);
  if (lock->depth == 0) ksBugCheck("Unbalanced UnlockSystems");
  if (lock->owner == nullptr) ksBugCheck("No owner");
  if (lock->owner != self) ksBugCheck("Not owned");
  if (--lock->depth == 0) {
    lock->owner = nullptr;
    pthread_cond_signal(lock->condition);
  }
  return lock->depth;
}

void DestroySystemsLock(KSSystemsLock* lock) {
  if (!lock) return;
  if (lock->condition) ksCondDestroy(lock->zone, lock->condition);
  if (lock->mutex) ksMutexDestroy(lock->zone, lock->mutex);
  lock->condition = nullptr;
  lock->mutex = nullptr;
}
