// Value-expression text.
//
// Compact text: infix operators without blanks, word operators with one
// blank each side, names quoted. Parentheses go where the reader would
// otherwise group differently: an infix operand of another kind, a right
// operand of its own kind (but under AND and OR, whose chains are written
// flat), AND and OR under NOT, an operator under the negation or a suffix
// (COLLATE, AT), TRUE and FALSE as an operand, and a predicate as the left
// operand of a comparison or another predicate. The right operand of a
// comparison (and a BETWEEN bound) is written so that it reads back with or
// without its one-item list, as the tree has it (comparisonOperand). A right
// operand whose text starts with "-" gets a blank before it ("x- -5", never
// the comment "x--5"). A query in a value position is written in full.
#include <cstring>
#include <vector>

#include "IL1Atom.h"
#include "QVGenerateInternal.h"
#include "QVGenerateSet.h"
#include "QVParseStatements.h"

using namespace qvgsql;

namespace {

// TRUE and FALSE are read only as conditions, never as a primary.
bool isBareOperand(int kind) {
  return (kind >= 3 && kind <= 16 && kind != kBooleanLiteral) || (kind >= 18 && kind <= 27) || kind == 29 || kind == kColumnReference ||
         kind == kCircaLiteral;
}

// Kinds read as conditions: inside a comparison or another predicate they
// need parentheses to keep their extent.
bool isPredicate(int kind) {
  return kind == kAnd || kind == kOr || kind == kOrList || kind == kNot || (kind >= 47 && kind <= 52) ||
         (kind >= 55 && kind <= 60) || (kind >= 233 && kind <= 235);
}

const char* infixText(int kind) {
  switch (kind) {
    case kAdd: return "+";
    case kSubtract: return "-";
    case kMultiply: return "*";
    case kDivide: return "/";
    case kModulo: return "%";
    case kBitAnd: return "&";
    case kBitOr: return "|";
    case kConcatenate: return " || ";
    case kAnd: return " AND ";
    case kOr: return " OR ";
    default: return nullptr;
  }
}

void parenthesised(QVExecuteContext* context, const IL1Atom* node) {
  qvgsqlPutChar(context, '(');
  qvgsqlExpression(context, node);
  qvgsqlPutChar(context, ')');
}

void predicateOperand(QVExecuteContext* context, const IL1Atom* node) {
  if (isPredicate(il1Kind(node))) {
    parenthesised(context, node);
  } else {
    qvgsqlExpression(context, node);
  }
}

// The operand of a suffix (COLLATE, AT) or of the negation.
void primaryOperand(QVExecuteContext* context, const IL1Atom* node) {
  if (isBareOperand(il1Kind(node))) {
    appendSeparatedValue(context, node);
  } else {
    parenthesised(context, node);
  }
}

// The negation reads a primary after its "-", and a negative number is no
// primary: "-(-5)", never "- -5".
void negationOperand(QVExecuteContext* context, const IL1Atom* node) {
  if (!isBareOperand(il1Kind(node))) {
    parenthesised(context, node);
    return;
  }
  const uint32_t start = context->sqlTextLength;
  qvgsqlExpression(context, node);
  if (context->sqlTextLength > start && context->sqlText[start] == '-') {
    insertChar(context, start, '(');
    qvgsqlPutChar(context, ')');
  }
}

// A one-item list stands for its item.
const IL1Atom* unwrapped(QVExecuteContext* context, const IL1Atom* node) {
  return il1Kind(node) == kList && !gsListNext(context, node) ? gsListItem(context, node) : node;
}

// BETWEEN is read as two comparisons that share their left operand: AND of
// >= and <=, or (NOT BETWEEN) the binary OR of < and >. Written back as
// BETWEEN, the operand keeps being one node; written as the comparisons, a
// "?" there would become two parameters. Comparisons that do not share the
// node are someone's own and keep their text. The shared operand, or null.
const IL1Atom* betweenOperand(QVExecuteContext* context, const IL1Atom* node) {
  const int kind = il1Kind(node);
  if (kind != kAnd && kind != kOr) return nullptr;
  const bool negated = kind == kOr;
  const IL1Atom* low = gsChild(context, node, 2);
  const IL1Atom* high = gsChild(context, node, 3);
  if (il1Kind(low) != (negated ? kLess : kGreaterEqual) || il1Kind(high) != (negated ? kGreater : kLessEqual))
    return nullptr;
  const IL1Atom* operand = gsChild(context, low, 2);
  return operand && gsChild(context, high, 2) == operand ? operand : nullptr;
}

// A left operand of the operator's own kind is written bare, so a long chain
// ("a+b+c+...", read left-deep) is walked down its left spine and written
// back up without nesting a writer per operator.
void infix(QVExecuteContext* context, const IL1Atom* node, const char* text) {
  const int kind = il1Kind(node);
  // The spine, bottom last; a short one stays on the stack.
  constexpr size_t kInline = 16;
  const IL1Atom* inlineSpine[kInline];
  std::vector<const IL1Atom*> longSpine;
  size_t count = 0;
  auto at = [&](size_t i) { return i < kInline ? inlineSpine[i] : longSpine[i - kInline]; };
  const IL1Atom* left = node;
  do {
    if (count < kInline) {
      inlineSpine[count] = left;
    } else {
      longSpine.push_back(left);
    }
    count++;
    left = gsChild(context, left, 2);
  } while (il1Kind(left) == kind && !betweenOperand(context, left));
  if (qvgsqlNeedsNoParentheses(left, kind)) {
    qvgsqlExpression(context, left);
  } else {
    parenthesised(context, left);
  }
  // A right operand of the same kind keeps its parentheses: the reader
  // groups to the left, and a+(b+c) differs from (a+b)+c for approximate
  // numbers and near overflow. AND and OR chains are written flat.
  const bool flat = kind == kAnd || kind == kOr;
  for (size_t i = count; i-- > 0 && !context->sqlTextFailure;) {
    qvgsqlAppendString(context, text);
    const IL1Atom* right = gsChild(context, at(i), 3);
    if (qvgsqlNeedsNoParentheses(right, kind) && (flat || il1Kind(right) != kind)) {
      appendSeparatedValue(context, right);
    } else {
      parenthesised(context, right);
    }
  }
}

void functionOfOne(QVExecuteContext* context, const IL1Atom* node) {
  qvgsqlAppendString(context, il1KindName(il1Kind(node)));
  parenthesised(context, gsChild(context, node, 2));
}

void setFunction(QVExecuteContext* context, const IL1Atom* node) {
  static const char* const kWords[] = {"COUNT", "AVG", "SUM", "Min", "MAX"};
  qvgsqlAppendString(context, kWords[il1Kind(node) - 67]);
  qvgsqlPutChar(context, '(');
  if (gsSlot(context, node, 2) == 8) {
    word(context, "ALL ");
  } else {
    word(context, "DISTINCT ");
  }
  qvgsqlExpression(context, gsChild(context, node, 3));
  qvgsqlPutChar(context, ')');
}

void isTest(QVExecuteContext* context, const IL1Atom* node) {
  predicateOperand(context, unwrapped(context, gsChild(context, node, 3)));
  switch (gsSlot(context, node, 2)) {
    case 0: word(context, " IS FALSE"); break;
    case 1: word(context, " IS TRUE"); break;
    case 2: word(context, " IS UNKNOWN"); break;
    case 3: word(context, " IS NOT UNKNOWN"); break;
    case 4: word(context, " IS NULL"); break;
    case 5: word(context, " IS NOT NULL"); break;
    case 6: word(context, " IS NOT TRUE"); break;
    case 7: word(context, " IS NOT FALSE"); break;
    default: word(context, "IS ??"); break;
  }
}

void quantified(QVExecuteContext* context, const IL1Atom* node) {
  qvgsqlExpression(context, gsChild(context, node, 2));
  switch (gsSlot(context, node, 3)) {
    case 47: qvgsqlPutChar(context, '<'); break;
    case 48: qvgsqlPutChar(context, '>'); break;
    case 49: word(context, "<="); break;
    case 50: word(context, ">="); break;
    case 51: qvgsqlPutChar(context, '='); break;
    // The outer-join comparisons keep their own text: "<>" would change the
    // condition when the logged text is replayed.
    case 233: word(context, "*="); break;
    case 234: word(context, "=*"); break;
    case 235: word(context, "*=*"); break;
    default: word(context, "<>"); break;
  }
  switch (gsSlot(context, node, 4)) {
    case 8: word(context, "ALL "); break;
    case 6: word(context, "ANY "); break;
    default: word(context, "SOME "); break;
  }
  qvgsqlPutChar(context, '(');
  qvgsqlQuery(context, gsChild(context, node, 5));
  qvgsqlPutChar(context, ')');
}

void match(QVExecuteContext* context, const IL1Atom* node) {
  predicateOperand(context, unwrapped(context, gsChild(context, node, 2)));
  word(context, " MATCH");
  if (gsSlot(context, node, 3) == 1) word(context, " UNIQUE ");
  if (gsSlot(context, node, 4) == 2) {
    word(context, " FULL ");
  } else if (gsSlot(context, node, 4) == 1) {
    word(context, " PARTIAL ");
  }
  qvgsqlPutChar(context, '(');
  qvgsqlQuery(context, gsChild(context, node, 5));
  qvgsqlPutChar(context, ')');
}

void like(QVExecuteContext* context, const IL1Atom* node) {
  predicateOperand(context, gsChild(context, node, 3));
  if (gsSlot(context, node, 2) == 1) {
    word(context, " NOT LIKE ");
  } else {
    word(context, " LIKE ");
  }
  predicateOperand(context, gsChild(context, node, 4));
  if (const IL1Atom* escape = gsChild(context, node, 5)) {
    word(context, " ESCAPE ");
    predicateOperand(context, escape);
  }
}

void trim(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "TRIM(");
  switch (gsSlot(context, node, 2)) {
    case 0: word(context, "LEADING "); break;
    case 1: word(context, "TRAILING "); break;
    default: word(context, "BOTH "); break;
  }
  if (const IL1Atom* character = gsChild(context, node, 3)) {
    qvgsqlExpression(context, character);
    qvgsqlPutChar(context, ' ');
  }
  word(context, "FROM ");
  qvgsqlExpression(context, gsChild(context, node, 4));
  qvgsqlPutChar(context, ')');
}

