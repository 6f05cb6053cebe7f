// Crashes of the transaction log writer: every transaction reported
// committed reads back whole, with its spill file, after
// - a simulated power failure: a layer beneath the writer's file calls
//   keeps writes, renames and new folder entries pending until their file
//   or folder is synced, and at the crash keeps or drops each at random;
// - SIGKILL of a child process that commits, at random points;
// and the chain of generations across a crash at every call of a rotation:
// after the restart and more commits, an older copy of the database rolled
// forward from the log's start replays every transaction exactly once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "KSFile.h"
#include "KSThread.h"
#include "LogFileCalls.h"
#include "QVTLogStartup.h"
#include "QVTLogWriter.h"
#include "QVTestSupport.h"
#include "TransactionLogTestReader.h"

namespace {

const uint32_t kId[3] = {1, 2, 3};

// --- The simulated disk -------------------------------------------------------------------
// Calls go through to the host (so the writer sees real files), while a
// model keeps what a power failure could leave: per file, its synced bytes
// and the writes since; per folder, its synced entries and the changes
// since. Host syncs are skipped: the model decides what survives.
struct Node {
  bool folder;
  int id;
};
struct FileModel {
  std::string durable, current;
  std::vector<std::pair<size_t, std::string>> pending;
};
struct EntryChange {
  bool add;
  std::string name;
  Node node;
};
struct FolderModel {
  std::map<std::string, Node> durable, current;
  std::vector<EntryChange> pending;
};

struct Disk {
  std::string root;
  std::vector<FileModel> files;
  std::vector<FolderModel> folders;
  std::map<std::string, int> folderByPath;  // relative path, "" the root
  std::map<int, std::pair<int, size_t>> open;  // descriptor: file, position
  uint64_t calls = 0, crashAt = ~uint64_t(0);
  bool crashed = false;
  std::mt19937 random;
  std::string image;  // the crash image's folder

  void reset(const std::string& rootPath, uint64_t at, uint32_t seed, const std::string& imagePath) {
    *this = Disk();
    root = rootPath;
    crashAt = at;
    random.seed(seed);
    image = imagePath;
    folders.emplace_back();
    folderByPath[""] = 0;
  }
  std::string relative(const std::string& path) const {
    return path.size() > root.size() ? path.substr(root.size() + 1) : std::string();
  }
  // The folder model and entry name of a path.
  std::pair<FolderModel*, std::string> place(const std::string& path) {
    const std::string r = relative(path);
    const size_t slash = r.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : r.substr(0, slash);
    return {&folders[size_t(folderByPath.at(parent))], r.substr(slash == std::string::npos ? 0 : slash + 1)};
  }
  void addEntry(const std::string& path, Node node) {
    auto [folder, name] = place(path);
    folder->current[name] = node;
    folder->pending.push_back({true, name, node});
  }
  void removeEntry(const std::string& path) {
    auto [folder, name] = place(path);
    folder->current.erase(name);
    folder->pending.push_back({false, name, {}});
  }
  Node* find(const std::string& path) {
    auto [folder, name] = place(path);
    auto it = folder->current.find(name);
    return it == folder->current.end() ? nullptr : &it->second;
  }
  // Counts a call; at the chosen one, the disk crashes: the image is made
  // from what the model holds now, and later calls change nothing in it.
  bool step() {
    if (crashed) return false;
    if (++calls >= crashAt) crash();
    return !crashed;
  }

  // --- The crash image ---
  std::map<int, std::string> survived;
  const std::string& fileAfterCrash(int id) {
    auto it = survived.find(id);
    if (it != survived.end()) return it->second;
    const FileModel& f = files[size_t(id)];
    std::string bytes = f.durable;
    for (const auto& [at, piece] : f.pending)
      if (random() % 2) {
        if (bytes.size() < at + piece.size()) bytes.resize(at + piece.size(), '\0');
        bytes.replace(at, piece.size(), piece);
      }
    return survived[id] = bytes;
  }
  void writeFolder(int id, const std::string& target) {
    FolderModel& f = folders[size_t(id)];
    std::map<std::string, Node> entries = f.durable;
    for (const EntryChange& change : f.pending)
      if (random() % 2) {
        if (change.add)
          entries[change.name] = change.node;
        else
          entries.erase(change.name);
      }
    for (const auto& [name, node] : entries) {
      const std::string path = target + "/" + name;
      if (node.folder) {
        ksfMakeDirectory(path.c_str());
        writeFolder(node.id, path);
      } else {
        const std::string& bytes = fileAfterCrash(node.id);
        FILE* out = fopen(path.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), out);
        fclose(out);
      }
    }
  }
  void crash() {
    if (crashed) return;
    crashed = true;
    writeFolder(0, image);
  }
};

