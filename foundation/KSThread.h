// Threads, mutexes, condition variables, the library-call lock, process
// services and local-time texts.
//
// Every thread of the system is started here, detached, with a 512000-byte
// stack, and carries a KSThread record as thread-specific data. The record
// belongs to its thread until the start function returns; a creator must
// not use the returned record after the thread may have ended.
//
// The lock-wait slot of a record is read and written only by the lock
// manager, under the lock-manager mutex. The manager's deadlock test reads
// the slots of threads it found holding a lock after it let that lock's
// guard go, so such a thread may have ended meanwhile: records of the
// default zone are therefore never freed but kept for the next thread (their
// slot is empty when a thread ends), and a stale read finds a record whose
// slot is empty or another thread's, which the test checks again.
//
// The library-call mutex is a plain mutex held only around single calls into
// non-reentrant parts of the C library; code holding it calls nothing that
// takes it again (the diagnostics take it, so never log while holding it).
#pragma once

#include <pthread.h>
#include <atomic>
#include <sys/types.h>
#include <cstddef>

struct KSZone;

struct KSThread {
  char name[33];
  void* argument;
  KSZone* zone;  // zone holding this record (NULL: the default zone)
  void* (*function)(void*);
  void* waitLock;  // the shared lock this thread waits for; NULL when none
  KSThread* nextSpare;  // while kept for the next thread
};

KSThread* ksthInitializeMain();
KSThread* ksthCreate(void* (*function)(void*), void* argument);
KSThread* ksthCreateInZone(KSZone* zone, void* (*function)(void*), void* argument);
KSThread* ksthCurrent();

// The lock manager's waiting-for slot of a thread record.
void ksthSetWaitLock(KSThread* thread, void* lock);
void* ksthWaitLock(const KSThread* thread);

pthread_mutex_t* ksMutexCreate(KSZone* zone);
void ksMutexDestroy(KSZone* zone, pthread_mutex_t* mutex);
size_t ksMutexSize();
pthread_cond_t* ksCondCreate(KSZone* zone);
void ksCondDestroy(KSZone* zone, pthread_cond_t* condition);
size_t ksCondSize();

// Conditions made by ksCondCreate time out on the monotonic clock.
// Waits until signalled or until the current whole second of the monotonic
// clock plus seconds; 1 when the wait timed out, else 0.
int ksCondTimedWait(pthread_cond_t* condition, pthread_mutex_t* mutex, int seconds);

// Holds a mutex for a scope.
class KSMutexGuard {
 public:
  explicit KSMutexGuard(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
  ~KSMutexGuard() { pthread_mutex_unlock(mutex_); }
  KSMutexGuard(const KSMutexGuard&) = delete;
  KSMutexGuard& operator=(const KSMutexGuard&) = delete;

 private:
  pthread_mutex_t* mutex_;
};

// A mutex whose holder may give it back and wake its waiter later: a holder
// of several gives them all back first and then makes the wake calls, so the
// last one given back is not held through the others' wakes. Otherwise a
// plain mutex (no spinning, no fairness). Not for condition variables.
class KSWakeMutex {
 public:
  void lock();
  bool tryLock();
  void unlock() {
    if (giveBack()) wake();
  }
  // Lets the mutex go; true when a waiter sleeps and wake() is owed.
  bool giveBack();
  // Wakes one waiter. The mutex must outlive the call.
  void wake();

 private:
  // 0 free, 1 held, 2 held with waiters (or some that were).
  std::atomic<int> word_{0};
};

void ksLockLibraryCalls();
void ksUnlockLibraryCalls();
// The library-call mutex exists from the start of the process (so diagnostics
// work before and during ksInitialize); this is kept for callers and does nothing.
void ksInitializeLibraryCallLock();

// 1 in the child that goes on, 0 when the process stays in the foreground,
// -1 when the child could not restore its signal handlers. The parent stays
// until the child calls ksDaemonReady (then exits 0) or ends.
int ksDaemonStart();
void ksDaemonReady();
void ksDaemonize();
int ksTerminateProcess(pid_t processId);
pid_t ksProcessId();

size_t ksLocalTimeText(const char* format, char* buffer, size_t size)
    __attribute__((format(strftime, 1, 0)));
void ksLocalTimeParts(int* year, int* month, int* day, int* hour, int* minute, int* second);
void ksLocalTimestampText(char* buffer, size_t size);
void ksLocalTimestampForFileName(char* buffer, size_t size);
void ksTimestampForFileName(char* text);
