// Texts of the statements that change or read table data: INSERT in its
// three forms, UPDATE, DELETE, the query statements, and the pieces they
// share with other statements (object names, option lists, ORDER BY, the
// row-privilege mask).
//
// Every clause the reader takes is written, the commit interval of an
// import included, so a replayed statement does what the logged one did.
// File names are quoted texts like any other: an embedded "'" is doubled.
#include "IL1Atom.h"
#include "QVGenerateInternal.h"
#include "QVParseExpressions.h"
#include "QVParseNames.h"
#include "QVParseStatements.h"

using namespace qvgsql;

namespace {

// A null condition means the statement covers all rows, and no WHERE is written.
void where(QVExecuteContext* context, const IL1Atom* condition) {
  if (!condition) return;
  word(context, " WHERE ");
  qvgsqlExpression(context, condition);
}

// For the positioned forms, whose slot holds a cursor name where the searched forms hold a
// condition.
void currentOf(QVExecuteContext* context, const IL1Atom* cursor) {
  word(context, " WHERE CURRENT OF ");
  qvgsqlAppendQuotedName(context, cursor);
}

void commitInterval(QVExecuteContext* context, int32_t interval) {
  // The sentinel means the statement gave no interval; writing it out would add a clause the
  // statement never had.
  if (interval == QVPARSE_NO_COMMIT_INTERVAL) return;
  word(context, " COMMIT ");
  appendInt(context, interval);
}

// name = value, ... of kind 139 items.
void assignments(QVExecuteContext* context, const IL1Atom* list) {
  // The loop also ends once a failure is recorded, so no further items are appended to a text that
  // is already lost. The other list loops here do the same.
  for (const IL1Atom* cell = list; cell && !context->sqlTextFailure; cell = gsListNext(context, cell)) {
    const IL1Atom* item = gsListItem(context, cell);
    qvgsqlAppendQuotedName(context, gsChild(context, item, 1));
    word(context, " = ");
    qvgsqlExpression(context, gsChild(context, item, 2));
    // The separator depends on a following cell, so the last assignment gets none.
    if (gsListNext(context, cell)) word(context, ", ");
  }
}

// Shared opening of the privilege and owner updates. It ends with a space, so callers append their
// next word without one.
void ownerWord(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "UPDATE ");
  qvgsqlAppendQualifiedName(context, gsChild(context, node, 1));
  word(context, " SET ");
}

}  // namespace

void qvgsqlAppendObjectName(QVExecuteContext* context, const IL1Atom* node) {
  int kind = il1Kind(node);
  // Only these two kinds name a table. The check comes before any output, so a wrong node is
  // reported and not written as a misleading name.
  if (kind != kQualifiedName && kind != kLocalTableName) {
    qvgsqlFail(context, "a statement names its table with another node");
    return;
  }
  qvgsqlAppendQualifiedName(context, node);
}

void qvgsqlAppendAssignmentList(QVExecuteContext* context, const IL1Atom* list) {
  // The parentheses are unconditional, so an empty list gives ().
  qvgsqlPutChar(context, '(');
  assignments(context, list);
  qvgsqlPutChar(context, ')');
}

void qvgsqlOrderBy(QVExecuteContext* context, const IL1Atom* list) {
  if (!list) return;
  word(context, " ORDER BY ");
  for (const IL1Atom* cell = list; cell && !context->sqlTextFailure; cell = gsListNext(context, cell)) {
    const IL1Atom* specification = gsListItem(context, cell);
    const IL1Atom* key = gsChild(context, specification, 1);
    const IL1Atom* collation = gsChild(context, specification, 2);
    // COLLATE binds tighter than any operator: a key that is no plain
    // column or position keeps its parentheses.
    int keyKind = il1Kind(key);
    // Grouping matters only when a collation follows. The key a + b with collation c becomes (a +
    // b) COLLATE c; without the parentheses c would apply to b alone. A column or a position such
    // as 2 needs none.
    bool group = collation && keyKind != kColumnReference && keyKind != kExactLiteral;
    if (group) qvgsqlPutChar(context, '(');
    qvgsqlExpression(context, key);
    if (group) qvgsqlPutChar(context, ')');
    if (collation) {
      word(context, " COLLATE ");
      qvgsqlAppendQualifiedName(context, collation);
    }
    // Ascending order is left unsaid; only 1 in slot 3 adds a word.
    if (gsSlot(context, specification, 3) == 1) word(context, " DESC");
    if (gsListNext(context, cell)) qvgsqlPutChar(context, ',');
  }
}

// The mask packs three groups of three bits: bits 0 to 2 for USER, 3 to 5 for GROUP, 6 to 8 for *.
// Within a group the lowest bit is SELECT, then UPDATE, then DELETE. Mask 11 is binary 001 011, so
// it gives USER=SELECT+UPDATE,GROUP=SELECT. Mask 0 writes nothing, and higher bits are ignored.
void qvgsqlPrivilegeMask(QVExecuteContext* context, int32_t mask) {
  static constexpr const char* kFields[] = {"USER", "GROUP", "*"};
  static constexpr const char* kRights[] = {"SELECT", "UPDATE", "DELETE"};
  bool written = false;
  for (int field = 0; field < 3; field++) {
    int32_t bits = (mask >> (3 * field)) & 7;
    // A group without rights is skipped whole, so the comma depends on what has been written and
    // not on the field number: mask 64 gives *=SELECT with no comma before it.
    if (bits == 0) continue;
    if (written) qvgsqlPutChar(context, ',');
    written = true;
    qvgsqlAppendString(context, kFields[field]);
    qvgsqlPutChar(context, '=');
    bool first = true;
    for (int right = 0; right < 3; right++) {
      if (!(bits >> right & 1)) continue;
      if (!first) qvgsqlPutChar(context, '+');
      first = false;
      qvgsqlAppendString(context, kRights[right]);
    }
  }
}

