/*
 * Supplies the building blocks of EXTRACT replies, each appending at the end of the context's SQL
 * buffer, so call order is text order. A reply runs from qvexecExtractBegin, which empties the
 * buffer, to qvexecExtractFinish, which asks whether the text failed; the writers in between
 * return no status. Catalogue text passes through qvexecAppendEscaped, numbers through
 * qvexecAppendf. The two data-type writers read the same descriptor parameters and share the word
 * tables, one giving property-list entries and the other SQL.
 */
#include "QVExtractWriters.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueTypes.h"
#include "QVDataTypeDescriptors.h"
#include "QVDataTypes.h"
#include "QVDefinitionRows.h"
#include "QVExecConditions.h"
#include "QVExecContext.h"
#include "QVGenerateSQL.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTRowSet.h"

namespace {

// Holds for the schema, constraint, column and collation rows read here. A CATALOGS row is the
// exception: its name is read from column 1.
constexpr uint32_t kNameColumn = 3;
constexpr uint32_t kKeyColumnConstraint = 1;
constexpr uint32_t kKeyColumnColumn = 3;
constexpr uint32_t kKeyColumnPosition = 4;
constexpr int32_t kDefaultFraction = 6;

const char* const kFieldWords[] = {"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"};

// Field codes index the words directly, so the array must stay in code order up to QVFieldSecond.
// A code outside it, such as the -1 of an absent parameter, gives "?".
const char* fieldWord(int32_t field) { return field >= 0 && field <= QVFieldSecond ? kFieldWords[field] : "?"; }

// A descriptor parameter; -1 for NULL and without a row.
int32_t parameter(const QVDescriptorValues& values, QVDescriptorColumn column) {
  return values.has(column) ? values.get(column) : -1;
}

// The words each code writes as DATATYPE (quoted where they hold a blank).
const char* typeWord(int32_t code) {
  // The type code is the index, so a word must not be inserted or moved without the codes changing
  // alike, and the array must reach QVTypeAny. Null places and codes out of range both return
  // null, which the default branches of the two type writers test for.
  static const char* const kWords[] = {
      "PRIMARY_KEY", "BOOLEAN",       "INT",      "SMALLINT",  "FLOAT", "REAL", "\"DOUBLE PRECISION\"",
      "NUMERIC",     "DECIMAL",       "CHARACTER", "VARCHAR",  "BIT",   "\"BIT VARYING\"", "DATE",
      "TIME",        "\"TIME WITH TIME ZONE\"", "TIMESTAMP", "\"TIMESTAMP WITH TIME ZONE\"", nullptr, nullptr,
      "CLOB",        "BLOB",          "TINYINT",  "LONGINT",   "\"CIRCA DATE\"", "\"ANY TYPE\""};
  return code >= 0 && code <= QVTypeAny ? kWords[code] : nullptr;
}

// The fraction a time type leaves unwritten: 0 for TIMESTAMP, else 6.
int32_t defaultFraction(int32_t code) { return code == QVTypeTimestamp ? 0 : kDefaultFraction; }

// A start at MONTH decides alone, whatever the end field. Otherwise equal fields mean YEAR and
// different ones YEAR TO MONTH.
const char* yearMonthWords(const QVDescriptorValues& v) {
  const int32_t first = parameter(v, QVDESC_START_FIELD), last = parameter(v, QVDESC_END_FIELD);
  if (first == QVFieldMonth) return "INTERVAL MONTH";
  if (first == last) return "INTERVAL YEAR";
  return "INTERVAL YEAR TO MONTH";
}

}  // namespace

// The buffer bound is the worst case, where each byte needs a backslash, plus the NUL. The three
// bytes a"b become a\"b and 4 is returned; a null text writes just the NUL and returns 0.
size_t qvexecEscapeDoubleQuotes(const char* text, size_t length, char* buffer) {
  size_t out = 0;
  for (size_t i = 0; i < length && text; i++) {
    if (text[i] == '"' || text[i] == '\\') buffer[out++] = '\\';
    buffer[out++] = text[i];
  }
  buffer[out] = '\0';
  return out;
}

