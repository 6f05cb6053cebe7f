// The terminal's output channels: the echo of statements, messages, result
// data and the error file "Quillterm.err". Every message line starts with
// "> " and never continues an echoed line, so the output of a script is a
// log that the collector reads again with the '>' lines skipped.
//
// Texts are UTF-8; with a character map each code point is written as its
// local byte. Write errors on any channel are not reported (the terminal has
// nowhere else to say them).
//
// Single-threaded: the channels keep their last characters in QVTerminal.
#pragma once

#include "KSDiagnostics.h"

struct QVTermReader;

void qvtermPutEchoChar(QVTermReader* reader, int c);
void qvtermPutOutputChar(QVTermReader* reader, int c);
void qvtermPutMessageChar(QVTermReader* reader, int c);
void qvtermPutResultChar(QVTermReader* reader, int c);

void qvtermPrintResult(QVTermReader* reader, const char* text);
void qvtermPrintResultFormat(QVTermReader* reader, const char* format, ...) KS_PRINTF(2, 3);
void qvtermPrintMessage(QVTermReader* reader, const char* text);
void qvtermPrintMessageFormat(QVTermReader* reader, const char* format, ...) KS_PRINTF(2, 3);
void qvtermErrorFileWrite(QVTermReader* reader, const char* text);
void qvtermErrorFileFormat(QVTermReader* reader, const char* format, ...) KS_PRINTF(2, 3);

// Writes the error to the error file under the statement's position, and to
// the output (with the statement when the output has not just shown it).
void qvtermReportError(QVTermReader* reader, const char* message);
void qvtermReportErrorFormat(QVTermReader* reader, const char* format, ...) KS_PRINTF(2, 3);

// The stop check: when force is set or the reader stops on errors, reports
// "Exiting due to errors." and ends the program with status 1.
void qvtermExitOnError(QVTermReader* reader, int force);