Disk disk;

int newFile(const std::string& path) {
  disk.files.emplace_back();
  const int id = int(disk.files.size() - 1);
  disk.addEntry(path, {false, id});
  return id;
}

int diskOpenCreate(const char* path) {
  const int descriptor = ksfOpen(path, 0, 1);
  if (descriptor >= 0 && disk.step()) disk.open[descriptor] = {newFile(path), 0};
  return descriptor;
}
int diskOpenAppend(const char* path) {
  const int descriptor = ksfOpenAppend(path);
  if (descriptor >= 0 && disk.step()) {
    Node* node = disk.find(path);
    const int id = node ? node->id : newFile(path);
    disk.open[descriptor] = {id, disk.files[size_t(id)].current.size()};
  }
  return descriptor;
}
int diskOpenRead(const char* path) { return ksfOpen(path, 1, 0); }
// A write of the model's file at offset, pending until a sync.
void modelWrite(FileModel& f, size_t at, const void* bytes, int64_t written) {
  const std::string piece(static_cast<const char*>(bytes), size_t(written));
  if (f.current.size() < at + piece.size()) f.current.resize(at + piece.size(), '\0');
  f.current.replace(at, piece.size(), piece);
  f.pending.push_back({at, piece});
}
int64_t diskWrite(int descriptor, const void* bytes, int64_t count) {
  const int64_t written = ksfWrite(descriptor, bytes, count);
  auto it = disk.open.find(descriptor);
  if (written > 0 && disk.step() && it != disk.open.end()) {
    modelWrite(disk.files[size_t(it->second.first)], it->second.second, bytes, written);
    it->second.second += size_t(written);
  }
  return written;
}
int64_t diskWriteAt(int descriptor, const void* bytes, int64_t count, int64_t offset) {
  const int64_t written = qvttlWriteLogFileAt(descriptor, bytes, count, offset);
  auto it = disk.open.find(descriptor);
  if (written > 0 && disk.step() && it != disk.open.end())
    modelWrite(disk.files[size_t(it->second.first)], size_t(offset), bytes, written);
  return written;
}
int64_t diskSize(int descriptor) { return ksfFileSize(descriptor); }
int diskSync(int descriptor) {
  auto it = disk.open.find(descriptor);
  if (disk.step() && it != disk.open.end()) {
    FileModel& f = disk.files[size_t(it->second.first)];
    f.durable = f.current;
    f.pending.clear();
  }
  return 1;
}
int diskClose(int descriptor) {
  disk.open.erase(descriptor);
  return ksfClose(descriptor);
}
int diskRename(const char* from, const char* to) {
  if (!ksfRename(from, to)) return 0;
  if (disk.step()) {
    const Node node = *disk.find(from);
    disk.removeEntry(from);
    disk.addEntry(to, node);
  }
  return 1;
}
int diskMakeDirectory(const char* path) {
  if (!ksfMakeDirectory(path)) return 0;
  if (disk.step()) {
    disk.folders.emplace_back();
    const int id = int(disk.folders.size() - 1);
    disk.folderByPath[disk.relative(path)] = id;
    disk.addEntry(path, {true, id});
  }
  return 1;
}
int diskSyncDirectory(const char* path) {
  if (disk.step()) {
    FolderModel& f = disk.folders[size_t(disk.folderByPath.at(disk.relative(path)))];
    f.durable = f.current;
    f.pending.clear();
  }
  return 1;
}
int diskRemove(const char* path) {
  if (!ksfRemoveFile(path)) return 0;
  if (disk.step()) disk.removeEntry(path);
  return 1;
}

