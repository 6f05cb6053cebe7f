// Catalogue objects named inside expressions and types that are not tables:
// collations (COLLATE), character sets, domains and translations, and the
// catalog and schema of a qualified name.
//
// Each resolver applies the same rules: the name is resolved in its
// catalogue table (QVNameResolution.h); an unknown object is a semantic
// error with its name (198 collation, 199 character set, 112 domain, 298
// translation) and the node carries INT_MAX; an object of another schema
// than the one being created may be used only with a USAGE privilege of
// the session user or of PUBLIC, else exception 255 (the node is built all
// the same). Every node returned is also entered in the statement's
// referenced objects (for a domain, its IL2DomainUsage).
//
// Objects that an enclosing CREATE SCHEMA is about to create are found by
// that statement's checks, which come with CREATE SCHEMA; until then names
// resolve against the catalogue only.
//
// One context, one thread; rows read are released before returning.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL1Atom;
struct IL2Atom;

enum : int32_t {
  QVERR_UNKNOWN_DOMAIN = 112,
  QVERR_UNKNOWN_COLLATION = 198,
  QVERR_UNKNOWN_CHARACTER_SET = 199,
  QVERR_NO_USAGE = 255,  // exception
  QVERR_UNKNOWN_TRANSLATION = 298,
};

// Null without a clause, and after 193 when type is given and is not a
// character type.
IL2Atom* qviswCheckCollateClause(QVExecuteContext* context, IL1Atom* name, const IL2Atom* type);
// Without a name: the session's character set, unnamed.
IL2Atom* qviswCheckCharacterSet(QVExecuteContext* context, IL1Atom* name);
// An IL2ObjectName (catalog, schema, domain keys).
IL2Atom* qviswCheckDomainName(QVExecuteContext* context, IL1Atom* name);
IL2Atom* qviswCheckTranslationName(QVExecuteContext* context, IL1Atom* name);
// The data type of the domain a name denotes (its key through domainKey),
// or null when the name is no domain (nothing reported but the resolver's
// errors).
IL2Atom* qviswDomainType(QVExecuteContext* context, IL1Atom* name, int32_t* domainKey);
// A data type written in SQL (a DatatypeDef parse node); null for a code
// above 25 and for other nodes.
IL2Atom* qviswDataTypeFromSQL(QVExecuteContext* context, IL1Atom* node);
// The type a variable or routine parameter is declared with: a data type
// written in SQL, or a domain's data type.
IL2Atom* qviswDeclaredType(QVExecuteContext* context, IL1Atom* node);

// 1 when a USAGE row exists for the grantee, or else for PUBLIC, on the
// object of that kind ("COLLATION", "CHARACTER SET", "DOMAIN",
// "TRANSLATION"). Statement execution asks it too.
int qvexecHasUsagePrivilege(QVExecuteContext* context, int32_t grantee, int32_t objectKey, const char* kind);

// The default collation of a character set node (key INT_MAX when the
// catalogue does not say).
IL2Atom* qviswDefaultCollation(QVExecuteContext* context, const IL2Atom* characterSet);

// Appends to the statement's referenced objects; returns the index.
int32_t qviswAddReferencedObject(QVExecuteContext* context, void* object);
