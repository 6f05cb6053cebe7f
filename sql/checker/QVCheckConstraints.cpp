/*
 * Turns parsed constraint, domain, collation and DROP VIEW statements into checked nodes,
 * reporting semantic errors on the way and mostly going on after them, so that one statement can
 * give several reports. Names are resolved first, either against the catalogue or, inside CREATE
 * SCHEMA, against the list of pending names in schemaElements. A constraint's body is then checked
 * while the context collects the tables and columns it names in referencedObjects. The count taken
 * before the body marks where its own entries start, and the table class and REFERENCES privilege
 * tests read from that mark on. The type of a domain and the kind of defining statement travel in
 * dataTypeNode and tableDefValue, which must be set before a constraint is checked and put back
 * afterwards.
 */
#include "QVCheckConstraints.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "IL1Atom.h"
#include "IL1PackedTree.h"
#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueTypes.h"
#include "QVDataTypeDescriptors.h"
#include "QVCheckCondition.h"
#include "QVCheckExpression.h"
#include "QVCheckLookups.h"
#include "QVCheckNames.h"
#include "QVCheckStatement.h"
#include "QVCheckTableDefinition.h"
#include "QVCollations.h"
#include "QVContextNesting.h"
#include "QVDataTypeDescriptors.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"
#include "QVNameResolution.h"
#include "QVParseCreate.h"
#include "QVParseNames.h"
#include "QVParseTableDefinitions.h"
#include "QVPrivilegeCache.h"
#include "QVResolveTable.h"
#include "QVPrivileges.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTRowSet.h"

