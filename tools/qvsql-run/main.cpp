// qvsql-run: runs SQL in-process on a database file, as a session of the
// server would, without a server.
//
//   qvsql-run [--root=DIR] [--user=NAME] [--autocommit] database [file]
//
// The database is opened, or made with the server's bootstrap when the file
// does not exist. The SQL text (the file, standard input without one) is cut
// into statement lists at blank lines outside quotes; each list runs as one
// request of a session of the user (_SYSTEM unless --user names another
// existing user), and the program prints per list its reply status, its
// statement replies, the rows of each query ("rows N", then one line
// "| <row>" per row in the canonical text of QVRowText.h) and its
// condition tuples. A list that fails rolls the
// explicit transaction back, as a default session does; --autocommit
// commits after each list that succeeds. WRITE BACKUP writes into the
// installation's Backups folder, <Backups>/<database file name>, as the
// server does (RESTORE FROM BACKUP is not available here). Exits 0 when
// every list succeeded, 1 when one failed, 2 for a usage, input or
// database error.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KSThread.h"
#include "KSZone.h"
#include "QVBackupStatements.h"
#include "QVBootstrap.h"
#include "QVCommonDefs.h"
#include "QVLocalSession.h"
#include "QVServer.h"

namespace {

const char kUsage[] = "usage: qvsql-run [--root=DIR] [--user=NAME] [--autocommit] database [file]\n";

int usage() {
  fputs(kUsage, stderr);
  return 2;
}

int help() {
  fputs(kUsage, stdout);
  fputs("Runs SQL on the database file (made when missing) and prints what each statement list left.\n"
        "Statement lists are separated by blank lines; the SQL comes from file, else standard input.\n"
        "  --root=DIR    the installation folder (with Library and bin); default: found from the program\n"
        "  --user=NAME   run as this existing user; default _SYSTEM\n"
        "  --autocommit  commit after each statement list that succeeds\n"
        "  --help        show this text\n"
        "Exit status: 0 every list succeeded, 1 a list failed, 2 usage, input or database error.\n",
        stdout);
  return 0;
}

bool readAll(FILE* file, std::string* text) {
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text->append(buffer, n);
  return !ferror(file);
}

// Statement lists: the text between blank lines that stand outside quoted
// texts and names; lists of blanks only are dropped.
std::vector<std::string> splitLists(const std::string& text) {
  std::vector<std::string> lists;
  std::string current;
  char quote = 0;
  size_t lineStart = 0;
  auto flush = [&] {
    if (current.find_first_not_of(" \t\r\n") != std::string::npos) lists.push_back(current);
    current.clear();
  };
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\n') {
      const bool blank = text.find_first_not_of(" \t\r", lineStart) >= i;
      lineStart = i + 1;
      if (blank) {
        flush();
        continue;
      }
    }
    current += c;
  }
  flush();
  return lists;
}

bool exists(const char* path) {
  struct stat status{};
  return stat(path, &status) == 0;
}

// Opens and verifies the database, or makes it; false after a message.
// A new database is made without running its INFORMATION_SCHEMA script:
// the script needs statements (SET POSITION OF ERRORS, CREATE VIEW) whose
// checks are not built yet, and holds no object so far.
bool openDatabase(QVServer* server, const char* path) {
  if (!qvsrvInitRecord(server, path)) {
    fprintf(stderr, "qvsql-run: the path %s does not fit\n", path);
    return false;
  }
  if (exists(path)) {
    if (qvsrvVerifyDatabase(server)) return true;
    fprintf(stderr, "qvsql-run: cannot open %s (the log says why)\n", path);
    return false;
  }
  if (!qvsrvBootstrapDatabase(server)) {
    fprintf(stderr, "qvsql-run: cannot make the database %s\n", path);
    return false;
  }
  if (!qvsrvVerifyDatabase(server)) {
    qvsrvAbandonNewDatabase(server);
    fprintf(stderr, "qvsql-run: cannot make the database %s\n", path);
    return false;
  }
  if (qvsrvPlaceNewDatabase(server) != 1) {
    fprintf(stderr, "qvsql-run: cannot put the new database at %s\n", path);
    return false;
  }
  return true;
}

