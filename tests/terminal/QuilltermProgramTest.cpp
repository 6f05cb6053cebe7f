// Quillterm as a user runs it: options, scripts and their errors, the error
// file, check mode with its log, and the start-up file, each in a folder of
// its own with HOME pointing into it.
#ifdef QV_QUILLTERM

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "QVTermDispatch.h"
#include "QVTerminal.h"
#include "QVTestSupport.h"

namespace {

// Most tests here start the built program in a child process and judge it by its exit status, its
// two output streams and the files it leaves behind; the option table instead calls the parser
// in-process. The fixture lays out home and work under dir_, tests fill them through write, run
// starts the program inside work, and read and exists inspect the result. Each test gets its own
// dir_, but runs within one test share it, so a file left by one run is seen by the next and the
// order of steps matters.
class Quillterm : public ::testing::Test {
 protected:
  Quillterm() {
    mkdir(dir_.file("home").c_str(), 0755);
    mkdir(dir_.file("work").c_str(), 0755);
    mkdir(dir_.file("work/scripts").c_str(), 0755);
  }
  // Replaces an existing file. The chmod makes the mode exact: the stream creates files under the
  // umask and keeps the mode of a file already there.
  void write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    std::ofstream(dir_.file(name), std::ios::binary) << text;
    chmod(dir_.file(name).c_str(), mode);
  }
  // A missing file reads as an empty string; use exists to tell the two apart.
  std::string read(const std::string& name) {
    std::ifstream in(dir_.file(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool exists(const std::string& name) { return access(dir_.file(name).c_str(), F_OK) == 0; }
  // Runs Quillterm in work/ with standard input from a file of dir_ (or /dev/null).
  qvtest::ChildResult run(const std::vector<std::string>& args, const std::string& input = "") {
    const std::string home = dir_.file("home"), work = dir_.file("work");
    const std::string inputPath = input.empty() ? "/dev/null" : dir_.file(input);
    // The lambda runs in the child, so the changed standard input, folder and HOME don't reach the
    // test process or later runs.
    return qvtest::RunInChild([&] {
      // The copy that dup2 puts on descriptor 0 doesn't inherit close-on-exec, so it survives
      // execv while the original descriptor is closed.
      int in = open(inputPath.c_str(), O_RDONLY | O_CLOEXEC);
      // 126 marks a failed setup and 127 below a failed execv, both distinct from the 0 and 1 the
      // tests expect. _exit skips the exit handlers and stream flushing inherited from the test
      // process.
      if (in < 0 || dup2(in, 0) < 0 || chdir(work.c_str()) != 0) _exit(126);
      setenv("HOME", home.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(QV_QUILLTERM)};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(QV_QUILLTERM, argv.data());
      _exit(127);
    });
  }
  qvtest::TempDir dir_;
};

TEST_F(Quillterm, OptionErrorsAndMissingScript) {
  qvtest::ChildResult r = run({"-r"});
  EXPECT_TRUE(r.exitedWith(1));
  EXPECT_EQ(r.err, "Unrecognized option -r\n");
  r = run({"-y"});
  EXPECT_TRUE(r.exitedWith(1));
  EXPECT_NE(r.err.find("Unrecognized option -?\n"), std::string::npos) << r.err;
  // An unknown mapping is only a warning: the program goes on with UTF-8, reads its empty input
  // and ends with 0.
  r = run({"-u", "bogus"});
  EXPECT_TRUE(r.exitedWith(0));
  EXPECT_EQ(r.err, std::string(QV_QUILLTERM) + ": Option -u must specify a known mapping. using UTF-8.\n");
  r = run({"missing.sql"});
  EXPECT_TRUE(r.exitedWith(0));
  EXPECT_EQ(r.err, "Cannot read file 'missing.sql'\n");
}

TEST(QuilltermOptions, LaterOptionsWinAndArgumentsAreNotPermuted) {
  const struct {
    std::vector<const char*> args;
    int echoLevel, stopOnError, checkMode;
  } cases[] = {
      {{"-s", "-v"}, 1, 1, 0}, {{"-v", "-s"}, 0, 1, 0}, {{"-n", "-v"}, 1, 1, 2}, {{"-v", "-n"}, 1, 1, 2},
      {{"-p"}, 2, 0, 0},       {{"-i", "-e"}, 2, 1, 0}, {{"-c", "-t"}, 0, 1, 1},
  };
  // Order matters for echo: -s then -v gives level 1, the reverse gives 0. It doesn't for -n with
  // -v, which give check mode 2 and echo 1 both ways. In -i -e, the later -e leaves stop on error
  // at 1.
  for (const auto& c : cases) {
    std::vector<char*> argv{const_cast<char*>("Quillterm")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    QVTerminal t;
    // The closing null pointer is in the vector but not in the argument count, hence the minus
    // one.
    qvtermInit(&t, int(argv.size() - 1), argv.data());
    EXPECT_EQ(qvtermParseOptions(&t), 0);
    EXPECT_EQ(t.echoLevel, c.echoLevel) << c.args[0];
    EXPECT_EQ(t.stopOnError, c.stopOnError) << c.args[0];
    EXPECT_EQ(t.checkMode, c.checkMode) << c.args[0];
    qvtermCommandContextFree(t.commandContext);
  }
  char* argv[] = {const_cast<char*>("Quillterm"),
                  const_cast<char*>("-l"),
                  const_cast<char*>("5"),
                  const_cast<char*>("t.sql"),
                  const_cast<char*>("-x"),
                  const_cast<char*>("a"),
                  nullptr};
  QVTerminal t;
  qvtermInit(&t, 6, argv);
  EXPECT_EQ(qvtermParseOptions(&t), 0);
  EXPECT_EQ(t.fetchLimit, 5);
  EXPECT_EQ(t.noVersionQuery, 0);
  // Index 3 is t.sql, after the program name, -l and its value 5. Parsing ends there, so -x goes
  // to the script and noVersionQuery stays 0.
  EXPECT_EQ(t.firstArgument, 3);
  EXPECT_EQ(t.scriptParameters, (std::vector<std::string>{"t.sql", "-x", "a"}));
  qvtermCommandContextFree(t.commandContext);
}

TEST_F(Quillterm, ScriptParametersFollowTheScript) {
  write("work/t.sql", "SELECT $1, $2, $3;\n");
  qvtest::ChildResult r = run({"-i", "t.sql", "-x", "a"});
  EXPECT_TRUE(r.exitedWith(0));
  // $1 becomes -x, $2 becomes a, and $3, which has no argument, becomes empty text.
  EXPECT_EQ(r.out, "SELECT -x, a, ;\n> No current connection\n");
}

TEST_F(Quillterm, AScriptStopsAtItsFirstErrorUnlessToldNotTo) {
  write("work/scripts/t.sql", "# A script\n\nDELETE FROM t;\nSELECT 2;\n");
  qvtest::ChildResult r = run({"scripts/t.sql"});
  EXPECT_TRUE(r.exitedWith(1));
  EXPECT_EQ(r.out, "# A script\n\nDELETE FROM t;\n> No current connection\n> Exiting due to errors.\n");
  EXPECT_FALSE(exists("work/Quillterm.err"));
  EXPECT_FALSE(exists("work/scripts/Quillterm.err"));

  // Without echo the output shows where the failed statement is.
  write("work/scripts/u.sql", "\n\n  DELETE FROM t;\nSELECT 2;\n");
  r = run({"-s", "scripts/u.sql"});
  EXPECT_TRUE(r.exitedWith(1));
  EXPECT_EQ(r.out,
            "> Statement near line 2 (3):\n> DELETE FROM t;\n> No current connection\n> Exiting due to errors.\n");

  r = run({"-i", "scripts/t.sql"});
  EXPECT_TRUE(r.exitedWith(0));
  EXPECT_EQ(r.out, "# A script\n\nDELETE FROM t;\n> No current connection\nSELECT 2;\n> No current connection\n");
  EXPECT_FALSE(exists("work/Quillterm.err"));
}

TEST_F(Quillterm, PipedInputKeepsTheErrorFileOnlyWithErrors) {
  write("empty.txt", "");
  qvtest::ChildResult r = run({}, "empty.txt");
  EXPECT_TRUE(r.exitedWith(0));
  EXPECT_FALSE(exists("work/Quillterm.err"));
  write("input.txt", "SELECT 1;\n");
  r = run({}, "input.txt");
  EXPECT_TRUE(r.exitedWith(1));
  EXPECT_EQ(r.out, "SELECT 1;\n> No current connection\n> Exiting due to errors.\n");
  // The error file carries the messages without the "> " that marks them in the output, and has no
  // newline at its end.
  EXPECT_EQ(read("work/Quillterm.err"),
            "Statement near line 0 (1):\nSELECT 1;\nNo current connection\n\nExiting due to errors.");
}

TEST_F(Quillterm, BinaryBytesInAScriptAreStatementsLikeAnyOther) {
  const char script[] = "SELECT '\0\x01\xff';\n\x80\x81;\n";
  // The explicit length keeps the embedded zero byte, where a plain C string would end; minus one
  // drops only the literal's own terminator.
  write("work/b.sql", std::string(script, sizeof script - 1));
  qvtest::ChildResult r = run({"-i", "-q", "-s", "b.sql"});
  EXPECT_TRUE(r.exitedWith(0)) << r.err;
  EXPECT_EQ(r.out.find("AddressSanitizer"), std::string::npos);
}

// Check mode: the log t.sql in the current folder, its verdict and status.
TEST_F(Quillterm, CheckModeComparesTheLogWithTheScript) {
  const std::regex passed("==== PASSED t ==== +[0-9]+\\.[0-9]{2}\n");
  // The "> " lines in a script are the expected messages. They match regardless of case and may
  // hold a pattern such as .*, but different wording, an extra line or a missing line fails.
  const struct {
    const char* script;
    bool passes;
  } cases[] = {
      {"SELECT 1;\n> No current connection\n", true},
      {"SELECT 1;\n> no CURRENT connection\n", true},
      {"SELECT 1;\n> No current conn.*\n", true},
      {"SELECT 1;\n> No current session\n", false},
      {"SELECT 1;\n> No current connection\n> one more\n", false},
      {"SELECT 1;\n", false},
  };
  for (const auto& c : cases) {
    // A failed case keeps its log, so it is removed here to let the checks below judge this run
    // alone.
    unlink(dir_.file("work/t.sql").c_str());
    write("work/scripts/t.in", c.script);
    qvtest::ChildResult r = run({"-c", "-i", "scripts/t.in"});
    if (c.passes) {
      EXPECT_TRUE(r.exitedWith(0)) << c.script;
      EXPECT_TRUE(std::regex_match(r.out, passed)) << r.out;
      EXPECT_FALSE(exists("work/t.sql"));
    } else {
      EXPECT_TRUE(r.exitedWith(1)) << c.script;
      // rfind from position 0 tests for a prefix; the rest of the line is not compared.
      EXPECT_EQ(r.out.rfind("==== FAILED t ==== ", 0), 0u) << r.out;
      EXPECT_EQ(read("work/t.sql"), "SELECT 1;\n> No current connection\n");
    }
  }
  // Log only: CHECK, status 0, the log kept (a log of this script is replaced).
  qvtest::ChildResult r = run({"-n", "-i", "scripts/t.in"});
  // The script is still the last case, which lacks its expected message and fails under -c; with
  // -n the same mismatch ends with 0.
  EXPECT_TRUE(r.exitedWith(0));
  EXPECT_EQ(r.out.rfind("==== CHECK  t ==== ", 0), 0u) << r.out;
  EXPECT_TRUE(exists("work/t.sql"));
}

TEST_F(Quillterm, CheckModeNeverWritesOverItsInputOrAnotherFile) {
  write("work/t.sql", "SELECT 1;\n");
  // The log of t.sql would be t.sql in the current folder. The second spelling shows that the same
  // file is recognized under another path.
  for (const char* path : {"t.sql", "./t.sql"}) {
    qvtest::ChildResult r = run({"-c", path});
    EXPECT_TRUE(r.exitedWith(1)) << path;
    EXPECT_EQ(r.err, "The log is the same file as the input file\n");
  }
  write("work/scripts/t.in", "SELECT 1;\n");
  write("work/t.sql", "precious data\n");
  qvtest::ChildResult r = run({"-c", "-i", "scripts/t.in"});
  EXPECT_TRUE(r.exitedWith(1));
  EXPECT_EQ(r.err, "Will not overwrite t.sql: it is not a log of scripts/t.in\n");
  EXPECT_EQ(read("work/t.sql"), "precious data\n");
  EXPECT_FALSE(exists("work/Quillterm.err"));
}

TEST_F(Quillterm, StartupFileRunsOnlyWhenSafe) {
  write("home/.Quilltermrc.sql", "SELECT 'home';\n");
  write("empty.txt", "");
  qvtest::ChildResult r = run({}, "empty.txt");
  EXPECT_TRUE(r.exitedWith(0));  // its errors never end the program
  EXPECT_EQ(r.out, "> Statement near line 0 (1):\n> SELECT 'home';\n> No current connection\n");

  write("work/.Quilltermrc.sql", "SELECT 'here';\n", 0600);
  r = run({}, "empty.txt");
  // The file in the current folder takes precedence, and only one of the two runs.
  EXPECT_NE(r.out.find("SELECT 'here';"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SELECT 'home';"), std::string::npos) << r.out;

  // 0664 lets the group write, so this file is skipped with a message and the one in home runs
  // instead. That one has mode 0644, so being readable by others is no obstacle.
  chmod(dir_.file("work/.Quilltermrc.sql").c_str(), 0664);
  r = run({}, "empty.txt");
  EXPECT_EQ(r.err, "Skipped ./.Quilltermrc.sql: it is not a file of yours that only you may write\n");
  EXPECT_EQ(r.out.find("SELECT 'here';"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SELECT 'home';"), std::string::npos) << r.out;
}

}  // namespace

#endif
