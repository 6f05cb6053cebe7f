// Parsing stays linear in the request's length: nested parenthesised row
// values whose items a set or join word follows used to be read again at
// every level (exponential in the nesting). The bound is on the parse-tree
// cells the parse allocates, which discarded readings used to leave behind
// too: a deterministic count, not a clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ParserTestSupport.h"

namespace {

using qvtest::ParserContext;

uint64_t cellsUsed(QVExecuteContext* c) {
  uint64_t n = 0;
  for (const IL1Zone* z = c->il1Zone; z; z = z->previous) n += z->used;
  return n;
}

// prefix, then shape nested depth times around innermost ("%" marks where
// the next level goes).
std::string nested(const char* prefix, const std::string& shape, const char* innermost, int depth) {
  std::string text = innermost;
  const size_t at = shape.find('%');
  for (int i = 0; i < depth; i++) text = shape.substr(0, at) + text + shape.substr(at + 1);
  return prefix + text;
}

TEST(ParseLinear, NestedRowValuesFollowedBySetWords) {
  const struct {
    const char* prefix;
    const char* shape;
    const char* innermost;
    bool accepted;
  } cases[] = {
      // An IN list whose one item is a query that UNION continues.
      {"SELECT * FROM t WHERE a IN ", "(SELECT a FROM t WHERE b IN % UNION SELECT a FROM u)", "(1)", true},
      // Parenthesised operands of set operations, as the text writer puts them.
      {"SELECT * FROM t WHERE a IN ", "((%) UNION (SELECT a FROM u))", "SELECT a FROM t", true},
      {"SELECT * FROM t WHERE a IN ", "((%) INTERSECT ALL (VALUES (1)))", "VALUES (2)", true},
      // Scalar subqueries in select lists, each a set operation.
      {"SELECT * FROM t WHERE a = ", "(SELECT % FROM t EXCEPT SELECT 2 FROM t)", "1", true},
      // The shape: groups of bare parentheses around row values.
      {"SELECT * FROM t WHERE (a, b) IN ", "((%))", "(1, 2)", true},
      // Parenthesised joined tables where a value was possible (the table
      // name that begins them is read again, nothing more).
      {"SELECT * FROM t WHERE a IN ", "(% CROSS JOIN u)", "t", true},
      // Refused statements must not be slow either.
      {"SELECT * FROM t WHERE a IN ", "((%) UNION (1))", "1", false},
      {"SELECT * FROM t WHERE a IN ", "(SELECT a FROM % CROSS JOIN u)", "t", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    std::vector<double> perByte;
    for (int depth : {4, 8, 16, 32}) {
      const std::string text = nested(c.prefix, c.shape, c.innermost, depth);
      ParserContext parser;
      const qvtest::ParseResult result = parser.parse(text, nullptr, false);
      EXPECT_EQ(result.errors.empty(), c.accepted) << text << (result.errors.empty() ? "" : result.errors[0]);
      perByte.push_back(double(cellsUsed(parser.get())) / double(text.size()));
      // Cells per byte of request stay flat as the nesting grows; checked at
      // each depth, so that a parse that doubles its work a level ends
      // before the next depth's takes its time.
      ASSERT_LE(perByte.back(), 2 * perByte.front()) << "depth " << depth << ", " << perByte.front()
                                                      << " cells a byte at depth 4";
    }
  }
}

}  // namespace
