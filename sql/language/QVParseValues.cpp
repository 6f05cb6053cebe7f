// Value expressions: operators, signs, suffixes, primaries, names and calls,
// the built-in functions, CASE, CAST, set functions and row values.
#include <cstring>

#include "IL1Atom.h"
#include "KSDiagnostics.h"
#include "QVContextNesting.h"
#include <initializer_list>

#include "QVDataTypes.h"
#include "QVParseStatements.h"
#include "QVDecimal.h"
#include "QVParseExpressions.h"
#include "QVParseLiterals.h"
#include "QVParseNames.h"
#include "QVParseSupport.h"
#include "QVPrint.h"
#include "QVSessionErrors.h"
#include "QVTokenParser.h"

namespace {

namespace kw {
// Token numbers as qvtpNextToken and qvtpPeekToken return them; they serve as case labels, so two
// names switched on together need different values. The underscore in NULL_ keeps the name clear
// of the standard NULL macro.
constexpr uint16_t ALL = 4, AS = 10, AT = 13, AVG = 15, BIT_LENGTH = 19, BOTH = 22, CASE = 30, CAST = 31,
                   CHAR_LENGTH = 35, CHARACTER_LENGTH = 37, COALESCE = 45, COLLATE = 47, CONVERT = 67, COUNT = 69,
                   CROSS = 71, CURRENT_CATALOG = 73, CURRENT_DATE = 74, CURRENT_SCHEMA = 75, CURRENT_TIME = 76,
                   CURRENT_TIMESTAMP = 77, CURRENT_USER = 78, DAY = 85, DEFAULT = 90, DISTINCT = 99, ELSE = 104,
                   END = 106, EXCEPT = 109, EXTRACT = 115, FOR = 121, FROM = 125, FULL = 126, GROUP = 133, HOUR = 135,
                   IDENTITY = 137, IN = 139, INDEX = 140, INNER = 143, INTERSECT = 150, LEADING = 159, LEFT = 160,
                   LOCAL = 164, LOWER = 166, MAX = 168, MIN = 172, MINUTE = 173, MODULE = 174, MONTH = 175,
                   NATURAL = 181, NULL_ = 186, NULLIF = 188, OCTET_LENGTH = 191, PASSWD = 207, POSITION = 210,
                   PRIOR = 216, PRIVILEGES = 217, RIGHT = 233, SECOND = 242, SELECT = 244, SERVER_NAME = 247,
                   SESSION_USER = 249, SET = 250, SPECIFIC = 255, SUBSTRING = 261, SUM = 262, SYSTEM_USER = 263,
                   THEN = 267, TIME = 268, TIMEZONE_HOUR = 270, TIMEZONE_MINUTE = 271, TRAILING = 273,
                   TRANSLATE = 275, TRIM = 277, UNION = 281, UNIQUE = 282, UPPER = 286, USER = 288, USING = 289,
                   VALUE = 290, VALUES = 291, WHEN = 296, YEAR = 303, ZONE = 304;
}  // namespace kw

// The entries marked semantic go to qvsesSemanticError and the others to qvsesSyntaxError or
// qvparseExpect. Most productions go on after reporting and still build their node, so one
// statement can report several errors.
enum : int32_t {
  kErrTimeExpected = 50,
  kErrParametersBoth = 68,  // semantic
  kErrAsExpected = 134,
  kErrThenExpected = 139,
  kErrEndExpected = 141,
  kErrInExpected = 142,
  kErrUsingExpected = 145,
  kErrFieldExpected = 146,
  kErrFromExpected = 147,
  kErrCommaExpected = 159,
  kErrNotConstant = 160,
  kErrNotLiteral = 172,
  // insertOnlyValue reports this number for a NULL. It also stands for a DEFAULT met as a plain
  // primary, since qvparseValuePrimary passes it as the DEFAULT error.
  kErrNullOutsideInsert = 218,     // semantic
  kErrDefaultInRowValue = 219,     // semantic
  kErrParameterUntyped = 222,      // semantic
  kErrSetFunctionPlace = 223,      // semantic
  kErrSetFunctionNested = 224,     // semantic
  kErrSetFunctionInCheck = 267,    // semantic
  kErrPrivilegeWord = 323,
};

// Names for the node kinds made here. Two places do arithmetic or range tests on them: the set
// functions count up from kKindCount, and qvparseConstantValue takes the range from
// kKindCurrentUser to kKindSystemUser. Renumbering those kinds changes what both accept or build.
enum : int32_t {
  kKindBitLength = QVNODE_BIT_LENGTH,
  kKindCharLength = QVNODE_CHARACTER_LENGTH,
  kKindOctetLength = QVNODE_OCTET_LENGTH,
  kKindLower = QVNODE_LOWER,
  kKindUpper = QVNODE_UPPER,
  kKindPosition = QVNODE_POSITION,
  kKindTranslate = QVNODE_TRANSLATE,
  kKindConvert = QVNODE_CONVERT,
  kKindTrim = QVNODE_TRIM,
  kKindSubstring = QVNODE_SUBSTRING,
  kKindCast = QVNODE_CAST,
  kKindWhen = QVNODE_WHEN,
  kKindSimpleCase = QVNODE_SIMPLE_CASE,
  kKindSearchedCase = QVNODE_SEARCHED_CASE,
  kKindNullif = QVNODE_NULLIF,
  kKindCoalesce = QVNODE_COALESCE,
  kKindCountAll = QVNODE_COUNT_ALL,
  // First of five consecutive kinds: qvparseSetFunction adds 0 to 4 for COUNT, AVG, SUM, MIN and
  // MAX.
  kKindCount = QVNODE_COUNT,
  kKindLocalTimeZone = 79,
  kKindTimeWithZone = QVNODE_TIME_WITH_ZONE,
  kKindCurrentUser = QVNODE_CURRENT_USER,
  kKindSessionUser = QVNODE_SESSION_USER,
  kKindSystemUser = QVNODE_SYSTEM_USER,
  kKindCurrentCatalog = QVNODE_CURRENT_CATALOG,
  kKindCurrentDate = QVNODE_CURRENT_DATE,
  kKindCurrentSchema = QVNODE_CURRENT_SCHEMA,
  kKindCurrentTime = QVNODE_CURRENT_TIME,
  kKindCurrentTimestamp = QVNODE_CURRENT_TIMESTAMP,
  kKindExtract = QVNODE_EXTRACT,
  kKindServerName = QVNODE_SERVER_NAME,
  kKindUserValue = QVNODE_USER_VALUE,
  kKindGroupValue = QVNODE_GROUP_VALUE,
  kKindPrivileges = QVNODE_PRIVILEGES,
  kKindMod = QVNODE_MOD,
  kKindBitAnd = QVNODE_BIT_AND,
  kKindPasswd = QVNODE_PASSWD,
  kKindParameterReference = 224,
  kKindIndexEquals = QVNODE_INDEX_EQUALS,
  kKindIndex = QVNODE_INDEX,
  kKindCallFunction = 221,
  kKindSatisfies = QVNODE_SATISFIES,
  kKindRank = QVNODE_RANK,
  kKindDetails = QVNODE_DETAILS,
  kKindIndexIn = QVNODE_INDEX_IN,
  kKindNewUid = 280,
  kKindAbs = QVNODE_ABS,
  kKindSign = QVNODE_SIGN,
  kKindTzData = QVNODE_TZ_DATA,
  kKindBar = QVNODE_BAR,
  kKindBackupSize = QVNODE_BACKUP_SIZE,
  kKindIdentity = QVNODE_IDENTITY,
};

constexpr int32_t kParameterMode = 50;
constexpr int32_t kQuantifierAll = 8;
constexpr int32_t kQuantifierDistinct = 9;
// CURRENT_TIME(6) is accepted; CURRENT_TIME(7) is an error and is read as precision 0.
constexpr uint32_t kMaxSecondsPrecision = 6;
// Used twice in a NEW_UID node: as its first slot, and as the width literal when no width is
// written.
constexpr uint32_t kDefaultUidWidth = 12;

bool isList(const IL1Atom* node) { return il1Kind(node) == QVNODE_LIST; }
bool isParameter(const IL1Atom* node) { return il1Kind(node) == QVNODE_PLACEHOLDER; }

// The first letter of a kind's signature tells whether slot 1 holds a type. Other kinds keep
// something else there, such as the qualifier of a column reference, so the test must come before
// slot 1 is read or written as a type.
bool hasTypeSlot(const IL1Atom* node) { return node && il1KindSignature(node)[0] == 't'; }

// Does nothing for null or for a kind without a type slot, so callers may pass whichever operand
// they have.
void setTypeSlot(IL1Atom* node, int32_t type) {
  if (hasTypeSlot(node)) il1SetFirstSlot(node, type);
}

// The dynamic-parameter typing rule of the binary operators.
void typeParameters(QVExecuteContext* context, IL1Atom* left, IL1Atom* right) {
  // A parameter has no type of its own, so it borrows the one of the other operand, written into
  // the node in place. In "? + 1" the parameter takes the literal's type. If the other side has no
  // type slot, it gets QVTypeUnknown.
  bool l = isParameter(left);
  bool r = isParameter(right);
  if (l && r) {
    qvsesSemanticError(context, kErrParametersBoth, nullptr);
    // With a parameter on both sides there is nothing to borrow from. After the error both become
    // decimal, so the tree still carries a definite type.
    setTypeSlot(left, QVTypeDecimal);
    setTypeSlot(right, QVTypeDecimal);
  } else if (l) {
    setTypeSlot(left, qvparseTypeSlot(right));
  } else if (r) {
    setTypeSlot(right, qvparseTypeSlot(left));
  }
}

// For operands in places where nothing nearby could give a parameter its type. It reports but
// changes nothing, so the caller goes on with the same node.
void rejectParameter(QVExecuteContext* context, const IL1Atom* node) {
  if (isParameter(node)) qvsesSemanticError(context, kErrParameterUntyped, nullptr);
}

// "(" value expression ")" as a node of kind with the given type.
IL1Atom* oneArgument(QVExecuteContext* context, int kind, int32_t type) {
  // Stays null when the opening parenthesis is not there; the node is still made, with a null
  // operand, after the error is reported.
  IL1Atom* operand = nullptr;
  if (qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) {
    operand = qvparseValueExpression(context);
    qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  }
  // Values below -1 are no type but the request kOperandType. ABS uses it, so its result has the
  // type of its argument; a null operand then gives QVTypeUnknown.
  return il1Make2(context, kind, type < -1 ? qvparseTypeSlot(operand) : type, operand);
}
// Must stay below -1, because oneArgument recognises it by that comparison and not by equality.
constexpr int32_t kOperandType = -2;  // oneArgument: the operand's own type slot

// A NULL for the places that allow one outside an INSERT, namely a CAST operand and the results of
// CASE. It skips the context test that insertOnlyValue makes.
IL1Atom* nullNode(QVExecuteContext* context) { return il1Make1(context, QVNODE_NULL, QVTypeUnknown); }

// NULL or DEFAULT as a value: only in an INSERT's source.
IL1Atom* insertOnlyValue(QVExecuteContext* context, uint16_t token, int32_t defaultError) {
  // The mark is looked for in the enclosing contexts. Without it the error is recorded, but the
  // node is made all the same so that parsing can go on.
  if (!qvecFindContext(context, QVMARK_INSERT_SOURCE)) {
    qvsesSemanticError(context, token == kw::NULL_ ? kErrNullOutsideInsert : defaultError, nullptr);
  }
  return il1Make1(context, token == kw::NULL_ ? QVNODE_NULL : QVNODE_DEFAULT, QVTypeUnknown);
}

// A token added here also needs a branch in multiplicativeLoop, which takes whatever it does not
// recognise as the ampersand.
bool isMultiplicative(uint16_t token) {
  return token == QVTK_ASTERISK || token == QVTK_SOLIDUS || token == QVTK_PERCENT || token == QVTK_AMPERSAND;
}

// Folds operators of equal rank to the left: "a / b * c" becomes TIMES(DIVIDE(a, b), c). A left
// operand that is a row of several values comes back untouched, as arithmetic does not apply to a
// list.
IL1Atom* multiplicativeLoop(QVExecuteContext* context, IL1Atom* left) {
  while (!isList(left) && isMultiplicative(qvtpPeekToken(context))) {
    uint16_t op = qvtpNextToken(context);
    IL1Atom* right = qvparseValueFactor(context);
    typeParameters(context, left, right);
    // The ampersand case, which is what remains of the four operators once the three tests below
    // have failed.
    int kind = kKindBitAnd;
    if (op == QVTK_ASTERISK) {
      kind = QVNODE_TIMES;
    } else if (op == QVTK_SOLIDUS) {
      kind = QVNODE_DIVIDE;
    } else if (op == QVTK_PERCENT) {
      kind = kKindMod;
    }
    left = il1Make3(context, kind, QVTypeDecimal, left, right);
  }
  return left;
}

// Flips the sign inside the literal node itself, so a negative constant stays a literal and needs
// no NEGATE node. Applying it twice gives the first value back. The caller must have checked that
// the node is long enough to hold a value in slot 3.
void negateLiteral(IL1Atom* literal) {
  QVDecimal value;
  // Copied out and later back with memcpy, so nothing depends on the slot being aligned for a
  // QVDecimal.
  memcpy(&value, il1SlotAddress(literal, 3), sizeof value);
  // A zero keeps its sign clear: a signed zero is not a valid NUMERIC.
  if (qvdecIsZero(&value)) return;
  qvdecSetNegative(&value, !qvdecIsNegative(&value));
  memcpy(il1SlotAddress(literal, 3), &value, sizeof value);
}

// CURRENT_TIME and CURRENT_TIMESTAMP: [( precision )].
IL1Atom* currentTime(QVExecuteContext* context, int kind, int32_t type) {
  // Zero is also what the node gets when no precision is written.
  uint32_t precision = 0;
  if (qvtpAcceptToken(context, QVTK_LEFT_PAREN)) {
    if (qvtpAcceptToken(context, QVTK_UNSIGNED)) {
      QVDecimal number;
      qvdecConvertFromString(&number, qvtpTokenText(context), nullptr);
      // The comparison with the maximum runs only after an exact conversion, so a failed one does
      // not get its precision tested. Either failure ends with precision 0, which keeps the value
      // in the node within 0 to 6.
      if (qvdecToUnsigned(&number, &precision) != QVDecExact || precision > kMaxSecondsPrecision) {
        qvsesSemanticError(context, QVERR_NUMBER_TOO_LARGE, qvtpTokenText(context));
        precision = 0;
      }
    } else {
      qvsesSyntaxError(context, QVERR_UNSIGNED_EXPECTED);
    }
    qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  }
  return il1Make2(context, kind, type, precision);
}

// GROUP, or PRIVILEGES without row-level privileges: no value.
IL1Atom* noValue(QVExecuteContext* context) {
  // qvparseValuePrimary has already taken the word, so it is put back before the error is
  // reported.
  qvtpBackUp(context);
  qvsesSyntaxError(context, QVERR_VALUE_EXPECTED);
  // Unlike the other failures of a primary this returns a node, a decimal literal made without a
  // value, so the caller does not get null.
  return il1MakeValueLiteral(context, QVNODE_EXACT_LITERAL, QVTypeDecimal, 0, nullptr);
}

// The argument is stored as a number: 1 for USER, 2 for GROUP, 3 for an asterisk. 1 also remains
// when the argument could not be read.
IL1Atom* privileges(QVExecuteContext* context) {
  int32_t which = 1;
  if (qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) {
    if (qvtpAcceptToken(context, kw::USER)) {
      which = 1;
    } else if (qvtpAcceptToken(context, kw::GROUP)) {
      which = 2;
    } else if (qvtpAcceptToken(context, QVTK_ASTERISK)) {
      which = 3;
    } else {
      qvsesSyntaxError(context, kErrPrivilegeWord);
    }
    qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  }
  return il1Make2(context, kKindPrivileges, QVTypeCharacter, which);
}

// CAST ( NULL | condition AS type ).
IL1Atom* cast(QVExecuteContext* context) {
  IL1Atom* operand = nullptr;
  IL1Atom* type = nullptr;
  if (qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) {
    // NULL must be caught here. Left to qvparseSearchCondition it would reach insertOnlyValue
    // through the primary and be refused outside an INSERT.
    operand = qvtpAcceptToken(context, kw::NULL_) ? nullNode(context) : qvparseSearchCondition(context);
    if (qvparseExpect(context, kw::AS, kErrAsExpected)) type = qvparseDataType(context);
    qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  }
  // The type slot stays unknown at this stage; the target type is the last child, and it is null
  // when AS or the type could not be read.
  return il1Make3(context, kKindCast, QVTypeUnknown, operand, type);
}

// Needs at least one argument, as the first is read before any comma is looked for.
IL1Atom* coalesce(QVExecuteContext* context) {
  IL1Atom* head = nullptr;
  IL1Atom* tail = nullptr;
  if (qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) {
    do {
      IL1Atom* cell = il1MakeList(context, qvparseSearchCondition(context));
      // The first cell becomes both head and tail; later ones are hung on the tail, so arguments
      // keep their written order without a walk from the head. For (a, b, c) head stays at a while
      // tail moves to c.
      tail = tail ? il1SetNext(tail, cell) : (head = cell);
    } while (qvtpAcceptToken(context, QVTK_COMMA));
    qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  }
  return il1Make2(context, kKindCoalesce, QVTypeUnknown, head);
}

// ( first , second ) read by read; kind with type.
IL1Atom* twoArguments(QVExecuteContext* context, int kind, int32_t type, IL1Atom* (*read)(QVExecuteContext*)) {
  // The reader passed in decides what an argument may be: NULLIF takes search conditions, MOD only
  // value expressions. Without the comma the second argument is not read and stays null.
  IL1Atom* first = nullptr;
  IL1Atom* second = nullptr;
  if (qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) {
    first = read(context);
    if (qvparseExpect(context, QVTK_COMMA, kErrCommaExpected)) second = read(context);
    qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  }
  return il1Make3(context, kind, type, first, second);
}

// CONVERT and TRANSLATE: ( value USING name ).
IL1Atom* convert(QVExecuteContext* context, int kind) {
  // Both stay null until read, so a syntax error leaves a node with null children. The name after
  // USING is looked for only once that word has been found.
  IL1Atom* source = nullptr;
  IL1Atom* name = nullptr;
  if (qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) {
    source = qvparseValueExpression(context);
    // The result type is fixed as character, but that says nothing about the type of a parameter
    // as the source, so one is refused.
    rejectParameter(context, source);
    if (qvparseExpect(context, kw::USING, kErrUsingExpected)) name = qvparseQualifiedName(context);
    qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  }
  return il1Make3(context, kind, QVTypeCharacter, source, name);
}

IL1Atom* position(QVExecuteContext* context) {
  IL1Atom* searched = nullptr;
  IL1Atom* source = nullptr;
  if (qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) {
    searched = qvparseValueExpression(context);
    if (qvparseExpect(context, kw::IN, kErrInExpected)) source = qvparseValueExpression(context);
    qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  }
  // One parameter is acceptable, as it can be taken for a character string; with two the error is
  // reported, and the loop below still gives them a type.
  if (isParameter(searched) && isParameter(source)) {
    qvsesSemanticError(context, kErrParametersBoth, nullptr);
  }
  // Any operand whose type slot still says unknown becomes character. Operands with a known type
  // keep it, and those without a type slot, such as column references, are left alone.
  for (IL1Atom* operand : {searched, source}) {
    if (hasTypeSlot(operand) && qvparseTypeSlot(operand) == QVTypeUnknown) setTypeSlot(operand, QVTypeCharacter);
  }
  return il1Make3(context, kKindPosition, QVTypeInteger, searched, source);
}

IL1Atom* substring(QVExecuteContext* context) {
  IL1Atom* source = nullptr;
  IL1Atom* start = nullptr;
  // Null in the node means that no FOR was written, as in SUBSTRING(a FROM 2). FOR is looked for
  // only after a FROM part.
  IL1Atom* length = nullptr;
  if (qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) {
    source = qvparseValueExpression(context);
    rejectParameter(context, source);
    if (qvparseExpect(context, kw::FROM, kErrFromExpected)) {
      start = qvparseValueExpression(context);
      if (qvtpAcceptToken(context, kw::FOR)) length = qvparseValueExpression(context);
    }
    qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  }
  return il1Make4(context, kKindSubstring, QVTypeCharacter, source, start, length);
}

// Three forms share this start. INDEX(i) = v is a boolean INDEX_EQUALS node, INDEX(i) IN (...)
// goes to qvparseIndexIn, and INDEX(i) alone is an integer value. The name is null when no
// parentheses follow.
IL1Atom* indexValue(QVExecuteContext* context) {
  IL1Atom* name = nullptr;
  if (qvtpAcceptToken(context, QVTK_LEFT_PAREN)) {
    name = qvparseIdentifier(context);
    qvparseExpectWithText(context, QVTK_RIGHT_PAREN, QVERR_EXPECTED_WORD, ")");
  }
  // The equals sign is taken here, before a comparison production can see it. The right side is a
  // value expression, so a following AND or OR stays outside the node.
  if (qvtpAcceptToken(context, QVTK_EQUALS)) {
    return il1Make3(context, kKindIndexEquals, QVTypeBoolean, name, qvparseValueExpression(context));
  }
  if (qvtpAcceptToken(context, kw::IN)) return qvparseIndexIn(context, name);
  return il1Make2(context, kKindIndex, QVTypeInteger, name);
}

// PRIOR column, inside a CONNECT BY condition only.
IL1Atom* prior(QVExecuteContext* context) {
  // Outside CONNECT BY the word is put back and refused like any token that starts no value.
  if (!qvecFindContext(context, QVMARK_CONNECT_BY)) {
    qvtpBackUp(context);
    qvsesSyntaxError(context, QVERR_VALUE_EXPECTED);
    return nullptr;
  }
  // Counted on the context in hand, one for each PRIOR accepted.
  context->priorCount++;
  // Only a primary is read, so PRIOR binds tighter than any operator: "PRIOR a + 1" is (PRIOR a) +
  // 1.
  return il1Make2(context, QVNODE_PRIOR, QVTypeUnknown, qvparseValuePrimary(context));
}

// Step 5 of a name in a primary: a column reference.
IL1Atom* columnReference(QVExecuteContext* context, IL1Atom* name) {
  // Splits a name into qualifier and column. The last part is the column; a plain identifier gets
  // a null qualifier.
  switch (il1Kind(name)) {
    case QVNODE_IDENTIFIER:
      return il1Make2(context, QVNODE_COLUMN_REFERENCE, nullptr, name);
    case QVNODE_QUALIFIED_NAME: {
      // The parts move one slot to the right, since the column leaves the end. The name (a, b, c)
      // gives the qualifier (null, a, b) and the column c; (null, b, c) gives (null, null, b) and
      // c.
      IL1Atom* qualifier = il1Make3(context, QVNODE_QUALIFIED_NAME, nullptr, il1Child(name, 1), il1Child(name, 2));
      return il1Make2(context, QVNODE_COLUMN_REFERENCE, qualifier, il1Child(name, 3));
    }
    case QVNODE_QUALIFIED_LOCAL_TABLE_NAME:
      // For a module's local table the column is still to be read. If what follows the period
      // cannot be a name part, the period is put back and the table name is returned as it is.
      if (qvtpAcceptToken(context, QVTK_PERIOD)) {
        if (qvparseIsNamePartToken(qvtpPeekToken(context))) {
          return il1Make2(context, QVNODE_COLUMN_REFERENCE, name, qvparseIdentifier(context));
        }
        qvtpBackUp(context);
      }
      return name;
    // Also the way through for nodes that are complete already, such as a four-part column
    // reference or a built-in function made by qvparseNameOrCall.
    default:
      return name;
  }
}

// Wider than qvparseIsNamePartToken alone, because names that begin with an underscore come as a
// token of their own.
bool startsName(uint16_t token) {
  return token == QVTK_UNDERSCORE_NAME || qvparseIsNamePartToken(token);
}

// The identifier rule: same length, same characters after upper-casing.
bool wordEquals(const char* text, const char* word) {
  // The word must be given in upper case, as only text is folded. Folding touches a to z alone and
  // so does not depend on the locale. A null text matches nothing.
  if (!text || strlen(text) != strlen(word)) return false;
  for (; *word; text++, word++) {
    char c = *text >= 'a' && *text <= 'z' ? static_cast<char>(*text - 'a' + 'A') : *text;
    if (c != *word) return false;
  }
  return true;
}

// Prints only when the debug level is above 1 and the named debug switch is set as well.
void fullTextTrace(const char* line) {
  if (qvsrvDebugLevel > 1 && KSDebugIsSet("tavrine")) qvprWriteStandard(line);
}

IL1Atom* additiveLoop(QVExecuteContext* context, IL1Atom* left);
IL1Atom* valueSuffix(QVExecuteContext* context, IL1Atom* operand);

}  // namespace

