/*
 * Parses the DROP, WRITE and EXTRACT statements into IL1 nodes, choosing the production from the
 * next word or two. The functions differ in whether their leading keyword has already been taken,
 * and the dispatchers peek, take or back up to suit each one. Shared helpers read the RESTRICT or
 * CASCADE behaviour, the TO format and the OUTPUT file list. Errors go to the context, and many
 * paths still return a node with default or null parts, so callers cannot judge success by the
 * pointer alone.
 */
#include "QVParseDrop.h"

#include <cstring>
#include <initializer_list>

#include "IL1Atom.h"
#include "QVParseCreate.h"
#include "QVParseExpressions.h"
#include "QVParseNames.h"
#include "QVParseRoutines.h"
#include "QVParseStatements.h"
#include "QVParseStorageStatements.h"
#include "QVParseSupport.h"
#include "QVParseTableDefinitions.h"
#include "QVSessionErrors.h"
#include "QVTokenParser.h"

namespace {

namespace kw {
constexpr uint16_t ACTION = 1, ASSERTION = 12, CASCADE = 28, COLLATION = 48, CONNECTION = 59, CURRENT_SCHEMA = 75,
                   DATA = 81, DOMAIN = 100, FUNCTION = 127, GROUP = 133, INDEX = 140, OUTPUT = 202,
                   PROCEDURE = 218, RESTRICT = 226, SCHEMA = 239, SPECIFIC = 255, TRANSLATION = 276, USAGE = 287,
                   VIEW = 295;
}  // namespace kw

// Adds one cell after tail, or starts the list when tail is null. Callers must carry the returned
// cell into the next call, or earlier cells would be cut off.
IL1Atom* append(QVExecuteContext* context, IL1Atom** head, IL1Atom* tail, IL1Atom* item) {
  IL1Atom* cell = il1MakeList(context, item);
  if (tail) return il1SetNext(tail, cell);
  *head = cell;
  return cell;
}

// BUSY ACTION FOR condition, after BUSY.
IL1Atom* dropBusyAction(QVExecuteContext* context) {
  // The tests stop at the first missing word, so BUSY without ACTION gives one error and not a
  // second one for FOR.
  if (!qvparseExpectWithText(context, kw::ACTION, QVERR_EXPECTED_WORD, "ACTION") ||
      !qvparseExpectWithText(context, qvkw::FOR, QVERR_EXPECTED_WORD, "FOR")) {
    return nullptr;
  }
  return il1Make1(context, QVNODE_DROP_BUSY_ACTION, qvparseSearchCondition(context));
}

// A qualified name and the required behaviour.
IL1Atom* dropWithBehavior(QVExecuteContext* context, int kind, IL1Atom* name) {
  // The name arrives already parsed, since arguments are evaluated before the body runs; that is
  // what makes the behaviour word the next thing read.
  return il1Make2(context, kind, name, qvparseDropBehavior(context));
}

// TO 'format', or the server's own format without TO.
int32_t writeFormat(QVExecuteContext* context) {
  if (!qvtpAcceptToken(context, qvkw::TO)) return QVWRITE_QUERNVALE;
  // Accepted rather than taken outright, so a token that is not a string stays unread for the
  // OUTPUT clause that follows.
  if (!qvtpAcceptToken(context, QVTK_STRING)) {
    qvsesSyntaxError(context, QVERR_STRING_EXPECTED);
    return QVWRITE_QUERNVALE;
  }
  const char* text = qvtpTokenText(context);
  for (int32_t code : {QVWRITE_QUERNVALE, QVWRITE_SYBASE, QVWRITE_ORACLE}) {
    // For TO 'Sybase' the first name differs and the second matches. Case counts, and an unknown
    // name is reported below and falls back to the default format.
    if (text && strcmp(text, qvparseWriteFormatName(code)) == 0) return code;
  }
  qvsesSemanticError(context, QVERR_UNKNOWN_FORMAT, text);
  return QVWRITE_QUERNVALE;
}

// ALL or a qualified name (null for ALL).
IL1Atom* nameOrAll(QVExecuteContext* context) {
  return qvtpAcceptToken(context, qvkw::ALL) ? nullptr : qvparseQualifiedName(context);
}

// [SPECIFIC] FUNCTION|PROCEDURE name [(types)], the first word not taken.
IL1Atom* extractRoutine(QVExecuteContext* context) {
  bool specific = qvtpAcceptToken(context, kw::SPECIFIC);
  uint16_t word = qvtpNextToken(context);
  // The wrong word has been taken by now. The result is a procedure node with all three children
  // null, not a null pointer.
  if (word != kw::FUNCTION && word != kw::PROCEDURE) {
    qvsesSyntaxError(context, QVERR_ROUTINE_EXPECTED);
    return il1Make3(context, QVNODE_EXTRACT_PROCEDURE, nullptr, nullptr, nullptr);
  }
  int kind = word == kw::FUNCTION ? QVNODE_EXTRACT_FUNCTION : QVNODE_EXTRACT_PROCEDURE;
  IL1Atom* name = qvparseQualifiedName(context);
  // A specific name goes into child 3 and leaves child 1 null. No type list is read after it.
  if (specific) return il1Make3(context, kind, nullptr, nullptr, name);
  IL1Atom* types = nullptr;
  if (qvtpAcceptToken(context, QVTK_LEFT_PAREN)) {
    if (qvtpAcceptToken(context, QVTK_RIGHT_PAREN)) {
      // Empty parentheses give a list with one null item, which keeps f() apart from plain f,
      // where types stays null.
      types = il1MakeList(context, nullptr);
    } else {
      IL1Atom* tail = nullptr;
      do {
        tail = append(context, &types, tail, qvparseDataType(context));
      } while (qvtpAcceptToken(context, QVTK_COMMA));
      qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
    }
  }
  return il1Make3(context, kind, name, types, nullptr);
}

}  // namespace

