// A host file system that fills up under the database file: a device write
// answers ENOSPC (a write past a byte limit under the driver, a small file
// system where the database file cannot grow into its holes) or EFBIG (a
// file-size limit). A large insert and its commit fail with "disk full",
// the process lives, another session's transaction commits, the database
// reopens with the previous commit, and once space is freed the same work
// commits. Each form runs in a child process of its own where it changes
// process-wide state (a mount namespace, a file-size limit).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "IODriver.h"
#include "IOSystem.h"
#include "Sessions.h"
#include "StoredTable.h"

namespace {

using namespace qvttest;

// The write beneath the driver when the test limits space: nothing past the
// limit (a short write up to it), as a file system with that much room
// answers a write into the file's holes.
std::atomic<uint64_t> writeLimit{UINT64_MAX};
ssize_t limitedWrite(int file, const void* bytes, size_t length, off_t position) {
  const uint64_t limit = writeLimit.load();
  if (uint64_t(position) >= limit) {
    errno = ENOSPC;
    return -1;
  }
  if (uint64_t(position) + length > limit) length = size_t(limit - uint64_t(position));
  return pwrite(file, bytes, length, position);
}

// How a form takes space away and gives it back; room is what stays free
// beyond the database file's size. holesFull: the file's own holes take
// space too (a real file system), so while it is full no commit finds
// room, and the other session commits once space is freed.
struct Space {
  std::function<void(const std::string& path, uint64_t room)> fill;
  std::function<void()> free;
  bool holesFull = false;
  // The commit's room check cannot see this limit (a file-size limit is no
  // file-system figure), so the large insert's failure may come during its
  // commit's file steps, which fail the database until it is reopened: the
  // other session's commit may then be refused too, and only what was
  // reported committed must be there.
  bool mayFailTheDatabase = false;
};

// Failures collected as text, so that a child process can report them.
struct Report {
  std::ostringstream text;
  template <typename A, typename B>
  void equal(const A& a, const B& b, const char* what) {
    if (!(a == b)) text << what << ": " << a << " vs " << b << "\n";
  }
  void check(bool ok, const char* what) {
    if (!ok) text << what << "\n";
  }
};

uint64_t fileSize(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? uint64_t(status.st_size) : 0;
}

const std::vector<std::string> kDamaged = {"failed " + std::to_string(QVTErrorTableDamaged)};

class Database {
 public:
  // rawCache: megabytes of the raw-device driver's cache, 0 for the plain driver.
  explicit Database(std::string path, int rawCache = 0) : path_(std::move(path)), rawCache_(rawCache) {
    char* message = nullptr;
    IOSystem* system = ioCreateSystem(path_.c_str(), IOServerUserMagic, nullptr, rawCache_, &message);
    ksZoneFree(nullptr, message);
    if (system) database = qvtNewDatabase(system, QVTAccessReadWrite);
  }
  ~Database() { close(); }
  void close() {
    if (database) qvtReleaseDatabase(database);
    database = nullptr;
  }
  bool reopen() {
    close();
    IOSystem* system = IOOpenSystem(path_.c_str(), 2, IOServerUserMagic, nullptr, rawCache_, nullptr);
    if (system) database = qvtNewDatabase(system, QVTAccessReadWrite);
    return database != nullptr;
  }
  QVTTransaction* begin() {
    return qvtBeginTransaction(database, 2, QVTAccessReadWrite, QVTDisciplineOptimistic, nullptr, nullptr);
  }
  // The rows a reader gets, or only "failed <code>" when the reading
  // transaction failed (a damaged table): what it read does not count.
  std::vector<std::string> rows(uint32_t id) {
    std::vector<std::string> out;
    QVTTransaction* t = qvtBeginTransaction(database, 2, QVTAccessReadOnly, QVTDisciplineOptimistic, nullptr, nullptr);
    if (QVTTableHandle* h = qvtOpenTable(t, id, 0)) {
      QVTScan scan;
      for (QVTRow* row = qvtFirstRow(&scan, h); row; row = qvtNextRow(&scan)) {
        out.push_back(std::to_string(qvtRowId(row)) + ":" + rowText(row));
        qvtReleaseRow(row);
      }
    }
    if (qvtTransactionFailure(t) != 0) out = {"failed " + std::to_string(qvtTransactionFailure(t))};
    else if (qvtErrorCode(t) != 0) out = {"refused " + std::to_string(qvtErrorCode(t))};
    qvtRollbackTransaction(t);
    return out;
  }
  const std::string& path() const { return path_; }
  QVTDatabase* database = nullptr;

