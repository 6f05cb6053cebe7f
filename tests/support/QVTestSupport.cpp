/*
 * Runs test code in forked children and collects what they print and how they end, beside helpers
 * for temporary folders, waiting and small stacks. Both ways of starting a child meet in
 * runForked, which lets ending threads settle, forks with stdout and stderr on pipes, drains both
 * pipes to their end and only then reaps the child. RunInChild calls a function in the fork
 * itself, while RunSelf replaces the fork with a fresh run of the same test binary.
 */
#include "QVTestSupport.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qvtest {

bool ChildResult::exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
bool ChildResult::killedBy(int signalNumber) const {
  return WIFSIGNALED(status) && WTERMSIG(status) == signalNumber;
}

// A last line without a newline still counts, and a final newline adds no empty line: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> ChildResult::errLines() const {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    lines.push_back(err.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

namespace {

// Both pipes are polled together, since a child blocked on a full stderr pipe would never finish
// while the parent waited on stdout alone. The loop ends when each pipe reports end of file, so a
// grandchild that keeps one open prolongs it.
void drain(int outFd, int errFd, ChildResult& result) {
  struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      // A hang-up can arrive without POLLIN, and the read is still needed to reach end of file. A
      // closed entry has fd -1, which poll skips.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
    }
  }
}

// A child that hangs (a lock some thread held at the fork) fails its case
// instead of the whole suite running into ctest's time limit unnamed.
constexpr unsigned kChildLimitSeconds = 300;

size_t threadCount() {
  std::error_code error;
  size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error))
    count++;
  return count;
}

// Every thread of the system runs detached, so a closed database's flusher
// may still be ending when a test forks: a child forked then can find the
// allocator's lock held and hang on its first allocation. Wait while the
// count of threads falls; threads that stay are waited for only briefly.
void settleThreads() {
  size_t count = threadCount();
  // Counts of 3, 2, 2 reset steady at the fall to 2, then allow ten more unchanged readings, about
  // 10 ms.
  for (int steady = 0; count > 1 && steady < 10;) {
    usleep(1000);
    const size_t now = threadCount();
    steady = now < count ? 0 : steady + 1;
    count = now;
  }
}

ChildResult runForked(const std::function<void()>& inChild) {
  settleThreads();
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) abort();
  // Text still buffered at the fork would be copied into the child and show up in its captured
  // output too.
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) abort();
  if (child == 0) {
    // The copies on 1 and 2 lose close-on-exec, so they outlive the exec in RunSelf.
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    // A pending alarm survives exec, so the limit covers RunSelf as well.
    alarm(kChildLimitSeconds);
    inChild();
    // _exit does not flush stdio and runs no exit handlers.
    fflush(stdout);
    _exit(0);
  }
  // While the parent holds the write ends, drain can't see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  ChildResult result;
  result.pid = child;
  drain(outPipe[0], errPipe[0], result);
  while (waitpid(child, &result.status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(result.status) && WTERMSIG(result.status) == SIGALRM)
    fprintf(stderr, "test child %d stopped after running %u s\n", int(child), kChildLimitSeconds);
  return result;
}

}  // namespace

ChildResult RunInChild(const std::function<void()>& body) { return runForked(body); }

ChildResult RunSelf(const std::string& filter, const std::vector<std::string>& environment) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  return runForked([&] {
    // putenv keeps the pointer it is given, hence the copy.
    for (const std::string& assignment : environment) putenv(strdup(assignment.c_str()));
    std::string filterArg = "--gtest_filter=" + filter;
    // The second flag also tells main that this is a child run, which keeps it out of the results
    // file.
    execl(self.c_str(), self.c_str(), filterArg.c_str(), "--gtest_also_run_disabled_tests",
          static_cast<char*>(nullptr));
    _exit(127);
  });
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/qvtest.XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, zero-ended buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  if (!mkdtemp(buffer.data())) abort();
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// The predicate is tried before the clock, so even a zero timeout tests it once.
bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool InChildRun(const char* variable) {
  const char* value = getenv(variable);
  return value && *value;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackScale = 3;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kStackScale = 3;
#else
constexpr size_t kStackScale = 1;
#endif
#else
constexpr size_t kStackScale = 1;
#endif

// Passing body by address is sound because the thread is joined before returning.
void RunOnStack(size_t stackBytes, const std::function<void()>& body) {
  stackBytes *= kStackScale;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stackBytes);
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  if (pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)) != 0) {
    perror("pthread_create");
    abort();
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

}  // namespace qvtest
