/*
 * Turns the tokens of names and data types into IL1 nodes by recursive descent, choosing each
 * production by looking at the next token. Names are built from identifier parts, optionally
 * preceded by a character-set introducer, and placed in fixed slots counted from the right. Data
 * types start from an empty DatatypeDef, whose slots are then filled with explicit or default
 * lengths, precisions and field numbers. The three type families are entered after their type
 * token has been taken, because they need it to pick a code. After many errors a partly filled
 * node is still returned, so a non-null result does not prove that the text was correct.
 */
#include "QVParseNames.h"

#include <cstring>

#include "IL1Atom.h"
#include "QVDataTypes.h"
#include "QVParseLiterals.h"
#include "QVParseSupport.h"
#include "QVSessionErrors.h"
#include "QVTokenParser.h"

namespace {

// An identifier (token 340 only) as an Identifier node, else error 61 and
// null; the token is taken only when it matches.
IL1Atom* plainIdentifier(QVExecuteContext* context, IL1Atom* qualifier) {
  // The token must be taken before qvtpTokenText is called, since that gives the text of the token
  // just taken.
  if (!qvtpAcceptToken(context, QVTK_IDENTIFIER)) {
    qvsesSyntaxError(context, QVERR_NAME_EXPECTED);
    return nullptr;
  }
  return il1MakeIdentifier(context, qualifier, qvtpTokenText(context));
}

// [introducer] name token: an identifier or a non-reserved keyword.
IL1Atom* namePart(QVExecuteContext* context) {
  IL1Atom* characterSet = nullptr;
  // The introducer is only peeked at, because qvparseCharacterSetName takes it itself.
  if (qvtpPeekToken(context) == QVTK_UNDERSCORE_NAME) characterSet = qvparseCharacterSetName(context);
  // The check peeks, so a token that cannot be a name stays in place for the caller.
  if (!qvparseIsNamePartToken(qvtpPeekToken(context))) {
    qvsesSyntaxError(context, QVERR_NAME_EXPECTED);
    return nullptr;
  }
  qvtpNextToken(context);
  return il1MakeIdentifier(context, characterSet, qvtpTokenText(context));
}

// A node of three slots filled from the right with count parts.
IL1Atom* fromTheRight(QVExecuteContext* context, int kind, IL1Atom* const* parts, int count) {
  IL1Atom* slots[3] = {nullptr, nullptr, nullptr};
  // With two parts A and B, i = 0 puts A in slots[1] and i = 1 puts B in slots[2], giving (null,
  // A, B).
  for (int i = 0; i < count; i++) slots[3 - count + i] = parts[i];
  return il1Make3(context, kind, slots[0], slots[1], slots[2]);
}

// Slot 1 gets the type code and slots 2 to 5 start null; callers fill only those their type uses.
IL1Atom* typeNode(QVExecuteContext* context, int code) { return il1Make5(context, QVNODE_DATATYPE_DEF, code, nullptr, nullptr, nullptr, nullptr); }

// "(" n ")" through the length production, or null when no "(" follows.
IL1Atom* optionalParenthesisedLength(QVExecuteContext* context, uint32_t bound) {
  // Null tells the caller to apply its own default. A wrong token inside the parentheses yields a
  // literal 0 instead, so the default does not hide the error.
  if (!qvtpAcceptToken(context, QVTK_LEFT_PAREN)) return nullptr;
  IL1Atom* length = qvparseLengthOrParameter(context, 0, bound);
  qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  return length;
}

bool acceptAnyWord(QVExecuteContext* context, const char* a, const char* b) {
  return qvtpAcceptKeyword(context, a) || qvtpAcceptKeyword(context, b);
}

}  // namespace

IL1Atom* qvparseIdentifier(QVExecuteContext* context) { return namePart(context); }

IL1Atom* qvparseCharacterSetName(QVExecuteContext* context) {
  // This production calls itself, so the nesting guard bounds how deep a chain of introducers can
  // go. When it refuses entry, null is returned before a token is taken.
  QVParseNesting nesting(context);
  if (!nesting.entered() || !qvtpAcceptToken(context, QVTK_UNDERSCORE_NAME)) return nullptr;
  IL1Atom* parts[3] = {il1MakeIdentifier(context, nullptr, qvtpTokenText(context)), nullptr, nullptr};
  int count = 1;
  if (qvtpAcceptToken(context, QVTK_PERIOD)) {
    // A second introducer after the full stop starts a nested specification, which becomes one
    // part of this one. Plain parts give _A.B.C as (_A, B, C), while _A alone becomes (null, null,
    // _A).
    parts[count++] = qvtpPeekToken(context) == QVTK_UNDERSCORE_NAME ? qvparseCharacterSetName(context)
                                                                     : plainIdentifier(context, nullptr);
    if (qvtpAcceptToken(context, QVTK_PERIOD)) parts[count++] = plainIdentifier(context, nullptr);
  }
  return fromTheRight(context, QVNODE_CHARACTER_SET, parts, count);
}

