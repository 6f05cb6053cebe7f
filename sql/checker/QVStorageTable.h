// New storage tables whose row layout follows checked column descriptors
// (qvcatCreateStorageTable), for temporary tables of a session and the data
// of new base tables.
//
// The width of each column comes from its type (qvcatStorageWidth), its
// storage kind and varying flag from the server, and a character column's
// collation from its type node: the collation node's key, else the default
// collation (CHARACTER_SETS column 6) of its character set.
//
// The server is above this layer: the program fills QVCatalogueServer at
// start-up (the server does it in qvsrvInstallCatalogueServices), tests may
// set their own. Without it, or without a server on the context, no table
// is made and exception 304 says so. Set once before sessions run; read
// from any session's thread.
#pragma once

#include <cstdint>

struct IL2Atom;
struct QVExecuteContext;
struct QVTTableHandle;

enum : int32_t {
  QVCAT_ERR_NO_LAYOUT = 304,
};

struct QVCatalogueServer {
  void (*qvsrvColumnStorageKind)(const void* server, uint32_t type, uint32_t width, uint32_t* varying,
                                 uint32_t* storage);
  // Non-zero when the database keeps row-level privileges: each row then
  // carries one system extra word.
  int32_t (*qvsrvRowPrivileges)(const void* server);
};

// Copied; null clears.
void qvcatSetServer(const QVCatalogueServer* server);
// The services set now (functions may be null).
QVCatalogueServer qvcatServer();

// The columns of list1, then those of list2 (either may be null). A
// non-zero temporary makes an in-core table of the context's transaction,
// zero a stored one. Null after exception 304 (no layout: an unknown type,
// no server services), or when the table layer refuses.
// The collation id of a character column of the type: its collation
// node's key, else its character set's default collation; -1 for none.
int32_t qvcatColumnCollation(QVExecuteContext* context, const IL2Atom* type);
QVTTableHandle* qvcatCreateStorageTable(QVExecuteContext* context, IL2Atom* list1, IL2Atom* list2, int temporary);
