/*
 * Holds what the parser's productions share: the nesting counter, the session services and the
 * token helpers. The services sit in one process-wide table that is empty until set; the getters
 * test its entries and fall back to fixed values. The expect helpers take a matching token, or
 * leave it in place and report the error.
 */
#include "QVParseSupport.h"

#include "IL1Atom.h"
#include "QVParseLiterals.h"
#include "QVSessionErrors.h"
#include "QVTokenParser.h"

namespace {

QVParseSessionServices gSession{};

}  // namespace

int qvparseEnterNesting(QVExecuteContext* context) {
  // Depth 255 may still enter and becomes 256; at 256 the level is refused and not counted, so a
  // caller that got 0 must not leave.
  if (context->parseDepth >= QVPARSE_MAX_NESTING) {
    qvsesSyntaxError(context, QVERR_NESTING_TOO_DEEP);
    while (qvtpNextToken(context) != QVTK_END_OF_TOKENS) {
    }
    return 0;
  }
  context->parseDepth++;
  return 1;
}

void qvparseLeaveNesting(QVExecuteContext* context) { context->parseDepth--; }

int32_t qvsrvRowLevelPrivileges = 0;

void qvparseSetSessionServices(const QVParseSessionServices* services) {
  gSession = services ? *services : QVParseSessionServices{};
}

int32_t qvparseSessionUserKey(const QVExecuteContext* context) {
  if (!context->session || !gSession.qvsesUserKey) return 0x7FFFFFFF;
  return gSession.qvsesUserKey(context->session);
}

// The fallback -1 differs from the 0x7FFFFFFF given for a missing session, so the two keys do not
// compare equal.
int32_t qvparseSystemUserKey() { return gSession.qvsrvSystemUserKey ? gSession.qvsrvSystemUserKey() : -1; }

const KSTimeZone* qvparseSessionTimeZone(const QVExecuteContext* context) {
  if (!context->session || !gSession.qvsesTimeZone) return nullptr;
  return gSession.qvsesTimeZone(context->session);
}

int qvparseIsNamePartToken(uint16_t token) { return token == QVTK_IDENTIFIER || qvtpIsNonReservedKeyword(token); }

int qvparseExpect(QVExecuteContext* context, uint16_t token, int32_t code) {
  if (qvtpAcceptToken(context, token)) return 1;
  if (code) qvsesSyntaxError(context, code);
  return 0;
}

int qvparseExpectWithText(QVExecuteContext* context, uint16_t token, int32_t code, const char* text) {
  if (qvtpAcceptToken(context, token)) return 1;
  qvsesSyntaxErrorWithText(context, code, text);
  return 0;
}

int qvparseExpectWord(QVExecuteContext* context, const char* word) {
  if (qvtpAcceptKeyword(context, word)) return 1;
  qvsesSyntaxErrorWithText(context, QVERR_EXPECTED_WORD, word);
  return 0;
}
