/*
 * Decides for each statement whether the terminal or the database server handles it. The
 * dispatcher strips the comments, points the shared scanner at the text and looks up the first
 * word in the command table. A handler then reads on from the same scanner, so where each function
 * leaves the scanner matters to the next one. A handler that returns 0 sends the statement on as
 * SQL, and because the whole text is passed then, the words already scanned are not lost. Output
 * file and format settings live in the reader, sessions in the context.
 */
#include "QVTermDispatch.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "QVTermHelp.h"
#include "QVTermOutput.h"
#include "QVTermSQL.h"
#include "QVTermScanner.h"
#include "QVTermSession.h"
#include "QVTermShared.h"

namespace {

using Handler = int (*)(QVTermCommandContext*, QVTermReader*);

// A command of the terminal's own, and the second words that make a
// statement beginning with its word the terminal's (SET TRANSACTION, CREATE
// TABLE, DELETE FROM and the like are SQL). No list: every statement that
// begins with the word is the terminal's. A command without a handler is
// built by a later stage of the terminal.
struct Command {
  int id;
  const char* name;
  // Consulted when handler is null; a handler reads and judges the second word itself. A new
  // SQL-sharing form of a command with a handler must therefore be recognised in that handler too.
  std::initializer_list<int> secondWords;
  Handler handler;
};

int setCommand(QVTermCommandContext* context, QVTermReader* reader);
int startCommand(QVTermCommandContext* context, QVTermReader* reader);
int showCommand(QVTermCommandContext* context, QVTermReader* reader);
int stopCommand(QVTermCommandContext* context, QVTermReader* reader);

const Command commands[] = {
    {QVTERM_KW_CONNECT, "CONNECT", {}, qvtermConnectCommand},
    {QVTERM_KW_SET,
     "SET",
     {QVTERM_KW_CONNECTION, QVTERM_KW_PASSWORD, QVTERM_KW_DATABASE, QVTERM_KW_DEFAULT, QVTERM_KW_OUTPUT,
      QVTERM_KW_FORMAT, QVTERM_KW_MEMBER, QVTERM_KW_CLUSTER},
     setCommand},
    {QVTERM_KW_HELP, "HELP", {}, qvtermHelpCommand},
    {QVTERM_KW_DISCONNECT, "DISCONNECT", {}, qvtermDisconnectCommand},
    {QVTERM_KW_SHOW, "SHOW", {}, showCommand},
    {QVTERM_KW_DEFINE, "DEFINE", {}, qvtermDefineCommand},
    {QVTERM_KW_SCRIPT, "SCRIPT", {}, qvtermScriptCommand},
    {QVTERM_KW_START,
     "START",
     {QVTERM_KW_DATABASE, QVTERM_KW_REPLICATOR, QVTERM_KW_MEMBER, QVTERM_KW_CLUSTER, QVTERM_KW_STOPWATCH},
     startCommand},
    {QVTERM_KW_STOP, "STOP", {}, stopCommand},
    {QVTERM_KW_CREATE, "CREATE", {QVTERM_KW_DATABASE, QVTERM_KW_CLIENT, QVTERM_KW_CLUSTER}, nullptr},
    {QVTERM_KW_DELETE, "DELETE", {QVTERM_KW_DATABASE}, nullptr},
    {QVTERM_KW_PROMPT, "PROMPT", {}, qvtermPromptCommand},
    {QVTERM_KW_AUTOSTART, "AUTOSTART", {}, nullptr},
    {QVTERM_KW_ADD, "ADD", {QVTERM_KW_CLIENT, QVTERM_KW_MEMBER}, nullptr},
    {QVTERM_KW_REMOVE, "REMOVE", {}, nullptr},
    {QVTERM_KW_INTERRUPT, "INTERRUPT", {}, qvtermInterruptCommand},
    {QVTERM_KW_LAPTIME, "LAPTIME", {}, qvtermLaptimeCommand},
    {QVTERM_KW_SLEEP, "SLEEP", {}, qvtermSleepCommand},
};

// Returns 1 so that the statement counts as handled: callers pass this on, and the unbuilt command
// does not reach the server as SQL.
int notBuiltYet(QVTermReader* reader, const char* name) {
  qvtermReportErrorFormat(reader, "The %s command is not built yet", name);
  qvtermExitOnError(reader, 0);
  return 1;
}

// Whether the statement is the terminal's by its second word; the scanner
// is left after the words read.
bool isOurs(QVTermCommandContext* context, const Command& command, int& second) {
  second = -1;
  // REMOVE has no list and is accepted without reading further. CREATE reads one more word:
  // DATABASE is in its list, TABLE is not, so CREATE TABLE goes on as SQL.
  if (command.secondWords.size() == 0) return true;
  second = qvtermNextToken(context->scanner);
  bool ours = false;
  for (int id : command.secondWords) ours = ours || id == second;
  return ours;
}

// The table is searched in order and the first entry with the id wins. Null means the statement
// does not begin with a command word.
const Command* findCommand(int id) {
  for (const Command& command : commands)
    if (command.id == id) return &command;
  return nullptr;
}

// The caller chooses with stop whether the error also runs the exit-on-error check; setConnection
// asks for it, setFormat does not.
void reportSyntax(QVTermReader* reader, std::initializer_list<const char*> lines, bool stop) {
  for (const char* line : lines) qvtermReportErrorFormat(reader, "%s\n", line);
  if (stop) qvtermExitOnError(reader, 0);
}

void setConnection(QVTermCommandContext* context, QVTermReader* reader) {
  QVTermScanner* s = context->scanner;
  int token = qvtermNextToken(s);
  // The copy is made before the next token is read, because it takes the scanner's current token.
  // It is heap memory, so both ways out of the function free it; free accepts the null of a
  // non-word token.
  char* name = qvtermIsWordToken(token) ? qvtermTokenCopy(s) : nullptr;
  if (!name || qvtermNextToken(s) != QVTERM_TOKEN_SEMICOLON) {
    free(name);
    reportSyntax(reader, {"Syntax: SET CONNECTION <connection-name>;", "        SET CONNECTION DEFAULT;"}, true);
    return;
  }
  qvtermSetConnection(context, reader, token == QVTERM_KW_DEFAULT ? "DEFAULT" : name);
  free(name);
}

void setOutput(QVTermCommandContext* context, QVTermReader* reader) {
  QVTermScanner* s = context->scanner;
  char* name = qvtermScanValue(s, "");
  if (qvtermNextToken(s) != QVTERM_TOKEN_SEMICOLON) {
    free(name);
    qvtermReportError(reader, "Syntax: SET OUTPUT <filename>;\n");
    qvtermReportError(reader, "        SET OUTPUT;\n");
    return;
  }
  // SET OUTPUT without a name ends the redirection: the file is closed and the pointer cleared, so
  // that no later write or close uses the old handle.
  if (!name) {
    if (reader->setOutputFile) fclose(reader->setOutputFile);
    reader->setOutputFile = nullptr;
    return;
  }
  // The new file is opened before the old one is closed, so a failed open leaves the current
  // redirection working. Mode "w" empties an existing file, and "e" keeps the handle out of
  // programs started with exec.
  FILE* file = fopen(name, "we");
  if (!file) {
    qvtermReportErrorFormat(reader, "Cannot open file %s for output", name);
  } else {
    if (reader->setOutputFile) fclose(reader->setOutputFile);
    reader->setOutputFile = file;
  }
  free(name);
}

void setFormat(QVTermCommandContext* context, QVTermReader* reader) {
  QVTermScanner* s = context->scanner;
  int word = qvtermNextToken(s);
  // Stays -1 until a valid format is recognised. The reader is changed at the very end, so a
  // statement with a syntax error leaves the previous format and template in force.
  int format = -1;
  std::string templateText;
  switch (word) {
    case QVTERM_KW_XML:
      format = QVTERM_FORMAT_XML;
      break;
    case QVTERM_KW_COLUMN:
      format = QVTERM_FORMAT_COLUMN;
      break;
    case QVTERM_KW_ROW:
      format = QVTERM_FORMAT_ROW;
      break;
    case QVTERM_KW_SUPPRESS:
      format = QVTERM_FORMAT_SUPPRESS;
      break;
    case QVTERM_TOKEN_SEMICOLON:
    case QVTERM_TOKEN_END:
    case QVTERM_TOKEN_NO_TEXT:
      break;
    default:
      // The token just read may be the start of a template text, so it is scanned again as a
      // value. The copy goes into a string and is freed at once.
      if (char* text = qvtermRescanValue(s, nullptr)) {
        format = QVTERM_FORMAT_TEMPLATE;
        templateText = text;
        free(text);
      }
  }
  if (format < 0 || qvtermNextToken(s) != QVTERM_TOKEN_SEMICOLON) {
    reportSyntax(reader,
                 {"Syntax: SET FORMAT XML;", "        SET FORMAT COLUMN;", "        SET FORMAT ROW;",
                  "        SET FORMAT SUPPRESS;", "        SET FORMAT 'Template';"},
                 false);
    return;
  }
  reader->outputFormat = format;
  reader->templateText = templateText;
}

// A result of 0 hands the statement to the server, as for SET SCHEMA, whose second word matches no
// case here.
int setCommand(QVTermCommandContext* context, QVTermReader* reader) {
  int second = qvtermNextToken(context->scanner);
  switch (second) {
    case QVTERM_KW_CONNECTION:
      setConnection(context, reader);
      return 1;
    case QVTERM_KW_OUTPUT:
      setOutput(context, reader);
      return 1;
    case QVTERM_KW_FORMAT:
      setFormat(context, reader);
      return 1;
    case QVTERM_KW_DATABASE:
      // SET DATABASE is the terminal's only as SET DATABASE PASSWORD.
      if (qvtermNextToken(context->scanner) != QVTERM_KW_PASSWORD) return 0;
      return notBuiltYet(reader, "SET");
    case QVTERM_KW_PASSWORD:
    case QVTERM_KW_DEFAULT:
    case QVTERM_KW_MEMBER:
    case QVTERM_KW_CLUSTER:
      return notBuiltYet(reader, "SET");
    default:
      return 0;
  }
}

int startCommand(QVTermCommandContext* context, QVTermReader* reader) {
  int second = qvtermNextToken(context->scanner);
  if (second == QVTERM_KW_STOPWATCH) return qvtermStartStopwatchCommand(context, reader);
  if (second == QVTERM_KW_DATABASE || second == QVTERM_KW_REPLICATOR || second == QVTERM_KW_MEMBER ||
      second == QVTERM_KW_CLUSTER)
    return notBuiltYet(reader, "START");
  return 0;
}

int showCommand(QVTermCommandContext* context, QVTermReader* reader) {
  QVTermScanner* s = context->scanner;
  const char* cursor = s->cursor;
  if (qvtermNextToken(s) == QVTERM_KW_CONNECTIONS) {
    qvtermShowConnections(context, reader);
    return 1;
  }
  s->cursor = cursor;
  return notBuiltYet(reader, "SHOW");
}

// STOP STOPWATCH and STOP AGENT are built; the other STOP forms are not.
int stopCommand(QVTermCommandContext* context, QVTermReader* reader) {
  QVTermScanner* s = context->scanner;
  // The second word is read as a preview. The cursor is put back before qvtermStopCommand runs, so
  // that the handler finds the word after STOP again.
  const char* cursor = s->cursor;
  int second = qvtermNextToken(s);
  if (second != QVTERM_KW_AGENT && second != QVTERM_KW_STOPWATCH) return notBuiltYet(reader, "STOP");
  s->cursor = cursor;
  return qvtermStopCommand(context, reader);
}

}  // namespace

