/*
 * Runs one SQL statement on the current session and turns the reply into terminal output.
 * qvtermExecuteSQL first replaces large-object names, sends the statement, feeds inline data to
 * the server if the reply asks for it, prints plans, and then passes each reply element that has a
 * fetch handle to qvtermPrintResultSet. That function fetches the rows in batches and writes them
 * as XML, labelled columns, tab-separated rows or an expanded template, with qvtermAppendValueText
 * giving the text of single values outside XML. The fetch limit and the session's interrupted flag
 * can both end the printing early. Substituted large objects are kept in the command context until
 * a transaction ends.
 */
#include "QVTermSQL.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "KSUtilities.h"
#include "QVCPList.h"
#include "QVTermDispatch.h"
#include "QVTermOutput.h"
#include "QVTermSession.h"
#include "QVTermShared.h"
#include "QVTerminal.h"
#define QVC_NO_FOUNDATION_DECLARATIONS
#include "QVCAccess.h"

namespace {

// Upper bound of one read and one write when inline data is passed on to the server, so memory use
// does not grow with the size of the data.
constexpr int kUploadPiece = 65536;
constexpr int kNameLimit = 95;  // longest large-object name looked up
// Tested before each repetition of a section, not inside it, so a line can pass this size by what
// one repetition adds.
constexpr size_t kTemplateLineLimit = 1 << 20;
// Counts calls of expand for one line. Without it, eight nested sections over 10 columns would
// mean 10^8 expansions.
constexpr size_t kTemplateSectionLimit = 100000;

// Only for short pieces: the result is cut at 511 characters. The attribute makes the compiler
// check the arguments against the format string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buffer[512];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  // vsnprintf returns the length the full text would have had, which can exceed the buffer, or a
  // negative number on failure; hence the clamp to the bytes really written.
  return std::string(buffer, n < 0 ? 0 : size_t(n) < sizeof buffer ? size_t(n) : sizeof buffer - 1);
}

// The statement as the timing lines show it: at most 60 characters, a
// newline dropped beside a blank (or at the start), else a blank.
std::string timingText(const char* text, int length) {
  std::string out;
  int n = length < 60 ? length : 60;
  for (int i = 0; i < n; ++i) {
    if (text[i] != '\n') {
      out += text[i];
    } else if (!(i == 0 || text[i - 1] == ' ' || (i + 1 < length && text[i + 1] == ' '))) {
      // The neighbour after the newline is looked up in the whole statement, not only in its first
      // 60 characters. "a\nb" gives "a b", while "a \nb" gives "a b" too because the newline
      // beside the blank is dropped.
      out += ' ';
    }
  }
  return out;
}

// The text in single quotes, each quote doubled.
void appendQuoted(std::string& out, const char* text) {
  out += '\'';
  // Each pass copies up to and including the next quote and then adds a second one, so it's
  // becomes 'it''s'. The tail after the last quote is added below.
  for (const char* quote; (quote = strchr(text, '\'')) != nullptr; text = quote + 1)
    out.append(text, size_t(quote + 1 - text)) += '\'';
  out.append(text).push_back('\'');
}

// "%d" and "%lld" without the formatting machinery of printf.
template <typename T>
void appendInteger(std::string& out, T value) {
  // The longest value, the smallest 64-bit integer, takes 20 characters. An int8_t is written as a
  // number too, not as a character.
  char digits[24];
  out.append(digits, size_t(std::to_chars(digits, digits + sizeof digits, value).ptr - digits));
}

// "%f": the same digits, correctly rounded to six places; printf for the
// values it writes as words (infinities, not-a-number).
void appendFixed(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += format("%f", value);
    return;
  }
  // The largest double has 309 digits before the point; with sign, point and six places it still
  // fits.
  char digits[400];
  auto written = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 6);
  if (written.ec != std::errc()) {
    out += format("%f", value);
    return;
  }
  out.append(digits, size_t(written.ptr - digits));
}

// An interval's leading precision as a field width: the server's column
// description is outside input, and no 64-bit field has more digits.
int leadingWidth(const QVCDatatypeMetaData* type) {
  int precision = qvcdmdPrecision(type);
  return precision < 0 ? 0 : precision > 19 ? 19 : precision;
}

