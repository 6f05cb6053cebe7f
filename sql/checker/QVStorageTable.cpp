/*
 * Turns two lists of checked columns into a storage table: qvcatCreateStorageTable sizes a row
 * layout, asks the installed server services for each column's storage kind, gives character
 * columns their collation id and passes the layout to the table layer. The services are one
 * process-wide copy without a lock, so qvcatSetServer has to run before sessions read them. Until
 * a table is made the layout belongs to this code, and its failing paths free it.
 */
#include "QVStorageTable.h"

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVDataTypeDescriptors.h"
#include "QVExecuteContext.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTRowLayout.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"

namespace {

QVCatalogueServer gServer{};

bool isCharacter(int32_t code) { return code == 9 || code == 10; }

}  // namespace

int32_t qvcatColumnCollation(QVExecuteContext* context, const IL2Atom* type) {
  const IL2Atom* collation = il2Slot(type, IL2TypeSlotScale);
  // A collation node without a key does not end the search: the character set's default is tried
  // next.
  if (il2Kind(collation) == IL2KindCollation && il2SlotInt(collation, 1) != IL2NoKey) return il2SlotInt(collation, 1);
  const IL2Atom* set = il2Slot(type, IL2TypeSlotRadix);
  const int32_t setKey = il2Kind(set) == IL2KindCharacterSet ? il2SlotInt(set, IL2CharacterSetSlotKey) : IL2NoKey;
  QVTRow* row = setKey == IL2NoKey ? nullptr : qvcatRowByKey(context, qvcatTableId(context, QVBT_CHARACTER_SETS), setKey);
  const int32_t key = qvcatIntColumn(row, 6);
  if (row) qvtReleaseRow(row);
  return key == QVCAT_NONE ? -1 : key;
}

namespace {

QVTTableHandle* refuse(QVExecuteContext* context, QVTRowLayout* layout) {
  if (layout) qvtFreeRowLayout(layout);
  qvsesExceptionCondition(context, QVCAT_ERR_NO_LAYOUT);
  return nullptr;
}

}  // namespace

void qvcatSetServer(const QVCatalogueServer* server) { gServer = server ? *server : QVCatalogueServer{}; }
QVCatalogueServer qvcatServer() { return gServer; }

QVTTableHandle* qvcatCreateStorageTable(QVExecuteContext* context, IL2Atom* list1, IL2Atom* list2, int temporary) {
  const int first = il2ListCount(list1);
  const int count = first + il2ListCount(list2);
  // Zero columns are refused here too, while there is no layout to free yet.
  if (!gServer.qvsrvColumnStorageKind || !context->server || !context->transaction || count == 0)
    return refuse(context, nullptr);
  // Without the privileges service the rows get no extra word.
  const uint32_t extras = gServer.qvsrvRowPrivileges && gServer.qvsrvRowPrivileges(context->server) ? 1 : 0;
  QVTRowLayout* layout = qvtNewRowLayout(uint32_t(count), extras);
  if (!layout) return refuse(context, nullptr);
  for (int i = 0; i < count; i++) {
    // With 3 columns in list1, i = 4 reads item 1 of list2.
    const IL2Atom* column = i < first ? il2ListItem(list1, i) : il2ListItem(list2, i - first);
    // A column without its type (its descriptor row gone with a drop that
    // committed between the reads) has no layout.
    const IL2Atom* type = il2Slot(column, IL2ColumnSlotType);
    if (!type) return refuse(context, layout);
    const int32_t code = il2SlotInt(type, IL2TypeSlotCode);
    const int32_t width = qvcatStorageWidth(code, il2SlotInt(type, IL2TypeSlotPrecision));
    if (width < 0) return refuse(context, layout);
    uint32_t varying = 0, storage = 0;
    gServer.qvsrvColumnStorageKind(context->server, uint32_t(code), uint32_t(width), &varying, &storage);
    qvtSetLayoutColumn(layout, uint32_t(i), uint32_t(width), varying, storage, uint32_t(code));
    if (isCharacter(code)) setCollationId(layout, uint32_t(i), qvcatColumnCollation(context, type));
  }
  QVTTableHandle* handle = qvtCreateTable(context->transaction, layout, temporary, 0, 0, 0, 0);
  if (!handle) {
    // No handle took the layout over, so it is freed here. An exception is added only when the
    // transaction holds an error code.
    qvtFreeRowLayout(layout);
    const int32_t code = qvtErrorCode(context->transaction);
    if (code) qvsesExceptionCondition(context, code);
  }
  return handle;
}
