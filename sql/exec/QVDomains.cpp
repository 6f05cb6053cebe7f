/*
 * Writes and removes the catalogue rows behind CREATE DOMAIN, DROP DOMAIN and the setting and
 * dropping of a domain's default. Creation inserts a bare domain row first, because the
 * descriptor, default, constraints and usage privilege that follow are written into it or need its
 * key. Dropping a domain or its default first hands what the domain gave to the columns built on
 * it, and only then removes it from the domain. The helpers copy column values and keys out of row
 * sets, so those copies stay valid while the rows they came from are changed or released.
 */
#include "QVDomains.h"

#include <string>
#include <vector>

#include "IL1Atom.h"
#include "IL1PackedTree.h"
#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueTypes.h"
#include "QVCheckCondition.h"
#include "QVCheckConstraints.h"
#include "QVCheckNames.h"
#include "QVCheckStatement.h"
#include "QVContextNesting.h"
#include "QVDataTypeDescriptors.h"
#include "QVDataTypes.h"
#include "QVDefinitionRows.h"
#include "QVExecDescriptors.h"
#include "QVExecuteContext.h"
#include "QVGenerateSQL.h"
#include "QVNameResolution.h"
#include "QVParseExpressions.h"
#include "QVParseNames.h"
#include "QVPrivilegeCache.h"
#include "QVResolveTable.h"
#include "QVTRow.h"
#include "QVTRowSet.h"
#include "QVTTableHandle.h"