// writeFormat passes these names to strcmp without a null test, so a code added to its list must
// get a name here first.
const char* qvparseWriteFormatName(int32_t code) {
  switch (code) {
    case QVWRITE_QUERNVALE: return "Quernvale";
    case QVWRITE_SYBASE: return "Sybase";
    case QVWRITE_ORACLE: return "Oracle";
    default: return nullptr;
  }
}

int32_t qvparseDropBehavior(QVExecuteContext* context) {
  int32_t behavior = qvparseOptionalDropBehavior(context);
  // The missing word is reported, but QVDROP_NONE is still returned and ends up in the node.
  if (behavior == QVDROP_NONE) qvsesSyntaxError(context, QVERR_BEHAVIOR_EXPECTED);
  return behavior;
}

// Takes a token only if it is one of the two words; otherwise the position does not move.
int32_t qvparseOptionalDropBehavior(QVExecuteContext* context) {
  if (qvtpAcceptToken(context, kw::RESTRICT)) return QVDROP_RESTRICT;
  if (qvtpAcceptToken(context, kw::CASCADE)) return QVDROP_CASCADE;
  return QVDROP_NONE;
}

IL1Atom* qvparseDropTransactionLog(QVExecuteContext* context) {
  qvparseExpectWord(context, "LOG");
  return il1Make0(context, QVNODE_DROP_TRANSACTION_LOG);
}

IL1Atom* qvparseDropIndex(QVExecuteContext* context) {
  return il1Make1(context, QVNODE_DROP_INDEX, qvparseQualifiedName(context));
}

IL1Atom* qvparseDropGroup(QVExecuteContext* context) {
  return dropWithBehavior(context, QVNODE_DROP_GROUP, qvparseIdentifier(context));
}

