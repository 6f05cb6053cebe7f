// Every test binary starts the foundation runtime as a program does.
//
// Besides, for the test script, which sets QV_TEST_RESULTS to a file: a
// test that skips appends "skipped Suite.Case: reason", so that the run's
// summary says by name what did not run and why, and each run appends
// "counted <passed> <failed> <skipped>" at its end, from which the summary
// counts test cases (ctest counts suites). A run whose every test skipped
// exits 77, which ctest shows as skipped. None of this applies in a child
// run (qvtest::RunSelf), whose exit status its parent test reads.
//
// The plain storage driver's data syncs are left out (QV_TEST_NO_DATA_SYNC,
// see IOPlainDriver.cpp) unless the environment already sets the variable
// (ctest sets it to 0 for the crash and durability suites): no other test
// can see a sync reach the disk, and a sync costs milliseconds per commit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "KSDiagnostics.h"
#include "KSThread.h"
#include "KSZone.h"
#include "QVTestSupport.h"

namespace {

// One append per line, so that binaries running side by side never mix
// their lines.
void appendLine(const char* path, const std::string& line) {
  int file = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (file < 0) return;
  if (write(file, line.data(), line.size()) < 0) perror(path);
  close(file);
}

class SkipLog : public testing::EmptyTestEventListener {
 public:
  explicit SkipLog(const char* path) : path_(path) {}

  void OnTestEnd(const testing::TestInfo& test) override {
    const testing::TestResult& result = *test.result();
    if (!result.Skipped()) return;
    std::string reason;
    for (int i = 0; i < result.total_part_count(); i++) {
      const testing::TestPartResult& part = result.GetTestPartResult(i);
      if (part.skipped() && part.message() && *part.message()) reason = part.message();
    }
    for (char& c : reason)
      if (c == '\n') c = ' ';
    appendLine(path_.c_str(), "skipped " + std::string(test.test_suite_name()) + "." + test.name() + ": " +
                                  (reason.empty() ? "no reason given" : reason) + "\n");
  }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  setenv("QV_TEST_NO_DATA_SYNC", "1", 0);
  ksInitialize();
  ksthInitializeMain();
  // A child run that tests the table before initialisation asks to skip it.
  if (!qvtest::InChildRun("QV_TEST_NO_KSDEBUG")) KSDebug();
  // A death test's child is this program again with an internal flag, which
  // InitGoogleTest takes out of argv.
  bool deathTestChild = false;
  for (int i = 1; i < argc; i++)
    if (std::strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0) deathTestChild = true;
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const bool childRun = GTEST_FLAG_GET(also_run_disabled_tests) || deathTestChild;
  const char* results = childRun ? nullptr : getenv("QV_TEST_RESULTS");
  if (results && !*results) results = nullptr;
  if (results) testing::UnitTest::GetInstance()->listeners().Append(new SkipLog(results));
  const int status = RUN_ALL_TESTS();
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  if (results && !GTEST_FLAG_GET(list_tests))
    appendLine(results, "counted " + std::to_string(run.successful_test_count()) + " " +
                            std::to_string(run.failed_test_count()) + " " + std::to_string(run.skipped_test_count()) +
                            "\n");
  if (status == 0 && !childRun && run.test_to_run_count() > 0 && run.skipped_test_count() == run.test_to_run_count())
    return 77;
  return status;
}
