// Query expressions: query specifications, TABLE and VALUES, table
// references, joins, the set operators, the query statement with its
// ORDER BY, and the look-ahead of the statement list.
#include "IL1Atom.h"
#include "QVContextNesting.h"
#include <initializer_list>

#include "QVDataTypes.h"
#include "QVParseStatements.h"
#include "QVDecimal.h"
#include "QVParseExpressions.h"
#include "QVParseLiterals.h"
#include "QVParseNames.h"
#include "QVParseSupport.h"
#include "QVSessionErrors.h"
#include "QVTokenParser.h"

namespace {

namespace kw {
// Words absent from this list, such as TOP, LIMIT, START, SAMPLE and BLOCK, are matched by their
// text with qvtpAcceptKeyword.
constexpr uint16_t ALL = 4, AS = 10, ASC = 11, BY = 23, COALESCE = 45, CONNECT = 58, CORRESPONDING = 68,
                   CROSS = 71, DESC = 94, DISTINCT = 99, EXCEPT = 109, EXISTS = 113, EXTRACT = 115, FROM = 125,
                   FULL = 126, GROUP = 133, HAVING = 134, IN = 139, INNER = 143, INTERSECT = 150, INTO = 152,
                   JOIN = 155, LEFT = 160, MODULE = 174, NATURAL = 181, ON = 193, ORDER = 199,
                   OUTER = 201, RIGHT = 233, ROWS = 237, SELECT = 244, TABLE = 264, UNION = 281,
                   UNIQUE = 282, USING = 289, VALUES = 291, WHERE = 298, WITH = 300;
}  // namespace kw

// The entries marked semantic are passed to qvsesSemanticError, the others to the syntax error
// calls or to qvparseExpect.
enum : int32_t {
  kErrTooManyPrior = 19,
  kErrOnNotBoolean = 73,        // semantic
  kErrPrimaryKey = 92,
  kErrCrossJoin = 125,
  kErrJoinExpected = 126,
  kErrNaturalUnionJoin = 127,   // semantic
  kErrJoinCondition = 128,      // semantic
  kErrJoinNeedsCondition = 129, // semantic
  kErrTableReference = 130,
  kErrQueryExpected = 131,
  kErrAsWithoutName = 132,
  kErrFromExpected = 147,
  kErrFromTable = 156,
  kErrByExpected = 187,
  kErrStarExpected = 189,
  kErrSortKey = 191,
  kErrNotATable = 220,
  kErrSetOperand = 221,
  kErrParameterUntyped = 222,   // semantic
  kErrCatalogQualifier = 228,
  kErrGroupByColumn = 229,
  kErrStartWithDistinct = 515,
  kErrStartWithInto = 516,
};

enum : int32_t {
  kKindSelectUnique = 96,
  kKindSelectPrimaryKey = 187,
  kKindCorresponding = 177,
  kKindTableStar = 168,
  kKindSelectItem = 169,
  kKindParameterReference = 224,
  kKindSample = 310,
};

constexpr int32_t kParameterMode = 50;

bool isList(const IL1Atom* node) { return il1Kind(node) == QVNODE_LIST; }
bool isTableReference(const IL1Atom* node) { return il1Kind(node) == QVNODE_TABLE_REFERENCE; }
// Table level marks the result of a join, after which more joins may follow. Query level marks
// SELECT, VALUES and set operations, after which INTERSECT, UNION or EXCEPT may follow.
bool isTableLevel(const IL1Atom* node) { return qvparseQueryTag(node) == QVQUERY_TABLE_LEVEL; }

// Returns the new tail, which the caller passes in next time. A null tail means that the list is
// empty, and only then is head written.
IL1Atom* append(QVExecuteContext* context, IL1Atom** head, IL1Atom* tail, IL1Atom* item) {
  IL1Atom* cell = il1MakeList(context, item);
  if (tail) return il1SetNext(tail, cell);
  *head = cell;
  return cell;
}

IL1Atom* pair(QVExecuteContext* context, IL1Atom* first, IL1Atom* second) {
  IL1Atom* head = il1MakeList(context, first);
  il1SetNext(head, il1MakeList(context, second));
  return head;
}

// The first item of a TOP n or LIMIT n pair: 0 with a digit count of 1.
IL1Atom* zero(QVExecuteContext* context) {
  QVDecimal value;
  qvdecFromUnsigned(&value, 0);
  return il1MakeValueLiteral(context, QVNODE_EXACT_LITERAL, QVTypeDecimal, 1, &value);
}

IL1Atom* emptySelect(QVExecuteContext* context) {
  // Slot 1 holds the level; slots 2 to 9 hold select list, FROM, WHERE, GROUP BY, HAVING, INTO,
  // limit and hierarchy, in the order qvparseQuerySpecification fills them. TABLE and inner joins
  // start from this node and set only the slots they need.
  IL1Atom* node = il1MakeN(context, QVNODE_SELECT_ALL, 9);
  il1SetFirstSlot(node, QVQUERY_QUERY_LEVEL);
  return node;
}

// A table reference is returned untouched, so wrapping twice does no harm and an existing
// correlation name or sample stays at the outer level. The four slots are table, name, column list
// and sample.
IL1Atom* wrap(QVExecuteContext* context, IL1Atom* node) {
  return isTableReference(node) ? node : il1Make4(context, QVNODE_TABLE_REFERENCE, node, nullptr, nullptr, nullptr);
}

// A table or parenthesised table without a correlation name, as a join's
// operand.
IL1Atom* tableOperand(QVExecuteContext* context, IL1Atom* table) {
  switch (il1Kind(table)) {
    case QVNODE_QUALIFIED_LOCAL_TABLE_NAME:
    case QVNODE_QUALIFIED_NAME:
    case QVNODE_JOIN:
    case QVNODE_NATURAL_JOIN:
    // A parenthesised cross join too: the text writer puts one in
    // parentheses on the left of another join.
    case QVNODE_CROSS_JOIN:
      return wrap(context, table);
    default:
      // An inner join with ON is kept as a QVNODE_SELECT_ALL at table level, so it is wrapped like
      // the other joins. A query-level SELECT goes back bare, which lets callers tell a query from
      // a table.
      return isTableLevel(table) && il1Kind(table) == QVNODE_SELECT_ALL ? wrap(context, table) : table;
  }
}

// Words that follow a table and are never its correlation name.
bool isClauseWord(QVExecuteContext* context) {
  // These words reach the parser as ordinary identifiers. Without this check "FROM t LIMIT 5"
  // would take LIMIT as the correlation name of t.
  if (qvtpPeekToken(context) != QVTK_IDENTIFIER) return false;
  for (const char* word : {"SAMPLE", "START", "LIMIT"}) {
    // Accepting and then backing up works as a peek by text: the stream stands where it was,
    // whichever result is returned.
    if (qvtpAcceptKeyword(context, word)) {
      qvtpBackUp(context);
      return true;
    }
  }
  return false;
}

bool startsTableName(uint16_t token) {
  return token == kw::MODULE || token == QVTK_UNDERSCORE_NAME || qvparseIsNamePartToken(token);
}

// UNION and EXCEPT rank equally and group to the left: "a UNION b EXCEPT c" is EXCEPT(UNION(a, b),
// c). The right operand is read through qvparseIntersectChain, so INTERSECT binds tighter: "a
// UNION b INTERSECT c" is UNION(a, INTERSECT(b, c)).
IL1Atom* unionLoop(QVExecuteContext* context, IL1Atom* left) {
  for (;;) {
    uint16_t token = qvtpPeekToken(context);
    if (token != kw::UNION && token != kw::EXCEPT) return left;
    qvtpNextToken(context);
    int32_t all = qvtpAcceptToken(context, kw::ALL) ? 1 : 0;
    IL1Atom* corresponding = qvparseCorresponding(context);
    IL1Atom* right = qvparseIntersectChain(context, qvparseQueryPrimary(context));
    // qvparseQueryPrimary also accepts a plain table name, which a set operation cannot combine,
    // so it is refused here.
    if (isTableReference(right)) qvsesSyntaxError(context, kErrSetOperand);
    left = il1Make5(context, token == kw::UNION ? QVNODE_UNION : QVNODE_EXCEPT, QVQUERY_QUERY_LEVEL, left, all,
                    corresponding, right);
  }
}

// SAMPLE ROW[S] | BLOCK[S] size, after the word SAMPLE.
IL1Atom* sample(QVExecuteContext* context) {
  // The unit is 1 for rows and 0 for blocks. It stays -1 after the error for any other word.
  int32_t unit = -1;
  if (qvtpAcceptToken(context, kw::ROWS) || qvtpAcceptKeyword(context, "ROW")) {
    unit = 1;
  } else if (qvtpAcceptKeyword(context, "BLOCK") || qvtpAcceptKeyword(context, "BLOCKS")) {
    unit = 0;
  } else {
    qvsesSyntaxErrorWithText(context, QVERR_EXPECTED_WORD, "ROW | BLOCK");
  }
  return il1Make2(context, kKindSample, unit, qvparseValueExpression(context));
}

// The parenthesised form of a table reference, after "(".
IL1Atom* parenthesisedTable(QVExecuteContext* context) {
  // A null result means that the text opens with neither a name nor "(", so it should be a query
  // such as SELECT or VALUES. Otherwise the kind of inner decides whether joins or set operations
  // may go on from it.
  IL1Atom* inner = qvparseTableReference(context);
  if (!inner) {
    inner = unionLoop(context, qvparseIntersectChain(context, qvparseQueryPrimary(context)));
  } else if (isTableReference(inner) || isTableLevel(inner)) {
    inner = qvparseJoinedTable(context, inner);
  } else if (qvparseQueryTag(inner) == QVQUERY_QUERY_LEVEL) {
    // ((q1) UNION (q2)): a parenthesised query that opens a set operation,
    // as the text writer puts every operand in parentheses.
    inner = unionLoop(context, qvparseIntersectChain(context, inner));
  }
  qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  // A lone table in parentheses, "(t)", is refused, while "(t CROSS JOIN u)" passes because the
  // join carries a level. SELECT UNIQUE has no level of its own and is therefore let through by
  // its kind.
  if (isTableReference(inner) || (!qvparseQueryTag(inner) && il1Kind(inner) != kKindSelectUnique)) {
    qvsesSyntaxError(context, kErrQueryExpected);
  }
  return inner;
}

// After a select-list item: qualifier.* (kind 168) or [AS] alias (169).
IL1Atom* selectItem(QVExecuteContext* context, IL1Atom* item) {
  if (qvtpAcceptToken(context, QVTK_PERIOD)) {
    if (!qvparseExpect(context, QVTK_ASTERISK, kErrStarExpected)) return il1Make1(context, kKindTableStar, nullptr);
    IL1Atom* table = nullptr;
    // The item was read as an expression, so the name before ".*" was taken for a column and is
    // turned back into a table name. "t.*" has no qualifier and gives the table t; "s.t.*" gives
    // column t under qualifier s, hence table t in s.
    if (il1Kind(item) == QVNODE_COLUMN_REFERENCE) {
      IL1Atom* qualifier = il1Child(item, 1);
      IL1Atom* column = il1Child(item, 2);
      if (!qualifier) {
        table = il1Make3(context, QVNODE_QUALIFIED_NAME, nullptr, nullptr, column);
      } else if (il1Kind(qualifier) == QVNODE_QUALIFIED_NAME) {
        // Slots 1 and 2 of the qualifier hold the parts before its own name. Only one name may
        // stand before the table, so a longer qualifier is reported.
        if (il1Child(qualifier, 1) || il1Child(qualifier, 2)) qvsesSyntaxError(context, kErrCatalogQualifier);
        table = il1Make3(context, QVNODE_QUALIFIED_NAME, nullptr, il1Child(qualifier, 3), column);
      } else {
        qvsesSyntaxError(context, kErrNotATable);
      }
    } else if (il1Kind(item) == QVNODE_QUALIFIED_LOCAL_TABLE_NAME) {
      table = item;
    } else {
      qvsesSyntaxError(context, kErrNotATable);
    }
    return il1Make1(context, kKindTableStar, table);
  }
  IL1Atom* alias = nullptr;
  // AS may be left out when the next token can be a name. After a written AS an identifier is read
  // whatever follows.
  if (qvtpAcceptToken(context, kw::AS) || qvparseIsNamePartToken(qvtpPeekToken(context))) {
    alias = qvparseIdentifier(context);
  }
  return il1Make2(context, kKindSelectItem, item, alias);
}

// START WITH condition CONNECT BY condition, after START.
IL1Atom* hierarchy(QVExecuteContext* context) {
  IL1Atom* start = nullptr;
  IL1Atom* connect = nullptr;
  // Without WITH there is no hierarchy at all and the result is null. If CONNECT BY is not found,
  // the node is still built, with a null second condition.
  if (!qvparseExpectWithText(context, kw::WITH, QVERR_EXPECTED_WORD, "WITH")) return nullptr;
  start = qvparseSearchCondition(context);
  if (qvparseExpectWithText(context, kw::CONNECT, QVERR_EXPECTED_WORD, "CONNECT") &&
      qvparseExpectWithText(context, kw::BY, QVERR_EXPECTED_WORD, "BY")) {
    // The condition gets its own context, so that its count of PRIOR starts at 0 and does not mix
    // with an enclosing one. Exactly one is required; none and several each have their own error.
    QVExecuteContext* nested = qvecPushContext(context, QVMARK_CONNECT_BY);
    nested->priorCount = 0;
    connect = qvparseSearchCondition(nested);
    // The count lives in the nested context and has to be copied before that context is popped.
    int32_t priors = nested->priorCount;
    qvecPopContext(nested);
    if (priors == 0) {
      qvsesSyntaxErrorWithText(context, QVERR_EXPECTED_WORD_153, "PRIOR");
    } else if (priors > 1) {
      qvsesSyntaxError(context, kErrTooManyPrior);
    }
  }
  return il1Make2(context, QVNODE_HIERARCHY, start, connect);
}

IL1Atom* groupBy(QVExecuteContext* context) {
  IL1Atom* head = nullptr;
  IL1Atom* tail = nullptr;
  if (!qvparseExpect(context, kw::BY, kErrByExpected)) return nullptr;
  do {
    IL1Atom* item = qvparseValueExpression(context);
    // For "name COLLATE c" the check looks at the operand in slot 2, but the whole item, collation
    // included, goes into the list. An expression such as "a + 1" is reported.
    const IL1Atom* column = il1Kind(item) == QVNODE_COLLATE ? il1Child(item, 2) : item;
    if (il1Kind(column) != QVNODE_COLUMN_REFERENCE) qvsesSyntaxError(context, kErrGroupByColumn);
    tail = append(context, &head, tail, item);
  } while (qvtpAcceptToken(context, QVTK_COMMA));
  return head;
}

IL1Atom* fromList(QVExecuteContext* context) {
  IL1Atom* head = nullptr;
  IL1Atom* tail = nullptr;
  do {
    IL1Atom* reference = qvparseTableReference(context);
    // A parenthesised query becomes a table reference only through a correlation name or SAMPLE.
    // "FROM (SELECT …) x" passes, and without x it is reported here.
    if (!isTableReference(reference)) qvsesSyntaxError(context, kErrTableReference);
    IL1Atom* joined = qvparseJoinedTable(context, reference);
    // A changed pointer means that at least one join followed. Its result is wrapped so that the
    // FROM list holds a table reference for it as for a plain table.
    if (joined != reference) joined = wrap(context, joined);
    tail = append(context, &head, tail, joined);
  } while (qvtpAcceptToken(context, QVTK_COMMA));
  return head;
}

}  // namespace

