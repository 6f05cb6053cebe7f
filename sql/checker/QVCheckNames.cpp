/*
 * Resolves collations, character sets, domains and translations to catalogue keys, and builds data
 * type nodes from declarations that use them. The four resolvers share resolveObject, which takes
 * the catalogue table, error code and usage text from an ObjectKind and applies the same privilege
 * rule to each. The nodes they build join the context's list of referenced objects, which is
 * created on first use. A character type draws on this path twice, first for its set and then for
 * that set's default collation, while a domain name leads through its catalogue row to a stored
 * type descriptor.
 */
#include "QVCheckNames.h"

#include <cstring>

#include "IL1Atom.h"
#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCatalogueTypes.h"
#include "QVCheckExpression.h"
#include "QVCheckStatement.h"
#include "QVDataTypeDescriptors.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"
#include "QVNameResolution.h"
#include "QVParseCreate.h"
#include "QVParseLiterals.h"
#include "QVParseNames.h"
#include "QVPrivilegeCache.h"
#include "QVSessionErrors.h"
#include "QVTRow.h"
#include "QVTRowSet.h"

namespace {

constexpr int32_t kNone = 0x7FFFFFFF;
// Columns of the catalogue rows read here.
constexpr uint32_t kDomainDescriptorColumn = 6;
constexpr uint32_t kCharacterSetDefaultCollation = 6;
constexpr uint32_t kUsageObjectTypeColumn = 6;
constexpr int kUsageByObjectAndGrantee = 0;  // index of USAGE_PRIVILEGES

// What sets one kind of named object apart from another for resolveObject; a further kind needs a
// constant of this type and no new resolving code.
struct ObjectKind {
  int32_t slot;  // QVBT_* of its catalogue table
  int32_t unknown;  // semantic error of an unknown name
  const char* usage;  // the object type of its USAGE rows
};
constexpr ObjectKind kCollation{QVBT_COLLATIONS, QVERR_UNKNOWN_COLLATION, "COLLATION"};
constexpr ObjectKind kCharacterSet{QVBT_CHARACTER_SETS, QVERR_UNKNOWN_CHARACTER_SET, "CHARACTER SET"};
constexpr ObjectKind kDomain{QVBT_DOMAINS, QVERR_UNKNOWN_DOMAIN, "DOMAIN"};
constexpr ObjectKind kTranslation{QVBT_TRANSLATIONS, QVERR_UNKNOWN_TRANSLATION, "TRANSLATION"};

bool hasUsageRow(QVExecuteContext* context, int32_t grantee, int32_t objectKey, const char* kind) {
  // No grantee means no privilege, and the catalogue is not searched. qvexecHasUsagePrivilege
  // relies on this when there is no PUBLIC key.
  if (grantee == kNone) return false;
  QVTRowSet* rows = qvcatRowsByTwoIntKeys(context, qvcatTableId(context, QVBT_USAGE_PRIVILEGES), objectKey, grantee,
                                          kUsageByObjectAndGrantee);
  if (!rows) return false;
  bool found = false;
  const size_t kindLength = strlen(kind);
  for (bool more = qvtrsFirst(rows); more && !found; more = qvtrsNext(rows)) {
    uint32_t length = 0;
    const char* text = qvcatTextColumn(qvtrsCurrent(rows), kUsageObjectTypeColumn, &length);
    // Length and bytes must both agree, so a stored text that merely begins with the kind does not
    // count. Rows of another object type that share the same object key and grantee are passed
    // over.
    found = text && length == kindLength && memcmp(text, kind, length) == 0;
  }
  qvtrsRelease(rows);
  return found;
}

// Steps 2 to 4 of every resolver: the keys through resolved (the row
// released), the errors reported. False when the object is missing.
bool resolveObject(QVExecuteContext* context, IL1Atom* name, const ObjectKind& kind, QVResolvedName* resolved) {
  const int found = qvcatResolveQualifiedName(context, qvcatTableId(context, kind.slot), name, resolved);
  // The row is released before any return, and the pointer cleared, so callers get keys and name
  // but no row to look after.
  if (resolved->row) {
    qvtReleaseRow(resolved->row);
    resolved->row = nullptr;
  }
  if (!found) return false;
  if (resolved->objectKey == kNone) {
    qvsesSemanticError(context, kind.unknown, resolved->name);
    return false;
  }
  // An object in the schema being defined needs no privilege. Elsewhere a missing one is reported,
  // yet the result stays true because the object exists and its node can still be built.
  if (resolved->schemaKey != context->definedSchemaKey &&
      !qvexecHasUsagePrivilege(context, qviswSessionUserKey(context), resolved->objectKey, kind.usage))
    qvsesExceptionCondition(context, QVERR_NO_USAGE);
  return true;
}

IL2Atom* referenced(QVExecuteContext* context, IL2Atom* node) {
  qviswAddReferencedObject(context, node);
  return node;
}

int32_t parameterValue(const IL1Atom* parameter) {
  // A parameter that is left out, or is not an unsigned literal, reads as 0. Callers that must
  // tell an absent parameter from a written 0 have to look at the child node itself.
  return il1Kind(parameter) == QVNODE_UNSIGNED_LITERAL ? il1SlotValue(parameter, 2) : 0;
}

}  // namespace

