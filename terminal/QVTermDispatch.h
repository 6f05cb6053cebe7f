// The command dispatcher: each statement the collector hands over loses its
// comments, and its first word either names one of the terminal's own
// commands, whose handler runs, or the statement goes to the server of the
// current session as SQL.
//
// Handlers return 1 when they handled the statement and 0 when it is to go
// to the server after all. The commands whose handlers are not built yet
// answer "The <command> command is not built yet" and run the stop check
// for their own forms, and let the SQL forms that share their first word
// (CREATE TABLE, DELETE FROM, START TRANSACTION, SET SCHEMA ...) through.
//
// The command context is one per run, owned by the QVTerminal; it holds the
// scanner every handler reads from, the session table with the current
// session (QVTermSession.h) and the large-object definitions of DEFINE.
// Without a current session SQL reaches "No current connection".
#pragma once

#include <strings.h>

#include <map>
#include <string>

#include "QVTermReader.h"

struct QVTermScanner;
struct QVTermSession;

// Session names compare without regard to letter case.
struct QVTermCaseLess {
  bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

struct QVTermCommandContext {
  QVTermScanner* scanner = nullptr;
  // Owns its sessions; ordered by name.
  std::map<std::string, QVTermSession*, QVTermCaseLess> sessions;
  // Large-object definitions: name (case-sensitive) to the handle text.
  std::map<std::string, std::string> lobs;
  QVTermSession* currentSession = nullptr;  // one of sessions, or none
  double stopwatchStart = 0;
};

QVTermCommandContext* qvtermCommandContextCreate();
// Closes every session, then frees the context.
void qvtermCommandContextFree(QVTermCommandContext* context);

int qvtermDispatchStatement(QVTermCommandContext* context, QVTermReader* reader, int length, char* text);
