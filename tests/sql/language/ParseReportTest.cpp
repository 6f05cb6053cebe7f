#include <gtest/gtest.h>

#include <algorithm>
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
            "  (180, SY, \"\")  statement expected, at token 2\n"
            "  (485, SY, \"commit; \")\n"
            "  (485, SY, \"        ^\")\n"
            "  (108, SY, \"\")  end of the statement expected (\";\" before the next one), at token 2\n"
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

// The report reaches its writer in pieces of bounded size while it is made,
// and the pieces add up to what qvparseReport gathers.
TEST(ParseReport, WrittenInBoundedPieces) {
  std::string request = "SELECT a";
  for (int i = 0; i < 20000; i++) request += ", b" + std::to_string(i);
  request += " FROM t";
  QVParseReportOptions options{};
  struct Pieces {
    size_t count = 0, largest = 0;
    std::string all;
  } pieces;
  EXPECT_EQ(qvparseReportTo(
                request.data(), request.size(), &options,
                [](void* sink, const char* bytes, size_t length) {
                  auto* p = static_cast<Pieces*>(sink);
                  p->count++;
                  p->largest = std::max(p->largest, length);
                  p->all.append(bytes, length);
                },
                &pieces),
            0);
  std::string whole;
  EXPECT_EQ(qvparseReport(request.data(), request.size(), &options, &whole), 0);
  EXPECT_EQ(pieces.all, whole);
  EXPECT_GT(whole.size(), 4u << 20);
  EXPECT_LT(pieces.largest, 80u * 1024);
  EXPECT_GT(pieces.count, whole.size() / (80 * 1024));
}

// Errors without a text say what was expected where the number tells, and
// where the parser stood; the others keep their bare tuple.
TEST(ParseReport, ErrorsSayWhatWasExpected) {
  struct Case {
    const char* request;
    const char* line;
  } cases[] = {
      {"SELECT a FROM t WHERE x = (1", "  (22, SY, \"\")  \")\" expected, at the end of the text\n"},
      {"SELECT a t", "  (147, SY, \"\")  FROM expected, at the end of the text\n"},
      {"SELECT a FROM t WHERE b BETWEEN 1 OR 2", "  (138, SY, \"\")  AND expected, at token 8\n"},
      {"SELECT CASE WHEN a = 1 ELSE 2 END FROM t", "  (139, SY, \"\")  THEN expected, at token 6\n"},
      // Raised once the "?" is read; it still names the "?", not the token after it.
      {"SELECT * FROM t WHERE a = ? AND b = 1",
       "  (183, SY, \"\")  dynamic parameter not allowed here, at token 7\n"},
      {"SELECT CAST(a AS CHAR(?)) FROM t", "  (183, SY, \"\")  dynamic parameter not allowed here, at token 7\n"},
  };
  for (const Case& c : cases) {
    QVParseReportOptions options{};
    std::string report;
    EXPECT_NE(qvparseReport(c.request, strlen(c.request), &options, &report), 0);
    EXPECT_NE(report.find(c.line), std::string::npos) << c.request << "\n" << report;
  }
  // With positions on, the caret of a "?" not allowed stands under the "?".
  QVParseReportOptions positions{};
  positions.errorPositions = 1;
  const char* parameter = "SELECT * FROM t WHERE a = ? AND b = 1";
  std::string report;
  EXPECT_NE(qvparseReport(parameter, strlen(parameter), &positions, &report), 0);
  const size_t caret = report.find("(485, SY, \"" + std::string(strchr(parameter, '?') - parameter, ' ') + "^\")");
  const size_t excerpt = report.find("(485, SY, \"SELECT * FROM t WHERE a = ? AND b = \")");
  EXPECT_TRUE(caret != std::string::npos && excerpt != std::string::npos) << report;
  EXPECT_EQ(qvparseExpectedText(22), std::string("\")\" expected"));
  EXPECT_EQ(qvparseExpectedText(485), nullptr);
}

// Addresses are masked in one pass: a run of 16 hex digits, with the "0x"
// before it, is one "@", and a longer run keeps its digits past the 16th
// (names that look like addresses are masked as well).
TEST(ParseReport, MaskedDumpHidesEveryAddress) {
  QVParseReportOptions options{};
  std::string report;
  const char* request = "SELECT x0123456789abcdef0123, y0x0123456789abcdef, z0123456789abcde FROM t";
  EXPECT_EQ(qvparseReport(request, strlen(request), &options, &report), 0);
  const std::string tree = report.substr(report.find("\ntree\n"));
  for (const char* line : {"  @ [179, 4] List: @, NULL\n", " Identifier: NULL, x@0123\n", " Identifier: NULL, y@\n",
                           " Identifier: NULL, z0123456789abcde\n"})
    EXPECT_NE(tree.find(line), std::string::npos) << line << " in\n" << tree;
}

}  // namespace
