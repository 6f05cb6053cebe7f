// Operators and the functions whose typing is arithmetic: CAST, ||, the two
// CASE forms, EXTRACT, + - * / %, SUM and AVG, COLLATE and unary minus.
// Each checks its operands as value expressions, applies its typing table,
// reports semantic errors without stopping and returns a node whose slot 1
// is its result type.
//
// Result types of + and - between integers (and approximate numbers) are
// one operand's type node; with a NUMERIC or DECIMAL operand, the larger
// scale and one digit more than the larger integer part, held to 38 digits;
// * and / compute a decimal precision and scale from both (an INT counts 10
// digits, SMALLINT 5, TINYINT 3, LONGINT 21): a product of integers is the
// smallest integer type its digits fit (SMALLINT to 5, INT to 10, else
// LONGINT), a product with a scale is DECIMAL(p, t) held to 38 digits.
// Date-time arithmetic follows its two tables in the source file; any other
// pairing is semantic error 28 with the node built all the same.
//
// One context, one thread; nodes in the context's IL2 zone.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;

enum : int32_t {
  QVERR_EXTRACT_FIELD = 20,
  QVERR_DATETIME_OPERANDS = 28,
  QVERR_INTERVAL_OPERANDS = 31,
  QVERR_RIGHT_OPERAND = 32,
  QVERR_MODULO_OPERAND = 42,  // "%"
  QVERR_LEFT_OPERAND = 56,
  QVERR_NEGATE_OPERAND = 252,
  QVERR_SET_FUNCTION_ARGUMENT = 268,
  QVERR_CAST = 310,
  QVERR_CONCATENATION = 314,
};

// Largest length of a concatenation's result.
constexpr int32_t QVCHECK_MAX_CONCATENATION = 0x7FFFFFFE;

IL2Atom* qviswCheckCast(QVExecuteContext* context, IL1Atom* node);
IL2Atom* qviswCheckConcatenation(QVExecuteContext* context, IL1Atom* node);
IL2Atom* qviswCheckSearchedCase(QVExecuteContext* context, IL1Atom* node);
IL2Atom* qviswCheckSimpleCase(QVExecuteContext* context, IL1Atom* node);
IL2Atom* qviswCheckExtract(QVExecuteContext* context, IL1Atom* node);
// plus: 1 for + and *, 0 for - and /.
IL2Atom* qviswCheckAdditive(QVExecuteContext* context, IL1Atom* node, int plus);
IL2Atom* qviswCheckMultiplicative(QVExecuteContext* context, IL1Atom* node, int times);
IL2Atom* qviswCheckModulo(QVExecuteContext* context, IL1Atom* node);
IL2Atom* qviswCheckSum(QVExecuteContext* context, IL1Atom* node);
IL2Atom* qviswCheckAverage(QVExecuteContext* context, IL1Atom* node);
IL2Atom* qviswCheckCollate(QVExecuteContext* context, IL1Atom* node);
IL2Atom* qviswCheckNegate(QVExecuteContext* context, IL1Atom* node);

// Whether a cast from the source code to the target type is allowed.
bool qviswCastAllowed(int source, const IL2Atom* sourceType, const IL2Atom* targetType);
// The operator for exchanged operands.
int qviswSwappedComparison(int op);
// The common type of two result types (CASE, COALESCE, UNION, VALUES,
// joins): integer types take the wider; NUMERIC or DECIMAL with an exact
// type, in either order, the larger scale and the larger integer part
// (integers count 3, 5, 10, 19 digits; at most 38), DECIMAL when either is;
// the longer character type; a time or timestamp of the same code with the
// finer fraction; else a.
IL2Atom* qviswCommonType(QVExecuteContext* context, IL2Atom* a, IL2Atom* b);
