// Replies as records: the parser, the column tuples and their datatypes,
// blob handles and the description text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "QVArray.h"

#include "QVCMetaData.h"

namespace {

QVCMetaData* parse(const char* text) { return qvcmdMetaDataFromResultString(nullptr, strdup(text)); }

TEST(ReplyParser, FieldsAndDefaults) {
  QVCMetaData* r = parse("00000$rows=12$stmt=SELECT");
  EXPECT_STREQ(qvcmdErrorClass(r), "00000");
  EXPECT_EQ(qvcmdRowCount(r), 12);
  EXPECT_STREQ(qvcmdStatementType(r), "SELECT");
  EXPECT_EQ(qvcmdRowIndex(r), -1);
  EXPECT_EQ(qvcmdUniqueKey(r), 0x7FFFFFFF);
  EXPECT_EQ(qvcmdTransactionVersion(r), 0x7FFFFFFF);
  EXPECT_EQ(qvcmdColumnCount(r), 0);
  EXPECT_EQ(qvcmdVersion(r), nullptr);
  EXPECT_FALSE(qvcmdErrorsFound(r));
  qvcmdRelease(r);

  r = parse("00001$emsg=514");
  EXPECT_EQ(qvcmdErrorCount(r), 1);
  EXPECT_TRUE(qvcmdErrorsFound(r));
  EXPECT_STREQ(qvcmdMessage(r), "emsg=514");
  qvcmdRelease(r);

  r = parse("00003$msg=first$tinfo=second$version=4.1.15$ACID=7,99$done=2$bsize=40$unknown=1");
  EXPECT_STREQ(qvcmdMessage(r), "second");
  EXPECT_STREQ(qvcmdVersion(r), "4.1.15");
  EXPECT_STREQ(qvcmdACID(r), "7,99");
  EXPECT_EQ(qvcmdAllRowsFetched(r), 1);
  EXPECT_EQ(qvcmdBatchSize(r), 40);
  EXPECT_TRUE(qvcmdWarningsFound(r));
  qvcmdRelease(r);

  r = parse("00000$done=0");
  EXPECT_EQ(qvcmdAllRowsFetched(r), 0);
  qvcmdRelease(r);

  r = qvcmdMetaDataFromResultString(nullptr, nullptr);
  EXPECT_EQ(qvcmdErrorClass(r), nullptr);
  qvcmdRelease(r);
}

TEST(ReplyParser, ColumnTuples) {
  QVCMetaData* r = parse(
      "00000$rows=3$fhandle=4$tz=Europe/Paris$stmt=SELECT$meta=(4,\"CAT\",(\"S\",\"T\",\"ID\",\"ID\",0,2,31,2),"
      "(_NA,_NA,_NA,\"X\",0,7,38,10,2),(\"S\",\"T\",\"NAME\",\"NAME\",1,10,30),(_NA,_NA,_NA,\"I\",0,19,2,2,5,6))");
  ASSERT_EQ(qvcmdColumnCount(r), 4);
  EXPECT_STREQ(qvcmdCatalogName(r), "CAT");
  EXPECT_STREQ(qvcmdFetchHandle(r), "4");
  EXPECT_STREQ(qvcmdTimeZone(r), "Europe/Paris");
  QVCColumnMetaData* id = qvcmdColumnMetaDataAtIndex(r, 0);
  EXPECT_STREQ(qvccmdSchemaName(id), "S");
  EXPECT_STREQ(qvccmdTableName(id), "T");
  EXPECT_STREQ(qvccmdColumnName(id), "ID");
  EXPECT_EQ(qvcdmdPrecision(qvccmdDatatype(id)), 31);
  QVCColumnMetaData* x = qvcmdColumnMetaDataAtIndex(r, 1);
  EXPECT_STREQ(qvccmdSchemaName(x), "_NA");
  EXPECT_STREQ(qvccmdLabelName(x), "X");
  EXPECT_EQ(qvccmdIsNullable(x), 0);
  QVCDatatypeMetaData* numeric = qvccmdDatatype(x);
  EXPECT_EQ(qvcdmdDatatypeCode(numeric), 7);
  EXPECT_EQ(qvcdmdPrecision(numeric), 38);
  EXPECT_EQ(qvcdmdScale(numeric), 2);
  EXPECT_EQ(qvccmdIsNullable(qvcmdColumnMetaDataAtIndex(r, 2)), 1);
  EXPECT_EQ(qvcdmdLength(qvcmdDatatypeMetaDataAtIndex(r, 2)), 30);
  EXPECT_STREQ(qvcdmdDatatypeString(qvcmdDatatypeMetaDataAtIndex(r, 3)), "INTERVAL DAY(2) TO SECOND(6)");
  EXPECT_EQ(qvcmdColumnMetaDataAtIndex(r, 4), nullptr);
  qvcmdRelease(r);
}

// Labels are sent as they are: one may hold parentheses.
TEST(ReplyParser, LabelsWithParentheses) {
  QVCMetaData* r = parse(
      "00000$meta=(3,\"CAT\",(_NA,_NA,_NA,\"COUNT(*)\",0,2,31,2),(\"S\",\"T\",\"C\",\"x)y\",1,10,30),"
      "(_NA,_NA,_NA,\"Z\",0,2,31,2))");
  ASSERT_EQ(qvcmdColumnCount(r), 3);
  EXPECT_STREQ(qvccmdLabelName(qvcmdColumnMetaDataAtIndex(r, 0)), "COUNT(*)");
  EXPECT_STREQ(qvccmdLabelName(qvcmdColumnMetaDataAtIndex(r, 1)), "x)y");
  EXPECT_EQ(qvcdmdLength(qvcmdDatatypeMetaDataAtIndex(r, 1)), 30);
  EXPECT_STREQ(qvccmdLabelName(qvcmdColumnMetaDataAtIndex(r, 2)), "Z");
  qvcmdRelease(r);
}

// Names and labels are quoted texts with their quotes doubled: whatever
// they hold ("$" and "~" too) stays in them, and the fields around the
// header keep their values.
TEST(ReplyParser, QuotedTextsHoldAnyCharacter) {
  struct Case {
    const char* reply;
    const char* catalog;
    const char* table;
    const char* label;
  };
  const Case cases[] = {
      {"00000$rows=2$pk=(\"k$rows=7\")$meta=(1,\"C\"\"D\",(\"S\",\"q\"\"t\",\"K\",\"k$rows=7\",0,2,31,2))$time=0.001",
       "C\"D", "q\"t", "k$rows=7"},
      {"00000$rows=2$meta=(1,\"C\",(_NA,_NA,_NA,\"\"\"),(_NA,\",0,2,31,2))$time=0.001", "C", "_NA", "\"),(_NA,"},
      {"00000$rows=2$meta=(1,\"C\",(_NA,_NA,_NA,\"\",0,2,31,2))$time=0.001", "C", "_NA", ""},
      {"00000$rows=2$meta=(1,\"C\",(_NA,_NA,_NA,\"\"\"\"\"\",0,2,31,2))$time=0.001", "C", "_NA", "\"\""},
      {"00000$rows=2$meta=(1,\"C\",(\"S\",\"T~\",\"K\",\"a\nb,c)~$\",0,2,31,2))$time=0.001", "C", "T~", "a\nb,c)~$"},
  };
  for (const Case& c : cases) {
    QVCMetaData* r = parse(c.reply);
    ASSERT_EQ(qvcmdColumnCount(r), 1) << c.reply;
    EXPECT_STREQ(qvcmdCatalogName(r), c.catalog);
    EXPECT_STREQ(qvccmdTableName(qvcmdColumnMetaDataAtIndex(r, 0)), c.table);
    EXPECT_STREQ(qvccmdLabelName(qvcmdColumnMetaDataAtIndex(r, 0)), c.label);
    EXPECT_EQ(qvcdmdPrecision(qvcmdDatatypeMetaDataAtIndex(r, 0)), 31);
    EXPECT_EQ(qvcmdRowCount(r), 2) << c.reply;
    EXPECT_STREQ(qvcmdExecutionTime(r), "0.001") << c.reply;
    qvcmdRelease(r);
  }
  // A quote left open (a server that did not double it) ends the header at
  // its first "$", as before: the fields after it keep their values.
  QVCMetaData* r = parse("00000$rows=2$meta=(1,\"C\",(_NA,_NA,_NA,\"x\"y\",0,2,31,2))$time=0.001");
  EXPECT_EQ(qvcmdColumnCount(r), 0);
  EXPECT_EQ(qvcmdRowCount(r), 2);
  EXPECT_STREQ(qvcmdExecutionTime(r), "0.001");
  qvcmdRelease(r);
}

// An EXTRACT's message is a property list: a "$" or "~" inside one of its
// quoted strings (a quote in one escaped with a backslash) is the string's.
TEST(ReplyParser, PropertyListsRunOverQuotedSeparators) {
  struct Case {
    const char* reply;
    const char* message;
  };
  const Case cases[] = {
      {"00000$stmt=EXTRACT$time=0.5$msg={NAME = \"a$b~\\\"$\"; N = 1; }", "{NAME = \"a$b~\\\"$\"; N = 1; }"},
      {"00000$stmt=EXTRACT$msg={A = \"\\\\\"; B = \"$\"; }", "{A = \"\\\\\"; B = \"$\"; }"},
      {"00000$stmt=EXTRACT$msg={A = x$y; }", "{A = x"},               // outside a string: a field
      {"00000$stmt=EXTRACT$msg={A = \"x$y; }", "{A = \"x"},           // a string left open
      {"00000$stmt=ANY$msg={A = \"a$b\"; }", "{A = \"a"},             // not an EXTRACT
  };
  for (const Case& c : cases) {
    QVCMetaData* r = parse(c.reply);
    EXPECT_STREQ(qvcmdMessage(r), c.message) << c.reply;
    qvcmdRelease(r);
  }
  // So are a query's plan and a transaction description, which other fields
  // follow.
  QVCMetaData* r = parse("00000$stmt=SELECT$plan={ T = \"a$b~\\\"\"; }$time=0.5");
  EXPECT_STREQ(qvcmdPlanInfo(r), "{ T = \"a$b~\\\"\"; }");
  EXPECT_STREQ(qvcmdExecutionTime(r), "0.5");
  qvcmdRelease(r);
  r = parse("00000$tinfo={ SCHEMA = \"s$~\"; }$tz=UTC");
  EXPECT_STREQ(qvcmdMessage(r), "{ SCHEMA = \"s$~\"; }");
  EXPECT_STREQ(qvcmdTimeZone(r), "UTC");
  qvcmdRelease(r);
}

// A message that is one quoted text (WRITE BACKUP's path, a quote in it
// doubled) holds any "$" or "~": it reads back whole, and no field hidden in
// it is taken. A quote left open splits it at its first "$", as before.
// Each case is the fields the reply must be cut into; the reply is them
// joined.
TEST(ReplyParser, QuotedMessagesHoldAnyCharacter) {
  const std::vector<std::vector<std::string>> cases = {
      {"00000", "msg=\"/b/demo.qv/B_1\"", "stmt=BACKUP", "time=0.002"},
      {"00000", "msg=\"/b$stmt=X~2~\"\"q\"\"/B_1\"", "stmt=BACKUP", "time=0.002"},
      {"00000", "msg=\"$time=9\"\"\"", "stmt=BACKUP"},
      {"00000", "msg=\"\"", "stmt=BACKUP"},
      {"00000", "msg=\"/b\"q\"", "x", "stmt=BACKUP", "time=1"},  // undoubled: left open
      {"00000", "msg=CONNECT OK, \"a", "stmt=X\""},                // not one quoted text
  };
  for (const std::vector<std::string>& fields : cases) {
    std::string reply = fields[0];
    for (size_t i = 1; i < fields.size(); i++) reply += "$" + fields[i];
    QVCMetaData* r = parse(reply.c_str());
    std::vector<std::string> got;
    for (int32_t i = 0; i < qvaCount(r->fields); i++)
      got.emplace_back(static_cast<const char*>(qvaObjectAtIndex(r->fields, i)));
    EXPECT_EQ(got, fields) << reply;
    EXPECT_EQ(qvcmdMessage(r), fields[1].substr(4)) << reply;
    qvcmdRelease(r);
  }
}

// A "~" inside a quoted label is not the start of the batch's next reply.
TEST(ReplyParser, BatchPiecesSkipQuotedTexts) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"~2~00000$stmt=ANY~00000$meta=(1,\"C\",(_NA,_NA,_NA,\"a~b$\",0,2,31,2))$time=1",
       {"", "2", "00000$stmt=ANY", "00000$meta=(1,\"C\",(_NA,_NA,_NA,\"a~b$\",0,2,31,2))$time=1"}},
      {"~2~00000$msg=\"a~00000", {"", "2", "00000$msg=\"a", "00000"}},
      {"~1~00000$meta=(1,\"C~00000", {"", "1", "00000$meta=(1,\"C", "00000"}},  // left open
      {"~2~00000$stmt=EXTRACT$msg={A = \"~$\"; }~00000$msg=\"~0",
       {"", "2", "00000$stmt=EXTRACT$msg={A = \"~$\"; }", "00000$msg=\"", "0"}},
      {"~2~00000$msg=\"/b~1~\"$stmt=BACKUP~00000$stmt=COMMIT",
       {"", "2", "00000$msg=\"/b~1~\"$stmt=BACKUP", "00000$stmt=COMMIT"}},
      {"~", {"", ""}},
      {"", {}},
  };
  for (const Case& c : cases) {
    QVArray* pieces = qvcmdSplitBatchReplies(c.text);
    std::vector<std::string> got;
    for (int32_t i = 0; i < qvaCount(pieces); i++) got.emplace_back(static_cast<const char*>(qvaObjectAtIndex(pieces, i)));
    EXPECT_EQ(got, c.pieces) << c.text;
    qvaRelease(pieces);
  }
}

