/*
 * Builds the replies to five EXTRACT statements about the running server by appending
 * property-list text to the context piece by piece. Each executor first tests what it depends on
 * and returns 0 before any reply is begun; after that it calls qvexecExtractBegin, appends its
 * pieces and returns the result of qvexecExtractFinish. The server's own figures come through the
 * function pointers behind gServices, the one piece of state shared here. USAGE and LOCKING both
 * work from a copied connection list, and LOCKING matches it by owner pointer to the database's
 * lock listing. DATABASE joins server facts with operating-system queries and with the zone and
 * storage statistics.
 */
#include "QVExtractState.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>

#include "IL2Atom.h"
#include "IODriver.h"
#include "KSZone.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCheckStatement.h"
#include "QVDataTypes.h"
#include "QVDecimal.h"
#include "QVEvaluate.h"
#include "QVExecContext.h"
#include "QVExecValues.h"
#include "QVExtractWriters.h"
#include "QVGenerateSQL.h"
#include "QVSessionErrors.h"
#include "QVTDatabaseFiles.h"
#include "QVTLockListing.h"
#include "QVTLogLookup.h"
#include "QVTRow.h"
#include "QVTTableHandle.h"

namespace {

// Value-initialised, so every function pointer in it is null. Executors therefore test only the
// pointer they need and never gServices itself.
const QVExtractServices kNoServices{};
const QVExtractServices* gServices = &kNoServices;

// Index number and column number used to look up a table by its id in QVBT_TABLES and to read its
// name from the row found.
constexpr uint32_t kTablesStorageIndex = 1;
constexpr uint32_t kName = 3;

// Returns 0 so that an executor can end with it in one return statement. The executors call it
// before qvexecExtractBegin, so no half-written reply is left behind.
int notAvailable(QVExecuteContext* context, const char* what) {
  qvsesExceptionCondition2(context, QVERR_NOT_AVAILABLE, what);
  return 0;
}

void appendQuotedString(QVExecuteContext* context, const std::string& text) {
  qvexecAppendQuoted(context, text.data(), text.size());
}

// Calls the service pointer without testing it, so a caller must have checked qvsrvConnections
// first, as LOCKING and USAGE do.
std::vector<QVExtractConnection> connections(QVExecuteContext* context) {
  std::vector<QVExtractConnection> list;
  gServices->qvsrvConnections(context->server, &list);
  return list;
}

// _SYSTEM sees every connection, any other user the ones running as it.
bool visible(QVExecuteContext* context, const QVExtractConnection& c) {
  // hasSession is tested before the keys are compared, so a connection without a session matches
  // no ordinary user, whatever its userKey holds.
  return qviswIsSystemUser(context) || (c.hasSession && c.userKey == qviswSessionUserKey(context));
}

const char* isolationText(uint32_t mode) {
  static const char* const kTexts[] = {"\"READ UNCOMMITTED\"; ", "\"READ COMMITTED\"; ", "\"REPEATABLE READ\"; ",
                                       "\"SERIALIZABLE\"; ", "\"VERSIONED\"; "};
  return mode < 5 ? kTexts[mode] : "\"???\"; ";
}

const char* lockingText(uint32_t discipline) {
  static const char* const kTexts[] = {"\"OPTIMISTIC\"; ", "\"REALISTIC\"; ", "\"PESSIMISTIC\"; ", "\"DEFERRED\"; "};
  return discipline < 4 ? kTexts[discipline] : "\"???\"; ";
}

const char* accessText(uint32_t access) {
  return access == 1 ? "\"READ ONLY\"; " : access == 2 ? "\"READ WRITE\"; " : "\"???\"; ";
}

// Writes the value that follows "TABLE = ", including its "; ". The order of the tests matters: id
// 0 and the two root tables with fixed texts are taken out first, then ids above highestRoot are
// looked up as catalogue rows, and what remains is named as a root table. With highestRoot 100, id
// 250 is looked up in QVBT_TABLES while id 40 goes to the last branch.
void appendLockedTable(QVExecuteContext* context, int32_t tableId, uint32_t highestRoot) {
  if (tableId == 0) {
    qvgsqlAppendString(context, "0; ");
  } else if (tableId == qvcatTableId(context, QVBT_ROOT_TABLES)) {
    qvgsqlAppendString(context, "\"root.tables\"; ");
  } else if (tableId == qvcatTableId(context, QVBT_ROOT_COLUMNS)) {
    qvgsqlAppendString(context, "\"root.columns\"; ");
  } else if (uint32_t(tableId) > highestRoot) {
    // The row may be null, for which reason the schema entry and the release below are guarded.
    // Column 2 of the row is the key under which the schema's name is found in QVBT_SCHEMATA.
    QVTRow* row = qvcatRowByIntKey(context, qvcatTableId(context, QVBT_TABLES), tableId, kTablesStorageIndex);
    qvexecAppendQuotedColumn(context, row, kName);
    qvgsqlAppendString(context, "; ");
    if (row) {
      qvgsqlAppendString(context, "SCHEMA = ");
      qvexecAppendQuotedName(context, QVBT_SCHEMATA, qvcatIntColumn(row, 2));
      qvgsqlAppendString(context, "; ");
      qvtReleaseRow(row);
    }
  } else {
    // The buffer lives only in this branch, so the name is written out before the branch ends. A
    // root id without a name still yields a value, for example "57 (<no name>)", which keeps the
    // list well formed.
    char buffer[QVCAT_ROOT_NAME_SIZE];
    if (const char* name = qvcatRootTableName(context, tableId, buffer)) qvexecAppendQuoted(context, name, strlen(name));
    else qvexecAppendf(context, "\"%d (<no name>)\"", int(tableId));
    qvgsqlAppendString(context, "; SCHEMA = DEFINITION_SCHEMA; ");
  }
}

}  // namespace

