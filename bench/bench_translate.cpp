// Translating 1 MB of text against memcpy of the same bytes, in the same run.
// One side: qvtrnmTranslate over 1 MB of "abc..." into the context's string
// zones, under a one-to-one translation (a-z to A-Z, output 1 MB) and under
// one that expands every third character ("c" to "c-c", output 1.67 MB).
// Other side: memcpy of the same 1 MB into a buffer made beforehand.
// Between translations the context's request is reset (zones emptied, not
// freed) outside the timing, as the next request would. "blocks/op" counts
// the blocks the string zones take from the allocator per translation in
// that steady state; the lines before the table give the blocks of the first
// translation of a fresh context (one zone block, plus one per doubling).
//
// Run interleaved, medians of CPU time:
//   bench_translate --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "KSByteOrder.h"
#include "QVCommonDefs.h"
#include "QVExecuteContext.h"
#include "QVTokenParser.h"
#include "QVTranslations.h"
#include "BenchTiming.h"

namespace {

constexpr int32_t kOneToOne = 0, kExpanding = 1, kGrowing = 2;

// The TRANSLATIONS rows: id, kind text, file name.
struct Row {
  int32_t id;
  const char* kind;
  const char* file;
};
const Row kRows[] = {{kOneToOne, "EXTERNAL", "upper"}, {kExpanding, "EXTERNAL", "expand"}, {kGrowing, "EXTERNAL", "grow"}};

const QVTRow* rowAt(QVCatalogueScan* scan) {
  if (scan->nextRowId >= std::size(kRows)) return nullptr;
  return reinterpret_cast<const QVTRow*>(&kRows[scan->nextRowId++]);
}
const Row* row(const QVTRow* r) { return reinterpret_cast<const Row*>(r); }
const char* textColumn(const QVTRow* r, int32_t column) {
  return column == 6 ? row(r)->kind : column == 7 ? row(r)->file : "";
}

const QVTranslationCatalogue kCatalogue = {
    [](QVExecuteContext*) { return int32_t(1); },
    {
        nullptr,
        [](QVExecuteContext*, int32_t) { return reinterpret_cast<QVTTable*>(const_cast<Row*>(kRows)); },
        [](QVCatalogueScan* scan, QVTTable*) {
          scan->nextRowId = 0;
          return rowAt(scan);
        },
        rowAt,
        [](const QVTRow* r, int32_t column) -> const void* { return textColumn(r, column); },
        [](const QVTRow* r, int32_t column) { return uint32_t(strlen(textColumn(r, column))); },
        [](const QVTRow* r, int32_t column) { return column == 0 ? row(r)->id : QVTRNM_NULL_ID; },
    },
};

// A file image: D = 128, records (character, units), E = 2 x the units of
// records with two or more.
std::string fileImage(const std::vector<std::pair<uint16_t, std::u16string>>& records) {
  std::string head(20, '\0'), list, data;
  uint32_t expansion = 0;
  for (const auto& [c, units] : records) {
    uint8_t r[4];
    store_be16(r, c);
    store_be16(r + 2, uint16_t(units.size()));
    list.append(reinterpret_cast<char*>(r), 4);
    if (units.size() >= 2) expansion += uint32_t(units.size());
    for (char16_t u : units) data.push_back(char(u >> 8)), data.push_back(char(u));
  }
  auto* h = reinterpret_cast<uint8_t*>(head.data());
  store_be16(h, 128);
  store_be16(h + 4, uint16_t(records.size()));
  store_be32(h + 8, uint32_t(data.size()));
  store_be16(h + 12, uint16_t(2 * expansion));
  return head + list + data;
}

void writeFile(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
  fclose(f);
}

const std::string& input() {
  static std::string text = [] {
    std::string t(1 << 20, '\0');
    for (size_t i = 0; i < t.size(); i++) t[i] = "abc"[i % 3];
    return t;
  }();
  return text;
}

QVExecuteContext gContext{};

// The output bytes, or aborts: a figure of a translation that failed is none.
uint32_t translateOnce(QVExecuteContext* context, int32_t id) {
  const char* chars = input().data();
  uint32_t length = uint32_t(input().size());
  if (!qvtrnmTranslate(context, id, &chars, &length) || chars == input().data()) abort();
  return length;
}

void loadTranslations() {
  const std::string rootFolder = qvbench::makeWorkFolder("qvbench.");
  const char* root = rootFolder.c_str();
  for (const char* folder : {"Library", "bin", "Translations"}) mkdir((std::string(root) + "/" + folder).c_str(), 0755);
  std::vector<std::pair<uint16_t, std::u16string>> upper;
  for (char16_t c = 'a'; c <= 'z'; c++) upper.push_back({c, std::u16string(1, char16_t(c - 32))});
  writeFile(std::string(root) + "/Translations/upper", fileImage(upper));
  writeFile(std::string(root) + "/Translations/expand", fileImage({{'c', u"c-c"}}));
  writeFile(std::string(root) + "/Translations/grow", fileImage({{'c', u"\u20AC"}}));
  if (!QVCommonDefs(root)) abort();
  qvtrnmSetCatalogue(&kCatalogue);
  if (!qvtrnmInitialize(nullptr)) abort();
  for (const char* file : {"upper", "expand", "grow"}) unlink((std::string(root) + "/Translations/" + file).c_str());
  for (int32_t id : {kOneToOne, kExpanding, kGrowing}) {
    QVExecuteContext fresh{};
    qvtpTokenize(&fresh, "", 0);
    qvszAlloc(fresh.tokenParser, 1);  // the parser and its first zone block exist before any translation
    uint64_t before = qvtpAllocationCount();
    uint32_t bytes = translateOnce(&fresh, id);
    printf("First translation in a fresh context, %s: %u bytes out, %llu blocks taken\n",
           id == kOneToOne ? "one-to-one" : id == kExpanding ? "expanding" : "growing (c to U+20AC, E = 0)", bytes, (unsigned long long)(qvtpAllocationCount() - before));
    qvtpRelease(fresh.tokenParser);
  }
  qvtpTokenize(&gContext, "", 0);
}

void Translate(benchmark::State& state) {
  const int32_t id = int32_t(state.range(0));
  uint64_t blocks = 0;
  for (auto _ : state) {
    uint64_t before = qvtpAllocationCount();
    benchmark::DoNotOptimize(translateOnce(&gContext, id));
    blocks += qvtpAllocationCount() - before;
    state.PauseTiming();
    qvtpTokenize(&gContext, "", 0);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input().size()));
  state.counters["blocks/op"] = double(blocks) / double(state.iterations());
}

void Memcpy(benchmark::State& state) {
  static std::vector<char> target(input().size());
  for (auto _ : state) {
    memcpy(target.data(), input().data(), input().size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input().size()));
}

BENCHMARK(Memcpy)->Name("Translate/memcpy");
BENCHMARK(Translate)->Name("Translate/one-to-one")->Arg(kOneToOne);
BENCHMARK(Translate)->Name("Translate/expanding")->Arg(kExpanding);

}  // namespace

int main(int argc, char** argv) {
  return qvbench::Main(argc, argv,
                       {{"1 MB one-to-one vs memcpy", "Translate/one-to-one/0", "Translate/memcpy"},
                        {"1 MB expanding every third vs memcpy", "Translate/expanding/1", "Translate/memcpy"}},
                       loadTranslations);
}
