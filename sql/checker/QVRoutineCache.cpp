/*
 * Keeps the routine candidates found for a schema, name and kind word, so that a repeated call
 * need not read their catalogue rows again. A caller takes a stamp, asks for the cached
 * candidates, and on a miss reads the rows and stores the result under that same stamp. Nodes are
 * flattened into plain structs on the way in and rebuilt in the asking context on a hit, so no
 * entry points into a context's zone. One process-wide mutex guards the map and the hit counter.
 */
#include "QVRoutineCache.h"

#include <pthread.h>

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVBaseTableInfo.h"
#include "QVExecuteContext.h"
#include "QVPlainType.h"
#include "KSThread.h"
#include "QVTDatabase.h"

namespace {

// Counters are matched by index, so this order is part of the stamp. A stamp has room for eight
// tables and six are used; with more than eight, qviswCatalogueStampOf returns an invalid stamp
// and nothing is cached.
constexpr int32_t kStampTables[] = {QVBT_PSM_ROUTINES,       QVBT_PSM_PARAMETERS,  QVBT_DATA_TYPE_DESCRIPTOR,
                                    QVBT_EXECUTE_PRIVILEGES, QVBT_CHARACTER_SETS, QVBT_COLLATIONS};
constexpr size_t kMaxEntries = 1024;  // past it the map starts again empty

struct Parameter {
  bool present = false;  // a position without a row stays an empty item
  int32_t key = 0, position = 0, routine = 0, mode = 0;
  std::string name;
  bool typed = false;
  QVPlainType type;
};

struct Routine {
  int kind = 0;
  int32_t key = 0;
  bool typed = false;  // a function's result type
  QVPlainType result;
  std::vector<Parameter> parameters;
  std::vector<int32_t> grantees;
};

// One entry holds the whole candidate list of a name. The list may be empty: then a hit returns
// true with no candidates, which spares reading the rows of a name that has none.
struct Entry {
  QVCatalogueStamp stamp;
  std::vector<Routine> routines;
};

// Database generation, schema, kind word, name as written.
using Key = std::tuple<uint64_t, int32_t, std::string, std::string>;

// The tuple holds the kind word before the name, while the arguments come the other way round;
// both are plain text, so a swap would compile. Names compare byte for byte, so two spellings make
// two entries.
Key keyOf(const QVExecuteContext* context, int32_t schemaKey, const char* name, const char* kindWord) {
  return Key{context->database ? context->database->generation : 0, schemaKey, kindWord, name};
}

pthread_mutex_t gMutex = PTHREAD_MUTEX_INITIALIZER;
// Never destroyed: a session thread may still call in while the process
// ends.
std::map<Key, Entry>& gEntries = *new std::map<Key, Entry>;  // under gMutex
uint64_t gHits = 0;                                          // under gMutex

// A missing type is a success, recorded in typed; false means only that the type has a shape that
// cannot be copied.
bool copyType(const IL2Atom* type, bool* typed, QVPlainType* plain) {
  *typed = type != nullptr;
  return !type || qviswCopyPlainType(type, plain);
}

// On false the routine may be half filled and must be dropped, as qviswCacheRoutines does.
bool copyRoutine(const IL2Atom* node, Routine* routine) {
  routine->kind = il2Kind(node);
  const bool function = routine->kind == IL2KindFunction;
  if (!function && routine->kind != IL2KindProcedure) return false;
  routine->key = il2SlotInt(node, function ? IL2FunctionSlotKey : IL2ProcedureSlotKey);
  if (function && !copyType(il2Slot(node, IL2FunctionSlotReturnType), &routine->typed, &routine->result)) return false;
  const IL2Atom* parameters = il2Slot(node, function ? IL2FunctionSlotParameters : IL2ProcedureSlotParameters);
  for (int i = 0; i < il2ListCount(parameters); i++) {
    Parameter parameter;
    const IL2Atom* item = il2ListItem(parameters, i);
    // An empty item is still pushed, with present false, to keep later indexes in place: items A,
    // null, B give three parameters, not two.
    if (item) {
      if (il2Kind(item) != IL2KindRoutineParameter) return false;
      const char* name = il2SlotStringText(item, IL2RoutineParameterSlotName);
      parameter.present = true;
      parameter.key = il2SlotInt(item, IL2RoutineParameterSlotKey);
      parameter.position = il2SlotInt(item, IL2RoutineParameterSlotPosition);
      parameter.routine = il2SlotInt(item, IL2RoutineParameterSlotRoutine);
      parameter.mode = il2SlotInt(item, IL2RoutineParameterSlotMode);
      parameter.name = name ? name : "";
      if (!copyType(il2Slot(item, IL2RoutineParameterSlotType), &parameter.typed, &parameter.type)) return false;
    }
    routine->parameters.push_back(std::move(parameter));
  }
  return true;
}

IL2Atom* typeOf(QVExecuteContext* context, bool typed, const QVPlainType& plain) {
  return typed ? qviswMakePlainType(context, plain) : nullptr;
}

// The inverse of copyRoutine. The list is made at full size first, so skipping an absent parameter
// leaves its item empty at the right index.
IL2Atom* routineOf(QVExecuteContext* context, const Routine& routine) {
  IL2Atom* list = il2MakeList(context, uint32_t(routine.parameters.size()));
  for (size_t i = 0; i < routine.parameters.size(); i++) {
    const Parameter& p = routine.parameters[i];
    if (!p.present) continue;
    il2SetListItem(list, int(i),
                   il2Make7(context, IL2KindRoutineParameter, typeOf(context, p.typed, p.type), p.key, p.position,
                            il2MakeStringFromText(context, p.name.c_str()), p.routine, p.mode, nullptr));
  }
  if (routine.kind == IL2KindProcedure) return il2Make2(context, IL2KindProcedure, routine.key, list);
  return il2Make3(context, IL2KindFunction, typeOf(context, routine.typed, routine.result), routine.key, list);
}

}  // namespace

