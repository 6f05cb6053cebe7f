// The token parser. The conversion stage is in QVTokenConvert.cpp; this file
// holds the parser's life, the scanner, the per-token rules, the stream
// operations and the error excerpt.
//
// Positions are indexes into the converted text rather than pointers, so the
// positions array is 4 bytes an entry on this machine as well.
#include "QVTokenParser.h"

#include <atomic>
#include <cstring>

#include "QVCharacters.h"
#include "QVCollations.h"
#include "QVCommonAlloc.h"
#include "QVExecuteContext.h"
#include "QVInlineObjects.h"
#include "QVPrint.h"
#include "QVSessionErrors.h"
#include "QVStringZone.h"
#include "QVTokenConvert.h"

namespace {

// Raised by qvtpAllocate and read by qvtpAllocationCount. Relaxed order is enough because the
// number stands alone and no other data is published through it.
std::atomic<uint64_t> gAllocations{0};

// Serves as both the starting capacity and the first growth step, so the token arrays go from 512
// entries to 1024, 2048, 4096 and so on.
constexpr int32_t kFirstCapacity = 512;
constexpr int32_t kLiteralBufferSize = 256;
// Compared with characterCount, so a surrogate pair uses up one of the 128, not two.
constexpr uint32_t kMaxNameCharacters = 128;

// Character classes of the scanner, over upper-cased characters.
enum CharClass : uint8_t {
  kOther,   // starts no token
  kSpace,   // space, tab, line feed
  kLetter,  // A-Z, "^" and everything above 127
  kDigit,
  kUnderscore,
  kSymbol,  // the rest are handled one by one
};

// Built at compile time. What stays kOther, such as "!", "#", "$", "~" and 0x7F, makes scan report
// a lexical error. CR needs no entry because the conversion turns it into LF outside string
// literals. NUL is kOther too, so the name and digit loops stop at the terminator without a length
// check.
struct ClassTable {
  uint8_t of[128];
  constexpr ClassTable() : of() {
    for (int c = 0; c < 128; c++) of[c] = kOther;
    for (unsigned char c : {' ', '\t', '\n'}) of[c] = kSpace;
    for (int c = 'A'; c <= 'Z'; c++) of[c] = of[c + 32] = kLetter;
    of[static_cast<unsigned char>('^')] = kLetter;
    for (int c = '0'; c <= '9'; c++) of[c] = kDigit;
    of[static_cast<unsigned char>('_')] = kUnderscore;
    for (const char* s = "%&'()*+,-./:;<=>?[]{}|\"@"; *s; s++) of[static_cast<unsigned char>(*s)] = kSymbol;
  }
};
constexpr ClassTable kClasses;

// A character above 127 upper-cases either to one above 127 or to a letter
// (U+0131 to I, U+017F to S), so it is always in the letter class; only the
// keyword test needs its upper case.
inline uint8_t classOf(uint32_t c) { return c < 128 ? kClasses.of[c] : uint8_t{kLetter}; }
inline bool isNameChar(uint32_t c) {
  uint8_t k = classOf(c);
  return k == kLetter || k == kDigit || k == kUnderscore;
}
// The subtraction is unsigned, so a character below "0" wraps to a huge value and one comparison
// tests both ends of the range. The three helpers below rely on the same wrap, so c must stay an
// unsigned type.
inline bool isDigit(uint32_t c) { return c - '0' < 10; }
inline uint32_t asciiUpper(uint32_t c) { return c - 'a' < 26 ? c - 32 : c; }
inline bool isHighSurrogate(uint32_t c) { return c - 0xD800 < 0x400; }
inline bool isLowSurrogate(uint32_t c) { return c - 0xDC00 < 0x400; }

// UTF-8 bytes of the n characters at s; a surrogate pair is one 4-byte character.
size_t utf8Length(const QVUniChar* s, uint32_t n) {
  size_t bytes = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t c = s[i];
    if (c < 0x80) {
      bytes += 1;
    } else if (c < 0x800) {
      bytes += 2;
    } else if (isHighSurrogate(c) && i + 1 < n && isLowSurrogate(s[i + 1])) {
      bytes += 4;
      i++;
    } else {
      bytes += 3;
    }
  }
  return bytes;
}

// How a token text is written: as it stands, or for a tuple (line ends as
// blanks, the double quote escaped, "$" and "~" as "_").
enum class TextMode { Plain, Tuple };

