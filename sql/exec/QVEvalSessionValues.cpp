// Literals kept in the compiled tree, values of the session and of the
// database, values of the current query row, and copies of values that
// already exist (QVEvalFunctions.h has the contract).
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "IL1Atom.h"
#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "KSUniqueId.h"
#include "QVArray.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVDataTypes.h"
#include "QVEvalFunctions.h"
#include "QVEvalSupport.h"
#include "QVTableInterface.h"
#include "QVExecContext.h"
#include "QVExecuteContext.h"
#include "QVParseExpressions.h"
#include "QVParseTableDefinitions.h"
#include "QVSessionErrors.h"
#include "QVTDatabaseFiles.h"
#include "QVTRow.h"
#include "QVTTableHandle.h"

// Evaluates expression nodes whose value comes from the execution context: the session, system
// tables read through the transaction, the interface of the current row, the clock, or a value
// already held. The evaluators fill the caller's QVExpr, and a missing source usually gives NULL
// or an empty text instead of an error. Session and row calls go through the table that
// qvevalServices returns, and an entry is tested for null before it is called. Column texts are
// copied before their row is released, while session names are only pointed at. The date, time and
// NEW_UID evaluators also turn their parse node into a literal, so the log repeats the value
// drawn.
const QVEvalServices* qvevalServices();

namespace {

// Smallest byte count NEW_UID accepts; the upper bound comes from the node's type instead.
constexpr int kMinimumUidBytes = 12;
// Columns of the database's information table (table id 0).
constexpr uint32_t kInfoServerColumn = 0;
constexpr uint32_t kInfoPasswordColumn = 4;
// Names the running server in the server name text, beside the creator text read from the
// information table.
constexpr const char* kServerIdentity = "Quernvale Server - 4.1.15";
// SELECT, UPDATE and DELETE bits of one privilege class, as text.
constexpr const char* kPrivilegeTexts[8] = {"",       "SELECT",        "UPDATE",        "SELECT+UPDATE",
                                            "DELETE", "SELECT+DELETE", "UPDATE+DELETE", "SELECT+UPDATE+DELETE"};

// A text value typed from slot 1 whose type node carries its length.
void setSessionText(IL2Atom* node, QVExpr* result, const char* text, uint32_t length) {
  // The length goes into the shared type node before qvexecSetType reads that node, so the
  // result's type carries the length of this text and not of an earlier one.
  IL2Atom* type = il2Slot(node, IL2SlotType);
  if (type) il2SetSlot(type, IL2TypeSlotPrecision, static_cast<int32_t>(length));
  qvexecSetType(result, type);
  result->chars = text ? text : "";
  // The text is not copied, so the caller's bytes must outlive the result. A null text becomes the
  // empty string, for which callers pass length 0.
  result->stored = result->chars;
  result->length = length;
}

// A copy of column bytes (cut at a NUL) in the statement's zone.
void setCopiedText(QVExecuteContext* context, IL2Atom* node, QVExpr* result, const uint8_t* bytes, uint32_t n) {
  const char* text = reinterpret_cast<const char*>(bytes);
  // Padding after a NUL does not count: five bytes holding "abc" and two NULs give length 3. Null
  // bytes give an empty text, not NULL.
  const auto length = static_cast<uint32_t>(bytes ? strnlen(text, n) : 0);
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  qvevalSetText(context, result, bytes ? text : "", length);
  // The length is known only now, so the type node is updated and the result's type is set a
  // second time to pick it up.
  if (IL2Atom* type = il2Slot(node, IL2SlotType)) il2SetSlot(type, IL2TypeSlotPrecision, static_cast<int32_t>(length));
  qvexecSetType(result, il2Slot(node, IL2SlotType));
}

// Column of the first row of the information table: 1 with it copied into
// result, 0 when the table or the row is missing.
int informationColumn(QVExecuteContext* context, IL2Atom* node, uint32_t column, QVExpr* result) {
  // Without a transaction no table is opened and the function returns 0. The result is left
  // untouched then, so each caller chooses its own fallback.
  QVTTableHandle* table = context->transaction ? qvtOpenTable(context->transaction, 0, 0) : nullptr;
  QVTScan scan{};
  QVTRow* row = table ? qvtFirstRow(&scan, table) : nullptr;
  if (!row) return 0;
  uint32_t n = 0;
  const uint8_t* bytes = qvtGetColumnValue(row, column, &n);
  setCopiedText(context, node, result, bytes, n);
  // The column bytes were obtained from this row, so the release has to follow the copy.
  qvtReleaseRow(row);
  return 1;
}

// Column 1 (the name) of the row with that key.
void nameOfRow(QVExecuteContext* context, IL2Atom* node, QVExpr* result, int32_t tableSlot, int32_t key,
               uint32_t column) {
  // The caller passes the column because the tables differ: catalogs, users and groups are read at
  // column 1, schemata at column 3. No transaction or no row with the key gives a typed NULL.
  QVTRow* row = context->transaction ? qvcatRowByKey(context, qvcatTableId(context, tableSlot), key) : nullptr;
  if (!row) {
    qvexecSetType(result, il2Slot(node, IL2SlotType));
    result->isNull = 1;
    return;
  }
  uint32_t n = 0;
  const uint8_t* bytes = qvtGetColumnValue(row, column, &n);
  setCopiedText(context, node, result, bytes, n);
  qvtReleaseRow(row);
}

// The row-privilege word of the interface under evaluation; false for none.
bool privilegeWord(QVExecuteContext* context, uint32_t* word) {
  const QVEvalServices* services = qvevalServices();
  // The word is written only by the service call, so callers may read it only after a true return.
  return context->whereTableInterface && services->qvtinfCurrentRowPrivilegeWord &&
         services->qvtinfCurrentRowPrivilegeWord(context->whereTableInterface, word);
}

// -1 no member (535 added), 0 no current row, 1 with the row index.
int memberRow(QVExecuteContext* context, int32_t member, int32_t* rowIndex) {
  const QVEvalServices* services = qvevalServices();
  // Starting at -1 makes a missing interface or a missing service count as "no member", with the
  // same error as an unknown member.
  int found = -1;
  if (context->currentTableInterface && services->qvtinfMemberRowIndex)
    found = services->qvtinfMemberRowIndex(context->currentTableInterface, member, rowIndex);
  if (found < 0) qvsesExceptionCondition(context, QVERR_NO_ROW_MEMBER);
  return found;
}

// Rewrites the function's parse node into the literal text for the logs.
void logAsText(QVExecuteContext* context, IL1Atom* parseNode, const char* text) {
  // A node of fewer than three words is left as it is, and so is the whole parse tree in prepare
  // mode 1.
  if (!parseNode || context->prepareMode == 1 || il1WordCount(parseNode) < 3) return;
  const size_t n = strlen(text) + 1;
  // The division rounds down and the added word makes up for it: a text of 10 characters has n =
  // 11 and takes two words of eight bytes.
  char* copy = static_cast<char*>(il1AllocWords(context, static_cast<uint32_t>(n / 8 + 1)));
  memcpy(copy, text, n);
  il1SetKind(parseNode, IL1KindReadyText);
  il1SetChild(parseNode, 1, QVNodeValue(static_cast<const void*>(copy)));
}

void copyInto(QVExpr* result, const QVExpr* source) {
  if (source)
    qvexecCopyValue(result, source);
  else
    result->isNull = 1;
}

}  // namespace

