/*
 * Turns the program's name, an options file and the argument list into the fields of one
 * QVServerStartup, then fetches the key text for an enciphered database. A lone database name may
 * first be widened by qvsrvMergeOptionsFile into a longer argument list, which
 * qvsrvReadCommandLine then reads like typed options. There findOption picks an entry of kOptions,
 * and its reader writes through a shared Reader into the startup. Bad values only set usageError,
 * so reading goes on and the usage text comes once at the end. qvsrvReadKey must run after that,
 * since it depends on the fields the options set.
 */
#include "QVServerOptions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "KSCipherKey.h"
#include "KSUtilities.h"
#include "KSZone.h"
#include "QVArray.h"
#include "QVCPList.h"
#include "QVClusterNames.h"
#include "QVCommonDefs.h"

// Both pointers are owned here and may be null. The wipe covers strlen(keyText) bytes, so the text
// must still have its full length: shortening it in place beforehand would leave the tail of the
// key in memory.
QVServerStartup::~QVServerStartup() {
  if (keyText) {
    // The key must not outlive start-up in memory that is handed out again.
    explicit_bzero(keyText, strlen(keyText));
    ksZoneFree(nullptr, keyText);
  }
  if (settings.clusterDescription) qvcplRelease(settings.clusterDescription);
}

// Takes the database name from the program's own file name: whatever follows QVSRV_SERVICE_PREFIX
// after the last slash. A name that is empty or does not fit with its terminator gives false, and
// the buffer is then left untouched.
bool qvsrvServiceDatabaseName(const char* programName, char* name, size_t size) {
  if (!programName || size == 0) return false;
  const char* slash = strrchr(programName, '/');
  const char* base = slash ? slash + 1 : programName;
  const size_t prefix = strlen(QVSRV_SERVICE_PREFIX);
  if (strncmp(base, QVSRV_SERVICE_PREFIX, prefix) != 0) return false;
  const char* rest = base + prefix;
  const size_t length = strlen(rest);
  if (length == 0 || length >= size) return false;
  memcpy(name, rest, length + 1);
  return true;
}

// ---- The options file ----

namespace {

// Blocks of merged command lines: they live as long as the process.
std::vector<std::unique_ptr<char[]>>& keptBlocks() {
  // The argument pointers handed back by qvsrvMergeOptionsFile point into these blocks, so a block
  // must not be dropped while anything still reads argv.
  static std::vector<std::unique_ptr<char[]>> blocks;
  return blocks;
}
std::vector<std::unique_ptr<char*[]>>& keptVectors() {
  static std::vector<std::unique_ptr<char*[]>> vectors;
  return vectors;
}

// The whole file, at most QVSRV_OPTIONS_FILE_MAX bytes; false when it
// cannot be read or is longer.
bool readOptionsFile(const std::string& path, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is repeated; without this a stray signal would make the
    // options file count as unreadable.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    // Tested before appending, so the text never grows past the limit; a file of exactly
    // QVSRV_OPTIONS_FILE_MAX bytes is still accepted.
    if (text->size() + size_t(n) > QVSRV_OPTIONS_FILE_MAX) {
      ok = false;
      break;
    }
    text->append(buffer, size_t(n));
  }
  close(fd);
  return ok;
}

// Only the last path component counts: "/data/shop.qv" becomes "/data/shop.options" and then
// "shop.options". A configuration value of that name is taken as the complete path; otherwise the
// file is looked for in the databases directory. The result is empty when that directory is
// unknown.
std::string optionsFilePath(const char* databaseName) {
  std::string name = databaseName;
  const size_t length = name.size();
  if (length >= 3 && name.compare(length - 3, 3, ".qv") == 0) name.resize(length - 3);
  name += ".options";
  const size_t slash = name.rfind('/');
  const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  char value[1025];
  if (QVCommonConfigValue(last.c_str(), value, sizeof value)) return value;
  const char* databases = QVCommonPath(QVPathDatabases);
  if (!databases) return {};
  return std::string(databases) + "/" + last;
}

