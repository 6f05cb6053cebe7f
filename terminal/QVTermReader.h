// One input of the terminal being read (standard input, the start-up file,
// a script) and the statement collector that turns its characters into
// statements.
//
// The collector follows single quotes and '#' / '--' comments, ends a
// statement at a ';' outside them and outside BEGIN ... END blocks, skips
// expected-output lines that begin with '>', takes inline data blocks
// "#<name,length>" unchanged, substitutes script parameters $1..$8 and stops
// at EXIT or QUIT as the first word of a line. Each statement goes to a
// callback (the command dispatcher in a program run).
//
// Two small recognisers run over the bytes outside quotes and comments; their
// states are named below once and the tables are in QVTermReader.cpp.
//
// Time: every input byte is looked at a bounded number of times; the
// statement buffer grows by 1024 bytes at a time (a realloc, which moves the
// bytes at most once per growth in practice), so a long statement costs no
// quadratic copying.
//
// A reader belongs to one thread and lives for one qvtermReadInput; its line
// editor and history live as long as the reader.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct QVTerminal;
struct QVTermCommandContext;
struct QVTermLineEditor;

enum QVTermOutputFormat {
  QVTERM_FORMAT_XML = 0,
  QVTERM_FORMAT_COLUMN = 1,
  QVTERM_FORMAT_ROW = 2,
  QVTERM_FORMAT_TEMPLATE = 3,
  QVTERM_FORMAT_SUPPRESS = 4
};

// Quit recogniser: EXIT or QUIT as the first word of a line, followed by a
// byte that cannot continue a word.
enum QVTermQuitState {
  QVTERM_QUIT_NONE = 0,  // the line's first word is something else
  QVTERM_QUIT_LINE_START = 1,
  QVTERM_QUIT_E = 2,
  QVTERM_QUIT_X_OR_QU = 3,  // "EX" or "QU"
  QVTERM_QUIT_I = 4,
  QVTERM_QUIT_T = 5,
  QVTERM_QUIT_FOUND = 6,
  QVTERM_QUIT_Q = 7
};

// Block recogniser: BEGIN as a whole word opens a block; END as a whole word
// followed by optional blanks and ';' or a newline closes one.
enum QVTermBlockState {
  QVTERM_BLOCK_IN_WORD = 0,
  QVTERM_BLOCK_SEPARATOR = 1,
  QVTERM_BLOCK_B = 2,
  QVTERM_BLOCK_BE = 3,
  QVTERM_BLOCK_BEG = 4,
  QVTERM_BLOCK_BEGI = 5,
  QVTERM_BLOCK_BEGIN = 6,
  QVTERM_BLOCK_OPENED = 7,  // depth + 1
  QVTERM_BLOCK_E = 8,
  QVTERM_BLOCK_EN = 9,
  QVTERM_BLOCK_END = 10,
  QVTERM_BLOCK_CLOSED = 11,  // depth - 1
  QVTERM_BLOCK_END_BLANKS = 12,
  QVTERM_BLOCK_NAME = 13  // inside a double-quoted name
};

struct QVTermReader {
  QVTerminal* terminal = nullptr;
  std::string scriptDirectory;  // empty: none
  FILE* input = nullptr;
  FILE* output = nullptr;
  FILE* setOutputFile = nullptr;
  int outputFormat = QVTERM_FORMAT_COLUMN;
  std::string templateText;
  char* editedLine = nullptr;  // the line editor's last line
  size_t editedPosition = 0;
  const char* prompt = "Quillterm";
  int interactive = 0;
  int echo = 0;
  int stopOnError = 0;
  int statementLine = 0, statementColumn = 0;
  int inQuote = 0;
  int inComment = 0;
  char* buffer = nullptr;              // the statement buffer
  size_t statementStart = 0;           // offset of the statement handed over
  const char* substitution = nullptr;  // rest of a parameter value read in place of $n
  int inlineSubstitution = 1;
  int hasParameterReferences = 0;
  int lookAhead[10];
  int lookAheadCount = 0;
  int lineCount = 0, columnCount = 0;
  size_t length = 0;    // bytes in the statement buffer
  size_t capacity = 0;  // size of the statement buffer
  int positionValid = 0;
  int blockState = QVTERM_BLOCK_SEPARATOR;
  int quitState = QVTERM_QUIT_LINE_START;
  int blockDepth = 0;
  const std::vector<std::string>* parameters = nullptr;
  int usesLineEditor = 0;
  std::string historyFile;
  QVTermLineEditor* lineEditor = nullptr;
  int atEnd = 0;  // the input ended; reads return EOF from now on
  // The input's bytes read ahead of the collector (without a line editor).
  int inputFd = -1;  // -1: a stream without a descriptor, read with fread
  unsigned char* inputBuffer = nullptr;
  const unsigned char* inputPosition = nullptr;
  const unsigned char* inputEnd = nullptr;
};

// The callback that gets each statement: context, reader, length, text.
// The text is the callback's to change in place (the dispatcher strips its
// comments) until it returns. Its result is not used by the collector.
typedef int (*QVTermStatementCallback)(QVTermCommandContext* context, QVTermReader* reader, int length, char* text);

// Creates the reader of one input and runs the collector with the command
// dispatcher; saves the history and frees the reader at the end.
int qvtermReadInput(QVTerminal* terminal, FILE* input, FILE* output, int forceInteractive, int echoAllowed,
                    const char* scriptDirectory, const std::vector<std::string>* parameters);

// The reader's set-up and release around the collector (the first part and
// the last of qvtermReadInput), for callers with their own callback.
void qvtermReaderOpen(QVTermReader* reader, QVTerminal* terminal, FILE* input, FILE* output, int forceInteractive,
                      int echoAllowed, const char* scriptDirectory, const std::vector<std::string>* parameters);
void qvtermReaderClose(QVTermReader* reader);

void qvtermCollectStatements(QVTermReader* reader, QVTermStatementCallback callback);

// Makes text the prompt and returns the previous one; the caller keeps both.
const char* qvtermSetPrompt(QVTermReader* reader, const char* text);

// Reads exactly count characters (no look-ahead, substitution or counting);
// returns the number read, less at end of input.
int qvtermReadRawBytes(QVTermReader* reader, char* buffer, int count);

void qvtermEchoStatement(QVTermReader* reader, int newline);

// The prompt shown for the next line: '+' per open block (at most four),
// then "<prompt>#<line>' " inside a quote or "<prompt>#<line>> ", at most 79
// characters.
std::string qvtermBuildPrompt(const QVTermReader* reader);