int diskCut(int descriptor, int64_t length) {
  if (!qvttlCutLogFile(descriptor, length)) return 0;
  auto it = disk.open.find(descriptor);
  if (disk.step() && it != disk.open.end()) {
    disk.files[size_t(it->second.first)].current.resize(size_t(length), '\0');
    it->second.second = size_t(length);
  }
  return 1;
}

const QVTLogFileCalls diskCalls = {diskOpenCreate, diskOpenAppend, diskOpenRead, diskWrite,         ksfRead,
                                   diskSize,       diskSync,       diskClose,    diskRename,        diskMakeDirectory,
                                   diskSyncDirectory, diskRemove,  ksfExists,    diskCut,
                                   nullptr,        diskWriteAt};

// --- The workload --------------------------------------------------------------------------
// Transaction n: 1 to 3 statements; every fourth spills; a small log limit
// rotates every few transactions.
std::vector<std::string> statements(uint32_t n) {
  std::vector<std::string> out;
  for (uint32_t k = 0; k <= n % 3; k++)
    out.push_back("INSERT INTO T VALUES (" + std::to_string(n) + ", " + std::to_string(k) + ", '" +
                  std::string(20 + (n * 37 + k * 11) % 150, char('a' + n % 26)) + "')");
  return out;
}

int commitOne(QVTTransactionLog* log, uint32_t n) {
  QVTTransactionLogFile* text = qvttlNewTransactionFile(log, n + 500);
  if (n % 4 == 0) text->memoryLimit = 100;
  for (const std::string& s : statements(n)) qvttlWriteLog(text, s.data(), uint32_t(s.size()));
  return qvttlCommitLog(log, text, n, n % 7 == 0 ? "2026-12-14 02:00:00" : "2026-12-14 02:00:01");
}

// Runs the workload; the numbers whose commit returned.
std::vector<uint32_t> workload(const std::string& folder, uint32_t count, const std::function<bool()>& going) {
  QVTTransactionLog* log =
      qvttlOpenLog(kId, "/data/Sales.qv", "host", "7.2", 0, nullptr, 0, nullptr, folder.c_str(), 0, 1500);
  log->chunkSize = 512;  // records cross chunks of zeros, and rotations cut them
  std::vector<uint32_t> reported;
  for (uint32_t n = 1; n <= count; n++) {
    if (commitOne(log, n) && going()) reported.push_back(n);
    if (n == count / 2) qvttlWriteSetVersion(log, n);
  }
  qvttlCloseLog(log);
  return reported;
}

void expectWhole(const std::string& folder, const std::vector<uint32_t>& reported, const std::string& round) {
  const std::map<uint32_t, tltest::Transaction> all = tltest::readAll(folder);
  for (uint32_t n : reported) {
    auto it = all.find(n);
    ASSERT_NE(it, all.end()) << round << ": transaction " << n << " lost";
    EXPECT_EQ(it->second.records, statements(n)) << round << ": transaction " << n;
  }
}

TEST(TransactionLogCrashTest, PowerFailureKeepsReportedCommits) {
  constexpr uint32_t kCount = 24;
  uint64_t total = 0;
  {
    qvtest::TempDir work, image;
    disk.reset(work.path(), ~uint64_t(0), 1, image.path());
    qvttlSetFileCalls(&diskCalls);
    workload(work.path(), kCount, [] { return true; });
    total = disk.calls;
  }
  std::mt19937 pick(20261214);
  for (int round = 0; round < 40; round++) {
    qvtest::TempDir work, image;
    const uint64_t at = 1 + pick() % total;
    disk.reset(work.path(), at, uint32_t(round), image.path());
    const std::vector<uint32_t> reported = workload(work.path(), kCount, [] { return !disk.crashed; });
    disk.crash();
    expectWhole(image.path(), reported, "crash at call " + std::to_string(at));
  }
  qvttlSetFileCalls(nullptr);
}

