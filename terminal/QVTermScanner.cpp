/*
 * Splits a terminal command into tokens and values by moving a cursor over text the scanner only
 * points at. After qvtermScannerInit, callers mix qvtermNextToken, which classifies punctuation
 * and keywords, with qvtermScanValue, which takes names and quoted texts as they stand. Both leave
 * tokenStart and cursor around what they read, and the token functions work on that span, so they
 * must be called before the next scan.
 */
#include "QVTermScanner.h"

#include <cstdlib>
#include <cstring>

// Order decides what an abbreviation means, because the first entry that fits wins. A word that
// begins another must stand first: with "logs" ahead of "log", typing "log" would yield the id of
// LOGS.
const QVTermKeywordEntry qvtermKeywords[] = {
    {"insert", 41},    {"into", 42},      {"from", 43},       {"connect", 0},      {"commit", 1},
    {"set", 2},        {"connection", 3}, {"help", 5},        {"password", 4},     {"disconnect", 6},
    {"show", 7},       {"define", 8},     {"script", 9},      {"database", 10},    {"start", 11},
    {"stop", 12},      {"create", 13},    {"delete", 14},     {"quit", 15},        {"exit", 15},
    {"chio", 15},      {"bye", 15},       {"on", 16},         {"host", 17},        {"user", 18},
    {"old", 19},       {"new", 20},       {"clob", 21},       {"blob", 22},        {"length", 23},
    {"value", 24},     {"current", 25},   {"all", 26},        {"connections", 27}, {"as", 28},
    {"to", 34},        {"default", 35},   {"prompt", 37},     {"true", 38},        {"false", 39},
    {"with", 40},      {"input", 44},     {"usage", 48},      {"databases", 49},   {"autostart", 50},
    {"add", 51},       {"options", 52},   {"save", 53},       {"transaction", 55}, {"schema", 56},
    {"table", 57},     {"view", 58},      {"full", 59},       {"log", 71},         {"logs", 60},
    {"memory", 61},    {"io", 62},        {"caches", 63},     {"descriptor", 64},  {"size", 65},
    {"file", 68},      {"type", 69},      {"char", 70},       {"history", 72},     {"client", 74},
    {"clients", 73},   {"remove", 75},    {"replicator", 76}, {"output", 77},      {"format", 78},
    {"column", 79},    {"row", 80},       {"xml", 81},        {"agent", 82},       {"interrupt", 83},
    {"stopwatch", 84}, {"laptime", 85},   {"sleep", 86},      {"timezone", 87},    {"suppress", 88},
    {"member", 89},    {"cluster", 90},   {"majority", 91},   {"readonly", 92},
};
const size_t qvtermKeywordCount = sizeof qvtermKeywords / sizeof qvtermKeywords[0];

namespace {

bool isBlank(unsigned char c) { return c >= 1 && c <= 32; }

int punctuationId(char c) {
  switch (c) {
    case ';':
      return QVTERM_TOKEN_SEMICOLON;
    case '=':
      return QVTERM_TOKEN_EQUALS;
    case '@':
      return QVTERM_TOKEN_AT;
    case '(':
      return QVTERM_TOKEN_OPEN;
    case ')':
      return QVTERM_TOKEN_CLOSE;
    case '\'':
      return QVTERM_TOKEN_QUOTE;
    case '.':
      return QVTERM_TOKEN_DOT;
    case ',':
      return QVTERM_TOKEN_COMMA;
    default:
      return -1;
  }
}

// A ')' ends no word: "x)" is one word.
bool endsWord(unsigned char c) { return c == 0 || isBlank(c) || (c != ')' && punctuationId(char(c)) >= 0); }

char* copyOf(const char* from, size_t length) {
  char* copy = static_cast<char*>(malloc(length + 1));
  memcpy(copy, from, length);
  copy[length] = 0;
  return copy;
}

void skipBlanks(QVTermScanner* s) {
  while (isBlank(static_cast<unsigned char>(*s->cursor))) ++s->cursor;
}

}  // namespace

