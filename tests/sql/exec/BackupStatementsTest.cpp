// WRITE BACKUP on a real database: where the file goes, what names are
// refused, that nothing is ever overwritten or left half written, and that
// the file restores.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "ExtractFixture.h"
#include "QVBackupStatements.h"
#include "QVParseSupport.h"
#include "QVTDatabase.h"
#include "QVTDatabaseFiles.h"

namespace {

using qvextracttest::Numbers;

// Drives WRITE BACKUP and RESTORE FROM BACKUP as SQL against a temporary folder, with the folder,
// database name, stop flag and restore engine supplied by plain functions over globals. The
// fixture's constructor sets the folder, clears the flag and the restore counter and installs the
// functions as services; its destructor takes them out again. Tests then compare the reported
// numbers and replies with what lies on disk and with the bytes restoreFiles was given.
std::string gBackups;
// Shared by address through stopFlag, so a test raises it before running a statement and the
// backup finds the request already there.
volatile int32_t gStop = 0;
std::string backupsFolder(void*) { return gBackups; }
std::string databaseName(void*) { return "sales.qv"; }
volatile int32_t* stopFlag(void*) { return &gStop; }
// The restore engine stands in: it takes the whole stream and remembers it.
std::string gRestored;
int gRestores = 0;
// Drains the read callback in pieces of up to 4096 bytes until it returns 0 or less, so gRestored
// ends as exactly the bytes of the chosen file. Success is 1 and needs a transaction; without one
// it sets a message and returns 0.
int restoreFiles(QVTDatabase*, QVTTransaction* transaction, void* userData,
                 int64_t (*read)(void*, void*, int64_t), char** message) {
  gRestores++;
  // Without this a second restore would append to the first one's bytes and the comparison with a
  // single file would fail.
  gRestored.clear();
  char buffer[4096];
  for (int64_t n; (n = read(userData, buffer, sizeof buffer)) > 0;) gRestored.append(buffer, size_t(n));
  if (!transaction) *message = ksZoneStrdup(nullptr, "no transaction");
  return transaction ? 1 : 0;
}

// A file that cannot be opened reads as an empty string, just like an empty file; where that
// matters a test must check the size as well.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder that cannot be opened gives an empty list, the same as an empty folder. Names with a
// leading dot are kept, so leftover temporary files show up, and the list is sorted because
// readdir promises no order.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The user data points to an open descriptor. A read error is returned as 0, which the caller sees
// as the end of the stream.
int64_t readFile(void* userData, void* buffer, int64_t length) {
  const ssize_t n = read(*static_cast<int*>(userData), buffer, size_t(length));
  return n > 0 ? n : 0;
}

class BackupTest : public qvextracttest::ExtractTest {
 protected:
  BackupTest() {
    gBackups = dir_.file("Backups");
    gStop = 0;
    gRestores = 0;
    // Static, so the struct outlives the constructor that hands out its address.
    static const QVBackupServices kServices = {backupsFolder, databaseName, stopFlag, restoreFiles};
    qvexecSetBackupServices(&kServices);
    folder_ = gBackups + "/sales.qv";
  }
  ~BackupTest() override { qvexecSetBackupServices(nullptr); }

  // The path a successful backup reports.
  std::string backup(const std::string& statement) {
    run(statement);
    EXPECT_EQ(last_.status, "00000") << statement << " " << (last_.tuples.empty() ? "" : last_.tuples[0]);
    const std::string prefix = "00000$msg=\"", suffix = "\"$stmt=BACKUP";
    const std::string& r = last_.replies;
    EXPECT_EQ(r.rfind(prefix, 0), 0u) << r;
    // EXPECT does not stop the function, so this guard does. The prefix has 11 characters and the
    // suffix 13; a reply shorter than 24 would make the subtraction below wrap around.
    if (r.size() < prefix.size() + suffix.size() || r.rfind(prefix, 0) != 0) return "";
    EXPECT_EQ(r.substr(r.size() - suffix.size()), suffix) << r;
    return r.substr(prefix.size(), r.size() - prefix.size() - suffix.size());
  }