bool isTrailingBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Replaces argc and argv only when the whole merge succeeds; on each early return the caller's
// list stays as it was. An unreadable or overlong file is passed over without a message.
void qvsrvMergeOptionsFile(int* argc, char*** argv) {
  // Exactly one argument means a database name and nothing else. As soon as an option is typed as
  // well, the options file is not consulted.
  if (*argc != 2) return;
  const std::string path = optionsFilePath((*argv)[1]);
  std::string text;
  if (path.empty() || !readOptionsFile(path, &text)) return;
  if (!text.empty() && (text.back() == '\n' || text.back() == 0)) text.pop_back();
  // Without a "-" there is no option to add.
  if (text.find('-') == std::string::npos) return;
  size_t start = 0;
  while (start < text.size() && text[start] == ' ') start++;
  // Pieces: from each "-" to the character before the next one, trailing
  // blanks cut. Text before the first "-" stays a piece of its own, so that
  // it reads as a stray argument rather than vanishing.
  std::vector<std::pair<size_t, size_t>> pieces;
  // With "-port=20000 -create" the first piece runs from 0 to 12, where the next "-" stands, and
  // is cut back to 11 for the blank; the second runs from 12 to 19. Blanks inside a piece are
  // kept, so a value may contain spaces.
  size_t at = start;
  while (at < text.size()) {
    size_t next = text.find('-', at + 1);
    if (next == std::string::npos) next = text.size();
    size_t end = next;
    while (end > at && isTrailingBlank(text[end - 1])) end--;
    pieces.emplace_back(at, end);
    at = next;
  }
  // Pieces do not overlap, so their characters fit in text.size(), and each needs one more byte
  // for its terminator.
  auto block = std::make_unique<char[]>(text.size() + pieces.size() + 1);
  // Three slots beyond the pieces: the program name, the database name and the closing null. Two
  // pieces thus need five.
  auto vector = std::make_unique<char*[]>(pieces.size() + 3);
  char* out = block.get();
  int n = 0;
  vector[n++] = (*argv)[0];
  for (const auto& [from, to] : pieces) {
    memcpy(out, text.data() + from, to - from);
    out[to - from] = 0;
    vector[n++] = out;
    out += to - from + 1;
  }
  // The database name goes last because qvsrvReadCommandLine accepts it only as the final
  // argument.
  vector[n++] = (*argv)[1];
  vector[n] = nullptr;
  *argc = n;
  *argv = vector.get();
  // Moving the owners does not move the arrays, so the pointers already stored in *argv and in the
  // vector stay valid.
  keptBlocks().push_back(std::move(block));
  keptVectors().push_back(std::move(vector));
}

// Looks for a debug request before the real reading, and so changes nothing and reports no errors.
// "-debug=3" gives 1; "-debug=0" and a bare "-debug" give 0. The "=" is tested before a[7], which
// keeps the look-ahead inside the string.
int32_t qvsrvPrescanDebugLevel(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (strncmp(a, "-debug", 6) == 0 && a[6] == '=' && a[7] != '0' && a[7] != 0) return 1;
  }
  return 0;
}

// ---- The option table ----

namespace {

// A whole decimal number (optional sign) within [low, high].
bool readNumber(const char* text, int64_t low, int64_t high, int32_t* value) {
  const char* p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  int64_t n = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    n = n * 10 + (*p - '0');
    // Checked after each digit, so n cannot overflow however long the text is. The bound is one
    // above INT32_MAX to let "-2147483648" through; the same digits without the sign are refused
    // by the range test below.
    if (n > int64_t(INT32_MAX) + 1) return false;
  }
  // Anything after the digits refuses the number, as in "12x".
  if (*p) return false;
  if (negative) n = -n;
  if (n < low || n > high) return false;
  *value = int32_t(n);
  return true;
}

// Only the first letter after "=" is examined, and only in lower case: "=y" and "=yes" are equal
// here, while "=Y" is neither yes nor no.
bool yes(const char* rest) { return rest[0] == '=' && rest[1] == 'y'; }
bool no(const char* rest) { return rest[0] == '=' && rest[1] == 'n'; }

// The state the option readers share. A reader that takes a separate value advances index itself,
// so that the main loop does not read that value as the next argument.
struct Reader {
  int argc;
  char** argv;
  int index;  // the argument being read
  QVServerStartup* startup;
  QVServerSettings& settings() { return startup->settings; }
  // Only records the error; the remaining arguments are still read.
  void usage() { startup->usageError = 1; }
  // "alone or =y...: 1; =n...: 0; else usage error".
  void flag(const char* rest, int32_t* target) {
    if (!rest[0] || yes(rest))
      *target = 1;
    else if (no(rest))
      *target = 0;
    else
      usage();
  }
  // "=n" within [low, high], else a usage error.
  void number(const char* rest, int64_t low, int64_t high, int32_t* target) {
    if (rest[0] != '=' || !readNumber(rest + 1, low, high, target)) usage();
  }
  // "=text" with a text, else a usage error.
  void text(const char* rest, std::string* target) {
    if (rest[0] == '=' && rest[1])
      *target = rest + 1;
    else
      usage();
  }
  void say(const char* text) { startup->out += text; }
  void clusterMembers(const char* list);
  // Replaces an earlier master role without a message, but yields to an earlier client role.
  void clusterRole() {
    if (settings().replicationRole == QVSRV_ROLE_CLIENT)
      say("-rcluster ignored -rclient already specified");
    else
      settings().replicationRole = QVSRV_ROLE_CLUSTER;
  }
  // The returned list must be stored back, as it is the one the startup owns and releases.
  void describe(const char* key, QVCPList* value) {
    settings().clusterDescription = qvcplSetValueForKey(settings().clusterDescription, key, value);
  }
};