// Answers unknown for null and for kinds without a type slot, so their first slot, which may hold
// a child, is not mistaken for a type.
int32_t qvparseTypeSlot(const IL1Atom* node) { return hasTypeSlot(node) ? il1FirstSlotValue(node) : QVTypeUnknown; }

// Precedence comes from the nesting of the calls: a factor takes its sign, primary and suffix,
// multiplicativeLoop joins factors, and additiveLoop joins those results. "a + b * c" thus becomes
// PLUS(a, TIMES(b, c)).
IL1Atom* qvparseValueExpression(QVExecuteContext* context) {
  return additiveLoop(context, multiplicativeLoop(context, qvparseValueFactor(context)));
}

// For a caller that has already read the primary. It enters at the suffix, so COLLATE, AT and all
// the operators still apply; a leading sign is not looked for.
IL1Atom* qvparseValueExpressionAfter(QVExecuteContext* context, IL1Atom* primary) {
  return additiveLoop(context, multiplicativeLoop(context, valueSuffix(context, primary)));
}

namespace {

// Plus, minus, concatenation and the single bar share one rank and group to the left: "a - b - c"
// is MINUS(MINUS(a, b), c), and "a || b + c" is PLUS(CONCAT(a, b), c).
IL1Atom* additiveLoop(QVExecuteContext* context, IL1Atom* left) {
  if (isList(left)) return left;
  for (;;) {
    // Peeked, not taken, so the token that ends the expression is left for the caller.
    uint16_t op = qvtpPeekToken(context);
    int kind;
    int32_t type = QVTypeDecimal;
    switch (op) {
      case QVTK_PLUS: kind = QVNODE_PLUS; break;
      case QVTK_MINUS: kind = QVNODE_MINUS; break;
      case QVTK_CONCAT: kind = QVNODE_CONCAT; type = QVTypeCharacter; break;
      case QVTK_BAR: kind = kKindBar; break;
      default: return left;
    }
    qvtpNextToken(context);
    // The right side is a whole product, which is what lets multiplication bind tighter than the
    // operators of this loop.
    IL1Atom* right = multiplicativeLoop(context, qvparseValueFactor(context));
    typeParameters(context, left, right);
    left = il1Make3(context, kind, type, left, right);
  }
}

// COLLATE or AT after a factor's operand; only one is taken.
IL1Atom* valueSuffix(QVExecuteContext* context, IL1Atom* operand) {
  if (qvtpAcceptToken(context, kw::COLLATE)) {
    return il1Make3(context, QVNODE_COLLATE, QVTypeCharacter, operand, qvparseQualifiedName(context));
  }
  if (qvtpAcceptToken(context, kw::AT)) {
    // The zone does not change the type slot: the node takes over the operand's, or unknown if it
    // has none.
    return il1Make3(context, kKindTimeWithZone, qvparseTypeSlot(operand), operand, qvparseTimeZone(context));
  }
  return operand;
}

}  // namespace

