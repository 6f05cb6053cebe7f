// What the definition executors share: writing a data-type descriptor row
// from a checked type node (qviswDataTypeFromDescriptor reads it back into
// the same node), and finding the catalogue row or key of the object a
// checked name node denotes.
//
// Name nodes: a character-set, collation or translation node (kinds 53, 54,
// 56) carries its key; an IL2PendingName (91) is looked up under the
// context's current schema; an IL2ObjectName (90) carries its key, or else
// its schema key (the current schema when INT_MAX) and its name.
//
// Rows returned are retained for the caller. One context, one thread.
#pragma once

#include <cstdint>

struct IL2Atom;
struct QVExecuteContext;
struct QVTRow;

// The new, stored row; null when the descriptor table cannot be opened for
// writing, the row cannot be made or the type's code is none of 0 to 25.
QVTRow* qvexecWriteDataTypeDescriptor(QVExecuteContext* context, int32_t objectKey, int32_t secondKey,
                                      const IL2Atom* type);
QVTRow* qvexecObjectRow(QVExecuteContext* context, int32_t table, const IL2Atom* name);
// INT_MAX when there is no node or no such object.
int32_t qvexecObjectKeyForName(QVExecuteContext* context, const IL2Atom* name, int32_t table);
// A CHARACTER or VARCHAR type whose character set or collation is still a
// pending name (made in the same CREATE SCHEMA) gets a set / collation node
// with the key found in the current schema (INT_MAX when none) and the name.
void qvexecResolvePendingCharacterNames(QVExecuteContext* context, IL2Atom* type);
// A new row of the catalogue table of the slot for an object about to be
// made, named by a checked name node: an IL2ObjectName (90) gives columns 1
// to 3 (catalog key, schema key, name), an IL2PendingName (91) its name
// under the context's catalog and schema. The row's update stays open;
// null for another node or when the row cannot be made.
QVTRow* qvexecNewNamedRow(QVExecuteContext* context, int32_t slot, const IL2Atom* name);
