// Conversion of a request to 16-bit characters, and the copy of a request
// that the debug log may show.
#include "QVTokenConvert.h"

#include <cstring>

#include "QVCharacters.h"
#include "QVCommonAlloc.h"
#include "QVExecuteContext.h"
#include "QVInlineObjects.h"
#include "QVSessionErrors.h"
#include "QVTokenParser.h"

namespace {

// Bytes that follow a UTF-8 lead byte (a continuation byte alone stands for
// itself).
inline size_t trailingBytes(unsigned char b) {
  if (b < 0xC0) return 0;
  if (b < 0xE0) return 1;
  if (b < 0xF0) return 2;
  if (b < 0xF8) return 3;
  if (b < 0xFC) return 4;
  return 5;
}

// Bytes outside literals and names that stand for themselves: ASCII other
// than NUL, CR and the bytes that may start a comment, a segment, a name or
// a literal.
struct PlainBytes {
  bool of[256];
  constexpr PlainBytes() : of() {
    for (int b = 1; b < 0x80; b++) of[b] = true;
    for (unsigned char b : {'\r', '-', '#', '"', '\''}) of[b] = false;
  }
};
constexpr PlainBytes kPlain;

struct Converter {
  QVTokenParser* parser;
  const unsigned char* in;
  size_t length;  // bytes of input
  size_t i = 0;
  QVUniChar* out;
  bool ended = false;  // the input ran out inside a sequence or segment

  bool atEnd() const { return i >= length; }
  unsigned char peek(size_t ahead) const { return i + ahead < length ? in[i + ahead] : 0; }

  // One character from a byte of 0x80 or above; false when its sequence runs
  // past the input, which ends the conversion. A malformed sequence is one
  // U+FFFD, and a byte that breaks a sequence is read on its own.
  bool takeMultibyte() {
    size_t n = trailingBytes(in[i]);
    const char* cursor = reinterpret_cast<const char*>(in + i);
    const char* end = reinterpret_cast<const char*>(in + length);
    uint32_t c = qvtxtUtf8Decode(&cursor, end);
    if (i + 1 + n > length && cursor == end) {
      i = length;
      ended = true;
      return false;
    }
    i = static_cast<size_t>(reinterpret_cast<const unsigned char*>(cursor) - in);
    if (c > 0xFFFF) {
      *out++ = static_cast<QVUniChar>(c >> 16);
      *out++ = static_cast<QVUniChar>(c & 0xFFFF);
    } else {
      *out++ = static_cast<QVUniChar>(c);
    }
    return true;
  }

  // Skips "--" up to the line end, which stays.
  void skipComment() {
    while (!atEnd() && in[i] != '\n' && in[i] != '\r' && in[i] != 0) i++;
  }

  // After the closing quote of a literal part: blanks, line ends and comments.
  size_t afterBlanks() const {
    size_t j = i;
    for (;;) {
      if (j >= length) return j;
      unsigned char b = in[j];
      if (b == ' ' || b == '\n' || b == '\r' || b == '\t') {
        j++;
      } else if (b == '-' && j + 1 < length && in[j + 1] == '-') {
        while (j < length && in[j] != '\n' && in[j] != '\r') j++;
      } else {
        return j;
      }
    }
  }

  void stringLiteral() {
    QVExecuteContext* context = parser->context;
    *out++ = '\'';
    i++;
    for (;;) {
      if (atEnd() || in[i] == 0) {
        qvsesSyntaxError(context, QVERR_LITERAL_UNTERMINATED);
        break;
      }
      unsigned char b = in[i];
      if (b == '\\' && context->dialect == QVDIALECT_SYBASE && peek(1) == '\'') {
        *out++ = 0x7F;
        i += 2;
      } else if (b == '\'' && peek(1) == '\'') {
        *out++ = 0x7F;
        i += 2;
      } else if (b == '\'') {
        i++;
        size_t j = afterBlanks();
        if (j >= length || in[j] != '\'') break;
        // An adjacent literal continues this one; an empty one ('') ends it.
        if (j + 1 < length && in[j + 1] == '\'' && !(j + 2 < length && in[j + 2] == '\'')) {
          i = j + 2;
          break;
        }
        i = j + 1;
      } else if (b == 0x7F) {
        qvsesSyntaxErrorWithText(context, QVERR_LEXICAL, QVERR_TEXT_STRING);
        *out++ = 0x7F;
        i++;
      } else if (b < 0x80) {
        *out++ = b;
        i++;
      } else if (!takeMultibyte()) {
        qvsesSyntaxError(context, QVERR_LITERAL_UNTERMINATED);
        break;
      }
    }
    *out++ = '\'';
  }

  // A character outside literals: CR becomes LF.
  void takePlain(unsigned char b) {
    if (b >= 0x80) {
      takeMultibyte();
      return;
    }
    *out++ = b == '\r' ? '\n' : b;
    i++;
  }

