/*
 * Opens, selects and closes named server sessions and passes Ctrl-C to the one that is executing.
 * CONNECT is parsed into its options, qvtermOpenConnection makes the connection and creates the
 * session on it, and qvtermConnect enters the result in context->sessions and makes it current.
 * currentSession points to a session in that map or is null, so qvtermDisconnectSession removes a
 * session from both before qvtermCloseSession deletes it. The signal handler sees only
 * qvtermExecutingSession, which the close clears as well.
 */
#include "QVTermSession.h"

#include <fcntl.h>
#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "QVCPList.h"
#include "QVTermDispatch.h"
#include "QVTermOutput.h"
#include "QVTermScanner.h"
#include "QVTermShared.h"
#include "QVTerminal.h"
#define QVC_NO_FOUNDATION_DECLARATIONS
#include "QVCAccess.h"

QVTermSession* volatile qvtermExecutingSession = nullptr;
const char* const qvtermLocalHost = "localhost";

namespace {

// Server error codes that a session creation can be mended from.
constexpr int kUserNameNeeded = 376;
constexpr int kWrongPassword = 326;

std::string digest(const char* user, const std::string& password) {
  char buffer[17];
  qvcDigestPassword(user, password.c_str(), buffer);
  return buffer;
}

// One line from "/dev/tty" after the prompt, with echo off when secret.
// Empty when the terminal cannot be opened or nothing was read.
std::string promptOnTerminal(const std::string& prompt, bool secret) {
  // Opened by name so that the question reaches the user even when standard input or output is
  // redirected.
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return "";
  struct termios saved;
  bool restore = false;
  if (secret && tcgetattr(fd, &saved) == 0) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    restore = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  char line[129];
  ssize_t n = write(fd, prompt.data(), prompt.size()) < 0 ? -1 : read(fd, line, 128);
  if (restore) {
    // TCSAFLUSH also drops unread input, so the rest of an overlong secret is not taken as the
    // next input line.
    tcsetattr(fd, TCSAFLUSH, &saved);
    // The typed line end was not echoed; end the prompt's line. A terminal
    // that cannot be written has already failed the prompt above.
    if (n > 0 && write(fd, "\n", 1) < 0) n = -1;
  }
  close(fd);
  if (n <= 0) return "";
  std::string text(line, size_t(n));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool allDigits(const std::string& text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

void syntaxLines(QVTermReader* reader, const char* const* lines) {
  for (; *lines; ++lines) qvtermReportErrorFormat(reader, "%s\n", *lines);
  qvtermExitOnError(reader, 0);
}

// The version query: a server of 3.5c or later gets its interrupts enabled.
void enableInterruptsByVersion(QVCDatabaseConnection* connection) {
  QVCMetaData* reply = qvcdcExecuteDirectSQL(connection, "EXTRACT DATABASE;");
  if (reply && qvcdcConnected(connection) && !qvcmdErrorsFound(reply)) {
    QVCPList* list = qvcplParse(qvcmdMessage(reply));
    const char* version = qvcplString(qvcplValueForKey(list, "QV VERSION"));
    // The letter is optional in the scan and stays 0 if absent: "3.5b" and "3.5" do not qualify,
    // while "3.5c", "3.6" and "4.0" do.
    int major = 0, minor = 0;
    char letter = 0;
    if (version && sscanf(version, "%d.%d%c", &major, &minor, &letter) >= 2 &&
        (major > 3 || (major == 3 && (minor > 5 || (minor == 5 && letter > 'b')))))
      qvcmdRelease(qvcdEnableInterrupts(connection));
    qvcplRelease(list);
  }
  qvcmdRelease(reply);
}

}  // namespace

// The caller must already have taken the session out of the context. The executing pointer is
// cleared first, so a Ctrl-C during the close finds no session rather than one whose connection is
// being released.
void qvtermCloseSession(QVTermSession* session) {
  if (qvtermExecutingSession == session) qvtermExecutingSession = nullptr;
  qvcdcClose(session->connection);
  qvcdcRelease(session->connection);
  delete session;
}

// Set elements do not move and none is erased, so the returned pointer stays valid while the
// program runs, and equal prompts share one text.
const char* qvtermInternPrompt(const std::string& text) {
  static std::set<std::string> prompts;
  return prompts.insert(text).first->c_str();
}

void qvtermUpperCaseASCII(char* text) {
  for (; text && *text; ++text)
    if (*text >= 'a' && *text <= 'z') *text = char(*text - 'a' + 'A');
}

void qvtermUpperCaseASCII(std::string& text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
}

// The name found lies in the local buffer, hence the copy, which the caller frees. A failed lookup
// gives an empty text, not null.
char* qvtermLoginName() {
  struct passwd entry, *found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found || !found->pw_name)
    return strdup("");
  return strdup(found->pw_name);
}

// Returns a connection with a session created on it, owned by the caller, or null.
// databasePassword, user and password are references: answers typed at the prompts replace them,
// so the caller sees the values that worked.
QVCDatabaseConnection* qvtermOpenConnection(QVTermCommandContext*, QVTermReader* reader, const std::string& database,
                                            const std::string& host, const std::string& sessionName,
                                            std::string& databasePassword, std::string& user,
                                            std::string& password, std::string& reason) {
  qvtermUpperCaseASCII(user);
  QVCDatabaseConnection* connection = nullptr;
  // Makes up to four attempts, the first with the password given and three with prompted ones.
  // Only an interactive reader is asked, and only for a wrong database password; another error
  // ends the loop at once, with its text in reason.
  for (int prompts = 0;; ++prompts) {
    std::string databaseDigest = digest("_SYSTEM", databasePassword);
    const char* error = nullptr;
    if (allDigits(database))
      connection = qvcdcConnectToDatabaseUsingPortRM(host.c_str(), atoi(database.c_str()), databaseDigest.c_str(),
                                                     &error);
    else
      connection = qvcdcConnectToDatabaseRM(database.c_str(), host.c_str(), databaseDigest.c_str(), &error);
    if (connection) break;
    reason = error ? error : "";
    if (!reader->interactive || prompts == 3 || reason != "Incorrect database password") return nullptr;
    databasePassword =
        promptOnTerminal("Enter database password for " + database + "@" + host + ": ", true);
  }
  // An earlier wrong password has left its message here; without the clear, the caller would print
  // it for a session creation that failed later.
  reason.clear();
  QVCMetaData* reply = nullptr;
  // The last reply must survive the loop for qvtermCheckReply, so each one is released only when
  // another attempt follows. Three corrections allow four requests.
  for (int corrections = 0;; ++corrections) {
    qvcmdRelease(reply);
    std::string userDigest = digest(user.c_str(), password);
    reply = qvcdcCreateSession(connection, sessionName.c_str(), user.c_str(), userDigest.c_str(), "QUILLTERM");
    if (!reply || !qvcmdErrorsFound(reply) || !reader->interactive || corrections == 3) break;
    QVCErrorMetaData* errors = qvcdcErrorMetaData(connection, reply);
    int code = qvcemdErrorCodeAtIndex(errors, 0);
    qvcemdRelease(errors);
    // The digest is made from the user name as well as the password, which is why the loop
    // computes it again at its top. An empty answer gives up and keeps the reply with the error.
    if (code == kUserNameNeeded) {
      std::string answer = promptOnTerminal("Enter a user name in " + database + "@" + host + ": ", false);
      if (answer.empty()) break;
      user = answer;
      qvtermUpperCaseASCII(user);
    } else if (code == kWrongPassword) {
      password = promptOnTerminal("Enter password for user " + user + " in " + database + "@" + host + ": ", true);
    }
  }
  if (!qvtermCheckReply(reader->terminal->commandContext, reader, connection, reply)) {
    qvtermReportErrorFormat(reader, "Cannot create session for %s", user.c_str());
    qvcmdRelease(reply);
    // The connection is open although the session was refused. It has to be closed here, because
    // the caller gets null and could not do it.
    qvcdcClose(connection);
    qvcdcRelease(connection);
    return nullptr;
  }
  qvcmdRelease(reply);
  if (!reader->terminal->noVersionQuery) enableInterruptsByVersion(connection);
  return connection;
}

void qvtermConnect(QVTermCommandContext* context, QVTermReader* reader, const std::string& database,
                   const std::string& host, std::string databasePassword, const std::string& sessionName,
                   std::string user, std::string password) {
  // Checked before connecting, because storing under a name in use would overwrite the pointer to
  // the session already there and leave that one open with no way to reach it.
  if (context->sessions.count(sessionName)) {
    qvtermReportErrorFormat(reader, "A session with the name %s exists", sessionName.c_str());
    qvtermExitOnError(reader, 0);
    return;
  }
  std::string reason;
  QVCDatabaseConnection* connection =
      qvtermOpenConnection(context, reader, database, host, sessionName, databasePassword, user, password, reason);
  if (!connection) {
    qvtermReportErrorFormat(reader, "Cannot connect to %s@%s", database.c_str(), host.c_str());
    if (!reason.empty()) qvtermReportError(reader, reason.c_str());
    qvtermExitOnError(reader, 0);
    return;
  }
  auto* session = new QVTermSession;
  session->name = sessionName;
  session->host = host;
  session->database = database;
  session->user = user;
  session->connection = connection;
  // The session must be registered and current before the statements below, which are dispatched
  // like typed ones and run on the current session.
  context->sessions[sessionName] = session;
  context->currentSession = session;
  qvtermSetPrompt(reader, qvtermInternPrompt(sessionName));
  QVTerminal* terminal = reader->terminal;
  int locking = qvtermSettingIndex("locking");
  if (const char* value = locking >= 0 ? qvtermSettingValue(terminal, locking) : nullptr) {
    std::string statement = std::string("SET TRANSACTION LOCKING ") + value + ";";
    qvtermDispatchStatement(context, reader, int(statement.size()), statement.data());
  }
  if (terminal->autoCommit) {
    std::string statement = "SET COMMIT TRUE;";
    qvtermDispatchStatement(context, reader, int(statement.size()), statement.data());
    qvtermPrintMessage(reader, "Auto committing is on: SET COMMIT TRUE;\n");
  }
  // Covers a session that is no longer current after the dispatches: the pointer is compared first
  // and followed only if it still is.
  if (context->currentSession == session) {
    qvcdcSetInputCharacterSet(session->connection, -1);
    qvcdcSetOutputCharacterSet(session->connection, -1);
  }
}

// The options are read in one fixed order with one token of lookahead: each step that finds its
// keyword takes the value and fetches the next token. "CONNECT TO sales@db1 AS one;" stores sales,
// sees '@', stores db1, sees AS, stores one and ends at ';'.
int qvtermConnectCommand(QVTermCommandContext* context, QVTermReader* reader) {
  static const char* const syntax[] = {"Syntax: CONNECT TO                 <database-name>|<port-number>",
                                       "                [ON | @ | HOST     <host-name>]",
                                       "                [DATABASE PASSWORD '<password>']",
                                       "                [AS                <session-name>]",
                                       "                [USER              <user-name>]",
                                       "                [PASSWORD          '<password>'];",
                                       "        CONNECT TO DEFAULT;",
                                       nullptr};
  QVTermScanner* s = context->scanner;
  auto value = [&](const char* delimiters, std::string& out) {
    char* text = qvtermScanValue(s, delimiters);
    if (!text) return false;
    out = text;
    free(text);
    return true;
  };
  std::string database, host = qvtermLocalHost, databasePassword, sessionName, user, password;
  bool haveSession = false;
  if (qvtermNextToken(s) != QVTERM_KW_TO || !value("@", database)) {
    syntaxLines(reader, syntax);
    return 1;
  }
  int token = qvtermNextToken(s);
  bool ok = true;
  if (token == QVTERM_KW_ON || token == QVTERM_KW_HOST || token == QVTERM_TOKEN_AT) {
    ok = value(nullptr, host);
    token = qvtermNextToken(s);
  }
  if (ok && token == QVTERM_KW_DATABASE) {
    ok = qvtermNextToken(s) == QVTERM_KW_PASSWORD && value(nullptr, databasePassword);
    token = qvtermNextToken(s);
  }
  if (ok && token == QVTERM_KW_AS) {
    ok = haveSession = value(nullptr, sessionName);
    token = qvtermNextToken(s);
  }
  bool haveUser = false;
  if (ok && token == QVTERM_KW_USER) {
    ok = haveUser = value(nullptr, user);
    token = qvtermNextToken(s);
  }
  if (ok && token == QVTERM_KW_PASSWORD) {
    ok = value(nullptr, password);
    token = qvtermNextToken(s);
  }
  // An option out of order, such as USER before AS, is left over as the token here and ends in the
  // syntax text.
  if (!ok || token != QVTERM_TOKEN_SEMICOLON) {
    syntaxLines(reader, syntax);
    return 1;
  }
  if (!haveUser) {
    char* login = qvtermLoginName();
    user = login;
    free(login);
  }
  // A second connect to the same database and host thus needs AS, since qvtermConnect refuses a
  // name in use.
  if (!haveSession) sessionName = database + "@" + host;
  qvtermConnect(context, reader, database, host, databasePassword, sessionName, user, password);
  return 1;
}

void qvtermSetConnection(QVTermCommandContext* context, QVTermReader* reader, const char* name) {
  auto found = context->sessions.find(name);
  if (found == context->sessions.end()) {
    qvtermReportErrorFormat(reader, "No session names %s", name);
    qvtermExitOnError(reader, 0);
    return;
  }
  context->currentSession = found->second;
  qvtermSetPrompt(reader, qvtermInternPrompt(found->second->name));
}

void qvtermDisconnectSession(QVTermCommandContext* context, QVTermReader* reader, const char* name) {
  auto found = context->sessions.find(name);
  if (found == context->sessions.end()) {
    qvtermReportErrorFormat(reader, "No session named %s", name);
    qvtermExitOnError(reader, 0);
    return;
  }
  // The pointer is saved because the erase invalidates the iterator. The map and currentSession
  // let go of the session before it is deleted, so neither refers to freed memory.
  QVTermSession* session = found->second;
  context->sessions.erase(found);
  if (context->currentSession == session) {
    context->currentSession = nullptr;
    qvtermSetPrompt(reader, "Quillterm");
  }
  qvtermCloseSession(session);
}

void qvtermDisconnectCurrent(QVTermCommandContext* context, QVTermReader* reader) {
  if (!context->currentSession) {
    qvtermReportError(reader, "No current session");
    qvtermExitOnError(reader, 0);
    return;
  }
  // A copy, as the session's own name is destroyed during the call.
  std::string name = context->currentSession->name;
  qvtermDisconnectSession(context, reader, name.c_str());
}

void qvtermDisconnectAll(QVTermCommandContext* context, QVTermReader* reader) {
  // Each pass removes the first entry, so the loop looks it up afresh instead of keeping an
  // iterator that the erase would invalidate.
  while (!context->sessions.empty()) {
    std::string name = context->sessions.begin()->first;
    qvtermDisconnectSession(context, reader, name.c_str());
  }
}

int qvtermDisconnectCommand(QVTermCommandContext* context, QVTermReader* reader) {
  static const char* const syntax[] = {"Syntax: DISCONNECT <connection-name>;", "        DISCONNECT CURRENT;",
                                       "        DISCONNECT ALL;", nullptr};
  QVTermScanner* s = context->scanner;
  int token = qvtermNextToken(s);
  // Keyword ids match by prefix, so "cur" selects CURRENT and "a" selects ALL before a session
  // name is considered.
  if (token == QVTERM_KW_CURRENT || token == QVTERM_KW_ALL) {
    if (qvtermNextToken(s) != QVTERM_TOKEN_SEMICOLON) {
      syntaxLines(reader, syntax);
    } else if (token == QVTERM_KW_CURRENT) {
      qvtermDisconnectCurrent(context, reader);
    } else {
      qvtermDisconnectAll(context, reader);
    }
    return 1;
  }
  char* name = qvtermIsWordToken(token) ? qvtermTokenCopy(s) : nullptr;
  if (!name) {
    syntaxLines(reader, syntax);
    return 1;
  }
  qvtermDisconnectSession(context, reader, name);
  free(name);
  return 1;
}

void qvtermShowConnections(QVTermCommandContext* context, QVTermReader* reader) {
  if (context->sessions.empty()) {
    qvtermPrintMessage(reader, "No established connections\n");
    return;
  }
  qvtermPrintMessageFormat(reader, "%-20s %-10s %-10s %-10s\n", "Session Name", "Database", "Host", "User");
  for (const auto& entry : context->sessions) {
    const QVTermSession* session = entry.second;
    qvtermPrintMessageFormat(reader, "%-20s %-10s %-10s %-10s\n", session->name.c_str(), session->database.c_str(),
                             session->host.c_str(), session->user.c_str());
  }
}

void qvtermInterruptHandler(int signal) {
  if (signal != SIGINT) return;
  // The interrupted code may be about to read errno; the send must not
  // change it under it.
  const int savedErrno = errno;
  // Read once so that the test and the calls use the same session. With none executing, the signal
  // is swallowed without effect.
  QVTermSession* session = qvtermExecutingSession;
  if (session && session->connection) {
    qvcdcInterruptAgent(session->connection);
    session->interrupted = 1;
  }
  errno = savedErrno;
}

void qvtermInstallInterruptHandler(int flag) {
  if (!flag) return;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = qvtermInterruptHandler;
  sigemptyset(&action.sa_mask);
  // Lets system calls such as a blocked read continue after the handler instead of failing with
  // EINTR.
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &action, nullptr) != 0) perror("SIGINT");
}
