#include "QVTermReader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "QVTermCharMap.h"
#include "QVTermDispatch.h"
#include "QVTermLineEditor.h"
#include "QVTermOutput.h"
#include "QVTerminal.h"

namespace {

constexpr size_t kBufferStep = 1024;
constexpr size_t kInputChunk = 65536;
constexpr int kHistoryLimit = 500;

bool isWordByte(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

int lower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

int quitStep(int state, int c) {
  const int l = lower(c);
  switch (state) {
    case QVTERM_QUIT_LINE_START:
      if (c >= 0 && c <= 32) return QVTERM_QUIT_LINE_START;
      return l == 'e' ? QVTERM_QUIT_E : l == 'q' ? QVTERM_QUIT_Q : QVTERM_QUIT_NONE;
    case QVTERM_QUIT_E:
      return l == 'x' ? QVTERM_QUIT_X_OR_QU : QVTERM_QUIT_NONE;
    case QVTERM_QUIT_X_OR_QU:
      return l == 'i' ? QVTERM_QUIT_I : QVTERM_QUIT_NONE;
    case QVTERM_QUIT_I:
      return l == 't' ? QVTERM_QUIT_T : QVTERM_QUIT_NONE;
    case QVTERM_QUIT_Q:
      return l == 'u' ? QVTERM_QUIT_X_OR_QU : QVTERM_QUIT_NONE;
    case QVTERM_QUIT_T:
      return isWordByte(c) ? QVTERM_QUIT_NONE : QVTERM_QUIT_FOUND;
    default:
      return c == '\n' ? QVTERM_QUIT_LINE_START : QVTERM_QUIT_NONE;
  }
}

int blockStep(int state, int c) {
  const int l = lower(c);
  switch (state) {
    case QVTERM_BLOCK_IN_WORD:
      return c == '"' ? QVTERM_BLOCK_NAME : isWordByte(c) ? QVTERM_BLOCK_IN_WORD : QVTERM_BLOCK_SEPARATOR;
    case QVTERM_BLOCK_SEPARATOR:
    case QVTERM_BLOCK_OPENED:
    case QVTERM_BLOCK_CLOSED:
      if (c == '"') return QVTERM_BLOCK_NAME;
      if (l == 'b') return QVTERM_BLOCK_B;
      if (l == 'e') return QVTERM_BLOCK_E;
      return isWordByte(c) ? QVTERM_BLOCK_IN_WORD : QVTERM_BLOCK_SEPARATOR;
    case QVTERM_BLOCK_B:
      return l == 'e' ? QVTERM_BLOCK_BE : QVTERM_BLOCK_IN_WORD;
    case QVTERM_BLOCK_BE:
      return l == 'g' ? QVTERM_BLOCK_BEG : QVTERM_BLOCK_IN_WORD;
    case QVTERM_BLOCK_BEG:
      return l == 'i' ? QVTERM_BLOCK_BEGI : QVTERM_BLOCK_IN_WORD;
    case QVTERM_BLOCK_BEGI:
      return l == 'n' ? QVTERM_BLOCK_BEGIN : QVTERM_BLOCK_IN_WORD;
    case QVTERM_BLOCK_BEGIN:
      return isWordByte(c) ? QVTERM_BLOCK_IN_WORD : QVTERM_BLOCK_OPENED;
    case QVTERM_BLOCK_E:
      return l == 'n' ? QVTERM_BLOCK_EN : QVTERM_BLOCK_IN_WORD;
    case QVTERM_BLOCK_EN:
      return l == 'd' ? QVTERM_BLOCK_END : QVTERM_BLOCK_IN_WORD;
    case QVTERM_BLOCK_END:
      // END directly followed by its line end closes the block as END and
      // blanks before the line end do.
      if (c == ';' || c == '\n') return QVTERM_BLOCK_CLOSED;
      return c >= 1 && c <= 32 ? QVTERM_BLOCK_END_BLANKS : QVTERM_BLOCK_IN_WORD;
    case QVTERM_BLOCK_END_BLANKS:
      if (c == '\n' || c == ';') return QVTERM_BLOCK_CLOSED;
      if (c >= 1 && c <= 32) return QVTERM_BLOCK_END_BLANKS;
      return l == 'b' ? QVTERM_BLOCK_B : l == 'e' ? QVTERM_BLOCK_E : QVTERM_BLOCK_IN_WORD;
    default:  // QVTERM_BLOCK_NAME
      return c == '"' || c < 32 ? QVTERM_BLOCK_IN_WORD : QVTERM_BLOCK_NAME;
  }
}

// Both recognisers as tables, built once: the collector's inner loop looks
// up one byte in each instead of running the switches.
struct Recognisers {
  unsigned char quit[8][256];
  unsigned char block[14][256];
  Recognisers() {
    for (int s = 0; s < 8; ++s)
      for (int c = 0; c < 256; ++c) quit[s][c] = static_cast<unsigned char>(quitStep(s, c));
    for (int s = 0; s < 14; ++s)
      for (int c = 0; c < 256; ++c) block[s][c] = static_cast<unsigned char>(blockStep(s, c));
  }
};
const Recognisers recognisers;

// Fills the input buffer with what one read gives (a pipe or a terminal
// gives what is there, never waiting for a full buffer); EOF at the end.
int refill(QVTermReader* r) {
  // The output may be a pipe written in blocks: whoever feeds the input may
  // wait for what the statements so far printed.
  if (r->output) fflush(r->output);
  ssize_t n;
  if (r->inputFd >= 0) {
    do n = read(r->inputFd, r->inputBuffer, kInputChunk);
    while (n < 0 && errno == EINTR);
  } else {
    n = ssize_t(fread(r->inputBuffer, 1, kInputChunk, r->input));
  }
  if (n <= 0) {
    r->atEnd = 1;
    return EOF;
  }
  r->inputPosition = r->inputBuffer;
  r->inputEnd = r->inputBuffer + n;
  return *r->inputPosition++;
}

// The next character of the input: a byte of the file, or of the line
// editor's line followed by a newline. Once the input ended it stays ended
// (a second read must not prompt again).
inline int readChar(QVTermReader* r) {
  if (r->inputPosition < r->inputEnd) return *r->inputPosition++;
  if (r->atEnd) return EOF;
  if (!r->lineEditor) return refill(r);
  if (!r->editedLine) {
    std::string prompt = qvtermBuildPrompt(r);
    if (r->output) fflush(r->output);
    r->editedLine = qvtermLineEditorReadLine(r->lineEditor, prompt.c_str());
    if (!r->editedLine) {
      r->atEnd = 1;
      return EOF;
    }
    r->editedPosition = 0;
  }
  auto c = static_cast<unsigned char>(r->editedLine[r->editedPosition]);
  if (c) {
    ++r->editedPosition;
    return c;
  }
  free(r->editedLine);
  r->editedLine = nullptr;
  return '\n';
}

// $1..$8 replaced while reading (inline substitution), or only noticed for
// the hand-over (deferred substitution of check mode).
int readSubstitutedChar(QVTermReader* r) {
  for (;;) {
    if (r->substitution) {
      if (*r->substitution) return static_cast<unsigned char>(*r->substitution++);
      r->substitution = nullptr;
    }
    int c = readChar(r);
    if (c != '$' || !r->parameters || r->inQuote || r->inComment) return c;
    if (!r->inlineSubstitution) {
      r->hasParameterReferences = 1;
      return c;
    }
    int digit = readChar(r);
    if (digit < '1' || digit > '8') return digit;  // the '$' is dropped
    size_t index = size_t(digit - '0');
    if (index < r->parameters->size()) r->substitution = (*r->parameters)[index].c_str();
  }
}

inline int peekChar(QVTermReader* r, int n) {
  while (r->lookAheadCount <= n) {
    const bool plain = !r->substitution && r->inputPosition < r->inputEnd && *r->inputPosition != '$';
    r->lookAhead[r->lookAheadCount++] = plain ? *r->inputPosition++ : readSubstitutedChar(r);
  }
  return r->lookAhead[n];
}

inline int nextChar(QVTermReader* r) {
  int c;
  if (!r->lookAheadCount && !r->substitution && r->inputPosition < r->inputEnd && *r->inputPosition != '$') {
    c = *r->inputPosition++;
  } else if (r->lookAheadCount) {
    c = r->lookAhead[0];
    --r->lookAheadCount;
    for (int i = 0; i < r->lookAheadCount; ++i) r->lookAhead[i] = r->lookAhead[i + 1];
  } else {
    c = readSubstitutedChar(r);
  }
  if (c == '\n') {
    ++r->lineCount;
    r->columnCount = 0;
  } else if (c != EOF) {
    ++r->columnCount;
  }
  return c;
}

// The buffer grows in steps of 1024 bytes; past 64 KB each step is half the
// capacity (still a multiple of 1024), so a statement of many megabytes is
// not copied once per kilobyte.
void reserve(QVTermReader* r, size_t more = 0) {
  if (r->length + more + 5 <= r->capacity) return;
  while (r->length + more + 5 > r->capacity)
    r->capacity += r->capacity < 64 * kBufferStep ? kBufferStep : (r->capacity / 2) / kBufferStep * kBufferStep;
  r->buffer = static_cast<char*>(realloc(r->buffer, r->capacity));
  if (!r->buffer) {
    fprintf(stderr, "Quillterm: out of memory for a statement of %zu bytes\n", r->length);
    qvtermExit(r->terminal, 1);
  }
}

// The statement's first character fixes its position; it was just
// consumed, so a newline there belongs to the line before the count.
void notePosition(QVTermReader* r, int c) {
  if (r->length) return;
  r->statementLine = c == '\n' ? r->lineCount - 1 : r->lineCount;
  r->statementColumn = r->columnCount;
  // The text of the statement handed over before is written over now.
  r->positionValid = 0;
}

void appendRaw(QVTermReader* r, int c) {
  notePosition(r, c);
  reserve(r);
  r->buffer[r->length++] = char(c);
}

// Returns 1 when a quit word ended the line.
inline int appendInput(QVTermReader* r, int c) {
  notePosition(r, c);
  reserve(r);
  if (r->terminal->charMap) {
    char bytes[3];
    int n = qvtermUTF8Encode(qvtermCharMapToUnicode(r->terminal->charMap, c), bytes);
    for (int i = 0; i < n; ++i) r->buffer[r->length++] = bytes[i];
  } else {
    r->buffer[r->length++] = char(c);
  }
  if (r->inQuote || r->inComment) return 0;
  r->quitState = recognisers.quit[r->quitState][c];
  if (r->quitState == QVTERM_QUIT_FOUND && !r->terminal->noQuitWords) return 1;
  r->blockState = recognisers.block[r->blockState][c];
  if (r->blockState == QVTERM_BLOCK_OPENED)
    ++r->blockDepth;
  else if (r->blockState == QVTERM_BLOCK_CLOSED && r->blockDepth > 0)
    --r->blockDepth;
  return 0;
}

// Marks the position valid, skips the leading blanks (counting their lines
// and columns) and empties the buffer for the next statement; the text stays
// readable at statementStart until the next statement's first character.
void startStatement(QVTermReader* r) {
  reserve(r);
  r->buffer[r->length] = 0;
  r->positionValid = 1;
  size_t i = 0;
  while (i < r->length && r->buffer[i] >= 1 && r->buffer[i] <= 32) {
    if (r->buffer[i] == '\n') {
      ++r->statementLine;
      r->statementColumn = 0;
    }
    ++r->statementColumn;
    ++i;
  }
  r->statementStart = i;
  r->length = 0;
}

// Deferred substitution: $0..$8 outside quotes and comments ($0 is the
// script); '$' before anything else, or before a missing parameter, goes
// together with that character.
std::string substituteParameters(const char* text, size_t length, const std::vector<std::string>& parameters) {
  std::string out;
  out.reserve(length + 64);
  int quote = 0, comment = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (comment) {
      if (c == '\n') comment = 0;
    } else if (c == '\'') {
      quote = !quote;
    } else if (!quote && (c == '#' || (c == '-' && i + 1 < length && text[i + 1] == '-'))) {
      comment = 1;
    } else if (!quote && c == '$') {
      if (i + 1 < length) {
        char d = text[i + 1];
        if (d >= '0' && d <= '8' && size_t(d - '0') < parameters.size()) out += parameters[size_t(d - '0')];
        ++i;
      }
      continue;
    }
    out += c;
  }
  return out;
}

void handOver(QVTermReader* r, QVTermStatementCallback callback) {
  size_t total = r->length;
  reserve(r);
  r->buffer[total] = 0;
  // No flush here: a terminal gets each line as it ends, and a file or a
  // pipe its blocks, flushed whenever the input must be waited for.
  if (r->echo) qvtermEchoStatement(r, 1);
  startStatement(r);
  char* text = r->buffer + r->statementStart;
  size_t length = total - r->statementStart;
  QVTermCommandContext* context = r->terminal->commandContext;
  if (!r->hasParameterReferences || !r->parameters) {
    callback(context, r, int(length), text);
  } else {
    r->hasParameterReferences = 0;
    std::string substituted = substituteParameters(text, length, *r->parameters);
    callback(context, r, int(substituted.size()), substituted.data());
  }
  r->hasParameterReferences = 0;
}

void finishInput(QVTermReader* r) {
  if (r->length) {
    reserve(r);
    r->buffer[r->length] = 0;
    qvtermEchoStatement(r, 0);
  }
  r->inComment = 0;
  r->quitState = QVTERM_QUIT_LINE_START;
  r->length = 0;
  r->hasParameterReferences = 0;
}

// An inline data block "#<name,length>": the header and exactly length
// bytes go into the statement unchanged. Returns the first character of the
// next line, or EOF when the input ended (a block cut short is not
// announced).
int readInlineBlock(QVTermReader* r) {
  appendRaw(r, '#');
  appendRaw(r, nextChar(r));  // '<'
  int c;
  do {
    if ((c = nextChar(r)) == EOF) return EOF;
    appendRaw(r, c);
  } while (c != ',');
  long long length = 0;
  while ((c = nextChar(r)) >= '0' && c <= '9') {
    appendRaw(r, c);
    if (length < (1LL << 50)) length = length * 10 + (c - '0');
  }
  if (c == EOF) return EOF;
  appendRaw(r, c);
  do {
    if ((c = nextChar(r)) == EOF) return EOF;
    appendRaw(r, c);
  } while (c != '\n');
  for (long long i = 0; i < length; ++i) {
    if (r->lookAheadCount) {
      c = r->lookAhead[0];
      --r->lookAheadCount;
      for (int k = 0; k < r->lookAheadCount; ++k) r->lookAhead[k] = r->lookAhead[k + 1];
    } else {
      c = readChar(r);
    }
    if (c == EOF) return EOF;
    appendRaw(r, c);
  }
  fputs("We got the blob\n", stdout);
  do c = nextChar(r);
  while (c != '\n' && c != EOF);
  return c == EOF ? EOF : nextChar(r);
}

// Bytes that need a decision of the collector outside quotes and
// comments: quotes, comment starts, line ends, statement ends and
// parameters.
// Of those, the skippable ones cannot begin BEGIN, END or a quoted name.
struct Ordinary {
  bool byte[256];
  bool skippable[256];
  Ordinary() {
    for (int c = 0; c < 256; ++c) byte[c] = skippable[c] = true;
    for (unsigned char c : {'\'', '#', '-', '\n', ';', '$'}) byte[c] = skippable[c] = false;
    for (unsigned char c : {'b', 'B', 'e', 'E', '"'}) skippable[c] = false;
  }
};
const Ordinary ordinary;

// Takes a run of bytes that need none of the collector's decisions but the
// quotes straight from the input buffer into the statement: inside a quote
// up to a control character, inside a comment up to the line end, elsewhere
// up to a byte of the collector's, with both recognisers run over the bytes
// outside quotes.
// The result is the one the byte-by-byte path gives; it only spares that
// path's calls for the common bytes.
void takeOrdinaryRun(QVTermReader* r) {
  if (r->lookAheadCount || r->substitution || r->terminal->charMap || r->length == 0) return;
  const unsigned char* p = r->inputPosition;
  const unsigned char* const end = r->inputEnd;
  const unsigned char* const start = p;
  int state = r->blockState;
  int quit = r->quitState;
  while (p < end) {
    if (r->inQuote) {
      while (p < end && *p != '\'' && *p >= 32) ++p;
      if (p == end || *p != '\'') break;
      ++p;  // the closing quote: no recogniser sees it
      r->inQuote = 0;
      continue;
    }
    if (r->inComment) {
      while (p < end && *p != '\n') ++p;
      break;
    }
    // The line's first word, byte by byte through both recognisers, up to
    // a byte that would end the input (left to the byte-by-byte path).
    while (quit != QVTERM_QUIT_NONE && p < end && ordinary.byte[*p]) {
      int next = recognisers.quit[quit][*p];
      if (next == QVTERM_QUIT_FOUND && !r->terminal->noQuitWords) break;
      quit = next;
      state = recognisers.block[state][*p++];
      if (state == QVTERM_BLOCK_OPENED) ++r->blockDepth;
    }
    if (quit != QVTERM_QUIT_NONE) break;
    while (p < end && ordinary.byte[*p]) {
      // Between words the recogniser only needs the last byte before a
      // 'b', an 'e' or a '"': skip to it without the table.
      if (state == QVTERM_BLOCK_IN_WORD || state == QVTERM_BLOCK_SEPARATOR || state == QVTERM_BLOCK_OPENED ||
          state == QVTERM_BLOCK_CLOSED) {
        const unsigned char* q = p;
        while (q < end && ordinary.skippable[*q]) ++q;
        if (q > p) {
          state = isWordByte(q[-1]) ? QVTERM_BLOCK_IN_WORD : QVTERM_BLOCK_SEPARATOR;
          p = q;
          if (p == end || !ordinary.byte[*p]) break;
        }
      }
      state = recognisers.block[state][*p++];
      if (state == QVTERM_BLOCK_OPENED) ++r->blockDepth;
    }
    if (p == end || *p != '\'') break;
    // An opening quote: the recognisers see it, then the quote begins.
    state = recognisers.block[state][*p++];
    if (state == QVTERM_BLOCK_OPENED) ++r->blockDepth;
    r->inQuote = 1;
  }
  r->blockState = state;
  r->quitState = quit;
  const size_t n = size_t(p - start);
  if (n == 0) return;
  reserve(r, n);
  memcpy(r->buffer + r->length, start, n);
  r->length += n;
  r->columnCount += int(n);
  r->inputPosition = p;
}

}  // namespace

