// The value store over a database in a temporary folder: the files as
// created, placement and sharing, free space, the cache target, durability
// over several transactions and reopening, and the fatal texts of damage.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "IOPartition.h"
#include "IOStorage.h"
#include "IOSystem.h"
#include "KSThread.h"
#include "KSByteOrder.h"
#include "QVPagedBTree.h"
#include "TestDatabase.h"
#include "QVValueStore.h"

namespace {

using Bytes = std::vector<uint8_t>;

class Store : public qvtest::TestDatabase {
 public:
  Store() {
    io_ = IONewTransaction(system_);
    s = qvtdCreate(io_, 0);
    connect();
  }
  ~Store() {
    if (s) qvtdRelease(s);
    if (io_) IOCommitTransaction(io_, 0);
    if (other_) IOReleaseSystem(other_);
  }
  void connect() { EXPECT_TRUE(qvtdConnect(s, io_)); }
  IOSystem* system() { return system_; }
  // Commits and begins the next transaction; connected unless told otherwise.
  void commit(bool connectNext = true) {
    connect();
    qvtdCommit(s);
    IOCommitTransaction(io_, 1);
    io_ = IONewTransaction(system_);
    if (connectNext) connect();
  }
  // Leaves this store's database for another database file's store.
  void openOther(const std::string& file, int32_t access, int32_t data) {
    qvtdRelease(s);
    IOCommitTransaction(io_, 0);
    io_ = nullptr;
    char* m = nullptr;
    other_ = IOOpenSystem(file.c_str(), 2, IOServerUserMagic, nullptr, 0, &m);
    ASSERT_NE(other_, nullptr);
    s = qvtdOpenByNumber(other_, access, data);
  }
  void reopen() {
    int32_t access = qvtdAccessFileNumber(s), data = qvtdDataFileNumber(s);
    qvtdRelease(s);
    s = qvtdOpenByNumber(system_, access, data);
    connect();
  }
  QVValueIndex put(const Bytes& bytes, bool shared) {
    uint8_t* v = qvtdNewValue(s, bytes.data(), uint32_t(bytes.size()));
    QVValueIndex i = qvtdIndex(s, v, shared);
    qvtdReleaseValue(s, v);
    return i;
  }
  Bytes get(QVValueIndex index) {
    uint8_t* v = qvtdGetValue(s, index);
    Bytes out(v, v + qvtdValueLength(v));
    qvtdReleaseValue(s, v);
    return out;
  }
  Bytes accessHeader() {
    Bytes h(kQVValueHeaderBytes);
    EXPECT_TRUE(IORead(s->accessFile, 0, h.data(), h.size()));
    return h;
  }
  // Free extents in order: position, size.
  std::vector<std::pair<uint64_t, uint32_t>> freeExtents() {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    QVPagedBTreeCursor* c = qvtpbNewCursor(s->freeSpace);
    for (uint8_t* e = qvtpbFirst(c); e; e = qvtpbNext(c)) out.push_back({load_be64(e), load_be32(e + 8)});
    qvtpbFreeCursor(c, true);
    return out;
  }
  std::map<Bytes, uint32_t> sharedCounts() {
    std::map<Bytes, uint32_t> out;
    qvtdForEachSharedValue(s, &out, [](void* context, uint32_t length, const uint8_t* bytes, uint32_t count) {
      (*static_cast<std::map<Bytes, uint32_t>*>(context))[Bytes(bytes, bytes + length)] = count;
    });
    return out;
  }

  QVCompactDope* s = nullptr;