int qvtermLowerASCII(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// Accepts the word once all its letters are used up, even if the entry goes on: "conn" gives
// CONNECT, while "connections" runs past "connect" and "connection" and reaches its own entry. An
// empty word would fit the first entry, but qvtermNextToken passes at least one character.
int qvtermKeywordId(const char* word, size_t length) {
  for (size_t i = 0; i < qvtermKeywordCount; ++i) {
    const char* entry = qvtermKeywords[i].word;
    size_t k = 0;
    while (k < length && entry[k] && qvtermLowerASCII(static_cast<unsigned char>(word[k])) == entry[k]) ++k;
    if (k == length) return qvtermKeywords[i].id;
  }
  return QVTERM_KW_DEFAULT_ID;
}

int qvtermIndexOfName(const char* const* names, const char* name) {
  for (int i = 0; names[i]; ++i) {
    const char* a = names[i];
    const char* b = name;
    while (*a && *a == qvtermLowerASCII(static_cast<unsigned char>(*b))) ++a, ++b;
    if (!*a && !*b) return i;
  }
  return -1;
}

QVTermScanner* qvtermScannerCreate() { return new QVTermScanner; }

// The text is not copied and must outlive the scanning. With tokenStart null, the copy functions
// return null until something has been scanned.
void qvtermScannerInit(QVTermScanner* s, const char* text) {
  s->text = s->cursor = text;
  s->tokenStart = nullptr;
}

int qvtermNextToken(QVTermScanner* s) {
  if (!s->text) return QVTERM_TOKEN_NO_TEXT;
  skipBlanks(s);
  if (!*s->cursor) return QVTERM_TOKEN_END;
  s->tokenStart = s->cursor;
  int id = punctuationId(*s->cursor);
  if (id >= 0) {
    ++s->cursor;
    return id;
  }
  while (!endsWord(static_cast<unsigned char>(*s->cursor))) ++s->cursor;
  return qvtermKeywordId(s->tokenStart, size_t(s->cursor - s->tokenStart));
}

const char* qvtermTokenStart(const QVTermScanner* s) { return s->tokenStart; }

char* qvtermTokenCopy(const QVTermScanner* s) {
  if (!s->tokenStart) return nullptr;
  return copyOf(s->tokenStart, size_t(s->cursor - s->tokenStart));
}

// from must point into the scanned text. The last n characters are dropped, for example a closing
// ';' with n = 1; if n exceeds the length, the result is empty, not null.
char* qvtermScannedTextFrom(const QVTermScanner* s, const char* from, size_t n) {
  if (!s->tokenStart || from > s->cursor) return nullptr;
  size_t length = size_t(s->cursor - from);
  return copyOf(from, length > n ? length - n : 0);
}

int qvtermTokenIsNumber(const QVTermScanner* s) {
  if (!s->tokenStart || s->tokenStart == s->cursor) return 0;
  for (const char* p = s->tokenStart; p < s->cursor; ++p)
    if (*p < '0' || *p > '9') return 0;
  return 1;
}

int qvtermTokenInteger(const QVTermScanner* s) { return s->tokenStart ? atoi(s->tokenStart) : 0; }

// Null means no value: the end of the text, a ';' or a quote that is never closed. A quoted ''
// gives an empty text instead.
char* qvtermScanValue(QVTermScanner* s, const char* delimiters) {
  if (!s->text) return nullptr;
  skipBlanks(s);
  if (!*s->cursor || *s->cursor == ';') return nullptr;
  if (*s->cursor == '\'') {
    const char* start = s->cursor + 1;
    const char* close = strchr(start, '\'');
    if (!close) return nullptr;
    s->tokenStart = start;
    s->cursor = close + 1;
    return copyOf(start, size_t(close - start));
  }
  // The first character is taken without a look at the delimiters, so a value here has at least
  // one character. With "@" as delimiter, "sales@db1" gives "sales" and leaves the cursor on '@'.
  s->tokenStart = s->cursor++;
  while (static_cast<unsigned char>(*s->cursor) > 32 && *s->cursor != ';' &&
         !(delimiters && strchr(delimiters, *s->cursor)))
    ++s->cursor;
  return copyOf(s->tokenStart, size_t(s->cursor - s->tokenStart));
}

// Goes back to the last token and reads it as a value, which '.' does not end: after the token
// "db1" of "db1.local", this returns "db1.local" when no delimiters are given.
char* qvtermRescanValue(QVTermScanner* s, const char* delimiters) {
  if (s->tokenStart) s->cursor = s->tokenStart;
  return qvtermScanValue(s, delimiters);
}

// Reads exactly n digits, with blanks allowed between them: "1 F" with n = 2 gives 1 * 16 + 15 =
// 31.
long qvtermScanHexNumber(QVTermScanner* s, int n) {
  long value = 0;
  for (int i = 0; i < n; ++i) {
    if (!s->text) return -1;
    skipBlanks(s);
    char c = *s->cursor;
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return -1;
    ++s->cursor;
    value = value * 16 + digit;
  }
  return value;
}

// The buffer needs length + 1 bytes, since the terminator goes behind the text even if nothing was
// removed. out never passes i, so copying in place overwrites no unread character.
int qvtermStripComments(int length, char* text) {
  int out = 0, quote = 0;
  for (int i = 0; i < length;) {
    char c = text[i];
    // A doubled quote flips the state twice and so stays within the string.
    if (c == '\'') quote = !quote;
    if (!quote && c == '#') {
      while (i < length && text[i] != '\n') ++i;
      if (i < length) ++i;
      continue;
    }
    if (!quote && c == '-' && i + 2 < length && text[i + 1] == '-') {
      while (i < length && text[i] != '\n') ++i;
      while (i < length && text[i] == '\n') ++i;
      continue;
    }
    text[out++] = c;
    ++i;
  }
  text[out] = 0;
  return out;
}