// The value is a count of months. For YEAR TO MONTH with leading precision 2, 30 months give 30 /
// 12 = 2 and 30 % 12 = 6, so '02-06'. The sign goes before the quoted text, which is why the
// fields are built from the magnitude.
std::string yearMonthInterval(const QVCDatatypeMetaData* type, int32_t months) {
  const char* from = qvcdmdFrom(type);
  const char* to = qvcdmdTo(type);
  int precision = leadingWidth(type);
  // Widened before the sign is changed: the smallest 32-bit value has no positive counterpart in
  // 32 bits.
  int64_t m = months;
  int64_t magnitude = m < 0 ? -m : m;
  std::string fields;
  if (from && to && strcmp(from, "YEAR") == 0 && strcmp(to, "MONTH") == 0) {
    fields = format("%0*" PRId64 "-%02" PRId64, precision, magnitude / 12, magnitude % 12);
  } else if (from && strcmp(from, "YEAR") == 0) {
    fields = format("%0*" PRId64, precision, m + 6 >= 0 ? (m + 6) / 12 : (-m - 6) / 12);
  } else {
    fields = format("%0*" PRId64, precision, magnitude);
  }
  // Eight is the length of the word INTERVAL, which is already written; what follows it in the
  // type's text is appended as the qualifier. A shorter or missing text adds nothing.
  const char* qualifier = qvcdmdDatatypeString(type);
  return std::string("INTERVAL ") + (m < 0 ? "-" : "") + "'" + fields + "'" +
         (qualifier && strlen(qualifier) > 8 ? qualifier + 8 : "");
}

// Position of a field name from the largest unit to the smallest. dayTimeInterval uses it as an
// index into its tables; a null or unknown name gives -1, which is raised to DAY there.
int fieldIndex(const char* name) {
  static const char* const names[] = {"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"};
  for (int i = 0; i < 6; ++i)
    if (name && strcmp(name, names[i]) == 0) return i;
  return -1;
}

// Converts the seconds to whole units of the last field, then splits them from the first field
// down. DAY TO SECOND with precision 2 and scale 2 turns 93784.5 into 9378450 hundredths, that is
// fraction 50 and 93784 whole seconds, which split into 1 day, 2 hours, 3 minutes and 4 seconds:
// '01 02:03:04.50'.
std::string dayTimeInterval(const QVCDatatypeMetaData* type, double seconds) {
  enum { kDay = 2, kHour = 3, kMinute = 4, kSecond = 5 };
  int from = fieldIndex(qvcdmdFrom(type)), to = fieldIndex(qvcdmdTo(type));
  // A description naming fields of no day-time interval (or none) reads as
  // days: the fields index the tables below.
  if (from < kDay) from = kDay;
  if (to < from) to = from;
  int precision = leadingWidth(type), scale = qvcdmdScale(type);
  // The scale becomes a power of ten and a field width below; within 0 to 9 the factor is an exact
  // integer.
  if (scale < 0) scale = 0;
  if (scale > 9) scale = 9;
  bool negative = seconds < 0;
  double x = std::fabs(seconds);
  // Whole units of the last field; the seconds keep scale fraction digits.
  // The rest is cut, as the server cuts it (its row text, CAST): only a
  // binary error of the double below the last kept digit is rounded away,
  // so 0.3 does not read 0.299999.
  double unit = to == kDay ? 86400 : to == kHour ? 3600 : to == kMinute ? 60 : 1;
  double scaleFactor = std::pow(10.0, scale);
  double exact = to == kSecond ? x * scaleFactor : x / unit;
  double nearest = std::round(exact);
  // A few units in the last place, relative to the value. 0.29 at scale 2 gives
  // 28.999999999999996, which lies within the slack of 29 and is taken as 29; 0.299 gives 29.9,
  // far outside it, and is cut to 29.
  double slack = exact * 4 * std::numeric_limits<double>::epsilon();
  double total = std::fabs(exact - nearest) <= slack ? nearest : std::floor(exact);
  // Written as a negated comparison so that not-a-number is caught as well. The bound is below
  // 2^53, so the conversion to an integer that follows is exact and defined.
  if (!(total <= 9.0e15)) total = 9.0e15;  // beyond any interval a server holds (or not a number)
  auto units = static_cast<int64_t>(total);
  int64_t fraction = 0;
  int64_t wholeSeconds = 0;
  if (to == kSecond) {
    auto factor = static_cast<int64_t>(scaleFactor);
    fraction = units % factor;
    wholeSeconds = units / factor;
  } else {
    wholeSeconds = units * static_cast<int64_t>(unit);
  }
  int64_t parts[6] = {0, 0, 0, 0, 0, 0};
  int64_t rest = wholeSeconds;
  // YEAR and MONTH have size 0 and must not be divided by; the loop starts at DAY or later because
  // from was raised above.
  static const int64_t sizes[6] = {0, 0, 86400, 3600, 60, 1};
  // The first field takes everything the larger units would have held: HOUR TO MINUTE shows 90000
  // seconds as 25:00, not as one day and an hour.
  for (int f = from; f <= to; ++f) {
    parts[f] = rest / sizes[f];
    rest %= sizes[f];
  }
  std::string out = format("%0*" PRId64, precision, parts[from]);
  static const char* const separators[6] = {"", "", "", " ", ":", ":"};
  for (int f = from + 1; f <= to; ++f) out += separators[f] + format("%02" PRId64, parts[f]);
  if (to == kSecond && scale) out += format(".%0*" PRId64, scale, fraction);
  const char* qualifier = qvcdmdDatatypeString(type);
  return std::string("INTERVAL ") + (negative ? "-" : "") + "'" + out + "'" +
         (qualifier && strlen(qualifier) > 8 ? qualifier + 8 : "");
}

