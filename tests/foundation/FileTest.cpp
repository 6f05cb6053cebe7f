/*
 * Runs the ksf file functions against real files, folders, pipes and devices and compares the
 * results with fixed tables or with what the system itself reports. Tests that need files build
 * them in a TempDir of their own. Checks that need another user, a second process or a signal
 * handler run in a child, which answers through its exit status and its output, because a failed
 * expectation there would not reach the parent's test result. One test changes the umask of the
 * whole process and sets it back once its files are created.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "AsNobody.h"
#include "KSFile.h"
#include "KSZone.h"
#include "QVTestSupport.h"

using qvtest::RunInChild;
using qvtest::TempDir;

namespace {

// The chmod at the end makes the mode exact, since open() masks its mode with the umask and
// ignores it for a file that already exists. The mode does not limit the descriptor that creates
// the file, so even a new file with mode 0000 gets its content. A failed ASSERT leaves only this
// helper, and the calling test goes on.
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  chmod(path.c_str(), mode);
}

// A folder that cannot be opened gives an empty set, just like an empty folder, so an empty result
// does not prove that the folder exists. The tests below also rely on "*" yielding names that
// start with a dot, such as .lock, but not the entries "." and "..".
std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  KSFDirectory* listing = ksfOpenDirectory(folder.c_str());
  if (!listing) return names;
  while (ksfNextEntry(listing, "*")) names.insert(listing->entryName);
  ksfCloseDirectory(listing);
  return names;
}

TEST(FilePattern, StarPercentAndEmpty) {
  struct Case {
    const char* pattern;
    const char* name;
    int matches;
  };
  // A star takes zero or more characters and a percent sign exactly one: "a%c" accepts "abc" but
  // neither "ac" nor "abbc", and "a*%" needs at least two characters, so "a" fails while "ab"
  // passes with the star empty. Case counts, and the empty pattern matches only the empty name.
  const Case cases[] = {
      {"*.log", "a.log", 1},   {"*.log", ".log", 1},     {"*.log", "a.log1", 0},
      {"a%c", "abc", 1},       {"a%c", "ac", 0},         {"a%c", "abbc", 0},
      {"*", "anything", 1},    {"*", "", 1},             {"", "", 1},
      {"", "a", 0},            {"a", "", 0},             {"%", "", 0},
      {"*a*b", "xaybzb", 1},   {"*a*b", "xaybz", 0},     {"B_*", "b_1", 0},
      {"**x", "x", 1},         {"a*%", "a", 0},          {"a*%", "ab", 1},
      {"*.*.log", "a.b.log", 1}, {"*.*.log", "ab.log", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ksfMatchPattern(c.pattern, c.name), c.matches) << c.pattern << " / " << c.name;
  // Many stars against a long miss must not take exponential time.
  std::string name(200, 'a');
  // The name holds no b, so the match can fail only at the very end; a matcher that tried every
  // split for every star would not finish in any useful time.
  EXPECT_EQ(ksfMatchPattern("*a*a*a*a*a*a*a*a*a*a*b", name.c_str()), 0);
}

TEST(FileListing, PatternAndFolderNames) {
  TempDir dir;
  for (const char* name : {"a.log", "b.log", "c.txt"}) writeFile(dir.file(name), "x");
  // A folder whose name fits the pattern has to be listed too, with its type telling it apart from
  // the files.
  mkdir(dir.file("d.log").c_str(), 0755);
  KSFDirectory* listing = ksfOpenDirectory(dir.path().c_str());
  ASSERT_NE(listing, nullptr);
  std::set<std::string> plain, full;
  while (ksfNextEntry(listing, "*.log")) {
    char buffer[KSF_PATH_MAX];
    // The second argument chooses the bare name (0) or the name with its folder in front (1).
    // ksfEntryNameLength has to give the same length for the same choice, so that a caller can
    // size a buffer before copying.
    size_t length = ksfEntryName(listing, 0, buffer);
    EXPECT_EQ(length, strlen(buffer));
    EXPECT_EQ(length, ksfEntryNameLength(listing, 0));
    plain.insert(buffer);
    length = ksfEntryName(listing, 1, buffer);
    EXPECT_EQ(length, ksfEntryNameLength(listing, 1));
    full.insert(buffer);
    if (plain.count("d.log") && std::string(listing->entryName) == "d.log") {
      EXPECT_EQ(listing->entryType, DT_DIR);
    }
  }
  ksfCloseDirectory(listing);
  EXPECT_EQ(plain, (std::set<std::string>{"a.log", "b.log", "d.log"}));
  EXPECT_EQ(full, (std::set<std::string>{dir.file("a.log"), dir.file("b.log"), dir.file("d.log")}));
  // Both a missing path and a plain file give null rather than an empty listing.
  EXPECT_EQ(ksfOpenDirectory(dir.file("missing").c_str()), nullptr);
  EXPECT_EQ(ksfOpenDirectory(dir.file("c.txt").c_str()), nullptr);
}

TEST(FileRemoval, KeepsLockUnlessTheFolderGoes) {
  TempDir dir;
  // The tree has a .lock on two levels, a name that only ends in .lock, nested folders and a link
  // back to the folder that contains the tree. The results of mkdir are ignored because the second
  // build runs over a root that still exists.
  auto build = [&](const std::string& root) {
    mkdir(root.c_str(), 0755);
    writeFile(root + "/x.lock", "1");
    writeFile(root + "/.lock", "1");
    writeFile(root + "/data", "1");
    mkdir((root + "/sub").c_str(), 0755);
    writeFile(root + "/sub/.lock", "1");
    mkdir((root + "/sub/deeper").c_str(), 0755);
    writeFile(root + "/sub/deeper/f", "1");
    symlink(dir.path().c_str(), (root + "/sub/link").c_str());
  };
  std::string root = dir.file("db");
  build(root);
  // With 0 as the last argument the root stays and so does its own .lock. x.lock goes because only
  // the exact name is kept, and sub/.lock goes because its folder is removed with it.
  EXPECT_EQ(ksfRemoveDirectory(root.c_str(), 1, 0), 1);
  EXPECT_EQ(namesIn(root), std::set<std::string>{".lock"});
  EXPECT_TRUE(ksfExists(dir.path().c_str())) << "a link inside is unlinked, not followed";

  build(root);
  EXPECT_EQ(ksfRemoveDirectory(root.c_str(), 1, 1), 1);
  EXPECT_FALSE(ksfExists(root.c_str()));
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{});

  // A plain file is unlinked; a missing path counts as removed.
  writeFile(dir.file("plain"), "1");
  EXPECT_EQ(ksfRemoveDirectory(dir.file("plain").c_str(), 1, 1), 1);
  EXPECT_FALSE(ksfExists(dir.file("plain").c_str()));
  EXPECT_EQ(ksfRemoveDirectory(dir.file("plain").c_str(), 1, 1), 1);
}

TEST(FileRemoval, UnreadableFolderIsAFailure) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  TempDir dir;
  // The other user must be able to pass through this folder, or the calls below would fail for the
  // wrong reason.
  chmod(dir.path().c_str(), 0755);
  std::string closed = dir.file("closed");
  mkdir(closed.c_str(), 0755);
  writeFile(closed + "/f", "1");
  chmod(closed.c_str(), 0);
  std::string held = dir.file("held");  // its entries cannot be unlinked
  mkdir(held.c_str(), 0755);
  writeFile(held + "/f", "1");
  auto result = qvtest::RunAsNobody([&] {
    // The first folder cannot be listed, which must be reported and not taken for an empty folder.
    // The second can be listed, but unlinking an entry needs write permission on its folder, and
    // 0755 gives that to the owner, root, alone. The exit status tells which of the two went
    // wrong.
    if (ksfRemoveDirectory(closed.c_str(), 1, 1) != 0) _exit(1);
    if (ksfRemoveDirectory(held.c_str(), 1, 0) != 0) _exit(2);
  });
  EXPECT_TRUE(result.exitedWith(0)) << result.status;
  chmod(closed.c_str(), 0755);
  EXPECT_TRUE(ksfExists((held + "/f").c_str()));
}

TEST(FileTests, TypesAndTimes) {
  TempDir dir;
  writeFile(dir.file("f"), "1");
  struct Case {
    std::string path;
    int exists, isDirectory, isRegular, isFileOrBlock;
  };
  // /dev/null is there to show that a character device exists without being a folder, a regular
  // file or a block device.
  const Case cases[] = {
      {dir.path(), 1, 1, 0, 0},
      {dir.file("f"), 1, 0, 1, 1},
      {dir.file("none"), 0, 0, 0, 0},
      {"/dev/null", 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ksfExists(c.path.c_str()), c.exists);
    EXPECT_EQ(ksfIsDirectory(c.path.c_str()), c.isDirectory);
    EXPECT_EQ(ksfIsRegularFile(c.path.c_str()), c.isRegular);
    EXPECT_EQ(ksfIsFileOrBlockDevice(c.path.c_str()), c.isFileOrBlock);
  }
  struct stat info;
  stat(dir.file("f").c_str(), &info);
  EXPECT_EQ(ksfModificationTime(dir.file("f").c_str()), info.st_mtime);
  EXPECT_EQ(ksfModificationTime(dir.file("none").c_str()), -1);
  EXPECT_EQ(ksfIsRelativePath("a/b"), 1);
  // Only a leading slash makes a path absolute, so the empty path counts as relative.
  EXPECT_EQ(ksfIsRelativePath(""), 1);
  EXPECT_EQ(ksfIsRelativePath("/a"), 0);
}

TEST(FileTests, AccessAsTheEffectiveUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  struct Case {
    const char* name;
    bool folder;
    mode_t mode;
    uid_t owner;
    gid_t group;
    int forRoot, forNobody;
  };
  // Exactly one class of permission bits applies: the owner's if the user matches, else the
  // group's, else the others'. So myGroupNoWrite, 0646 with group 65534, stops at the group's
  // read-only 4 although the others may write. Root gets through even at mode 0000.
  const Case cases[] = {
      {"all", false, 0666, 0, 0, 1, 1},
      {"rootOnly", false, 0600, 0, 0, 1, 0},
      {"othersRead", false, 0644, 0, 0, 1, 0},
      {"mine", false, 0600, 65534, 0, 1, 1},
      {"mineReadOnly", false, 0466, 65534, 0, 1, 0},  // owner bits decide alone
      {"myGroup", false, 0060, 0, 65534, 1, 1},
      {"myGroupNoWrite", false, 0646, 0, 65534, 1, 0},
      {"noneAtAll", false, 0000, 0, 0, 1, 0},
      {"folderOpen", true, 0777, 0, 0, 1, 1},
      {"folderShut", true, 0755, 0, 0, 1, 0},
      {"folderMine", true, 0700, 65534, 0, 1, 1},
  };
  for (const Case& c : cases) {
    std::string path = dir.file(c.name);
    if (c.folder)
      mkdir(path.c_str(), c.mode);
    else
      writeFile(path, "x", c.mode);
    // mkdir masks its mode with the umask, so a folder gets exactly 0777 only through this call.
    chmod(path.c_str(), c.mode);
    ASSERT_EQ(chown(path.c_str(), c.owner, c.group), 0);
  }
  // Counts and prints mismatches instead of using gtest expectations, because the same code also
  // runs in the child, whose exit status carries the count back. Each path is also given to the
  // check meant for the other kind, which must answer 0 whoever asks.
  auto check = [&](bool asRoot) {
    int failures = 0;
    for (const Case& c : cases) {
      std::string path = dir.file(c.name);
      int expected = asRoot ? c.forRoot : c.forNobody;
      int got = c.folder ? ksfIsWritableDirectory(path.c_str()) : ksfIsReadWritable(path.c_str());
      int wrongType = c.folder ? ksfIsReadWritable(path.c_str()) : ksfIsWritableDirectory(path.c_str());
      if (got != expected || wrongType != 0) {
        fprintf(stderr, "%s: %d\n", c.name, got);
        failures++;
      }
    }
    return failures;
  };
  EXPECT_EQ(check(true), 0);
  auto result = qvtest::RunAsNobody([&] { _exit(check(false)); });
  EXPECT_TRUE(result.exitedWith(0)) << result.err;

  EXPECT_EQ(ksfIsParentWritable(dir.file("all").c_str()), 1);
  // A parent that is the root folder and a name without any slash both give 0, even for the root
  // user that this test runs as.
  EXPECT_EQ(ksfIsParentWritable("/x"), 0);
  EXPECT_EQ(ksfIsParentWritable("x"), 0);
  EXPECT_EQ(ksfIsParentWritable(dir.file("none/x").c_str()), 0);
}

TEST(FileNames, BaseAndDirectoryNames) {
  struct BaseCase {
    const char* path;
    const char* suffix;
    size_t size;
    const char* expected;
  };
  // The size counts the terminating zero: size 3 leaves "te" of "test.qv", and size 1 leaves just
  // the terminator. A suffix is cut only when the name ends in it, so ".qvx" changes nothing, and
  // a path that ends in a slash has an empty base name.
  const BaseCase bases[] = {
      {"/db/test.qv", ".qv", 64, "test"}, {"/db/test.qv", ".qv", 3, "te"},
      {"/db/test.qv", ".qv", 4, "tes"},   {"/db/test.qv", nullptr, 64, "test.qv"},
      {"test.qv", ".qvx", 64, "test.qv"}, {"/db/.qv", ".qv", 64, ""},
      {"/db/", ".qv", 64, ""},            {"x", "", 64, "x"},
      {"/db/test.qv", ".qv", 1, ""},
  };
  for (const BaseCase& c : bases) {
    char buffer[64];
    // The filling is not zero, so a missing terminator would show in the comparison.
    memset(buffer, '#', sizeof buffer);
    EXPECT_STREQ(ksfBaseNameInto(c.path, buffer, c.size, c.suffix), c.expected) << c.path << " " << c.size;
  }
  // The variant without a buffer returns memory that the caller has to give back with ksZoneFree.
  char* base = ksfBaseName("/a/b/c.log", ".log");
  EXPECT_STREQ(base, "c");
  ksZoneFree(nullptr, base);

  struct DirCase {
    const char* path;
    size_t size;
    const char* expected;
  };
  // The path is cut at its last slash, except that "/test.qv" keeps the slash as the root. A plain
  // name lies in ".", while "." and ".." climb one level. "a/b/" gives "a/b", not "a", since only
  // the slash is dropped.
  const DirCase dirs[] = {
      {"/db/test.qv", 64, "/db"}, {"/test.qv", 64, "/"},  {"test.qv", 64, "."},
      {".", 64, ".."},            {"..", 64, "../.."},    {"/db/test.qv", 3, "/d"},
      {"a/b/", 64, "a/b"},
  };
  for (const DirCase& c : dirs) {
    char buffer[64];
    EXPECT_STREQ(ksfDirectoryNameInto(c.path, buffer, c.size), c.expected) << c.path;
  }
  char* folder = ksfDirectoryName("/a/b/c.log");
  EXPECT_STREQ(folder, "/a/b");
  ksZoneFree(nullptr, folder);

  char host[KSF_PATH_MAX];
  EXPECT_STREQ(ksfConvertPathToHostFS("/a/b", host), "/a/b");
}

TEST(FileOpen, FlagsModesAndRename) {
  TempDir dir;
  // The modes expected below, 0644 and 0600, hold only under a known mask, so 022 is set whatever
  // the caller's environment had.
  mode_t mask = umask(022);
  std::string path = dir.file("f");
  writeFile(path, "old content");

  // Here create is asked for with 0 as the last argument, and the 11 bytes of "old content"
  // survive; ksfOpen with create empties the same file further down.
  int fd = ksfOpenCreate(path.c_str(), 0, 1, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ksfFileSize(fd), 11);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ksfClose(fd);

  fd = ksfOpen(path.c_str(), 0, 1);
  EXPECT_EQ(ksfFileSize(fd), 0) << "create truncates";
  ksfClose(fd);

  struct ModeCase {
    const char* name;
    int isPrivate;
    mode_t mode;
  };
  for (const ModeCase& c : {ModeCase{"open", 0, 0644}, ModeCase{"private", 1, 0600}}) {
    fd = ksfOpenWithMode(dir.file(c.name).c_str(), 0, 1, c.isPrivate);
    struct stat info;
    fstat(fd, &info);
    EXPECT_EQ(info.st_mode & 0777, c.mode) << c.name;
    ksfClose(fd);
  }
  EXPECT_EQ(ksfOpen(dir.file("missing").c_str(), 1, 0), -1);

  fd = ksfOpen(path.c_str(), 1, 0);
  EXPECT_EQ(write(fd, "x", 1), -1) << "read only";
  ksfClose(fd);

  // In append mode the seek does not change where a write lands: "cd" goes behind "ab" although
  // the position was set to 0. It does set where reading starts, so the read after the second seek
  // sees all four bytes.
  fd = ksfOpenAppend(dir.file("log").c_str());
  ksfWrite(fd, "ab", 2);
  ksfSeek(fd, 0);
  ksfWrite(fd, "cd", 2);
  EXPECT_EQ(ksfFileSize(fd), 4);
  ksfSeek(fd, 0);
  char text[5] = {};
  EXPECT_EQ(ksfRead(fd, text, 4), 4);
  EXPECT_STREQ(text, "abcd");
  EXPECT_EQ(ksfTruncate(fd, 1), 1);
  EXPECT_EQ(ksfFileSize(fd), 1);
  EXPECT_EQ(ksfSync(fd), 1);
  ksfClose(fd);
  umask(mask);

  EXPECT_EQ(ksfRename(dir.file("log").c_str(), path.c_str()), 1);
  EXPECT_FALSE(ksfExists(dir.file("log").c_str()));
  // The source is gone after the first rename, so this one has to fail.
  EXPECT_EQ(ksfRename(dir.file("log").c_str(), path.c_str()), 0);
  EXPECT_TRUE(ksfExists(path.c_str())) << "a failed rename keeps the target";
  EXPECT_EQ(ksfRemoveFile(path.c_str()), 1);
  EXPECT_EQ(ksfRemoveFile(path.c_str()), 0);

  EXPECT_EQ(ksfMakeDirectory(dir.file("d").c_str()), 1);
  EXPECT_EQ(ksfMakeDirectory(dir.file("d").c_str()), 0);
  writeFile(dir.file("d/f"), "x");
  // A folder that still has an entry is refused; once the file is unlinked the same call succeeds.
  EXPECT_EQ(ksfRemoveEmptyDirectory(dir.file("d").c_str()), 0);
  unlink(dir.file("d/f").c_str());
  EXPECT_EQ(ksfRemoveEmptyDirectory(dir.file("d").c_str()), 1);
}

TEST(FileTransfer, LoopsOverPartialTransfersAndEnd) {
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  const int64_t total = 300000;  // more than a pipe holds: the writer loops too
  std::vector<char> sent(static_cast<size_t>(total));
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>(i * 7);
  int64_t written = 0;
  // The writer needs a thread of its own, because it blocks once the pipe is full and only the
  // read below makes room again.
  std::thread writer([&] {
    written = ksfWrite(pipeEnds[1], sent.data(), total);
    // Closing this end gives the reader its end of file; without it ksfRead would wait forever for
    // the 10 extra bytes it asks for.
    close(pipeEnds[1]);
  });
  std::vector<char> got(static_cast<size_t>(total) + 10);
  EXPECT_EQ(ksfRead(pipeEnds[0], got.data(), total + 10), total) << "stops at end of file";
  // written is a plain variable set by the thread, so it may be read only after the join.
  writer.join();
  EXPECT_EQ(written, total);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin()));
  close(pipeEnds[0]);

  // Successful calls do not reset errno, so it is cleared first; a read or write on descriptor -1
  // would leave EBADF in it.
  errno = 0;
  EXPECT_EQ(ksfWrite(-1, "x", 0), 0);
  EXPECT_EQ(ksfRead(-1, got.data(), 0), 0);
  EXPECT_EQ(errno, 0) << "a zero count makes no call";
  // A failed transfer shows up as a count of 0, not as -1.
  EXPECT_EQ(ksfWrite(-1, "x", 1), 0);
  EXPECT_EQ(ksfFileSize(-1), 0);
  EXPECT_EQ(ksfSeek(-1, 0), 0);
}

TEST(FileTransfer, RetriesAfterASignal) {
  // The handler applies to the whole process, so it is installed in a child.
  auto result = RunInChild([] {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigaction(SIGUSR1, &action, nullptr);  // no SA_RESTART: read fails with EINTR
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) _exit(2);
    std::atomic<bool> done{false};
    char got[4] = {};
    int64_t count = 0;
    pthread_t reader;
    auto body = [&] {
      count = ksfRead(pipeEnds[0], got, 4);
      done = true;
    };
    std::thread thread(body);
    reader = thread.native_handle();
    // The first round of signals hits the reader while the pipe is empty, the second after "ab",
    // when two of its four bytes have come. So the read must resume both from nothing and from a
    // partial count, without losing what it already has.
    for (int i = 0; i < 20; i++) {
      pthread_kill(reader, SIGUSR1);
      usleep(1000);
    }
    if (write(pipeEnds[1], "ab", 2) != 2) _exit(3);
    for (int i = 0; i < 20; i++) {
      pthread_kill(reader, SIGUSR1);
      usleep(1000);
    }
    if (write(pipeEnds[1], "cd", 2) != 2) _exit(3);
    thread.join();
    _exit(count == 4 && memcmp(got, "abcd", 4) == 0 ? 0 : 1);
  });
  EXPECT_TRUE(result.exitedWith(0)) << result.status;
}

TEST(FileLock, SecondProcessIsRefusedAtOnce) {
  TempDir dir;
  std::string path = dir.file("db.qv");
  writeFile(path, "");
  int fd = ksfOpen(path.c_str(), 0, 0);
  // The second argument 0 asks for an exclusive lock and 1 for a shared one. The third may be
  // null; otherwise a refusal stores an allocated message there, which the caller frees.
  ASSERT_EQ(ksfLockFile(fd, 0, nullptr), 1);
  auto result = RunInChild([&] {
    int other = ksfOpen(path.c_str(), 0, 0);
    char* message = nullptr;
    if (ksfLockFile(other, 0, &message) != 0) _exit(1);
    printf("%s", message);
    ksZoneFree(nullptr, message);
    // A shared request is refused as well while the parent holds the exclusive lock.
    if (ksfLockFile(other, 1, nullptr) != 0) _exit(2);
  });
  EXPECT_TRUE(result.exitedWith(0)) << result.status;
  EXPECT_EQ(result.out, std::string("Cannot lock file : ") + strerror(EWOULDBLOCK));
  // Closing the descriptor also gives up its lock, so the next part starts with an unlocked file.
  ksfClose(fd);

  // Shared locks coexist; a character device passes without a lock.
  fd = ksfOpen(path.c_str(), 0, 0);
  ASSERT_EQ(ksfLockFile(fd, 1, nullptr), 1);
  result = RunInChild([&] {
    int other = ksfOpen(path.c_str(), 1, 0);
    if (ksfLockFile(other, 1, nullptr) != 1) _exit(1);
    int device = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (ksfLockFile(device, 0, nullptr) != 1 || ksfLockFile(device, 0, nullptr) != 1) _exit(2);
  });
  EXPECT_TRUE(result.exitedWith(0)) << result.status;
  ksfClose(fd);
}

TEST(FileBlocks, FileSystemSizeOrDefault) {
  TempDir dir;
  writeFile(dir.file("f"), "x");
  int fd = ksfOpen(dir.file("f").c_str(), 1, 0);
  struct statvfs volume;
  ASSERT_EQ(fstatvfs(fd, &volume), 0);
  // The count is the size of the whole file system in units of 512 bytes, not that of the file:
  // 1000 blocks of 4096 bytes give 8000.
  EXPECT_EQ(ksfBlockCount(fd), static_cast<int64_t>(volume.f_frsize * volume.f_blocks / 512));
  ksfClose(fd);
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  // Neither a pipe nor an invalid descriptor has a usable size, so both get the fixed default.
  EXPECT_EQ(ksfBlockCount(pipeEnds[0]), 4000000);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  EXPECT_EQ(ksfBlockCount(-1), 4000000);
}

}  // namespace
