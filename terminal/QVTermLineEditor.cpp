/*
 * Reads one line at a time from a terminal in raw mode, with cursor keys, history, search and file
 * name completion. Each key is looked up in a table of handlers that change the line and the
 * cursor; the main loop then redraws. Drawing compares the wanted row with a stored image of the
 * shown row and writes the difference, so code that prints anything else must reset that image and
 * the cursor column. Output collects in a string until it is flushed. Signal handlers set flags,
 * and the work is done when the interrupted read returns.
 */
#include "QVTermLineEditor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Key codes past the byte values.
enum : int { kKeyUp = 256, kKeyDown = 257, kKeyLeft = 258, kKeyRight = 259, kKeyCount = 260 };
// The same number as the byte Ctrl-D sends, so a typed Ctrl-D and a failed or finished read reach
// the same handler.
constexpr int kEndOfInput = 4;
constexpr size_t kInputBufferSize = 1000;
constexpr size_t kMaxCompletions = 100;
// While more keys arrive within this time the loop puts off drawing, so pasted text is not redrawn
// for each character.
constexpr int kTypeAheadMilliseconds = 30;

// A signal handler may safely do little more than set such a flag; handleSignals clears it and
// does the work in normal context.
volatile sig_atomic_t windowChanged = 0;
volatile sig_atomic_t continued = 0;

