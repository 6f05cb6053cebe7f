// Copies of what a routine call's check reads from the catalogue: the
// routines of one name and kind in a schema, each with its parameters and
// their types, its result type and the users granted EXECUTE on it, so that
// a CALL or function call repeated in a loop or from a client does not read
// the routine, parameter, descriptor and privilege rows again every time.
//
// An entry is a plain copy (numbers and texts): a hit builds new IL2Function
// or IL2Procedure nodes in the context's IL2 zone, exactly those the rows
// would give. It is keyed by the database's generation, the schema, the
// kind and the name as written, and stamped (QVResolvedTables.h) with the
// transaction that read it and the change counters of the routine,
// parameter, descriptor, EXECUTE privilege, character set and collation
// tables. It is served under the same stamp only: so never to another
// transaction, a snapshot reader, or a transaction that changed one of
// those tables itself, and after any write to one of them (CREATE, DROP,
// GRANT or REVOKE by this session or another), committed or about to be,
// the next call reads the rows again. Routines whose types cannot be
// copied are not kept.
//
// Lock: one process-wide mutex guards the map, taken alone (never with a
// table mutex held). Any session thread may call these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "QVResolvedTables.h"

struct IL2Atom;
struct QVExecuteContext;

struct QVRoutineCandidate {
  IL2Atom* routine = nullptr;     // IL2Function or IL2Procedure with its parameters
  std::vector<int32_t> grantees;  // user keys holding EXECUTE on it
};

QVCatalogueStamp qviswRoutineStamp(QVExecuteContext* context);
// A hit fills candidates with new nodes; false on a miss.
bool qviswCachedRoutines(QVExecuteContext* context, int32_t schemaKey, const char* name, const char* kindWord,
                         const QVCatalogueStamp& stamp, std::vector<QVRoutineCandidate>* candidates);
// Keeps the candidates read under stamp (nothing when one cannot be copied).
void qviswCacheRoutines(QVExecuteContext* context, int32_t schemaKey, const char* name, const char* kindWord,
                        const QVCatalogueStamp& stamp, const std::vector<QVRoutineCandidate>& candidates);
void qviswFlushRoutineCache();
size_t qviswRoutineCacheCount();  // for tests
uint64_t qviswRoutineCacheHits();  // served so far, for tests