// Fields whose quotes never close before the end ("\\\"" escapes a quote in
// a property list, not in the text around it): the reply is split in one
// pass. A scan to the end for each of them takes some 40 s of CPU here
// (under the sanitizers), one pass a fraction of a second. The thread's CPU
// time is measured: a loaded machine's stalls are not the parser's.
TEST(ReplyParser, OpenQuotesSplitInOnePass) {
  std::string text = "00000";
  for (int i = 0; i < 20000; i++) text += "$plan=\"\\\"" + std::string(90, 'x');
  const auto cpuSeconds = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
  };
  const double start = cpuSeconds();
  QVCMetaData* r = parse(text.c_str());
  EXPECT_LT(cpuSeconds() - start, 10.0);
  EXPECT_EQ(qvaCount(r->fields), 20001);
  EXPECT_EQ(qvcmdPlanInfo(r), "\"\\\"" + std::string(90, 'x'));
  qvcmdRelease(r);
}

TEST(ReplyParser, DamagedMetaStopsWhereItStopsMakingSense) {
  const char* replies[] = {
      "00000$meta=(5,\"CAT\",(\"S\",\"T\",\"C\",\"C\",0,2,31,2))",  // fewer tuples than announced
      "00000$meta=(2,\"CAT\",(\"S",                                   // cut inside a tuple
      "00000$meta=(1,\"CAT",                                          // no end of the catalog
      "00000$meta=(-4,\"CAT\",)",
      "00000$meta=(1,\"CAT\",(S,T,C,\"L\",0,2))",  // unquoted names must begin with _
      "00000$meta=(1,\"CAT\",(\"S\",\"T\",\"C\",\"L\",0))",
      "00000$meta=",
  };
  const int columns[] = {1, 0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < sizeof replies / sizeof *replies; i++) {
    QVCMetaData* r = parse(replies[i]);
    EXPECT_EQ(qvcmdColumnCount(r), columns[i]) << replies[i];
    qvcmdRelease(r);
  }
}