std::string qvtermBuildPrompt(const QVTermReader* r) {
  std::string prompt(size_t(std::min(std::max(r->blockDepth, 0), 4)), '+');
  char tail[32];
  snprintf(tail, sizeof tail, "#%d%c ", r->lineCount + 1, r->inQuote ? '\'' : '>');
  size_t room = 79 - prompt.size() - strlen(tail);
  prompt.append(r->prompt, std::min(strlen(r->prompt), room));
  return prompt + tail;
}

void qvtermReaderOpen(QVTermReader* r, QVTerminal* terminal, FILE* input, FILE* output, int forceInteractive,
                      int echoAllowed, const char* scriptDirectory, const std::vector<std::string>* parameters) {
  r->terminal = terminal;
  r->scriptDirectory = scriptDirectory ? scriptDirectory : "";
  r->input = input;
  r->output = output;
  r->parameters = parameters;
  const int fd = fileno(input);
  const bool onTerminal = fd >= 0 && isatty(fd);
  r->interactive = onTerminal || forceInteractive;
  r->stopOnError = !r->interactive && terminal->stopOnError;
  r->echo = echoAllowed && terminal->echoLevel != QVTERM_ECHO_SILENT &&
            (terminal->echoLevel == QVTERM_ECHO_VERBOSE || !onTerminal);
  r->inlineSubstitution = terminal->checkMode == QVTERM_CHECK_NONE;
  r->capacity = kBufferStep;
  r->buffer = static_cast<char*>(malloc(r->capacity));
  r->inputFd = fd;
  // The editor reads the terminal on descriptor 0 itself: only an input that
  // is that terminal is read through it (a script run with -p is read from
  // its file, interactive or not).
  r->usesLineEditor = r->interactive && onTerminal && fd == 0;
  if (!r->usesLineEditor) r->inputBuffer = new unsigned char[kInputChunk];
  if (r->usesLineEditor) {
    const char* home = getenv("HOME");
    if (home && *home) r->historyFile = std::string(home) + "/.QuilltermHistory.sql";
    r->lineEditor = qvtermLineEditorCreate(r->historyFile.empty() ? nullptr : r->historyFile.c_str());
    qvtermLineEditorSetHistorySize(r->lineEditor, kHistoryLimit);
    qvtermLineEditorSetListCommand(r->lineEditor, "h;");
  }
}

