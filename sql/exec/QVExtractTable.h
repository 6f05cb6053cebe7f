// EXTRACT TABLE: one table as property-list text, for administration
// clients: its columns with their types, defaults and the session user's
// column privileges, the user's table privileges, its constraints, its
// names, index mode and indexes with their cache figures, its row count,
// WITH SIZE its storage statistics, and its full-text indexes.
//
// A DEFINITION_SCHEMA table (its key is its storage id, it has no TABLES
// row) shows only its row count, the statistics WITH SIZE and an empty
// full-text list. A catalogue without a full-text index table shows an
// empty full-text list as well.
//
// Read in the context's transaction; the privilege tests take the
// privilege cache's mutex (QVPrivilegeCache.h). The storage table that
// cannot be opened: a second exception with the transaction's error code
// and 0, no reply. One context, one thread; nothing is kept.
#pragma once

struct QVExecuteContext;
struct IL2Atom;

int qvexecExtractTableInfo(QVExecuteContext* context, IL2Atom* statement);
