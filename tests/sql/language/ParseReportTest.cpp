#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QVParseReport.h"

namespace {

TEST(ParseReport, TokensErrorsVerdictAndMaskedTree) {
  QVParseReportOptions options{};
  options.errorPositions = 1;
  std::string report;
  const char* text = "commit; foo";
  // Each syntax error counts with its two position tuples.
  EXPECT_EQ(qvparseReport(text, strlen(text), &options, &report), 6);
  EXPECT_EQ(report,
            "tokens\n"
            "  0: 55 COMMIT\n"
            "  1: 325 ;\n"
            "  2: 340 identifier \"foo\"\n"
            "errors\n"
            "  (180, SY, \"\")\n"
            "  (485, SY, \"commit; \")\n"
            "  (485, SY, \"        ^\")\n"
            "  (108, SY, \"\")\n"
            "  (485, SY, \"commit; \")\n"
            "  (485, SY, \"        ^\")\n"
            "rejected\n"
            "tree\n"
            "  @ [179, 4] List: @, NULL\n"
            "     @ [171, 2] COMMIT\n"
            "packed\n"
            "  00000002 00000002 00000000 00000002 000000ab\n");

  std::string accepted;
  options = QVParseReportOptions{1, 1, 0, nullptr};
  EXPECT_EQ(qvparseReport("GO SET UNIQUE = ? FOR t GO", 26, &options, &accepted), 0);
  EXPECT_NE(accepted.find("\naccepted\n"), std::string::npos) << accepted;
}

// The text section lists what the writer gives for each statement of an
// accepted request, and is left out of a rejected one.
TEST(ParseReport, TextSectionOnlyForAcceptedRequests) {
  QVParseReportOptions options{};
  options.writeStatementText = [](QVExecuteContext*, const IL1Atom* statement, std::string* out) {
    *out += statement ? "written" : "null";
  };
  std::string accepted, rejected;
  EXPECT_EQ(qvparseReport("COMMIT; ROLLBACK", 16, &options, &accepted), 0);
  EXPECT_NE(accepted.find("\ntext\n  written\n  written\npacked\n"), std::string::npos) << accepted;
  EXPECT_NE(qvparseReport("COMMIT foo", 10, &options, &rejected), 0);
  EXPECT_EQ(rejected.find("\ntext\n"), std::string::npos) << rejected;
}

}  // namespace