// Returns the place after the last byte written and adds no terminator; makeText does that. In
// tuple mode only the double quote grows, by one backslash, while the other replacements are byte
// for byte.
char* encode(const QVUniChar* s, uint32_t n, char* out, TextMode mode) {
  for (uint32_t i = 0; i < n; i++) {
    uint32_t c = s[i];
    if (c < 0x80) {
      if (mode == TextMode::Tuple) {
        if (c == '\n') c = ' ';
        else if (c == '$' || c == '~') c = '_';
        else if (c == '"') *out++ = '\\';
      }
      *out++ = static_cast<char>(c);
      continue;
    }
    if (isHighSurrogate(c) && i + 1 < n && isLowSurrogate(s[i + 1])) {
      // A pair travels as one 32-bit value with the high surrogate in the upper half, the form the
      // conversion splits again: D83D and DE00 become 0xD83DDE00.
      c = c << 16 | s[i + 1];
      i++;
    }
    qvtxtUtf8Encode(c, &out);
  }
  return out;
}

// A text of n characters at s in the string zones; with a tuple mode room is
// made for the escapes.
char* makeText(QVTokenParser* parser, const QVUniChar* s, uint32_t n, TextMode mode) {
  // The text is measured first and written second, because a zone hands out a fixed piece that
  // cannot grow. With n == 0 the result is an empty string, not null. The text lives until the
  // next qvtpTokenize resets the zones.
  size_t bytes = utf8Length(s, n);
  if (mode == TextMode::Tuple)
    for (uint32_t i = 0; i < n; i++)
      if (s[i] == '"') bytes++;
  char* text = qvszAlloc(parser, static_cast<uint32_t>(bytes + 1));
  *encode(s, n, text, mode) = 0;
  return text;
}

// Grows the three per-token arrays together by the growth step, which doubles.
void grow(QVTokenParser* parser) {
  int32_t old = parser->capacity;
  int32_t capacity = old + parser->growthStep;
  parser->growthStep *= 2;
  auto* tokens = static_cast<uint16_t*>(qvtpAllocate(sizeof(uint16_t) * capacity, "TokenBuffer"));
  auto* texts = static_cast<char**>(qvtpAllocate(sizeof(char*) * capacity, "TokenString"));
  auto* quoted = static_cast<uint8_t*>(qvtpAllocate(capacity, "TokenQuoted"));
  memcpy(tokens, parser->tokens, sizeof(uint16_t) * old);
  memcpy(quoted, parser->quoted, old);
  memcpy(texts, parser->texts, sizeof(char*) * old);
  memset(texts + old, 0, sizeof(char*) * (capacity - old));
  QVCommonFree(parser->tokens);
  QVCommonFree(parser->texts);
  QVCommonFree(parser->quoted);
  parser->tokens = tokens;
  parser->texts = texts;
  parser->quoted = quoted;
  // Positions are optional. When they are kept they must have the same capacity as the other
  // arrays, since append writes all of them at one index.
  if (parser->positions) {
    auto* positions = static_cast<uint32_t*>(qvtpAllocate(sizeof(uint32_t) * capacity, "TokenPosition"));
    memcpy(positions, parser->positions, sizeof(uint32_t) * old);
    memset(positions + old, 0, sizeof(uint32_t) * (capacity - old));
    QVCommonFree(parser->positions);
    parser->positions = positions;
  }
  parser->capacity = capacity;
}

// One index describes one token across all arrays. While tokenizing, position is the write index;
// qvtpTokenize sets it back to 0 before the stream operations use it as the read index.
inline void append(QVTokenParser* parser, uint16_t token, uint32_t start, char* text, bool quoted = false) {
  if (parser->position == parser->capacity) grow(parser);
  int32_t i = parser->position++;
  parser->tokens[i] = token;
  parser->texts[i] = text;
  parser->quoted[i] = quoted ? 1 : 0;
  if (parser->positions) parser->positions[i] = start;
}

