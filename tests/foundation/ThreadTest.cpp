#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <ctime>
#include <regex>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "KSThread.h"
#include "KSZone.h"
#include "QVTestSupport.h"

using namespace std::chrono;
using qvtest::ChildResult;

namespace {

struct Probe {
  std::atomic<KSThread*> seen{nullptr};
  std::atomic<bool> done{false};
  char name[33] = {};
};

void* recordSelf(void* argument) {
  auto* probe = static_cast<Probe*>(argument);
  KSThread* self = ksthCurrent();
  strcpy(probe->name, self->name);
  probe->seen = self;
  probe->done = true;
  return nullptr;
}

TEST(Threads, DISABLED_NamesInFreshProcess) {
  printf("%s\n", ksthCurrent()->name);
  for (int i = 0; i < 2; i++) {
    Probe probe;
    ksthCreate(recordSelf, &probe);
    while (!probe.done) usleep(1000);
    printf("%s\n", probe.name);
  }
}

TEST(Threads, NamesCountFromZero) {
  ChildResult result = qvtest::RunSelf("Threads.DISABLED_NamesInFreshProcess", {});
  EXPECT_TRUE(result.exitedWith(0)) << result.err;
  EXPECT_NE(result.out.find("KSMain_0\nKSThread_0\nKSThread_1\n"), std::string::npos) << result.out;
}

TEST(Threads, CurrentIsTheReturnedRecord) {
  Probe probe;
  KSThread* made = ksthCreate(recordSelf, &probe);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return probe.done.load(); }));
  EXPECT_EQ(probe.seen.load(), made);
  EXPECT_NE(ksthCurrent(), nullptr);
  EXPECT_STREQ(ksthCurrent()->name, "KSMain_0");
}

TEST(Threads, WaitLockSlot) {
  KSThread* self = ksthCurrent();
  int lock;
  EXPECT_EQ(ksthWaitLock(self), nullptr);
  ksthSetWaitLock(self, &lock);
  EXPECT_EQ(ksthWaitLock(self), &lock);
  ksthSetWaitLock(self, nullptr);
}

size_t threadsOfProcess() {
  size_t n = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) n += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return n;
}

// The lock manager's deadlock test may read the wait slot of a lock holder
// that has ended meanwhile: the record must still be a thread record then
// (under ASan a freed one fails here). Which later thread takes it again is
// not checked: other threads of the process may end in between.
TEST(Threads, AnEndedThreadsRecordStaysReadable) {
  const size_t before = threadsOfProcess();
  Probe probe;
  KSThread* ended = ksthCreate(recordSelf, &probe);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return probe.done.load() && threadsOfProcess() <= before; }));
  EXPECT_EQ(ksthWaitLock(ended), nullptr);
}

struct PipeWrite {
  int fd;
  std::atomic<int> error{-1};
};

void* writeToClosedSocket(void* argument) {
  auto* job = static_cast<PipeWrite*>(argument);
  char byte = 'x';
  ssize_t n = write(job->fd, &byte, 1);
  job->error = n < 0 ? errno : 0;
  return nullptr;
}

TEST(Threads, WriteToClosedSocketGivesEpipe) {
  ChildResult result = qvtest::RunInChild([] {
    signal(SIGPIPE, SIG_DFL);  // as in a program that never ignored it
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) _exit(2);
    close(pair[1]);
    PipeWrite job{pair[0]};
    ksthCreate(writeToClosedSocket, &job);
    while (job.error < 0) usleep(1000);
    _exit(job.error == EPIPE ? 0 : 3);
  });
  EXPECT_TRUE(result.exitedWith(0)) << result.status;
}

struct Signaller {
  pthread_mutex_t* mutex;
  pthread_cond_t* condition;
  std::atomic<bool> flag{false};
};

void* signalLater(void* argument) {
  auto* s = static_cast<Signaller*>(argument);
  usleep(50000);
  pthread_mutex_lock(s->mutex);
  s->flag = true;
  pthread_cond_signal(s->condition);
  pthread_mutex_unlock(s->mutex);
  return nullptr;
}

TEST(Threads, TimedWaits) {
  pthread_mutex_t* mutex = ksMutexCreate(nullptr);
  pthread_cond_t* condition = ksCondCreate(nullptr);
  pthread_mutex_lock(mutex);

  auto start = steady_clock::now();
  EXPECT_EQ(ksCondTimedWait(condition, mutex, 0), 1);
  EXPECT_LT(steady_clock::now() - start, milliseconds(100));

  start = steady_clock::now();
  EXPECT_EQ(ksCondTimedWait(condition, mutex, 1), 1);
  EXPECT_LT(steady_clock::now() - start, milliseconds(1300));

  // Deadlines are on the monotonic clock, which no clock step moves: a
  // condition made here does not take a monotonic deadline 100 ms ahead
  // for one long past.
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_nsec += 100000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000;
  }
  start = steady_clock::now();
  EXPECT_EQ(pthread_cond_timedwait(condition, mutex, &deadline), ETIMEDOUT);
  EXPECT_GE(steady_clock::now() - start, milliseconds(90));

  Signaller signaller{mutex, condition};
  ksthCreate(signalLater, &signaller);
  int timedOut = 0;
  while (!signaller.flag && !timedOut) timedOut = ksCondTimedWait(condition, mutex, 5);
  EXPECT_EQ(timedOut, 0);
  pthread_mutex_unlock(mutex);
  ksCondDestroy(nullptr, condition);
  ksMutexDestroy(nullptr, mutex);
}