void qvtermReaderClose(QVTermReader* r) {
  if (r->lineEditor) {
    qvtermLineEditorSaveHistory(r->lineEditor);
    qvtermLineEditorFree(r->lineEditor);
    r->lineEditor = nullptr;
  }
  free(r->editedLine);
  r->editedLine = nullptr;
  free(r->buffer);
  r->buffer = nullptr;
  delete[] r->inputBuffer;
  r->inputBuffer = nullptr;
  r->inputPosition = r->inputEnd = nullptr;
  // The SET OUTPUT file lives as long as its reader.
  if (r->setOutputFile) fclose(r->setOutputFile);
  r->setOutputFile = nullptr;
}

int qvtermReadInput(QVTerminal* terminal, FILE* input, FILE* output, int forceInteractive, int echoAllowed,
                    const char* scriptDirectory, const std::vector<std::string>* parameters) {
  QVTermReader reader;
  qvtermReaderOpen(&reader, terminal, input, output, forceInteractive, echoAllowed, scriptDirectory, parameters);
  QVTermReader* outer = terminal->interactiveReader;
  if (reader.lineEditor) terminal->interactiveReader = &reader;
  qvtermCollectStatements(&reader, qvtermDispatchStatement);
  terminal->interactiveReader = outer;
  qvtermReaderClose(&reader);
  return 0;
}

