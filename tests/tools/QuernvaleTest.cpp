// The Quernvale server program as the daemon or a user starts it: its exit
// statuses and messages, the options file, the service name and the key,
// from an installation in a temporary folder.
#ifdef QV_QUERNVALE

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "QVTestSupport.h"

namespace {

// Builds a small installation in a temporary folder and starts the server program from it through
// a symbolic link in bin, so that the program finds its base folder, and the Databases folder in
// it, from there. The tests place option or key files with write(), start the program with run()
// and compare its output, its exit status and the files it leaves. The folder belongs to one test,
// but several starts within a test share it, so what one start leaves behind is there for the
// next.
class Quernvale : public ::testing::Test {
 protected:
  Quernvale() {
    for (const char* folder : {"Library", "bin", "Databases"}) mkdir(dir_.file(folder).c_str(), 0755);
    link("Quernvale");
  }
  // bin/<name> standing for the program.
  void link(const std::string& name) {
    // Inside the fixture this link hides the system's link(). symlink does not replace an existing
    // entry, so a second call with the same name records a failure.
    EXPECT_EQ(symlink(QV_QUERNVALE, dir_.file("bin/" + name).c_str()), 0);
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.file(name), std::ios::binary) << text;
  }
  // Runs bin/<program> with args and standard input from inputPath.
  qvtest::ChildResult run(const std::vector<std::string>& args, const std::string& program = "Quernvale",
                          const char* inputPath = "/dev/null") {
    const std::string path = dir_.file("bin/" + program);
    return qvtest::RunInChild([&] {
      // The descriptor itself closes at exec, while the copy that dup2 makes as standard input
      // stays open for the program.
      int in = open(inputPath, O_RDONLY | O_CLOEXEC);
      if (in < 0 || dup2(in, 0) < 0) _exit(126);
      // The program gets the path of the link as its own name, which is what lets the service test
      // choose a database by the name in bin.
      std::vector<char*> argv{const_cast<char*>(path.c_str())};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    });
  }
  std::string database(const std::string& name) const { return dir_.file("Databases/" + name); }
  qvtest::TempDir dir_;
};

int lineCount(const std::string& text) {
  int n = 0;
  // Adds one for each line end, so a last line without one is not counted: "a\nb" gives 1.
  for (char c : text) n += c == '\n';
  return n;
}

TEST_F(Quernvale, VersionUsageAndConsistency) {
  for (const char* option : {"-version", "--version", "-v"}) {
    qvtest::ChildResult version = run({option});
    EXPECT_TRUE(version.exitedWith(0)) << option;
    EXPECT_NE(version.out.find("Quernvale Server - 4.1.15\n"), std::string::npos) << version.out;
  }
  // In order: no database, two databases, a port above 65535, a negative limit and a name of 1025
  // characters.
  const std::vector<std::vector<std::string>> usage = {
      {}, {"sales", "stock"}, {"-port=70000", "sales"}, {"-clientlimit=-5", "sales"}, {std::string(1025, 'n')}};
  for (const auto& args : usage) {
    qvtest::ChildResult result = run(args);
    EXPECT_TRUE(result.exitedWith(1)) << result.out;
    // rfind from position 0 can match only at the very start, so nothing may be printed before the
    // usage text.
    EXPECT_EQ(result.out.rfind("Usage: Quernvale [-restore[=<filename>]]\n", 0), 0u) << result.out;
    EXPECT_EQ(lineCount(result.out), 16);
  }
  qvtest::ChildResult replicator = run({"-replicator", "-rclient", "sales"});
  // This refusal ends with 0, unlike the usage errors above, so only the message tells it from a
  // normal end.
  EXPECT_TRUE(replicator.exitedWith(0));
  EXPECT_EQ(replicator.out, "Server must be configured as -rmaster or -rcluster\n");
}

