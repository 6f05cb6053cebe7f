// The EXTRACT executors of the running server and its sessions: DATABASE,
// LOCKING, USAGE, TRANSACTION and TRANSACTION LOGS. Each writes one
// property-list reply through QVExtractWriters.h and answers 1.
//
// The server's records (its connections, sessions, settings) belong to the
// server layer, above this one; it hands them over through
// QVExtractServices, set at start-up before sessions run (tests set
// fakes). Without a service the statement answers exception 123 ("not
// available"), never an invented figure.
//
// Connections are handed over as copies (QVExtractConnection) that the
// server takes under its own mutex, the one that guards its connection
// list, and the session's mutex for the SQL text: the executor writes from
// the copies, so no connection or session can go away while it writes and
// no lock is held here.
//
// What a user may see: _SYSTEM sees every connection; any other user only
// the connections whose session runs as that user (USAGE), and only their
// transactions' locks (LOCKING). The SQL text a connection is executing
// comes from the server as its listing text, secrets masked (QVGenerateSQL.h,
// QVGSQL_SECRETS_DISPLAY). Every text is escaped; ARGV's arguments too.
//
// One context, one thread; the services record is read-only once set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct QVExecuteContext;
struct IL2Atom;

// One connection as the server copied it.
struct QVExtractConnection {
  const void* connection;  // the owner its transactions were begun with
  int32_t id;
  int32_t handle;
  std::string address;  // the peer's IPv4 address, dotted
  std::string host;     // its host name, else the address
  int secure;
  int32_t transactionCount;
  int64_t acceptedMs;          // since the connection was accepted
  int hasTransaction;          // an explicit transaction is open
  int64_t transactionMs;       // since it began
  int hasSession;
  int32_t userKey;             // INT_MAX without a session
  std::string user, systemUser, session;
  int busy;
  int32_t calls;
  int autocommit;
  int executing;               // a statement runs now: sql holds its listing text
  std::string sql;
  std::string transactionInfo; // the connection's "{ HAST = ... }" text
};

// What EXTRACT DATABASE shows that only the server knows.
struct QVExtractDatabaseFacts {
  std::string path;        // the database file
  std::string name;        // its file name
  int logSQL;
  std::string sqlLogFolder;  // the log-folder option; empty for none
  int32_t port;
  std::string catalog;
  int32_t connectionMax;   // -1 for no limit
  int64_t createdSeconds;  // since 1970-01-01
  int64_t uptimeSeconds;
  int encrypted;
  int mode;                // 0 standalone, 1 cluster member, 2 replication master, 3 replication client
  std::string members;     // property-list text of the cluster members
  std::vector<std::string> arguments;
  std::string databaseId, systemId;  // 24 hexadecimal digits each
};

struct QVExtractServices {
  // Every connection of the server in list order.
  void (*qvsrvConnections)(void* server, std::vector<QVExtractConnection>* out);
  // The transaction-information text of the statement's connection.
  std::string (*qvacTransactionInfoText)(void* connection);
  void (*qvsrvDatabaseFacts)(void* server, QVExtractDatabaseFacts* facts);
  // The transaction-log root folder option.
  std::string (*qvsrvTransactionLogRoot)(void* server);
};
void qvexecSetExtractServices(const QVExtractServices* services);  // null: none
const QVExtractServices* qvexecExtractServices();                   // never null

enum : int32_t {
  QVERR_EXTRACT_COUNT_RANGE = 230,  // exception: the log count is no 32-bit integer
};

int qvexecExtractDatabase(QVExecuteContext* context, IL2Atom* statement);
int qvexecExtractLocking(QVExecuteContext* context, IL2Atom* statement);
int qvexecExtractUsage(QVExecuteContext* context, IL2Atom* statement);
int qvexecExtractTransaction(QVExecuteContext* context, IL2Atom* statement);
int qvexecExtractTransactionLogs(QVExecuteContext* context, IL2Atom* statement);