IL1Atom* qvparseValueFactor(QVExecuteContext* context) {
  int sign = 0;
  if (qvtpAcceptToken(context, QVTK_MINUS)) {
    sign = -1;
  } else if (qvtpAcceptToken(context, QVTK_PLUS)) {
    sign = 1;
  }
  IL1Atom* operand = qvparseValuePrimary(context);
  // A sign needs a typed operand, and a lone parameter has none, so a plus is refused here as
  // well. Otherwise a plus leaves no trace in the tree.
  if (sign != 0 && isParameter(operand)) qvsesSemanticError(context, kErrParameterUntyped, nullptr);
  if (sign < 0) {
    // An exact literal is negated in place. The word count makes sure the node is long enough to
    // hold the value that negateLiteral copies; a shorter one, like every other operand, gets a
    // NEGATE node.
    if (il1Kind(operand) == QVNODE_EXACT_LITERAL && il1WordCount(operand) > 5) {
      negateLiteral(operand);
    } else {
      operand = il1Make2(context, QVNODE_NEGATE, qvparseTypeSlot(operand), operand);
    }
  }
  // The suffix comes after the sign has been applied, so "-a COLLATE c" collates the negated
  // value.
  return valueSuffix(context, operand);
}

// Reads what follows AT: LOCAL, or TIME ZONE and a value. Null is returned when neither LOCAL nor
// TIME is there.
IL1Atom* qvparseTimeZone(QVExecuteContext* context) {
  if (qvtpAcceptToken(context, kw::LOCAL)) return il1Make0(context, kKindLocalTimeZone);
  if (!qvparseExpect(context, kw::TIME, kErrTimeExpected)) return nullptr;
  // The result is ignored on purpose of the flow: without ZONE the error is reported and the
  // zone's value is read all the same.
  qvparseExpectWithText(context, kw::ZONE, QVERR_EXPECTED_WORD_153, "ZONE");
  // A whole value expression, so in "t AT TIME ZONE a + b" the sum belongs to the zone and not to
  // t.
  return qvparseValueExpression(context);
}

