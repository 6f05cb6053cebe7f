// The server's records as the statements of the layers below reach them:
// each session's prepared statements, the server state EXTRACT shows, the
// backup folder and stop flag of WRITE BACKUP, SET DESCRIBE SELECT and SET
// SQL IN USAGE (the session's switches), and the bootstrapping test of the
// table-setting checks. Installed by qvacInstallServices, once, before the
// accept loop.
//
// EXTRACT's connection copies are taken under the server mutex, which
// guards the connection list and each connection's current session: a
// session is destroyed only after it stopped being current under that
// mutex, so the one read here lives while the copy is made. Fixed from its
// creation: the connection's id, key, peer, security and connect time; the
// session's name, user and user key. Written by the owning thread with
// atomics and read so here: the explicit transaction, its start and the
// count and the transaction modes (QVConnectionTransactions.cpp and the
// session commands), the session's
// busy and executing words, its statement count and autocommit flag. The
// current schema's name is not read (its owner replaces it unlocked), so
// another connection's "tinfo" has no SCHEMA entry. The SQL text is the
// session's listing copy, secrets masked (QVDirectSQL.cpp), read under the
// session's own mutex, taken after the server mutex (lock order). Host
// names are looked up from the copied addresses after the mutex is
// released, never through a connection that may have ended meanwhile.
#pragma once

#include <vector>

struct QVServer;
struct QVExtractConnection;

void qvsrvInstallStatementServices();

// Every listed connection as EXTRACT USAGE and LOCKING show it.
void qvsrvCopyConnections(QVServer* server, std::vector<QVExtractConnection>* out);
