// COLLATIONS rows in memory behind the manager's catalogue seam, weight files
// in a temporary install root, and a translator over a small map.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "KSByteOrder.h"
#include "QVCollations.h"
#include "QVCommonDefs.h"
#include "QVTestSupport.h"

namespace qvtest {

// A COLLATIONS row: the columns the manager reads.
struct CollationRow {
  // The defaults suit a row that needs only an id and a kind; the empty file name and
  // QVCOLM_NULL_ID reach the manager as null columns.
  CollationRow(int32_t id, std::string kind, std::string pad = "PAD SPACE", std::string file = "",
               int32_t translation = QVCOLM_NULL_ID, int32_t base = QVCOLM_NULL_ID)
      : id(id), kind(std::move(kind)), pad(std::move(pad)), file(std::move(file)), translation(translation), base(base) {}
  int32_t id;
  std::string kind;  // column 6
  std::string pad;   // column 5
  std::string file;  // column 7
  int32_t translation;
  int32_t base;
};

// Plays the COLLATIONS table. Its address and those of its rows pass through the manager as opaque
// QVTTable and QVTRow pointers and are cast back here, so nothing may read them as real ones.
struct FakeCollations {
  std::vector<CollationRow> rows;
  bool openFails = false;

  // The seam's lambdas capture nothing, so they reach the running test's rows through this static
  // pointer, which the fixture sets and clears.
  static FakeCollations*& current() {
    static FakeCollations* fake = nullptr;
    return fake;
  }
  static const CollationRow* row(const QVTRow* r) { return reinterpret_cast<const CollationRow*>(r); }
  static const QVTRow* handle(const CollationRow& r) { return reinterpret_cast<const QVTRow*>(&r); }

  static const QVCollationCatalogue& seam() {
    static const QVCollationCatalogue catalogue = {
        [](QVExecuteContext*) { return int32_t(13); },
        [](QVExecuteContext*, int32_t tableId) -> QVTTable* {
          EXPECT_EQ(tableId, 13);
          return current()->openFails ? nullptr : reinterpret_cast<QVTTable*>(current());
        },
        [](QVCatalogueScan* scan, QVTTable* table) -> const QVTRow* {
          // next finds the rows through scan->table, so both fields must be set before the first
          // row is fetched.
          scan->table = table;
          scan->nextRowId = 0;
          return next(scan);
        },
        [](QVCatalogueScan* scan) { return next(scan); },
        [](const QVTRow* r, int32_t column) -> const void* {
          const CollationRow* c = row(r);
          // An empty text reads as null here and as length 0 in the function that follows.
          const std::string* s = column == 5 ? &c->pad : column == 6 ? &c->kind : column == 7 ? &c->file : nullptr;
          return s && !s->empty() ? s->data() : nullptr;
        },
        [](const QVTRow* r, int32_t column) -> uint32_t {
          const CollationRow* c = row(r);
          return uint32_t(column == 5 ? c->pad.size() : column == 6 ? c->kind.size() : column == 7 ? c->file.size() : 0);
        },
        [](const QVTRow* r, int32_t column) -> int32_t {
          const CollationRow* c = row(r);
          return column == 0 ? c->id : column == 8 ? c->translation : column == 9 ? c->base : QVCOLM_NULL_ID;
        },
    };
    return catalogue;
  }

