/*
 * Exercises path normalising, the search for a program along PATH, and finding the folder a
 * program sits in. The files each search needs are built in a temporary folder first. Checks that
 * change the environment, the working directory or the user run in a child process, so the other
 * tests keep theirs. The child reports through its exit status, where 0 means that every check
 * passed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "AsNobody.h"
#include "KSFile.h"
#include "KSPaths.h"
#include "QVTestSupport.h"

using qvtest::RunInChild;
using qvtest::TempDir;

namespace {

// Null and text compared without handing a null to strcmp on any path
// (g++ -O2 sees one through the inlined lambdas and warns).
std::optional<std::string> optionalText(const char* text) {
  // Null stays distinct from an empty string, so "not found" cannot pass for an empty result.
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

void makeProgram(const std::string& path, mode_t mode = 0755) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, "#!/bin/sh\n", 10), 10);
  close(fd);
  // The umask may strip bits from the mode given to open, and an existing file keeps its old mode,
  // so the mode is set again here.
  chmod(path.c_str(), mode);
}

TEST(NormalizePath, Cases) {
  struct Case {
    const char* path;
    const char* expected;
  };
  // In a relative path, a ".." with nothing left to cancel is kept: "a/b/../../.." loses b, then
  // a, and ends as "..". In a rooted path it is dropped, so "/a/../../b" gives "/b".
  const Case cases[] = {
      {"/a//b/./c/../d/", "/a/b/d"},
      {"a/../b", "b"},
      {"../x", "../x"},
      {"../../x", "../../x"},
      {"./../x", "../x"},
      {"a/b/../../..", ".."},
      {"a/./b/", "a/b"},
      {"//a///", "/a"},
      {"/a/../../b", "/b"},
      {"/..", "/"},
      {"/", "/"},
      {"/root/bin/../", "/root"},
      {"x/..", ""},
      {".", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The path is rewritten in place, so each case needs a writable copy with its terminating
    // null.
    std::vector<char> buffer(c.path, c.path + strlen(c.path) + 1);
    char* end = ksNormalizePath(buffer.data());
    EXPECT_STREQ(buffer.data(), c.expected) << c.path;
    // The return value points at the terminating null of the result, or is null when nothing is
    // left, as for "x/..".
    if (*c.expected)
      EXPECT_EQ(end, buffer.data() + strlen(c.expected)) << c.path;
    else
      EXPECT_EQ(end, nullptr) << c.path;
  }
}

TEST(FindExecutable, SearchesPathAndSkipsFolders) {
  TempDir dir;
  std::string one = dir.file("one"), two = dir.file("two"), three = dir.file("three");
  for (const std::string& folder : {one, two, three}) mkdir(folder.c_str(), 0755);
  mkdir((one + "/prog").c_str(), 0755);  // a folder with the program's name
  makeProgram(two + "/plain", 0644);     // no execute bit: not even root may run it
  makeProgram(three + "/prog");
  makeProgram(three + "/plain");
  mkdir((three + "/sub").c_str(), 0755);
  makeProgram(three + "/sub/tool");
  auto result = RunInChild([&] {
    setenv("PATH", (one + ":" + two + ":" + three).c_str(), 1);
    char buffer[KSF_PATH_MAX];
    // Each check has its own exit code, so the status alone tells which one failed.
    auto expect = [&](const char* name, const char* want, int code) {
      const char* got = ksFindExecutable(name, sizeof buffer, buffer);
      if (optionalText(got) != optionalText(want)) {
        printf("%s: %s\n", name, got ? got : "NULL");
        _exit(code);
      }
    };
    expect("prog", (three + "/prog").c_str(), 1);
    expect("plain", (three + "/plain").c_str(), 2);
    expect("missing", nullptr, 3);
    expect("sub/tool", nullptr, 4);  // a name with "/" never consults PATH
    // The order matters: "sub/tool" had to fail before this, and is now found relative to the
    // working directory.
    if (chdir(three.c_str()) != 0) _exit(9);
    expect("sub/tool", "sub/tool", 5);
    expect((three + "/prog").c_str(), (three + "/prog").c_str(), 6);
    // Candidates are cut to size - 1 characters.
    if (ksFindExecutable("prog", 4, buffer) || strlen(buffer) != 3) _exit(7);
    // With PATH unset the search finds nothing, though the working directory holds a "prog".
    unsetenv("PATH");
    expect("prog", nullptr, 8);
  });
  EXPECT_TRUE(result.exitedWith(0)) << result.status << " " << result.out;
}

TEST(FindExecutable, ExecuteBitsForTheEffectiveUser) {
  // Only root can set the owners in the table and then switch to another user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  TempDir dir;
  // The other user must be able to pass through this folder to reach the files.
  chmod(dir.path().c_str(), 0755);
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    gid_t group;
    bool forNobody;
  };
  // Only one class of bits counts, taken in the order owner, group, others. So "othersBitInGroup",
  // mode 0001 with group 65534, is refused: the group bits decide and they are empty. The table
  // relies on the child running as user and group 65534.
  const Case cases[] = {
      {"everyone", 0111, 0, 0, true},  {"ownerBitMine", 0100, 65534, 0, true},
      {"ownerBitTheirs", 0100, 0, 0, false}, {"groupBit", 0010, 0, 65534, true},
      {"groupBitMineNot", 0010, 65534, 65534, false},  // the owner's bit decides for the owner
      {"othersBit", 0001, 0, 0, true},  {"othersBitInGroup", 0001, 0, 65534, false},
  };
  for (const Case& c : cases) {
    makeProgram(dir.file(c.name), c.mode);
    ASSERT_EQ(chown(dir.file(c.name).c_str(), c.owner, c.group), 0);
    chmod(dir.file(c.name).c_str(), c.mode);
  }
  auto result = qvtest::RunAsNobody([&] {
    int failures = 0;
    for (const Case& c : cases) {
      char buffer[KSF_PATH_MAX];
      bool found = ksFindExecutable(dir.file(c.name).c_str(), sizeof buffer, buffer) != nullptr;
      if (found != c.forNobody) {
        printf("%s\n", c.name);
        failures++;
      }
    }
    // The status is the number of wrong rows, at most seven, so it cannot wrap round to 0.
    _exit(failures);
  });
  EXPECT_TRUE(result.exitedWith(0)) << result.out;
  // Root needs any one execute bit.
  for (const Case& c : cases) {
    char buffer[KSF_PATH_MAX];
    // Only the child changed user, so here even the rows refused to it must be found.
    EXPECT_NE(ksFindExecutable(dir.file(c.name).c_str(), sizeof buffer, buffer), nullptr) << c.name;
  }
}

TEST(ExecutableDirectory, AbsoluteAndNormalised) {
  TempDir dir;
  std::string bin = dir.file("bin");
  mkdir(bin.c_str(), 0755);
  makeProgram(bin + "/qvprog");
  auto result = RunInChild([&] {
    char buffer[KSF_PATH_MAX];
    auto expect = [&](const char* name, const char* suffix, size_t size, const char* want, int code) {
      const char* got = ksExecutableDirectory(name, suffix, size, buffer);
      if (optionalText(got) != optionalText(want)) {
        printf("%s: %s\n", name, got ? got : "NULL");
        _exit(code);
      }
    };
    // The suffix is applied to the program's folder before normalising: "/../" after the bin
    // folder leads to its parent.
    expect((bin + "/qvprog").c_str(), "/../", sizeof buffer, dir.path().c_str(), 1);
    expect((bin + "/qvprog").c_str(), nullptr, sizeof buffer, bin.c_str(), 2);
    if (chdir(dir.path().c_str()) != 0) _exit(9);
    expect("bin/qvprog", "/../", sizeof buffer, dir.path().c_str(), 3);
    expect("./bin/../bin/qvprog", nullptr, sizeof buffer, bin.c_str(), 4);
    // The element "bin" is taken from the working directory set above, yet the result must still
    // be absolute.
    setenv("PATH", "bin", 1);  // a relative PATH element
    expect("qvprog", "/../", sizeof buffer, dir.path().c_str(), 5);
    expect("nothing", "/../", sizeof buffer, nullptr, 6);
    // "bin/qvprog" is 10 characters, so with its terminating null it just fits in 11.
    expect("bin/qvprog", "/../", 11, nullptr, 7);  // found, but the absolute folder does not fit
  });
  EXPECT_TRUE(result.exitedWith(0)) << result.status << " " << result.out;
}

}  // namespace
