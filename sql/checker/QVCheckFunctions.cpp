/*
 * Checks built-in functions: each parse node becomes a compiled node that carries its result type,
 * its operands and any raw parse slots. qviswCheckFunction switches on the parse kind and calls a
 * check for that family; most checks fetch operand and type through operandOf, compare type codes,
 * report a mismatch and still build the node. Types may be null throughout, and codeOf turns that
 * into QVTypeUnknown so that the tests need no null check. The INDEX forms share
 * qviswRowIndexTable, which reads the FROM list from context->currentTableNode, so that list must
 * be in place before they are checked. The only state kept between calls is the installed
 * completion reporter.
 */
#include "QVCheckFunctions.h"

#include <cstring>
#include <initializer_list>

#include "IL1Atom.h"
#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCheckCondition.h"
#include "QVCheckExpression.h"
#include "QVCheckJoins.h"
#include "QVCheckNames.h"
#include "QVCheckOperators.h"
#include "QVCheckScope.h"
#include "QVCollations.h"
#include "QVCheckStatement.h"
#include "QVContextNesting.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"
#include "QVParseExpressions.h"
#include "QVParseLiterals.h"
#include "QVParseSet.h"
#include "QVParseTableDefinitions.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"

namespace {

// Means "no key" for catalogue objects and is the largest int32_t; kLongestText is one below it,
// so a text of the greatest length is not taken for this value.
constexpr int32_t kNone = 0x7FFFFFFF;
constexpr int32_t kSessionTextLength = 256;
constexpr int32_t kLongestText = 0x7FFFFFFE;
constexpr int32_t kNewUidBits = 0x100000;
constexpr int32_t kZoneDataBits = 1000000;
// Translation rows: the source and target character sets.
constexpr uint32_t kTranslationSourceColumn = 4;
constexpr uint32_t kTranslationTargetColumn = 5;

// Shared by all contexts and read without a lock. It is null until a reporter is installed, so
// callers test it before the call.
QVCompletionReporter gCompletion = nullptr;

// A null type is normal here: an operand whose check failed has none, and neither has a
// placeholder.
int codeOf(const IL2Atom* type) { return type ? il2TypeCode(type) : QVTypeUnknown; }
bool isInteger(int code) {
  return code == QVTypeInteger || code == QVTypeSmallint || code == QVTypeTinyint || code == QVTypeLongint;
}
bool isBitString(int code) { return code == QVTypeBit || code == QVTypeVarbit; }

// Checks one operand and hands back its type beside it. The type can be null while the operand is
// not, which is how checkPosition recognises a placeholder.
IL2Atom* operandOf(QVExecuteContext* context, IL1Atom* node, int child, IL2Atom** type) {
  IL2Atom* operand = qviswCheckValueExpression(context, il1Child(node, child));
  *type = qviswExpressionType(context, operand);
  return operand;
}

// A new type node with the slots of type and another code.
IL2Atom* copyType(QVExecuteContext* context, const IL2Atom* type, int code) {
  // No type in, no type out, so a failed operand leads to a node without a type instead of a read
  // through null. The slots are copied unread and their meaning depends on the code, so the new
  // code has to belong to the same family as the old one: character to VARCHAR, bit to VARBIT,
  // time to time with zone.
  if (!type) return nullptr;
  return qviswMakeType(context, code, il2Slot(type, 2), il2Slot(type, 3), il2Slot(type, 4), il2Slot(type, 5));
}

constexpr uint32_t kTableNameColumn = 3;  // TABLES: the table's name

IL2Atom* intType(QVExecuteContext* context) { return qviswNumericType(context, QVTypeInteger, 31, 0); }

// VARCHAR(256) of SQL_TEXT, coercible.
IL2Atom* sessionTextType(QVExecuteContext* context, int32_t length = kSessionTextLength) {
  // qviswTextType supplies the character set, collation and coercibility; only the code is
  // replaced, so the result varies in length up to the limit passed.
  IL2Atom* type = qviswTextType(context, length);
  il2SetSlot(type, IL2TypeSlotCode, QVTypeVarchar);
  return type;
}

bool insideStoredCheck(QVExecuteContext* context) {
  return qvecFindContext(context, IL2KindCheckDef) != nullptr;
}

// One check for the three length functions, which differ in the operands they take, the compiled
// kind and the result type.
IL2Atom* checkLength(QVExecuteContext* context, IL1Atom* node, int kind) {
  IL2Atom* type;
  IL2Atom* operand = operandOf(context, node, 2, &type);
  const int code = codeOf(type);
  const bool text = qvtypeIsCharacter(code) || isBitString(code);
  const char* name = kind == QVNODE_BIT_LENGTH ? "BIT_LENGTH" : kind == QVNODE_CHARACTER_LENGTH ? "CHARACTER_LENGTH"
                                                                                               : "OCTET_LENGTH";
  // Large objects are taken by OCTET_LENGTH alone; BIT_LENGTH and CHARACTER_LENGTH of a CLOB or
  // BLOB are refused.
  const bool allowed = text || (kind == QVNODE_OCTET_LENGTH && (code == QVTypeClob || code == QVTypeBlob));
  if (!allowed) qvsesSemanticError(context, QVERR_FUNCTION_OPERAND, name);
  // A bit count can pass the range of INTEGER: 268,435,456 bytes are 2,147,483,648 bits, one more
  // than 31 binary digits hold. Hence DECIMAL(38,0) here and INTEGER for the other two.
  if (kind == QVNODE_BIT_LENGTH)
    return il2Make2(context, IL2KindBitLength, qviswNumericType(context, QVTypeDecimal, 38, 0), operand);
  // Characters of a bit string are its bytes.
  const int compiled = kind == QVNODE_CHARACTER_LENGTH && !isBitString(code) ? IL2KindCharacterLength
                                                                             : IL2KindOctetLength;
  return il2Make2(context, compiled, intType(context), operand);
}

// The key of an INFORMATION_SCHEMA translation, or none.
int32_t schemaTranslation(QVExecuteContext* context, const char* name) {
  // Two lookups, first the schema in the current catalogue and then the translation in that
  // schema, so a translation of the same name in another schema is not picked up.
  QVTRow* schema = qvcatRowByKeyAndName(context, qvcatTableId(context, QVBT_SCHEMATA), context->catalogKey,
                                        "INFORMATION_SCHEMA");
  if (!schema) return kNone;
  // The id is copied out before the row is released; the row must not be read afterwards.
  const auto schemaKey = static_cast<int32_t>(qvtRowId(schema));
  qvtReleaseRow(schema);
  QVTRow* row = qvcatRowByKeyAndName(context, qvcatTableId(context, QVBT_TRANSLATIONS), schemaKey, name);
  if (!row) return kNone;
  const auto key = static_cast<int32_t>(qvtRowId(row));
  qvtReleaseRow(row);
  return key;
}

// UPPER and LOWER are compiled as a TRANSLATE with a fixed translation from the catalogue. The
// operand must already be checked, and the result shares the operand's type node, so changing one
// type would change the other.
IL2Atom* translateNode(QVExecuteContext* context, IL2Atom* operand, bool upper) {
  IL2Atom* type = qviswExpressionType(context, operand);
  if (!qvtypeIsCharacter(codeOf(type))) qvsesSemanticError(context, QVERR_FUNCTION_NOT_CHARACTER, "CHARACTER");
  const int32_t key = schemaTranslation(context, upper ? "TO_UPPER" : "TO_LOWER");
  // A missing translation is only a completion condition, not an error: the node is built with
  // kNone as its translation key.
  if (key == kNone && gCompletion)
    gCompletion(context, upper ? QVERR_NO_UPPER_TRANSLATION : QVERR_NO_LOWER_TRANSLATION);
  return il2Make3(context, IL2KindTranslate, type, operand, il2Make2(context, IL2KindTranslation, key, nullptr));
}

// TRANSLATE with a named translation: the operand's character set must be the translation's source
// set, and the result takes the target set.
IL2Atom* checkTranslate(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom* type;
  IL2Atom* operand = operandOf(context, node, 2, &type);
  if (!qvtypeIsCharacter(codeOf(type))) qvsesSemanticError(context, QVERR_TRANSLATE_OPERAND, "TRANSLATE");
  IL2Atom* translation = qviswCheckTranslationName(context, il1Child(node, 3));
  // The name check may return nothing or a node of another kind, so the key slot is read only
  // after the kind has been tested.
  const int32_t key = translation && il2Kind(translation) == IL2KindTranslation
                          ? il2SlotInt(translation, IL2TranslationSlotKey)
                          : kNone;
  QVTRow* row = key == kNone ? nullptr : qvcatRowByKey(context, qvcatTableId(context, QVBT_TRANSLATIONS), key);
  // Without a catalogue row the two character sets are unknown, so the set comparison is skipped
  // and the result keeps the operand's type.
  if (!row) return il2Make3(context, IL2KindTranslate, type, operand, translation);
  const int32_t source = qvcatIntColumn(row, kTranslationSourceColumn);
  const int32_t target = qvcatIntColumn(row, kTranslationTargetColumn);
  qvtReleaseRow(row);
  IL2Atom* targetSet = il2Make2(context, IL2KindCharacterSet, target, nullptr);
  // The result's length is the general maximum and is not derived from the operand's. Its
  // collation is the default one of the target set, since the operand's collation belongs to the
  // source set.
  IL2Atom* result = qviswMakeType(context, QVTypeCharacter, kLongestText, targetSet,
                                  qviswDefaultCollation(context, targetSet), IL2CoercibilityImplicit);
  // The slot named for the radix of numbers holds the character set node when the type is a text;
  // the kind test below guards against operands where it holds something else.
  const IL2Atom* operandSet = type ? il2Slot(type, IL2TypeSlotRadix) : nullptr;
  if (il2Kind(operandSet) != IL2KindCharacterSet || il2SlotInt(operandSet, IL2CharacterSetSlotKey) != source)
    qvsesSemanticError(context, QVERR_TRANSLATE_CHARACTER_SET, nullptr);
  return il2Make3(context, IL2KindTranslate, result, operand, translation);
}

// Both operands must be texts of one character set. The result is an INTEGER.
IL2Atom* checkPosition(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom *subType, *stringType;
  IL2Atom* sub = operandOf(context, node, 2, &subType);
  IL2Atom* string = operandOf(context, node, 3, &stringType);
  // A placeholder takes the other operand's type.
  const bool subUntyped = sub && !subType, stringUntyped = string && !stringType;
  // True when exactly one side is a placeholder. With two placeholders the flags are equal and the
  // next branch sees an unknown code on both sides and refuses them. An operand that failed its
  // check is null and does not count as a placeholder.
  if (subUntyped != stringUntyped) {
    IL2Atom* typed = subUntyped ? stringType : subType;
    if (!qvtypeIsCharacter(codeOf(typed))) qvsesSemanticError(context, QVERR_FUNCTION_OPERAND, "POSITION");
    // The placeholder gets the very type node of the other operand, not a copy, and gets it even
    // when that type has just been refused.
    il2SetSlot(subUntyped ? sub : string, IL2SlotType, typed);
  } else if (!qvtypeIsCharacter(codeOf(subType)) || !qvtypeIsCharacter(codeOf(stringType))) {
    qvsesSemanticError(context, QVERR_FUNCTION_OPERAND, "POSITION");
  } else if (!qviswSameCharacterSet(context, subType, stringType)) {
    qvsesSemanticError(context, QVERR_POSITION_CHARACTER_SET, nullptr);
  }
  return il2Make3(context, IL2KindPosition, intType(context), sub, string);
}

// The character to trim is optional; without it the compiled slot stays null and no comparison is
// made. The result is a VARCHAR with the source's length, set and collation, as trimming can only
// shorten the text.
IL2Atom* checkTrim(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom *characterType = nullptr, *sourceType;
  IL2Atom* character = il1Child(node, 3) ? operandOf(context, node, 3, &characterType) : nullptr;
  IL2Atom* source = operandOf(context, node, 4, &sourceType);
  // A copy of another type would carry its slots as a text's (a radix as
  // the character set): the refused operand gets a text type of its own.
  const bool text = qvtypeIsCharacter(codeOf(sourceType));
  if (!text) qvsesSemanticError(context, QVERR_FUNCTION_OPERAND, "TRIM");
  // Tested even after the source was refused, so one wrong source can bring two errors.
  if (character && !qviswTypesComparable(context, sourceType, characterType))
    qvsesSemanticError(context, QVERR_NOT_COMPARABLE, nullptr);
  IL2Atom* type = text ? copyType(context, sourceType, QVTypeVarchar) : sessionTextType(context);
  return il2Make4(context, IL2KindTrim, type, il1SlotValue(node, 2), character, source);
}

// Start and length may be of any numeric type; the length is optional and its slot is null when it
// is not written.
IL2Atom* checkSubstring(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom *type, *startType, *lengthType = nullptr;
  IL2Atom* operand = operandOf(context, node, 2, &type);
  IL2Atom* start = operandOf(context, node, 3, &startType);
  IL2Atom* length = il1Child(node, 4) ? operandOf(context, node, 4, &lengthType) : nullptr;
  if (!qvtypeIsNumeric(codeOf(startType)) || (length && !qvtypeIsNumeric(codeOf(lengthType))))
    qvsesSemanticError(context, QVERR_VALUE_NOT_NUMERIC, nullptr);
  // The kind of operand chooses both the compiled node and the varying result type. The declared
  // length is taken over from the operand whatever start and length say: a part of a CHAR(10) is a
  // VARCHAR(10), a part of a BIT(16) a VARBIT(16).
  const int code = codeOf(type);
  if (qvtypeIsCharacter(code))
    return il2Make4(context, IL2KindSubstring, copyType(context, type, QVTypeVarchar), operand, start, length);
  if (isBitString(code))
    return il2Make4(context, IL2KindBitSubstring, copyType(context, type, QVTypeVarbit), operand, start, length);
  qvsesSemanticError(context, QVERR_SUBSTRING_OPERAND, nullptr);
  return nullptr;
}

// Gives a time or timestamp a zone, which is LOCAL, an interval or a text with the zone's name.
IL2Atom* checkAtTimeZone(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom* type;
  IL2Atom* operand = operandOf(context, node, 2, &type);
  const int code = codeOf(type);
  // A range test on the type codes: it relies on the time and timestamp codes, with and without
  // zone, lying together between these two. A type code added in between would be accepted here.
  if (code < QVTypeTime || code > QVTypeTimestampTZ) qvsesSemanticError(context, QVERR_ZONE_OPERAND, nullptr);
  IL1Atom* zoneNode = il1Child(node, 3);
  IL2Atom* zone;
  // LOCAL has no expression to check, so the zone node is built directly, with the same HOUR TO
  // MINUTE interval type that a LOCAL zone gets in qviswCheckFunction.
  if (il1Kind(zoneNode) == QVNODE_LOCAL_TIME_ZONE) {
    zone = il2Make1(context, IL2KindLocalTimeZone,
                    qviswMakeType(context, QVTypeDayTimeInterval, 0, QVFieldHour, QVFieldMinute, 0));
  } else {
    zone = qviswCheckValueExpression(context, zoneNode);
    const IL2Atom* zoneType = qviswExpressionType(context, zone);
    const int zoneCode = codeOf(zoneType);
    // An interval must run exactly from HOUR to MINUTE; an INTERVAL HOUR is refused although it
    // could express whole-hour zones. The slots are read as fields only once the code is known to
    // be an interval's.
    if (qvtypeIsInterval(zoneCode)) {
      if (il2SlotInt(zoneType, IL2TypeSlotStartField) != QVFieldHour ||
          il2SlotInt(zoneType, IL2TypeSlotEndField) != QVFieldMinute)
        qvsesSemanticError(context, QVERR_ZONE_INTERVAL, nullptr);
    } else if (!qvtypeIsCharacter(zoneCode)) {
      qvsesSemanticError(context, QVERR_ZONE_NAME, nullptr);
    }
  }
  // Both time codes give TIME WITH TIME ZONE; all others, a refused operand's included, give
  // TIMESTAMP WITH TIME ZONE. The remaining slots are carried over from the operand's type.
  const int resultCode = code == QVTypeTime || code == QVTypeTimeTZ ? QVTypeTimeTZ : QVTypeTimestampTZ;
  return il2Make3(context, IL2KindAtTimeZone, copyType(context, type, resultCode), operand, zone);
}

// These functions have no operands, so only the compiled kind differs; all return the session text
// type.
IL2Atom* checkNiladic(QVExecuteContext* context, IL1Atom* node) {
  int compiled;
  switch (il1Kind(node)) {
    case QVNODE_CURRENT_USER: compiled = IL2KindCurrentUser; break;
    case QVNODE_SESSION_USER: compiled = IL2KindSessionUser; break;
    case QVNODE_SYSTEM_USER: compiled = IL2KindSystemUser; break;
    case QVNODE_CURRENT_CATALOG: compiled = IL2KindCurrentCatalog; break;
    case QVNODE_CURRENT_SCHEMA: compiled = IL2KindCurrentSchema; break;
    case QVNODE_SERVER_NAME: compiled = IL2KindServerName; break;
    case QVNODE_USER_VALUE: compiled = IL2KindRowUser; break;
    case QVNODE_GROUP_VALUE: compiled = IL2KindRowGroup; break;
    // Stands for QVNODE_PASSWD, but catches every kind without a case above. A new kind sent here
    // by qviswCheckFunction needs its own case, or it compiles as IL2KindPasswd without an error.
    default: compiled = IL2KindPasswd; break;
  }
  if (insideStoredCheck(context)) qvsesSemanticError(context, QVERR_NIL_USER_IN_CHECK, nullptr);
  return il2Make1(context, compiled, sessionTextType(context));
}

// The compiled nodes keep a pointer to the parse node in slot 2, so the parse tree must live as
// long as they are used.
IL2Atom* checkCurrentDateTime(QVExecuteContext* context, IL1Atom* node) {
  if (insideStoredCheck(context)) qvsesSemanticError(context, QVERR_NIL_DATETIME_IN_CHECK, nullptr);
  switch (il1Kind(node)) {
    case QVNODE_CURRENT_DATE:
      return il2Make2(context, IL2KindCurrentDate, qviswMakeType(context, QVTypeDate, 0, 0, 0, 0), node);
    case QVNODE_CURRENT_TIME:
      // The type code comes from the parse node's slot 1, so the choice of type has been made
      // before this check.
      return il2Make2(context, IL2KindCurrentTime,
                      qviswMakeType(context, il1SlotValue(node, 1), il1SlotValue(node, 2), 0, 0, 0), node);
    default:
      return il2Make2(context, IL2KindCurrentTimestamp,
                      qviswMakeType(context, il1SlotValue(node, 1), il1SlotValue(node, 2), 0, 0, 0), node);
  }
}

// The wider integer type of & and |.
IL2Atom* widerInteger(IL2Atom* left, IL2Atom* right) {
  // The order is TINYINT, SMALLINT, INTEGER, LONGINT. SMALLINT with LONGINT gives the right type,
  // INTEGER with SMALLINT the left one. One of the two given nodes is returned, never a new one.
  const int l = codeOf(left), r = codeOf(right);
  switch (l) {
    // Nothing is narrower than TINYINT, so the right type is always at least as wide.
    case QVTypeTinyint: return right;
    case QVTypeSmallint: return r == QVTypeInteger || r == QVTypeLongint ? right : left;
    case QVTypeInteger: return r == QVTypeLongint ? right : left;
    // LONGINT is the widest already. A left type that is no integer also ends here and is returned
    // as it is, possibly null; checkBitwise has reported it by then.
    default: return left;
  }
}

IL2Atom* checkBitwise(QVExecuteContext* context, IL1Atom* node, bool isAnd) {
  IL2Atom *leftType, *rightType;
  IL2Atom* left = operandOf(context, node, 2, &leftType);
  IL2Atom* right = operandOf(context, node, 3, &rightType);
  const char* text = isAnd ? "&" : "|";
  // Shares the error number of the modulo operator; the operator's text tells the user which one
  // was meant.
  if (!isInteger(codeOf(rightType)) || !isInteger(codeOf(leftType)))
    qvsesSemanticError(context, QVERR_MODULO_OPERAND, text);
  return il2Make3(context, isAnd ? IL2KindBitAnd : IL2KindBitOr, widerInteger(leftType, rightType), left, right);
}

IL2Atom* checkIndexEquals(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom* type;
  IL2Atom* value = operandOf(context, node, 3, &type);
  const int code = codeOf(type);
  // A whole-number DECIMAL or NUMERIC is accepted by its scale: DECIMAL(10,0) passes,
  // DECIMAL(10,2) is refused. The scale slot is read only for these two codes, which also keeps a
  // null type from being read.
  const bool exact = (code == QVTypeNumeric || code == QVTypeDecimal) && il2SlotInt(type, IL2TypeSlotScale) == 0;
  if (!isInteger(code) && !exact) qvsesSemanticError(context, QVERR_INDEX_VALUE, nullptr);
  // Integers of every width stay as they are; everything else is wrapped in a cast to INTEGER, a
  // value refused above included.
  if (!isInteger(code)) value = il2Make3(context, IL2KindCast, intType(context), kNone, value);
  return il2Make4(context, IL2KindRowIndexEquals, qviswBooleanType(context),
                  qviswRowIndexTable(context, il1Child(node, 2)), value, nullptr);
}

// DETAILS: the session's default character set and its collation, implicit.
IL2Atom* detailsType(QVExecuteContext* context) {
  IL2Atom* type = sessionTextType(context, kLongestText);
  // Replaces the coercible level that sessionTextType leaves in the type.
  il2SetSlot(type, IL2TypeSlotCoercibility, IL2CoercibilityImplicit);
  return type;
}

// RANK and DETAILS: full-text queries register with the statement's
// full-text query context, which only a collecting statement has.
IL2Atom* checkFullText(QVExecuteContext* context, IL1Atom* node, bool rank) {
  const char* name = rank ? "RANK" : "DETAILS";
  // RANK's child 3 is passed over, while DETAILS has both children tested. An argument that was
  // not written is skipped.
  for (int child : {2, 3}) {
    IL1Atom* argument = il1Child(node, child);
    if (!argument || (rank && child == 3)) continue;
    const int kind = il1Kind(argument);
    // Only a literal is accepted. Another character expression gets the error that asks for a
    // literal, a non-character one the general argument error; the expression is checked just to
    // tell these two apart.
    if (kind != QVNODE_CHARACTER_LITERAL) {
      IL2Atom* checked = qviswCheckValueExpression(context, argument);
      qvsesSemanticError(context, qvtypeIsCharacter(codeOf(qviswExpressionType(context, checked)))
                                      ? QVERR_FULLTEXT_LITERAL
                                      : QVERR_FUNCTION_ARGUMENT,
                         name);
    }
  }
  // Outside a statement that collects full-text queries the node is still built with its proper
  // result type, but with its other slots null.
  if (!context->fullTextContext) {
    qvsesSemanticError(context, rank ? QVERR_RANK_CONTEXT : QVERR_DETAILS_CONTEXT, "");
    return rank ? il2Make3(context, IL2KindRank, intType(context), nullptr, nullptr)
                : il2Make4(context, IL2KindDetails, detailsType(context), nullptr, nullptr, nullptr);
  }
  qviswNotBuilt(context, "full-text queries are not built yet");
  return nullptr;
}

// Both operands must be character values.
IL2Atom* checkCirca(QVExecuteContext* context, IL1Atom* node) {
  IL2Atom *firstType, *secondType;
  IL2Atom* first = operandOf(context, node, 2, &firstType);
  IL2Atom* second = operandOf(context, node, 3, &secondType);
  if (!qvtypeIsCharacter(codeOf(firstType)) || !qvtypeIsCharacter(codeOf(secondType)))
    qvsesSemanticError(context, QVERR_FUNCTION_ARGUMENT, "CIRCA");
  return il2Make3(context, IL2KindCirca, qviswMakeType(context, QVTypeCircaDate, 0, 0, 0, 0), first, second);
}

}  // namespace

