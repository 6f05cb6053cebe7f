#include "KSThread.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KSDiagnostics.h"
#include "KSZone.h"

namespace {

constexpr size_t kThreadStackSize = 512000;

pthread_key_t gThreadKey;
pthread_once_t gThreadKeyOnce = PTHREAD_ONCE_INIT;
bool gThreadKeyMade;
std::atomic<int> gThreadCounter{0};
// Ended threads' records of the default zone (see the header), linked
// through nextSpare: plain statics, so that a detached thread ending during
// the process's exit finds them intact.
pthread_mutex_t gSpareThreadsMutex = PTHREAD_MUTEX_INITIALIZER;
KSThread* gSpareThreads;
// Static so that a diagnostic written before ksInitialize (or by a fatal
// error inside it) finds the mutex already there.
pthread_mutex_t gLibraryMutex = PTHREAD_MUTEX_INITIALIZER;

void makeThreadKey() { gThreadKeyMade = pthread_key_create(&gThreadKey, nullptr) == 0; }

void ensureThreadKey() {
  pthread_once(&gThreadKeyOnce, makeThreadKey);
  if (!gThreadKeyMade) ksBugCheck("Cannot create key");
}

// A write to a closed peer, or past the file-size limit (a quota, a
// shell's ulimit), answers EPIPE or EFBIG to its caller, which refuses the
// reply or the commit, rather than ending the process with its sessions.
bool ignoreWriteSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGPIPE, &action, nullptr) == 0 && sigaction(SIGXFSZ, &action, nullptr) == 0;
}

void* ksthStart(void* argument) {
  KSThread* thread = static_cast<KSThread*>(argument);
  ensureThreadKey();
  if (pthread_setspecific(gThreadKey, thread) != 0) ksBugCheck("Cannot set specific");
  if (!ignoreWriteSignals()) ksBugCheck("Could not establish signal handlers for SIGPIPE and SIGXFSZ");
  thread->function(thread->argument);
  pthread_setspecific(gThreadKey, nullptr);
  if (thread->zone) {
    ksZoneFree(thread->zone, thread);
  } else {
    pthread_mutex_lock(&gSpareThreadsMutex);
    thread->nextSpare = gSpareThreads;
    gSpareThreads = thread;
    pthread_mutex_unlock(&gSpareThreadsMutex);
  }
  return nullptr;
}

}  // namespace

KSThread* ksthInitializeMain() {
  KSThread* thread = static_cast<KSThread*>(ksZoneCalloc(nullptr, 1, sizeof(KSThread)));
  snprintf(thread->name, sizeof thread->name, "KSMain_0");
  ensureThreadKey();
  if (pthread_setspecific(gThreadKey, thread) != 0) ksBugCheck("Cannot set specific");
  if (!ignoreWriteSignals()) ksBugCheck("Could not establish signal handlers for SIGPIPE and SIGXFSZ");
  return thread;
}

KSThread* ksthCreateInZone(KSZone* zone, void* (*function)(void*), void* argument) {
  KSThread* thread = nullptr;
  if (!zone) {
    pthread_mutex_lock(&gSpareThreadsMutex);
    if ((thread = gSpareThreads)) gSpareThreads = thread->nextSpare;
    pthread_mutex_unlock(&gSpareThreadsMutex);
  }
  // A kept record's wait slot is empty and stays untouched: only the lock
  // manager writes it, under its mutex.
  if (!thread) thread = static_cast<KSThread*>(ksZoneCalloc(zone, 1, sizeof(KSThread)));
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, kThreadStackSize);
  snprintf(thread->name, sizeof thread->name, "KSThread_%d", gThreadCounter.fetch_add(1));
  thread->argument = argument;
  thread->zone = zone;
  thread->function = function;
  pthread_t handle;
  if (pthread_create(&handle, &attributes, ksthStart, thread) != 0) ksBugCheck("Cannot create thread");
  pthread_attr_destroy(&attributes);
  return thread;
}

KSThread* ksthCreate(void* (*function)(void*), void* argument) {
  return ksthCreateInZone(nullptr, function, argument);
}

KSThread* ksthCurrent() {
  ensureThreadKey();
  return static_cast<KSThread*>(pthread_getspecific(gThreadKey));
}

void ksthSetWaitLock(KSThread* thread, void* lock) { thread->waitLock = lock; }
void* ksthWaitLock(const KSThread* thread) { return thread->waitLock; }

