/*
 * Looks a host name up in one process-wide table and resolves and appends it only on a miss.
 * Making the table and finding this machine's entry each go through std::call_once, so the
 * functions can be called in any order without a setup call first. This machine's entry comes from
 * the same lookup by name and is an ordinary member of the table.
 */
#include "QVHost.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "KSHostAddress.h"
#include "QVArray.h"
#include "QVCommonAlloc.h"

namespace {

constexpr int32_t kHostTableType = 3;
const char* const kLoopbackName = "localhost";

std::mutex gTableMutex;
QVArray* gTable;  // guarded by gTableMutex
std::once_flag gTableMade;
std::once_flag gThisHostFound;
QVHost* gThisHost;

void makeTable() {
  std::call_once(gTableMade, [] {
    std::lock_guard<std::mutex> guard(gTableMutex);
    gTable = qvaAllocInit(kHostTableType);
    qvaSetReleaseObjects(gTable, 0);
  });
}

// Expects the table mutex held.
QVHost* findLocked(const char* name) {
  for (int32_t i = 0; i < qvaCount(gTable); i++) {
    auto* host = static_cast<QVHost*>(qvaObjectAtIndex(gTable, i));
    // The match is byte for byte, so "LOCALHOST" is a different entry from "localhost" and goes to
    // the resolver.
    if (strcmp(host->name, name) == 0) return host;
  }
  return nullptr;
}

}  // namespace

QVHost* qvhostInitialize() {
  makeTable();
  return qvhostThisHost();
}

QVHost* qvhostThisHost() {
  std::call_once(gThisHostFound, [] {
    gThisHost = qvhostNamed(ksipThisHostName());
    // Reached when the host's own name is NULL or does not resolve; the loopback name needs no
    // resolver.
    if (!gThisHost) gThisHost = qvhostNamed(kLoopbackName);
  });
  return gThisHost;
}

QVHost* qvhostNamed(const char* name) {
  if (!name) return nullptr;
  makeTable();
  {
    std::lock_guard<std::mutex> guard(gTableMutex);
    if (QVHost* known = findLocked(name)) return known;
  }
  uint32_t address = strcmp(name, kLoopbackName) == 0 ? ksipAddressFromString("127.0.0.1")
                                                      : ksipGetHostAddress(name);
  // Address 0 stands for a failed lookup. Nothing is stored for it, so a later call with the same
  // name tries again.
  if (address == 0) return nullptr;
  std::lock_guard<std::mutex> guard(gTableMutex);
  // Another thread may have added the name while it was being resolved.
  if (QVHost* known = findLocked(name)) return known;
  auto* host = static_cast<QVHost*>(QVCommonMalloc(sizeof(QVHost), "QVHost"));
  size_t length = strlen(name) + 1;
  host->name = static_cast<char*>(QVCommonMalloc(length, "QVChar*7"));
  memcpy(host->name, name, length);
  host->address = address;
  qvaAddObject(gTable, host);
  return host;
}

uint32_t qvhostAddress(const QVHost* host) { return host ? host->address : 0; }

char* qvhostCopyName(const QVHost* host, char* buffer, size_t size) {
  if (size > 0) snprintf(buffer, size, "%s", host ? host->name : "");
  return buffer;
}

int qvhostSameAddress(const QVHost* host, const char* name) {
  // A name not seen before is resolved and added here, so a mere comparison may wait for the
  // resolver.
  const QVHost* other = qvhostNamed(name);
  return host && other && host->address == other->address ? 1 : 0;
}