// Returns 0 for whatever is no query or join, so callers also use the result as a yes or no. The
// predicate parser uses it that way to tell a subquery from a value.
int32_t qvparseQueryTag(const IL1Atom* node) {
  switch (il1Kind(node)) {
    case QVNODE_VALUES:
    case QVNODE_CROSS_JOIN:
    case QVNODE_JOIN:
    case QVNODE_NATURAL_JOIN:
    case QVNODE_UNION:
    case QVNODE_EXCEPT:
    case QVNODE_INTERSECT:
    case QVNODE_SELECT_ALL:
    case QVNODE_SELECT_DISTINCT: {
      int32_t tag = il1FirstSlotValue(node);
      return tag == QVQUERY_TABLE_LEVEL || tag == QVQUERY_QUERY_LEVEL ? tag : 0;
    }
    default: return 0;
  }
}

IL1Atom* qvparseQueryExpression(QVExecuteContext* context) {
  // Tried first because "(" may open either a table or a query, and only the parsed result tells
  // which. After a table only joins can follow; after a query the set operations can.
  IL1Atom* reference = qvparseTableReference(context);
  if (reference && (isTableReference(reference) || isTableLevel(reference))) {
    return qvparseJoinedTable(context, reference);
  }
  IL1Atom* left;
  if (!reference) {
    left = qvparseIntersectChain(context, qvparseQueryPrimary(context));
  } else {
    // A parenthesised query has been read already and serves as the first operand.
    left = qvparseIntersectChain(context, reference);
  }
  return unionLoop(context, left);
}

