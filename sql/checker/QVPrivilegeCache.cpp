// The privilege cache's structure and locking; reading the catalogue and the
// checks that name objects in their refusals are in QVPrivilegeCatalogue.cpp.
//
// Growth moves the vector and the arrays (zone reallocation), so no pointer
// into them is kept across a fetch, which drops the mutex: qvpchkGetEntry
// finds the slot again from the root after every fetch.
#include "QVPrivilegeCache.h"

#include <pthread.h>

#include <cinttypes>
#include <climits>
#include <cstring>

#include "IL2Kinds.h"
#include "KSDiagnostics.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVExecuteContext.h"
#include "QVSessionErrors.h"

namespace {

struct GranteeSlot {
  int32_t highestTable;       // -1: no array yet
  QVPrivilegeEntry** entries;  // highestTable + 1 pointers
};

struct Cache {
  KSZone* zone = nullptr;
  pthread_mutex_t* mutex = nullptr;
  int32_t publicKey = INT32_MAX;
  int32_t highestGrantee = 0;  // with grantees == null: no vector
  GranteeSlot* grantees = nullptr;
  size_t entries = 0;
  uint64_t flushes = 0;  // raised by every flush, so that a fetch sees one that ran during its read
};

Cache gCache;
QVPrivilegeServices gServices{};
QVPrivilegeReader gReader = nullptr;

constexpr uint32_t kZoneFirstArea = 65536;
constexpr uint32_t kZoneExtension = 65536;
constexpr uint32_t kZoneLargeBlock = 32768;

bool hasSlot(int32_t key) { return key >= 0 && key != INT32_MAX; }

// Room for key in the vector and the grantee's array; new space cleared.
GranteeSlot* growTo(int32_t grantee, int32_t table) {
  if (!gCache.grantees || grantee > gCache.highestGrantee) {
    int32_t oldCount = gCache.grantees ? gCache.highestGrantee + 1 : 0;
    auto* grown = static_cast<GranteeSlot*>(
        ksZoneRealloc(gCache.zone, gCache.grantees, sizeof(GranteeSlot) * (static_cast<size_t>(grantee) + 1)));
    for (int32_t g = oldCount; g <= grantee; g++) grown[g] = GranteeSlot{-1, nullptr};
    gCache.grantees = grown;
    gCache.highestGrantee = grantee;
  }
  GranteeSlot* slot = &gCache.grantees[grantee];
  if (table > slot->highestTable) {
    auto* grown = static_cast<QVPrivilegeEntry**>(
        ksZoneRealloc(gCache.zone, slot->entries, sizeof(QVPrivilegeEntry*) * (static_cast<size_t>(table) + 1)));
    std::memset(grown + (slot->highestTable + 1), 0,
                sizeof(QVPrivilegeEntry*) * static_cast<size_t>(table - slot->highestTable));
    slot->entries = grown;
    slot->highestTable = table;
  }
  return slot;
}

// The slot of the pair when the vector and the array already reach it.
QVPrivilegeEntry** findSlot(int32_t grantee, int32_t table) {
  if (!gCache.grantees || grantee > gCache.highestGrantee) return nullptr;
  GranteeSlot* slot = &gCache.grantees[grantee];
  if (table > slot->highestTable) return nullptr;
  return &slot->entries[table];
}

constexpr int kFetchAttempts = 16;

void flushSlotLocked(int32_t grantee, int32_t table) {
  if (qvsrvDebugLevel > 2) ksLogMessage("_flushCacheForUserAndTable, grantePK=%d, tablePK=%d", grantee, table);
  gCache.flushes++;
  QVPrivilegeEntry** slot = findSlot(grantee, table);
  if (slot && *slot) {
    qvpchkFreeEntry(*slot);
    *slot = nullptr;
    gCache.entries--;
  }
}

// Reads the pair with the mutex dropped and stores what it read unless
// another thread stored an entry meanwhile. A flush during the read (a
// REVOKE that committed) may have made it stale: it is read again, and
// after kFetchAttempts such reads the pair stays unfetched ("nothing
// held" this time; the next question reads again).
void fetchTablePrivileges(QVExecuteContext* context, int32_t grantee, int32_t table) {
  if (qvsrvDebugLevel > 2) ksLogMessage("_fetchTablePrivileges, grantePK=%d, tablePK=%d", grantee, table);
  QVPrivilegeReader reader = gReader ? gReader : qvpchkReadCatalogue;
  QVPrivilegeEntry* read = nullptr;
  for (int attempt = 0; attempt < kFetchAttempts && !read; attempt++) {
    const uint64_t flushes = gCache.flushes;
    pthread_mutex_unlock(gCache.mutex);
    read = reader(context, grantee, table);
    pthread_mutex_lock(gCache.mutex);
    if (!read) return;
    if (gCache.flushes != flushes) {
      qvpchkFreeEntry(read);
      read = nullptr;
    }
  }
  if (!read) return;
  QVPrivilegeEntry** slot = &growTo(grantee, table)->entries[table];
  if (*slot) {
    qvpchkFreeEntry(read);
    return;
  }
  *slot = read;
  gCache.entries++;
  if (gServices.qvacNotePrivilegeFetch && context && context->connection)
    gServices.qvacNotePrivilegeFetch(context->connection, grantee, table);
}

// Whether grantee or PUBLIC holds bits; test reads one entry's bits.
template <typename Test>
int holds(QVExecuteContext* context, int32_t grantee, int32_t table, Test test) {
  if (!gCache.mutex) return 0;
  pthread_mutex_lock(gCache.mutex);
  int held = 0;
  if (QVPrivilegeEntry* entry = qvpchkGetEntry(context, grantee, table)) held = test(entry);
  if (!held && grantee != gCache.publicKey) {
    if (QVPrivilegeEntry* entry = qvpchkGetEntry(context, gCache.publicKey, table)) held = test(entry);
  }
  pthread_mutex_unlock(gCache.mutex);
  return held;
}

void freeAllLocked() {
  gCache.flushes++;
  if (!gCache.grantees) return;
  for (int32_t g = 0; g <= gCache.highestGrantee; g++) {
    GranteeSlot& slot = gCache.grantees[g];
    for (int32_t t = 0; t <= slot.highestTable; t++) {
      if (slot.entries[t]) qvpchkFreeEntry(slot.entries[t]);
    }
    if (slot.entries) ksZoneFree(gCache.zone, slot.entries);
  }
  ksZoneFree(gCache.zone, gCache.grantees);
  gCache.grantees = nullptr;
  gCache.highestGrantee = 0;
  gCache.entries = 0;
}

const char* tablePrivilegeName(QVCachePrivilege privilege) {
  switch (privilege) {
    case QVPCHK_SELECT: return "SELECT";
    case QVPCHK_UPDATE: return "UPDATE";
    case QVPCHK_REFERENCES: return "REFERENCES";
    default: return "DELETE";
  }
}

const char* columnPrivilegeName(QVCachePrivilege privilege) {
  switch (privilege) {
    case QVPCHK_SELECT: return "SELECT";
    case QVPCHK_UPDATE: return "UPDATE";
    default: return "REFERENCES";
  }
}

void appendName(std::string& text, const char* name, const char* missing, int32_t key) {
  if (name) {
    text += name;
  } else {
    text += missing;
    text += std::to_string(key);
  }
}

}  // namespace

