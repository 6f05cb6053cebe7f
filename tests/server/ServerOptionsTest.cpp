// The server's command line read in-process: the option table, the
// consistency checks, the usage text, the service name, the options file
// and the key intake.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KSCipherKey.h"
#include "QVCPList.h"
#include "QVCommonDefs.h"
#include "QVServerEntry.h"
#include "QVServerOptions.h"
#include "QVTestSupport.h"

namespace {

// Holds what one command line left behind: the returned status and the startup record it was read
// into. The record sits behind a unique_ptr, so a Read can be moved out of readLine but not
// copied. The reference from settings() points into that record and is good only as long as the
// Read lives.
struct Read {
  int status = 0;
  std::unique_ptr<QVServerStartup> startup = std::make_unique<QVServerStartup>();
  const QVServerSettings& settings() const { return startup->settings; }
};

// The command line "Quernvale <args>"; with a service name the program's
// name gives the database "sales".
Read readLine(const std::vector<std::string>& args, bool serviceName = false) {
  // The vector holds pointers into the literals and into the caller's strings, without copies, so
  // args has to outlive the call that reads them.
  std::vector<char*> argv{const_cast<char*>(serviceName ? "QuernvaleServicesales" : "Quernvale")};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // As in main, a null pointer ends the vector and is not counted, hence the size() - 1 passed as
  // argc below.
  argv.push_back(nullptr);
  Read r;
  // The program's name is looked at before the line is read, because the reader decides from
  // nameFromProgram whether a database name must still follow among the arguments.
  r.startup->nameFromProgram =
      qvsrvServiceDatabaseName(argv[0], r.startup->databaseName, sizeof r.startup->databaseName) ? 1 : 0;
  r.status = qvsrvReadCommandLine(int(argv.size() - 1), argv.data(), r.startup.get());
  return r;
}

// Copies the cluster's member names in list order, so a comparison with the result checks the
// order as well as the names.
std::vector<std::string> members(const QVServerSettings& s) {
  std::vector<std::string> names;
  QVCPList* list = qvcplValueForKey(s.clusterDescription, "MemberNames");
  for (int32_t i = 0; i < qvcplCount(list); i++) names.emplace_back(qvcplString(qvcplValueAtIndex(list, i)));
  return names;
}

// One row of the table test: the arguments after the program's name, the status expected, and a
// look at the record. A nullptr check leaves the function empty, and then the row tests only the
// status and, for status 1, the usage text.
struct OptionCase {
  std::vector<std::string> args;
  int status;  // QVSRV_GO_ON, or the exit status
  std::function<void(const Read&)> check;
};

const std::string kSales = "sales";

// Rows are independent of one another. Many come in groups that show an option absent, bare, with
// a good value and with a bad one, so a change to one form should be held against its neighbours.
const OptionCase kOptionCases[] = {
    {{"sales"}, QVSRV_GO_ON,
     [](const Read& r) {
       EXPECT_STREQ(r.startup->databaseName, "sales");
       // The default driver is 3, while a bare -rdd gives 0 and -rdd=16 gives 16, so leaving the
       // option out differs from giving it without a number.
       EXPECT_EQ(r.settings().storageDriver, 3);
       EXPECT_EQ(r.settings().debugLevel, 0);
       // -1 means that no transaction was asked for. It can't be 0, because that is what a bare
       // -transaction stores.
       EXPECT_EQ(r.settings().transactionNumber, -1);
       // rollForward has three kinds of value: -1 when the option is absent, 0 for NO, and
       // otherwise the number given, such as 12.
       EXPECT_EQ(r.startup->rollForward, -1);
       EXPECT_EQ(qvsrvCoreLimitBytes(*r.startup), 0u) << "no -core=: core files off";
       // 0 stands for no -clientlimit= at all. Further down, a limit of 300 comes back unchanged,
       // while 20000 comes back as 10200.
       EXPECT_EQ(qvsrvDescriptorLimit(*r.startup), 0);
       EXPECT_EQ(r.startup->out, "");
     }},
    {{"-debug", "sales"}, QVSRV_GO_ON, [](const Read& r) { EXPECT_EQ(r.settings().debugLevel, 1); }},
    {{"-debug=5", "sales"}, QVSRV_GO_ON, [](const Read& r) { EXPECT_EQ(r.settings().debugLevel, 5); }},
    {{"-debug=x", "sales"}, 1, nullptr},
    {{"-debug=", "sales"}, 1, nullptr},
    {{"-dbglevel", "3", "-dbgclass", "tvq", "sales"}, QVSRV_GO_ON,
     [](const Read& r) {
       // Unlike the options with an equals sign, -dbglevel and -dbgclass take the next argument as
       // their value. Here "3" and "tvq" are used up that way, which leaves "sales" as the only
       // database name.
       EXPECT_EQ(r.startup->foundationDebugLevel, 3);
       EXPECT_EQ(r.startup->debugClasses, std::vector<std::string>{"tvq"});
       EXPECT_STREQ(r.startup->databaseName, "sales");
     }},
    {{"-rclient", "-rmaster", "sales"}, QVSRV_GO_ON,
     [](const Read& r) {
       // The role given first stays, and the second one is only reported in out. The line is still
       // accepted, so the status is not enough to notice the conflict.
       EXPECT_EQ(r.settings().replicationRole, QVSRV_ROLE_CLIENT);
       EXPECT_EQ(r.startup->out, "-rmaster ignored -rclient already specified");
     }},
    {{"-rmaster", "-rclient", "sales"}, QVSRV_GO_ON,
     [](const Read& r) {
       EXPECT_EQ(r.settings().replicationRole, QVSRV_ROLE_MASTER);
       EXPECT_EQ(r.startup->out, "-rclient ignored -rmaster already specified");
     }},
    {{"-rmaster", "-rcluster", "sales"}, QVSRV_GO_ON,
     [](const Read& r) { EXPECT_EQ(r.settings().replicationRole, QVSRV_ROLE_CLUSTER); }},
    {{"-rclient", "-rcluster", "sales"}, QVSRV_GO_ON,
     [](const Read& r) {
       // Order and role both count: -rcluster replaces an earlier -rmaster, as the row above
       // shows, but it does not replace an earlier -rclient.
       EXPECT_EQ(r.settings().replicationRole, QVSRV_ROLE_CLIENT);
       EXPECT_EQ(r.startup->out, "-rcluster ignored -rclient already specified");
     }},
    {{"-rcluster=sales,stock@h2\nbooks", "-majority=YES", "sales"}, QVSRV_GO_ON,
     [](const Read& r) {
       EXPECT_EQ(r.settings().replicationRole, QVSRV_ROLE_CLUSTER);
       // Commas and newlines both separate members, and a member without a host gets @localhost.
       // So "sales,stock@h2\nbooks" becomes three names, of which only stock keeps a host of its
       // own.
       EXPECT_EQ(members(r.settings()),
                 (std::vector<std::string>{"sales@localhost", "stock@h2", "books@localhost"}));
       // The value is stored in one fixed spelling, whatever was typed: YES on the line becomes
       // the string True in the description.
       EXPECT_STREQ(qvcplString(qvcplValueForKey(r.settings().clusterDescription, "Majority")), "True");
     }},
    {{"-rcluster=@h2", "sales"}, 1,
     [](const Read& r) { EXPECT_EQ(qvcplValueForKey(r.settings().clusterDescription, "MemberNames"), nullptr); }},
    {{"-rclusterx", "sales"}, 1, [](const Read& r) { EXPECT_EQ(r.settings().replicationRole, 3); }},
    {{"-majority=maybe", "sales"}, 1, nullptr},
    {{"-autocreate", "sales"}, QVSRV_GO_ON, [](const Read& r) { EXPECT_EQ(r.settings().autoCreate, 1); }},
    {{"-autocreate", "-rmaster", "sales"}, QVSRV_GO_ON,
     [](const Read& r) { EXPECT_EQ(r.settings().autoCreate, 0) << "no user creation in a replication role"; }},
    {{"-rdd", "sales"}, QVSRV_GO_ON, [](const Read& r) { EXPECT_EQ(r.settings().storageDriver, 0); }},
    {{"-rdd=16", "sales"}, QVSRV_GO_ON, [](const Read& r) { EXPECT_EQ(r.settings().storageDriver, 16); }},
    {{"-rdd=", "sales"}, 1, nullptr},
    {{"-rddx", "sales"}, 1, nullptr},
    {{"-tlog=maybe", "sales"}, 1, [](const Read& r) { EXPECT_EQ(r.settings().transactionLogGiven, 1); }},
    {{"-tlog=NO", "sales"}, QVSRV_GO_ON,
     [](const Read& r) {
       EXPECT_EQ(r.settings().noTransactionLog, 1);
       // This flag records that -tlog= was on the line, apart from its value. It is set for yes or
       // no, and the row above finds it set even when the value is refused.
       EXPECT_EQ(r.settings().transactionLogGiven, 1);
     }},
    {{"-tlog=yes", "sales"}, QVSRV_GO_ON, [](const Read& r) { EXPECT_EQ(r.settings().noTransactionLog, 0); }},
    {{"-noopt", "sales"}, QVSRV_GO_ON, [](const Read& r) { EXPECT_EQ(r.settings().noopt, -1); }},
    {{"-noopt=6", "sales"}, QVSRV_GO_ON, [](const Read& r) { EXPECT_EQ(r.settings().noopt, 6); }},
    {{"-noopt=", "sales"}, 1, nullptr},
    {{"-index=t", "sales"}, QVSRV_GO_ON, [](const Read& r) { EXPECT_EQ(r.settings().indexMode, 1); }},
    {{"-index=s", "sales"}, QVSRV_GO_ON, [](const Read& r) { EXPECT_EQ(r.settings().indexMode, 0); }},
    {{"-index", "sales"}, 1, nullptr},
    {{"-transaction", "sales"}, QVSRV_GO_ON, [](const Read& r) { EXPECT_EQ(r.settings().transactionNumber, 0); }},
    {{"-transaction=17", "sales"}, QVSRV_GO_ON,
     [](const Read& r) { EXPECT_EQ(r.settings().transactionNumber, 17); }},
    {{"-transaction=x", "sales"}, 1, nullptr},
    {{"-core=yes", "sales"}, QVSRV_GO_ON,
     [](const Read& r) { EXPECT_EQ(qvsrvCoreLimitBytes(*r.startup), 1500ull * 1048576); }},
    {{"-core=N", "sales"}, QVSRV_GO_ON, [](const Read& r) { EXPECT_EQ(qvsrvCoreLimitBytes(*r.startup), 0u); }},
    {{"-core=12", "sales"}, QVSRV_GO_ON, [](const Read& r) { EXPECT_EQ(r.startup->coreLimit, 12); }},
    {{"-core=maybe", "sales"}, 1, nullptr},
    {{"-clientlimit=20000", "sales"}, QVSRV_GO_ON,
     [](const Read& r) { EXPECT_EQ(qvsrvDescriptorLimit(*r.startup), 10200); }},
    {{"-clientlimit=300", "sales"}, QVSRV_GO_ON,
     [](const Read& r) { EXPECT_EQ(qvsrvDescriptorLimit(*r.startup), 300); }},
    {{"-clientlimit=-5", "sales"}, 1, nullptr},
    {{"-port=4000", "sales"}, QVSRV_GO_ON, [](const Read& r) { EXPECT_EQ(r.settings().port, 4000); }},
    {{"-port=65535", "sales"}, QVSRV_GO_ON, [](const Read& r) { EXPECT_EQ(r.settings().port, 65535); }},
    {{"-port=70000", "sales"}, 1, nullptr},
    {{"-port=99999999999", "sales"}, 1, nullptr},
    {{"-port=-1", "sales"}, 1, nullptr},
    {{"-port", "sales"}, 1, nullptr},
    {{"-vmlimit=100", "sales"}, QVSRV_GO_ON, [](const Read& r) { EXPECT_EQ(r.startup->vmLimit, 100); }},
    {{"-vmlimit=lots", "sales"}, 1, nullptr},
    {{"-restore", "sales"}, QVSRV_GO_ON, [](const Read& r) { EXPECT_EQ(r.startup->restoreName, "*"); }},
    {{"-restore=B_1", "-rollforward=NO", "sales"}, QVSRV_GO_ON,
     [](const Read& r) {
       EXPECT_EQ(r.startup->restoreName, "B_1");
       EXPECT_EQ(r.startup->rollForward, 0);
     }},
    {{"-keeptlog", "-rollforward=12", "sales"}, QVSRV_GO_ON,
     [](const Read& r) { EXPECT_EQ(r.startup->rollForward, 12); }},
    {{"-restore=", "sales"}, 1, nullptr},
    {{"-rollforward=", "-restore", "sales"}, 1, nullptr},
    {{"-init=", "sales"}, 1, nullptr},
    {{"-init=setup.sql", "sales"}, QVSRV_GO_ON,
     [](const Read& r) { EXPECT_EQ(r.startup->initFileName, "setup.sql"); }},
    {{"-key", "sales"}, 1, nullptr},
    {{"-key=/k", "-sdisk", "-scomm", "sales"}, QVSRV_GO_ON,
     [](const Read& r) {
       // The line supplies only the file's name. The key text itself is taken in by qvsrvReadKey,
       // which the KeyIntake tests cover.
       EXPECT_EQ(r.startup->keyFile, "/k");
       EXPECT_EQ(r.startup->encipheredDisk, 1);
       EXPECT_EQ(r.startup->secureCommunication, 1);
     }},
    {{"-create", "-clients=no", "-autocommit=n", "-prvchk", "-triggers=N", "sales"}, QVSRV_GO_ON,
     [](const Read& r) {
       EXPECT_EQ(r.settings().create, 1);
       // The fields differ in sense: -clients=no switches noClients on, while -autocommit=n
       // switches autoCommit off. The row also mixes no, n and N, which are all accepted as a
       // negative answer.
       EXPECT_EQ(r.settings().noClients, 1);
       EXPECT_EQ(r.settings().autoCommit, 0);
       EXPECT_EQ(r.settings().privilegeCheck, 1);
       EXPECT_EQ(r.settings().triggers, 0);
     }},
    {{"-create=q", "sales"}, 1, nullptr},
    {{"-clients", "sales"}, 1, nullptr},
    {{"-localonly", "-logSQL", "-rlpriv", "-console", "-b", "-triggers", "sales"}, QVSRV_GO_ON,
     [](const Read& r) {
       EXPECT_EQ(r.settings().localOnly, 1);
       // Option names are matched with their case: the same option written -logsql is a usage
       // error two rows on.
       EXPECT_EQ(r.settings().logSQL, 1);
       EXPECT_EQ(r.settings().rowPrivileges, 1);
       EXPECT_EQ(r.settings().detach, 1);
       EXPECT_EQ(r.settings().triggers, 1);
     }},
    {{"-logsql", "sales"}, 1, nullptr},
    {{"-upgrade", "sales"}, QVSRV_GO_ON, [](const Read& r) { EXPECT_EQ(r.settings().upgrade, 1); }},
    {{"-upgrade=3", "sales"}, QVSRV_GO_ON, [](const Read& r) { EXPECT_EQ(r.settings().upgrade, 3); }},
    {{"-upgrade=99999999999", "sales"}, 1, nullptr},
    {{"-versions=2", "sales"}, QVSRV_GO_ON, nullptr},
    {{"-versions", "sales"}, 1, nullptr},
    {{"-qvexec=no", "-port=5000", "sales"}, QVSRV_GO_ON,
     [](const Read& r) { EXPECT_EQ(r.settings().daemonLink, 0); }},
    {{"-rmaster", "-replicator", "sales"}, QVSRV_GO_ON,
     [](const Read& r) {
       // A bare -replicator leaves the option text empty, the same as when it is absent, so a
       // separate flag has to tell the two apart. The row needs -rmaster too, since -replicator
       // without a master or cluster role ends the program.
       EXPECT_EQ(r.startup->replicatorGiven, 1);
       EXPECT_EQ(r.startup->replicatorOptions, "");
     }},
    {{"-rcluster", "-replicator=-port 7 x", "sales"}, QVSRV_GO_ON,
     [](const Read& r) { EXPECT_EQ(r.startup->replicatorOptions, "-port 7 x"); }},
    {{"-rmaster", "-replicator=", "sales"}, 1, nullptr},
    {{"-version", "-bogus"}, 0, [](const Read& r) { EXPECT_EQ(r.startup->version, 1); }},
    {{"--version"}, 0, [](const Read& r) { EXPECT_EQ(r.startup->version, 1); }},
    {{"-v"}, 0, [](const Read& r) { EXPECT_EQ(r.startup->version, 1); }},
    {{"-bogus", "sales"}, 1, nullptr},
    {{}, 1, nullptr},
    {{"sales", "stock"}, 1, nullptr},
    {{"-logSQL", "sales", "-port=1"}, 1, nullptr},
    {{std::string(1024, 'n')}, QVSRV_GO_ON,
     [](const Read& r) { EXPECT_EQ(strlen(r.startup->databaseName), 1024u); }},
    {{std::string(1025, 'n')}, 1, nullptr},
};

// Reads each row through readLine and compares the status, then runs the row's own check.
TEST(ServerOptions, Table) {
  for (const OptionCase& c : kOptionCases) {
    std::string line;
    // Arguments over 40 characters are cut in the trace, so the rows with names of 1024 and 1025
    // characters don't flood a failure message.
    for (const std::string& a : c.args) line += (a.size() > 40 ? a.substr(0, 40) + "..." : a) + " ";
    SCOPED_TRACE(line);
    // A new record for every row keeps settings from one line out of the next.
    Read r = readLine(c.args);
    EXPECT_EQ(r.status, c.status);
    // Only status 1 stands for a usage error. The version rows end with 0 and are not searched for
    // the usage text.
    if (c.status == 1) {
      EXPECT_NE(r.startup->out.find("Usage: Quernvale"), std::string::npos);
    }
    // Checks also run on refused lines, because some rows look at what was stored before the
    // refusal. The test for an empty function is needed, since calling one would throw.
    if (c.check) c.check(r);
  }
}

// These lines are refused although nothing is misspelt: the options contradict or lack one
// another. The program then ends with status 0, so a caller must compare with QVSRV_GO_ON and
// can't take 0 as leave to start.
TEST(ServerOptions, ConsistencyChecksEndWithStatusZero) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } kCases[] = {
      {{"-qvexec=no", "sales"},
       "A port number must be specified (-port=<number>) if the -qvexec=no option is specified\n"},
      {{"-replicator", "-rclient", "sales"}, "Server must be configured as -rmaster or -rcluster\n"},
      {{"-replicator", "sales"}, "Server must be configured as -rmaster or -rcluster\n"},
      {{"-restore", "-init=x.sql", "sales"}, "-restore and -init are mutually exclusive\n"},
      {{"-rollforward=NO", "sales"}, "-rollforward requires -restore or -keeptlog\n"},
      // The first check that fails speaks, before any usage error.
      {{"-qvexec=no", "-replicator", "-bogus"},
       "A port number must be specified (-port=<number>) if the -qvexec=no option is specified\n"},
  };
  for (const auto& c : kCases) {
    Read r = readLine(c.args);
    EXPECT_EQ(r.status, 0) << c.message;
    // The whole output is compared, which also shows that neither a second message nor the usage
    // text follows the first one.
    EXPECT_EQ(r.startup->out, c.message);
  }
}

