/*
 * Shared routines behind the terminal's commands judge server replies, print metadata and property
 * lists, and carry out the smaller commands for large objects, scripts, the stopwatch, sleeping
 * and signalling agents. Apart from PROMPT, a command here reads its arguments from the context's
 * scanner up to the closing semicolon and acts once the whole statement has parsed. The context
 * holds the stopwatch start and the large-object names, while recorded laps go to the reader's
 * terminal. Agent numbers are indexes into ids kept by the current session, so SHOW USAGE has to
 * fill those before an agent can be stopped or interrupted.
 */
#include "QVTermShared.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KSUtilities.h"
#include "QVCPList.h"
#include "QVTermDispatch.h"
#include "QVTermOutput.h"
#include "QVTermScanner.h"
#include "QVTermSession.h"
#include "QVTerminal.h"
#define QVC_NO_FOUNDATION_DECLARATIONS
#include "QVCAccess.h"

namespace {

// The array must end with a null pointer. The stop check runs once, after the last line, so a stop
// cannot cut a multi-line syntax text short.
void reportLines(QVTermReader* reader, const char* const* lines) {
  for (; *lines; ++lines) qvtermReportErrorFormat(reader, "%s\n", *lines);
  qvtermExitOnError(reader, 0);
}

void reportAndStop(QVTermReader* reader, const char* message) {
  qvtermReportError(reader, message);
  qvtermExitOnError(reader, 0);
}

// A value of the scanner as a string; false when none could be read.
bool scanValue(QVTermScanner* s, const char* delimiters, std::string& out) {
  // The scanner hands over a malloc'd string that is freed here once copied. On failure out keeps
  // its former content.
  char* text = qvtermScanValue(s, delimiters);
  if (!text) return false;
  out = text;
  free(text);
  return true;
}

// A word of decimal digits followed by ';', as its value; -1 otherwise.
long numberAndEnd(QVTermScanner* s) {
  // At most ten characters are accepted, so the largest value is 9999999999, which a 64-bit long
  // holds without overflow. The first call fetches the token that the two later tests inspect, so
  // their order matters.
  if (!qvtermIsWordToken(qvtermNextToken(s)) || !qvtermTokenIsNumber(s) || s->cursor - s->tokenStart > 10) return -1;
  // The value is taken before the next token is read, because the scanner's token start belongs to
  // the current token. A missing semicolon then gives the same -1 as a bad number.
  long n = atol(qvtermTokenStart(s));
  return qvtermNextToken(s) == QVTERM_TOKEN_SEMICOLON ? n : -1;
}

// Each lap is measured from the start of the stopwatch, not from the previous lap: with a start of
// 100, laps taken at 103 and 107 store 3 and 7.
void addLap(QVTermCommandContext* context, QVTermReader* reader, bool hasComment, const std::string& comment) {
  reader->terminal->laps.push_back({ksWallTime() - context->stopwatchStart, comment, hasComment});
}

// LAPTIME and STOP STOPWATCH: an optional comment and ';'.
bool lapArguments(QVTermScanner* s, bool& hasComment, std::string& comment) {
  // A missing comment is no error; it just leaves hasComment false. The verdict rests on the
  // semicolon alone.
  hasComment = scanValue(s, "", comment);
  return qvtermNextToken(s) == QVTERM_TOKEN_SEMICOLON;
}

}  // namespace

// Words are whatever is not listed, so new keywords need no change here, but a new punctuation id
// must be added or the number checks and other callers will take it for a word.
int qvtermIsWordToken(int id) {
  switch (id) {
    case QVTERM_TOKEN_SEMICOLON:
    case QVTERM_TOKEN_END:
    case QVTERM_TOKEN_NO_TEXT:
    case QVTERM_TOKEN_AT:
    case QVTERM_TOKEN_EQUALS:
    case QVTERM_TOKEN_OPEN:
    case QVTERM_TOKEN_CLOSE:
    case QVTERM_TOKEN_QUOTE:
    case QVTERM_TOKEN_DOT:
    case QVTERM_TOKEN_COMMA:
      return 0;
    default:
      return 1;
  }
}