// Keeps the pointer and copies nothing, so the record must outlive every EXTRACT statement. Null
// selects the empty record, which keeps gServices from ever being null.
void qvexecSetExtractServices(const QVExtractServices* services) { gServices = services ? services : &kNoServices; }
const QVExtractServices* qvexecExtractServices() { return gServices; }

int qvexecExtractLocking(QVExecuteContext* context, IL2Atom* statement) {
  if (!gServices->qvsrvConnections || !context->database) return notAvailable(context, "EXTRACT LOCKING");
  // Slot 1 holding 1 asks for every lock; any other value leaves out those on tables with ids up
  // to highestRoot.
  const bool all = il2SlotInt(statement, 1) == 1;
  const bool system = qviswIsSystemUser(context);
  // This vector must stay alive and unchanged through the loop below, because owner points into
  // its elements.
  const std::vector<QVExtractConnection> list = connections(context);
  QVTLockListing* listing = qvtLockListing(context->database);
  const uint32_t highestRoot = uint32_t(qvcatTableId(context, QVBT_HIGHEST_ID));
  qvexecExtractBegin(context);
  qvgsqlPutChar(context, '(');
  bool first = true;
  // A null listing gives no passes through the loop, and the reply is then an empty list "()".
  for (uint32_t t = 0; listing && t < listing->count; t++) {
    const QVTTransactionLocks* transaction = listing->transactions[t];
    // Finds the connection whose pointer equals the transaction's owner. A transaction with a null
    // owner matches nothing and stays ownerless; _SYSTEM then sees its locks without ACID, USER or
    // SESSION.
    const QVExtractConnection* owner = nullptr;
    for (const QVExtractConnection& c : list)
      if (transaction->owner && c.connection == transaction->owner) owner = &c;
    // Another user's transactions, and those of no connection, are _SYSTEM's to see.
    if (!system && (!owner || !visible(context, *owner))) continue;
    // The separator depends on a flag and not on t, because skipped transactions would otherwise
    // leave a leading or doubled comma.
    if (!first) qvgsqlAppendString(context, ", ");
    first = false;
    qvgsqlPutChar(context, '{');
    if (owner) {
      qvexecAppendf(context, " ACID = \"%d,%d\";", int(owner->id), int(owner->handle));
      if (owner->hasSession) {
        if (!owner->user.empty()) {
          qvgsqlAppendString(context, " USER = ");
          appendQuotedString(context, owner->user);
          qvgsqlPutChar(context, ';');
        }
        if (!owner->session.empty()) {
          qvgsqlAppendString(context, " SESSION = ");
          appendQuotedString(context, owner->session);
          qvgsqlPutChar(context, ';');
        }
      }
    }
    qvgsqlAppendString(context, " LOCKS = (");
    bool firstLock = true;
    for (uint32_t l = 0; l < transaction->count; l++) {
      const QVTLockEntry* lock = transaction->locks[l];
      // Id 0 is also at or below highestRoot, so it too appears only when all locks are asked for.
      // A transaction whose locks are all skipped here is still listed, with "LOCKS = ()".
      if (!all && uint32_t(lock->tableId) <= highestRoot) continue;
      if (!firstLock) qvgsqlAppendString(context, ", ");
      firstLock = false;
      qvgsqlAppendString(context, "{ \"ISOLATION LEVEL\" = ");
      qvgsqlAppendString(context, isolationText(lock->mode));
      qvgsqlAppendString(context, "\"LOCKING\" = ");
      qvgsqlAppendString(context, lockingText(lock->discipline));
      qvgsqlAppendString(context, "ACCESS = ");
      qvgsqlAppendString(context, accessText(lock->access));
      qvgsqlAppendString(context, "BLOCKED = ");
      // The row field encodes the wait: -1 means not blocked, QVTLockWaitWholeTable means waiting
      // for the table, and any other value is the row index waited for. Row 12 gives "ROW; INDEX =
      // 12; ".
      if (lock->row == -1) qvgsqlAppendString(context, "NO; ");
      else if (lock->row == QVTLockWaitWholeTable) qvgsqlAppendString(context, "TABLE; ");
      else qvexecAppendf(context, "ROW; INDEX = %d; ", int(lock->row));
      qvgsqlAppendString(context, "TABLE = ");
      appendLockedTable(context, lock->tableId, highestRoot);
      qvgsqlPutChar(context, '}');
    }
    qvgsqlAppendString(context, "); }");
  }
  qvgsqlPutChar(context, ')');
  qvtFreeListing(listing);
  return qvexecExtractFinish(context);
}

