// The keyword list: loaded once from the daemon's text, then only read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "QVCKeywords.h"
#include "QVCommonDefs.h"

namespace {

// Runs the keyword list against a fake daemon. The fixture installs fakeDaemon as the source of
// the text, a test puts the reply in gText and calls the loader, and gAsked counts how often the
// source was really asked. The list and the installed function are global state, so both are reset
// around each test. gText is not, so a test must set or clear it before it loads.
int gAsked = 0;
std::string gText;

// Returns a fresh heap copy on each call; an empty gText gives null, a daemon without a text.
char* fakeDaemon(QVCExecHandler*) {
  gAsked++;
  return gText.empty() ? nullptr : strdup(gText.c_str());
}

// Any non-null handler stands for a daemon; the fake answers for it.
QVCExecHandler* const kHandler = reinterpret_cast<QVCExecHandler*>(&gAsked);

class Keywords : public testing::Test {
 protected:
  void SetUp() override {
    qvckwReset();
    qvckwSetKeywordsTextFunction(fakeDaemon);
    gAsked = 0;
  }
  void TearDown() override {
    qvckwSetKeywordsTextFunction(nullptr);
    qvckwReset();
  }
};

TEST_F(Keywords, LoadedOnceAndMatchedExactly) {
  gText = "3\nSELECT\nFROM\nWHERE\n";
  EXPECT_EQ(qvckwIsKeyword("SELECT"), 0);
  EXPECT_EQ(qvckwCount(), 0);
  // A null handler returns 0 before the source is asked, so gAsked stays 0 even though gText is
  // ready.
  EXPECT_EQ(qvckwLoadKeywords(nullptr), 0);
  EXPECT_EQ(gAsked, 0);
  EXPECT_EQ(qvckwLoadKeywords(kHandler), 1);
  EXPECT_EQ(gAsked, 1);
  EXPECT_EQ(qvckwCount(), 3);
  EXPECT_STREQ(qvckwKeywordAtIndex(0), "SELECT");
  EXPECT_STREQ(qvckwKeywordAtIndex(1), "FROM");
  EXPECT_STREQ(qvckwKeywordAtIndex(2), "WHERE");
  EXPECT_EQ(qvckwKeywordAtIndex(3), nullptr);
  EXPECT_EQ(qvckwKeywordAtIndex(-1), nullptr);
  EXPECT_EQ(qvckwIsKeyword("FROM"), 1);
  EXPECT_EQ(qvckwIsKeyword("from"), 0);
  EXPECT_EQ(qvckwIsKeyword("FRO"), 0);
  EXPECT_EQ(qvckwIsKeyword(nullptr), 0);
  // A second load succeeds from the list already held.
  EXPECT_EQ(qvckwLoadKeywords(kHandler), 1);
  EXPECT_EQ(gAsked, 1);
}

TEST_F(Keywords, TextsShorterOrLongerThanTheirCount) {
  struct Case {
    const char* text;
    int count;
    const char* last;
  };
  // The first line is an upper limit: 5 with two words gives 2, 1 with two words gives 1, and a
  // first line that is no number counts as 0. The load returns 1 even for an empty list, and the
  // last word needs no newline.
  const Case cases[] = {
      {"5\nA\nB\n", 2, "B"},
      {"5\nA\nB", 2, "B"},
      {"1\nA\nB\n", 1, "A"},
      {"0\nA\n", 0, nullptr},
      {"x\n", 0, nullptr},
  };
  for (const Case& c : cases) {
    // Without this the loader would keep the previous case's list and not read the new text.
    qvckwReset();
    gText = c.text;
    EXPECT_EQ(qvckwLoadKeywords(kHandler), 1) << c.text;
    EXPECT_EQ(qvckwCount(), c.count) << c.text;
    if (c.last) {
      EXPECT_STREQ(qvckwKeywordAtIndex(c.count - 1), c.last) << c.text;
    }
    EXPECT_EQ(qvckwKeywordAtIndex(c.count), nullptr) << c.text;
  }
}

// Without a daemon's text the installation's keyword file (which the build
// writes from the SQL reader's table) is read; without that too, nothing
// loads and a later call tries again.
TEST_F(Keywords, TheInstallationsFileWhenNoDaemonAnswers) {
  gText.clear();
  int32_t loaded = qvckwLoadKeywords(kHandler);
  // The installation is found by that first read.
  const char* library = QVCommonPath(QVPathLibrary);
  struct stat info{};
  bool present = library && stat((std::string(library) + "/Keywords.txt").c_str(), &info) == 0;
  EXPECT_EQ(loaded, present ? 1 : 0);
  EXPECT_EQ(gAsked, 1);
  if (present) {
    EXPECT_GT(qvckwCount(), 100);
    EXPECT_EQ(qvckwIsKeyword("SELECT"), 1);
    EXPECT_EQ(qvckwIsKeyword("DATETIME_INTERVAL_PRECISION"), 1);
    EXPECT_EQ(qvckwIsKeyword("select"), 0);
  } else {
    gText = "1\nA\n";
    EXPECT_EQ(qvckwLoadKeywords(kHandler), 1);
  }
}

TEST_F(Keywords, ATextOfAHundredThousandBytesLoadsWhole) {
  const int words = 14000;
  gText = std::to_string(words) + "\n";
  char word[16];
  for (int i = 0; i < words; i++) {
    // Seven bytes a word: 14000 words make 98000, and the count line adds 6.
    snprintf(word, sizeof word, "K%05d\n", i);
    gText += word;
  }
  ASSERT_GT(gText.size(), 98000u);
  ASSERT_EQ(qvckwLoadKeywords(kHandler), 1);
  EXPECT_EQ(qvckwCount(), words);
  EXPECT_STREQ(qvckwKeywordAtIndex(words - 1), "K13999");
  EXPECT_EQ(qvckwIsKeyword("K13999"), 1);
  EXPECT_EQ(qvckwIsKeyword("K14000"), 0);
}

}  // namespace