// Take the stamp before reading the routine rows, so that a change made meanwhile causes a miss
// later.
QVCatalogueStamp qviswRoutineStamp(QVExecuteContext* context) {
  return qviswCatalogueStampOf(context, kStampTables, sizeof kStampTables / sizeof kStampTables[0]);
}

bool qviswCachedRoutines(QVExecuteContext* context, int32_t schemaKey, const char* name, const char* kindWord,
                         const QVCatalogueStamp& stamp, std::vector<QVRoutineCandidate>* candidates) {
  // The null test must come first, because keyOf builds a string from the name. On any miss the
  // caller's candidates are left as they were.
  if (!stamp.valid || !name) return false;
  std::vector<Routine> routines;
  {
    KSMutexGuard guard(&gMutex);
    auto found = gEntries.find(keyOf(context, schemaKey, name, kindWord));
    if (found == gEntries.end() || !qviswSameStamp(found->second.stamp, stamp)) return false;
    // A full copy is needed: once the lock is released, another thread may replace the entry or
    // clear the map.
    routines = found->second.routines;
    gHits++;
  }
  // The nodes are made outside the lock: the zone may grow.
  candidates->clear();
  for (const Routine& routine : routines) candidates->push_back({routineOf(context, routine), routine.grantees});
  return true;
}

void qviswCacheRoutines(QVExecuteContext* context, int32_t schemaKey, const char* name, const char* kindWord,
                        const QVCatalogueStamp& stamp, const std::vector<QVRoutineCandidate>& candidates) {
  if (!stamp.valid || !name) return;
  Entry entry;
  entry.stamp = stamp;
  // All or nothing: if one routine cannot be copied, the name is not cached, since a shortened
  // list would hide a candidate from later calls. The copying is finished before the lock is
  // taken.
  for (const QVRoutineCandidate& candidate : candidates) {
    Routine routine;
    if (!candidate.routine || !copyRoutine(candidate.routine, &routine)) return;
    routine.grantees = candidate.grantees;
    entry.routines.push_back(std::move(routine));
  }
  KSMutexGuard guard(&gMutex);
  if (gEntries.size() >= kMaxEntries) gEntries.clear();
  // Assignment replaces an entry whose stamp no longer matches, so a name has at most one entry
  // per schema and kind word in a database.
  gEntries[keyOf(context, schemaKey, name, kindWord)] = std::move(entry);
}

void qviswFlushRoutineCache() {
  KSMutexGuard guard(&gMutex);
  // The hit counter is not reset, so it goes on counting across flushes.
  gEntries.clear();
}

size_t qviswRoutineCacheCount() {
  KSMutexGuard guard(&gMutex);
  return gEntries.size();
}

uint64_t qviswRoutineCacheHits() {
  KSMutexGuard guard(&gMutex);
  return gHits;
}
