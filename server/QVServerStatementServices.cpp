/*
 * Lets the statement layers read the server's records through tables of function pointers, whose
 * untyped session, server and connection arguments are cast back here. The longest path lists the
 * connections: under the server mutex each one is copied by value, with words that other threads
 * write loaded atomically, and after the unlock the host names are filled in from the saved
 * addresses. The remaining functions answer single questions about the database, its folders and
 * the calling session, or carry out the two SET statements. Installing hands over the tables and
 * registers those two executors.
 */
#include "QVServerStatementServices.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>

#include <cstdio>
#include <string>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "KSByteOrder.h"
#include "KSUniqueId.h"
#include "KSUtilities.h"
#include "KSZone.h"
#include "QVAgentConnection.h"
#include "QVArray.h"
#include "QVBackupStatements.h"
#include "QVCatalogueAccess.h"
#include "QVCheckSetStatements.h"
#include "QVCommonDefs.h"
#include "QVExecuteContext.h"
#include "QVExecuteStatement.h"
#include "QVExtractState.h"
#include "QVExtractWriters.h"
#include "QVPreparedStatements.h"
#include "QVServer.h"
#include "QVServerConnections.h"
#include "QVServerSettings.h"
#include "QVSession.h"

namespace {

QVSession* session(void* pointer) { return static_cast<QVSession*>(pointer); }
QVServer* server(void* pointer) { return static_cast<QVServer*>(pointer); }

// The set is made on the first request and kept in the session, so later calls get the same one.
// Test and store take no lock, so two threads must not ask for the same session at once.
QVPreparedStatements* preparedOf(void* s) {
  QVSession* owner = session(s);
  if (!owner->prepared) owner->prepared = qvpsAlloc();
  return owner->prepared;
}

// The word is read whole, but nothing orders it against other words: two values loaded one after
// the other may belong to different moments.
template <typename T>
T loadRelaxed(const T* word) {
  T value;
  __atomic_load(word, &value, __ATOMIC_RELAXED);
  return value;
}

// Both times are in seconds; the cast drops the fraction, so a difference of 12.3456 gives 12345.
int64_t millisecondsSince(double then, double now) { return int64_t((now - then) * 1000.0); }

std::string dotted(uint32_t a) {
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return text;
}

std::string quoted(const std::string& text) { return qvacQuotedEntry(text); }

// The transaction information of another thread's connection, from the
// words that may be read here; the current schema's name is left out (its
// owner replaces that text without a lock).
std::string listingInfo(QVAgentConnection* c, QVSession* s, bool hasTransaction) {
  static const char* const kLevels[] = {"READ UNCOMMITTED", "READ COMMITTED", "REPEATABLE READ", "SERIALIZABLE",
                                        "VERSIONED"};
  static const char* const kModes[] = {"READ ONLY", "READ WRITE"};
  static const char* const kDisciplines[] = {"OPTIMISTIC", "REALISTIC", "PESSIMISTIC", "DEFERRED"};
  auto yesNo = [](bool on) { return std::string(on ? "YES; " : "NO; "); };
  const int32_t level = loadRelaxed(&c->isolationLevel);
  const int32_t mode = loadRelaxed(&c->accessMode);
  const int32_t discipline = loadRelaxed(&c->lockingDiscipline);
  std::string info = "{ HAST = " + yesNo(hasTransaction);
  info += "ISOLATION = " + quoted(level >= 0 && level <= 4 ? kLevels[level] : "???");
  info += "ACCESS = " + quoted(mode >= 1 && mode <= 2 ? kModes[mode - 1] : "???");
  info += "LOCKING = " + quoted(discipline >= 0 && discipline <= 3 ? kDisciplines[discipline] : "???");
  info += "USER = " + quoted(s && s->userName && s->userName[0] ? s->userName : "???");
  info += "\"AUTO COMMIT\" = " + yesNo(s && loadRelaxed(&s->autoCommit));
  info += "SECURE = " + yesNo(c->secure != 0);
  info += "}";
  return info;
}

// One connection under the server mutex.
QVExtractConnection copyOf(QVAgentConnection* c, int32_t handle, double now) {
  QVExtractConnection copy{};
  copy.connection = c;
  copy.id = c->connectionId;
  copy.handle = handle;
  copy.address = dotted(c->peerAddress);
  copy.secure = c->secure;
  copy.transactionCount = loadRelaxed(&c->transactionCount);
  copy.acceptedMs = millisecondsSince(c->connectTime, now);
  // Only whether the pointer is set matters. It is not followed, since the owning thread may end
  // the transaction meanwhile.
  copy.hasTransaction = loadRelaxed(&c->explicitTransaction) != nullptr;
  copy.transactionMs = copy.hasTransaction ? millisecondsSince(loadRelaxed(&c->transactionStart), now) : 0;
  // Stays in place for a connection without a session, which returns early below.
  copy.userKey = QVSES_NO_KEY;
  QVSession* s = c->currentSession;
  // Built before the session test, so that a connection without a session still gets its text.
  copy.transactionInfo = listingInfo(c, s, copy.hasTransaction);
  if (!s) return copy;
  copy.hasSession = 1;
  copy.userKey = s->userKey;
  copy.user = s->userName ? s->userName : "";
  copy.systemUser = s->osUserName ? s->osUserName : "";
  copy.session = s->name ? s->name : "";
  copy.busy = loadRelaxed(&s->busy) != 0;
  copy.calls = loadRelaxed(&s->statementCount);
  copy.autocommit = loadRelaxed(&s->autoCommit) != 0;
  copy.executing = loadRelaxed(&s->executing) != 0;
  // The text is wanted only while a statement runs. The assignment copies it inside the lock, so
  // the result no longer depends on the session's buffer.
  if (copy.executing && s->sqlCopyMutex) {
    pthread_mutex_lock(s->sqlCopyMutex);
    if (s->sqlCopy) copy.sql = s->sqlCopy;
    pthread_mutex_unlock(s->sqlCopyMutex);
  }
  return copy;
}

// The peer's host name, else its dotted address.
std::string hostOf(uint32_t address) {
  // The lookup may wait on a name server, so this must not be called with the server mutex held.
  // The stored address is in host order and is turned to network order for the socket structure.
  struct sockaddr_in peer {};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(address);
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes the call fail when the address has no name, so that case reaches the dotted
  // form below.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&peer), sizeof peer, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0)
    return host;
  return dotted(address);
}

std::string transactionInfoOf(void* c) { return qvacTransactionInfo(static_cast<QVAgentConnection*>(c)); }

void databaseFacts(void* s, QVExtractDatabaseFacts* facts) {
  QVServer* record = server(s);
  facts->path = record->path;
  facts->name = record->name;
  facts->logSQL = record->sqlLog != nullptr;
  facts->port = record->port;
  facts->catalog = record->catalogName;
  facts->connectionMax = qvsrvConnectionMax(record);
  facts->createdSeconds = int64_t(record->creationTime);
  facts->uptimeSeconds = int64_t(qvsrvUptime(record));
  facts->encrypted = record->encipheredDisk;
  // The mode numbers shown differ from the role constants: cluster 3 becomes 1, master 1 becomes 2
  // and client 2 becomes 3; everything else is 0.
  switch (qvsrvSettings.replicationRole) {
    case QVSRV_ROLE_CLUSTER: facts->mode = 1; break;
    case QVSRV_ROLE_MASTER: facts->mode = 2; break;
    case QVSRV_ROLE_CLIENT: facts->mode = 3; break;
    default: facts->mode = 0; break;
  }
  // The member list is a property list of the server's own; not kept as
  // text yet, so a cluster member shows an empty list.
  if (facts->mode == 1) facts->members = "()";
  // A null entry becomes an empty string, so that the later arguments keep their positions.
  for (int i = 0; i < qvsrvSettings.argc && qvsrvSettings.argv; i++)
    facts->arguments.emplace_back(qvsrvSettings.argv[i] ? qvsrvSettings.argv[i] : "");
  char text[25] = {};
  facts->databaseId = ksUniqueIdToString(qvsrvDatabaseId(record), text);
  uint32_t words[3] = {};
  qvsrvSystemIdentity(record, words);
  KSUniqueId system{};
  // Stored with the high byte first, so the text is the same on every host: the word 0x01020304
  // becomes the bytes 01 02 03 04.
  for (int i = 0; i < 3; i++) store_be32(system.bytes + 4 * i, words[i]);
  facts->systemId = ksUniqueIdToString(&system, text);
}

void connectionsOf(void* s, std::vector<QVExtractConnection>* out) { qvsrvCopyConnections(server(s), out); }

std::string backupsFolder(void*) {
  const char* folder = QVCommonPath(QVPathBackups);
  return folder ? folder : "";
}
std::string transactionLogRoot(void*) {
  const char* folder = QVCommonPath(QVPathTransactionLogs);
  return folder ? folder : "";
}
std::string nameOf(void* s) { return qvsrvName(server(s)); }
volatile int32_t* stopFlagOf(void* c) { return qvacStopFlag(static_cast<QVAgentConnection*>(c)); }

int bootstrapping(void* s) { return qvsrvIsBootstrapping(server(s)) ? 1 : 0; }

// SET DESCRIBE SELECT: the session's switch, read by each SELECT.
int setDescribeSelect(QVExecuteContext* context, IL2Atom* statement) {
  qvsesSetDescribeSelect(session(context->session), il2SlotInt(statement, 1) == 1 ? 1 : 0);
  return 1;
}

// SET SQL IN USAGE: whether the session keeps the text it runs for EXTRACT
// USAGE; GLOBAL (checked for _SYSTEM) hands it to every connection.
int setSQLInUsage(QVExecuteContext* context, IL2Atom* statement) {
  // A slot value other than 1 means off. A GLOBAL request without a server in the context falls
  // back to the session's own switch.
  const int32_t on = il2SlotInt(statement, 1) == 1 ? 1 : 0;
  if (il2SlotInt(statement, 2) == 1 && context->server)
    qvsrvSetSQLInUse(server(context->server), on);
  else
    qvsesSetSQLInUse(session(context->session), on);
  return 1;
}

}  // namespace

