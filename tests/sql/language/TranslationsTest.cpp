#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CollationFixture.h"
#include "KSByteOrder.h"
#include "QVCollations.h"
#include "QVCommonDefs.h"
#include "QVExecuteContext.h"
#include "QVTestSupport.h"
#include "QVTokenParser.h"
#include "QVTranslations.h"

namespace {

// A TRANSLATIONS row: the columns the manager reads.
struct TranslationRow {
  TranslationRow(int32_t id, std::string kind, std::string file = "", int32_t base = QVTRNM_NULL_ID)
      : id(id), kind(std::move(kind)), file(std::move(file)), base(base) {}
  int32_t id;
  std::string kind;  // column 6
  std::string file;  // column 7
  int32_t base;      // column 8
};

struct FakeTranslations {
  std::vector<TranslationRow> rows;
  bool openFails = false;

  static FakeTranslations*& current() {
    static FakeTranslations* fake = nullptr;
    return fake;
  }
  static const TranslationRow* row(const QVTRow* r) { return reinterpret_cast<const TranslationRow*>(r); }
  static const QVTRow* handle(const TranslationRow& r) { return reinterpret_cast<const QVTRow*>(&r); }
  static const QVTRow* next(QVCatalogueScan* scan) {
    auto* fake = reinterpret_cast<FakeTranslations*>(scan->table);
    if (scan->nextRowId >= fake->rows.size()) return nullptr;
    return handle(fake->rows[scan->nextRowId++]);
  }
  static const std::string* text(const QVTRow* r, int32_t column) {
    return column == 6 ? &row(r)->kind : column == 7 ? &row(r)->file : nullptr;
  }

  static const QVTranslationCatalogue& seam() {
    static const QVTranslationCatalogue catalogue = {
        [](QVExecuteContext*) { return int32_t(17); },
        {
            nullptr,
            [](QVExecuteContext*, int32_t tableId) -> QVTTable* {
              EXPECT_EQ(tableId, 17);
              return current()->openFails ? nullptr : reinterpret_cast<QVTTable*>(current());
            },
            [](QVCatalogueScan* scan, QVTTable* table) -> const QVTRow* {
              scan->table = table;
              scan->nextRowId = 0;
              return next(scan);
            },
            [](QVCatalogueScan* scan) { return next(scan); },
            [](const QVTRow* r, int32_t column) -> const void* {
              const std::string* s = text(r, column);
              return s && !s->empty() ? s->data() : nullptr;
            },
            [](const QVTRow* r, int32_t column) -> uint32_t {
              const std::string* s = text(r, column);
              return s ? uint32_t(s->size()) : 0;
            },
            [](const QVTRow* r, int32_t column) -> int32_t {
              return column == 0 ? row(r)->id : column == 8 ? row(r)->base : QVTRNM_NULL_ID;
            },
        },
    };
    return catalogue;
  }
};

// A translation file image: header fields, records with their units, written
// big-endian. The counts are those of the records unless overridden.
struct TranslationFile {
  struct Record {
    uint16_t character;
    std::vector<uint16_t> units;  // count 1: the replacement; empty: deleted
  };
  uint16_t direct = 256;
  int32_t overflow = -1;         // X; -1: the records at or above direct
  int32_t expansionSize = -1;    // E; -1: room for exactly the expansion units
  int64_t expansionLength = -1;  // B; -1: exactly the data written
  std::vector<Record> records;