TEST(ServerOptions, UsageText) {
  std::string usage;
  qvsrvAppendUsage(&usage);
  std::vector<std::string> lines;
  // Each pass takes the text up to the next newline and moves one past it: "ab\ncd\n" gives "ab"
  // from 0 to 2 and "cd" from 3 to 5, then the search from 6 ends the loop. Text after the last
  // newline would not be counted as a line.
  for (size_t at = 0, end; (end = usage.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(usage.substr(at, end - at));
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0], "Usage: Quernvale [-restore[=<filename>]]");
  EXPECT_EQ(lines[13], "                 [-replicator[=\"<option string>\"]]");
  EXPECT_EQ(lines[15], "                 databasename");
}

// The prescan answers only 0 or 1, unlike the full reading. For -debug=5 it gives 1 where the full
// reading stores 5, and for a bare -debug it gives 0 where the full reading stores 1.
TEST(ServerOptions, DebugPrescan) {
  const struct {
    std::vector<const char*> args;
    int32_t level;
  } kCases[] = {{{"-debug=5"}, 1}, {{"-debug=0"}, 0}, {{"-debug"}, 0}, {{"-debug="}, 0}, {{"x", "-debug=2"}, 1}};
  for (const auto& c : kCases) {
    // No null pointer is added here, so the prescan has to stop by the count alone.
    std::vector<char*> argv{const_cast<char*>("Quernvale")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    EXPECT_EQ(qvsrvPrescanDebugLevel(int(argv.size()), argv.data()), c.level) << c.args[0];
  }
}

// The database name is what follows "QuernvaleService" in the last part of the program's path.
// With nothing after it there is no name, and a folder called QuernvaleService doesn't count.
TEST(ServerOptions, ServiceProgramNamesTheDatabase) {
  const struct {
    const char* program;
    const char* name;  // null: not a service name
  } kCases[] = {{"QuernvaleServicesales", "sales"},
                {"/opt/Quernvale/bin/QuernvaleServicesales", "sales"},
                {"QuernvaleService", nullptr},
                {"Quernvale", nullptr},
                {"/QuernvaleService/bin/Quernvale", nullptr}};
  for (const auto& c : kCases) {
    // One byte more than the longest name leaves room for the terminating zero.
    char name[QVSRV_DATABASE_NAME_MAX + 1] = {};
    EXPECT_EQ(qvsrvServiceDatabaseName(c.program, name, sizeof name), c.name != nullptr) << c.program;
    if (c.name) {
      EXPECT_STREQ(name, c.name);
    }
  }
  // No name argument: the options alone make a whole line.
  Read r = readLine({"-logSQL"}, true);
  EXPECT_EQ(r.status, QVSRV_GO_ON);
  EXPECT_STREQ(r.startup->databaseName, "sales");
  // The same empty line without a service name is a usage error in the option table; here the name
  // is already known.
  EXPECT_EQ(readLine({}, true).status, QVSRV_GO_ON);
  EXPECT_EQ(readLine({"-dbglevel"}, true).status, QVSRV_GO_ON) << "dbglevel last consumes nothing";
  // Without a service name, two plain arguments are refused with status 1. With one they are let
  // through.
  EXPECT_EQ(readLine({"sales", "stock"}, true).status, QVSRV_GO_ON);
}

// ---- The options file ----

class OptionsFile : public ::testing::Test {
 protected:
  OptionsFile() {
    for (const char* folder : {"Library", "bin", "Databases"}) mkdir(dir_.file(folder).c_str(), 0755);
    // Points the common definitions at the temporary folder, so that the merge looks for the
    // options file in the Databases folder made above.
    QVCommonDefs(dir_.path().c_str());
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.file(name), std::ios::binary) << text;
  }
  void configure(const std::string& text) {
    write("Library/Quernvale.config", text);
    // The constructor's call came before the configuration file was written, so the definitions
    // are loaded again to take in the new text.
    QVCommonDefs(dir_.path().c_str());
  }
  // The merged vector of "Quernvale <args>".
  std::vector<std::string> merge(std::vector<std::string> args) {
    // The program's name goes in before any pointer is taken, because inserting moves the strings
    // and would leave earlier pointers dangling.
    args.insert(args.begin(), "Quernvale");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = int(args.size());
    char** vector = argv.data();
    // Both the count and the vector are passed by address, so the merge can replace them. From
    // here on only vector and argc are used, not argv.
    qvsrvMergeOptionsFile(&argc, &vector);
    // Copied into strings before returning, because entries can point into args, which ends with
    // this function.
    std::vector<std::string> out(vector, vector + argc);
    EXPECT_EQ(vector[argc], nullptr);
    return out;
  }
  qvtest::TempDir dir_;
};