// The tests run from worst to mildest: no reply, lost connection, errors, warnings. The reply
// stays the caller's to release whatever the result. After a 0 the current session may have been
// closed, so callers must not go on using its pointer or its connection.
int qvtermCheckReply(QVTermCommandContext* context, QVTermReader* reader, QVCDatabaseConnection* connection,
                     QVCMetaData* reply) {
  if (!reply) {
    qvtermReportError(reader, "No connection to the server.");
    return 0;
  }
  if (!qvcdcConnected(connection)) {
    qvtermReportError(reader, "No connection to the server.");
    QVTermSession* current = context->currentSession;
    if (current && current->connection == connection) {
      // The name is copied because the session that owns the string goes away during the
      // disconnect, which would leave a pointer into it dangling.
      std::string name = current->name;
      qvtermDisconnectSession(context, reader, name.c_str());
    }
    return 0;
  }
  if (qvcmdErrorsFound(reply)) {
    QVCErrorMetaData* errors = qvcdcErrorMetaData(connection, reply);
    char* messages = qvcemdAllErrorMessages(errors);
    // A failure without a list (one the library found, such as a fetch whose
    // reply was damaged) is told by its message.
    const char* message = qvcmdMessage(reply);
    const bool told = message && *message && *message != '{';  // "{ ... }" only says a list exists
    // The error list wins, then the reply's own message, then a fixed text. With an empty list and
    // a message beginning with a brace, the user sees "No message".
    qvtermReportError(reader, messages && *messages ? messages : told ? message : "No message");
    free(messages);
    qvcemdRelease(errors);
    qvtermExitOnError(reader, 0);
    return 0;
  }
  // Warnings leave the reply usable: they are printed if the terminal shows them, the stop check
  // is not run, and the result is still 1.
  if (qvcmdWarningsFound(reply) && reader->terminal->showWarnings) {
    if (QVCErrorMetaData* errors = qvcdcErrorMetaData(connection, reply)) {
      char* messages = qvcemdAllErrorMessages(errors);
      if (messages) qvtermReportError(reader, messages);
      free(messages);
      qvcemdRelease(errors);
    }
  }
  return 1;
}

void qvtermPrintMetaData(QVTermReader* reader, QVCMetaData* reply) {
  if (!reader->terminal->showMetadata || !reply) return;
  // A reply without an array describes itself in one unnumbered line; otherwise each element gets
  // a line with its index, counted from 0.
  if (!qvcmdHasMetaDataArray(reply)) {
    char* description = qvcmdDescription(reply);
    qvtermPrintMessageFormat(reader, "Meta data: %s\n", description ? description : "");
    free(description);
    return;
  }
  for (int i = 0; i < qvcmdMetaDataArrayCount(reply); ++i) {
    char* description = qvcmdDescription(qvcmdMetaDataAtIndex(reply, i));
    qvtermPrintMessageFormat(reader, "Meta data[%d] %s\n", i, description ? description : "");
    free(description);
  }
}

// A node without text gives 0, and so does text that does not start with a number, so callers
// cannot tell these from a real 0.
int qvtermPropertyInteger(const QVCPList* node) {
  const char* text = qvcplString(node);
  return text ? atoi(text) : 0;
}

// Recursive printer in which a string writes no indentation of its own; whoever prints it has
// already placed the cursor. Arrays and dictionaries indent their own brackets and pass indent + 3
// to their contents.
void qvtermPrintPropertyList(QVTermReader* reader, const QVCPList* node, int indent) {
  if (!node) return;
  if (qvcplIsString(node)) {
    qvtermPrintMessageFormat(reader, "%s\n", qvcplString(node));
  } else if (qvcplIsArray(node)) {
    // The empty string padded to a width of indent yields exactly that many spaces, so 6 gives six
    // and 0 gives none.
    qvtermPrintMessageFormat(reader, "%*.*s (\n", indent, indent, "");
    for (int i = 0; i < qvcplCount(node); ++i) {
      const QVCPList* element = qvcplValueAtIndex(node, i);
      // Just string elements are padded here; a nested array or dictionary pads its own opening
      // line and would otherwise be indented twice.
      if (qvcplIsString(element)) qvtermPrintMessageFormat(reader, "%*.*s", indent + 3, indent + 3, "");
      qvtermPrintPropertyList(reader, element, indent + 3);
    }
    qvtermPrintMessageFormat(reader, "%*.*s )\n ", indent, indent, "");
  } else if (qvcplIsDictionary(node)) {
    qvtermPrintMessageFormat(reader, "%*.*s {\n", indent, indent, "");
    for (int i = 0; i < qvcplCount(node); ++i) {
      const QVCPList* value = qvcplValueAtIndex(node, i);
      qvtermPrintMessageFormat(reader, "%*.*s%s = ", indent + 3, indent + 3, "", qvcplKeyAtIndex(node, i));
      // An array value opens on a fresh line below its key, while strings and dictionaries
      // continue after the equals sign.
      if (qvcplIsArray(value)) qvtermPrintMessage(reader, "\n");
      qvtermPrintPropertyList(reader, value, indent + 3);
    }
    qvtermPrintMessageFormat(reader, "%*.*s }\n", indent, indent, "");
  }
}

