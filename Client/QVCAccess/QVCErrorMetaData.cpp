#include "QVCErrorMetaData.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "QVArray.h"
#include "QVCLibraryFiles.h"

namespace {

constexpr int kCodes = 1000;
// An error-text file larger than this is refused.
constexpr long kMaximumFile = 16L * 1024 * 1024;

struct ErrorTexts {
  std::mutex mutex;
  bool loaded = false;
  std::vector<std::string> texts;  // kCodes entries; empty: no text
  std::vector<bool> present;
};

ErrorTexts& table() {
  static ErrorTexts* instance = new ErrorTexts;  // kept for the process
  return *instance;
}

const char* kindName(const char* kind) {
  if (strcmp(kind, "SY") == 0) return "Syntax error";
  if (strcmp(kind, "SE") == 0) return "Semantic error";
  if (strcmp(kind, "CC") == 0) return "Completion condition";
  if (strcmp(kind, "EC") == 0) return "Exception";
  if (strcmp(kind, "CO") == 0) return "Connection error";
  return "Huh?";
}

// Fills t from the file text (under its mutex).
void parseTexts(ErrorTexts& t, const char* text) {
  t.texts.assign(kCodes, std::string());
  t.present.assign(kCodes, false);
  const char* cursor = text;
  while (*cursor) {
    const char* lineEnd = strchr(cursor, '\n');
    if (!lineEnd) lineEnd = cursor + strlen(cursor);
    std::string line(cursor, static_cast<size_t>(lineEnd - cursor));
    cursor = *lineEnd ? lineEnd + 1 : lineEnd;
    size_t codeAt = line.find("internalCode = ");
    if (codeAt == std::string::npos) continue;
    long code = strtol(line.c_str() + codeAt + 15, nullptr, 10);
    size_t messageAt = line.find("message = \"");
    if (messageAt == std::string::npos) {
      if (!*cursor) break;
      lineEnd = strchr(cursor, '\n');
      if (!lineEnd) lineEnd = cursor + strlen(cursor);
      line.assign(cursor, static_cast<size_t>(lineEnd - cursor));
      cursor = *lineEnd ? lineEnd + 1 : lineEnd;
      messageAt = line.find("message = \"");
      if (messageAt == std::string::npos) continue;
    }
    size_t start = messageAt + 11;
    size_t close = line.find('"', start);
    if (close == std::string::npos) continue;  // a message without its end is skipped
    if (code < 0 || code >= kCodes) continue;     // stored by no index: never found
    t.texts[static_cast<size_t>(code)] = line.substr(start, close - start);
    t.present[static_cast<size_t>(code)] = true;
  }
  t.loaded = true;
}

bool ensureLoaded() {
  ErrorTexts& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  if (t.loaded) return true;
  std::string text = qvcReadLibraryFile("QVSQLErrors.array", kMaximumFile);
  if (text.empty()) return false;
  parseTexts(t, text.c_str());
  return true;
}

char* newText(const std::string& text) {
  auto* copy = static_cast<char*>(malloc(text.size() + 1));
  if (copy) memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void addEntry(QVCErrorMetaData* list, int32_t code, const char* kind, const char* text, size_t length) {
  auto* entry = static_cast<QVCErrorMessage*>(calloc(1, sizeof(QVCErrorMessage)));
  if (!entry) return;
  entry->code = code;
  snprintf(entry->kind, sizeof entry->kind, "%s", kind);
  if (text) {
    entry->text = static_cast<char*>(malloc(length + 1));
    if (entry->text) {
      memcpy(entry->text, text, length);
      entry->text[length] = 0;
    }
  }
  qvaAddObject(list->errors, entry);
}

// Whether a tuple's head "(<code>, <kind>, \"" starts at at: what follows
// an error text's end when another tuple comes.
bool tupleHeadAt(const std::string& t, size_t at) {
  if (at >= t.size() || t[at] != '(') return false;
  size_t i = at + 1;
  if (i < t.size() && t[i] == '-') i++;
  const size_t digits = i;
  while (i < t.size() && isdigit(static_cast<unsigned char>(t[i]))) i++;
  if (i == digits || t.compare(i, 2, ", ") != 0) return false;
  i += 2;
  for (int k = 0; k < 2; k++, i++)
    if (i >= t.size() || !isupper(static_cast<unsigned char>(t[i]))) return false;
  return t.compare(i, 3, ", \"") == 0;
}

// Whether the quote before at closes an error text: ")" follows it, then
// "," (with the next tuple's head when strict) or the list's last ")".
bool textEndsBefore(const std::string& t, size_t at, bool strict) {
  if (at >= t.size() || t[at] != ')') return false;
  if (at + 2 == t.size() && t[at + 1] == ')') return true;
  return at + 1 < t.size() && t[at + 1] == ',' && (!strict || tupleHeadAt(t, at + 2));
}

// The tuples of "(...)" after its first character. A quote in a text is
// sent as \", so a bare quote followed by ")" ends the text, and a text
// cannot make a quote that ends it early ("a\"),(9, SY, \"b" stays one
// text). The server does not escape a backslash: a text ending in one ends
// in \" (its closing quote), which is taken as the end where what follows
// is a whole tuple's head or the list's end, a place no quote of a text
// can reach unescaped.
void parseTuples(QVCErrorMetaData* list, const std::string& text) {
  size_t at = 0;
  const size_t size = text.size();
  while (at < size && text[at] == '(') {
    size_t first = text.find(", ", at);
    if (first == std::string::npos) return;
    size_t second = text.find(", ", first + 2);
    if (second == std::string::npos) return;
    std::string kind = text.substr(first + 2, second - first - 2);
    if (kind.size() > 2) return;
    int32_t code = static_cast<int32_t>(strtol(text.c_str() + at + 1, nullptr, 10));
    size_t start = second + 3;
    if (start > size) return;
    std::string body;
    size_t close = std::string::npos;
    for (size_t i = start; i < size && close == std::string::npos; i++) {
      if (text[i] == '\\' && i + 1 < size && text[i + 1] == '"') {
        if (textEndsBefore(text, i + 2, true)) {
          body.push_back('\\');
          close = i + 1;
        } else {
          body.push_back('"');
          i++;
        }
      } else if (text[i] == '"' && textEndsBefore(text, i + 1, false)) {
        close = i;
      } else {
        body.push_back(text[i]);
      }
    }
    if (close == std::string::npos) return;
    addEntry(list, code, kind.c_str(), body.data(), body.size());
    if (close + 2 < size && text[close + 2] == ',') {
      at = close + 3;
    } else {
      return;
    }
  }
}

}  // namespace

extern "C" {

QVCErrorMetaData* qvcemdMetaDataFromString(QVCDatabaseConnection* connection, const char* text) {
  if (!text) return nullptr;
  auto* list = static_cast<QVCErrorMetaData*>(calloc(1, sizeof(QVCErrorMetaData)));
  if (!list) return nullptr;
  list->connection = connection;
  list->errors = qvaAllocInit(0);
  if (strncmp(text, "emsg=", 5) == 0) {
    addEntry(list, static_cast<int32_t>(strtol(text + 5, nullptr, 10)), "CO", nullptr, 0);
  } else if (*text) {
    parseTuples(list, std::string(text + 1));
  }
  return list;
}

int qvcemdErrorCount(const QVCErrorMetaData* e) { return e ? qvaCount(e->errors) : 0; }

const QVCErrorMessage* qvcemdErrorAtIndex(const QVCErrorMetaData* e, int index) {
  return e ? static_cast<const QVCErrorMessage*>(qvaObjectAtIndex(e->errors, index)) : nullptr;
}

int qvcemdErrorCodeAtIndex(const QVCErrorMetaData* e, int index) {
  const QVCErrorMessage* entry = qvcemdErrorAtIndex(e, index);
  return entry ? entry->code : 0;
}

const char* qvcemdErrorKindAtIndex(const QVCErrorMetaData* e, int index) {
  const QVCErrorMessage* entry = qvcemdErrorAtIndex(e, index);
  return entry ? kindName(entry->kind) : nullptr;
}

const char* qvcemdErrorText(int code) {
  if (!ensureLoaded() || code < 0 || code >= kCodes) return nullptr;
  ErrorTexts& t = table();
  return t.present[static_cast<size_t>(code)] ? t.texts[static_cast<size_t>(code)].c_str() : nullptr;
}

int qvcemdLoadErrorTexts(const char* text) {
  if (!text) return 0;
  ErrorTexts& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  if (!t.loaded) parseTexts(t, text);
  return 1;
}

char* qvcemdErrorMessageAtIndex(const QVCErrorMetaData* e, int index) {
  const QVCErrorMessage* entry = qvcemdErrorAtIndex(e, index);
  if (!entry) return nullptr;
  const char* message = qvcemdErrorText(entry->code);
  char head[64];
  if (!message) {
    snprintf(head, sizeof head, "Error code %d.\n", entry->code);
    return newText(head);
  }
  snprintf(head, sizeof head, "%s %03d. ", kindName(entry->kind), entry->code);
  std::string out = head;
  const char* argument = entry->text ? entry->text : "<NULL>";
  for (const char* p = message; *p; p++) {
    if (p[0] == '%' && p[1] == '@') {
      out += argument;
      p++;
    } else {
      out.push_back(*p);
    }
  }
  out += ".\n";
  return newText(out);
}

char* qvcemdAllErrorMessages(const QVCErrorMetaData* e) {
  if (!e) return nullptr;
  std::string all;
  for (int i = 0; i < qvcemdErrorCount(e); i++) {
    char* one = qvcemdErrorMessageAtIndex(e, i);
    if (one) all += one;
    free(one);
  }
  return newText(all);
}

void qvcemdRelease(QVCErrorMetaData* e) {
  if (!e) return;
  for (int32_t i = 0; i < qvaCount(e->errors); i++) {
    auto* entry = static_cast<QVCErrorMessage*>(qvaObjectAtIndex(e->errors, i));
    free(entry->text);
    free(entry);
  }
  qvaRelease(e->errors);
  free(e);
}

}  // extern "C"
