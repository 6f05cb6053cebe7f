// Plain files against a host file, what a caller of the public calls pays:
//   write:  256 MiB in 64 KiB pieces through IOWrite into a new plain file of
//           a storage transaction, then IOCommitTransaction (the buffered
//           cluster, the map, the descriptor, the lists and the description
//           written and synced); baseline: write() of the same pieces into a
//           new host file, then fdatasync, so both end durable;
//   read:   the committed 256 MiB through IORead in 64 KiB pieces (the file
//           mutex taken per call); baseline: read() of the host file;
//   random: 4 KiB IORead at random places of the file; baseline: pread.
// Both files stay in the OS cache for the reads. The sides alternate in
// rounds and the figures are medians; times are wall clock and CPU time of
// this process (the write ends waiting on the disk, the reads do not). The
// work folder is made in the environment's temporary folder (TMPDIR).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "BenchStorage.h"
#include "IOStorage.h"
#include "KSDiagnostics.h"
#include "KSThread.h"
#include "KSZone.h"

namespace {

constexpr uint64_t kBytes = 256ull << 20;
constexpr uint64_t kPiece = 64 << 10;
constexpr uint64_t kSmall = 4096;
constexpr int kRandomReads = 100000;
constexpr int kRounds = 5;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_plain_file: %s\n", what.c_str());
  std::exit(1);
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Time {
  double wall, cpu;
};

Time timed(const std::function<void()>& work) {
  const double cpu = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  work();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), cpuSeconds() - cpu};
}


struct Bench {
  std::string folder;
  IOSystem* system = nullptr;
  int32_t committed = -1;  // the file the reads use
  std::vector<char> piece = std::vector<char>(kPiece, 'x');
  std::vector<uint64_t> positions;

  // A new file of kBytes, committed; the previous one of this side unlinked
  // in the same transaction, so the database does not grow round by round.
  void storageWrite() {
    IOTransaction* t = IONewTransaction(system);
    IOFile* file = IOCreateFile(t, 1, 0);
    if (!file) die("create failed");
    for (uint64_t at = 0; at < kBytes; at += kPiece)
      if (!IOWrite(file, at, piece.data(), kPiece)) die("write refused");
    IOFile* old = committed >= 0 ? IOOpenFile(system, committed) : nullptr;
    if (old && (IOConnect(t, old) != 1 || !IOUnlinkFile(old))) die("unlink failed");
    if (IOCommitTransaction(t, 1) == 0) die("commit failed");
    committed = IOFileNumber(file);
    IOCloseFile(old);
    IOCloseFile(file);
  }
  void hostWrite() {
    const std::string path = folder + "/Host";
    const int file = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    for (uint64_t at = 0; at < kBytes; at += kPiece)
      if (write(file, piece.data(), kPiece) != ssize_t(kPiece)) die("short write");
    if (fdatasync(file) != 0) die("sync failed");
    close(file);
  }
  void storageRead() {
    IOFile* file = IOOpenFile(system, committed);
    for (uint64_t at = 0; at < kBytes; at += kPiece)
      if (!IORead(file, at, piece.data(), kPiece)) die("read failed");
    IOCloseFile(file);
  }
  void hostRead() {
    const int file = open((folder + "/Host").c_str(), O_RDONLY | O_CLOEXEC);
    for (uint64_t at = 0; at < kBytes; at += kPiece)
      if (read(file, piece.data(), kPiece) != ssize_t(kPiece)) die("short read");
    close(file);
  }
  void storageRandom() {
    IOFile* file = IOOpenFile(system, committed);
    for (int i = 0; i < kRandomReads; ++i)
      if (!IORead(file, positions[size_t(i)], piece.data(), kSmall)) die("read failed");
    IOCloseFile(file);
  }
  void hostRandom() {
    const int file = open((folder + "/Host").c_str(), O_RDONLY | O_CLOEXEC);
    for (int i = 0; i < kRandomReads; ++i)
      if (pread(file, piece.data(), kSmall, off_t(positions[size_t(i)])) != ssize_t(kSmall)) die("short read");
    close(file);
  }
};

}  // namespace

int main() {
  ksInitialize();
  ksthInitializeMain();
  KSDebug();
  Bench bench;
  bench.folder = (std::filesystem::temp_directory_path() / "bench_plain_fileXXXXXX").string();
  if (!mkdtemp(bench.folder.data())) die("cannot make the work folder");
  char* message = nullptr;
  bench.system = ioCreateSystem((bench.folder + "/Sales").c_str(), IOServerUserMagic, nullptr, 0, &message);
  if (!bench.system) die(message ? message : "cannot create the database");
  std::mt19937_64 random(16);
  bench.positions.resize(kRandomReads);
  for (uint64_t& p : bench.positions) p = random() % (kBytes / kSmall) * kSmall;
  bench.storageWrite();
  bench.hostWrite();

  struct Pair {
    const char* label;
    void (Bench::*ours)();
    void (Bench::*theirs)();
    uint64_t bytes;
  } pairs[] = {
      {"sequential write 256 MiB, committed: IOWrite+commit vs write+fdatasync", &Bench::storageWrite,
       &Bench::hostWrite, kBytes},
      {"sequential read 256 MiB: IORead vs read", &Bench::storageRead, &Bench::hostRead, kBytes},
      {"random 4 KiB reads: IORead vs pread", &Bench::storageRandom, &Bench::hostRandom, kRandomReads * kSmall},
  };
  std::printf("Plain file through the public calls against a host file; %d rounds, sides alternating, medians.\n"
              "Load before: %s\n\n",
              kRounds, qvbench::machineLoad().c_str());
  for (const Pair& pair : pairs) {
    std::vector<double> wall[2], cpu[2];
    for (int round = 0; round < kRounds; ++round)
      for (int k = 0; k < 2; ++k) {
        const int side = (k + round) % 2;
        const Time t = timed([&] { (bench.*(side ? pair.theirs : pair.ours))(); });
        wall[side].push_back(t.wall);
        cpu[side].push_back(t.cpu);
      }
    const double mb = double(pair.bytes) / 1e6;
    std::printf("%s\n  storage  %8.1f MB/s wall  %8.3f s cpu\n  baseline %8.1f MB/s wall  %8.3f s cpu\n"
                "  ratio (storage time / baseline time): wall %.2fx  cpu %.2fx\n",
                pair.label, mb / qvbench::median(wall[0]), qvbench::median(cpu[0]), mb / qvbench::median(wall[1]), qvbench::median(cpu[1]),
                qvbench::median(wall[0]) / qvbench::median(wall[1]), qvbench::median(cpu[0]) / qvbench::median(cpu[1]));
  }
  std::printf("\nLoad after: %s\n", qvbench::machineLoad().c_str());
  IOReleaseSystem(bench.system);
  std::filesystem::remove_all(bench.folder);
  return 0;
}
