/*
 * Formats text and writes it line by line to stdio streams, each log under its own mutex. The
 * writing calls all end in writeLines, which deals with the echo first and then has putLine write
 * each line; the printf-style calls format into a stack buffer before any mutex is taken. The two
 * standard logs are made on demand and kept in atomic pointers, while file logs belong to their
 * callers. Rotation swaps a log's stream under its mutex, so a writer meets either the old file or
 * the new one.
 */
#include "QVPrint.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>

#include "KSFile.h"
#include "KSThread.h"
#include "QVCommonAlloc.h"
#include "QVCommonDefs.h"

namespace {

constexpr const char* kTimeFormat = "%Y-%m-%d %H:%M:%S";

std::mutex gStandardMutex;  // guards making the standard logs
std::atomic<QVPrint*> gStandard{nullptr};
std::atomic<QVPrint*> gTrace{nullptr};

QVPrint* makeLog(FILE* stream, int stamp, const char* tag) {
  // The path and the echo flag are not set here: they count on the zeroed memory, and qvprRelease
  // passes the path on even when no file was opened.
  auto* log = static_cast<QVPrint*>(QVCommonCalloc(1, sizeof(QVPrint), tag));
  log->stream = stream;
  log->stamp = stamp;
  log->mutex = ksMutexCreate(nullptr);
  return log;
}

QVPrint* standardLog(std::atomic<QVPrint*>& slot, FILE* stream, int stamp, const char* tag) {
  // This first look keeps later calls off the mutex. The second one, under the mutex, stops two
  // threads that both found the slot empty from each making a log.
  if (QVPrint* log = slot.load()) return log;
  std::lock_guard<std::mutex> guard(gStandardMutex);
  if (!slot.load()) slot = makeLog(stream, stamp, tag);
  return slot.load();
}

QVPrint* traceLog() { return standardLog(gTrace, stderr, 0, "QVPrint*2"); }

bool isStandard(const QVPrint* log) { return log == gStandard.load() || log == gTrace.load(); }

bool empty(const char* text) { return !text || !*text; }

// One line; the caller holds the log's mutex.
void putLine(QVPrint* log, const char* text) {
  if (!log->stream) return;
  if (strcmp(text, "\n") == 0) {
    fputs(text, log->stream);
  } else {
    if (log->stamp) {
      ksLocalTimeText(kTimeFormat, log->timeText, sizeof log->timeText);
      fputs(log->timeText, log->stream);
      fputc(' ', log->stream);
    }
    fputs(text, log->stream);
    // Relies on a text that is not empty: strlen(text) - 1 would wrap round for one. The functions
    // that lead here filter empty texts out.
    if (text[strlen(text) - 1] != '\n') fputc('\n', log->stream);
  }
  fflush(log->stream);
}

// Writes one line, or two under one hold of the mutex, echoing them first
// when asked and the log echoes.
void writeLines(QVPrint* log, const char* first, const char* second, bool mayEcho) {
  if (mayEcho && __atomic_load_n(&log->echo, __ATOMIC_RELAXED)) {
    QVPrint* standard = qvprStandardLog();
    // The nested call passes false, so the echo goes one level deep even when the standard log has
    // its own echo flag set, and a log that is the standard log does not write its line twice.
    if (standard != log) writeLines(standard, first, second, false);
  }
  KSMutexGuard guard(log->mutex);
  putLine(log, first);
  if (second) putLine(log, second);
}

void writeStartMarker(QVPrint* log) {
  // A buffer of its own, because the log's time buffer may only be used under the mutex, which
  // writeLines takes later.
  char now[64];
  ksLocalTimeText(kTimeFormat, now, sizeof now);
  std::string marker = std::string("-- *** New log file point: ") + now + " ***";
  writeLines(log, marker.c_str(), nullptr, false);
}

void couldNotOpen(const char* path) { qvprPrintf("Could not open %s in append mode, using stdout", path); }

// Mode "a" puts each write at the end of the file, and "e" closes the descriptor on exec, so a
// started program does not inherit the log.
FILE* openForAppend(const char* path) { return fopen(path, "a+e"); }

// Formats at most QVPR_FORMAT_MAX characters, cutting longer texts.
struct Formatted {
  char text[QVPR_FORMAT_MAX + 1];
  Formatted(const char* format, va_list args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // Writes at most 8190 characters and a terminating NUL into the 8191 bytes.
    vsnprintf(text, sizeof text, format, args);
#pragma GCC diagnostic pop
  }
};

}  // namespace

void qvprInitialize() {
  qvprStandardLog();
  if (QVCommonDebug()) traceLog();
}