IL1Atom* qvparseJoinsAfterTable(QVExecuteContext* context, IL1Atom* table) {
  // For a caller that has read the table itself. tableOperand gives it the same form that
  // qvparseTableReference would, so the join code sees no difference.
  return qvparseJoinedTable(context, tableOperand(context, table));
}

IL1Atom* qvparseSetOperations(QVExecuteContext* context, IL1Atom* left) {
  return unionLoop(context, qvparseIntersectChain(context, left));
}

// Groups to the left and reads one primary per step. Callers run this chain before looking for
// UNION or EXCEPT, which is what gives INTERSECT its higher rank.
IL1Atom* qvparseIntersectChain(QVExecuteContext* context, IL1Atom* left) {
  while (qvtpAcceptToken(context, kw::INTERSECT)) {
    int32_t all = qvtpAcceptToken(context, kw::ALL) ? 1 : 0;
    IL1Atom* corresponding = qvparseCorresponding(context);
    IL1Atom* right = qvparseQueryPrimary(context);
    // As in the UNION loop: a bare table is no operand, and its written
    // text, "(\"y\")", would not read back.
    if (isTableReference(right)) qvsesSyntaxError(context, kErrSetOperand);
    left = il1Make5(context, QVNODE_INTERSECT, QVQUERY_QUERY_LEVEL, left, all, corresponding, right);
  }
  return left;
}

