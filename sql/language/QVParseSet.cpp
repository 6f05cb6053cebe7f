/*
 * Reads one SET statement after the word SET and builds its IL1 node. qvparseSet takes the first
 * token and hands over to one production, which reads the remaining words through the shared
 * helpers and puts flags, values or names into the node's slots. Most state is the token position
 * in the context, so the order of calls is the grammar. Errors are reported through the context,
 * and several productions still return a node afterwards, so a non-null result does not mean the
 * statement was correct. Words that start no setting end in debuggingSwitch, which acts at once on
 * the process-wide ksb_level and debug flags.
 */
#include "QVParseSet.h"

#include <string>

#include "IL1Atom.h"
#include "QVParseAlter.h"
#include "KSDiagnostics.h"
#include "QVParseExpressions.h"
#include "QVParseLiterals.h"
#include "QVParseNames.h"
#include "QVParseStatements.h"
#include "QVParseSupport.h"
#include "QVPrint.h"
#include "QVSessionErrors.h"
#include "QVTokenParser.h"

namespace {

namespace kw {
// Codes compared with the tokens that qvtpNextToken and qvtpAcceptToken deliver, so they have to
// match the numbering of the token parser. Some serve as case labels beside qvkw values, where two
// equal codes in one switch would not compile.
constexpr uint16_t AUTHORIZATION = 14, CATALOG = 32, COMMITTED = 56, CONNECTION = 59, CONSTRAINT = 61,
                   CONSTRAINTS = 65, DEFAULT = 90, DEFERRED = 92, DIAGNOSTICS = 97, GLOBAL = 129, IDENTITY = 137,
                   IN = 139, ISOLATION = 154, LEVEL = 162, LOCAL = 164, MAX = 168, NAMES = 179, OF = 192,
                   ONLY = 194, OPTIMISTIC = 196, PASSWD = 207, PESSIMISTIC = 208, POSITION = 210, READ = 220,
                   REALISTIC = 222, REPEATABLE = 225, SCHEMA = 239, SERIALIZABLE = 246, SESSION = 248,
                   UNCOMMITTED = 280, USAGE = 287, VERSIONED = 294;
}  // namespace kw

// Type codes written into the first slot of a value node; characterValue also compares slot 1 with
// the character code.
constexpr int32_t kTypeCharacter = 9;
constexpr int32_t kTypeDayTimeInterval = 19;

// Gives back a token taken with qvtpNextToken; the end was not taken.
void giveBack(QVExecuteContext* context, uint16_t token) {
  // Backing up at the end would return the token before it: for a lone SET, the word SET itself
  // would be read again.
  if (token != QVTK_END_OF_TOKENS) qvtpBackUp(context);
}

// TRUE 1, FALSE 0; -1 when neither follows (nothing taken).
int32_t truth(QVExecuteContext* context) {
  // The three-way result lets callers choose the error for a missing word, and a negative value is
  // what flagNode turns into null.
  if (qvtpAcceptToken(context, qvkw::TRUE)) return 1;
  if (qvtpAcceptToken(context, qvkw::FALSE)) return 0;
  return -1;
}

// TRUE or FALSE, else expected-word error 438 with text and -1.
int32_t expectTruth(QVExecuteContext* context, const char* text) {
  int32_t flag = truth(context);
  if (flag < 0) qvsesSyntaxErrorWithText(context, QVERR_EXPECTED_WORD, text);
  return flag;
}

// TRUE or FALSE, else syntax error 276 and -1.
int32_t truthOr276(QVExecuteContext* context) {
  int32_t flag = truth(context);
  if (flag < 0) qvsesSyntaxError(context, QVERR_TRUE_OR_FALSE);
  return flag;
}

// For words that have a token code; words known only by their spelling go through
// qvparseExpectWord. Callers chain the calls with || or &&, so the first missing word stops the
// chain and the later ones are not asked for.
int expectWord(QVExecuteContext* context, uint16_t token, const char* text) {
  return qvparseExpectWithText(context, token, QVERR_EXPECTED_WORD, text);
}

// A constant value that must be a character string; a dynamic parameter is
// typed as one.
IL1Atom* characterValue(QVExecuteContext* context) {
  IL1Atom* value = qvparseConstantValue(context);
  if (!value) return nullptr;
  // The parameter has no type of its own yet. Setting it before the check below is what lets a
  // parameter pass that check.
  if (il1Kind(value) == QVNODE_PLACEHOLDER) il1SetFirstSlot(value, kTypeCharacter);
  // The value is returned even after this error, so the caller still builds its node.
  if (il1SlotValue(value, 1) != kTypeCharacter) qvsesSyntaxError(context, QVERR_NOT_CHARACTER);
  return value;
}

// A string literal when one comes next, else a name read by nameProduction.
IL1Atom* stringOrName(QVExecuteContext* context, IL1Atom* (*nameProduction)(QVExecuteContext*)) {
  // Only a peek, because the production called next must read the string itself.
  if (qvtpPeekToken(context) == QVTK_STRING) return qvparseValueExpression(context);
  return nameProduction(context);
}

// A negative flag means the reader of TRUE or FALSE has already reported the error, so none is
// added here.
IL1Atom* flagNode(QVExecuteContext* context, int kind, int32_t flag) {
  return flag < 0 ? nullptr : il1Make1(context, kind, flag);
}

// [GLOBAL]: 1 when given.
int32_t global(QVExecuteContext* context) { return qvtpAcceptToken(context, kw::GLOBAL) ? 1 : 0; }

// SET CATALOG and SET NAMES differ only in the node kind. The node is made even when
// characterValue gives null.
IL1Atom* catalogOrNames(QVExecuteContext* context, int kind) {
  return il1Make1(context, kind, characterValue(context));
}

// CHECK ON ADD CONSTRAINT TRUE|FALSE.
IL1Atom* checkOnAddConstraint(QVExecuteContext* context) {
  // Each word is taken as it is matched and is not given back when a later one is missing.
  if (!expectWord(context, qvkw::ON, "ON") || !expectWord(context, qvkw::ADD, "ADD") ||
      !expectWord(context, kw::CONSTRAINT, "CONSTRAINT")) {
    return nullptr;
  }
  return flagNode(context, QVNODE_SET_CHECK_ON_ADD_CONSTRAINT, expectTruth(context, "TRUE or FALSE"));
}

// CONNECTION MAX TO value.
IL1Atom* connectionMax(QVExecuteContext* context) {
  if (!expectWord(context, kw::MAX, "MAX") || !expectWord(context, qvkw::TO, "TO")) return nullptr;
  return il1Make1(context, QVNODE_SET_CONNECTION_MAX, qvparseSearchCondition(context));
}

// CONSTRAINTS ALL | name, ... then DEFERRED | IMMEDIATE.
IL1Atom* constraints(QVExecuteContext* context) {
  // Stays null for ALL, which is how the node tells ALL from a list of names.
  IL1Atom* names = nullptr;
  if (!qvtpAcceptToken(context, qvkw::ALL)) {
    IL1Atom* tail = nullptr;
    do {
      IL1Atom* cell = il1MakeList(context, qvparseQualifiedName(context));
      // The first cell becomes both names and tail; later cells are hung on the tail. For "a, b"
      // names stays at the cell of a while tail moves on to that of b.
      tail = tail ? il1SetNext(tail, cell) : (names = cell);
    } while (qvtpAcceptToken(context, QVTK_COMMA));
  }
  // Kept in slot 2 when neither mode word follows, so the node is still made but holds -1 instead
  // of a real mode.
  int32_t mode = QVCONSTRAINTS_ERROR;
  if (qvtpAcceptToken(context, kw::DEFERRED)) {
    mode = QVCONSTRAINTS_DEFERRED;
  } else if (qvtpAcceptToken(context, qvkw::IMMEDIATE)) {
    mode = QVCONSTRAINTS_IMMEDIATE;
  } else {
    qvsesSyntaxError(context, QVERR_CONSTRAINT_MODE);
  }
  return il1Make2(context, QVNODE_SET_CONSTRAINTS, names, mode);
}

// DEFAULT SCHEMA schema FOR USER user.
IL1Atom* defaultSchema(QVExecuteContext* context) {
  if (!qvparseExpect(context, kw::SCHEMA, 296)) return nullptr;
  // A string or a name is accepted for the schema, and the same holds for the user below; only the
  // production that reads the name differs.
  IL1Atom* schema = stringOrName(context, qvparseSchemaName);
  if (!qvparseExpect(context, qvkw::FOR, QVERR_FOR_EXPECTED) ||
      !qvparseExpect(context, qvkw::USER, QVERR_USER_EXPECTED)) {
    return nullptr;
  }
  IL1Atom* user = stringOrName(context, qvparseIdentifier);
  return il1Make2(context, QVNODE_ALTER_USER_SET_DEFAULT_SCHEMA, schema, user);
}

// DESCRIBE SELECT TRUE|FALSE, or DESCRIBE TRANSACTION TRUE|FALSE; the
// latter is made whatever follows.
IL1Atom* describe(QVExecuteContext* context) {
  if (qvtpAcceptToken(context, qvkw::SELECT)) {
    return flagNode(context, QVNODE_SET_DESCRIBE_SELECT, truthOr276(context));
  }
  // A missing word leaves -1, which is stored as 0 below. After an error the node therefore looks
  // like FALSE, and only the reported error tells the two apart.
  int32_t flag = -1;
  if (expectWord(context, qvkw::TRANSACTION, "TRANSACTION")) flag = expectTruth(context, "TRUE|FALSE");
  return il1Make1(context, QVNODE_SET_DESCRIBE_TRANSACTION, flag < 0 ? 0 : flag);
}

// MAX FETCH SIZE value; made whatever follows.
IL1Atom* maxFetchSize(QVExecuteContext* context) {
  // Remains null when FETCH or SIZE is missing, and goes into the node that way.
  IL1Atom* value = nullptr;
  if (expectWord(context, qvkw::FETCH, "FETCH") && expectWord(context, qvkw::SIZE, "SIZE")) {
    value = qvparseValueExpression(context);
  }
  return il1Make1(context, QVNODE_SET_MAX_FETCH_SIZE, value);
}

IL1Atom* passwd(QVExecuteContext* context) {
  IL1Atom* password = nullptr;
  // Only a string token is accepted, neither a name nor a parameter. Any other token is left
  // untaken and the node gets a null password.
  if (qvtpPeekToken(context) == QVTK_STRING) {
    password = qvparseConstantValue(context);
  } else {
    qvsesSyntaxError(context, QVERR_STRING_EXPECTED);
  }
  return il1Make1(context, QVNODE_SET_PASSWD, password);
}

// POSITION OF ERRORS TRUE|FALSE.
IL1Atom* positionOfErrors(QVExecuteContext* context) {
  if (!expectWord(context, kw::OF, "OF") || !qvparseExpectWord(context, "ERRORS")) return nullptr;
  return flagNode(context, QVNODE_SET_POSITION_OF_ERRORS, expectTruth(context, "TRUE|FALSE"));
}

// RETURN COMPLETION CONDITION TRUE|FALSE, or RETURN META_DATA TRUE|FALSE.
IL1Atom* returnSetting(QVExecuteContext* context) {
  // COMPLETION is tried without an error, so when neither form follows it is META_DATA that is
  // reported as expected.
  if (qvtpAcceptKeyword(context, "COMPLETION")) {
    if (!qvparseExpectWord(context, "CONDITION")) return nullptr;
    return flagNode(context, QVNODE_SET_RETURN_COMPLETION_CONDITION, expectTruth(context, "TRUE|FALSE"));
  }
  if (!qvparseExpectWord(context, "META_DATA")) return nullptr;
  return flagNode(context, QVNODE_SET_RETURN_META_DATA, expectTruth(context, "TRUE | FALSE"));
}

IL1Atom* schema(QVExecuteContext* context) {
  // A string is read here as a constant value, whereas stringOrName reads it as a value
  // expression, so the two are not interchangeable.
  IL1Atom* name = qvtpPeekToken(context) == QVTK_STRING ? qvparseConstantValue(context) : qvparseSchemaName(context);
  return il1Make1(context, QVNODE_SET_SCHEMA, name);
}

// SESSION AUTHORIZATION user [, password].
IL1Atom* sessionAuthorization(QVExecuteContext* context) {
  if (!qvparseExpect(context, kw::AUTHORIZATION, QVERR_AUTHORIZATION_EXPECTED)) return nullptr;
  // A token that can be part of a name is read as an identifier; everything else must be a
  // character value, so a string or a dynamic parameter also works as user.
  IL1Atom* user = qvparseIsNamePartToken(qvtpPeekToken(context)) ? qvparseIdentifier(context) : characterValue(context);
  IL1Atom* password = qvtpAcceptToken(context, QVTK_COMMA) ? characterValue(context) : nullptr;
  return il1Make2(context, QVNODE_SET_SESSION_AUTHORIZATION, user, password);
}

// SQL IN USAGE TRUE|FALSE [GLOBAL].
IL1Atom* sqlInUsage(QVExecuteContext* context) {
  if (!expectWord(context, kw::IN, "IN") || !expectWord(context, kw::USAGE, "USAGE")) return nullptr;
  // Read into a local before global is called in the argument list: GLOBAL comes after the flag in
  // the text, and C++ does not fix the order in which arguments are evaluated.
  int32_t flag = truthOr276(context);
  return il1Make2(context, QVNODE_SET_SQL_IN_USAGE, flag < 0 ? 0 : flag, global(context));
}

// TIME ZONE LOCAL | value.
IL1Atom* timeZone(QVExecuteContext* context) {
  if (!qvparseExpect(context, qvkw::ZONE, QVERR_ZONE_EXPECTED)) return nullptr;
  IL1Atom* zone;
  if (qvtpAcceptToken(context, kw::LOCAL)) {
    zone = il1Make0(context, QVNODE_LOCAL_TIME_ZONE);
  } else {
    zone = qvparseValueExpression(context);
    // A dynamic parameter gets its type from the context here: a time zone is a day-time interval.
    // Other values are not type-checked at this point.
    if (il1Kind(zone) == QVNODE_PLACEHOLDER) il1SetFirstSlot(zone, kTypeDayTimeInterval);
  }
  return il1Make1(context, QVNODE_SET_TIME_ZONE, zone);
}

// The isolation level after ISOLATION LEVEL; 0 after an error.
int32_t isolationLevel(QVExecuteContext* context) {
  // The token is taken first and given back only in the default case. After READ without
  // UNCOMMITTED or COMMITTED the READ stays taken and the error below is reported.
  uint16_t token = qvtpNextToken(context);
  switch (token) {
    case kw::READ:
      if (qvtpAcceptToken(context, kw::UNCOMMITTED)) return QVISOLATION_READ_UNCOMMITTED;
      if (qvtpAcceptToken(context, kw::COMMITTED)) return QVISOLATION_READ_COMMITTED;
      break;
    case kw::REPEATABLE:
      // A missing READ is reported, but the level still counts, since REPEATABLE alone already
      // decides it.
      qvparseExpect(context, kw::READ, QVERR_MODE_WORD_EXPECTED);
      return QVISOLATION_REPEATABLE_READ;
    case kw::SERIALIZABLE: return QVISOLATION_SERIALIZABLE;
    case kw::VERSIONED: return QVISOLATION_VERSIONED;
    default: giveBack(context, token); break;
  }
  qvsesSyntaxError(context, QVERR_ISOLATION_LEVEL);
  return 0;
}

// Collects the modes of one SET TRANSACTION. Zero in a slot means not given. The size needs its
// own flag because its pointer stays null when the size was given but was no unsigned integer.
struct TransactionModes {
  int32_t isolation = 0;
  int32_t access = 0;
  int32_t locking = 0;
  bool sizeGiven = false;
  IL1Atom* size = nullptr;
};

// One transaction mode, or-ed into modes (a second mode of the same slot is
// semantic error 169); false after a word that starts no mode (given back).
bool transactionMode(QVExecuteContext* context, TransactionModes* modes) {
  // These hold only the bit of the mode being read, so it can be compared with the earlier modes
  // before it is merged.
  int32_t isolation = 0, access = 0, locking = 0;
  uint16_t token = qvtpNextToken(context);
  switch (token) {
    // Here READ starts an access mode. The READ of an isolation level does not get this far,
    // because isolationLevel takes it after ISOLATION LEVEL.
    case kw::READ:
      if (qvtpAcceptToken(context, kw::ONLY)) {
        access = QVACCESS_READ_ONLY;
      } else if (qvtpAcceptToken(context, qvkw::WRITE)) {
        access = QVACCESS_READ_WRITE;
      } else {
        qvsesSyntaxError(context, QVERR_ACCESS_MODE);
      }
      break;
    case kw::ISOLATION:
      // When LEVEL is missing the error is reported and the level is still read, so "ISOLATION
      // SERIALIZABLE" sets the bit all the same.
      qvparseExpect(context, kw::LEVEL, QVERR_LEVEL_EXPECTED);
      isolation = isolationLevel(context);
      break;
    case qvkw::LOCKING:
      switch (uint16_t mode = qvtpNextToken(context)) {
        case kw::OPTIMISTIC: locking = QVLOCKING_OPTIMISTIC; break;
        case kw::REALISTIC: locking = QVLOCKING_REALISTIC; break;
        case kw::PESSIMISTIC: locking = QVLOCKING_PESSIMISTIC; break;
        case kw::DEFERRED: locking = QVLOCKING_DEFERRED; break;
        default:
          giveBack(context, mode);
          qvsesSyntaxError(context, QVERR_LOCKING_MODE);
          break;
      }
      break;
    case kw::DIAGNOSTICS: {
      qvparseExpect(context, qvkw::SIZE, QVERR_MODE_WORD_EXPECTED);
      // The size is no bit in a slot, so the repetition test after the switch cannot see it and it
      // is tested here.
      if (modes->sizeGiven) qvsesSemanticError(context, QVERR_MODE_TWICE, nullptr);
      modes->sizeGiven = true;
      // Has to be noted before the literal is read, because reading takes the token. The literal
      // is read in either case, and a wrong kind is reported afterwards.
      bool unsignedFirst = qvtpPeekToken(context) == QVTK_UNSIGNED;
      IL1Atom* size = qvparseLiteralValue(context);
      if (unsignedFirst) {
        modes->size = size;
      } else {
        qvsesSyntaxError(context, QVERR_DIAGNOSTICS_SIZE);
      }
      break;
    }
    default:
      giveBack(context, token);
      qvsesSyntaxError(context, QVERR_TRANSACTION_MODE);
      return false;
  }
  // Only two modes of the same slot clash; READ ONLY with an isolation level passes. The bits are
  // merged even after the error: READ COMMITTED and then SERIALIZABLE give 2 | 8 = 10, so later
  // tests use & rather than equality.
  if ((isolation && modes->isolation) || (access && modes->access) || (locking && modes->locking)) {
    qvsesSemanticError(context, QVERR_MODE_TWICE, nullptr);
  }
  modes->isolation |= isolation;
  modes->access |= access;
  modes->locking |= locking;
  return true;
}

// The modes of SET TRANSACTION and the defaults of those not given.
IL1Atom* transactionModes(QVExecuteContext* context) {
  TransactionModes modes;
  // The comma is tried only after a mode was read, and a comma must be followed by another mode:
  // "READ ONLY," reports a missing transaction mode. The defaults below are applied after such an
  // error too.
  while (transactionMode(context, &modes) && qvtpAcceptToken(context, QVTK_COMMA)) {
  }
  // Must come before the defaults, which would turn the zeros of a lone DIAGNOSTICS SIZE 10 into
  // 8, 2, 8.
  if (modes.isolation == 0 && modes.access == 0 && modes.sizeGiven) {
    return il1Make4(context, QVNODE_SET_TRANSACTION, 0, 0, 0, modes.size);
  }
  // Isolation is settled first because the access and locking defaults depend on it. READ ONLY
  // alone becomes isolation 8, access 1, locking 8.
  if (modes.isolation == 0) {
    modes.isolation = QVISOLATION_SERIALIZABLE;
  } else if (modes.isolation & QVISOLATION_VERSIONED) {
    // Only an explicit READ WRITE is an error, since access has no default yet. It is then
    // overwritten, so VERSIONED alone ends as 16, 1, 2.
    if (modes.access & QVACCESS_READ_WRITE) qvsesSemanticError(context, QVERR_VERSIONED_READ_WRITE, nullptr);
    modes.access = QVACCESS_READ_ONLY;
  }
  // Tested before the access default is filled in, so it looks only at what the statement itself
  // asked for.
  if ((modes.access & QVACCESS_READ_WRITE) && (modes.isolation & QVISOLATION_READ_UNCOMMITTED)) {
    qvsesSemanticError(context, QVERR_UNCOMMITTED_READ_WRITE, nullptr);
  }
  // READ UNCOMMITTED alone ends as isolation 1, access 1, locking 2.
  if (modes.access == 0) {
    modes.access = modes.isolation & QVISOLATION_READ_UNCOMMITTED ? QVACCESS_READ_ONLY : QVACCESS_READ_WRITE;
  }
  if (modes.locking == 0) {
    modes.locking = modes.isolation & QVISOLATION_SERIALIZABLE ? QVLOCKING_PESSIMISTIC : QVLOCKING_OPTIMISTIC;
  }
  return il1Make4(context, QVNODE_SET_TRANSACTION, modes.isolation, modes.access, modes.locking, modes.size);
}

// TRANSACTION LOG LIMIT value, TRANSACTION MAX TO value, or the modes.
IL1Atom* transaction(QVExecuteContext* context) {
  // LOG and MAX start no transaction mode, so trying them first takes nothing away from
  // transactionModes, which would report them as errors.
  if (qvtpAcceptKeyword(context, "LOG")) {
    IL1Atom* value = qvparseExpectWord(context, "LIMIT") ? qvparseValueExpression(context) : nullptr;
    return il1Make1(context, QVNODE_SET_TRANSACTION_LOG_LIMIT, value);
  }
  if (qvtpAcceptToken(context, kw::MAX)) {
    IL1Atom* value = expectWord(context, qvkw::TO, "TO") ? qvparseValueExpression(context) : nullptr;
    return il1Make1(context, QVNODE_SET_TRANSACTION_MAX, value);
  }
  return transactionModes(context);
}

// WRITE SQL TRUE|FALSE [GLOBAL]; GLOBAL is the system user's.
IL1Atom* writeSql(QVExecuteContext* context) {
  // The result is not used: a missing SQL is reported and the flag and GLOBAL are still read.
  expectWord(context, qvkw::SQL, "SQL");
  int32_t flag = truthOr276(context);
  // GLOBAL is taken before the user is checked, so a refused statement has still been read to its
  // end. The node is built after the semantic error too.
  int32_t isGlobal = global(context);
  if (isGlobal && qvparseSessionUserKey(context) != qvparseSystemUserKey()) {
    qvsesSemanticError(context, QVERR_NOT_SYSTEM_USER, nullptr);
  }
  return il1Make2(context, QVNODE_SET_WRITE_SQL, flag < 0 ? 0 : flag, isGlobal);
}

// :name = value.
IL1Atom* variable(QVExecuteContext* context) {
  // The colon has already been taken by qvparseSet, so the identifier begins right here.
  IL1Atom* target = qvparseIdentifier(context);
  IL1Atom* value = nullptr;
  if (qvparseExpect(context, QVTK_EQUALS, QVERR_EQUALS_EXPECTED)) value = qvparseSearchCondition(context);
  return il1Make2(context, QVNODE_SET_VARIABLE, target, value);
}

// DATABASE IDENTITY value, or DATABASE TRANSACTION value.
IL1Atom* database(QVExecuteContext* context) {
  // The word DATABASE has been taken; both forms then read their value as a search condition.
  if (qvtpAcceptToken(context, kw::IDENTITY)) {
    return il1Make1(context, QVNODE_SET_DATABASE_ID, qvparseSearchCondition(context));
  }
  if (qvtpAcceptToken(context, qvkw::TRANSACTION)) {
    return il1Make1(context, QVNODE_SET_DATABASE_TRANSACTION, qvparseSearchCondition(context));
  }
  qvsesSyntaxErrorWithText(context, QVERR_EXPECTED_WORD, "IDENTITY");
  return nullptr;
}

// COPY SQL LOG TO CONSOLE value.
IL1Atom* copySqlLog(QVExecuteContext* context) {
  if (!expectWord(context, qvkw::SQL, "SQL") || !qvparseExpectWord(context, "LOG") ||
      !expectWord(context, qvkw::TO, "TO") || !qvparseExpectWord(context, "CONSOLE")) {
    return nullptr;
  }
  return il1Make1(context, QVNODE_SET_COPY_SQL_LOG, qvparseSearchCondition(context));
}

// The debugging switch; always null. The whole switch is read before the
// user is checked, so a refused switch leaves no tokens behind.
IL1Atom* debuggingSwitch(QVExecuteContext* context) {
  uint16_t token = qvtpNextToken(context);
  // The level is tested first, so the flag is looked up only while ksb_level is above 0. Unknown
  // words after SET arrive here as well and get the same syntax error.
  bool active = ksb_level.load() > 0 && KSDebugIsSet("ksbset");
  if (!active || (token != QVTK_UNSIGNED && token != QVTK_SEMICOLON && token != QVTK_STRING)) {
    qvsesSyntaxError(context, QVERR_DEBUG_SWITCH);
    return nullptr;
  }
  int32_t level = 0;
  std::string flag;
  bool clear = false;
  if (token == QVTK_UNSIGNED) {
    // Read at once, while the number is still the current token.
    level = qvtpTokenInteger(context);
  } else if (token == QVTK_SEMICOLON) {
    // The semicolon also separates statements, so it is given back for qvparseStatements to take.
    // The level stays 0.
    qvtpBackUp(context);
  } else {
    // The text is copied before the next line moves on to another token; a null text becomes an
    // empty flag.
    flag.assign(qvtpTokenText(context) ? qvtpTokenText(context) : "");
    clear = qvtpAcceptToken(context, qvkw::FALSE) != 0;
  }
  if (qvparseSessionUserKey(context) != qvparseSystemUserKey()) {
    qvsesSemanticError(context, QVERR_NOT_SYSTEM_USER, nullptr);
    return nullptr;
  }
  if (token == QVTK_STRING) {
    if (clear) {
      KSDebugClear(flag.c_str());
    } else {
      KSDebugSet(flag.c_str());
    }
    if (ksb_level.load() > 0) qvprPrintf(clear ? "unset ksb facility %s\n" : "set ksb facility %s\n", flag.c_str());
    return nullptr;
  }
  // Exchange stores the new level and yields the old one in a single step. Once the level is 0,
  // the test at the top refuses further switches.
  int32_t old = ksb_level.exchange(level);
  // An unsigned level is announced only when it is above 0 and differs: 5 to 3 prints, 5 to 0 does
  // not. The semicolon form prints whenever the old level was not 0.
  if (token == QVTK_UNSIGNED ? level > 0 && level != old : old != 0) {
    qvprPrintf("set ksb_level %d -> %d\n", old, level);
  }
  return nullptr;
}

}  // namespace

