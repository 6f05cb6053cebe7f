#include "QVTermDispatch.h"

#include <initializer_list>

#include "QVTermOutput.h"
#include "QVTermScanner.h"

namespace {

// A command of the terminal's own, and the second words that make a
// statement beginning with its word the terminal's (SET TRANSACTION, CREATE
// TABLE, DELETE FROM and the like are SQL). No list: every statement that
// begins with the word is the terminal's.
struct Command {
  int id;
  const char* name;
  std::initializer_list<int> secondWords;
};

const Command commands[] = {
    {QVTERM_KW_CONNECT, "CONNECT", {}},
    {QVTERM_KW_SET,
     "SET",
     {QVTERM_KW_CONNECTION, QVTERM_KW_PASSWORD, QVTERM_KW_DATABASE, QVTERM_KW_DEFAULT, QVTERM_KW_OUTPUT,
      QVTERM_KW_FORMAT, QVTERM_KW_MEMBER, QVTERM_KW_CLUSTER}},
    {QVTERM_KW_HELP, "HELP", {}},
    {QVTERM_KW_DISCONNECT, "DISCONNECT", {}},
    {QVTERM_KW_SHOW, "SHOW", {}},
    {QVTERM_KW_DEFINE, "DEFINE", {}},
    {QVTERM_KW_SCRIPT, "SCRIPT", {}},
    {QVTERM_KW_START,
     "START",
     {QVTERM_KW_DATABASE, QVTERM_KW_REPLICATOR, QVTERM_KW_MEMBER, QVTERM_KW_CLUSTER, QVTERM_KW_STOPWATCH}},
    {QVTERM_KW_STOP, "STOP", {}},
    {QVTERM_KW_CREATE, "CREATE", {QVTERM_KW_DATABASE, QVTERM_KW_CLIENT, QVTERM_KW_CLUSTER}},
    {QVTERM_KW_DELETE, "DELETE", {QVTERM_KW_DATABASE}},
    {QVTERM_KW_PROMPT, "PROMPT", {}},
    {QVTERM_KW_AUTOSTART, "AUTOSTART", {}},
    {QVTERM_KW_ADD, "ADD", {QVTERM_KW_CLIENT, QVTERM_KW_MEMBER}},
    {QVTERM_KW_REMOVE, "REMOVE", {}},
    {QVTERM_KW_INTERRUPT, "INTERRUPT", {}},
    {QVTERM_KW_LAPTIME, "LAPTIME", {}},
    {QVTERM_KW_SLEEP, "SLEEP", {}},
};

// The handlers of the commands are built by a later stage of the terminal:
// until then a statement that is the terminal's says so and runs the stop
// check; one that is SQL goes on to the server (returns 0).
int notBuiltYet(QVTermCommandContext* context, QVTermReader* reader, const Command& command) {
  if (command.secondWords.size() != 0) {
    int second = qvtermNextToken(context->scanner);
    bool ours = false;
    for (int id : command.secondWords) ours = ours || id == second;
    // SET DATABASE is the terminal's only as SET DATABASE PASSWORD.
    if (ours && command.id == QVTERM_KW_SET && second == QVTERM_KW_DATABASE)
      ours = qvtermNextToken(context->scanner) == QVTERM_KW_PASSWORD;
    if (!ours) return 0;
  }
  qvtermReportErrorFormat(reader, "The %s command is not built yet", command.name);
  qvtermExitOnError(reader, 0);
  return 1;
}

const Command* findCommand(int id) {
  for (const Command& command : commands)
    if (command.id == id) return &command;
  return nullptr;
}

}  // namespace

QVTermCommandContext* qvtermCommandContextCreate() {
  auto* context = new QVTermCommandContext;
  context->scanner = qvtermScannerCreate();
  return context;
}

void qvtermCommandContextFree(QVTermCommandContext* context) {
  if (!context) return;
  delete context->scanner;
  delete context;
}

int qvtermDispatchStatement(QVTermCommandContext* context, QVTermReader* reader, int length, char* text) {
  qvtermStripComments(length, text);
  qvtermScannerInit(context->scanner, text);
  const Command* command = findCommand(qvtermNextToken(context->scanner));
  if (command && notBuiltYet(context, reader, *command)) return 1;
  // Not a terminal command: SQL for the current session's server. Sessions
  // come with the SQL pass-through; until then there is never one.
  qvtermReportError(reader, "No current connection");
  qvtermExitOnError(reader, 0);
  return 0;
}