void qvexecExtractBegin(QVExecuteContext* context) {
  qvgsqlReset(context);
  // The status is taken now and written first, so a condition raised while the entries are being
  // written does not change it.
  qvgsqlAppendString(context, qvsesStatusCode(context));
  qvgsqlAppendString(context, "$stmt=EXTRACT$msg=");
}

int qvexecExtractFinish(QVExecuteContext* context) {
  // Asked before the reply is added, so a text that could not be built whole is turned into an
  // exception and never sent in part.
  if (const char* why = qvgsqlFailure(context)) {
    qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, why);
    return 0;
  }
  // The reply is passed on as a plain pointer without a length, so the text needs its closing NUL
  // first.
  qvgsqlPutChar(context, '\0');
  qvecAddStmtReply(context, context->sqlText);
  return 1;
}

void qvexecAppendf(QVExecuteContext* context, const char* format, ...) {
  // One call writes at most 255 bytes and cuts off the rest without an error, so longer output has
  // to be split over several calls, as the callers with many figures do.
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  const int n = vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  // vsnprintf returns the length the full text would have had, which can exceed the array, hence
  // the limit. A negative result is a formatting error and writes nothing.
  if (n > 0) qvgsqlAppend(context, text, std::min(size_t(n), sizeof text - 1));
}

void qvexecAppendEscaped(QVExecuteContext* context, const char* text, size_t length) {
  // Text is copied in runs. At a '"' or '\' the run before it is written, then a backslash, and
  // start is set to the character itself so that it opens the next run: a"b is appended as a, then
  // \, then "b. The last run is written after the loop.
  size_t start = 0;
  for (size_t i = 0; i < length && text; i++) {
    if (text[i] != '"' && text[i] != '\\') continue;
    if (i > start) qvgsqlAppend(context, text + start, i - start);
    qvgsqlPutChar(context, '\\');
    start = i;
  }
  if (text && length > start) qvgsqlAppend(context, text + start, length - start);
}

void qvexecAppendQuoted(QVExecuteContext* context, const char* text, size_t length) {
  qvgsqlPutChar(context, '"');
  qvexecAppendEscaped(context, text, length);
  qvgsqlPutChar(context, '"');
}

void qvexecAppendQuotedColumn(QVExecuteContext* context, QVTRow* row, uint32_t column) {
  // A missing row and a null text stay distinguishable: the first gives "_NA", the second "".
  if (!row) {
    qvgsqlAppendString(context, "\"_NA\"");
    return;
  }
  uint32_t length = 0;
  const char* text = qvcatTextColumn(row, column, &length);
  qvexecAppendQuoted(context, text, length);
}

void qvexecAppendQuotedName(QVExecuteContext* context, int32_t slot, int32_t key) {
  // A key of QVCAT_NONE skips the lookup and ends as "_NA", the same as a key whose row does not
  // exist.
  QVTRow* row = key == QVCAT_NONE ? nullptr : qvcatRowByKey(context, qvcatTableId(context, slot), key);
  qvexecAppendQuotedColumn(context, row, kNameColumn);
  if (row) qvtReleaseRow(row);
}

void qvexecAppendQualifiedName(QVExecuteContext* context, int32_t slot, int32_t key) {
  QVTRow* object = qvcatRowByKey(context, qvcatTableId(context, slot), key);
  QVTRow* catalog = qvcatRowByKey(context, qvcatTableId(context, QVBT_CATALOGS), qvcatIntColumn(object, 1));
  QVTRow* schema = qvcatRowByKey(context, qvcatTableId(context, QVBT_SCHEMATA), qvcatIntColumn(object, 2));
  uint32_t length = 0;
  // One pair of quotes encloses all three names, which is why the parts use the escaping writer
  // and not the quoting one. A dot inside a name is not marked in any way.
  qvgsqlPutChar(context, '"');
  const char* text = qvcatTextColumn(catalog, 1, &length);
  qvexecAppendEscaped(context, text, length);
  qvgsqlPutChar(context, '.');
  text = qvcatTextColumn(schema, kNameColumn, &length);
  qvexecAppendEscaped(context, text, length);
  qvgsqlPutChar(context, '.');
  text = qvcatTextColumn(object, kNameColumn, &length);
  qvexecAppendEscaped(context, text, length);
  qvgsqlPutChar(context, '"');
  for (QVTRow* row : {object, catalog, schema})
    if (row) qvtReleaseRow(row);
}