TEST(DatatypeMetaData, IntervalQualifiersAndNames) {
  struct Case {
    const char* tuple;
    const char* text;
    int scale;
  };
  const Case cases[] = {
      {"19,2,2,5,6", "INTERVAL DAY(2) TO SECOND(6)", 6},
      {"18,4,0,0", "INTERVAL YEAR(4)", 0},
      {"18,2,0,1", "INTERVAL YEAR(2) TO MONTH", 0},
      {"19,3,3,3,0", "INTERVAL HOUR(3)", 0},
      {"19,2,5,5,3", "INTERVAL SECOND(2,3)", 3},
      {"19,2,7,5,3", "INTERVAL ???" "(2) TO SECOND(3)", 3},
      {"1", "BoolEAN", 0},
      {"26", "Huhm?", 0},
      {"10,30", "CHARACTER VARYING", 0},
  };
  for (const Case& c : cases) {
    QVCDatatypeMetaData* type = qvcdmdMetaDataWithComponents(c.tuple);
    ASSERT_NE(type, nullptr) << c.tuple;
    EXPECT_STREQ(qvcdmdDatatypeString(type), c.text) << c.tuple;
    EXPECT_EQ(qvcdmdScale(type), c.scale) << c.tuple;
    qvcdmdRelease(type);
  }
  EXPECT_EQ(qvcdmdMetaDataWithComponents("x"), nullptr);
  EXPECT_EQ(qvcdmdDatatypeString(nullptr), nullptr);
}