IL1Atom* qvparseQualifiedName(QVExecuteContext* context) {
  // A part that fails to parse is still counted as null, so the parts already read keep their
  // order: A followed by a full stop and no name gives (null, A, null).
  IL1Atom* parts[3] = {namePart(context), nullptr, nullptr};
  int count = 1;
  while (count < 3 && qvtpAcceptToken(context, QVTK_PERIOD)) parts[count++] = namePart(context);
  // A full stop after the third part belongs to the name and ends it.
  if (count == 3) qvtpAcceptToken(context, QVTK_PERIOD);
  return fromTheRight(context, QVNODE_QUALIFIED_NAME, parts, count);
}

IL1Atom* qvparseSimpleQualifiedName(QVExecuteContext* context) {
  IL1Atom* name = qvparseQualifiedName(context);
  IL1Atom* last = il1Child(name, 3);
  // Slot 3 is the last part of the name and slot 1 of that Identifier is its character set. The
  // error is reported, but the name is still returned.
  if (last && il1Child(last, 1)) qvsesSyntaxError(context, QVERR_INTRODUCED_NAME);
  return name;
}

IL1Atom* qvparseModuleName(QVExecuteContext* context) {
  if (!qvparseExpect(context, qvkw::MODULE, QVERR_MODULE_EXPECTED)) return nullptr;
  if (!qvparseExpect(context, QVTK_PERIOD, QVERR_MODULE_PERIOD)) {
    // MODULE without its full stop still yields a node, with a null Identifier; only a missing
    // MODULE gives null.
    return il1Make1(context, QVNODE_QUALIFIED_LOCAL_TABLE_NAME, nullptr);
  }
  IL1Atom* characterSet = nullptr;
  if (qvtpPeekToken(context) == QVTK_UNDERSCORE_NAME) characterSet = qvparseCharacterSetName(context);
  return il1Make1(context, QVNODE_QUALIFIED_LOCAL_TABLE_NAME, plainIdentifier(context, characterSet));
}

IL1Atom* qvparseTableName(QVExecuteContext* context) {
  // MODULE is only peeked at here, since qvparseModuleName expects to take it.
  return qvtpPeekToken(context) == qvkw::MODULE ? qvparseModuleName(context) : qvparseQualifiedName(context);
}

IL1Atom* qvparseSchemaName(QVExecuteContext* context) {
  auto schemaPart = [context]() {
    IL1Atom* characterSet = nullptr;
    if (qvtpPeekToken(context) == QVTK_UNDERSCORE_NAME) characterSet = qvparseCharacterSetName(context);
    return plainIdentifier(context, characterSet);
  };
  IL1Atom* first = schemaPart();
  // Whether the first part is the catalog or the schema is known only once the full stop has been
  // looked for: S gives (null, S), C.S gives (C, S).
  if (!qvtpAcceptToken(context, QVTK_PERIOD)) return il1Make2(context, QVNODE_SCHEMA_NAME, nullptr, first);
  IL1Atom* second = schemaPart();
  return il1Make2(context, QVNODE_SCHEMA_NAME, first, second);
}

IL1Atom* qvparseColumnNameList(QVExecuteContext* context, int parenthesised) {
  if (parenthesised && !qvtpAcceptToken(context, QVTK_LEFT_PAREN)) return nullptr;
  IL1Atom* head = nullptr;
  IL1Atom* tail = nullptr;
  do {
    IL1Atom* name = qvparseIdentifier(context);
    // A failed name ends the list but keeps the cells read before it.
    if (!name) break;
    const char* text = il1NodeText(name);
    // Each new name is compared with all earlier ones by exact text. The break leaves only this
    // scan, so a duplicate is reported once and still appended.
    for (IL1Atom* cell = head; cell; cell = il1ListNext(cell)) {
      if (strcmp(il1NodeText(il1ListItem(cell)), text) == 0) {
        qvsesSemanticError(context, QVERR_DUPLICATE_NAME, text);
        break;
      }
    }
    IL1Atom* cell = il1MakeList(context, name);
    tail = tail ? il1SetNext(tail, cell) : (head = cell);
  } while (qvtpAcceptToken(context, QVTK_COMMA));
  // The head is null only when the very first name failed, so this error comes on top of the one
  // from the name.
  if (!head) qvsesSemanticError(context, QVERR_EMPTY_LIST, "<column list>");
  if (parenthesised) qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  return head;
}