namespace {

// The key value for "no such object". A resolved name carries it when the lookup found nothing,
// and new objects carry it because they have no key yet.
constexpr int32_t kNone = 0x7FFFFFFF;

// Column positions in several catalogue tables, which is why values repeat: 3 is the name both in
// the tables row and in the columns row. A constant is meaningful only with a row of its own
// table.
enum : uint32_t {
  kTableName = 3,
  kTableClass = 4,
  kTableOnCommit = 8,
  kColumnKey = 0,
  kColumnName = 3,
  kDomainDescriptor = 6,
  kDomainConstraintDomain = 4,
};

// Copies the bytes, so the text stays usable after the row is released; callers report errors with
// it later. A column without text gives an empty string.
std::string rowText(QVTRow* row, uint32_t column) {
  uint32_t length = 0;
  const char* bytes = qvcatTextColumn(row, column, &length);
  return bytes ? std::string(bytes, length) : std::string();
}

// A null text becomes an empty string node, so the name slot is always filled from real text.
IL2Atom* nameString(QVExecuteContext* context, const char* text) {
  return il2MakeStringFromText(context, text ? text : "");
}

// A new object's name: 297, 65 or 79 when it exists; the owner check
// unless it goes into the schema being created.
IL2Atom* newObjectName(QVExecuteContext* context, IL1Atom* name, int32_t slot, int32_t exists) {
  // Only a name that cannot be resolved gives null. A name already in use is reported, yet a node
  // is still built so that checking can go on.
  QVResolvedName resolved{};
  if (!qvcatResolveQualifiedName(context, qvcatTableId(context, slot), name, &resolved)) return nullptr;
  // The row is not needed, as the keys and the name are read from the resolved structure, so it is
  // given back before any report.
  if (resolved.row) qvtReleaseRow(resolved.row);
  if (resolved.objectKey != kNone) qvsesSemanticError(context, exists, resolved.name);
  if (resolved.schemaKey != context->definedSchemaKey) qviswCheckSchemaOwner(context, resolved.schemaKey);
  return il2Make4(context, IL2KindObjectName, resolved.catalogKey, resolved.schemaKey, kNone,
                  nameString(context, resolved.name));
}

// An existing object: its keys, after the unknown error and the owner test.
bool existingObject(QVExecuteContext* context, IL1Atom* name, int32_t slot, int32_t unknown,
                    QVResolvedName* resolved) {
  // False means the caller has no usable object: the name did not resolve, nothing carries it, or
  // the owner test failed. In the last case the keys are filled in all the same, and callers that
  // ignore the result rely on objectKey to tell an unknown object.
  if (!qvcatResolveQualifiedName(context, qvcatTableId(context, slot), name, resolved)) return false;
  if (resolved->row) {
    qvtReleaseRow(resolved->row);
    // Cleared after the release so that a caller holding the structure cannot release the row a
    // second time.
    resolved->row = nullptr;
  }
  if (resolved->objectKey == kNone) {
    qvsesSemanticError(context, unknown, resolved->name);
    return false;
  }
  return qviswCheckSchemaOwner(context, resolved->schemaKey);
}

// Which tables a CHECK may name under the defining statement, and the error.
bool allowedClass(int definitionKind, char letter, int32_t* error) {
  // The error is set before the answer is known and counts only when the answer is false. For
  // example, letter L under a global temporary table gives false with the non-global error, while
  // under a local one it passes. Other statement kinds have no restriction and leave the error
  // untouched.
  switch (definitionKind) {
    case IL2KindCreateTable:
    case IL2KindCreateDomain:
      *error = QVERR_TABLE_IS_USED;
      return letter == 'B';
    case IL2KindCreateGlobalTemporaryTable:
      *error = QVERR_CHECK_NAMES_NON_GLOBAL;
      return letter == 'G';
    case IL2KindCreateLocalTemporaryTable:
      *error = QVERR_CHECK_NAMES_NON_LOCAL;
      return letter == 'G' || letter == 'L';
    case IL2KindDeclareLocalTemporaryTable:
      *error = QVERR_CHECK_NAMES_NON_TEMPORARY;
      return letter == 'D' || letter == 'G' || letter == 'L';
    default:
      return true;
  }
}

// The tables a CHECK's condition named (recorded from from on).
void checkNamedTables(QVExecuteContext* context, int32_t from) {
  // Must run while tableDefValue still names the defining statement, because that kind selects
  // both the permitted letters and the error.
  QVArray* objects = context->referencedObjects;
  const int32_t count = objects ? qvaCount(objects) : 0;
  const int kind = context->tableDefValue;
  for (int32_t i = from; i < count; i++) {
    auto* node = static_cast<IL2Atom*>(qvaObjectAtIndex(objects, i));
    if (il2Kind(node) != IL2KindTableDescr) continue;
    const int32_t key = il2SlotInt(node, IL2TableSlotKey);
    // A table descriptor without a catalogue key has no row to look up, so it is passed over.
    if (key == kNone) continue;
    QVTRow* row = qvcatRowByKey(context, qvcatTableId(context, QVBT_TABLES), key);
    if (!row) continue;
    const char letter = qviswRowLetter(row, kTableClass);
    const std::string name = rowText(row, kTableName);
    const int32_t onCommit = qvcatIntColumn(row, kTableOnCommit);
    // The letter, the name and the ON COMMIT value have all been copied out by now, so the row can
    // go before the reports.
    qvtReleaseRow(row);
    int32_t error = 0;
    if (!allowedClass(kind, letter, &error)) qvsesSemanticError(context, error, name.c_str());
    // Temporary tables must also agree on the ON COMMIT value, with the one being defined held in
    // checkWord. A named table without a value passes, and CREATE TABLE and CREATE DOMAIN are left
    // out of this test.
    if (kind != IL2KindCreateTable && kind != IL2KindCreateDomain && onCommit != kNone &&
        onCommit != context->checkWord)
      qvsesSemanticError(context, QVERR_TEMPORARY_VALUE_DIFFERS, name.c_str());
  }
}

// Taken before a condition is checked, this is the index of the first entry the condition will
// add. With 4 entries recorded so far it gives 4, and the new ones start at index 4; a missing
// array counts as 0.
int32_t referencedCount(QVExecuteContext* context) {
  return context->referencedObjects ? qvaCount(context->referencedObjects) : 0;
}

// Inside CREATE SCHEMA the name is declared in the pending list; elsewhere it is resolved against
// the catalogue. An unnamed constraint gives null and leaves its name slot empty.
IL2Atom* constraintName(QVExecuteContext* context, IL1Atom* name, int pendingKind) {
  if (!name) return nullptr;
  if (context->definedSchemaName) return qviswDeclarePendingName(context, name, pendingKind);
  return qviswNewConstraintName(context, name);
}

// The index cache settings carried with a key constraint.
IL2Atom* cacheSettings(QVExecuteContext* context, IL1Atom* cache) {
  // No cache clause gives null, which keeps "not written" apart from written values. The first
  // slot is kNone because no index key is known at this point.
  if (!cache) return nullptr;
  return il2Make4(context, IL2KindSetIndexCache, kNone, il1SlotValue(cache, 2), il1SlotValue(cache, 3),
                  il1SlotValue(cache, 4));
}

// Parse-node text of the name part of a qualified name.
const char* lastName(const IL1Atom* name) {
  // The name sits in child 3 of a qualified name but in child 1 of a qualified local table name; a
  // plain identifier is its own text.
  if (il1Kind(name) == QVNODE_QUALIFIED_NAME) return il1NodeText(il1Child(name, 3));
  if (il1Kind(name) == QVNODE_QUALIFIED_LOCAL_TABLE_NAME) return il1NodeText(il1Child(name, 1));
  return il1NodeText(name);
}

// Takes two lookups: the domain row gives only a descriptor key, and the descriptor row gives the
// type. If either row is missing the result is null, and each row found is released here.
IL2Atom* domainTypeOf(QVExecuteContext* context, int32_t domainKey) {
  QVTRow* domain = qvcatRowByKey(context, qvcatTableId(context, QVBT_DOMAINS), domainKey);
  if (!domain) return nullptr;
  const int32_t descriptorKey = qvcatIntColumn(domain, kDomainDescriptor);
  qvtReleaseRow(domain);
  QVTRow* descriptor = qvcatRowByKey(context, qvcatTableId(context, QVBT_DATA_TYPE_DESCRIPTOR), descriptorKey);
  IL2Atom* type = descriptor ? qviswDataTypeFromDescriptor(context, descriptor) : nullptr;
  if (descriptor) qvtReleaseRow(descriptor);
  return type;
}

// The domain's type is put in dataTypeNode while the default is checked and the earlier value is
// restored at the end, so callers need not save it for this call.
void checkDomainDefault(QVExecuteContext* context, IL1Atom* value, IL2Atom* type) {
  if (!value) return;
  void* saved = context->dataTypeNode;
  context->dataTypeNode = type;
  IL2Atom* checked = qviswCheckValueExpression(context, value);
  // A NULL default is accepted without comparing types; other defaults must be comparable with the
  // domain's type.
  if (il2Kind(checked) != IL2KindNull && !qviswTypesComparable(context, type, qviswExpressionType(context, checked)))
    qvsesSemanticError(context, QVERR_NOT_COMPARABLE, nullptr);
  context->dataTypeNode = saved;
}

}  // namespace

