#include "QVCLibrary.h"

#include <atomic>
#include <csignal>
#include <unistd.h>

#include "KSPasswordDigest.h"
#include "KSSocket.h"
#include "KSZone.h"

namespace {
std::atomic<bool> gInitializePending{true};
std::atomic<bool> gPeerPingPending{true};
}  // namespace

extern "C" {

void qvcInitialize(void) {
  if (!gInitializePending.exchange(false)) return;
  // A write to a closed peer then fails instead of ending the process.
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    static const char kText[] = "Could not establish signal handler for SIGPIPE";
    ssize_t written = write(STDERR_FILENO, kText, sizeof kText - 1);
    (void)written;  // nothing more can be done about it
  }
  // The foundation's allocator serves the zone engine and the secure
  // channel inside the library.
  ksInitialize();
  kssInitialize();
}

void qvcEnablePeerPing(void) {
  if (!gPeerPingPending.exchange(false)) return;
  kssInstallUrgentHandler();
}

char* qvcDigestPassword(const char* user, const char* password, char* buffer) {
  if (!buffer) return nullptr;
  buffer[0] = 0;
  if (!user || !password || !*password) return buffer;
  return kscPasswordDigest(password, user, buffer);
}

}  // extern "C"
