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
// scanner every handler reads from. Sessions do not exist yet: there is no
// current session, so SQL reaches "No current connection".
#pragma once

#include "QVTermReader.h"

struct QVTermScanner;

struct QVTermCommandContext {
  QVTermScanner* scanner = nullptr;
  void* currentSession = nullptr;  // none until sessions are built
  double stopwatchStart = 0;
};

QVTermCommandContext* qvtermCommandContextCreate();
void qvtermCommandContextFree(QVTermCommandContext* context);

int qvtermDispatchStatement(QVTermCommandContext* context, QVTermReader* reader, int length, char* text);