IL1Atom* qvparseDrop(QVExecuteContext* context) {
  // These words are matched by their text and tried before the name test below, because a word
  // that also counts as a name would otherwise be read as a cursor to drop.
  if (qvtpAcceptWord(context, "BUSY")) return dropBusyAction(context);
  if (qvtpAcceptWord(context, "VARIABLES")) return il1Make0(context, QVNODE_DROP_VARIABLES);
  if (qvtpAcceptWord(context, "DEVICE")) return qvparseDropDevice(context);
  if (qvtpAcceptWord(context, "DISK")) return qvparseDropDiskZone(context);
  if (qvtpAcceptWord(context, "PARTITION")) return qvparseDropPartition(context);
  if (qvtpAcceptWord(context, "TRIGGER")) return qvparseDropTrigger(context);
  uint16_t next = qvtpPeekToken(context);
  // A plain name here means a cursor; tables, views and the like are introduced by their own
  // keyword.
  if (qvparseIsNamePartToken(next)) return il1Make1(context, QVNODE_DROP_CURSOR, qvparseIdentifier(context));
  if (next == QVTK_UNSIGNED) {
    qvtpNextToken(context);
    // DROP 12 stores the number 12 itself in the node. It is read from the token just taken.
    return il1Make1(context, QVNODE_DROP_STATEMENT, qvtpTokenInteger(context));
  }
  // From here on the keyword is taken, so the productions called below start at the word after it,
  // except where it is given back.
  switch (qvtpNextToken(context)) {
    case kw::ASSERTION: return il1Make1(context, QVNODE_DROP_ASSERTION, qvparseQualifiedName(context));
    case kw::COLLATION: return il1Make1(context, QVNODE_DROP_COLLATION, qvparseQualifiedName(context));
    case kw::TRANSLATION: return il1Make1(context, QVNODE_DROP_TRANSLATION, qvparseQualifiedName(context));
    case kw::INDEX: return qvparseDropIndex(context);
    case qvkw::CHARACTER:
      qvparseExpect(context, qvkw::SET, QVERR_SET_EXPECTED);
      return il1Make1(context, QVNODE_DROP_CHARACTER_SET, qvparseSimpleQualifiedName(context));
    case kw::CONNECTION: return il1Make1(context, QVNODE_DROP_CONNECTION, qvparseSearchCondition(context));
    case kw::DOMAIN: return dropWithBehavior(context, QVNODE_DROP_DOMAIN, qvparseQualifiedName(context));
    case qvkw::TABLE: return dropWithBehavior(context, QVNODE_DROP_TABLE, qvparseQualifiedName(context));
    case kw::VIEW: return dropWithBehavior(context, QVNODE_DROP_VIEW, qvparseQualifiedName(context));
    case kw::SCHEMA: return dropWithBehavior(context, QVNODE_DROP_SCHEMA, qvparseSchemaName(context));
    case qvkw::USER: return dropWithBehavior(context, QVNODE_DROP_USER, qvparseIdentifier(context));
    case kw::GROUP: return qvparseDropGroup(context);
    case qvkw::TRANSACTION: return qvparseDropTransactionLog(context);
    case kw::FUNCTION:
    case kw::PROCEDURE:
    case kw::SPECIFIC:
      // qvparseDropRoutine reads FUNCTION, PROCEDURE or SPECIFIC itself, so the word goes back
      // first.
      qvtpBackUp(context);
      return qvparseDropRoutine(context);
    default:
      qvsesSyntaxError(context, QVERR_DROP_WHAT);
      // The unknown word is given back, so the caller sees it as the next token.
      qvtpBackUp(context);
      return nullptr;
  }
}

IL1Atom* qvparseWrite(QVExecuteContext* context) {
  switch (qvtpPeekToken(context)) {
    // TABLE and USER are only peeked at because their productions expect the word themselves,
    // whereas qvparseWriteAll starts after ALL.
    case qvkw::TABLE: return qvparseWriteTable(context);
    case qvkw::USER: return qvparseWriteUser(context);
    case qvkw::ALL:
      qvtpNextToken(context);
      return qvparseWriteAll(context);
    // Everything else lands here, so an unknown word after WRITE is reported by
    // qvparseWriteBackup.
    default: return qvparseWriteBackup(context);
  }
}