// Without direct SQL a new database cannot be made whole: the start says
// so, stops, ends with 0 and leaves no database behind.
TEST_F(Quernvale, ANewDatabaseCannotBeMadeYetAndSaysSo) {
  qvtest::ChildResult result = run({"-debug", "sales"});
  EXPECT_TRUE(result.exitedWith(0)) << result.out << result.err;
  EXPECT_NE(result.out.find("The new database could not be bootstrapped, stopping\n"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find(" Stopped\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(" Done\n"), std::string::npos) << result.out;
  // The log stays in Databases after the failed start, while the database file must be absent;
  // access returns 0 only for a file that exists.
  EXPECT_EQ(access(database("sales.qv.log").c_str(), F_OK), 0);
  EXPECT_NE(access(database("sales.qv").c_str(), F_OK), 0) << "no database is made";
}

TEST_F(Quernvale, OptionsFileAndServiceName) {
  // The option shows its effect without a running server: it demands a port, none is given, and
  // the message proves that the file was read.
  write("Databases/sales.options", "-qvexec=no\n");
  qvtest::ChildResult merged = run({"sales"});
  EXPECT_TRUE(merged.exitedWith(0));
  EXPECT_EQ(merged.out, "A port number must be specified (-port=<number>) if the -qvexec=no option is specified\n");
  // One more argument: the file is not read (and the server starts).
  qvtest::ChildResult unmerged = run({"-logSQL", "sales"});
  EXPECT_TRUE(unmerged.exitedWith(0));
  EXPECT_EQ(unmerged.out.find("A port number must be specified"), std::string::npos) << unmerged.out;
  // The starts below use the sales database too and must reach the bootstrapping message, so the
  // file goes first.
  unlink(database("sales.options").c_str());

  link("QuernvaleServicesales");
  // The database is the part of the name after QuernvaleService, here sales, whatever the
  // arguments are. Two names given to plain Quernvale bring the usage text, but here stock and
  // books are passed over.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"stock", "books"}}) {
    qvtest::ChildResult service = run(args, "QuernvaleServicesales");
    EXPECT_TRUE(service.exitedWith(0));
    EXPECT_NE(service.out.find("Bootstrapping new database: " + database("sales.qv")), std::string::npos)
        << service.out;
  }
}

TEST_F(Quernvale, KeyIntake) {
  const std::string missing = dir_.file("missing.key");
  qvtest::ChildResult noFile = run({"-sdisk", "-key=" + missing, "sales"});
  EXPECT_TRUE(noFile.exitedWith(1));
  EXPECT_EQ(noFile.err, "Cannot open key file\n");
  write("bad.key", "this is no key\n");
  qvtest::ChildResult bad = run({"-sdisk", "-key=" + dir_.file("bad.key"), "sales"});
  EXPECT_TRUE(bad.exitedWith(1));
  EXPECT_EQ(bad.err, "The supplied key is not a legal key\n");
  // With no -key and an empty standard input from /dev/null, the start is refused with the same
  // message as for the bad file.
  qvtest::ChildResult empty = run({"-sdisk", "sales"});
  EXPECT_TRUE(empty.exitedWith(1));
  EXPECT_EQ(empty.err, "The supplied key is not a legal key\n");
  // Without -sdisk the key file is not even opened.
  qvtest::ChildResult plain = run({"-key=" + missing, "sales"});
  EXPECT_EQ(plain.err.find("Cannot open key file"), std::string::npos) << plain.err;
}

TEST_F(Quernvale, WithoutAnInstallationItEnds) {
  // A folder of its own, with bin but no Library or Databases, because the fixture's folder
  // already holds an installation.
  qvtest::TempDir bare;
  mkdir(bare.file("bin").c_str(), 0755);
  ASSERT_EQ(symlink(QV_QUERNVALE, bare.file("bin/Quernvale").c_str()), 0);
  // An installation in one of these places could serve as the base folder, and the expected
  // message would not come, so the test is skipped.
  for (const char* root : {"/Library/Quernvale", "/Local/Library/Quernvale", "/opt/Quernvale", "/usr/Quernvale",
                           "/usr/lib/Quernvale", "/usr/local/Quernvale", "/usr/local/share/Quernvale"})
    if (access(root, F_OK) == 0) GTEST_SKIP() << root << " is an installation";
  const std::string path = bare.file("bin/Quernvale");
  qvtest::ChildResult result = qvtest::RunInChild([&] {
    execl(path.c_str(), path.c_str(), "sales", static_cast<char*>(nullptr));
    _exit(127);
  });
  EXPECT_TRUE(result.exitedWith(1));
  EXPECT_NE(result.out.find("Could not determine base directory"), std::string::npos) << result.out;
}

}  // namespace

#endif  // QV_QUERNVALE
