/*
 * Finds the catalogue key and row that a name stands for, either from the parser's name node or
 * from a checked one. Parser names are resolved from the outside in, catalogue, then schema, then
 * object, with the context's own keys for parts left out. Checked nodes may carry their key
 * already, and a name lookup is made only when they do not. Rows read on the way are released
 * here, while a row handed back is still held and is the caller's to release.
 */
#include "QVNameResolution.h"

#include <cstring>

#include "IL1Atom.h"
#include "IL2Kinds.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCollations.h"
#include "QVExecuteContext.h"
#include "QVParseNames.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"

namespace {

constexpr const char* kDefinitionSchema = "DEFINITION_SCHEMA";

void clear(QVExecuteContext* context, QVResolvedName* resolved) {
  *resolved = QVResolvedName{context->catalogKey, context->schemaKey, QVCAT_NONE, nullptr, nullptr, 0};
}

// The object's row in table under (schema key, name); none leaves INT_MAX.
void findObject(QVExecuteContext* context, int32_t table, QVResolvedName* resolved) {
  resolved->row = resolved->name ? qvcatRowByKeyAndName(context, table, resolved->schemaKey, resolved->name) : nullptr;
  resolved->objectKey = resolved->row ? qvcatIntColumn(resolved->row, 0) : QVCAT_NONE;
}

// The schema key and name under which a name node is looked up.
bool lookupName(QVExecuteContext* context, const IL2Atom* name, int32_t* schema, const char** text) {
  switch (il2Kind(name)) {
    case IL2KindPendingName:
      *schema = context->schemaKey;
      *text = il2SlotStringText(name, IL2PendingNameSlotName);
      return *text != nullptr;
    case IL2KindObjectName:
      *schema = il2SlotInt(name, IL2ObjectNameSlotSchema);
      // A node without a schema key falls back to the context's current schema, as a pending name
      // does.
      if (*schema == QVCAT_NONE) *schema = context->schemaKey;
      *text = il2SlotStringText(name, IL2ObjectNameSlotName);
      return *text != nullptr;
    default:
      return false;
  }
}

// The key a node carries itself, or INT_MAX.
int32_t carriedKey(const IL2Atom* name) {
  switch (il2Kind(name)) {
    case IL2KindCharacterSet:
    case IL2KindCollation:
    case IL2KindTranslation:
      return il2SlotInt(name, 1);
    case IL2KindObjectName:
      return il2SlotInt(name, IL2ObjectNameSlotObject);
    default:
      return QVCAT_NONE;
  }
}

}  // namespace

int32_t qvcatPseudoSchemaKey(const QVExecuteContext* context) {
  // The key comes from the session's address, so it stays the same for the whole session. The top
  // bit makes it negative: low address bits 0x1000 give 0x1001, then 0x80001001.
  auto identity = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context->session) + 1);
  return static_cast<int32_t>(identity | 0x80000000u);
}

// Returns 0 only after reporting an error about the catalogue or schema. An object that is not
// found still returns 1, with a null row and key QVCAT_NONE, so callers must test for that. table
// is an id as qvcatTableId gives it, not a QVBT_ constant.
int qvcatResolveQualifiedName(QVExecuteContext* context, int32_t table, const IL1Atom* nameNode,
                              QVResolvedName* resolved) {
  clear(context, resolved);
  if (il1Kind(nameNode) == QVNODE_QUALIFIED_LOCAL_TABLE_NAME) {
    resolved->schemaKey = qvcatPseudoSchemaKey(context);
    resolved->name = il1SlotName(nameNode, 1);
    findObject(context, table, resolved);
    return 1;
  }
  const char* catalogPart = il1SlotName(nameNode, 1);
  const char* schemaPart = il1SlotName(nameNode, 2);
  resolved->name = il1SlotName(nameNode, 3);
  if (catalogPart) {
    QVTRow* catalog = qvcatRowByName(context, qvcatTableId(context, QVBT_CATALOGS), catalogPart, 0);
    resolved->catalogKey = catalog ? qvcatIntColumn(catalog, 0) : QVCAT_NONE;
    if (catalog) qvtReleaseRow(catalog);
  } else if (schemaPart && qvcolmCompareNames(schemaPart, kDefinitionSchema) == 0) {
    resolved->schemaKey = context->definitionSchemaKey;
    // No row is read for these tables: the key comes straight from the name and row stays null,
    // even though 1 is returned. A name with a catalogue part does not come this way.
    resolved->objectKey = resolved->name ? qvcatRootTableId(context, resolved->name) : QVCAT_NONE;
    return 1;
  }
  // The aliases of a trigger's table (special kinds 1 and 2) come with the
  // trigger layer, which is not built yet.
  if (resolved->catalogKey == QVCAT_NONE) {
    qvsesSemanticError(context, QVERR_UNKNOWN_CATALOG, catalogPart);
    resolved->schemaKey = QVCAT_NONE;
    return 0;
  }
  if (schemaPart) {
    // The schema is sought within the catalogue just resolved: for S.T in catalogue 1, the row (1,
    // S) might give key 12, and the object is then sought as (12, T).
    QVTRow* schema =
        qvcatRowByKeyAndName(context, qvcatTableId(context, QVBT_SCHEMATA), resolved->catalogKey, schemaPart);
    resolved->schemaKey = schema ? qvcatIntColumn(schema, 0) : QVCAT_NONE;
    if (!schema) {
      qvsesSemanticError(context, QVERR_UNKNOWN_SCHEMA, schemaPart);
      return 0;
    }
    qvtReleaseRow(schema);
  } else if (context->definedSchemaKey != QVCAT_NONE) {
    // Takes precedence over the context's current schema, which clear has already put in
    // schemaKey.
    resolved->schemaKey = context->definedSchemaKey;
  } else if (context->schemaKey == QVCAT_NONE) {
    qvsesExceptionCondition(context, QVERR_NO_SCHEMA_FOR_NAME);
    return 0;
  }
  findObject(context, table, resolved);
  return 1;
}

// Reports no error when the table is missing; the false return is the only sign.
bool qvcatResolveLocalTableName(QVExecuteContext* context, const IL1Atom* nameNode, QVResolvedName* resolved) {
  clear(context, resolved);
  resolved->schemaKey = qvcatPseudoSchemaKey(context);
  resolved->name = il1SlotName(nameNode, 1);
  findObject(context, qvcatTableId(context, QVBT_TABLES), resolved);
  return resolved->row != nullptr;
}

QVTRow* qvcatRowOfNameNode(QVExecuteContext* context, int32_t table, const IL2Atom* name) {
  int32_t key = carriedKey(name);
  // A carried key wins over the name, so the text is not compared with the row found.
  if (key != QVCAT_NONE) return qvcatRowByKey(context, table, key);
  int32_t schema = QVCAT_NONE;
  const char* text = nullptr;
  if (!lookupName(context, name, &schema, &text)) return nullptr;
  return qvcatRowByKeyAndName(context, table, schema, text);
}

int32_t qvcatKeyOfNameNode(QVExecuteContext* context, const IL2Atom* name, int32_t table) {
  if (!name) return QVCAT_NONE;
  int32_t key = carriedKey(name);
  if (key != QVCAT_NONE) return key;
  QVTRow* row = qvcatRowOfNameNode(context, table, name);
  if (!row) return QVCAT_NONE;
  // The key must be read before the row is released.
  key = qvcatIntColumn(row, 0);
  qvtReleaseRow(row);
  return key;
}