// Null is a normal result here: the caller adds no statement for it and reports no further error.
IL1Atom* qvparseSet(QVExecuteContext* context) {
  uint16_t first = qvtpNextToken(context);
  switch (first) {
    case kw::CATALOG: return catalogOrNames(context, QVNODE_SET_CATALOG);
    case kw::NAMES: return catalogOrNames(context, QVNODE_SET_NAMES);
    case qvkw::CHECK: return checkOnAddConstraint(context);
    case qvkw::COMMIT: return flagNode(context, QVNODE_SET_COMMIT, truthOr276(context));
    case kw::CONNECTION: return connectionMax(context);
    case kw::CONSTRAINTS: return constraints(context);
    case kw::DEFAULT: return defaultSchema(context);
    case qvkw::DESCRIBE: return describe(context);
    case kw::MAX: return maxFetchSize(context);
    case kw::PASSWD: return passwd(context);
    case kw::POSITION: return positionOfErrors(context);
    case qvkw::RETURN: return returnSetting(context);
    case kw::SCHEMA: return schema(context);
    case kw::SESSION: return sessionAuthorization(context);
    case qvkw::SQL: return sqlInUsage(context);
    case qvkw::TIME: return timeZone(context);
    case qvkw::TRANSACTION: return transaction(context);
    case qvkw::UNIQUE: return qvparseSetUnique(context);
    case qvkw::WRITE: return writeSql(context);
    case QVTK_COLON: return variable(context);
    default: break;
  }
  // DATABASE and COPY have no case above and are matched by spelling, which needs the token back
  // in place. The debugging switch then takes the same token again.
  giveBack(context, first);
  if (qvtpAcceptKeyword(context, "DATABASE")) return database(context);
  if (qvtpAcceptKeyword(context, "COPY")) return copySqlLog(context);
  return debuggingSwitch(context);
}
