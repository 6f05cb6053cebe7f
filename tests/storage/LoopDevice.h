// A loop device for tests of block devices (losetup, as root).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "QVTestSupport.h"

namespace iotest {

// A loop device made over a file of the test folder, detached at the end; no
// path when the system cannot make one.
class LoopDevice {
 public:
  explicit LoopDevice(uint64_t bytes) : size_(bytes) {
    const std::string backing = dir_.file("backing");
    int file = open(backing.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    const bool made = file >= 0 && ftruncate(file, static_cast<off_t>(bytes)) == 0;
    if (file >= 0) close(file);
    if (!made) {
      reason_ = "cannot make the backing file";
      return;
    }
    const std::string command = "losetup --find --show '" + backing + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    char line[256] = {};
    std::string answer;
    while (pipe && std::fgets(line, sizeof line, pipe)) answer += line;
    const int status = pipe ? pclose(pipe) : -1;
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    if (status == 0 && answer.rfind("/dev/", 0) == 0) path_ = answer;
    else reason_ = "losetup: " + answer;
  }
  ~LoopDevice() {
    if (path_.empty()) return;
    const int status = std::system(("losetup -d '" + path_ + "'").c_str());
    if (status != 0) ADD_FAILURE() << "could not detach " << path_;
  }
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }
  uint64_t size() const { return size_; }

 private:
  qvtest::TempDir dir_;
  std::string path_;
  std::string reason_;
  uint64_t size_;
};

}  // namespace iotest
