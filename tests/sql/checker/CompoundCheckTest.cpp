// Which compound bodies are left to be checked when they run, and the
// nesting level a block gives the statements of its body.
#include "CheckFixture.h"

#include <string>
#include <vector>

#include "IL1Atom.h"
#include "QVCheckCompound.h"
#include "QVParseStatements.h"
#include "QVTokenParser.h"

namespace {

using qvchecktest::CheckTest;

class CompoundCheckTest : public CheckTest {
 protected:
  IL1Atom* parseList(const std::string& text) {
    clear();
    qvtpTokenize(&context_, text.c_str(), text.size());
    IL1Atom* list = qvparseStatements(&context_);
    EXPECT_EQ(context_.errorCount + context_.exceptionCount, 0) << text;
    return list;
  }
};

TEST_F(CompoundCheckTest, SchemaAndTransactionStatementsAtAnyDepth) {
  const struct {
    const char* text;
    bool found;
  } cases[] = {
      {"INSERT INTO t VALUES (1); DELETE FROM t", false},
      {"CREATE TABLE u (a INT)", true},
      {"IF 1 = 1 THEN INSERT INTO t VALUES (1); ELSE CREATE VIEW v AS SELECT a FROM t; END IF", true},
      {"IF 1 = 1 THEN INSERT INTO t VALUES (1); ELSEIF 2 = 2 THEN COMMIT; END IF", true},
      {"WHILE 1 = 1 DO BEGIN ROLLBACK; END; END WHILE", true},
      {"BEGIN INSERT INTO t VALUES (1); END; CREATE DOMAIN d AS INT", true},
      {"BEGIN BEGIN DECLARE c CURSOR FOR SELECT a FROM t; END; END", true},
      {"WHILE 1 = 1 DO INSERT INTO t VALUES (1); END WHILE; SET :x = 1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qviswSchemaStatementsIn(parseList(c.text)), c.found) << c.text;
}

TEST_F(CompoundCheckTest, ABlockAddsNoNestingLevel) {
  // The check of a block's body sees the depth of the list it stands in.
  IL1Atom* block = il1ListItem(parseList("BEGIN COMMIT; END"));
  const int32_t before = context_.statementBlockDepth;
  clear();
  qviswCheckBlock(&context_, block, IL2KindBlock);
  EXPECT_EQ(context_.statementBlockDepth, before);
  IL2Atom* node = qviswCheckBlock(&context_, il1ListItem(parseList("BEGIN SET :nowhere = 1; END")), IL2KindBlock);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(il2ListCount(il2Slot(node, IL2BlockSlotStatements)), 1);
  EXPECT_EQ(context_.statementBlockDepth, before);
}

}  // namespace
