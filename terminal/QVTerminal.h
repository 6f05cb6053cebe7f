// The terminal program's run record and its entry: the command line, the
// start-up file, the choice between standard input and one script, the
// script runner with its log and check mode, and the exit status.
//
// Life cycle of a run (one QVTerminal for the whole process, one thread):
//   qvtermInit           -> options parsed (qvtermParseOptions)
//   qvtermRunStartupFile -> the start-up file, never stopping on errors
//   qvtermRun            -> standard input or the script; the error file
//                           "Quillterm.err" exists only while this runs
//   qvtermExit           -> flushes, settles the error file, ends the process
// Every end of the program goes through qvtermExit, also the stop-on-error
// rule of the output channels, so that the error file is settled the same
// way on every road: a script run never leaves it; a run of standard input
// leaves it only when it holds errors.
//
// Ownership: the record owns its files (error file, terminal copy), the
// character map, the command context and the lap list. Readers point to it
// and never own it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct QVTermCharMap;
struct QVTermCommandContext;
struct QVTermReader;

enum QVTermEchoLevel { QVTERM_ECHO_SILENT = 0, QVTERM_ECHO_VERBOSE = 1, QVTERM_ECHO_NORMAL = 2 };
enum QVTermCheckMode { QVTERM_CHECK_NONE = 0, QVTERM_CHECK_COMPARE = 1, QVTERM_CHECK_LOG_ONLY = 2 };

struct QVTermLap {
  double seconds;  // since the stop watch was started
  std::string comment;
  bool hasComment;
};

struct QVTerminal {
  int argc = 0;
  char** argv = nullptr;
  FILE* errorFile = nullptr;
  FILE* terminalCopy = nullptr;  // "/dev/tty" when messages are copied there
  int errorsWritten = 0;
  int forceInteractive = 0;
  int echoLevel = QVTERM_ECHO_NORMAL;
  int stopOnError = 1;
  int showWarnings = 1;
  int allowControlCharacters = 0;
  int fetchLimit = 2147483647;
  int timing = 0;
  int checkMode = QVTERM_CHECK_NONE;
  int showMetadata = 0;
  int firstArgument = 0;
  int autoCommit = 1;
  int noQuitWords = 0;
  int noVersionQuery = 0;
  int lastEchoChar = '\n';
  int lastMessageChar = '\n';
  QVTermCharMap* charMap = nullptr;
  QVTermCommandContext* commandContext = nullptr;
  std::vector<std::string> defaults;          // one slot per name of the defaults list
  std::vector<bool> defaultSet;               // whether the slot holds a value
  std::vector<std::string> scriptParameters;  // [0] the script, then its parameters
  std::vector<QVTermLap> laps;
  // Where the error file lies (absolute, since a script changes the current
  // folder) and whether it goes whatever it holds (a script run).
  std::string errorFilePath;
  int removeErrorFileAlways = 0;
  int checkFailed = 0;  // a compared check run was FAILED: the status is 1
  // The reader of the line editor in use, whose history is saved at exit.
  QVTermReader* interactiveReader = nullptr;
};

// Fills the record as at program start (argc, argv, a new command context,
// the initial values).
void qvtermInit(QVTerminal* terminal, int argc, char** argv);

// Applies the options in order; loads the character map; stores the
// first-argument index and the script parameters. Returns the number of
// unrecognised options. Option parsing never permutes the arguments.
int qvtermParseOptions(QVTerminal* terminal);

void qvtermRunStartupFile(QVTerminal* terminal);
void qvtermRun(QVTerminal* terminal);

// Runs one script; 0 when it could not be opened. output is the reader's
// output unless a top-level check run writes its log.
int qvtermRunScriptFile(QVTerminal* terminal, const char* path, int forceInteractive, int nested, FILE* output,
                        const std::vector<std::string>* parameters);
int qvtermRunNestedScript(QVTermReader* reader, const char* path, const std::vector<std::string>* parameters);

// 1 when the log matches the script: equal lines ignoring case, or '>'
// lines of the script that match the log's as a regular expression.
int qvtermCompareLogWithScript(const char* scriptPath, const char* logPath);

// 1 when the lines of an existing log that do not begin with '>' are the
// script's lines (which a run echoes, '>' lines left out), or a first part
// of them: a log this script wrote, which a new check run may replace.
int qvtermIsLogOfScript(const char* scriptPath, const char* logPath);

// Ends the program: saves the history of an interactive reader, flushes
// the outputs, settles the error file and exits with status.
[[noreturn]] void qvtermExit(QVTerminal* terminal, int status);

// The defaults list ("locking"), read and written by name.
int qvtermSettingIndex(const char* name);
const char* qvtermSettingValue(const QVTerminal* terminal, int index);
void qvtermSetSetting(QVTerminal* terminal, int index, const char* value);