// The scanner: the next token from the cursor. Sets the token start and
// leaves the cursor after the token (for a literal start, right after the
// quote).
uint16_t scan(QVTokenParser* parser) {
  QVExecuteContext* context = parser->context;
  const QVUniChar* t = parser->text;
  uint32_t i = parser->cursor;
  for (;;) {
    uint32_t c = t[i];
    if (c == 0) {
      // The cursor stays on the terminator, so another call would report the end again.
      parser->tokenStart = parser->cursor = i;
      return QVTK_END_OF_TOKENS;
    }
    uint8_t k = classOf(c);
    if (k == kSpace) {
      i++;
      continue;
    }
    parser->tokenStart = i;
    if (k == kLetter) {
      char upper[QVTK_KEYWORD_MAX_LENGTH];
      bool keyword = true;
      uint32_t j = i;
      for (; isNameChar(t[j]); j++) {
        // Once the name is ruled out as a keyword the loop only looks for its end.
        if (!keyword) continue;
        uint32_t u = t[j] < 128 ? asciiUpper(t[j]) : qvtxtToUpper(t[j]);
        // The length test comes before the store, so upper cannot overflow. A name longer than the
        // longest keyword, or one with a character whose upper case is not ASCII, can only be an
        // identifier.
        if (u >= 128 || j - i >= QVTK_KEYWORD_MAX_LENGTH) {
          keyword = false;
          continue;
        }
        upper[j - i] = static_cast<char>(u);
      }
      uint32_t n = j - i;
      // A prefix counts only when the quote follows directly: X'1F' gives a hex string with the
      // cursor on the 1, while X '1F' gives the name X and then a string.
      if (n == 1 && t[j] == '\'' && keyword) {
        char u = upper[0];
        if (u == 'B' || u == 'X' || u == 'N') {
          parser->cursor = j + 1;
          return u == 'B' ? QVTK_BIT_STRING : u == 'X' ? QVTK_HEX_STRING : QVTK_NATIONAL;
        }
      }
      uint16_t token = keyword ? qvtkLookupKeyword(upper, n) : uint16_t{QVTK_IDENTIFIER};
      if (token == QVTK_END && t[j] == '-') {
        // END- goes on only towards END-EXEC; a stop on the way drops what was read.
        static const char kExec[] = "EXEC";
        // The terminator matches no letter of EXEC, so the comparison stops there and never reads
        // beyond the text.
        uint32_t m = 0;
        while (m < 4 && asciiUpper(t[j + 1 + m]) == static_cast<uint32_t>(kExec[m])) m++;
        if (m == 4) {
          parser->cursor = j + 5;
          return QVTK_END_EXEC;
        }
        i = j + 1 + m;
        continue;
      }
      parser->cursor = j;
      return token;
    }
    if (k == kDigit) {
      uint32_t j = i + 1;
      while (isDigit(t[j])) j++;
      // "12" stays unsigned, while "12." and "12.5" are numbers. An exponent is not read here;
      // qvtpTokenize adds it through takeExponent.
      uint16_t token = QVTK_UNSIGNED;
      if (t[j] == '.') {
        token = QVTK_NUMBER;
        for (j++; isDigit(t[j]); j++) {}
      }
      parser->cursor = j;
      return token;
    }
    if (k == kUnderscore) {
      // In "__a" the first underscore is dropped because another one follows it, and the token is
      // "_a".
      uint8_t next = classOf(t[i + 1]);
      if (next != kLetter) {  // "_" not followed by a name start is dropped
        i++;
        continue;
      }
      uint32_t j = i + 2;
      while (isNameChar(t[j])) j++;
      parser->cursor = j;
      return QVTK_UNDERSCORE_NAME;
    }
    if (k == kSymbol) {
      // Looking one ahead is in bounds because c is not the terminator. t[i + 2] is read only
      // after d proved to be "=", so it is at worst the terminator.
      uint32_t d = t[i + 1];
      uint16_t token;
      uint32_t width = 1;
      switch (c) {
        case '%': token = QVTK_PERCENT; break;
        case '&': token = QVTK_AMPERSAND; break;
        case '\'': token = QVTK_STRING; break;
        case '"': token = QVTK_DOUBLE_QUOTE; break;
        case '(': token = QVTK_LEFT_PAREN; break;
        case ')': token = QVTK_RIGHT_PAREN; break;
        case '+': token = QVTK_PLUS; break;
        case ',': token = QVTK_COMMA; break;
        case '-': token = QVTK_MINUS; break;
        case '/': token = QVTK_SOLIDUS; break;
        case ':': token = QVTK_COLON; break;
        case ';': token = QVTK_SEMICOLON; break;
        case '?': token = QVTK_QUESTION; break;
        case '[': token = QVTK_LEFT_BRACKET; break;
        case ']': token = QVTK_RIGHT_BRACKET; break;
        case '{': token = QVTK_LEFT_BRACE; break;
        case '}': token = QVTK_RIGHT_BRACE; break;
        case '*':
          if (d == '=' && t[i + 2] == '*') token = QVTK_STAR_EQUALS_STAR, width = 3;
          else if (d == '=') token = QVTK_STAR_EQUALS, width = 2;
          else token = QVTK_ASTERISK;
          break;
        case '=':
          if (d == '*') token = QVTK_EQUALS_STAR, width = 2;
          else token = QVTK_EQUALS;
          break;
        case '<':
          if (d == '>') token = QVTK_NOT_EQUALS, width = 2;
          else if (d == '=') token = QVTK_LESS_EQUALS, width = 2;
          else token = QVTK_LESS;
          break;
        case '>':
          if (d == '=') token = QVTK_GREATER_EQUALS, width = 2;
          else token = QVTK_GREATER;
          break;
        case '|':
          if (d == '|') token = QVTK_CONCAT, width = 2;
          else token = QVTK_BAR;
          break;
        case '.':
          if (d == '.') {
            token = QVTK_DOUBLE_PERIOD, width = 2;
          } else if (isDigit(d)) {
            // The token starts at the period, so ".5" keeps its period in the text. It has a token
            // of its own only until qvtpTokenize turns it into QVTK_NUMBER.
            uint32_t j = i + 1;
            while (isDigit(t[j])) j++;
            parser->cursor = j;
            return QVTK_POINT_NUMBER;
          } else {
            token = QVTK_PERIOD;
          }
          break;
        default:  // "@"
          if (d != '\'') {  // an at sign without a quote is dropped
            i++;
            continue;
          }
          // The width of 2 covers the at sign and the quote, which puts the cursor on the body for
          // takeBody.
          token = QVTK_HANDLE, width = 2;
          break;
      }
      parser->cursor = i + width;
      return token;
    }
    // The character starts no token: skip to the next one that does.
    qvsesSyntaxErrorWithText(context, QVERR_LEXICAL, QVERR_TEXT_STATEMENT);
    // A run of such characters gives one error and one token, however long it is. The error token
    // goes into the array like any other, and scanning continues after the run.
    for (i++; t[i] != 0 && classOf(t[i]) == kOther; i++) {}
    parser->cursor = i;
    return QVTK_LEXICAL_ERROR;
  }
}