void qvexecAppendCatalogAndSchema(QVExecuteContext* context, int32_t catalogKey, int32_t schemaKey) {
  // Looked up here and not through qvexecAppendQuotedName, because that one reads column 3 and a
  // catalog's name is in column 1.
  QVTRow* catalog = qvcatRowByKey(context, qvcatTableId(context, QVBT_CATALOGS), catalogKey);
  qvgsqlAppendString(context, "CATALOG = ");
  if (catalog) {
    qvexecAppendQuotedColumn(context, catalog, 1);
    qvtReleaseRow(catalog);
  } else {
    qvgsqlAppendString(context, "\"_NA\"");
  }
  qvgsqlAppendString(context, "; SCHEMA = ");
  qvexecAppendQuotedName(context, QVBT_SCHEMATA, schemaKey);
}

void qvexecAppendDataTypeEntries(QVExecuteContext* context, QVTRow* descriptor) {
  // A null row is replaced by default values, so the entries are still written and a caller need
  // not test for a descriptor.
  const QVDescriptorValues v = descriptor ? qvcatDescriptorValuesOfRow(descriptor) : QVDescriptorValues{};
  const int32_t code = v.code;
  qvexecAppendf(context, "; CODE = %d; DATATYPE = ", int(code));
  const int32_t fraction = parameter(v, QVDESC_FRACTION);
  switch (code) {
    case QVTypeFloat:
      qvgsqlAppendString(context, "FLOAT");
      // WIDTH carries a different parameter for each type: precision here and for the exact
      // numerics, length for character and bit types, fraction for time types. A FLOAT of
      // precision 19 is written without it.
      if (parameter(v, QVDESC_PRECISION) != 19) qvexecAppendf(context, "; WIDTH = %d", int(parameter(v, QVDESC_PRECISION)));
      return;
    case QVTypeNumeric:
    case QVTypeDecimal:
      qvgsqlAppendString(context, typeWord(code));
      qvexecAppendf(context, "; WIDTH = %d; SCALE = %d", int(parameter(v, QVDESC_PRECISION)),
                    int(parameter(v, QVDESC_SCALE)));
      return;
    case QVTypeCharacter:
    case QVTypeVarchar:
    case QVTypeBit:
    case QVTypeVarbit:
      qvgsqlAppendString(context, typeWord(code));
      qvexecAppendf(context, "; WIDTH = %d", int(parameter(v, QVDESC_LENGTH)));
      return;
    case QVTypeTime:
    case QVTypeTimeTZ:
    case QVTypeTimestamp:
    case QVTypeTimestampTZ:
      qvgsqlAppendString(context, typeWord(code));
      // Written only when it differs from the type's default: TIME with fraction 6 has no WIDTH,
      // TIME with 3 has WIDTH = 3, and TIMESTAMP with 6 has WIDTH = 6 because its default is 0.
      if (fraction != defaultFraction(code)) qvexecAppendf(context, "; WIDTH = %d", int(fraction));
      return;
    case QVTypeYearMonthInterval:
      qvgsqlPutChar(context, '"');
      qvgsqlAppendString(context, yearMonthWords(v));
      qvgsqlPutChar(context, '"');
      return;
    case QVTypeDayTimeInterval: {
      const int32_t first = parameter(v, QVDESC_START_FIELD), last = parameter(v, QVDESC_END_FIELD);
      qvgsqlAppendString(context, "\"INTERVAL ");
      qvgsqlAppendString(context, fieldWord(first));
      // A single-field interval has equal start and end: DAY with DAY gives "INTERVAL DAY", DAY
      // with HOUR gives "INTERVAL DAY TO HOUR".
      if (last != first) {
        qvgsqlAppendString(context, " TO ");
        qvgsqlAppendString(context, fieldWord(last));
      }
      qvgsqlPutChar(context, '"');
      // Only an interval ending in seconds has a fraction. WIDTH is then that fraction and
      // PRECISION the leading field's precision; other intervals write neither.
      if (last == QVFieldSecond)
        qvexecAppendf(context, "; WIDTH = %d; PRECISION = %d", int(fraction),
                      int(parameter(v, QVDESC_LEADING_PRECISION)));
      return;
    }
    default:
      if (const char* word = typeWord(code)) qvgsqlAppendString(context, word);
      return;
  }
}