// Writes the bytes through the current session's connection and records the resulting handle's
// description under the name. Any type other than BLOB or CLOB is written as CHARACTER data.
void qvtermDefineLOB(QVTermCommandContext* context, QVTermReader* reader, const char* name, int type, int length,
                     const unsigned char* bytes) {
  QVTermSession* session = context->currentSession;
  if (!session) return reportAndStop(reader, "No current session");
  const char* text = reinterpret_cast<const char*>(bytes);
  QVCBlobHandle* handle = type == QVTERM_KW_BLOB   ? qvcdcWriteBLOB(session->connection, bytes, length)
                          : type == QVTERM_KW_CLOB ? qvcdcWriteCLOBWithLength(session->connection, text, length)
                                                   : qvcdcWriteCHARACTERWithLength(session->connection, text, length);
  // The name is tested after the write, so a handle may exist although the definition fails; it is
  // released on this path too.
  if (!handle || !name) {
    qvcbhRelease(handle);
    return reportAndStop(reader, "Could not create blob");
  }
  context->lobs.emplace(name, qvcbhDescription(handle));  // an earlier definition stays
  // The description has to be taken before this release, as it is read from the handle.
  qvcbhRelease(handle);
}

void qvtermDefineLOBFromFile(QVTermCommandContext* context, QVTermReader* reader, const char* name, int type,
                             const char* path) {
  QVTermSession* session = context->currentSession;
  if (!session) return reportAndStop(reader, "No current session");
  struct stat status;
  // The file is looked up before the type is judged, so a missing file is reported as such even
  // for a CLOB or CHAR. The size found here also decides whether a write is attempted.
  if (stat(path, &status) != 0) {
    qvtermReportErrorFormat(reader, "Cannot open file %s", path);
    return qvtermExitOnError(reader, 0);
  }
  if (type != QVTERM_KW_BLOB) {
    qvtermReportErrorFormat(reader, "DEFINE FROM FILE only implemented for BLOBS %s", path);
    return qvtermExitOnError(reader, 0);
  }
  // The protocol carries a size of ten digits in a 32-bit count.
  QVCBlobHandle* handle = status.st_size <= 0x7FFFFFFF
                              ? qvcdcWriteBLOBFromFile(session->connection, path, int(status.st_size))
                              : nullptr;
  // A null handle means either a failed write or a file above 2147483647 bytes, for which no write
  // was tried; the size therefore never gets truncated in the conversion to int.
  if (!handle || !name) {
    qvcbhRelease(handle);
    return reportAndStop(reader, "Could not create blob");
  }
  context->lobs.emplace(name, qvcbhDescription(handle));
  qvcbhRelease(handle);
}