  void run() {
    bool inName = false;  // inside a quoted identifier
    while (!atEnd() && !ended) {
      unsigned char b = in[i];
      if (b == 0) {  // the text ends at a NUL byte, except inside an object's data
        parser->endedAtNul = 1;
        break;
      }
      if (inName) {
        // Inside a quoted identifier only the quotes mean anything.
        if (b == '"') {
          if (peek(1) == '"') {
            *out++ = 0x7F;
            i += 2;
            continue;
          }
          inName = false;
          *out++ = '"';
          i++;
        } else if (b == 0x7F) {
          // The byte that stands for an embedded quote cannot be a character of the name.
          qvsesSyntaxErrorWithText(parser->context, QVERR_LEXICAL, QVERR_TEXT_NAME);
          i++;
        } else {
          takePlain(b);
        }
        continue;
      }
      if (kPlain.of[b]) {
        // Most of a request is plain ASCII: copy the run in one loop.
        do *out++ = in[i++];
        while (i < length && kPlain.of[in[i]]);
        continue;
      }
      if (b == '-' && peek(1) == '-') {
        skipComment();
      } else if (b == '#' && peek(1) == '<') {
        i = qvtpReadInlineObject(parser, in, i, length);
      } else if (b == '"') {
        inName = true;
        *out++ = '"';
        i++;
      } else if (b == '\'') {
        stringLiteral();
      } else {
        takePlain(b);
      }
    }
    *out = 0;
  }
};

bool isWordByte(unsigned char b) {
  return (b | 0x20u) - 'a' < 26u || unsigned{b} - '0' < 10u || b == '_' || b >= 0x80;
}

bool isSecretWord(const unsigned char* w, size_t n) {
  static const char* const kWords[] = {"PASSWD", "PASSWORD", "KEY", "AUTHORIZATION"};
  for (const char* word : kWords) {
    size_t m = strlen(word);
    if (m != n) continue;
    size_t k = 0;
    while (k < n && (w[k] & ~0x20u) == static_cast<unsigned char>(word[k])) k++;
    if (k == n) return true;
  }
  return false;
}

}  // namespace

void qvtpConvertToUniChar(QVTokenParser* parser, const unsigned char* text, size_t length) {
  if (!parser->text || parser->textCapacity < length) {
    QVCommonFree(parser->text);
    // Room for a closing quote the conversion may add, and the terminator.
    parser->text = static_cast<QVUniChar*>(qvtpAllocate(sizeof(QVUniChar) * (length + 2), "TokenText"));
    parser->textCapacity = static_cast<uint32_t>(length);
  }
  Converter converter{parser, text, length, 0, parser->text};
  parser->endedAtNul = 0;
  converter.run();
  parser->cursor = 0;
}

char* qvtpRequestTextForLog(const char* text, size_t length) {
  const auto* in = reinterpret_cast<const unsigned char*>(text ? text : "");
  if (!text) length = 0;
  const void* nul = memchr(in, 0, length);
  if (nul) length = static_cast<size_t>(static_cast<const unsigned char*>(nul) - in);
  // Each masked literal ('***') adds at most three bytes to the two quotes it replaces.
  char* shown = static_cast<char*>(QVCommonMalloc(length * 2 + 8, "qvtpRequestTextForLog"));
  size_t o = 0;
  bool secret = false;  // a password or key clause is open until the statement ends
  for (size_t i = 0; i < length;) {
    unsigned char b = in[i];
    if (b == '-' && i + 1 < length && in[i + 1] == '-') {
      while (i < length && in[i] != '\n' && in[i] != '\r') shown[o++] = static_cast<char>(in[i++]);
    } else if (b == '"') {
      size_t j = i + 1;
      while (j < length && !(in[j] == '"' && !(j + 1 < length && in[j + 1] == '"'))) j += in[j] == '"' ? 2 : 1;
      j = j < length ? j + 1 : length;
      memcpy(shown + o, in + i, j - i);
      o += j - i;
      i = j;
    } else if (b == '\'') {
      size_t j = i + 1;
      while (j < length && !(in[j] == '\'' && !(j + 1 < length && in[j + 1] == '\''))) j += in[j] == '\'' ? 2 : 1;
      j = j < length ? j + 1 : length;
      if (secret) {
        memcpy(shown + o, "'***'", 5);
        o += 5;
      } else {
        memcpy(shown + o, in + i, j - i);
        o += j - i;
      }
      i = j;
    } else if (isWordByte(b)) {
      size_t j = i;
      while (j < length && isWordByte(in[j])) j++;
      if (isSecretWord(in + i, j - i)) secret = true;
      memcpy(shown + o, in + i, j - i);
      o += j - i;
      i = j;
    } else {
      if (b == ';') secret = false;
      shown[o++] = static_cast<char>(b);
      i++;
    }
  }
  shown[o] = 0;
  return shown;
}