// Runs commit(n) for n = 1 to last in a child process, which reports each
// n whose commit returned. After killAfter reports (0: never) the child is
// killed. The numbers reported.
std::vector<uint32_t> reportsOfChild(uint32_t last, const std::function<int(uint32_t)>& commit, size_t killAfter) {
  std::vector<uint32_t> reported;
  int report[2];
  if (pipe(report) != 0) return reported;
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    for (uint32_t n = 1; n <= last; n++)
      if (commit(n) && write(report[1], &n, sizeof n) != sizeof n) break;
    _exit(0);
  }
  close(report[1]);
  uint32_t n;
  while ((!killAfter || reported.size() < killAfter) && read(report[0], &n, sizeof n) == sizeof n)
    reported.push_back(n);
  if (killAfter && child > 0) kill(child, SIGKILL);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  while (read(report[0], &n, sizeof n) == sizeof n) reported.push_back(n);
  close(report[0]);
  return reported;
}

TEST(TransactionLogCrashTest, KilledWriterKeepsReportedCommits) {
  std::mt19937 pick(7);
  for (int round = 0; round < 4; round++) {
    qvtest::TempDir work;
    QVTTransactionLog* log = nullptr;
    const std::vector<uint32_t> reported = reportsOfChild(
        100000,
        [&](uint32_t n) {
          if (!log)
            log = qvttlOpenLog(kId, "/data/Sales.qv", "host", "7.2", 0, nullptr, 0, nullptr, work.path().c_str(), 0,
                               1500);
          return commitOne(log, n);
        },
        1 + pick() % 40);
    ASSERT_FALSE(reported.empty());
    expectWhole(work.path(), reported, "kill after " + std::to_string(reported.size()));
  }
}

// --- The chain across a rotation -----------------------------------------------------------
// A log limit that starts a new generation every two or three transactions.
constexpr uint64_t kRotatingLimit = 700;
constexpr uint32_t kRotatingCount = 7;

// The time of now, as a server commits: generations are ordered by the
// times in their names, and the start-up makes one named for now.
// A test that sets the clock passes its time.
int commitRotating(QVTTransactionLog* log, uint32_t n, const char* at = nullptr) {
  QVTTransactionLogFile* text = qvttlNewTransactionFile(log, n + 500);
  if (n % 4 == 0) text->memoryLimit = 100;
  for (const std::string& s : statements(n)) qvttlWriteLog(text, s.data(), uint32_t(s.size()));
  char time[QVTLogTimeTextSize];
  ksLocalTimestampText(time, sizeof time);
  return qvttlCommitLog(log, text, n, at ? at : time);
}

// Chunks of zeros small enough that records cross them and rotations cut them.
QVTTransactionLog* openRotating(const std::string& folder, uint32_t last) {
  QVTTransactionLog* log = qvttlOpenLog(kId, "/data/Sales.qv", "host", "7.2", last, nullptr, 0, nullptr,
                                        folder.c_str(), 0, kRotatingLimit);
  log->chunkSize = 256;
  return log;
}

// Rolls a database that holds transactions up to last forward over the log
// as start-up does; the numbers replayed, in order. With resume, the writer
// then continues the log and commits more more transactions.
std::vector<uint32_t> startUp(const std::string& folder, uint32_t last, uint32_t more) {
  QVTTransactionLog* log = openRotating(folder, last);
  uint32_t number = 0;
  QVTLogReaderEntry* e = qvttlOpenForRollForward(log, kId, nullptr, &number, 0);
  std::vector<uint32_t> replayed;
  while (e && e->recordLength != 0) {
    replayed.push_back(e->header.number);
    EXPECT_EQ(e->header.number, (replayed.size() > 1 ? replayed[replayed.size() - 2] : number) + 1);
    if (!qvttlSkipTransaction(e) || !qvttlReadEntry(e, 1)) break;
  }
  if (e) {
    EXPECT_EQ(qvttlEntryReader(e)->errorCode, 0) << qvttlReaderErrorText(qvttlEntryReader(e));
  }
  if (more) {
    int32_t severity = 0;
    qvttlLogErrorText(log, &severity);
    EXPECT_LT(severity, 2);
    uint32_t truncation = 0;
    qvttlResumeLog(log, e, 0, &truncation, 0);
    const uint32_t from = replayed.empty() ? last : replayed.back();
    for (uint32_t n = from + 1; n <= from + more; n++) EXPECT_EQ(commitRotating(log, n), 1);
    qvttlFreeEntry(e);
  } else if (e) {
    QVTTransactionLogReader* reader = qvttlEntryReader(e);
    qvttlFreeEntry(e);
    qvttlCloseReader(reader);
  }
  qvttlCloseLog(log);
  return replayed;
}

