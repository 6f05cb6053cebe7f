// Plain files against a host file, in one run: a sequential write and a
// sequential read of kMiB MiB in 64 KiB pieces through ioWritePlainFile /
// ioReadPlainFile (cluster size 16, the map and the allocation included),
// and random 4 KiB reads of the written file; the baselines are write /
// read and pread of a host file in the same folder with the same pieces.
// Both stay in the OS cache, so the figures show what the file map, the
// cluster buffers and the driver add. The size is 64 MiB rather than 256
// so that the run stays short on a shared machine.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "IODriver.h"
#include "IOFile.h"
#include "IOPlainDriver.h"
#include "IOPlainFile.h"
#include "IOSystem.h"
#include "KSThread.h"

namespace {

constexpr uint64_t kMiB = 64;
constexpr uint64_t kBytes = kMiB << 20;
constexpr uint64_t kPiece = 64 << 10;
constexpr uint64_t kSmall = 4096;
constexpr uint64_t kCapacity = 3 * (kBytes / IOBlockSize);

struct Database {
  std::string folder, path, hostPath;
  IODriver* driver = nullptr;
  IOSystem* system = nullptr;
  IOFile* written = nullptr;  // committed, kBytes long
  int host = -1;
  std::vector<uint64_t> positions;

  Database() {
    char pattern[] = "/tmp/bench_plain_fileXXXXXX";
    folder = mkdtemp(pattern);
    path = folder + "/Sales";
    hostPath = folder + "/Host";
    close(open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
    IODescrBuffer description;
    iodBufferInit(&description, nullptr);
    iodWriteInitialDescription(&description, "SYSTEM", "Sales", kCapacity);
    description.length = 0;
    char* message = nullptr;
    driver = IOPlainDriverCreate(nullptr, nullptr, path.c_str(), &description, &message);
    iodBufferFree(&description);
    if (!driver) abort();
    KSUniqueId id{};
    std::vector<uint8_t> image = ioNewSystemImage(IONewSystem{IOServerUserMagic, 0, id, "Sales", kCapacity});
    if (IODriverWrite(driver, image.data(), image.size(), makeIndex(0, 0)) != 1) abort();
    system = ioLoadSystemState(driver, image.data(), nullptr, nullptr, &message);
    if (!system) abort();
    host = open(hostPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);

    IOTransaction* transaction = begin();
    written = create(transaction);
    std::vector<char> piece(kPiece, 'w');
    for (uint64_t at = 0; at < kBytes; at += kPiece)
      if (!ioWritePlainFile(written, piece.data(), at, kPiece, false)) abort();
    end(transaction, true);
    for (uint64_t at = 0; at < kBytes; at += kPiece)
      if (pwrite(host, piece.data(), kPiece, off_t(at)) != ssize_t(kPiece)) abort();
    std::mt19937_64 random(16);
    positions.resize(1 << 16);
    for (uint64_t& p : positions) p = random() % (kBytes / kSmall) * kSmall;
  }
  ~Database() {
    ioFreeFile(written);
    ioFreeSystemState(system);
    IODriverRelease(driver);
    close(host);
    unlink(path.c_str());
    unlink(hostPath.c_str());
    rmdir(folder.c_str());
  }

  IOTransaction* begin() {
    KSMutexGuard guard(system->mutex);
    return ioNewTransaction(system, false);
  }
  IOFile* create(IOTransaction* transaction) {
    IOFileDescr descr{};
    {
      KSMutexGuard guard(system->mutex);
      if (!ioNewDescr(system, &descr, 0, 0, 0)) abort();
    }
    descr.pageBlocks = 16;
    IOFile* file = ioNewFile(system, nullptr, nullptr, descr);
    ioAttachFile(transaction, file);
    return file;
  }
  // Writes what is buffered, settles the lists and gives freed blocks back.
  void end(IOTransaction* transaction, bool commit) {
    KSMutexGuard guard(system->mutex);
    for (IOFile* file = transaction->firstFile; file; file = file->transactionNext) {
      IOFileDescr descr{};
      bool changed = false;
      if (!ioFlushPlainFile(file, &descr, true, &changed)) abort();
      file->transaction = nullptr;
    }
    if (!ioEndTransactionLists(transaction, commit)) abort();
    IOBlockList* freed = system->freedList;
    system->freedList = ioNewBlockList();
    if (!ioCloseBlockList(system, freed)) abort();
    IOBlockIndex root = ioBlockListRoot(freed);
    ioFreeBlockList(freed);
    ioReleaseBlockTree(system, root);
  }
};

Database& database() {
  static Database made;
  return made;
}

void SequentialWrite(benchmark::State& state) {
  Database& db = database();
  std::vector<char> piece(kPiece, 'x');
  for (auto _ : state) {
    IOTransaction* transaction = db.begin();
    IOFile* file = db.create(transaction);
    for (uint64_t at = 0; at < kBytes; at += kPiece)
      if (!ioWritePlainFile(file, piece.data(), at, kPiece, false)) state.SkipWithError("write refused");
    state.PauseTiming();
    db.end(transaction, false);
    ioFreeFile(file);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
}

void HostWrite(benchmark::State& state) {
  Database& db = database();
  std::vector<char> piece(kPiece, 'x');
  for (auto _ : state) {
    int file = open((db.folder + "/Scratch").c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    for (uint64_t at = 0; at < kBytes; at += kPiece)
      if (write(file, piece.data(), kPiece) != ssize_t(kPiece)) state.SkipWithError("short write");
    state.PauseTiming();
    close(file);
    unlink((db.folder + "/Scratch").c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
}

void SequentialRead(benchmark::State& state) {
  Database& db = database();
  std::vector<char> piece(kPiece);
  for (auto _ : state) {
    KSMutexGuard guard(db.written->mutex);
    for (uint64_t at = 0; at < kBytes; at += kPiece)
      if (!ioReadPlainFile(db.written, piece.data(), at, kPiece, false)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(piece.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
}

void HostRead(benchmark::State& state) {
  Database& db = database();
  std::vector<char> piece(kPiece);
  for (auto _ : state) {
    lseek(db.host, 0, SEEK_SET);
    for (uint64_t at = 0; at < kBytes; at += kPiece)
      if (read(db.host, piece.data(), kPiece) != ssize_t(kPiece)) state.SkipWithError("short read");
    benchmark::DoNotOptimize(piece.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
}

template <bool kPlain>
void RandomRead(benchmark::State& state) {
  Database& db = database();
  std::vector<char> page(kSmall);
  size_t i = 0;
  for (auto _ : state) {
    const uint64_t at = db.positions[i++ & (db.positions.size() - 1)];
    if constexpr (kPlain) {
      KSMutexGuard guard(db.written->mutex);
      if (!ioReadPlainFile(db.written, page.data(), at, kSmall, false)) state.SkipWithError("read failed");
    } else if (pread(db.host, page.data(), kSmall, off_t(at)) != ssize_t(kSmall)) {
      state.SkipWithError("short read");
    }
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kSmall));
}

BENCHMARK(SequentialWrite)->Name("Write/plain")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(HostWrite)->Name("Write/host")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SequentialRead)->Name("Read/plain")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(HostRead)->Name("Read/host")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(RandomRead<true>)->Name("Random4K/plain");
BENCHMARK(RandomRead<false>)->Name("Random4K/pread");

}  // namespace

int main(int argc, char** argv) {
  return qvbench::Main(argc, argv,
                       {{"sequential write: plain file vs write", "Write/plain/iterations:3", "Write/host/iterations:3"},
                        {"sequential read: plain file vs read", "Read/plain/iterations:5", "Read/host/iterations:5"},
                        {"random 4 KiB read: plain file vs pread", "Random4K/plain", "Random4K/pread"}});
}