namespace {

// Stands for "no key" in key columns, and is also the result that tells a failed constraint writer
// from a new constraint's key.
constexpr int32_t kNone = QVCAT_NONE;

// Column numbers, counted separately for each catalogue table, so the same number recurs: 1 is the
// catalog of a domain and of a table, but the owner of a schema. Column 0 is the row's own key and
// is written as a plain 0 in the code.
enum : uint32_t {
  kDomainCatalog = 1,
  kDomainSchema = 2,
  kDomainDefaultTree = 4,
  kDomainNullable = 5,
  kDomainDescriptor = 6,
  kDomainCollation = 7,
  kDomainDefaultText = 8,
  kColumnTable = 2,
  kColumnName = 3,
  kColumnDomain = 4,
  kColumnDefaultTree = 5,
  kColumnDefaultText = 8,
  kConstraintKey = 3,            // DOMAIN_CONSTRAINTS
  kConstraintDeferrable = 5,
  kConstraintInitially = 6,
  kCheckTree = 2,                // CHECK_CONSTRAINTS
  kTableCatalog = 1,
  kTableSchema = 2,
  kTableName = 3,
  kSchemaOwner = 1,
  kUsageGrantee = 2,             // USAGE_PRIVILEGES
  kUsageKind = 6,
  kUsageGrantable = 7,
  kColumnPrivilegeType = 7,      // COLUMN_PRIVILEGES
};
// Index numbers, not column numbers: they go as the last argument of qvcatRowsByIntKey and choose
// which key the lookup runs on.
constexpr int kColumnsByDomain = 1;
constexpr int kConstraintsByDomain = 1;
constexpr int kUsageByObject = 0;       // USAGE_PRIVILEGES (object, grantee)
constexpr int kColumnPrivilegesByColumn = 0;

int32_t tableOf(QVExecuteContext* context, int32_t slot) { return qvcatTableId(context, slot); }

// Gives kNone when the context has no server or the service is not installed;
// qvexecGrantDomainUsage then records that as the grantor.
int32_t systemUser(QVExecuteContext* context) {
  return context->server && qviswServices()->qvsrvSystemUserKey ? qviswServices()->qvsrvSystemUserKey(context->server)
                                                                 : kNone;
}

int32_t publicUser(QVExecuteContext* context) {
  const QVPrivilegeServices& services = qvpchkServices();
  return context->server && services.qvsrvPublicUserKey ? services.qvsrvPublicUserKey(context->server) : kNone;
}

// Copies the value, so it can still be used after the row is released or rewritten. NULL and a
// value of length 0 both come back as an empty vector; use hasValue where the two must be told
// apart.
std::vector<uint8_t> columnBytes(QVTRow* row, uint32_t column) {
  uint32_t length = 0;
  const uint8_t* bytes = qvtGetColumnValue(row, column, &length);
  return bytes ? std::vector<uint8_t>(bytes, bytes + length) : std::vector<uint8_t>{};
}

// Tests the pointer and not the length, so a stored value of length 0 still counts as a value.
bool hasValue(QVTRow* row, uint32_t column) {
  uint32_t length = 0;
  return qvtGetColumnValue(row, column, &length) != nullptr;
}

// The counterpart of columnBytes: an empty vector is written as a null pointer, so a NULL read
// from the domain is handed to a column as NULL.
bool setBytes(QVTRow* row, uint32_t column, const std::vector<uint8_t>& bytes) {
  return qvtSetColumnValue(row, column, bytes.empty() ? nullptr : bytes.data(), uint32_t(bytes.size()));
}

// A row read through a read handle, made writable for one update.
bool beginUpdate(QVTRow* row) { return qvtGetWriteAccess(qvtRowTable(row)) && qvtBeginRowUpdate(row); }

// The SQL text of a default expression (a parse tree), without its NUL;
// empty when it cannot be written.
std::string defaultText(QVExecuteContext* context, const IL1Atom* value) {
  // sqlTextLength counts the closing NUL: the text 42 has length 3 and gives a string of 2
  // characters. The text lies in the context's buffer, hence the copy.
  if (!value || !qvgsqlValueExpression(context, value) || context->sqlTextLength == 0) return {};
  return std::string(context->sqlText, context->sqlTextLength - 1);
}

// Needs a row already opened by beginUpdate and leaves ending the update to the caller. With a
// tree it writes tree and text together; an expression that cannot be written as SQL still stores
// its tree, with an empty text.
bool setDefault(QVExecuteContext* context, QVTRow* domain, const uint8_t* packed, const IL1Atom* value) {
  // Clears the tree alone. qvexecDropDomainDefault clears the text with a call of its own.
  if (!packed) return qvtSetColumnValue(domain, kDomainDefaultTree, nullptr, 0);
  const std::string text = defaultText(context, value);
  return qvtSetColumnValue(domain, kDomainDefaultTree, packed, uint32_t(il1PackedSize(packed))) &&
         qvexecSetTextColumn(domain, kDomainDefaultText, text.c_str());
}

// The catalogue names of the USAGE kinds of the nodes a definition names.
const char* usageKind(int kind) {
  switch (kind) {
    case IL2KindCharacterSet: return "CHARACTER SET";
    case IL2KindCollation: return "COLLATION";
    case IL2KindDomainUsage: return "DOMAIN";
    case IL2KindTranslation: return "TRANSLATION";
    // Null tells definitionIsGrantable that the node is not an object held through USAGE.
    default: return nullptr;
  }
}

// Keys of objects of other kinds may be the same number.
bool isUsageOf(QVTRow* row, const char* kind) {
  // The value comes with a length, so the string is built from both and compared whole; a NULL
  // kind matches nothing.
  uint32_t length = 0;
  const char* text = reinterpret_cast<const char*>(qvtGetColumnValue(row, kUsageKind, &length));
  return text && std::string(text, length) == kind;
}

// The index finds rows by object key alone, so each row's kind is tested before it is deleted. If
// a domain and a collation both have key 12, dropping the domain removes just the rows marked
// DOMAIN.
bool deleteUsageRows(QVExecuteContext* context, int32_t object, const char* kind) {
  QVTRowSet* rows = qvcatRowsByIntKey(context, tableOf(context, QVBT_USAGE_PRIVILEGES), object, kUsageByObject);
  bool ok = true;
  for (bool more = rows && qvtrsFirst(rows); more && ok; more = qvtrsNext(rows)) {
    QVTRow* row = qvtrsCurrent(rows);
    if (isUsageOf(row, kind)) ok = qvtGetWriteAccess(qvtRowTable(row)) && qvtMarkRowDeleted(row);
  }
  if (rows) qvtrsRelease(rows);
  return ok;
}

// A grant to the public user counts as much as one to the session user, but the row must also be
// of the right kind and be grantable. The scan stops at the first row that meets all of this.
bool holdsGrantableUsage(QVExecuteContext* context, int32_t object, const char* kind) {
  const int32_t user = qviswSessionUserKey(context);
  const int32_t everyone = publicUser(context);
  QVTRowSet* rows = qvcatRowsByIntKey(context, tableOf(context, QVBT_USAGE_PRIVILEGES), object, kUsageByObject);
  bool found = false;
  for (bool more = rows && qvtrsFirst(rows); more && !found; more = qvtrsNext(rows)) {
    QVTRow* row = qvtrsCurrent(rows);
    const int32_t grantee = qvcatIntColumn(row, kUsageGrantee);
    found = (grantee == user || grantee == everyone) && isUsageOf(row, kind) &&
            qviswRowLetter(row, kUsageGrantable) == 'Y';
  }
  if (rows) qvtrsRelease(rows);
  return found;
}

bool columnHasReferences(QVExecuteContext* context, int32_t column) {
  QVTRowSet* rows =
      qvcatRowsByIntKey(context, tableOf(context, QVBT_COLUMN_PRIVILEGES), column, kColumnPrivilegesByColumn);
  bool found = false;
  for (bool more = rows && qvtrsFirst(rows); more && !found; more = qvtrsNext(rows))
    found = qviswRowLetter(qvtrsCurrent(rows), kColumnPrivilegeType) == 'R';
  if (rows) qvtrsRelease(rows);
  return found;
}

// Whether everything the definition named (its referenced objects) may be
// passed on by the session user.
bool definitionIsGrantable(QVExecuteContext* context) {
  // With no list, or an empty one, the loop does not run and the answer is true, so the domain's
  // creator gets a grantable privilege.
  QVArray* objects = context->referencedObjects;
  const int32_t count = objects ? qvaCount(objects) : 0;
  // One object that fails the test decides the answer. Nodes of kinds not tested here have no
  // effect on it.
  for (int32_t i = 0; i < count; i++) {
    const auto* node = static_cast<const IL2Atom*>(qvaObjectAtIndex(objects, i));
    const int kind = il2Kind(node);
    if (const char* usage = usageKind(kind)) {
      if (!holdsGrantableUsage(context, il2SlotInt(node, 1), usage)) return false;
    } else if (kind == IL2KindViewColumnDescr || kind == IL2KindTableColumnDescr) {
      if (!columnHasReferences(context, il2SlotInt(node, IL2ColumnSlotKey))) return false;
    }
  }
  return true;
}

// The column's name as an identifier over a copy in the parse zone.
IL1Atom* columnName(QVExecuteContext* context, QVTRow* column) {
  uint32_t length = 0;
  const char* bytes = reinterpret_cast<const char*>(qvtGetColumnValue(column, kColumnName, &length));
  const std::string name = bytes ? std::string(bytes, length) : std::string();
  return il1MakeIdentifier(context, nullptr, il1NodeText(il1MakeString(context, nullptr, name.c_str())));
}

// VALUE in a domain's condition made a reference to the column (in place:
// the tree is the caller's unpacked copy).
void valueToColumn(QVExecuteContext* context, IL1Atom* root, QVTRow* column) {
  // Walks the tree with its own stack instead of recursion. A VALUE is replaced through its
  // parent's slot, so the root itself is never replaced: it has to be a condition that contains
  // VALUE, not VALUE alone.
  std::vector<IL1Atom*> stack{root};
  while (!stack.empty()) {
    IL1Atom* node = stack.back();
    stack.pop_back();
    if (!node) continue;
    const bool list = il1Kind(node) == IL1KindList;
    // Character slot - 1 of the signature describes the slot, and 'n' marks one that holds a child
    // node; other slots must not be read as nodes. A list is given "nn" here, for its item and its
    // next link.
    const char* signature = list ? "nn" : il1KindSignature(node);
    const uint32_t words = il1WordCount(node);
    for (uint32_t slot = 1; signature[slot - 1] != '\0' && slot + 1 < words; ++slot) {
      if (signature[slot - 1] != 'n') continue;
      // Each VALUE gets a new column reference with its own name node, so the tree shares no nodes
      // between places. The new reference is not pushed on the stack, as it holds nothing to
      // replace.
      IL1Atom* child = il1Child(node, int(slot));
      if (il1Kind(child) == QVNODE_VALUE)
        il1SetChild(node, int(slot), il1Make2(context, QVNODE_COLUMN_REFERENCE, nullptr, columnName(context, column)));
      else if (child)
        stack.push_back(child);
    }
  }
}

// A copy of one constraint and its condition, detached from the catalogue so that it outlives the
// rows. An empty condition means that no check row or no stored tree was found, and addTableChecks
// passes over it.
struct DomainConstraint {
  int32_t key;
  int32_t deferrable;
  int32_t initiallyDeferred;
  std::vector<uint8_t> condition;  // packed
};

// Joins each constraint row of the domain to its check row through the constraint key. A
// constraint without a check row is still listed, because qvexecDropDomainCascade must drop it
// too.
std::vector<DomainConstraint> constraintsOf(QVExecuteContext* context, int32_t domain) {
  std::vector<DomainConstraint> out;
  QVTRowSet* rows =
      qvcatRowsByIntKey(context, tableOf(context, QVBT_DOMAIN_CONSTRAINTS), domain, kConstraintsByDomain);
  for (bool more = rows && qvtrsFirst(rows); more; more = qvtrsNext(rows)) {
    QVTRow* row = qvtrsCurrent(rows);
    DomainConstraint c{qvcatIntColumn(row, kConstraintKey), qviswRowLetter(row, kConstraintDeferrable) == 'Y',
                       qviswRowLetter(row, kConstraintInitially) == 'Y', {}};
    QVTRow* check = qvcatRowByIntKey(context, tableOf(context, QVBT_CHECK_CONSTRAINTS), c.key, 0);
    if (check) {
      c.condition = columnBytes(check, kCheckTree);
      qvtReleaseRow(check);
    }
    out.push_back(std::move(c));
  }
  if (rows) qvtrsRelease(rows);
  return out;
}

// Collects keys before anything is changed. releaseColumn clears the very column this index looks
// up, so updating rows while walking the set would alter the set being walked.
std::vector<int32_t> columnsOf(QVExecuteContext* context, int32_t domain) {
  std::vector<int32_t> out;
  QVTRowSet* rows = qvcatRowsByIntKey(context, tableOf(context, QVBT_COLUMNS), domain, kColumnsByDomain);
  for (bool more = rows && qvtrsFirst(rows); more; more = qvtrsNext(rows))
    out.push_back(qvcatIntColumn(qvtrsCurrent(rows), 0));
  if (rows) qvtrsRelease(rows);
  return out;
}

// An owner of kNone never matches, so a schema without a known owner is not taken as the session
// user's.
bool ownsSchemaOf(QVExecuteContext* context, QVTRow* table) {
  QVTRow* schema = qvcatRowByKey(context, tableOf(context, QVBT_SCHEMATA), qvcatIntColumn(table, kTableSchema));
  const int32_t owner = qvcatIntColumn(schema, kSchemaOwner);
  if (schema) qvtReleaseRow(schema);
  return owner != kNone && owner == qviswSessionUserKey(context);
}

// The domain's constraints added to the column's table as CHECK
// constraints over the column.
bool addTableChecks(QVExecuteContext* context, QVTRow* column, const std::vector<DomainConstraint>& constraints) {
  // A missing table row is a failure. A table in a schema the session user does not own is not: it
  // gets no checks and the result stays true.
  QVTRow* table = qvcatRowByKey(context, tableOf(context, QVBT_TABLES), qvcatIntColumn(column, kColumnTable));
  if (!table) return false;
  bool ok = true;
  if (ownsSchemaOf(context, table)) {
    uint32_t length = 0;
    const char* name = reinterpret_cast<const char*>(qvtGetColumnValue(table, kTableName, &length));
    const std::string tableName = name ? std::string(name, length) : std::string();
    // Holds a pointer into tableName, so that string must live until the table is resolved.
    // Resolving gives the column descriptors that qvexecTableConstraintRows needs.
    QVResolvedName resolved{qvcatIntColumn(table, kTableCatalog), qvcatIntColumn(table, kTableSchema),
                            qvcatIntColumn(table, 0), tableName.c_str(), table, 0};
    IL2Atom* columns = il2Slot(qviswResolveTable(context, &resolved), IL2TableSlotColumns);
    for (const DomainConstraint& c : constraints) {
      if (c.condition.empty()) continue;
      IL1Atom* condition = il1UnpackStoredTree(context, c.condition.data(), c.condition.size());
      if (!condition) continue;
      // Checked once more with VALUE as the column; then VALUE is the column.
      QVExecuteContext* nested = qvecPushContext(context, IL2KindCheckDef);
      // Unpacks the stored tree a second time, in the nested context, so the check works on a tree
      // of its own and leaves the one that valueToColumn rewrites as it was stored.
      IL1Atom* copy = il1UnpackTree(nested, c.condition.data());
      qviswCheckSearchCondition(nested, copy);
      qvecPopContext(nested);
      valueToColumn(context, condition, column);
      // Must come after valueToColumn: the definition carries the condition both packed and as a
      // tree, and packing it earlier would store VALUE where the table's constraint needs the
      // column.
      IL2Atom* check = il2Make3(context, IL2KindCheckDef, nullptr, il1PackTree(context, condition), condition);
      // Passes on the domain constraint's own deferral settings, so the table constraint is
      // checked at the same time as the one it replaces.
      IL2Atom* definition =
          il2Make5(context, IL2KindConstraintDef, nullptr, c.initiallyDeferred, c.deferrable, check, nullptr);
      if (qvexecTableConstraintRows(context, definition, table, columns) == kNone) {
        ok = false;
        break;
      }
    }
  }
  qvtReleaseRow(table);
  return ok;
}

// What one column of the dropped domain keeps: its default and collation
// only when handDown (the domain's descriptor went), its constraints always.
bool releaseColumn(QVExecuteContext* context, int32_t columnKey, QVTRow* domain, bool handDown, int32_t collation,
                   const std::vector<DomainConstraint>& constraints) {
  // A missing column row or descriptor row is a failure, which stops the whole drop.
  QVTRow* column = qvcatRowByKey(context, tableOf(context, QVBT_COLUMNS), columnKey);
  if (!column) return false;
  const int32_t tableKey = qvcatIntColumn(column, kColumnTable);
  QVTRow* descriptor =
      qvcatRowByTwoIntKeys(context, tableOf(context, QVBT_DATA_TYPE_DESCRIPTOR), tableKey, columnKey, 0);
  bool ok = descriptor != nullptr;
  const std::vector<uint8_t> defaultTree = columnBytes(domain, kDomainDefaultTree);
  ok = ok && beginUpdate(column);
  // A column's own default wins. With a domain default of 5, a column that has default 7 keeps 7,
  // and a column without one gets 5, as tree and text together.
  if (ok && handDown && !defaultTree.empty() && !hasValue(column, kColumnDefaultTree))
    ok = setBytes(column, kColumnDefaultTree, defaultTree) &&
         setBytes(column, kColumnDefaultText, columnBytes(domain, kDomainDefaultText));
  // Cuts the link to the domain even when nothing is handed down; otherwise the column would go on
  // naming a domain that is about to be deleted.
  ok = ok && qvexecSetIntColumn(column, kColumnDomain, kNone) && qvtEndRowUpdate(column);
  // The same rule for collations: only a character column with no collation of its own takes the
  // domain's. This is done before the descriptor is turned into a type node below, so that the
  // node is built from the updated row.
  if (ok && handDown && collation != kNone && qvtypeIsCharacter(qvcatIntColumn(descriptor, QVDESC_CODE)) &&
      qvcatIntColumn(descriptor, QVDESC_COLLATION) == kNone)
    ok = beginUpdate(descriptor) && qvexecSetIntColumn(descriptor, QVDESC_COLLATION, collation) &&
         qvtEndRowUpdate(descriptor);
  // The context carries this column's type and name while its checks are added. Both are put back
  // whether or not that succeeds, so they do not leak into the next column or the caller.
  if (ok && !constraints.empty()) {
    void* savedType = context->dataTypeNode;
    void* savedName = context->domainNameNode;
    context->dataTypeNode = qviswDataTypeFromDescriptor(context, descriptor);
    context->domainNameNode = columnName(context, column);
    ok = addTableChecks(context, column, constraints);
    context->dataTypeNode = savedType;
    context->domainNameNode = savedName;
  }
  if (descriptor) qvtReleaseRow(descriptor);
  qvtReleaseRow(column);
  return ok;
}

IL2Atom* domainName(IL2Atom* statement) { return il2Slot(statement, 1); }

}  // namespace

