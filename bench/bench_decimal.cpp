// Addition, multiplication and division of 19-digit decimals (nine of them
// after the point), against the same operations on __int128 fixed-point
// numbers of the same scale in the same run. The last lines print the
// decimal's time per operation as a multiple of the fixed-point one.
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "QVDecimal.h"

namespace {

using i128 = __int128;

// Operand indexes wrap with & (kValues - 1), which works as a remainder only for a power of two.
constexpr size_t kValues = 1024;  // a power of two
constexpr i128 kScale = 1000000000;  // 10^9: nine digits after the point

struct Operands {
  std::vector<QVDecimal> decimals;
  std::vector<i128> fixed;
};

const Operands& operands() {
  // Built once, on first use ahead of a timed loop, and shared, so both sides work on the same
  // numbers.
  static const Operands made = [] {
    std::mt19937_64 random(19);
    Operands o;
    for (size_t i = 0; i < kValues; i++) {
      // 10^18 plus at most 9 * 10^18 - 1 has exactly 19 digits, fits 64 bits and is never zero, so
      // it can serve as a divisor.
      uint64_t magnitude = 1000000000000000000ULL + random() % 9000000000000000000ULL;
      bool negative = random() & 1;
      char text[32];
      snprintf(text, sizeof text, "%s%lluE-9", negative ? "-" : "", static_cast<unsigned long long>(magnitude));
      QVDecimal d;
      qvdecConvertFromString(&d, text, nullptr);
      o.decimals.push_back(d);
      // The cast precedes the minus sign because negating the unsigned value would wrap.
      o.fixed.push_back(negative ? -static_cast<i128>(magnitude) : static_cast<i128>(magnitude));
    }
    return o;
  }();
  return made;
}

enum Op { Add, Multiply, Divide };

template <Op op>
void DecimalOp(benchmark::State& state) {
  const std::vector<QVDecimal>& v = operands().decimals;
  QVDecimal result;
  result.flags = 0;
  size_t i = 0;
  for (auto _ : state) {
    const QVDecimal* a = &v[i & (kValues - 1)];
    // The two indexes differ by 6i + 3, an odd number, so a and b are never the same element: i =
    // 200 pairs 200 with 1403 & 1023 = 379.
    const QVDecimal* b = &v[(i * 7 + 3) & (kValues - 1)];
    if constexpr (op == Add) qvdecAdd(&result, a, b);
    if constexpr (op == Multiply) qvdecMultiply(&result, a, b);
    if constexpr (op == Divide) qvdecDivide(&result, a, b);
    benchmark::DoNotOptimize(result);
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}

template <Op op>
void FixedOp(benchmark::State& state) {
  const std::vector<i128>& v = operands().fixed;
  size_t i = 0;
  for (auto _ : state) {
    i128 a = v[i & (kValues - 1)];
    i128 b = v[(i * 7 + 3) & (kValues - 1)];
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    i128 result;
    if constexpr (op == Add) result = a + b;
    // The product stays below 10^38, within the signed 128-bit limit of about 1.7 * 10^38. It
    // carries 18 digits after the point; the division brings back nine.
    if constexpr (op == Multiply) result = a * b / kScale;
    // The operands' scales cancel, so the factor alone sets the quotient's scale: 3 / 2 gives 1.5
    // * 10^18.
    if constexpr (op == Divide) result = a * (kScale * kScale) / b;  // 18 more digits
    benchmark::DoNotOptimize(result);
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(DecimalOp, Add)->Name("Add/decimal");
BENCHMARK_TEMPLATE(FixedOp, Add)->Name("Add/int128");
BENCHMARK_TEMPLATE(DecimalOp, Multiply)->Name("Multiply/decimal");
BENCHMARK_TEMPLATE(FixedOp, Multiply)->Name("Multiply/int128");
BENCHMARK_TEMPLATE(DecimalOp, Divide)->Name("Divide/decimal");
BENCHMARK_TEMPLATE(FixedOp, Divide)->Name("Divide/int128");

}  // namespace

int main(int argc, char** argv) {
  std::vector<qvbench::Comparison> pairs;
  // These strings must match the registered benchmark names.
  for (const char* op : {"Add", "Multiply", "Divide"})
    pairs.push_back({std::string(op) + ": decimal vs __int128 fixed point", std::string(op) + "/decimal",
                     std::string(op) + "/int128"});
  return qvbench::Main(argc, argv, pairs);
}
