/*
 * Writes the plan of one query as a single growing text in the context's sqlText: index entries
 * first, then the row groups, then the join indexes. qvtinfPlanBegin resets that text and opens
 * the literal list. Around an index walk the selection code calls qvtinfPlanEntryStart and then
 * qvtinfPlanIndexEntry, which adds the timed entry. qvtinfPlanGroupsAndJoins closes the literal
 * list and writes the remaining two, after which the plan takes no more entries. qvtinfPlanFinish
 * completes a plan still open and deletes it, while the text stays with the context.
 */
#include "QVPlanText.h"

#include <sys/time.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVCommonAlloc.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVDataTypes.h"
#include "QVDateSupport.h"
#include "QVDecimal.h"
#include "QVExecValues.h"
#include "QVExecuteContext.h"
#include "QVExtractWriters.h"
#include "QVGenerateSQL.h"
#include "QVIndexLists.h"
#include "QVTRow.h"
#include "QVTableInterface.h"

struct QVPlanText {
  // Borrowed: the plan's text lives in this context's sqlText, so anything else that appends there
  // or resets it changes the plan.
  QVExecuteContext* context;
  double entryStart;  // seconds of the system clock when the current entry opened
  // Set once the closing brace is written; a later index entry would land behind it and is
  // therefore dropped.
  bool ended;
};

using namespace qvqopt;

namespace {

// The same column number holds the name in the rows of QVBT_TABLES and of QVBT_COLUMNS.
constexpr uint32_t kName = 3;
constexpr uint32_t kTableSchema = 2;
constexpr uint32_t kColumnKeySlot = 2;  // of a column descriptor

// Wall-clock seconds with the microseconds as fraction: 12 s and 500000 us give 12.5.
double now() {
  timeval t{};
  gettimeofday(&t, nullptr);
  return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

// The quoted name of a catalogue row, "_NA" without one.
void quotedName(QVExecuteContext* context, int32_t slot, int32_t key) {
  qvexecAppendQuotedName(context, slot, key);
}

// SCHEMA_NAME = "s"; TABLE_NAME = "t" of an interface's table.
void tableNames(QVExecuteContext* context, QVTableInterface* tableInterface) {
  const int32_t tableKey = tableInterface ? qvtinfTableId(tableInterface) : QVCAT_NONE;
  // Without an interface or a table key no lookup is made and the writers below get no row; the
  // entry still keeps both of its fields.
  QVTRow* table =
      tableKey == QVCAT_NONE ? nullptr : qvcatRowByKey(context, qvcatTableId(context, QVBT_TABLES), tableKey);
  qvgsqlAppendString(context, "SCHEMA_NAME = ");
  quotedName(context, QVBT_SCHEMATA, table ? qvcatIntColumn(table, kTableSchema) : QVCAT_NONE);
  qvgsqlAppendString(context, "; TABLE_NAME = ");
  qvexecAppendQuotedColumn(context, table, kName);
  qvgsqlAppendString(context, "; ");
  // The row is given back only after its schema key and name have been read from it.
  if (table) qvtReleaseRow(table);
}

// The plain name of the column a descriptor stands for.
std::string columnName(QVExecuteContext* context, const IL2Atom* descriptor) {
  const int32_t key = descriptor ? il2SlotInt(descriptor, kColumnKeySlot) : QVCAT_NONE;
  QVTRow* row = key == QVCAT_NONE ? nullptr : qvcatRowByKey(context, qvcatTableId(context, QVBT_COLUMNS), key);
  if (!row) return "_NA";
  uint32_t length = 0;
  const uint8_t* bytes = qvtGetColumnValue(row, kName, &length);
  // The name ends at the first zero byte or at the column's length, whichever comes first. It is
  // copied into the string because the bytes belong to the row released next.
  std::string name = bytes ? std::string(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), length)) : "_NA";
  qvtReleaseRow(row);
  return name;
}

// The literal of a value record as the plan writes it.
std::string literalOf(QVExecuteContext* context, const QVExpr& value) {
  QVExpr copy;
  qvexecCopyValue(&copy, &value);
  const int32_t code = qvexecTypeCode(&copy);
  const void* data = copy.isNull ? nullptr : qvexecValueData(&copy);
  // For anything but a text the length merely says whether there is a value: 1 for one, 0 for
  // NULL, which qvtinfPlanLiteral writes as such.
  const size_t length = code == QVTypeCharacter || code == QVTypeVarchar ? copy.length : (data ? 1 : 0);
  // Written into the buffer and taken out again, so one writer serves both.
  const uint32_t mark = context->sqlTextLength;
  qvtinfPlanLiteral(context, code, code == QVTypeCharacter || code == QVTypeVarchar ? copy.chars : data, length);
  std::string text(context->sqlText ? context->sqlText + mark : "", context->sqlTextLength - mark);
  // Takes the literal back out, since item() has yet to write it escaped inside double quotes.
  // With 40 characters in the buffer, 'abc' with its quotes raises the length to 45; the five
  // characters go into the string and the length returns to 40.
  context->sqlTextLength = mark;
  memset(context->sqlText + mark, 0, text.size());
  return text;
}

