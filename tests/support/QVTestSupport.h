// Helpers shared by the test binaries: child processes with captured output,
// temporary folders, and waiting on conditions instead of sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qvtest {

struct ChildResult {
  int pid = 0;
  int status = 0;  // as from waitpid
  std::string out;
  std::string err;
  bool exitedWith(int code) const;
  bool killedBy(int signalNumber) const;
  std::vector<std::string> errLines() const;
};

// Runs body in a forked child with stdout and stderr captured; the child
// exits 0 when body returns. Only the calling thread exists in the child.
ChildResult RunInChild(const std::function<void()>& body);

// Runs this test binary again with a gtest filter and extra environment
// ("NAME=value"), for cases that need a freshly started process.
ChildResult RunSelf(const std::string& filter, const std::vector<std::string>& environment);

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Polls predicate until it holds or the timeout passes; true when it held.
bool WaitUntil(const std::function<bool()>& predicate,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Whether this process was started by RunSelf with the variable set.
bool InChildRun(const char* variable);

// Runs body on a new thread with a stack of stackBytes (a session's is
// 512000) and waits for it. AddressSanitizer pads every frame with red
// zones, so under it the stack is three times stackBytes: the size given is
// what the code may use in a plain build.
void RunOnStack(size_t stackBytes, const std::function<void()>& body);

}  // namespace qvtest
