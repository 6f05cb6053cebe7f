/*
 * Reads the rest of GRANT and REVOKE once their first word is taken, and folds the rights on table
 * rows into one integer mask. Both statements read a privilege list, then ON with the object, then
 * the grantees. The privilege list is handed on to the object step, because the kind of object
 * decides which privilege may stand before it. Errors go into the context and reading continues
 * with what is there, so a finished node does not mean that the statement was correct.
 */
#include "QVParseGrant.h"

#include "IL1Atom.h"
#include "QVParseCreate.h"
#include "QVParseDrop.h"
#include "QVParseNames.h"
#include "QVParseStatements.h"
#include "QVParseTableDefinitions.h"
#include "QVParseSupport.h"
#include "QVSessionErrors.h"
#include "QVTokenParser.h"

namespace {

namespace kw {
constexpr uint16_t COLLATION = 48, DOMAIN = 100, FUNCTION = 127, GROUP = 133, OPTION = 197,
                   PRIVILEGES = 217, PROCEDURE = 218, PUBLIC = 219, REFERENCES = 223,
                   SPECIFIC = 255, TRANSLATION = 276, USAGE = 287;
}  // namespace kw

// One word of the privilege list: how it is recognised, the bit it puts into the Privilege node,
// and whether a column list may follow it.
struct PrivilegeWord {
  uint16_t token;  // 0: the identifier TRIGGER
  int32_t bit;
  bool columns;
};
// TRIGGER has token 0 because it is matched by its spelling and not by a keyword token.
constexpr PrivilegeWord kPrivilegeWords[] = {
    {kw::USAGE, QVPRIV_USAGE, false},          {qvkw::SELECT, QVPRIV_SELECT, true},
    {qvkw::DELETE, QVPRIV_DELETE, false},      {qvkw::INSERT, QVPRIV_INSERT, true},
    {qvkw::UPDATE, QVPRIV_UPDATE, true},       {kw::REFERENCES, QVPRIV_REFERENCES, true},
    {qvkw::EXECUTE, QVPRIV_EXECUTE, false},    {0, QVPRIV_TRIGGER, false},
};

// Takes the matching word and returns its table row. On null no token has been taken, so the
// caller's error is raised on the offending word.
const PrivilegeWord* privilegeWord(QVExecuteContext* context) {
  for (const PrivilegeWord& entry : kPrivilegeWords) {
    if (entry.token ? qvtpAcceptToken(context, entry.token) : qvtpAcceptKeyword(context, "TRIGGER")) return &entry;
  }
  return nullptr;
}

// The privilege list is exactly one privilege of that bit.
bool onlyPrivilege(const IL1Atom* privileges, int32_t bit) {
  // A null list fails the test, and that is also how ALL PRIVILEGES arrives. A list of two entries
  // fails even when both carry the bit.
  return privileges && !il1ListNext(privileges) && il1SlotValue(il1ListItem(privileges), 1) == bit;
}

// FUNCTION, PROCEDURE or SPECIFIC ..., the routine word taken.
IL1Atom* routineObject(QVExecuteContext* context, uint16_t first) {
  // Remembered because first is overwritten below with the routine word, while the slot that
  // receives the name still depends on SPECIFIC.
  bool specific = first == kw::SPECIFIC;
  if (specific) {
    if (qvtpAcceptToken(context, kw::PROCEDURE)) {
      first = kw::PROCEDURE;
    } else if (qvtpAcceptToken(context, kw::FUNCTION)) {
      first = kw::FUNCTION;
    } else {
      // Without a routine word the object is taken for a function, so that the name after it is
      // still read and a node comes back.
      qvsesSyntaxError(context, QVERR_ROUTINE_WORD);
      first = kw::FUNCTION;
    }
  }
  IL1Atom* name = qvparseQualifiedName(context);
  IL1Atom* types = nullptr;
  if (qvtpAcceptToken(context, QVTK_LEFT_PAREN)) {
    // The types are read in spite of this error; otherwise the parenthesis would be left over for
    // the TO or FROM that the caller expects.
    if (specific) qvsesSemanticError(context, QVERR_SPECIFIC_WITH_TYPES, nullptr);
    // Empty parentheses leave types null, just as when no parentheses are written.
    if (!qvtpAcceptToken(context, QVTK_RIGHT_PAREN)) {
      IL1Atom* tail = nullptr;
      do {
        IL1Atom* cell = il1MakeList(context, qvparseDataType(context));
        tail = tail ? il1SetNext(tail, cell) : (types = cell);
      } while (qvtpAcceptToken(context, QVTK_COMMA));
      qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
    }
  }
  int kind = first == kw::PROCEDURE ? QVNODE_PROCEDURE_REFERENCE : QVNODE_FUNCTION_REFERENCE;
  // A specific name goes into slot 3 and an ordinary name into slot 1; the other slot is null,
  // which tells the two apart.
  return specific ? il1Make3(context, kind, nullptr, types, name) : il1Make3(context, kind, name, types, nullptr);
}

// PUBLIC or names, separated by ",".
IL1Atom* grantees(QVExecuteContext* context) {
  IL1Atom* head = nullptr;
  IL1Atom* tail = nullptr;
  bool publicSeen = false;
  do {
    IL1Atom* grantee = nullptr;
    if (qvtpAcceptToken(context, kw::PUBLIC)) {
      // The second PUBLIC is reported but still gets its cell.
      if (publicSeen) qvsesSyntaxError(context, QVERR_PUBLIC_TWICE);
      publicSeen = true;
    } else {
      grantee = qvparseIdentifier(context);
      // The list must end here: a cell made from a null grantee would read as PUBLIC.
      if (!grantee) break;
    }
    IL1Atom* cell = il1MakeList(context, grantee);
    tail = tail ? il1SetNext(tail, cell) : (head = cell);
  } while (qvtpAcceptToken(context, QVTK_COMMA));
  return head;
}

// The rights of one class after its "=": "*" or words joined by "+".
int32_t rights(QVExecuteContext* context, bool* reported) {
  // The asterisk stands alone; nothing can be joined to it by a plus.
  if (qvtpAcceptToken(context, QVTK_ASTERISK)) return QVROW_ALL;
  int32_t bits = 0;
  // Three turns are enough for the three different rights. SELECT+DELETE gives 1 | 4 = 5, and a
  // repeated word changes nothing in the mask.
  for (int n = 0; n < 3; n++) {
    if (qvtpAcceptToken(context, qvkw::SELECT)) {
      bits |= QVROW_SELECT;
    } else if (qvtpAcceptToken(context, qvkw::UPDATE)) {
      bits |= QVROW_UPDATE;
    } else if (qvtpAcceptToken(context, qvkw::DELETE)) {
      bits |= QVROW_DELETE;
    } else {
      // The flag set with this error keeps the caller from reporting the same entry a second time
      // when no bit was collected.
      qvsesSyntaxError(context, QVERR_ROW_PRIVILEGE);
      *reported = true;
      break;
    }
    if (!qvtpAcceptToken(context, QVTK_PLUS)) break;
  }
  return bits;
}

}  // namespace