// Lists the visible connections, one braced entry each. The session entries are left out when
// there is no session, and the SQL text also when nothing is executing, so a reader of the reply
// must not expect fixed fields.
int qvexecExtractUsage(QVExecuteContext* context, IL2Atom*) {
  if (!gServices->qvsrvConnections) return notAvailable(context, "EXTRACT USAGE");
  const std::vector<QVExtractConnection> list = connections(context);
  qvexecExtractBegin(context);
  qvgsqlPutChar(context, '(');
  bool first = true;
  for (const QVExtractConnection& c : list) {
    if (!visible(context, c)) continue;
    if (!first) qvgsqlAppendString(context, ", ");
    first = false;
    qvexecAppendf(context, "{ ACID = \"%d,%d\"; CIP = ", int(c.id), int(c.handle));
    appendQuotedString(context, c.address);
    qvgsqlAppendString(context, "; HOST = ");
    appendQuotedString(context, c.host);
    qvgsqlAppendString(context, c.secure ? "; SECURE = YES; " : "; SECURE = NO; ");
    // Milliseconds are split into seconds and a three-digit remainder: 12045 is written as 12.045,
    // and without the zero padding it would read as 12.45. TTIME below uses the same form.
    qvexecAppendf(context, "TCOUNT = %d; ATIME = %lld.%03d; ", int(c.transactionCount),
                  static_cast<long long>(c.acceptedMs / 1000), int(c.acceptedMs % 1000));
    if (c.hasTransaction)
      qvexecAppendf(context, "HAST = YES; TTIME = %lld.%03d; ", static_cast<long long>(c.transactionMs / 1000),
                    int(c.transactionMs % 1000));
    else
      qvgsqlAppendString(context, "HAST = NO; ");
    if (c.hasSession) {
      // The pairs hold pointers to the strings of c, so the texts are not copied. Unlike in
      // LOCKING, an empty user or session text is still written with its key.
      for (auto [key, text] : {std::pair{"USER = ", &c.user}, std::pair{"SYSTEM_USER = ", &c.systemUser},
                               std::pair{"SESSION = ", &c.session}}) {
        qvgsqlAppendString(context, key);
        appendQuotedString(context, *text);
        qvgsqlAppendString(context, "; ");
      }
      qvgsqlAppendString(context, c.busy ? "BUSY = \"YES\"; " : "BUSY = \"NO\"; ");
      qvexecAppendf(context, "CALLS = %d; AUTOC = %s; ", int(c.calls), c.autocommit ? "YES" : "NO");
      if (c.executing) {
        qvgsqlAppendString(context, "SQL = ");
        appendQuotedString(context, c.sql);
        qvgsqlAppendString(context, "; ");
      }
    }
    // The information text is a property list of the server's own making.
    qvgsqlAppendString(context, "tinfo=");
    qvgsqlAppend(context, c.transactionInfo.data(), c.transactionInfo.size());
    qvgsqlAppendString(context, "; }");
  }
  qvgsqlPutChar(context, ')');
  return qvexecExtractFinish(context);
}

