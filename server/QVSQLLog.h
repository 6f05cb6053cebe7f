// The SQL log: every logging connection's work as lines of the server's
// "<database>.sql" file (connections and sessions opening and closing,
// statement lists with their text and result, auto commits, exception
// tuples), for audit and replay.
//
// Owns nothing: the file is the server's (QVServer::sqlLog, opened by the
// server); each writer checks the connection's flag first, so a connection
// whose flag is off writes nothing while others log. The log's own mutex
// keeps each entry whole (a two-line entry under one hold). The SQL text
// of an enciphered database is written enciphered, as hex text. A failed
// write is the log writer's to report; nothing here fails visibly.
#pragma once

#include <cstddef>
#include <cstdint>

struct QVAgentConnection;
struct QVSession;

// "--<kind> <connection> <session> <time> \"<text>\"" (text null: empty);
// a line end in the text is written \n or \r.
void qvsesWriteLogSQLHeader(QVSession* session, const char* kind, const char* text);
// "--<kind> <connection> <session> <time> <length>", then the text as its
// own line; nothing for an empty text.
void qvsesWriteLogSQLData(QVSession* session, const char* kind, const char* text, size_t length);
// Kind 1: the session is established, "<user>" "<session>" with '"' and
// '\' escaped by a backslash and line ends written \n or \r.
void qvsesWriteLogSQLSession(QVSession* session, const char* userName, const char* sessionName);
// Kind 3: the session is disconnected or its connection ends.
void qvsesWriteLogSQLSessionEnd(QVSession* session);
// Kind 0, and the connection's open line marked written.
void qvacWriteLogSQLOpen(QVAgentConnection* connection);
// Kind 5, once the open line was written.
void qvacWriteLogSQLClose(QVAgentConnection* connection);

// Hex text of n bytes: lines of 32, each a blank and up to eight groups of
// two blanks and up to four bytes as upper-case pairs, lines joined by line
// ends, ";" after the last byte when asked. The length without the NUL.
size_t qvacHexDumpLength(size_t n, bool endMark);
// Writes it into buffer (qvacHexDumpLength + 1 bytes); returns its length.
size_t qvacHexDump(const uint8_t* bytes, size_t n, char* buffer, bool endMark);