int32_t qviswAddReferencedObject(QVExecuteContext* context, void* object) {
  // The list is made at the first entry, so a statement that refers to nothing keeps a null
  // pointer here.
  if (!context->referencedObjects) context->referencedObjects = qvaAllocInit(0);
  return qvaAddObject(context->referencedObjects, object);
}

IL2Atom* qviswDefaultCollation(QVExecuteContext* context, const IL2Atom* characterSet) {
  int32_t collation = kNone;
  const int32_t setKey = il2SlotInt(characterSet, IL2CharacterSetSlotKey);
  // Without catalogue information or a set key there is nothing to look up, and the node is still
  // made with a missing key, so character types always get a collation node.
  if (qvcatInfo(context) && setKey != kNone) {
    if (QVTRow* row = qvcatRowByKey(context, qvcatTableId(context, QVBT_CHARACTER_SETS), setKey)) {
      collation = qvcatIntColumn(row, kCharacterSetDefaultCollation);
      qvtReleaseRow(row);
    }
  }
  return il2Make2(context, IL2KindCollation, collation, nullptr);
}

int qvexecHasUsagePrivilege(QVExecuteContext* context, int32_t grantee, int32_t objectKey, const char* kind) {
  if (hasUsageRow(context, grantee, objectKey, kind)) return 1;
  const QVPrivilegeServices& services = qvpchkServices();
  // With no server, or no service installed to name the PUBLIC user, the key is kNone and the
  // second search finds nothing.
  const int32_t publicKey =
      context->server && services.qvsrvPublicUserKey ? services.qvsrvPublicUserKey(context->server) : kNone;
  // When the grantee is PUBLIC itself, the first search has already given the answer and is not
  // repeated.
  return publicKey != grantee && hasUsageRow(context, publicKey, objectKey, kind) ? 1 : 0;
}

IL2Atom* qviswCheckCollateClause(QVExecuteContext* context, IL1Atom* name, const IL2Atom* type) {
  if (!name) return nullptr;
  // The type is tested before the name is resolved, so COLLATE on a number gives this one error
  // and enters no referenced object. A null type skips the test.
  if (type && !qvtypeIsCharacter(il2TypeCode(type))) {
    qvsesSemanticError(context, QVERR_COLLATE_ON_NON_CHARACTER, "COLLATE");
    return nullptr;
  }
  QVResolvedName resolved{};
  // The result is not needed: an unknown collation has been reported, and its node is built and
  // entered all the same.
  resolveObject(context, name, kCollation, &resolved);
  return referenced(context, il2Make2(context, IL2KindCollation, resolved.objectKey, resolved.name));
}

IL2Atom* qviswCheckCharacterSet(QVExecuteContext* context, IL1Atom* name) {
  if (!name) return referenced(context, il2Make2(context, IL2KindCharacterSet, context->characterSetKey, nullptr));
  QVResolvedName resolved{};
  resolveObject(context, name, kCharacterSet, &resolved);
  return referenced(context, il2Make2(context, IL2KindCharacterSet, resolved.objectKey, resolved.name));
}

IL2Atom* qviswCheckDomainName(QVExecuteContext* context, IL1Atom* name) {
  QVResolvedName resolved{};
  // Unlike the other resolvers, this one enters a separate usage node, and only when the domain
  // was found; the object name returned below is not itself in the list.
  if (resolveObject(context, name, kDomain, &resolved))
    qviswAddReferencedObject(context, il2Make3(context, IL2KindDomainUsage, resolved.objectKey, resolved.name, nullptr));
  return il2Make4(context, IL2KindObjectName, resolved.catalogKey, resolved.schemaKey, resolved.objectKey, nullptr);
}

IL2Atom* qviswCheckTranslationName(QVExecuteContext* context, IL1Atom* name) {
  if (!name) return nullptr;
  QVResolvedName resolved{};
  resolveObject(context, name, kTranslation, &resolved);
  return referenced(context, il2Make2(context, IL2KindTranslation, resolved.objectKey, resolved.name));
}