 private:
  std::string path_;
  int rawCache_;
};

// Inserts count rows from first with long out-of-line names; stops at the
// first refusal. The commit's answer.
uint32_t insertRows(Database& db, uint32_t id, uint32_t first, uint32_t count) {
  QVTTransaction* t = db.begin();
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  // A table that does not open is no empty commit.
  if (!h && qvtTransactionFailure(t) == 0) {
    const uint32_t refused = uint32_t(qvtErrorCode(t));
    qvtRollbackTransaction(t);
    return refused;
  }
  const std::string padding(90, 'x');
  for (uint32_t i = first; h && i < first + count; ++i) {
    QVTRow* row = qvtInsertRow(h);
    if (!row) break;
    uint8_t number[4];
    store_be32(number, i);
    const std::string name = nameOf(i) + padding, group = groupOf(i);
    const bool set = qvtSetColumnValue(row, 0, number, 4) &&
                     qvtSetColumnValue(row, 1, name.data(), uint32_t(name.size())) &&
                     qvtSetColumnValue(row, 2, group.data(), uint32_t(group.size()));
    qvtReleaseRow(row);
    if (!set) break;
  }
  return qvtCommitTransaction(t);
}

// Rewrites one row's name: the other session's small change, under the
// row lock (level 1, pessimistic).
QVTTransaction* changeRow(Database& db, uint32_t id, uint32_t rowId, const std::string& name) {
  QVTTransaction* t = qvtBeginTransaction(db.database, 1, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  QVTTableHandle* h = qvtOpenTable(t, id, 1);
  if (QVTRow* row = h ? qvtFetchRow(h, rowId) : nullptr) {
    qvtSetColumnValue(row, 1, name.data(), uint32_t(name.size()));
    qvtReleaseRow(row);
  }
  return t;
}

// The whole story under one form; the failures found, empty when none.
// sameTable: the other session changes a row of the large insert's table,
// which goes back to its durable state under that uncommitted change.
std::string fullDiskStory(const std::string& path, const Space& space, bool sameTable = false) {
  Report r;
  bool failed = false;
  Database db(path);
  if (!db.database) return "cannot create the database";
  qvtSetCompareFunction(db.database, compareTestValues);
  auto create = [&]() -> uint32_t {
    QVTTransaction* t = qvtBeginTransaction(db.database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
    QVTTableHandle* h = qvtCreateTable(t, salesLayout(), 0, 0, 0, 0, 0);
    const uint32_t id = h ? h->tableId : 0;
    r.equal(qvtCommitTransaction(t), 0u, "a table's creation");
    return id;
  };
  // The large insert goes to one, the other session works on the other.
  const uint32_t table = create(), otherTable = create();
  // A history of commits, so that the file holds blocks freed by them.
  for (uint32_t round = 0; round < 6; ++round) r.equal(insertRows(db, table, round * 50, 50), 0u, "filling");
  for (uint32_t round = 0; round < 4; ++round) {
    QVTTransaction* change = changeRow(db, table, round, "renamed " + std::to_string(round));
    r.equal(qvtCommitTransaction(change), 0u, "renaming");
  }
  r.equal(insertRows(db, otherTable, 0, 20), 0u, "the other table");
  const std::vector<std::string> before = db.rows(table);
  r.equal(before.size(), 300u, "rows before");
  const uint32_t target = sameTable ? table : otherTable;
  const std::vector<std::string> otherBefore = db.rows(target);

  // The other session, on a thread of its own, has its change made before
  // the disk fills and commits after the large insert failed.
  uint32_t otherAnswer = 1;
  {
    Session session;
    QVTTransaction* other = nullptr;
    session.run([&] { other = changeRow(db, target, 7, "the other session"); });
    r.check(session.drain(), "the other session's change");
    space.fill(path, 256 * 1024);
    const uint32_t large = insertRows(db, table, 10000, 20000);
    r.equal(large, uint32_t(QVTErrorDiskFull), "the large insert");
    // The room check cannot see every limit (a file-size limit; a small
    // file system whose room others' commits and the flusher change
    // meanwhile): a failure in the insert's file steps fails the database
    // until it is reopened, by design (so may its rollback's own list
    // write). Its table then reads as damaged or as before, never with the
    // refused rows.
    failed = IOWriteFailure(db.database->system) != 0;
    if (failed)
      r.check(db.rows(table) == kDamaged || db.rows(table) == before,
              "the failed insert's table reads as damaged or as before");
    else if (!sameTable)
      r.check(db.rows(table) == before, "the refused insert left the rows as they were");
    session.run([&] { otherAnswer = qvtCommitTransaction(other); });
    r.check(session.drain(), "the other session's commit ends");
    if (space.holesFull && !failed) {
      // Refused as a full disk, the database going on: with space freed
      // the session's next transaction commits, without a reopen.
      r.equal(otherAnswer, uint32_t(QVTErrorDiskFull), "the other session's commit on the full file system");
      space.free();
      session.run([&] { otherAnswer = qvtCommitTransaction(changeRow(db, target, 7, "the other session")); });
      r.check(session.drain(), "the other session's second commit ends");
    }
  }
  std::vector<std::string> committed = otherBefore;
  // What the failed insert wrote may still hold the room below the limit
  // (under load its blocks come back later): the next commit may then be
  // refused as a full disk too, honestly, leaving nothing behind.
  if (((space.mayFailTheDatabase || failed) && otherAnswer != 0) || otherAnswer == uint32_t(QVTErrorDiskFull)) {
    r.check(otherAnswer == uint32_t(QVTErrorDiskFull) || otherAnswer == uint32_t(QVTErrorCommitRefused) ||
                (sameTable && failed && otherAnswer == uint32_t(QVTErrorTableDamaged)),
            "the other session's commit is refused as a full disk, a failed database or a damaged table");
  } else {
    r.equal(otherAnswer, 0u, "the other session's commit");
    std::string group = groupOf(7);
    group.resize(20, '\0');
    committed[7] = "7:7|the other session|" + group;
  }
  const std::vector<std::string>& large = sameTable ? committed : before;
  // The flusher's own write may fail the database after the insert
  // returned: a commit refused for that wrote its table, which then reads
  // as damaged until the reopen below.
  const bool failedSince = IOWriteFailure(db.database->system) != 0;
  if (!failed || !sameTable)
    r.check(db.rows(target) == committed || (failedSince && otherAnswer != 0 && db.rows(target) == kDamaged),
            "the other table after the other session's commit");
  r.check(db.rows(table) == large || (failedSince && db.rows(table) == kDamaged),
          "the rows after the other session's commit");

  // Reopened still short of space, then with space given back.
  r.check(db.reopen(), "reopening on the full disk");
  if (!db.database) return r.text.str();
  qvtSetCompareFunction(db.database, compareTestValues);
  r.check(db.rows(table) == large && db.rows(target) == committed, "the rows after reopening");
  space.free();
  r.equal(insertRows(db, table, 10000, 2000), 0u, "the insert once space is freed");
  r.equal(db.rows(table).size(), 2300u, "rows after the later insert");
  r.check(db.reopen(), "reopening after the later insert");
  if (db.database) r.equal(db.rows(table).size(), 2300u, "rows after the last reopening");
  return r.text.str();
}

// Runs story in a child process; its failures, or what ended it.
std::string inChild(const std::function<std::string()>& story) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return "no pipe";
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    const std::string text = story();
    const ssize_t written = write(pipeEnds[1], text.data(), text.size());
    _exit(written == ssize_t(text.size()) ? 0 : 3);
  }
  close(pipeEnds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return text + "the child ended with signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) == 77) return "skip:" + text;
  return text;
}

// The write beneath the driver that fails the n-th write from now.
std::atomic<int64_t> writesLeft{-1};
ssize_t countedWrite(int file, const void* bytes, size_t length, off_t position) {
  if (writesLeft.load() >= 0 && writesLeft.fetch_sub(1) == 0) {
    errno = ENOSPC;
    return -1;
  }
  return pwrite(file, bytes, length, position);
}

// A full disk met at each write of a commit in turn (its row writes, its
// file steps, the system write, the description), under both driver kinds:
// the commit answers 0 or "disk full", never a commit that is not there;
// one that met it in its file steps (with the raw driver: any, since its
// writes reach the device after the commit's steps) leaves the database
// refusing commits (591) until it is opened again; the reopened database
// holds exactly the commits reported.
class FullDiskAtEachWrite : public testing::TestWithParam<int> {};

TEST_P(FullDiskAtEachWrite, CommitsOnlyWhatIsDurable) {
  const int rawCache = GetParam();
  for (int64_t n = 0; n < 90; n += n < 30 ? 1 : 7) {
    SCOPED_TRACE("write " + std::to_string(n));
    qvtest::TempDir dir;
    Database db(dir.file("Sales"), rawCache);
    ASSERT_NE(db.database, nullptr);
    qvtSetCompareFunction(db.database, compareTestValues);
    QVTTransaction* t = qvtBeginTransaction(db.database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
    QVTTableHandle* h = qvtCreateTable(t, salesLayout(), 0, 0, 0, 0, 0);
    ASSERT_NE(h, nullptr);
    const uint32_t table = h->tableId;
    ASSERT_EQ(qvtCommitTransaction(t), 0u);
    ASSERT_EQ(insertRows(db, table, 0, 40), 0u);
    std::vector<std::string> expected = db.rows(table);

    writesLeft = n;
    iodSetWriteCall(countedWrite);
    const uint32_t answer = insertRows(db, table, 1000, 60);
    iodSetWriteCall(nullptr);
    writesLeft = -1;
    ASSERT_TRUE(answer == 0 || answer == QVTErrorDiskFull) << answer;
    // Refused before its file steps, the tables read their durable state
    // at once; after them (the database failed), only once reopened.
    // Failed in its file steps, the table it wrote reads as damaged until
    // the database is reopened: never the rows the disk does not hold.
    const bool failed = db.database->system->writeFailure.load() != 0;
    if (answer == 0) {
      expected = db.rows(table);
    } else if (!failed) {
      EXPECT_TRUE(db.rows(table) == expected);
    } else {
      const bool damaged = db.rows(table) == kDamaged;
      EXPECT_TRUE(damaged || db.rows(table) == expected);
    }

    uint32_t later = insertRows(db, table, 5000, 5);
    if (failed)
      EXPECT_TRUE(later == QVTErrorCommitRefused || later == QVTErrorTableDamaged) << later;
    else
      EXPECT_EQ(later, 0u);
    if (later == 0) expected = db.rows(table);
    ASSERT_TRUE(db.reopen());
    qvtSetCompareFunction(db.database, compareTestValues);
    EXPECT_TRUE(db.rows(table) == expected) << db.rows(table).size() << " rows, not " << expected.size();
    if (later != 0) {
      EXPECT_EQ(insertRows(db, table, 5000, 5), 0u);
      EXPECT_EQ(db.rows(table).size(), expected.size() + 5);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, FullDiskAtEachWrite, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) { return info.param ? "Raw" : "Plain"; });

Space writesPastALimit() {
  return Space{[](const std::string& path, uint64_t room) {
                 writeLimit = fileSize(path) + room;
                 iodSetWriteCall(limitedWrite);
               },
               [] {
                 iodSetWriteCall(nullptr);
                 writeLimit = UINT64_MAX;
               }};
}

TEST(FullDisk, WritesPastALimit) {
  qvtest::TempDir dir;
  const Space space = writesPastALimit();
  const std::string failures = fullDiskStory(dir.file("Sales"), space);
  space.free();
  EXPECT_EQ(failures, "");
}

// The other session's uncommitted change is to a row of the table whose
// commit the full disk refuses: the table goes back to its durable state
// under it, and the change still commits.
TEST(FullDisk, OtherSessionOnTheSameTable) {
  qvtest::TempDir dir;
  const Space space = writesPastALimit();
  const std::string failures = fullDiskStory(dir.file("Sales"), space, true);
  space.free();
  EXPECT_EQ(failures, "");
}

// A tmpfs of a few megabytes in a mount namespace of the child's own.
TEST(FullDisk, SmallFileSystem) {
  qvtest::TempDir dir;
  const std::string mountPoint = dir.path();
  const std::string result = inChild([&]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("quernvale-test", mountPoint.c_str(), "tmpfs", 0, "size=16m") != 0) {
      const std::string why = std::string("no small file system: ") + std::strerror(errno);
      const ssize_t written = write(2, why.data(), why.size());
      (void)written;
      _exit(77);
    }
    const std::string filler = mountPoint + "/filler";
    Space space{[&](const std::string&, uint64_t room) {
                  // Everything but room goes to a filler file.
                  const int file = open(filler.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                  std::vector<char> block(64 * 1024, 'f');
                  while (write(file, block.data(), block.size()) > 0) {
                  }
                  close(file);
                  if (truncate(filler.c_str(), off_t(fileSize(filler) > room ? fileSize(filler) - room : 0)) != 0)
                    std::perror("truncate");
                },
                [&] { unlink(filler.c_str()); }, true};
    return fullDiskStory(mountPoint + "/Sales", space);
  });
  if (result.rfind("skip:", 0) == 0) GTEST_SKIP() << result;
  EXPECT_EQ(result, "");
}

// A file-size limit: writes past it answer EFBIG (SIGXFSZ ignored).
TEST(FullDisk, FileSizeLimit) {
  qvtest::TempDir dir;
  const std::string path = dir.file("Sales");
  const std::string result = inChild([&]() -> std::string {
    signal(SIGXFSZ, SIG_IGN);
    Space space{[](const std::string& file, uint64_t room) {
                  const rlimit limit{rlim_t(fileSize(file) + room), RLIM_INFINITY};
                  setrlimit(RLIMIT_FSIZE, &limit);
                },
                [] {
                  const rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
                  setrlimit(RLIMIT_FSIZE, &limit);
                },
                false, true};
    return fullDiskStory(path, space);
  });
  EXPECT_EQ(result, "");
}

}  // namespace
