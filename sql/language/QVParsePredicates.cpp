// Search conditions: OR, AND, NOT, IS tests and the predicates, with
// BETWEEN and IN rewritten into comparisons.
#include "IL1Atom.h"
#include <initializer_list>

#include "QVDataTypes.h"
#include "QVParseStatements.h"
#include "QVParseExpressions.h"
#include "QVParseLiterals.h"
#include "QVParseSupport.h"
#include "QVSessionErrors.h"
#include "QVTokenParser.h"

namespace {

namespace kw {
// Codes that qvtpPeekToken and qvtpNextToken return for reserved words, so the numbers have to
// agree with the tokenizer. QVParseQueries.cpp keeps its own list, and the words found in both,
// such as IN = 139, must carry the same value there.
constexpr uint16_t ALL = 4, AND = 7, ANY = 8, BETWEEN = 17, ESCAPE = 108, EXISTS = 113, FALSE = 116, FULL = 126,
                   IN = 139, IS = 153, LIKE = 163, MATCH = 167, NOT = 185, NULL_ = 186, OR = 198, OVERLAPS = 203,
                   PARTIAL = 205, SOME = 253, TRUE = 278, UNIQUE = 282, UNKNOWN = 283;
}  // namespace kw

enum : int32_t {
  kErrIsTest = 136,
  kErrAndExpected = 138,
  kErrParameterUntyped = 222,  // semantic
  kErrLikeRow = 289,
};

enum : int32_t {
  kKindExists = QVNODE_EXISTS,
  kKindUnique = QVNODE_UNIQUE_PREDICATE,
  kKindMatch = QVNODE_MATCH,
  kKindLike = QVNODE_LIKE,
  kKindOverlaps = QVNODE_OVERLAPS,
  kKindStarEquals = QVNODE_STAR_EQUALS,
  kKindEqualsStar = QVNODE_EQUALS_STAR,
  kKindStarEqualsStar = QVNODE_STAR_EQUALS_STAR,
  kKindSatisfies = QVNODE_SATISFIES,
};

// Stored beside the comparison kind in a QVNODE_ALL_OR_ANY node. IN uses them too: it is written
// as "= ANY" and NOT IN as "<> ALL".
constexpr int32_t kQuantifierAny = 6;
constexpr int32_t kQuantifierSome = 7;
constexpr int32_t kQuantifierAll = 8;

bool isList(const IL1Atom* node) { return il1Kind(node) == QVNODE_LIST; }
bool isParameter(const IL1Atom* node) { return il1Kind(node) == QVNODE_PLACEHOLDER; }
IL1Atom* asList(QVExecuteContext* context, IL1Atom* node) { return isList(node) ? node : il1MakeList(context, node); }

// Returns -1 for a token that is no comparison. predicateAfter tests for >= 0, so the node kinds
// returned here must not be negative.
int comparisonKind(uint16_t token) {
  switch (token) {
    case QVTK_LESS: return QVNODE_LESS;
    case QVTK_GREATER: return QVNODE_GREATER;
    case QVTK_LESS_EQUALS: return QVNODE_LESS_EQUAL;
    case QVTK_GREATER_EQUALS: return QVNODE_GREATER_EQUAL;
    case QVTK_EQUALS: return QVNODE_EQUAL;
    case QVTK_NOT_EQUALS: return QVNODE_NOT_EQUAL;
    case QVTK_STAR_EQUALS: return kKindStarEquals;
    case QVTK_EQUALS_STAR: return kKindEqualsStar;
    case QVTK_STAR_EQUALS_STAR: return kKindStarEqualsStar;
    default: return -1;
  }
}

IL1Atom* boolean(QVExecuteContext* context, int kind, IL1Atom* left, IL1Atom* right) {
  return il1Make3(context, kind, QVTypeBoolean, left, right);
}

// "(" query expression ")".
IL1Atom* parenthesisedQuery(QVExecuteContext* context) {
  // Without "(" the result is null and no query is read. A query that lacks its ")" is still
  // returned.
  if (!qvparseExpect(context, QVTK_LEFT_PAREN, QVERR_LEFT_PAREN)) return nullptr;
  IL1Atom* query = qvparseQueryExpression(context);
  qvparseExpect(context, QVTK_RIGHT_PAREN, QVERR_RIGHT_PAREN);
  return query;
}

// The test after IS [NOT]; -2 when NULL follows (the predicate's own test).
int32_t isTest(QVExecuteContext* context, bool* isNull) {
  // The caller learns from isNull, not from the return value, that NULL follows: that path and the
  // error path both return -1.
  bool negated = qvtpAcceptToken(context, kw::NOT);
  *isNull = false;
  switch (qvtpPeekToken(context)) {
    case kw::TRUE: qvtpNextToken(context); return negated ? QVIS_NOT_TRUE : QVIS_TRUE;
    case kw::FALSE: qvtpNextToken(context); return negated ? QVIS_NOT_FALSE : QVIS_FALSE;
    case kw::UNKNOWN: qvtpNextToken(context); return negated ? QVIS_NOT_UNKNOWN : QVIS_UNKNOWN;
    case kw::NULL_:
      // NULL was only peeked at, so at most NOT and IS are given back. For "x IS NOT NULL" the
      // first step back undoes NOT and the second undoes the IS that isTestAfter took, leaving the
      // stream before IS.
      if (negated) qvtpBackUp(context);
      qvtpBackUp(context);
      *isNull = true;
      return -1;
    default:
      qvsesSyntaxError(context, kErrIsTest);
      return -1;
  }
}

// Declared ahead because the calls form a circle: rowOperand calls predicateAfter, which reaches
// rowOperand again for comparisons, BETWEEN and OVERLAPS.
IL1Atom* predicateAfter(QVExecuteContext* context, IL1Atom* left);

// [IS [NOT] TRUE|FALSE|UNKNOWN] after a predicate.
IL1Atom* isTestAfter(QVExecuteContext* context, IL1Atom* predicate) {
  // Takes at most one test, since nothing loops here. A second IS stays in the stream for the
  // caller.
  if (!qvtpAcceptToken(context, kw::IS)) return predicate;
  bool isNull;
  int32_t code = isTest(context, &isNull);
  // isTest has put IS back, so the predicate is returned as if no test had been looked for.
  if (isNull) return predicate;
  return il1Make3(context, QVNODE_IS, QVTypeBoolean, code, predicate);
}

IL1Atom* testedPredicate(QVExecuteContext* context) { return isTestAfter(context, qvparsePredicate(context)); }

// Nests to the left: "a AND b AND c" becomes AND(AND(a, b), c). OR is built differently, as one
// node over a flat list.
IL1Atom* andChain(QVExecuteContext* context) {
  IL1Atom* left = qvparseBooleanFactor(context);
  while (qvtpAcceptToken(context, kw::AND)) left = boolean(context, QVNODE_AND, left, qvparseBooleanFactor(context));
  return left;
}

// (?, b) = (?, 2): a position where both sides are parameters has no type.
void checkRowParameters(QVExecuteContext* context, const IL1Atom* left, const IL1Atom* right) {
  // Only rows of equal length can be compared position by position. A side that is no list, such
  // as a bare subquery, is not checked.
  if (!isList(left) || !isList(right) || il1ListLength(left) != il1ListLength(right)) return;
  for (; left && right; left = il1ListNext(left), right = il1ListNext(right)) {
    if (isParameter(il1ListItem(left)) && isParameter(il1ListItem(right))) {
      qvsesSemanticError(context, kErrParameterUntyped, nullptr);
    }
  }
}

// The right operand of a comparison, a BETWEEN bound or an OVERLAPS operand:
// one boolean factor, or a parenthesised row. A parenthesised value of one
// element that an operator follows is the first primary of the factor, as
// "(a) + 1" is on the left, and the factor goes on as one written without
// the parentheses would; a row of two or more values ends at its ")". A
// subquery that an arithmetic operator follows is a scalar operand, as on
// the left ("a = (SELECT …) - 1"); before IS or a predicate it ends at its
// ")", so "a = (SELECT …) IS TRUE" still tests the comparison.
IL1Atom* rowOperand(QVExecuteContext* context) {
  // Has to be noted before the read, because qvparseRowValueList consumes the parenthesis and its
  // result does not show whether there was one.
  const bool parenthesised = qvtpPeekToken(context) == QVTK_LEFT_PAREN;
  IL1Atom* row = qvparseRowValueList(context);
  if (!parenthesised || row == nullptr || isList(row)) return row;
  IL1Atom* value = qvparseValueExpressionAfter(context, row);
  // The test looks at row, not value. In "a = (SELECT …) - 1 IS TRUE" the value is a difference by
  // now, but row is still a query, so IS is left to test the whole comparison.
  if (!qvparseQueryTag(row)) value = isTestAfter(context, predicateAfter(context, value));
  // An unchanged pointer means that nothing followed the ")", and the value goes back bare. An
  // extended value is put in a one-cell list.
  return value == row ? row : il1MakeList(context, value);
}

// "a > ALL (q)" yields a node holding the list (a), QVNODE_GREATER, 8 and q.
IL1Atom* quantified(QVExecuteContext* context, IL1Atom* left, int kind, int32_t quantifier) {
  IL1Atom* query = parenthesisedQuery(context);
  return il1Make5(context, QVNODE_ALL_OR_ANY, QVTypeBoolean, asList(context, left), kind, quantifier, query);
}

// The AND between the bounds belongs to BETWEEN, so each bound is read by rowOperand, which stops
// before AND. Reading a bound with andChain would swallow the separator. If AND is not found, high
// stays null.
IL1Atom* between(QVExecuteContext* context, IL1Atom* left, bool negated) {
  IL1Atom* low = rowOperand(context);
  IL1Atom* high = nullptr;
  if (qvparseExpect(context, kw::AND, kErrAndExpected)) high = rowOperand(context);
  // The negation is worked into the comparisons: "x NOT BETWEEN 1 AND 5" becomes x < 1 OR x > 5,
  // joined by QVNODE_BINARY_OR with two operands rather than the list form of QVNODE_OR. Both
  // comparisons receive the same left pointer.
  if (negated) {
    return boolean(context, QVNODE_BINARY_OR, boolean(context, QVNODE_LESS, left, low),
                   boolean(context, QVNODE_GREATER, left, high));
  }
  // "x BETWEEN 1 AND 5" becomes x >= 1 AND x <= 5, so both bounds belong to the range.
  return boolean(context, QVNODE_AND, boolean(context, QVNODE_GREATER_EQUAL, left, low),
                 boolean(context, QVNODE_LESS_EQUAL, left, high));
}

IL1Atom* like(QVExecuteContext* context, IL1Atom* left, bool negated) {
  // LIKE works on one value. A one-cell list is unwrapped; a longer row is reported and its first
  // value is used.
  if (isList(left)) {
    if (il1ListNext(left)) qvsesSyntaxError(context, kErrLikeRow);
    left = il1ListItem(left);
  }
  IL1Atom* pattern = qvparseValueExpression(context);
  IL1Atom* escape = qvtpAcceptToken(context, kw::ESCAPE) ? qvparseValueExpression(context) : nullptr;
  // Negation is a flag in the node, 1 for NOT LIKE, not a QVNODE_NOT around it. The last slot is
  // null when no ESCAPE was written.
  return il1Make5(context, kKindLike, QVTypeBoolean, negated ? 1 : 0, left, pattern, escape);
}

IL1Atom* match(QVExecuteContext* context, IL1Atom* left) {
  int32_t unique = qvtpAcceptToken(context, kw::UNIQUE) ? 1 : 0;
  // The mode is -1 when neither word is written, 1 for PARTIAL and 2 for FULL. UNIQUE is looked
  // for first, so it has to stand before either of them.
  int32_t mode = -1;
  if (qvtpAcceptToken(context, kw::PARTIAL)) {
    mode = 1;
  } else if (qvtpAcceptToken(context, kw::FULL)) {
    mode = 2;
  }
  return il1Make5(context, kKindMatch, QVTypeBoolean, left, unique, mode, parenthesisedQuery(context));
}

IL1Atom* overlaps(QVExecuteContext* context, IL1Atom* left) {
  IL1Atom* right = rowOperand(context);
  // Checks only the second value of each side: "(d, ?)" is reported, while "(?, d)" passes. A side
  // with one value has no second cell and is passed over.
  for (const IL1Atom* side : {static_cast<const IL1Atom*>(left), static_cast<const IL1Atom*>(right)}) {
    if (isList(side) && il1ListNext(side) && isParameter(il1ListItem(il1ListNext(side)))) {
      qvsesSemanticError(context, kErrParameterUntyped, nullptr);
    }
  }
  return boolean(context, kKindOverlaps, left, right);
}

}  // namespace