  static const QVTRow* next(QVCatalogueScan* scan) {
    auto* fake = reinterpret_cast<FakeCollations*>(scan->table);
    // The handle returned below points into the vector, so rows must not change during a scan.
    if (scan->nextRowId >= fake->rows.size()) return nullptr;
    return handle(fake->rows[scan->nextRowId++]);
  }
};

// A weight file: header fields and pairs, written big-endian.
struct WeightFile {
  uint16_t direct = 256, overflow = 0, limit = 0xFFFF, pad = 32;
  std::vector<std::pair<uint16_t, uint16_t>> pairs;
  // A value from 0 up replaces the true pair count in the header: 2 with one pair announces 26
  // bytes in a file of 22.
  int64_t pairCountOverride = -1;
  std::string bytes() const {
    // The header takes 18 bytes and each pair 4, so the first pair fills bytes 18 to 21. Bytes 10
    // to 17 are never stored to and stay zero.
    std::string b(18 + 4 * pairs.size(), '\0');
    auto* p = reinterpret_cast<uint8_t*>(b.data());
    store_be16(p, direct);
    store_be16(p + 2, overflow);
    store_be16(p + 4, uint16_t(pairCountOverride >= 0 ? pairCountOverride : int64_t(pairs.size())));
    store_be16(p + 6, limit);
    store_be16(p + 8, pad);
    for (size_t i = 0; i < pairs.size(); i++) {
      store_be16(p + 18 + 4 * i, pairs[i].first);
      store_be16(p + 20 + 4 * i, pairs[i].second);
    }
    return b;
  }
};

// A failed open is recorded as a fatal failure but returns only from this helper; the calling test
// runs on.
inline void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// The log lines of a child's standard output, without their time stamps.
inline std::vector<std::string> LogLines(const ChildResult& child) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < child.out.size()) {
    size_t end = child.out.find('\n', start);
    if (end == std::string::npos) end = child.out.size();
    std::string line = child.out.substr(start, end - start);
    // A stamp of the form YYYY-MM-DD hh:mm:ss plus a space is 20 characters, with '-' at index 4
    // and ':' at 13. The length is tested first so that neither index runs past a short line;
    // other lines stay whole.
    if (line.size() > 20 && line[4] == '-' && line[13] == ':') line = line.substr(20);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A fresh manager over fake rows; an install root whose Collations folder is
// a temporary one.
class CollationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manager's table outlives a test and loading over it does nothing, so a leftover one must
    // go first.
    qvcolmShutdown();
    FakeCollations::current() = &fake_;
    qvcolmSetCatalogue(&FakeCollations::seam());
    for (const char* folder : {"Library", "bin", "Collations"}) mkdir(root_.file(folder).c_str(), 0755);
    writeFile(root_.file("Library/Quernvale.config"), "");
    ASSERT_EQ(QVCommonDefs(root_.path().c_str()), 1);
  }
  void TearDown() override {
    qvcolmShutdown();
    qvcolmSetCatalogue(nullptr);
    qvcolmSetTranslator(nullptr);
    // fake_ dies with this test object, so the static pointer must not keep its address.
    FakeCollations::current() = nullptr;
  }
  static void writeFile(const std::string& path, const std::string& bytes) { WriteFile(path, bytes); }
  std::string collationFile(const std::string& name) const { return root_.file("Collations/" + name); }
  void writeWeights(const std::string& name, const WeightFile& w) { writeFile(collationFile(name), w.bytes()); }
  bool load(std::vector<CollationRow> rows) {
    // This takes effect only while no table is loaded; a test that loads twice calls
    // qvcolmShutdown in between.
    fake_.rows = std::move(rows);
    return qvcolmInitialize(nullptr);
  }
  // Tests pass temporaries, so the handle is good only during this call. The row does not join
  // fake_.rows, and a later load will not bring it back.
  void install(const CollationRow& row) { qvcolmInstall(nullptr, FakeCollations::handle(row)); }
  static int compare(int32_t id, const std::string& a, const std::string& b) {
    // Sizes are passed explicitly, so the texts may contain NULs.
    int32_t r = qvcolmStringCompare(id, a.data(), a.size(), b.data(), b.size());
    return (r > 0) - (r < 0);
  }

  FakeCollations fake_;
  TempDir root_;
};

// A weight table that folds a-z onto A-Z (a case-insensitive order).
inline WeightFile CaseFolding() {
  WeightFile w;
  // Each letter maps 32 lower, 97 to 65 for the first. All 26 lie below the 256 direct entries, so
  // the overflow count can stay 0.
  for (uint16_t c = 'a'; c <= 'z'; c++) w.pairs.push_back({c, uint16_t(c - 32)});
  return w;
}

}  // namespace qvtest
