// Data-type codes, their display names, the text of a full type descriptor
// and the class tests. Codes -1 (unknown) and 0 to 25; interval fields are
// numbered YEAR 0 to SECOND 5. No state: every function may run on any thread.
#pragma once

#include <cstddef>

struct IL2Atom;

enum QVTypeCode : int {
  QVTypeUnknown = -1,
  QVTypePrimaryKey = 0,
  QVTypeBoolean = 1,
  QVTypeInteger = 2,
  QVTypeSmallint = 3,
  QVTypeFloat = 4,
  QVTypeReal = 5,
  QVTypeDouble = 6,
  QVTypeNumeric = 7,
  QVTypeDecimal = 8,
  QVTypeCharacter = 9,
  QVTypeVarchar = 10,
  QVTypeBit = 11,
  QVTypeVarbit = 12,
  QVTypeDate = 13,
  QVTypeTime = 14,
  QVTypeTimeTZ = 15,
  QVTypeTimestamp = 16,
  QVTypeTimestampTZ = 17,
  QVTypeYearMonthInterval = 18,
  QVTypeDayTimeInterval = 19,
  QVTypeClob = 20,
  QVTypeBlob = 21,
  QVTypeTinyint = 22,
  QVTypeLongint = 23,
  QVTypeCircaDate = 24,
  QVTypeAny = 25,
};

enum QVIntervalField : int {
  QVFieldYear = 0,
  QVFieldMonth = 1,
  QVFieldDay = 2,
  QVFieldHour = 3,
  QVFieldMinute = 4,
  QVFieldSecond = 5,
};

// Room qvtypeText needs: the longest name plus two numbers or two field names.
constexpr size_t QVTYPE_TEXT_MAX = 64;

// Constant texts; "Unknown type" for codes and field numbers outside the tables.
const char* qvtypeName(int code);
const char* qvtypeIntervalFieldName(int field);

// The full type text of a checked type node (kind 51: slot 1 code, slot 2
// length or precision, slot 3 interval start field, slot 4 scale or interval
// end field) into buffer, which must hold QVTYPE_TEXT_MAX bytes; returns
// buffer. Slots the node does not have read as 0; a null node is "UNKNOWN".
char* qvtypeText(const IL2Atom* typeNode, char* buffer);

int qvtypeIsNumeric(int code);   // 2 to 8, 22, 23
int qvtypeIsDateTime(int code);  // 13 to 19 (intervals included)
int qvtypeIsInterval(int code);  // 18, 19
int qvtypeIsCharacter(int code); // 9, 10 (not CLOB)
