// The system lock: a recursive, owner-checked lock.
//
// One thread at a time holds it; the holder may take it again any number of
// times and only the holder may release it. The record is embedded in its
// owner's structure and initialised in place; its mutex and condition are
// made in a zone and freed by DestroySystemsLock, which expects a free lock.
//
// Locking: the record's own mutex guards owner and depth and is held only for
// the few instructions of each call; waiting happens on the condition. Any
// thread with a KSThread record may call. A release signals one waiter, and a
// thread arriving meanwhile may take the lock first (the waiter waits again).
// There is no time-out.
//
// Misuse ("Not owned", "No owner", "Unbalanced UnlockSystems", a recursive
// take of a single-level lock) ends the process through ksBugCheck.
#pragma once

#include <pthread.h>
#include <cstdint>

struct KSThread;
struct KSZone;

struct KSSystemsLock {
  pthread_mutex_t* mutex;     // guards the fields below
  pthread_cond_t* condition;  // threads waiting for the lock
  KSThread* owner;            // holder; NULL when free
  int32_t depth;              // holder's nested acquisitions; 0 when free
  int32_t singleLevel;        // set: the holder may not take it again
  KSZone* zone;               // zone of mutex and condition (NULL: default), for freeing them
};

KSSystemsLock* InitSystemsLock(KSSystemsLock* lock);
KSSystemsLock* InitSystemsLockInZone(KSZone* zone, KSSystemsLock* lock);
KSSystemsLock* InitSingleLevelSystemsLock(KSZone* zone, KSSystemsLock* lock);

// Takes the lock for the calling thread; returns the new depth (1 for a first take).
int LockSystems(KSSystemsLock* lock);
// Releases one level; returns the remaining depth.
int UnlockSystems(KSSystemsLock* lock);

// Destroys and frees mutex and condition; NULL is ignored. The lock must be free.
void DestroySystemsLock(KSSystemsLock* lock);