// The service's text forms the whole body of the reply and is appended unescaped, with no braces
// added here, so it must already be a well-formed property list.
int qvexecExtractTransaction(QVExecuteContext* context, IL2Atom*) {
  if (!gServices->qvacTransactionInfoText || !context->connection)
    return notAvailable(context, "EXTRACT TRANSACTION");
  const std::string text = gServices->qvacTransactionInfoText(context->connection);
  qvexecExtractBegin(context);
  qvgsqlAppend(context, text.data(), text.size());
  return qvexecExtractFinish(context);
}

namespace {

// The count as a 32-bit integer; false when it is none.
bool logCount(QVExecuteContext* context, IL2Atom* expression, int32_t* count) {
  QVExpr value;
  qvexecEvaluateExpression(context, expression, &value);
  // A false return has two meanings: with an exception or error already recorded the evaluation
  // failed, and without one the value is unusable as a count. The caller tells them apart by the
  // same two counters.
  if (context->exceptionCount || context->errorCount) return false;
  qvexecLoadValue(&value);
  if (value.isNull) return false;
  switch (qvexecTypeCode(&value)) {
    case QVTypeInteger: *count = value.ival; return true;
    case QVTypeSmallint: *count = value.sival; return true;
    case QVTypeTinyint: *count = value.tival; return true;
    case QVTypeLongint:
      // Checked before the cast, since 2147483648 would otherwise turn into -2147483648 and be
      // taken as a count.
      if (value.longValue < INT32_MIN || value.longValue > INT32_MAX) return false;
      *count = int32_t(value.longValue);
      return true;
    // Other types count only if they carry a decimal that converts with the result QVDecExact; a
    // value without a decimal is refused.
    default: return value.decimal && qvdecToInt(value.decimal, count) == QVDecExact;
  }
}

}  // namespace

