// The table-constraint bundle (IL2TableConstraints, 177) every data change
// carries: the CHECK constraints of the table's domains and of the table
// as checked conditions, its primary key, its UNIQUE keys, its foreign
// keys with both ends and their rules, and the list of its keys.
//
// Read from the catalogue, or built again from the context's copy of what
// an earlier statement of the same transaction read while no catalogue
// table it comes from has changed since (QVConstraintCache.h), so a
// constraint an earlier statement of the transaction added or dropped is
// seen. Stored conditions are unpacked into the IL2 zone and checked
// under the catalog and schema of their constraint; their errors count
// against the statement that needed them.
//
// Context fields changed while a stored condition is checked and restored
// afterwards: catalogKey, schemaKey, domainNode (the column VALUE stands
// for); checkList holds the table as scope and is cleared at the end.
// A constraint whose key-column rows name no column of its table is
// reported as exception 373 (a column row missing) and refuses the
// statement. One context, one thread.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct IL2Atom;
struct QVArray;

IL2Atom* qviswTableConstraints(QVExecuteContext* context, IL2Atom* table);
// The columns of the table the key names, resolved from its catalogue row;
// null when the row is missing.
IL2Atom* qviswColumnsOfTable(QVExecuteContext* context, int32_t tableKey);
// The first table under a chain of views.
IL2Atom* qviswViewBaseTable(IL2Atom* table);
// Null when no column uses a domain with constraints; the caller releases.
QVArray* qviswDomainConstraints(QVExecuteContext* context, IL2Atom* table);
// The checked CHECK conditions of a domain (an IL2 list, an item null when
// its stored tree is missing: 373 is reported), VALUE in them an
// IL2DomainValue of type, which evaluation reads from the context's
// domainValue (CAST to a domain).
IL2Atom* qviswDomainCheckConditions(QVExecuteContext* context, int32_t domainKey, IL2Atom* type);
IL2Atom* qviswKeyConstraint(QVExecuteContext* context, int32_t deferrable, int32_t initiallyDeferred,
                            int32_t constraintKey, IL2Atom* columns);
IL2Atom* qviswForeignKey(QVExecuteContext* context, int32_t deferrable, int32_t initiallyDeferred,
                         int32_t constraintKey, IL2Atom* columns);
// The IL2KeyColumns (170) of an indexes row; a table's key list.
IL2Atom* qviswIndexKeyColumns(QVExecuteContext* context, int32_t indexKey);
IL2Atom* qviswTableKeyList(QVExecuteContext* context, int32_t tableKey);