  qvtest::TempDir dir_;
  std::string folder_;
};

TEST_F(BackupTest, DefaultNamesNeverOverwrite) {
  ok("CREATE TABLE t (a INT); COMMIT");
  const std::string first = backup("WRITE BACKUP");
  ASSERT_EQ(first.rfind(folder_ + "/B_", 0), 0u) << first;
  // Skips the folder and the three characters "/B_", leaving the 19 of the time stamp: index 4 is
  // the underscore after the year and index 10 the dash before the hour.
  const std::string stamp = first.substr(folder_.size() + 3);
  ASSERT_EQ(stamp.size(), strlen("yyyy_mm_dd-hh_mm_ss")) << stamp;
  EXPECT_EQ(stamp[4], '_');
  EXPECT_EQ(stamp[10], '-');
  const std::string bytes = contents(first);
  EXPECT_GT(bytes.size(), 0u);
  // Within the same second the next one takes a suffix; the first stays.
  const std::string second = backup("WRITE BACKUP COMPRESSED");
  EXPECT_NE(second, first);
  // If the clock moved on between the two statements the second name has a stamp of its own, and
  // only the inequality above applies.
  if (second.rfind(first, 0) == 0) EXPECT_EQ(second, first + "_2");
  EXPECT_EQ(contents(first), bytes);
  for (const std::string& name : entries(folder_)) EXPECT_NE(name[0], '.') << name;  // no temporary left

  // The file is a whole backup: it restores into a new database.
  const int fd = ::open(first.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int descriptor = fd;
  char* message = nullptr;
  QVTDatabase* restored = qvtRestoreDatabase(dir_.file("restored.qv").c_str(), &descriptor, readFile, nullptr, 0,
                                             &message);
  close(fd);
  EXPECT_NE(restored, nullptr) << (message ? message : "");
  if (restored) qvtReleaseDatabase(restored);
  // Freed only now because the assertion above prints it.
  ksZoneFree(nullptr, message);
}

TEST_F(BackupTest, GivenNamesStayInTheBackupFolder) {
  const std::string mine = backup("WRITE BACKUP TO 'mine.bak'");
  EXPECT_EQ(mine, folder_ + "/mine.bak");
  const std::string bytes = contents(mine);
  EXPECT_EQ(run("WRITE BACKUP TO 'mine.bak'"), Numbers{QVERR_BACKUP_FILE});  // never replaced
  EXPECT_EQ(contents(mine), bytes);
  const std::string outside = dir_.file("outside");
  // One character past the limit must fail; the check after the loop shows that a name of exactly
  // the limit is allowed.
  const std::string longName(QVBackupNameMax + 1, 'x');
  // A parent path, an absolute path, a subfolder and a leading dot would leave the folder or hide
  // the file; the quote and the dollar sign are the characters that frame the fields of the reply.
  for (const std::string& name : {std::string("../outside"), outside, std::string("a/b"), std::string(".hidden"),
                                  std::string("a\"b"), std::string("x$stmt=Y"), longName}) {
    EXPECT_EQ(run("WRITE BACKUP TO '" + name + "'"), Numbers{QVERR_BACKUP_FILE}) << name;
    EXPECT_TRUE(last_.replies.empty()) << name;
  }
  struct stat s {};
  EXPECT_NE(stat(outside.c_str(), &s), 0);
  EXPECT_EQ(entries(folder_), std::vector<std::string>{"mine.bak"});
  EXPECT_EQ(run("WRITE BACKUP TO NULLIF('a', 'a')"), Numbers{QVERR_BACKUP_NAME_NULL});
  EXPECT_TRUE(qvexecBackupNameAllowed(std::string(QVBackupNameMax, 'x').c_str(), QVBackupNameMax));

  // A link planted where the temporary file goes is not followed.
  const std::string target = dir_.file("target");
  { std::ofstream(target) << "keep"; }
  // The temporary file of 'planted' is .part-planted in the same folder, so the link has to stand
  // there before the statement runs. Were it followed, "keep" would be overwritten.
  ASSERT_EQ(symlink(target.c_str(), (folder_ + "/.part-planted").c_str()), 0);
  EXPECT_EQ(run("WRITE BACKUP TO 'planted'"), Numbers{QVERR_BACKUP_FILE});
  EXPECT_EQ(contents(target), "keep");
}

TEST_F(BackupTest, AStoppedBackupLeavesNoFile) {
  gStop = 1;
  EXPECT_EQ(run("WRITE BACKUP TO 'stopped'"), Numbers{QVERR_BACKUP_FAILED});
  EXPECT_TRUE(last_.replies.empty());
  // Covers the finished file and the temporary one alike, since entries lists dot names too.
  EXPECT_EQ(entries(folder_), std::vector<std::string>{});
}

TEST_F(BackupTest, RestoreTakesTheNewestWholeBackup) {
  EXPECT_EQ(run("RESTORE FROM BACKUP"), Numbers{QVERR_RESTORE_FAILED});
  ASSERT_FALSE(last_.tuples.empty());
  EXPECT_NE(last_.tuples[0].find("No backup file in directory " + folder_), std::string::npos) << last_.tuples[0];
  const std::string older = backup("WRITE BACKUP TO 'B_older'");
  const std::string newer = backup("WRITE BACKUP TO 'B_newer'");
  // The older one modified last is the one taken; a link named B_ and a
  // temporary file are passed over.
  const timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 60, 0}};
  // Moves only the modification time, 60 seconds ahead, and leaves the access time alone. B_newer
  // was written last, so picking B_older shows that the time decides.
  ASSERT_EQ(utimensat(AT_FDCWD, older.c_str(), later, 0), 0);
  { std::ofstream(folder_ + "/.part-B_zz") << "partial"; }
  ASSERT_EQ(symlink(newer.c_str(), (folder_ + "/B_link").c_str()), 0);
  const timespec latest[2] = {{0, UTIME_OMIT}, {time(nullptr) + 120, 0}};
  // Sets the time of the link itself, not of B_newer behind it. At 120 seconds ahead it beats
  // B_older's 60, so the link would win if links counted.
  utimensat(AT_FDCWD, (folder_ + "/B_link").c_str(), latest, AT_SYMLINK_NOFOLLOW);
  std::string why;
  EXPECT_EQ(qvexecNewestBackupFile(folder_, &why), older);
  run("RESTORE FROM BACKUP");
  EXPECT_EQ(last_.status, "00000") << (last_.tuples.empty() ? "" : last_.tuples[0]);
  EXPECT_EQ(last_.replies, "00000$stmt=RESTOREFILES");
  EXPECT_EQ(gRestores, 1);
  EXPECT_EQ(gRestored, contents(older));
  // The restore's transaction stays open for its COMMIT: a second restore
  // inside it is refused and reaches nothing.
  EXPECT_EQ(run("RESTORE FROM BACKUP FILE 'B_newer'"), Numbers{QVERR_RESTORE_IN_TRANSACTION});
  EXPECT_EQ(gRestores, 1);
  // Ends the transaction of the first restore; without it the next RESTORE would be refused like
  // the one above.
  ok("ROLLBACK");
  run("RESTORE FROM BACKUP FILE 'B_newer'");
  EXPECT_EQ(last_.status, "00000");
  EXPECT_EQ(gRestored, contents(newer));
  ok("ROLLBACK");
}