TEST(BlobHandle, LengthAndSize) {
  EXPECT_EQ(qvcbhInitWithHandle("@'00000000000000000000000'"), nullptr);    // 26
  EXPECT_EQ(qvcbhInitWithHandle("@'0000000000000000000000000'"), nullptr);  // 28
  QVCBlobHandle* upper = qvcbhInitWithHandle("@'0000000000000000000001F4'");
  QVCBlobHandle* lower = qvcbhInitWithHandle("@'0000000000000000000001f4'");
  EXPECT_EQ(qvcbhBlobSize(upper), 500);
  EXPECT_EQ(qvcbhBlobSize(lower), 500);
  char buffer[32];
  EXPECT_STREQ(qvcbhGetHandle(upper, buffer), "@'0000000000000000000001F4'");
  EXPECT_STREQ(qvcbhGetHandle(nullptr, nullptr), "");
  QVCBlobHandle* copy = qvcbhMakeCopy(upper);
  EXPECT_STREQ(qvcbhDescription(copy), qvcbhDescription(upper));
  qvcbhRelease(copy);
  qvcbhRelease(upper);
  qvcbhRelease(lower);
  qvcbhRelease(static_cast<QVCBlobHandle*>(qvcNull()));

  QVCMetaData* r = parse("00000$bhandle=0000000000000000000001F4");
  EXPECT_STREQ(qvcmdBlobHandle(r), "@'0000000000000000000001F4'");
  qvcmdRelease(r);
}

TEST(ReplyDescription, ListsWhatIsPresent) {
  QVCMetaData* r = parse("00001$errors=2$msg=bad$time=0.5$bsize=10");
  char* text = qvcmdDescription(r);
  EXPECT_STREQ(text,
               "-- { \"Error class info\" = \"00001\"; \"Error count\" = 2; Message = \"bad\"; \"Execution time\" = "
               "0.5; \"Batch size\" = 10; }");
  free(text);
  qvcmdRelease(r);
  r = parse("00000$rows=3");
  text = qvcmdDescription(r);
  EXPECT_STREQ(text, "-- { \"Row count\" = 3; }");
  free(text);
  qvcmdRelease(r);
}

}  // namespace