// Takes one token and chooses by it. Productions returned from the switch start after their
// keyword, except where the token is put back first. A break means the token was no such keyword
// here; it is then put back and tried as a literal and after that as a name.
IL1Atom* qvparseValuePrimary(QVExecuteContext* context) {
  uint16_t token = qvtpNextToken(context);
  switch (token) {
    case kw::COUNT:
    case kw::AVG:
    case kw::SUM:
    case kw::MIN:
    case kw::MAX: return qvparseSetFunction(context, token);
    case kw::BIT_LENGTH: return oneArgument(context, kKindBitLength, QVTypeInteger);
    case kw::CHAR_LENGTH:
    case kw::CHARACTER_LENGTH: return oneArgument(context, kKindCharLength, QVTypeInteger);
    case kw::OCTET_LENGTH: return oneArgument(context, kKindOctetLength, QVTypeInteger);
    case kw::LOWER: return oneArgument(context, kKindLower, QVTypeCharacter);
    case kw::UPPER: return oneArgument(context, kKindUpper, QVTypeCharacter);
    case kw::CASE: return qvparseCase(context);
    case kw::CAST: return cast(context);
    case kw::COALESCE: return coalesce(context);
    case kw::NULLIF: return twoArguments(context, kKindNullif, QVTypeUnknown, qvparseSearchCondition);
    case kw::CONVERT: return convert(context, kKindConvert);
    case kw::TRANSLATE: return convert(context, kKindTranslate);
    case kw::POSITION: return position(context);
    case kw::SUBSTRING: return substring(context);
    case kw::TRIM: return qvparseTrim(context);
    case kw::EXTRACT: return qvparseExtract(context);
    case kw::CURRENT_DATE: return il1Make1(context, kKindCurrentDate, QVTypeDate);
    case kw::CURRENT_TIME: return currentTime(context, kKindCurrentTime, QVTypeTimeTZ);
    case kw::CURRENT_TIMESTAMP: return currentTime(context, kKindCurrentTimestamp, QVTypeTimestampTZ);
    case kw::CURRENT_CATALOG: return il1Make1(context, kKindCurrentCatalog, QVTypeCharacter);
    case kw::CURRENT_SCHEMA: return il1Make1(context, kKindCurrentSchema, QVTypeCharacter);
    case kw::CURRENT_USER: return il1Make1(context, kKindCurrentUser, QVTypeCharacter);
    case kw::SESSION_USER: return il1Make1(context, kKindSessionUser, QVTypeCharacter);
    case kw::SYSTEM_USER: return il1Make1(context, kKindSystemUser, QVTypeCharacter);
    case kw::SERVER_NAME: return il1Make1(context, kKindServerName, QVTypeCharacter);
    case kw::PASSWD: return il1Make1(context, kKindPasswd, QVTypeCharacter);
    case kw::USER:
      // With row-level privileges USER has its own node; without them it means the same as
      // CURRENT_USER.
      return il1Make1(context, qvsrvRowLevelPrivileges ? kKindUserValue : kKindCurrentUser, QVTypeCharacter);
    case kw::GROUP:
      if (qvsrvRowLevelPrivileges) return il1Make1(context, kKindGroupValue, QVTypeCharacter);
      return noValue(context);
    case kw::PRIVILEGES:
      if (qvsrvRowLevelPrivileges) return privileges(context);
      return noValue(context);
    case kw::IDENTITY: return il1Make1(context, kKindIdentity, QVTypeUnknown);
    case kw::NULL_:
    case kw::DEFAULT: return insertOnlyValue(context, token, kErrNullOutsideInsert);
    case kw::VALUE:
      // VALUE stands for the tested value only inside a domain definition. Elsewhere the break
      // lets it be read as a name further down.
      if (qvecFindContext(context, QVMARK_DOMAIN)) return il1Make2(context, QVNODE_VALUE, QVTypeUnknown, nullptr);
      break;
    case kw::INDEX: return indexValue(context);
    case kw::SELECT: return qvparseQuerySpecification(context);
    case kw::VALUES: return qvparseTableValueConstructor(context);
    case kw::PRIOR: return prior(context);
    case QVTK_LEFT_PAREN:
      // qvparseRowValueList takes the parenthesis itself and notes its position, so it must be
      // there again.
      qvtpBackUp(context);
      return qvparseRowValueList(context);
    case kw::SPECIFIC: {
      IL1Atom* specific = qvparseQualifiedName(context);
      // Tested before the call is built, so SPECIFIC without an argument list gives null and not a
      // call node.
      if (qvtpPeekToken(context) != QVTK_LEFT_PAREN) {
        qvsesSyntaxError(context, QVERR_LEFT_PAREN);
        return nullptr;
      }
      return qvparseRoutineCall(context, nullptr, specific);
    }
    case kw::SET:
      // SET starts a value only together with UNIQUE; otherwise it falls through to the tests
      // after the switch.
      if (qvtpAcceptToken(context, kw::UNIQUE)) return qvparseSetUnique(context);
      break;
    case QVTK_COLON:
      return il1Make2(context, kKindParameterReference, kParameterMode, qvparseIdentifier(context));
    case QVTK_UNDERSCORE_NAME:
      // Before another identifier, a name; otherwise an introducer, whose
      // string the literal reader asks for.
      if (qvtpPeekToken(context) != QVTK_IDENTIFIER) break;
      qvtpBackUp(context);
      return columnReference(context, qvparseNameOrCall(context));
    default:
      break;
  }
  // Puts the token back so that the literal and name readers begin with it. The end marker is the
  // exception and is not put back.
  if (token != QVTK_END_OF_TOKENS) qvtpBackUp(context);
  // Literals come before names, so a word that begins a literal is not taken for a column.
  if (token == QVTK_UNDERSCORE_NAME || qvparseIsLiteralAhead(context)) return qvparseLiteralPrimary(context);
  // MODULE and VALUE are listed by hand beside the name-part test, so they can begin a name here
  // whatever that test says of them.
  if (token == kw::MODULE || token == kw::VALUE || qvparseIsNamePartToken(token)) {
    IL1Atom* name = qvparseNameOrCall(context);
    switch (il1Kind(name)) {
      case kKindCallFunction:
      case kKindRank:
      case kKindDetails: return name;
      default: return columnReference(context, name);
    }
  }
  qvsesSyntaxError(context, QVERR_VALUE_EXPECTED);
  return nullptr;
}