// A code without a case of its own is written as >=.
const char* comparisonText(int32_t code) {
  switch (code) {
    case QVKeyLess: return " < ";
    case QVKeyLessOrEqual: return " <= ";
    case QVKeyEqual: return " = ";
    case QVKeyGreater: return " > ";
    default: return " >= ";
  }
}

// One SELECT_INFO item between double quotes, escaped.
void item(QVExecuteContext* context, const std::string& text, bool first) {
  if (!first) qvgsqlAppendString(context, ", ");
  qvexecAppendQuoted(context, text.data(), text.size());
}

}  // namespace

namespace {
// The plan being written on this thread: a query's members and subqueries
// are prepared inside it and write into it, never a plan of their own.
thread_local QVPlanText* tActive = nullptr;
}  // namespace

// Returns null while this thread already has a plan, and the functions below that take a plan
// accept that null and do nothing. A plan returned here belongs to the caller until
// qvtinfPlanFinish deletes it.
QVPlanText* qvtinfPlanBegin(QVExecuteContext* context) {
  if (tActive) return nullptr;
  auto* plan = new QVPlanText{context, 0, false};
  tActive = plan;
  // Comes after the check of tActive, so a nested query cannot wipe the text of the plan it runs
  // inside.
  qvgsqlReset(context);
  qvgsqlAppendString(context, "$plan={ SVI_LITERALS = (");
  return plan;
}

// Call it right before the walk: entryStart is 0 in a new plan and otherwise keeps the previous
// entry's time, and either would make the next entry's TIME far too long.
void qvtinfPlanEntryStart(QVPlanText* plan) {
  if (plan) plan->entryStart = now();
}

// Appends one entry for a finished walk; rowCount is what that walk delivered, 0 when it found
// nothing. The header must still hold the values its keys were made from, as the conditions are
// written from them.
void qvtinfPlanIndexEntry(QVPlanText* plan, const QVIndexHeader* h, int32_t walkKind, QVTableInterface* tableInterface,
                          int32_t rowCount) {
  // At least one header column is needed, since the last one is read below.
  if (!plan || plan->ended || !h || h->hc < 1) return;
  QVExecuteContext* context = plan->context;
  // Taken before anything is written, so the catalogue lookups for the names do not count as
  // walking time.
  const double elapsed = now() - plan->entryStart;
  // Consecutive entries read "}, {".
  if (context->sqlTextLength >= 2 && context->sqlText[context->sqlTextLength - 2] == '}' &&
      context->sqlText[context->sqlTextLength - 1] == ' ') {
    // An entry ends in a brace and a blank. Dropping the blank lets the comma follow the brace
    // directly; before the first entry the text ends in "(" and no comma is added.
    context->sqlTextLength--;
    qvgsqlAppendString(context, ", ");
  }
  const IndexColumn& last = h->columns[h->hc - 1];
  if (walkKind == WalkSatisfies) {
    qvgsqlAppendString(context, "{ ");
    tableNames(context, tableInterface);
    // A full-text search has no row in QVBT_INDEXES to name, hence the fixed index name.
    qvexecAppendf(context, "INDEX_NAME = \"Tavrine\"; ESTIMATE = %u; TAVRINE_STRING = ", h->estimate);
    const std::string search = last.value.chars ? "'" + std::string(last.value.chars, last.value.length) + "'" : "''";
    qvexecAppendQuoted(context, search.data(), search.size());
    qvgsqlAppendString(context, "; ");
    // In this kind of walk upperValue carries the optional label, not an upper bound.
    if (h->upperValue.chars) {
      qvgsqlAppendString(context, "TAVRINE_ LABEL = ");
      qvexecAppendQuoted(context, h->upperValue.chars, h->upperValue.length);
      qvgsqlAppendString(context, "; ");
    }
  } else {
    qvgsqlAppendString(context, "{ INDEX_NAME = ");
    quotedName(context, QVBT_INDEXES, h->indexId);
    qvgsqlAppendString(context, "; ");
    tableNames(context, tableInterface);
    qvexecAppendf(context, "ESTIMATE = %u; SELECT_INFO = (", h->estimate);
    if (walkKind == WalkIn) {
      // The values of an IN list are fetched one at a time during the walk, so the header has no
      // single literal to show.
      item(context, columnName(context, last.descriptor) + " IN (...)", true);
    } else {
      // Only the last column can carry a range or a LIKE; those before it are plain comparisons. A
      // range over A and B gives "A = 1", "B BETWEEN 2 AND 5", with the 5 taken from upperValue.
      for (int32_t j = 0; j < h->hc; j++) {
        const IndexColumn& c = h->columns[j];
        std::string text = columnName(context, c.descriptor);
        const bool isLast = j == h->hc - 1;
        if (isLast && walkKind == WalkRange)
          text += " BETWEEN " + literalOf(context, c.value) + " AND " + literalOf(context, h->upperValue);
        else if (isLast && walkKind == WalkLike)
          text += " LIKE " + literalOf(context, c.value);
        else
          text += comparisonText(c.code) + literalOf(context, c.value);
        item(context, text, j == 0);
      }
    }
    qvgsqlAppendString(context, "); ");
  }
  // Splits the time into whole seconds and microseconds: 2.25 gives 2 and 250000, written as
  // 2.250000.
  const double whole = std::floor(elapsed < 0 ? 0 : elapsed);
  qvexecAppendf(context, "ROW_COUNT = %d; TIME = %d.%06d; } ", int(rowCount), int(whole),
                int((elapsed - whole) * 1000000));
}