void qvexecAppendDataTypeSQL(QVExecuteContext* context, int32_t descriptorKey) {
  QVTRow* descriptor = qvcatDataTypeDescriptorRow(context, descriptorKey, 0);
  if (!descriptor) return;
  // The parameters are taken out first so that the row can be released once, ahead of the many
  // returns below.
  const QVDescriptorValues v = qvcatDescriptorValuesOfRow(descriptor);
  qvtReleaseRow(descriptor);
  const int32_t code = v.code;
  const int32_t fraction = parameter(v, QVDESC_FRACTION);
  switch (code) {
    case QVTypeFloat:
      qvgsqlAppendString(context, "FLOAT");
      if (parameter(v, QVDESC_PRECISION) != 19) qvexecAppendf(context, "(%d)", int(parameter(v, QVDESC_PRECISION)));
      return;
    case QVTypeNumeric:
    case QVTypeDecimal:
      qvgsqlAppendString(context, typeWord(code));
      qvexecAppendf(context, "(%d, %d)", int(parameter(v, QVDESC_PRECISION)), int(parameter(v, QVDESC_SCALE)));
      return;
    case QVTypeCharacter:
    case QVTypeVarchar:
    case QVTypeBit:
      qvgsqlAppendString(context, typeWord(code));
      qvexecAppendf(context, "(%d)", int(parameter(v, QVDESC_LENGTH)));
      return;
    // Spelled out here because typeWord holds this name in quotes, which belong to the property
    // list and not to SQL.
    case QVTypeVarbit: qvexecAppendf(context, "BIT VARYING(%d)", int(parameter(v, QVDESC_LENGTH))); return;
    // The four time types leave the switch with break to reach the fraction test after it. The
    // other cases return, so a new case must return too unless it wants that suffix.
    case QVTypeTime: qvgsqlAppendString(context, "TIME"); break;
    case QVTypeTimeTZ: qvgsqlAppendString(context, "TIME WITH TIME ZONE"); break;
    case QVTypeTimestamp: qvgsqlAppendString(context, "TIMESTAMP"); break;
    case QVTypeTimestampTZ: qvgsqlAppendString(context, "TIMESTAMP WITH TIME ZONE"); break;
    case QVTypeYearMonthInterval: qvgsqlAppendString(context, yearMonthWords(v)); return;
    case QVTypeDayTimeInterval: {
      const int32_t first = parameter(v, QVDESC_START_FIELD), last = parameter(v, QVDESC_END_FIELD);
      // The fraction follows SECOND wherever it stands, as start or end: SECOND alone with
      // fraction 3 gives INTERVAL SECOND(3), DAY to SECOND gives INTERVAL DAY TO SECOND(3).
      auto field = [&](int32_t f) {
        qvgsqlAppendString(context, fieldWord(f));
        if (f == QVFieldSecond) qvexecAppendf(context, "(%d)", int(fraction));
      };
      qvgsqlAppendString(context, "INTERVAL ");
      field(first);
      if (last != first) {
        qvgsqlAppendString(context, " TO ");
        field(last);
      }
      return;
    }
    default: {
      const char* word = typeWord(code);
      if (!word) return;
      // The quoted display words are plain SQL here.
      const size_t length = strlen(word);
      // Skips the first quote and leaves out the last: "DOUBLE PRECISION" is 18 bytes with its
      // quotes, so 16 are written starting at the second.
      if (word[0] == '"') qvgsqlAppend(context, word + 1, length - 2);
      else qvgsqlAppendString(context, word);
      return;
    }
  }
  if (fraction != defaultFraction(code)) qvexecAppendf(context, "(%d)", int(fraction));
}