// The file's text is cut before each hyphen, the pieces are trimmed, and they go between the
// program's name and the database's. "-logSQL -port=4000\n" with the argument "sales" therefore
// gives four entries. The merge happens only when the database name is the sole argument.
TEST_F(OptionsFile, Merging) {
  using Line = std::vector<std::string>;
  const struct {
    const char* what;
    std::string text;  // of Databases/sales.options
    Line args, merged;
  } kCases[] = {
      {"pieces between program and name", "-logSQL -port=4000\n", {"sales"},
       {"Quernvale", "-logSQL", "-port=4000", "sales"}},
      {"a final .qv is replaced", "-logSQL\n", {"sales.qv"}, {"Quernvale", "-logSQL", "sales.qv"}},
      {"the folder part is dropped", "-logSQL", {"/elsewhere/sales"}, {"Quernvale", "-logSQL", "/elsewhere/sales"}},
      {"lines and tabs trimmed", "  -rmaster\t\n-port=4000 \n", {"sales"},
       {"Quernvale", "-rmaster", "-port=4000", "sales"}},
      {"a hyphen inside a value splits it", "-key=/keys/my-key\n", {"sales"},
       {"Quernvale", "-key=/keys/my", "-key", "sales"}},
      {"text without a hyphen changes nothing", "logSQL port=4000\n", {"sales"}, {"Quernvale", "sales"}},
      {"text before the first hyphen stays", "logSQL -port=4000", {"sales"},
       {"Quernvale", "logSQL", "-port=4000", "sales"}},
      {"one more argument: not read", "-logSQL\n", {"-debug", "sales"}, {"Quernvale", "-debug", "sales"}},
      {"an empty file", "", {"sales"}, {"Quernvale", "sales"}},
  };
  for (const auto& c : kCases) {
    // Opening the stream truncates the file, so a row doesn't see the text of the row before it.
    write("Databases/sales.options", c.text);
    EXPECT_EQ(merge(c.args), c.merged) << c.what;
  }
  // The last row leaves an empty file behind, which is a different case from having none, so it is
  // removed first.
  unlink(dir_.file("Databases/sales.options").c_str());
  EXPECT_EQ(merge({"sales"}), (Line{"Quernvale", "sales"})) << "no file";
}