namespace {

QVArray* groupOf(const QVFetchGroups* s, int32_t g) { return static_cast<QVArray*>(qvaObjectAtIndex(s->ag, g)); }
QVTableInterface* memberOf(QVArray* group, int32_t i) { return static_cast<QVTableInterface*>(qvaObjectAtIndex(group, i)); }

// Appends the join indexes of one list. The caller passes the same flag for all lists, so commas
// also fall between entries of different lists, and a list that writes nothing leaves no stray
// comma.
void joinEntries(QVExecuteContext* context, QVIndexList* list, bool* first) {
  if (!list) return;
  for (int32_t i = 0; i < qvaCount(list->headers); i++) {
    const auto* h = static_cast<const QVIndexHeader*>(qvaObjectAtIndex(list->headers, i));
    if (!h || h->skip || h->hc < 1) continue;
    qvgsqlAppendString(context, *first ? "{ INDEX_NAME = " : ", { INDEX_NAME = ");
    *first = false;
    quotedName(context, QVBT_INDEXES, h->indexId);
    qvgsqlAppendString(context, "; ");
    tableNames(context, list->tableInterface);
    qvgsqlAppendString(context, "JOIN_COLUMNS = (");
    for (int32_t j = 0; j < h->hc; j++) {
      if (j > 0) qvgsqlAppendString(context, ", ");
      const std::string name = columnName(context, h->columns[j].descriptor);
      qvexecAppendQuoted(context, name.data(), name.size());
    }
    int32_t reduced = 0;
    // This count comes from the member, not from a walk of the index; reduced only receives an
    // output that the plan does not use.
    qvexecAppendf(context, "); ROW_COUNT = %d; ESTIMATE = %u; } ",
                  int(list->tableInterface ? qvtinfMemberRowCount(list->tableInterface, &reduced) : 0), h->estimate);
  }
}

}  // namespace

// Without groups both lists stay empty and the text ends in "); GROUPS = (); SVI_JOINS = ();  }",
// so its brackets still close.
void qvtinfPlanGroupsAndJoins(QVPlanText* plan, const QVFetchGroups* s) {
  if (!plan || plan->ended) return;
  QVExecuteContext* context = plan->context;
  qvgsqlAppendString(context, "); GROUPS = (");
  const int32_t groups = s && s->ag ? qvaCount(s->ag) : 0;
  for (int32_t g = 0; g < groups; g++) {
    QVArray* group = groupOf(s, g);
    qvgsqlAppendString(context, g > 0 ? ", ( " : "( ");
    for (int32_t i = 0; i < qvaCount(group); i++) {
      QVTableInterface* m = memberOf(group, i);
      qvgsqlAppendString(context, i > 0 ? ", { " : "{ ");
      tableNames(context, m);
      int32_t reduced = 0;
      qvexecAppendf(context, "ROW_COUNT = %d; } ", int(qvtinfMemberRowCount(m, &reduced)));
    }
    qvgsqlPutChar(context, ')');
  }
  qvgsqlAppendString(context, "); SVI_JOINS = (");
  bool first = true;
  // Joins are listed from the second group on, so a query with one group has an empty list. Within
  // a group the indexes joining it to other groups come before those joining its own members.
  for (int32_t g = 1; g < groups; g++) {
    QVArray* group = groupOf(s, g);
    for (int32_t i = 0; i < qvaCount(group); i++) joinEntries(context, memberOf(group, i)->betweenGroupIndexList, &first);
    for (int32_t i = 0; i < qvaCount(group); i++) joinEntries(context, memberOf(group, i)->withinGroupIndexList, &first);
  }
  qvgsqlAppendString(context, ");  }");
  plan->ended = true;
}

