/*
 * Writes the catalogue rows that definitions need and turns name nodes into object keys. For a
 * character type, the keys of its character set and collation are found first, then gathered with
 * its other properties into descriptor values and stored column by column in a new row. Pending
 * names inside a type node can be replaced in place by nodes that carry the key. Key lookups go
 * through qvexecObjectKeyForName, and a row that cannot be filled is released and reported as
 * null.
 */
#include "QVExecDescriptors.h"

#include <cstring>

#include "IL2Kinds.h"
#include "KSByteOrder.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVDataTypeDescriptors.h"
#include "QVDataTypes.h"
#include "QVDefinitionRows.h"
#include "QVExecuteContext.h"
#include "QVNameResolution.h"
#include "QVTRow.h"

namespace {

bool isCharacter(int code) { return code == QVTypeCharacter || code == QVTypeVarchar; }

// Integer columns are stored as four bytes, high byte first, whatever the machine's own order.
bool setInt(QVTRow* row, uint32_t column, int32_t value) {
  uint8_t bytes[4];
  store_be32(bytes, static_cast<uint32_t>(value));
  return qvtSetColumnValue(row, column, bytes, 4);
}

IL2Atom* resolvedPending(QVExecuteContext* context, IL2Atom* node, int kind, int32_t table) {
  // Other nodes come back unchanged, so a type whose names are already resolved can pass through
  // again. The new node keeps the pending name beside its key.
  if (il2Kind(node) != IL2KindPendingName) return node;
  int32_t key = qvexecObjectKeyForName(context, node, table);
  return il2Make2(context, kind, key, il2Slot(node, IL2PendingNameSlotName));
}

}  // namespace

QVTRow* qvexecObjectRow(QVExecuteContext* context, int32_t table, const IL2Atom* name) {
  return qvcatRowOfNameNode(context, table, name);
}

int32_t qvexecObjectKeyForName(QVExecuteContext* context, const IL2Atom* name, int32_t table) {
  return qvcatKeyOfNameNode(context, name, table);
}

void qvexecResolvePendingCharacterNames(QVExecuteContext* context, IL2Atom* type) {
  if (!isCharacter(il2TypeCode(type))) return;
  // A character type uses its radix slot for the character set and its scale slot for the
  // collation; for other types the early return leaves both slots alone.
  il2SetSlot(type, IL2TypeSlotRadix,
             resolvedPending(context, il2Slot(type, IL2TypeSlotRadix), IL2KindCharacterSet,
                             qvcatTableId(context, QVBT_CHARACTER_SETS)));
  il2SetSlot(type, IL2TypeSlotScale,
             resolvedPending(context, il2Slot(type, IL2TypeSlotScale), IL2KindCollation,
                             qvcatTableId(context, QVBT_COLLATIONS)));
}

QVTRow* qvexecWriteDataTypeDescriptor(QVExecuteContext* context, int32_t objectKey, int32_t secondKey,
                                      const IL2Atom* type) {
  int32_t setKey = QVCAT_NONE;
  int32_t collationKey = QVCAT_NONE;
  if (isCharacter(il2TypeCode(type))) {
    setKey = qvexecObjectKeyForName(context, il2Slot(type, IL2TypeSlotRadix), qvcatTableId(context, QVBT_CHARACTER_SETS));
    collationKey =
        qvexecObjectKeyForName(context, il2Slot(type, IL2TypeSlotScale), qvcatTableId(context, QVBT_COLLATIONS));
  }
  QVDescriptorValues values;
  // Done before the table is opened, so a type without descriptor values leaves no row behind.
  if (!qvcatDescriptorValuesOfType(type, setKey, collationKey, &values)) return nullptr;
  QVTTableHandle* handle = qvcatOpenTableForUpdate(context, qvcatTableId(context, QVBT_DATA_TYPE_DESCRIPTOR));
  QVTRow* row = handle ? qvtInsertRow(handle) : nullptr;
  if (!row) return nullptr;
  const char* name = qvtypeName(values.code);
  // The row's own id serves as the descriptor's key, so it can only be set once the row is
  // inserted.
  bool ok = setInt(row, QVDESC_KEY, static_cast<int32_t>(qvtRowId(row))) && setInt(row, QVDESC_OBJECT, objectKey) &&
            qvtSetColumnValue(row, QVDESC_TYPE_NAME, name, static_cast<uint32_t>(strlen(name))) &&
            setInt(row, QVDESC_CODE, values.code);
  if (ok && secondKey != QVCAT_NONE) ok = setInt(row, QVDESC_SECOND_KEY, secondKey);
  // Columns the type has no value for are not written, and the first failed write ends the loop.
  for (uint32_t c = QVDESC_LENGTH; ok && c < QVDESC_COLUMN_COUNT; c++) {
    auto column = static_cast<QVDescriptorColumn>(c);
    if (values.has(column)) ok = setInt(row, c, values.value[c]);
  }
  if (ok) ok = qvtEndRowUpdate(row);
  if (!ok) {
    // A half-written descriptor must not stay behind.
    qvtMarkRowDeleted(row);
    qvtReleaseRow(row);
    return nullptr;
  }
  return row;
}

QVTRow* qvexecNewNamedRow(QVExecuteContext* context, int32_t slot, const IL2Atom* name) {
  // The context's catalog and schema serve a pending name; an object name brings its own and
  // replaces both.
  int32_t catalog = context->catalogKey;
  int32_t schema = context->schemaKey;
  const char* text = nullptr;
  if (il2Kind(name) == IL2KindObjectName) {
    catalog = il2SlotInt(name, IL2ObjectNameSlotCatalog);
    schema = il2SlotInt(name, IL2ObjectNameSlotSchema);
    text = il2SlotStringText(name, IL2ObjectNameSlotName);
  } else if (il2Kind(name) == IL2KindPendingName) {
    text = il2SlotStringText(name, IL2PendingNameSlotName);
  }
  // Other node kinds leave text null and end here, before a row is made.
  if (!text) return nullptr;
  QVTRow* row = qvexecNewCatalogueRow(context, slot);
  if (!row) return nullptr;
  if (qvexecSetIntColumn(row, 1, catalog) && qvexecSetIntColumn(row, 2, schema) && qvexecSetTextColumn(row, 3, text))
    return row;
  qvtReleaseRow(row);
  return nullptr;
}