// This list and the switch in qviswCheckFunction must be kept in step. A kind listed here without
// a case there falls through to checkCirca, as QVNODE_CIRCA_LITERAL does on purpose of that
// default.
int qviswIsFunctionKind(int kind) {
  switch (kind) {
    case QVNODE_BIT_LENGTH: case QVNODE_CHARACTER_LENGTH: case QVNODE_OCTET_LENGTH: case QVNODE_LOWER:
    case QVNODE_UPPER: case QVNODE_POSITION: case QVNODE_TRANSLATE: case QVNODE_TRIM: case QVNODE_SUBSTRING:
    case QVNODE_LOCAL_TIME_ZONE: case QVNODE_TIME_WITH_ZONE: case QVNODE_CURRENT_USER: case QVNODE_SESSION_USER:
    case QVNODE_SYSTEM_USER: case QVNODE_CURRENT_CATALOG: case QVNODE_CURRENT_DATE: case QVNODE_CURRENT_SCHEMA:
    case QVNODE_CURRENT_TIME: case QVNODE_CURRENT_TIMESTAMP: case QVNODE_DEFAULT: case QVNODE_SERVER_NAME:
    case QVNODE_USER_VALUE: case QVNODE_GROUP_VALUE: case QVNODE_PRIVILEGES: case QVNODE_BIT_AND:
    case QVNODE_PASSWD: case QVNODE_INDEX_EQUALS: case QVNODE_INDEX: case QVNODE_RANK: case QVNODE_DETAILS:
    case QVNODE_NEW_UID: case QVNODE_ABS: case QVNODE_SIGN: case QVNODE_TZ_DATA: case QVNODE_BAR:
    case QVNODE_BACKUP_SIZE: case QVNODE_IDENTITY: case QVNODE_CIRCA_LITERAL:
      return 1;
    default:
      return 0;
  }
}