void qvexecAppendConstraintEntries(QVExecuteContext* context, int32_t constraintKey, const char* prefix,
                                   const char* deferrable, const char* initiallyDeferred) {
  qvgsqlAppendString(context, prefix);
  qvgsqlAppendString(context, "NAME = ");
  // The name comes from CONSTRAINTS, while the columns further down come from KEY_COLUMN_USAGE,
  // both found by the same constraint key.
  qvexecAppendQuotedName(context, QVBT_CONSTRAINTS, constraintKey);
  qvgsqlAppendString(context, "; ");
  // Null and "N" mean different things: null leaves the entry out, while any text not starting
  // with 'Y' writes the negative form.
  if (deferrable)
    qvgsqlAppendString(context, deferrable[0] == 'Y' ? "DEFERRABLE = YES; " : "DEFERRABLE = NO; ");
  if (initiallyDeferred)
    qvgsqlAppendString(context, initiallyDeferred[0] == 'Y' ? "\"CHECK TIME\" = \"INITIALLY DEFERRED\"; "
                                                            : "\"CHECK TIME\" = \"INITIALLY IMMEDIATE\"; ");
  QVTRowSet* set = qvcatRowsByColumnValue(context, qvcatTableId(context, QVBT_KEY_COLUMN_USAGE),
                                          kKeyColumnConstraint, constraintKey);
  std::vector<std::pair<int32_t, int32_t>> columns;  // position, column key
  // A null set, or one whose first step finds no row, leaves the vector empty. Only the two keys
  // are kept, so the set can be released before the column names are looked up.
  for (bool more = set && qvtrsFirst(set); more; more = qvtrsNext(set)) {
    QVTRow* row = qvtrsCurrent(set);
    columns.emplace_back(qvcatIntColumn(row, kKeyColumnPosition), qvcatIntColumn(row, kKeyColumnColumn));
  }
  if (set) qvtrsRelease(set);
  // A constraint without key columns, such as a check, ends after its flags; no empty COLUMNS list
  // is written.
  if (columns.empty()) return;
  // Pairs compare by position first, which restores the declared order: (2, 71) and (1, 90) become
  // 90, then 71. That order matters because a foreign key's columns match the referenced ones by
  // place.
  std::sort(columns.begin(), columns.end());
  qvgsqlAppendString(context, prefix);
  qvgsqlAppendString(context, "COLUMNS = (");
  for (size_t i = 0; i < columns.size(); i++) {
    if (i > 0) qvgsqlPutChar(context, ',');
    qvexecAppendQuotedName(context, QVBT_COLUMNS, columns[i].second);
  }
  qvgsqlAppendString(context, ");");
}

void qvexecAppendCollation(QVExecuteContext* context, QVTRow* descriptor, int32_t ownerSchema) {
  const int32_t collation = qvcatIntColumn(descriptor, QVDESC_COLLATION);
  const QVDefinitionExecServices* services = qvexecDefinitionServices();
  // Without a server, or without a service that gives its default, the fallback is QVCAT_NONE, and
  // then each collation that is set gets written.
  const int32_t fallback = context->server && services->qvsrvDefaultCollationKey
                               ? services->qvsrvDefaultCollationKey(context->server)
                               : QVCAT_NONE;
  if (collation == QVCAT_NONE || collation == fallback) return;
  QVTRow* row = qvcatRowByKey(context, qvcatTableId(context, QVBT_COLLATIONS), collation);
  // The row is fetched before any text is appended, so a collation key without a row leaves no
  // half-written entry.
  if (!row) return;
  qvgsqlAppendString(context, "; COLLATION = \"");
  const int32_t schema = qvcatIntColumn(row, 2);
  uint32_t length = 0;
  // A collation C in schema S is written "S.C" for a column owned by another schema and "C" for
  // one owned by S. Schema and name share one pair of quotes.
  if (schema != ownerSchema) {
    QVTRow* schemaRow = qvcatRowByKey(context, qvcatTableId(context, QVBT_SCHEMATA), schema);
    const char* text = qvcatTextColumn(schemaRow, kNameColumn, &length);
    qvexecAppendEscaped(context, text, length);
    qvgsqlPutChar(context, '.');
    if (schemaRow) qvtReleaseRow(schemaRow);
  }
  const char* text = qvcatTextColumn(row, kNameColumn, &length);
  qvexecAppendEscaped(context, text, length);
  qvgsqlPutChar(context, '"');
  qvtReleaseRow(row);
}