// Entry i of peers belongs to entry i of out, so out must be empty on entry; earlier entries would
// shift the pairing and run past the end of peers.
void qvsrvCopyConnections(QVServer* record, std::vector<QVExtractConnection>* out) {
  // One reading of the clock serves all copies, so their ages can be compared with each other.
  const double now = ksWallTime();
  std::vector<uint32_t> peers;
  qvsrvLock(record);
  const int32_t count = qvaCount(qvsrvConnectionList(record));
  // The handle is the position in the list, and null entries are skipped without renumbering: with
  // the second of three entries null, the handles are 0 and 2.
  for (int32_t i = 0; i < count; i++)
    if (auto* c = static_cast<QVAgentConnection*>(qvaObjectAtIndex(qvsrvConnectionList(record), i))) {
      out->push_back(copyOf(c, i, now));
      peers.push_back(c->peerAddress);
    }
  qvsrvUnlock(record);
  // From the copied address: the connection may be gone by now.
  for (size_t i = 0; i < out->size(); i++) (*out)[i].host = hostOf(peers[i]);
}

void qvsrvInstallStatementServices() {
  // The tables are static so that the addresses handed over stay valid after this function
  // returns.
  static const QVPreparedServices kPrepared = {preparedOf};
  qvpsSetServices(&kPrepared);
  static const QVExtractServices kExtract = {connectionsOf, transactionInfoOf, databaseFacts, transactionLogRoot};
  qvexecSetExtractServices(&kExtract);
  static const QVBackupServices kBackup = {backupsFolder, nameOf, stopFlagOf, qvexecRestoreDatabaseFiles};
  qvexecSetBackupServices(&kBackup);
  static const QVSettingCheckServices kSettings = {bootstrapping};
  qviswSetSettingCheckServices(&kSettings);
  qvexecInstallExecutor(IL2KindSetDescribeSelect, setDescribeSelect);
  qvexecInstallExecutor(IL2KindSetSQLInUsage, setSQLInUsage);
}
