// Regular expressions against the C library's in the same run: compiling a
// set of ASCII extended expressions, and matching each of them over a list
// of 100,000 words.
//   ours:  qvregcomp / qvregexec under ordinal order (REG_EXTENDED | REG_NOSUB)
//   glibc: regcomp / regexec in the C locale (REG_EXTENDED | REG_NOSUB)
// Both sides must find the same number of matching words. Heap calls per
// match are counted for both. Repetitions are interleaved at random by
// default and the median stands for each figure (CPU time).
// The C library's side comes first: its flag names are macros that our
// header takes back.
#include <regex.h>

namespace glibc {
constexpr int kFlags = REG_EXTENDED | REG_NOSUB;
}

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchHeapCalls.h"
#include "BenchMain.h"
#include "QVCollations.h"
#include "QVRegex.h"

namespace {

const char* const kPatterns[] = {
    "ing$",
    "^re[a-z]*ed$",
    "(th|sh|ch)[aeiou]",
    "^[aeiou][^aeiou]+[aeiou]$",
    "qu",
    "^(un|re|pre)[a-z]{3,6}$",
    "[[:digit:]]",
    "o+p?s",
    "^.{4}$",
    "(a|e)(b|c|d)+(a|e)",
};
constexpr int kPatternCount = int(std::size(kPatterns));

// 100,000 lower-case words of 2 to 13 letters made of common syllables, a few
// with a digit.
const std::vector<std::string>& words() {
  static std::vector<std::string> list;
  if (list.empty()) {
    const char* syllables[] = {"re", "un", "pre", "th", "sh", "ch", "ing", "ed", "qu", "o", "op", "s", "a", "e",
                               "i", "bo", "ca", "de", "ti", "on", "st", "ar", "mi", "lu", "x", "ba"};
    uint32_t state = 2463534242u;
    auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      return state;
    };
    list.reserve(100000);
    for (int i = 0; i < 100000; i++) {
      std::string w;
      for (int n = int(next() % 4) + 1; n > 0; n--) w += syllables[next() % std::size(syllables)];
      if (next() % 50 == 0) w += char('0' + next() % 10);
      list.push_back(w);
    }
  }
  return list;
}

// An empty COLLATIONS table: every id orders as ordinal.
void loadOrdinal() {
  static const QVCollationCatalogue catalogue = {
      [](QVExecuteContext*) { return int32_t(1); },
      [](QVExecuteContext*, int32_t) { return reinterpret_cast<QVTTable*>(1); },
      [](QVCatalogueScan*, QVTTable*) -> const QVTRow* { return nullptr; },
      [](QVCatalogueScan*) -> const QVTRow* { return nullptr; },
      [](const QVTRow*, int32_t) -> const void* { return nullptr; },
      [](const QVTRow*, int32_t) { return uint32_t(0); },
      [](const QVTRow*, int32_t) { return QVCOLM_NULL_ID; },
  };
  qvcolmSetCatalogue(&catalogue);
  if (!qvcolmInitialize(nullptr)) abort();
}

void CompileOurs(benchmark::State& state) {
  for (auto _ : state) {
    for (const char* p : kPatterns) {
      qvregex_t re{};
      if (qvregcomp(&re, p, 0, REG_EXTENDED | REG_NOSUB) != 0) state.SkipWithError(p);
      qvregfree(&re);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kPatternCount);
}

void CompileGlibc(benchmark::State& state) {
  for (auto _ : state) {
    for (const char* p : kPatterns) {
      regex_t re;
      if (regcomp(&re, p, glibc::kFlags) != 0) state.SkipWithError(p);
      regfree(&re);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kPatternCount);
}

// Matching counts of each pattern, from the first side that ran, so that
// the other side is checked against it.
int64_t gExpected[kPatternCount];
bool gHaveExpected[kPatternCount];

void check(benchmark::State& state, int pattern, int64_t matches) {
  if (!gHaveExpected[pattern]) {
    gExpected[pattern] = matches;
    gHaveExpected[pattern] = true;
  } else if (gExpected[pattern] != matches) {
    state.SkipWithError("the two sides found different numbers of matches");
  }
}

void MatchOurs(benchmark::State& state) {
  const int pattern = int(state.range(0));
  const std::vector<std::string>& list = words();
  qvregex_t re{};
  if (qvregcomp(&re, kPatterns[pattern], 0, REG_EXTENDED | REG_NOSUB) != 0) abort();
  int64_t matches = 0;
  uint64_t heap = qvbench::gHeapCalls.load();
  for (auto _ : state) {
    matches = 0;
    for (const std::string& w : list) matches += qvregexec(&re, w.c_str(), 0, nullptr, 0) == 0;
  }
  state.counters["heap_per_match"] =
      double(qvbench::gHeapCalls.load() - heap) / double(state.iterations() * list.size());
  state.counters["states"] = re.re_g->stateCount;
  qvregfree(&re);
  check(state, pattern, matches);
  state.SetItemsProcessed(int64_t(state.iterations() * list.size()));
}

void MatchGlibc(benchmark::State& state) {
  const int pattern = int(state.range(0));
  const std::vector<std::string>& list = words();
  regex_t re;
  if (regcomp(&re, kPatterns[pattern], glibc::kFlags) != 0) abort();
  int64_t matches = 0;
  uint64_t heap = qvbench::gHeapCalls.load();
  for (auto _ : state) {
    matches = 0;
    for (const std::string& w : list) matches += regexec(&re, w.c_str(), 0, nullptr, 0) == 0;
  }
  state.counters["heap_per_match"] =
      double(qvbench::gHeapCalls.load() - heap) / double(state.iterations() * list.size());
  regfree(&re);
  check(state, pattern, matches);
  state.SetItemsProcessed(int64_t(state.iterations() * list.size()));
}

BENCHMARK(CompileOurs);
BENCHMARK(CompileGlibc);
BENCHMARK(MatchOurs)->DenseRange(0, kPatternCount - 1);
BENCHMARK(MatchGlibc)->DenseRange(0, kPatternCount - 1);

}  // namespace

int main(int argc, char** argv) {
  // Interleaved repetitions and medians unless the caller says otherwise.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char repetitions[] = "--benchmark_repetitions=5";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  bool given = false;
  for (int i = 1; i < argc; i++) given = given || strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
  if (!given) {
    args.push_back(interleave);
    args.push_back(repetitions);
    args.push_back(aggregates);
  }
  int count = int(args.size());
  args.push_back(nullptr);
  std::vector<qvbench::Comparison> comparisons = {{"compile 10 patterns (per pattern)", "CompileOurs", "CompileGlibc"}};
  for (int i = 0; i < kPatternCount; i++) {
    std::string label = std::string("match per word: ") + kPatterns[i];
    comparisons.push_back({label, "MatchOurs/" + std::to_string(i) , "MatchGlibc/" + std::to_string(i)});
  }
  return qvbench::Main(count, args.data(), comparisons, loadOrdinal);
}