// Drepper's three-state futex mutex, as glibc's plain mutex behaves.
void KSWakeMutex::lock() {
  int seen = 0;
  if (word_.compare_exchange_strong(seen, 1, std::memory_order_acquire)) return;
  if (seen != 2) seen = word_.exchange(2, std::memory_order_acquire);
  while (seen != 0) {
    syscall(SYS_futex, reinterpret_cast<int*>(&word_), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
    seen = word_.exchange(2, std::memory_order_acquire);
  }
}

bool KSWakeMutex::tryLock() {
  int seen = 0;
  return word_.compare_exchange_strong(seen, 1, std::memory_order_acquire);
}

bool KSWakeMutex::giveBack() { return word_.exchange(0, std::memory_order_release) == 2; }

void KSWakeMutex::wake() {
  static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
  syscall(SYS_futex, reinterpret_cast<int*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

pthread_mutex_t* ksMutexCreate(KSZone* zone) {
  auto* mutex = static_cast<pthread_mutex_t*>(ksZoneMalloc(zone, sizeof(pthread_mutex_t)));
  pthread_mutex_init(mutex, nullptr);
  return mutex;
}

void ksMutexDestroy(KSZone* zone, pthread_mutex_t* mutex) {
  pthread_mutex_destroy(mutex);
  ksZoneFree(zone, mutex);
}

size_t ksMutexSize() { return sizeof(pthread_mutex_t); }

pthread_cond_t* ksCondCreate(KSZone* zone) {
  auto* condition = static_cast<pthread_cond_t*>(ksZoneMalloc(zone, sizeof(pthread_cond_t)));
  // Timed waits count on the monotonic clock, so a step of the wall clock
  // neither stretches nor cuts them.
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(condition, &attributes);
  pthread_condattr_destroy(&attributes);
  return condition;
}

void ksCondDestroy(KSZone* zone, pthread_cond_t* condition) {
  pthread_cond_destroy(condition);
  ksZoneFree(zone, condition);
}

size_t ksCondSize() { return sizeof(pthread_cond_t); }

int ksCondTimedWait(pthread_cond_t* condition, pthread_mutex_t* mutex, int seconds) {
  struct timespec deadline {};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += seconds;
  deadline.tv_nsec = 0;
  return pthread_cond_timedwait(condition, mutex, &deadline) == ETIMEDOUT ? 1 : 0;
}

void ksInitializeLibraryCallLock() {}

void ksLockLibraryCalls() { pthread_mutex_lock(&gLibraryMutex); }
void ksUnlockLibraryCalls() { pthread_mutex_unlock(&gLibraryMutex); }

// --- Process services ------------------------------------------------------

namespace {

volatile pid_t gDaemonChild;   // in the waiting parent: the child it forwards to
pid_t gDaemonParent;           // in the child: the parent that waits for ksDaemonReady
constexpr int kDaemonSignals[] = {SIGHUP, SIGTERM, SIGINT};

void daemonParentHandler(int signalNumber) {
  if (signalNumber == SIGHUP) _exit(0);
  if (gDaemonChild > 0) kill(gDaemonChild, signalNumber);
}

bool restoreHandlers(const struct sigaction* previous, int count) {
  bool ok = true;
  for (int i = 0; i < count; i++)
    if (sigaction(kDaemonSignals[i], &previous[i], nullptr) != 0) ok = false;
  return ok;
}

}  // namespace

int ksDaemonStart() {
  struct sigaction previous[3];
  struct sigaction action {};
  action.sa_handler = daemonParentHandler;
  sigfillset(&action.sa_mask);
  for (int i = 0; i < 3; i++) {
    if (sigaction(kDaemonSignals[i], &action, &previous[i]) != 0) {
      restoreHandlers(previous, i);
      return 0;
    }
  }
  // The three signals stay blocked until the parent knows its child, so a
  // terminate sent in between is forwarded instead of lost.
  sigset_t daemonSignals, previousMask;
  sigemptyset(&daemonSignals);
  for (int signalNumber : kDaemonSignals) sigaddset(&daemonSignals, signalNumber);
  pthread_sigmask(SIG_BLOCK, &daemonSignals, &previousMask);
  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) {
    restoreHandlers(previous, 3);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    return 0;
  }
  if (child > 0) {
    gDaemonChild = child;
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The child ended without saying it is ready: its start-up failed, and
    // the caller must see that rather than a success.
    if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
    _exit(128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
  }
  gDaemonParent = parent;
  bool restored = restoreHandlers(previous, 3);
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  if (!restored) return -1;
  setsid();
  return 1;
}

void ksDaemonReady() {
  // Only the parent still waiting in ksDaemonStart expects the signal.
  if (gDaemonParent > 0 && getppid() == gDaemonParent) kill(gDaemonParent, SIGHUP);
  gDaemonParent = 0;
}

void ksDaemonize() {
  pid_t child = fork();
  if (child < 0) return;
  if (child > 0) _exit(0);
  setsid();
}

int ksTerminateProcess(pid_t processId) {
  // 0 and negative ids address whole process groups.
  if (processId <= 0) return 0;
  return kill(processId, SIGTERM) == 0 ? 1 : 0;
}

pid_t ksProcessId() { return getpid(); }

// --- Local-time texts ------------------------------------------------------

namespace {
void localNow(struct tm* parts) {
  time_t now = time(nullptr);
  ksLockLibraryCalls();
  localtime_r(&now, parts);
  ksUnlockLibraryCalls();
}
}  // namespace

size_t ksLocalTimeText(const char* format, char* buffer, size_t size) {
  struct tm parts {};
  localNow(&parts);
  if (size == 0) return 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  size_t length = strftime(buffer, size, format, &parts);
#pragma GCC diagnostic pop
  if (length == 0) buffer[0] = 0;
  return length;
}

void ksLocalTimeParts(int* year, int* month, int* day, int* hour, int* minute, int* second) {
  struct tm parts {};
  localNow(&parts);
  *year = parts.tm_year + 1900;
  *month = parts.tm_mon + 1;
  *day = parts.tm_mday;
  *hour = parts.tm_hour;
  *minute = parts.tm_min;
  *second = parts.tm_sec;
}

namespace {
void timestampOrTooSmall(bool forFileName, char* buffer, size_t size) {
  if (size < 20) {
    if (size > 0) snprintf(buffer, size, "Size too small");
    return;
  }
  if (forFileName)
    ksLocalTimeText("%Y_%m_%d-%H_%M_%S", buffer, size);
  else
    ksLocalTimeText("%Y-%m-%d %H:%M:%S", buffer, size);
}
}  // namespace

void ksLocalTimestampText(char* buffer, size_t size) { timestampOrTooSmall(false, buffer, size); }

void ksLocalTimestampForFileName(char* buffer, size_t size) { timestampOrTooSmall(true, buffer, size); }

void ksTimestampForFileName(char* text) {
  for (int i = 0; text[i] && text[i] != '_'; i++) {
    if (text[i] == ':' || (text[i] == '-' && i != 10))
      text[i] = '_';
    else if (text[i] == ' ')
      text[i] = '-';
  }
}