// The result reads backwards: 0 means the condition is nothing but VALUE IS NOT NULL, or an AND of
// such tests, and 1 means anything else, including no condition. With flag 0, VALUE IS NOT NULL
// AND VALUE > 0 gives 0 on the left and 1 on the right, so 1 in all. A flag other than 0 makes
// every result 1.
int qvexecIsNotNullOnlyCondition(const IL1Atom* condition, int flag) {
  if (!condition) return 1;
  // Both kinds keep their type in slot 1.
  if (il1Kind(condition) == QVNODE_AND)
    return qvexecIsNotNullOnlyCondition(il1Child(condition, 2), flag) == 0 &&
                   qvexecIsNotNullOnlyCondition(il1Child(condition, 3), flag) == 0
               ? 0
               : 1;
  if (il1Kind(condition) == QVNODE_IS && il1SlotValue(condition, 2) == QVIS_NOT_NULL) {
    const IL1Atom* operand = il1Child(condition, 3);
    // The operand may be wrapped in a list of one item, which is opened here. A longer list is a
    // row of values and so has no single operand.
    if (il1Kind(operand) == IL1KindList) operand = il1ListNext(operand) ? nullptr : il1ListItem(operand);
    if (il1Kind(operand) == QVNODE_VALUE) return flag ? 1 : 0;
  }
  return 1;
}

