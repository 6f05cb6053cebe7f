// Durable commits, one 8 KiB change each, in one run and on one disk: a
// storage transaction that rewrites 8 KiB of a 1 MiB plain file and commits
// (the plain file driver syncs every commit), against SQLite in WAL mode
// with synchronous=FULL updating one 8 KiB blob per transaction. Both files
// live in one folder under the working directory. Syncs per commit: ours
// from the driver (one fdatasync a device before the description, one
// after it); SQLite's through a VFS that counts the syncs of the default
// one. `strace -f -c -e fsync,fdatasync` shows the same.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "IOStorage.h"

namespace {

// SQLite's default VFS with every file's sync counted.
struct CountedFile {
  sqlite3_file base;
  sqlite3_file* real;  // the default VFS's file, right after this record
};
uint64_t sqliteSyncs = 0;
sqlite3_vfs* defaultVfs = nullptr;
sqlite3_io_methods countedMethods;

sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<CountedFile*>(file)->real; }
int countedClose(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int countedRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); }
int countedWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return real(f)->pMethods->xWrite(real(f), b, n, o);
}
int countedTruncate(sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); }
int countedSync(sqlite3_file* f, int flags) {
  ++sqliteSyncs;
  return real(f)->pMethods->xSync(real(f), flags);
}
int countedFileSize(sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); }
int countedLock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
int countedUnlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
int countedCheck(sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); }
int countedControl(sqlite3_file* f, int op, void* a) { return real(f)->pMethods->xFileControl(real(f), op, a); }
int countedSector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int countedDevice(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int countedShmMap(sqlite3_file* f, int i, int n, int e, void volatile** p) {
  return real(f)->pMethods->xShmMap(real(f), i, n, e, p);
}
int countedShmLock(sqlite3_file* f, int o, int n, int flags) { return real(f)->pMethods->xShmLock(real(f), o, n, flags); }
void countedShmBarrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int countedShmUnmap(sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); }

int countedOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out) {
  auto* counted = reinterpret_cast<CountedFile*>(file);
  counted->real = reinterpret_cast<sqlite3_file*>(counted + 1);
  const int result = defaultVfs->xOpen(defaultVfs, name, counted->real, flags, out);
  (void)vfs;
  counted->base.pMethods = counted->real->pMethods ? &countedMethods : nullptr;
  return result;
}

// Registered once, as the default VFS; shared memory and all but the
// version-3 calls are forwarded, which WAL mode needs.
void registerCountingVfs() {
  static sqlite3_vfs vfs;
  if (defaultVfs) return;
  defaultVfs = sqlite3_vfs_find(nullptr);
  vfs = *defaultVfs;
  vfs.iVersion = defaultVfs->iVersion;
  vfs.zName = "counting";
  vfs.szOsFile = int(sizeof(CountedFile)) + defaultVfs->szOsFile;
  vfs.xOpen = countedOpen;
  vfs.pAppData = nullptr;
  countedMethods = sqlite3_io_methods{2,
                                      countedClose,
                                      countedRead,
                                      countedWrite,
                                      countedTruncate,
                                      countedSync,
                                      countedFileSize,
                                      countedLock,
                                      countedUnlock,
                                      countedCheck,
                                      countedControl,
                                      countedSector,
                                      countedDevice,
                                      countedShmMap,
                                      countedShmLock,
                                      countedShmBarrier,
                                      countedShmUnmap,
                                      nullptr,
                                      nullptr};
  sqlite3_vfs_register(&vfs, 1);
}

constexpr uint64_t kChange = 8192;
constexpr uint64_t kChanges = 128;  // 1 MiB of rows or of file

std::string folder() {
  static std::string made = [] {
    char pattern[] = "bench_commitXXXXXX";
    const char* name = mkdtemp(pattern);
    if (!name) abort();
    return std::string(name);
  }();
  return made;
}

void Storage(benchmark::State& state) {
  const std::string path = folder() + "/Sales";
  unlink(path.c_str());
  char* message = nullptr;
  IOSystem* system = ioCreateSystem(path.c_str(), IOServerUserMagic, nullptr, 0, &message);
  if (!system) {
    state.SkipWithError("cannot create the database");
    return;
  }
  std::vector<char> change(kChange, 'c');
  IOTransaction* setup = IONewTransaction(system);
  IOFile* file = IOCreateFile(setup, 1, 0);
  for (uint64_t i = 0; i < kChanges; ++i) IOWrite(file, i * kChange, change.data(), kChange);
  IOCommitTransaction(setup, 1);
  std::mt19937_64 random(17);
  const uint64_t syncsBefore = system->driver->syncs;
  for (auto _ : state) {
    IOTransaction* t = IONewTransaction(system);
    if (IOConnect(t, file) != 1) state.SkipWithError("connect failed");
    change[0] = char(random());
    if (!IOWrite(file, random() % kChanges * kChange, change.data(), kChange)) state.SkipWithError("write failed");
    if (IOCommitTransaction(t, 1) == 0) state.SkipWithError("nothing committed");
  }
  state.counters["syncs_per_commit"] =
      double(system->driver->syncs - syncsBefore) * 2 / double(state.iterations() ? state.iterations() : 1);
  state.SetItemsProcessed(int64_t(state.iterations()));
  IOCloseFile(file);
  IOReleaseSystem(system);
  unlink(path.c_str());
}

void SQLiteWal(benchmark::State& state) {
  const std::string path = folder() + "/sqlite.db";
  unlink(path.c_str());
  registerCountingVfs();
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    state.SkipWithError("cannot open SQLite");
    return;
  }
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)", nullptr, nullptr, nullptr);
  std::vector<char> change(kChange, 'c');
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &insert, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (uint64_t i = 0; i < kChanges; ++i) {
    sqlite3_bind_int64(insert, 1, int64_t(i));
    sqlite3_bind_blob(insert, 2, change.data(), int(kChange), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(insert);
  sqlite3_stmt* update = nullptr;
  sqlite3_prepare_v2(db, "UPDATE t SET v = ? WHERE id = ?", -1, &update, nullptr);
  std::mt19937_64 random(17);
  const uint64_t syncsBefore = sqliteSyncs;
  for (auto _ : state) {
    change[0] = char(random());
    sqlite3_bind_blob(update, 1, change.data(), int(kChange), SQLITE_STATIC);
    sqlite3_bind_int64(update, 2, int64_t(random() % kChanges));
    if (sqlite3_step(update) != SQLITE_DONE) state.SkipWithError("update failed");
    sqlite3_reset(update);
  }
  state.counters["syncs_per_commit"] =
      double(sqliteSyncs - syncsBefore) / double(state.iterations() ? state.iterations() : 1);
  state.SetItemsProcessed(int64_t(state.iterations()));
  sqlite3_finalize(update);
  sqlite3_close(db);
  unlink(path.c_str());
  unlink((path + "-wal").c_str());
  unlink((path + "-shm").c_str());
}

BENCHMARK(Storage)->Name("Commit8K/storage")->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(SQLiteWal)->Name("Commit8K/sqlite_wal_full")->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int result = qvbench::Main(
      argc, argv, {{"8 KiB commit: storage vs SQLite WAL FULL", "Commit8K/storage/min_time:2.000/real_time",
                    "Commit8K/sqlite_wal_full/min_time:2.000/real_time"}});
  rmdir(folder().c_str());
  return result;
}