// The body of a literal that starts at the cursor and runs to the closing
// quote, which the conversion guarantees. Embedded quotes (0x7F) become the
// quote character again. Leaves the cursor after the closing quote.
uint32_t takeBody(QVTokenParser* parser, QVUniChar quote, uint32_t* length) {
  // The text is changed in place: it''s arrives as it, 0x7F, s and leaves as it's with length 4.
  // The loop steps past each restored quote at once, so it does not end the body. A second pass
  // over the same body would stop at that quote, so a body can be taken only once.
  QVUniChar* t = parser->text;
  uint32_t start = parser->cursor, j = start;
  for (; t[j] != quote && t[j] != 0; j++)
    if (t[j] == 0x7F) t[j] = quote;
  *length = j - start;
  // At the terminator the cursor is not moved past it, so the next scan finds the end of the text.
  parser->cursor = t[j] ? j + 1 : j;
  return start;
}

// Exponent of a number token: E or e, an optional sign, the digits that follow.
void takeExponent(QVTokenParser* parser) {
  const QVUniChar* t = parser->text;
  uint32_t j = parser->cursor;
  if (t[j] != 'E' && t[j] != 'e') return;
  j++;
  if (t[j] == '+' || t[j] == '-') j++;
  while (isDigit(t[j])) j++;
  parser->cursor = j;
}

// Reports only the first bad digit, or an empty body. It changes nothing, so the caller still
// appends the token with its text.
void checkDigits(QVTokenParser* parser, const QVUniChar* body, uint32_t n, bool hex) {
  for (uint32_t i = 0; i < n; i++) {
    uint32_t c = body[i];
    bool good = hex ? (isDigit(c) || asciiUpper(c) - 'A' < 6) : (c == '0' || c == '1');
    if (!good) {
      qvsesSyntaxError(parser->context, hex ? QVERR_BAD_HEX_DIGIT : QVERR_BAD_BIT_DIGIT);
      return;
    }
  }
  if (n == 0) qvsesSyntaxError(parser->context, hex ? QVERR_EMPTY_HEX_STRING : QVERR_EMPTY_BIT_STRING);
}