QVPrivilegeEntry* qvpchkNewEntry(int32_t columnCount) {
  size_t bytes = sizeof(QVPrivilegeEntry) + (columnCount > 0 ? static_cast<size_t>(columnCount) : 0);
  auto* entry = static_cast<QVPrivilegeEntry*>(ksZoneCalloc(gCache.zone ? gCache.zone : ksDefaultZone(), 1, bytes));
  entry->columnCount = columnCount < 0 ? -1 : columnCount;
  return entry;
}

void qvpchkFreeEntry(QVPrivilegeEntry* entry) {
  if (entry) ksZoneFree(gCache.zone ? gCache.zone : ksDefaultZone(), entry);
}

const QVPrivilegeServices& qvpchkServices() { return gServices; }

void qvpchkSetServices(const QVPrivilegeServices* services) { gServices = services ? *services : QVPrivilegeServices{}; }

void qvpchkSetReader(QVPrivilegeReader reader) { gReader = reader; }

void qvpchkInitialize(QVExecuteContext* context) {
  if (gServices.qvsrvPublicUserKey && context) gCache.publicKey = gServices.qvsrvPublicUserKey(context->server);
  if (!gCache.zone) gCache.zone = ksZoneCreate("PrivilegeCheck", kZoneFirstArea, kZoneExtension, kZoneLargeBlock);
  if (!gCache.mutex) gCache.mutex = ksMutexCreate(gCache.zone);
}