TEST_F(BackupTest, RestoreRefusals) {
  ok("CREATE TABLE t (a INT)");  // an explicit transaction left open
  EXPECT_EQ(run("RESTORE FROM BACKUP"), Numbers{QVERR_RESTORE_IN_TRANSACTION});
  ok("COMMIT");
  backup("WRITE BACKUP TO 'B_one'");
  // The link leads to a real backup in the same folder, so its refusal comes from being a link and
  // not from a missing file.
  ASSERT_EQ(symlink((folder_ + "/B_one").c_str(), (folder_ + "/linked").c_str()), 0);
  const struct {
    const char* statement;
    int error;
  } cases[] = {
      {"RESTORE FROM BACKUP FILE NULLIF('a', 'a')", QVERR_RESTORE_NAME_NULL},
      {"RESTORE FROM BACKUP FILE '../B_one'", QVERR_BACKUP_FILE},
      {"RESTORE FROM BACKUP FILE '/etc/passwd'", QVERR_BACKUP_FILE},
      {"RESTORE FROM BACKUP FILE 'missing'", QVERR_RESTORE_OPEN},
      {"RESTORE FROM BACKUP FILE 'linked'", QVERR_RESTORE_OPEN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.statement), Numbers{c.error}) << c.statement;
    EXPECT_TRUE(last_.replies.empty()) << c.statement;
  }
  EXPECT_EQ(gRestores, 0);
}

TEST_F(BackupTest, OnlyTheSystemUser) {
  asUser("BOB", [&] {
    EXPECT_EQ(run("WRITE BACKUP"), Numbers{QVERR_NOT_SYSTEM_USER});
    EXPECT_EQ(run("RESTORE FROM BACKUP"), Numbers{QVERR_NOT_SYSTEM_USER});
  });
  // Looks at the parent folder, so not even the sales.qv folder may have been made for a refused
  // user.
  EXPECT_EQ(entries(gBackups), std::vector<std::string>{});
}

}  // namespace