// Writes the columns in order from 1 to 7; column 0 already holds the row's id. The texts matter
// to the readers above: isUsageOf compares objectKind in full, and holdsGrantableUsage looks for
// the Y of "YES".
int qvexecInsertUsagePrivilege(QVExecuteContext* context, int32_t grantor, int32_t grantee, int32_t catalog,
                               int32_t schema, int32_t object, const char* objectKind, const char* grantable) {
  QVTRow* row = qvexecNewCatalogueRow(context, QVBT_USAGE_PRIVILEGES);
  if (!row) return 0;
  const bool ok = qvexecSetIntColumn(row, 1, grantor) && qvexecSetIntColumn(row, 2, grantee) &&
                  qvexecSetIntColumn(row, 3, catalog) && qvexecSetIntColumn(row, 4, schema) &&
                  qvexecSetIntColumn(row, 5, object) && qvexecSetTextColumn(row, 6, objectKind) &&
                  qvexecSetTextColumn(row, 7, grantable) && qvtEndRowUpdate(row);
  qvtReleaseRow(row);
  return ok ? 1 : 0;
}

// Makes the row with descriptor 0 as a placeholder, which qvexecWriteDomainDataType replaces with
// the real key. The row comes back with its update ended, so later steps open it again, and the
// caller must release it.
QVTRow* qvexecInsertDomainRow(QVExecuteContext* context, IL2Atom* statement) {
  QVTRow* row = qvexecNewNamedRow(context, QVBT_DOMAINS, domainName(statement));
  if (!row) return nullptr;
  const bool ok = qvexecSetTextColumn(row, kDomainNullable, "YES") && qvexecSetIntColumn(row, kDomainDescriptor, 0) &&
                  qvtEndRowUpdate(row);
  if (!ok) {
    qvtReleaseRow(row);
    return nullptr;
  }
  return row;
}