IL1Atom* qvparsePrivileges(QVExecuteContext* context) {
  if (qvtpAcceptToken(context, qvkw::ALL)) {
    qvparseExpect(context, kw::PRIVILEGES, QVERR_PRIVILEGES_EXPECTED);
    return nullptr;
  }
  IL1Atom* head = nullptr;
  IL1Atom* tail = nullptr;
  do {
    const PrivilegeWord* entry = privilegeWord(context);
    // The entries read so far are kept. If the first word is already wrong the result is null, as
    // for ALL PRIVILEGES, and only the recorded error separates the two.
    if (!entry) {
      qvsesSyntaxError(context, QVERR_PRIVILEGE_EXPECTED);
      break;
    }
    // For a word without column rights, such as DELETE, a following parenthesis is left untaken
    // and fails at the ON that comes next.
    IL1Atom* columns = entry->columns ? qvparseColumnNameList(context, 1) : nullptr;
    IL1Atom* cell = il1MakeList(context, il1Make2(context, QVNODE_PRIVILEGE, entry->bit, columns));
    tail = tail ? il1SetNext(tail, cell) : (head = cell);
  } while (qvtpAcceptToken(context, QVTK_COMMA));
  return head;
}

IL1Atom* qvparsePrivilegeObject(QVExecuteContext* context, const IL1Atom* privileges, int32_t* objectKind) {
  *objectKind = QVOBJECT_TABLE;
  qvparseExpect(context, qvkw::ON, QVERR_FOR_OR_ON);
  uint16_t token = qvtpNextToken(context);
  IL1Atom* object = nullptr;
  switch (token) {
    case qvkw::CHARACTER:
      qvparseExpect(context, qvkw::SET, QVERR_SET_EXPECTED);
      *objectKind = QVOBJECT_CHARACTER_SET;
      object = qvparseSimpleQualifiedName(context);
      break;
    case kw::COLLATION:
    case kw::DOMAIN:
    case kw::TRANSLATION:
      *objectKind = token == kw::COLLATION ? QVOBJECT_COLLATION
                    : token == kw::DOMAIN  ? QVOBJECT_DOMAIN
                                           : QVOBJECT_TRANSLATION;
      object = qvparseQualifiedName(context);
      break;
    case kw::FUNCTION:
    case kw::PROCEDURE:
    case kw::SPECIFIC:
      *objectKind = QVOBJECT_ROUTINE;
      // Tested before the routine is read. The error is a semantic one, and the object is parsed
      // all the same.
      if (!onlyPrivilege(privileges, QVPRIV_EXECUTE)) {
        qvsesSemanticError(context, QVERR_PRIVILEGE_NOT_FOR_OBJECT, "EXECUTE");
      }
      return routineObject(context, token);
    case qvkw::TABLE:
      return qvparseTableName(context);
    default:
      // The word just taken is the beginning of the table name when TABLE is left out, so it has
      // to be given back before the name is read.
      if (token != QVTK_END_OF_TOKENS) qvtpBackUp(context);
      return qvparseTableName(context);
  }
  // Tables and routines have returned by now, so this holds for character sets, collations,
  // domains and translations: GRANT SELECT ON DOMAIN d is reported here.
  if (!onlyPrivilege(privileges, QVPRIV_USAGE)) {
    qvsesSemanticError(context, QVERR_PRIVILEGE_NOT_FOR_OBJECT, "USAGE");
  }
  return object;
}

