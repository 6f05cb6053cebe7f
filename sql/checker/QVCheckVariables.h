// Checks of DECLARE VARIABLES, SET of a variable and EXECUTE IMMEDIATE, and
// the lookup of a variable named in an expression (":name").
//
// A declared variable is an entry of the declaring context's
// declaredVariables (an array that frees its entries): the name in
// QVVariableNameSize bytes, NUL-terminated, then its value record. The
// check makes the entry, so the variable exists from the moment its
// declaration is checked; the executor gives it its value. A name that
// does not fit the field is refused (exception 123) and nothing is copied.
//
// Lookup order: the parameters of the routine whose body is checked, then
// the declared variables of this context and of each enclosing one, the
// innermost first.
//
// An OUT or INOUT argument of EXECUTE IMMEDIATE ... USING must be a
// variable (else 432); an OUT one is looked up for writing, so an OUT
// parameter may stand there.
//
// Reports go to the session's lists; one context, one thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;

enum : int32_t {
  QVERR_TEXT_NOT_CHARACTER = 207,  // semantic: EXECUTE IMMEDIATE text is not one character value
  QVERR_INTO_NEEDS_ONE_QUERY = 292,  // semantic: EXECUTE IMMEDIATE ... INTO of no single query
  QVERR_OUT_PARAMETER_READ = 431,  // semantic, the name
  QVERR_DECLARE_IN_LIST = 436,     // semantic
};

// EXECUTE IMMEDIATE's node keeps the INTO names as parsed in this slot
// after its three: the text's query is checked with them when it runs.
constexpr int QVExecuteImmediateSlotIntoNames = 4;

IL2Atom* qviswCheckDeclareVariables(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckSetVariable(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckExecuteImmediate(QVExecuteContext* context, IL1Atom* statement, int compiledKind);

// The data-type node a value record's type words describe; null when the
// record is untyped.
struct QVExpr;
IL2Atom* qviswRecordType(QVExecuteContext* context, const QVExpr* record);

// The routine parameter, else a declared variable of this context or an
// enclosing one (a new IL2SessionVariable); null when none.
IL2Atom* qviswFindVariable(QVExecuteContext* context, IL1Atom* name);
// A variable named in an expression: 430 when unknown, 431 when an OUT
// parameter is read (writing 0).
IL2Atom* qviswVariableReference(QVExecuteContext* context, IL1Atom* name, int writing);
