// Stored trees read back garbled or forged: a catalogue row's packed tree
// whose bytes were flipped or whose nodes were given other kinds. Whatever
// the unpacker accepts, the text writers either write it or fail with a
// reason; they never follow a number as a node or read past a node (run
// under the address sanitizer).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "IL1PackedTree.h"
#include "KSByteOrder.h"
#include "QVParseExpressions.h"
#include "QVParseLiterals.h"
#include "TextgenTestSupport.h"

namespace {

using qvtest::TextContext;

IL1Atom* condition(QVExecuteContext* c) { return qvparseSearchCondition(c); }
IL1Atom* query(QVExecuteContext* c) { return qvparseQueryExpression(c); }

const char* const kConditions[] = {
    "a - b * (c + 1.5) > 2E3 AND x LIKE 'a%' ESCAPE '!'",
    "x BETWEEN ? AND 5 OR y NOT IN (1, 2) OR z IS NOT NULL",
    "CASE x WHEN 1 THEN 'a' ELSE B'101' END = X'0F'",
    "CAST(a AS VARCHAR(10) CHARACTER SET s.latin1) || _latin1'x' = TRIM(LEADING 'a' FROM b)",
    "SUBSTRING(a FROM 2 FOR 3) = s.f(1, x) AND d = CIRCA DATE '2024-02-29'",
    "x1 = TIMESTAMP '2001-01-02 00:00:00.5' AND x2 = INTERVAL '1 02' DAY(1) TO HOUR AND x3 = INTERVAL '01-06' YEAR TO MONTH",
    "(a, b) = (SELECT c, d FROM u WHERE e = 1) AND EXISTS (TABLE v)",
    "a *= ALL (SELECT b FROM t) AND EXTRACT(YEAR FROM d) = 2000 AND x COLLATE c = y AT LOCAL",
    "SATISFIES(s.ix, 'word') AND RANK('w') > 1 AND INDEX(ix) = 3 AND :v = @'00000000000000000000000a'",
    "COALESCE(a, b, 1) = NULLIF(a, b) AND POSITION('a' IN b) = CHAR_LENGTH(UPPER(c))",
    "(x, y) IN ((1, 2), (3, 4)) AND f = (a) + 1 AND CONVERT(a USING c) = NOT b AND -(-5) < (a) IS NULL",
};

const char* const kQueries[] = {
    "SELECT DISTINCT a b, c AS d, t.* FROM t, u v WHERE b = 1 GROUP BY a HAVING COUNT(*) > 1 LIMIT 5, 10",
    "SELECT * FROM a LEFT OUTER JOIN b ON a.x = b.y NATURAL JOIN c CROSS JOIN d",
    "TABLE x EXCEPT ALL TABLE y UNION CORRESPONDING BY (a) TABLE z",
    "VALUES (1, 'a'), (2, 'b')",
    "SELECT * FROM t AS x (a, b) SAMPLE BLOCK 2 WHERE a IN (SELECT b FROM u)",
    "SELECT a FROM t START WITH a = 1 CONNECT BY PRIOR a = b",
    "SELECT SUM(a), AVG(DISTINCT b) FROM (SELECT a, b FROM t) x RIGHT JOIN u USING (c, d)",
};

// Statements whose writers read numbers from their slots (CACHE clauses,
// key characteristics, modes), so that forged kinds reach them.
const char* const kStatements[] = {
    "CREATE TABLE T (A INT NOT NULL PRIMARY KEY CACHE(1,2,3), B VARCHAR(10) DEFAULT 'x', "
    "CONSTRAINT K UNIQUE (B) DEFERRABLE INITIALLY DEFERRED CACHE(,5,), FOREIGN KEY (B) REFERENCES U (C) "
    "ON DELETE CASCADE)",
    "CREATE INDEX I ON T (A, B) CACHE(10,,)",
    "ALTER TABLE T SET CHARACTER CACHE(1,,3)",
    "ALTER INDEX I SET CACHE(,2,)",
    "ALTER TABLE T UPDATE INDEX I BLOCK SIZE 4 STOP WORDS IN 'a', 'b' CACHE(1,,)",
    "GRANT SELECT, UPDATE (A) ON T TO U WITH GRANT OPTION",
    "UPDATE T SET A = ? WHERE B IN ((SELECT C FROM U) UNION (SELECT D FROM V))",
};

// Data-word offsets of every node of an unpacked tree: cell k of the copy
// is word k of the block.
std::vector<uint32_t> nodeOffsets(const IL1Atom* root) {
  std::vector<uint32_t> offsets;
  std::set<const IL1Atom*> seen;
  std::vector<const IL1Atom*> stack{root};
  while (!stack.empty()) {
    const IL1Atom* node = stack.back();
    stack.pop_back();
    if (!node || !seen.insert(node).second) continue;
    offsets.push_back(static_cast<uint32_t>(reinterpret_cast<const uint64_t*>(node) -
                                            reinterpret_cast<const uint64_t*>(root)));
    const char* signature = il1KindSignature(node);
    const uint32_t words = il1WordCount(node);
    for (uint32_t slot = 1; signature[slot - 1] != '\0' && slot + 1 < words; ++slot)
      if (signature[slot - 1] == 'n') stack.push_back(il1Child(node, static_cast<int>(slot)));
  }
  return offsets;
}

struct Sample {
  std::vector<uint8_t> block;
  std::vector<uint32_t> nodes;
};

// Writes through every entry point; each either writes or fails with a
// reason and leaves the NUL alone.
void writeEveryWay(QVExecuteContext* c, const IL1Atom* tree, int* failures) {
  for (auto entry : {qvgsqlValueExpression, qvgsqlQueryExpression, qvgsqlStatements}) {
    const int written = entry(c, tree);
    ASSERT_TRUE(written == 0 || written == 1);
    if (written == 0) {
      ++*failures;
      ASSERT_NE(qvgsqlFailure(c), nullptr);
      ASSERT_EQ(c->sqlTextLength, 1u);
      ASSERT_EQ(c->sqlText[0], '\0');
    } else {
      ASSERT_EQ(qvgsqlFailure(c), nullptr);
      ASSERT_GE(c->sqlTextLength, 1u);
      ASSERT_EQ(c->sqlText[c->sqlTextLength - 1], '\0');
    }
    // A garbled count may have made a long text; give the block back as a
    // transaction's end does, so later resets stay cheap.
    qvgsqlRelease(c);
  }
}

TEST(StoredTreeFuzz, GarbledTreesWriteOrFailNeverCrash) {
  TextContext t;
  QVExecuteContext* c = t.get();
  c->dynamicParameters = 1;
  std::vector<Sample> samples;
  auto add = [&](const char* text, IL1Atom* (*production)(QVExecuteContext*)) {
    qvtest::ParseResult parsed = t.parser().parse(text, production, false);
    ASSERT_TRUE(parsed.errors.empty()) << text << ": " << parsed.errors[0];
    const uint8_t* packed = il1PackTree(c, parsed.node);
    Sample sample;
    sample.block.assign(packed, packed + il1PackedSize(packed));
    IL1Atom* copy = il1UnpackStoredTree(c, sample.block.data(), sample.block.size());
    ASSERT_NE(copy, nullptr) << text;
    sample.nodes = nodeOffsets(copy);
    samples.push_back(std::move(sample));
  };
  for (const char* text : kConditions) add(text, condition);
  for (const char* text : kQueries) add(text, query);
  for (const char* text : kStatements) add(text, nullptr);

  std::mt19937 random(20261213);
  auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
  int accepted = 0, failures = 0;
  for (int round = 0; round < 4000; round++) {
    const Sample& sample = samples[below(samples.size())];
    std::vector<uint8_t> bytes = sample.block;
    uint8_t* data = bytes.data() + IL1PackedHeaderBytes;
    const size_t dataBytes = bytes.size() - IL1PackedHeaderBytes;
    for (size_t n = 1 + below(3); n > 0; n--) {
      switch (below(3)) {
        case 0:  // a byte flipped
          data[below(dataBytes)] ^= static_cast<uint8_t>(1 + below(255));
          break;
        case 1:  // a node given any kind
          store_be32(data + 4 * size_t{sample.nodes[below(sample.nodes.size())]} + 4,
                     static_cast<uint32_t>(below(IL1KindCount + 1)));
          break;
        default: {  // the kinds of two nodes swapped
          uint8_t* a = data + 4 * size_t{sample.nodes[below(sample.nodes.size())]} + 4;
          uint8_t* b = data + 4 * size_t{sample.nodes[below(sample.nodes.size())]} + 4;
          const uint32_t kindA = load_be32(a);
          store_be32(a, load_be32(b));
          store_be32(b, kindA);
          break;
        }
      }
    }
    const IL1Atom* tree = il1UnpackStoredTree(c, bytes.data(), bytes.size());
    if (!tree) continue;
    ++accepted;
    writeEveryWay(c, tree, &failures);
    if (HasFatalFailure()) return;
    if (round % 256 == 255) il2ResetZone(c);
  }
  // The cases reach the writers, and some of them fail there.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(failures, 100);
}

// Forged trees with one child of a kind its place cannot hold: each fails
// with a reason instead of reading the child as what it is not.
TEST(StoredTreeFuzz, ChildOfAnotherKindFailsTheText) {
  TextContext t;
  QVExecuteContext* c = t.get();
  IL1Atom* number = t.integer(7);
  IL1Atom* bits = il1MakeBitString(c, "1010", 4);
  struct Case {
    const char* what;
    IL1Atom* tree;
  } cases[] = {
      // A String's slot 1 is a node: read as a bit count it would reach far.
      {"bit literal over a string", il1Make3(c, 7, 11, 4000, il1MakeString(c, t.id("cs"), "x"))},
      {"character literal over a bit string", il1Make2(c, 8, 9, bits)},
      {"column name of a number literal", il1Make2(c, 170, nullptr, number)},
      {"select list that is no list", t.select(t.col("a"), t.list({t.from("t")}))},
      {"from list of a number", t.select(nullptr, number)},
      {"collation name that is a number", il1Make3(c, 28, -1, t.col("a"), number)},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(qvgsqlValueExpression(c, k.tree), 0) << k.what << ": " << t.text();
    EXPECT_NE(qvgsqlFailure(c), nullptr) << k.what;
    const int written = qvgsqlQueryExpression(c, k.tree);
    EXPECT_EQ(written == 0, qvgsqlFailure(c) != nullptr) << k.what;
  }
  // A ready-made text node points into memory: the unpacker refuses it.
  IL1Atom* ready = il1MakeN(c, 330, 1);
  il1SetChild(ready, 1, static_cast<const void*>("CURRENT_DATE"));
  const uint8_t* packed = il1PackTree(c, t.op(51, t.col("d"), ready));
  EXPECT_EQ(il1UnpackStoredTree(c, packed, il1PackedSize(packed)), nullptr);
}

// Replaces, in a parsed tree, every child of kind from with a copy of by;
// the number replaced.
int replaceChildren(IL1Atom* node, int from, IL1Atom* by) {
  int replaced = 0;
  const char* signature = il1KindSignature(node);
  for (uint32_t slot = 1; node && signature[slot - 1] != '\0' && slot + 1 < il1WordCount(node); ++slot) {
    if (signature[slot - 1] != 'n') continue;
    IL1Atom* child = il1Child(node, static_cast<int>(slot));
    if (!child) continue;
    if (il1Kind(child) == from) {
      il1SetChild(node, static_cast<int>(slot), by);
      replaced++;
    } else {
      replaced += replaceChildren(child, from, by);
    }
  }
  return replaced;
}

// Stored trees with a node where the writer needs a number (the CACHE
// clause of a key constraint or of an index) or a text: packed and unpacked as a
// catalogue row is, they fail the text with a reason instead of writing
// part of the node's address as the number.
TEST(StoredTreeFuzz, NodeWhereANumberBelongsFailsTheText) {
  TextContext t;
  QVExecuteContext* c = t.get();
  struct Case {
    const char* text;
    int kind;  // the child replaced by an expression "a + b" (slots 2 and 3 are nodes)
    int replaced;
  } cases[] = {
      {"CREATE TABLE T (A INT UNIQUE CACHE(1,2,3))", 201, 1},
      {"CREATE TABLE T (A INT, CONSTRAINT K PRIMARY KEY (A) DEFERRABLE CACHE(1,2,3))", 201, 1},
      {"ALTER TABLE T UPDATE INDEX I CACHE(1,,)", 201, 1},
      // The name of an external collation: read as a text from any node.
      {"CREATE COLLATION C FOR L FROM EXTERNAL('x')", 180, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    qvtest::ParseResult parsed = t.parser().parse(k.text, nullptr, false);
    ASSERT_TRUE(parsed.errors.empty()) << parsed.errors[0];
    ASSERT_EQ(qvgsqlStatements(c, parsed.node), 1) << qvgsqlFailure(c);
    qvgsqlRelease(c);
    ASSERT_EQ(replaceChildren(parsed.node, k.kind, t.op(39, t.col("a"), t.col("b"))), k.replaced);
    const uint8_t* packed = il1PackTree(c, parsed.node);
    const IL1Atom* stored = il1UnpackStoredTree(c, packed, il1PackedSize(packed));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(qvgsqlStatements(c, stored), 0) << t.text();
    ASSERT_NE(qvgsqlFailure(c), nullptr);
    EXPECT_NE(std::string(qvgsqlFailure(c)).find("where the text needs a"), std::string::npos) << qvgsqlFailure(c);
    qvgsqlRelease(c);
  }
}

// A tree nested deeper than the writers go fails instead of running the
// stack out; one just inside the limit writes.
TEST(StoredTreeFuzz, NestingBeyondTheLimitFailsTheText) {
  TextContext t;
  QVExecuteContext* c = t.get();
  for (int depth : {QVGSQL_MAX_DEPTH - 1, 50 * QVGSQL_MAX_DEPTH}) {
    IL1Atom* tree = t.col("a");
    for (int i = 0; i < depth; i++) tree = t.unary(45, tree);  // NOT NOT ... a
    EXPECT_EQ(qvgsqlValueExpression(c, tree), depth < QVGSQL_MAX_DEPTH ? 1 : 0) << depth;
  }
}

// A digit count forged far past what a literal records: the writer fails at
// once instead of padding the text with that many zeros.
TEST(StoredTreeFuzz, ForgedDigitCountsFailTheText) {
  TextContext t;
  QVExecuteContext* c = t.get();
  for (const char* text : {"5", "5.25", "123", "1.5E3", "0E0", "0.00E2"}) {
    for (uint32_t count : {uint32_t{QVPARSE_MAX_LITERAL_DIGITS}, uint32_t{QVPARSE_MAX_LITERAL_DIGITS} + 1,
                           uint32_t{0x0FFFFFFF}, uint32_t{0x7FFFFFFF}}) {
      qvtest::ParseResult parsed = t.parser().parse(text, condition, false);
      ASSERT_TRUE(parsed.errors.empty()) << text;
      const uint8_t* packed = il1PackTree(c, parsed.node);
      std::vector<uint8_t> bytes(packed, packed + il1PackedSize(packed));
      store_be32(bytes.data() + IL1PackedHeaderBytes + 12, count);  // the root literal's slot 2
      const IL1Atom* tree = il1UnpackStoredTree(c, bytes.data(), bytes.size());
      ASSERT_NE(tree, nullptr) << text;
      const bool fits = count <= uint32_t{QVPARSE_MAX_LITERAL_DIGITS};
      EXPECT_EQ(qvgsqlValueExpression(c, tree), fits ? 1 : 0) << text << " " << count;
      EXPECT_LE(c->sqlTextLength, uint32_t{QVPARSE_MAX_LITERAL_DIGITS} + 300) << text << " " << count;
      qvgsqlRelease(c);
    }
  }
}

}  // namespace
