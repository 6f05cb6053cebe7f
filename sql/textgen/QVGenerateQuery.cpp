// Query-expression text: query specifications, set operations, joins, table
// references and table value constructors.
//
// Beyond the plain clauses, a query specification writes its TOP/LIMIT pair
// as " LIMIT first,count" (the reader gives LIMIT and TOP the same pair) and
// a table reference its SAMPLE clause, so a logged query keeps its row
// limits. The second table of an inner join kept in SELECT form is
// parenthesised unless it is a plain table, so a nested join on the right
// keeps its grouping.
#include "IL1Atom.h"
#include "QVGenerateInternal.h"

using namespace qvgsql;

namespace {

// An operand that is a query reads in parentheses.
void rowElement(QVExecuteContext* context, const IL1Atom* node) {
  if (isQueryNode(node)) {
    qvgsqlPutChar(context, '(');
    qvgsqlExpression(context, node);
    qvgsqlPutChar(context, ')');
  } else {
    qvgsqlExpression(context, node);
  }
}

// A select item is a table star or an expression with an optional COLLATE and alias. The COLLATE
// node is taken apart here (operand in slot 2, collation in slot 3) because the parentheses belong
// round the operand alone, before the COLLATE word.
void selectItem(QVExecuteContext* context, const IL1Atom* item) {
  if (il1Kind(item) == kTableStar) {
    const IL1Atom* table = gsChild(context, item, 1);
    if (il1Kind(table) == kQualifiedName) {
      qvgsqlAppendQualifiedName(context, table);
    } else {
      word(context, "MODULE.");
      qvgsqlAppendQuotedName(context, gsChild(context, table, 1));
    }
    word(context, ".*");
    return;
  }
  const IL1Atom* expression = gsChild(context, item, 1);
  const IL1Atom* collation = nullptr;
  if (il1Kind(expression) == kCollate) {
    collation = gsChild(context, expression, 3);
    expression = gsChild(context, expression, 2);
  }
  // Under COLLATE an operator's operand reads only in parentheses.
  if (collation && !qvgsqlNeedsNoParentheses(expression, kCollate)) {
    qvgsqlPutChar(context, '(');
    qvgsqlExpression(context, expression);
    qvgsqlPutChar(context, ')');
  } else {
    // Reached without a collation, or with an operand that needs no parentheses under COLLATE. A
    // query still gets its own pair from rowElement, and never two, since the branches exclude
    // each other.
    rowElement(context, expression);
  }
  if (collation) {
    word(context, " COLLATE ");
    qvgsqlAppendQualifiedName(context, collation);
  }
  if (const IL1Atom* alias = gsChild(context, item, 2)) {
    word(context, " AS ");
    qvgsqlAppendQuotedName(context, alias);
  }
}

// Slot 8 of a query specification holds either a List, written as "first,count", or a single
// value, written alone. An absent node writes nothing, so the caller passes the slot untested.
void limit(QVExecuteContext* context, const IL1Atom* pair) {
  if (!pair) return;
  word(context, " LIMIT ");
  if (il1Kind(pair) == kList) {
    appendValueList(context, pair, ",");
  } else {
    qvgsqlExpression(context, pair);
  }
}

// Any node other than a Sample writes nothing, which lets the table reference pass its slot 4
// untested. A 1 in slot 1 means ROWS; every other number writes BLOCKS.
void sample(QVExecuteContext* context, const IL1Atom* node) {
  if (il1Kind(node) != kSample) return;
  if (gsSlot(context, node, 1) == 1) {
    word(context, " SAMPLE ROWS ");
  } else {
    word(context, " SAMPLE BLOCKS ");
  }
  qvgsqlExpression(context, gsChild(context, node, 2));
}

void parenthesisedQuery(QVExecuteContext* context, const IL1Atom* node) {
  qvgsqlPutChar(context, '(');
  qvgsqlQuery(context, node);
  qvgsqlPutChar(context, ')');
}

// Both operands are always parenthesised, so the grouping comes from the tree and not from
// operator precedence: an EXCEPT over a UNION gives "((a)UNION(b))EXCEPT(c)". The parentheses also
// separate the operator word from its operands, which is why the word carries no blanks.
void setOperation(QVExecuteContext* context, const IL1Atom* node) {
  parenthesisedQuery(context, gsChild(context, node, 2));
  switch (il1Kind(node)) {
    case kUnion: word(context, "UNION"); break;
    case kExcept: word(context, "EXCEPT"); break;
    default: word(context, "INTERSECT"); break;
  }
  if (gsSlot(context, node, 3) == 1) word(context, " ALL ");
  // A Corresponding node without a column list writes the bare word; BY appears only together with
  // its columns.
  if (const IL1Atom* corresponding = gsChild(context, node, 4)) {
    word(context, " CORRESPONDING ");
    if (const IL1Atom* columns = gsChild(context, corresponding, 1)) {
      word(context, "BY ");
      qvgsqlColumnList(context, columns);
    }
  }
  parenthesisedQuery(context, gsChild(context, node, 5));
}

}  // namespace