// Characters of a name as the limit counts them.
uint32_t characterCount(const QVUniChar* s, uint32_t n) {
  uint32_t count = n;
  for (uint32_t i = 1; i < n; i++)
    if (isLowSurrogate(s[i]) && isHighSurrogate(s[i - 1])) count--;
  return count;
}

// Must run before the new request allocates any text, because the reset zeroes the bytes behind
// all texts of the previous request. The context is pointed at the oldest block, since the newer
// ones have moved to the spares. Without a block nothing is done, and qvszAlloc makes one on first
// use.
void prepareStringZones(QVTokenParser* parser) {
  QVExecuteContext* context = parser->context;
  if (!parser->zoneHead && context->stringZone) parser->zoneHead = context->stringZone;
  if (!parser->zoneHead) return;
  parser->zoneHead = qvszResetChain(parser->zoneHead, &parser->spareZones);
  context->stringZone = parser->zoneHead;
}

// A context that never tokenized reads as an empty request; no operation
// writes to this parser, since every move needs a token to move over.
QVTokenParser gNoTokens{};

// In the empty parser tokenCount and position are 0, so the range tests of the stream operations
// fail before they touch its null arrays.
QVTokenParser* parserOf(QVExecuteContext* context) {
  return context->tokenParser ? context->tokenParser : &gNoTokens;
}

}  // namespace

// Counts the call, then allocates. The callers clear whatever has to start as zero.
void* qvtpAllocate(size_t size, const char* tag) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return QVCommonMalloc(size, tag);
}

uint64_t qvtpAllocationCount() { return gAllocations.load(std::memory_order_relaxed); }

// The zone head is created on first use, which makes this parser its owner. The call may put a new
// block in front, so the context's head is updated each time; otherwise the two would name
// different blocks.
char* qvszAlloc(QVTokenParser* parser, uint32_t n) {
  if (!parser->zoneHead) {
    parser->ownsZones = 1;
    parser->zoneHead = qvszAllocZone(0, nullptr);
  }
  char* bytes = qvszAllocIn(&parser->zoneHead, &parser->spareZones, n);
  parser->context->stringZone = parser->zoneHead;
  return bytes;
}

QVTokenParser* qvtpAllocTokenParser(QVExecuteContext* context) {
  auto* parser = static_cast<QVTokenParser*>(qvtpAllocate(sizeof(QVTokenParser), "QVTokenParser"));
  // Leaves the positions, the converted text and the spare blocks null until they are needed. The
  // tokens and quoted arrays stay unset, because append writes an entry before it can be read.
  memset(parser, 0, sizeof *parser);
  parser->context = context;
  parser->literalBuffer = static_cast<char*>(qvtpAllocate(kLiteralBufferSize, "StringLitBuffer"));
  parser->literalBufferSize = kLiteralBufferSize;
  parser->capacity = kFirstCapacity;
  parser->growthStep = kFirstCapacity;
  parser->tokens = static_cast<uint16_t*>(qvtpAllocate(sizeof(uint16_t) * kFirstCapacity, "TokenBuffer"));
  parser->texts = static_cast<char**>(qvtpAllocate(sizeof(char*) * kFirstCapacity, "TokenString"));
  memset(parser->texts, 0, sizeof(char*) * kFirstCapacity);
  parser->quoted = static_cast<uint8_t*>(qvtpAllocate(kFirstCapacity, "TokenQuoted"));
  parser->zoneHead = context->stringZone;
  // Blocks that the context already had are borrowed, and qvtpRelease then leaves them alone.
  parser->ownsZones = context->stringZone ? 0 : 1;
  return parser;
}

void qvtpRelease(QVTokenParser* parser) {
  if (!parser) return;
  qvtpReleaseInlineObjects(parser);
  QVCommonFree(parser->literalBuffer);
  QVCommonFree(parser->tokens);
  QVCommonFree(parser->texts);
  QVCommonFree(parser->quoted);
  QVCommonFree(parser->positions);
  QVCommonFree(parser->text);
  // Spares hang on the parser alone, so they are freed whether or not it owns the chain in use.
  qvszReleaseChain(parser->spareZones);
  if (parser->ownsZones == 1) {
    qvszReleaseChain(parser->zoneHead);
    if (parser->context->stringZone == parser->zoneHead) parser->context->stringZone = nullptr;
  }
  // With the pointer cleared, the stream operations see an empty request and the next qvtpTokenize
  // makes a new parser.
  if (parser->context->tokenParser == parser) parser->context->tokenParser = nullptr;
  QVCommonFree(parser);
}