void qvpchkReleaseCache() {
  if (!gCache.mutex) return;
  pthread_mutex_lock(gCache.mutex);
  freeAllLocked();
  pthread_mutex_unlock(gCache.mutex);
  ksMutexDestroy(gCache.zone, gCache.mutex);
  gCache.mutex = nullptr;
  ksZoneRelease(gCache.zone);
  gCache.zone = nullptr;
}

QVPrivilegeEntry* qvpchkGetEntry(QVExecuteContext* context, int32_t grantee, int32_t table) {
  if (!hasSlot(grantee) || !hasSlot(table)) return nullptr;
  QVPrivilegeEntry** slot = &growTo(grantee, table)->entries[table];
  if (!*slot) fetchTablePrivileges(context, grantee, table);
  // Found again from the root: the fetch may have moved the vector.
  slot = findSlot(grantee, table);
  QVPrivilegeEntry* entry = slot ? *slot : nullptr;
  if (qvsrvDebugLevel > 2)
    ksLogMessage("granteePK=%d, tablePK=%d, privs=0x%x", grantee, table, entry ? entry->tableBits : 0u);
  return entry;
}

int qvpchkTableHasPrivilege(QVExecuteContext* context, int32_t grantee, int32_t table, QVCachePrivilege bits) {
  return holds(context, grantee, table, [bits](const QVPrivilegeEntry* entry) { return (entry->tableBits & bits) != 0; });
}

int qvpchkColumnHasPrivilege(QVExecuteContext* context, int32_t grantee, int32_t table, int32_t column,
                             QVCachePrivilege bits) {
  return holds(context, grantee, table, [column, bits](const QVPrivilegeEntry* entry) {
    return column >= 0 && column < entry->columnCount && (qvpchkColumnBits(entry)[column] & bits) != 0;
  });
}

void qvpchkFlushCacheForUserAndTable(QVExecuteContext*, int32_t grantee, int32_t table) {
  if (!gCache.mutex) return;
  pthread_mutex_lock(gCache.mutex);
  flushSlotLocked(grantee, table);
  pthread_mutex_unlock(gCache.mutex);
}

void qvpchkFlushCacheForTable(QVExecuteContext*, int32_t table) {
  if (qvsrvDebugLevel > 2) ksLogMessage("qvpchkFlushCacheForTable, tablePK=%d", table);
  if (!gCache.mutex) return;
  pthread_mutex_lock(gCache.mutex);
  if (gCache.grantees) {
    for (int32_t g = 0; g <= gCache.highestGrantee; g++) flushSlotLocked(g, table);
  }
  pthread_mutex_unlock(gCache.mutex);
}

void qvpchkFlushCache() {
  if (!gCache.mutex) return;
  pthread_mutex_lock(gCache.mutex);
  freeAllLocked();
  pthread_mutex_unlock(gCache.mutex);
}

size_t qvpchkEntryCount() {
  if (!gCache.mutex) return 0;
  pthread_mutex_lock(gCache.mutex);
  size_t count = gCache.entries;
  pthread_mutex_unlock(gCache.mutex);
  return count;
}

std::string qvpchkTableRefusalText(QVCachePrivilege privilege, const char* tableName, int32_t tableKey) {
  std::string text = tablePrivilegeName(privilege);
  text += " ON ";
  appendName(text, tableName, "TPK=", tableKey);
  return text;
}

std::string qvpchkColumnRefusalText(QVCachePrivilege privilege, const char* columnName, int32_t columnKey,
                                    const char* tableName, int32_t tableKey) {
  std::string text = columnPrivilegeName(privilege);
  text += '(';
  appendName(text, columnName, "CPK=", columnKey);
  text += ") ON ";
  appendName(text, tableName, "TPK=", tableKey);
  return text;
}