// A null row, a column without text and an empty text all give the zero character, which matches
// none of the class letters, so such a table fails the restricted cases of allowedClass.
char qviswRowLetter(QVTRow* row, uint32_t column) {
  uint32_t length = 0;
  const char* text = row ? qvcatTextColumn(row, column, &length) : nullptr;
  return text && length ? text[0] : '\0';
}

// Purely an existence test: one matching row answers it, and that row is released at once. The
// index argument selects which index of the table the key is looked up in.
bool qviswAnyRow(QVExecuteContext* context, int32_t slot, int32_t key, int index) {
  QVTRow* row = qvcatRowByIntKey(context, qvcatTableId(context, slot), key, index);
  if (!row) return false;
  qvtReleaseRow(row);
  return true;
}

IL2Atom* qviswDefinitionDataType(QVExecuteContext* context, IL1Atom* type) {
  IL2Atom* node = qviswDataTypeFromSQL(context, type);
  const int code = il2TypeCode(node);
  // A column or domain DECIMAL without a written precision is the widest
  // that is stored; a written one above it is refused below.
  if (code == QVTypeDecimal && !il1Child(type, 2))
    return qviswNumericType(context, code, QVCHECK_MAX_STORED_PRECISION, il2SlotInt(node, IL2TypeSlotScale));
  // Reports the excess but still returns the node, so the rest of the definition is checked too.
  // NUMERIC without a written precision is not widened as DECIMAL is; it comes here with the
  // precision its type node already has.
  if ((code == QVTypeNumeric || code == QVTypeDecimal) &&
      il2SlotInt(node, IL2TypeSlotPrecision) > QVCHECK_MAX_STORED_PRECISION) {
    // Builds the type as name(precision,scale) for the message; snprintf cuts a longer text to the
    // buffer.
    char text[64];
    snprintf(text, sizeof text, "%s(%d,%d)", qvtypeName(code), il2SlotInt(node, IL2TypeSlotPrecision),
             il2SlotInt(node, IL2TypeSlotScale));
    qvsesSemanticError(context, QVERR_NUMERIC_TOO_WIDE, text);
  }
  return node;
}

// Names are compared by qvcolmCompareNames rather than byte by byte, and the first match wins.
// After reporting an unknown name the first column of the list is returned, so that callers can
// fill their slots and go on to find further errors.
IL2Atom* qviswFindColumnByName(QVExecuteContext* context, const char* name, IL2Atom* columns) {
  const int n = il2ListCount(columns);
  for (int i = 0; i < n; i++) {
    IL2Atom* column = il2ListItem(columns, i);
    const char* text = il2SlotStringText(column, IL2ColumnSlotName);
    if (text && name && qvcolmCompareNames(text, name) == 0) return column;
  }
  qvsesSemanticError(context, QVERR_NO_SUCH_COLUMN, name);
  return il2ListItem(columns, 0);
}