// Builds the whole array before handing it to describe. One entry that cannot be parsed discards
// the members collected so far, and entries without a host are skipped. On the paths where
// describe does not receive the array, it is released here.
void Reader::clusterMembers(const char* list) {
  QVCPList* members = qvcplNewArray();
  const char* cursor = list;
  int more = 1;
  while (more) {
    char name[QVSRV_DATABASE_NAME_MAX + 1];
    char host[258];
    if (!qvcdbnParseName(&cursor, name, sizeof name, host, sizeof host, &more)) {
      usage();
      qvcplRelease(members);
      return;
    }
    if (!host[0]) continue;
    char item[sizeof name + sizeof host + 1];
    qvcplAddToArray(members, qvcplNewString(qvcdbnUnparseName(item, sizeof item, name, host)));
  }
  if (qvcplCount(members) > 0)
    describe("MemberNames", members);
  else
    qvcplRelease(members);
}

enum class Match { Prefix, Exact };
// One row of the table: Prefix accepts arguments that begin with the word and Exact only the bare
// word. A word that ends in "=" makes the value compulsory and leaves rest pointing straight at
// it.
struct Option {
  const char* word;
  Match match;
  // rest: what follows the word in the argument.
  void (*read)(Reader& r, const char* rest);
};

// Read in this order: the first word that matches takes the argument.
const Option kOptions[] = {
    {"debug", Match::Prefix,
     [](Reader& r, const char* rest) {
       if (!rest[0])
         r.settings().debugLevel = 1;
       else
         r.number(rest, 0, INT32_MAX, &r.settings().debugLevel);
     }},
    {"dbglevel", Match::Prefix,
     [](Reader& r, const char*) {
       // The value is the next argument, not text after "=". With no argument left the option is
       // ignored; with one, it is consumed even when it is not a number.
       if (r.index + 1 >= r.argc) return;
       if (!readNumber(r.argv[++r.index], 0, INT32_MAX, &r.startup->foundationDebugLevel)) r.usage();
     }},
    {"dbgclass", Match::Prefix,
     [](Reader& r, const char*) {
       if (r.index + 1 < r.argc) r.startup->debugClasses.emplace_back(r.argv[++r.index]);
     }},
    {"init", Match::Prefix, [](Reader& r, const char* rest) { r.text(rest, &r.startup->initFileName); }},
    {"restore", Match::Prefix,
     [](Reader& r, const char* rest) {
       if (!rest[0])
         r.startup->restoreName.assign(1, '*');  // GCC 12 -Wrestrict misfires on a literal here
       else
         r.text(rest, &r.startup->restoreName);
     }},
    {"rollforward", Match::Prefix,
     [](Reader& r, const char* rest) {
       // "=no" stores the same 0 as "=0", which is distinct from the -1 that inconsistency treats
       // as not given.
       if (!strcmp(rest, "=no") || !strcmp(rest, "=NO"))
         r.startup->rollForward = 0;
       else
         r.number(rest, 0, INT32_MAX, &r.startup->rollForward);
     }},
    {"noopt", Match::Prefix,
     [](Reader& r, const char* rest) {
       if (!rest[0])
         r.settings().noopt = -1;
       else
         r.number(rest, INT32_MIN, INT32_MAX, &r.settings().noopt);
     }},
    // The block cache is n x 2048 blocks: n stays where that count fits.
    {"rdd", Match::Prefix,
     [](Reader& r, const char* rest) {
       // The largest n is 1048575, giving 2147481600 blocks; 1048576 would give 2147483648, one
       // more than an int32_t holds.
       if (!rest[0])
         r.settings().storageDriver = 0;
       else
         r.number(rest, 0, INT32_MAX / 2048, &r.settings().storageDriver);
     }},
    {"key", Match::Prefix,
     [](Reader& r, const char* rest) {
       if (rest[0] != '=') return r.usage();
       // Recorded apart from the name, so that "-key=" with nothing after it fails as a file that
       // cannot be opened instead of falling back to the input stream.
       r.startup->keyFileGiven = 1;
       r.startup->keyFile = rest + 1;
     }},
    {"create", Match::Prefix, [](Reader& r, const char* rest) { r.flag(rest, &r.settings().create); }},
    {"clients", Match::Prefix,
     [](Reader& r, const char* rest) {
       // The setting is the negative of the option, so yes stores 0. Unlike the flag options, a
       // bare "-clients" is a usage error.
       if (yes(rest))
         r.settings().noClients = 0;
       else if (no(rest))
         r.settings().noClients = 1;
       else
         r.usage();
     }},
    {"transaction", Match::Prefix,
     [](Reader& r, const char* rest) {
       // Without "=" the number becomes 0, which differs from -1: qvsrvStartTransactionLog sets no
       // new number for either, but continueLog opens the log reader differently.
       if (rest[0] != '=')
         r.settings().transactionNumber = 0;
       else
         r.number(rest, 0, INT32_MAX, &r.settings().transactionNumber);
     }},
    {"keeptlog", Match::Exact, [](Reader& r, const char*) { r.settings().keepTransactionLog = 1; }},
    {"scomm", Match::Exact, [](Reader& r, const char*) { r.startup->secureCommunication = 1; }},
    {"sdisk", Match::Exact, [](Reader& r, const char*) { r.startup->encipheredDisk = 1; }},
    {"console", Match::Exact, [](Reader&, const char*) {}},
    {"localonly", Match::Exact, [](Reader& r, const char*) { r.settings().localOnly = 1; }},
    {"logSQL", Match::Exact, [](Reader& r, const char*) { r.settings().logSQL = 1; }},
    {"rlpriv", Match::Exact, [](Reader& r, const char*) { r.settings().rowPrivileges = 1; }},
    {"autocreate", Match::Prefix, [](Reader& r, const char* rest) { r.flag(rest, &r.settings().autoCreate); }},
    {"index", Match::Prefix,
     [](Reader& r, const char* rest) {
       // "=s" is accepted but stores nothing, so it does not undo an earlier "=t".
       if (rest[0] == '=' && rest[1] == 't')
         r.settings().indexMode = 1;
       else if (!(rest[0] == '=' && rest[1] == 's'))
         r.usage();
     }},
    {"rmaster", Match::Exact,
     [](Reader& r, const char*) {
       int32_t& role = r.settings().replicationRole;
       // Between -rmaster and -rclient the first one given wins. After -rcluster this option
       // changes nothing and says nothing.
       if (role == QVSRV_ROLE_STANDALONE) role = QVSRV_ROLE_MASTER;
       if (role == QVSRV_ROLE_CLIENT) r.say("-rmaster ignored -rclient already specified");
     }},
    {"rclient", Match::Exact,
     [](Reader& r, const char*) {
       int32_t& role = r.settings().replicationRole;
       if (role == QVSRV_ROLE_STANDALONE)
         role = QVSRV_ROLE_CLIENT;
       else if (role == QVSRV_ROLE_MASTER)
         r.say("-rclient ignored -rmaster already specified");
       else if (role == QVSRV_ROLE_CLUSTER)
         r.say("-rclient ignored -rcluster already specified");
     }},
    {"rcluster", Match::Prefix,
     [](Reader& r, const char* rest) {
       if (rest[0] == '=')
         r.clusterMembers(rest + 1);
       else if (rest[0])
         r.usage();
       // Reached even after a bad member list; the usage error recorded by then still stops the
       // start.
       r.clusterRole();
     }},
    {"majority", Match::Prefix,
     [](Reader& r, const char* rest) {
       // "=no" is accepted without storing an entry, and a bare "-majority" is a usage error.
       if (!strcmp(rest, "=yes") || !strcmp(rest, "=YES"))
         r.describe("Majority", qvcplNewString("True"));
       else if (strcmp(rest, "=no") && strcmp(rest, "=NO"))
         r.usage();
     }},
    {"autocommit", Match::Prefix, [](Reader& r, const char* rest) { r.flag(rest, &r.settings().autoCommit); }},
    {"port", Match::Prefix, [](Reader& r, const char* rest) { r.number(rest, 0, 65535, &r.settings().port); }},
    {"qvexec", Match::Prefix, [](Reader& r, const char* rest) { r.flag(rest, &r.settings().daemonLink); }},
    {"prvchk", Match::Prefix, [](Reader& r, const char* rest) { r.flag(rest, &r.settings().privilegeCheck); }},
    {"daemon", Match::Exact, [](Reader& r, const char*) { r.settings().detach = 1; }},
    {"b", Match::Exact, [](Reader& r, const char*) { r.settings().detach = 1; }},
    {"version", Match::Exact, [](Reader& r, const char*) { r.startup->version = 1; }},
    {"-version", Match::Exact, [](Reader& r, const char*) { r.startup->version = 1; }},
    {"v", Match::Exact, [](Reader& r, const char*) { r.startup->version = 1; }},
    {"vmlimit=", Match::Prefix,
     [](Reader& r, const char* rest) {
       if (!readNumber(rest, 0, INT32_MAX, &r.startup->vmLimit)) r.usage();
     }},
    {"versions", Match::Prefix,
     [](Reader& r, const char* rest) {
       // The number is checked for form and then discarded.
       int32_t ignored;
       r.number(rest, INT32_MIN, INT32_MAX, &ignored);
     }},
    {"tlog", Match::Prefix,
     [](Reader& r, const char* rest) {
       r.settings().transactionLogGiven = 1;
       if (!strcmp(rest, "=no") || !strcmp(rest, "=NO"))
         r.settings().noTransactionLog = 1;
       else if (!strcmp(rest, "=yes") || !strcmp(rest, "=YES"))
         r.settings().noTransactionLog = 0;
       else
         r.usage();
     }},
    {"upgrade", Match::Prefix,
     [](Reader& r, const char* rest) {
       // "=n" with a number; any other form is 1, but a number out of range
       // is refused rather than cut.
       const char* value = rest[0] == '=' ? rest + 1 : "";
       // Decides whether the value is meant as a number: "=x" is not and gives 1, whereas "=12x"
       // starts like one and is then refused by readNumber.
       const bool digits = (value[0] >= '0' && value[0] <= '9') ||
                           ((value[0] == '-' || value[0] == '+') && value[1] >= '0' && value[1] <= '9');
       if (!digits)
         r.settings().upgrade = 1;
       else if (!readNumber(value, INT32_MIN, INT32_MAX, &r.settings().upgrade))
         r.usage();
     }},
    {"replicator", Match::Prefix,
     [](Reader& r, const char* rest) {
       r.startup->replicatorGiven = 1;
       // A bare "-replicator" is valid, so text, which would report the missing value, is called
       // only when something follows the word.
       if (rest[0]) r.text(rest, &r.startup->replicatorOptions);
     }},
    {"clientlimit=", Match::Prefix,
     [](Reader& r, const char* rest) {
       if (!readNumber(rest, 0, INT32_MAX, &r.startup->descriptorLimit)) r.usage();
     }},
    {"core=", Match::Prefix,
     [](Reader& r, const char* rest) {
       if (rest[0] == 'n' || rest[0] == 'N')
         r.startup->coreLimit = 0;
       else if (rest[0] == 'y' || rest[0] == 'Y')
         r.startup->coreLimit = QVSRV_CORE_YES_MB;
       else if (!(rest[0] >= '0' && rest[0] <= '9' && readNumber(rest, 0, INT32_MAX, &r.startup->coreLimit)))
         r.usage();
     }},
    {"triggers", Match::Prefix,
     [](Reader& r, const char* rest) {
       if (!rest[0] || yes(rest) || (rest[0] == '=' && rest[1] == 'Y'))
         r.settings().triggers = 1;
       else if (no(rest) || (rest[0] == '=' && rest[1] == 'N'))
         r.settings().triggers = 0;
       else
         r.usage();
     }},
};