void qvtpSetTokenPositionMemory(QVTokenParser* parser, int32_t on) {
  // Only the value 1 turns recording on, and repeating it keeps the recorded positions. Turned on
  // after a request was tokenized, it has nothing for that request: positionedTokens stays 0 and
  // the error functions return null until the next one.
  if (on == 1) {
    if (parser->positions) return;
    parser->positions = static_cast<uint32_t*>(qvtpAllocate(sizeof(uint32_t) * parser->capacity, "TokenPosition"));
    memset(parser->positions, 0, sizeof(uint32_t) * parser->capacity);
    return;
  }
  QVCommonFree(parser->positions);
  parser->positions = nullptr;
  parser->positionedTokens = 0;
}

int qvtpTokenize(QVExecuteContext* context, const char* text, size_t length) {
  if (qvsrvDebugLevel != 0) {
    char* shown = qvtpRequestTextForLog(text, length);
    qvprWriteTrace(shown);
    QVCommonFree(shown);
  }
  QVTokenParser* parser = context->tokenParser;
  if (!parser) parser = context->tokenParser = qvtpAllocTokenParser(context);
  prepareStringZones(parser);
  qvtpStartInlineObjects(parser);
  parser->position = 0;
  parser->positionedTokens = 0;
  parser->joinedRowStart = -1;
  parser->joinedRowNode = nullptr;

  if (length > QVTP_MAX_REQUEST) {
    // A request over the limit is reported and then read as empty, so the arrays still end
    // properly for whoever reads them.
    qvsesSyntaxErrorWithText(context, QVERR_LEXICAL, QVERR_TEXT_STATEMENT);
    length = 0;
  }
  qvtpConvertToUniChar(parser, reinterpret_cast<const unsigned char*>(text ? text : ""), text ? length : 0);

  const int32_t dialect = context->dialect;
  for (;;) {
    uint16_t token = scan(parser);
    if (token == QVTK_END_OF_TOKENS) break;
    // Kept because token may be rewritten below: a double-quoted name becomes a plain identifier,
    // and only this value still tells append that it was quoted.
    const uint16_t scanned = token;
    uint32_t start = parser->tokenStart;
    QVUniChar* body = parser->text + start;
    uint32_t n = parser->cursor - start;
    bool hasText = false;
    switch (token) {
      // For _abc one dialect gets an identifier with the underscore, another keeps the token but
      // has the text abc, and any others keep both token and underscore. Only the identifier goes
      // on to the name checks below.
      case QVTK_UNDERSCORE_NAME:
        if (dialect == QVDIALECT_SYBASE) {
          token = QVTK_IDENTIFIER;
        } else if (dialect == QVDIALECT_OWN) {
          body++;
          n--;
        }
        [[fallthrough]];
      case QVTK_IDENTIFIER:
        hasText = true;
        if (token != QVTK_IDENTIFIER) break;
        if (dialect == QVDIALECT_SYBASE && n == 9) {
          static const char kClustered[] = "CLUSTERED";
          uint32_t m = 0;
          while (m < 9 && body[m] == static_cast<QVUniChar>(kClustered[m])) m++;
          // The continue belongs to the outer loop, so nothing is appended. A quoted name takes
          // the double-quote case and is kept even when it spells this word.
          if (m == 9) continue;  // dropped from the token array
        }
        // The error does not stop the loop; the name is still appended in full.
        if (characterCount(body, n) > kMaxNameCharacters) qvsesSyntaxError(context, QVERR_NAME_TOO_LONG);
        break;
      case QVTK_BIT_STRING:
      case QVTK_HEX_STRING:
        body = parser->text + takeBody(parser, '\'', &n);
        checkDigits(parser, body, n, token == QVTK_HEX_STRING);
        hasText = true;
        break;
      case QVTK_NATIONAL:
      case QVTK_STRING:
        // For N'ab' the recorded position is that of the N, while body and n cover only ab.
        body = parser->text + takeBody(parser, '\'', &n);
        hasText = true;
        break;
      case QVTK_DOUBLE_QUOTE: {
        uint32_t at = takeBody(parser, '"', &n);
        body = parser->text + at;
        // The character after the body is the one that stopped takeBody. Unlike a string literal,
        // a quoted name gets no closing quote from the conversion, so the terminator here means it
        // was left open.
        if (parser->text[at + n] == 0) qvsesSyntaxError(context, QVERR_LITERAL_UNTERMINATED);
        if (n == 0) qvsesSyntaxError(context, QVERR_EMPTY_QUOTED_NAME);
        token = QVTK_IDENTIFIER;
        hasText = true;
        break;
      }
      case QVTK_UNSIGNED:
      case QVTK_NUMBER:
      case QVTK_POINT_NUMBER: {
        uint32_t before = parser->cursor;
        takeExponent(parser);
        // "12" stays unsigned, while "12E3" and ".5" become numbers. The length is then taken
        // again so that the text includes the exponent.
        if (token == QVTK_POINT_NUMBER || parser->cursor != before) token = QVTK_NUMBER;
        n = parser->cursor - start;
        hasText = true;
        break;
      }
      case QVTK_HANDLE:
        body = parser->text + takeBody(parser, '\'', &n);
        qvtpResolveBlobHandle(parser, body, n);
        hasText = true;
        break;
      default:
        // A keyword that may also serve as a name keeps its spelling as text; other keywords and
        // symbols have a null text.
        hasText = qvtpIsNonReservedKeyword(token) == 1;
        break;
    }
    append(parser, token, start, hasText ? makeText(parser, body, n, TextMode::Plain) : nullptr,
           scanned == QVTK_DOUBLE_QUOTE);
    // Updated inside the loop so that the end tokens, appended with position 0, are not counted.
    // The error functions would otherwise take 0 as the end of their range.
    if (parser->positions) parser->positionedTokens = parser->position;
  }
  // Both end tokens are part of tokenCount: a request of one token has a count of 3.
  append(parser, QVTK_END_OF_TOKENS, 0, nullptr);
  append(parser, QVTK_END_OF_TOKENS, 0, nullptr);
  parser->tokenCount = parser->position;
  parser->position = 0;
  parser->cursor = 0;
  return 1;
}