// Replaces the reporter installed before; passing null turns the reporting off.
void qviswSetCompletionReporter(QVCompletionReporter reporter) { gCompletion = reporter; }

namespace {

// The name a FROM reference answers to: its correlation name, else its
// table's (or view's) own name from the catalogue. The reference must
// stand for one table.
bool referenceNamed(QVExecuteContext* context, const IL2Atom* reference, const char* name) {
  // A reference that covers several tables, such as a join, has no single name and matches
  // nothing.
  const IL2Atom* tables = il2Slot(reference, IL2TableReferenceSlotTables);
  if (il2ListCount(tables) != 1) return false;
  const IL2Atom* table = il2ListItem(tables, 0);
  // A correlation name hides the table's own name: with FROM T AS A, INDEX (A) matches and INDEX
  // (T) does not.
  if (const char* correlation = il2SlotStringText(table, IL2TableSlotCorrelationName))
    return qviswSameName(correlation, name);
  // For a view the name is looked up under the view's own table key, which sits in another slot
  // than a base table's. Without a primary the key is taken from the table node.
  const IL2Atom* primary = il2ListItem(il2Slot(il2Slot(reference, IL2TableReferenceSlotPrimary), 2), 0);
  const bool view = il2Kind(primary) == IL2KindViewTable;
  const int32_t key = primary ? il2SlotInt(primary, view ? IL2ViewTableSlotTableKey : IL2TableSlotKey)
                              : il2SlotInt(table, IL2TableSlotKey);
  QVTRow* row = key == kNone ? nullptr : qvcatRowByKey(context, qvcatTableId(context, QVBT_TABLES), key);
  if (!row) return false;
  uint32_t length = 0;
  const auto* text = reinterpret_cast<const char*>(qvtGetColumnValue(row, kTableNameColumn, &length));
  // The column value comes with a length and is not relied on to end in a zero, hence the counted
  // comparison. It is made before the row is released, because text points at the row's value.
  const bool same = text && qvcolmCompareNamesN(text, length, name, strlen(name)) == 0;
  qvtReleaseRow(row);
  return same;
}

}  // namespace

