// Backup and restore against zlib on the same bytes, in one run: a backup
// of a database of 32 MiB of plain files at compression levels 1 and 6
// (stream into memory) beside zlib's deflate of the database file itself
// at the same levels, and a restore of the level-6 backup into a new
// database file beside inflating the deflated database file and writing it
// to a host file. The data is text-like (words from a small vocabulary)
// so that compression does real work. Figures are MB/s of database bytes.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "IOBackup.h"
#include "IORestore.h"
#include "IOStorage.h"
#include "KSFile.h"

namespace {

constexpr uint64_t kFileBytes = 4 << 20;
constexpr int kFiles = 8;

struct Memory {
  std::vector<uint8_t> bytes;
};
// Sink for the backup stream: appends each piece to the Memory passed as user and returns the full
// length, meaning that everything was taken.
int64_t toMemory(void* user, const void* bytes, int64_t length) {
  auto* m = static_cast<Memory*>(user);
  const auto* p = static_cast<const uint8_t*>(bytes);
  m->bytes.insert(m->bytes.end(), p, p + length);
  return length;
}
struct Reader {
  // Borrowed, so the vector must outlive the Reader; Restore points it at the shared stream6.
  const std::vector<uint8_t>* bytes;
  size_t at;
};
// Source for the restore, handing out the stream piece by piece. With 10 bytes held and at = 8, a
// request for 4 yields 2, and the next yields 0. Since at never passes the size, the unsigned
// subtraction cannot wrap.
int64_t fromMemory(void* user, void* buffer, int64_t length) {
  auto* r = static_cast<Reader*>(user);
  const size_t n = std::min<size_t>(size_t(length), r->bytes->size() - r->at);
  if (n) memcpy(buffer, r->bytes->data() + r->at, n);
  r->at += n;
  return int64_t(n);
}

struct Setup {
  std::string folder, path;
  IOSystem* system = nullptr;
  std::vector<uint8_t> file;  // the database file's bytes
  std::vector<uint8_t> stream6, deflated6;
  int restores = 0;

