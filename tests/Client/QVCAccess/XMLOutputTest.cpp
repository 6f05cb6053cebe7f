// XML output of results: the document's exact text for every datatype, the
// schema (checked by an XML parser), and the statuses that stop the output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "FakeServer.h"
#include "QVCDatabaseConnection.h"
#include "QVCLibrary.h"
#include "QVCMetaData.h"
#include "QVCRowHandler.h"
#include "QVCXMLOutput.h"
#include "TestBatches.h"

namespace {

using qvctest::Batch;
using qvctest::FakeServer;
using qvctest::heapBatch;
using qvctest::Peer;

using Columns = std::vector<std::pair<std::string, std::string>>;  // name, datatype text

// Runs the XML writer over replies and row batches made by hand; a fake server is needed just
// where a large object is held by handle. The column list becomes the text of a server's reply and
// is parsed into metadata, a Batch supplies the encoded rows, and write() sends the document to a
// result and a memory stream and compares the two. element() does this for a single value and cuts
// the surrounding document away, so the case tables hold just the text of one element. Row
// handlers are released before the metadata they were made with.
QVCMetaData* replyWith(const Columns& columns, QVCDatabaseConnection* connection = nullptr) {
  // The reply says rows=1 whatever the batch holds. RowsRootsAndNames puts three rows behind it
  // and expects three in the document, so the batch decides.
  std::string text = "00000$rows=1$fhandle=1$tz=UTC$stmt=SELECT$meta=(" + std::to_string(columns.size()) + ",\"C\"";
  for (const auto& [name, type] : columns) {
    std::string quoted;  // a quote doubled, as the server sends it
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    text += ",(_NA,_NA,\"" + quoted + "\",\"" + quoted + "\",0," + type + ")";
  }
  text += ")";
  // The parser gets a heap copy, because the local string is gone once this function returns.
  return qvcmdMetaDataFromResultString(connection, strdup(text.c_str()));
}

// Bytes are listed as numbers so that zeros, which would end a C string, and values above 0x7F can
// be written plainly.
std::string raw(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// The document of a handler over rows, written to a result and a stream
// at once; both must hold the same text.
struct Written {
  // Success is 0, so a Written that was never filled in cannot pass for a good one.
  int32_t status = -1;
  std::string text;
};

Written write(QVCMetaData* reply, QVCRowHandler* rows, const char* resultsName = nullptr,
              const char* rowName = nullptr) {
  Written w;
  QVCXMLResult* result = nullptr;
  EXPECT_EQ(qvcxmlNewResult(&result), 0);
  // A new result has no text at all, which is NULL and not an empty string, until something is
  // written to it.
  EXPECT_EQ(qvcxmlResultText(result), nullptr);
  char* streamText = nullptr;
  size_t streamLength = 0;
  FILE* stream = open_memstream(&streamText, &streamLength);
  w.status = qvcxmlResultsToXML(reply, rows, result, stream, resultsName, rowName);
  // open_memstream makes the pointer and length valid only at a flush or close, so the stream is
  // closed before they are read. The buffer is then the caller's to free.
  fclose(stream);
  const char* text = qvcxmlResultText(result);
  // An output that stopped before any text may leave NULL, from which a std::string must not be
  // built.
  w.text = text ? text : "";
  EXPECT_EQ(std::string(streamText, streamLength), w.text);
  free(streamText);
  EXPECT_EQ(qvcxmlFreeResult(result), 0);
  return w;
}

// One row of one column "C" of type, its value encoded.
std::string element(const std::string& type, const std::string& encoded, const std::string& name = "C") {
  QVCMetaData* reply = replyWith({{name, type}});
  Batch batch;
  batch.add(encoded).endRow();
  QVCRowHandler* rows = qvcrhInitWithOptions(heapBatch(batch.bytes()), reply, 0, 0, 1);
  Written w = write(reply, rows);
  qvcrhRelease(rows);
  qvcmdRelease(reply);
  EXPECT_EQ(w.status, 0) << type;
  const std::string head = "<?xml version=\"1.0\"?>\n<results>\n\t<result>\n";
  const std::string tail = "\t</result>\n</results>\n";
  // Without the expected frame the whole document comes back behind a "?", so the caller's
  // comparison fails and shows it. The size test also keeps the subtraction below from wrapping
  // when the head is there but the tail is not.
  if (w.text.compare(0, head.size(), head) != 0 || w.text.size() < head.size() + tail.size()) return "?" + w.text;
  // For a column C holding 7 this leaves two tabs, <C>7</C> and the newline.
  return w.text.substr(head.size(), w.text.size() - head.size() - tail.size());
}

TEST(XMLDocument, RowsRootsAndNames) {
  QVCMetaData* reply = replyWith({{"C", "2,31,2"}});
  Batch three;
  // All three rows are in one batch; each endRow closes a row, which the document shows as one
  // <result> element.
  for (int i = 1; i <= 3; i++) three.add(Batch::value(Batch::integer(i, 4))).endRow();
  QVCRowHandler* rows = qvcrhInitWith(heapBatch(three.bytes()), reply);
  EXPECT_EQ(write(reply, rows).text,
            "<?xml version=\"1.0\"?>\n<results>\n"
            "\t<result>\n\t\t<C>1</C>\n\t</result>\n"
            "\t<result>\n\t\t<C>2</C>\n\t</result>\n"
            "\t<result>\n\t\t<C>3</C>\n\t</result>\n"
            "</results>\n");
  qvcrhRelease(rows);

  // A batch without rows still gives the XML declaration and the root element. With the names
  // "Sales" and "Sale" only the first shows, since there is no row to carry the second.
  Batch none;
  rows = qvcrhInitWith(heapBatch(none.bytes()), reply);
  EXPECT_EQ(write(reply, rows).text, "<?xml version=\"1.0\"?>\n<results>\n</results>\n");
  EXPECT_EQ(write(reply, rows, "Sales", "Sale").text, "<?xml version=\"1.0\"?>\n<Sales>\n</Sales>\n");
  qvcrhRelease(rows);
  qvcmdRelease(reply);

  // Names XML can hold are written as they stand (NamesXMLCannotHoldAreMapped), values escaped.
  EXPECT_EQ(element("10,30", Batch::text("a<b>&c"), "N<&>"),
            "\t\t<N_x003C__x0026__x003E_>a&lt;b&gt;&amp;c</N_x003C__x0026__x003E_>\n");
}

// Whether python's namespace-aware parser accepts the text; its complaint.
std::string wellFormed(const std::string& text) {
  char path[] = "/tmp/qvc_xml_XXXXXX";
  const int descriptor = mkstemp(path);
  if (descriptor < 0) return "no file";
  FILE* file = fdopen(descriptor, "w");
  fwrite(text.data(), 1, text.size(), file);
  // Closing flushes the text to disk before the parser, another process, opens the file; it closes
  // the descriptor as well.
  fclose(file);
  const std::string command =
      std::string("python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' ") + path + " 2>&1";
  FILE* check = popen(command.c_str(), "r");
  char complaint[512] = "";
  // One byte is kept back for the terminator, so a longer complaint is cut at 511 bytes.
  const size_t got = check ? fread(complaint, 1, sizeof complaint - 1, check) : 0;
  complaint[got] = 0;
  const int status = check ? pclose(check) : -1;
  unlink(path);
  // Empty means accepted, so a parser that fails without a word must still return some text.
  return status == 0 ? "" : complaint[0] ? complaint : "failed";
}

// A column name XML cannot hold as an element name (a delimited identifier
// holding a quote, a blank, "<") is mapped as SQL/XML maps names: the
// document and the schema stay well formed and name the same elements.
TEST(XMLDocument, NamesXMLCannotHoldAreMapped) {
  // A character that does not fit becomes _xHHHH_ with its code in hex. A digit or "-" is replaced
  // only at the start: "1a" changes, while "-a.1" keeps its ".1". An underscore is replaced only
  // where the name already looks like an escape: "a_x0041_b" changes, "a_x41_b" with two digits
  // does not. Letters beyond ASCII stay, U+F0000 takes six digits, a lone byte FF is mapped by its
  // own value, and an empty name becomes "_".
  const std::pair<std::string, std::string> cases[] = {
      {"x\"y", "x_x0022_y"},
      {"a b", "a_x0020_b"},
      {"a\nb", "a_x000A_b"},
      {"a:b", "a_x003A_b"},
      {"1a", "_x0031_a"},
      {"-a.1", "_x002D_a.1"},
      {"a_x0041_b", "a_x005F_x0041_b"},
      {"a_x41_b", "a_x41_b"},
      {"caf\xC3\xA9\xE6\x97\xA5", "caf\xC3\xA9\xE6\x97\xA5"},
      {"\xF3\xB0\x80\x80", "_x0F0000_"},
      {"a\xFF" "b", "a_x00FF_b"},
      {"", "_"},
      {"_NA", "_NA"},
  };
  Columns columns;
  for (const auto& [name, mapped] : cases) {
    // Each name is tried alone first, where a wrong mapping is easy to see, and then collected for
    // one row that holds them all.
    EXPECT_EQ(element("2,31,2", Batch::value(Batch::integer(7, 4)), name), "\t\t<" + mapped + ">7</" + mapped + ">\n")
        << name;
    columns.emplace_back(name, "2,31,2");
  }
  QVCMetaData* reply = replyWith(columns);
  Batch batch;
  // The values follow the order of the columns, one per name, so the row matches the metadata made
  // from the same list.
  for (size_t i = 0; i < columns.size(); i++) batch.add(Batch::value(Batch::integer(int(i), 4)));
  batch.endRow();
  QVCRowHandler* rows = qvcrhInitWith(heapBatch(batch.bytes()), reply);
  ASSERT_NE(rows, nullptr) << qvcrhLastError();
  const Written document = write(reply, rows);
  EXPECT_EQ(wellFormed(document.text), "") << document.text;
  QVCXMLResult* schema = nullptr;
  ASSERT_EQ(qvcxmlNewResult(&schema), 0);
  ASSERT_EQ(qvcxmlMetaDataToXMLSchema(reply, schema, nullptr, nullptr, nullptr), 0);
  const std::string schemaText = qvcxmlResultText(schema);
  EXPECT_EQ(wellFormed(schemaText), "") << schemaText;
  // Well-formed is not enough: the schema must declare the element under the same mapped name the
  // document uses.
  EXPECT_NE(schemaText.find("<xsd:element name=\"x_x0022_y\" type=\"xsd:int\"/>"), std::string::npos) << schemaText;
  qvcxmlFreeResult(schema);
  qvcrhRelease(rows);
  qvcmdRelease(reply);
}

// Day-time intervals whose seconds a damaged batch made huge, or beyond a
// double, still give a text, without a conversion out of range.
TEST(XMLDocument, HugeIntervalsStayWithinTheirFields) {
  // This is 1 with exponent 120, so 1e120 seconds: a double can hold it, a 64-bit integer cannot.
  const std::string huge = Batch::value(Batch::number(1, 120, false));
  // 300 bytes of FF make a magnitude near 2 to the power 2400, while a double ends near 2 to the
  // power 1024; the text expected is therefore "inf".
  const std::string beyond = Batch::value(std::string(2, '\0') + std::string(300, '\xff'));
  // The day count may have any number of digits, but hours and minutes must stay two digits each,
  // so the excess has to end up in the days.
  EXPECT_THAT(element("19,5,2,5,6", huge),
              testing::MatchesRegex("\t\t<C>P[0-9]+DT[0-9][0-9]H[0-9][0-9]M[0-9.]+S</C>\n"));
  EXPECT_EQ(element("19,5,2,5,6", beyond), "\t\t<C>inf</C>\n");
}

TEST(XMLDocument, ValuesOfEveryDatatype) {
  struct Case {
    const char* type;
    std::string encoded;
    const char* value;  // between the tags; NULL: the null element
  };
  std::string hundred;
  for (int i = 0; i < 100; i++) hundred.push_back(static_cast<char>(i));
  std::string hundredHex;
  for (int i = 0; i < 100; i++) {
    char pair[3];
    snprintf(pair, sizeof pair, "%02X", i);
    hundredHex += pair;
  }
  // A BLOB is written 80 hex digits, or 40 bytes, to a line: 100 bytes give lines of 80, 80 and 40
  // digits. The string must live as long as the table below, which keeps a pointer into it.
  const std::string blobLines = "\n\t\t\t" + hundredHex.substr(0, 80) + "\n\t\t\t" + hundredHex.substr(80, 80) +
                                "\n\t\t\t" + hundredHex.substr(160) + "\n\t\t";
  // 2004-01-02 03:04:05 is 1096 days and 11045 seconds after 2001-01-01.
  const int64_t stamp = 1096LL * 86400 + 11045;
  // Integers are big-endian two's complement, so FF FE is -2. Numbers are scaled by a power of
  // ten: 900615 with exponent -1 is 90061.5 seconds, which is 1 day, 1 hour, 1 minute and 1.5
  // seconds. Times are stored in UTC and shown in their zone: 3600 seconds at -00:30 reads
  // 00:30:00-00:30. Fourteen months are 1 year and 2 months.
  const Case cases[] = {
      {"2,31,2", Batch::null(), nullptr},
      {"22,7,2", Batch::null(), nullptr},
      {"2,31,2", Batch::value(Batch::integer(-7, 4)), "-7"},
      {"0", Batch::value(Batch::integer(12, 4)), "12"},
      {"1", Batch::value(raw({1})), "true"},
      {"1", Batch::value(raw({0})), "false"},
      {"3,15,2", Batch::value(raw({0xFF, 0xFE})), "-2"},
      {"22,7,2", Batch::value(raw({0x80})), "-128"},
      {"23,63,2", Batch::value(raw({0x80, 0, 0, 0, 0, 0, 0, 1})), "-9223372036854775807"},
      {"7,12,10,2", Batch::value(Batch::number(12345, -2, false)), "123.450000"},
      {"6,53", Batch::value(Batch::number(5, -1, true)), "-0.500000"},
      {"9,5", Batch::text("a&b  "), "a&amp;b  "},
      {"13", Batch::value(Batch::seconds(0)), "2001-01-01"},
      {"15,0", Batch::value(Batch::seconds(0) + Batch::zonePart(false, 3600)), "+01:00:00+01:00"},
      {"16,0", Batch::value(Batch::seconds(stamp) + Batch::zonePart(false, 0)), "2004-01-02T03:04:05"},
      {"17,0", Batch::value(Batch::seconds(3600) + Batch::zonePart(true, 1800)), "2001-01-01T00:30:00-00:30"},
      {"18,4,0,1", Batch::value(Batch::integer(-14, 4)), "-P1Y2M"},
      {"18,4,0,1", Batch::value(Batch::integer(14, 4)), "P1Y2M"},
      {"19,2,2,5,6", Batch::value(Batch::number(900615, -1, false)), "P1DT01H01M1.500000S"},
      {"19,2,2,5,6", Batch::value(Batch::number(3600, 0, true)), "-P0DT01H00M0.000000S"},
      {"11,16", Batch::value(raw({0xA5, 0x0F})), "A50F"},
      {"12,16", Batch::value(raw({0x0a})), "0A"},
      {"20", raw({1, 5}) + "x<y&z", "x&lt;y&amp;z"},
      {"21", raw({1, 100}) + hundred, blobLines.c_str()},
      {"21", raw({1, 0}), "\n\t\t"},
      {"24", Batch::value(Batch::seconds(0)) + Batch::value(Batch::seconds(86400)), "'2001-01-01' TO '2001-01-02'"},
      // ANY TYPE: the actual value in its own type's text, escaped.
      {"25", raw({1, 2, 4, 0xFF, 0xFF, 0xFF, 0xFF}) + Batch::value(Batch::integer(300, 2)), "300"},
      {"25", raw({1, 10, 4, 0xFF, 0xFF, 0xFF, 0xFF}) + Batch::text("a<b"), "a&lt;b"},
      {"25", raw({1, 16, 4, 0xFF, 0xFF, 0xFF, 0xFF}) + Batch::value(Batch::seconds(stamp) + Batch::zonePart(false, 0)),
       "2004-01-02T03:04:05"},
      {"25", raw({1, 26, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0}), ""},
      {"25", Batch::null(), nullptr},
  };
  for (const Case& c : cases) {
    // A null pointer asks for the element marked xsi:null, an empty string for an element with
    // nothing in it; the two must not be confused.
    std::string expected =
        c.value ? std::string("\t\t<C>") + c.value + "</C>\n" : std::string("\t\t<C xsi:null=\"true\"></C>\n");
    EXPECT_EQ(element(c.type, c.encoded), expected) << c.type;
  }
}

// Large objects that are not in the row but named by a handle, so the writer has to fetch them
// while it is in the middle of an element.
class XMLLargeObjects : public testing::Test {
 protected:
  void SetUp() override { qvcInitialize(); }
  // The document of one large-object column held by handle, read over a
  // connection to server (or over none).
  static Written byHandle(const char* type, FakeServer* server) {
    QVCDatabaseConnection* c = nullptr;
    if (server) c = qvcdcConnectToDatabaseUsingPort("127.0.0.1", server->port(), "pw");
    // The second column shows whether the output went on after the large object or stopped at it.
    QVCMetaData* reply = replyWith({{"L", type}, {"After", "2,31,2"}}, c);
    Batch batch;
    // The 24 digits are the handle itself, with no leading byte 1 as a value held in the row has;
    // the fake servers expect the same digits in the request.
    batch.add(Batch::value("000000000000000000000005")).add(Batch::value(Batch::integer(1, 4))).endRow();
    QVCRowHandler* rows = qvcrhInitWith(heapBatch(batch.bytes()), reply);
    Written w = write(reply, rows);
    qvcrhRelease(rows);
    qvcmdRelease(reply);
    // The connection goes last, because the reply was made with it and the large object is read
    // over it during write().
    qvcdcClose(c);
    qvcdcRelease(c);
    return w;
  }
};

// Everything up to the first column of the first row. Tests of a stopped output compare against
// it, since such a document has no tail.
const char* const kHead = "<?xml version=\"1.0\"?>\n<results>\n\t<result>\n";

TEST_F(XMLLargeObjects, ReadOverTheRepliesConnection) {
  // The CLOB is asked for with a J frame, the BLOB below with an e frame that also carries $0$5.
  // Both answers announce five bytes and then send them raw.
  FakeServer clobServer([](Peer& peer) {
    peer.login("pw");
    EXPECT_EQ(*peer.readAnsweringZones(), "J000000000000000000000005");
    peer.send("00000$bsize=5");
    peer.sendRaw("a<b&c");
    // This waits for the client's next frame or its close, so the script does not end while the
    // client is still reading.
    peer.read();
  });
  FakeServer blobServer([](Peer& peer) {
    peer.login("pw");
    EXPECT_EQ(*peer.readAnsweringZones(), "e000000000000000000000005$0$5");
    peer.send("00000$bsize=5");
    peer.sendRaw(raw({0, 1, 0xAB, 0xCD, 0xFF}));
    peer.read();
  });
  Written clob = byHandle("20", &clobServer);
  EXPECT_EQ(clob.status, 0);
  EXPECT_EQ(clob.text, std::string(kHead) + "\t\t<L>a&lt;b&amp;c</L>\n\t\t<After>1</After>\n\t</result>\n</results>\n");
  Written blob = byHandle("21", &blobServer);
  EXPECT_EQ(blob.status, 0);
  // All five bytes, the zero included, appear in hex, and After shows that the row went on.
  EXPECT_EQ(blob.text, std::string(kHead) + "\t\t<L>\n\t\t\t0001ABCDFF\n\t\t</L>\n\t\t<After>1</After>\n\t</result>\n</results>\n");
}

TEST_F(XMLLargeObjects, UnreadableOrWithoutConnectionStopsInsideTheElement) {
  FakeServer server([](Peer& peer) {
    peer.login("pw");
    auto frame = peer.readAnsweringZones();
    EXPECT_EQ(frame->substr(0, 1), "e");
    peer.send("00001$emsg=1");
    peer.read();
  });
  // The opening tag is written before the object is read, so a failed read leaves <L> open and
  // nothing after it. A refused read gives status 5, a missing connection status 6.
  Written unreadable = byHandle("21", &server);
  EXPECT_EQ(unreadable.status, 5);
  EXPECT_EQ(unreadable.text, std::string(kHead) + "\t\t<L>");
  Written unconnected = byHandle("20", nullptr);
  EXPECT_EQ(unconnected.status, 6);
  EXPECT_EQ(unconnected.text, std::string(kHead) + "\t\t<L>");
}

TEST(XMLStatus, NullArgumentsAndMissingMetaData) {
  QVCXMLResult* result = nullptr;
  // Asking for a new result with no place to put it counts as success, while freeing or writing
  // from NULL below gives 2.
  EXPECT_EQ(qvcxmlNewResult(nullptr), 0);
  ASSERT_EQ(qvcxmlNewResult(&result), 0);
  QVCMetaData* reply = replyWith({{"A", "2,31,2"}, {"B", "2,31,2"}});
  Batch batch;
  batch.add(Batch::value(Batch::integer(1, 4))).add(Batch::value(Batch::integer(2, 4))).endRow();
  QVCRowHandler* rows = qvcrhInitWith(heapBatch(batch.bytes()), reply);
  EXPECT_EQ(qvcxmlResultsToXML(nullptr, rows, result, nullptr, nullptr, nullptr), 2);
  EXPECT_EQ(qvcxmlResultsToXML(reply, nullptr, result, nullptr, nullptr, nullptr), 2);
  EXPECT_EQ(qvcxmlMetaDataToXMLSchema(nullptr, result, nullptr, nullptr, nullptr), 2);
  // The refused calls wrote nothing into the result, not even the XML declaration.
  EXPECT_EQ(qvcxmlResultText(result), nullptr);
  EXPECT_EQ(qvcxmlFreeResult(nullptr), 2);
  EXPECT_EQ(qvcxmlResultText(nullptr), nullptr);
  EXPECT_EQ(qvcxmlFreeResult(result), 0);

  // The second column loses its datatype after the rows were decoded.
  QVCColumnMetaData* second = qvcmdColumnMetaDataAtIndex(reply, 1);
  // The pointer is cleared after the release so that releasing the reply at the end does not
  // release the datatype a second time.
  qvcdmdRelease(second->datatype);
  second->datatype = nullptr;
  Written w = write(reply, rows);
  EXPECT_EQ(w.status, 4);
  // The datatype is looked at before the tag is written: A is complete and B was never opened,
  // unlike the large objects, which stop after their opening tag.
  EXPECT_EQ(w.text, std::string(kHead) + "\t\t<A>1</A>\n");
  qvcrhRelease(rows);
  qvcmdRelease(reply);
}

TEST(XMLSchema, EveryDatatypeAndWellFormed) {
  // One column for each datatype number from 0 to 25, and "odd" with 99, a number the schema has
  // no type for.
  Columns columns = {{"k", "0"},           {"b", "1"},          {"i", "2,31,2"},      {"s", "3,15,2"},
                     {"f", "4,53"},        {"r", "5,24"},       {"d", "6,53"},        {"n", "7,12,10,2"},
                     {"m", "8,10,10,0"},   {"ch", "9,5"},       {"vc", "10,30"},      {"bit", "11,12"},
                     {"vb", "12,16"},      {"dt", "13"},        {"t", "14,0"},        {"tz", "15,0"},
                     {"ts", "16,0"},       {"tstz", "17,0"},    {"ym", "18,4,0,1"},   {"ds", "19,2,2,5,6"},
                     {"cl", "20"},         {"bl", "21"},        {"ti", "22,7,2"},     {"li", "23,63,2"},
                     {"cd", "24"},         {"any", "25"},       {"odd", "99"}};
  QVCMetaData* reply = replyWith(columns);
  // There is no line for "odd": a column of unknown datatype is left out and the schema still
  // succeeds. Bit lengths are given in whole bytes, so 12 bits and 16 bits both become 2.
  const char* expected[] = {
      "\t\t<xsd:element name=\"k\" type=\"xsd:int\"/>",
      "\t\t<xsd:element name=\"b\" type=\"xsd:boolean\"/>",
      "\t\t<xsd:element name=\"i\" type=\"xsd:int\"/>",
      "\t\t<xsd:element name=\"s\" type=\"xsd:short\"/>",
      "\t\t<xsd:element name=\"f\" type=\"xsd:double\"/>",
      "\t\t<xsd:element name=\"r\" type=\"xsd:double\"/>",
      "\t\t<xsd:element name=\"d\" type=\"xsd:double\"/>",
      "\t\t<xsd:element name=\"n\" type=\"xsd:double\"/>",
      "\t\t<xsd:element name=\"m\" type=\"xsd:double\"/>",
      "\t\t<xsd:element name=\"ch\" type=\"xsd:string\" length=\"5\"/>",
      "\t\t<xsd:element name=\"vc\" type=\"xsd:string\" maxLength=\"30\"/>",
      "\t\t<xsd:element name=\"bit\" type=\"xsd:binary\" encoding=\"hex\" length=\"2\"/>",
      "\t\t<xsd:element name=\"vb\" type=\"xsd:binary\" encoding=\"hex\" maxLength=\"2\"/>",
      "\t\t<xsd:element name=\"dt\" type=\"xsd:date\"/>",
      "\t\t<xsd:element name=\"t\" type=\"xsd:time\"/>",
      "\t\t<xsd:element name=\"tz\" type=\"xsd:time\"/>",
      "\t\t<xsd:element name=\"ts\" type=\"xsd:timeInstant\"/>",
      "\t\t<xsd:element name=\"tstz\" type=\"xsd:timeInstant\"/>",
      "\t\t<xsd:element name=\"ym\" type=\"xsd:timeDuration\"/>",
      "\t\t<xsd:element name=\"ds\" type=\"xsd:timeDuration\"/>",
      "\t\t<xsd:element name=\"cl\" type=\"xsd:string\"/>",
      "\t\t<xsd:element name=\"bl\" type=\"xsd:binary\" encoding=\"hex\"/>",
      "\t\t<xsd:element name=\"ti\" type=\"xsd:byte\"/>",
      "\t\t<xsd:element name=\"li\" type=\"xsd:long\"/>",
      "\t\t<xsd:element name=\"cd\" type=\"xsd:string\"/>",
      "\t\t<xsd:element name=\"any\" type=\"xsd:string\"/>",
  };
  std::string lines;
  for (const char* line : expected) lines += std::string(line) + "\n";
  QVCXMLResult* result = nullptr;
  ASSERT_EQ(qvcxmlNewResult(&result), 0);
  // Without names the schema falls back to "results" for the root and "result" for the row, as the
  // document does.
  ASSERT_EQ(qvcxmlMetaDataToXMLSchema(reply, result, nullptr, nullptr, nullptr), 0);
  std::string text = qvcxmlResultText(result);
  EXPECT_EQ(text,
            "<xsd:schema xmlns:xsd=\"http://www.w3.org/1999/XMLSchema\">\n"
            "<xsd:annotation>\n\t<xsd:documentation>\n"
            "\t\tSchema for Quernvale results set.\n\t\tAutogenerated by QVCAccess.\n"
            "\t</xsd:documentation>\n</xsd:annotation>\n"
            "<xsd:complexType name=\"QueryResult\">\n\t<xsd:sequence>\n" +
                lines +
                "\t</xsd:sequence>\n</xsd:complexType>\n"
                "<xsd:complexType name=\"results\">\n\t<xsd:sequence>\n"
                "\t\t<xsd:element name=\"result\" type=\"QueryResult\" minOccurs=\"0\" maxOccurs=\"unbounded\"/>\n"
                "\t</xsd:sequence>\n</xsd:complexType>\n</xsd:schema>\n");
  EXPECT_EQ(qvcxmlFreeResult(result), 0);

  // Python's parser, namespace-aware, must accept it.
  char path[] = "/tmp/qvc_schema_XXXXXX";
  int descriptor = mkstemp(path);
  ASSERT_GE(descriptor, 0);
  FILE* file = fdopen(descriptor, "w");
  // The other way out: no result, just a stream, and names of the caller's own. The file is closed
  // next so that the parser sees all of it.
  ASSERT_EQ(qvcxmlMetaDataToXMLSchema(reply, nullptr, file, "rows", "row"), 0);
  fclose(file);
  std::string command = std::string("python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' ") +
                        path + " 2>&1";
  FILE* check = popen(command.c_str(), "r");
  ASSERT_NE(check, nullptr);
  char complaint[512] = "";
  // The output is read before pclose, so that the parser's complaint is at hand when its status is
  // checked.
  size_t got = fread(complaint, 1, sizeof complaint - 1, check);
  complaint[got] = 0;
  EXPECT_EQ(pclose(check), 0) << complaint;
  unlink(path);
  qvcmdRelease(reply);
}

}  // namespace