// The literal holds its handle as text of exactly 24 characters. Any other length, or text that
// ksUniqueIdFromString rejects, gives a typed NULL without adding an error here.
void qvexecEvalLargeObjectLiteral(QVExecuteContext*, IL2Atom* node, QVExpr* result) {
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  const char* text = il2SlotStringText(node, IL2LiteralSlotValue);
  KSUniqueId handle{};
  if (!text || strlen(text) != 24 || !ksUniqueIdFromString(text, &handle)) {
    result->isNull = 1;
    return;
  }
  memcpy(result->inlineHandle, handle.bytes, QVBlobRefSize);
  // The value points into its own record, so it needs no zone memory, but a plain byte copy of the
  // QVExpr would still point at the old record. Copies have to go through qvexecCopyValue.
  result->stored = result->inlineHandle;
  result->length = QVBlobRefSize;
}

void qvexecEvalCurrentDateTime(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  const int kind = il2Kind(node);
  const int32_t code = qvexecTypeCode(result);
  // A date has no fractional digits, so its type parameter is not consulted.
  const int digits = kind == IL2KindCurrentDate ? 0 : qvexecTypeParam(result, 1);
  QVDecimal now{};
  // The clock is asked for either 6 digits or none. A type with 3 digits therefore gets 6 here and
  // is cut to 3 below, while 0 and 6 need no further cut.
  qvecCurrentTimestamp(context, &now, digits > 0 ? 6 : 0);
  // Cut to the type's digits, as the logged literal is.
  if (digits > 0 && digits < 6) {
    // The zone bits are saved and put back around the rounding, because the day and time-of-day
    // steps below still depend on them.
    const uint32_t zone = now.flags & QVDecZoneBits;
    qvdecRoundToScale(&now, -digits, 0);
    now.flags = (now.flags & ~QVDecZoneBits) | zone;
  }
  QVDecimal value{};
  if (kind == IL2KindCurrentDate) {
    // The day is found in the timestamp's zone first and the zone bits are cleared afterwards. In
    // the other order the day could be the wrong one near midnight.
    qvdecTruncateToDayInZone(&now, &value);
    value.flags &= ~QVDecZoneBits;
  } else if (kind == IL2KindCurrentTime) {
    qvdecTimeOfDayInZone(&now, &value);
  } else {
    value = now;
  }
  qvevalSetDecimal(result, value);
  result->length = QVShortDecimalSize;
  auto* parseNode = static_cast<IL1Atom*>(il2SlotPtr(node, IL2CurrentDateTimeSlotParseNode));
  const int parseKind = il1Kind(parseNode);
  // Once logAsText has changed the node's kind this test fails, so a later evaluation of the same
  // node leaves the logged literal alone.
  if (parseKind == QVNODE_CURRENT_DATE || parseKind == QVNODE_CURRENT_TIME || parseKind == QVNODE_CURRENT_TIMESTAMP) {
    char text[80];
    qvexecDateTimeLiteralText(&value, kind == IL2KindCurrentDate ? QVTypeDate : code, digits, text, sizeof text);
    logAsText(context, parseNode, text);
  }
}

