// The server's typed key comparison (qvsrvCompareValues), which every index
// and key comparison of a database goes through, against plain peers on the
// same pairs in the same run: INT pairs (stored big-endian) against a plain
// comparison of the same integers, and 20-byte VARCHAR pairs under the
// identifier rule against SQLite's sqlite3_strnicmp. 10M calls each. For
// context, the plain INT compare also runs behind a call of the same shape,
// as an index reaches its compare through a pointer.
#include <sqlite3.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "KSByteOrder.h"
#include "QVCollations.h"
#include "QVServer.h"

namespace {

constexpr size_t kPairs = 1024;  // a power of two: pairs are taken by mask
constexpr int64_t kCalls = 10000000;
constexpr size_t kTextLength = 20;

struct Pairs {
  std::vector<int32_t> left, right;            // the integers
  std::vector<uint8_t> leftBytes, rightBytes;  // the same, as a row stores them
  std::vector<std::string> leftText, rightText;
};

// Integers drawn so that about a third of the pairs are equal; texts of 20
// letters, a third equal, a third differing only in case (equal under the
// identifier rule), a third differing in one letter at a random place.
const Pairs& pairs() {
  static const Pairs p = [] {
    Pairs p;
    std::mt19937 random(82);
    std::uniform_int_distribution<int32_t> value(-1000000, 1000000);
    std::uniform_int_distribution<int> letter(0, 25), place(0, int(kTextLength) - 1), kind(0, 2);
    p.leftBytes.resize(4 * kPairs);
    p.rightBytes.resize(4 * kPairs);
    for (size_t i = 0; i < kPairs; i++) {
      const int32_t a = value(random);
      const int32_t b = kind(random) == 0 ? a : value(random);
      p.left.push_back(a);
      p.right.push_back(b);
      store_be32(&p.leftBytes[4 * i], uint32_t(a));
      store_be32(&p.rightBytes[4 * i], uint32_t(b));
      std::string s(kTextLength, 'a');
      for (char& c : s) c = char('a' + letter(random));
      std::string t = s;
      switch (kind(random)) {
        case 0:
          break;
        case 1:
          for (char& c : t) c = char(c - 'a' + 'A');
          break;
        default:
          t[size_t(place(random))] = char('a' + letter(random));
          break;
      }
      p.leftText.push_back(s);
      p.rightText.push_back(t);
    }
    return p;
  }();
  return p;
}

void IntCompareValues(benchmark::State& state) {
  const Pairs& p = pairs();
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ & (kPairs - 1);
    int32_t r = qvsrvCompareValues(2, -1, &p.leftBytes[4 * k], 4, &p.rightBytes[4 * k], 4);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void IntPlain(benchmark::State& state) {
  const Pairs& p = pairs();
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ & (kPairs - 1);
    const int32_t a = p.left[k], b = p.right[k];
    int32_t r = a < b ? -1 : a > b ? 1 : 0;
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// The plain compare of the stored bytes behind a call of the same shape:
// what an index pays for any compare it reaches through a pointer.
__attribute__((noinline)) int32_t plainCall(uint32_t, int32_t, const void* left, uint32_t, const void* right,
                                            uint32_t) {
  const int32_t a = int32_t(load_be32(static_cast<const uint8_t*>(left)));
  const int32_t b = int32_t(load_be32(static_cast<const uint8_t*>(right)));
  return int32_t(a > b) - int32_t(a < b);
}

void IntPlainCall(benchmark::State& state) {
  const Pairs& p = pairs();
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ & (kPairs - 1);
    int32_t r = plainCall(2, -1, &p.leftBytes[4 * k], 4, &p.rightBytes[4 * k], 4);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void VarcharCompareValues(benchmark::State& state) {
  const Pairs& p = pairs();
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ & (kPairs - 1);
    const std::string &a = p.leftText[k], &b = p.rightText[k];
    int32_t r = qvsrvCompareValues(10, QVCOLM_IDENTIFIER_RULE, a.data(), uint32_t(a.size()), b.data(),
                                   uint32_t(b.size()));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void VarcharSqlite(benchmark::State& state) {
  const Pairs& p = pairs();
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ & (kPairs - 1);
    int r = sqlite3_strnicmp(p.leftText[k].c_str(), p.rightText[k].c_str(), int(kTextLength));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(IntCompareValues)->Name("Int/qvsrvCompareValues")->Iterations(kCalls);
BENCHMARK(IntPlain)->Name("Int/plain")->Iterations(kCalls);
BENCHMARK(IntPlainCall)->Name("Int/plainCall")->Iterations(kCalls);
BENCHMARK(VarcharCompareValues)->Name("Varchar20/qvsrvCompareValues")->Iterations(kCalls);
BENCHMARK(VarcharSqlite)->Name("Varchar20/sqlite3_strnicmp")->Iterations(kCalls);

}  // namespace

int main(int argc, char** argv) {
  const std::vector<qvbench::Comparison> comparisons = {
      {"INT pairs: qvsrvCompareValues vs a plain integer compare", "Int/qvsrvCompareValues/iterations:10000000",
       "Int/plain/iterations:10000000"},
      {"INT pairs: qvsrvCompareValues vs the plain compare behind a call", "Int/qvsrvCompareValues/iterations:10000000",
       "Int/plainCall/iterations:10000000"},
      {"20-byte VARCHAR pairs, identifier rule: qvsrvCompareValues vs sqlite3_strnicmp",
       "Varchar20/qvsrvCompareValues/iterations:10000000", "Varchar20/sqlite3_strnicmp/iterations:10000000"},
  };
  return qvbench::Main(argc, argv, comparisons);
}
