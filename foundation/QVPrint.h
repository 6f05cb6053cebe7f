// Log files: a text file opened for appending and written one line at a
// time, optionally with the local time in front of every line and optionally
// copying every line to the standard output log.
//
// Line format: "YYYY-MM-DD HH:MM:SS <text>" for a stamping log, else the text;
// a line feed is added unless the text ends with one; a text that is exactly
// one line feed is written alone. Every line is flushed at once. Opening or
// rotating a file writes "-- *** New log file point: <local time> ***".
//
// Each process has a standard output log (stdout, stamped, made on first use
// or by qvprInitialize) and, when the debug flag was set at qvprInitialize,
// a standard error trace log (stderr, unstamped). Neither is ever released.
//
// Threads: any thread may write to any log. A log's mutex guards its stream
// and its time buffer and is held for each line (or pair of lines); an echo
// goes to the standard output log first, under that log's own mutex, so the
// two mutexes are never held together. The echo flag is read and written
// atomically, so qvprSetEcho may come from any thread; qvprRelease must not
// race with writes to the same log.
//
// Names used by callers elsewhere: qvprWriteLines is qvprWritePair;
// qvprWriteStandardError is qvprWriteTrace.
#pragma once

#include <pthread.h>
#include <cstddef>
#include <cstdio>

#include "KSDiagnostics.h"

struct QVPrint {
  FILE* stream;            // NULL: the log writes nothing
  char* path;              // NULL for the standard logs
  pthread_mutex_t* mutex;  // serialises writes
  int stamp;               // 1: lines start with the local time
  int echo;                // 1: lines are copied to the standard output log (atomic)
  char timeText[64];
};

// Longest text the printf-style writers format; longer texts are cut.
constexpr size_t QVPR_FORMAT_MAX = 8190;

void qvprInitialize();
// The standard output log, made when missing.
QVPrint* qvprStandardLog();

// A log appending to path (created when missing). NULL path: a log without a
// file. A file that cannot be opened gives the standard output log, after
// "Could not open <path> in append mode, using stdout" is written to it.
QVPrint* qvprAllocInitWithFilename(const char* path, int stamp);
void qvprRelease(QVPrint* log);
void qvprSetEcho(QVPrint* log, int echo);

void qvprWrite(QVPrint* log, const char* text);  // empty text: nothing
void qvprPrintfToLog(QVPrint* log, const char* format, ...) KS_PRINTF(2, 3);
void qvprPrintfNoEcho(QVPrint* log, const char* format, ...) KS_PRINTF(2, 3);
// Two consecutive lines under one hold of the mutex; nothing when either text
// is NULL or empty or the log has no file.
void qvprWritePair(QVPrint* log, const char* first, const char* second);
void qvprWritePairNoEcho(QVPrint* log, const char* first, const char* second);
void qvprPrintf(const char* format, ...) KS_PRINTF(1, 2);  // to the standard output log
void qvprWriteStandard(const char* text);
// To the standard error trace log (made when missing), unstamped.
void qvprWriteTrace(const char* text);

// The local time "YYYY-MM-DD HH:MM:SS" in the log's time buffer. Not under
// the log's mutex: only for a log no other thread writes at the moment.
char* qvprTimeText(QVPrint* log);

// Rotates a file log: renames its file to "<path>.<YYYYmmddHHMMSS>" (with
// ".1", ".2", ... added when that name is taken, so an earlier rotated file
// is never lost), writes that name into nameBuffer (cut to size - 1), reopens
// the path and writes the start marker. 1 when the rename and the reopening
// worked; a failed reopening leaves the log silent. The standard output log
// is not rotated (1 at once, the buffer untouched).
int qvprStartNewFile(QVPrint* log, char* nameBuffer, size_t size);
