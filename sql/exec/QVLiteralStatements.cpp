/*
 * Turns stored values into SQL literals and joins them into statements for the transaction log. A
 * row statement starts with prefix, which looks up the quoted table name, takes its values through
 * qvexecColumnLiteral and appendStored, and ends in logRecord. Two strings travel side by side,
 * the statement text and the entries with large-object bytes, and logRecord puts the entries in
 * front. A value without a literal returns 0 up the chain before logRecord is reached, so the
 * half-built text is dropped. For an UPDATE the key condition has to be built while the row still
 * holds its old values.
 */
#include "QVLiteralStatements.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "KSByteOrder.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCheckDataChange.h"
#include "QVCommonAlloc.h"
#include "QVDataTypeDescriptors.h"
#include "QVDataTypes.h"
#include "QVDecimal.h"
#include "QVEvalFunctions.h"
#include "QVExecValues.h"
#include "QVExecuteContext.h"
#include "QVInlineObjects.h"
#include "QVRowChanges.h"
#include "QVSessionErrors.h"
#include "QVTBlobs.h"
#include "QVTRow.h"
#include "QVTTransaction.h"

namespace {

// The name is read at the same column number from the row of a table and from the row of its
// schema.
constexpr uint32_t kNameColumn = 3;
constexpr uint32_t kTableSchemaColumn = 2;
// The inline entry's digits: a line end after every 80 bytes, as the
// request reader allows.
constexpr size_t kHexLineBytes = 80;
// Interval leading precisions the reader takes.
constexpr size_t kLeadingPrecisionLimit = 19;
constexpr const char kUniquePrefix[] = "SET UNIQUE=";
// Ten digits for the largest 32-bit counter, 4294967295, and at least one space after it.
constexpr size_t kUniqueRoom = 11;

// A stored value and what its type says about it: the bit count of a bit
// string, the fraction digits of a time.
struct StoredValue {
  int32_t code;
  int32_t parameter;
  const uint8_t* bytes;  // null: NULL
  uint32_t length;
};

// Reports the exception and returns 0, so that a caller can fail with its result directly.
int noLiteral(QVExecuteContext* context, const char* name) {
  std::string text = "transaction log literal of ";
  text += name ? name : "a value";
  qvsesExceptionCondition2(context, QVERR_NO_LOG_LITERAL, text.c_str());
  return 0;
}

void appendFormat(std::string* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendFormat(std::string* text, const char* format, ...) {
  char buffer[128];
  va_list arguments;
  va_start(arguments, format);
  const int n = vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  // vsnprintf returns the length the whole result needs, not what it wrote. The smaller of that
  // and 127 is appended, so the append never reads beyond the buffer.
  if (n > 0) text->append(buffer, size_t(n) < sizeof buffer ? size_t(n) : sizeof buffer - 1);
}

// A stored decimal (12 or 20 bytes), its zone bits cleared; false for a
// short or invalid one.
bool loadDecimal(const StoredValue& value, QVDecimal* decimal, bool keepZone = false) {
  // Starts as zeros, so a short decimal fills the front of the image and the rest is defined when
  // qvdecFromBytes reads it.
  uint8_t image[QVDecImageSize] = {};
  if (value.length < QVShortDecimalSize) return false;
  memcpy(image, value.bytes, value.length < QVDecImageSize ? value.length : QVDecImageSize);
  qvdecFromBytes(decimal, image);
  // Plain numbers and intervals have no use for a zone; appendDateTime keeps the bits because its
  // literal needs the offset.
  if (!keepZone) decimal->flags &= ~QVDecZoneBits;
  return !qvdecIsInvalid(decimal);
}

// The digits of a decimal without exponent notation; false for none.
bool decimalText(const QVDecimal& decimal, std::string* out) {
  char* text = qvdecConvertToString(&decimal);
  if (!text) return false;
  *out = text;
  // The string has its own copy by now, and the converter's buffer goes back to the allocator it
  // came from.
  QVCommonFree(text);
  // NaN is refused because it would stand in the statement as a name, not as a number.
  return !out->empty() && *out != "NaN";
}

void appendQuotedText(std::string* text, const char* bytes, size_t length) {
  *text += '\'';
  // Stops at the first zero byte even when length is greater, which keeps NUL bytes out of the log
  // record. The value It's is written 'It''s'.
  for (size_t i = 0; i < length && bytes[i] != 0; i++) {
    if (bytes[i] == '\'') *text += '\'';
    *text += bytes[i];
  }
  *text += '\'';
}

// X'..' with one digit for every four bits when the count allows it, else
// B'..' with one digit per bit; the count is the type's, never more than the
// bytes stored hold (a BIT VARYING keeps no count of its own).
void appendBits(std::string* text, const StoredValue& value) {
  static const char kHex[] = "0123456789ABCDEF";
  const uint64_t held = uint64_t(value.length) * 8;
  // A parameter of 0, or one beyond the stored bytes, falls back to all the bits held. With the
  // bytes A5 C0, a parameter of 12 gives X'A5C', and a parameter of 10, which is no multiple of
  // four, gives B'1010010111'.
  const uint64_t bits = value.parameter > 0 && uint64_t(value.parameter) < held ? uint64_t(value.parameter) : held;
  if (bits % 4 == 0) {
    *text += "X'";
    for (uint64_t nibble = 0; nibble < bits / 4; nibble++) {
      // Two digits come from each byte, the high half first; an odd digit count leaves the low
      // half of the last byte unwritten.
      const uint8_t byte = value.bytes[nibble / 2];
      *text += kHex[nibble % 2 == 0 ? byte >> 4 : byte & 0xF];
    }
  } else {
    *text += "B'";
    for (uint64_t bit = 0; bit < bits; bit++) *text += (value.bytes[bit / 8] & (0x80 >> (bit % 8))) ? '1' : '0';
  }
  *text += '\'';
}

// The digits of an interval text without its sign.
size_t digitsBefore(const std::string& number) {
  // Reading number[0] relies on decimalText having refused an empty text. For -12.5 the start is 1
  // and the point is at 3, which gives 2 digits.
  size_t start = number[0] == '-' ? 1 : 0;
  const size_t point = number.find('.');
  return (point == std::string::npos ? number.size() : point) - start;
}

bool appendDayTimeInterval(std::string* text, const StoredValue& value) {
  QVDecimal seconds;
  std::string number;
  if (!loadDecimal(value, &seconds) || !decimalText(seconds, &number)) return false;
  const size_t leading = digitsBefore(number);
  // The count becomes the leading precision of the literal, so a value with more digits than the
  // reader takes has no literal.
  if (leading == 0 || leading > kLeadingPrecisionLimit) return false;
  const size_t point = number.find('.');
  // A whole number gets a fraction of one zero: 90 becomes INTERVAL '90.0' SECOND(2, 1). With a
  // point the digits after it are counted, so -12.5 becomes INTERVAL '-12.5' SECOND(2, 1).
  if (point == std::string::npos) {
    appendFormat(text, "INTERVAL '%s.0' SECOND(%zu, 1)", number.c_str(), leading);
  } else {
    appendFormat(text, "INTERVAL '%s' SECOND(%zu, %zu)", number.c_str(), leading, number.size() - point - 1);
  }
  return true;
}

// A time is always written with its zone offset, so that its replay does
// not depend on the session's zone; a literal with an offset is of the
// zoned type, so the types without a zone take it through a CAST, which
// keeps the offset as the value's own (as a session zone's would be).
bool appendDateTime(std::string* text, const StoredValue& value) {
  QVDecimal seconds;
  if (!loadDecimal(value, &seconds, true)) return false;
  char buffer[160];
  // A date has no fraction digits, whatever its type's parameter holds.
  const int digits = value.code == QVTypeDate ? 0 : value.parameter;
  qvexecDateTimeLiteralText(&seconds, value.code, digits, buffer, sizeof buffer);
  // The word NULL from the formatter counts as a failure here: the stored value is not null, and
  // logging NULL would change it on replay.
  if (strcmp(buffer, "NULL") == 0) return false;
  if (value.code == QVTypeTime || value.code == QVTypeTimestamp) {
    appendFormat(text, "CAST(%s AS %s(%d))", buffer, value.code == QVTypeTime ? "TIME" : "TIMESTAMP", digits);
  } else {
    *text += buffer;
  }
  return true;
}

// An approximate number as its digits and exponent (15E9), which reads back
// as the same stored decimal; the plain digits would read as an exact one.
bool appendApproximate(std::string* text, QVDecimal decimal) {
  // The exponent is a signed byte within the flags; the cast drops the higher bits and restores
  // the sign, so FE reads as -2.
  const int exponent = int8_t(decimal.flags >> QVDecExponentShift);
  // With the exponent cleared the conversion gives the bare digits, and the exponent is written
  // once, after the E. The decimal came by value, so the caller's stays as it was.
  decimal.flags &= ~(0xFFu << QVDecExponentShift);
  std::string mantissa;
  if (!decimalText(decimal, &mantissa)) return false;
  appendFormat(text, "%sE%d", mantissa.c_str(), exponent);
  return true;
}

// CIRCA '<earliest>' TO '<latest>', both whole dates.
bool appendCirca(std::string* text, const StoredValue& value) {
  // The two dates lie one behind the other as short decimals, the earliest first.
  if (value.length < 2 * QVShortDecimalSize) return false;
  *text += "CIRCA ";
  for (int i = 0; i < 2; i++) {
    StoredValue bound{QVTypeDate, 0, value.bytes + i * QVShortDecimalSize, uint32_t(QVShortDecimalSize)};
    std::string date;
    // The keyword is checked before substr(5) cuts it off, because CIRCA takes only the quoted
    // part of each date. A failure at the second date leaves a partial text, which the callers
    // must not log.
    if (!appendDateTime(&date, bound) || date.compare(0, 5, "DATE ") != 0) return false;
    if (i == 1) *text += " TO ";
    *text += date.substr(5);
  }
  return true;
}

// The object's bytes as an inline entry in front of the statement, and its
// handle literal in the statement.
bool appendLargeObject(QVExecuteContext* context, std::string* text, std::string* entries,
                       const StoredValue& value) {
  static const char kHex[] = "0123456789ABCDEF";
  // The row holds only a reference of fixed size; the bytes themselves have to be read through the
  // transaction.
  if (value.length != QVBlobRefSize || !context->transaction) return false;
  QVTBlobRef reference;
  memcpy(reference.bytes, value.bytes, sizeof reference.bytes);
  const uint32_t length = qvtBlobRefLength(&reference);
  // An empty object is not read at all, so a null pointer means failure only when the length is
  // above 0.
  uint8_t* bytes = length ? qvtReadBlob(context->transaction, &reference) : nullptr;
  if (length && !bytes) return false;
  char handle[QVBLOB_HANDLE_LENGTH + 1];
  qvacBlobHandleText(&reference, handle);
  // The length counts bytes, not digits: 3 bytes are announced as 3 and followed by six digits.
  // The handle is the same text in the entry and in the statement, which is how the two are
  // matched.
  appendFormat(entries, "#<10,%" PRIu32 ",@'%s'>", length, handle);
  // Room for two digits a byte and the line ends, so a large object does not make the string grow
  // again and again.
  entries->reserve(entries->size() + size_t(length) * 2 + length / kHexLineBytes + 1);
  for (uint32_t i = 0; i < length; i++) {
    // Counts bytes, so a full line has 160 digits. An object of 200 bytes gets line ends before
    // bytes 80 and 160, and none at its end.
    if (i > 0 && i % kHexLineBytes == 0) *entries += '\n';
    *entries += kHex[bytes[i] >> 4];
    *entries += kHex[bytes[i] & 0xF];
  }
  free(bytes);
  appendFormat(text, "@'%s'", handle);
  return true;
}

// The literal of one stored value; false when it has none.
bool appendStored(QVExecuteContext* context, const StoredValue& value, std::string* text, std::string* entries) {
  // Tested before the type, so a null is written for every type, even for one whose other values
  // have no literal.
  if (!value.bytes) {
    *text += "NULL";
    return true;
  }
  const uint8_t* b = value.bytes;
  const uint32_t n = value.length;
  switch (value.code) {
    case QVTypePrimaryKey:
    case QVTypeInteger:
      // The numeric cases check the stored length before they load, so a value that is too short
      // fails instead of being read past its end. Numbers are stored with the high byte first.
      if (n < 4) return false;
      appendFormat(text, "%" PRId32, int32_t(load_be32(b)));
      return true;
    case QVTypeBoolean:
      // A byte other than 0 or 1 is refused and not taken as true.
      if (n < 1 || b[0] > 1) return false;
      *text += b[0] == 1 ? "TRUE" : "FALSE";
      return true;
    case QVTypeSmallint:
      if (n < 2) return false;
      appendFormat(text, "%d", int(int16_t(load_be16(b))));
      return true;
    case QVTypeTinyint:  // the byte sign-extended
      if (n < 1) return false;
      appendFormat(text, "%d", int(int8_t(b[0])));
      return true;
    case QVTypeLongint:
      if (n < 8) return false;
      appendFormat(text, "%" PRId64, int64_t(load_be64(b)));
      return true;
    case QVTypeFloat:
    case QVTypeReal:
    case QVTypeDouble: {
      QVDecimal decimal;
      return loadDecimal(value, &decimal) && appendApproximate(text, decimal);
    }
    case QVTypeNumeric:
    case QVTypeDecimal: {
      QVDecimal decimal;
      std::string number;
      if (!loadDecimal(value, &decimal) || !decimalText(decimal, &number)) return false;
      *text += number;
      return true;
    }
    case QVTypeCharacter:
    case QVTypeVarchar:
      appendQuotedText(text, reinterpret_cast<const char*>(b), n);
      return true;
    case QVTypeBit:
    case QVTypeVarbit:
      // No bytes means no literal here; a null was already handled above.
      if (n == 0) return false;
      appendBits(text, value);
      return true;
    case QVTypeDate:
    case QVTypeTime:
    case QVTypeTimeTZ:
    case QVTypeTimestamp:
    case QVTypeTimestampTZ:
      return appendDateTime(text, value);
    case QVTypeYearMonthInterval: {
      if (n < 4) return false;
      const int32_t months = int32_t(load_be32(b));
      char digits[16];
      // The precision is the number of digits without the sign: -14 prints three characters and
      // becomes INTERVAL '-14' MONTH(2).
      const int count = snprintf(digits, sizeof digits, "%" PRId32, months);
      appendFormat(text, "INTERVAL '%s' MONTH(%d)", digits, months < 0 ? count - 1 : count);
      return true;
    }
    case QVTypeDayTimeInterval:
      return appendDayTimeInterval(text, value);
    case QVTypeClob:
    case QVTypeBlob:
      return appendLargeObject(context, text, entries, value);
    case QVTypeCircaDate:
      return appendCirca(text, value);
    default:  // ANY TYPE in a row keeps no actual type
      return false;
  }
}

// The text of a table row's column, or the reason it has none.
StoredValue columnValue(QVTRow* row, const IL2Atom* type, uint32_t column) {
  // The type's precision slot serves as the parameter: the bit count for bit strings, the fraction
  // digits for times. A null column keeps null bytes, which appendStored writes as NULL.
  StoredValue value{il2SlotInt(type, IL2TypeSlotCode), il2SlotInt(type, IL2TypeSlotPrecision), nullptr, 0};
  value.bytes = qvtGetColumnValue(row, column, &value.length);
  return value;
}

// The descriptor counts columns from 1 and the row from 0, so position 1 is column 0.
uint32_t positionOf(const IL2Atom* column) { return uint32_t(il2SlotInt(column, IL2ColumnSlotPosition) - 1); }

// Appends the record (entries, then the statement) to the transaction's log.
int logRecord(QVExecuteContext* context, const std::string& entries, const std::string& statement) {
  // Without a transaction there is no log to write to, which counts as success.
  if (!context->transaction) return 1;
  if (entries.empty()) {
    qvtLogStatement(context->transaction, statement.data(), uint32_t(statement.size()));
    return 1;
  }
  // Entries and statement go in as one record, entries first, so the replay has met each handle
  // before the statement uses it.
  const std::string record = entries + statement;
  qvtLogStatement(context->transaction, record.data(), uint32_t(record.size()));
  return 1;
}

// "<leading><table><trailing>"; false after the lookup reported why.
bool prefix(QVExecuteContext* context, const char* leading, IL2Atom* baseTable, const char* trailing,
            std::string* text) {
  *text = leading;
  std::string name;
  // The text was assigned, not appended to, so prefix has to be the first step of building a
  // statement.
  if (!qvexecQuotedTableName(context, il2SlotInt(baseTable, IL2TableSlotKey), &name)) return false;
  *text += name;
  *text += trailing;
  return true;
}

}  // namespace

// On failure text and entries may already hold part of a value; a caller that gets 0 has to give
// up both.
int qvexecColumnLiteral(QVExecuteContext* context, QVTRow* row, const IL2Atom* type, uint32_t column,
                        const char* name, std::string* text, std::string* entries) {
  if (!appendStored(context, columnValue(row, type, column), text, entries)) return noLiteral(context, name);
  return 1;
}

int qvexecValueLiteral(QVExecuteContext* context, const QVExpr* value, const char* name, std::string* text,
                       std::string* entries) {
  QVExpr actual;
  // Works on a copy, because a value of ANY TYPE gets its actual type code set below and the
  // caller's record is const.
  memcpy(&actual, value, sizeof actual);
  int32_t code = qvexecTypeCode(value);
  int32_t parameter = qvexecTypeParam(value, 1);
  if (code == QVTypeAny) {
    code = value->anyActualType;
    // The declared parameter belongs to ANY TYPE, not to the actual type. With 0, a bit string is
    // written with all its stored bits.
    parameter = 0;
    qvexecSetTypeCode(&actual, code);
  }
  // The stored form may be built in this room, so it has to live until appendStored has read the
  // bytes.
  uint8_t room[QVStoredValueRoom];
  const void* bytes = nullptr;
  uint32_t length = 0;
  // A code that is still ANY TYPE here means that no actual type is known, so there is nothing to
  // choose a literal by.
  if (code == QVTypeAny || qvtinfStoredForm(&actual, room, &bytes, &length) != 1) return noLiteral(context, name);
  const StoredValue stored{code, parameter, static_cast<const uint8_t*>(bytes), length};
  if (!appendStored(context, stored, text, entries)) return noLiteral(context, name);
  return 1;
}

void qvexecAppendQuotedName(std::string* text, const char* name) {
  *text += '"';
  // A null name gives an empty pair of quotes. The name a"b is written "a""b", so a quote inside a
  // name cannot end it early.
  for (const char* c = name ? name : ""; *c; c++) {
    if (*c == '"') *text += '"';
    *text += *c;
  }
  *text += '"';
}

int qvexecQuotedTableName(QVExecuteContext* context, int32_t tableKey, std::string* text) {
  QVTRow* table = qvcatRowByKey(context, qvcatTableId(context, QVBT_TABLES), tableKey);
  if (!table) return 0;
  // The table's row holds the key of its schema, so the name takes two lookups. Each row obtained
  // is released on every way out.
  QVTRow* schema = qvcatRowByKey(context, qvcatTableId(context, QVBT_SCHEMATA), qvcatIntColumn(table, kTableSchemaColumn));
  if (!schema) {
    qvtReleaseRow(table);
    return 0;
  }
  uint32_t length = 0;
  const char* bytes = qvcatTextColumn(schema, kNameColumn, &length);
  // Both names are copied into strings before the rows are released, since the text may lie inside
  // them.
  const std::string schemaName(bytes ? bytes : "", bytes ? length : 0);
  bytes = qvcatTextColumn(table, kNameColumn, &length);
  const std::string tableName(bytes ? bytes : "", bytes ? length : 0);
  qvtReleaseRow(schema);
  qvtReleaseRow(table);
  // The output is touched only after both lookups succeeded; on failure it keeps what it held.
  text->clear();
  qvexecAppendQuotedName(text, schemaName.c_str());
  *text += '.';
  qvexecAppendQuotedName(text, tableName.c_str());
  return 1;
}

// Appends to condition without clearing it, so qvexecLogDeleteRow can pass a statement that
// already ends in WHERE. The values are those of the row at the time of the call.
int qvexecKeyCondition(QVExecuteContext* context, QVTRow* row, const IL2Atom* primaryKey, std::string* condition,
                       std::string* entries) {
  if (!primaryKey) return noLiteral(context, "a row without a primary key");
  const IL2Atom* columns = il2Slot(primaryKey, IL2KeyConstraintSlotColumns);
  const int32_t count = il2SlotInt(primaryKey, IL2KeyConstraintSlotCount);
  // A count that is zero, negative or larger than the column list is treated like a missing key,
  // because a condition over no columns would not limit the statement to one row.
  if (count <= 0 || count > il2ListCount(columns)) return noLiteral(context, "a row without a primary key");
  for (int32_t i = 0; i < count; i++) {
    const IL2Atom* column = il2ListItem(columns, i);
    const char* name = il2SlotStringText(column, IL2ColumnSlotName);
    if (i > 0) *condition += " AND ";
    qvexecAppendQuotedName(condition, name);
    *condition += " = ";
    if (!qvexecColumnLiteral(context, row, il2Slot(column, IL2ColumnSlotType), positionOf(column), name, condition,
                             entries))
      return 0;
  }
  return 1;
}

int qvexecLogInsertRow(QVExecuteContext* context, IL2Atom* baseTable, QVTRow* row) {
  std::string text, entries;
  // The statement has no column list, so the values must cover all columns of the descriptor in
  // its order.
  if (!prefix(context, "INSERT INTO ", baseTable, " VALUES ", &text)) return 0;
  const IL2Atom* columns = il2Slot(baseTable, IL2TableSlotColumns);
  const int count = il2ListCount(columns);
  // The parentheses are left out for a single column: VALUES 5; but VALUES (5, 'a');.
  if (count > 1) text += '(';
  for (int i = 0; i < count; i++) {
    const IL2Atom* column = il2ListItem(columns, i);
    if (i > 0) text += ", ";
    if (!qvexecColumnLiteral(context, row, il2Slot(column, IL2ColumnSlotType), positionOf(column),
                             il2SlotStringText(column, IL2ColumnSlotName), &text, &entries))
      return 0;
  }
  if (count > 1) text += ')';
  text += ';';
  return logRecord(context, entries, text);
}

// Reads the new values from row, so it has to run after the change, while before was taken ahead
// of it.
int qvexecLogUpdateRow(QVExecuteContext* context, IL2Atom* setColumns, QVTRow* row, IL2Atom* baseTable,
                       const std::string& before, const std::string& beforeEntries) {
  // Starts with the entries of the key condition, so that handles named in the WHERE clause are in
  // the same record as those of the SET clause.
  std::string text, entries = beforeEntries;
  if (!prefix(context, "UPDATE ", baseTable, " SET ", &text)) return 0;
  for (int i = 0; i < il2ListCount(setColumns); i++) {
    // An UPDATE through a view names view columns; name, type and position must be those of the
    // base table that the logged statement addresses.
    IL2Atom* column = qviswBaseColumn(il2ListItem(setColumns, i));
    const char* name = il2SlotStringText(column, IL2ColumnSlotName);
    if (i > 0) text += ", ";
    qvexecAppendQuotedName(&text, name);
    text += " = ";
    if (!qvexecColumnLiteral(context, row, il2Slot(column, IL2ColumnSlotType), positionOf(column), name, &text,
                             &entries))
      return 0;
  }
  text += " WHERE ";
  text += before;
  text += ';';
  return logRecord(context, entries, text);
}

int qvexecLogDeleteRow(QVExecuteContext* context, QVTRow* row, const IL2Atom* primaryKey, IL2Atom* baseTable) {
  std::string text, entries;
  if (!prefix(context, "DELETE FROM ", baseTable, "", &text)) return 0;
  // Without a row there is no WHERE clause and the primary key is not looked at.
  if (row) {
    text += " WHERE ";
    if (!qvexecKeyCondition(context, row, primaryKey, &text, &entries)) return 0;
  }
  text += ';';
  return logRecord(context, entries, text);
}

int qvexecLogUniqueCounter(QVExecuteContext* context, IL2Atom* baseTable, uint32_t counter) {
  std::string text;
  // Leaves the table name directly behind the equals sign; the counter is put between the two
  // below.
  if (!prefix(context, kUniquePrefix, baseTable, " FOR REPLICATION;", &text)) return 0;
  // The counter goes over the spaces after "=": the text's place for it.
  char digits[kUniqueRoom + 1];
  // Left-aligned and filled up to 11 characters, so 42 is followed by nine spaces and a ten-digit
  // counter still by one.
  snprintf(digits, sizeof digits, "%-11" PRIu32, counter);
  // Inserting at offset 11, the length of the prefix, turns SET UNIQUE="S"."T" into SET UNIQUE=42
  // FOR "S"."T", with the filling spaces after 42.
  text.insert(strlen(kUniquePrefix), std::string(digits) + "FOR ");
  return logRecord(context, std::string(), text);
}