IL1Atom* qvparseDataType(QVExecuteContext* context) {
  uint16_t token = qvtpNextToken(context);
  switch (token) {
    case qvkw::CHAR:
    case qvkw::CHARACTER:
    case qvkw::NCHAR:
    case qvkw::VARCHAR:
    case qvkw::BIT:
    case qvkw::BYTE:
    case qvkw::NATIONAL:
      return qvparseCharacterType(context, token);
    case qvkw::DEC:
    case qvkw::DECIMAL:
    case qvkw::NUMERIC:
      return qvparseNumericType(context, token);
    case qvkw::DATE:
    case qvkw::TIME:
    case qvkw::TIMESTAMP:
      return qvparseDatetimeType(context, token);
    case qvkw::BOOLEAN: return typeNode(context, QVTypeBoolean);
    case qvkw::INT:
    case qvkw::INTEGER: return typeNode(context, QVTypeInteger);
    case qvkw::SMALLINT: return typeNode(context, QVTypeSmallint);
    case qvkw::CLOB: return typeNode(context, QVTypeClob);
    case qvkw::BLOB: return typeNode(context, QVTypeBlob);
    case qvkw::REAL: return typeNode(context, QVTypeReal);
    case qvkw::DOUBLE:
      qvparseExpect(context, qvkw::PRECISION, QVERR_PRECISION_EXPECTED);
      return typeNode(context, QVTypeDouble);
    case qvkw::FLOAT: {
      IL1Atom* node = typeNode(context, QVTypeFloat);
      IL1Atom* precision = optionalParenthesisedLength(context, QVPARSE_MAX_PRECISION);
      // FLOAT without a precision is stored with the largest one, 19, so slot 2 is filled either
      // way.
      il1SetChild(node, 2, precision ? precision : qvparseMakeUnsigned(context, QVPARSE_MAX_PRECISION));
      return node;
    }
    case qvkw::ANY:
      qvparseExpectWithText(context, qvkw::TYPE, QVERR_EXPECTED_WORD_153, "TYPE");
      return typeNode(context, QVTypeAny);
    case qvkw::INTERVAL: {
      int type, start, end, leading, fractional, textLength;
      if (!qvparseIntervalQualifier(context, &type, &start, &end, &leading, &fractional, &textLength)) return nullptr;
      IL1Atom* node = typeNode(context, type);
      il1SetChild(node, 2, qvparseMakeUnsigned(context, static_cast<uint32_t>(leading)));
      il1SetChild(node, 3, qvparseMakeUnsigned(context, static_cast<uint32_t>(start)));
      il1SetChild(node, 4, qvparseMakeUnsigned(context, static_cast<uint32_t>(end)));
      // Fractional seconds apply to day-time intervals only; a year-month interval leaves slot 5
      // null.
      if (type == QVTypeDayTimeInterval) {
        il1SetChild(node, 5, qvparseMakeUnsigned(context, static_cast<uint32_t>(fractional)));
      }
      return node;
    }
    default:
      break;
  }
  // The token matched no type keyword, so it is put back for the word tests and the name
  // production below, which read it again.
  if (token != QVTK_END_OF_TOKENS) qvtpBackUp(context);
  // These type names are matched as words, and must be tried before the domain name, which could
  // otherwise take them as an identifier.
  if (acceptAnyWord(context, "TINYINT", "TINY_INT")) return typeNode(context, QVTypeTinyint);
  if (acceptAnyWord(context, "LONGINT", "LONG_INT")) return typeNode(context, QVTypeLongint);
  if (qvtpAcceptKeyword(context, "CIRCA")) {
    qvparseExpectWithText(context, qvkw::DATE, QVERR_EXPECTED_WORD_153, "DATE");
    return typeNode(context, QVTypeCircaDate);
  }
  uint16_t next = qvtpPeekToken(context);
  if (next == QVTK_UNDERSCORE_NAME || qvparseIsNamePartToken(next)) return qvparseQualifiedName(context);
  qvsesSyntaxError(context, QVERR_TYPE_EXPECTED);
  return nullptr;
}