// The three functions for new names differ only in the catalogue table searched and the error for
// a name already in use.
IL2Atom* qviswNewConstraintName(QVExecuteContext* context, IL1Atom* name) {
  return newObjectName(context, name, QVBT_CONSTRAINTS, QVERR_CONSTRAINT_EXISTS);
}
IL2Atom* qviswNewDomainName(QVExecuteContext* context, IL1Atom* name) {
  return newObjectName(context, name, QVBT_DOMAINS, QVERR_DOMAIN_EXISTS);
}
IL2Atom* qviswNewCollationName(QVExecuteContext* context, IL1Atom* name) {
  return newObjectName(context, name, QVBT_COLLATIONS, QVERR_COLLATION_EXISTS);
}

// A qualified name must agree with the catalogue and schema being created. A mismatch is reported
// but does not stop the declaration, so later references in the same statement can still meet the
// name.
IL2Atom* qviswDeclarePendingName(QVExecuteContext* context, IL1Atom* name, int kind) {
  if (il1Kind(name) == QVNODE_QUALIFIED_NAME) {
    if (IL1Atom* catalog = il1Child(name, 1)) {
      if (qviswCatalogKey(context, catalog) != context->catalogKey)
        qvsesSemanticError(context, QVERR_OTHER_CATALOG, il1NodeText(catalog));
    }
    if (IL1Atom* schema = il1Child(name, 2)) {
      const char* text = il1NodeText(schema);
      if (!text || !context->definedSchemaName || qvcolmCompareNames(text, context->definedSchemaName) != 0)
        qvsesSemanticError(context, QVERR_OTHER_SCHEMA, text);
    }
  }
  // A repeated name gets the earlier node back instead of a second entry.
  if (IL2Atom* earlier = qviswFindPendingName(context, name, kind)) {
    qvsesSemanticError(context, QVERR_DECLARED_TWICE, lastName(name));
    return earlier;
  }
  IL2Atom* pending = il2Make2(context, IL2KindPendingName, nameString(context, lastName(name)), kind);
  // The array is made with the first declaration, so statements that declare nothing leave it null
  // and lookups find nothing.
  if (!context->schemaElements) context->schemaElements = qvaAllocInit(0);
  qvaAddObject(context->schemaElements, pending);
  return pending;
}

IL2Atom* qviswFindPendingName(QVExecuteContext* context, IL1Atom* name, int kind) {
  QVArray* elements = context->schemaElements;
  // Lookup goes by the last part of the name together with the kind, so a table T and a constraint
  // T do not collide.
  const char* text = lastName(name);
  if (!elements || !text) return nullptr;
  // A name qualified with another schema than the one being created cannot mean a pending object,
  // so the search ends before comparing last parts. The catalogue part is not looked at here.
  if (il1Kind(name) == QVNODE_QUALIFIED_NAME) {
    const char* schema = il1NodeText(il1Child(name, 2));
    if (schema && (!context->definedSchemaName || qvcolmCompareNames(schema, context->definedSchemaName) != 0))
      return nullptr;
  }
  for (int32_t i = 0; i < qvaCount(elements); i++) {
    auto* pending = static_cast<IL2Atom*>(qvaObjectAtIndex(elements, i));
    const char* declared = il2SlotStringText(pending, IL2PendingNameSlotName);
    if (il2SlotInt(pending, 2) == kind && declared && qvcolmCompareNames(declared, text) == 0) return pending;
  }
  return nullptr;
}

IL2Atom* qviswCheckTableConstraint(QVExecuteContext* context, IL1Atom* constraint, IL2Atom* columns) {
  IL2Atom* name = constraintName(context, il1Child(constraint, 1), IL2KindConstraintDef);
  // Taken before the body is checked. Were it taken later, the tables and columns named by the
  // body would escape the privilege test below.
  const int32_t from = referencedCount(context);
  IL1Atom* body = il1Child(constraint, 4);
  IL2Atom* checked = nullptr;
  switch (il1Kind(body)) {
    case QVNODE_CHECK: checked = qviswCheckCheckConstraint(context, body, columns); break;
    // Both key forms need the same column check; the node made there keeps which of the two was
    // written.
    case QVNODE_PRIMARY_KEY:
    case QVNODE_UNIQUE: checked = qviswCheckKeyColumns(context, body, columns); break;
    case QVNODE_REFERENCES: checked = qviswCheckReferences(context, body, columns); break;
    default: break;
  }
  // Covers only what this constraint recorded, so entries of an earlier constraint are not tested
  // or reported again.
  qviswCheckReferencesPrivileges(context, from);
  return il2Make5(context, IL2KindConstraintDef, name, il1SlotValue(constraint, 2), il1SlotValue(constraint, 3),
                  checked, cacheSettings(context, il1Child(constraint, 5)));
}

