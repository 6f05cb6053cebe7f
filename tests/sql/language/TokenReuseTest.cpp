/*
 * Checks what an execution context's token parser resets and keeps between requests, who owns the
 * string blocks its texts live in, and how literals are masked when a request is logged. The
 * tokenize helper runs a text through qvtpTokenize and copies the tokens out, after which the
 * tests look into the parser's own arrays and zones. Context and parser both point at the newest
 * string block, and the two pointers must stay equal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QVCommonAlloc.h"
#include "QVExecuteContext.h"
#include "QVSessionErrors.h"
#include "QVStringZone.h"
#include "QVTokenParser.h"
#include "QVTestSupport.h"
#include "TokenTestSupport.h"

namespace {

using qvtest::Body;
using qvtest::kNull;
using qvtest::Token;
using qvtest::TokenContext;

TEST(TokenReuse, SecondRequestSeesNothingOfTheFirst) {
  TokenContext context;
  context->tokenParser = qvtpAllocTokenParser(context.get());
  // Set once, before the first request; the positions checked after the second one show that the
  // setting outlasts a request.
  qvtpSetTokenPositionMemory(context.parser(), 1);
  context.tokenize("SELECT name, 'a long literal text' FROM t WHERE x = 12");
  QVTokenParser* p = context.parser();
  for (int i = 0; i < 4; i++) qvtpNextToken(context.get());

  auto tokens = context.tokenize("1");
  EXPECT_EQ(tokens, (std::vector<Token>{{341, "1"}, {9999, kNull}, {9999, kNull}}));
  EXPECT_EQ(p->position, 0);
  // Three tokens but one position: the two end tokens get none.
  EXPECT_EQ(p->positionedTokens, 1);
  EXPECT_EQ(p->positions[0], 0u);
  // The string zones start again at the oldest block's first byte.
  EXPECT_EQ(p->texts[0], p->zoneHead->storage);
  EXPECT_EQ(p->zoneHead->older, nullptr);
  EXPECT_EQ(context->stringZone, p->zoneHead);
  // "1" and its NUL fill bytes 0 and 1; leftovers of the first request's longer texts would show
  // up right after them.
  EXPECT_EQ(std::string(p->zoneHead->storage + 2, 20), std::string(20, '\0'));
  EXPECT_EQ(qvtpNextToken(context.get()), 341);
  EXPECT_EQ(qvtpNextToken(context.get()), 9999);
}

TEST(TokenReuse, TenThousandTokensGrowTheArraysByDoublingSteps) {
  TokenContext context;
  context->tokenParser = qvtpAllocTokenParser(context.get());
  QVTokenParser* p = context.parser();
  EXPECT_EQ(p->capacity, 512);
  EXPECT_EQ(p->growthStep, 512);
  qvtpSetTokenPositionMemory(p, 1);
  std::string text;
  for (int i = 0; i < 10000; i++) text += "a ";
  auto tokens = context.tokenize(text);
  EXPECT_EQ(p->tokenCount, 10002);
  // 512, 1024, 2048, 4096, 8192, 16384: steps of 512, 1024, ... 8192.
  EXPECT_EQ(p->capacity, 16384);
  // The step doubles with each growth, so after 8192 + 8192 = 16384 it equals the capacity again.
  EXPECT_EQ(p->growthStep, 16384);
  EXPECT_EQ(tokens[9999], (Token{340, "a"}));
  // Each "a " is two bytes, so token 9999 starts at 2 * 9999 = 19998.
  EXPECT_EQ(p->positions[9999], 19998u);
  // Slots past the 10002 tokens must hold null texts; ASSERT stops at the first bad one instead of
  // reporting up to 6382.
  for (int32_t i = p->tokenCount; i < p->capacity; i++) ASSERT_EQ(p->texts[i], nullptr) << i;
}

TEST(TokenReuse, RepeatedIdenticalRequestMakesNoAllocation) {
  std::string small = "INSERT INTO t VALUES (1, 'abc', 2.5, x);";
  std::string large;
  for (int i = 0; i < 3000; i++) large += "INSERT INTO \"T\" VALUES (" + std::to_string(i) + ", 'value text');\n";
  for (const std::string* text : {&small, &large}) {
    TokenContext context;
    context.tokenize(*text);
    // Counted after the first run, which has to create the parser and grow its memory.
    uint64_t before = qvtpAllocationCount();
    context.tokenize(*text);
    EXPECT_EQ(qvtpAllocationCount(), before) << text->size();
    // A small request in between must not give back memory that the larger text needs again.
    context.tokenize(small);
    context.tokenize(*text);
    EXPECT_EQ(qvtpAllocationCount(), before) << "after a smaller request " << text->size();
  }
}

TEST(TokenReuse, ParserTakesTheContextsStringZone) {
  TokenContext context;
  QVStringZone* zone = qvszAllocZone(0, nullptr);
  // Must be set before tokenize, which creates the parser here and lets it adopt the zone.
  context->stringZone = zone;
  context.tokenize("abc");
  EXPECT_EQ(context.parser()->ownsZones, 0);
  EXPECT_EQ(context.parser()->texts[0], zone->storage);
  qvtpRelease(context.parser());
  EXPECT_EQ(context->stringZone, zone);  // not the parser's to free
  // TokenContext's destructor releases this pointer again, so a stale value would release the
  // parser twice.
  EXPECT_EQ(context->tokenParser, nullptr);
  qvszReleaseChain(zone);
  context->stringZone = nullptr;
}

TEST(TokenReuse, StringZoneAllocation) {
  TokenContext context;
  // Creates the parser but stores no text, so the 10 + 502 bytes below fill a 512-byte block
  // exactly.
  context.tokenize("");
  QVTokenParser* p = context.parser();
  char* first = qvszAlloc(p, 10);
  EXPECT_EQ(p->ownsZones, 1);
  EXPECT_EQ(p->zoneHead->capacity, 512u);
  EXPECT_EQ(context->stringZone, p->zoneHead);
  char* rest = qvszAlloc(p, 502);
  EXPECT_EQ(rest, first + 10);
  EXPECT_EQ(p->zoneHead->older, nullptr);  // exactly full
  char* next = qvszAlloc(p, 1);
  EXPECT_NE(p->zoneHead->older, nullptr);
  EXPECT_EQ(p->zoneHead->capacity, 513u);
  EXPECT_EQ(next, p->zoneHead->storage);
  EXPECT_EQ(context->stringZone, p->zoneHead);
}

TEST(RequestLog, SecretLiteralsAreLeftOut) {
  struct LogCase {
    std::string text;
    std::string shown;
  };
  // A literal is masked when it follows a keyword such as PASSWD or KEY in the same statement. The
  // same word as a literal, a quoted name, part of a longer name or inside a comment masks
  // nothing. The mask has a fixed length, and an unterminated literal gets a closing quote.
  const LogCase cases[] = {
      {"SET PASSWD 'secret'; SELECT 'x'", "SET PASSWD '***'; SELECT 'x'"},
      {"ALTER USER u SET PASSWD 'it''s'", "ALTER USER u SET PASSWD '***'"},
      {"SET SESSION AUTHORIZATION 'u', 'pw'", "SET SESSION AUTHORIZATION '***', '***'"},
      {"ALTER TABLE t SET ENCRYPTION CCSC KEY 'k'", "ALTER TABLE t SET ENCRYPTION CCSC KEY '***'"},
      {"set password 'a'", "set password '***'"},
      {"SELECT 'key', \"PASSWD\" FROM t", "SELECT 'key', \"PASSWD\" FROM t"},
      {"SELECT passwd_x, 'a' -- PASSWD 'b'\n", "SELECT passwd_x, 'a' -- PASSWD 'b'\n"},
      {"SET PASSWD 'cut", "SET PASSWD '***'"},
      {"SET PASSWD ''", "SET PASSWD '***'"},
  };
  for (const LogCase& c : cases) {
    char* shown = qvtpRequestTextForLog(c.text.data(), c.text.size());
    EXPECT_EQ(std::string(shown), c.shown) << c.text;
    // The caller owns the returned text.
    QVCommonFree(shown);
  }
}

TEST(RequestLog, NonZeroDebugLevelWritesTheRequestWithoutSecrets) {
  // Run in a child so that the global debug level stays unchanged for other tests and the log
  // output can be captured.
  qvtest::ChildResult result = qvtest::RunInChild([] {
    qvsrvDebugLevel = 1;
    TokenContext context;
    context.tokenize("SET PASSWD 'secret'; SELECT 'shown'");
  });
  EXPECT_TRUE(result.exitedWith(0));
  EXPECT_NE(result.err.find("SET PASSWD '***'; SELECT 'shown'"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("secret"), std::string::npos) << result.err;
}

}  // namespace
