// Damaged database files at random: one small database (three tables, a
// paged and an expanded index set, values kept out of the row, large
// objects, deleted rows) is written once; each seed damages a copy of its
// file in one of a table of ways (blocks of the file, or a word of one of
// its files written through the storage), and a child process opens it, reads
// every table row by row, by a scan and through every index, changes rows
// (committed, then rolled back), builds an index and drops one, reads
// again, and opens the file again. Whatever the damage, the child must
// end on its own: refused at the open, a table refused or failed with an
// error, or read as it is. A child that aborts, crashes or runs past its
// time fails the seed, printed with what the child said last.
//
// The default run is short; QV_DAMAGE_SEEDS=N runs N seeds from
// QV_DAMAGE_FIRST (default 0); QV_DAMAGE_VERBOSE=1 prints what each child
// said; QV_DAMAGE_ROWS=N gives the indexed tables N rows (150), for deeper
// trees. The image differs a little from run to run (times, the flusher's
// pace), so a seed alone may not fail again: QV_DAMAGE_KEEP=<folder> keeps
// the file of each failing seed, and QV_DAMAGE_FILE=<file> runs one again
// (with the same QV_DAMAGE_ROWS).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "IOBlockIndex.h"
#include "IOStorage.h"
#include "KSByteOrder.h"
#include "QVIndexAccess.h"
#include "QVIndexBuild.h"
#include "QVPhysicalTable.h"
#include "QVRowCache.h"
#include "QVTBlobs.h"
#include "QVTIncoreIndex.h"
#include "QVTRowLayout.h"
#include "StoredTable.h"

