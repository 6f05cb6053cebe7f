// Direct SQL: one request's statement list run in a session, and the
// replies and error tuples it leaves for the client.
//
// qvsesDirectSQL tokenizes, parses, checks and executes each statement of
// the text in order in the session's execution context, appends the
// regenerated text of every logged statement to the transaction's log,
// commits in an auto-commit session and leaves the statement replies, the
// final one included, in the context (qvecAllStmtReplies). A failed
// statement ends the list; the error reply (qvsesReplyErrors) then rolls
// the connection's explicit transaction back unless the connection turned
// rollback after errors off (command `6`).
//
// The session's error tuples live from the start of one list to the start
// of the next, so command `9` reads those of the latest one.
//
// A text that holds a NUL byte before its end (outside an inline large
// object's data, which may hold any byte) is refused with a syntax error
// before anything runs: the tokenizer stops at the NUL, and the rest would
// be dropped while the reply reports success. The inline large objects of
// an accepted request go to the transaction's log before its statements
// run (QVInlineObjects.h), so a replay writes them again first.
//
// A list that is one FETCH, read clean, is kept (QVKeptFetch.h): the same
// text sent again, as a row-by-row loop sends it, is checked and run from
// the copy without being read again (not while logged SQL is replayed).
//
// The session's SQL copy (kept under SQL IN USAGE) is the parsed list's
// listing text, passwords and keys masked. The time and transaction fields
// the session adds to an EXTRACT's reply go in front of its message, whose
// property list runs to the end of the reply.
// Declared variables left at the end of a request keep their types
// (QVSessionVariables.h).
//
// Runs on the connection's thread. Other threads read only the session's
// SQL copy (under its mutex), the executing mark and the statement count
// (atomics).
#pragma once

#include <cstdint>
#include <string>

struct QVSession;
struct QVExecuteContext;

// Error numbers of the replies.
enum : int32_t {
  QVSES_ERR_NO_TUPLE = 305,         // work failed without reporting a tuple
  QVSES_ERR_ROLLED_BACK = 363,      // the transaction was rolled back after errors
  QVSES_ERR_BAD_FIELDS = 375,       // command `5` without exactly three fields
};

// 1 when every statement succeeded. fetchRequest only chooses the kind of
// the SQL-log line.
int qvsesDirectSQL(QVSession* session, const char* text, uint32_t length, int32_t fetchRequest);
// SQL read back from the transaction log: the record is visible to the
// statements while they run; a failure writes every tuple to the log.
int qvsesDirectTransactLogSQL(QVSession* session, void* record, const char* text, uint32_t length);

// The final reply of failed work (always 1): 305 when the list is empty,
// then with rollback after errors 363, "$rollback" and the rollback. Sent
// at once with sendNow, else added as a statement reply.
int qvsesReplyErrors(QVSession* session, QVExecuteContext* context, int sendNow);
// "<status>$errors=<number of tuples>".
std::string qvsesErrorsReply(QVSession* session);
// Command `9`: "00000$msg=(<tuples joined by ",">)", or
// "00004$msg=No error messages". The list stays.
std::string qvsesGetErrorMessages(QVSession* session);
// Every tuple to the standard output log.
void qvsesPrintErrors(QVSession* session);

// Commands `A`, `T`, `5` and `9` (argument: the frame after its letter,
// NUL after it; length its bytes).
struct QVAgentConnection;
void qvacDirectSQLCommand(QVAgentConnection* connection, const char* argument, uint32_t length);
void qvacSetPasswordCommand(QVAgentConnection* connection, const char* argument, uint32_t length);
void qvacAlterUserPasswordCommand(QVAgentConnection* connection, const char* argument, uint32_t length);
void qvacErrorMessagesCommand(QVAgentConnection* connection);
