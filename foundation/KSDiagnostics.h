// Fatal and log diagnostics, and the process-wide table of debug flags.
//
// Diagnostic lines go to standard error as
//   "YYYY-MM-DD HH:MM:SS [pid] <label><message>\n"
// written as three separate stream operations, so two threads writing at the
// same moment may interleave. (The client library's flavour writes
// "Mon DD HH:MM:SS YYYY [pid] <label><message>\n" in one write of at most
// 1280 bytes, messages cut at 1023 characters.) The diagnostics take only the library-call lock
// (inside the time formatting), so they must not be called with it held.
//
// The debug-flag table is one list for the process, guarded by its own mutex;
// KSDebug() must run once before any flag operation, and may be called from
// any thread after that.
//
// ksb_level is the process-wide debug level (0 is off) read beside the flags;
// it is atomic so any session may read or change it without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#define KS_PRINTF(f, a) __attribute__((format(printf, f, a)))

// Writes "Bug check: <message>" and aborts (SIGABRT). For states no input can reach.
[[noreturn]] void ksBugCheck(const char* format, ...) KS_PRINTF(1, 2);

// Returns condition unchanged when non-zero; otherwise writes
// "Assert failure: <message>" and aborts.
int ksAssert(int condition, const char* format, ...) KS_PRINTF(2, 3);

// Writes the stamped line without a label and returns.
void ksLogMessage(const char* format, ...) KS_PRINTF(1, 2);

// Writes the formatted text to standard error as it is: no stamp, no newline.
void ksErrorPrintf(const char* format, ...) KS_PRINTF(1, 2);

void KSDebug();
int KSDebugIsSet(const char* name);
void KSDebugSet(const char* name);
void KSDebugClear(const char* name);

extern std::atomic<int32_t> ksb_level;