void extract(QVExecuteContext* context, const IL1Atom* node) {
  static const char* const kFields[] = {"YEAR",          "MONTH",           "DAY",   "HOUR", "MINUTE", "SECOND",
                                        "TIMEZONE_HOUR", "TIMEZONE_MINUTE", "LOWER", "UPPER"};
  word(context, "EXTRACT(");
  int32_t field = gsSlot(context, node, 2);
  if (field >= 0 && field <= 9) qvgsqlAppendString(context, kFields[field]);
  word(context, " FROM ");
  qvgsqlExpression(context, gsChild(context, node, 3));
  qvgsqlPutChar(context, ')');
}

void indexPart(QVExecuteContext* context, const IL1Atom* node) {
  if (const IL1Atom* name = gsChild(context, node, 2)) {
    word(context, "INDEX(");
    qvgsqlAppendQuotedName(context, name);
    qvgsqlPutChar(context, ')');
  } else {
    word(context, "INDEX");
  }
}

// TRUE, FALSE and the full-text SATISFIES at the start of a predicate are
// read as a row of one value: alone, as themselves, they need parentheses.
bool startsAsCondition(const IL1Atom* node) {
  return il1Kind(node) == kBooleanLiteral || il1Kind(node) == 263;
}

// Whether the text of node starts with a parenthesised query that a
// predicate follows: read as the right operand of a comparison, the query
// goes on through arithmetic, COLLATE and AT but ends before a predicate,
// which would be left over.
bool startsWithQuery(QVExecuteContext* context, const IL1Atom* node) {
  bool predicate = false;
  for (int steps = 0; node && steps < QVGSQL_MAX_DEPTH; steps++) {
    if (isQueryNode(node)) return predicate && il1Kind(node) != kValues;
    const int kind = il1Kind(node);
    if (const IL1Atom* operand = betweenOperand(context, node)) {
      node = operand;
      predicate = true;
    } else if (kind == kList) {
      if (gsListNext(context, node)) return false;
      node = gsListItem(context, node);
    } else if ((infixText(kind) && kind != kAnd && kind != kOr) || kind == kCollate || kind == 81) {
      node = gsChild(context, node, 2);
    } else if ((kind >= 47 && kind <= 52) || (kind >= 233 && kind <= 235) || kind == 56 || kind == 57 ||
               kind == 60) {
      node = gsChild(context, node, 2);
      predicate = true;
    } else if (kind == 55 || kind == 58) {
      node = gsChild(context, node, 3);
      predicate = true;
    } else {
      return false;
    }
  }
  return false;
}