// Turns the name after INDEX into a zero-based place in the FROM list. Errors also return 0, so a
// caller cannot tell failure from the first table by the result.
int32_t qviswRowIndexTable(QVExecuteContext* context, IL1Atom* name) {
  const auto* references = static_cast<const IL2Atom*>(context->currentTableNode);
  const int count = il2ListCount(references);
  const char* text = name ? il1NodeText(name) : nullptr;
  if (count == 0) {
    // One table without a FROM list (UPDATE, DELETE): nothing to name.
    if (text) qvsesSemanticError(context, QVERR_ROW_INDEX_NAMED, text);
    return 0;
  }
  if (!text) {
    // An omitted name is accepted only when there is one reference it can mean.
    if (count == 1) return 0;
    qvsesSemanticError(context, QVERR_ROW_INDEX_TABLE, nullptr);
    return 0;
  }
  // Holds -1 for no match and -2 for more than one. With FROM A, B, B the name A gives 0, while B
  // sets 1 at the second entry and -2 at the third, which stops the loop and is reported like an
  // unknown name.
  int32_t found = -1;
  for (int i = 0; i < count; i++) {
    if (!referenceNamed(context, il2ListItem(references, i), text)) continue;
    if (found >= 0) {
      found = -2;
      break;
    }
    found = i;
  }
  if (found >= 0) return found;
  qvsesSemanticError(context, QVERR_ROW_INDEX_TABLE, nullptr);
  return 0;
}