// Returns the first match in table order, or null for an unknown word. When adding an entry, place
// it before any Prefix word that it begins with, or that earlier entry will take its arguments.
const Option* findOption(const char* word) {
  for (const Option& option : kOptions) {
    const size_t length = strlen(option.word);
    if (option.match == Match::Exact ? strcmp(word, option.word) == 0 : strncmp(word, option.word, length) == 0)
      return &option;
  }
  return nullptr;
}

const char* const kUsage[] = {
    "Usage: Quernvale [-restore[=<filename>]]",
    "                 [-init=<filename>]",
    "                 [-rollforward=<transaction number>|NO]",
    "                 [-clients=yes|no]",
    "                 [-scomm]",
    "                 [-sdisk]",
    "                 [-key=<filename>]",
    "                 [-create]",
    "                 [-rdd]",
    "                 [-logSQL]",
    "                 [-daemon]",
    "                 [-core=no|yes|<limit in MB>]",
    "                 [-port=<port number>]",
    "                 [-replicator[=\"<option string>\"]]",
    "                 [-v] [-version] [--version]",
    "                 databasename",
};

// The first failed consistency check's message, or null.
const char* inconsistency(const QVServerStartup& s) {
  const int32_t role = s.settings.replicationRole;
  if (!s.settings.daemonLink && s.settings.port == 0)
    return "A port number must be specified (-port=<number>) if the -qvexec=no option is specified";
  if (s.replicatorGiven && (role == QVSRV_ROLE_STANDALONE || role == QVSRV_ROLE_CLIENT))
    return "Server must be configured as -rmaster or -rcluster";
  if (!s.restoreName.empty() && !s.initFileName.empty()) return "-restore and -init are mutually exclusive";
  // "-rollforward=no" counts as given too, since it stores 0, and so also needs one of the two
  // options.
  if (s.rollForward != -1 && s.restoreName.empty() && !s.settings.keepTransactionLog)
    return "-rollforward requires -restore or -keeptlog";
  return nullptr;
}

}  // namespace

