/*
 * Turns type codes and checked type nodes into display text through two constant name tables, and
 * sorts codes into classes by range tests. The text function reads the node's slots once, then
 * lets the code decide which of them appear. Tables and tests both depend on the numeric order of
 * the enum.
 */
#include "QVDataTypes.h"

#include <cstdio>
#include <cstring>

#include "IL2Atom.h"

namespace {

// Indexed by type code; INTERVAL stands twice because codes 18 and 19 share the name and differ
// only in their fields.
constexpr const char* kTypeNames[] = {
    "PRIMARY KEY", "BOOLEAN",  "INTEGER",     "SMALLINT",          "FLOAT",
    "REAL",        "DOUBLE PRECISION",        "NUMERIC",           "DECIMAL",
    "CHARACTER",   "CHARACTER VARYING",       "BIT",               "BIT VARYING",
    "DATE",        "TIME",     "TIME WITH TIME ZONE",              "TIMESTAMP",
    "TIMESTAMP WITH TIME ZONE", "INTERVAL",   "INTERVAL",          "CLOB",
    "BLOB",        "TINYINT",  "LONGINT",     "CIRCA DATE",        "ANY TYPE",
};
static_assert(sizeof kTypeNames / sizeof kTypeNames[0] == QVTypeAny + 1);

constexpr const char* kFieldNames[] = {"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"};

// Slot i of a type node, 0 when the node is too short to have it.
int slot(const IL2Atom* node, int i) {
  // Slot i sits at word i + 1, so slot 4 needs a node of at least six words.
  return static_cast<int>(il2WordCount(node)) > i + 1 ? il2SlotInt(node, i) : 0;
}

}  // namespace

const char* qvtypeName(int code) {
  // Tested before the range check, which would also catch -1.
  if (code == QVTypeUnknown) return "UNKNOWN";
  if (code < 0 || code > QVTypeAny) return "Unknown type";
  return kTypeNames[code];
}

const char* qvtypeIntervalFieldName(int field) {
  return field >= QVFieldYear && field <= QVFieldSecond ? kFieldNames[field] : "Unknown type";
}

char* qvtypeText(const IL2Atom* typeNode, char* buffer) {
  const int code = typeNode == nullptr ? QVTypeUnknown : il2TypeCode(typeNode);
  const int precision = slot(typeNode, 2), start = slot(typeNode, 3), end = slot(typeNode, 4);
  const char* name = qvtypeName(code);
  switch (code) {
    case QVTypeFloat:
      // Only this precision is left out; a missing slot prints as FLOAT(0).
      if (precision == 19)
        snprintf(buffer, QVTYPE_TEXT_MAX, "%s", name);
      else
        snprintf(buffer, QVTYPE_TEXT_MAX, "%s(%d)", name, precision);
      break;
    case QVTypeNumeric:
    case QVTypeDecimal:
      // For these types slot 4 holds the scale, so precision 10 and scale 2 give NUMERIC(10, 2).
      snprintf(buffer, QVTYPE_TEXT_MAX, "%s(%d, %d)", name, precision, end);
      break;
    case QVTypeCharacter:
    case QVTypeVarchar:
    case QVTypeBit:
    case QVTypeVarbit:
      snprintf(buffer, QVTYPE_TEXT_MAX, "%s(%d)", name, precision);
      break;
    case QVTypeYearMonthInterval:
      // A MONTH start decides alone; otherwise fields 0 and 0 give YEAR, 0 and 1 give YEAR TO
      // MONTH.
      snprintf(buffer, QVTYPE_TEXT_MAX, "%s%s", name,
               start == QVFieldMonth ? " MONTH" : start == end ? " YEAR" : " YEAR TO MONTH");
      break;
    case QVTypeDayTimeInterval:
      // Equal fields are named once; 2 and 5 give INTERVAL DAY TO SECOND.
      if (start == end)
        snprintf(buffer, QVTYPE_TEXT_MAX, "%s %s", name, qvtypeIntervalFieldName(start));
      else
        snprintf(buffer, QVTYPE_TEXT_MAX, "%s %s TO %s", name, qvtypeIntervalFieldName(start),
                 qvtypeIntervalFieldName(end));
      break;
    default:
      snprintf(buffer, QVTYPE_TEXT_MAX, "%s", name);
      break;
  }
  return buffer;
}

int qvtypeIsNumeric(int code) {
  // The two later integer codes lie outside the contiguous range and are tested singly.
  return (code >= QVTypeInteger && code <= QVTypeDecimal) || code == QVTypeTinyint || code == QVTypeLongint;
}
int qvtypeIsDateTime(int code) { return code >= QVTypeDate && code <= QVTypeDayTimeInterval; }
int qvtypeIsInterval(int code) { return code == QVTypeYearMonthInterval || code == QVTypeDayTimeInterval; }
int qvtypeIsCharacter(int code) { return code == QVTypeCharacter || code == QVTypeVarchar; }