void qvtermCollectStatements(QVTermReader* r, QVTermStatementCallback callback) {
  const int allowControl = r->terminal->allowControlCharacters;
  r->blockState = QVTERM_BLOCK_SEPARATOR;
  int c = nextChar(r);
  while (c != EOF) {  // one line; c is its first character
    r->quitState = QVTERM_QUIT_LINE_START;
    r->inComment = 0;
    if (c == '>') {  // an expected-output line
      while (c != '\n' && c != EOF) c = nextChar(r);
      c = c == EOF ? EOF : nextChar(r);
      continue;
    }
    if (c == '#' && !r->inQuote && r->length == 0 && peekChar(r, 0) == '<') {
      c = readInlineBlock(r);
      continue;
    }
    for (;;) {
      if (appendInput(r, c)) goto end;
      if (r->inQuote && c >= 0 && c < 32 && !allowControl) {
        while (c != '\n' && c != EOF) {
          c = nextChar(r);
          if (c != '\n' && c != EOF) appendInput(r, c);
        }
        // The statement ends before the line end that broke it, so the echo
        // and the error file show its line once.
        if (r->length && r->buffer[r->length - 1] == '\n') --r->length;
        reserve(r);
        r->buffer[r->length] = 0;
        qvtermEchoStatement(r, 1);
        startStatement(r);
        r->hasParameterReferences = 0;
        qvtermReportError(r, "Control characters not allowed in quoted strings");
        qvtermExitOnError(r, 0);
        r->inQuote = 0;
        c = c == EOF ? EOF : nextChar(r);
        break;
      }
      if (!r->inComment && c == '\'') r->inQuote = !r->inQuote;
      if (!r->inQuote && (c == '#' || (c == '-' && peekChar(r, 0) == '-'))) r->inComment = 1;
      if (!r->inQuote && c == '\n') {
        c = nextChar(r);
        break;
      }
      if (c == ';' && !r->inQuote && !r->inComment && r->blockDepth == 0) {
        // Blanks and a comment that follow on the line belong to this statement.
        int atNewline = 0;
        for (;;) {
          int p = peekChar(r, 0);
          if (p == EOF) break;
          if (p == '\n') {
            atNewline = 1;
            break;
          }
          if (!r->inComment && !(p <= 32)) {
            if (p == '#' || (p == '-' && peekChar(r, 1) == '-'))
              r->inComment = 1;
            else
              break;
          }
          appendInput(r, nextChar(r));
        }
        handOver(r, callback);
        if (atNewline) {
          nextChar(r);
          c = nextChar(r);
          break;
        }
      }
      takeOrdinaryRun(r);
      if ((c = nextChar(r)) == EOF) goto end;
    }
  }
end:
  finishInput(r);
}

const char* qvtermSetPrompt(QVTermReader* reader, const char* text) {
  const char* previous = reader->prompt;
  reader->prompt = text;
  return previous;
}

int qvtermReadRawBytes(QVTermReader* reader, char* buffer, int count) {
  int n = 0;
  while (n < count) {
    int c = readChar(reader);
    if (c == EOF) break;
    buffer[n++] = char(c);
  }
  return n;
}

void qvtermEchoStatement(QVTermReader* r, int newline) {
  if (!r->echo) return;
  const char* text = r->buffer;
  const char* end = r->buffer + r->length;
  if (!r->terminal->charMap) {
    if (text < end) {
      fwrite_unlocked(text, 1, size_t(end - text), r->output);
      r->terminal->lastEchoChar = static_cast<unsigned char>(end[-1]);
    }
  } else {
    while (text < end)
      qvtermPutEchoChar(r, qvtermCharMapFromUnicode(r->terminal->charMap, qvtermUTF8NextChar(&text, end)));
  }
  if (newline) qvtermPutEchoChar(r, '\n');
}
