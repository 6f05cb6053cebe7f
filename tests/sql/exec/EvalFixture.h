// The fixture of the evaluation tests: checked expressions (the checker's
// fixture) evaluated in its context, values shown as text, and nodes that
// stand for loaded values.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "../checker/CheckFixture.h"
#include "QVCommonAlloc.h"
#include "QVEvaluate.h"
#include "QVExecContext.h"
#include "QVParseExpressions.h"
#include "QVTBlobs.h"

namespace qvevaltest {

using qvchecktest::numbers;

// A text, its value as show() writes it, and the numbers it reported.
struct EvalCase {
  const char* text;
  const char* expected;
  std::vector<int> reported;
};

class EvaluateTest : public qvchecktest::CheckTest {
 protected:
  // The literal handlers evaluate their operands through the evaluator the
  // program installs.
  EvaluateTest() { qvexecInstallEvaluator(); }
  // Evaluates a node; exceptions reported on the way land in tuples_.
  // A value may point into itself (its decimal, its CIRCA range), so a copy
  // of a temporary would dangle: results live in the fixture for the whole
  // test, and copies of them stay good.
  const QVExpr& eval(IL2Atom* node) {
    clear();
    QVExpr& r = results_.emplace_back();
    qvexecEvaluateExpression(&context_, node, &r);
    qvexecLoadValue(&r);
    return r;
  }
  static std::string show(const QVExpr& r) {
    if (r.isNull) return "NULL";
    const int32_t code = qvexecTypeCode(&r);
    switch (code) {
      case QVTypeBoolean:
        return r.truth == QVTruthTrue ? "TRUE" : r.truth == QVTruthFalse ? "FALSE" : "UNKNOWN";
      case QVTypeInteger: case QVTypeSmallint: case QVTypeTinyint: case QVTypeLongint:
        return std::to_string(r.longValue);
      case QVTypeCharacter: case QVTypeVarchar:
        return "'" + std::string(r.chars, r.length) + "'";
      case QVTypeYearMonthInterval:
        return std::to_string(r.ival);
      case QVTypeBit: case QVTypeVarbit: {
        std::string bits = "B";
        for (int32_t i = 0; i < qvexecTypeParam(&r, 1); i++) bits += (r.bits[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
        return bits;
      }
      default: {
        char* text = qvdecConvertToString(r.decimal);
        std::string s = text;
        QVCommonFree(text);
        return s;
      }
    }
  }
  std::string valueOf(const std::string& text) {
    IL2Atom* node = value(text);
    EXPECT_EQ(numbers(tuples_), std::vector<int>{}) << text;
    return show(eval(node));
  }
  std::string truthOf(const std::string& text) {
    IL2Atom* node = condition(text);
    EXPECT_EQ(numbers(tuples_), std::vector<int>{}) << text;
    QVExpr r = eval(node);
    return r.isNull ? "UNKNOWN" : show(r);
  }
  // Each text checked without errors and evaluated.
  void expectCases(const std::vector<EvalCase>& cases) {
    for (const EvalCase& c : cases) {
      IL2Atom* node = value(c.text);
      ASSERT_EQ(numbers(tuples_), std::vector<int>{}) << c.text;
      QVExpr r = eval(node);
      EXPECT_EQ(show(r), c.expected) << c.text;
      EXPECT_EQ(numbers(tuples_), c.reported) << c.text;
    }
  }
  IL2Atom* literal(const std::string& text) { return value(text); }
  std::deque<QVExpr> operands_;
  std::deque<QVExpr> results_;
  // A node standing for a loaded value, as a routine parameter does.
  IL2Atom* param(const QVExpr& value) {
    QVExpr& v = operands_.emplace_back();
    qvexecCopyValue(&v, &value);
    IL2Atom* node = il2MakeSevenSlot(&context_, 292, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    il2SetSlot(node, IL2ColumnSlotTableInterface, &v);
    return node;
  }
  QVExpr loaded(IL2Atom* type) {
    QVExpr v;
    qvexecClearValue(&v);
    qvexecSetType(&v, type);
    v.isLoaded = 1;
    return v;
  }
  // A loaded CLOB or BLOB value naming a new large object of the
  // transaction that holds content.
  QVExpr largeObject(int32_t code, const std::string& content) {
    QVExpr v = loaded(type(code));
    QVTBlobRef reference{};
    EXPECT_TRUE(qvtWriteBlob(context_.transaction, code == QVTypeClob ? QVBlobKindClob : QVBlobKindBlob, &reference,
                             content.data(), static_cast<uint32_t>(content.size()), 0));
    memcpy(v.inlineHandle, reference.bytes, QVBlobRefSize);
    v.stored = v.inlineHandle;
    v.length = QVBlobRefSize;
    return v;
  }
  IL2Atom* bits(const char* digits) {
    IL2Atom* node = value(std::string("B'") + digits + "'");
    EXPECT_EQ(il2Kind(node), IL2KindBitLiteral);
    return node;
  }
  IL2Atom* comparison(int kind, int op, IL2Atom* left, IL2Atom* right) {
    return il2Make6(&context_, kind, qviswBooleanType(&context_), op, left, right, nullptr, nullptr);
  }
  IL2Atom* integerType(int code) { return qviswNumericType(&context_, code, 31, 0); }
  IL2Atom* numericType(int precision, int scale) {
    return qviswNumericType(&context_, QVTypeNumeric, precision, scale);
  }
};


}  // namespace qvevaltest