IL1Atom* qvparseOutputSpecification(QVExecuteContext* context) {
  // Both tokens are required; without either the result is null and no file name is read.
  if (!qvparseExpect(context, kw::OUTPUT, QVERR_OUTPUT_EXPECTED) ||
      !qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) {
    return nullptr;
  }
  IL1Atom* head = nullptr;
  IL1Atom* tail = nullptr;
  do {
    if (!qvtpAcceptToken(context, QVTK_STRING)) {
      qvsesSyntaxError(context, QVERR_STRING_EXPECTED);
      // The token was not taken. The strings collected so far stay in the list, and the closing
      // parenthesis is still looked for.
      break;
    }
    tail = append(context, &head, tail, il1MakeString(context, nullptr, qvtpTokenText(context)));
  } while (qvtpAcceptToken(context, QVTK_COMMA));
  qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  return head;
}

IL1Atom* qvparseWriteTable(QVExecuteContext* context) {
  // For TABLE t the keyword is given back, so that the query parser sees TABLE t as a whole. If
  // something other than a name follows, such as a parenthesised query, TABLE stays taken and the
  // query begins after it.
  if (qvparseExpect(context, qvkw::TABLE, QVERR_TABLE_EXPECTED) && qvparseIsNamePartToken(qvtpPeekToken(context))) {
    // The query is TABLE name itself.
    qvtpBackUp(context);
  }
  IL1Atom* query = qvparseQueryExpression(context);
  IL1Atom* columns = qvtpPeekToken(context) == QVTK_LEFT_PAREN ? qvparseColumnNameList(context, 1) : nullptr;
  // Format and output are read into locals in the order they are written, since argument
  // evaluation order would not guarantee it.
  int32_t format = writeFormat(context);
  IL1Atom* output = qvparseOutputSpecification(context);
  return il1Make4(context, QVNODE_WRITE_TABLE, query, columns, format, output);
}

IL1Atom* qvparseWriteUser(QVExecuteContext* context) {
  qvparseExpect(context, qvkw::USER, QVERR_USER_EXPECTED);
  IL1Atom* users = nullptr;
  // An asterisk leaves the list null, which stands for no list of names having been given.
  if (!qvtpAcceptToken(context, QVTK_ASTERISK)) {
    IL1Atom* tail = nullptr;
    do {
      tail = append(context, &users, tail, qvparseIdentifier(context));
    } while (qvtpAcceptToken(context, QVTK_COMMA));
  }
  int32_t format = writeFormat(context);
  IL1Atom* output = qvparseOutputSpecification(context);
  return il1Make3(context, QVNODE_WRITE_USER, users, format, output);
}

IL1Atom* qvparseWriteAll(QVExecuteContext* context) {
  // Looked ahead token by token, not through a mark, which would put the
  // placeholder numbering back to an older mark's.
  if (qvtpAcceptToken(context, kw::OUTPUT)) {
    if (qvtpAcceptToken(context, QVTK_LEFT_PAREN)) {
      // A string after the parenthesis means a list of files; anything else means options. OUTPUT
      // ('a', 'b') therefore takes the plain route.
      bool options = qvtpPeekToken(context) != QVTK_STRING;
      // Gives back the parenthesis, which qvparseOptionList expects to read itself, while OUTPUT
      // stays taken.
      qvtpBackUp(context);
      if (options) return il1Make1(context, QVNODE_WRITE_ALL_OPTIONS, qvparseOptionList(context));
    }
    // Gives back OUTPUT too, so that qvparseOutputSpecification starts from it. The number of
    // steps back must equal the number of tokens taken.
    qvtpBackUp(context);
  }
  return il1Make1(context, QVNODE_WRITE_ALL, qvparseOutputSpecification(context));
}

IL1Atom* qvparseWriteBackup(QVExecuteContext* context) {
  if (qvtpAcceptWord(context, "BACKUP")) {
    // The target is an expression, not a bare string; without TO it is null.
    IL1Atom* target = qvtpAcceptToken(context, qvkw::TO) ? qvparseSearchCondition(context) : nullptr;
    int32_t compressed = qvtpAcceptWord(context, "COMPRESSED") ? 1 : 0;
    return il1Make3(context, QVNODE_WRITE_BACKUP, 0, target, compressed);
  }
  qvparseExpectWithText(context, kw::DATA, QVERR_EXPECTED_WORD_153, "DATA");
  // The DATA form builds the same node as a BACKUP with no target and no compression, even when
  // DATA itself was missing and reported.
  return il1Make3(context, QVNODE_WRITE_BACKUP, 0, nullptr, 0);
}