// Reads one to four parts joined by periods, then decides between a name, a built-in function and
// a routine call. The result is not yet a column reference, except with four parts;
// columnReference does that step for primaries.
IL1Atom* qvparseNameOrCall(QVExecuteContext* context) {
  uint16_t first = qvtpPeekToken(context);
  if (first == kw::MODULE) return qvparseModuleName(context);
  if (!startsName(first)) {
    qvsesSyntaxError(context, QVERR_NAME_EXPECTED);
    return nullptr;
  }
  IL1Atom* parts[4] = {qvparseIdentifier(context), nullptr, nullptr, nullptr};
  int count = 1;
  while (count < 4 && qvtpAcceptToken(context, QVTK_PERIOD)) {
    uint16_t next = qvtpPeekToken(context);
    // In "t.*" the period is put back with the asterisk still ahead, so the caller finds both and
    // the name ends at t.
    if (next == QVTK_ASTERISK) {
      qvtpBackUp(context);
      break;
    }
    if (!startsName(next)) {
      qvsesSyntaxError(context, QVERR_NAME_EXPECTED);
      // The parts read so far are kept and make the name, after the error is reported.
      break;
    }
    parts[count++] = qvparseIdentifier(context);
  }
  IL1Atom* name;
  // Parts fill a qualified name from the right: "a.b" is (null, a, b) and "a.b.c" is (a, b, c).
  // With four parts the last can only be a column, so the reference is made at once and no call is
  // looked for.
  switch (count) {
    case 1: name = parts[0]; break;
    case 2: name = il1Make3(context, QVNODE_QUALIFIED_NAME, nullptr, parts[0], parts[1]); break;
    case 3: name = il1Make3(context, QVNODE_QUALIFIED_NAME, parts[0], parts[1], parts[2]); break;
    default:
      return il1Make2(context, QVNODE_COLUMN_REFERENCE,
                      il1Make3(context, QVNODE_QUALIFIED_NAME, parts[0], parts[1], parts[2]), parts[3]);
  }
  if (qvtpPeekToken(context) == QVTK_LEFT_PAREN) {
    // A qualified name is not compared with the built-in functions, so "s.ABS(x)" calls the
    // routine ABS of s.
    if (il1Kind(name) == QVNODE_QUALIFIED_NAME) return qvparseRoutineCall(context, name, nullptr);
    if (!name) return nullptr;
    const char* text = il1NodeText(name);
    // These functions are known by their text, not by keyword tokens, and most are tried only when
    // a parenthesis follows. A column may therefore be called RANK or MOD and still be used.
    auto is = [text](const char* word) { return wordEquals(text, word); };
    if (is("SATISFIES") || is("CONTAINS")) return qvcmplSatisfies(context);
    if (is("RANK")) return qvcmplRank(context);
    if (is("DETAILS")) return qvcmplDetails(context);
    if (is("NEW_UID")) return qvparseNewUid(context);
    if (is("ABS")) return oneArgument(context, kKindAbs, kOperandType);
    if (is("SIGN")) return oneArgument(context, kKindSign, QVTypeInteger);
    if (is("TZ_DATA")) return oneArgument(context, kKindTzData, QVTypeVarbit);
    if (is("MOD")) return twoArguments(context, kKindMod, QVTypeDecimal, qvparseValueExpression);
    // The identifier is wrapped as (null, null, name), so a routine called by name carries a
    // qualified name whether or not a qualifier was written.
    return qvparseRoutineCall(context, il1Make3(context, QVNODE_QUALIFIED_NAME, nullptr, nullptr, name), nullptr);
  }
  // NEW_UID and the backup sizes work without parentheses, so these bare words are taken as
  // functions before they can become columns. With a qualifier, as in "t.NEW_UID", the name stays
  // a name.
  if (il1Kind(name) == QVNODE_IDENTIFIER) {
    const char* text = il1NodeText(name);
    if (wordEquals(text, "NEW_UID")) return qvparseNewUid(context);
    if (wordEquals(text, "BACKUP_SIZE")) return il1Make2(context, kKindBackupSize, QVTypeLongint, 0);
    if (wordEquals(text, "BACKUP_SIZE_COMPRESSED")) {
      // The last slot tells the two apart: 0 for BACKUP_SIZE, 1 for BACKUP_SIZE_COMPRESSED.
      return il1Make2(context, kKindBackupSize, QVTypeLongint, 1);
    }
  }
  return name;
}