  std::string bytes() const {
    uint32_t over = 0, expansion = 0;
    std::string data;
    for (const Record& r : records) {
      if (r.character >= direct) over++;
      if (r.units.size() >= 2) expansion += uint32_t(r.units.size());
      for (uint16_t u : r.units) data.push_back(char(u >> 8)), data.push_back(char(u));
    }
    std::string b(20 + 4 * records.size(), '\0');
    auto* p = reinterpret_cast<uint8_t*>(b.data());
    store_be16(p, direct);
    store_be16(p + 2, uint16_t(overflow >= 0 ? uint32_t(overflow) : over));
    store_be16(p + 4, uint16_t(records.size()));
    store_be32(p + 8, uint32_t(expansionLength >= 0 ? uint64_t(expansionLength) : data.size()));
    store_be16(p + 12, uint16_t(expansionSize >= 0 ? uint32_t(expansionSize) : 2 * expansion));
    for (size_t i = 0; i < records.size(); i++) {
      store_be16(p + 20 + 4 * i, records[i].character);
      store_be16(p + 22 + 4 * i, uint16_t(records[i].units.size()));
    }
    return b + data;
  }
};

std::vector<uint16_t> units(const std::u16string& s) { return {s.begin(), s.end()}; }

// A fresh manager over fake rows, an install root whose Translations folder
// is a temporary one, and a bare context whose string zones take the output.
class TranslationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtrnmShutdown();
    FakeTranslations::current() = &fake_;
    qvtrnmSetCatalogue(&FakeTranslations::seam());
    for (const char* folder : {"Library", "bin", "Translations", "Collations"})
      mkdir(root_.file(folder).c_str(), 0755);
    writeFile(root_.file("Library/Quernvale.config"), "");
    ASSERT_EQ(QVCommonDefs(root_.path().c_str()), 1);
  }
  void TearDown() override {
    qvtpRelease(context_.tokenParser);
    qvtrnmShutdown();
    qvtrnmSetCatalogue(nullptr);
    qvcolmSetTranslator(nullptr);
    FakeTranslations::current() = nullptr;
  }
  static void writeFile(const std::string& path, const std::string& bytes) { qvtest::WriteFile(path, bytes); }
  std::string translationFile(const std::string& name) const { return root_.file("Translations/" + name); }
  void writeTranslation(const std::string& name, const TranslationFile& t) {
    writeFile(translationFile(name), t.bytes());
  }
  bool load(std::vector<TranslationRow> rows) {
    fake_.rows = std::move(rows);
    return qvtrnmInitialize(nullptr);
  }
  void install(const TranslationRow& row) { qvtrnmInstall(nullptr, FakeTranslations::handle(row)); }
  // The translated text, or "<too long>".
  std::string translate(int32_t id, const std::string& text) {
    const char* chars = text.data();
    uint32_t length = uint32_t(text.size());
    if (!qvtrnmTranslate(&context_, id, &chars, &length)) return "<too long>";
    return std::string(chars, length);
  }

  FakeTranslations fake_;
  qvtest::TempDir root_;
  QVExecuteContext context_{};
};

// Turns a into b, drops "-", triples x into "x-x" in full-width letters, and
// turns U+00DF into "ss"; U+0100 and above have overflow records.
TranslationFile Replacements() {
  TranslationFile t;
  t.records = {
      {'a', {'b'}},
      {'-', {}},
      {'x', units(u"\uFF58\uFF58\uFF58")},
      {0xDF, units(u"ss")},
      {0x100, {'A'}},
      {0x101, units(u"\U0001D11E")},  // a surrogate pair: one character
      {0x102, {}},
  };
  return t;
}

struct Case {
  int32_t id;
  std::string in, out;
};

TEST_F(TranslationTest, UntouchedValuesKeepTheirPointer) {
  writeTranslation("r", Replacements());
  const std::string text = "a-x";
  // Before loading every id is identity.
  for (int32_t id : {0, 1, QVTRNM_NULL_ID}) {
    const char* chars = text.data();
    uint32_t length = uint32_t(text.size());
    EXPECT_TRUE(qvtrnmTranslate(&context_, id, &chars, &length));
    EXPECT_EQ(chars, text.data());
  }
  ASSERT_TRUE(load({{0, "IDENTITY"}, {1, "EXTERNAL", "r"}, {3, "EXTERNAL", "missing"}}));
  struct Untouched {
    int32_t id;
    std::string text;
  } cases[] = {{0, "a-x"}, {QVTRNM_NULL_ID, "a-x"}, {1, ""}, {2, "a-x"}, {3, "a-x"}, {99, "a-x"}, {-5, "a-x"}};
  for (const Untouched& c : cases) {
    SCOPED_TRACE(c.id);
    const char* chars = c.text.data();
    uint32_t length = uint32_t(c.text.size());
    EXPECT_TRUE(qvtrnmTranslate(&context_, c.id, &chars, &length));
    EXPECT_EQ(chars, c.text.data());
    EXPECT_EQ(length, c.text.size());
  }
  const char* none = nullptr;
  uint32_t length = 4;
  EXPECT_TRUE(qvtrnmTranslate(&context_, 1, &none, &length));
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(translate(1, "a-x"), "b\xEF\xBD\x98\xEF\xBD\x98\xEF\xBD\x98");
}

