// String comparison under collations against the C library in the same run:
// short identifiers and 100-byte values under ordinal order (against memcmp),
// under the identifier rule and a case-folding weight table (against
// strcasecmp); and LIKE with many "%" over 10 KB of "a" against fnmatch.
// A comparison allocates nothing; the collation table is loaded once from
// rows in memory and a weight file in a temporary install root.
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "KSByteOrder.h"
#include "QVCollations.h"
#include "QVCommonDefs.h"
#include "QVLike.h"
#include "BenchTiming.h"

namespace {

// These ids must match the first field of the entries in kRows, since the comparisons below pass
// them to pick a collation.
constexpr int32_t kOrdinal = 0, kFolding = 1;

// The two COLLATIONS rows: id, kind text, weight-file name.
struct Row {
  int32_t id;
  const char* kind;
  const char* file;
};
// The name "fold" must equal the file name that loadCollations writes under Collations.
const Row kRows[] = {{kOrdinal, "ORDINAL", ""}, {kFolding, "EXTERNAL", "fold"}};
const char kPad[] = "PAD SPACE";

// The scan's nextRowId is the whole cursor: it indexes kRows and moves on after each row, so the
// calls give row 0, row 1, then null. The QVTRow pointer is really a Row pointer, fit only for the
// callbacks of kCatalogue, which cast it back through row().
const QVTRow* rowAt(QVCatalogueScan* scan) {
  if (scan->nextRowId >= std::size(kRows)) return nullptr;
  return reinterpret_cast<const QVTRow*>(&kRows[scan->nextRowId++]);
}
const Row* row(const QVTRow* r) { return reinterpret_cast<const Row*>(r); }

// The entries are positional, so their order must follow the members of QVCollationCatalogue.
// Starting a scan resets the cursor and returns the first row through rowAt, which is also the
// callback for the rows after it.
const QVCollationCatalogue kCatalogue = {
    [](QVExecuteContext*) { return int32_t(1); },
    [](QVExecuteContext*, int32_t) { return reinterpret_cast<QVTTable*>(const_cast<Row*>(kRows)); },
    [](QVCatalogueScan* scan, QVTTable*) {
      scan->nextRowId = 0;
      return rowAt(scan);
    },
    rowAt,
    [](const QVTRow* r, int32_t column) -> const void* {
      return column == 5 ? kPad : column == 6 ? row(r)->kind : column == 7 ? row(r)->file : nullptr;
    },
    [](const QVTRow* r, int32_t column) -> uint32_t {
      // A column without text has a null pointer above, so the length falls back to "" here:
      // strlen of null would be undefined, and this gives 0.
      return uint32_t(strlen(column == 5 ? kPad : column == 6 ? row(r)->kind : column == 7 ? row(r)->file : ""));
    },
    [](const QVTRow* r, int32_t column) { return column == 0 ? row(r)->id : QVCOLM_NULL_ID; },
};

// The order matters: the weight file must exist and the root and catalogue must be set before
// qvcolmInitialize runs, and the file is removed only after that. Any failure aborts, so nothing
// is timed with a missing table.
void loadCollations() {
  const std::string rootFolder = qvbench::makeWorkFolder("qvbench.");
  const char* root = rootFolder.c_str();
  for (const char* folder : {"Library", "bin", "Collations"}) mkdir((std::string(root) + "/" + folder).c_str(), 0755);
  // 18 leading bytes, then 26 entries of 4 bytes, 122 in all.
  uint8_t file[18 + 26 * 4] = {};
  store_be16(file, 256);
  store_be16(file + 4, 26);
  store_be16(file + 6, 0xFFFF);
  store_be16(file + 8, 32);
  for (int i = 0; i < 26; i++) {
    // Each entry pairs a lower-case letter with its capital, both big-endian: for i = 1, 'b' goes
    // to offset 22 and 'B' to offset 24.
    store_be16(file + 18 + 4 * i, uint16_t('a' + i));
    store_be16(file + 20 + 4 * i, uint16_t('A' + i));
  }
  std::string path = std::string(root) + "/Collations/fold";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(file, 1, sizeof file, f) != sizeof file) abort();
  fclose(f);
  if (!QVCommonDefs(root)) abort();
  qvcolmSetCatalogue(&kCatalogue);
  if (!qvcolmInitialize(nullptr)) abort();
  unlink(path.c_str());
}

// Equal-length texts that differ only in their last character (b the same
// case as a, c in lower case), so every comparison reads the whole text.
struct Texts {
  std::vector<std::string> a, b, c;
};

// Each of the two sets is built once, by the first call on its side of 50, and keeps that call's
// length. A benchmark with another length on the same side would get the wrong texts.
const Texts& texts(size_t length) {
  static Texts shortOnes, longOnes;
  Texts& t = length < 50 ? shortOnes : longOnes;
  if (t.a.empty()) {
    const char* names[] = {"CUSTOMER_ID", "ORDERS", "LINE_ITEM", "SHIP_DATE", "PRICE", "NAME", "QUANTITY", "SUPPLIER"};
    for (int i = 0; i < 64; i++) {
      // The name is doubled with "_" until long enough, then cut: for length 12, "ORDERS" grows to
      // "ORDERS_ORDERS" and becomes "ORDERS_ORDER".
      std::string s = names[i % 8];
      while (s.size() < length) s += "_" + s;
      s.resize(length);
      std::string other = s;
      // Alternating the letter varies the sign of the result: "LINE_ITEM_LI" against
      // "LINE_ITEM_LZ" is less, "ORDERS_ORDER" against "ORDERS_ORDEA" is greater.
      other.back() = i % 2 ? 'A' : 'Z';
      std::string lower = other;
      for (char& ch : lower) ch = char(tolower(ch));
      t.a.push_back(s);
      t.b.push_back(other);
      t.c.push_back(lower);
    }
  }
  return t;
}