int qvexecExtractTransactionLogs(QVExecuteContext* context, IL2Atom* statement) {
  int32_t wanted = 0;
  if (!logCount(context, il2Slot(statement, 1), &wanted)) {
    // Raises the range exception only if evaluation recorded nothing itself, so the original error
    // is not joined by a second one.
    if (context->exceptionCount == 0 && context->errorCount == 0)
      qvsesExceptionCondition(context, QVERR_EXTRACT_COUNT_RANGE);
    return 0;
  }
  // Without a database the status stays null and the reply is "{}", the same as for an empty
  // status list; neither is an error.
  QVTLogStatusList* status = context->database ? qvtLogStatus(context->database, 0) : nullptr;
  qvexecExtractBegin(context);
  qvgsqlPutChar(context, '{');
  if (status && !status->statuses.empty()) {
    size_t actual = status->statuses.size();
    // Caps the number of entries only for a positive count. With 10 logs, a request for 3 lists 3,
    // a request for 50 lists 10, and 0 or a negative number lists all 10. ACTUAL shows the result
    // and REQUESTED the number as given.
    if (wanted > 0 && size_t(wanted) < actual) actual = size_t(wanted);
    // Value-initialised before the service is asked, so without that service the name is empty and
    // the statement still answers.
    const QVExtractDatabaseFacts facts = [&] {
      QVExtractDatabaseFacts f{};
      if (gServices->qvsrvDatabaseFacts && context->server) gServices->qvsrvDatabaseFacts(context->server, &f);
      return f;
    }();
    const std::string root =
        gServices->qvsrvTransactionLogRoot && context->server ? gServices->qvsrvTransactionLogRoot(context->server) : "";
    std::string name = facts.name;
    // Cuts at the first ".qv" in the file name, so "sales.qvdb" becomes "sales", the last part of
    // ROOT_DIR. A name without it is used whole.
    if (const size_t cut = name.find(".qv"); cut != std::string::npos) name.resize(cut);
    // LIMIT is shifted right by 20 bits, so a limit of 104857600 is shown as 100.
    qvexecAppendf(context, "\"CURRENT TRANSACTION\" = %u; LIMIT = %u; ACTUAL = %d; REQUESTED = %d; ROOT_DIR = ",
                  status->lastNumber, qvtLogLimit(context->database) >> 20, int(actual), int(wanted));
    appendQuotedString(context, root + "/" + name);
    qvgsqlAppendString(context, "; STATS = (");
    for (size_t i = 0; i < actual; i++) {
      const QVTLogStatus& s = status->statuses[i];
      // Both numbers being 0 marks an entry whose log range is unknown. Its times are then written
      // as "(Unknown)", while FIRST and LAST still appear as 0.
      const bool known = s.firstNumber != 0 || s.lastNumber != 0;
      if (i > 0) qvgsqlAppendString(context, ", ");
      qvgsqlAppendString(context, "{ DATABASE = ");
      appendQuotedString(context, s.databaseName);
      qvgsqlAppendString(context, "; HOST = ");
      appendQuotedString(context, s.hostName);
      qvexecAppendf(context, "; CHANGED = %d; START = ", s.otherDatabase ? 1 : 0);
      appendQuotedString(context, known ? std::string(s.firstTime) : std::string("(Unknown)"));
      qvgsqlAppendString(context, "; END = ");
      appendQuotedString(context, known ? std::string(s.lastTime) : std::string("(Unknown)"));
      qvexecAppendf(context, "; FIRST = %u; LAST = %u; DISCONTINUED = %d; SIZE = %llu; DIRECTORY = ", s.firstNumber,
                    s.lastNumber, s.stopped ? 1 : 0, static_cast<unsigned long long>(s.size));
      appendQuotedString(context, s.directoryName);
      qvgsqlAppendString(context, "; }");
    }
    qvgsqlAppendString(context, "); ");
  }
  // Stands outside the block above so that a list that exists but has no entries is released as
  // well.
  if (status) qvttlFreeStatusList(status);
  qvgsqlPutChar(context, '}');
  return qvexecExtractFinish(context);
}