int qvtermDefineCommand(QVTermCommandContext* context, QVTermReader* reader) {
  static const char* const syntax[] = {
      "Syntax: DEFINE BLOB|CLOB|CHAR <name> LENGTH <integer> VALUE {<hex-digits>};",
      "        DEFINE BLOB|CLOB|CHAR <name> FILE <file-name>", nullptr};
  QVTermScanner* s = context->scanner;
  int type = qvtermNextToken(s);
  if (type != QVTERM_KW_BLOB && type != QVTERM_KW_CLOB && type != QVTERM_KW_CHAR) {
    reportLines(reader, syntax);
    return 1;
  }
  int marker = qvtermNextToken(s);
  std::string name;
  bool named = scanValue(s, nullptr, name);
  // An AT token with no readable value after it passes this test. The definition then goes on with
  // a null name and ends in the "Could not create blob" report.
  if (!named && marker != QVTERM_TOKEN_AT) {
    reportLines(reader, syntax);
    return 1;
  }
  int form = qvtermNextToken(s);
  if (form == QVTERM_KW_LENGTH) {
    if (!qvtermIsWordToken(qvtermNextToken(s)) || !qvtermTokenIsNumber(s) || s->cursor - s->tokenStart > 10) {
      reportLines(reader, syntax);
      return 1;
    }
    long n = atol(qvtermTokenStart(s));
    // Ten digits can still exceed an int: 3000000000 passes the digit test above and is rejected
    // here, before int(n) could change its value.
    if (n > 0x7FFFFFFF || qvtermNextToken(s) != QVTERM_KW_VALUE) {
      reportLines(reader, syntax);
      return 1;
    }
    std::vector<unsigned char> bytes;
    // The declared length drives the loop, one byte per two hex digits: LENGTH 2 with 41ff stores
    // 0x41 and 0xff. Too few digits fail in the scan, and surplus ones fail the semicolon test
    // that follows.
    for (long i = 0; i < n; ++i) {
      long byte = qvtermScanHexNumber(s, 2);
      if (byte < 0) {
        reportLines(reader, syntax);
        return 1;
      }
      // The buffer grows with the digits actually read, so a huge LENGTH with little data behind
      // it does not allocate that much up front.
      bytes.push_back(static_cast<unsigned char>(byte));
    }
    if (qvtermNextToken(s) != QVTERM_TOKEN_SEMICOLON) {
      reportLines(reader, syntax);
      return 1;
    }
    // With LENGTH 0 the vector is empty and data() may be null, so the pointer means nothing
    // without the length.
    qvtermDefineLOB(context, reader, named ? name.c_str() : nullptr, type, int(n), bytes.data());
    return 1;
  }
  std::string path;
  // The tests run left to right, so a path is scanned only after the FILE keyword, and the
  // semicolon only after a path.
  if (form != QVTERM_KW_FILE || !scanValue(s, "", path) || qvtermNextToken(s) != QVTERM_TOKEN_SEMICOLON) {
    reportLines(reader, syntax);
    return 1;
  }
  qvtermDefineLOBFromFile(context, reader, named ? name.c_str() : nullptr, type, path.c_str());
  return 1;
}

void qvtermRunScript(QVTermCommandContext*, QVTermReader* reader, const char* path) {
  if (!qvtermRunNestedScript(reader, path, nullptr)) {
    qvtermReportErrorFormat(reader, "Could not execute file '%s'", path);
    qvtermExitOnError(reader, 0);
  }
}

int qvtermScriptCommand(QVTermCommandContext* context, QVTermReader* reader) {
  std::string path;
  if (!scanValue(context->scanner, "", path) || qvtermNextToken(context->scanner) != QVTERM_TOKEN_SEMICOLON) {
    qvtermReportErrorFormat(reader, "%s\n", "Syntax: SCRIPT <filename>;\n");
    qvtermExitOnError(reader, 0);
    return 1;
  }
  qvtermRunScript(context, reader, path.c_str());
  return 1;
}

int qvtermPromptCommand(QVTermCommandContext* context, QVTermReader* reader) {
  // The text is taken straight from the scanner without reading a token, so nothing is checked for
  // syntax here. Null text prints an empty line.
  const char* text = qvtermTokenStart(context->scanner);
  qvtermPrintMessageFormat(reader, "%s\n", text ? text : "");
  return 1;
}

int qvtermStartStopwatchCommand(QVTermCommandContext* context, QVTermReader* reader) {
  if (qvtermNextToken(context->scanner) != QVTERM_TOKEN_SEMICOLON) {
    reportAndStop(reader, "Syntax: START STOPWATCH;\n");
    return 1;
  }
  // Starting again while the watch runs simply moves the start; laps already recorded stay in the
  // list. A start of 0 is the mark for a stopped watch.
  context->stopwatchStart = ksWallTime();
  return 1;
}

