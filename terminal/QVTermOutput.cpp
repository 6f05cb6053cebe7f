#include "QVTermOutput.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "QVTermCharMap.h"
#include "QVTermReader.h"
#include "QVTerminal.h"

void qvtermPutEchoChar(QVTermReader* reader, int c) {
  putc_unlocked(c, reader->output);
  reader->terminal->lastEchoChar = c;
}

void qvtermPutOutputChar(QVTermReader* reader, int c) {
  QVTerminal* terminal = reader->terminal;
  putc_unlocked(c, reader->output);
  if (terminal->terminalCopy && !(c == '\n' && terminal->lastEchoChar != '\n')) putc(c, terminal->terminalCopy);
}

void qvtermPutMessageChar(QVTermReader* reader, int c) {
  QVTerminal* terminal = reader->terminal;
  if (terminal->lastEchoChar != '\n') {
    qvtermPutOutputChar(reader, '\n');
    if (reader->setOutputFile) putc('\n', reader->setOutputFile);
    terminal->lastEchoChar = '\n';
  }
  if (terminal->lastMessageChar == '\n') {
    qvtermPutOutputChar(reader, '>');
    qvtermPutOutputChar(reader, ' ');
  }
  qvtermPutOutputChar(reader, c);
  terminal->lastMessageChar = c;
}

void qvtermPutResultChar(QVTermReader* reader, int c) {
  if (reader->setOutputFile)
    putc(c, reader->setOutputFile);
  else
    qvtermPutMessageChar(reader, c);
}

namespace {

// The message channel for a whole text: the bytes of one
// qvtermPutMessageChar per character, with each line's first character
// (its "> " and the echo's line end) put alone and the rest of the line
// written as one run: a result of a million rows is printed in runs, not
// in several calls per character.
void putMessageText(QVTermReader* reader, const char* text, size_t length) {
  QVTerminal* terminal = reader->terminal;
  for (size_t at = 0; at < length;) {
    if (terminal->lastEchoChar != '\n' || terminal->lastMessageChar == '\n') {
      qvtermPutMessageChar(reader, static_cast<unsigned char>(text[at++]));
      continue;
    }
    const void* newline = memchr(text + at, '\n', length - at);
    const size_t end = newline ? size_t(static_cast<const char*>(newline) - text) + 1 : length;
    fwrite_unlocked(text + at, 1, end - at, reader->output);
    if (terminal->terminalCopy) fwrite(text + at, 1, end - at, terminal->terminalCopy);
    terminal->lastMessageChar = static_cast<unsigned char>(text[end - 1]);
    at = end;
  }
}

// Each character of a UTF-8 text through put, as its local byte when a map is set.
void putText(QVTermReader* reader, const char* text, void (*put)(QVTermReader*, int)) {
  const QVTermCharMap* map = reader->terminal->charMap;
  if (!map) {
    if (put == qvtermPutResultChar && reader->setOutputFile) {
      fputs(text, reader->setOutputFile);
    } else if (put == qvtermPutMessageChar || put == qvtermPutResultChar) {
      putMessageText(reader, text, strlen(text));
    } else {
      for (const char* p = text; *p; ++p) put(reader, static_cast<unsigned char>(*p));
    }
    return;
  }
  const char* end = text + strlen(text);
  while (text < end) put(reader, qvtermCharMapFromUnicode(map, qvtermUTF8NextChar(&text, end)));
}

void putErrorFileChar(QVTermReader* reader, int c) { putc(c, reader->terminal->errorFile); }

// Formatted texts longer than their limit are cut at it.
template <size_t Limit>
struct Formatted {
  char text[Limit + 1];
  // Argument 1 is the object itself.
  __attribute__((format(printf, 2, 0))) Formatted(const char* format, va_list arguments) {
    vsnprintf(text, sizeof text, format, arguments);
  }
};

}  // namespace

// Formats the variable arguments (cut at limit characters) and passes the
// text to call.
#define QVTERM_FORMATTED(limit, call)       \
  va_list arguments;                        \
  va_start(arguments, format);              \
  Formatted<limit> text(format, arguments); \
  va_end(arguments);                        \
  call(reader, text.text)

void qvtermPrintResult(QVTermReader* reader, const char* text) { putText(reader, text, qvtermPutResultChar); }

void qvtermPrintResultFormat(QVTermReader* reader, const char* format, ...) {
  QVTERM_FORMATTED(2047, qvtermPrintResult);
}

void qvtermPrintMessage(QVTermReader* reader, const char* text) { putText(reader, text, qvtermPutMessageChar); }

void qvtermPrintMessageFormat(QVTermReader* reader, const char* format, ...) {
  QVTERM_FORMATTED(2047, qvtermPrintMessage);
}

void qvtermErrorFileWrite(QVTermReader* reader, const char* text) {
  if (reader->terminal->errorFile) putText(reader, text, putErrorFileChar);
}

void qvtermErrorFileFormat(QVTermReader* reader, const char* format, ...) {
  QVTERM_FORMATTED(2047, qvtermErrorFileWrite);
}

void qvtermReportError(QVTermReader* reader, const char* message) {
  QVTerminal* terminal = reader->terminal;
  const char* statement = reader->buffer ? reader->buffer + reader->statementStart : "";
  if (terminal->errorFile) {
    // Every error after the first stands apart, also one without a position
    // (such as the closing "Exiting due to errors.").
    if (terminal->errorsWritten) qvtermErrorFileWrite(reader, "\n\n");
    if (reader->positionValid) {
      qvtermErrorFileFormat(reader, "Statement near line %d (%d):\n", reader->statementLine, reader->statementColumn);
      qvtermErrorFileWrite(reader, statement);
      qvtermErrorFileWrite(reader, "\n");
    }
    terminal->errorsWritten = 1;
    qvtermErrorFileWrite(reader, message);
    fflush(terminal->errorFile);
  }
  if (terminal->lastEchoChar != '\n') qvtermPutMessageChar(reader, '\n');
  // An interactive user has just typed the statement and an echoing reader
  // has just printed it; otherwise the output shows which one failed.
  if (!reader->interactive && !reader->echo && reader->positionValid) {
    qvtermPrintMessageFormat(reader, "Statement near line %d (%d):\n", reader->statementLine, reader->statementColumn);
    qvtermPrintMessage(reader, statement);
    qvtermPutMessageChar(reader, '\n');
  }
  reader->positionValid = 0;
  qvtermPrintMessage(reader, message);
  if (terminal->lastMessageChar != '\n') qvtermPutMessageChar(reader, '\n');
}

void qvtermReportErrorFormat(QVTermReader* reader, const char* format, ...) {
  QVTERM_FORMATTED(4095, qvtermReportError);
}

void qvtermExitOnError(QVTermReader* reader, int force) {
  if (!force && !reader->stopOnError) return;
  qvtermReportError(reader, "Exiting due to errors.");
  qvtermExit(reader->terminal, 1);
}
