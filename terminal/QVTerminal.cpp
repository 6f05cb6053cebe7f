/*
 * Turns the command line into settings on one shared QVTerminal record, then feeds qvtermReadInput
 * from the start-up file and after that from either standard input or a script, which can run
 * further scripts through qvtermRunNestedScript. The script runner borrows two pieces of shared
 * state, the current folder and echoLevel, and puts both back before it returns. qvtermInit has to
 * run first because it sizes the settings slots and stores argv, and qvtermParseOptions has to
 * precede the runs, which read firstArgument and scriptParameters.
 */
#include "QVTerminal.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "KSFile.h"
#include "QVTermCharMap.h"
#include "QVTermDispatch.h"
#include "QVTermSession.h"
#include "QVTermLineEditor.h"
#include "QVTermReader.h"
#include "QVTermScanner.h"

namespace {

// The position of a name here is its slot in defaults and defaultSet. The null entry ends the list
// and gets no slot.
const char* const settingNames[] = {"locking", nullptr};
constexpr const char* kOptions = "svitcarpqmnezl:u:wx";
constexpr const char* kStartupFile = ".Quilltermrc.sql";

std::string currentDirectory() {
  char buffer[KSF_PATH_MAX * 4];
  return getcwd(buffer, sizeof buffer) ? buffer : ".";
}

// The path is kept at opening time because a script may change the current folder before the file
// is settled. If the open fails, errorFile stays null and settling does nothing.
void openErrorFile(QVTerminal* t, int removeAlways) {
  t->errorFilePath = currentDirectory() + "/Quillterm.err";
  t->errorFile = fopen(t->errorFilePath.c_str(), "we");
  t->errorsWritten = 0;
  t->removeErrorFileAlways = removeAlways;
}

// A script run always removes the error file; a run of standard input keeps
// it only when it holds errors.
void settleErrorFile(QVTerminal* t) {
  if (!t->errorFile) return;
  fclose(t->errorFile);
  t->errorFile = nullptr;
  if (t->removeErrorFileAlways || !t->errorsWritten) unlink(t->errorFilePath.c_str());
}

// Device and inode identify a file whatever path or link led to it, which comparing names would
// miss.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// "./.Quilltermrc.sql" runs with the user's credentials on entering any
// folder, so it is run only when the user owns it and nobody else may
// write it; a file skipped here is not run from HOME either.
FILE* openStartupFile() {
  struct stat skipped {};
  bool wasSkipped = false;
  // O_NONBLOCK keeps the open from waiting for a writer when the name belongs to a FIFO. The
  // checks use fstat on the descriptor, so they judge the very file that will be read.
  int fd = open((std::string("./") + kStartupFile).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() && !(st.st_mode & (S_IWGRP | S_IWOTH))) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fdopen(fd, "r");
    }
    fprintf(stderr, "Skipped ./%s: it is not a file of yours that only you may write\n", kStartupFile);
    skipped = st;
    wasSkipped = true;
    close(fd);
  }
  const char* home = getenv("HOME");
  if (!home) return nullptr;
  FILE* file = fopen((std::string(home) + "/" + kStartupFile).c_str(), "re");
  struct stat st {};
  // When the program starts in the HOME folder both paths lead to one file, and without this
  // comparison the file just refused would be run after all.
  if (file && wasSkipped && fstat(fileno(file), &st) == 0 && sameFile(st, skipped)) {
    fclose(file);
    return nullptr;
  }
  return file;
}

double seconds() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

}  // namespace

void qvtermInit(QVTerminal* t, int argc, char** argv) {
  t->argc = argc;
  t->argv = argv;
  t->lastEchoChar = t->lastMessageChar = '\n';
  t->commandContext = qvtermCommandContextCreate();
  t->fetchLimit = 2147483647;
  t->timing = 0;
  t->errorsWritten = 0;
  t->charMap = nullptr;
  t->allowControlCharacters = 0;
  size_t names = sizeof settingNames / sizeof settingNames[0] - 1;
  t->defaults.assign(names, std::string());
  t->defaultSet.assign(names, false);
}