IL2Atom* qviswDomainType(QVExecuteContext* context, IL1Atom* name, int32_t* domainKey) {
  *domainKey = kNone;
  IL2Atom* domain = qviswCheckDomainName(context, name);
  const int32_t key = il2SlotInt(domain, IL2ObjectNameSlotObject);
  // Stops before the look-up when the domain has no key; the resolver has already dealt with the
  // report.
  if (key == kNone) return nullptr;
  QVTRow* row = qvcatRowByKey(context, qvcatTableId(context, QVBT_DOMAINS), key);
  if (!row) return nullptr;
  // The domain row holds only the key of its type descriptor, so a second row has to be read. The
  // key is copied out before the first row is released.
  const int32_t descriptorKey = qvcatIntColumn(row, kDomainDescriptorColumn);
  qvtReleaseRow(row);
  QVTRow* descriptor = qvcatRowByKey(context, qvcatTableId(context, QVBT_DATA_TYPE_DESCRIPTOR), descriptorKey);
  IL2Atom* type = descriptor ? qviswDataTypeFromDescriptor(context, descriptor) : nullptr;
  if (descriptor) qvtReleaseRow(descriptor);
  // The key is handed out only together with a type, so a caller that sees a domain key can count
  // on a non-null result.
  if (type) *domainKey = key;
  return type;
}

IL2Atom* qviswDeclaredType(QVExecuteContext* context, IL1Atom* node) {
  // A qualified name in the place of a type can only mean a domain. The domain's key is dropped
  // here, so callers that need it use qviswDomainType.
  if (il1Kind(node) != QVNODE_QUALIFIED_NAME) return qviswDataTypeFromSQL(context, node);
  int32_t domain = kNone;
  return qviswDomainType(context, node, &domain);
}

IL2Atom* qviswDataTypeFromSQL(QVExecuteContext* context, IL1Atom* node) {
  if (il1Kind(node) != QVNODE_DATATYPE_DEF) return nullptr;
  const int code = il1SlotValue(node, 1);
  // Codes outside 0 to QVTypeAny are refused before the switch, whose default branch would
  // otherwise build a type from them.
  if (code < 0 || code > QVTypeAny) return nullptr;
  // Both are read before the code is looked at, although slot 3 of a character type holds a
  // character set name. The character branch therefore leaves second unused and reads the child
  // itself.
  const int32_t first = parameterValue(il1Child(node, 2));
  const int32_t second = parameterValue(il1Child(node, 3));
  switch (code) {
    // The integer types have a fixed precision and scale 0, so parameters written in the node have
    // no effect on them.
    case QVTypeInteger: return qviswNumericType(context, code, 31, 0);
    case QVTypeSmallint: return qviswNumericType(context, code, 15, 0);
    case QVTypeTinyint: return qviswNumericType(context, code, 7, 0);
    case QVTypeLongint: return qviswNumericType(context, code, 63, 0);
    // A precision of 0 counts as unwritten: FLOAT gets 19, the same as REAL, while FLOAT(30) keeps
    // 30.
    case QVTypeFloat: return qviswNumericType(context, code, first ? first : 19, 0);
    case QVTypeReal: return qviswNumericType(context, code, 19, 0);
    case QVTypeDouble: return qviswNumericType(context, code, 38, 0);
    case QVTypeNumeric: return qviswNumericType(context, code, first, second);
    case QVTypeDecimal:  // precision unwritten: the largest
      // Here the presence of the child decides, not its value, so a written 0 is kept as 0 and
      // only a missing precision becomes the maximum. The scale is 0 when unwritten.
      return qviswNumericType(context, code, il1Child(node, 2) ? first : int32_t{QVPARSE_MAX_DECIMAL_PRECISION},
                              second);
    case QVTypeCharacter: case QVTypeVarchar: {
      // The set is resolved first because the default collation is read from its row. With no set
      // written, the session's is used and entered as a referenced object.
      IL2Atom* set = qviswCheckCharacterSet(context, il1Child(node, 3));
      return qviswMakeType(context, code, first, set, qviswDefaultCollation(context, set), IL2CoercibilityImplicit);
    }
    case QVTypeBit: case QVTypeVarbit: case QVTypeTime: case QVTypeTimeTZ: case QVTypeTimestamp:
    case QVTypeTimestampTZ:
      return qviswMakeType(context, code, first, 0, 0, 0);
    case QVTypeYearMonthInterval: case QVTypeDayTimeInterval:
      // Intervals are the one case that uses all four parameters, slots 2 to 5, with those left
      // out passed as 0.
      return qviswMakeType(context, code, first, second, parameterValue(il1Child(node, 4)),
                           parameterValue(il1Child(node, 5)));
    default:
      return qviswMakeType(context, code, 0, 0, 0, 0);
  }
}