IL1Atom* qvparseSearchCondition(QVExecuteContext* context) {
  IL1Atom* first = andChain(context);
  // Without an OR the operand is returned as it is, not in a one-element list. Callers that read
  // select items or LIMIT values through this method rely on getting the plain value back.
  if (qvtpPeekToken(context) != kw::OR) return first;
  // Each OR adds a cell to one list, so "a OR b OR c" is a single QVNODE_OR over three conditions.
  IL1Atom* head = il1MakeList(context, first);
  IL1Atom* tail = head;
  while (qvtpAcceptToken(context, kw::OR)) tail = il1SetNext(tail, il1MakeList(context, andChain(context)));
  return il1Make2(context, QVNODE_OR, QVTypeBoolean, head);
}

IL1Atom* qvparseBooleanFactor(QVExecuteContext* context) {
  if (qvtpAcceptToken(context, kw::NOT)) {
    // The IS test is read inside the NOT: "NOT a = 1 IS TRUE" means NOT ((a = 1) IS TRUE).
    return il1Make2(context, QVNODE_NOT, QVTypeBoolean, testedPredicate(context));
  }
  return testedPredicate(context);
}

// Also the way in for plain values: when no predicate follows the left operand, predicateAfter
// returns that operand itself.
IL1Atom* qvparsePredicate(QVExecuteContext* context) {
  QVParseNesting nesting(context);
  // When the nesting guard refuses a further level the result is null. The guard lives until the
  // method returns, so it covers the nested conditions read below.
  if (!nesting.entered()) return nullptr;
  if (qvtpAcceptToken(context, kw::EXISTS)) return il1Make2(context, kKindExists, QVTypeBoolean, parenthesisedQuery(context));
  if (qvtpAcceptToken(context, kw::UNIQUE)) return il1Make2(context, kKindUnique, QVTypeBoolean, parenthesisedQuery(context));
  IL1Atom* left;
  uint16_t first = qvtpPeekToken(context);
  if (first == kw::TRUE || first == kw::FALSE) {
    qvtpNextToken(context);
    // The literal travels as a one-cell list, like a row of one value. If no predicate follows,
    // predicateAfter takes it out again.
    left = il1MakeList(context, il1Make2(context, QVNODE_BOOLEAN_LITERAL, QVTypeBoolean, first == kw::TRUE ? 1 : 0));
  } else if (first == QVTK_IDENTIFIER && qvtpAcceptKeyword(context, "SATISFIES")) {
    // SATISFIES arrives as an ordinary identifier, and only a "(" after it makes it the predicate.
    // Otherwise it is given back, so that "satisfies = 1" can name a column.
    if (qvtpPeekToken(context) == QVTK_LEFT_PAREN) {
      left = il1MakeList(context, qvcmplSatisfies(context));
    } else {
      qvtpBackUp(context);
      left = qvparseValueExpression(context);
    }
  } else {
    left = qvparseValueExpression(context);
  }
  return predicateAfter(context, left);
}

