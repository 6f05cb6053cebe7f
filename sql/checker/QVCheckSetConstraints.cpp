/*
 * Turns the constraint names of the statement into references to catalogue rows. Each name is read
 * twice: its CONSTRAINTS row gives the class letter, which selects the table, index and columns
 * used to read the constraint's own row. Both rows are released here, so what is needed from them
 * is taken out first.
 */
#include "QVCheckSetConstraints.h"

#include "IL1Atom.h"
#include "IL2Kinds.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCheckConstraints.h"
#include "QVExecuteContext.h"
#include "QVNameResolution.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"

namespace {

constexpr uint32_t kConstraintClass = 4;  // CONSTRAINTS: 'T' table, 'D' domain, else an assertion
constexpr uint32_t kConstraintKey = 3;    // of the class's own row

// Where a class of constraint keeps its row: the table, the index that
// finds it by the constraint's key, and the column of its deferrable flag.
struct Place {
  int32_t table;
  int index;
  uint32_t deferrable;
};
// For example, 'D' gives DOMAIN_CONSTRAINTS, index 0 and flag column 5; a letter other than T or D
// falls through to ASSERTIONS, which is searched by index 1.
Place placeOf(char letter) {
  if (letter == 'T') return {QVBT_TABLE_CONSTRAINTS, 0, 6};
  if (letter == 'D') return {QVBT_DOMAIN_CONSTRAINTS, 0, 5};
  return {QVBT_ASSERTIONS, 1, 4};
}

IL2Atom* constraintOf(QVExecuteContext* context, IL1Atom* name) {
  QVResolvedName resolved{};
  // A resolution without a row counts as not found, since the class letter has to come from the
  // row.
  const bool found = qvcatResolveQualifiedName(context, qvcatTableId(context, QVBT_CONSTRAINTS), name, &resolved) &&
                     resolved.row;
  const char* text = resolved.name ? resolved.name : "";
  if (!found) {
    if (resolved.row) qvtReleaseRow(resolved.row);
    qvsesSemanticError(context, QVERR_UNKNOWN_CONSTRAINT, text);
    return nullptr;
  }
  const Place place = placeOf(qviswRowLetter(resolved.row, kConstraintClass));
  qvtReleaseRow(resolved.row);
  const int32_t table = qvcatTableId(context, place.table);
  QVTRow* row = qvcatRowByIntKey(context, table, resolved.objectKey, place.index);
  // A name without a row in its class's table is reported just like an unknown one.
  if (!row) {
    qvsesSemanticError(context, QVERR_UNKNOWN_CONSTRAINT, text);
    return nullptr;
  }
  IL2Atom* reference = il2Make2(context, IL2KindConstraintRef, table, qvcatIntColumn(row, kConstraintKey));
  const bool deferrable = qviswRowLetter(row, place.deferrable) == 'Y';
  qvtReleaseRow(row);
  // The reference is still returned after this report, so the item is filled.
  if (!deferrable) qvsesSemanticError(context, QVERR_CONSTRAINT_NOT_DEFERRABLE, text);
  return reference;
}

}  // namespace

IL2Atom* qviswCheckSetConstraints(QVExecuteContext* context, IL1Atom* statement) {
  IL1Atom* names = il1Child(statement, 1);
  IL2Atom* list = nullptr;
  // Without names the list stays null, which stands for ALL.
  if (names) {
    list = il2MakeList(context, il1ListLength(names));
    int i = 0;
    for (IL1Atom* cell = names; cell; cell = il1ListNext(cell), i++)
      il2SetListItem(list, i, constraintOf(context, il1ListItem(cell)));
  }
  return il2Make2(context, IL2KindSetConstraints, list, il1SlotValue(statement, 2));
}