QVTermCommandContext* qvtermCommandContextCreate() {
  auto* context = new QVTermCommandContext;
  context->scanner = qvtermScannerCreate();
  return context;
}

void qvtermCommandContextFree(QVTermCommandContext* context) {
  if (!context) return;
  for (auto& entry : context->sessions) {
    // Cleared before the session is closed, so that the shared pointer does not outlive the
    // session it names.
    if (qvtermExecutingSession == entry.second) qvtermExecutingSession = nullptr;
    // Closing sends the server its goodbye; the connection is then released.
    qvtermCloseSession(entry.second);
  }
  delete context->scanner;
  delete context;
}

int qvtermDispatchStatement(QVTermCommandContext* context, QVTermReader* reader, int length, char* text) {
  // Comments go first, so that one at the start of the statement cannot hide the command word. The
  // text is changed in place, and the new length must be used from here on.
  length = qvtermStripComments(length, text);
  qvtermScannerInit(context->scanner, text);
  const Command* command = findCommand(qvtermNextToken(context->scanner));
  if (command) {
    if (command->handler) {
      if (command->handler(context, reader)) return 1;
    } else {
      int second;
      if (isOurs(context, *command, second)) return notBuiltYet(reader, command->name);
    }
  }
  // Not a terminal command: SQL for the current session's server.
  if (!context->currentSession) {
    qvtermReportError(reader, "No current connection");
    qvtermExitOnError(reader, 0);
    return 0;
  }
  qvtermExecuteSQL(context, reader, length, text);
  // 0 tells the caller that the statement was not a terminal command. It is also the answer when
  // SQL was refused for want of a session.
  return 0;
}
