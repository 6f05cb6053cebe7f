/*
 * Formats diagnostic lines for standard error and keeps a linked list of named on/off flags. The
 * log call and the two fatal calls share one line writer, and the fatal ones abort once the line
 * is out. Flag calls first check that initialisation has run, then hold one mutex while they
 * search or change the list. Entries stay in the list once added; clearing a flag just sets it to
 * 0.
 */
#include "KSDiagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "KSThread.h"
#include "KSZone.h"

namespace {

void writeLine(const char* label, const char* format, va_list args) KS_PRINTF(2, 0);
void writeLine(const char* label, const char* format, va_list args) {
#if QV_CLIENT_LIBRARY
  // The client library writes each line to the standard error descriptor in
  // one write, so lines of several threads never mix.
  char timeText[128];
  ksLocalTimeText("%b %d %H:%M:%S %Y", timeText, sizeof timeText);
  char message[1024];
  vsnprintf(message, sizeof message, format, args);
  char line[1280];
  int length = snprintf(line, sizeof line, "%s [%d] %s%s\n", timeText, static_cast<int>(getpid()), label, message);
  if (length < 0) return;
  // snprintf returns the length it wanted, not what fitted: a result of 1400 is cut to 1279, the
  // text without its terminator.
  size_t bytes = static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1;
  // A cut line has lost its newline, so the last byte kept is overwritten with one.
  if (bytes == sizeof line - 1) line[bytes - 1] = '\n';
  ssize_t written = write(STDERR_FILENO, line, bytes);
  (void)written;  // nothing more can be done about a failed diagnostic
#else
  char timeText[128];
  ksLocalTimeText("%Y-%m-%d %H:%M:%S", timeText, sizeof timeText);
  char prefix[512];
  snprintf(prefix, sizeof prefix, "%s [%d] %s", timeText, static_cast<int>(getpid()), label);
  fputs(prefix, stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
#endif
}

struct DebugFlag {
  char* name;
  int on;
  DebugFlag* next;
};

pthread_mutex_t* gDebugMutex;
DebugFlag* gDebugFlags;
bool gDebugInitialised;

// The caller holds gDebugMutex; the walk itself takes no lock.
DebugFlag* findFlag(const char* name) {
  for (DebugFlag* flag = gDebugFlags; flag; flag = flag->next)
    if (strcmp(flag->name, name) == 0) return flag;
  return nullptr;
}

void setFlag(const char* name, int on) {
  if (!gDebugInitialised) ksBugCheck("KSDebug not initialised");
  KSMutexGuard guard(gDebugMutex);
  DebugFlag* flag = findFlag(name);
  // Clearing an unknown name also adds an entry, with on set to 0.
  if (!flag) {
    flag = static_cast<DebugFlag*>(ksZoneMalloc(nullptr, sizeof(DebugFlag)));
    flag->name = ksZoneStrdup(nullptr, name);
    flag->next = gDebugFlags;
    gDebugFlags = flag;
  }
  flag->on = on;
}

}  // namespace

void ksBugCheck(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeLine("Bug check: ", format, args);
  va_end(args);
  abort();
}

int ksAssert(int condition, const char* format, ...) {
  if (condition) return condition;
  va_list args;
  va_start(args, format);
  writeLine("Assert failure: ", format, args);
  va_end(args);
  abort();
}

void ksLogMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeLine("", format, args);
  va_end(args);
}

void ksErrorPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

std::atomic<int32_t> ksb_level{0};

void KSDebug() {
  // A second run would replace the mutex while another thread may hold the old one.
  if (gDebugInitialised) ksBugCheck("KSDebug: multiple initialisation");
  gDebugMutex = ksMutexCreate(nullptr);
  gDebugInitialised = true;
}

int KSDebugIsSet(const char* name) {
  if (!gDebugInitialised) ksBugCheck("KSDebug not initialised");
  KSMutexGuard guard(gDebugMutex);
  DebugFlag* flag = findFlag(name);
  // A name that was never set reads the same as a cleared one: 0.
  return flag && flag->on ? 1 : 0;
}

void KSDebugSet(const char* name) { setFlag(name, 1); }
void KSDebugClear(const char* name) { setFlag(name, 0); }