IL2Atom* qviswCheckCheckConstraint(QVExecuteContext* context, IL1Atom* check, IL2Atom* columns) {
  const int32_t from = referencedCount(context);
  // The condition is checked in a context of its own, and the pop below must be reached on every
  // path, which is why errors here are reported without returning early.
  QVExecuteContext* nested = qvecPushContext(context, IL2KindCheckDef);
  IL2Atom* column = nullptr;
  if (IL1Atom* columnName = il1Child(check, 1)) {
    column = qviswFindColumnByName(nested, il1NodeText(columnName), columns);
    // A CHECK that carries a column name makes that column available to the condition through
    // domainNode, in the nested context only.
    nested->domainNode = column;
  }
  IL1Atom* condition = il1Child(check, 2);
  IL2Atom* checked = qviswCheckSearchCondition(nested, condition);
  // A condition that gave no node is not tested for its type.
  if (checked && il2ExprTypeCode(checked) != QVTypeBoolean) qvsesSemanticError(nested, QVERR_NOT_BOOLEAN, nullptr);
  // Saved before the pop and written back after it, so the outer context keeps its own domainNode
  // whatever the pop does to the field.
  void* savedDomainNode = context->domainNode;
  qvecPopContext(nested);
  context->domainNode = savedDomainNode;
  // Reads the outer context's array from the mark taken before the push, so it has to come after
  // the nested check has recorded its tables.
  checkNamedTables(context, from);
  // The checked condition serves only to find errors. The node stores the packed parse tree and
  // the parse tree itself, so a later user has to check the condition again.
  return il2Make3(context, IL2KindCheckDef, column, il1PackTree(context, condition), condition);
}

// The list keeps the columns in the order written, because each is stored at the position of its
// name.
IL2Atom* qviswCheckKeyColumns(QVExecuteContext* context, IL1Atom* key, IL2Atom* columns) {
  IL1Atom* names = il1Child(key, 1);
  IL2Atom* list = il2MakeList(context, il1ListLength(names));
  int i = 0;
  for (IL1Atom* cell = names; cell; cell = il1ListNext(cell), i++)
    il2SetListItem(list, i, qviswFindColumnByName(context, il1NodeText(il1ListItem(cell)), columns));
  // The parse kind decides the node's kind, which is the only thing that tells PRIMARY KEY from
  // UNIQUE in the result.
  return il2Make1(context, il2KindOfIl1Kind(il1Kind(key)), list);
}

// The referencing names are resolved to column nodes of the table being defined, while the
// referenced names are kept as plain strings, since the other table's columns are not read here.
IL2Atom* qviswCheckReferences(QVExecuteContext* context, IL1Atom* references, IL2Atom* columns) {
  IL1Atom* names = il1Child(references, 1);
  IL2Atom* referencing = il2MakeList(context, il1ListLength(names));
  int i = 0;
  for (IL1Atom* cell = names; cell; cell = il1ListNext(cell), i++)
    il2SetListItem(referencing, i, qviswFindColumnByName(context, il1NodeText(il1ListItem(cell)), columns));
  IL1Atom* tableName = il1Child(references, 2);
  // Inside CREATE SCHEMA a table declared earlier in the statement is preferred, and its pending
  // node goes into the result in place of an object name with keys.
  IL2Atom* table = context->definedSchemaName ? qviswFindPendingName(context, tableName, IL2KindCreateTable) : nullptr;
  if (!table && il1Kind(tableName) == QVNODE_QUALIFIED_LOCAL_TABLE_NAME) {
    QVResolvedName resolved{};
    if (!qvcatResolveLocalTableName(context, tableName, &resolved))
      qvsesSemanticError(context, QVERR_UNKNOWN_LOCAL_TABLE, lastName(tableName));
    if (resolved.row) qvtReleaseRow(resolved.row);
    // A local table has no schema of its own in its name, so the context's catalogue key and the
    // pseudo schema key fill those slots.
    table = il2Make4(context, IL2KindObjectName, context->catalogKey, qvcatPseudoSchemaKey(context),
                     resolved.objectKey, nameString(context, lastName(tableName)));
  } else if (!table) {
    QVResolvedName resolved{};
    if (!qvcatResolveQualifiedName(context, qvcatTableId(context, QVBT_TABLES), tableName, &resolved)) {
      qvsesSemanticError(context, QVERR_UNKNOWN_TABLE, lastName(tableName));
    }
    if (resolved.row) qvtReleaseRow(resolved.row);
    table = il2Make4(context, IL2KindObjectName, resolved.catalogKey, resolved.schemaKey, resolved.objectKey,
                     nameString(context, lastName(tableName)));
  }
  IL1Atom* referencedNames = il1Child(references, 3);
  IL2Atom* referenced = nullptr;
  // The referenced column list may be left out, and its slot then stays null. When written, its
  // length must match: FOREIGN KEY (a, b) REFERENCES t (x) has 2 names against 1 and is reported.
  if (referencedNames) {
    if (il1ListLength(referencedNames) != il1ListLength(names))
      qvsesSemanticError(context, QVERR_KEY_COLUMN_COUNT, nullptr);
    referenced = il2MakeList(context, il1ListLength(referencedNames));
    int j = 0;
    for (IL1Atom* cell = referencedNames; cell; cell = il1ListNext(cell), j++)
      il2SetListItem(referenced, j, nameString(context, il1NodeText(il1ListItem(cell))));
  }
  return il2Make6(context, IL2KindReferencesDef, referencing, table, referenced, il1SlotValue(references, 4),
                  il1SlotValue(references, 5), il1SlotValue(references, 6));
}