TEST_F(TranslationTest, DeletionsOneToOneAndExpansions) {
  writeTranslation("r", Replacements());
  TranslationFile grow;  // E = 0: nothing says the text may grow
  grow.direct = 128;
  grow.records = {{'e', {0x20AC}}, {'q', {0xFFFD}}, {0x2C, {'.'}}};
  writeTranslation("grow", grow);
  ASSERT_TRUE(load({{0, "EXTERNAL", "r"}, {1, "EXTERNAL", "grow"}}));
  ASSERT_EQ(qvtrnmEntry(1)->expansionSize, 0);
  const std::string fullX = "\xEF\xBD\x98\xEF\xBD\x98\xEF\xBD\x98";
  const Case cases[] = {
      {0, "---", ""},
      {0, "a-b-c-", "bbc"},
      {0, "xx", fullX + fullX},
      {0, "stra\xC3\x9F" "e", "strbsse"},
      {0, "\xC4\x80\xC4\x81\xC4\x82!", "A\xF0\x9D\x84\x9E!"},
      {0, "\xC4\x83\xC3\xA9", "\xC4\x83\xC3\xA9"},  // no record above D; below D but none: copied
      {0, "\xF0\x9D\x84\x9E", "\xF0\x9D\x84\x9E"},  // above U+FFFF: written back whole
      {0, "\xC3", "\xEF\xBF\xBD"},                  // a cut sequence reads as U+FFFD
      {1, "eee", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
      {1, "e", "\xE2\x82\xAC"},
      {1, "qe,q", "\xEF\xBF\xBD\xE2\x82\xAC.\xEF\xBF\xBD"},
      {1, "\xC3\xA9" "e", "\xC3\xA9\xE2\x82\xAC"},  // at or above D without a record: copied
  };
  for (const Case& c : cases) EXPECT_EQ(translate(c.id, c.in), c.out) << c.id << ": " << c.in;
  // ASCII runs are mapped eight bytes at a time: a character that ends a run
  // at every place of a block, and texts that end inside a block.
  for (size_t at = 0; at < 19; at++)
    for (const auto& [special, out] : std::vector<std::pair<std::string, std::string>>{
             {"-", ""}, {"\xC3\xA9", "\xC3\xA9"}, {"x", "\xEF\xBD\x98\xEF\xBD\x98\xEF\xBD\x98"}, {"\xC4\x80", "A"}}) {
      std::string in(18, 'a'), expected(18, 'b');
      in.insert(at, special);
      expected.insert(at, out);
      EXPECT_EQ(translate(0, in), expected) << at << " " << special;
      EXPECT_EQ(translate(0, in.substr(0, at + special.size())), expected.substr(0, at + out.size())) << at;
    }
}

// A long value grows the output several times; every byte written before
// each growth must survive the copy.
TEST_F(TranslationTest, LongValuesGrowAndKeepEveryByte) {
  writeTranslation("r", Replacements());
  ASSERT_TRUE(load({{0, "EXTERNAL", "r"}}));
  std::string in, expected;
  for (int i = 0; i < 100 * 1024; i++) {
    char c = i % 3 ? "ab"[i % 2] : 'x';
    in += c;
    expected += c == 'x' ? "\xEF\xBD\x98\xEF\xBD\x98\xEF\xBD\x98" : "b";
  }
  std::string out = translate(0, in);
  ASSERT_GT(out.size(), 2 * in.size());  // more than the first capacity
  EXPECT_EQ(out, expected);
  // With E = 0 the first capacity is the input's length; ASCII runs that
  // meet the capacity in the middle of a block go on after each growth.
  TranslationFile grow;
  grow.records = {{'e', {0x20AC}}, {'a', {'b'}}};
  writeTranslation("grow", grow);
  install({1, "EXTERNAL", "grow"});
  in.clear();
  expected.clear();
  for (int i = 0; i < 5000; i++) {
    in += i % 3 ? "eaaaaaaaaaa" : "aaaaae";
    expected += i % 3 ? "\xE2\x82\xAC" "bbbbbbbbbb" : "bbbbb\xE2\x82\xAC";
  }
  EXPECT_EQ(translate(1, in), expected);
  // All three-byte characters: the capacity is doubled three times.
  std::string xs(100 * 1024, 'x');
  out = translate(0, xs);
  ASSERT_EQ(out.size(), 9 * xs.size());
  for (size_t i = 0; i < out.size(); i += 3) ASSERT_EQ(out.compare(i, 3, "\xEF\xBD\x98"), 0) << i;
}

// Every refused file leaves an identity translation and logs one line.
TEST_F(TranslationTest, RefusedFilesLogOneLineAndTranslateNothing) {
  TranslationFile good = Replacements();
  TranslationFile moreOverflow = good;
  moreOverflow.overflow = 2;  // three records at or above D
  TranslationFile moreUnits = good;
  moreUnits.expansionSize = 7;  // 3 units of room, 3 + 2 + 2 needed
  TranslationFile lessData = good;
  lessData.expansionLength = 10;  // the records need more units than B holds
  TranslationFile bigB = good;
  bigB.expansionLength = 0xFFFFFFFF;
  std::string header(20, '\0');
  std::string goodBytes = good.bytes();
  struct Bad {
    const char* name;
    std::string bytes;
    std::string file;
    std::string line;  // "%s" stands for the path
  } cases[] = {
      {"missing", "", "absent", "Could not open: %s: No such file or directory"},
      {"empty", "", "bad", "Improper contents of: %s"},
      {"19 bytes", std::string(19, '\0'), "bad", "Improper contents of: %s"},
      {"records one short", goodBytes.substr(0, 20 + 4 * 7 - 1), "bad", "Improper contents of: %s"},
      {"data one short", goodBytes.substr(0, goodBytes.size() - 1), "bad", "Improper contents of: %s"},
      {"more records above D than X", moreOverflow.bytes(), "bad", "Improper contents of: %s"},
      {"more expansion units than E / 2", moreUnits.bytes(), "bad", "Improper contents of: %s"},
      {"records need more than B", lessData.bytes(), "bad", "Improper contents of: %s"},
      {"B beyond the file", bigB.bytes(), "bad", "Improper contents of: %s"},
      {"name with a folder", "", "../bad", "Improper translation file name: ../bad"},
      {"name with a slash", "", "a/b", "Improper translation file name: a/b"},
      {"name too long", "", std::string(300, 'n'), "Improper translation file name: " + std::string(255, 'n')},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    qvtrnmShutdown();
    remove(translationFile("bad").c_str());
    if (c.file == "bad") writeFile(translationFile("bad"), c.bytes);
    std::string line = c.line;
    size_t at = line.find("%s");
    if (at != std::string::npos) line.replace(at, 2, translationFile(c.file));
    fake_.rows = {{0, "EXTERNAL", c.file}};
    auto child = qvtest::RunInChild([] {
      if (!qvtrnmInitialize(nullptr)) _exit(3);
      if (qvtrnmEntry(0)->kind != QVTRNM_IDENTITY) _exit(4);
    });
    EXPECT_TRUE(child.exitedWith(0)) << child.status;
    EXPECT_EQ(qvtest::LogLines(child), std::vector<std::string>{line});
    ASSERT_TRUE(load(fake_.rows));
    EXPECT_EQ(translate(0, "a-x"), "a-x");
  }
}

// The edges a file may reach and still be taken.
TEST_F(TranslationTest, FilesThatFillTheirRoomExactly) {
  TranslationFile headerOnly;  // no records: a table that maps nothing
  TranslationFile noDirect = Replacements();
  noDirect.direct = 0;
  noDirect.overflow = 9;  // unused overflow room
  TranslationFile spare = Replacements();
  spare.overflow = 9;                         // more room than records
  spare.expansionSize = 101;                  // an odd size: its last byte is no unit
  spare.expansionLength = 2 * 9 + 5;          // data after what the records take
  std::string spareBytes = spare.bytes() + std::string(5, '\x7F');
  writeTranslation("header", headerOnly);
  writeTranslation("nodirect", noDirect);
  writeFile(translationFile("spare"), spareBytes);
  writeTranslation("exact", Replacements());
  ASSERT_TRUE(load({{0, "EXTERNAL", "header"}, {1, "EXTERNAL", "nodirect"}, {2, "EXTERNAL", "spare"},
                    {3, "EXTERNAL", "exact"}}));
  for (int32_t id = 0; id < 4; id++) EXPECT_EQ(qvtrnmEntry(id)->kind, QVTRNM_TABLE) << id;
  // A NUL must not meet an unused overflow record (source 0, count 0).
  const Case cases[] = {
      {0, std::string("a\0b", 3), std::string("a\0b", 3)},
      {1, std::string("a-\0", 3), std::string("b\0", 2)},
      {2, std::string("a-\0\xC4\x80", 5), std::string("b\0A", 3)},
      {3, "a-\xC3\x9F", "bss"},
  };
  for (const Case& c : cases) EXPECT_EQ(translate(c.id, c.in), c.out) << c.id;
}

TEST_F(TranslationTest, CatalogueThatCannotBeOpenedLeavesNoTable) {
  fake_.openFails = true;
  EXPECT_FALSE(load({{0, "EXTERNAL", "r"}}));
  EXPECT_EQ(qvtrnmCount(), 0u);
  qvtrnmSetCatalogue(nullptr);
  auto child = qvtest::RunInChild([] {
    if (qvtrnmInitialize(nullptr)) _exit(3);
  });
  EXPECT_TRUE(child.exitedWith(0));
  EXPECT_EQ(qvtest::LogLines(child), std::vector<std::string>{"Translations are not loaded: no catalogue access is set"});
}

// The kind is decided by letters: "E..." EXTERNAL, "?D..." IDENTITY, the rest
// INHERITED.
TEST_F(TranslationTest, InheritedChainsResolveAtLoadAndAtInstall) {
  writeTranslation("r", Replacements());
  TranslationFile other;
  other.records = {{'a', {'z'}}};
  writeTranslation("other", other);
  std::vector<TranslationRow> rows = {{0, "EXTERNAL", "r"},
                                      {1, "INHERITED", "", 0},
                                      {2, "INHERITED", "", 1},
                                      {3, "INHERITED", "", 9},
                                      {4, "INHERITED", "", 5},
                                      {5, "INHERITED", "", 4},
                                      {6, "IDENTITY"},
                                      {7, "INHERITED", "", 6},
                                      {8, "", "", 0}};
  fake_.rows = rows;
  auto child = qvtest::RunInChild([] {
    if (!qvtrnmInitialize(nullptr)) _exit(3);
  });
  EXPECT_EQ(qvtest::LogLines(child), (std::vector<std::string>{
                                 "Translation 3: base translation 9 does not exist; identity is used",
                                 "Translation 4: its base translations form a loop; identity is used",
                                 "Translation 5: its base translations form a loop; identity is used",
                             }));
  ASSERT_TRUE(load(rows));
  const Case loaded[] = {{0, "a-x", "b\xEF\xBD\x98\xEF\xBD\x98\xEF\xBD\x98"},
                         {1, "a-", "b"},
                         {2, "a-\xC3\x9F", "bss"},
                         {3, "a-", "a-"},
                         {4, "a-", "a-"},
                         {7, "a-", "a-"},
                         {8, "a-", "b"}};
  for (const Case& c : loaded) EXPECT_EQ(translate(c.id, c.in), c.out) << c.id;
  EXPECT_EQ(qvtrnmEntry(2)->direct, qvtrnmEntry(0)->direct);

  // Run-time installs: a new INHERITED entry, a base replaced under a chain,
  // and a broken chain mended. Each must translate as a reload would.
  const std::vector<TranslationRow> installs = {
      {9, "INHERITED", "", 2}, {0, "EXTERNAL", "other"}, {3, "INHERITED", "", 9}, {1, "IDENTITY"}};
  for (const TranslationRow& row : installs) {
    SCOPED_TRACE(row.id);
    install(row);
    bool replaced = false;
    for (TranslationRow& r : rows)
      if (r.id == row.id) r = row, replaced = true;
    if (!replaced) rows.push_back(row);
    std::vector<std::string> live;
    for (int32_t id = 0; id < 10; id++) live.push_back(translate(id, "a-x\xC3\x9F"));
    qvtrnmShutdown();
    ASSERT_TRUE(load(rows));
    for (int32_t id = 0; id < 10; id++) EXPECT_EQ(live[size_t(id)], translate(id, "a-x\xC3\x9F")) << id;
  }
  EXPECT_EQ(translate(9, "a-"), "a-");  // 9 -> 2 -> 1, now IDENTITY
  EXPECT_EQ(translate(3, "a-"), "a-");
  EXPECT_EQ(translate(8, "a-"), "z-");
}

TEST_F(TranslationTest, CharactersForTranslationCollations) {
  writeTranslation("r", Replacements());
  ASSERT_TRUE(load({{0, "EXTERNAL", "r"}, {1, "IDENTITY"}}));
  struct CharCase {
    int32_t id;
    uint32_t c;
    std::vector<uint32_t> out;
  } cases[] = {
      {0, 'a', {'b'}},
      {0, '-', {}},
      {0, 'x', {0xFF58, 0xFF58, 0xFF58}},
      {0, 0x101, {0xD834, 0xDD1E}},
      {0, 0x103, {0x103}},
      {0, 'q', {'q'}},
      {1, 'a', {'a'}},
      {QVTRNM_NULL_ID, 'a', {'a'}},
      {42, 'a', {'a'}},
  };
  for (const CharCase& c : cases) {
    uint32_t single = 0;
    const uint16_t* many = nullptr;
    uint32_t n = qvtrnmTranslateChar(c.id, c.c, &single, &many);
    std::vector<uint32_t> got;
    if (n == 1) got.push_back(single);
    for (uint32_t i = 0; n >= 2 && i < n; i++) got.push_back(many[i]);
    EXPECT_EQ(got, c.out) << c.id << " " << c.c;
  }
}

// A translation collation compares through the translation, then its base.
TEST_F(TranslationTest, TranslationCollationsCompareThroughTheTranslation) {
  writeTranslation("r", Replacements());
  ASSERT_TRUE(load({{0, "EXTERNAL", "r"}}));  // gives the collations their translator
  qvtest::FakeCollations collations;
  collations.rows = {{0, "ORDINAL"},
                     {1, "EXTERNAL", "PAD SPACE", "fold"},
                     {2, "TRANSLATION", "PAD SPACE", "", 0, 0},
                     {3, "TRANSLATION", "NO PAD", "", 0, 1}};
  qvtest::FakeCollations::current() = &collations;
  writeFile(root_.file("Collations/fold"), qvtest::CaseFolding().bytes());
  qvcolmShutdown();
  qvcolmSetCatalogue(&qvtest::FakeCollations::seam());
  ASSERT_TRUE(qvcolmInitialize(nullptr));
  auto compare = [](int32_t id, const std::string& a, const std::string& b) {
    int32_t r = qvcolmStringCompare(id, a.data(), a.size(), b.data(), b.size());
    return (r > 0) - (r < 0);
  };
  const struct {
    int32_t id;
    std::string a, b;
    int sign;
  } cases[] = {
      {2, "a", "b", 0},  // a translates to b
      {2, "a-b", "bb", 0},
      {2, "stra\xC3\x9F" "e", "strasse", 0},
      {2, "c", "b", 1},
      {2, "A", "b", -1},
      {3, "A", "b", -1},  // A is no a, and the base folds b to B
      {3, "a", "B", 0},
      {3, "a ", "B", 1},  // NO PAD
      {0, "a", "b", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare(c.id, c.a, c.b), c.sign) << c.id << " " << c.a << " " << c.b;
    EXPECT_EQ(compare(c.id, c.b, c.a), -c.sign) << c.id << " swapped";
  }
  for (const char* s : {"", "a", "---", "x-a\xC3\x9F\xC4\x81", "\xF0\x9D\x84\x9E"})
    for (int32_t id : {2, 3}) EXPECT_EQ(compare(id, s, s), 0) << id << " " << s;
  qvcolmShutdown();
  qvcolmSetCatalogue(nullptr);
  qvtest::FakeCollations::current() = nullptr;
}

// Mutated file images: the loader refuses or takes each, and translating
// under what it took stays inside the tables (checked by the address
// sanitizer). Run in a child: refused images log a line each.
TEST_F(TranslationTest, MutatedFilesNeverReadOrWritePastATable) {
  const std::string seed = Replacements().bytes();
  auto child = qvtest::RunInChild([&] {
    std::mt19937 random(56);
    const std::string text = std::string("\0a-x", 4) + "\xC3\x9F\xC4\x80\xC4\x81\xC4\x82\xDF\xBF\xEF\xBF\xBF\xF0\x9D\x84\x9E\xC3";
    for (int round = 0; round < 300; round++) {
      std::string bytes = seed;
      int edits = 1 + int(random() % 4);
      for (int k = 0; k < edits; k++) {
        size_t at = random() % bytes.size();
        switch (random() % 4) {
          case 0: bytes[at] = char(random()); break;
          case 1: bytes[at] ^= char(1 << (random() % 8)); break;
          case 2: bytes.resize(at); break;
          default: bytes.insert(at, 1, char(random())); break;
        }
        if (bytes.empty()) bytes = "x";
      }
      writeFile(translationFile("fuzz"), bytes);
      qvtrnmShutdown();
      fake_.rows = {{0, "EXTERNAL", "fuzz"}, {1, "INHERITED", "", 0}};
      if (!qvtrnmInitialize(nullptr)) _exit(3);
      for (int32_t id : {0, 1}) {
        std::string out = translate(id, text);
        uint32_t single;
        const uint16_t* many = nullptr;
        for (uint32_t c = 0; c < 0x110; c++) {
          uint32_t n = qvtrnmTranslateChar(id, c, &single, &many);
          for (uint32_t i = 0; n >= 2 && i < n; i++) single = many[i];
        }
      }
    }
  });
  EXPECT_TRUE(child.exitedWith(0)) << child.status << child.err;
}

// Installs on one thread while eight translate: each translation reads one
// whole version, so a text comes out all-b or all-c, never mixed or freed.
TEST_F(TranslationTest, TranslationsRunWhileTranslationsAreInstalled) {
  TranslationFile toB, toC;
  toB.records = {{'a', {'b'}}, {'-', {}}};
  toC.records = {{'a', {'c'}}, {'-', units(u"cc")}};
  writeTranslation("b", toB);
  writeTranslation("c", toC);
  ASSERT_TRUE(load({{0, "EXTERNAL", "b"}, {1, "INHERITED", "", 0}}));
  const std::string text = std::string(4000, 'a') + "-";
  const std::string allB(4000, 'b'), allC(4002, 'c');
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, done{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; i++)
    readers.emplace_back([&, i] {
      QVExecuteContext context{};
      int32_t id = i % 2;
      for (int n = 0; !stop.load() || n < 20; n++) {
        const char* chars = text.data();
        uint32_t length = uint32_t(text.size());
        if (!qvtrnmTranslate(&context, id, &chars, &length)) wrong++;
        std::string out(chars, length);
        if (out != allB && out != allC) wrong++;
        uint32_t single = 0;
        const uint16_t* many = nullptr;
        uint32_t count = qvtrnmTranslateChar(id, '-', &single, &many);
        if (count != 0 && !(count == 2 && many[0] == 'c' && many[1] == 'c')) wrong++;
        if (n % 64 == 63) qvtpTokenize(&context, "", 0);  // a new request empties the zones
      }
      qvtpRelease(context.tokenParser);
      done++;
    });
  for (int round = 0; round < 100; round++) {
    install({0, "EXTERNAL", round % 2 ? "b" : "c"});
    install({2 + round % 20, "INHERITED", "", 0});
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(qvtrnmCount(), 22u);
}

}  // namespace