void onWindowChange(int) { windowChanged = 1; }
void onContinue(int) { continued = 1; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

typedef void (*QVTermKeyHandler)(QVTermLineEditor* e, int key);

// The line being edited is a std::string (it grows as needed; the text is
// terminated for the caller). The screen image holds one byte per column.
struct QVTermLineEditor {
  int inputFd = 0, outputFd = 1, terminalFd = 1;
  unsigned char input[kInputBufferSize];
  size_t inputPosition = 0, inputLength = 0;
  // Bytes waiting for flushOutput; the bell bypasses this and writes directly.
  std::string output;
  bool vt100 = false;
  termios savedModes{}, rawModes{};
  bool haveModes = false;
  int width = 80;
  // Where the terminal's own cursor stands. Relative moves are computed from it, so it must follow
  // all output that moves the cursor.
  int cursorColumn = 0;
  // What the row is taken to show now. After a scroll or foreign output it is set to blanks, which
  // makes the next redisplay write the text again.
  std::string screen;
  struct sigaction oldWindowAction {
  }, oldContinueAction{};
  bool redraw = false, accept = false, end = false;
  std::string prompt;
  int searchCursorColumn = -1;  // during a search: where the cursor is shown
  // cursor is an index into line, not a screen column; offset is the first byte of line that is
  // shown when a long line is scrolled sideways.
  size_t cursor = 0, offset = 0;
  QVTermKeyHandler keys[kKeyCount];
  std::string line;
  size_t historyLimit = 64000;
  std::string listCommand = "history";
  bool hasListCommand = true;
  std::string historyFile;
  // Equal to history.size() when no entry is recalled, so the first step up gives the newest
  // entry.
  size_t historyPosition = 0;
  std::deque<std::string> history;  // oldest first; the oldest leave from the front
  // How many entries have each text with its blanks removed: a new line is
  // compared with the entries only when one of them can equal it, so
  // loading a long history file stays linear.
  std::unordered_map<std::string, int> blankless;
};

namespace {

// A write may take part of the data or be interrupted, so it is repeated from where it stopped. On
// another error the rest is dropped, since the buffer is cleared either way.
void flushOutput(QVTermLineEditor* e) {
  size_t done = 0;
  while (done < e->output.size()) {
    ssize_t n = write(e->outputFd, e->output.data() + done, e->output.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  e->output.clear();
}

void bell(QVTermLineEditor* e) {
  char b = 7;
  while (write(e->outputFd, &b, 1) < 0 && errno == EINTR) {
  }
}

void blankScreen(QVTermLineEditor* e) { e->screen.assign(size_t(e->width), ' '); }

void readWidth(QVTermLineEditor* e) {
  winsize size{};
  if (ioctl(e->terminalFd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return;
  if (size.ws_col != e->width) {
    if (!e->vt100 && size.ws_col < e->width) e->output += "\n\r";
    e->width = size.ws_col;
    blankScreen(e);
  }
}

void setRawModes(QVTermLineEditor* e) {
  if (e->haveModes) tcsetattr(e->terminalFd, TCSANOW, &e->rawModes);
}

void redisplay(QVTermLineEditor* e);

// Signals that arrived during a read: the work they ask for, outside the handler.
void handleSignals(QVTermLineEditor* e) {
  if (windowChanged) {
    windowChanged = 0;
    readWidth(e);
    e->redraw = true;
    redisplay(e);
    flushOutput(e);
  }
  if (continued) {
    continued = 0;
    readWidth(e);
    // While the program was stopped, other output may have filled the row and the modes may have
    // changed. The image is forgotten and raw mode set again before drawing.
    blankScreen(e);
    setRawModes(e);
    e->redraw = true;
    redisplay(e);
    flushOutput(e);
  }
}

// -1 at end of input or on an error other than an interrupted call.
int readByte(QVTermLineEditor* e) {
  if (e->inputPosition == e->inputLength) {
    for (;;) {
      ssize_t n = read(e->inputFd, e->input, kInputBufferSize);
      if (n > 0) {
        e->inputLength = size_t(n);
        e->inputPosition = 0;
        break;
      }
      if (n < 0 && errno == EINTR) {
        handleSignals(e);
        continue;
      }
      return -1;
    }
  }
  return e->input[e->inputPosition++];
}

// An arrow key arrives as several bytes: 27, '[', 'A' becomes kKeyUp. The form without the bracket
// is accepted too. The results lie between 0 and 259, which the key table relies on.
int readKey(QVTermLineEditor* e) {
  for (;;) {
    int b = readByte(e);
    if (b < 0) return kEndOfInput;
    if (b != 27) return b;
    int c = readByte(e);
    if (c == '[') c = readByte(e);
    if (c < 0) return kEndOfInput;
    switch (c) {
      case 'A':
        return kKeyUp;
      case 'B':
        return kKeyDown;
      case 'C':
        return kKeyRight;
      case 'D':
        return kKeyLeft;
      default:
        // Dropping what is left in the buffer keeps the tail of an unknown sequence from being
        // inserted as typed text.
        e->inputPosition = e->inputLength;
        bell(e);
    }
  }
}

// Whether more input is pending or arrives within the time.
bool inputArrives(QVTermLineEditor* e, int milliseconds) {
  // Bytes already read into the buffer are invisible to poll, so they are checked first.
  if (e->inputPosition < e->inputLength) return true;
  pollfd p{e->inputFd, POLLIN, 0};
  return poll(&p, 1, milliseconds) > 0;
}

void moveTo(QVTermLineEditor* e, int column) {
  if (e->vt100) {
    // Column 0 needs its own case: a cursor-right sequence with the parameter 0 still moves by one
    // column.
    if (column == 0) {
      e->output += "\r";
    } else {
      char move[32];
      snprintf(move, sizeof move, "\r\33[%dC", column);
      e->output += move;
    }
  } else if (column < e->cursorColumn && e->cursorColumn - column <= column) {
    // Backspaces are used when they are no more than the characters a rewrite would need: from
    // column 30 to 25 five suffice, while from 30 to 5 a carriage return and five characters are
    // shorter than 25 backspaces.
    e->output.append(size_t(e->cursorColumn - column), '\b');
  } else if (column < e->cursorColumn || column > e->cursorColumn) {
    // Rewrite the image's characters from the nearer of the line start and
    // the cursor to reach the column.
    int from = column < e->cursorColumn ? 0 : e->cursorColumn;
    if (from == 0) e->output += "\r";
    e->output.append(e->screen, size_t(from), size_t(column - from));
  }
  e->cursorColumn = column;
}

// Does nothing unless redraw is set, so callers may call it freely. It chooses the visible part of
// the line, builds the wanted row, writes the columns that differ from the stored image and then
// places the cursor.
void redisplay(QVTermLineEditor* e) {
  if (!e->redraw) return;
  e->redraw = false;
  const int width = e->width;
  const int promptLength = int(std::min(e->prompt.size(), size_t(width)));
  const long visible = std::max(1, width - promptLength);
  const long cursor = long(e->cursor);
  // With width 80 and a prompt of 6, 74 columns are visible. At cursor 75 the offset jumps from 0
  // to 11, which puts the cursor at column 70 and leaves room to type on; moving back to 74 is
  // below 11 + 64, so the offset returns to 0.
  long offset = long(e->offset);
  if (cursor < offset + visible - 10)
    offset = std::max(0L, cursor - visible);
  else if (cursor > offset + visible)
    offset = cursor - visible + 10;
  e->offset = size_t(offset);
  std::string image = e->prompt.substr(0, size_t(promptLength));
  if (size_t(offset) < e->line.size()) image += e->line.substr(size_t(offset));
  image.resize(size_t(width), ' ');
  // Control characters would move the real cursor and break the rule of one column per byte, so
  // they show as blanks. The line itself keeps them.
  for (char& c : image)
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  if (e->screen.size() != size_t(width)) blankScreen(e);

  // If the row shows "> abd" and should show "> abc", first becomes 4 and a single character is
  // written.
  int first = 0;
  while (first < width && image[size_t(first)] == e->screen[size_t(first)]) ++first;
  if (first < width) {
    // These find the last non-blank column of the new and the old row. When the old text reaches
    // further, its tail must go: by an erase sequence on a vt100, otherwise by writing the image's
    // blanks over it.
    int lastNew = width - 1, lastOld = width - 1;
    while (lastNew >= first && image[size_t(lastNew)] == ' ') --lastNew;
    while (lastOld >= first && e->screen[size_t(lastOld)] == ' ') --lastOld;
    moveTo(e, first);
    if (e->vt100) {
      if (lastNew >= first) e->output.append(image, size_t(first), size_t(lastNew - first + 1));
      e->cursorColumn = std::max(first, lastNew + 1);
      if (lastOld > lastNew) e->output += "\33[0K";
    } else {
      // The last column is left alone, because writing there can make a terminal wrap to the next
      // line.
      int last = std::min(std::max(lastNew, lastOld), width - 2);
      if (last >= first) e->output.append(image, size_t(first), size_t(last - first + 1));
      e->cursorColumn = std::max(first, last + 1);
    }
  }
  e->screen = image;
  int column = e->searchCursorColumn >= 0 ? e->searchCursorColumn : std::max(0, int(promptLength + cursor - offset));
  if (column >= width) column = width - 1;
  if (column != e->cursorColumn) moveTo(e, column);
  flushOutput(e);
}

// Must be paired with code that restores the saved modes and both signal actions, as leaveRawMode
// does. The flags are cleared before the handlers go in, so an old signal does not cause a redraw.
void enterRawMode(QVTermLineEditor* e) {
  readWidth(e);
  blankScreen(e);
  e->cursorColumn = 0;
  setRawModes(e);
  windowChanged = 0;
  continued = 0;
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = onWindowChange;  // no SA_RESTART: the read returns and handles it
  sigaction(SIGWINCH, &action, &e->oldWindowAction);
  action.sa_handler = onContinue;
  sigaction(SIGCONT, &action, &e->oldContinueAction);
}

void leaveRawMode(QVTermLineEditor* e) {
  e->output += "\r\n";
  flushOutput(e);
  // TCSADRAIN waits until the pending output has been sent, so it is still sent under the raw
  // modes.
  if (e->haveModes) tcsetattr(e->terminalFd, TCSADRAIN, &e->savedModes);
  sigaction(SIGWINCH, &e->oldWindowAction, nullptr);
  sigaction(SIGCONT, &e->oldContinueAction, nullptr);
  e->screen.clear();
}

void listHistory(QVTermLineEditor* e) {
  if (e->history.empty()) {
    e->output += "\r\nNo history\r\n";
  } else {
    char number[32];
    for (size_t i = 0; i < e->history.size(); ++i) {
      // Numbers start at 1 and are the n that "!n" takes. Raw mode turns output processing off, so
      // the carriage return has to be written explicitly.
      snprintf(number, sizeof number, "\r\n%4zu: ", i + 1);
      e->output += number;
      e->output += e->history[i];
    }
    e->output += "\r\n";
  }
  blankScreen(e);
  e->cursorColumn = 0;
}

// Blanks are skipped everywhere, also inside words and quotes: "a b" equals "ab ".
bool equalIgnoringBlanks(const std::string& a, const std::string& b) {
  size_t i = 0, k = 0;
  for (;;) {
    while (i < a.size() && isBlank(a[i])) ++i;
    while (k < b.size() && isBlank(b[k])) ++k;
    if (i == a.size() || k == b.size()) return i == a.size() && k == b.size();
    if (a[i++] != b[k++]) return false;
  }
}

std::string withoutBlanks(const std::string& line) {
  std::string key;
  for (char c : line)
    if (!isBlank(c)) key += c;
  return key;
}

// Keeps the newest limit entries.
void dropOldest(QVTermLineEditor* e, size_t limit) {
  if (e->history.size() <= limit) return;
  const size_t drop = e->history.size() - limit;
  // The counts are lowered before the entries are erased, because the keys are computed from their
  // text. A count that reaches 0 leaves the table, so it does not grow with forgotten lines.
  for (size_t i = 0; i < drop; ++i) {
    auto it = e->blankless.find(withoutBlanks(e->history[i]));
    if (it != e->blankless.end() && --it->second <= 0) e->blankless.erase(it);
  }
  e->history.erase(e->history.begin(), e->history.begin() + long(drop));
}

// Lines that hold a password are never kept.
bool holdsPassword(const std::string& line) {
  // The words match in any letter case and anywhere in the line, so a longer name that contains
  // one keeps the line out as well.
  for (size_t i = 0; i + 6 <= line.size(); ++i)
    if (strncasecmp(line.c_str() + i, "passwd", 6) == 0 ||
        (i + 8 <= line.size() && strncasecmp(line.c_str() + i, "password", 8) == 0))
      return true;
  return false;
}

// ---- key handlers ----

void insertKey(QVTermLineEditor* e, int key) {
  if (e->cursor > e->line.size()) e->line.resize(e->cursor, ' ');
  e->line.insert(e->cursor, 1, char(key));
  ++e->cursor;
}
void startOfLine(QVTermLineEditor* e, int) { e->cursor = 0; }
void endOfLine(QVTermLineEditor* e, int) { e->cursor = e->line.size(); }
void leftKey(QVTermLineEditor* e, int) {
  if (e->cursor > 0) --e->cursor;
}
void rightKey(QVTermLineEditor* e, int) {
  if (e->cursor < e->line.size()) ++e->cursor;
}
void discardLine(QVTermLineEditor* e, int) {
  e->line.clear();
  e->cursor = 0;
}
// Sets accept too, but the reading loop tests end first and returns null instead of the line.
void endOfInput(QVTermLineEditor* e, int) { e->redraw = e->accept = e->end = true; }
void deleteBefore(QVTermLineEditor* e, int) {
  if (e->cursor == 0 || e->cursor > e->line.size()) return;
  e->line.erase(--e->cursor, 1);
}
void acceptLine(QVTermLineEditor* e, int) { e->redraw = e->accept = true; }
void killToEnd(QVTermLineEditor* e, int) {
  if (e->cursor < e->line.size()) e->line.erase(e->cursor);
}
void previousEntry(QVTermLineEditor* e, int) {
  if (e->historyPosition == 0) return;
  e->line = e->history[--e->historyPosition];
  e->cursor = e->line.size();
}
void nextEntry(QVTermLineEditor* e, int) {
  // Adding on the left avoids size() - 1, which would wrap round for an empty history. With 3
  // entries, a step down from position 2 clears the line and sets position 3.
  if (e->historyPosition + 1 >= e->history.size()) {
    e->line.clear();
    e->historyPosition = e->history.size();
  } else {
    e->line = e->history[++e->historyPosition];
  }
  e->cursor = e->line.size();
}
void suspend(QVTermLineEditor* e, int) {
  // Raw mode delivers Ctrl-Z as a key, so the editor stops the process itself, after giving the
  // terminal its normal modes back. Once continued, the SIGCONT flag makes handleSignals restore
  // raw mode and redraw.
  if (e->haveModes) tcsetattr(e->terminalFd, TCSADRAIN, &e->savedModes);
  kill(getpid(), SIGTSTP);
  handleSignals(e);
}
void ringBell(QVTermLineEditor* e, int) { bell(e); }

// Incremental search, with its own keys until the search ends.
void searchHistory(QVTermLineEditor* e, int key) {
  const std::string savedLine = e->line, savedPrompt = e->prompt;
  const size_t savedCursor = e->cursor;
  std::string text = e->line.substr(0, 1023);
  long position = long(e->history.size());
  long found = -1;
  // Looks at the entries beyond from, without from itself, so repeating the search moves on to
  // another match. When nothing matches, found is -1 but position stays, and the next search
  // starts from the last hit.
  auto search = [&](bool backwards, long from) {
    found = -1;
    for (long i = backwards ? from - 1 : from + 1; i >= 0 && i < long(e->history.size()); i += backwards ? -1 : 1)
      if (qvtermMatchesIgnoringBlanks(text.c_str(), e->history[size_t(i)].c_str())) {
        found = i;
        break;
      }
    if (found >= 0) position = found;
  };
  search(key != 19, position);
  for (;;) {
    e->prompt = "Search '" + text + "' :";
    e->line = found >= 0 ? e->history[size_t(found)] : std::string();
    if (found < 0) bell(e);
    e->cursor = 0;
    // Puts the cursor on the closing quote: "Search 'ab' :" has 13 characters, and 13 - 3 = 10 is
    // the column of that quote.
    e->searchCursorColumn = std::max(0, int(std::min(e->prompt.size(), size_t(e->width))) - 3);
    e->redraw = true;
    redisplay(e);
    int k = readKey(e);
    e->searchCursorColumn = -1;
    switch (k) {
      case 3:
      case 27:
        e->line = savedLine;
        e->cursor = savedCursor;
        e->prompt = savedPrompt;
        return;
      case kEndOfInput:
        e->prompt = savedPrompt;
        endOfInput(e, k);
        return;
      case 8:
      case 127:
      case 255:
        if (!text.empty()) text.pop_back();
        // A changed text is searched from the newest entry again, since a newer line may match it
        // now.
        search(true, long(e->history.size()));
        break;
      case 10:
      case 13:
        // Enter ends the search and leaves the entry in the editor for changes; a further Enter
        // accepts it. historyPosition follows the hit, so up and down continue from there.
        e->line = found >= 0 ? e->history[size_t(found)] : savedLine;
        e->prompt = savedPrompt;
        e->cursor = e->line.size();
        e->historyPosition = found >= 0 ? size_t(found) : e->history.size();
        return;
      case 14:
      case 18:
      case 19:
      case kKeyDown:
        search(false, position);
        break;
      case 16:
      case kKeyUp:
        search(true, position);
        break;
      default:
        if ((k >= 32 && k <= 126) || (k >= 128 && k <= 254)) {
          if (text.size() < 1023) text += char(k);
          search(true, long(e->history.size()));
        } else {
          bell(e);
        }
    }
  }
}

void completeFileName(QVTermLineEditor* e, int) {
  // The word begins after the nearest blank or quote. In SCRIPT '/tmp/qu it is /tmp/qu, which
  // splits into the directory "/tmp/" and the prefix "qu".
  size_t cursor = std::min(e->cursor, e->line.size());
  size_t start = cursor;
  while (start > 0 && e->line[start - 1] != ' ' && e->line[start - 1] != '\'') --start;
  const std::string word = e->line.substr(start, cursor - start);
  size_t slash = word.rfind('/');
  const std::string directory = slash == std::string::npos ? "./" : word.substr(0, slash + 1);
  const std::string prefix = slash == std::string::npos ? word : word.substr(slash + 1);
  std::vector<std::string> matches;
  if (DIR* folder = opendir(directory.c_str())) {
    while (dirent* entry = readdir(folder)) {
      std::string name = entry->d_name;
      if (name == "." || name == ".." || name.compare(0, prefix.size(), prefix) != 0) continue;
      struct stat st {};
      // The slash lets the next completion go on inside the directory. If stat fails, the name is
      // kept without it.
      if (stat((directory + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) name += '/';
      matches.push_back(name);
    }
    closedir(folder);
  }
  if (matches.empty()) {
    bell(e);
    return;
  }
  std::sort(matches.begin(), matches.end());
  // Shrinks to the length shared by all matches: "query.sql" and "quote.sql" share 2, so a typed
  // "q" gains "u". A second try finds nothing to add and lists both names.
  size_t common = matches[0].size();
  for (const std::string& m : matches) {
    size_t k = 0;
    while (k < common && k < m.size() && m[k] == matches[0][k]) ++k;
    common = k;
  }
  if (common > prefix.size()) {
    e->line.insert(cursor, matches[0], prefix.size(), common - prefix.size());
    e->cursor = cursor + common - prefix.size();
    return;
  }
  if (matches.size() > kMaxCompletions) return;
  for (const std::string& m : matches) e->output += "\n\r   " + m;
  e->output += "\n\r";
  blankScreen(e);
  e->cursorColumn = 0;
  e->redraw = true;
}

void fillKeyTable(QVTermLineEditor* e) {
  // Filling the whole table first leaves no null entry, so the reading loop can call through it
  // without a check. The special keys must be assigned afterwards.
  for (int k = 0; k < kKeyCount; ++k) e->keys[k] = insertKey;
  e->keys[1] = startOfLine;
  e->keys[2] = e->keys[kKeyLeft] = leftKey;
  e->keys[3] = discardLine;
  e->keys[4] = endOfInput;
  e->keys[5] = endOfLine;
  e->keys[6] = e->keys[kKeyRight] = rightKey;
  e->keys[8] = e->keys[127] = e->keys[255] = deleteBefore;
  e->keys[9] = completeFileName;
  e->keys[10] = e->keys[13] = acceptLine;
  e->keys[11] = killToEnd;
  e->keys[14] = e->keys[kKeyDown] = nextEntry;
  e->keys[16] = e->keys[kKeyUp] = previousEntry;
  e->keys[18] = e->keys[19] = searchHistory;
  e->keys[26] = suspend;
  e->keys[27] = ringBell;
}

}  // namespace

// An empty prefix matches any text, and "se l" matches "select 1". At the end of text its zero
// byte differs from the prefix character, so the function returns before reading past it.
int qvtermMatchesIgnoringBlanks(const char* prefix, const char* text) {
  for (;;) {
    while (isBlank(*prefix)) ++prefix;
    while (isBlank(*text)) ++text;
    if (!*prefix) return 1;
    if (*prefix++ != *text++) return 0;
  }
}

QVTermLineEditor* qvtermLineEditorCreate(const char* historyFile) {
  auto* e = new QVTermLineEditor;
  const char* term = getenv("TERM");
  e->vt100 = term && (strncasecmp(term, "vt100", 5) == 0 || strncasecmp(term, "xterm", 5) == 0);
  // Fails when standard output is not a terminal. haveModes then stays false, and the editor runs
  // without changing any modes.
  if (tcgetattr(e->terminalFd, &e->savedModes) == 0) {
    e->haveModes = true;
    e->rawModes = e->savedModes;
    // Without ICRNL the Enter key arrives as 13 and not 10, which is why both accept the line.
    // Clearing IXON and, below, ISIG lets Ctrl-S, Ctrl-C and Ctrl-Z arrive as keys.
    e->rawModes.c_iflag &= ~tcflag_t(ICRNL | INLCR | IGNCR | IXON | ISTRIP | INPCK | BRKINT);
    e->rawModes.c_oflag &= ~tcflag_t(OPOST);
    e->rawModes.c_lflag &= ~tcflag_t(ICANON | ISIG | ECHO | ECHONL | ECHOE | IEXTEN);
    e->rawModes.c_cc[VMIN] = 1;
    e->rawModes.c_cc[VTIME] = 0;
  }
  fillKeyTable(e);
  if (historyFile) e->historyFile = historyFile;
  qvtermLineEditorLoadHistory(e);
  return e;
}

void qvtermLineEditorFree(QVTermLineEditor* e) { delete e; }

void qvtermLineEditorSetHistorySize(QVTermLineEditor* e, size_t n) {
  e->historyLimit = n;
  dropOldest(e, n);
  e->historyPosition = std::min(e->historyPosition, e->history.size());
}

void qvtermLineEditorSetListCommand(QVTermLineEditor* e, const char* command) {
  // Null turns the list command off. The flag is needed because a string cannot hold null, and an
  // empty command would otherwise match an empty line.
  e->hasListCommand = command != nullptr;
  e->listCommand = command ? command : "";
}

// Returns a strdup copy that the caller releases with free, or null at end of input. Listing the
// history or recalling an entry does not return; the loop starts another round of editing with the
// line they leave.
char* qvtermLineEditorReadLine(QVTermLineEditor* e, const char* prompt) {
  enterRawMode(e);
  e->line.clear();
  e->prompt = prompt ? prompt : "";
  e->historyPosition = e->history.size();
  for (;;) {
    e->cursor = e->line.size();
    e->redraw = true;
    e->accept = e->end = false;
    e->offset = 0;
    redisplay(e);
    while (!e->accept && !e->end) {
      int key = readKey(e);
      e->keys[key](e, key);
      // Keys typed ahead are taken before the screen is drawn again.
      if (!inputArrives(e, kTypeAheadMilliseconds)) e->redraw = true;
      redisplay(e);
    }
    if (e->end) break;
    if (e->line.empty() || e->line[0] != '!') {
      if (e->hasListCommand && strcasecmp(e->line.c_str(), e->listCommand.c_str()) == 0) {
        listHistory(e);
        flushOutput(e);
        e->line.clear();
        continue;
      }
      break;
    }
    // "!!" or "!n" recalls an entry for editing.
    const std::string rest = e->line.substr(1);
    size_t index = 0;
    if (rest == "!" && !e->history.empty()) {
      index = e->history.size();
    } else if (!rest.empty() && rest.size() < 10 && rest.find_first_not_of("0123456789") == std::string::npos) {
      // "!3" gives index 3 and so history[2]. At most 9 digits are let through, which keeps atol
      // in range; 0 stands for no such entry, so "!0" and numbers past the end ring the bell.
      index = size_t(atol(rest.c_str()));
      if (index > e->history.size()) index = 0;
    }
    if (index == 0) {
      bell(e);
      e->line.clear();
    } else {
      e->line = e->history[index - 1];
    }
  }
  qvtermLineEditorAddHistory(e, e->line.c_str());
  leaveRawMode(e);
  if (e->end) return nullptr;
  return strdup(e->line.c_str());
}

void qvtermLineEditorAddHistory(QVTermLineEditor* e, const char* text) {
  const std::string line = text;
  if (line.find_first_not_of(" \t") == std::string::npos || holdsPassword(line)) return;
  const std::string key = withoutBlanks(line);
  // Refers into the table, creating a 0 for a new key. dropOldest may erase that element, so count
  // must not be used after the call below.
  int& count = e->blankless[key];
  if (count > 0)
    for (size_t i = 0; i < e->history.size(); ++i)
      if (equalIgnoringBlanks(e->history[i], line)) {
        // A repeated line moves to the newest place instead of appearing twice: after "a", "b" and
        // again "a" the history is "b", "a".
        e->history.erase(e->history.begin() + long(i));
        --count;
        break;
      }
  e->history.push_back(line);
  ++count;
  dropOldest(e, e->historyLimit);
  e->historyPosition = e->history.size() - 1;
}

void qvtermLineEditorLoadHistory(QVTermLineEditor* e) {
  if (e->historyFile.empty()) return;
  FILE* file = fopen(e->historyFile.c_str(), "re");
  if (!file) return;
  std::string line;
  int c;
  while ((c = getc(file)) != EOF) {
    if (c != '\n') {
      line += char(c);
      continue;
    }
    // Loading takes the same way as typing, so the size limit, the removal of repeats and the
    // password rule hold for the file's lines too.
    qvtermLineEditorAddHistory(e, line.c_str());
    line.clear();
  }
  if (!line.empty()) qvtermLineEditorAddHistory(e, line.c_str());
  fclose(file);
}

void qvtermLineEditorSaveHistory(QVTermLineEditor* e) {
  if (e->historyFile.empty()) return;
  int fd = open(e->historyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Typed statements are private whatever mode an older file had.
  if (fchmod(fd, 0600) != 0) {
  }
  FILE* file = fdopen(fd, "w");
  if (!file) {
    // Once fdopen succeeds, fclose closes the descriptor as well; it is closed by hand just when
    // no stream took it over.
    close(fd);
    return;
  }
  for (const std::string& entry : e->history) {
    fputs(entry.c_str(), file);
    putc('\n', file);
  }
  fclose(file);
}

void qvtermShowHistory(QVTermLineEditor* e) {
  enterRawMode(e);
  listHistory(e);
  flushOutput(e);
  // The modes and signal actions are restored here directly, because leaveRawMode would add
  // another line break after the list.
  if (e->haveModes) tcsetattr(e->terminalFd, TCSADRAIN, &e->savedModes);
  sigaction(SIGWINCH, &e->oldWindowAction, nullptr);
  sigaction(SIGCONT, &e->oldContinueAction, nullptr);
}

size_t qvtermLineEditorHistoryCount(const QVTermLineEditor* e) { return e->history.size(); }

const char* qvtermLineEditorHistoryEntry(const QVTermLineEditor* e, size_t index) {
  // The pointer belongs to the stored entry and is valid until the history changes.
  return index < e->history.size() ? e->history[index].c_str() : nullptr;
}