// Options act in the order given and later ones win: -i -e ends with stopOnError 1, and -s -m ends
// with showMetadata 1 while -m -s ends with 0. The fetch limit, timing and control-character
// fields are not reset here; they keep their earlier values unless an option sets them.
int qvtermParseOptions(QVTerminal* t) {
  t->forceInteractive = 0;
  t->echoLevel = QVTERM_ECHO_NORMAL;
  t->stopOnError = 1;
  t->showWarnings = 1;
  t->checkMode = QVTERM_CHECK_NONE;
  t->showMetadata = 0;
  t->autoCommit = 1;
  t->noQuitWords = 0;
  t->noVersionQuery = 0;
  const char* mapName = nullptr;
  int unrecognised = 0;
  // '+': the first argument that is not an option ends the options, so a
  // script's parameters may look like options.
  std::string optionString = std::string("+") + kOptions;
  // Zero instead of 1 makes glibc's getopt start afresh, which also makes it read the leading '+'
  // again.
  optind = 0;
  int c;
  while ((c = getopt(t->argc, t->argv, optionString.c_str())) != -1) {
    switch (c) {
      case 's':
        t->echoLevel = QVTERM_ECHO_SILENT, t->showMetadata = 0;
        break;
      case 'v':
        t->echoLevel = QVTERM_ECHO_VERBOSE;
        break;
      case 'i':
        t->stopOnError = 0;
        break;
      case 't':
        t->timing = 1, t->echoLevel = QVTERM_ECHO_SILENT;
        break;
      case 'c':
        t->checkMode = QVTERM_CHECK_COMPARE, t->echoLevel = QVTERM_ECHO_VERBOSE;
        break;
      case 'a':
        t->autoCommit = 0;
        break;
      case 'p':
        t->forceInteractive = 1, t->stopOnError = 0;
        break;
      case 'q':
        t->allowControlCharacters = 1;
        break;
      case 'm':
        t->showMetadata = 1;
        break;
      case 'n':
        t->checkMode = QVTERM_CHECK_LOG_ONLY, t->echoLevel = QVTERM_ECHO_VERBOSE;
        break;
      case 'e':
        t->stopOnError = 1;
        break;
      case 'z':
        t->noQuitWords = 1;
        break;
      case 'l':
        t->fetchLimit = atoi(optarg);
        break;
      case 'u':
        mapName = optarg;
        break;
      case 'w':
        t->showWarnings = 0;
        break;
      case 'x':
        t->noVersionQuery = 1;
        break;
      default:  // -r, and whatever the parser did not know
        fprintf(stderr, "Unrecognized option -%c\n", c);
        ++unrecognised;
        break;
    }
  }
  // Loaded after the loop, so the last -u counts. Without -u the name "Local" is tried and a
  // failure stays silent; a name the user chose gets a message.
  t->charMap = qvtermLoadCharMap(t->argv[0], mapName ? mapName : "Local");
  if (!t->charMap && mapName) fprintf(stderr, "%s: Option -u must specify a known mapping. using UTF-8.\n", t->argv[0]);
  // For "prog -v a.sql -x" parsing stops at a.sql: firstArgument becomes 2 and the parameters are
  // a.sql and -x. With no script it equals argc, which qvtermRun tests.
  t->firstArgument = optind;
  t->scriptParameters.clear();
  for (int i = optind; i < t->argc; ++i) t->scriptParameters.emplace_back(t->argv[i]);
  t->laps.clear();
  return unrecognised;
}

void qvtermRunStartupFile(QVTerminal* t) {
  FILE* file = openStartupFile();
  if (!file) return;
  int stopOnError = t->stopOnError;
  t->stopOnError = 0;
  qvtermReadInput(t, file, stdout, 0, 0, nullptr, t->scriptParameters.empty() ? nullptr : &t->scriptParameters);
  fclose(file);
  t->stopOnError = stopOnError;
}

void qvtermRun(QVTerminal* t) {
  // Ctrl-C interrupts the running statement only when no script is named.
  qvtermInstallInterruptHandler(t->firstArgument >= t->argc);
  if (t->firstArgument >= t->argc) {
    openErrorFile(t, 0);
    // The copy is for a user who types at a terminal while standard output goes elsewhere. Line
    // buffering passes each message on at its newline.
    if (isatty(0) && !isatty(1) && t->echoLevel == QVTERM_ECHO_VERBOSE) {
      t->terminalCopy = fopen("/dev/tty", "we");
      if (t->terminalCopy) setvbuf(t->terminalCopy, nullptr, _IOLBF, 0);
    }
    qvtermReadInput(t, stdin, stdout, t->forceInteractive, 1, nullptr, nullptr);
    settleErrorFile(t);
    return;
  }
  openErrorFile(t, 1);
  std::string directory = currentDirectory();
  qvtermRunScriptFile(t, t->argv[t->firstArgument], t->forceInteractive, 0, stdout, &t->scriptParameters);
  if (chdir(directory.c_str()) != 0) perror(directory.c_str());
  settleErrorFile(t);
}