  Setup() {
    // In the environment's temporary folder (TMPDIR).
    folder = (std::filesystem::temp_directory_path() / "bench_backupXXXXXX").string();
    // mkdtemp replaces the X's inside folder's own buffer, so path can only be built after it.
    if (!mkdtemp(folder.data())) abort();
    path = folder + "/Sales";
    char* message = nullptr;
    system = ioCreateSystem(path.c_str(), IOServerUserMagic, nullptr, 0, &message);
    if (!system) abort();
    // A fixed seed gives the same words and text in every run, which keeps the ratios comparable.
    std::mt19937 random(22);
    std::vector<std::string> words;
    for (int i = 0; i < 2000; ++i) {
      std::string w;
      // Word lengths run from 3 to 10 letters.
      for (int k = 3 + int(random() % 8); k > 0; --k) w += char('a' + random() % 26);
      words.push_back(w);
    }
    for (int f = 0; f < kFiles; ++f) {
      // Words are added until the text reaches kFileBytes, about one in nine followed by a newline
      // instead of a space. The last word may overshoot, so IOWrite is given kFileBytes, not the
      // text's size.
      std::string text;
      while (text.size() < kFileBytes) text += words[random() % words.size()] + (random() % 9 ? " " : "\n");
      IOTransaction* t = IONewTransaction(system);
      IOFile* file = IOCreateFile(t, 1, 0);
      if (!file || !IOWrite(file, 0, text.data(), kFileBytes)) abort();
      IOCommitTransaction(t, 1);
      IOCloseFile(file);
    }
    // The database file is read next through a separate descriptor, so the system's writes are
    // synced first.
    IOSyncSystem(system);
    int d = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    file.resize(size_t(lseek(d, 0, SEEK_END)));
    if (pread(d, file.data(), file.size(), 0) != ssize_t(file.size())) abort();
    close(d);
    // Prepared once, after file is filled, because deflateBytes reads it; the restore side then
    // starts from ready input.
    stream6 = backup(6);
    deflated6 = deflateBytes(6);
  }
  ~Setup() {
    // The system is released before the folder holding its database file is removed.
    IOReleaseSystem(system);
    ksfRemoveDirectory(folder.c_str(), 1, 1);
  }
  std::vector<uint8_t> backup(int level) {
    Memory m;
    IOBackupStream* s = IOBackupBegin(system, &m, toMemory, 0, nullptr, nullptr, nullptr, level, nullptr);
    if (!IOBackupRun(s, nullptr) || !IOBackupEnd(s)) abort();
    return m.bytes;
  }
  std::vector<uint8_t> deflateBytes(int level) {
    // length goes in as the buffer's capacity, here zlib's worst case, and comes back as the
    // compressed size, to which out is then cut.
    uLongf length = compressBound(uLong(file.size()));
    std::vector<uint8_t> out(length);
    if (compress2(out.data(), &length, file.data(), uLong(file.size()), level) != Z_OK) abort();
    out.resize(length);
    return out;
  }
};

// Built on the first call and shared by all four benchmarks. Each calls it before its timed loop,
// so building the data is not measured.
Setup& setup() {
  static Setup made;
  return made;
}

void Backup(benchmark::State& state) {
  Setup& s = setup();
  size_t out = 0;
  for (auto _ : state) out = s.backup(int(state.range(0))).size();
  state.counters["ratio"] = double(s.file.size()) / double(out);
  // Counts database bytes, not compressed output, so both sides are rated on the same amount of
  // work.
  state.SetBytesProcessed(int64_t(state.iterations() * s.file.size()));
}

void Deflate(benchmark::State& state) {
  Setup& s = setup();
  size_t out = 0;
  for (auto _ : state) out = s.deflateBytes(int(state.range(0))).size();
  state.counters["ratio"] = double(s.file.size()) / double(out);
  state.SetBytesProcessed(int64_t(state.iterations() * s.file.size()));
}

void Restore(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    // The counter lives in Setup, so every restore gets a file name not used before, even if the
    // benchmark function is entered again.
    const std::string target = s.folder + "/Copy" + std::to_string(s.restores++);
    // fromMemory advances the reader, so each pass needs a fresh one starting at 0.
    Reader reader{&s.stream6, 0};
    int ok = 0;
    IORestoreSystem(target.c_str(), &reader, fromMemory, 0, nullptr, 0, &ok, 0, nullptr);
    if (!ok) state.SkipWithError("restore failed");
    state.PauseTiming();
    unlink(target.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * s.file.size()));
}

void InflateAndWrite(benchmark::State& state) {
  Setup& s = setup();
  std::vector<uint8_t> out(s.file.size());
  for (auto _ : state) {
    // Reset on every pass, because uncompress overwrites it with the size it produced.
    uLongf length = uLongf(out.size());
    if (uncompress(out.data(), &length, s.deflated6.data(), uLong(s.deflated6.size())) != Z_OK)
      state.SkipWithError("inflate failed");
    const std::string target = s.folder + "/Host";
    int d = open(target.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (write(d, out.data(), length) != ssize_t(length)) state.SkipWithError("short write");
    // Keeps the cost of reaching the disk inside the measured time, not just the copy into the
    // page cache.
    fsync(d);
    close(d);
    state.PauseTiming();
    unlink(target.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * s.file.size()));
}

// The reported name is built from Name, Arg and Iterations, here "Backup/level1/1/iterations:3".
// Changing any of them means changing the matching string in main.
BENCHMARK(Backup)->Name("Backup/level1")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Deflate)->Name("Deflate/level1")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Backup)->Name("Backup/level6")->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Deflate)->Name("Deflate/level6")->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Restore)->Name("Restore/level6")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(InflateAndWrite)->Name("InflateAndWrite/level6")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Each row holds a label, the backup or restore run, and the zlib run it is set beside. The
  // restore names carry no argument part because those benchmarks are registered without Arg.
  return qvbench::Main(argc, argv,
                       {{"backup, level 1", "Backup/level1/1/iterations:3", "Deflate/level1/1/iterations:3"},
                        {"backup, level 6", "Backup/level6/6/iterations:3", "Deflate/level6/6/iterations:3"},
                        {"restore of the level-6 backup", "Restore/level6/iterations:3",
                         "InflateAndWrite/level6/iterations:3"}});
}