// An absent list writes nothing, not even "()", so optional column lists can be passed in
// directly.
void qvgsqlColumnList(QVExecuteContext* context, const IL1Atom* list) {
  if (!list) return;
  qvgsqlPutChar(context, '(');
  for (const IL1Atom* cell = list; cell; cell = gsListNext(context, cell)) {
    qvgsqlAppendQuotedName(context, gsListItem(context, cell));
    if (gsListNext(context, cell)) qvgsqlPutChar(context, ',');
  }
  qvgsqlPutChar(context, ')');
}

// Type 3 has no case of its own: it and any unlisted number write FULL, while 4 is UNION.
void qvgsqlJoinTypeWord(QVExecuteContext* context, int32_t joinType) {
  switch (joinType) {
    case 0: word(context, "INNER"); break;
    case 1: word(context, "LEFT"); break;
    case 2: word(context, "RIGHT"); break;
    case 4: word(context, "UNION"); break;
    default: word(context, "FULL"); break;
  }
}

// operand is 0 for an entry of a FROM list and 1 for a side of a join. With 1, anything but a
// plain table name is parenthesised, so a join below a join keeps its grouping: "a CROSS JOIN (b
// CROSS JOIN c)". A correlation name also forces parentheses round anything but a plain name,
// whatever operand says, and the column list is read only beside such a name.
void qvgsqlTableReference(QVExecuteContext* context, const IL1Atom* node, int operand) {
  const IL1Atom* table = gsChild(context, node, 1);
  // A table name, MODULE's included, reads only bare.
  bool plainTable = il1Kind(table) == kQualifiedName || il1Kind(table) == kLocalTableName;
  if (const IL1Atom* correlation = gsChild(context, node, 2)) {
    if (plainTable) {
      qvgsqlQuery(context, table);
    } else {
      parenthesisedQuery(context, table);
    }
    word(context, " AS ");
    qvgsqlAppendQuotedName(context, correlation);
    qvgsqlColumnList(context, gsChild(context, node, 3));
  } else if ((operand == 0 && !(isQueryNode(table) && gsSlot(context, table, 1) == kQueryMarker)) || plainTable) {
    // A join in a FROM list reads bare; a query there (a derived table
    // kept for its SAMPLE clause) only in parentheses.
    qvgsqlQuery(context, table);
  } else {
    parenthesisedQuery(context, table);
  }
  // The SAMPLE clause comes last, after the correlation name and columns and outside any
  // parentheses, so it stays attached to this reference and not to a table inside it.
  sample(context, gsChild(context, node, 4));
}

// The node has two forms, told apart by slot 1. A joined table writes only its two FROM entries
// and the condition, ignoring introducer and select list. A query expression writes its clauses in
// the order SQL reads them, which is not slot order: INTO is slot 7 and START WITH slot 9. The
// introducer must bring its own trailing blank.
void qvgsqlSelect(QVExecuteContext* context, const IL1Atom* node, const char* introducer) {
  const IL1Atom* from = gsChild(context, node, 3);
  if (gsSlot(context, node, 1) == kJoinMarker) {
    // The left table is passed as operand 0, so a join there stays bare: joins read from left to
    // right, and "a INNER JOIN b ON x INNER JOIN c ON y" already groups a with b. The right table
    // is passed as 1 for the opposite reason.
    qvgsqlTableReference(context, gsListItem(context, from), 0);
    word(context, " INNER JOIN ");
    qvgsqlTableReference(context, gsListItem(context, gsListNext(context, from)), 1);
    word(context, " ON ");
    // In this form slot 4, the WHERE condition of a query expression, holds the join condition.
    qvgsqlExpression(context, gsChild(context, node, 4));
    return;
  }
  qvgsqlAppendString(context, introducer);
  // No select list at all stands for "*".
  if (const IL1Atom* items = gsChild(context, node, 2)) {
    for (const IL1Atom* cell = items; cell; cell = gsListNext(context, cell)) {
      selectItem(context, gsListItem(context, cell));
      if (gsListNext(context, cell)) word(context, ", ");
    }
  } else {
    qvgsqlPutChar(context, '*');
  }
  if (const IL1Atom* into = gsChild(context, node, 7)) {
    word(context, " INTO ");
    appendValueList(context, into, ", ");
  }
  word(context, " FROM ");
  for (const IL1Atom* cell = from; cell; cell = gsListNext(context, cell)) {
    qvgsqlTableReference(context, gsListItem(context, cell), 0);
    if (gsListNext(context, cell)) qvgsqlPutChar(context, ',');
  }
  if (const IL1Atom* where = gsChild(context, node, 4)) {
    word(context, " WHERE ");
    qvgsqlExpression(context, where);
  }
  // One node carries both conditions, START WITH in its slot 1 and CONNECT BY in its slot 2, so
  // the two clauses are written together or not at all.
  if (const IL1Atom* hierarchy = gsChild(context, node, 9)) {
    word(context, " START WITH ");
    qvgsqlExpression(context, gsChild(context, hierarchy, 1));
    word(context, " CONNECT BY ");
    qvgsqlExpression(context, gsChild(context, hierarchy, 2));
  }
  if (const IL1Atom* groups = gsChild(context, node, 5)) {
    word(context, " GROUP BY ");
    appendValueList(context, groups, ",");
  }
  if (const IL1Atom* having = gsChild(context, node, 6)) {
    word(context, " HAVING ");
    qvgsqlExpression(context, having);
  }
  limit(context, gsChild(context, node, 8));
}