void qvexecEvalSessionName(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  const QVEvalServices* services = qvevalServices();
  // Any kind other than current user and session user takes the operating system user name.
  const char* (*name)(void*) = il2Kind(node) == IL2KindCurrentUser   ? services->qvsesUserName
                               : il2Kind(node) == IL2KindSessionUser ? services->qvsesName
                                                                     : services->qvsesOSUserName;
  // Without a session or a service entry the result is an empty text, not NULL.
  const char* text = context->session && name ? name(context->session) : nullptr;
  setSessionText(node, result, text, text ? static_cast<uint32_t>(strlen(text)) : 0);
}

// The keys come from the context, so the name follows whatever catalog or schema is current when
// the node is evaluated.
void qvexecEvalCurrentCatalog(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  if (il2Kind(node) == IL2KindCurrentCatalog)
    nameOfRow(context, node, result, QVBT_CATALOGS, context->catalogKey, 1);
  else
    nameOfRow(context, node, result, QVBT_SCHEMATA, context->schemaKey, 3);
}

// Falls back to an empty text when the information row cannot be read, where qvexecEvalServerName
// gives NULL.
void qvexecEvalPasswd(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  if (!informationColumn(context, node, kInfoPasswordColumn, result)) setSessionText(node, result, "", 0);
}

void qvexecEvalServerName(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  // A scratch value: informationColumn sets its type from the same node, and the final text
  // replaces its length in the type below.
  QVExpr creator;
  if (!informationColumn(context, node, kInfoServerColumn, &creator)) {
    qvexecSetType(result, il2Slot(node, IL2SlotType));
    result->isNull = 1;
    return;
  }
  char text[512];
  const int n = snprintf(text, sizeof text, "Server is \"%s\" -- Database created with \"%.*s\"", kServerIdentity,
                         static_cast<int>(creator.length), creator.chars);
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  // snprintf returns the length the full text would have had. If that is 600, only 511 bytes and
  // the NUL are in the buffer, so 511 is passed on.
  qvevalSetText(context, result, text, static_cast<uint32_t>(n < static_cast<int>(sizeof text) ? n : sizeof text - 1));
}

void qvexecEvalIdentity(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  const QVEvalServices* services = qvevalServices();
  // The value -1 stands for "no row yet" and also for a missing session or service; all of them
  // give NULL.
  const int32_t last = context->session && services->qvsesLastRowIndex ? services->qvsesLastRowIndex(context->session)
                                                                       : -1;
  if (last == -1) {
    result->isNull = 1;
    return;
  }
  qvevalSetInteger(result, last);
}

