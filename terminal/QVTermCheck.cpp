// Check mode's comparisons of a script with the log its run wrote.
//
// The '>' patterns are POSIX basic regular expressions of the C library,
// compiled case-insensitively without subexpression reporting.
#include <regex.h>
#include <strings.h>

#include <cstdio>
#include <string>

#include "QVTerminal.h"

namespace {

// A line ends at LF or CR LF (a lone CR is part of it); false when the file
// ended before any character.
bool readLine(FILE* file, std::string& line) {
  line.clear();
  int c;
  bool any = false;
  while ((c = getc(file)) != EOF) {
    any = true;
    if (c == '\n') break;
    line += char(c);
  }
  if (!any) return false;
  if (c == '\n' && !line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

bool patternMatches(const std::string& scriptLine, const std::string& logLine) {
  std::string pattern = "^" + scriptLine.substr(1) + "$";
  regex_t expression;
  if (regcomp(&expression, pattern.c_str(), REG_ICASE | REG_NOSUB) != 0) return false;
  bool match = regexec(&expression, logLine.c_str() + 1, 0, nullptr, 0) == 0;
  regfree(&expression);
  return match;
}

struct Files {
  FILE* script;
  FILE* log;
  Files(const char* scriptPath, const char* logPath) : script(fopen(scriptPath, "re")), log(fopen(logPath, "re")) {}
  ~Files() {
    if (script) fclose(script);
    if (log) fclose(log);
  }
  bool open() const { return script && log; }
};

}  // namespace

int qvtermCompareLogWithScript(const char* scriptPath, const char* logPath) {
  Files files(scriptPath, logPath);
  if (!files.open()) return 0;
  std::string scriptLine, logLine;
  for (;;) {
    if (!readLine(files.script, scriptLine)) return !readLine(files.log, logLine);
    if (!readLine(files.log, logLine)) return 0;
    if (scriptLine.size() == logLine.size() && strncasecmp(scriptLine.c_str(), logLine.c_str(), scriptLine.size()) == 0)
      continue;
    if (scriptLine[0] == '>' && logLine[0] == '>' && patternMatches(scriptLine, logLine)) continue;
    return 0;
  }
}

int qvtermIsLogOfScript(const char* scriptPath, const char* logPath) {
  Files files(scriptPath, logPath);
  if (!files.open()) return 0;
  std::string scriptLine, logLine;
  for (;;) {
    do
      if (!readLine(files.log, logLine)) return 1;
    while (!logLine.empty() && logLine[0] == '>');
    do
      if (!readLine(files.script, scriptLine)) return 0;
    while (!scriptLine.empty() && scriptLine[0] == '>');
    if (scriptLine != logLine) return 0;
  }
}