QVPrint* qvprStandardLog() { return standardLog(gStandard, stdout, 1, "QVPrint*1"); }

QVPrint* qvprAllocInitWithFilename(const char* path, int stamp) {
  QVPrint* log = makeLog(nullptr, stamp, "QVPrint");
  if (!path) return log;
  log->stream = openForAppend(path);
  if (!log->stream) {
    couldNotOpen(path);
    qvprRelease(log);
    // The caller may get the shared log instead of one of its own; it can still hand it to
    // qvprRelease, which leaves the standard logs alone.
    return qvprStandardLog();
  }
  size_t size = strlen(path) + 1;
  log->path = static_cast<char*>(QVCommonMalloc(size, "qvprAllocInitWithFilename"));
  memcpy(log->path, path, size);
  writeStartMarker(log);
  return log;
}

void qvprRelease(QVPrint* log) {
  if (!log || isStandard(log)) return;
  QVCommonFree(log->path);
  if (log->stream) fclose(log->stream);
  ksMutexDestroy(nullptr, log->mutex);
  QVCommonFree(log);
}

// A session may switch the echo while other threads write the log.
void qvprSetEcho(QVPrint* log, int echo) { __atomic_store_n(&log->echo, echo, __ATOMIC_RELAXED); }

void qvprWrite(QVPrint* log, const char* text) {
  if (empty(text)) return;
  writeLines(log, text, nullptr, true);
}

void qvprPrintfToLog(QVPrint* log, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Formatted line(format, args);
  va_end(args);
  qvprWrite(log, line.text);
}

void qvprPrintfNoEcho(QVPrint* log, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Formatted line(format, args);
  va_end(args);
  if (!empty(line.text)) writeLines(log, line.text, nullptr, false);
}

namespace {

// A pair goes nowhere, not even to the echo, when the log has no file; the
// stream is looked at under the mutex because rotation replaces it.
void writePair(QVPrint* log, const char* first, const char* second, bool mayEcho) {
  if (empty(first) || empty(second)) return;
  {
    KSMutexGuard guard(log->mutex);
    if (!log->stream) return;
  }
  // The mutex was let go after the check, since the echo must be written before this log's mutex
  // is held. putLine looks at the stream again for itself.
  writeLines(log, first, second, mayEcho);
}

}  // namespace

void qvprWritePair(QVPrint* log, const char* first, const char* second) { writePair(log, first, second, true); }

void qvprWritePairNoEcho(QVPrint* log, const char* first, const char* second) {
  writePair(log, first, second, false);
}

void qvprPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Formatted line(format, args);
  va_end(args);
  qvprWrite(qvprStandardLog(), line.text);
}

void qvprWriteStandard(const char* text) { qvprWrite(qvprStandardLog(), text); }

void qvprWriteTrace(const char* text) {
  if (empty(text)) return;
  writeLines(traceLog(), text, nullptr, false);
}

char* qvprTimeText(QVPrint* log) {
  KSMutexGuard guard(log->mutex);
  // The mutex covers the formatting only; the returned pointer leads into the shared buffer, which
  // the next stamped line overwrites.
  ksLocalTimeText(kTimeFormat, log->timeText, sizeof log->timeText);
  return log->timeText;
}

int qvprStartNewFile(QVPrint* log, char* nameBuffer, size_t size) {
  if (log == gStandard.load()) return 1;
  if (!log->path) return 0;
  bool renamed, reopened;
  {
    KSMutexGuard guard(log->mutex);
    char stamp[32];
    ksLocalTimeText("%Y%m%d%H%M%S", stamp, sizeof stamp);
    std::string name = std::string(log->path) + "." + stamp;
    // Two rotations within one second would otherwise reuse a name.
    for (int suffix = 1; ksfExists(name.c_str()); suffix++)
      name = std::string(log->path) + "." + stamp + "." + std::to_string(suffix);
    // Filled in before the rename, so the caller gets the intended name even when the rename
    // fails.
    if (size > 0) snprintf(nameBuffer, size, "%s", name.c_str());
    if (log->stream) fclose(log->stream);
    renamed = ksfRename(log->path, name.c_str());
    // After a failed rename this opens the old file again and the log goes on appending to it; the
    // result is then 0.
    log->stream = openForAppend(log->path);
    reopened = log->stream != nullptr;
  }
  // Reported after the mutex is released, because the message takes the standard log's mutex. The
  // marker below is dropped by putLine when there is no stream.
  if (!reopened) couldNotOpen(log->path);
  writeStartMarker(log);
  return renamed && reopened;
}