int qvtermLaptimeCommand(QVTermCommandContext* context, QVTermReader* reader) {
  bool hasComment;
  std::string comment;
  if (!lapArguments(context->scanner, hasComment, comment)) {
    reportAndStop(reader, "Syntax: LAPTIME ['<comment>'];");
  } else if (context->stopwatchStart == 0) {
    qvtermReportErrorFormat(reader, "%s\n", "LAPTIME: Stop watch is not running\n");
    qvtermExitOnError(reader, 0);
  } else if (reader->terminal->checkMode != QVTERM_CHECK_NONE) {
    addLap(context, reader, hasComment, comment);
  }
  return 1;
}

int qvtermStopCommand(QVTermCommandContext* context, QVTermReader* reader) {
  QVTermScanner* s = context->scanner;
  int second = qvtermNextToken(s);
  if (second == QVTERM_KW_AGENT) {
    long agent = numberAndEnd(s);
    // The upper bound protects the conversion to int below, since the parser accepts values up to
    // 9999999999. Agent number 0 is allowed through.
    if (agent < 0 || agent > 0x7FFFFFFF)
      reportAndStop(reader, "Syntax: STOP AGENT <agent-number>;");
    else
      qvtermSignalAgent(context, reader, int(agent), 1);
    return 1;
  }
  bool hasComment;
  std::string comment;
  if (second != QVTERM_KW_STOPWATCH || !lapArguments(s, hasComment, comment)) {
    reportAndStop(reader, "Syntax: STOP STOPWATCH ['<comment>'];");
  } else if (context->stopwatchStart == 0) {
    reportAndStop(reader, "STOP STOPWATCH: Stop watch is not running\n");
  } else if (reader->terminal->checkMode != QVTERM_CHECK_NONE) {
    addLap(context, reader, hasComment, comment);
    // The reset must follow addLap, which computes the final lap from this start value.
    context->stopwatchStart = 0;
  }
  return 1;
}

int qvtermSleepCommand(QVTermCommandContext* context, QVTermReader* reader) {
  long seconds = numberAndEnd(context->scanner);
  if (seconds < 0)
    reportAndStop(reader, "Syntax: SLEEP <seconds>;");
  else
    sleep(static_cast<unsigned>(seconds > 0x7FFFFFFF ? 0x7FFFFFFF : seconds));
  return 1;
}

// Translates the agent number into the id stored by the last SHOW USAGE. A nonzero stop ends the
// agent; 0 sends the busy-condition request instead.
void qvtermSignalAgent(QVTermCommandContext* context, QVTermReader* reader, int agent, int stop) {
  QVTermSession* session = context->currentSession;
  if (!session) return qvtermReportError(reader, "No session");
  if (!session->connection) return qvtermReportError(reader, "No connection");
  if (!session->agentIds.empty()) {
    // The number may fall past the table or on a gap, which agentIdPresent marks. A negative
    // number becomes a huge size_t and fails the bound test.
    if (size_t(agent) < session->agentIds.size() && session->agentIdPresent[size_t(agent)]) {
      const char* id = session->agentIds[size_t(agent)].c_str();
      QVCMetaData* reply = stop ? qvcdcStopAgent(session->connection, id)
                                : qvcdcStopAgentsBusyCondition(session->connection, id);
      // A lost connection can close the session here, taking id with it, so afterwards nothing but
      // the reply is touched.
      qvtermCheckReply(context, reader, session->connection, reply);
      qvcmdRelease(reply);
      return;
    }
    // Control continues to the hint below, so an unknown number prints both messages, whereas an
    // empty table prints just the hint.
    qvtermReportErrorFormat(reader, "Unknown client %d.", agent);
  }
  qvtermReportError(reader, "Execute SHOW USAGE to get valid agent identifications.");
}

int qvtermInterruptCommand(QVTermCommandContext* context, QVTermReader* reader) {
  QVTermScanner* s = context->scanner;
  // A missing AGENT word is turned into -1, so it shares the syntax report with a bad number or a
  // missing semicolon.
  long agent = qvtermNextToken(s) == QVTERM_KW_AGENT ? numberAndEnd(s) : -1;
  if (agent < 0 || agent > 0x7FFFFFFF)
    reportAndStop(reader, "Syntax: INTERRUPT AGENT <agent-number>;");
  else
    qvtermSignalAgent(context, reader, int(agent), 0);
  return 1;
}
