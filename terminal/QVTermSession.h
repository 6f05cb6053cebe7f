// Sessions of the terminal: named connections to database servers, one of
// them current, the CONNECT, DISCONNECT, SET CONNECTION and SHOW
// CONNECTIONS commands, and the SIGINT handler that interrupts the
// statement of the executing session.
//
// A session lives from a successful CONNECT until DISCONNECT, or until a
// reply finds its connection lost while it is current. The session table of
// the command context owns its sessions; a session owns its connection.
//
// The prompt of a reader is the current session's name ("Quillterm" with
// none). Prompt texts are kept for the whole run (qvtermInternPrompt), so a
// reader never points at the name of a closed session.
//
// Threads: one. The interrupt handler runs on SIGINT in the same thread; it
// reads qvtermExecutingSession, asks the server to interrupt through the
// client library (which only sends one urgent byte) and sets the session's
// interrupted flag, which the result printers poll after each row.
#pragma once

#include <csignal>
#include <string>
#include <vector>

struct QVCDatabaseConnection;
struct QVTermCommandContext;
struct QVTermReader;

struct QVTermSession {
  std::string name;
  std::string host;
  std::string database;  // the name, or the port in decimal
  std::string user;      // upper case
  QVCDatabaseConnection* connection = nullptr;
  std::vector<std::string> agentIds;  // from the last SHOW USAGE
  std::vector<bool> agentIdPresent;
  volatile sig_atomic_t interrupted = 0;
};

// The session whose request or result printing is under way, or none.
extern QVTermSession* volatile qvtermExecutingSession;

// The host CONNECT uses when none is given.
extern const char* const qvtermLocalHost;

int qvtermConnectCommand(QVTermCommandContext* context, QVTermReader* reader);
int qvtermDisconnectCommand(QVTermCommandContext* context, QVTermReader* reader);

// Registers a new session; failures are reported and run the stop check.
void qvtermConnect(QVTermCommandContext* context, QVTermReader* reader, const std::string& database,
                   const std::string& host, std::string databasePassword, const std::string& sessionName,
                   std::string user, std::string password);
// A connection with a created session, or none. The credentials are in-out
// (a prompt replaces them); reason is the library's text when the
// connection itself failed.
QVCDatabaseConnection* qvtermOpenConnection(QVTermCommandContext* context, QVTermReader* reader,
                                            const std::string& database, const std::string& host,
                                            const std::string& sessionName, std::string& databasePassword,
                                            std::string& user, std::string& password, std::string& reason);

void qvtermSetConnection(QVTermCommandContext* context, QVTermReader* reader, const char* name);
void qvtermDisconnectSession(QVTermCommandContext* context, QVTermReader* reader, const char* name);
void qvtermDisconnectCurrent(QVTermCommandContext* context, QVTermReader* reader);
void qvtermDisconnectAll(QVTermCommandContext* context, QVTermReader* reader);
// Closes the connection and frees the session (already out of the table).
void qvtermCloseSession(QVTermSession* session);
void qvtermShowConnections(QVTermCommandContext* context, QVTermReader* reader);

void qvtermInstallInterruptHandler(int flag);
void qvtermInterruptHandler(int signal);

// A new copy (free()) of the real user's login name; empty when none.
char* qvtermLoginName();
void qvtermUpperCaseASCII(char* text);
void qvtermUpperCaseASCII(std::string& text);

// The same text for the rest of the run.
const char* qvtermInternPrompt(const std::string& text);