// WRITE BACKUP writes into <Backups>/<database file name>; the session
// stands for the server, so the name comes from the one open record.
const QVServer* gServer = nullptr;
std::string backupsFolder(void*) {
  const char* folder = QVCommonPath(QVPathBackups);
  return folder ? folder : "";
}
std::string databaseName(void*) { return gServer ? gServer->name : ""; }

void printReport(int number, const QVLocalReport& report) {
  printf("list %d: %s\n", number, report.status.c_str());
  if (!report.replies.empty()) printf("  reply %s\n", report.replies.c_str());
  for (const std::vector<std::string>& rows : report.results) {
    printf("  rows %zu\n", rows.size());
    for (const std::string& row : rows) printf("  | %s\n", row.c_str());
  }
  for (const std::string& tuple : report.tuples) printf("  %s\n", tuple.c_str());
  if (report.rolledBack) printf("  rolled back\n");
}

}  // namespace

int main(int argc, char** argv) {
  ksInitialize();
  ksthInitializeMain();
  const char* root = nullptr;
  const char* user = "_SYSTEM";
  int autocommit = 0;
  std::vector<const char*> paths;
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (strncmp(arg, "--root=", 7) == 0 && arg[7]) {
      root = arg + 7;
    } else if (strncmp(arg, "--user=", 7) == 0 && arg[7]) {
      user = arg + 7;
    } else if (strcmp(arg, "--autocommit") == 0) {
      autocommit = 1;
    } else if (strcmp(arg, "--help") == 0) {
      return help();
    } else if (arg[0] == '-' || paths.size() == 2) {
      return usage();
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.empty()) return usage();
  if (root ? !QVCommonDefs(root) : !QVCommonFindInstallRoot(argv[0])) {
    fputs("qvsql-run: no installation folder (with Library and bin) found; name one with --root\n", stderr);
    return 2;
  }
  FILE* file = paths.size() == 2 ? fopen(paths[1], "rbe") : stdin;
  if (!file) {
    perror(paths[1]);
    return 2;
  }
  std::string text;
  const bool read = readAll(file, &text);
  if (file != stdin) fclose(file);
  if (!read) {
    fputs("qvsql-run: cannot read the SQL text\n", stderr);
    return 2;
  }
  QVServer server{};
  if (!openDatabase(&server, paths[0])) {
    qvsrvReleaseDatabase(&server);
    return 2;
  }
  const QVLocalDatabase db{server.database,      server.baseTableHandler, server.defaultCatalogKey,
                           server.characterSetKey, server.definitionSchemaKey, server.systemUserKey,
                           server.publicUserKey,  server.bootstrapping,        &server};
  std::string why;
  QVLocalSession* session = qvlocalOpen(&db, user, &why);
  if (!session) {
    fprintf(stderr, "qvsql-run: cannot open a session of %s: %s\n", user, why.c_str());
    qvsrvReleaseDatabase(&server);
    return 2;
  }
  session->autocommit = autocommit;
  gServer = &server;
  static const QVBackupServices kBackup = {backupsFolder, databaseName, nullptr, qvexecRestoreDatabaseFiles};
  qvexecSetBackupServices(&kBackup);
  int failed = 0;
  int number = 0;
  for (const std::string& list : splitLists(text)) {
    QVLocalReport report;
    if (!qvlocalRun(session, list.data(), list.size(), &report)) failed = 1;
    printReport(++number, report);
  }
  qvlocalClose(session);
  qvexecSetBackupServices(nullptr);
  qvsrvReleaseDatabase(&server);
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fputs("qvsql-run: cannot write the report\n", stderr);
    return 2;
  }
  return failed;
}
