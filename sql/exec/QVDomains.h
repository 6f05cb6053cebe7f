// The domain statements executed: CREATE DOMAIN, DROP DOMAIN and ALTER
// DOMAIN SET / DROP DEFAULT (ADD and DROP CONSTRAINT are in
// QVDefinitionRows.h).
//
// A domain is its DOMAINS row (1 catalog, 2 schema, 3 name, 4 the default
// as a packed parse tree or NULL, 5 "YES", 6 the key of its data-type
// descriptor, 7 the collation key of a CHARACTER or VARCHAR domain that
// names one, 8 the default's SQL text), the descriptor (owned by the domain
// key, no second key part), one DOMAIN_CONSTRAINTS row (with its
// CONSTRAINTS and CHECK_CONSTRAINTS rows) per constraint, and the creator's
// USAGE row ("DOMAIN"), grantable only when the creator may pass on the
// use of everything the definition names.
//
// When a domain goes, its columns keep what it gave them: a column without
// a default of its own takes the domain's, a character column without
// collation takes the domain's (when the session user may use it), and the
// domain's constraints become CHECK constraints of the column's table, VALUE
// standing for the column, when the session user owns that table's schema.
// ALTER DOMAIN DROP DEFAULT likewise hands the old default to the columns
// without one.
//
// Every row is written in the statement's transaction; an executor returns
// 0 at the first catalogue step that fails (which reported its condition)
// and leaves what it wrote to the statement's rollback. No messages of its
// own. One context, one thread; nothing here locks.
#pragma once

#include <cstdint>

struct IL1Atom;
struct IL2Atom;
struct QVExecuteContext;
struct QVTRow;

// The dispatcher's executors: 1 on success, 0 on failure.
int qvexecCreateDomain(QVExecuteContext* context, IL2Atom* statement);
int qvexecDropDomain(QVExecuteContext* context, IL2Atom* statement);
int qvexecSetDomainDefault(QVExecuteContext* context, IL2Atom* statement);
int qvexecDropDomainDefault(QVExecuteContext* context, IL2Atom* statement);

// The pieces of CREATE DOMAIN, in the order it runs them (the schema
// statements call them one by one). The domain row comes back retained.
QVTRow* qvexecInsertDomainRow(QVExecuteContext* context, IL2Atom* statement);
int qvexecWriteDomainDataType(QVExecuteContext* context, IL2Atom* statement, QVTRow* domain);
int qvexecWriteDomainDefaultAndConstraints(QVExecuteContext* context, IL2Atom* statement, QVTRow* domain);
int qvexecGrantDomainUsage(QVExecuteContext* context, IL2Atom* statement, QVTRow* domain);
// DROP DOMAIN's work, also for DROP SCHEMA.
int qvexecDropDomainCascade(QVExecuteContext* context, int32_t domainKey);

// 1 unless the condition says no more than VALUE IS NOT NULL: an absent
// condition 1; IS NOT NULL of VALUE alone the flag (non-zero as 1); an AND
// 0 when both sides give 0; anything else 1.
int qvexecIsNotNullOnlyCondition(const IL1Atom* condition, int flag);

// One USAGE_PRIVILEGES row: granted by grantor to grantee on the object.
int qvexecInsertUsagePrivilege(QVExecuteContext* context, int32_t grantor, int32_t grantee, int32_t catalog,
                               int32_t schema, int32_t object, const char* objectKind, const char* grantable);