// An operand of a comparison, BETWEEN or OVERLAPS. The left one is read as
// a value expression: a row of one value as the value, a predicate in
// parentheses. The right one (and a bound) is read as one boolean factor in
// a one-item list, or, parenthesised, as the node without a list: so the
// item of a one-item list goes bare (but AND and OR, which no factor holds)
// and any other node in parentheses.
void comparisonOperand(QVExecuteContext* context, const IL1Atom* operand, bool right) {
  const bool single = il1Kind(operand) == kList && !gsListNext(context, operand);
  if (right && single) {
    const IL1Atom* item = gsListItem(context, operand);
    const int kind = il1Kind(item);
    // A query writes its own parentheses but VALUES, whose rows would run on.
    if (kind == kValues || ((kind == kAnd || kind == kOr || kind == kOrList) && !betweenOperand(context, item)) ||
        (!isQueryNode(item) && startsWithQuery(context, item))) {
      parenthesised(context, item);
    } else {
      qvgsqlExpression(context, item);
    }
  } else if (single) {
    predicateOperand(context, gsListItem(context, operand));
  } else if (isQueryNode(operand) || (il1Kind(operand) != kList && (right || startsAsCondition(operand)))) {
    parenthesised(context, operand);
  } else if (il1Kind(operand) != kList) {
    predicateOperand(context, operand);
  } else {
    qvgsqlPutChar(context, '(');
    appendValueList(context, operand, ",");
    qvgsqlPutChar(context, ')');
  }
}