// No blank follows the word here because qvgsqlRowList starts each row with "(" or a blank of its
// own.
void qvgsqlValues(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "VALUES");
  qvgsqlRowList(context, gsChild(context, node, 2));
}

// A row of two or more items is parenthesised; a List of one item and a bare expression both come
// out as a blank and the value. Two rows of two give "(1,2),(3,4)", two single values give " 1,
// 2".
void qvgsqlRowList(QVExecuteContext* context, const IL1Atom* rows) {
  for (const IL1Atom* cell = rows; cell; cell = gsListNext(context, cell)) {
    const IL1Atom* row = gsListItem(context, cell);
    if (il1Kind(row) == kList && gsListNext(context, row)) {
      qvgsqlPutChar(context, '(');
      for (const IL1Atom* item = row; item; item = gsListNext(context, item)) {
        rowElement(context, gsListItem(context, item));
        if (gsListNext(context, item)) qvgsqlPutChar(context, ',');
      }
      qvgsqlPutChar(context, ')');
    } else {
      qvgsqlPutChar(context, ' ');
      rowElement(context, il1Kind(row) == kList ? gsListItem(context, row) : row);
    }
    if (gsListNext(context, cell)) qvgsqlPutChar(context, ',');
  }
}

void qvgsqlIntoList(QVExecuteContext* context, const IL1Atom* list) {
  if (!list) return;
  word(context, " INTO ");
  appendValueList(context, list, ", ");
}

// Table references, joins and set operations all recurse through this function, so the one Nesting
// here bounds their depth; its destructor lowers the count again on every return.
void qvgsqlQuery(QVExecuteContext* context, const IL1Atom* node) {
  Nesting nesting(context);
  if (!nesting.open()) return;
  switch (il1Kind(node)) {
    case kLocalTableName:
    case kQualifiedName:
      qvgsqlAppendQualifiedName(context, node);
      return;
    case kValues: qvgsqlValues(context, node); return;
    // Both sides of this and the following joins are passed as operand 1, so a nested join is
    // parenthesised on the left as well as on the right.
    case kCrossJoin:
      qvgsqlTableReference(context, gsChild(context, node, 2), 1);
      word(context, " CROSS JOIN ");
      qvgsqlTableReference(context, gsChild(context, node, 3), 1);
      return;
    case kJoin:
      qvgsqlTableReference(context, gsChild(context, node, 2), 1);
      qvgsqlPutChar(context, ' ');
      qvgsqlJoinTypeWord(context, gsSlot(context, node, 3));
      word(context, " JOIN ");
      qvgsqlTableReference(context, gsChild(context, node, 4), 1);
      // ON (slot 5) and USING (slot 6) are tested separately, and a join with neither ends after
      // its right table.
      if (const IL1Atom* on = gsChild(context, node, 5)) {
        word(context, " ON ");
        qvgsqlExpression(context, on);
      }
      if (const IL1Atom* columns = gsChild(context, node, 6)) {
        word(context, " USING ");
        qvgsqlColumnList(context, columns);
      }
      return;
    case kNaturalJoin:
      qvgsqlTableReference(context, gsChild(context, node, 2), 1);
      word(context, " NATURAL ");
      qvgsqlJoinTypeWord(context, gsSlot(context, node, 3));
      word(context, " JOIN ");
      qvgsqlTableReference(context, gsChild(context, node, 4), 1);
      return;
    case kUnion:
    case kExcept:
    case kIntersect:
      setOperation(context, node);
      return;
    case kSelect: qvgsqlSelect(context, node, "SELECT "); return;
    case kSelectDistinct: qvgsqlSelect(context, node, "SELECT DISTINCT "); return;
    case kTableReference:
      // The reader returns a parenthesised table reference as a query.
      qvgsqlTableReference(context, node, 0);
      return;
    // A kind without a case above gets this marker in the table's place.
    default: word(context, "<table expr>"); return;
  }
}
