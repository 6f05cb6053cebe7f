/*
 * Reports completion conditions to the session, turns the context's three counters into a reply
 * status and hands out session identities. The status depends on what was counted earlier in the
 * statement; the identities come from one atomic counter shared by all threads.
 */
#include "QVExecConditions.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "KSDiagnostics.h"
#include "QVExecContext.h"
#include "QVSessionErrors.h"

namespace {

constexpr uint32_t kIdentityBit = 0x80000000u;
// 0xFFFFFFFF is left out: read as a signed key it is -1, which callers take
// for "none".
constexpr uint32_t kLastSessionNumber = 0x7FFFFFFEu;

std::atomic<uint32_t> gNextSessionNumber{1};

}  // namespace

void qvsesCompletionCondition(QVExecuteContext* context, int32_t number) { qvsesCompletionCondition2(context, number, nullptr); }

void qvsesCompletionCondition2(QVExecuteContext* context, int32_t number, const char* text) {
  const QVExecServices* services = qvecServices();
  void* session = context->session;
  if (!session || !services->qvsesReturnsCompletionConditions || !services->qvsesReturnsCompletionConditions(session)) {
    return;
  }
  // Number 245 with a null text gives (245, CC, "").
  std::string tuple = "(" + std::to_string(number) + ", CC, \"";
  if (text) {
    std::string escaped(qvsesEscapedLength(text, strlen(text)) + 1, '\0');
    escaped.resize(qvsesEscapeTupleText(text, strlen(text), escaped.data(), escaped.size()));
    tuple += escaped;
  }
  tuple += "\")";
  const QVSessionServices* sessionServices = qvsesServices();
  if (sessionServices && sessionServices->qvsesAddErrorTuple) {
    sessionServices->qvsesAddErrorTuple(session, tuple.c_str());
  } else {
    ksLogMessage("%s", tuple.c_str());
  }
  // Reached only when the session wants completion conditions, so for other sessions the counter,
  // and with it qvsesStatusCode, is unaffected.
  context->completionCount++;
}

const char* qvsesStatusCode(const QVExecuteContext* context) {
  bool errors = context->errorCount > 0;
  bool exceptions = context->exceptionCount > 0;
  bool completions = context->completionCount > 0;
  if (completions) return errors || exceptions ? "00004" : "00003";
  if (errors && exceptions) return "00005";
  if (errors) return "00001";
  if (exceptions) return "00002";
  return "00000";
}

int qvsesNewSessionIdentity(uint32_t* identity) {
  uint32_t n = gNextSessionNumber.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads n, so the range is tested again for the new value. The last
    // number, 0x7FFFFFFE, gives identity 0xFFFFFFFE; the counter then stays at 0x7FFFFFFF and
    // further calls return 0.
    if (n == 0 || n > kLastSessionNumber) return 0;
  } while (!gNextSessionNumber.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  *identity = kIdentityBit | n;
  return 1;
}

void qvsesSetNextSessionNumber(uint32_t n) { gNextSessionNumber.store(n, std::memory_order_relaxed); }