// Columns are tested one by one, and a table entry is tested only when no column of it was
// recorded. With entries table 40, a column of table 40 and table 50, the privilege is asked on
// that column and on table 50, but not on table 40 as a whole.
void qviswCheckReferencesPrivileges(QVExecuteContext* context, int32_t from) {
  QVArray* objects = context->referencedObjects;
  const int32_t count = objects ? qvaCount(objects) : 0;
  const int32_t user = qviswSessionUserKey(context);
  for (int32_t i = from; i < count; i++) {
    auto* node = static_cast<IL2Atom*>(qvaObjectAtIndex(objects, i));
    if (il2Kind(node) == IL2KindTableColumnDescr) {
      const int32_t column = il2SlotInt(node, IL2ColumnSlotKey);
      const int32_t table = il2SlotInt(node, IL2ColumnSlotTable);
      if (column == kNone || table == kNone) continue;
      // The position slot counts from 1 and the privilege test from 0, so the first column asks
      // for 0.
      if (!qvpchkColumnHasPrivilege(context, user, table, il2SlotInt(node, IL2ColumnSlotPosition) - 1,
                                    QVPCHK_REFERENCES))
        qvsesSemanticError(context, QVERR_NO_COLUMN_REFERENCES, il2SlotStringText(node, IL2ColumnSlotName));
    } else if (il2Kind(node) == IL2KindTableDescr) {
      const int32_t table = il2SlotInt(node, IL2TableSlotKey);
      if (table == kNone) continue;
      bool byColumn = false;
      // Starts at the same mark as the outer loop, so a column named by an earlier constraint does
      // not spare a table its own test. It looks at later entries too, as a column may be recorded
      // after its table.
      for (int32_t j = from; j < count && !byColumn; j++) {
        auto* other = static_cast<IL2Atom*>(qvaObjectAtIndex(objects, j));
        byColumn = il2Kind(other) == IL2KindTableColumnDescr && il2SlotInt(other, IL2ColumnSlotTable) == table &&
                   il2SlotInt(other, IL2ColumnSlotKey) != kNone;
      }
      if (!byColumn && !qvpchkTableHasPrivilege(context, user, table, QVPCHK_REFERENCES))
        qvsesSemanticError(context, QVERR_NO_TABLE_REFERENCES, nullptr);
    }
  }
}

// The caller must already have set dataTypeNode to the domain's type and tableDefValue to CREATE
// DOMAIN; the latter restricts the tables the CHECK may name. There are no columns to search,
// hence the null list.
IL2Atom* qviswCheckDomainConstraint(QVExecuteContext* context, IL1Atom* constraint) {
  IL2Atom* name = constraintName(context, il1Child(constraint, 1), IL2KindDomainConstraintDef);
  const int32_t from = referencedCount(context);
  IL2Atom* check = qviswCheckCheckConstraint(context, il1Child(constraint, 4), nullptr);
  qviswCheckReferencesPrivileges(context, from);
  return il2Make4(context, IL2KindDomainConstraintDef, name, il1SlotValue(constraint, 2), il1SlotValue(constraint, 3),
                  check);
}

IL2Atom* qviswCheckDomainBody(QVExecuteContext* context, IL1Atom* statement, IL2Atom* name) {
  IL2Atom* type = qviswDefinitionDataType(context, il1Child(statement, 2));
  IL2Atom* collation = qviswCheckCollateClause(context, il1Child(statement, 5), type);
  if (collation && type) {
    // The collation is written into a copy, so a type node that is used elsewhere as well does not
    // change. It takes the slot that holds the scale of numeric types.
    type = il2CopyNode(context, type);
    il2SetSlot(type, IL2TypeSlotScale, collation);
  }
  // Both fields are saved before anything is set and restored after the last constraint, so a
  // domain defined inside a larger statement does not disturb it.
  void* savedType = context->dataTypeNode;
  const int32_t savedKind = context->tableDefValue;
  context->dataTypeNode = type;
  IL1Atom* value = il1Child(statement, 3);
  checkDomainDefault(context, value, type);
  context->dataTypeNode = type;
  // Set only after the default has been checked, so just the constraints are checked under this
  // kind.
  context->tableDefValue = IL2KindCreateDomain;
  IL1Atom* parsed = il1Child(statement, 4);
  IL2Atom* constraints = parsed ? il2MakeList(context, il1ListLength(parsed)) : nullptr;
  int i = 0;
  for (IL1Atom* cell = parsed; cell; cell = il1ListNext(cell), i++)
    il2SetListItem(constraints, i, qviswCheckDomainConstraint(context, il1ListItem(cell)));
  context->dataTypeNode = savedType;
  context->tableDefValue = savedKind;
  // The default is stored twice, packed and as its parse tree; both are null when none was
  // written.
  return il2Make6(context, IL2KindCreateDomain, name, type, value ? il1PackTree(context, value) : nullptr,
                  constraints, collation, value);
}

