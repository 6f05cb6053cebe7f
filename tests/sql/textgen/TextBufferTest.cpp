/*
 * Exercises the SQL text buffer of an execute context: how its block grows, is cleared and let go,
 * and how names, row names, error text and statements are appended. Tests that append directly
 * call qvgsqlReset first, which supplies a zeroed 512-byte block or clears a grown one; the value
 * and statement writers start a new text themselves. Length counts a closing NUL only where one
 * was written, so several tests check it apart from the text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "QVCommonAlloc.h"
#include "QVContextNesting.h"
#include "TextgenTestSupport.h"

namespace {

using qvtest::TextContext;

// Bytes past the text must stay zero up to the capacity, since an append can move the length over
// bytes it never copied.
bool zeroFrom(const QVExecuteContext* c, uint32_t from) {
  for (uint32_t i = from; i < c->sqlTextCapacity; i++)
    if (c->sqlText[i] != 0) return false;
  return true;
}

std::string filled(size_t n) { return std::string(n, 'x'); }

TEST(TextBuffer, FirstBlockAndClosingNul) {
  TextContext t;
  QVExecuteContext* c = t.get();
  // The length of 5 is the four letters of NULL plus the closing NUL the value writer adds.
  qvgsqlValueExpression(c, il1Make1(c, 0, -1));
  EXPECT_EQ(c->sqlTextCapacity, 512u);
  EXPECT_EQ(c->sqlTextLength, 5u);
  EXPECT_STREQ(c->sqlText, "NULL");
}

TEST(TextBuffer, GrowthRules) {
  // The size of the append picks the rule, not the total: 10 + 1000 would fit in 1024 bytes, yet
  // the block becomes 2024 because 1000 alone exceeds 512.
  struct Case {
    uint32_t length;  // written before, from a 512-byte block
    size_t append;    // bytes appended (0: one put-char)
    uint32_t capacity;
  } cases[] = {
      {500, 20, 1024},  // fits after doubling
      {10, 1000, 2024},  // more than the block: 2 x 512 + 1000
      {512, 0, 1024},   // put-char on a full block doubles it
      {511, 0, 512},    // put-char into the last byte does not
      {0, 512, 512},    // exactly full
  };
  for (const Case& k : cases) {
    TextContext t;
    QVExecuteContext* c = t.get();
    qvgsqlReset(c);
    std::string before = filled(k.length);
    qvgsqlAppend(c, before.data(), before.size());
    if (k.append == 0) {
      qvgsqlPutChar(c, 'y');
    } else {
      std::string more = filled(k.append);
      qvgsqlAppend(c, more.data(), more.size());
    }
    EXPECT_EQ(c->sqlTextCapacity, k.capacity) << k.length << " + " << k.append;
    EXPECT_EQ(c->sqlTextLength, k.length + (k.append == 0 ? 1 : k.append));
    EXPECT_TRUE(zeroFrom(c, c->sqlTextLength));
  }
}

TEST(TextBuffer, ResetKeepsAGrownBlockUntilRelease) {
  TextContext t;
  QVExecuteContext* c = t.get();
  qvgsqlRelease(c);  // absent: nothing happens
  EXPECT_EQ(c->sqlText, nullptr);
  qvgsqlReset(c);
  char* first = c->sqlText;
  qvgsqlRelease(c);  // still the first block: kept
  EXPECT_EQ(c->sqlText, first);
  EXPECT_EQ(c->sqlTextCapacity, 512u);

  std::string big = filled(600);
  qvgsqlAppendString(c, big.c_str());
  ASSERT_EQ(c->sqlTextCapacity, 1624u);
  qvgsqlReset(c);
  EXPECT_EQ(c->sqlTextCapacity, 1624u);
  EXPECT_EQ(c->sqlTextLength, 0u);
  EXPECT_TRUE(zeroFrom(c, 0));

  // The block has grown past its first size, so this release drops it and the next reset starts
  // again at 512.
  qvgsqlRelease(c);
  EXPECT_EQ(c->sqlText, nullptr);
  EXPECT_EQ(c->sqlTextLength, 0u);
  qvgsqlReset(c);
  EXPECT_EQ(c->sqlTextCapacity, 512u);
  EXPECT_NE(c->sqlText, nullptr);
}

TEST(TextBuffer, AppendStopsAtNulButCountsEveryByte) {
  TextContext t;
  QVExecuteContext* c = t.get();
  qvgsqlReset(c);
  // The literal holds only three bytes, so a count of 5 works only because copying ends at the
  // NUL; the length still moves by 5.
  qvgsqlAppend(c, "ab", 5);
  qvgsqlAppendString(c, nullptr);
  EXPECT_EQ(c->sqlTextLength, 5u);
  EXPECT_EQ(std::memcmp(c->sqlText, "ab\0\0\0", 5), 0);
}

TEST(TextBuffer, NamesAreQuotedWithEmbeddedQuotesDoubled) {
  TextContext t;
  QVExecuteContext* c = t.get();
  IL1Atom* schemaName = t.id("s");
  struct Case {
    IL1Atom* node;
    const char* text;
  } cases[] = {
      {t.id("plain"), "\"plain\""},
      {t.id("a\"b"), "\"a\"\"b\""},
      {t.id("\"\""), "\"\"\"\"\"\""},
      {nullptr, "\"\""},
      {il1Make3(c, 84, nullptr, schemaName, t.id("T")), "\"s\".\"T\""},
      {il1Make3(c, 84, t.id("c"), schemaName, t.id("T")), "\"c\".\"s\".\"T\""},
      {il1Make3(c, 84, nullptr, nullptr, t.id("T")), "\"T\""},
      {il1Make1(c, 83, t.id("m")), "MODULE.\"m\""},
      // A name with an introducer keeps it.
      {il1MakeIdentifier(c, il1Make3(c, 176, nullptr, nullptr, t.id("latin1")), "n"), "_latin1\"n\""},
  };
  for (const Case& k : cases) {
    qvgsqlReset(c);
    // Bare identifiers (kind 82) are wrapped as the last part of a kind 84 node; a null node
    // becomes a kind 84 without parts, which prints as an empty quoted name.
    qvgsqlAppendQualifiedName(c, k.node && il1Kind(k.node) == 82 ? il1Make3(c, 84, nullptr, nullptr, k.node)
                                                                  : k.node ? k.node
                                                                           : il1Make3(c, 84, nullptr, nullptr, nullptr));
    EXPECT_EQ(t.text(), k.text);
  }
}

// Catalogue rows through the row services: column 3 is the name.
TEST(TextBuffer, RowNames) {
  TextContext t;
  QVExecuteContext* c = t.get();
  // The services are a global table, so the copy must be put back at the end or later tests would
  // read rows through this stub.
  IL1RowServices saved = il1RowServices;
  il1RowServices.qvtGetColumnValue = [](const void* row, int column, uint32_t* length) -> const void* {
    EXPECT_EQ(column, 3);
    *length = static_cast<uint32_t>(std::strlen(static_cast<const char*>(row)));
    return row;
  };
  qvgsqlReset(c);
  qvgsqlAppendRowName(c, "Ta\"b");
  qvgsqlPutChar(c, ' ');
  qvgsqlAppendQuotedRowName(c, "Ta\"b");
  qvgsqlPutChar(c, ' ');
  // The stub would run strlen on a null row, so the writer has to supply _NA without fetching the
  // column.
  qvgsqlAppendQuotedRowName(c, nullptr);
  EXPECT_EQ(t.text(), "Ta\"b \"Ta\"\"b\" \"_NA\"");
  il1RowServices = saved;
}

TEST(TextBuffer, EscapedForAnErrorTuple) {
  TextContext t;
  QVExecuteContext* c = t.get();
  qvgsqlReset(c);
  qvgsqlAppend(c, "a\"b$c", 5);
  qvgsqlPutChar(c, '\0');
  // The caller frees the result with QVCommonFree. The quote from the buffer gains a backslash and
  // its $ becomes _, while prefix and suffix go in unchanged.
  char* tuple = _escapeDoubleQuotes(c, "(485, SE, \"", "\")");
  EXPECT_STREQ(tuple, "(485, SE, \"a\\\"b_c\")");
  QVCommonFree(tuple);
}

TEST(TextBuffer, StatementsJoinedByNewlines) {
  TextContext t;
  QVExecuteContext* c = t.get();
  IL1Atom* query = il1Make2(c, 164, t.select(nullptr, t.list({t.from("T")})), nullptr);
  qvgsqlStatements(c, t.list({query, query, query}));
  EXPECT_EQ(t.text(), "SELECT * FROM \"T\";\nSELECT * FROM \"T\";\nSELECT * FROM \"T\";");
  // The extra byte is the closing NUL, which text() drops.
  EXPECT_EQ(c->sqlTextLength, t.text().size() + 1);
  // A statement kind without a text of its own keeps only its ";".
  qvgsqlStatements(c, il1Make0(c, 87));
  EXPECT_EQ(t.text(), ";");
}

}  // namespace

namespace {

// A nested context writes into its parent's block; growth may move the
// block, and popping hands the fields back.
TEST(TextBuffer, NestedContextHandsItsBlockBack) {
  TextContext t;
  QVExecuteContext* parent = t.get();
  qvgsqlReset(parent);
  qvgsqlAppendString(parent, "a");
  QVExecuteContext* nested = qvecPushContext(parent, 166);
  std::string big(700, 'b');
  // 700 bytes exceed the 512-byte block, so it grows to 2 x 512 + 700 = 1724; the parent's fields
  // are read only after the pop.
  qvgsqlAppendString(nested, big.c_str());
  QVExecuteContext* popped = qvecPopContext(nested);
  ASSERT_EQ(popped, parent);
  EXPECT_EQ(parent->sqlTextCapacity, 1724u);
  EXPECT_EQ(parent->sqlTextLength, 701u);
  EXPECT_EQ(std::string(parent->sqlText, 2), "ab");
}

}  // namespace
