/*
 * Drives the log functions and judges them by the lines they leave behind. Tests of file output
 * open a log in a temporary directory, write to it, release it and then read the file back; tests
 * of standard output and standard error run their body in a child process and look at the captured
 * text. A newly opened log file begins with a marker line, so written text starts at index 1 and
 * line counts are one higher than the lines written.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "KSFile.h"
#include "QVCommonDefs.h"
#include "QVPrint.h"
#include "QVTestSupport.h"

using qvtest::RunInChild;
using qvtest::TempDir;

namespace {

// getline drops the line feed and adds nothing for a final one: "a\n" gives one line, "a\n\n"
// gives two, the second empty. A last line without a line feed still counts.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A file that cannot be opened gives an empty list, so it shows up in the callers as a wrong line
// count.
std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return splitLines(text.str());
}

// The text behind "YYYY-MM-DD HH:MM:SS ", or "<unstamped>".
std::string unstamped(const std::string& line) {
  static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  // The stamp is 19 characters and a blank, hence 20. Only the shape is compared, not whether the
  // digits form a real date.
  if (line.size() < 20 || !std::regex_match(line.substr(0, 20), stamp)) return "<unstamped>";
  return line.substr(20);
}

// The whole text has to match, so a stamped line must go through unstamped first. The marker
// carries a time of its own in either case.
bool isMarker(const std::string& text) {
  static const std::regex marker(R"(-- \*\*\* New log file point: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \*\*\*)");
  return std::regex_match(text, marker);
}

TEST(Log, StampedAndPlainLines) {
  TempDir dir;
  for (int stamp : {1, 0}) {
    SCOPED_TRACE(stamp);
    std::string path = dir.file("log" + std::to_string(stamp));
    QVPrint* log = qvprAllocInitWithFilename(path.c_str(), stamp);
    ASSERT_NE(log, qvprStandardLog());
    // A missing line feed is added and a present one is not doubled. An empty text writes nothing,
    // and neither does the pair whose second half is empty: "alone" is absent from the expected
    // lines.
    qvprWrite(log, "abc");
    qvprWrite(log, "def\n");
    qvprWrite(log, "\n");
    qvprWrite(log, "");
    qvprPrintfToLog(log, "n=%d", 5);
    qvprPrintfNoEcho(log, "%s", std::string(5000, 'w').c_str());
    qvprPrintfToLog(log, "%s", std::string(9000, 'z').c_str());
    qvprWritePair(log, "first", "second");
    qvprWritePair(log, "alone", "");
    qvprWritePairNoEcho(log, "third", "fourth");
    qvprRelease(log);

    auto lines = fileLines(path);
    // The marker and the ten expected lines. The text of 9000 characters must arrive with exactly
    // QVPR_FORMAT_MAX of them, the one of 5000 whole.
    ASSERT_EQ(lines.size(), 11u);
    const std::string expected[] = {"abc", "def", "", "n=5", std::string(5000, 'w'),
                                    std::string(QVPR_FORMAT_MAX, 'z'), "first", "second", "third", "fourth"};
    EXPECT_TRUE(isMarker(stamp ? unstamped(lines[0]) : lines[0])) << lines[0];
    for (size_t i = 1; i < lines.size(); i++) {
      const std::string& want = expected[i - 1];
      if (want.empty() || !stamp)
        EXPECT_EQ(lines[i], want) << i;  // a lone line feed is never stamped
      else
        EXPECT_EQ(unstamped(lines[i]), want) << i;
    }
  }
}

TEST(Log, UnopenableFileFallsBackToStandardOutput) {
  TempDir dir;
  // The directory "missing" is never created, so opening the file for appending fails.
  std::string path = dir.file("missing/db.log");
  auto result = RunInChild([&] {
    QVPrint* log = qvprAllocInitWithFilename(path.c_str(), 1);
    // The child reports a failed check through its exit status, which exitedWith(0) then catches
    // in the parent.
    if (log != qvprStandardLog()) _exit(1);
    qvprWrite(log, "still logged");
    qvprRelease(log);  // never releases the standard log
    qvprWriteStandard("after release");
    // Without a file name the log can still be written to and released, but its text goes nowhere:
    // "dropped" is not among the three lines.
    QVPrint* none = qvprAllocInitWithFilename(nullptr, 1);
    qvprWrite(none, "dropped");
    qvprRelease(none);
  });
  ASSERT_TRUE(result.exitedWith(0)) << result.err;
  auto lines = splitLines(result.out);
  ASSERT_EQ(lines.size(), 3u) << result.out;
  EXPECT_EQ(unstamped(lines[0]), "Could not open " + path + " in append mode, using stdout");
  EXPECT_EQ(unstamped(lines[1]), "still logged");
  EXPECT_EQ(unstamped(lines[2]), "after release");
}

TEST(Log, EchoCopiesToStandardOutputFirst) {
  TempDir dir;
  std::string path = dir.file("echo.log");
  auto result = RunInChild([&] {
    qvprInitialize();
    QVPrint* log = qvprAllocInitWithFilename(path.c_str(), 0);
    qvprSetEcho(log, 1);
    qvprWrite(log, "both");
    qvprWritePair(log, "p1", "p2");
    // The NoEcho call skips the copy even while echo is on, so it appears in the file only.
    qvprPrintfNoEcho(log, "file only");
    qvprSetEcho(log, 0);
    qvprWrite(log, "file again");
    qvprRelease(log);
  });
  ASSERT_TRUE(result.exitedWith(0));
  auto out = splitLines(result.out);
  ASSERT_EQ(out.size(), 3u) << result.out;
  // The log was opened without stamps, yet its copy on standard output must have one: unstamped
  // would give "<unstamped>" otherwise.
  EXPECT_EQ(unstamped(out[0]), "both");
  EXPECT_EQ(unstamped(out[1]), "p1");
  EXPECT_EQ(unstamped(out[2]), "p2");
  auto file = fileLines(path);
  // file[0] is compared with itself because the marker's time varies; the other five lines are
  // what is checked.
  EXPECT_EQ(file, (std::vector<std::string>{file[0], "both", "p1", "p2", "file only", "file again"}));
}

TEST(Log, TraceLogIsUnstampedOnStandardError) {
  auto result = RunInChild([] {
    QVCommonSetDebug(1);
    qvprInitialize();
    qvprWriteTrace("t1");
    qvprWriteTrace("t2\n");
    qvprWriteTrace("");
    qvprWriteTrace(nullptr);
  });
  ASSERT_TRUE(result.exitedWith(0));
  // The exact text shows that "t2\n" got no second line feed and that the empty and null texts
  // wrote nothing.
  EXPECT_EQ(result.err, "t1\nt2\n");
  EXPECT_EQ(result.out, "");
}

// Local time text of now + offset seconds, as rotated names carry it.
std::string rotationStamp(int offset) {
  time_t when = time(nullptr) + offset;
  struct tm parts;
  localtime_r(&when, &parts);
  char text[32];
  // Four digits for the year and two for each of the five other parts make 14, the count the
  // rotation test expects behind the path.
  strftime(text, sizeof text, "%Y%m%d%H%M%S", &parts);
  return text;
}

TEST(Log, RotationNeverLosesAnEarlierFile) {
  TempDir dir;
  std::string path = dir.file("db.log");
  QVPrint* log = qvprAllocInitWithFilename(path.c_str(), 0);
  qvprWrite(log, "one");
  char name[KSF_PATH_MAX];
  ASSERT_EQ(qvprStartNewFile(log, name, sizeof name), 1);
  EXPECT_TRUE(std::regex_match(std::string(name), std::regex(path + R"(\.\d{14})"))) << name;
  std::string first = name;

  // Whatever second the next rotation falls in, its plain name is taken.
  std::set<std::string> taken;
  for (int offset = 0; offset <= 2; offset++) {
    std::string candidate = path + "." + rotationStamp(offset);
    // The first rotated file may already hold one of these names. It must not be overwritten, as
    // its content is checked below.
    if (!ksfExists(candidate.c_str())) {
      std::ofstream(candidate) << "someone else's\n";
      taken.insert(candidate);
    }
  }
  qvprWrite(log, "two");
  ASSERT_EQ(qvprStartNewFile(log, name, sizeof name), 1);
  std::string second = name;
  // The first rotated file can be the one that blocked the plain name, so it counts as taken for
  // the next check. It is removed again afterwards because it holds "one", not the text of the
  // planted files.
  taken.insert(first);
  ASSERT_GT(second.size(), 2u);
  // With the plain name taken, the rotation appends ".1" to it instead of replacing the file.
  EXPECT_EQ(second.substr(second.size() - 2), ".1");
  EXPECT_TRUE(taken.count(second.substr(0, second.size() - 2))) << second;
  taken.erase(first);
  qvprWrite(log, "three");
  qvprRelease(log);

  auto firstLines = fileLines(first);
  ASSERT_EQ(firstLines.size(), 2u);
  EXPECT_EQ(firstLines[1], "one");
  auto secondLines = fileLines(second);
  ASSERT_EQ(secondLines.size(), 2u);
  EXPECT_TRUE(isMarker(secondLines[0]));
  EXPECT_EQ(secondLines[1], "two");
  for (const std::string& other : taken) EXPECT_EQ(fileLines(other), std::vector<std::string>{"someone else's"});
  auto current = fileLines(path);
  ASSERT_EQ(current.size(), 2u);
  EXPECT_TRUE(isMarker(current[0]));
  EXPECT_EQ(current[1], "three");

  char untouched[8] = "keep";
  // For the standard log the call reports success and leaves the name buffer as it was.
  EXPECT_EQ(qvprStartNewFile(qvprStandardLog(), untouched, sizeof untouched), 1);
  EXPECT_STREQ(untouched, "keep");
}

TEST(Log, FailedReopeningLeavesTheLogSilent) {
  TempDir dir;
  std::string folder = dir.file("gone");
  std::string path = folder + "/db.log";
  auto result = RunInChild([&] {
    ksfMakeDirectory(folder.c_str());
    QVPrint* log = qvprAllocInitWithFilename(path.c_str(), 0);
    // The folder goes away while the log is open, so the rotation cannot open a new file at the
    // same path and returns 0.
    ksfRemoveDirectory(folder.c_str(), 1, 1);
    char name[KSF_PATH_MAX];
    if (qvprStartNewFile(log, name, sizeof name) != 0) _exit(1);
    qvprWrite(log, "nowhere");
    qvprRelease(log);
  });
  ASSERT_TRUE(result.exitedWith(0));
  auto lines = splitLines(result.out);
  // Only the notice reaches standard output. The text written afterwards does not, although the
  // notice speaks of using stdout.
  ASSERT_EQ(lines.size(), 1u) << result.out;
  EXPECT_EQ(unstamped(lines[0]), "Could not open " + path + " in append mode, using stdout");
}

TEST(Log, ThreadsNeverMixWithinALine) {
  TempDir dir;
  std::string path = dir.file("busy.log");
  QVPrint* log = qvprAllocInitWithFilename(path.c_str(), 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([log, t] {
      // Each thread writes a single letter, so a line mixed from two threads shows as unequal
      // characters.
      std::string text(300, static_cast<char>('a' + t));
      for (int i = 0; i < 200; i++) {
        if (i % 2)
          qvprWrite(log, text.c_str());
        else
          qvprWritePair(log, text.c_str(), text.c_str());
      }
    });
  for (auto& thread : threads) thread.join();
  qvprRelease(log);
  auto lines = fileLines(path);
  // Of its 200 rounds a thread spends 100 on single lines and 100 on pairs, which makes 300 lines;
  // four threads and the marker give 1201.
  ASSERT_EQ(lines.size(), 1u + 4u * 300u);
  for (size_t i = 1; i < lines.size(); i++) {
    std::string text = unstamped(lines[i]);
    ASSERT_EQ(text, std::string(300, text[0])) << i;
  }
}

// Pairs written while another thread rotates the file all land, each pair
// whole in one file (ThreadSanitizer checks that the stream is read under
// the log's mutex).
TEST(Log, PairsWhileRotating) {
  TempDir dir;
  std::string path = dir.file("db.log");
  QVPrint* log = qvprAllocInitWithFilename(path.c_str(), 0);
  constexpr int kPairs = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; t++)
    writers.emplace_back([log, t] {
      for (int i = 0; i < kPairs; i++) {
        std::string first = "first " + std::to_string(t) + " " + std::to_string(i);
        std::string second = "second " + std::to_string(t) + " " + std::to_string(i);
        if (t == 0)
          qvprWritePair(log, first.c_str(), second.c_str());
        else
          qvprWritePairNoEcho(log, first.c_str(), second.c_str());
      }
    });
  for (int r = 0; r < 20; r++) {
    char name[KSF_PATH_MAX];
    // EXPECT is needed here: a failing ASSERT would return with the writers not yet joined, and
    // destroying a joinable std::thread terminates the process.
    EXPECT_EQ(qvprStartNewFile(log, name, sizeof name), 1);
  }
  for (auto& writer : writers) writer.join();
  qvprRelease(log);
  int pairs = 0;
  // The pairs are spread over the current file and the rotated ones, so the whole directory is
  // read.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    auto lines = fileLines(entry.path());
    for (size_t i = 0; i < lines.size(); i++) {
      if (lines[i].rfind("first ", 0) != 0) continue;
      // A pair torn apart by a rotation would leave its first half as the last line of a file and
      // fail here.
      ASSERT_LT(i + 1, lines.size());
      // For "first 1 7", substr(6) gives "1 7", so the next line must be "second 1 7".
      EXPECT_EQ(lines[i + 1], "second " + lines[i].substr(6));
      pairs++;
    }
  }
  EXPECT_EQ(pairs, 2 * kPairs);
}

}  // namespace