IL2Atom* qviswCheckCreateDomain(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  // Inside CREATE SCHEMA nothing is checked here: the node just carries the parse tree, and even
  // the name is left unresolved.
  if (context->definedSchemaName) return il2Make2(context, compiledKind, 0, statement);
  IL2Atom* name = qviswNewDomainName(context, il1Child(statement, 1));
  if (!name) return nullptr;
  return qviswCheckDomainBody(context, statement, name);
}

IL2Atom* qviswCheckAddDomainConstraint(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  QVResolvedName domain{};
  // The result is ignored on purpose: after an unknown domain is reported, the constraint is still
  // checked, with a null type, to find its own errors.
  existingObject(context, il1Child(statement, 1), QVBT_DOMAINS, QVERR_UNKNOWN_DOMAIN, &domain);
  IL2Atom* type = domain.objectKey == kNone ? nullptr : domainTypeOf(context, domain.objectKey);
  void* savedType = context->dataTypeNode;
  const int32_t savedKind = context->tableDefValue;
  context->dataTypeNode = type;
  context->tableDefValue = IL2KindCreateDomain;
  IL2Atom* constraint = qviswCheckDomainConstraint(context, il1Child(statement, 2));
  context->dataTypeNode = savedType;
  context->tableDefValue = savedKind;
  return il2Make3(context, compiledKind, domain.objectKey, type, constraint);
}

IL2Atom* qviswCheckDropDomainConstraint(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  QVResolvedName domain{};
  existingObject(context, il1Child(statement, 1), QVBT_DOMAINS, QVERR_UNKNOWN_DOMAIN, &domain);
  QVResolvedName constraint{};
  // Without a usable constraint there is nothing to compare with the domain, so both keys are
  // returned as kNone.
  if (!existingObject(context, il1Child(statement, 2), QVBT_CONSTRAINTS, QVERR_UNKNOWN_CONSTRAINT, &constraint))
    return il2Make2(context, compiledKind, kNone, kNone);
  QVTRow* row =
      qvcatRowByIntKey(context, qvcatTableId(context, QVBT_DOMAIN_CONSTRAINTS), constraint.objectKey, 0);
  // The name was found among all constraints, so this makes sure that it belongs to a domain, and
  // to this one. Naming a table's constraint, or one of another domain, is reported.
  if (!row || qvcatIntColumn(row, kDomainConstraintDomain) != domain.objectKey)
    qvsesSemanticError(context, QVERR_NOT_DOMAIN_CONSTRAINT, constraint.name);
  const int32_t key = qvcatIntColumn(row, 3);
  if (row) qvtReleaseRow(row);
  return il2Make2(context, compiledKind, constraint.objectKey, key);
}

IL2Atom* qviswCheckSetDomainDefault(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  QVResolvedName domain{};
  existingObject(context, il1Child(statement, 1), QVBT_DOMAINS, QVERR_UNKNOWN_DOMAIN, &domain);
  IL2Atom* type = domain.objectKey == kNone ? nullptr : domainTypeOf(context, domain.objectKey);
  IL1Atom* value = il1Child(statement, 2);
  // Also covers a statement without a value, for which the check returns at once.
  checkDomainDefault(context, value, type);
  return il2Make3(context, compiledKind, domain.objectKey, value ? il1PackTree(context, value) : nullptr, value);
}

IL2Atom* qviswCheckDropDomainDefault(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  QVResolvedName domain{};
  existingObject(context, il1Child(statement, 1), QVBT_DOMAINS, QVERR_UNKNOWN_DOMAIN, &domain);
  return il2Make1(context, compiledKind, domain.objectKey);
}