namespace {

// The predicate whose left operand is read already.
IL1Atom* predicateAfter(QVExecuteContext* context, IL1Atom* left) {
  // The token is consumed before it is known to belong to a predicate. Paths that find none must
  // give it back, which happens at the end of the method.
  uint16_t token = qvtpNextToken(context);
  int comparison = comparisonKind(token);
  if (comparison >= 0) {
    uint16_t quantifier = qvtpPeekToken(context);
    if (quantifier == kw::ALL || quantifier == kw::ANY || quantifier == kw::SOME) {
      qvtpNextToken(context);
      return quantified(context, left, comparison,
                        quantifier == kw::ALL ? kQuantifierAll : quantifier == kw::ANY ? kQuantifierAny
                                                                                       : kQuantifierSome);
    }
    // A comparison stores its left side as a list even for a single value, which is also the form
    // checkRowParameters needs.
    left = asList(context, left);
    IL1Atom* right = rowOperand(context);
    checkRowParameters(context, left, right);
    return boolean(context, comparison, left, right);
  }
  bool negated = false;
  if (token == kw::NOT) {
    negated = true;
    token = qvtpNextToken(context);
    // These three take no NOT in front of them; for IS the negation comes after the word, as in "a
    // IS NOT NULL".
    if (token == kw::IS || token == kw::MATCH || token == kw::OVERLAPS) {
      qvsesSyntaxErrorWithText(context, QVERR_EXPECTED_WORD, "BETWEEN|IN|LIKE");
    }
  }
  switch (token) {
    case kw::BETWEEN: return between(context, left, negated);
    case kw::IN: return qvparseInPredicate(context, left, negated);
    case kw::LIKE: return like(context, left, negated);
    case kw::MATCH: return match(context, left);
    case kw::OVERLAPS: return overlaps(context, left);
    case kw::IS: {
      bool not_ = qvtpAcceptToken(context, kw::NOT);
      // IS NULL is handled here because it tests the left operand itself. For TRUE, FALSE and
      // UNKNOWN the words are given back and isTestAfter reads them as a test of the whole
      // predicate.
      if (qvtpAcceptToken(context, kw::NULL_)) {
        return il1Make3(context, QVNODE_IS, QVTypeBoolean, not_ ? QVIS_NOT_NULL : QVIS_NULL, asList(context, left));
      }
      if (not_) qvtpBackUp(context);
      break;
    }
    default:
      break;
  }
  // Tokens go back in reverse order, first the one after NOT, then NOT, so the stream again stands
  // right behind the left operand. The end mark is not given back.
  if (token != QVTK_END_OF_TOKENS) qvtpBackUp(context);
  if (negated) qvtpBackUp(context);
  // A single value leaves its list, while a row such as (a, b) stays one.
  if (isList(left) && !il1ListNext(left)) left = il1ListItem(left);
  return left;
}

}  // namespace