// Follows the split value through to the reader. The merge yields "-key=/keys/my" and a bare
// "-key", and a bare -key is a usage error, so a path with a hyphen can't be given in the options
// file.
TEST_F(OptionsFile, HyphenInAValueIsAUsageError) {
  write("Databases/sales.options", "-key=/keys/my-key\n");
  std::vector<std::string> merged = merge({"sales"});
  std::vector<char*> argv;
  for (std::string& a : merged) argv.push_back(a.data());
  argv.push_back(nullptr);
  QVServerStartup startup;
  EXPECT_EQ(qvsrvReadCommandLine(int(merged.size()), argv.data(), &startup), 1);
}

// Both files exist and hold different options. That only -rmaster arrives shows that the
// configured file is read instead of the default one, not in addition to it.
TEST_F(OptionsFile, ConfigurationNamesAnotherFile) {
  write("Databases/sales.options", "-logSQL\n");
  write("elsewhere.options", "-rmaster\n");
  configure("sales.options = \"" + dir_.file("elsewhere.options") + "\"\n");
  EXPECT_EQ(merge({"sales"}), (std::vector<std::string>{"Quernvale", "-rmaster", "sales"}));
}

TEST_F(OptionsFile, LargeFilesAreReadWithoutOverflowOrRefused) {
  std::string text;
  // The piece has 11 characters, so 100000 of them make 1100000, enough for the size asserted
  // below.
  for (int i = 0; i < 100000; i++) text += "-port=4000 ";
  ASSERT_GE(text.size(), 1000000u);
  write("Databases/sales.options", text);
  std::vector<std::string> merged = merge({"sales"});
  // 100000 pieces plus the program's name and the database's. The pieces take up places 1 to
  // 100000, which is why the last one is checked at 100000.
  ASSERT_EQ(merged.size(), 100002u);
  EXPECT_EQ(merged[1], "-port=4000");
  EXPECT_EQ(merged[100000], "-port=4000");
  std::vector<char*> argv;
  for (std::string& a : merged) argv.push_back(a.data());
  argv.push_back(nullptr);
  QVServerStartup startup;
  // Repeating an option is no error, even 100000 times.
  EXPECT_EQ(qvsrvReadCommandLine(int(merged.size()), argv.data(), &startup), QVSRV_GO_ON);
  EXPECT_EQ(startup.settings.port, 4000);
  // Beyond the bound the file is not read at all.
  write("Databases/sales.options", std::string(QVSRV_OPTIONS_FILE_MAX + 1, '-'));
  // The text is nothing but hyphens, so a merged piece would raise the count above the two names
  // that were passed in.
  EXPECT_EQ(merge({"sales"}).size(), 2u);
}