// Restarts on what a crash left (the database holds every reported
// transaction), commits three more, and rolls a new copy of the database
// forward through the whole chain: 1 to the last, each once, in order.
void expectChain(const std::string& folder, const std::vector<uint32_t>& reported, const std::string& round) {
  const QVTLogFileCalls quick = qvttest::logCallsWithoutSync();
  qvttlSetFileCalls(&quick);
  const uint32_t database = reported.empty() ? 0 : reported.back();
  const std::vector<uint32_t> replayed = startUp(folder, database, 3);
  const uint32_t last = (replayed.empty() ? database : replayed.back()) + 3;
  std::vector<uint32_t> expected;
  for (uint32_t n = 1; n <= last; n++) expected.push_back(n);
  EXPECT_EQ(startUp(folder, 0, 0), expected) << round;
  qvttlSetFileCalls(nullptr);
}

// One of the rotations is a version switch ("--SetT:" before "--Cont:"),
// to the number the log is at, so the chain's numbers stay consecutive.
constexpr uint32_t kSwitchAfter = 4;
// The kill variant's count of host calls (below), and its value when the
// switch began.
uint64_t gKillCalls = 0, gSwitchCall = 0;

std::vector<uint32_t> rotatingWorkload(const std::string& folder, const std::function<bool()>& going) {
  QVTTransactionLog* log = openRotating(folder, 0);
  std::vector<uint32_t> reported;
  for (uint32_t n = 1; n <= kRotatingCount; n++) {
    if (commitRotating(log, n) && going()) reported.push_back(n);
    // A refused switch would record a break, which expectChain would meet.
    if (n == kSwitchAfter) {
      gSwitchCall = gKillCalls;
      (void)qvttlWriteSetVersion(log, n);
    }
  }
  qvttlCloseLog(log);
  return reported;
}

TEST(TransactionLogCrashTest, PowerFailureDuringRotationKeepsTheChain) {
  uint64_t total = 0;
  {
    qvtest::TempDir work, image;
    disk.reset(work.path(), ~uint64_t(0), 1, image.path());
    qvttlSetFileCalls(&diskCalls);
    rotatingWorkload(work.path(), [] { return true; });
    total = disk.calls;
  }
  for (uint64_t at = 1; at <= total; at++) {
    qvtest::TempDir work, image;
    disk.reset(work.path(), at, uint32_t(at), image.path());
    qvttlSetFileCalls(&diskCalls);
    const std::vector<uint32_t> reported = rotatingWorkload(work.path(), [] { return !disk.crashed; });
    disk.crash();
    expectChain(image.path(), reported, "power cut at call " + std::to_string(at));
    if (HasFailure()) break;
  }
  qvttlSetFileCalls(nullptr);
}

// The host's calls, killing the process at the chosen one; the calls that
// made a generation folder are noted (a rotation's calls follow each).
uint64_t gKillAt = 0;
std::vector<uint64_t> gFolderCalls;
void killStep() {
  if (++gKillCalls == gKillAt) raise(SIGKILL);
}
int killOpenCreate(const char* path) { killStep(); return ksfOpen(path, 0, 1); }
int killOpenAppend(const char* path) { killStep(); return ksfOpenAppend(path); }
int64_t killWrite(int descriptor, const void* bytes, int64_t count) { killStep(); return ksfWrite(descriptor, bytes, count); }
int64_t killWriteAt(int descriptor, const void* bytes, int64_t count, int64_t offset) {
  killStep();
  return qvttlWriteLogFileAt(descriptor, bytes, count, offset);
}
int killSync(int) { killStep(); return 1; }  // a kill loses no written byte
int killRename(const char* from, const char* to) { killStep(); return ksfRename(from, to); }
int killMakeDirectory(const char* path) {
  killStep();
  gFolderCalls.push_back(gKillCalls);
  return ksfMakeDirectory(path);
}
int killSyncDirectory(const char*) { killStep(); return 1; }
int killRemove(const char* path) { killStep(); return ksfRemoveFile(path); }
int killCut(int descriptor, int64_t length) { killStep(); return qvttlCutLogFile(descriptor, length); }
const QVTLogFileCalls killCalls = {killOpenCreate, killOpenAppend, qvttest::logOpenRead, killWrite,         ksfRead,
                                   diskSize,       killSync,       ksfClose,            killRename,        killMakeDirectory,
                                   killSyncDirectory, killRemove,  ksfExists,    killCut,
                                   nullptr,        killWriteAt};