int qvexecWriteDomainDataType(QVExecuteContext* context, IL2Atom* statement, QVTRow* domain) {
  // Names are resolved on a copy, which leaves the statement's own type node in place for
  // qvexecWriteDomainDefaultAndConstraints to use.
  IL2Atom* type = il2CopyNode(context, il2Slot(statement, IL2CreateDomainSlotType));
  qvexecResolvePendingCharacterNames(context, type);
  // Row ids count per catalogue table, so a domain's key may equal a
  // table's, and a table's descriptors are found by its key: the domain's
  // descriptor names no owner and is found through the domain row.
  QVTRow* descriptor = qvexecWriteDataTypeDescriptor(context, kNone, kNone, type);
  if (!descriptor) return 0;
  const int32_t descriptorKey = qvcatIntColumn(descriptor, QVDESC_KEY);
  qvtReleaseRow(descriptor);
  // For character types the scale slot holds the collation's name. The domain's collation column
  // is written only when that name leads to a key.
  int32_t collation = kNone;
  if (qvtypeIsCharacter(il2TypeCode(type)) && il2Slot(type, IL2TypeSlotScale))
    collation = qvexecObjectKeyForName(context, il2Slot(type, IL2TypeSlotScale), tableOf(context, QVBT_COLLATIONS));
  bool ok = beginUpdate(domain) && qvexecSetIntColumn(domain, kDomainDescriptor, descriptorKey);
  if (ok && collation != kNone) ok = qvexecSetIntColumn(domain, kDomainCollation, collation);
  return ok && qvtEndRowUpdate(domain) ? 1 : 0;
}