enum Kind { Ordinal, Identifier, Folding, Memcmp, Strcasecmp };

// The kind is a template argument, so the timed loop holds one comparison call and no dispatch
// between kinds.
template <Kind kind>
void Compare(benchmark::State& state) {
  const Texts& t = texts(size_t(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps i over the 64 texts, so their count must stay a power of two and equal to the
    // mask plus one.
    const std::string& a = t.a[i & 63];
    // The case-sensitive kinds take b, because against the lower-case c they would stop at the
    // first letter.
    const std::string& b = kind == Ordinal || kind == Memcmp ? t.b[i & 63] : t.c[i & 63];
    int r;
    if constexpr (kind == Ordinal) r = qvcolmStringCompare(kOrdinal, a.data(), a.size(), b.data(), b.size());
    if constexpr (kind == Identifier)
      r = qvcolmStringCompare(QVCOLM_IDENTIFIER_RULE, a.data(), a.size(), b.data(), b.size());
    if constexpr (kind == Folding) r = qvcolmStringCompare(kFolding, a.data(), a.size(), b.data(), b.size());
    if constexpr (kind == Memcmp) r = memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    if constexpr (kind == Strcasecmp) r = strcasecmp(a.c_str(), b.c_str());
    // Without this the compiler could drop a comparison whose result is unused.
    benchmark::DoNotOptimize(r);
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}

const std::string& longText() {
  static const std::string text(10240, 'a');
  return text;
}

void Like(benchmark::State& state) {
  const std::string& text = longText();
  // The text holds no "b", so the match must fail, and a matcher that retries every "%" position
  // would take very long to find that out.
  const std::string pattern = "%a%a%a%a%a%a%b";
  for (auto _ : state) {
    int32_t r = qvtxtLike(kOrdinal, text.data(), text.data() + text.size(), pattern.data(),
                          pattern.data() + pattern.size(), 0);
    if (r != QVTXT_LIKE_NO_MATCH) state.SkipWithError("LIKE matched");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void Fnmatch(benchmark::State& state) {
  const std::string& text = longText();
  for (auto _ : state) {
    // The same pattern as in Like, with "*" for "%"; the two must change together.
    int r = fnmatch("*a*a*a*a*a*a*b", text.c_str(), 0);
    if (r != FNM_NOMATCH) state.SkipWithError("fnmatch matched");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// The library appends the argument to the name, giving "Short/ordinal/12", which is the form main
// looks up. The two LIKE benchmarks have no argument and so no suffix.
BENCHMARK_TEMPLATE(Compare, Ordinal)->Name("Short/ordinal")->Arg(12);
BENCHMARK_TEMPLATE(Compare, Memcmp)->Name("Short/memcmp")->Arg(12);
BENCHMARK_TEMPLATE(Compare, Identifier)->Name("Short/identifier")->Arg(12);
BENCHMARK_TEMPLATE(Compare, Folding)->Name("Short/folding")->Arg(12);
BENCHMARK_TEMPLATE(Compare, Strcasecmp)->Name("Short/strcasecmp")->Arg(12);
BENCHMARK_TEMPLATE(Compare, Ordinal)->Name("Value/ordinal")->Arg(100);
BENCHMARK_TEMPLATE(Compare, Memcmp)->Name("Value/memcmp")->Arg(100);
BENCHMARK_TEMPLATE(Compare, Identifier)->Name("Value/identifier")->Arg(100);
BENCHMARK_TEMPLATE(Compare, Folding)->Name("Value/folding")->Arg(100);
BENCHMARK_TEMPLATE(Compare, Strcasecmp)->Name("Value/strcasecmp")->Arg(100);
BENCHMARK(Like)->Name("Like/qvtxtLike");
BENCHMARK(Fnmatch)->Name("Like/fnmatch");

}  // namespace

int main(int argc, char** argv) {
  std::vector<qvbench::Comparison> pairs;
  for (const char* size : {"Short", "Value"}) {
    std::string s = size;
    pairs.push_back({s + ": ordinal vs memcmp", s + "/ordinal/12", s + "/memcmp/12"});
    pairs.push_back({s + ": identifier rule vs strcasecmp", s + "/identifier/12", s + "/strcasecmp/12"});
    pairs.push_back({s + ": case-folding weights vs strcasecmp", s + "/folding/12", s + "/strcasecmp/12"});
  }
  for (auto& p : pairs)
    if (p.measured.rfind("Value", 0) == 0) {
      // The pairs were all built with the suffix 12, so the last two characters are swapped for
      // the longer size: "Value/ordinal/12" becomes "Value/ordinal/100".
      p.measured.replace(p.measured.size() - 2, 2, "100");
      p.baseline.replace(p.baseline.size() - 2, 2, "100");
    }
  pairs.push_back({"LIKE '%a%a%a%a%a%a%b' over 10 KB vs fnmatch", "Like/qvtxtLike", "Like/fnmatch"});
  return qvbench::Main(argc, argv, pairs, loadCollations);
}