int qvtermRunScriptFile(QVTerminal* t, const char* path, int forceInteractive, int nested, FILE* output,
                        const std::vector<std::string>* parameters) {
  const int echoLevel = t->echoLevel;
  const std::string directory = currentDirectory();
  char hostPath[KSF_PATH_MAX];
  ksfConvertPathToHostFS(path, hostPath);
  FILE* script = fopen(hostPath, "re");
  if (!script) {
    fprintf(stderr, "Cannot read file '%s'\n", hostPath);
    return 0;
  }
  const std::string hostText = hostPath;
  size_t slash = hostText.find_last_of('/');
  std::string scriptDirectory = slash == std::string::npos ? "" : slash == 0 ? "/" : hostText.substr(0, slash);
  bool absolute = !scriptDirectory.empty() && (scriptDirectory[0] == '/' || scriptDirectory[0] == '\\' ||
                                               (scriptDirectory.size() > 2 && scriptDirectory[1] == ':' &&
                                                (scriptDirectory[2] == '/' || scriptDirectory[2] == '\\')));
  // A relative folder is joined to the current one: lib becomes /work/lib when started in /work. A
  // drive form such as C:/lib counts as absolute and is left alone.
  if (!absolute) scriptDirectory = scriptDirectory.empty() ? directory : directory + "/" + scriptDirectory;

  const std::string base = slash == std::string::npos ? hostText : hostText.substr(slash + 1);
  const std::string stem = base.substr(0, base.find_last_of('.'));
  FILE* log = nullptr;
  std::string logName;
  if (t->checkMode != QVTERM_CHECK_NONE) {
    if (nested) {
      t->echoLevel = QVTERM_ECHO_SILENT;  // a nested script is not echoed into the log
    } else {
      // The log has no folder in its name, so it lands in the folder current on entry; it must be
      // opened before the chdir below.
      logName = stem + ".sql";
      struct stat logStat {
      }, scriptStat{};
      // Opening the log truncates it, so a log that is the script itself has to be caught first,
      // also when another path or a link leads to it.
      if (logName == path || (stat(logName.c_str(), &logStat) == 0 && fstat(fileno(script), &scriptStat) == 0 &&
                              sameFile(logStat, scriptStat))) {
        fprintf(stderr, "The log is the same file as the input file\n");
        qvtermExit(t, 1);
      }
      // A check run replaces a log it wrote before, never a file of another kind.
      if (access(logName.c_str(), F_OK) == 0 && !qvtermIsLogOfScript(hostPath, logName.c_str())) {
        fprintf(stderr, "Will not overwrite %s: it is not a log of %s\n", logName.c_str(), path);
        qvtermExit(t, 1);
      }
      log = fopen(logName.c_str(), "we");
      if (!log) {
        fprintf(stderr, "Cannot create log file\n");
        qvtermExit(t, 1);
      }
    }
  }
  if (chdir(scriptDirectory.c_str()) != 0) {
    // The script is read from where it was opened; the folder stays.
  }
  const double start = seconds();
  qvtermReadInput(t, script, log ? log : output, forceInteractive, 1, scriptDirectory.c_str(), parameters);
  const double elapsed = seconds() - start;
  // The return to the first folder comes before the comparison because hostPath and logName may be
  // relative to it.
  if (chdir(directory.c_str()) != 0) perror(directory.c_str());
  if (log) {
    fclose(log);
    for (const QVTermLap& lap : t->laps)
      printf("==== TIMING %s%s%s ==== %8.2f\n", stem.c_str(), lap.hasComment ? "-" : "",
             lap.hasComment ? lap.comment.c_str() : "", lap.seconds);
    const char* verdict = "CHECK ";
    if (t->checkMode == QVTERM_CHECK_COMPARE) {
      // A match deletes the log; a mismatch leaves it on disk and marks the run as failed. In
      // log-only mode the verdict stays CHECK and the log is kept.
      if (qvtermCompareLogWithScript(hostPath, logName.c_str())) {
        verdict = "PASSED";
        unlink(logName.c_str());
      } else {
        verdict = "FAILED";
        t->checkFailed = 1;
      }
    }
    printf("==== %s %s ==== %8.2f\n", verdict, stem.c_str(), elapsed);
  }
  t->echoLevel = echoLevel;
  fclose(script);
  return 1;
}

int qvtermRunNestedScript(QVTermReader* reader, const char* path, const std::vector<std::string>* parameters) {
  return qvtermRunScriptFile(reader->terminal, path, 0, 1, reader->output, parameters);
}

// Can be called in the middle of a script, for instance when a log may not be overwritten. The
// error file is settled here because control never gets back to qvtermRun.
void qvtermExit(QVTerminal* t, int status) {
  QVTermReader* reader = t->interactiveReader;
  if (reader && reader->lineEditor) qvtermLineEditorSaveHistory(reader->lineEditor);
  fflush(stdout);
  if (t->terminalCopy) fflush(t->terminalCopy);
  settleErrorFile(t);
  exit(status);
}

int qvtermSettingIndex(const char* name) { return qvtermIndexOfName(settingNames, name); }

// Null means unset or out of range, while a slot set to an empty string gives an empty string. The
// pointer refers to the slot's own text, so it lasts only until the slot is next written.
const char* qvtermSettingValue(const QVTerminal* t, int index) {
  if (index < 0 || size_t(index) >= t->defaults.size() || !t->defaultSet[size_t(index)]) return nullptr;
  return t->defaults[size_t(index)].c_str();
}

void qvtermSetSetting(QVTerminal* t, int index, const char* value) {
  if (index < 0 || size_t(index) >= t->defaults.size()) return;
  t->defaults[size_t(index)] = value ? value : "";
  t->defaultSet[size_t(index)] = value != nullptr;
}