// The callers here pass either name or specificName and null for the other. The arguments become a
// list in written order.
IL1Atom* qvparseRoutineCall(QVExecuteContext* context, IL1Atom* name, IL1Atom* specificName) {
  IL1Atom* head = nullptr;
  IL1Atom* tail = nullptr;
  if (qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) {
    // Lets an empty argument list through: "f()" gives a node with a null list and no error.
    if (qvtpPeekToken(context) != QVTK_RIGHT_PAREN) {
      do {
        IL1Atom* cell = il1MakeList(context, qvparseSearchCondition(context));
        tail = tail ? il1SetNext(tail, cell) : (head = cell);
      } while (qvtpAcceptToken(context, QVTK_COMMA));
    }
    qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  }
  return il1Make3(context, kKindCallFunction, name, specificName, head);
}

// The word itself has been taken. NEW_UID gives the slots 12 and a literal 12; NEW_UID(20) gives
// 12 and the literal 20, so the width is to be read from the second slot.
IL1Atom* qvparseNewUid(QVExecuteContext* context) {
  IL1Atom* width;
  if (qvtpAcceptToken(context, QVTK_LEFT_PAREN)) {
    width = qvparseSearchCondition(context);
    qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  } else {
    QVDecimal twelve;
    qvdecFromUnsigned(&twelve, kDefaultUidWidth);
    width = il1MakeValueLiteral(context, QVNODE_EXACT_LITERAL, QVTypeDecimal, 0, &twelve);
  }
  return il1Make2(context, kKindNewUid, kDefaultUidWidth, width);
}

namespace {

// Why a row item is read once even when a set or join word follows it.
//
// Such an item is read as a value first; the query path must then decide
// what the same tokens are. Reading them again (the old way) made each
// nesting level read its items twice: exponential in the nesting. Instead
// the value read already is taken where the query path is known to make
// the same node of the same tokens, and the query expression goes on from
// it:
// - a query specification or VALUES: both paths read it with the same
//   production;
// - a parenthesised query: the value path's row of one item and the query
//   path's parenthesised table read a query alike, level by level, and a
//   row whose item a set word followed went on as a query expression, which
//   is what the parenthesised table does too;
// - a parenthesised joined table, when the row directly inside the
//   parentheses went on as a query expression (the query path would refuse
//   one wrapped in more parentheses): its joins go on as from a table
//   reference.
// An item that begins with a name is read again; that reads only the
// table's name. A query whose first operand is no query (SELECT UNIQUE) is
// read again too, as the query path refuses some of those.
bool firstOperandIsQuery(const IL1Atom* item) {
  // Walks down the first operands of the set operations, which sit in child 2. For "(q1 UNION q2)
  // EXCEPT q3" it goes from EXCEPT to UNION to q1 and tests q1.
  const IL1Atom* operand = item;
  for (;;) {
    const int kind = il1Kind(operand);
    if (kind != QVNODE_UNION && kind != QVNODE_EXCEPT && kind != QVNODE_INTERSECT) break;
    operand = il1Child(operand, 2);
  }
  return qvparseQueryTag(operand) == QVQUERY_QUERY_LEVEL;
}

// The query expression that the item, read as a value from start (its first
// token first), begins; null when the tokens must be read again.
IL1Atom* continueAsQuery(QVExecuteContext* context, uint16_t first, int32_t start, IL1Atom* item) {
  const int32_t tag = qvparseQueryTag(item);
  // Only these three tokens can begin a query that the value path has read as the same node.
  // Anything else is read again by the caller.
  if (first != kw::SELECT && first != kw::VALUES && first != QVTK_LEFT_PAREN) return nullptr;
  if (tag == QVQUERY_QUERY_LEVEL && firstOperandIsQuery(item)) return qvparseSetOperations(context, item);
  const QVTokenParser* parser = context->tokenParser;
  // Accepts the joined table only if the row reader noted this very node at this very position.
  // start comes from qvtpMark and joinedRowStart from the parser's position, so the two must count
  // tokens alike. The node test rules out a note left by another reading of the same place.
  if (tag == QVQUERY_TABLE_LEVEL && first == QVTK_LEFT_PAREN && parser && parser->joinedRowStart == start &&
      parser->joinedRowNode == item)
    return qvparseJoinsAfterTable(context, item);
  return nullptr;
}

}  // namespace

