// The token parser over a 10 MB script of INSERT statements, against a plain
// UTF-8 to UTF-16 conversion (iconv) of the same bytes, in the same run.
// Both figures are bytes of script per second; the lexer's line also gives
// tokens per second and the allocator calls of a repeated request, which must
// be 0 once the context has seen the request.
#include <iconv.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "QVExecuteContext.h"
#include "QVSessionErrors.h"
#include "QVTokenParser.h"

namespace {

constexpr size_t kScriptBytes = 10u << 20;

const std::string& script() {
  static const std::string made = [] {
    std::string s;
    s.reserve(kScriptBytes + 256);
    char line[256];
    for (unsigned i = 0; s.size() < kScriptBytes; i++) {
      snprintf(line, sizeof line,
               "INSERT INTO \"ORDERS\" (ID, CUSTOMER, PRICE, NOTE) VALUES (%u, 'customer %u', %u.%02u, "
               "'Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x94 it''s n\xC2\xB0%u'); -- row %u\n",
               i, i % 977, i % 1000, i % 100, i, i);
      s += line;
    }
    return s;
  }();
  return made;
}

// Errors would mean the script is not what it claims to be; count them.
int gTuples = 0;
const QVSessionServices kServices = {[](void*, const char*) { gTuples++; }, nullptr, nullptr, nullptr};

void Lexer(benchmark::State& state) {
  const std::string& text = script();
  qvsesSetServices(&kServices);
  int session = 0;
  QVExecuteContext context{};
  context.session = &session;
  qvtpTokenize(&context, text.data(), text.size());  // the context has seen the request
  int32_t tokens = context.tokenParser->tokenCount;
  uint64_t before = qvtpAllocationCount();
  for (auto _ : state) {
    qvtpTokenize(&context, text.data(), text.size());
    benchmark::DoNotOptimize(context.tokenParser->tokens);
  }
  uint64_t allocations = qvtpAllocationCount() - before;
  if (gTuples != 0) state.SkipWithError("the script reported errors");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens_per_second"] =
      benchmark::Counter(static_cast<double>(tokens) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["allocations_per_request"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  qvtpRelease(context.tokenParser);
  qvsesSetServices(nullptr);
}

void IconvBaseline(benchmark::State& state) {
  const std::string& text = script();
  std::vector<char> out(text.size() * 2 + 16);
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    state.SkipWithError("iconv_open failed");
    return;
  }
  for (auto _ : state) {
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size(), outLeft = out.size();
    char* o = out.data();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<size_t>(-1)) state.SkipWithError("iconv failed");
    benchmark::DoNotOptimize(out.data());
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(IconvBaseline)->Name("Script/iconv_utf8_to_utf16")->Unit(benchmark::kMillisecond);
BENCHMARK(Lexer)->Name("Script/tokenize")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qvbench::Main(argc, argv, {{"tokenize (bytes of script)", "Script/tokenize", "Script/iconv_utf8_to_utf16"}});
}