IL1Atom* qvparseCharacterType(QVExecuteContext* context, uint16_t typeToken) {
  // The word after NATIONAL replaces it, so NATIONAL CHARACTER VARYING takes the CHARACTER case
  // and becomes a VARCHAR.
  if (typeToken == qvkw::NATIONAL) typeToken = qvtpNextToken(context);
  int code = QVTypeCharacter;
  bool countsBytes = false;
  switch (typeToken) {
    case qvkw::CHAR:
    case qvkw::CHARACTER:
    case qvkw::NCHAR:
      if (qvtpAcceptToken(context, qvkw::VARYING)) code = QVTypeVarchar;
      break;
    case qvkw::VARCHAR:
      code = QVTypeVarchar;
      break;
    case qvkw::BIT:
      code = qvtpAcceptToken(context, qvkw::VARYING) ? QVTypeVarbit : QVTypeBit;
      countsBytes = qvtpAcceptToken(context, QVTK_KEY);
      break;
    case qvkw::BYTE:
      code = qvtpAcceptToken(context, qvkw::VARYING) ? QVTypeVarbit : QVTypeBit;
      countsBytes = true;
      break;
    default:
      // The code is still QVTypeCharacter here, so parsing goes on with a CHARACTER node after the
      // error.
      qvsesSyntaxErrorWithText(context, QVERR_EXPECTED_WORD, "CHARACTER");
      break;
  }
  IL1Atom* node = typeNode(context, code);
  // A byte count must still fit the bit bound once it is multiplied by 8.
  IL1Atom* length = optionalParenthesisedLength(context, countsBytes ? QVPARSE_MAX_LENGTH / 8 : QVPARSE_MAX_LENGTH);
  if (length && countsBytes && il1Kind(length) == QVNODE_UNSIGNED_LITERAL) {
    // Lengths are stored in bits: BYTE(10) becomes 80. The largest byte count, 268435455, gives
    // 2147483640, which stays under the bound.
    il1SetChild(length, 2, static_cast<uint32_t>(il1SlotValue(length, 2)) * 8);
  }
  if (!length) {
    // The default for a byte type is already in bits, 8 for one byte, so it is set after the
    // multiplication.
    uint32_t defaultLength = countsBytes ? 8 : context->dialect == QVDIALECT_SYBASE ? 255 : 1;
    length = qvparseMakeUnsigned(context, defaultLength);
  }
  il1SetChild(node, 2, length);
  if (qvtpAcceptToken(context, qvkw::CHARACTER)) {
    if (qvparseExpect(context, qvkw::SET, QVERR_SET_EXPECTED)) il1SetChild(node, 3, qvparseSimpleQualifiedName(context));
  }
  return node;
}

IL1Atom* qvparseNumericType(QVExecuteContext* context, uint16_t typeToken) {
  bool numeric = typeToken == qvkw::NUMERIC;
  // The same bound limits the precision and the scale, and is also the default precision of
  // NUMERIC.
  uint32_t bound = numeric ? QVPARSE_MAX_PRECISION : QVPARSE_MAX_DECIMAL_PRECISION;
  IL1Atom* node = typeNode(context, numeric ? QVTypeNumeric : QVTypeDecimal);
  IL1Atom* precision = nullptr;
  IL1Atom* scale = nullptr;
  if (qvtpAcceptToken(context, QVTK_LEFT_PAREN)) {
    precision = qvparseLengthOrParameter(context, 0, bound);
    if (qvtpAcceptToken(context, QVTK_COMMA)) scale = qvparseLengthOrParameter(context, 0, bound);
    qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  }
  // An unwritten DECIMAL precision stays unwritten: the checker takes the
  // largest in expressions and what a column can store in definitions.
  if (precision || numeric) il1SetChild(node, 2, precision ? precision : qvparseMakeUnsigned(context, bound));
  // The scale is always written: DECIMAL(10) gets precision 10 and scale 0, and a bare NUMERIC
  // gets 19 and 0.
  il1SetChild(node, 3, scale ? scale : qvparseMakeUnsigned(context, 0));
  return node;
}

IL1Atom* qvparseDatetimeType(QVExecuteContext* context, uint16_t typeToken) {
  if (typeToken == qvkw::DATE) return typeNode(context, QVTypeDate);
  bool time = typeToken == qvkw::TIME;
  int code = time ? QVTypeTime : QVTypeTimestamp;
  IL1Atom* precision = optionalParenthesisedLength(context, QVPARSE_MAX_PRECISION);
  // Without parentheses TIME keeps no fractional digits and TIMESTAMP keeps six.
  if (!precision) precision = qvparseMakeUnsigned(context, time ? 0 : 6);
  if (qvtpAcceptToken(context, qvkw::WITH) &&
      qvparseExpectWithText(context, qvkw::TIME, QVERR_EXPECTED_WORD_153, "TIME") &&
      qvparseExpect(context, qvkw::ZONE, QVERR_ZONE_EXPECTED)) {
    // The code with a time zone must directly follow the plain one in the type numbering, for both
    // TIME and TIMESTAMP. If TIME or ZONE is missing after WITH, the error is reported and the
    // plain type is kept.
    code++;
  }
  IL1Atom* node = typeNode(context, code);
  il1SetChild(node, 2, precision);
  return node;
}