const char* qvtpErrorExcerpt(QVTokenParser* parser) {
  if (!parser->positions || parser->positionedTokens == 0) return nullptr;
  int32_t lastRecorded = parser->positionedTokens - 1;
  // The window runs from ten tokens before the read position to five after it, cut to the recorded
  // tokens. At position 12 of 14 recorded tokens it is 2 to 13. The excerpt ends where the last
  // token starts, so that token itself is not in it.
  int32_t first = parser->position - 10 < 0 ? 0 : parser->position - 10;
  if (first > lastRecorded) first = lastRecorded;
  int32_t last = parser->position + 5 > lastRecorded ? lastRecorded : parser->position + 5;
  uint32_t from = parser->positions[first], to = parser->positions[last];
  // Hands the start of the excerpt to qvtpErrorCaret, which measures from it. The excerpt
  // therefore has to be made before the caret.
  parser->tokenStart = from;
  return makeText(parser, parser->text + from, to - from, TextMode::Tuple);
}

const char* qvtpErrorCaret(QVTokenParser* parser) {
  if (!parser->positions || parser->positionedTokens == 0) return nullptr;
  int32_t at = parser->position < parser->positionedTokens ? parser->position : parser->positionedTokens - 1;
  uint32_t from = parser->tokenStart, to = parser->positions[at];
  // If the excerpt starts at 10 and the token at 17, the caret follows seven blanks. A token at or
  // before the start gives no blanks instead of a wrapped difference.
  uint32_t n = to > from ? characterCount(parser->text + from, to - from) : 0;
  // Two bytes beyond the blanks hold the caret and the terminator, which needs no store because
  // zone bytes are zero.
  char* caret = qvszAlloc(parser, n + 2);
  memset(caret, ' ', n);
  caret[n] = '^';
  return caret;
}

uint16_t qvtpNextToken(QVExecuteContext* context) {
  QVTokenParser* p = parserOf(context);
  // Past the last entry the end token is returned without moving, so the position never exceeds
  // tokenCount.
  if (p->position >= p->tokenCount) return QVTK_END_OF_TOKENS;
  return p->tokens[p->position++];
}

