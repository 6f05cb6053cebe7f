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

std::string gBackups;
volatile int32_t gStop = 0;
std::string backupsFolder(void*) { return gBackups; }
std::string databaseName(void*) { return "sales.qv"; }
volatile int32_t* stopFlag(void*) { return &gStop; }

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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

int64_t readFile(void* userData, void* buffer, int64_t length) {
  const ssize_t n = read(*static_cast<int*>(userData), buffer, size_t(length));
  return n > 0 ? n : 0;
}

class BackupTest : public qvextracttest::ExtractTest {
 protected:
  BackupTest() {
    gBackups = dir_.file("Backups");
    gStop = 0;
    static const QVBackupServices kServices = {backupsFolder, databaseName, stopFlag};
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
  const std::string stamp = first.substr(folder_.size() + 3);
  ASSERT_EQ(stamp.size(), strlen("yyyy_mm_dd-hh_mm_ss")) << stamp;
  EXPECT_EQ(stamp[4], '_');
  EXPECT_EQ(stamp[10], '-');
  const std::string bytes = contents(first);
  EXPECT_GT(bytes.size(), 0u);
  // Within the same second the next one takes a suffix; the first stays.
  const std::string second = backup("WRITE BACKUP COMPRESSED");
  EXPECT_NE(second, first);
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
  ksZoneFree(nullptr, message);
}

TEST_F(BackupTest, GivenNamesStayInTheBackupFolder) {
  const std::string mine = backup("WRITE BACKUP TO 'mine.bak'");
  EXPECT_EQ(mine, folder_ + "/mine.bak");
  const std::string bytes = contents(mine);
  EXPECT_EQ(run("WRITE BACKUP TO 'mine.bak'"), Numbers{QVERR_BACKUP_FILE});  // never replaced
  EXPECT_EQ(contents(mine), bytes);
  const std::string outside = dir_.file("outside");
  const std::string longName(QVBackupNameMax + 1, 'x');
  for (const std::string& name : {std::string("../outside"), outside, std::string("a/b"), std::string(".hidden"),
                                  std::string("a\"b"), std::string("x$stmt=Y"), longName}) {
    EXPECT_EQ(run("WRITE BACKUP TO '" + name + "'"), Numbers{QVERR_BACKUP_FILE}) << name;
    EXPECT_TRUE(last_.replies.empty()) << name;
  }
  struct stat s {};
  EXPECT_NE(stat(outside.c_str(), &s), 0);
  EXPECT_EQ(entries(folder_), std::vector<std::string>{"mine.bak"});
  EXPECT_EQ(run("WRITE BACKUP TO NULL"), Numbers{QVERR_BACKUP_NAME_NULL});
  EXPECT_TRUE(qvexecBackupNameAllowed(std::string(QVBackupNameMax, 'x').c_str(), QVBackupNameMax));

  // A link planted where the temporary file goes is not followed.
  const std::string target = dir_.file("target");
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(symlink(target.c_str(), (folder_ + "/.part-planted").c_str()), 0);
  EXPECT_EQ(run("WRITE BACKUP TO 'planted'"), Numbers{QVERR_BACKUP_FILE});
  EXPECT_EQ(contents(target), "keep");
}

TEST_F(BackupTest, AStoppedBackupLeavesNoFile) {
  gStop = 1;
  EXPECT_EQ(run("WRITE BACKUP TO 'stopped'"), Numbers{QVERR_BACKUP_FAILED});
  EXPECT_TRUE(last_.replies.empty());
  EXPECT_EQ(entries(folder_), std::vector<std::string>{});
}

TEST_F(BackupTest, OnlyTheSystemUser) {
  asUser("BOB", [&] {
    EXPECT_EQ(run("WRITE BACKUP"), Numbers{QVERR_NOT_SYSTEM_USER});
    EXPECT_EQ(run("RESTORE FROM BACKUP"), Numbers{QVERR_NOT_SYSTEM_USER});
  });
  EXPECT_EQ(entries(gBackups), std::vector<std::string>{});
}

}  // namespace