int qvexecWriteDomainDefaultAndConstraints(QVExecuteContext* context, IL2Atom* statement, QVTRow* domain) {
  // The default comes twice: packed, which is what gets stored, and as a parse tree, from which
  // the SQL text is made.
  if (const auto* packed = static_cast<const uint8_t*>(il2SlotPtr(statement, IL2CreateDomainSlotDefault))) {
    const auto* value = static_cast<const IL1Atom*>(il2SlotPtr(statement, IL2CreateDomainSlotDefaultParse));
    if (!beginUpdate(domain) || !setDefault(context, domain, packed, value) || !qvtEndRowUpdate(domain)) return 0;
  }
  // The domain's type is set in the context while its constraints are written and restored
  // afterwards, also when one of them fails. The first failure ends the loop.
  void* saved = context->dataTypeNode;
  context->dataTypeNode = il2Slot(statement, IL2CreateDomainSlotType);
  IL2Atom* constraints = il2Slot(statement, IL2CreateDomainSlotConstraints);
  bool ok = true;
  for (int i = 0; ok && i < il2ListCount(constraints); i++)
    ok = qvexecDomainConstraintRows(context, il2ListItem(constraints, i), domain) != kNone;
  context->dataTypeNode = saved;
  return ok ? 1 : 0;
}