namespace {

constexpr const char* kServerIdentity = "Quernvale Server - ";
constexpr const char* kServerVersion = "4.1.15";

// Column 0 of the first row of the database's own information table (id 0).
std::string databaseVersion(QVExecuteContext* context) {
  // Needs an open transaction to read the table. A missing transaction, table or row each lead to
  // "Unknown", not to a failed statement.
  QVTTableHandle* info = context->transaction ? qvtOpenTable(context->transaction, 0, 0) : nullptr;
  QVTScan scan{};
  QVTRow* row = info ? qvtFirstRow(&scan, info) : nullptr;
  if (!row) return "Unknown";
  uint32_t length = 0;
  const uint8_t* bytes = qvtGetColumnValue(row, 0, &length);
  // The length is bounded by both the column's size and the first zero byte, so a value without a
  // terminator is not read past its end. The text is copied before the row is released.
  std::string text = bytes ? std::string(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), length)) : "";
  qvtReleaseRow(row);
  // 19 is the length of kServerIdentity, and the two must change together. "Quernvale Server -
  // 4.1.15" leaves "4.1.15"; if nothing is left, the answer is "Unknown".
  if (text.find(kServerIdentity) != std::string::npos && text.size() >= 19) text.erase(0, 19);
  return text.empty() ? "Unknown" : text;
}

// Writes a comma-separated list of quoted addresses for the caller's parentheses. If the
// interfaces cannot be read it writes nothing, and the caller's list stays empty but valid.
void appendHardwareAddresses(QVExecuteContext* context) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  bool first = true;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // On Linux the AF_PACKET entries are the ones that carry the link-layer address, and an
    // interface may have no address at all, so the null test must come first.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    // The format below prints exactly six bytes, so interfaces with another address length are
    // skipped. The first flag changes only after an address is written, which keeps the commas
    // right after a skip.
    if (link->sll_halen != 6) continue;
    const unsigned char* m = link->sll_addr;
    qvexecAppendf(context, "%s\"%02x:%02x:%02x:%02x:%02x:%02x\"", first ? "" : ", ", m[0], m[1], m[2], m[3], m[4], m[5]);
    first = false;
  }
  freeifaddrs(list);
}

// Appends one complete "ZONE INFO" entry inside the caller's open brace, or nothing when there are
// no statistics. The statistics are released here with ksZoneFree.
void appendZones(QVExecuteContext* context) {
  KSZoneStatistics* zones = ksZoneStatistics();
  if (!zones) return;
  qvexecAppendf(context, "\"ZONE INFO\" = { CREATED = %u; DELETED = %u; ZONES = (", zones->zonesMade,
                zones->zonesReleased);
  for (uint32_t i = 0; i < zones->entryCount; i++) {
    const KSZoneStatisticsEntry& z = zones->entries[i];
    qvgsqlAppendString(context, i > 0 ? ", { NAME = " : "{ NAME = ");
    // The name is a fixed-size array, so the scan stops at its size even if it is filled without a
    // terminator.
    qvexecAppendQuoted(context, z.name, strnlen(z.name, sizeof z.name));
    qvexecAppendf(context, "; \"VM SIZE SMALL\" = %llu; \"VM SIZE LARGE\" = %llu; \"ALLOCATED BYTES\" = %llu; ",
                  static_cast<unsigned long long>(z.totalAreaBytes), static_cast<unsigned long long>(z.largeBlockBytes),
                  static_cast<unsigned long long>(z.smallBytesInUse));
    qvexecAppendf(context, "\"FREE BYTES\" = %llu; \"ALLOCATED PIECES\" = %llu; \"FREE PIECES\" = %llu; }",
                  static_cast<unsigned long long>(z.smallFreeBytes),
                  static_cast<unsigned long long>(z.smallBlocksAllocated), static_cast<unsigned long long>(z.freePieces));
  }
  qvgsqlAppendString(context, "); }; ");
  ksZoneFree(nullptr, zones);
}