namespace qvgsql {

void insertStatement(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "INSERT INTO ");
  qvgsqlAppendObjectName(context, gsChild(context, node, 1));
  qvgsqlColumnList(context, gsChild(context, node, 2));
  qvgsqlPutChar(context, ' ');
  // No query in slot 3 stands for a row made of defaults only.
  if (const IL1Atom* query = gsChild(context, node, 3)) {
    qvgsqlQuery(context, query);
  } else {
    word(context, "DEFAULT VALUES");
  }
}

void insertFromFile(QVExecuteContext* context, const IL1Atom* node) {
  const IL1Atom* target = gsChild(context, node, 1);
  // An import may fill a whole schema or one table. A schema target has its own node with an
  // optional catalog in slot 1 and the name in slot 2, which qvgsqlAppendObjectName would refuse.
  if (il1Kind(target) == QVNODE_SCHEMA_NAME) {
    word(context, "INSERT INTO SCHEMA ");
    if (const IL1Atom* catalog = gsChild(context, target, 1)) {
      qvgsqlAppendQuotedName(context, catalog);
      qvgsqlPutChar(context, '.');
    }
    qvgsqlAppendQuotedName(context, gsChild(context, target, 2));
  } else {
    word(context, "INSERT INTO ");
    qvgsqlAppendObjectName(context, target);
  }
  qvgsqlColumnList(context, gsChild(context, node, 2));
  word(context, " FROM ");
  const char* format = qvparseFormatName(gsSlot(context, node, 3));
  // The tree stores the format as a code and the text needs its name. A code without a name ends
  // the statement with a failure, since no readable text exists for it.
  if (!format) {
    qvgsqlFail(context, "an import names a format of no known code");
    return;
  }
  qvgsqlAppendQuotedText(context, format);
  word(context, " INPUT(");
  // Each list item is a file name, written as quoted text and separated by commas: INPUT('a',
  // 'b').
  for (const IL1Atom* cell = gsChild(context, node, 4); cell && !context->sqlTextFailure;
       cell = gsListNext(context, cell)) {
    qvgsqlAppendQuotedText(context, gsText(context, gsListItem(context, cell)));
    if (gsListNext(context, cell)) word(context, ", ");
  }
  qvgsqlPutChar(context, ')');
  commitInterval(context, gsSlot(context, node, 5));
}

void insertFromInput(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "INSERT INTO ");
  qvgsqlAppendObjectName(context, gsChild(context, node, 1));
  word(context, " FROM INPUT");
  // The input settings have the same name = value shape as UPDATE assignments and so share that
  // writer, here with parentheses: FROM INPUT(a = 1).
  qvgsqlAppendAssignmentList(context, gsChild(context, node, 2));
  commitInterval(context, gsSlot(context, node, 3));
}

void updateStatement(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "UPDATE ");
  qvgsqlAppendObjectName(context, gsChild(context, node, 1));
  word(context, " SET ");
  assignments(context, gsChild(context, node, 2));
  // Slot 3 means a cursor name for the positioned kind and a condition otherwise, so the kind must
  // be tested before the slot is read.
  if (il1Kind(node) == QVNODE_UPDATE_POSITIONED) {
    currentOf(context, gsChild(context, node, 3));
  } else {
    where(context, gsChild(context, node, 3));
  }
}

void deleteStatement(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "DELETE FROM ");
  qvgsqlAppendObjectName(context, gsChild(context, node, 1));
  // Same split as in UPDATE, but the cursor or condition is in slot 2 because DELETE has no
  // assignments.
  if (il1Kind(node) == QVNODE_DELETE_POSITIONED) {
    currentOf(context, gsChild(context, node, 2));
  } else {
    where(context, gsChild(context, node, 2));
  }
}

void selectInto(QVExecuteContext* context, const IL1Atom* node) { qvgsqlQuery(context, gsChild(context, node, 1)); }

void selectMultipleRows(QVExecuteContext* context, const IL1Atom* node) {
  qvgsqlQuery(context, gsChild(context, node, 1));
  // The ordering belongs to the statement node and not to the query node, so it is appended after
  // the complete query.
  qvgsqlOrderBy(context, gsChild(context, node, 2));
}

void selectPrimaryKey(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "SELECT PRIMARY KEY FROM ");
  qvgsqlAppendQualifiedName(context, gsChild(context, node, 1));
}

void selectUnique(QVExecuteContext* context, const IL1Atom* node) {
  word(context, "SELECT UNIQUE FROM ");
  qvgsqlAppendQualifiedName(context, gsChild(context, node, 1));
}

// The mask in slot 3 is written before the condition in slot 2.
void updateSetPrivileges(QVExecuteContext* context, const IL1Atom* node) {
  ownerWord(context, node);
  word(context, "PRIVILEGES(");
  qvgsqlPrivilegeMask(context, gsSlot(context, node, 3));
  qvgsqlPutChar(context, ')');
  where(context, gsChild(context, node, 2));
}

void updateSetOwner(QVExecuteContext* context, const IL1Atom* node) {
  ownerWord(context, node);
  // USER is the fallback for every kind but QVNODE_UPDATE_SET_GROUP; the name in slot 3 is written
  // alike for both.
  if (il1Kind(node) == QVNODE_UPDATE_SET_GROUP) {
    word(context, "GROUP ");
  } else {
    word(context, "USER ");
  }
  qvgsqlAppendQuotedName(context, gsChild(context, node, 3));
  where(context, gsChild(context, node, 2));
}

}  // namespace qvgsql
