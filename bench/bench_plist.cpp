// Reading and writing property-list text of about 1 MB (a cluster-status
// like tree: an array of dictionaries of short strings and small arrays),
// against a plain pass over the same bytes that counts the structural
// characters, in the same run. Figures are bytes of text per second; the
// last lines give each time as a multiple of the scan's.
#include <cstdio>
#include <cstring>
#include <string>

#include "BenchMain.h"
#include "QVCPList.h"

namespace {

QVCPList* makeTree() {
  QVCPList* hosts = qvcplNewArray();
  char text[64];
  for (int i = 0; i < 6000; i++) {
    snprintf(text, sizeof text, "host-%05d.example", i);
    QVCPList* host = qvcplAddToDictionary(nullptr, "name", qvcplNewString(text));
    snprintf(text, sizeof text, "10.%d.%d.%d", i / 65536, i / 256 % 256, i % 256);
    qvcplAddToDictionary(host, "address", qvcplNewString(text));
    qvcplAddToDictionary(host, "state", qvcplNewString(i % 7 ? "running" : "stopped \"maintenance\""));
    QVCPList* databases = qvcplNewArray();
    for (int d = 0; d < 4; d++) {
      snprintf(text, sizeof text, "db_%d_%d", i % 97, d);
      qvcplAddToArray(databases, qvcplNewString(text));
    }
    qvcplAddToDictionary(host, "databases", databases);
    qvcplAddToArray(hosts, host);
  }
  return qvcplAddToDictionary(nullptr, "hosts", hosts);
}

struct Text {
  QVCPList* tree;
  std::string text;
};

const Text& sample() {
  static const Text made = [] {
    Text t;
    t.tree = makeTree();
    char* text = qvcplDescription(t.tree);
    t.text = text;
    ksZoneFree(nullptr, text);
    return t;
  }();
  return made;
}

void Parse(benchmark::State& state) {
  const std::string& text = sample().text;
  for (auto _ : state) {
    QVCPList* tree = qvcplParse(text.c_str());
    benchmark::DoNotOptimize(tree);
    qvcplRelease(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void Describe(benchmark::State& state) {
  const Text& s = sample();
  for (auto _ : state) {
    char* text = qvcplDescription(s.tree);
    benchmark::DoNotOptimize(text);
    ksZoneFree(nullptr, text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
}

void ScanBaseline(benchmark::State& state) {
  const std::string& text = sample().text;
  for (auto _ : state) {
    size_t structural = 0;
    for (const char* p = text.c_str(); *p; p++) {
      char c = *p;
      structural += c == '"' || c == '{' || c == '}' || c == '(' || c == ')' || c == ';' || c == ',' || c == '\\';
    }
    benchmark::DoNotOptimize(structural);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(ScanBaseline)->Name("Text/scan");  // the baseline: registered first
BENCHMARK(Parse)->Name("Text/parse");
BENCHMARK(Describe)->Name("Text/describe");

}  // namespace

int main(int argc, char** argv) {
  int status = qvbench::Main(argc, argv);
  qvcplRelease(sample().tree);
  return status;
}