// ---- The key ----

class KeyIntake : public ::testing::Test {
 protected:
  // One fixed file name is used, so a later call overwrites the key text of an earlier one.
  std::string keyFile(const std::string& text) {
    const std::string path = dir_.file("key");
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Generates a key and returns its text form with a newline added. The text is copied to a local
  // buffer first, so the key can be released before the string is built.
  static std::string legalKeyText() {
    KSCipherKey* key = kscNewKey(kscKindDES);
    char text[kscKeyTextSize];
    kscKeyText(key, text);
    kscReleaseKey(key);
    return std::string(text) + "\n";
  }
  // Reads the key with standard input holding input.
  int read(QVServerStartup* startup, const std::string& input) {
    // qvsrvReadKey takes the stream as an argument, so a temporary file can stand in for standard
    // input; it disappears when closed.
    FILE* in = tmpfile();
    fwrite(input.data(), 1, input.size(), in);
    // Writing leaves the position at the end. Without going back to the start, the reader would
    // find no input in any of the cases.
    rewind(in);
    const int status = qvsrvReadKey(startup, in);
    fclose(in);
    return status;
  }
  qvtest::TempDir dir_;
};

TEST_F(KeyIntake, Cases) {
  const std::string legal = legalKeyText();
  const struct {
    const char* what;
    int sdisk;
    const char* keyText;  // of the key file; null: -key names a missing file; "-": no -key
    std::string input;    // standard input
    int status;
    const char* err;
  } kCases[] = {
      {"missing key file", 1, nullptr, "", 1, "Cannot open key file\n"},
      {"key file without key text", 1, "not a key\n", "", 1, "The supplied key is not a legal key\n"},
      {"empty standard input", 1, "-", "", 1, "The supplied key is not a legal key\n"},
      {"key from the file", 1, legal.c_str(), "", QVSRV_GO_ON, ""},
      {"key from standard input", 1, "-", legal, QVSRV_GO_ON, ""},
      {"-key without -sdisk reads nothing", 0, nullptr, legal, QVSRV_GO_ON, ""},
  };
  for (const auto& c : kCases) {
    QVServerStartup startup;
    startup.encipheredDisk = c.sdisk;
    // The null test comes first, since strcmp must not be given null. A null keyText enters the
    // branch and names a missing file, a text names a file holding it, and "-" skips the branch,
    // so the key has to come from standard input.
    if (!c.keyText || strcmp(c.keyText, "-") != 0) {
      startup.keyFileGiven = 1;
      startup.keyFile = c.keyText ? keyFile(c.keyText) : dir_.file("missing");
    }
    EXPECT_EQ(read(&startup, c.input), c.status) << c.what;
    EXPECT_EQ(startup.err, c.err) << c.what;
    // Only a successful read with an enciphered disk has to leave a key. The assertion before the
    // comparison keeps a null pointer out of the std::string constructor.
    if (c.status == QVSRV_GO_ON && c.sdisk) {
      ASSERT_NE(startup.keyText, nullptr) << c.what;
      // The stored text keeps its final newline, and it is the same whether it came from the file
      // or from standard input.
      EXPECT_EQ(std::string(startup.keyText), legal) << c.what;
    }
    if (!c.sdisk) {
      // This row names a missing key file and still expects success and no message. The file is
      // therefore not opened when the disk is not enciphered, and the legal key waiting on
      // standard input is left alone.
      EXPECT_EQ(startup.keyText, nullptr) << c.what;
    }
  }
}

}  // namespace