void qvsrvAppendUsage(std::string* out) {
  for (const char* line : kUsage) {
    *out += line;
    *out += '\n';
  }
}

// Returns QVSRV_GO_ON to continue, or else a status, with any text for the user in startup->out.
// Options end at the first argument that does not begin with "-".
int qvsrvReadCommandLine(int argc, char** argv, QVServerStartup* startup) {
  Reader reader{argc, argv, 1, startup};
  for (; reader.index < argc && argv[reader.index][0] == '-'; reader.index++) {
    const char* word = argv[reader.index] + 1;
    const Option* option = findOption(word);
    if (!option) {
      startup->usageError = 1;
      continue;
    }
    option->read(reader, word + strlen(option->word));
    // A version request ends the reading at once: later arguments are not looked at, and errors
    // noted earlier no longer matter.
    if (startup->version) return 0;
  }
  QVServerSettings& settings = startup->settings;
  // Done after the loop so that a replication role switches automatic creation off wherever
  // -autocreate stood among the options.
  if (settings.replicationRole != QVSRV_ROLE_STANDALONE) settings.autoCreate = 0;
  // Comes before the usage check, so a broken rule is reported by its own message even when
  // usageError is set as well.
  if (const char* message = inconsistency(*startup)) {
    startup->out += message;
    startup->out += '\n';
    return 0;
  }
  const int nameIndex = reader.index;
  if (!startup->nameFromProgram) {
    // The position is tested first: when the name is missing, nameIndex equals argc and argv[argc]
    // is null, which strlen must not be given. The length test in turn protects the unchecked
    // strcpy.
    if (nameIndex != argc - 1 || strlen(argv[nameIndex]) > QVSRV_DATABASE_NAME_MAX)
      startup->usageError = 1;
    else
      strcpy(startup->databaseName, argv[nameIndex]);
  }
  if (startup->usageError) {
    qvsrvAppendUsage(&startup->out);
    return 1;
  }
  return QVSRV_GO_ON;
}

// Does nothing unless -sdisk was given, even if -key was. The caller's input stream is left open;
// only a file opened here is closed.
int qvsrvReadKey(QVServerStartup* startup, FILE* input) {
  if (!startup->encipheredDisk) return QVSRV_GO_ON;
  FILE* stream = input;
  if (startup->keyFileGiven) {
    // The "e" in the mode closes the descriptor on exec, so a program started later does not
    // inherit the open key file.
    stream = fopen(startup->keyFile.c_str(), "re");
    if (!stream) {
      startup->err = "Cannot open key file\n";
      return 1;
    }
  }
  char* text = stream ? ksReadTextFile(stream) : nullptr;
  if (startup->keyFileGiven) fclose(stream);
  if (!text) {
    startup->err = "The key used for en-decryption must be supplied on stdin\n";
    return 1;
  }
  // Stored before the check, so that a refused key is also wiped and freed by the destructor.
  startup->keyText = text;
  if (!kscIsValidKeyText(text)) {
    startup->err = "The supplied key is not a legal key\n";
    return 1;
  }
  return QVSRV_GO_ON;
}