bool between(QVExecuteContext* context, const IL1Atom* node) {
  const IL1Atom* operand = betweenOperand(context, node);
  if (!operand) return false;
  comparisonOperand(context, operand, false);
  if (il1Kind(node) == kOr) {
    word(context, " NOT BETWEEN ");
  } else {
    word(context, " BETWEEN ");
  }
  comparisonOperand(context, gsChild(context, gsChild(context, node, 2), 3), true);
  word(context, " AND ");
  comparisonOperand(context, gsChild(context, gsChild(context, node, 3), 3), true);
  return true;
}

void queryInValuePosition(QVExecuteContext* context, const IL1Atom* node) {
  qvgsqlPutChar(context, '(');
  qvgsqlQuery(context, node);
  qvgsqlPutChar(context, ')');
}

}  // namespace

int qvgsqlNeedsNoParentheses(const IL1Atom* operand, int operatorKind) {
  int kind = il1Kind(operand);
  if (isBareOperand(kind)) return 1;
  return kind == operatorKind ? 1 : 0;
}

void qvgsqlComparison(QVExecuteContext* context, const char* operatorText, const IL1Atom* node) {
  comparisonOperand(context, gsChild(context, node, 2), false);
  qvgsqlAppendString(context, operatorText);
  comparisonOperand(context, gsChild(context, node, 3), true);
}

void qvgsqlCase(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "CASE ");
  bool simple = il1Kind(node) == 62;
  if (simple) {
    qvgsqlExpression(context, gsChild(context, node, 2));
    qvgsqlPutChar(context, ' ');
  }
  const IL1Atom* whens = gsChild(context, node, simple ? 3 : 2);
  for (const IL1Atom* cell = whens; cell; cell = gsListNext(context, cell)) {
    if (cell != whens) qvgsqlPutChar(context, ' ');
    const IL1Atom* when = gsListItem(context, cell);
    word(context, "WHEN ");
    qvgsqlExpression(context, gsChild(context, when, 1));
    word(context, " THEN ");
    qvgsqlExpression(context, gsChild(context, when, 2));
  }
  if (const IL1Atom* otherwise = gsChild(context, node, simple ? 4 : 3)) {
    word(context, " ELSE ");
    qvgsqlExpression(context, otherwise);
  }
  word(context, " END");
}

void qvgsqlRoutineCall(QVExecuteContext* context, const IL1Atom* node) {
  if (const IL1Atom* specific = gsChild(context, node, 2)) {
    word(context, "SPECIFIC ");
    qvgsqlAppendQualifiedName(context, specific);
  } else {
    qvgsqlAppendQualifiedName(context, gsChild(context, node, 1));
  }
  qvgsqlPutChar(context, '(');
  appendValueList(context, gsChild(context, node, 3), ", ");
  qvgsqlPutChar(context, ')');
}

void qvgsqlDefaultClause(QVExecuteContext* context, const IL1Atom* node) {
  if (!node) return;
  word(context, " DEFAULT ");
  if (il1Kind(node) == kSelectUnique) {
    word(context, "UNIQUE");
  } else {
    qvgsqlExpression(context, node);
  }
}