IL2Atom* qviswCheckDropDomain(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  QVResolvedName domain{};
  if (!existingObject(context, il1Child(statement, 1), QVBT_DOMAINS, QVERR_UNKNOWN_DOMAIN, &domain)) return nullptr;
  // A value of 1 in slot 2 skips the usage tests; otherwise a view or CHECK that uses a column of
  // this domain is reported.
  if (il1SlotValue(statement, 2) != 1) {
    QVTRowSet* columns = qvcatRowsByIntKey(context, qvcatTableId(context, QVBT_COLUMNS), domain.objectKey, 1);
    // A domain is tested through the columns defined on it, each on its own, so two columns used
    // in views give two reports. A missing or empty row set skips the loop.
    for (bool more = columns && qvtrsFirst(columns); more; more = qvtrsNext(columns)) {
      QVTRow* column = qvtrsCurrent(columns);
      const int32_t key = qvcatIntColumn(column, kColumnKey);
      const std::string name = rowText(column, kColumnName);
      if (qviswAnyRow(context, QVBT_VIEW_COLUMN_USAGE, key, 0))
        qvsesSemanticError(context, QVERR_DOMAIN_IN_VIEW, name.c_str());
      if (qviswAnyRow(context, QVBT_CHECK_COLUMN_USAGE, key, 0))
        qvsesSemanticError(context, QVERR_DOMAIN_IN_CHECK, name.c_str());
    }
    if (columns) qvtrsRelease(columns);
  }
  return il2Make1(context, compiledKind, domain.objectKey);
}

IL2Atom* qviswCheckDropView(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  QVResolvedName view{};
  const int resolved = qviswResolveViewName(context, il1Child(statement, 1), &view);
  // The row is released before the result is tested, so it is not leaked on the early returns.
  if (view.row) qvtReleaseRow(view.row);
  if (!resolved) return nullptr;
  if (!qviswCheckSchemaOwner(context, view.schemaKey)) return nullptr;
  // Three separate tests, so a view used both by another view and by a CHECK is reported twice.
  // The trigger usage table is searched through its index 1, the other two through index 0.
  if (il1SlotValue(statement, 2) != 1) {
    if (qviswAnyRow(context, QVBT_VIEW_TABLE_USAGE, view.objectKey, 0))
      qvsesSemanticError(context, QVERR_VIEW_IS_USED, view.name);
    if (qviswAnyRow(context, QVBT_CHECK_TABLE_USAGE, view.objectKey, 0))
      qvsesSemanticError(context, QVERR_VIEW_IS_USED, view.name);
    if (qviswAnyRow(context, QVBT_TRIGGER_TABLE_USAGE, view.objectKey, 1))
      qvsesSemanticError(context, QVERR_VIEW_IS_USED, view.name);
  }
  return il2Make1(context, compiledKind, view.objectKey);
}

// The source takes one of four forms: a translation, an external name, the reverse of another
// collation, or simply another collation. The first three get a node of their own kind around the
// checked parts.
IL2Atom* qviswCollationSource(QVExecuteContext* context, IL1Atom* statement, IL2Atom* name) {
  IL2Atom* set = qviswCheckCharacterSet(context, il1Child(statement, 2));
  IL1Atom* source = il1Child(statement, 3);
  IL2Atom* from = nullptr;
  switch (il1Kind(source)) {
    case QVNODE_TRANSLATION_COLLATION:
      from = il2Make2(context, IL2KindTranslationCollation, qviswCheckTranslationName(context, il1Child(source, 1)),
                      qviswCheckCollateClause(context, il1Child(source, 2), nullptr));
      break;
    case QVNODE_EXTERNAL_COLLATION:
      from = il2Make1(context, IL2KindExternalCollation, nameString(context, il1NodeText(il1Child(source, 1))));
      break;
    case QVNODE_DESC_COLLATION:
      from = il2Make1(context, IL2KindReverseCollation, qviswCheckCollateClause(context, il1Child(source, 1), nullptr));
      break;
    default:
      // An existing collation is stored directly, without a wrapping node; with no source the slot
      // stays null.
      if (source) from = qviswCheckCollateClause(context, source, nullptr);
      break;
  }
  return il2Make4(context, IL2KindCreateCollation, name, set, from, il1SlotValue(statement, 4));
}

IL2Atom* qviswCheckCreateCollation(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  // As with domains, a collation inside CREATE SCHEMA is passed on as its parse tree without any
  // check.
  if (context->definedSchemaName) return il2Make2(context, compiledKind, 0, statement);
  IL2Atom* name = qviswNewCollationName(context, il1Child(statement, 1));
  if (!name) return nullptr;
  return qviswCollationSource(context, statement, name);
}

IL2Atom* qviswCheckDropCollation(QVExecuteContext* context, IL1Atom* statement, int compiledKind) {
  QVResolvedName collation{};
  // An unknown collation or a failed owner test gives no node at all, unlike the statements that
  // alter a domain, which go on after the report.
  if (!existingObject(context, il1Child(statement, 1), QVBT_COLLATIONS, QVERR_UNKNOWN_COLLATION, &collation))
    return nullptr;
  return il2Make1(context, compiledKind, collation.objectKey);
}
