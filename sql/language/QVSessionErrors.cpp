#include "QVSessionErrors.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <string>

#include "QVCommonAlloc.h"
#include "QVDataTypes.h"
#include "QVExecuteContext.h"
#include "QVPrint.h"
#include "QVTokenParser.h"

int32_t qvsrvDebugLevel = 0;

namespace {

const QVSessionServices* gServices = nullptr;

// Errors counted in a request (texts included) after which a semantic
// error no longer carries its statement's text.
constexpr int32_t kErrorsWithStatementText = 32;

// The byte that stands for c inside a tuple, or 0 when c needs a backslash.
inline char tupleByte(char c) {
  if (c == '$' || c == '~') return '_';
  if (c == '"') return 0;
  return c;
}

// Adds "(<code>, <cls>, \"<text>\")"; the text is escaped unless it already is.
void addTuple(QVExecuteContext* context, int32_t code, const char* cls, const char* text, bool escaped) {
  size_t length = text ? strlen(text) : 0;
  size_t body = escaped ? length : qvsesEscapedLength(text, length);
  char local[512];
  size_t size = body + 32;
  char* tuple = size <= sizeof local ? local : static_cast<char*>(QVCommonMalloc(size, "qvsesTuple"));
  int head = snprintf(tuple, size, "(%" PRId32 ", %s, \"", code, cls);
  size_t at = static_cast<size_t>(head);
  if (escaped) {
    if (length) memcpy(tuple + at, text, length);
    at += length;
  } else {
    at += qvsesEscapeTupleText(text, length, tuple + at, size - at);
  }
  memcpy(tuple + at, "\")", 3);

  const QVSessionServices* services = gServices;
  if (services && services->qvsesAddErrorTuple && context->session)
    services->qvsesAddErrorTuple(context->session, tuple);
  else
    qvprWriteTrace(tuple);  // no session error list: the report must still be seen
  if (cls[0] == 'E' && code != 363 && services && services->qvsesWriteSQLLogCondition && context->session)
    services->qvsesWriteSQLLogCondition(context->session, tuple);
  if (tuple != local) QVCommonFree(tuple);
}

}  // namespace

void qvsesSetServices(const QVSessionServices* services) { gServices = services; }
const QVSessionServices* qvsesServices() { return gServices; }

size_t qvsesEscapedLength(const char* text, size_t length) {
  size_t n = length;
  for (size_t i = 0; i < length; i++)
    if (text[i] == '"') n++;
  return n;
}

size_t qvsesEscapeTupleText(const char* text, size_t length, char* out, size_t size) {
  if (size == 0) return 0;
  size_t at = 0;
  for (size_t i = 0; i < length; i++) {
    char c = tupleByte(text[i]);
    size_t need = c ? 1 : 2;
    if (at + need >= size) {
      // Never leave half a UTF-8 sequence at the cut.
      while (at > 0 && (static_cast<unsigned char>(out[at - 1]) & 0xC0) == 0x80) at--;
      if (at > 0 && static_cast<unsigned char>(out[at - 1]) >= 0xC0) at--;
      break;
    }
    if (!c) {
      out[at++] = '\\';
      c = '"';
    }
    out[at++] = c;
  }
  out[at] = 0;
  return at;
}

void qvsesSyntaxError(QVExecuteContext* context, int32_t code) {
  addTuple(context, code, "SY", nullptr, true);
  context->errorCount++;
  QVTokenParser* parser = context->tokenParser;
  if (!parser || !parser->positions) return;
  const char* excerpt = qvtpErrorExcerpt(parser);
  const char* caret = qvtpErrorCaret(parser);
  if (!excerpt || !caret) return;
  addTuple(context, QVERR_POSITION_TEXT, "SY", excerpt, true);
  context->errorCount++;
  addTuple(context, QVERR_POSITION_TEXT, "SY", caret, true);
  context->errorCount++;
}

void qvsesSyntaxErrorWithText(QVExecuteContext* context, int32_t code, const char* text) {
  addTuple(context, code, "SY", text, false);
  context->errorCount++;
}

void qvsesSemanticError(QVExecuteContext* context, int32_t code, const char* text) {
  // The statement's text is given with the first errors of a request only:
  // given with each of a statement's many errors (one per item of a long
  // list), it made the reply, and the time to write it, grow with the
  // square of the statement's length.
  const bool withText = context->errorCount < kErrorsWithStatementText;
  addTuple(context, code, "SE", text, false);
  context->errorCount++;
  const QVSessionServices* services = gServices;
  if (!services) return;
  const char* statement =
      withText && services->qvecCurrentStatementText ? services->qvecCurrentStatementText(context) : nullptr;
  if (statement) {
    addTuple(context, QVERR_POSITION_TEXT, "SE", statement, false);
    context->errorCount++;
  }
  const char* expression =
      services->qvecCurrentExpressionText ? services->qvecCurrentExpressionText(context) : nullptr;
  if (expression) {
    addTuple(context, QVERR_POSITION_TEXT, "SE", expression, false);
    context->errorCount++;
  }
}

void qvsesExceptionCondition(QVExecuteContext* context, int32_t code) {
  addTuple(context, code, "EC", nullptr, true);
  context->exceptionCount++;
}

void qvsesExceptionCondition2(QVExecuteContext* context, int32_t code, const char* text) {
  addTuple(context, code, "EC", text, false);
  context->exceptionCount++;
}

namespace {

// "<name>, datatype=<type>, value=": the head of both detail texts.
std::string detailHead(QVExecuteContext* context, const IL2Atom* dataType, const char* name) {
  char type[QVTYPE_TEXT_MAX];
  const char* column = context->assignedColumnName ? context->assignedColumnName : name;
  return std::string(column ? column : "") + ", datatype=" + qvtypeText(dataType, type) + ", value=";
}

}  // namespace

void qvsesECConversionError(QVExecuteContext* context, const IL2Atom* dataType, const char* value,
                            const char* name) {
  qvsesExceptionCondition(context, QVERR_CONVERSION);
  if (context->detailedErrors != 1) return;
  qvsesExceptionCondition2(context, QVERR_POSITION_TEXT,
                           (detailHead(context, dataType, name) + (value ? value : "")).c_str());
}

void qvsesECCharRightTruncation(QVExecuteContext* context, const IL2Atom* dataType, const char* value,
                                size_t length, const char* name) {
  qvsesExceptionCondition(context, QVERR_RIGHT_TRUNCATION);
  if (context->detailedErrors != 1) return;
  std::string text = detailHead(context, dataType, name) + "'";
  if (value) text.append(value, length);
  text += "'";
  qvsesExceptionCondition2(context, QVERR_POSITION_TEXT, text.c_str());
}