IL1Atom* qvparseRowValueList(QVExecuteContext* context) {
  // Guards the recursion depth for as long as this call runs; if the level is refused nothing is
  // read and null is returned.
  QVParseNesting nesting(context);
  if (!nesting.entered()) return nullptr;
  QVTokenParser* parser = context->tokenParser;
  // The position of the opening parenthesis, which an enclosing row compares with its own mark in
  // continueAsQuery.
  const int32_t start = parser ? parser->position : -1;
  // The shape of the result depends on the parentheses: a value without them comes back as a list
  // of one, "(a)" as the bare item a, and "(a, b)" as a list of two. Callers that need one shape
  // must wrap or unwrap it.
  if (!qvtpAcceptToken(context, QVTK_LEFT_PAREN)) {
    uint16_t token = qvtpPeekToken(context);
    if (token == kw::NULL_ || token == kw::DEFAULT) {
      qvtpNextToken(context);
      return il1MakeList(context, insertOnlyValue(context, token, kErrDefaultInRowValue));
    }
    return il1MakeList(context, qvparseBooleanFactor(context));
  }
  IL1Atom* head = nullptr;
  IL1Atom* tail = nullptr;
  int count = 0;
  bool joined = false;  // the last item went on as a joined table
  do {
    // Saved because an item may be read twice. If the next number is 3 and the item holds two
    // parameters, the first reading leaves 5; going back to 3 gives the second reading the same
    // numbers again.
    int32_t placeholder = context->nextPlaceholder;
    int32_t savedPlaceholder = context->savedPlaceholder;
    int32_t mark = qvtpMark(context);
    IL1Atom* item;
    uint16_t token = qvtpPeekToken(context);
    joined = false;
    if (token == kw::NULL_ || token == kw::DEFAULT) {
      qvtpNextToken(context);
      item = insertOnlyValue(context, token, kErrDefaultInRowValue);
    } else {
      item = qvparseSearchCondition(context);
      // One of these words after an item shows that the item was the start of a query expression
      // or a join, not a value.
      switch (qvtpPeekToken(context)) {
        case kw::CROSS:
        case kw::EXCEPT:
        case kw::FULL:
        case kw::INNER:
        case kw::INTERSECT:
        case kw::LEFT:
        case kw::NATURAL:
        case kw::RIGHT:
        case kw::UNION:
          if (IL1Atom* query = continueAsQuery(context, token, mark, item)) {
            item = query;
          } else {
            // The tokens and the parameter numbering must go back together; resetting only the
            // tokens would number the item's parameters twice.
            qvtpResetToMark(context, mark);
            context->nextPlaceholder = placeholder;
            item = qvparseQueryExpression(context);
          }
          // Noted for each item anew. It matters only for a row of one item, where the last item
          // is also the first.
          joined = qvparseQueryTag(item) == QVQUERY_TABLE_LEVEL;
          break;
        default:
          break;
      }
    }
    // Put back after each item, whichever way it was read, so the value set while reading inside
    // the item does not leak out.
    context->savedPlaceholder = savedPlaceholder;
    IL1Atom* cell = il1MakeList(context, item);
    tail = tail ? il1SetNext(tail, cell) : (head = cell);
    count++;
  } while (qvtpAcceptToken(context, QVTK_COMMA));
  qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  if (count != 1) return head;
  // Leaves a note for the enclosing row that this parenthesis held a joined table. If the same
  // position was noted by an earlier reading but is no joined table now, the note is cleared;
  // notes about other positions are left alone.
  if (parser && (joined || parser->joinedRowStart == start)) {
    parser->joinedRowStart = joined ? start : -1;
    parser->joinedRowNode = joined ? il1ListItem(head) : nullptr;
  }
  return il1ListItem(head);
}

IL1Atom* qvparseCase(QVExecuteContext* context) {
  IL1Atom* operand = nullptr;
  // Without WHEN directly after CASE there is an operand, and the node becomes a simple CASE;
  // otherwise it is a searched one.
  if (qvtpPeekToken(context) != kw::WHEN) operand = qvparseSearchCondition(context);
  // NULL is taken here because the ordinary primary refuses it outside an INSERT.
  auto result = [context]() { return qvtpAcceptToken(context, kw::NULL_) ? nullNode(context) : qvparseSearchCondition(context); };
  auto untyped = [](const IL1Atom* node) { return il1Kind(node) == QVNODE_NULL || isParameter(node); };
  IL1Atom* head = nullptr;
  IL1Atom* tail = nullptr;
  // Stays true while each result is NULL or a parameter, so that nothing can give the CASE a type.
  // "CASE WHEN a THEN ? ELSE NULL END" is refused; one typed result, as in "THEN ? ELSE 1", is
  // enough.
  bool allUntyped = true;
  while (qvtpAcceptToken(context, kw::WHEN)) {
    IL1Atom* condition = qvparseSearchCondition(context);
    IL1Atom* value = nullptr;
    if (qvparseExpect(context, kw::THEN, kErrThenExpected)) value = result();
    allUntyped = allUntyped && untyped(value);
    IL1Atom* cell = il1MakeList(context, il1Make2(context, kKindWhen, condition, value));
    tail = tail ? il1SetNext(tail, cell) : (head = cell);
  }
  if (!head) qvsesSyntaxErrorWithText(context, QVERR_EXPECTED_WORD, "WHEN");
  IL1Atom* otherwise;
  if (qvtpAcceptToken(context, kw::ELSE)) {
    otherwise = result();
    allUntyped = allUntyped && untyped(otherwise);
  } else {
    // An ELSE not written means NULL. It leaves allUntyped as it is, since a NULL would not add a
    // type either.
    otherwise = nullNode(context);
  }
  qvparseExpect(context, kw::END, kErrEndExpected);
  // Without any WHEN a syntax error has been reported already, so the test of head avoids a second
  // one.
  if (head && allUntyped) qvsesSemanticError(context, kErrParameterUntyped, nullptr);
  if (operand) return il1Make4(context, kKindSimpleCase, QVTypeUnknown, operand, head, otherwise);
  return il1Make3(context, kKindSearchedCase, QVTypeUnknown, head, otherwise);
}

IL1Atom* qvparseTrim(QVExecuteContext* context) {
  // 0 is LEADING, 1 TRAILING and 2 BOTH, which also holds when no word is written.
  int32_t specification = 2;
  IL1Atom* character = nullptr;
  IL1Atom* source = nullptr;
  if (!qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) {
    return il1Make4(context, kKindTrim, QVTypeCharacter, specification, character, source);
  }
  bool specified = true;
  if (qvtpAcceptToken(context, kw::LEADING)) {
    specification = 0;
  } else if (qvtpAcceptToken(context, kw::TRAILING)) {
    specification = 1;
  } else if (qvtpAcceptToken(context, kw::BOTH)) {
    specification = 2;
  } else {
    specified = false;
  }
  if (specified) {
    // In "TRIM(LEADING FROM a)" the character is left out and stays null in the node.
    if (qvtpPeekToken(context) != kw::FROM) character = qvparseValueExpression(context);
    if (qvparseExpect(context, kw::FROM, kErrFromExpected)) source = qvparseValueExpression(context);
  } else if (qvtpAcceptToken(context, kw::FROM)) {
    source = qvparseValueExpression(context);
  } else {
    IL1Atom* value = qvparseValueExpression(context);
    // The first value can be either operand, and only the next token tells: in "TRIM(a)" it is the
    // source, in "TRIM(a FROM b)" the character to remove.
    if (qvtpPeekToken(context) == QVTK_RIGHT_PAREN) {
      source = value;
    } else {
      character = value;
      if (qvparseExpect(context, kw::FROM, kErrFromExpected)) source = qvparseValueExpression(context);
    }
  }
  rejectParameter(context, character);
  rejectParameter(context, source);
  qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  return il1Make4(context, kKindTrim, QVTypeCharacter, specification, character, source);
}

IL1Atom* qvparseExtract(QVExecuteContext* context) {
  // The field is stored as a number from 0 for YEAR to 9 for UPPER. 0 also remains when no field
  // was recognised, after the error.
  int32_t field = 0;
  IL1Atom* source = nullptr;
  if (qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) {
    switch (qvtpNextToken(context)) {
      case kw::YEAR: field = 0; break;
      case kw::MONTH: field = 1; break;
      case kw::DAY: field = 2; break;
      case kw::HOUR: field = 3; break;
      case kw::MINUTE: field = 4; break;
      case kw::SECOND: field = 5; break;
      case kw::TIMEZONE_HOUR: field = 6; break;
      case kw::TIMEZONE_MINUTE: field = 7; break;
      case kw::LOWER: field = 8; break;
      case kw::UPPER: field = 9; break;
      default:
        // Putting the token back helps when the field was left out: in "EXTRACT(FROM d)" the FROM
        // is then found by the next step.
        qvtpBackUp(context);
        qvsesSyntaxError(context, kErrFieldExpected);
        break;
    }
    if (qvparseExpect(context, kw::FROM, kErrFromExpected)) {
      source = qvparseSearchCondition(context);
      rejectParameter(context, source);
    }
    qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  }
  return il1Make3(context, kKindExtract, QVTypeInteger, field, source);
}