// Three outcomes: null without CORRESPONDING, a node with a null list when BY is absent, and a
// node with the named columns otherwise.
IL1Atom* qvparseCorresponding(QVExecuteContext* context) {
  if (!qvtpAcceptToken(context, kw::CORRESPONDING)) return nullptr;
  IL1Atom* columns = qvtpAcceptToken(context, kw::BY) ? qvparseColumnNameList(context, 1) : nullptr;
  return il1Make1(context, kKindCorresponding, columns);
}

IL1Atom* qvparseQueryPrimary(QVExecuteContext* context) {
  uint16_t token = qvtpNextToken(context);
  switch (token) {
    case kw::SELECT: return qvparseQuerySpecification(context);
    case kw::TABLE: {
      IL1Atom* node = emptySelect(context);
      // "TABLE t" is built as a SELECT over t: slot 3, the FROM list, receives one table reference
      // and no other clause is set.
      il1SetChild(node, 3, il1MakeList(context, wrap(context, qvparseTableName(context))));
      return node;
    }
    case kw::VALUES: return qvparseTableValueConstructor(context);
    default: break;
  }
  // The token was none of the three opening words, so it goes back and is read again as the start
  // of a table or a parenthesis.
  if (token != QVTK_END_OF_TOKENS) qvtpBackUp(context);
  IL1Atom* reference = qvparseTableReference(context);
  if (!reference) {
    qvsesSyntaxError(context, kErrTableReference);
    qvsesSyntaxError(context, kErrQueryExpected);
    // After the errors an empty SELECT is returned instead of null, so the callers' checks and
    // links have a node to work on.
    return emptySelect(context);
  }
  // Table names are allowed at this point, with any joins behind them. The set operations refuse a
  // result that is still a bare table reference.
  if (isTableReference(reference)) return qvparseJoinedTable(context, reference);
  if (qvparseQueryTag(reference)) return reference;
  qvsesSyntaxError(context, kErrQueryExpected);
  return emptySelect(context);
}