// The system user is the grantor and the session user the grantee. The privilege can be passed on
// only if the user could pass on everything the definition names: a domain over a collation held
// without grant option gets "NO".
int qvexecGrantDomainUsage(QVExecuteContext* context, IL2Atom*, QVTRow* domain) {
  return qvexecInsertUsagePrivilege(context, systemUser(context), qviswSessionUserKey(context),
                                    qvcatIntColumn(domain, kDomainCatalog), qvcatIntColumn(domain, kDomainSchema),
                                    qvcatIntColumn(domain, 0), "DOMAIN", definitionIsGrantable(context) ? "YES" : "NO");
}

// The steps run in a fixed order, and the first failure skips the rest. Each step after the insert
// needs the domain row, and the usage grant comes last.
int qvexecCreateDomain(QVExecuteContext* context, IL2Atom* statement) {
  if (!domainName(statement)) {
    // An element of CREATE SCHEMA: checked now that the schema exists.
    auto* parsed = static_cast<IL1Atom*>(il2SlotPtr(statement, 2));
    // Slot 2 holds the parse tree in this case. The body check returns a new statement that
    // replaces the one passed in, and errors or exceptions in the context stop the work even if a
    // statement came back.
    IL2Atom* name = parsed ? qviswNewDomainName(context, il1Child(parsed, 1)) : nullptr;
    statement = name ? qviswCheckDomainBody(context, parsed, name) : nullptr;
    if (!statement || context->errorCount || context->exceptionCount) return 0;
  }
  QVTRow* domain = qvexecInsertDomainRow(context, statement);
  if (!domain) return 0;
  const int ok = qvexecWriteDomainDataType(context, statement, domain) &&
                 qvexecWriteDomainDefaultAndConstraints(context, statement, domain) &&
                 qvexecGrantDomainUsage(context, statement, domain);
  qvtReleaseRow(domain);
  return ok ? 1 : 0;
}

