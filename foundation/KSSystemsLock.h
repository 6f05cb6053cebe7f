// The system lock: a recursive, owner-checked lock.
//
// One thread at a time holds it; the holder may take it again any number of
// times and only the holder may release it. The record is embedded in its
// owner's structure and initialised in place; DestroySystemsLock expects a
// free lock.
//
// Locking: a futex word (KSWakeMutex) is held while a thread owns the lock.
// Holds are short (a map look-up, a list link) and many threads take it, so
// a rival waits on that word alone rather than on a mutex and a condition.
// holder, owner and depth are written only by the holder; others read
// holder (atomically) only to learn that they are not it. A thread arriving
// at a release may take the lock first. There is no time-out.
//
// Misuse ("Not owned", "No owner", "Unbalanced UnlockSystems", a recursive
// take of a single-level lock) ends the process through ksBugCheck.
#pragma once

#include <cstdint>

#include "KSThread.h"

struct KSZone;

struct KSSystemsLock {
  KSWakeMutex mutex;    // held by the owner
  const void* holder;   // the holding thread's own tag (any thread has one); NULL when free
  KSThread* owner;      // holder's thread record (NULL without one); NULL when free
  int32_t depth;        // holder's nested acquisitions; 0 when free
  int32_t singleLevel;  // set: the holder may not take it again
};

KSSystemsLock* InitSystemsLock(KSSystemsLock* lock);

// Both take a zone for callers that name one; the lock allocates nothing.
KSSystemsLock* InitSystemsLockInZone(KSZone* zone, KSSystemsLock* lock);
KSSystemsLock* InitSingleLevelSystemsLock(KSZone* zone, KSSystemsLock* lock);

// Takes the lock for the calling thread; returns the new depth (1 for a first take).
int LockSystems(KSSystemsLock* lock);
// Releases one level; returns the remaining depth.
int UnlockSystems(KSSystemsLock* lock);

// Ends the lock; NULL is ignored. The lock must be free.
void DestroySystemsLock(KSSystemsLock* lock);