IL1Atom* qvparseTableValueConstructor(QVExecuteContext* context) {
  IL1Atom* head = nullptr;
  IL1Atom* tail = nullptr;
  // Starts behind the word VALUES, which the caller has consumed. Each row becomes one cell, so
  // "VALUES (1, 2), (3, 4)" has two.
  do {
    tail = append(context, &head, tail, qvparseRowValue(context));
  } while (qvtpAcceptToken(context, QVTK_COMMA));
  return il1Make2(context, QVNODE_VALUES, QVQUERY_QUERY_LEVEL, head);
}

IL1Atom* qvparseTableReference(QVExecuteContext* context) {
  QVParseNesting nesting(context);
  // Null comes back here when nesting is refused and below when the token can start no table. In
  // the second case nothing has been consumed, and callers then try a query primary on the same
  // token.
  if (!nesting.entered()) return nullptr;
  uint16_t token = qvtpPeekToken(context);
  IL1Atom* table;
  if (startsTableName(token)) {
    table = qvparseTableName(context);
  } else if (token == QVTK_LEFT_PAREN) {
    qvtpNextToken(context);
    table = parenthesisedTable(context);
  } else {
    return nullptr;
  }
  bool as = qvtpAcceptToken(context, kw::AS);
  IL1Atom* node;
  // After AS a clause word is the correlation name: "t AS limit".
  if (qvparseIsNamePartToken(qvtpPeekToken(context)) && (as || !isClauseWord(context))) {
    // With a correlation name the table is wrapped whatever its kind, so a parenthesised query
    // becomes a table reference here. Without one, tableOperand leaves a query bare.
    IL1Atom* name = qvparseIdentifier(context);
    IL1Atom* columns = qvparseColumnNameList(context, 1);
    node = il1Make4(context, QVNODE_TABLE_REFERENCE, table, name, columns, nullptr);
  } else {
    if (as) qvsesSyntaxError(context, kErrAsWithoutName);
    node = tableOperand(context, table);
  }
  if (qvtpAcceptKeyword(context, "SAMPLE")) {
    // A parenthesised query or cross join has no sample slot of its own.
    node = wrap(context, node);
    il1SetChild(node, 4, sample(context));
  }
  return node;
}

// Joins group to the left: in "a CROSS JOIN b CROSS JOIN c" the first join becomes the left
// operand of the second. With no join ahead, left comes back unchanged, and fromList relies on
// that same pointer.
IL1Atom* qvparseJoinedTable(QVExecuteContext* context, IL1Atom* left) {
  for (;;) {
    uint16_t token = qvtpPeekToken(context);
    if (token == kw::CROSS) {
      qvtpNextToken(context);
      qvparseExpect(context, kw::JOIN, kErrCrossJoin);
      IL1Atom* right = qvparseTableReference(context);
      if (!isTableReference(right)) qvsesSyntaxError(context, kErrTableReference);
      left = il1Make3(context, QVNODE_CROSS_JOIN, QVQUERY_TABLE_LEVEL, wrap(context, left), right);
      continue;
    }
    bool join = token == kw::NATURAL || token == kw::INNER || token == kw::LEFT || token == kw::RIGHT ||
                token == kw::FULL || token == kw::JOIN;
    if (token == kw::UNION) {
      // UNION may open "UNION JOIN" or a set operation, and only the next token tells. One step
      // forward and one back leaves UNION unread for whichever method handles it.
      qvtpNextToken(context);
      join = qvtpPeekToken(context) == kw::JOIN;
      qvtpBackUp(context);
    }
    if (!join) return left;
    left = qvparseQualifiedJoin(context, wrap(context, left));
  }
}