 private:
  IOTransaction* io_ = nullptr;
  IOSystem* other_ = nullptr;
};

Bytes Of(size_t length, uint8_t seed) {
  Bytes b(length);
  for (size_t i = 0; i < length; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

TEST(ValueStore, FilesAsCreated) {
  Store t;
  t.commit();
  Bytes expected(kQVValueHeaderBytes, 0);
  auto word = [&expected](size_t at, uint32_t v) { store_be32(expected.data() + at, v); };
  word(8 + 16, 16);   // shared tree: entry size 16
  word(32 + 16, 16);  // free-space tree
  store_be64(expected.data() + 56, UINT64_MAX);
  store_be64(expected.data() + 64, 512);
  word(72, 512);
  word(76, 2000);
  word(80, 80);
  word(84, 20000);
  word(96, uint32_t(qvtdDataFileNumber(t.s)));
  word(104, 0x4BBE4BBE);
  word(112, 2000);
  word(116, 80);
  word(120, 20000);
  EXPECT_EQ(t.accessHeader(), expected);
  uint8_t magic[4];
  ASSERT_TRUE(IORead(t.s->dataFile, 0, magic, 4));
  EXPECT_EQ(load_be32(magic), 0x5BBE5BBEu);
}

TEST(ValueStore, PlacementAndSharing) {
  struct Case {
    bool shared;
    QVValueIndex first, second;
  };
  for (Case k : std::vector<Case>{{false, 5, 17}, {true, 4, 16}}) {
    Store t;
    EXPECT_EQ(t.put(Of(5, 1), k.shared), k.first);  // takes 4 .. 15
    EXPECT_EQ(t.put(Of(3, 2), k.shared), k.second);
    EXPECT_EQ(t.get(k.first), Of(5, 1));
  }

  Store t;
  // The same bytes shared twice: one index, two references.
  QVValueIndex a = t.put(Of(40, 3), true);
  EXPECT_EQ(t.put(Of(40, 3), true), a);
  EXPECT_EQ(t.sharedCounts()[Of(40, 3)], 2u);
  EXPECT_EQ(t.s->referenceCount, 2u);
  qvtdReleaseIndex(t.s, a);
  EXPECT_EQ(t.get(a), Of(40, 3));
  EXPECT_TRUE(t.freeExtents().empty());
  qvtdReleaseIndex(t.s, a);
  EXPECT_EQ(t.freeExtents(), (std::vector<std::pair<uint64_t, uint32_t>>{{4, 44}}));
  EXPECT_TRUE(t.sharedCounts().empty());
  // The empty value stores nothing and takes no reference; no-ops on release.
  EXPECT_EQ(t.put({}, false), kQVEmptyValue);
  EXPECT_EQ(t.s->referenceCount, 0u);
  EXPECT_EQ(t.get(kQVEmptyValue), Bytes{});
  qvtdReleaseIndex(t.s, kQVEmptyValue);
  qvtdReleaseIndex(t.s, kQVNoValue);
  EXPECT_EQ(t.s->referenceCount, 0u);
  t.commit();
}

TEST(ValueStore, FreeSpaceFirstFitAndMerging) {
  Store t;
  // Extents: 4 (96 bytes), 100 (8), 108 (92), 200 (32), 232 (8).
  QVValueIndex a = t.put(Of(92, 1), false), b = t.put(Of(1, 2), false), c = t.put(Of(88, 3), false),
               d = t.put(Of(28, 4), false), e = t.put(Of(1, 5), false);
  EXPECT_EQ((std::vector<QVValueIndex>{a, b, c, d, e}), (std::vector<QVValueIndex>{5, 101, 109, 201, 233}));
  qvtdReleaseIndex(t.s, b);
  qvtdReleaseIndex(t.s, d);
  using Extents = std::vector<std::pair<uint64_t, uint32_t>>;
  EXPECT_EQ(t.freeExtents(), (Extents{{100, 8}, {200, 32}}));
  // 12 bytes need 16: the first extent that fits, cut from its front.
  EXPECT_EQ(t.put(Of(12, 6), false), 201u);
  EXPECT_EQ(t.freeExtents(), (Extents{{100, 8}, {216, 16}}));
  EXPECT_EQ(t.put(Of(12, 7), false), 217u);  // exactly fits: the extent goes
  EXPECT_EQ(t.put(Of(12, 8), false), 241u);  // none fits: the data end
  EXPECT_EQ(t.freeExtents(), (Extents{{100, 8}}));
  // Freeing between two free extents leaves one.
  qvtdReleaseIndex(t.s, a);
  EXPECT_EQ(t.freeExtents(), (Extents{{4, 104}}));
  qvtdReleaseIndex(t.s, 217);
  qvtdReleaseIndex(t.s, 201);
  EXPECT_EQ(t.freeExtents(), (Extents{{4, 104}, {200, 32}}));
  qvtdReleaseIndex(t.s, c);
  EXPECT_EQ(t.freeExtents(), (Extents{{4, 228}}));
  t.commit();
  t.reopen();
  EXPECT_EQ(t.freeExtents(), (Extents{{4, 228}}));
  EXPECT_EQ(t.get(e), Of(1, 5));

  // First fit, not best fit: the lowest extent with room wins.
  Store u;
  QVValueIndex big = u.put(Of(60, 1), false);  // 4, 64 bytes
  u.put(Of(1, 2), false);                      // 68
  QVValueIndex exact = u.put(Of(12, 3), false);  // 76, 16 bytes
  u.put(Of(1, 4), false);
  qvtdReleaseIndex(u.s, big);
  qvtdReleaseIndex(u.s, exact);
  EXPECT_EQ(u.put(Of(12, 5), false), 5u);
  EXPECT_EQ(u.freeExtents(), (Extents{{20, 48}, {76, 16}}));
}

TEST(ValueStore, ValuesReleasedAtTheEndBeforeACommit) {
  // Not connected: values allocated at the end and released before the
  // commit leave a free extent past the file's end; the data end must not
  // fall back under it, or its bytes would be handed out twice.
  Store t;
  QVValueIndex keep = t.put(Of(10, 1), false);
  t.commit(false);
  QVValueIndex gone = t.put(Of(100, 2), false);
  qvtdReleaseIndex(t.s, gone);
  t.commit();
  // The commit grew the file to the data end: the extent ends exactly
  // there, which the open accepts (one past it is damage).
  t.reopen();
  EXPECT_EQ(t.freeExtents(), (std::vector<std::pair<uint64_t, uint32_t>>{{20, 104}}));
  EXPECT_EQ(t.s->dataEnd, 124u);
  QVValueIndex x = t.put(Of(100, 3), false), y = t.put(Of(100, 4), false);
  EXPECT_NE(x, y);
  EXPECT_EQ(t.get(x), Of(100, 3));
  EXPECT_EQ(t.get(y), Of(100, 4));
  EXPECT_EQ(t.get(keep), Of(10, 1));
}

TEST(ValueStore, CacheTarget) {
  struct Case {
    uint64_t extents;
    QVValueCacheParameters p;
    uint64_t target;
  };
  for (Case c : std::vector<Case>{{10000, {0, 20000, 80, 2000}, 8000},
                                  {100, {0, 20000, 80, 2000}, 2000},
                                  {100000, {0, 20000, 80, 2000}, 20000},
                                  {0, {0, 20000, 0, 0}, 0}})
    EXPECT_EQ(qvtdCacheTarget(c.extents, c.p), c.target) << c.extents;

  Store t;
  QVValueCacheParameters p{0, 10, 50, 30};
  EXPECT_TRUE(qvtdSetCacheParameters(t.s, &p));
  EXPECT_EQ(p.maximum, 30u);  // swapped in the caller's record too
  EXPECT_EQ(p.minimum, 10u);
  EXPECT_FALSE(qvtdSetCacheParameters(t.s, &p));
  for (int i = 0; i < 60; ++i) t.put(Of(20, uint8_t(i)), false);
  t.commit();
  for (QVValueIndex i = 0; i < 60; ++i) t.get(4 + 24 * i + 1);
  uint32_t words[9];
  qvtdGetCacheParameters(t.s, words);
  EXPECT_EQ(words[7], 30u);  // at most the target stay cached
  EXPECT_EQ(load_be32(t.accessHeader().data() + 120), 30u);
}

// Values stored and released at random, with what should be in the store.
struct Model {
  std::map<QVValueIndex, Bytes> live;  // unshared
  std::map<Bytes, std::pair<QVValueIndex, uint32_t>> shared;

  static QVValueIndex put(QVCompactDope* s, const Bytes& bytes, bool isShared) {
    uint8_t* v = qvtdNewValue(s, bytes.data(), uint32_t(bytes.size()));
    QVValueIndex i = qvtdIndex(s, v, isShared);
    qvtdReleaseValue(s, v);
    return i;
  }

  // 400 values of 1 to 300 bytes, a few up to 70,000, a third shared among
  // few contents; then about half of what is live released.
  void round(QVCompactDope* s, std::mt19937& random) {
    for (int i = 0; i < 400; ++i) {
      size_t length = random() % 50 == 0 ? 1 + random() % 70000 : 1 + random() % 300;
      bool isShared = random() % 3 == 0;
      Bytes b = Of(isShared ? 1 + random() % 20 : length, uint8_t(random()));
      QVValueIndex index = put(s, b, isShared);
      if (isShared) {
        auto& entry = shared[b];
        entry.first = index;
        entry.second++;
      } else {
        live[index] = b;
      }
    }
    for (auto it = live.begin(); it != live.end();) {
      if (random() % 2) {
        qvtdReleaseIndex(s, it->first);
        it = live.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = shared.begin(); it != shared.end();) {
      if (random() % 2) {
        qvtdReleaseIndex(s, it->second.first);
        if (--it->second.second == 0) {
          it = shared.erase(it);
          continue;
        }
      }
      ++it;
    }
  }

  // Every live index gives its bytes, shared counts match, and free and
  // live extents tile [4, data end) without overlap.
  void check(Store& t) {
    for (auto& [index, bytes] : live) ASSERT_EQ(t.get(index), bytes) << index;
    std::map<Bytes, uint32_t> counts;
    for (auto& [bytes, entry] : shared) {
      ASSERT_EQ(t.get(entry.first), bytes);
      counts[bytes] = entry.second;
    }
    EXPECT_EQ(t.sharedCounts(), counts);
    std::map<uint64_t, uint64_t> extents;
    for (auto& [index, bytes] : live) extents[index & ~uint64_t{1}] = (bytes.size() + 7) & ~size_t{3};
    for (auto& [bytes, entry] : shared) extents[entry.first] = (bytes.size() + 7) & ~size_t{3};
    for (auto [position, size] : t.freeExtents()) ASSERT_TRUE(extents.emplace(position, size).second);
    uint64_t at = 4;
    for (auto [position, size] : extents) {
      ASSERT_EQ(position, at);
      at += size;
    }
    EXPECT_EQ(at, t.s->dataEnd);
  }

  void save(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    auto word = [&out](uint64_t v) { out.write(reinterpret_cast<const char*>(&v), 8); };
    word(live.size());
    for (auto& [index, bytes] : live) {
      word(index);
      word(bytes.size());
      out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    word(shared.size());
    for (auto& [bytes, entry] : shared) {
      word(entry.first);
      word(entry.second);
      word(bytes.size());
      out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
  }
  void load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    auto word = [&in] {
      uint64_t v = 0;
      in.read(reinterpret_cast<char*>(&v), 8);
      return v;
    };
    auto bytes = [&in, &word] {
      Bytes b(word());
      in.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
      return b;
    };
    for (uint64_t n = word(); n; --n) {
      QVValueIndex index = word();
      live[index] = bytes();
    }
    for (uint64_t n = word(); n; --n) {
      QVValueIndex index = word();
      uint32_t count = uint32_t(word());
      shared[bytes()] = {index, count};
    }
  }
};

TEST(ValueStore, DurableOverTransactions) {
  Store t;
  std::mt19937 random(36);
  Model model;
  for (int round = 0; round < 6; ++round) {
    model.round(t.s, random);
    t.commit(round % 2 == 0);  // every other round stores while not connected
  }
  t.reopen();
  model.check(t);
}

// A store made on a full disk is not made: null, and the transaction is
// marked so that it can only roll back ("disk full"); the process goes on.
TEST(ValueStore, CreateOnAFullDiskAnswersNull) {
  struct Full : qvtest::TestDatabase {
    IOSystem* system() { return system_; }
  } db;
  IOSystem* system = db.system();
  {
    KSMutexGuard guard(system->mutex);
    IOPartition* zero = ioSystemPartition(system, 0);
    ASSERT_TRUE(IOPSetCapacity(zero, IOPUsedEnd(zero)));
  }
  IOTransaction* io = IONewTransaction(system);
  EXPECT_EQ(qvtdCreate(io, 0), nullptr);
  EXPECT_TRUE(IOTransactionDiskFull(io));
  IOCommitTransaction(io, 0);
}

// A process that ends in the middle of its tenth transaction: the database
// opened again holds the ninth commit exactly.
TEST(ValueStore, CrashBeforeTheLastCommit) {
  // The child forks before this process runs a database (and its flusher
  // thread), so that no lock is held by a thread the child lacks.
  qvtest::TempDir dir;
  std::string path = dir.file("Crash"), saved = dir.file("model");
  qvtest::ChildResult child = qvtest::RunInChild([&] {
    char* m = nullptr;
    IOSystem* system = ioCreateSystem(path.c_str(), IOServerUserMagic, nullptr, 0, &m);
    IOTransaction* io = IONewTransaction(system);
    QVCompactDope* s = qvtdCreate(io, 0);
    std::ofstream(saved + ".files") << qvtdAccessFileNumber(s) << " " << qvtdDataFileNumber(s);
    Model model;
    std::mt19937 random(37);
    for (int round = 0; round < 10; ++round) {
      if (round % 2 == 0) qvtdConnect(s, io);
      model.round(s, random);
      if (round == 9) _exit(0);  // no commit, no release, no flush
      qvtdConnect(s, io);
      qvtdCommit(s);
      IOCommitTransaction(io, 1);
      model.save(saved);
      io = IONewTransaction(system);
    }
  });
  ASSERT_TRUE(child.exitedWith(0)) << child.err;
  int32_t access = 0, data = 0;
  std::ifstream(saved + ".files") >> access >> data;
  ASSERT_GT(access, 0);
  Model model;
  model.load(saved);
  ASSERT_FALSE(model.live.empty());
  Store t;
  t.openOther(path, access, data);
  model.check(t);
}

TEST(ValueStore, ReopeningPreloadAndTheExtentCountFallback) {
  Store t;
  std::vector<QVValueIndex> kept;
  for (int i = 0; i < 5; ++i) kept.push_back(t.put(Of(30 + i, uint8_t(i)), true));
  QVValueCacheParameters p{1, 20000, 80, 2000};
  EXPECT_TRUE(qvtdSetCacheParameters(t.s, &p));
  t.commit();
  // The commit after the flag turned on preloads.
  uint32_t words[9];
  qvtdGetCacheParameters(t.s, words);
  EXPECT_EQ(words[0], 1u);
  EXPECT_EQ(words[5], 5u);
  // A header whose extent count is 0 takes the shared tree's count.
  uint8_t zero[8] = {};
  ASSERT_TRUE(IOWrite(t.s->accessFile, 0, zero, 8));
  t.commit();
  t.reopen();
  EXPECT_EQ(t.s->extentCount, 5u);
  qvtdGetCacheParameters(t.s, words);
  EXPECT_EQ(words[7], 5u);  // preloaded on opening
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.get(kept[i]), Of(30 + i, uint8_t(i)));
}

// Damaged files: the open refuses a header without its magic; a stored
// length that no value can have reads as no value and marks the store
// damaged, which then writes nothing more.
TEST(ValueStore, DamagedFilesAreRefusedOrMarked) {
  {
    Store t;
    t.commit();
    uint8_t zero[4] = {};
    ASSERT_TRUE(IOWrite(t.s->accessFile, 104, zero, 4));
    t.commit();
    const int32_t access = qvtdAccessFileNumber(t.s), data = qvtdDataFileNumber(t.s);
    qvtdRelease(t.s);
    t.s = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvtdOpenByNumber(t.system(), access, data), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Wrong magic number"), std::string::npos);
  }
  for (uint32_t length : {0u, 0x80000001u, 0x100u}) {
    Store t;
    const QVValueIndex index = t.put(Of(4, 1), false);
    uint8_t word[4];
    store_be32(word, length);
    ASSERT_TRUE(IOWrite(t.s->dataFile, index & ~QVValueIndex{1}, word, 4));
    t.commit();
    t.reopen();
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvtdGetValue(t.s, index), nullptr) << length;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("is damaged"), std::string::npos) << length;
    EXPECT_TRUE(qvtdDamaged(t.s));
    EXPECT_EQ(qvtdGetValue(t.s, 0x7FFFFFF0u), nullptr);
  }
}

}  // namespace
