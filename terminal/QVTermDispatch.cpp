#include "QVTermDispatch.h"

#include "QVTermOutput.h"
#include "QVTermScanner.h"

namespace {

typedef int (*Handler)(QVTermCommandContext* context, QVTermReader* reader, const char* text);

struct Command {
  int id;
  const char* name;
  Handler handler;
};

// The handler of a command that a later stage of the terminal builds.
int notBuiltYet(QVTermReader* reader, const char* name) {
  qvtermReportErrorFormat(reader, "The %s command is not built yet", name);
  qvtermExitOnError(reader, 0);
  return 1;
}

#define QVTERM_NOT_BUILT(function, word) \
  int function(QVTermCommandContext*, QVTermReader* reader, const char*) { return notBuiltYet(reader, word); }
QVTERM_NOT_BUILT(connectCommand, "CONNECT")
QVTERM_NOT_BUILT(setCommand, "SET")
QVTERM_NOT_BUILT(helpCommand, "HELP")
QVTERM_NOT_BUILT(disconnectCommand, "DISCONNECT")
QVTERM_NOT_BUILT(showCommand, "SHOW")
QVTERM_NOT_BUILT(defineCommand, "DEFINE")
QVTERM_NOT_BUILT(scriptCommand, "SCRIPT")
QVTERM_NOT_BUILT(startCommand, "START")
QVTERM_NOT_BUILT(stopCommand, "STOP")
QVTERM_NOT_BUILT(createCommand, "CREATE")
QVTERM_NOT_BUILT(deleteCommand, "DELETE")
QVTERM_NOT_BUILT(promptCommand, "PROMPT")
QVTERM_NOT_BUILT(autostartCommand, "AUTOSTART")
QVTERM_NOT_BUILT(addCommand, "ADD")
QVTERM_NOT_BUILT(removeCommand, "REMOVE")
QVTERM_NOT_BUILT(interruptCommand, "INTERRUPT")
QVTERM_NOT_BUILT(laptimeCommand, "LAPTIME")
QVTERM_NOT_BUILT(sleepCommand, "SLEEP")
#undef QVTERM_NOT_BUILT

const Command commands[] = {
    {QVTERM_KW_CONNECT, "CONNECT", connectCommand},
    {QVTERM_KW_SET, "SET", setCommand},
    {QVTERM_KW_HELP, "HELP", helpCommand},
    {QVTERM_KW_DISCONNECT, "DISCONNECT", disconnectCommand},
    {QVTERM_KW_SHOW, "SHOW", showCommand},
    {QVTERM_KW_DEFINE, "DEFINE", defineCommand},
    {QVTERM_KW_SCRIPT, "SCRIPT", scriptCommand},
    {QVTERM_KW_START, "START", startCommand},
    {QVTERM_KW_STOP, "STOP", stopCommand},
    {QVTERM_KW_CREATE, "CREATE", createCommand},
    {QVTERM_KW_DELETE, "DELETE", deleteCommand},
    {QVTERM_KW_PROMPT, "PROMPT", promptCommand},
    {QVTERM_KW_AUTOSTART, "AUTOSTART", autostartCommand},
    {QVTERM_KW_ADD, "ADD", addCommand},
    {QVTERM_KW_REMOVE, "REMOVE", removeCommand},
    {QVTERM_KW_INTERRUPT, "INTERRUPT", interruptCommand},
    {QVTERM_KW_LAPTIME, "LAPTIME", laptimeCommand},
    {QVTERM_KW_SLEEP, "SLEEP", sleepCommand},
};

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

const char* qvtermCommandName(int keywordId) {
  const Command* command = findCommand(keywordId);
  return command ? command->name : nullptr;
}

int qvtermDispatchStatement(QVTermCommandContext* context, QVTermReader* reader, int length, char* text) {
  qvtermStripComments(length, text);
  qvtermScannerInit(context->scanner, text);
  const Command* command = findCommand(qvtermNextToken(context->scanner));
  if (command && command->handler(context, reader, text)) return 1;
  // Not a terminal command: SQL for the current session's server. Sessions
  // come with the SQL pass-through; until then there is never one.
  qvtermReportError(reader, "No current connection");
  qvtermExitOnError(reader, 0);
  return 0;
}