// Holders that give the mutex back at once and holders that owe the wake
// and make it later keep each other out, and a holder of two mutexes that
// gives both back before either wake still wakes every sleeper.
TEST(Threads, WakeMutexKeepsOutAndWakesEveryWaiterOwed) {
  KSWakeMutex mutex;
  long counter = 0;
  constexpr int kThreads = 6, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < kRounds; ++k) {
        if ((i + k) % 3 == 0) {
          while (!mutex.tryLock()) {
          }
        } else {
          mutex.lock();
        }
        ++counter;
        if (i % 2) {
          mutex.unlock();
        } else if (mutex.giveBack()) {
          mutex.wake();
        }
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, long(kThreads) * kRounds);

  KSWakeMutex first, second;
  first.lock();
  second.lock();
  std::atomic<int> through{0};
  threads.clear();
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      KSWakeMutex& m = i % 2 ? first : second;
      m.lock();
      through++;
      m.unlock();
    });
  // Each waiter has marked the word it sleeps on before both go back.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(through.load(), 0);
  const bool firstOwed = first.giveBack(), secondOwed = second.giveBack();
  if (firstOwed) first.wake();
  if (secondOwed) second.wake();
  const auto deadline = steady_clock::now() + seconds(10);
  while (through.load() < 6 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(through.load(), 6) << "a waiter was never woken";
  // Frees any thread left asleep so that the test can end.
  while (through.load() < 6) {
    first.wake();
    second.wake();
    std::this_thread::sleep_for(milliseconds(1));
  }
  for (std::thread& t : threads) t.join();
}

TEST(Processes, TerminateRefusals) {
  EXPECT_EQ(ksTerminateProcess(0), 0);
  EXPECT_EQ(ksTerminateProcess(-1), 0);
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(ksTerminateProcess(child), 0);  // no longer exists
  EXPECT_EQ(ksProcessId(), getpid());
}

// Forks a process that calls ksDaemonStart; the daemon child reports its pid
// and then does what `inDaemon` says when the test writes to its go pipe.
struct DaemonRun {
  pid_t starter = -1;
  pid_t daemon = -1;
  int goFd = -1;
};

DaemonRun startDaemon(void (*inDaemon)()) {
  int report[2], go[2];
  EXPECT_EQ(pipe(report), 0);
  EXPECT_EQ(pipe(go), 0);
  DaemonRun run;
  run.starter = fork();
  if (run.starter == 0) {
    if (ksDaemonStart() != 1) _exit(9);
    pid_t self = getpid();
    if (write(report[1], &self, sizeof self) != sizeof self) _exit(8);
    char byte;
    if (read(go[0], &byte, 1) != 1) _exit(7);
    inDaemon();
    _exit(0);
  }
  close(report[1]);
  close(go[0]);
  EXPECT_EQ(read(report[0], &run.daemon, sizeof run.daemon), static_cast<ssize_t>(sizeof run.daemon));
  close(report[0]);
  run.goFd = go[1];
  return run;
}

int waitStatus(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(Processes, DaemonParentWaitsForReady) {
  DaemonRun run = startDaemon([] {
    ksDaemonReady();
    pause();
  });
  usleep(100000);
  EXPECT_EQ(waitpid(run.starter, nullptr, WNOHANG), 0) << "parent left before the child was ready";
  ASSERT_EQ(write(run.goFd, "g", 1), 1);
  int status = waitStatus(run.starter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(kill(run.daemon, SIGKILL), 0);  // still running after its parent left
  close(run.goFd);
}

TEST(Processes, DaemonStartFailureReachesParentStatus) {
  DaemonRun run = startDaemon([] { _exit(3); });
  ASSERT_EQ(write(run.goFd, "g", 1), 1);
  int status = waitStatus(run.starter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  close(run.goFd);
}

TEST(Processes, DaemonParentForwardsTerminate) {
  DaemonRun run = startDaemon([] {});
  EXPECT_EQ(kill(run.starter, SIGTERM), 0);
  int status = waitStatus(run.starter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
  close(run.goFd);
}

TEST(LocalTime, Texts) {
  char buffer[64];
  struct Case {
    size_t size;
    void (*fill)(char*, size_t);
    const char* pattern;
  };
  const Case cases[] = {
      {19, ksLocalTimestampText, "Size too small"},
      {5, ksLocalTimestampText, "Size"},
      {20, ksLocalTimestampText, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"},
      {19, ksLocalTimestampForFileName, "Size too small"},
      {20, ksLocalTimestampForFileName, R"(\d{4}_\d\d_\d\d-\d\d_\d\d_\d\d)"},
  };
  for (const Case& c : cases) {
    memset(buffer, '#', sizeof buffer);
    c.fill(buffer, c.size);
    EXPECT_TRUE(std::regex_match(std::string(buffer), std::regex(c.pattern)))
        << buffer << " size " << c.size;
  }
}

TEST(LocalTime, TimestampForFileName) {
  const std::pair<const char*, const char*> cases[] = {
      {"2004-06-01 12:00:07", "2004_06_01-12_00_07"},
      {"2004-06-01", "2004_06_01"},
      {"a:b_c:d", "a_b_c:d"},  // stops at the first underscore it meets
      {"", ""},
  };
  for (auto [in, out] : cases) {
    char text[64];
    strcpy(text, in);
    ksTimestampForFileName(text);
    EXPECT_STREQ(text, out);
  }
  int y, mo, d, h, mi, s;
  ksLocalTimeParts(&y, &mo, &d, &h, &mi, &s);
  EXPECT_GE(y, 2020);
  EXPECT_TRUE(mo >= 1 && mo <= 12);
}

}  // namespace