TEST(TransactionLogCrashTest, KillDuringRotationKeepsTheChain) {
  {
    qvtest::TempDir work;
    gKillAt = 0;
    qvttlSetFileCalls(&killCalls);
    rotatingWorkload(work.path(), [] { return true; });
    qvttlSetFileCalls(nullptr);
  }
  // Every call of every rotation: the folder, the new file's header and
  // its syncs, the old file's end records and their sync, and the first
  // write after them.
  // The first two rotations stand for the rest, with the version switch's.
  ASSERT_GE(gFolderCalls.size(), 3u);
  ASSERT_GT(gSwitchCall, 0u);
  std::set<uint64_t> points;
  for (uint64_t first : {gFolderCalls[1], gFolderCalls[2], gSwitchCall + 1})
    for (uint64_t at = first; at < first + 10 && at <= gKillCalls; at++) points.insert(at);
  for (uint64_t at : points) {
    qvtest::TempDir work;
    QVTTransactionLog* log = nullptr;
    const std::vector<uint32_t> reported = reportsOfChild(
        kRotatingCount,
        [&](uint32_t n) {
          if (!log) {
            gKillCalls = 0;
            gKillAt = at;
            qvttlSetFileCalls(&killCalls);
            log = openRotating(work.path(), 0);
          }
          return commitRotating(log, n);
        },
        0);
    expectChain(work.path(), reported, "kill at call " + std::to_string(at));
    if (HasFailure()) break;
  }
}

// --- Generation names ----------------------------------------------------------------------
// With log limit 0 every commit starts a generation. 150 of them within one
// second outrun that second's hundred counted names; a clock set back below
// the newest generation's name must still start generations that sort after
// it, since the chain and the start-up order generations by name. Each name
// fits the phase context, and the chain rolls forward whole.
TEST(TransactionLogCrashTest, GenerationNamesFitAndFollowTheChain) {
  struct Case {
    const char* time;  // of all 150 commits; the restart's commits are at now
    const char* newest;  // the greatest name afterwards
  };
  const Case cases[] = {
      {"2026-12-14-02:30:27", "L_2026_12_14-02_30_28_49"},
      {"2026-12-31-23:59:59", "L_2027_01_01-00_00_00_49"},
      // Later than now: the restart's commits come with the clock set back.
      {"2035-06-01-12:00:00", "L_2035_06_01-12_00_01_49"},
  };
  constexpr uint32_t kCommits = 150;
  const QVTLogFileCalls quick = qvttest::logCallsWithoutSync();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    qvtest::TempDir work;
    qvttlSetFileCalls(&quick);
    uint8_t context[32] = {};  // the size of the storage system's slot
    QVTTransactionLog* log = qvttlOpenLog(kId, "/data/Sales.qv", "host", "7.2", 0, context, sizeof context, nullptr,
                                          work.path().c_str(), 0, 0);
    ASSERT_NE(log, nullptr);
    std::vector<uint32_t> reported;
    for (uint32_t n = 1; n <= kCommits; n++) {
      if (commitRotating(log, n, c.time) == 1) reported.push_back(n);
      const char* named = reinterpret_cast<const char*>(context + 8);
      EXPECT_EQ(std::string(named, strnlen(named, QVTLogGenerationNameLimit)), log->generation);
    }
    qvttlCloseLog(log);
    ASSERT_EQ(reported.size(), kCommits);
    const std::vector<std::string> names = qvttlGenerationFolders(work.path().c_str());
    ASSERT_EQ(names.size(), kCommits);
    EXPECT_EQ(names.back(), c.newest);
    for (const std::string& name : names) EXPECT_LE(name.size(), QVTLogGenerationNameLimit) << name;
    expectChain(work.path(), reported, c.time);
    if (HasFailure()) break;
  }
  qvttlSetFileCalls(nullptr);
}

}  // namespace
