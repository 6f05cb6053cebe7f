// XML output of results. Every piece goes through one Output, which sends
// it to the result and to the stream alike, so both hold the same text.
#include "QVCXMLOutput.h"

#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KSStringBuffer.h"
#include "QVCDatabaseConnection.h"
#include "QVCMetaData.h"
#include "QVCRowHandler.h"

namespace {

// The namespace of the XML Schema draft whose types (timeInstant,
// timeDuration, binary with an encoding) the schema uses.
constexpr const char* kSchemaNamespace = "http://www.w3.org/1999/XMLSchema";

struct Output {
  KSStringBuffer* result;
  FILE* stream;

  void bytes(const char* text, size_t count) {
    if (!count) return;
    if (result) ksstrAppendBytes(result, text, count);
    if (stream) fwrite(text, 1, count, stream);
  }
  void text(const char* s) { bytes(s, strlen(s)); }
  // Numbers only: a double of "%f" may take over 300 characters.
  void format(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char piece[512];
    va_list arguments;
    va_start(arguments, format);
    int n = vsnprintf(piece, sizeof piece, format, arguments);
    va_end(arguments);
    if (n > 0) bytes(piece, static_cast<size_t>(n) < sizeof piece ? static_cast<size_t>(n) : sizeof piece - 1);
  }
  // Only "<", ">" and "&" are escaped; runs without them go out whole.
  void escaped(const char* s, size_t count) {
    size_t run = 0;
    for (size_t i = 0; i < count; i++) {
      const char* entity = s[i] == '<' ? "&lt;" : s[i] == '>' ? "&gt;" : s[i] == '&' ? "&amp;" : nullptr;
      if (!entity) continue;
      bytes(s + run, i - run);
      text(entity);
      run = i + 1;
    }
    bytes(s + run, count - run);
  }
  void escaped(const char* s) { escaped(s, strlen(s)); }
  void hex(const unsigned char* data, size_t count) {
    static const char kDigits[] = "0123456789ABCDEF";
    char pair[2];
    for (size_t i = 0; i < count; i++) {
      pair[0] = kDigits[data[i] >> 4];
      pair[1] = kDigits[data[i] & 15];
      bytes(pair, 2);
    }
  }
  // Forty bytes a line, each line on its own, indented one step more than
  // the element.
  void blobLines(const unsigned char* data, size_t count) {
    for (size_t at = 0; at < count; at += 40) {
      text("\n\t\t\t");
      hex(data + at, count - at < 40 ? count - at : 40);
    }
    text("\n\t\t");
  }
};

// The schema type of a datatype code and its attributes: a text, then,
// when number is set, the length (in bytes for bits) and a closing quote.
// False for a code without a type.
struct SchemaType {
  const char* type;
  const char* attributes;
  bool number;
  bool bitBytes;
};

bool schemaType(int32_t code, SchemaType* t) {
  *t = SchemaType{nullptr, nullptr, false, false};
  switch (code) {
    case QVCTypePrimaryKey:
    case QVCTypeInteger: t->type = "xsd:int"; return true;
    case QVCTypeBoolean: t->type = "xsd:boolean"; return true;
    case QVCTypeSmallint: t->type = "xsd:short"; return true;
    case QVCTypeFloat:
    case QVCTypeReal:
    case QVCTypeDouble:
    case QVCTypeNumeric:
    case QVCTypeDecimal: t->type = "xsd:double"; return true;
    case QVCTypeCharacter: *t = SchemaType{"xsd:string", "length=\"", true, false}; return true;
    case QVCTypeVarchar: *t = SchemaType{"xsd:string", "maxLength=\"", true, false}; return true;
    case QVCTypeBit: *t = SchemaType{"xsd:binary", "encoding=\"hex\" length=\"", true, true}; return true;
    case QVCTypeBitVarying: *t = SchemaType{"xsd:binary", "encoding=\"hex\" maxLength=\"", true, true}; return true;
    case QVCTypeDate: t->type = "xsd:date"; return true;
    case QVCTypeTime:
    case QVCTypeTimeTZ: t->type = "xsd:time"; return true;
    case QVCTypeTimestamp:
    case QVCTypeTimestampTZ: t->type = "xsd:timeInstant"; return true;
    case QVCTypeIntervalYearMonth:
    case QVCTypeIntervalDayTime: t->type = "xsd:timeDuration"; return true;
    case QVCTypeClob: t->type = "xsd:string"; return true;
    case QVCTypeBlob: *t = SchemaType{"xsd:binary", "encoding=\"hex\"", false, false}; return true;
    case QVCTypeTinyint: t->type = "xsd:byte"; return true;
    case QVCTypeLongint: t->type = "xsd:long"; return true;
    case QVCTypeCircaDate:
    case QVCTypeAny: t->type = "xsd:string"; return true;
    default: return false;
  }
}

// A BLOB read by handle in chunks, so that the count of bytes the server
// delivered is known (the whole-object read gives no count). Null when it
// cannot be read whole. The size comes from the server's handle: the block
// grows with the chunks that arrive instead of being taken ahead.
unsigned char* readBlobBytes(QVCDatabaseConnection* connection, const QVCBlobHandle* handle, size_t* count) {
  constexpr int kFirstChunk = 1 << 20;
  int size = qvcbhBlobSize(handle);
  if (size < 0) return nullptr;
  int capacity = size < kFirstChunk ? size : kFirstChunk;
  auto* block = static_cast<unsigned char*>(malloc(static_cast<size_t>(capacity) + 1));
  int done = 0;
  while (block && done < size) {
    if (done == capacity) {
      capacity = capacity > size - capacity ? size : capacity * 2;
      auto* larger = static_cast<unsigned char*>(realloc(block, static_cast<size_t>(capacity) + 1));
      if (!larger) break;
      block = larger;
    }
    int length = capacity - done;
    if (!qvcdcReadBLOBChunk(connection, handle, done, &length, block + done) || length <= 0) break;
    done += length;
  }
  if (!block || done < size) {
    free(block);
    return nullptr;
  }
  *count = static_cast<size_t>(size);
  return block;
}

// A large object's value; false with status 5 or 6 when it is held by a
// handle that cannot be read.
int32_t writeLargeObject(Output& out, const QVCMetaData* reply, int32_t code, const QVCLargeObjectValue* value) {
  if (value->kind == 1) {
    if (code == QVCTypeClob) {
      out.escaped(reinterpret_cast<const char*>(value->bytes), static_cast<size_t>(value->length));
    } else {
      out.blobLines(value->bytes, static_cast<size_t>(value->length));
    }
    return QVCXMLOK;
  }
  QVCBlobHandle* handle = qvcbhInitWithHandle(value->handle);
  if (!handle) return QVCXMLObjectUnreadable;
  QVCDatabaseConnection* connection = qvcmdDatabaseConnection(reply);
  if (!connection) {
    qvcbhRelease(handle);
    return QVCXMLNoConnection;
  }
  int32_t status = QVCXMLOK;
  if (code == QVCTypeClob) {
    char* text = qvcdcReadCLOB(connection, handle);
    if (text) {
      out.escaped(text);
    } else {
      status = QVCXMLObjectUnreadable;
    }
    free(text);
  } else {
    size_t count = 0;
    unsigned char* bytes = readBlobBytes(connection, handle, &count);
    if (bytes) {
      out.blobLines(bytes, count);
    } else {
      status = QVCXMLObjectUnreadable;
    }
    free(bytes);
  }
  qvcbhRelease(handle);
  return status;
}

// The text of a value of a datatype code (not null).
int32_t writeValue(Output& out, const QVCMetaData* reply, const QVCRowHandler* handler, int32_t code,
                   const void* value) {
  bool raw = handler->rawValues != 0;
  switch (code) {
    case QVCTypePrimaryKey:
    case QVCTypeInteger: out.format("%d", *static_cast<const int32_t*>(value)); break;
    case QVCTypeBoolean: out.text(*static_cast<const uint8_t*>(value) ? "true" : "false"); break;
    case QVCTypeSmallint: out.format("%hd", *static_cast<const int16_t*>(value)); break;
    case QVCTypeTinyint: out.format("%d", *static_cast<const int8_t*>(value)); break;
    case QVCTypeLongint: out.format("%" PRId64, *static_cast<const int64_t*>(value)); break;
    case QVCTypeNumeric:
    case QVCTypeDecimal:
      if (handler->numericAsText) {
        out.escaped(static_cast<const char*>(value));
        break;
      }
      [[fallthrough]];
    case QVCTypeFloat:
    case QVCTypeReal:
    case QVCTypeDouble: out.format("%f", *static_cast<const double*>(value)); break;
    case QVCTypeCharacter:
    case QVCTypeVarchar: out.escaped(static_cast<const char*>(value)); break;
    case QVCTypeDate:
    case QVCTypeTime:
    case QVCTypeTimeTZ:
    case QVCTypeTimestamp:
    case QVCTypeTimestampTZ:
    case QVCTypeCircaDate: {
      if (raw) {
        // Raw dates are a double, raw times a record that starts with one.
        out.format("%f", *static_cast<const double*>(value));
        break;
      }
      const char* text = static_cast<const char*>(value);
      size_t length = strlen(text);
      if ((code == QVCTypeTimestamp || code == QVCTypeTimestampTZ) && length > 10) {
        out.escaped(text, 10);
        out.text("T");
        out.escaped(text + 11, length - 11);
      } else {
        out.escaped(text, length);
      }
      break;
    }
    case QVCTypeIntervalYearMonth: {
      int32_t months = *static_cast<const int32_t*>(value);
      int64_t magnitude = months < 0 ? -static_cast<int64_t>(months) : months;
      out.format("%sP%dY%dM", months < 0 ? "-" : "", static_cast<int>(magnitude / 12), static_cast<int>(magnitude % 12));
      break;
    }
    case QVCTypeIntervalDayTime: {
      double seconds = *static_cast<const double*>(value);
      double magnitude = std::fabs(seconds);
      if (!std::isfinite(magnitude)) {
        out.format("%f", seconds);  // no duration: the batch's number was beyond a double
        break;
      }
      double days = std::floor(magnitude / 86400);
      // The remainder exactly, also where days * 86400 is not: the hours
      // and minutes below stay within a day for any finite value.
      double rest = std::fmod(magnitude, 86400);
      int hours = static_cast<int>(rest / 3600);
      rest -= hours * 3600.0;
      int minutes = static_cast<int>(rest / 60);
      rest -= minutes * 60.0;
      out.format("%sP%.0fDT%02dH%02dM%02.6fS", seconds < 0 ? "-" : "", days, hours, minutes, rest);
      break;
    }
    case QVCTypeBit:
    case QVCTypeBitVarying: {
      const auto* bits = static_cast<const QVCBitValue*>(value);
      out.hex(bits->bytes, static_cast<size_t>(bits->length));
      break;
    }
    case QVCTypeClob:
    case QVCTypeBlob:
      return writeLargeObject(out, reply, code, static_cast<const QVCLargeObjectValue*>(value));
    case QVCTypeAny: {
      // The actual value in its own type's text; an actual type without
      // values leaves the element empty.
      const auto* any = static_cast<const QVCAnyValue*>(value);
      if (any->value && any->type != QVCTypeAny) return writeValue(out, reply, handler, any->type, any->value);
      break;
    }
    default: break;  // unknown codes: the row handler decodes no value for them
  }
  return QVCXMLOK;
}

// Whether code point c may start an XML name (first) or continue one
// (XML 1.0, fifth edition). ":" is left out: it would name a namespace.
bool nameCharacter(uint32_t c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') return true;
  if ((c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
      (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || c == 0x200C || c == 0x200D ||
      (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
      (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF))
    return true;
  if (first) return false;
  return c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
         c == 0x203F || c == 0x2040;
}

// The UTF-8 sequence at p (before end): its code point and length, or
// length 0 when it is not one.
size_t decodeUTF8(const unsigned char* p, const unsigned char* end, uint32_t* c) {
  const size_t length = p[0] < 0x80 ? 1 : (p[0] & 0xE0) == 0xC0 ? 2 : (p[0] & 0xF0) == 0xE0 ? 3
                                        : (p[0] & 0xF8) == 0xF0 ? 4 : 0;
  if (length == 0 || static_cast<size_t>(end - p) < length) return 0;
  uint32_t value = length == 1 ? p[0] : p[0] & (0x7F >> length);
  for (size_t i = 1; i < length; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    value = value << 6 | (p[i] & 0x3F);
  }
  static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kLeast[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *c = value;
  return length;
}

// Whether "_x<4 or 6 hex digits>_" starts at p: a "_" there is mapped, so
// that a reader of mapped names does not take the name's own text for one.
bool mappedCharacterAt(const unsigned char* p, const unsigned char* end) {
  if (end - p < 7 || p[0] != '_' || p[1] != 'x') return false;
  size_t digits = 0;
  while (digits < 6 && p + 2 + digits < end && isxdigit(p[2 + digits])) digits++;
  return (digits >= 4 && p + 6 < end && p[6] == '_') || (digits == 6 && p + 8 < end && p[8] == '_');
}

// A column name as an element name: a name that XML allows is written as
// it stands; any character it cannot hold there (a quote, "<", a blank,
// ":") becomes "_x<4 or 6 hex digits>_", and a "_" that would read as the
// start of one becomes "_x005F_" (the SQL/XML mapping of names), so the
// document stays well formed and the name can be read back. A byte that is
// not UTF-8 is mapped as the code point of its value; an empty name is "_".
std::string elementName(const char* name) {
  const auto* p = reinterpret_cast<const unsigned char*>(name);
  const auto* end = p + strlen(name);
  if (p == end) return "_";
  std::string out;
  char code[16];
  for (bool first = true; p < end; first = false) {
    uint32_t c = *p;
    size_t length = decodeUTF8(p, end, &c);
    if (length == 0) {
      c = *p;
      length = 1;
    } else if (nameCharacter(c, first) && !mappedCharacterAt(p, end)) {
      out.append(reinterpret_cast<const char*>(p), length);
      p += length;
      continue;
    }
    snprintf(code, sizeof code, c > 0xFFFF ? "_x%06" PRIX32 "_" : "_x%04" PRIX32 "_", c);
    out += code;
    p += length;
  }
  return out;
}

// One column's element. Its start tag is written before the value, so a
// large object that cannot be read leaves the element open.
int32_t writeColumn(Output& out, const QVCMetaData* reply, const QVCRowHandler* handler, const char* name,
                    int32_t code, const void* value) {
  if (!value) {
    out.text("\t\t<");
    out.text(name);
    out.text(" xsi:null=\"true\"></");
    out.text(name);
    out.text(">\n");
    return QVCXMLOK;
  }
  out.text("\t\t<");
  out.text(name);
  out.text(">");
  int32_t status = writeValue(out, reply, handler, code, value);
  if (status != QVCXMLOK) return status;
  out.text("</");
  out.text(name);
  out.text(">\n");
  return QVCXMLOK;
}

}  // namespace

extern "C" {

int32_t qvcxmlNewResult(QVCXMLResult** result) {
  if (!result) return QVCXMLOK;
  KSStringBuffer* made = ksstrCreate();
  if (!made) return QVCXMLNoResult;
  *result = made;
  return QVCXMLOK;
}

int32_t qvcxmlFreeResult(QVCXMLResult* result) {
  if (!result) return QVCXMLNullArgument;
  ksstrRelease(result);
  return QVCXMLOK;
}

const char* qvcxmlResultText(QVCXMLResult* result) { return result ? ksstrText(result) : nullptr; }

int32_t qvcxmlMetaDataToXMLSchema(QVCMetaData* reply, QVCXMLResult* result, FILE* stream, const char* resultsName,
                                  const char* rowName) {
  if (!reply) return QVCXMLNullArgument;
  if (!resultsName) resultsName = "results";
  if (!rowName) rowName = "result";
  Output out{result, stream};
  out.format("<xsd:schema xmlns:xsd=\"%s\">\n", kSchemaNamespace);
  out.text("<xsd:annotation>\n\t<xsd:documentation>\n");
  out.text("\t\t");
  out.escaped("Schema for Quernvale results set.");
  out.text("\n\t\t");
  out.escaped("Autogenerated by QVCAccess.");
  out.text("\n\t</xsd:documentation>\n</xsd:annotation>\n");
  out.text("<xsd:complexType name=\"QueryResult\">\n\t<xsd:sequence>\n");
  int columns = qvcmdColumnCount(reply);
  for (int c = 0; c < columns; c++) {
    const QVCColumnMetaData* column = qvcmdColumnMetaDataAtIndex(reply, c);
    const QVCDatatypeMetaData* datatype = column ? qvccmdDatatype(column) : nullptr;
    SchemaType t;
    if (!datatype || !schemaType(qvcdmdDatatypeCode(datatype), &t)) continue;
    out.text("\t\t<xsd:element name=\"");
    out.text(elementName(qvccmdColumnName(column) ? qvccmdColumnName(column) : "").c_str());
    out.text("\" type=\"");
    out.text(t.type);
    out.text("\"");
    if (t.attributes) {
      out.text(" ");
      out.text(t.attributes);
    }
    if (t.number) {
      auto length = static_cast<unsigned>(qvcdmdLength(datatype));
      out.format("%u\"", t.bitBytes ? (length + 7) / 8 : length);
    }
    out.text("/>\n");
  }
  out.text("\t</xsd:sequence>\n</xsd:complexType>\n");
  out.text("<xsd:complexType name=\"");
  out.text(resultsName);
  out.text("\">\n\t<xsd:sequence>\n");
  out.text("\t\t<xsd:element name=\"");
  out.text(rowName);
  out.text("\" type=\"QueryResult\" minOccurs=\"0\" maxOccurs=\"unbounded\"/>\n");
  out.text("\t</xsd:sequence>\n</xsd:complexType>\n</xsd:schema>\n");
  return QVCXMLOK;
}

int32_t qvcxmlResultsToXML(QVCMetaData* reply, QVCRowHandler* handler, QVCXMLResult* result, FILE* stream,
                           const char* resultsName, const char* rowName) {
  if (!reply || !handler) return QVCXMLNullArgument;
  if (!resultsName) resultsName = "results";
  if (!rowName) rowName = "result";
  Output out{result, stream};
  out.text("<?xml version=\"1.0\"?>\n<");
  out.text(resultsName);
  out.text(">\n");
  int columns = qvcrhColumnCount(handler);
  std::vector<std::string> names;
  for (int c = 0; c < columns; c++) {
    const char* name = qvccmdColumnName(qvcmdColumnMetaDataAtIndex(reply, c));
    names.push_back(elementName(name ? name : ""));
  }
  int32_t status = QVCXMLOK;
  for (void** row = qvcrhFirstRow(handler); row && status == QVCXMLOK; row = qvcrhNextRow(handler)) {
    out.text("\t<");
    out.text(rowName);
    out.text(">\n");
    for (int c = 0; c < columns && status == QVCXMLOK; c++) {
      const QVCColumnMetaData* column = qvcmdColumnMetaDataAtIndex(reply, c);
      const QVCDatatypeMetaData* datatype = column ? qvccmdDatatype(column) : nullptr;
      if (!datatype) {
        status = QVCXMLNoMetaData;
        break;
      }
      status = writeColumn(out, reply, handler, names[static_cast<size_t>(c)].c_str(), qvcdmdDatatypeCode(datatype),
                           row[c]);
    }
    if (status != QVCXMLOK) break;
    out.text("\t</");
    out.text(rowName);
    out.text(">\n");
  }
  if (status != QVCXMLOK) return status;
  out.text("</");
  out.text(resultsName);
  out.text(">\n");
  return QVCXMLOK;
}

}  // extern "C"