IL2Atom* qviswCheckRowIndexIn(QVExecuteContext* context, IL1Atom* node) {
  // The name belongs to the enclosing query, so it is resolved against the current FROM list
  // before the inner query is checked.
  const int32_t member = qviswRowIndexTable(context, il1Child(node, 2));
  IL2Atom* query = qviswCheckQueryExpression(context, il1Child(node, 3));
  IL2Atom* type = intType(context);
  // A query that failed its check is null; the column tests are left out, but the node is still
  // built.
  if (query) {
    IL2Atom* columns = qviswFlattenColumns(context, il2Slot(query, 2));
    if (il2ListCount(columns) != 1)
      qvsesSemanticError(context, QVERR_INDEX_IN_COLUMNS, nullptr);
    else if (!qviswTypesComparable(context, il2Slot(il2ListItem(columns, 0), IL2ColumnSlotType), type))
      qvsesSemanticError(context, QVERR_INDEX_VALUE, nullptr);
  }
  return il2Make4(context, IL2KindRowIndexIn, qviswBooleanType(context), member, query, type);
}

IL2Atom* qviswCheckUpper(QVExecuteContext* context, IL1Atom* node) {
  return translateNode(context, qviswCheckValueExpression(context, il1Child(node, 2)), true);
}

// The entry point for all function kinds. The variable type is shared by the cases that check a
// single operand in place.
IL2Atom* qviswCheckFunction(QVExecuteContext* context, IL1Atom* node) {
  const int kind = il1Kind(node);
  IL2Atom* type = nullptr;
  switch (kind) {
    case QVNODE_BIT_LENGTH: case QVNODE_CHARACTER_LENGTH: case QVNODE_OCTET_LENGTH:
      return checkLength(context, node, kind);
    case QVNODE_UPPER:
      return qviswCheckUpper(context, node);
    case QVNODE_LOWER:
      return translateNode(context, qviswCheckValueExpression(context, il1Child(node, 2)), false);
    case QVNODE_POSITION:
      return checkPosition(context, node);
    case QVNODE_TRANSLATE:
      return checkTranslate(context, node);
    case QVNODE_TRIM:
      return checkTrim(context, node);
    case QVNODE_SUBSTRING:
      return checkSubstring(context, node);
    case QVNODE_LOCAL_TIME_ZONE:
      return il2Make1(context, IL2KindLocalTimeZone,
                      qviswMakeType(context, QVTypeDayTimeInterval, 0, QVFieldHour, QVFieldMinute, 0));
    case QVNODE_TIME_WITH_ZONE:
      return checkAtTimeZone(context, node);
    case QVNODE_CURRENT_USER: case QVNODE_SESSION_USER: case QVNODE_SYSTEM_USER: case QVNODE_CURRENT_CATALOG:
    case QVNODE_CURRENT_SCHEMA: case QVNODE_SERVER_NAME: case QVNODE_USER_VALUE: case QVNODE_GROUP_VALUE:
    case QVNODE_PASSWD:
      return checkNiladic(context, node);
    case QVNODE_CURRENT_DATE: case QVNODE_CURRENT_TIME: case QVNODE_CURRENT_TIMESTAMP:
      return checkCurrentDateTime(context, node);
    case QVNODE_DEFAULT:
      // DEFAULT has no type at this point, so whoever asks for its type must be ready for null.
      return il2Make2(context, IL2KindDefault, nullptr, nullptr);
    case QVNODE_PRIVILEGES:
      // The length is kNone here, not the 256 of the other session texts.
      return il2Make2(context, IL2KindRowPrivileges, sessionTextType(context, kNone), il1SlotValue(node, 2));
    case QVNODE_BIT_AND: case QVNODE_BAR:
      return checkBitwise(context, node, kind == QVNODE_BIT_AND);
    case QVNODE_INDEX_EQUALS:
      return checkIndexEquals(context, node);
    case QVNODE_INDEX:
      return il2Make3(context, IL2KindRowIndex, intType(context), qviswRowIndexTable(context, il1Child(node, 2)),
                      nullptr);
    case QVNODE_RANK: case QVNODE_DETAILS:
      return checkFullText(context, node, kind == QVNODE_RANK);
    case QVNODE_NEW_UID: {
      IL2Atom* count = operandOf(context, node, 2, &type);
      if (!isInteger(codeOf(type))) qvsesSemanticError(context, QVERR_MODULO_OPERAND, "NEW_UID");
      // Slot 3 keeps the parse node: the statement's logged text receives the
      // identifier drawn.
      return il2Make3(context, IL2KindNewUid, qviswMakeType(context, QVTypeVarbit, kNewUidBits, 0, 0, 0), count,
                      node);
    }
    case QVNODE_ABS: case QVNODE_SIGN: {
      IL2Atom* operand = operandOf(context, node, 2, &type);
      if (!qvtypeIsNumeric(codeOf(type))) qvsesSemanticError(context, QVERR_VALUE_NOT_NUMERIC, nullptr);
      // ABS shares its operand's type node. SIGN is INTEGER whatever the operand: for a
      // DECIMAL(10,2), ABS gives DECIMAL(10,2) and SIGN gives INTEGER.
      return kind == QVNODE_ABS ? il2Make2(context, IL2KindAbs, type, operand)
                                : il2Make2(context, IL2KindSign, intType(context), operand);
    }
    case QVNODE_TZ_DATA: {
      IL2Atom* operand = operandOf(context, node, 2, &type);
      if (!qvtypeIsCharacter(codeOf(type))) qvsesSemanticError(context, QVERR_FUNCTION_ARGUMENT, nullptr);
      return il2Make2(context, IL2KindTimeZoneData, qviswMakeType(context, QVTypeVarbit, kZoneDataBits, 0, 0, 0),
                      operand);
    }
    case QVNODE_BACKUP_SIZE:
      return il2Make2(context, IL2KindBackupSize, qviswNumericType(context, QVTypeLongint, 63, 0),
                      il1SlotValue(node, 2));
    case QVNODE_IDENTITY:
      return il2Make1(context, IL2KindIdentity, intType(context));
    // Meant for QVNODE_CIRCA_LITERAL. Any other unlisted kind would be checked as one too, so
    // callers ask qviswIsFunctionKind first.
    default:
      return checkCirca(context, node);
  }
}