IL1Atom* qvparseQualifiedJoin(QVExecuteContext* context, IL1Atom* left) {
  bool natural = qvtpAcceptToken(context, kw::NATURAL);
  // The join type is stored as 0 inner, 1 left, 2 right, 3 full, 4 union.
  int32_t type = 0;
  switch (qvtpPeekToken(context)) {
    case kw::INNER: type = 0; break;
    case kw::LEFT: type = 1; break;
    case kw::RIGHT: type = 2; break;
    case kw::FULL: type = 3; break;
    case kw::UNION: type = 4; break;
    // -1 means that no type word was written. Nothing is consumed then, and the join counts as
    // inner, so "a JOIN b" and "a INNER JOIN b" give the same type.
    default: type = -1; break;
  }
  if (type >= 0) {
    qvtpNextToken(context);
    if (type >= 1 && type <= 3) qvtpAcceptToken(context, kw::OUTER);
  } else {
    type = 0;
  }
  qvparseExpect(context, kw::JOIN, kErrJoinExpected);
  IL1Atom* right = qvparseTableReference(context);
  // A join accepts a table or the result of another join on its right. A parenthesised query
  // without a correlation name is query level and is reported.
  if (!right || (!isTableReference(right) && !isTableLevel(right))) {
    qvsesSyntaxError(context, kErrTableReference);
  } else {
    right = wrap(context, right);
  }
  IL1Atom* on = nullptr;
  IL1Atom* columns = nullptr;
  if (qvtpAcceptToken(context, kw::ON)) {
    on = qvparseSearchCondition(context);
    // The first slot is read as a type only when the signature of the node kind begins with "t". A
    // condition of unknown type is made Boolean; another type than Boolean is an error.
    if (on && il1KindSignature(on)[0] == 't') {
      int32_t conditionType = il1FirstSlotValue(on);
      if (conditionType == QVTypeUnknown) {
        il1SetFirstSlot(on, QVTypeBoolean);
      } else if (conditionType != QVTypeBoolean) {
        qvsesSemanticError(context, kErrOnNotBoolean, nullptr);
      }
    }
  } else if (qvtpAcceptToken(context, kw::USING)) {
    columns = qvparseColumnNameList(context, 1);
  }
  bool unionJoin = type == 4;
  if (natural && unionJoin) qvsesSemanticError(context, kErrNaturalUnionJoin, nullptr);
  // NATURAL and UNION joins take neither ON nor USING, and the others need one of them. Both at
  // once cannot arise, because USING is looked for only when ON is not there.
  if ((natural || unionJoin) && (on || columns)) {
    qvsesSemanticError(context, kErrJoinCondition, nullptr);
  } else if (!natural && !unionJoin && !on && !columns) {
    qvsesSemanticError(context, kErrJoinNeedsCondition, nullptr);
  }
  // An inner join with ON turns into a SELECT at table level: "a JOIN b ON a.x = b.x" has a and b
  // in its FROM slot and a.x = b.x in its WHERE slot. The table level lets further joins follow.
  // Inner joins with USING and outer joins keep a QVNODE_JOIN node.
  if (type == 0 && on && !natural) {
    IL1Atom* node = emptySelect(context);
    il1SetFirstSlot(node, QVQUERY_TABLE_LEVEL);
    il1SetChild(node, 3, pair(context, left, right));
    il1SetChild(node, 4, on);
    return node;
  }
  if (natural) return il1Make4(context, QVNODE_NATURAL_JOIN, QVQUERY_TABLE_LEVEL, left, type, right);
  return il1Make6(context, QVNODE_JOIN, QVQUERY_TABLE_LEVEL, left, type, right, on, columns);
}

