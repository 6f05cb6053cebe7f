// Texts of the statements that administer storage, users and the catalogue:
// devices, partitions and disk zones; users, groups and passwords; backups,
// restores and exports; the DROP family; the EXTRACT family. The statement
// writer finds each kind's template in qvgsqlStorageTemplates and ends the
// text with ";".
//
// Every clause the reader takes is written, so a replayed statement does
// what the logged one did: CREATE USER's DEFAULT SCHEMA, WRITE BACKUP's
// COMPRESSED, the query, format and files of WRITE TABLE and WRITE USER.
// File names and passwords are character literals with "'" doubled, so no
// text splices a second statement into the log; passwords follow the
// context's secrets mode ('*****' unless the caller asked for replay).
//
// Two ways of writing a drop behaviour: by flag (DROP TABLE, SCHEMA, DOMAIN,
// VIEW, USER, GROUP): CASCADE for any value but 0; by code (the storage
// objects): RESTRICT 0, CASCADE 1, nothing otherwise, since the behaviour
// is optional there.
#pragma once

#include <cstddef>

#include "QVExecuteContext.h"

struct IL1Atom;

struct QVGsqlTemplate {
  int kind;
  void (*write)(QVExecuteContext* context, const IL1Atom* node);
};
// The templates of the kinds above; count receives their number.
const QVGsqlTemplate* qvgsqlStorageTemplates(size_t* count);

// "OUTPUT(" the files as character literals, separated by ", ", ")".
void qvgsqlAppendOutputList(QVExecuteContext* context, const IL1Atom* list);
// A kind 85 node: "catalog"."schema", the catalog left out when absent.
void qvgsqlAppendSchemaName(QVExecuteContext* context, const IL1Atom* node);
// ALTER TABLE ... SET DISK ZONE (kind 300).
void qvgsqlSetDiskZone(QVExecuteContext* context, const IL1Atom* node);