// Appends a nested "IO SYSTEM" entry: block figures first, then the "DESCR CACHE" and "RDD CACHE"
// lists inside it. Without a database or statistics it writes nothing, and the caller's text
// remains valid.
void appendStorage(QVExecuteContext* context) {
  IOStorageStatistics* s = context->database ? qvtDriverStatistics(context->database) : nullptr;
  if (!s) return;
  using u = unsigned long long;
  qvexecAppendf(context, "\"IO SYSTEM\" = { \"BLOCK SIZE\" = %llu; \"ALLOCATED BLOCKS\" = %llu; \"FREE BLOCKS\" = %llu; ",
                u(s->blockSize), u(s->allocatedBlocks), u(s->freeBlocks));
  qvexecAppendf(context, "\"DESCR CACHE\" = { READS = %llu; WRITES = %llu; HITS = %llu; PAGES = %llu; ",
                u(s->descriptorReads), u(s->descriptorWrites), u(s->descriptorHits), u(s->descriptorCacheEntries));
  qvexecAppendf(context, "\"PAGE COUNT\" = %llu; SIZE = %llu; ", u(s->descriptorCacheSize), u(s->descriptorCacheBytes));
  qvexecAppendf(context, "\"READS COUNT\" = %llu; \"READS BLOCKS\" = %llu; \"WRITES COUNT\" = %llu; "
                "\"WRITES BLOCKS\" = %llu; }; ", u(s->reads), u(s->blocksRead), u(s->writes), u(s->blocksWritten));
  qvexecAppendf(context, "\"RDD CACHE\" = { \"SYNC COUNT\" = %llu; \"DRIVER ENABLED\" = %s; ", u(s->syncs),
                s->driverEnabled ? "YES" : "NO");
  // With the driver disabled, "RDD CACHE" holds just the sync count and "DRIVER ENABLED" = NO.
  if (s->driverEnabled) {
    // This SIZE is shifted right by 20 bits, so 67108864 is shown as 64, whereas the SIZE in
    // "DESCR CACHE" is written unscaled.
    qvexecAppendf(context, "SIZE = %llu; PAGES = %llu; \"DEFRAG PAGES\" = %llu; \"PAGES IN CACHE\" = %llu; "
                  "\"FREE PAGES\" = %llu; ", u(s->rawCacheSize >> 20), u(s->rawPageCount), u(s->rawIOBufferPages),
                  u(s->rawHashedPages), u(s->rawFreePages));
    qvexecAppendf(context, "\"PAGES PENDING INPUT\" = %llu; \"PENDING SYNCS\" = %llu; \"PAGES PENDING OUTPUT\" = %llu; ",
                  u(s->rawPagesPendingInput), u(s->rawSealedBatches), u(s->rawPagesPendingOutput));
    qvexecAppendf(context, "\"READ COUNT\" = %llu; \"READ BLOCKS\" = %llu; \"READ HITS\" = %llu; "
                  "\"READ STALLS\" = %llu; \"READ WAITS\" = %llu; ", u(s->rawReadCount), u(s->rawReadBlocks),
                  u(s->rawReadHits), u(s->rawReadStalls), u(s->rawReadWaits));
    qvexecAppendf(context, "\"WRITE COUNT\" = %llu; \"WRITE BLOCKS\" = %llu; \"WRITE STALLS\" = %llu; ",
                  u(s->rawWriteCount), u(s->rawWriteBlocks), u(s->rawWriteStalls));
    qvexecAppendf(context, "\"DEVICE READ COUNT\" = %llu; \"DEVICE WRITE COUNT\" = %llu; ", u(s->rawDeviceReadCount),
                  u(s->rawDeviceWriteCount));
  }
  // Closes two levels, "RDD CACHE" and then "IO SYSTEM", so it must run whether or not the driver
  // figures were written.
  qvgsqlAppendString(context, "}; }; ");
  qvtFreeListing(s);
}

}  // namespace