// Starts behind the word SELECT and reads the clauses in their fixed order, each optional except
// FROM. They are parsed in a pushed context, which every way out has to pop.
IL1Atom* qvparseQuerySpecification(QVExecuteContext* context) {
  QVExecuteContext* c = qvecPushContext(context, QVMARK_QUERY_SPECIFICATION);
  if (qvtpAcceptToken(c, kw::UNIQUE)) {
    IL1Atom* unique = qvparseSelectUnique(c);
    qvecPopContext(c);
    return unique;
  }
  IL1Atom* limit = nullptr;
  if (qvtpAcceptKeyword(c, "TOP")) {
    if (qvtpPeekToken(c) == QVTK_LEFT_PAREN) {
      // The parenthesis is read as an expression. "TOP (10, 5)" yields a list that is used as it
      // stands, while "TOP (5)" yields one value and becomes the pair (0, 5).
      IL1Atom* value = qvparseSearchCondition(c);
      limit = isList(value) ? value : pair(c, zero(c), value);
    } else if (qvtpAcceptToken(c, QVTK_UNSIGNED)) {
      limit = pair(c, zero(c), qvparseIntegerLiteral(c));
    } else {
      qvsesSyntaxError(c, QVERR_UNSIGNED_EXPECTED);
    }
  }
  bool distinct = qvtpAcceptToken(c, kw::DISTINCT);
  // ALL is the default and is accepted without leaving a mark in the tree.
  if (!distinct) qvtpAcceptToken(c, kw::ALL);
  // A null select list stands for "*".
  IL1Atom* items = qvtpAcceptToken(c, QVTK_ASTERISK) ? nullptr : qvparseSelectList(c);
  // Kept apart from the list because qvparseIntoList returns null when no parameter follows, and
  // the START check below asks whether INTO was written.
  bool intoWritten = qvtpAcceptToken(c, kw::INTO);
  IL1Atom* into = intoWritten ? qvparseIntoList(c) : nullptr;
  IL1Atom* from = qvparseExpect(c, kw::FROM, kErrFromExpected) ? fromList(c) : nullptr;
  IL1Atom* where = qvtpAcceptToken(c, kw::WHERE) ? qvparseSearchCondition(c) : nullptr;
  IL1Atom* tree = nullptr;
  if (qvtpAcceptKeyword(c, "START")) {
    if (distinct) qvsesSyntaxError(c, kErrStartWithDistinct);
    if (intoWritten) qvsesSyntaxError(c, kErrStartWithInto);
    tree = hierarchy(c);
  }
  IL1Atom* group = qvtpAcceptToken(c, kw::GROUP) ? groupBy(c) : nullptr;
  IL1Atom* having = nullptr;
  if (qvtpAcceptToken(c, kw::HAVING)) {
    // HAVING gets a context of its own, so its mark covers this condition alone and is gone before
    // LIMIT is read.
    QVExecuteContext* nested = qvecPushContext(c, QVMARK_HAVING);
    having = qvparseSearchCondition(nested);
    qvecPopContext(nested);
  }
  if (qvtpAcceptKeyword(c, "LIMIT")) {
    IL1Atom* first = qvparseSearchCondition(c);
    // "LIMIT 10, 5" gives the pair (10, 5) and "LIMIT 5" gives (0, 5), the same form as TOP. A
    // LIMIT replaces the pair that TOP has set.
    limit = qvtpAcceptToken(c, QVTK_COMMA) ? pair(c, first, qvparseSearchCondition(c)) : pair(c, zero(c), first);
  }
  qvecPopContext(c);
  IL1Atom* node = il1MakeN(context, distinct ? QVNODE_SELECT_DISTINCT : QVNODE_SELECT_ALL, 9);
  il1SetFirstSlot(node, QVQUERY_QUERY_LEVEL);
  // The order is the slot order, since entry i goes to slot i + 2. Other methods depend on the
  // positions: qvparseQualifiedJoin writes FROM and WHERE as 3 and 4, and qvparseQueryStatement
  // reads INTO from 7.
  IL1Atom* slots[] = {items, from, where, group, having, into, limit, tree};
  for (int i = 0; i < 8; i++) il1SetChild(node, i + 2, slots[i]);
  return node;
}

IL1Atom* qvparseSelectList(QVExecuteContext* context) {
  QVExecuteContext* c = qvecPushContext(context, QVMARK_SELECT_LIST);
  IL1Atom* head = nullptr;
  IL1Atom* tail = nullptr;
  do {
    // Items are read as search conditions, so a comparison can stand in the select list. A plain
    // value comes through unchanged.
    IL1Atom* item = qvparseSearchCondition(c);
    // A parameter that is the whole item has nothing beside it to take a type from. One inside an
    // expression is not reported here.
    if (il1Kind(item) == QVNODE_PLACEHOLDER) qvsesSemanticError(c, kErrParameterUntyped, nullptr);
    tail = append(c, &head, tail, selectItem(c, item));
  } while (qvtpAcceptToken(c, QVTK_COMMA));
  qvecPopContext(c);
  return head;
}

IL1Atom* qvparseIntoList(QVExecuteContext* context) {
  IL1Atom* head = nullptr;
  IL1Atom* tail = nullptr;
  // Each entry has to open with ":", as in ":a, :b". The list ends at the first entry that does
  // not, and with no entry the result is null.
  while (qvtpAcceptToken(context, QVTK_COLON)) {
    tail = append(context, &head, tail, il1Make2(context, kKindParameterReference, kParameterMode,
                                                  qvparseIdentifier(context)));
    if (!qvtpAcceptToken(context, QVTK_COMMA)) break;
  }
  return head;
}