void qvexecEvalNewUid(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVExpr count;
  qvevalOperand(context, il2Slot(node, IL2UnarySlotOperand), &count);
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  int64_t n = 0;
  // At most what the BIT VARYING type holds (131072 bytes): a larger count
  // would only allocate (twice over, with its logged text) what no column
  // of the type can take.
  const int64_t most = qvexecTypeParam(result, 1) / 8;
  // qvevalIntegerOf returns nonzero when it has no integer to give. A NULL count is handled like
  // one out of range: the result is NULL and the error is added.
  if (count.isNull || qvevalIntegerOf(&count, &n) || n < kMinimumUidBytes || n > most) {
    result->isNull = 1;
    qvsesExceptionCondition2(context, QVERR_NEW_UID_WIDTH, "NEW_UID");
    return;
  }
  auto* bytes = static_cast<uint8_t*>(il2AllocWords(context, static_cast<uint32_t>(n / 8 + 1)));
  KSUniqueId id;
  ksMakeUniqueId(&id);
  memcpy(bytes, id.bytes, sizeof id.bytes);
  // The identifier comes first and the bytes beyond it are zero, so a larger count widens the
  // value without adding to its uniqueness.
  memset(bytes + sizeof id.bytes, 0, static_cast<size_t>(n) - sizeof id.bytes);
  result->bits = bytes;
  result->stored = bytes;
  result->length = static_cast<uint32_t>(n);
  // The type's length is kept in bits: 16 bytes record 128.
  result->typeWords[3] = static_cast<uint64_t>(n) * 8;
  // The log replays the identifier drawn here, as a hexadecimal literal.
  auto* parseNode = static_cast<IL1Atom*>(il2SlotPtr(node, 3));
  if (il1Kind(parseNode) == QVNODE_NEW_UID && context->prepareMode != 1) {
    // Two digits for each byte, plus X, two quotes and the NUL: 16 bytes need 36 characters.
    const auto size = static_cast<size_t>(n) * 2 + 4;
    char* text = static_cast<char*>(il1AllocWords(context, static_cast<uint32_t>(size / 8 + 1)));
    char* at = text;
    *at++ = 'X';
    *at++ = '\'';
    // Each snprintf writes two digits and a NUL. The next pair overwrites that NUL, and the
    // closing quote overwrites the last one.
    for (int64_t i = 0; i < n; i++, at += 2) snprintf(at, 3, "%02x", bytes[i]);
    *at++ = '\'';
    *at = 0;
    il1SetKind(parseNode, IL1KindReadyText);
    il1SetChild(parseNode, 1, QVNodeValue(static_cast<const void*>(text)));
  }
}

void qvexecEvalBackupSize(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  if (!context->database) {
    result->isNull = 1;
    return;
  }
  const uint64_t size = qvtBackupSizeEstimate(context->database, il2SlotInt(node, IL2BackupSizeSlotCompressed));
  // The estimate is unsigned, so it is capped at the largest signed value; otherwise a huge one
  // would turn negative.
  qvevalSetInteger(result, static_cast<int64_t>(size > INT64_MAX ? INT64_MAX : size));
}

void qvexecEvalRowOwner(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  uint32_t word;
  if (!privilegeWord(context, &word)) {
    qvexecSetType(result, il2Slot(node, IL2SlotType));
    result->isNull = 1;
    return;
  }
  // The owner key is everything above its shift, while the group key is masked to 7 bits and so
  // lies between 0 and 127. Both are then looked up by key, and an unknown key gives NULL.
  if (il2Kind(node) == IL2KindRowUser)
    nameOfRow(context, node, result, QVBT_USERS, static_cast<int32_t>(word >> QVRowPrivilegeOwnerShift), 1);
  else
    nameOfRow(context, node, result, QVBT_GROUPS, static_cast<int32_t>((word >> QVRowPrivilegeGroupShift) & 0x7F), 1);
}

void qvexecEvalRowPrivileges(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  uint32_t word;
  if (!privilegeWord(context, &word)) {
    qvexecSetType(result, il2Slot(node, IL2SlotType));
    result->isNull = 1;
    return;
  }
  const int32_t which = il2SlotInt(node, IL2RowPrivilegesSlotClass);
  // Each class takes three bits of the word, and any class other than 1 and 2 reads the third
  // group. With the word 0x0B, class 1 sees 3, "SELECT+UPDATE", and class 2 sees 1, "SELECT".
  const uint32_t shift = which == 1 ? 0 : which == 2 ? 3 : 6;
  const char* text = kPrivilegeTexts[(word >> shift) & 7];
  setSessionText(node, result, text, static_cast<uint32_t>(strlen(text)));
}