// Reads all it needs from the domain, releases the columns, then drops the constraints, the domain
// row and its usage privileges. The columns must come first, since they take over the default,
// collation and checks that go with the domain.
int qvexecDropDomainCascade(QVExecuteContext* context, int32_t domainKey) {
  QVTRow* domain = qvcatRowByKey(context, tableOf(context, QVBT_DOMAINS), domainKey);
  if (!domain) return 0;
  QVTRow* descriptor = qvcatDataTypeDescriptorRow(context, qvcatIntColumn(domain, kDomainDescriptor), 0);
  int32_t collation = kNone;
  // The collation is read from the descriptor, so this has to happen before that row is deleted.
  // Without USAGE on the collation the user cannot hand it on, and the columns then get none from
  // the domain.
  if (descriptor && qvtypeIsCharacter(qvcatIntColumn(descriptor, QVDESC_CODE))) {
    collation = qvcatIntColumn(descriptor, QVDESC_COLLATION);
    if (collation != kNone &&
        !qvexecHasUsagePrivilege(context, qviswSessionUserKey(context), collation, "COLLATION"))
      collation = kNone;
  }
  // A domain whose descriptor is missing still goes; its columns then keep
  // their own defaults and collations only.
  const bool deleted = descriptor && qvtGetWriteAccess(qvtRowTable(descriptor)) && qvtMarkRowDeleted(descriptor);
  if (descriptor) qvtReleaseRow(descriptor);
  // Read once for all columns and kept for the loop that drops the constraint rows, so each column
  // gets the same set of checks.
  const std::vector<DomainConstraint> constraints = constraintsOf(context, domainKey);
  bool ok = true;
  for (int32_t column : columnsOf(context, domainKey)) {
    if (!ok) break;
    ok = releaseColumn(context, column, domain, deleted, collation, constraints);
  }
  for (const DomainConstraint& c : constraints) {
    if (!ok) break;
    ok = qvexecDropDomainConstraintRows(context, c.key) == 1;
  }
  ok = ok && qvtGetWriteAccess(qvtRowTable(domain)) && qvtMarkRowDeleted(domain);
  qvtReleaseRow(domain);
  return ok && deleteUsageRows(context, domainKey, "DOMAIN") ? 1 : 0;
}

// Slot 1 already holds the domain's key, so no name is looked up here.
int qvexecDropDomain(QVExecuteContext* context, IL2Atom* statement) {
  return qvexecDropDomainCascade(context, il2SlotInt(statement, 1));
}

// Changes the domain row alone. Columns without a default of their own hold no copy, so none has
// to be updated.
int qvexecSetDomainDefault(QVExecuteContext* context, IL2Atom* statement) {
  QVTRow* domain = qvcatRowByKey(context, tableOf(context, QVBT_DOMAINS), il2SlotInt(statement, 1));
  if (!domain) return 0;
  const auto* packed = static_cast<const uint8_t*>(il2SlotPtr(statement, IL2SetDomainDefaultSlotDefault));
  const auto* value = static_cast<const IL1Atom*>(il2SlotPtr(statement, IL2SetDomainDefaultSlotDefaultParse));
  const bool ok = beginUpdate(domain) && setDefault(context, domain, packed, value) && qvtEndRowUpdate(domain);
  qvtReleaseRow(domain);
  return ok ? 1 : 0;
}

// Columns that relied on the domain's default keep it: tree and text are copied into each one
// without its own before the domain's are cleared. If the domain has default 5, a column without
// one ends up with 5 itself, and one with 7 is left alone.
int qvexecDropDomainDefault(QVExecuteContext* context, IL2Atom* statement) {
  const int32_t key = il2SlotInt(statement, 1);
  QVTRow* domain = qvcatRowByKey(context, tableOf(context, QVBT_DOMAINS), key);
  if (!domain) return 0;
  const std::vector<uint8_t> tree = columnBytes(domain, kDomainDefaultTree);
  const std::vector<uint8_t> text = columnBytes(domain, kDomainDefaultText);
  bool ok = true;
  // With no tree there is nothing to hand down, so the columns are not read at all.
  if (!tree.empty()) {
    for (int32_t columnKey : columnsOf(context, key)) {
      QVTRow* column = qvcatRowByKey(context, tableOf(context, QVBT_COLUMNS), columnKey);
      ok = column != nullptr;
      if (ok && !hasValue(column, kColumnDefaultTree))
        ok = beginUpdate(column) && setBytes(column, kColumnDefaultTree, tree) &&
             setBytes(column, kColumnDefaultText, text) && qvtEndRowUpdate(column);
      if (column) qvtReleaseRow(column);
      if (!ok) break;
    }
  }
  // Reached with ok true only if every column was updated, so the domain does not lose its default
  // while a column still depends on it.
  ok = ok && beginUpdate(domain) && setDefault(context, domain, nullptr, nullptr) &&
       qvexecSetTextColumn(domain, kDomainDefaultText, nullptr) && qvtEndRowUpdate(domain);
  qvtReleaseRow(domain);
  return ok ? 1 : 0;
}