// BIT values use the declared length, the varying type all the bytes it holds. A multiple of eight
// bits is written in hexadecimal, other lengths bit by bit: 12 bits of the bytes A5 F0 give
// B'101001011111'. No bits at all give X''.
std::string bitText(const QVCDatatypeMetaData* type, const QVCBitValue* bits) {
  const int64_t held = 8 * int64_t{bits->length > 0 ? bits->length : 0};
  int64_t n = qvcdmdDatatypeCode(type) == QVCTypeBit ? qvcdmdLength(type) : held;
  // The declared length comes from the server: no more bits than the value
  // holds are written.
  if (n < 0) n = 0;
  if (n > held) n = held;
  std::string out;
  if (n % 8 == 0) {
    out = "X'";
    for (int64_t i = 0; i < n / 8; ++i) out += format("%02x", bits->bytes[i]);
  } else {
    out = "B'";
    // Bit 0 is the highest bit of the first byte, so the shift runs from 7 down to 0 within each
    // byte.
    for (int64_t i = 0; i < n; ++i) out += (bits->bytes[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
  }
  return out + "'";
}

// An object of kind 0 is shown by its handle; otherwise its bytes are dumped in hexadecimal after
// their count. Outside templates the dump is split into groups of 4 bytes and lines of 32, while a
// template gets one unbroken run of digits.
std::string largeObjectText(int outputFormat, const QVCLargeObjectValue* object, int labelWidth) {
  if (object->kind == 0) return object->handle;
  std::string out = format("%4d:", object->length);
  bool grouped = outputFormat != QVTERM_FORMAT_TEMPLATE;
  for (int i = 0; i < object->length; ++i) {
    if (grouped && i > 0 && i % 32 == 0)
      out += format("\n     %*d:", labelWidth + 4, i);
    else if (grouped && i > 0 && i % 4 == 0)
      out += "  ";
    out += format("%02x", object->bytes[i]);
  }
  return out;
}

// A batch the row handler refused (its text is the connection's error).
void reportDamagedBatch(QVTermReader* reader, QVTermSession* session) {
  const char* why = qvcdcErrorMessage(session->connection);
  qvtermReportError(reader, why && *why ? why : "Damaged row batch");
  qvtermExitOnError(reader, 0);
}

template <typename T>
T load(const void* value) {
  T v;
  memcpy(&v, value, sizeof v);
  return v;
}

// Fetches the result's batches, rows rows at a time, and hands each row to
// print until it returns false. Returns when the rows end (the server said
// done, or refused the fetch: the reply then holds its errors), print asks
// to stop or the session was interrupted. A batch the row handler refuses
// is reported.
template <typename Print>
void fetchRows(QVTermReader* reader, QVTermSession* session, QVCMetaData* reply, int rows, Print print) {
  for (;;) {
    // No batch means the end of the rows or a refused fetch; the caller tells them apart by the
    // errors in the reply.
    void* batch = qvcmdFetch(reply, rows);
    if (!batch) return;
    QVCRowHandler* handler = qvcrhInitWith(batch, reply);
    if (!handler) {
      reportDamagedBatch(reader, session);
      return;
    }
    bool more = true;
    for (void** row = qvcrhFirstRow(handler); row && more; row = qvcrhNextRow(handler))
      more = print(row) && !session->interrupted;
    qvcrhRelease(handler);
    if (!more) return;
  }
}

// XML: the schema, then each batch of 100 rows as a document of its own, all
// in one text printed at the end; the limit counts whole batches.
void printXML(QVTermReader* reader, QVTermSession* session, QVCMetaData* reply) {
  QVCXMLResult* xml = nullptr;
  if (qvcxmlNewResult(&xml) != QVCXMLOK) {
    qvtermReportError(reader, "No memory for the XML output");
    return;
  }
  int32_t status = qvcxmlMetaDataToXMLSchema(reply, xml, nullptr, nullptr, nullptr);
  const int limit = reader->terminal->fetchLimit;
  for (int printed = 0; status == QVCXMLOK && !session->interrupted;) {
    void* batch = qvcmdFetch(reply, 100);
    if (!batch) break;
    QVCRowHandler* handler = qvcrhInitWith(batch, reply);
    if (!handler) {
      reportDamagedBatch(reader, session);
      break;
    }
    status = qvcxmlResultsToXML(reply, handler, xml, nullptr, nullptr, nullptr);
    qvcrhRelease(handler);
    // The comparison comes before the addition so that the count cannot overflow with a very large
    // limit. With limit 250 it runs 100, 200, 250, by which time up to 300 rows have been
    // converted.
    printed = printed > limit - 100 ? limit : printed + 100;
    if (printed >= limit) {
      qvtermPrintMessageFormat(reader, "Fetch limit reached %d\n", limit);
      break;
    }
  }
  // Also reached after an interruption, a damaged batch or a failed conversion: whatever text was
  // built until then is printed.
  if (const char* text = qvcxmlResultText(xml)) qvtermPrintResult(reader, text);
  qvcxmlFreeResult(xml);
}

// Counts a printed row; false (after the message) when it reached the limit.
bool countRow(QVTermReader* reader, int& printed) {
  // The row that reaches the limit has been printed already: with limit 3, three rows appear and
  // then the message, even if the result had no fourth row.
  if (++printed < reader->terminal->fetchLimit) return true;
  qvtermPrintMessageFormat(reader, "Fetch limit reached %d\n", reader->terminal->fetchLimit);
  return false;
}

}  // namespace

// Appends one value to out, reading it by the type code of its description. The value must not be
// null; callers write NULL themselves. labelWidth matters only to the dump of large objects, which
// is aligned with it.
void qvtermAppendValueText(std::string& out, int outputFormat, const QVCDatatypeMetaData* type, const void* value,
                           int labelWidth) {
  switch (qvcdmdDatatypeCode(type)) {
    case QVCTypePrimaryKey:
    case QVCTypeInteger:
      return appendInteger(out, load<int32_t>(value));
    case QVCTypeBoolean: {
      int b = *static_cast<const unsigned char*>(value);
      out += b == 1 ? "True" : b == 0 ? "False" : "Unknown";
      return;
    }
    case QVCTypeSmallint:
      return appendInteger(out, load<int16_t>(value));
    // These types, NUMERIC and DECIMAL included, are read as a double and written with six places,
    // so 12.5 shows as 12.500000.
    case QVCTypeFloat:
    case QVCTypeReal:
    case QVCTypeDouble:
    case QVCTypeNumeric:
    case QVCTypeDecimal:
      return appendFixed(out, load<double>(value));
    case QVCTypeCharacter:
    case QVCTypeVarchar: {
      const char* text = static_cast<const char*>(value);
      // Column output shows the bare text; the other formats write it as a quoted SQL literal.
      if (outputFormat == QVTERM_FORMAT_COLUMN) {
        out += text;
      } else {
        appendQuoted(out, text);
      }
      return;
    }
    case QVCTypeBit:
    case QVCTypeBitVarying: {
      QVCBitValue bits = load<QVCBitValue>(value);
      out += bitText(type, &bits);
      return;
    }
    case QVCTypeDate:
      out.append("DATE '").append(static_cast<const char*>(value)).append("'");
      return;
    case QVCTypeTime:
    case QVCTypeTimeTZ:
      out.append("TIME '").append(static_cast<const char*>(value)).append("'");
      return;
    case QVCTypeTimestamp:
    case QVCTypeTimestampTZ:
      out.append("TIMESTAMP '").append(static_cast<const char*>(value)).append("'");
      return;
    case QVCTypeIntervalYearMonth:
      out += yearMonthInterval(type, load<int32_t>(value));
      return;
    case QVCTypeIntervalDayTime:
      out += dayTimeInterval(type, load<double>(value));
      return;
    case QVCTypeClob:
    case QVCTypeBlob: {
      QVCLargeObjectValue object = load<QVCLargeObjectValue>(value);
      out += largeObjectText(outputFormat, &object, labelWidth);
      return;
    }
    case QVCTypeTinyint:
      return appendInteger(out, load<int8_t>(value));
    case QVCTypeLongint:
      return appendInteger(out, load<int64_t>(value));
    default:
      return;
  }
}

std::string qvtermValueText(int outputFormat, const QVCDatatypeMetaData* type, const void* value, int labelWidth) {
  std::string text;
  qvtermAppendValueText(text, outputFormat, type, value, labelWidth);
  return text;
}

// Replaces each @'name' outside string literals by the text stored for that name in the context.
// Returns null when there is nothing to replace, and the caller goes on with its own text;
// otherwise the result is a malloc'ed copy which the caller must free.
char* qvtermSubstituteLOBs(QVTermCommandContext* context, QVTermReader* reader, int length, const char* text) {
  if (context->lobs.empty()) return nullptr;
  bool inQuote = false, found = false;
  // A first pass without copying, as few statements need the work below. It stops at any '@'
  // outside quotes, even one with no name after it; the second pass then copies that one
  // unchanged.
  for (int i = 0; i < length && !found; ++i) {
    if (text[i] == '\'') inQuote = !inQuote;
    found = !inQuote && text[i] == '@';
  }
  if (!found) return nullptr;
  std::string out;
  inQuote = false;
  for (int i = 0; i < length;) {
    char c = text[i];
    if (!inQuote && c == '@' && i + 1 < length && text[i + 1] == '\'') {
      int start = i + 2, end = start;
      while (end < length && text[end] != '\'') ++end;
      std::string name(text + start, size_t(end - start));
      // Only the name used for the lookup and the message is cut; the unmatched text is copied in
      // full.
      if (name.size() > kNameLimit) name.resize(kNameLimit);
      auto definition = context->lobs.find(name);
      if (definition != context->lobs.end()) {
        out += definition->second;
      } else {
        qvtermReportErrorFormat(reader, "LOB was not substituted %s", name.c_str());
        out += "@" + std::string(text + start, size_t(end - start));
      }
      // Steps over the closing quote, or stays at the end when the name was never closed. These
      // quotes do not touch inQuote, since they are consumed here.
      i = end < length ? end + 1 : end;
      continue;
    }
    // A doubled quote inside a literal flips the state twice and so leaves it as it was.
    if (c == '\'') inQuote = !inQuote;
    out += c;
    ++i;
  }
  return strdup(out.c_str());
}

// qvtermExecuteSQL calls this once a transaction has ended; a later @'name' then needs a new
// definition.
void qvtermForgetLOBs(QVTermCommandContext* context) { context->lobs.clear(); }

void qvtermPrintResultSet(QVTermCommandContext*, QVTermReader* reader, QVTermSession* session, QVCMetaData* reply,
                          const char*, int resultSet) {
  // Cleared before fetching, or an interruption left over from earlier would stop this result
  // after its first row.
  session->interrupted = 0;
  qvtermExecutingSession = session;
  const int limit = reader->terminal->fetchLimit;  // 0: nothing is printed
  const int columns = qvcmdColumnCount(reply);
  int printed = 0;
  // A limit of 0 takes precedence over the format: nothing is fetched, but the cursor is still
  // cancelled at the end, even with SUPPRESS, which otherwise returns early and leaves it open.
  switch (limit == 0 ? -1 : reader->outputFormat) {
    case -1:
      break;
    case QVTERM_FORMAT_SUPPRESS:
      qvtermExecutingSession = nullptr;
      return;  // the cursor stays open
    case QVTERM_FORMAT_XML:
      printXML(reader, session, reply);
      break;
    case QVTERM_FORMAT_ROW: {
      // The descriptions are the same for all rows, so they are looked up once before the fetch.
      std::vector<QVCDatatypeMetaData*> types;
      for (int c = 0; c < columns; ++c) types.push_back(qvcmdDatatypeMetaDataAtIndex(reply, c));
      std::string line;
      fetchRows(reader, session, reply, 200, [&](void** row) {
        line.clear();
        for (int c = 0; c < columns; ++c) {
          if (c) line += '\t';
          if (row[c])
            qvtermAppendValueText(line, QVTERM_FORMAT_ROW, types[size_t(c)], row[c], 0);
          else
            line += " NULL";
        }
        line += '\n';
        qvtermPrintResult(reader, line.c_str());
        return countRow(reader, printed);
      });
      break;
    }
    case QVTERM_FORMAT_COLUMN: {
      // Labels are aligned by their characters, not their bytes: a UTF-8
      // label ("café") takes as many places as it has characters.
      const auto places = [](const char* label) {
        int n = 0;
        // Counts the bytes that are not UTF-8 continuation bytes, which have the form 10xxxxxx.
        for (const char* p = label ? label : ""; *p; ++p) n += (static_cast<unsigned char>(*p) & 0xC0) != 0x80;
        return n;
      };
      int width = 0;
      // The widest label has to be known before the first row, as each label is padded to it.
      for (int c = 0; c < columns; ++c) width = std::max(width, places(qvccmdLabelName(qvcmdColumnMetaDataAtIndex(reply, c))));
      fetchRows(reader, session, reply, 200, [&](void** row) {
        std::string text =
            resultSet ? format("Row %d.%d:\n", resultSet, printed + 1) : format("Row %d:\n", printed + 1);
        for (int c = 0; c < columns; ++c) {
          const char* label = qvccmdLabelName(qvcmdColumnMetaDataAtIndex(reply, c));
          // Aligns the labels to the right: with a width of 6, the label ID gets 2 + 6 - 2 = 6
          // blanks before it.
          text.append(size_t(2 + width - places(label)), ' ').append(label ? label : "").append(" = ");
          if (row[c])
            qvtermAppendValueText(text, QVTERM_FORMAT_COLUMN, qvcmdDatatypeMetaDataAtIndex(reply, c), row[c], width);
          else
            text += "NULL";
          text += '\n';
        }
        qvtermPrintResult(reader, text.c_str());
        return countRow(reader, printed);
      });
      break;
    }
    case QVTERM_FORMAT_TEMPLATE: {
      const char* templateText = reader->templateText.c_str();
      bool legal = true;
      for (const char* p = strchr(templateText, '$'); p && legal; p = strchr(p + 1, '$')) {
        if (p[1] < '0' || p[1] > '9') continue;
        long column = strtol(p + 1, nullptr, 10);
        if (column > columns) {
          qvtermReportErrorFormat(reader, "Illegal format column %ld is not in the result set", column);
          legal = false;
        }
      }
      if (!legal) break;
      std::vector<QVCColumnMetaData*> metadata;
      for (int c = 0; c < columns; ++c) metadata.push_back(qvcmdColumnMetaDataAtIndex(reply, c));
      std::vector<std::string> values(size_t(columns > 0 ? columns : 0));
      fetchRows(reader, session, reply, 100, [&](void** row) {
        for (int c = 0; c < columns; ++c)
          values[size_t(c)] =
              row[c] ? qvtermValueText(QVTERM_FORMAT_TEMPLATE, qvcmdDatatypeMetaDataAtIndex(reply, c), row[c], 0)
                     : "NULL";
        // Holds pointers into values and metadata, so it is valid only for the expansion of this
        // row; values is overwritten by the next one.
        QVTermTemplateRow templateRow{columns, values.data(), metadata.data(), printed + 1, resultSet};
        std::string line = qvtermExpandTemplate(templateText, templateRow) + "\n";
        qvtermPrintResult(reader, line.c_str());
        return countRow(reader, printed);
      });
      break;
    }
  }
  // A result the server finished (done, or closed by a refusal) is closed
  // there already: only an unfinished one is cancelled.
  qvcmdRelease(qvcmdCancelFetch(reply));
  qvtermExecutingSession = nullptr;
}

// Every path out must release the reply and free the substituted text. The steps keep a fixed
// order: substitution, execution, upload of inline data, plans, then results, because the upload
// replaces the reply the later steps read.
void qvtermExecuteSQL(QVTermCommandContext* context, QVTermReader* reader, int length, const char* text) {
  QVTermSession* session = context->currentSession;
  if (!session) {
    qvtermReportError(reader, "No current session.");
    qvtermExitOnError(reader, 0);
    return;
  }
  char* substituted = qvtermSubstituteLOBs(context, reader, length, text);
  if (substituted) {
    // From here on text may point into substituted, which therefore has to live until the last
    // timing line is printed.
    text = substituted;
    length = int(strlen(substituted));
  }
  QVTerminal* terminal = reader->terminal;
  double start = terminal->timing ? ksWallTime() : 0;
  qvtermExecutingSession = session;
  QVCMetaData* reply = qvcdcExecuteDirectSQLWithLength(session->connection, text, length);
  qvtermExecutingSession = nullptr;
  qvtermPrintMetaData(reader, reply);
  if (terminal->timing)
    qvtermPrintMessageFormat(reader, "Interpret: %8.3f. %s\n", ksWallTime() - start,
                             timingText(text, length).c_str());
  if (!reply || !qvcdcConnected(session->connection)) {
    qvtermReportError(reader, "No connection to the server.");
    // Copied so that the disconnect does not work with a name stored inside the very session it is
    // ending.
    std::string name = session->name;
    qvtermDisconnectSession(context, reader, name.c_str());
    qvcmdRelease(reply);
    free(substituted);
    return;
  }
  const char* type = qvcmdStatementType(reply);
  // A reply whose type begins with 'E' has its message printed and nothing more: no result is
  // fetched and the large-object names stay defined.
  if (type && type[0] == 'E') {
    const char* message = qvcmdMessage(reply);
    qvtermPrintMessageFormat(reader, "%s\n", message ? message : "No data extracted.");
    qvcmdRelease(reply);
    free(substituted);
    return;
  }
  const char* message = qvcmdMessage(reply);
  // The message "*" asks for the statement's inline data. It is read as raw bytes from the reader
  // right behind the statement, so the collector does not take it for further statements. 150000
  // bytes go out in pieces of 65536, 65536 and 18928.
  if (message && strcmp(message, "*") == 0) {
    int remaining = qvcmdBatchSize(reply);
    std::vector<char> piece(kUploadPiece);
    while (remaining > 0) {
      int n = qvtermReadRawBytes(reader, piece.data(), remaining < kUploadPiece ? remaining : kUploadPiece);
      // The input ended early or the write failed; the server's answer is still collected below.
      if (n <= 0 || !qvcdcWriteDataDirect(session->connection, piece.data(), n)) break;
      remaining -= n;
    }
    qvcmdRelease(reply);
    // The first reply only asked for the data; the outcome of the statement is in this one.
    reply = qvcdcMetaDataDirect(session->connection);
  }
  // A reply is either one result or a list of them; a single one is treated as a list of length 1
  // in both loops below.
  const bool list = qvcmdHasMetaDataArray(reply);
  const int count = list ? qvcmdMetaDataArrayCount(reply) : 1;
  for (int i = 0; i < count; ++i) {
    QVCMetaData* element = list ? qvcmdMetaDataAtIndex(reply, i) : reply;
    if (const char* plan = qvcmdPlanInfo(element)) {
      QVCPList* parsed = qvcplParse(plan);
      if (!list) qvcplDump(parsed);
      qvtermPrintPropertyList(reader, parsed, 0);
      qvcplRelease(parsed);
      qvtermPrintMessage(reader, "\n");
    }
  }
  bool transactionEnded = false, printed = false;
  // Handling an element can end the session or change the current one; the remaining elements are
  // then skipped, as they belong to a session that is no longer current.
  for (int i = 0; i < count && context->currentSession == session; ++i) {
    QVCMetaData* element = list ? qvcmdMetaDataAtIndex(reply, i) : reply;
    // An element with an error counts as the end of the transaction, but the elements after it are
    // still handled.
    if (!qvtermCheckReply(context, reader, session->connection, element)) {
      transactionEnded = true;
      continue;
    }
    const char* statement = qvcmdStatementType(element);
    if (statement && (strcmp(statement, "COMMIT") == 0 || strcmp(statement, "ROLLBACK") == 0))
      transactionEnded = true;
    if (const char* fetchHandle = qvcmdFetchHandle(element)) {
      qvtermPrintResultSet(context, reader, session, element, fetchHandle, list ? i + 1 : 0);
      printed = true;
      // A fetch the server refused made its errors the reply's own; a lost
      // connection ends the session.
      if (qvcmdErrorsFound(element) || !qvcdcConnected(session->connection)) {
        qvtermCheckReply(context, reader, session->connection, element);
        transactionEnded = true;
      }
    }
  }
  // Measured from the same start as the Interpret line, so this time includes the execution and
  // not just the fetch.
  if (printed && terminal->timing && terminal->fetchLimit != 0)
    qvtermPrintMessageFormat(reader, "Fetch:     %8.3f. %.*s\n", ksWallTime() - start, length < 60 ? length : 60,
                             text);
  if (transactionEnded) qvtermForgetLOBs(context);
  qvcmdRelease(reply);
  free(substituted);
}

namespace {

// The field of a template letter for one column; false for an unknown
// letter or an empty field.
bool templateField(const QVTermTemplateRow& row, int column, char letter, std::string& out) {
  const QVCColumnMetaData* metadata = row.columns[column];
  const char* text = nullptr;
  switch (letter) {
    case 'c':
      out = row.values[column];
      return !out.empty();
    case 'n':
      text = qvccmdColumnName(metadata);
      break;
    case 'l':
      text = qvccmdLabelName(metadata);
      break;
    case 'S':
      text = qvccmdSchemaName(metadata);
      break;
    case 'T':
      text = qvccmdTableName(metadata);
      break;
    case '#':
      out = std::to_string(row.rowNumber);
      return true;
    case 'r':
      out = std::to_string(row.resultSet + 1);
      return true;
    default:
      return false;
  }
  if (!text || !*text) return false;
  out = text;
  return true;
}

// Counts bytes and only ever lengthens: a text longer than the width is kept whole.
void pad(std::string& text, long width) {
  if (width > 0 && text.size() < size_t(width)) text.append(size_t(width) - text.size(), ' ');
}

// The end of a "%[" section starting after its '[': the index of its ']'
// (or the end), with the index of its first top-level '|' (or npos).
size_t sectionEnd(const std::string& t, size_t i, size_t& bar) {
  bar = std::string::npos;
  int depth = 0;
  for (; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '[') {
      ++depth;
    } else if (t[i] == ']') {
      // Tests the depth before lowering it: at depth 0 this bracket closes the section itself,
      // otherwise a nested one.
      if (depth-- == 0) return i;
    } else if (t[i] == '|' && depth == 0 && bar == std::string::npos) {
      bar = i;
    }
  }
  return t.size();
}

// budget: the sections still to be expanded for this line.
void expand(const std::string& t, const QVTermTemplateRow& row, int current, std::string& out, int depth,
            size_t& budget) {
  // When the budget is used up, the sections still to come expand to nothing while the text around
  // them is still written.
  if (budget == 0) return;
  --budget;
  for (size_t i = 0; i < t.size();) {
    char c = t[i];
    if (c == '\\' && i + 1 < t.size()) {
      char e = t[i + 1];
      if (e >= '0' && e <= '9' && i + 3 < t.size() && isdigit(static_cast<unsigned char>(t[i + 2])) &&
          isdigit(static_cast<unsigned char>(t[i + 3]))) {
        // Three digits are a decimal character code, so "\065" is the letter A; codes above 255
        // wrap around, and "\300" becomes 44, a comma.
        out += char(((e - '0') * 100 + (t[i + 2] - '0') * 10 + (t[i + 3] - '0')) % 256);
        i += 4;
        continue;
      }
      out += e == '\\' ? '\\' : e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
      i += 2;
      continue;
    }
    // A '%' or a backslash as the last character has nothing to act on and is copied as it is.
    if (c != '%' || i + 1 >= t.size()) {
      out += c;
      ++i;
      continue;
    }
    if (t[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    if (t[i + 1] == '[') {
      size_t bar;
      size_t end = sectionEnd(t, i + 2, bar);
      std::string body = t.substr(i + 2, end - (i + 2));
      // Without a bar the same text serves every column, the first included.
      std::string first = body, rest = body;
      if (bar != std::string::npos) {
        first = t.substr(i + 2, bar - (i + 2));
        rest = t.substr(bar + 1, end - (bar + 1));
      }
      // Each level repeats the next once per column: depth, work and line
      // length are bounded so that a template cannot exhaust the stack,
      // the time or the memory.
      if (depth < 8)
        for (int k = 0; k < row.columnCount && out.size() < kTemplateLineLimit && budget; ++k)
          expand(k == 0 ? first : rest, row, k, out, depth + 1, budget);
      // A section without its closing bracket reaches to the end of the template.
      i = end < t.size() ? end + 1 : end;
      continue;
    }
    size_t j = i + 1;
    // -1 marks that no number was given, which keeps "%c" apart from "%0c".
    long number = -1, width = 0;
    while (j < t.size() && isdigit(static_cast<unsigned char>(t[j]))) {
      number = (number < 0 ? 0 : number) * 10 + (t[j] - '0');
      // Capped while reading, so that a long run of digits cannot overflow; the cap also bounds
      // the padding.
      if (number > 100000) number = 100000;
      ++j;
    }
    std::string field;
    bool ok = false;
    if (j < t.size() && t[j] == '*' && j + 1 < t.size()) {
      // Before a '*' the number is a width, not a column.
      width = number < 0 ? 0 : number;
      char letter = t[j + 1];
      std::string all;
      ok = true;
      for (int k = 0; k < row.columnCount && ok; ++k) {
        std::string one;
        // One column without this field fails the whole list, and the placeholder is copied
        // instead of a partial list.
        ok = templateField(row, k, letter, one);
        pad(one, width);
        all += (k ? "," : "") + one;
      }
      j += 2;
      field = all;
    } else {
      if (j < t.size() && t[j] == '.') {
        ++j;
        while (j < t.size() && isdigit(static_cast<unsigned char>(t[j]))) {
          width = width * 10 + (t[j] - '0');
          if (width > 100000) width = 100000;
          ++j;
        }
      }
      int column = number >= 0 ? int(number) : current;
      if (j < t.size() && column < row.columnCount) {
        ok = templateField(row, column, t[j], field);
        pad(field, width);
      }
      ++j;
    }
    if (ok) {
      out += field;
    } else {
      // Copies the placeholder as written. j can be one past the end when the template stops after
      // the digits, hence the limit.
      out.append(t, i, (j < t.size() ? j : t.size()) - i);
    }
    i = j;
  }
}

}  // namespace

// Expands the template for one row, starting at column 0 with a fresh section budget. A null
// template gives an empty line.
std::string qvtermExpandTemplate(const char* templateText, const QVTermTemplateRow& row) {
  std::string out;
  size_t budget = kTemplateSectionLimit;
  expand(templateText ? templateText : "", row, 0, out, 0, budget);
  return out;
}