IL1Atom* qvparseSetFunction(QVExecuteContext* context, uint16_t token) {
  // The context searches stop at the nearest CHECK and then at the nearest query specification, so
  // a function is judged by the query it stands in and not by an outer one. In a CHECK it is
  // allowed only inside a subquery.
  QVExecuteContext* check = qvecFindContext(context, QVMARK_CHECK);
  QVExecuteContext* specification = qvecFindContextUntil(context, QVMARK_QUERY_SPECIFICATION, check);
  if (check && !specification) {
    qvsesSemanticError(context, kErrSetFunctionInCheck, nullptr);
  } else {
    // Looks for a select list or HAVING no further out than this specification; being in the
    // select list of an outer query does not count.
    if (!qvecFindContextUntil(context, QVMARK_SELECT_LIST, specification) &&
        !qvecFindContextUntil(context, QVMARK_HAVING, specification)) {
      qvsesSemanticError(context, kErrSetFunctionPlace, nullptr);
    }
    // Stops at the specification too, so a set function in a subquery within another's argument is
    // not taken as nested.
    if (qvecFindContextUntil(context, QVMARK_SET_FUNCTION, specification)) {
      qvsesSemanticError(context, kErrSetFunctionNested, nullptr);
    }
  }
  if (!qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) return nullptr;
  if (qvtpAcceptToken(context, QVTK_ASTERISK)) {
    qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
    return il1Make1(context, kKindCountAll, QVTypeInteger);
  }
  int32_t quantifier = kQuantifierAll;
  if (qvtpAcceptToken(context, kw::DISTINCT)) {
    quantifier = kQuantifierDistinct;
  } else {
    // ALL is the default, so it is taken if written and its presence makes no difference.
    qvtpAcceptToken(context, kw::ALL);
  }
  // The operand is read in a context of its own that carries the mark, which is how a set function
  // inside it finds that it is nested. It is popped before the closing parenthesis is read.
  QVExecuteContext* nested = qvecPushContext(context, QVMARK_SET_FUNCTION);
  IL1Atom* operand = qvparseSearchCondition(nested);
  qvecPopContext(nested);
  qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  // The offsets follow the order COUNT, AVG, SUM, MIN, MAX from kKindCount, so those kinds must
  // stay consecutive and in this order.
  int kind = kKindCount + (token == kw::COUNT ? 0 : token == kw::AVG ? 1 : token == kw::SUM ? 2 : token == kw::MIN ? 3 : 4);
  // COUNT is an integer whatever it counts. The others take the operand's type slot, which is
  // unknown for a column reference at this stage.
  int32_t type = token == kw::COUNT ? QVTypeInteger : qvparseTypeSlot(operand);
  return il1Make3(context, kind, type, quantifier, operand);
}

IL1Atom* qvparseIndexIn(QVExecuteContext* context, IL1Atom* indexName) {
  // The parenthesised row only, as IN reads it: a search condition would
  // take an AND or OR that follows into the values.
  IL1Atom* values = qvparseRowValueList(context);
  IL1Atom* source;
  // qvparseRowValueList gives a query bare when it was in parentheses and in a list of one when it
  // was not, so both shapes are tested. A query becomes the source itself.
  if (isList(values) && !il1ListNext(values) && qvparseQueryTag(il1ListItem(values))) {
    source = il1ListItem(values);
  } else if (!isList(values) && qvparseQueryTag(values)) {
    source = values;
  } else {
    // Anything else is a list of values. "(1)" arrives as the bare item and is wrapped, so one
    // value and several take the same path.
    source = qvparseValuesOfList(context, isList(values) ? values : il1MakeList(context, values));
  }
  return il1Make3(context, kKindIndexIn, QVTypeBoolean, indexName, source);
}

// Evens out the shapes of a row: "a", "(a)" and "(a, b)" all come back as lists, of one, one and
// two cells.
IL1Atom* qvparseRowValue(QVExecuteContext* context) {
  IL1Atom* row = qvparseSearchCondition(context);
  return isList(row) ? row : il1MakeList(context, row);
}

IL1Atom* qvparseConstantValue(QVExecuteContext* context) {
  IL1Atom* node = qvparseSearchCondition(context);
  int kind = il1Kind(node);
  // The test is on the kind of the whole node, so a sum of two constants is refused for being a
  // PLUS. The numeric ranges depend on the node numbering. Kind 9 passes here, though
  // qvparseLiteralValue refuses it.
  bool constant = kind == QVNODE_VALUE || (kind >= 4 && kind <= 10) || kind == 12 || (kind >= 14 && kind <= 16) ||
                  (kind >= kKindCurrentUser && kind <= kKindSystemUser);
  if (!constant) qvsesSyntaxError(context, kErrNotConstant);
  return node;
}

IL1Atom* qvparseLiteralValue(QVExecuteContext* context) {
  IL1Atom* node = qvparseSearchCondition(context);
  int kind = il1Kind(node);
  // Takes the kinds 4 to 16 without 9, 11 and 13. A minus sign that qvparseValueFactor folded into
  // an exact literal leaves its kind as it was, so it does not matter here. The node is returned
  // even after the error.
  if (kind < 4 || kind > 16 || kind == 9 || kind == 11 || kind == 13) qvsesSyntaxError(context, kErrNotLiteral);
  return node;
}

// Serves both SATISFIES and CONTAINS, with the word already taken. The index name and one argument
// are required; the third is optional and stays null when not written. The last three slots start
// as 0.
IL1Atom* qvcmplSatisfies(QVExecuteContext* context) {
  IL1Atom* index = nullptr;
  IL1Atom* argument = nullptr;
  IL1Atom* label = nullptr;
  if (qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) {
    index = qvparseQualifiedName(context);
    if (qvparseExpect(context, QVTK_COMMA, kErrCommaExpected)) {
      argument = qvparseSearchCondition(context);
      if (qvtpAcceptToken(context, QVTK_COMMA)) label = qvparseSearchCondition(context);
    }
    qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  }
  return il1Make7(context, kKindSatisfies, 1, index, argument, label, 0, 0, 0);
}

IL1Atom* qvcmplRank(QVExecuteContext* context) {
  fullTextTrace("qvcmplRank");
  IL1Atom* argument = nullptr;
  if (qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) {
    // The argument may be left out: "RANK()" gives a null child without an error.
    if (qvtpPeekToken(context) != QVTK_RIGHT_PAREN) argument = qvparseSearchCondition(context);
    qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  }
  return il1Make3(context, kKindRank, QVTypeInteger, argument, 0);
}

IL1Atom* qvcmplDetails(QVExecuteContext* context) {
  fullTextTrace("qvcmplDetails");
  IL1Atom* first = nullptr;
  IL1Atom* second = nullptr;
  if (qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) {
    first = qvparseSearchCondition(context);
    // The second argument is optional and stays null in the node when no comma follows the first.
    if (qvtpAcceptToken(context, QVTK_COMMA)) second = qvparseSearchCondition(context);
    qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  }
  return il1Make4(context, kKindDetails, QVTypeCharacter, first, second, 0);
}
