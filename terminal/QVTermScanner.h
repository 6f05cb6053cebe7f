// The command scanner of the terminal's own commands and its keyword table.
//
// Words become keyword ids by prefix: a word matches the first table entry
// that begins with it (so "c" is CONNECT, "com" COMMIT, "s" SET), and the
// default id when none does. The ids are named once here; the table of
// words is in QVTermScanner.cpp.
//
// A scanner does not own its text. Texts it returns are new copies owned
// by the caller (free them with free()).
#pragma once

#include <cstddef>

enum QVTermKeyword {
  QVTERM_KW_CONNECT = 0,
  QVTERM_KW_COMMIT = 1,
  QVTERM_KW_SET = 2,
  QVTERM_KW_CONNECTION = 3,
  QVTERM_KW_PASSWORD = 4,
  QVTERM_KW_HELP = 5,
  QVTERM_KW_DISCONNECT = 6,
  QVTERM_KW_SHOW = 7,
  QVTERM_KW_DEFINE = 8,
  QVTERM_KW_SCRIPT = 9,
  QVTERM_KW_DATABASE = 10,
  QVTERM_KW_START = 11,
  QVTERM_KW_STOP = 12,
  QVTERM_KW_CREATE = 13,
  QVTERM_KW_DELETE = 14,
  QVTERM_KW_QUIT = 15,  // quit, exit, chio, bye
  QVTERM_KW_ON = 16,
  QVTERM_KW_HOST = 17,
  QVTERM_KW_USER = 18,
  QVTERM_KW_OLD = 19,
  QVTERM_KW_NEW = 20,
  QVTERM_KW_CLOB = 21,
  QVTERM_KW_BLOB = 22,
  QVTERM_KW_LENGTH = 23,
  QVTERM_KW_VALUE = 24,
  QVTERM_KW_CURRENT = 25,
  QVTERM_KW_ALL = 26,
  QVTERM_KW_CONNECTIONS = 27,
  QVTERM_KW_AS = 28,
  QVTERM_KW_DEFAULT_ID = 29,  // a word that matches no entry
  QVTERM_TOKEN_SEMICOLON = 30,
  QVTERM_TOKEN_END = 31,
  QVTERM_TOKEN_NO_TEXT = 32,
  QVTERM_TOKEN_AT = 33,
  QVTERM_KW_TO = 34,
  QVTERM_KW_DEFAULT = 35,
  QVTERM_TOKEN_EQUALS = 36,
  QVTERM_KW_PROMPT = 37,
  QVTERM_KW_TRUE = 38,
  QVTERM_KW_FALSE = 39,
  QVTERM_KW_WITH = 40,
  QVTERM_KW_INSERT = 41,
  QVTERM_KW_INTO = 42,
  QVTERM_KW_FROM = 43,
  QVTERM_KW_INPUT = 44,
  QVTERM_TOKEN_OPEN = 45,
  QVTERM_TOKEN_CLOSE = 46,
  QVTERM_TOKEN_QUOTE = 47,
  QVTERM_KW_USAGE = 48,
  QVTERM_KW_DATABASES = 49,
  QVTERM_KW_AUTOSTART = 50,
  QVTERM_KW_ADD = 51,
  QVTERM_KW_OPTIONS = 52,
  QVTERM_KW_SAVE = 53,
  QVTERM_KW_TRANSACTION = 55,
  QVTERM_KW_SCHEMA = 56,
  QVTERM_KW_TABLE = 57,
  QVTERM_KW_VIEW = 58,
  QVTERM_KW_FULL = 59,
  QVTERM_KW_LOGS = 60,
  QVTERM_KW_MEMORY = 61,
  QVTERM_KW_IO = 62,
  QVTERM_KW_CACHES = 63,
  QVTERM_KW_DESCRIPTOR = 64,
  QVTERM_KW_SIZE = 65,
  QVTERM_TOKEN_DOT = 66,
  QVTERM_TOKEN_COMMA = 67,
  QVTERM_KW_FILE = 68,
  QVTERM_KW_TYPE = 69,
  QVTERM_KW_CHAR = 70,
  QVTERM_KW_LOG = 71,
  QVTERM_KW_HISTORY = 72,
  QVTERM_KW_CLIENTS = 73,
  QVTERM_KW_CLIENT = 74,
  QVTERM_KW_REMOVE = 75,
  QVTERM_KW_REPLICATOR = 76,
  QVTERM_KW_OUTPUT = 77,
  QVTERM_KW_FORMAT = 78,
  QVTERM_KW_COLUMN = 79,
  QVTERM_KW_ROW = 80,
  QVTERM_KW_XML = 81,
  QVTERM_KW_AGENT = 82,
  QVTERM_KW_INTERRUPT = 83,
  QVTERM_KW_STOPWATCH = 84,
  QVTERM_KW_LAPTIME = 85,
  QVTERM_KW_SLEEP = 86,
  QVTERM_KW_TIMEZONE = 87,
  QVTERM_KW_SUPPRESS = 88,
  QVTERM_KW_MEMBER = 89,
  QVTERM_KW_CLUSTER = 90,
  QVTERM_KW_MAJORITY = 91,
  QVTERM_KW_READONLY = 92
};

struct QVTermKeywordEntry {
  const char* word;  // lower case
  int id;
};
// The table in its order, and its length (84).
extern const QVTermKeywordEntry qvtermKeywords[];
extern const size_t qvtermKeywordCount;

struct QVTermScanner {
  const char* text = nullptr;
  const char* cursor = nullptr;
  const char* tokenStart = nullptr;
};

int qvtermLowerASCII(int c);
int qvtermKeywordId(const char* word, size_t length);
// Index of name in a list of lower-case names ended by a null; -1 when absent.
int qvtermIndexOfName(const char* const* names, const char* name);

QVTermScanner* qvtermScannerCreate();
void qvtermScannerInit(QVTermScanner* scanner, const char* text);
int qvtermNextToken(QVTermScanner* scanner);
const char* qvtermTokenStart(const QVTermScanner* scanner);
char* qvtermTokenCopy(const QVTermScanner* scanner);
char* qvtermScannedTextFrom(const QVTermScanner* scanner, const char* from, size_t n);
int qvtermTokenIsNumber(const QVTermScanner* scanner);
int qvtermTokenInteger(const QVTermScanner* scanner);
char* qvtermScanValue(QVTermScanner* scanner, const char* delimiters);
char* qvtermRescanValue(QVTermScanner* scanner, const char* delimiters);
long qvtermScanHexNumber(QVTermScanner* scanner, int n);

// Removes '#' and '--' comments outside single quotes, in place; terminates
// the text and returns its new length.
int qvtermStripComments(int length, char* text);