// Rewrites IN as a quantified comparison: "a IN (1, 2)" becomes a = ANY (VALUES (1), (2)), and "a
// NOT IN (1, 2)" becomes a <> ALL of the same rows.
IL1Atom* qvparseInPredicate(QVExecuteContext* context, IL1Atom* left, int negated) {
  if (isList(left)) {
    for (const IL1Atom* cell = left; cell; cell = il1ListNext(cell)) {
      if (isParameter(il1ListItem(cell))) qvsesSemanticError(context, kErrParameterUntyped, nullptr);
    }
  } else {
    if (isParameter(left)) qvsesSemanticError(context, kErrParameterUntyped, nullptr);
    left = il1MakeList(context, left);
  }
  // Checked apart from the read, because qvparseRowValueList also accepts a value without
  // parentheses.
  if (qvtpPeekToken(context) != QVTK_LEFT_PAREN) qvsesSyntaxError(context, QVERR_LEFT_PAREN);
  IL1Atom* row = qvparseRowValueList(context);
  IL1Atom* source;
  // A lone subquery may arrive bare or in a one-cell list, and in both forms it is the source
  // itself. With more elements, as in "IN ((SELECT …), 1)", each one becomes a row of VALUES.
  if (isList(row) && !il1ListNext(row) && qvparseQueryTag(il1ListItem(row))) {
    source = il1ListItem(row);
  } else if (!isList(row) && qvparseQueryTag(row)) {
    source = row;
  } else {
    source = qvparseValuesOfList(context, asList(context, row));
  }
  return il1Make5(context, QVNODE_ALL_OR_ANY, QVTypeBoolean, left, negated ? QVNODE_NOT_EQUAL : QVNODE_EQUAL,
                  negated ? kQuantifierAll : kQuantifierAny, source);
}

// Turns "(1, 2)" into the rows (1) and (2). Each outer cell holds a row, and each row is itself a
// list, hence the two levels of il1MakeList for a single value.
IL1Atom* qvparseValuesOfList(QVExecuteContext* context, IL1Atom* list) {
  IL1Atom* head = nullptr;
  IL1Atom* tail = nullptr;
  for (const IL1Atom* cell = list; cell; cell = il1ListNext(cell)) {
    IL1Atom* value = il1ListItem(cell);
    if (isParameter(value)) qvsesSemanticError(context, kErrParameterUntyped, nullptr);
    // A row value in the list is the row itself, as VALUES reads it.
    IL1Atom* row = il1MakeList(context, isList(value) ? value : il1MakeList(context, value));
    // The first row sets head and tail together; later rows are linked behind tail. An empty list
    // leaves head null.
    tail = tail ? il1SetNext(tail, row) : (head = row);
  }
  return il1Make2(context, QVNODE_VALUES, QVQUERY_QUERY_LEVEL, head);
}