// Called once UNIQUE has been read. The node carries no query level, so qvparseQueryTag returns 0
// for it.
IL1Atom* qvparseSelectUnique(QVExecuteContext* context) {
  IL1Atom* table = qvparseExpect(context, kw::FROM, kErrFromTable) ? qvparseTableName(context) : nullptr;
  return il1Make3(context, kKindSelectUnique, table, nullptr, 0);
}

IL1Atom* qvparseSelectPrimaryKey(QVExecuteContext* context) {
  // Begins at KEY, so the words before it have to be consumed by the caller.
  qvparseExpect(context, QVTK_KEY, kErrPrimaryKey);
  IL1Atom* table = qvparseExpect(context, kw::FROM, kErrFromTable) ? qvparseTableName(context) : nullptr;
  return il1Make1(context, kKindSelectPrimaryKey, table);
}

IL1Atom* qvparseSortSpecificationList(QVExecuteContext* context, IL1Atom* query) {
  // A SELECT may be sorted by any value expression. Other queries, such as a UNION, accept only a
  // column or an exact number, as in "ORDER BY 2".
  bool select = il1Kind(query) == QVNODE_SELECT_ALL || il1Kind(query) == QVNODE_SELECT_DISTINCT;
  IL1Atom* head = nullptr;
  IL1Atom* tail = nullptr;
  do {
    IL1Atom* key = qvparseValueExpression(context);
    IL1Atom* collation = nullptr;
    // The collation is taken apart before the kind check, so that "name COLLATE c" counts as the
    // column it names. Key and collation are stored in separate slots.
    if (il1Kind(key) == QVNODE_COLLATE) {
      collation = il1Child(key, 3);
      key = il1Child(key, 2);
    }
    int kind = il1Kind(key);
    if (!select && kind != QVNODE_COLUMN_REFERENCE && kind != QVNODE_EXACT_LITERAL) {
      qvsesSyntaxError(context, kErrSortKey);
    }
    // -1 covers both a written ASC and no word at all; only DESC sets 1.
    int32_t direction = -1;
    if (qvtpAcceptToken(context, kw::DESC)) {
      direction = 1;
    } else {
      qvtpAcceptToken(context, kw::ASC);
    }
    tail = append(context, &head, tail, il1Make3(context, QVNODE_SORT_SPECIFICATION, key, collation, direction));
  } while (qvtpAcceptToken(context, QVTK_COMMA));
  return head;
}

IL1Atom* qvparseQueryStatement(QVExecuteContext* context) {
  IL1Atom* query = qvparseQueryExpression(context);
  int kind = il1Kind(query);
  // Slot 7 holds the INTO list. Such a statement returns here, before ORDER is looked for, and
  // carries the list beside the query.
  if ((kind == QVNODE_SELECT_ALL || kind == QVNODE_SELECT_DISTINCT) && il1Child(query, 7)) {
    return il1Make2(context, QVNODE_SELECT_INTO, query, il1Child(query, 7));
  }
  IL1Atom* sort = nullptr;
  if (qvtpAcceptToken(context, kw::ORDER)) {
    if (qvparseExpect(context, kw::BY, kErrByExpected)) sort = qvparseSortSpecificationList(context, query);
  }
  // The sort slot is null when no ORDER BY was written.
  return il1Make2(context, QVNODE_SELECT_MULTIPLE_ROWS, query, sort);
}

// Skips tokens until one decides: "((SELECT" gives 1, while "(a, b)" gives 0 at its comma. The
// scan moves the token position and does not restore it, so a caller that wants to parse the same
// text has to go back itself.
int qvparseIsQueryAhead(QVExecuteContext* context) {
  for (;;) {
    switch (qvtpNextToken(context)) {
      case kw::CROSS:
      case kw::EXCEPT:
      case kw::INTERSECT:
      case kw::JOIN:
      case kw::NATURAL:
      case kw::SELECT:
      case kw::TABLE:
      case kw::UNION:
      case kw::VALUES: return 1;
      // These words open part of an expression, and a query behind them belongs to it: in "(a IN
      // (SELECT …))" the scan stops at IN with 0 and never reaches SELECT. The end mark is listed
      // too, so the loop comes to an end on any input.
      case kw::COALESCE:
      case kw::EXISTS:
      case kw::EXTRACT:
      case kw::IN:
      case kw::UNIQUE:
      case QVTK_RIGHT_PAREN:
      case QVTK_COMMA:
      case QVTK_SEMICOLON:
      case QVTK_END_OF_TOKENS: return 0;
      default: break;
    }
  }
}