IL1Atom* qvparseGrant(QVExecuteContext* context) {
  IL1Atom* privileges = qvparsePrivileges(context);
  // Left unset here because qvparsePrivilegeObject stores a kind before it reads its first token.
  int32_t objectKind;
  IL1Atom* object = qvparsePrivilegeObject(context, privileges, &objectKind);
  qvparseExpectWithText(context, qvkw::TO, QVERR_TO_EXPECTED, "TO");
  IL1Atom* to = grantees(context);
  int32_t option = 0;
  if (qvtpAcceptToken(context, qvkw::WITH)) {
    if (!qvtpAcceptToken(context, qvkw::GRANT)) {
      qvsesSyntaxError(context, QVERR_GRANT_EXPECTED);
    } else if (qvparseExpect(context, kw::OPTION, QVERR_OPTION_EXPECTED)) {
      option = 1;
    }
  }
  return il1Make5(context, QVNODE_GRANT, privileges, objectKind, object, to, option);
}

IL1Atom* qvparseRevoke(QVExecuteContext* context) {
  int32_t optionFor = 0;
  // GRANT is not in the table of privilege words, so at this place it can only open GRANT OPTION
  // FOR.
  if (qvtpAcceptToken(context, qvkw::GRANT)) {
    if (qvparseExpect(context, kw::OPTION, QVERR_OPTION_EXPECTED) &&
        qvparseExpect(context, qvkw::FOR, QVERR_FOR_EXPECTED)) {
      optionFor = 1;
    }
  }
  IL1Atom* privileges = qvparsePrivileges(context);
  int32_t objectKind;
  IL1Atom* object = qvparsePrivilegeObject(context, privileges, &objectKind);
  qvparseExpect(context, qvkw::FROM, QVERR_FROM_EXPECTED);
  IL1Atom* from = grantees(context);
  int32_t behaviour = qvparseDropBehavior(context);
  return il1Make6(context, QVNODE_REVOKE, optionFor, privileges, objectKind, object, from, behaviour);
}

// Returns the mask of all entries. USER = SELECT+UPDATE, GROUP = SELECT, * = SELECT gives 3, 1 <<
// 3 = 8 and 1 << 6 = 64, together 75.
int32_t qvparseRowPrivileges(QVExecuteContext* context) {
  if (!qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) return 0;
  int32_t mask = 0;
  for (int entry = 0; entry < 3; entry++) {
    uint16_t token = qvtpNextToken(context);
    int32_t shift;
    if (token == qvkw::USER) {
      shift = QVROW_SHIFT_USER;
    } else if (token == kw::GROUP) {
      // The tokenizer joins an asterisk with the signs next to it, so the entry for all others may
      // arrive as one token that already holds the equals sign, or even the rights.
      shift = QVROW_SHIFT_GROUP;
    } else if (token == QVTK_ASTERISK || token == QVTK_STAR_EQUALS || token == QVTK_STAR_EQUALS_STAR) {
      shift = QVROW_SHIFT_OTHERS;
    } else {
      // An unknown token is given back so that the test for the right parenthesis reports it.
      // Empty parentheses also end here and give the mask 0.
      if (token != QVTK_END_OF_TOKENS) qvtpBackUp(context);
      break;
    }
    int32_t bits = 0;
    bool reported = false;
    if (token == QVTK_STAR_EQUALS_STAR) {
      bits = QVROW_ALL;
    } else if (token == QVTK_STAR_EQUALS) {
      bits = rights(context, &reported);
    } else {
      uint16_t equals = qvtpNextToken(context);
      // An equals sign written directly before an asterisk arrives as a single token, which
      // already grants every right of the class.
      if (equals == QVTK_EQUALS_STAR || equals == QVTK_STAR_EQUALS_STAR) {
        bits = QVROW_ALL;
      } else {
        if (equals != QVTK_EQUALS && shift != QVROW_SHIFT_OTHERS) qvsesSyntaxError(context, QVERR_EQUALS_EXPECTED);
        bits = rights(context, &reported);
      }
    }
    if (bits == 0 && !reported) qvsesSyntaxError(context, QVERR_ROW_PRIVILEGE);
    // A class named twice collects the rights of both entries.
    mask |= bits << shift;
    if (!qvtpAcceptToken(context, QVTK_COMMA)) break;
  }
  qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  return mask;
}