// Call it on the thread that began the plan: tActive is per thread, and elsewhere the first
// thread's pointer would stay set and keep it from beginning another plan.
void qvtinfPlanFinish(QVPlanText* plan) {
  if (!plan) return;
  if (!plan->ended) qvtinfPlanGroupsAndJoins(plan, nullptr);
  if (tActive == plan) tActive = nullptr;
  delete plan;
}

// The type code decides how data is read, so the two must agree; length matters beyond the test
// for 0 only for texts.
void qvtinfPlanLiteral(QVExecuteContext* context, int32_t code, const void* data, size_t length) {
  if (!data || length == 0) {
    qvgsqlAppendString(context, "NULL");
    return;
  }
  char text[QVCDSTextBufferSize + 32];
  switch (code) {
    case QVTypePrimaryKey:
    case QVTypeInteger:
    case QVTypeYearMonthInterval: qvexecAppendf(context, "%d", *static_cast<const int32_t*>(data)); return;
    case QVTypeBoolean: {
      const uint8_t truth = *static_cast<const uint8_t*>(data);
      qvgsqlAppendString(context, truth == 0 ? "FALSE" : truth == 1 ? "TRUE" : "UNKNOWN");
      return;
    }
    case QVTypeSmallint: qvexecAppendf(context, "%d", int(*static_cast<const int16_t*>(data))); return;
    // Bytes above 128 stand for negative numbers: 200 is written as -56.
    case QVTypeTinyint: qvexecAppendf(context, "%d", int(*static_cast<const uint8_t*>(data) <= 128 ? *static_cast<const uint8_t*>(data) : *static_cast<const uint8_t*>(data) - 256)); return;
    case QVTypeLongint: qvexecAppendf(context, "%" PRId64, *static_cast<const int64_t*>(data)); return;
    case QVTypeFloat:
    case QVTypeReal:
    case QVTypeDouble:
    case QVTypeNumeric:
    case QVTypeDecimal:
    case QVTypeDayTimeInterval: {
      // The converted string is ours to free once it has been appended.
      char* digits = qvdecConvertToString(static_cast<const QVDecimal*>(data));
      qvgsqlAppendString(context, digits);
      QVCommonFree(digits);
      return;
    }
    case QVTypeCharacter:
    case QVTypeVarchar: {
      const char* bytes = static_cast<const char*>(data);
      qvgsqlPutChar(context, '\'');
      // Runs by length rather than to a zero byte, and doubles each single quote: it's becomes
      // 'it''s'.
      for (size_t i = 0; i < length; i++) {
        if (bytes[i] == '\'') qvgsqlPutChar(context, '\'');
        qvgsqlPutChar(context, bytes[i]);
      }
      qvgsqlPutChar(context, '\'');
      return;
    }
    case QVTypeDate: {
      int year = 0, month = 0, day = 0;
      (void)qvcdsNumericDateToYearMonthDay(static_cast<const QVDecimal*>(data), &year, &month, &day);
      qvexecAppendf(context, "DATE '%04d-%02d-%02d'", year, month, day);
      return;
    }
    case QVTypeTime:
    case QVTypeTimeTZ:
    case QVTypeTimestamp:
    case QVTypeTimestampTZ: {
      const auto* value = static_cast<const QVDecimal*>(data);
      double seconds = 0;
      qvdecToDouble(value, &seconds);
      // The displacement travels in the decimal's flags, its sign apart from its size, and so is
      // read separately from the seconds.
      const int sign = value->flags & QVDecDisplacementSignBit ? 1 : 0;
      const int displacement = int(value->flags & QVDecDisplacementMask);
      const bool time = code == QVTypeTime || code == QVTypeTimeTZ;
      if (time) qvcdsBuildTimeStringForType(text, seconds, sign, displacement, code);
      else qvcdsBuildTimestampStringForType(text, seconds, sign, displacement, code);
      qvgsqlAppendString(context, time ? "TIME '" : "TIMESTAMP '");
      qvgsqlAppendString(context, text);
      qvgsqlPutChar(context, '\'');
      return;
    }
    case QVTypeBit:
    case QVTypeVarbit:
    case QVTypeClob:
    case QVTypeBlob:
    case QVTypeCircaDate:
    case QVTypeAny: qvgsqlAppendString(context, "<value>"); return;
    // An unlisted code writes nothing, and literalOf then returns an empty text.
    default: return;
  }
}