int qvexecExtractDatabase(QVExecuteContext* context, IL2Atom*) {
  if (!gServices->qvsrvDatabaseFacts || !context->server) return notAvailable(context, "EXTRACT DATABASE");
  QVExtractDatabaseFacts facts{};
  // Preset because 0 would be printed as a real limit: if the service does not set the field, -1
  // remains and "CONNECTION MAX" is left out.
  facts.connectionMax = -1;
  gServices->qvsrvDatabaseFacts(context->server, &facts);
  struct stat file {};
  // A file that cannot be examined is reported with size 0; the statement goes on.
  const long long size = stat(facts.path.c_str(), &file) == 0 ? static_cast<long long>(file.st_size) : 0;
  qvexecExtractBegin(context);
  qvexecAppendf(context, "{PID = %d; \"DB SIZE\" = %lld; \"DB FILE\" = ", int(getpid()), size);
  appendQuotedString(context, facts.path);
  qvgsqlAppendString(context, "; ");
  if (facts.logSQL) {
    struct stat folder {};
    // The log folder counts only if it is set, exists and is a directory. Then folder "/logs" and
    // name "sales.qvdb" give "/logs/sales.qvdb.sql"; otherwise ".sql" is appended to the database
    // path, as in "/data/sales.qvdb.sql".
    const bool isFolder = !facts.sqlLogFolder.empty() && stat(facts.sqlLogFolder.c_str(), &folder) == 0 &&
                          S_ISDIR(folder.st_mode);
    qvgsqlAppendString(context, "\"SQL LOG FILE\" = ");
    appendQuotedString(context, (isFolder ? facts.sqlLogFolder + "/" + facts.name : facts.path) + ".sql");
    qvgsqlAppendString(context, "; ");
  }
  qvgsqlAppendString(context, "\"DB VERSION\" = ");
  appendQuotedString(context, databaseVersion(context));
  qvexecAppendf(context, "; \"QV VERSION\" = \"%s\"; PORT = %d; CATALOG = ", kServerVersion, int(facts.port));
  appendQuotedString(context, facts.catalog);
  qvgsqlAppendString(context, "; ");
  if (facts.connectionMax != -1) qvexecAppendf(context, "\"CONNECTION MAX\" = %d; ", int(facts.connectionMax));
  qvexecAppendf(context, "CREATED = %lld; UPTIME = %lld; ENCRYPTED = %s; MODE = ",
                static_cast<long long>(facts.createdSeconds), static_cast<long long>(facts.uptimeSeconds),
                facts.encrypted ? "YES" : "NO");
  // MEMBERS is written for mode 1 alone. Mode 0 and any unknown number fall to STANDALONE, so MODE
  // always has a value after the "MODE = " written above.
  switch (facts.mode) {
    case 1:
      qvgsqlAppendString(context, "CLUSTER; MEMBERS = ");
      qvgsqlAppend(context, facts.members.data(), facts.members.size());  // a property list of the server's making
      qvgsqlAppendString(context, "; ");
      break;
    case 2: qvgsqlAppendString(context, "\"REPLICATION MASTER\"; "); break;
    case 3: qvgsqlAppendString(context, "\"REPLICATION CLIENT\"; "); break;
    default: qvgsqlAppendString(context, "STANDALONE; "); break;
  }
  qvgsqlAppendString(context, facts.logSQL ? "\"LOG SQL\" = YES; " : "\"LOG SQL\" = NO; ");
  utsname system{};
  // Joins system name and machine, for example "Linux x86_64", and falls back to "Unknown" if the
  // call fails.
  const std::string platform = uname(&system) == 0 ? std::string(system.sysname) + " " + system.machine : "Unknown";
  qvgsqlAppendString(context, "PLATFORM = ");
  appendQuotedString(context, platform);
  qvgsqlAppendString(context, "; SID = ");
  appendQuotedString(context, facts.databaseId);
  qvgsqlAppendString(context, "; DID = ");
  appendQuotedString(context, facts.systemId);
  qvgsqlAppendString(context, "; MAC_ADDRS = (");
  appendHardwareAddresses(context);
  qvexecAppendf(context, "); ARGC = %d; ARGV = (", int(facts.arguments.size()));
  for (size_t i = 0; i < facts.arguments.size(); i++) {
    if (i > 0) qvgsqlAppendString(context, ", ");
    appendQuotedString(context, facts.arguments[i]);
  }
  qvgsqlAppendString(context, "); ");
  // Both helpers write whole entries with their own "; " or nothing, so the closing brace can
  // follow directly in either case.
  appendZones(context);
  appendStorage(context);
  qvgsqlPutChar(context, '}');
  return qvexecExtractFinish(context);
}