void qvexecEvalRowIndex(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  int32_t rowIndex = 0;
  // No member and no current row both give NULL here, but only the missing member has added an
  // error.
  if (memberRow(context, il2SlotInt(node, IL2RowIndexSlotReference), &rowIndex) <= 0) {
    result->isNull = 1;
    return;
  }
  qvevalSetInteger(result, rowIndex);
}

namespace {

// The row index of the member a row-index predicate names, as memberRow
// gives it; without such a member the result is a NULL BOOLEAN.
int predicateMemberRow(QVExecuteContext* context, int32_t member, int32_t* rowIndex, QVExpr* result) {
  const int found = memberRow(context, member, rowIndex);
  if (found < 0) {
    qvevalSetTruth(context, result, QVTruthUnknown);
    result->isNull = 1;
  }
  return found;
}

}  // namespace

void qvexecEvalRowIndexEquals(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  int32_t rowIndex = 0;
  const int found = predicateMemberRow(context, il2SlotInt(node, IL2RowIndexEqualsSlotMember), &rowIndex, result);
  if (found < 0) return;
  // A member without a current row equals no index, so the answer is FALSE and the operand is not
  // evaluated.
  if (found == 0) {
    qvevalSetTruth(context, result, QVTruthFalse);
    return;
  }
  QVExpr value;
  qvevalOperand(context, il2Slot(node, IL2RowIndexEqualsSlotValue), &value);
  // A NULL operand compares as FALSE here, not as UNKNOWN.
  qvevalSetTruth(context, result, !value.isNull && value.ival == rowIndex ? QVTruthTrue : QVTruthFalse);
}

void qvexecEvalRowIndexIn(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  int32_t rowIndex = 0;
  const int found = predicateMemberRow(context, il2SlotInt(node, IL2RowIndexInSlotReference), &rowIndex, result);
  if (found < 0) return;
  bool in = false;
  if (found > 0) {
    // The query's interface takes the context's current one while it is
    // made: the member's row stays the one asked about.
    void* const current = context->currentTableInterface;
    QVTableInterface* query = qvtinfAllocTableInterface(context, il2Slot(node, IL2RowIndexInSlotQuery), 1, 0, 0);
    IL2Atom* type = il2Slot(node, IL2RowIndexInSlotIntType);
    // If the query cannot be made or prepared, no row is read and the predicate ends as FALSE.
    if (query && qvtinfPrepareTableForFetch(query)) {
      for (int more = qvtinfPrepareFirstRow(query); more && !in; more = qvtinfPrepareNextRow(query)) {
        QVExpr value, converted;
        qvtinfGetValueAtIndex(query, 0, &value);
        qvexecLoadValue(&value);
        // Rows that are NULL or do not convert to the integer type are skipped. They do not make
        // the result UNKNOWN, unlike the Kleene rule for IN.
        if (value.isNull || qvexecConvertValue(context, &value, type, &converted, 1) != 0 || converted.isNull) continue;
        qvexecLoadValue(&converted);
        in = converted.ival == rowIndex;
      }
    }
    qvtinfRelease(query, 1);
    // Restored after the release, so later expressions again see the interface that was current
    // before this query.
    context->currentTableInterface = current;
  }
  qvevalSetTruth(context, result, in ? QVTruthTrue : QVTruthFalse);
}

void qvexecEvalDefault(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  // Slot 2 holds the column's default expression, which sets type and value itself. Without one
  // the default is a NULL of the node's type.
  if (IL2Atom* expression = il2Slot(node, 2)) {
    qvexecEvaluateExpression(context, expression, result);
    return;
  }
  qvexecSetType(result, il2Slot(node, IL2SlotType));
  result->isNull = 1;
}

void qvexecEvalDomainValue(QVExecuteContext* context, IL2Atom*, QVExpr* result) {
  // The context holds the value being checked only by pointer; when none is set, the result reads
  // as NULL.
  copyInto(result, context->domainValue);
}

void qvexecEvalSessionVariable(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  QVArray* variables = context->declaredVariables;
  const int32_t index = il2SlotInt(node, 3);
  // An index the checker did not make reads as NULL.
  if (!variables || index < 0 || index >= qvaCount(variables)) {
    result->isNull = 1;
    return;
  }
  const auto* entry = static_cast<const uint8_t*>(qvaObjectAtIndex(variables, index));
  // An entry is a name field of QVVariableNameSize bytes followed directly by its QVExpr, so the
  // value is found by skipping the name. Code that fills this array must keep that layout.
  copyInto(result, entry ? reinterpret_cast<const QVExpr*>(entry + QVVariableNameSize) : nullptr);
}