namespace {

using qvttest::StoredDatabase;
using Bytes = std::vector<uint8_t>;

uint64_t environmentNumber(const char* name, uint64_t otherwise) {
  const char* value = getenv(name);
  return value && *value ? std::strtoull(value, nullptr, 10) : otherwise;
}

// Rows of each indexed table: QV_DAMAGE_ROWS makes deeper trees.
const uint32_t kRows = uint32_t(environmentNumber("QV_DAMAGE_ROWS", 150));
constexpr uint32_t kInRow = 1, kOutOfLine = 2, kShared = 3, kBlob = 4;
constexpr unsigned kChildSeconds = 20;  // ASan's pace; a sound open takes well under one

QVTRowLayout* fuzzLayout() { return qvttest::mixedLayout(true); }

bool setText(QVTRow* row, uint32_t column, const std::string& text) {
  return qvtSetColumnValue(row, column, text.data(), uint32_t(text.size()));
}

// Row i's values; every seventh row has a large object of a few blocks.
bool fill(QVTTransaction* t, QVTRow* row, uint32_t i) {
  uint8_t number[4];
  store_be32(number, i);
  bool ok = qvtSetColumnValue(row, 0, number, 4) && setText(row, kInRow, "n" + std::to_string(i)) &&
            setText(row, kOutOfLine, std::string(150, char('a' + i % 26)) + std::to_string(i)) &&
            setText(row, kShared, "group " + std::to_string(i % 5));
  if (ok && i % 7 == 0) {
    const Bytes value(600 + 37 * (i % 200), uint8_t(i));
    QVTBlobRef ref{};
    ok = qvtWriteBlob(t, 0, &ref, value.data(), uint32_t(value.size()), 0) &&
         qvtSetColumnValue(row, kBlob, ref.bytes, QVTBlobRefSize);
  }
  return ok;
}

// A table of the fuzz layout with indexes 1 on the INT and 2 on the
// VARCHAR(24) (kind flag 0 paged, 1 expanded); every tenth row from 10
// deleted again, every fifth from 100: many free runs.
uint32_t makeTable(StoredDatabase& db, int indexKind) {
  QVTTransaction* t = db.begin(3, QVTDisciplineLocking);
  QVTTableHandle* h = qvtCreateTable(t, fuzzLayout(), 0, 0, 0, 0, 0);
  EXPECT_NE(h, nullptr);
  const uint32_t id = h ? h->tableId : 0;
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  EXPECT_TRUE(qvttest::addIndexSet(db, id, indexKind, {{1, {0}}, {2, {kInRow}}}));
  t = db.begin(3, QVTDisciplineLocking);
  h = qvtOpenTable(t, id, 1);
  for (uint32_t i = 0; i < kRows; ++i) {
    QVTRow* row = qvtInsertRow(h);
    EXPECT_TRUE(row && fill(t, row, i));
    if (row) qvtReleaseRow(row);
  }
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  t = db.begin(3, QVTDisciplineLocking);
  h = qvtOpenTable(t, id, 1);
  for (uint32_t i = 10; i < kRows; i += i < 100 ? 10 : 5) qvttest::deleteRow(h, i);
  EXPECT_EQ(qvtCommitTransaction(t), 0u);
  return id;
}

struct Sample {
  Bytes image;
  std::vector<uint32_t> tables;  // fuzz layout, paged; fuzz layout, expanded; sales
  std::vector<size_t> used;      // blocks not all zero: where damage tells
};

// Made once per run: every seed damages a copy of the same image.
const Sample& sample() {
  static Sample* made = [] {
    auto* s = new Sample;
    StoredDatabase db;
    qvtSetCompareFunction(db.database, qvttest::compareTestValues);
    s->tables.push_back(makeTable(db, 0));
    s->tables.push_back(makeTable(db, 1));
    s->tables.push_back(db.createTable(40));
    db.close();
    FILE* f = std::fopen(db.path().c_str(), "rb");
    EXPECT_NE(f, nullptr);
    uint8_t buffer[65536];
    for (size_t n; f && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
      s->image.insert(s->image.end(), buffer, buffer + n);
    if (f) std::fclose(f);
    const Bytes zero(IOBlockSize, 0);
    for (size_t b = 0; b < s->image.size() / IOBlockSize; ++b)
      if (!std::equal(zero.begin(), zero.end(), s->image.begin() + long(b * IOBlockSize))) s->used.push_back(b);
    return s;
  }();
  return *made;
}

// The ways a file is damaged; each seed takes one, in turn.
enum class Damage { RandomBytes, RandomWord, BitFlip, ZeroBlock, SwapBlocks, ScatteredWords, FileWord, Count };
const char* damageName(Damage d) {
  switch (d) {
    case Damage::RandomBytes: return "random bytes in a block";
    case Damage::RandomWord: return "a random 8-byte word";
    case Damage::BitFlip: return "one bit flipped";
    case Damage::ZeroBlock: return "a block zeroed";
    case Damage::SwapBlocks: return "two blocks swapped";
    case Damage::ScatteredWords: return "random words in several blocks";
    case Damage::FileWord: return "a word of one file, written through the storage";
    case Damage::Count: break;
  }
  return "?";
}

// A value a damaged word is likely to hold: small counts, edges, noise.
uint64_t oddValue(std::mt19937_64& random) {
  static const uint64_t kValues[] = {0,           1,          2,         0xFF,        0x1FF,
                                     0x200,       0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000ull,
                                     ~0ull >> 1,  ~0ull};
  switch (random() % 3) {
    case 0: return kValues[random() % std::size(kValues)];
    case 1: return random() % 100000;
    default: return random();
  }
}

Bytes damaged(const Sample& s, uint64_t seed, Damage* kind) {
  std::mt19937_64 random(seed);
  Bytes bytes = s.image;
  *kind = Damage(seed % uint64_t(Damage::Count));
  const size_t at = s.used[random() % s.used.size()] * IOBlockSize;
  switch (*kind) {
    case Damage::RandomBytes:
      for (uint64_t n = 1 + random() % 16; n > 0; --n) bytes[at + random() % IOBlockSize] = uint8_t(random());
      break;
    case Damage::RandomWord:
      store_be64(&bytes[at + 8 * (random() % (IOBlockSize / 8))], oddValue(random));
      break;
    case Damage::BitFlip:
      bytes[at + random() % IOBlockSize] ^= uint8_t(1u << (random() % 8));
      break;
    case Damage::ZeroBlock:
      std::fill(bytes.begin() + long(at), bytes.begin() + long(at + IOBlockSize), 0);
      break;
    case Damage::ScatteredWords:
      for (uint64_t n = 2 + random() % 6; n > 0; --n) {
        const size_t block = s.used[random() % s.used.size()] * IOBlockSize;
        store_be64(&bytes[block + 8 * (random() % (IOBlockSize / 8))], oddValue(random));
      }
      break;
    case Damage::FileWord:  // written later, through the storage (fileWord)
      break;
    case Damage::SwapBlocks:
    case Damage::Count: {
      const size_t other = s.used[random() % s.used.size()] * IOBlockSize;
      std::swap_ranges(bytes.begin() + long(at), bytes.begin() + long(at + IOBlockSize), bytes.begin() + long(other));
      break;
    }
  }
  return bytes;
}

// A word of one file of the database (a table's rows, its value store,
// free-row file or index set, a large object, the catalogue's files),
// written as a commit writes it: damage past every block-level check, met
// only by what reads that file.
void fileWord(const std::string& path, uint64_t seed) {
  std::mt19937_64 random(seed);
  random.discard(8);
  char* message = nullptr;
  IOSystem* system = IOOpenSystem(path.c_str(), 2, IOServerUserMagic, nullptr, 0, &message);
  ASSERT_NE(system, nullptr) << (message ? message : "");
  const uint32_t count = IOFileCount(system);
  for (int tries = 0; tries < 20; ++tries) {
    IOFile* f = IOOpenFile(system, int32_t(random() % count));
    if (!f) continue;
    const uint64_t size = IOFileSize(f);
    const bool plain = IOFileOrganisation(f) == IOFilePlain;
    if (!plain || size < 8) {
      IOCloseFile(f);
      continue;
    }
    IOTransaction* io = IONewTransaction(system);
    EXPECT_TRUE(IOConnect(io, f));
    uint8_t word[4];
    store_be32(word, uint32_t(oddValue(random)));
    EXPECT_TRUE(IOWrite(f, 4 * (random() % (size / 4)), word, 4));
    IOCloseFile(f);
    EXPECT_NE(IOCommitTransaction(io, 1), 0u);
    break;
  }
  IOReleaseSystem(system);
}

// The table opened in a new transaction: a reader's (committed rows) or
// an exclusive writer's. Null, nothing left open, when either is refused.
QVTTableHandle* openTable(QVTDatabase* database, uint32_t id, bool write, QVTTransaction** t) {
  *t = write ? qvtBeginTransaction(database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr)
             : qvtBeginTransaction(database, 2, QVTAccessReadOnly, QVTDisciplineOptimistic, nullptr, nullptr);
  if (!*t) return nullptr;
  QVTTableHandle* h = qvtOpenTable(*t, id, write ? 1 : 0);
  if (!h) qvtRollbackTransaction(*t);
  return h;
}

// Every row, column and large object of the table, by row id, by a scan
// and through each index in key order. Bytes handed out are all touched,
// so a length past a value shows under the address sanitizer.
void readTable(QVTDatabase* database, uint32_t id) {
  QVTTransaction* t = nullptr;
  QVTTableHandle* h = openTable(database, id, false, &t);
  if (!h) return;
  const uint32_t columns = h->physical->layout->columnCount;
  uint64_t sum = 0;
  auto touch = [&](QVTRow* row) {
    for (uint32_t c = 0; c < columns; ++c) {
      uint32_t length = 0;
      const uint8_t* v = qvtGetColumnValue(row, c, &length);
      for (uint32_t b = 0; v && b < length; ++b) sum += v[b];
    }
    if (columns > kBlob) {
      const uint32_t length = qvtBlobLength(row, kBlob);
      if (uint8_t* v = qvtBlobValue(row, kBlob)) {
        for (uint32_t b = 0; b < length; ++b) sum += v[b];
        free(v);
      }
    }
  };
  for (uint32_t i = 0; i < kRows + 5; ++i) {
    if (QVTRow* row = qvtFetchRow(h, i)) {
      touch(row);
      qvtReleaseRow(row);
    }
  }
  QVTScan scan;
  for (QVTRow* row = qvtFirstRow(&scan, h); row; row = qvtNextRow(&scan)) {
    touch(row);
    qvtReleaseRow(row);
  }
  QVPhysicalTable* p = h->physical;
  qvptLock(p);
  for (int32_t index : {1, 2}) {
    QVIndexCursor* cursor = p->indexSet ? qvptOpenIndexCursor(nullptr, p, index, 0) : nullptr;
    if (!cursor) continue;
    // A walk of a sound index ends within the rows; a longer one is a loop.
    uint32_t steps = 0;
    if (qvptPositionIndexCursor(cursor, 0, nullptr, 0)) {
      for (uint32_t r = qvptIndexCursorCurrent(cursor, 0); r != kQVIndexNoRow; r = qvptIndexCursorNext(cursor)) {
        if (++steps > 100 * kRows) {
          fprintf(stderr, "index %d of table %u walks past %u steps\n", index, id, steps);
          abort();
        }
        if (QVPhysicalRow* row = qvptIndexCursorRow(cursor)) {
          uint32_t length = 0;
          const uint8_t* v = qvptColumnValue(p, row, index == 1 ? 0 : kInRow, &length);
          for (uint32_t b = 0; v && b < length; ++b) sum += v[b];
          qvptReleasePhysicalRow(p, row, 0);
        }
      }
    }
    qvptCloseIndexCursor(cursor, 0);
  }
  qvptUnlock(p);
  volatile uint64_t sink = sum;
  (void)sink;
  qvtRollbackTransaction(t);
}

// Statements' changes in one transaction: rows updated (a new large
// object for some), deleted and inserted; committed or rolled back. The
// answers do not matter.
void changeTable(QVTDatabase* database, uint32_t id, bool commit) {
  QVTTransaction* t = nullptr;
  QVTTableHandle* h = openTable(database, id, true, &t);
  if (!h) return;
  const bool fuzzLayout = h->physical->layout->columnCount > kBlob;
  auto write = [&](QVTRow* row, uint32_t i) {
    if (fuzzLayout) {
      (void)fill(t, row, i);
    } else {
      qvttest::fillRow(row, i);
    }
  };
  for (uint32_t i = 0; i < 30; i += 3) {
    if (QVTRow* row = qvtFetchRow(h, i)) {
      if (qvtBeginRowUpdate(row)) {
        write(row, 2000 + 7 * i);
        (void)qvtEndRowUpdate(row);
      }
      qvtReleaseRow(row);
    }
  }
  for (uint32_t i = 31; i < 40; i += 2) {
    if (QVTRow* row = qvtFetchRow(h, i)) {
      (void)qvtMarkRowDeleted(row);
      qvtReleaseRow(row);
    }
  }
  for (uint32_t i = 0; i < 5; ++i) {
    if (QVTRow* row = qvtInsertRow(h)) {
      write(row, 7 * (1000 + i));
      qvtReleaseRow(row);
    }
  }
  if (commit) {
    (void)qvtCommitTransaction(t);
  } else {
    qvtRollbackTransaction(t);
  }
}

// An index built over the table's rows (a new set when it has none) and
// index 2 dropped, in one exclusive transaction.
void buildIndex(QVTDatabase* database, uint32_t id, uint32_t kind) {
  QVTTransaction* t = nullptr;
  QVTTableHandle* h = openTable(database, id, true, &t);
  if (!h) return;
  const uint32_t key[] = {0, kInRow};
  (void)qvtCreateIndex(h, 3, 2, key, 0, 0, kind, kQVIndexCheckNone, nullptr, nullptr, nullptr);
  (void)qvtDropIndex(h, 2);
  (void)qvtCommitTransaction(t);
}

// In the child: opens the damaged file, reads and changes every table,
// and opens it again.
void exercise(const std::string& path, const std::vector<uint32_t>& tables) {
  for (int pass = 0; pass < 2; ++pass) {
    char* message = nullptr;
    IOSystem* system = IOOpenSystem(path.c_str(), 2, IOServerUserMagic, nullptr, 0, &message);
    if (!system) return;  // refused
    QVTDatabase* database = qvtNewDatabase(system, QVTAccessReadWrite);
    if (!database) return;
    if (pass == 0) printf("opened\n");
    qvtSetCompareFunction(database, qvttest::compareTestValues);
    for (uint32_t id : tables) readTable(database, id);
    if (pass == 0) {
      for (uint32_t id : tables) {
        changeTable(database, id, true);
        changeTable(database, id, false);
        buildIndex(database, id, id == tables[1] ? 1 : 0);
        readTable(database, id);
      }
    }
    qvtReleaseDatabase(database);
  }
}

std::string outcome(const qvtest::ChildResult& r) {
  if (r.killedBy(SIGALRM)) return "ran past " + std::to_string(kChildSeconds) + " s";
  if (WIFSIGNALED(r.status)) return "killed by signal " + std::to_string(WTERMSIG(r.status));
  return "exit " + std::to_string(WEXITSTATUS(r.status));
}

TEST(DamagedDatabaseFuzz, EveryDamageIsRefusedOrAnsweredNeverFatal) {
  const Sample& s = sample();
  ASSERT_GE(s.image.size(), 16u * IOBlockSize);
  ASSERT_EQ(s.tables.size(), 3u);
  ASSERT_FALSE(s.used.empty());
  const uint64_t first = environmentNumber("QV_DAMAGE_FIRST", 0), count = environmentNumber("QV_DAMAGE_SEEDS", 20);

  qvtest::TempDir dir;
  const std::string path = dir.file("Damaged");
  const char* keep = getenv("QV_DAMAGE_KEEP");
  const char* again = getenv("QV_DAMAGE_FILE");
  if (again && *again) {
    const qvtest::ChildResult r = qvtest::RunInChild([&] { exercise(again, s.tables); });
    EXPECT_TRUE(r.exitedWith(0)) << outcome(r) << "\n" << r.err;
    return;
  }
  uint32_t failures = 0, opened = 0;
  const bool verbose = environmentNumber("QV_DAMAGE_VERBOSE", 0) != 0;
  if (verbose) fprintf(stderr, "%zu blocks, %zu in use\n", s.image.size() / IOBlockSize, s.used.size());
  for (uint64_t seed = first; seed < first + count; ++seed) {
    Damage kind{};
    const Bytes bytes = damaged(s, seed, &kind);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    if (kind == Damage::FileWord) fileWord(path, seed);
    const qvtest::ChildResult r = qvtest::RunInChild([&] {
      alarm(kChildSeconds);
      exercise(path, s.tables);
    });
    opened += r.out.find("opened") != std::string::npos;
    if (verbose) fprintf(stderr, "seed %" PRIu64 " (%s): %s%s", seed, damageName(kind), r.out.c_str(), r.err.c_str());
    if (r.exitedWith(0)) continue;
    ++failures;
    if (keep && *keep) {
      const std::string kept = std::string(keep) + "/seed-" + std::to_string(seed);
      std::filesystem::copy_file(path, kept, std::filesystem::copy_options::overwrite_existing);
    }
    // The end of the child's messages says where it stopped.
    const std::string said = r.err.size() > 4000 ? r.err.substr(r.err.size() - 4000) : r.err;
    ADD_FAILURE() << "seed " << seed << " (" << damageName(kind) << "): " << outcome(r) << "\n" << said;
  }
  if (failures) fprintf(stderr, "%u of %" PRIu64 " seeds failed\n", failures, count);
  // Most damage lies past the storage's own records: a run whose copies
  // never open tests nothing.
  EXPECT_GE(opened, count / 2);
}

}  // namespace