uint16_t qvtpPeekToken(QVExecuteContext* context) {
  QVTokenParser* p = parserOf(context);
  return p->position >= p->tokenCount ? uint16_t{QVTK_END_OF_TOKENS} : p->tokens[p->position];
}

int qvtpAcceptToken(QVExecuteContext* context, uint16_t token) {
  QVTokenParser* p = parserOf(context);
  if (p->position >= p->tokenCount || p->tokens[p->position] != token) return 0;
  p->position++;
  return 1;
}

// Matches by text, for words that are scanned as identifiers. A double-quoted name matches too;
// qvtpAcceptWord is the variant that refuses it.
int qvtpAcceptKeyword(QVExecuteContext* context, const char* word) {
  QVTokenParser* p = parserOf(context);
  if (p->position >= p->tokenCount || p->tokens[p->position] != QVTK_IDENTIFIER) return 0;
  const char* text = p->texts[p->position];
  if (!text || qvcolmCompareNames(text, word) != 0) return 0;
  p->position++;
  return 1;
}

int qvtpAcceptWord(QVExecuteContext* context, const char* word) {
  QVTokenParser* p = parserOf(context);
  if (p->position >= p->tokenCount || p->quoted[p->position]) return 0;
  return qvtpAcceptKeyword(context, word);
}

void qvtpBackUp(QVExecuteContext* context) {
  QVTokenParser* p = parserOf(context);
  if (p->position > 0) p->position--;
}

int32_t qvtpMark(QVExecuteContext* context) {
  // Zero means nothing is saved yet. Only the first mark stores the placeholder number, so later
  // marks keep the earliest one.
  if (context->savedPlaceholder == 0) context->savedPlaceholder = context->nextPlaceholder;
  return parserOf(context)->position;
}

void qvtpResetToMark(QVExecuteContext* context, int32_t mark) {
  // Relies on an earlier qvtpMark having saved the number. It is restored even when the mark is
  // out of range and the position stays.
  context->nextPlaceholder = context->savedPlaceholder;
  QVTokenParser* p = parserOf(context);
  if (mark >= 0 && mark < p->tokenCount) p->position = mark;
}

// Refers to the token last moved over, not the one ahead. It is null at the start and for tokens
// without text.
const char* qvtpTokenText(QVExecuteContext* context) {
  QVTokenParser* p = parserOf(context);
  return p->position > 0 ? p->texts[p->position - 1] : nullptr;
}

int32_t qvtpTokenTextLength(QVExecuteContext* context) {
  const char* text = qvtpTokenText(context);
  return text ? static_cast<int32_t>(strlen(text)) : 0;
}

int32_t qvtpTokenInteger(QVExecuteContext* context) {
  const char* text = qvtpTokenText(context);
  if (!text) return 0;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') text++;
  int64_t value = 0;
  for (; isDigit(static_cast<unsigned char>(*text)); text++) {
    value = value * 10 + (*text - '0');
    // Checked after each digit, so the 64-bit value cannot overflow: "3000000000" gives
    // 2147483647. Reading stops at the first character that is not a digit, so "12.7" gives 12.
    if (value > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

int qvtpIsIdentifierAhead(QVExecuteContext* context) {
  QVTokenParser* p = parserOf(context);
  int32_t at = p->position;
  if (at >= p->tokenCount) return 0;
  uint16_t token = p->tokens[at];
  if (token == QVTK_IDENTIFIER || qvtpIsNonReservedKeyword(token)) return 1;
  if (token != QVTK_UNDERSCORE_NAME) return 0;
  // The end tokens stop every pattern, so reading ahead stays inside the array.
  auto is = [&](int32_t offset, uint16_t t) { return at + offset < p->tokenCount && p->tokens[at + offset] == t; };
  // An underscore name counts only when an identifier follows the whole name, which may have up to
  // three parts: _a b, _a.b c and _a.b.c d match, while _a.b alone does not. Nothing is consumed.
  if (is(1, QVTK_IDENTIFIER)) return 1;
  if (is(1, QVTK_PERIOD) && is(2, QVTK_IDENTIFIER) && is(3, QVTK_IDENTIFIER)) return 1;
  if (is(1, QVTK_PERIOD) && is(2, QVTK_IDENTIFIER) && is(3, QVTK_PERIOD) && is(4, QVTK_IDENTIFIER) &&
      is(5, QVTK_IDENTIFIER))
    return 1;
  return 0;
}
