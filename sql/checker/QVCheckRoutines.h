// Checks of stored routines: CREATE FUNCTION and CREATE PROCEDURE (the
// header and the body, called by their executor), CALL and function calls
// with overload resolution and the EXECUTE privilege, RETURN, and DROP
// FUNCTION and DROP PROCEDURE.
//
// A routine is a row of the routines table (kind word "FUNCTION" or
// "PROCEDURE" in column 8) with its parameters in the parameters table, each
// typed by a data-type descriptor. Calls choose among the routines of the
// name and kind whose parameters fit the arguments; the one chosen must
// itself carry EXECUTE for the session user or PUBLIC (427). DROP with a
// parameter list finds only a routine of exactly those types; without one,
// the only routine of the name. A specific name (CALL SPECIFIC, a SPECIFIC
// function call, DROP SPECIFIC) names one routine, which must be of the
// kind and, for a call, fit the arguments (else 426); CREATE refuses a
// specific name that exists (422) or is not in the routine's schema (425).
//
// A body is checked once at definition time, in a pushed context whose
// routine variables are the parameters, unless it holds schema or
// transaction statements (QVCheckCompound.h); only its packed parse tree is
// kept. Reports go to the session's lists. A call's candidates come from
// the routine cache (QVRoutineCache.h) while the catalogue is unchanged.
// One context, one thread.
//
// Routine uses: a routine whose body calls another, and a check
// constraint whose condition does, has a row (its key, "ROUTINE", the key
// of the routine called, its own kind word) in the table of routine uses
// (QVBT_TRIGGER_OBJECT_USAGE); DROP ... RESTRICT of a routine named there
// in column 3 is semantic error 275. The calls are noted while the body or
// condition is checked, by a QVRoutineUses alive on the thread.
#pragma once

#include <cstdint>
#include <vector>

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;
struct QVTRow;

enum : int32_t {
  QVERR_ROUTINE_IS_USED = 275,       // semantic, the routine's name (DROP ... RESTRICT)
  QVERR_SPECIFIC_NAME_EXISTS = 422,  // semantic, the specific name
  QVERR_ROUTINE_EXISTS = 424,        // semantic, the routine's name
  QVERR_SPECIFIC_NAME_ELSEWHERE = 425,  // semantic, the specific name: not in the routine's schema
  QVERR_NO_SUCH_ROUTINE = 426,       // semantic, the name
  QVERR_NO_EXECUTE_PRIVILEGE = 427,  // semantic, the name
  QVERR_ARGUMENT_NOT_VARIABLE = 432, // semantic, the parameter's name
  QVERR_NO_ROUTINES_TABLE = 440,     // exception
};

// The table of routine uses: user key, kind word of the object used, its
// key, the user's kind word.
enum : uint32_t { QVRoutineUseUser = 1, QVRoutineUseKind = 2, QVRoutineUseObject = 3, QVRoutineUseUserKind = 4 };
extern const char QVRoutineUseWord[];         // "ROUTINE": a routine, used or using
extern const char QVRoutineUserConstraint[];  // "CONSTRAINT": a check constraint using one

// While one is alive (on this thread, innermost first), every routine a
// call's check chooses is noted in it once.
class QVRoutineUses {
 public:
  QVRoutineUses();
  ~QVRoutineUses();
  QVRoutineUses(const QVRoutineUses&) = delete;
  QVRoutineUses& operator=(const QVRoutineUses&) = delete;
  const std::vector<int32_t>& keys() const { return keys_; }
  static void note(int32_t routineKey);

 private:
  QVRoutineUses* outer_;
  std::vector<int32_t> keys_;
};

extern const char QVRoutineFunction[];   // "FUNCTION"
extern const char QVRoutineProcedure[];  // "PROCEDURE"

// The statement checks of the dispatch table.
IL2Atom* qviswCheckCreateRoutine(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckCallProcedure(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckReturn(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
IL2Atom* qviswCheckDropRoutine(QVExecuteContext* context, IL1Atom* statement, int compiledKind);
// The routine a designator names (slot 1 its name, slot 2 its parameter
// types or null), of the kind word's kind: without a type list the only
// routine of the name, with one only a routine of exactly those types;
// else 426 and null. Entered in the statement's referenced objects.
IL2Atom* qviswFindRoutine(QVExecuteContext* context, IL1Atom* designator, const char* kindWord);

// The header (IL2RoutineHeader) of a CREATE FUNCTION or PROCEDURE node.
IL2Atom* qviswCheckRoutineHeader(QVExecuteContext* context, IL1Atom* definition, const char* kindWord);
// The body checked (unless it defines objects) and packed: the packed tree
// of the body list, whose size il1PackedSize gives; null after errors.
const uint8_t* qviswCheckRoutineBody(QVExecuteContext* context, IL1Atom* definition, IL2Atom* header);
// A call of a routine of the kind (IL2CallFunction or IL2CallProcedure).
IL2Atom* qviswCheckRoutineCall(QVExecuteContext* context, IL1Atom* call, const char* kindWord);
// IL2Function or IL2Procedure of a routines row, with its parameters.
IL2Atom* qviswRoutineFromRow(QVExecuteContext* context, QVTRow* row, const char* kindWord);
// Whether an IN argument of type a may be passed to a parameter of type p.
bool qviswArgumentTypeFits(const IL2Atom* a, const IL2Atom* p);
// Same code, and for intervals the same fields.
bool qviswSameParameterType(const IL2Atom* a, const IL2Atom* b);