IL1Atom* qvparseExtractStatement(QVExecuteContext* context) {
  if (qvtpAcceptToken(context, kw::SCHEMA)) {
    // Nothing written, like CURRENT_SCHEMA, is the current schema.
    const uint16_t next = qvtpPeekToken(context);
    // Only peeked at, because the semicolon must stay in place for the enclosing statement list.
    const bool current = next == QVTK_SEMICOLON || next == QVTK_END_OF_TOKENS;
    // The tests run left to right: at the end of the statement nothing is taken, CURRENT_SCHEMA is
    // taken if present, and only otherwise is a name parsed.
    IL1Atom* schema = current || qvtpAcceptToken(context, kw::CURRENT_SCHEMA) ? nullptr : qvparseSchemaName(context);
    return il1Make1(context, QVNODE_EXTRACT_SCHEMA, schema);
  }
  if (qvtpAcceptToken(context, qvkw::LOCKING)) {
    return il1Make1(context, QVNODE_EXTRACT_LOCKING, qvtpAcceptToken(context, qvkw::ALL) ? 1 : 0);
  }
  if (qvtpAcceptToken(context, qvkw::TABLE)) {
    IL1Atom* name = qvparseQualifiedName(context);
    int32_t size = 0;
    if (qvtpAcceptToken(context, qvkw::WITH)) {
      qvparseExpectWithText(context, qvkw::SIZE, QVERR_EXPECTED_WORD, "SIZE");
      // Set once WITH is seen, even if SIZE is missing and reported.
      size = 1;
    }
    return il1Make2(context, QVNODE_EXTRACT_TABLE, name, size);
  }
  if (qvtpAcceptToken(context, kw::VIEW)) return il1Make1(context, QVNODE_EXTRACT_VIEW, qvparseQualifiedName(context));
  if (qvtpAcceptToken(context, kw::COLLATION)) return il1Make1(context, QVNODE_EXTRACT_COLLATION, nameOrAll(context));
  if (qvtpAcceptToken(context, kw::DOMAIN)) {
    return il1Make1(context, QVNODE_EXTRACT_DOMAIN, qvparseQualifiedName(context));
  }
  // TRANSACTION and CONNECTION are interchangeable here. With LOGS a value must follow and becomes
  // the node's child; without it the node has no children.
  if (qvtpAcceptToken(context, qvkw::TRANSACTION) || qvtpAcceptToken(context, kw::CONNECTION)) {
    if (qvtpAcceptWord(context, "LOGS")) {
      return il1Make1(context, QVNODE_EXTRACT_TRANSACTION_LOGS, qvparseValueExpression(context));
    }
    return il1Make0(context, QVNODE_EXTRACT_TRANSACTION);
  }
  if (qvtpAcceptToken(context, kw::TRANSLATION)) {
    return il1Make1(context, QVNODE_EXTRACT_TRANSLATION, nameOrAll(context));
  }
  if (qvtpAcceptToken(context, kw::USAGE)) return il1Make0(context, QVNODE_EXTRACT_USAGE);
  // extractRoutine takes the word itself, SPECIFIC included, so this is only a peek.
  uint16_t next = qvtpPeekToken(context);
  if (next == kw::FUNCTION || next == kw::PROCEDURE || next == kw::SPECIFIC) return extractRoutine(context);
  if (qvtpAcceptWord(context, "DATABASE")) return il1Make0(context, QVNODE_EXTRACT_DATABASE);
  if (qvtpAcceptWord(context, "TRIGGER")) {
    return il1Make1(context, QVNODE_EXTRACT_TRIGGER, qvparseQualifiedName(context));
  }
  // Reached when none of the words above matched; no token has been taken since entry, and the
  // result is null.
  qvsesSyntaxError(context, QVERR_SCHEMA_EXPECTED);
  return nullptr;
}
