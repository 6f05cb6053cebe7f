// The privilege cache: one per server process, the table and column
// privilege bits (QVCachePrivilege, QVPrivileges.h) of each (grantee, table)
// pair that has been asked about. A privilege is held when the grantee or
// PUBLIC holds it.
//
// Shape: a grantee vector indexed by grantee key (0 .. highestGrantee), each
// slot an array of entry pointers indexed by table key (0 .. highestTable);
// a null pointer means "not fetched yet". Vector, arrays and entries are
// blocks of the cache's memory zone "PrivilegeCheck".
//
// Locking: one mutex guards the vector, the arrays and the entries. The
// public tests hold it around both lookups (grantee, then PUBLIC) and drop
// it before any catalogue read for a message or any report. Fetching an
// entry reads the catalogue with the mutex dropped, so while it reads the
// vector and the arrays may be grown (and moved) or the slot filled by
// another thread: after re-taking the mutex the slot is found again from the
// root, and an entry another thread stored meanwhile wins (ours is freed).
// A flush of any pair during the read may have revoked what was read, so
// the read is then done again rather than stored (the cache counts flushes).
// Functions named "...Locked" and qvpchkGetEntry expect the mutex held.
// The mutex is taken after any lock of the table layer is released and
// never held while one is taken: the catalogue is read with it dropped.
//
// Keys are 32-bit signed; a negative key or INT_MAX has no slot and reads as
// "nothing held". Entries are created on first question and live until a
// flush: GRANT and REVOKE flush (grantee, table), DROP and ALTER of a table
// flush its entries, a transaction that ends on the rollback path flushes
// the pairs its connection noted (QVPrivilegeServices.qvacNotePrivilegeFetch).
//
// Neighbours: the session's user key, the server's PUBLIC key, the
// privilege-check switch and the connection's notes are reached through
// QVPrivilegeServices, set by the program before sessions run; the entry is
// read from the catalogue by QVPrivilegeReader (the catalogue reader unless a
// test installs its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "QVPrivileges.h"

struct QVExecuteContext;
struct IL2Atom;

enum : int32_t {
  QVERR_PRIVILEGE_REFUSED = 389,  // semantic, the privilege (and object)
};

// One (grantee, table) pair: the column count (-1 when the table's catalogue
// row is missing), the table bits and, after the record, one byte of column
// bits per column (ordinal position p at byte p - 1).
struct QVPrivilegeEntry {
  int32_t columnCount;
  uint8_t tableBits;
  uint8_t spare[3];
};

// The column bytes that follow the record.
inline uint8_t* qvpchkColumnBits(QVPrivilegeEntry* entry) { return reinterpret_cast<uint8_t*>(entry + 1); }
inline const uint8_t* qvpchkColumnBits(const QVPrivilegeEntry* entry) {
  return reinterpret_cast<const uint8_t*>(entry + 1);
}

// A new zeroed entry in the cache's zone with columnCount column bytes (none
// for a negative count). Readers build entries with it; the cache frees them.
QVPrivilegeEntry* qvpchkNewEntry(int32_t columnCount);
void qvpchkFreeEntry(QVPrivilegeEntry* entry);

// The rows of one pair. Called with the cache mutex dropped; returns a new
// entry (qvpchkNewEntry) or null when a privilege table cannot be opened,
// which leaves the pair unfetched so that the next question tries again.
using QVPrivilegeReader = QVPrivilegeEntry* (*)(QVExecuteContext* context, int32_t grantee, int32_t table);

struct QVPrivilegeServices {
  int32_t (*qvsesUserKey)(void* session);
  int32_t (*qvsrvPublicUserKey)(void* server);
  // Non-zero when privileges are checked (the server-wide switch); null: on.
  int32_t (*qvsrvPrivilegeChecks)(void* server);
  // The connection notes the pair it fetched; may be null.
  void (*qvacNotePrivilegeFetch)(void* connection, int32_t grantee, int32_t table);
};

// Installs the services (null: none) and the reader (null: the catalogue
// reader, qvpchkReadCatalogue); set before sessions run.
void qvpchkSetServices(const QVPrivilegeServices* services);
const QVPrivilegeServices& qvpchkServices();
void qvpchkSetReader(QVPrivilegeReader reader);

// The catalogue reader: TABLE_PRIVILEGES through index 0 and
// COLUMN_PRIVILEGES through index 1 with (grantee, table), the column count
// from the table's row, column positions from the columns' rows.
QVPrivilegeEntry* qvpchkReadCatalogue(QVExecuteContext* context, int32_t grantee, int32_t table);

// Start-up: notes PUBLIC's key (from the context's server), makes the zone
// and the mutex on first use. Shut-down: frees everything and the mutex.
void qvpchkInitialize(QVExecuteContext* context);
void qvpchkReleaseCache();

// 1 when grantee or PUBLIC holds any of bits on the table / on the column at
// zero-based index column. Under the mutex.
int qvpchkTableHasPrivilege(QVExecuteContext* context, int32_t grantee, int32_t table, QVCachePrivilege bits);
int qvpchkColumnHasPrivilege(QVExecuteContext* context, int32_t grantee, int32_t table, int32_t column,
                             QVCachePrivilege bits);

// The checker's tests for the session user: 1 when allowed; on refusal
// semantic error 389 naming the privilege and the object, and 0. Everything
// is allowed while the switch is off, inside a view's stored query
// (skipPrivilegeChecks) and for a table key of INT_MAX. The column check also
// allows root-table columns, expression columns, column definitions, columns
// without a key and, while a table definition is checked, the columns of
// the table being defined (a table node of tableDefList).
int qvpchkCheckTablePrivilege(QVExecuteContext* context, int32_t table, QVCachePrivilege privilege);
// Whether the session's privileges are tested at all now (the switch is
// on and no view's stored query is being checked).
int qvpchkChecksOn(QVExecuteContext* context);
int qvpchkCheckColumnPrivilege(QVExecuteContext* context, const IL2Atom* column, QVCachePrivilege privilege);

// The refusal texts: "<PRIV> ON <table>" and "<PRIV>(<column>) ON <table>",
// as long as the names make them. A null name stands as "TPK=<key>" /
// "CPK=<key>" (the object's catalogue row is missing).
std::string qvpchkTableRefusalText(QVCachePrivilege privilege, const char* tableName, int32_t tableKey);
std::string qvpchkColumnRefusalText(QVCachePrivilege privilege, const char* columnName, int32_t columnKey,
                                    const char* tableName, int32_t tableKey);

// The entry of the pair, fetched when absent; null when the pair has no slot
// or the fetch failed. Mutex held; it is dropped and re-taken by a fetch.
QVPrivilegeEntry* qvpchkGetEntry(QVExecuteContext* context, int32_t grantee, int32_t table);

void qvpchkFlushCacheForUserAndTable(QVExecuteContext* context, int32_t grantee, int32_t table);
void qvpchkFlushCacheForTable(QVExecuteContext* context, int32_t table);
void qvpchkFlushCache();

// For tests and EXTRACT: the number of entries held now.
size_t qvpchkEntryCount();
