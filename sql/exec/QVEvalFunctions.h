// Built-in functions in evaluation: lengths, translations, COLLATE, SIGN,
// set-function values and AVG (QVEvalFunctions.cpp); literals kept in the
// compiled tree, values of the session and the database, values of the
// current query row, and the copies DEFAULT, VALUE and variables make
// (QVEvalSessionValues.cpp).
//
// The current date and time are the statement's one instant
// (qvecCurrentTimestamp). Evaluating them rewrites their parse node into a
// literal of the value, so the statement text written to the SQL log and
// the transaction log replays the same value; NEW_UID is logged as the bit
// literal it drew. Time literals are logged with the fraction the value's
// precision keeps, cut (not rounded), and the value is cut alike, so the
// log and the row agree. A statement being prepared keeps its functions.
//
// Neighbours not built yet are reached through QVEvalServices: the session
// (its user, session and system-user names, its last unique number) and the
// table interfaces of the running query (the current row's row-privilege
// word and row index, set-function values). The program sets the record at
// start-up; tests set fakes. The record is copied. A missing session
// function reads as no session value (an empty name, no unique number), a
// missing row-privilege word as no current row (NULL); the row index and
// set-function values come from the table interfaces unless the record
// names its own. A set function without its interface is NULL.
//
// Handlers follow QVEvalSupport.h's calling convention. One context, one
// thread; the services record is set before sessions run and only read.
#pragma once

#include <cstdint>

#include "QVEvaluate.h"

struct IL2Atom;
struct QVExecuteContext;

enum : int32_t {
  QVERR_SET_FUNCTION_COLUMN = 372,  // exception
  QVERR_NEW_UID_WIDTH = 475,        // exception, "NEW_UID"
  QVERR_NO_ROW_MEMBER = 535,        // exception: INDEX names a reference without a member
};

struct QVEvalServices {
  const char* (*qvsesUserName)(void* session);
  const char* (*qvsesName)(void* session);
  const char* (*qvsesOSUserName)(void* session);
  // The last unique number drawn for the session, -1 for none.
  int32_t (*qvsesLastRowIndex)(void* session);
  // The row-privilege word of the interface's current row: 1, or 0 when
  // it has no current row.
  int (*qvtinfCurrentRowPrivilegeWord)(void* tableInterface, uint32_t* word);
  // The member numbered member of the interface: -1 when there is none, 0
  // when it has no current row, 1 with the row's index.
  int (*qvtinfMemberRowIndex)(void* tableInterface, int32_t member, int32_t* rowIndex);
  // The value of a set function in the grouping interface: 0, or 372 when
  // the interface has no column for it.
  int (*qvtinfSetFunctionValue)(QVExecuteContext* context, void* tableInterface, IL2Atom* node, QVExpr* result);
};
void qvexecSetEvalServices(const QVEvalServices* services);  // NULL: none

// Row privileges: owner in bits 16-31, group in 9-15, the owner's, the
// group's and everybody's SELECT/UPDATE/DELETE bits in 0-2, 3-5, 6-8.
constexpr uint32_t QVRowPrivilegeGroupShift = 9;
constexpr uint32_t QVRowPrivilegeOwnerShift = 16;

// Drops the trailing characters of value->chars[0, end) equal to *trim (a
// 16-bit character) under the collation (-1: byte equality), scanning from
// the end; value->length becomes the bytes kept. *trim becomes 0xFFFF when
// a character that differs stopped the scan (and on entry stops it).
void qvexecTrimTrailingCharacters(int32_t collationId, uint16_t* trim, QVExpr* value, uint32_t end);

// QVEvalFunctions.cpp
void qvexecEvalBitLength(QVExecuteContext*, IL2Atom*, QVExpr*);     // 192
void qvexecEvalTranslate(QVExecuteContext*, IL2Atom*, QVExpr*);     // 196
void qvexecEvalCollate(QVExecuteContext*, IL2Atom*, QVExpr*);       // 94
void qvexecEvalSign(QVExecuteContext*, IL2Atom*, QVExpr*);          // 144
void qvexecEvalSetFunction(QVExecuteContext*, IL2Atom*, QVExpr*);   // 117
void qvexecEvalAverage(QVExecuteContext*, IL2Atom*, QVExpr*);       // 118
// QVEvalSessionValues.cpp
void qvexecEvalLargeObjectLiteral(QVExecuteContext*, IL2Atom*, QVExpr*);  // 58
void qvexecEvalCurrentDateTime(QVExecuteContext*, IL2Atom*, QVExpr*);     // 228-230
void qvexecEvalSessionName(QVExecuteContext*, IL2Atom*, QVExpr*);         // 149-151
void qvexecEvalCurrentCatalog(QVExecuteContext*, IL2Atom*, QVExpr*);      // 147, 148
void qvexecEvalPasswd(QVExecuteContext*, IL2Atom*, QVExpr*);              // 146
void qvexecEvalServerName(QVExecuteContext*, IL2Atom*, QVExpr*);          // 247
void qvexecEvalIdentity(QVExecuteContext*, IL2Atom*, QVExpr*);            // 365
void qvexecEvalNewUid(QVExecuteContext*, IL2Atom*, QVExpr*);              // 338
void qvexecEvalBackupSize(QVExecuteContext*, IL2Atom*, QVExpr*);          // 362
void qvexecEvalRowOwner(QVExecuteContext*, IL2Atom*, QVExpr*);            // 258, 259
void qvexecEvalRowPrivileges(QVExecuteContext*, IL2Atom*, QVExpr*);       // 260
void qvexecEvalRowIndex(QVExecuteContext*, IL2Atom*, QVExpr*);            // 313
void qvexecEvalRowIndexEquals(QVExecuteContext*, IL2Atom*, QVExpr*);      // 314
// INDEX IN: whether the current row of the member named is among the
// query's values (taken as INT); no such member is 535 and NULL, no
// current row FALSE.
void qvexecEvalRowIndexIn(QVExecuteContext*, IL2Atom*, QVExpr*);          // 315
void qvexecEvalDefault(QVExecuteContext*, IL2Atom*, QVExpr*);             // 89
void qvexecEvalDomainValue(QVExecuteContext*, IL2Atom*, QVExpr*);         // 110
void qvexecEvalSessionVariable(QVExecuteContext*, IL2Atom*, QVExpr*);     // 301
// The literal text ("DATE '…'", "TIME '…'", "TIMESTAMP '…'") of a date-time
// value of that type code, with fractionDigits digits of its fraction.
void qvexecDateTimeLiteralText(const QVDecimal* value, int32_t code, int fractionDigits, char* text, size_t size);
// A date-time value's seconds rounded down; false for a value beyond 64
// bits or invalid.
bool qvexecWholeSeconds(const QVDecimal* value, int64_t* whole);
