/*
 * Checks that a parsed tree survives being packed into bytes and unpacked again. Requests, data
 * types and names are parsed with ParserContext, and each resulting tree goes through
 * expectPacksWhole. That function compares the masked dumps of both trees and has expectInside
 * walk the unpacked one, to prove that it refers to nothing outside its own block. Both checks are
 * needed: a reference still pointing into the original tree would dump the same text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "IL1PackedTree.h"
#include "KSByteOrder.h"
#include "ParserTestSupport.h"
#include "QVParseNames.h"

namespace {

using qvtest::MaskedDump;
using qvtest::ParserContext;

// Every node and text reachable from node lies in [begin, end).
void expectInside(const IL1Atom* node, const uint64_t* begin, const uint64_t* end, const std::string& what) {
  // Null children are legal and end the walk.
  if (!node) return;
  const auto* at = reinterpret_cast<const uint64_t*>(node);
  // ASSERT leaves this call only, so a node outside the block is reported and not followed
  // further, while the caller goes on with the other slots.
  ASSERT_TRUE(at >= begin && at < end) << what << ": kind " << il1Kind(node);
  const std::string signature = il1KindSignature(node);
  // Letter i of the signature describes slot i + 1. A node's word count includes two words besides
  // its slots: an identifier of 4 words has 2 slots, so i runs over 0 and 1. The bound keeps a
  // signature longer than the node from leading past its end.
  for (size_t i = 0; i < signature.size() && i + 2 < il1WordCount(node); i++) {
    int slot = static_cast<int>(i + 1);
    if (signature[i] == 'n') expectInside(il1Child(node, slot), begin, end, what);
    // A text slot holds the address of the characters, or 0 for none. Only where the text starts
    // is checked, not where it ends.
    if (signature[i] == 's' && *il1SlotAddress(node, slot)) {
      const auto* text = reinterpret_cast<const uint64_t*>(*il1SlotAddress(node, slot));
      EXPECT_TRUE(text >= begin && text < end) << what << ": text of kind " << il1Kind(node);
    }
  }
}

// Packs the tree, unpacks it and checks the result against the original. The unpacked root is
// taken as the start of the block, so every other node must lie at or after it.
void expectPacksWhole(QVExecuteContext* context, const IL1Atom* tree, const std::string& what) {
  const uint8_t* packed = il1PackTree(context, tree);
  IL1Atom* back = il1UnpackTree(context, packed);
  ASSERT_NE(back, nullptr) << what;
  const auto* begin = reinterpret_cast<const uint64_t*>(back);
  // The packed form opens with a 32-bit big-endian count of 8-byte words. As begin points to
  // uint64_t, adding the count steps in words: a count of 10 ends the block 80 bytes after its
  // start.
  expectInside(back, begin, begin + load_be32(packed), what);
  // The two trees lie at different addresses, so only dumps with the addresses masked can be
  // equal.
  EXPECT_EQ(MaskedDump(back), MaskedDump(tree)) << what;
}

// Every kind the statement, name, data-type and literal productions build,
// packed as a catalogue row would keep it and read back.
TEST(ParsedTrees, PackAndUnpackWithEveryReferenceInsideTheBlock) {
  // Coverage comes from these texts alone. A kind that none of them builds is not checked, so a
  // new production needs an example here.
  const char* requests[] = {
      "COMMIT; ROLLBACK WORK; FLUSH VERSION; OPTIMIZE DATABASE; CHECK DISK ZONES",
      "SWITCH TO NEW TRANSACTION LOG; SWITCH TO NEW DATABASE LOG",
      "TEST AND SET LOCKING ON c.s.t (TRUE); RESTORE FROM BACKUP FILE 'b'; ADD DEVICE d PATH 'p' SIZE 3",
      "SET UNIQUE = 1.5E3 FOR MODULE.t; SET UNIQUE FOR _latin1 t (c) FOR REPLICATION",
      "SET UNIQUE = X'A5' FOR t; SET UNIQUE = B'101' FOR t; SET UNIQUE = _latin1 'x' FOR t",
      "SET UNIQUE = @'0123456789ABCDEF01234567' FOR t; SET UNIQUE = ? FOR t",
      "SET UNIQUE = DATE '2024-02-29' FOR t; SET UNIQUE = TIME '12:00:00+01:00' FOR t",
      "SET UNIQUE = TIMESTAMP '2001-01-01 00:00:00' FOR t; SET UNIQUE = DATE ? FOR t",
      "SET UNIQUE = INTERVAL -'01-06' YEAR TO MONTH FOR t; SET UNIQUE = INTERVAL ? MONTH FOR t",
      "SET UNIQUE = INTERVAL '1 02:03:04.5' DAY(1) TO SECOND(1) FOR t; SET UNIQUE = INTERVAL ? HOUR FOR t",
      "SET UNIQUE = CIRCA 1999 TO 2001 FOR t",
      // Values, conditions and queries.
      "SELECT TOP 3 ALL a + ? * -b AS x, t.*, COUNT(*), SUM(DISTINCT c), CASE d WHEN 1 THEN 'a' END, "
      "CASE WHEN e THEN NULL ELSE 2 END, CAST(f AS INTEGER), TRIM(LEADING 'x' FROM g), EXTRACT(DAY FROM h), "
      "SUBSTRING(i FROM 1 FOR 2), POSITION('a' IN j), COALESCE(k, 1), NULLIF(l, 2), TRANSLATE(m USING n), "
      "CURRENT_TIME(2), CURRENT_USER, k COLLATE c, l AT LOCAL, MOD(m, 2), f(1), INDEX(ix) = 1, NEW_UID, "
      "BACKUP_SIZE, RANK('w'), DETAILS(a, 'b'), :v FROM t x (a, b) SAMPLE ROWS 5 "
      "JOIN u ON x.a = u.a LEFT JOIN v USING (a) NATURAL JOIN w CROSS JOIN y, (SELECT a FROM z) q "
      "WHERE a IN (1, 2) AND b NOT BETWEEN 1 AND 2 OR c LIKE 'x' ESCAPE '!' OR d IS NOT TRUE "
      "OR EXISTS (TABLE t) OR UNIQUE (VALUES (1, 2)) OR (a, b) MATCH UNIQUE PARTIAL (TABLE t) "
      "OR (a, b) OVERLAPS (c, d) OR a *= ALL (SELECT b FROM t) OR SATISFIES(ix, 'w', 'l') OR x IS NULL "
      "START WITH a = 1 CONNECT BY PRIOR a = b GROUP BY a HAVING MAX(b) > 1 LIMIT 1, 2",
      "TABLE a UNION ALL CORRESPONDING BY (c) TABLE b EXCEPT TABLE c INTERSECT VALUES 1 ORDER BY 1 DESC",
      "SELECT a INTO :x FROM t; SELECT UNIQUE FROM t; SELECT PRIMARY KEY FROM t",
      // Definitions.
      "CREATE TABLE t (a INT DEFAULT 5 NOT NULL COLLATE c, b CHAR(20) DEFAULT NEW_UID(16) UNIQUE CACHE(1,,3), "
      "c INT DEFAULT UNIQUE REFERENCES u (x) MATCH FULL ON DELETE CASCADE, d INT DEFAULT -5 CHECK (d > 0), "
      "e CHAR DEFAULT NEW_UID, CONSTRAINT k PRIMARY KEY (a) INITIALLY DEFERRED, FOREIGN KEY (b) REFERENCES v); "
      "CREATE GLOBAL TEMPORARY TABLE g (a INT) ON COMMIT PRESERVE ROWS; DECLARE LOCAL TEMPORARY TABLE MODULE.m (a INT)",
      "CREATE PSEUDO (t, SPELLING) TABLE p (a INT); CREATE UNIQUE INDEX i ON t (a); CREATE INDEX ON t (a) CACHE(10,,); "
      "CREATE VIEW v (x) AS SELECT a FROM t WITH LOCAL CHECK OPTION; CREATE TRANSACTION LOG",
      "CREATE DOMAIN d AS CHAR(2) DEFAULT 'x' CONSTRAINT k CHECK (VALUE > 'a') COLLATE c; "
      "CREATE ASSERTION a CHECK (1 < 2); CREATE USER u DEFAULT SCHEMA k.s; CREATE USER 'v'; CREATE GROUP g",
      "CREATE COLLATION c FOR l FROM EXTERNAL ('f'); CREATE COLLATION c FOR l FROM TRANSLATION t THEN COLLATION d; "
      "CREATE COLLATION c FOR l FROM DESC (d) PAD SPACE; CREATE TRANSLATION t FOR a TO b FROM EXTERNAL ('f'); "
      "CREATE SCHEMA s AUTHORIZATION u DEFAULT CHARACTER SET l CREATE TABLE t (a INT) CREATE ASSERTION a CHECK (TRUE)",
  };
  ParserContext context;
  // Lets the "?" in the texts be read as parameters.
  context.get()->dynamicParameters = 1;
  for (const char* request : requests) {
    qvtest::ParseResult result = context.parse(request);
    // A request that was given up halfway would silently leave the kinds in its remainder
    // untested.
    ASSERT_TRUE(result.allRead) << request;
    // Only the SWITCH statements are refused: a bare context has no system user.
    for (const std::string& error : result.errors) EXPECT_EQ(error, qvtest::SE(355)) << request;
    for (const IL1Atom* cell = result.node; cell; cell = il1ListNext(cell)) {
      // Each statement is packed by itself, without the list cell that holds it.
      expectPacksWhole(context.get(), il1ListItem(cell), request);
    }
  }
  const char* types[] = {"NATIONAL CHARACTER VARYING(3) CHARACTER SET c.s.utf8", "NUMERIC(?, 2)", "BYTE(4)",
                         "TIMESTAMP(3) WITH TIME ZONE", "INTERVAL DAY(5) TO SECOND(3)", "s.money", "CIRCA DATE"};
  for (const char* type : types) {
    // Types are not statements, so their production is run directly.
    qvtest::ParseResult result = context.parse(type, qvparseDataType);
    ASSERT_TRUE(result.errors.empty()) << type;
    expectPacksWhole(context.get(), result.node, type);
  }
  // The lambda supplies the second argument, which parse does not pass to a production.
  qvtest::ParseResult names = context.parse("(a, b)", [](QVExecuteContext* c) { return qvparseColumnNameList(c, 1); });
  expectPacksWhole(context.get(), names.node, "column list");
  qvtest::ParseResult schema = context.parse("cat.s", qvparseSchemaName);
  expectPacksWhole(context.get(), schema.node, "schema name");
}

}  // namespace