void qvgsqlExpression(QVExecuteContext* context, const IL1Atom* node) {
  Nesting nesting(context);
  if (!nesting.open()) return;
  int kind = il1Kind(node);
  if (qvgsqlLiteral(context, node)) return;
  if (const char* text = infixText(kind)) {
    if ((kind == kAnd || kind == kOr) && between(context, node)) return;
    infix(context, node, text);
    return;
  }
  switch (kind) {
    case 0: word(context, "NULL"); return;
    case 1: word(context, "VALUE"); return;
    case 18: case 19: case 20: case 21: case 22:
    case 289: case 290: case 291:
      functionOfOne(context, node);
      return;
    case 23:
      word(context, "POSITION(");
      qvgsqlExpression(context, gsChild(context, node, 2));
      word(context, " IN ");
      qvgsqlExpression(context, gsChild(context, node, 3));
      qvgsqlPutChar(context, ')');
      return;
    case 24:
    case 25:
      if (kind == 24) {
        word(context, "TRANSLATE(");
      } else {
        word(context, "CONVERT(");
      }
      qvgsqlExpression(context, gsChild(context, node, 2));
      word(context, " USING ");
      qvgsqlExpression(context, gsChild(context, node, 3));
      qvgsqlPutChar(context, ')');
      return;
    case 26: trim(context, node); return;
    case 27:
      word(context, "SUBSTRING(");
      qvgsqlExpression(context, gsChild(context, node, 2));
      word(context, " FROM ");
      qvgsqlExpression(context, gsChild(context, node, 3));
      if (const IL1Atom* length = gsChild(context, node, 4)) {
        word(context, " FOR ");
        qvgsqlExpression(context, length);
      }
      qvgsqlPutChar(context, ')');
      return;
    case kCollate:
      primaryOperand(context, gsChild(context, node, 2));
      word(context, " COLLATE ");
      qvgsqlAppendQualifiedName(context, gsChild(context, node, 3));
      return;
    case 29:
      word(context, "CAST(");
      qvgsqlExpression(context, gsChild(context, node, 2));
      word(context, " AS ");
      if (il1Kind(gsChild(context, node, 3)) == kDatatypeDef) {
        qvgsqlDataType(context, gsChild(context, node, 3));
      } else {
        qvgsqlAppendQualifiedName(context, gsChild(context, node, 3));
      }
      qvgsqlPutChar(context, ')');
      return;
    case kNot: {
      word(context, "NOT ");
      const IL1Atom* operand = gsChild(context, node, 2);
      int operandKind = il1Kind(operand);
      if (operandKind == kAnd || operandKind == kOr || operandKind == kOrList || operandKind == kNot) {
        parenthesised(context, operand);
      } else {
        qvgsqlExpression(context, operand);
      }
      return;
    }
    case kNegate:
      qvgsqlPutChar(context, '-');
      negationOperand(context, gsChild(context, node, 2));
      return;
    case 47: case 48: case 49: case 50: case 51: case 52:
    case 233: case 234: case 235:
      qvgsqlComparison(context, il1KindName(kind), node);
      return;
    case 53:
    case 54:
      qvgsqlAppendString(context, il1KindName(kind));
      queryInValuePosition(context, gsChild(context, node, 2));
      return;
    case 55: isTest(context, node); return;
    case 56: quantified(context, node); return;
    case 57: match(context, node); return;
    case 58: like(context, node); return;
    case 60:
      comparisonOperand(context, gsChild(context, node, 2), false);
      word(context, " OVERLAPS ");
      comparisonOperand(context, gsChild(context, node, 3), true);
      return;
    case 62:
    case 63:
      qvgsqlCase(context, node);
      return;
    case 64:
      word(context, "NULLIF(");
      qvgsqlExpression(context, gsChild(context, node, 2));
      qvgsqlPutChar(context, ',');
      qvgsqlExpression(context, gsChild(context, node, 3));
      qvgsqlPutChar(context, ')');
      return;
    case 65:
      word(context, " COALESCE(");
      appendValueList(context, gsChild(context, node, 2), ",");
      qvgsqlPutChar(context, ')');
      return;
    case 66: word(context, "COUNT(*)"); return;
    case 67: case 68: case 69: case 70: case 71:
      setFunction(context, node);
      return;
    case 81:
      primaryOperand(context, gsChild(context, node, 2));
      word(context, " AT ");
      if (il1Kind(gsChild(context, node, 3)) == kLocalTimeZone) {
        word(context, "LOCAL");
      } else {
        word(context, "TIME ZONE ");
        qvgsqlExpression(context, gsChild(context, node, 3));
      }
      return;
    case kLocalTableName:
    case kQualifiedName:
      qvgsqlAppendQualifiedName(context, node);
      return;
    case kSelectUnique:
      word(context, "SELECT UNIQUE FROM ");
      qvgsqlAppendQualifiedName(context, gsChild(context, node, 1));
      return;
    case QVNODE_SET_UNIQUE: qvgsqlSetUnique(context, node); return;
    case QVNODE_SET_UNIQUE_REPLICATION: qvgsqlSetUniqueReplication(context, node); return;
    case 127: case 128: case 129: case 130: case 131: case 132:
    case 186: case 197: case 198: case 209: case 318:
      qvgsqlAppendString(context, il1KindName(kind));
      return;
    case 133:
    case 134:
      qvgsqlAppendString(context, il1KindName(kind));
      qvgsqlPutChar(context, '(');
      appendInt(context, gsSlot(context, node, 2));
      qvgsqlPutChar(context, ')');
      return;
    case 135: extract(context, node); return;
    case 154: word(context, "DEFAULT"); return;
    case kValues: qvgsqlValues(context, node); return;
    case kCrossJoin: case kJoin: case kNaturalJoin:
    case kUnion: case kExcept: case kIntersect:
    case kSelect: case kSelectDistinct:
      queryInValuePosition(context, node);
      return;
    case kColumnReference:
      if (const IL1Atom* qualifier = gsChild(context, node, 1)) {
        qvgsqlAppendQualifiedName(context, qualifier);
        qvgsqlPutChar(context, '.');
      }
      qvgsqlAppendQuotedName(context, gsChild(context, node, 2));
      return;
    case kList:
      qvgsqlPutChar(context, '(');
      appendValueList(context, node, ",");
      qvgsqlPutChar(context, ')');
      return;
    case 199:
      word(context, "PRIVILEGES(");
      switch (gsSlot(context, node, 2)) {
        case 1: word(context, "USER"); break;
        case 2: word(context, "GROUP"); break;
        default: qvgsqlPutChar(context, '*'); break;
      }
      qvgsqlPutChar(context, ')');
      return;
    case 221: qvgsqlRoutineCall(context, node); return;
    case 224:
      qvgsqlPutChar(context, ':');
      qvgsqlAppendQuotedName(context, gsChild(context, node, 2));
      return;
    case 240:
      indexPart(context, node);
      word(context, " = ");
      qvgsqlExpression(context, gsChild(context, node, 3));
      return;
    case 241: indexPart(context, node); return;
    case 263:
      word(context, "SATISFIES(");
      qvgsqlAppendQualifiedName(context, gsChild(context, node, 2));
      qvgsqlPutChar(context, ',');
      qvgsqlExpression(context, gsChild(context, node, 3));
      if (const IL1Atom* third = gsChild(context, node, 4)) {
        qvgsqlPutChar(context, ',');
        qvgsqlExpression(context, third);
      }
      qvgsqlPutChar(context, ')');
      return;
    case 264:
      word(context, "RANK(");
      if (const IL1Atom* argument = gsChild(context, node, 2)) qvgsqlExpression(context, argument);
      qvgsqlPutChar(context, ')');
      return;
    case 265:
      word(context, "DETAILS(");
      qvgsqlExpression(context, gsChild(context, node, 2));
      if (const IL1Atom* second = gsChild(context, node, 3)) {
        qvgsqlPutChar(context, ',');
        qvgsqlExpression(context, second);
      }
      qvgsqlPutChar(context, ')');
      return;
    case 268: {
      indexPart(context, node);
      word(context, " IN (");
      const IL1Atom* source = gsChild(context, node, 3);
      if (il1Kind(source) == kValues) {
        qvgsqlRowList(context, gsChild(context, source, 2));
      } else {
        qvgsqlQuery(context, source);
      }
      qvgsqlPutChar(context, ')');
      return;
    }
    case 280:
      word(context, "NEW_UID");
      parenthesised(context, gsChild(context, node, 2));
      return;
    case kOrList: appendValueList(context, gsChild(context, node, 2), " OR "); return;
    case 316:
      if (gsSlot(context, node, 2) != 0) {
        word(context, "BACKUP_SIZE_COMPRESSED");
      } else {
        word(context, "BACKUP_SIZE");
      }
      return;
    case 321:
      word(context, "PRIOR ");
      qvgsqlExpression(context, gsChild(context, node, 2));
      return;
    case 330:
      // Made in memory by the evaluator, never unpacked (the unpacker
      // refuses the kind): slot 1 is a pointer its signature does not show.
      if (il1WordCount(node) >= 3) qvgsqlAppendString(context, reinterpret_cast<const char*>(il1Child(node, 1)));
      return;
    default: word(context, "<expr>"); return;
  }
}
