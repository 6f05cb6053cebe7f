// The row handler: decoding every datatype from batch bytes, and refusing
// batches whose lengths and counts do not fit their bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FakeServer.h"
#include "QVCDatabaseConnection.h"
#include "QVCMetaData.h"
#include "QVCRowHandler.h"
#include "TestBatches.h"

namespace {

using qvctest::Batch;
using qvctest::heapBatch;

// Builds a string from integer values, keeping the low byte of each, so 0xFF can be written
// directly and zero bytes stay inside the text. A C string literal passed as const char* would end
// at the first zero.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// A reply describing one column per type text ("2,31,2").
QVCMetaData* replyFor(const std::vector<std::string>& types, QVCDatabaseConnection* connection = nullptr) {
  // The header's column count comes from the list, and the names from the position. {"10,9"} gives
  // meta=(1,"C",(_NA,_NA,_NA,"C0",0,10,9)). The type text is pasted in as it stands, so its first
  // number is the type and the rest are that type's parameters.
  std::string text = "00000$rows=1$fhandle=1$tz=UTC$stmt=SELECT$meta=(" + std::to_string(types.size()) + ",\"C\"";
  for (size_t i = 0; i < types.size(); i++) text += ",(_NA,_NA,_NA,\"C" + std::to_string(i) + "\",0," + types[i] + ")";
  text += ")";
  // The parser gets a heap copy because text ends with this function.
  return qvcmdMetaDataFromResultString(connection, strdup(text.c_str()));
}

// Holds one decoding and releases it when the test leaves its scope, also when an ASSERT returns
// early. The row handler goes before the reply it was made with. Tests declare it with {} so that
// the pointers start as null, and pass it by pointer, since a copy would release both objects a
// second time.
struct Decoded {
  QVCMetaData* reply;
  QVCRowHandler* rows;
  void** values;
  ~Decoded() {
    qvcrhRelease(rows);
    qvcmdRelease(reply);
  }
};

// Decodes one row of one column.
void decodeOne(Decoded* d, const std::string& type, const std::string& encoded, int skip = 0, int text = 0) {
  // Wraps the encoded value in a batch of one row and one column and leaves the first row in
  // d->values, so values[0] is the decoded value. A nonzero skip asks for raw values instead of
  // formatted ones, and a nonzero text asks for decimal numbers as text.
  d->reply = replyFor({type});
  Batch batch;
  batch.add(encoded).endRow();
  d->rows = qvcrhInitWithOptions(heapBatch(batch.bytes()), d->reply, skip, text, 1);
  d->values = qvcrhFirstRow(d->rows);
}

// Each encoding is a length byte followed by that many bytes, highest first. The cases check that
// the length, and not only the column type, decides whether the top bit is a sign.
TEST(RowHandlerDecoding, Integers) {
  struct Case {
    const char* type;
    std::string encoded;
    int64_t expected;
  };
  // In type 2, one to three bytes are read without a sign, so FF is 255 and 00 FF FF is 65535,
  // while four bytes FF FF FF FF are -1. Type 23 widens four bytes with their sign: FF FF FF FE
  // stays -2 in 64 bits, but 01 00 00 is 65536.
  const Case cases[] = {
      {"2,31,2", bytes({1, 0xFF}), 255},
      {"2,31,2", bytes({2, 1, 0}), 256},
      {"2,31,2", bytes({3, 0, 0xFF, 0xFF}), 65535},
      {"2,31,2", bytes({4, 0xFF, 0xFF, 0xFF, 0xFF}), -1},
      {"22,7,2", bytes({1, 0x80}), -128},
      {"3,15,2", bytes({2, 0xFF, 0xFE}), -2},
      {"18,4,0,1", bytes({1, 14}), 14},
      {"23,63,2", bytes({3, 1, 0, 0}), 65536},
      {"23,63,2", bytes({4, 0xFF, 0xFF, 0xFF, 0xFE}), -2},
      {"23,63,2", bytes({8, 0x80, 0, 0, 0, 0, 0, 0, 1}), INT64_MIN + 1},
  };
  for (const Case& c : cases) {
    Decoded d{};
    decodeOne(&d, c.type, c.encoded);
    ASSERT_NE(d.values, nullptr) << c.type;
    ASSERT_NE(d.values[0], nullptr) << c.type;
    int64_t value = 0;
    // atoi stops at the comma, so "22,7,2" selects 22. The pointer must be read at the width the
    // handler stores for that type: 8 bits for 22, 16 for 3, 64 for 23 and 32 for types 2 and 18.
    // A wider read would take in bytes that are not part of the value.
    switch (atoi(c.type)) {
      case 22: value = *static_cast<int8_t*>(d.values[0]); break;
      case 3: value = *static_cast<int16_t*>(d.values[0]); break;
      case 23: value = *static_cast<int64_t*>(d.values[0]); break;
      default: value = *static_cast<int32_t*>(d.values[0]); break;
    }
    EXPECT_EQ(value, c.expected) << c.type;
  }
}

// Decodes each encoding twice, as a double and as text, because the two can differ.
TEST(RowHandlerDecoding, NumbersAndNumberTexts) {
  struct Case {
    std::string encoded;
    double value;
    const char* text;
  };
  // The arguments of number are the digits, a power of ten and a negative flag: 12345 with -7 is
  // 0.0012345, and with 2 it is 1234500. Zero with the negative flag set is the special case: its
  // text is "NaN" while its double is 0. The last case has a single byte and neither power nor
  // sign, and reads as 7.
  const Case cases[] = {
      {Batch::value(Batch::number(12345, -2, false)), 123.45, "123.45"},
      {Batch::value(Batch::number(12345, -7, false)), 0.0012345, "0.0012345"},
      {Batch::value(Batch::number(12345, 2, false)), 1234500, "1234500"},
      {Batch::value(Batch::number(5, -1, true)), -0.5, "-0.5"},
      {Batch::value(Batch::number(0, 0, true)), 0, "NaN"},
      {Batch::value(Batch::number(0, 0, false)), 0, "0"},
      {Batch::value(bytes({7})), 7, "7"},
  };
  for (const Case& c : cases) {
    Decoded asDouble{};
    decodeOne(&asDouble, "7,12,10,2", c.encoded);
    ASSERT_NE(asDouble.values, nullptr);
    EXPECT_DOUBLE_EQ(*static_cast<double*>(asDouble.values[0]), c.value) << c.text;
    Decoded asText{};
    decodeOne(&asText, "7,12,10,2", c.encoded, 0, 1);
    EXPECT_STREQ(static_cast<char*>(asText.values[0]), c.text);
  }
  // Fifteen 16-bit digits, the most a value carries, with a large power.
  Decoded wide{};
  // The value bytes are the power 100, a zero sign byte and 30 bytes of FF.
  decodeOne(&wide, "8,38,10,0", Batch::value(std::string(1, 100) + std::string(1, 0) + std::string(30, '\xFF')), 0, 1);
  // Thirty bytes of FF are 2^240 - 1, which has 73 decimal digits; the power adds 100 zeros, so
  // the text is 173 characters long.
  EXPECT_EQ(strlen(static_cast<char*>(wide.values[0])), 73u + 100u);
}

// Dates count seconds from 2001-01-01, so -86400 is the day before. The texts show local time,
// while the encoded seconds are without the zone.
TEST(RowHandlerDecoding, DatesAndTimes) {
  struct Case {
    const char* type;
    std::string encoded;
    const char* text;
  };
  // The zone displacement is added before formatting: 3600 seconds with a negative 1800 gives
  // 00:30:00-00:30. A time with zone is not wrapped at midnight: 84600 + 7200 = 91800 seconds,
  // shown as 25:30:00. Type 24 is two values in a row, each with its own length, joined by TO.
  const Case cases[] = {
      {"13", Batch::value(Batch::seconds(0)), "2001-01-01"},
      {"13", Batch::value(Batch::seconds(-86400)), "2000-12-31"},
      {"14,0", bytes({5, 0, 0, 0, 0, 0}), "+00:00:00"},
      {"15,0", Batch::value(Batch::seconds(0) + Batch::zonePart(false, 3600)), "+01:00:00+01:00"},
      {"15,0", Batch::value(Batch::seconds(84600) + Batch::zonePart(false, 7200)), "+25:30:00+02:00"},
      {"16,0", Batch::value(Batch::seconds(86399) + Batch::zonePart(false, 0)), "2001-01-01 23:59:59"},
      {"17,0", Batch::value(Batch::seconds(3600) + Batch::zonePart(true, 1800)), "2001-01-01 00:30:00-00:30"},
      {"24", Batch::value(Batch::seconds(0)) + Batch::value(Batch::seconds(86400)), "'2001-01-01' TO '2001-01-02'"},
  };
  for (const Case& c : cases) {
    Decoded d{};
    decodeOne(&d, c.type, c.encoded);
    ASSERT_NE(d.values, nullptr) << c.text;
    EXPECT_STREQ(static_cast<char*>(d.values[0]), c.text);
  }
  Decoded raw{};
  // With skip set, the parts come back as they were sent: 45 seconds, and the displacement kept
  // apart as a sign and 3600 without being added.
  decodeOne(&raw, "15,0", Batch::value(Batch::seconds(45) + Batch::zonePart(true, 3600)), 1);
  auto* time = static_cast<QVCTimeValue*>(raw.values[0]);
  EXPECT_EQ(time->seconds, 45);
  EXPECT_EQ(time->sign, 1);
  EXPECT_EQ(time->displacement, 3600);
  Decoded rawDate{};
  decodeOne(&rawDate, "13", Batch::value(Batch::seconds(0)), 1);
  EXPECT_EQ(*static_cast<double*>(rawDate.values[0]), 0.0);
}

TEST(RowHandlerDecoding, TextsBitsAndLargeObjects) {
  Decoded text{};
  decodeOne(&text, "10,30", Batch::text("hello"));
  EXPECT_STREQ(static_cast<char*>(text.values[0]), "hello");

  // With the output character set 1, UTF-8 becomes Latin-1 in place.
  auto* connection = static_cast<QVCDatabaseConnection*>(calloc(1, sizeof(QVCDatabaseConnection)));
  // The character set is read through the reply's connection, so this case builds its own reply;
  // decodeOne makes one without a connection. calloc leaves the other fields zero.
  connection->outputCharacterSet = 1;
  QVCMetaData* reply = replyFor({"9,5"}, connection);
  Batch latin;
  latin.add(Batch::text("\xC3\xA9t\xC3\xA9")).endRow();
  QVCRowHandler* rows = qvcrhInitWith(heapBatch(latin.bytes()), reply);
  // Five bytes, C3 A9 74 C3 A9, shrink to the three bytes E9 74 E9, which is why the conversion
  // can be done in place.
  EXPECT_STREQ(static_cast<char*>(qvcrhFirstRow(rows)[0]), "\xE9t\xE9");
  // Released from the user to the used: the handler was made with the reply, and the reply with
  // the connection.
  qvcrhRelease(rows);
  qvcmdRelease(reply);
  free(connection);

  // The length of a bit value counts bytes, so the 16 bits of this column give 2.
  Decoded bits{};
  decodeOne(&bits, "12,16", Batch::value(bytes({0xA5, 0x0F})));
  auto* bit = static_cast<QVCBitValue*>(bits.values[0]);
  EXPECT_EQ(bit->length, 2);
  EXPECT_EQ(bit->bytes[0], 0xA5);

  // A value of 24 characters is a handle (kind 0), and comes back wrapped as @'...'.
  Decoded byHandle{};
  decodeOne(&byHandle, "21", Batch::value("0000000000000000000001F4"));
  auto* handle = static_cast<QVCLargeObjectValue*>(byHandle.values[0]);
  EXPECT_EQ(handle->kind, 0);
  EXPECT_STREQ(handle->handle, "@'0000000000000000000001F4'");

  // Here the first byte is the width of the length field and the second the object's length, 3,
  // followed by the content (kind 1). The content is compared by length, as no zero byte was sent
  // after it.
  Decoded inlined{};
  decodeOne(&inlined, "21", bytes({1, 3}) + "abc");
  auto* object = static_cast<QVCLargeObjectValue*>(inlined.values[0]);
  EXPECT_EQ(object->kind, 1);
  EXPECT_EQ(object->length, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(object->bytes), 3), "abc");
}

// An ANY TYPE value is its actual type and parameters (integer forms),
// then the value as the actual type's; the handler gives the actual value
// exactly as a column of that type would, and reads on after it.
TEST(RowHandlerDecoding, AnyTypeValuesAreTheirActualTypesValues) {
  // Parameters of -1 stand for none, sent as a four-byte integer.
  const std::string noParameters = bytes({4, 0xFF, 0xFF, 0xFF, 0xFF});
  // Puts the actual type in a one-byte integer, so it serves for types up to 255.
  auto any = [&](int type, const std::string& parameters, const std::string& value) {
    return bytes({1, type}) + parameters + value;
  };
  struct Case {
    const char* what;
    std::string encoded;
    int type;
    int parameters;
  };
  // Parameters are read as one integer: the bytes 4 and 1 of YEAR TO MONTH become 0x401. The last
  // case has an actual type but a null value, so the row entry itself is not null and only its
  // inner value is.
  const Case cases[] = {
      {"INT", any(2, noParameters, Batch::value(Batch::integer(300, 2))), 2, -1},
      {"VARCHAR", any(10, noParameters, Batch::text("ab")), 10, -1},
      {"NUMERIC", any(7, noParameters, Batch::value(Batch::number(15, -1, false))), 7, -1},
      {"BIT(6)", any(11, bytes({1, 6}), Batch::value(bytes({0xB0}))), 11, 6},
      {"YEAR TO MONTH", any(18, bytes({2, 4, 1}), Batch::value(Batch::integer(-14, 4))), 18, 0x401},
      {"BLOB by handle", any(21, noParameters, Batch::value("B00000010000000200000005")), 21, -1},
      {"TIMESTAMP", any(16, noParameters, Batch::value(Batch::seconds(0) + Batch::zonePart(false, 0))), 16, -1},
      {"an actual type without values", any(26, noParameters, Batch::null()), 26, -1},
  };
  for (const Case& c : cases) {
    Decoded d{};
    // The INT column after the ANY TYPE one is a check on the reading position: 7 and 8 come out
    // right only if the value before them used up exactly its own bytes.
    d.reply = replyFor({"25", "2,31,2"});
    Batch batch;
    batch.add(c.encoded).add(Batch::value(Batch::integer(7, 4))).endRow();
    // A null in place of the whole ANY TYPE value is one null, with no type or parameters after
    // it, and gives a null row entry.
    batch.add(Batch::null()).add(Batch::value(Batch::integer(8, 4))).endRow();
    d.rows = qvcrhInitWith(heapBatch(batch.bytes()), d.reply);
    ASSERT_NE(d.rows, nullptr) << c.what << ": " << qvcrhLastError();
    void** row = qvcrhFirstRow(d.rows);
    ASSERT_NE(row[0], nullptr) << c.what;
    const auto* value = static_cast<const QVCAnyValue*>(row[0]);
    EXPECT_EQ(value->type, c.type) << c.what;
    EXPECT_EQ(value->parameters, c.parameters) << c.what;
    EXPECT_EQ(*static_cast<int32_t*>(row[1]), 7) << c.what;
    // The inner pointer is cast by the actual type, as for a plain column of that type. Type 26
    // falls to the default, where the inner value must be null.
    switch (c.type) {
      case 2: EXPECT_EQ(*static_cast<int32_t*>(value->value), 300); break;
      case 10: EXPECT_STREQ(static_cast<char*>(value->value), "ab"); break;
      case 7: EXPECT_EQ(*static_cast<double*>(value->value), 1.5); break;
      case 11: EXPECT_EQ(static_cast<QVCBitValue*>(value->value)->bytes[0], 0xB0); break;
      case 18: EXPECT_EQ(*static_cast<int32_t*>(value->value), -14); break;
      case 21:
        EXPECT_STREQ(static_cast<QVCLargeObjectValue*>(value->value)->handle, "@'B00000010000000200000005'");
        break;
      case 16: EXPECT_STREQ(static_cast<char*>(value->value), "2001-01-01 00:00:00"); break;
      default: EXPECT_EQ(value->value, nullptr) << c.what;
    }
    row = qvcrhNextRow(d.rows);
    EXPECT_EQ(row[0], nullptr) << c.what;
    EXPECT_EQ(*static_cast<int32_t*>(row[1]), 8) << c.what;
  }
  // NUMERIC as text inside ANY TYPE.
  Decoded text{};
  text.reply = replyFor({"25"});
  Batch batch;
  batch.add(any(7, noParameters, Batch::value(Batch::number(12345, -2, false)))).endRow();
  // The text option has to reach the inner value too; without it this NUMERIC would be a double.
  text.rows = qvcrhInitWithOptions(heapBatch(batch.bytes()), text.reply, 0, 1, 1);
  ASSERT_NE(text.rows, nullptr);
  EXPECT_STREQ(static_cast<char*>(static_cast<QVCAnyValue*>(qvcrhFirstRow(text.rows)[0])->value), "123.45");
}

// Walks one handler across two batches, then tries the empty and null batches. The reply serves
// both handlers in turn and is released after the second.
TEST(RowHandlerRows, NullsBatchesAndTheEnd) {
  QVCMetaData* reply = replyFor({"2,31,2", "24", "21", "10,9"});
  Batch first;
  // A null in the type 24 column is a single null, although a value there takes two encoded parts.
  first.add(Batch::null()).add(Batch::null()).add(Batch::null()).add(Batch::text("a")).endRow();
  first.add(Batch::value(bytes({9}))).add(Batch::value(Batch::seconds(0)) + Batch::value(Batch::seconds(0)));
  first.add(bytes({1, 2}) + "xy").add(Batch::null()).endRow();
  QVCRowHandler* rows = qvcrhInitWith(heapBatch(first.bytes()), reply);
  ASSERT_EQ(qvcrhRowCount(rows), 2);
  void** row = qvcrhFirstRow(rows);
  EXPECT_EQ(row[0], nullptr);
  EXPECT_EQ(row[1], nullptr);
  EXPECT_EQ(row[2], nullptr);
  EXPECT_STREQ(static_cast<char*>(row[3]), "a");
  Batch second;
  second.add(Batch::value(bytes({10}))).add(Batch::null()).add(Batch::null()).add(Batch::text("b")).endRow();
  // The return value counts the rows added, 1, while the row count is the total, 3. The reading
  // position is kept, so the next two calls give the second row of the first batch and then the
  // row of the new one.
  EXPECT_EQ(qvcrhAddBatch(rows, heapBatch(second.bytes())), 1);
  EXPECT_EQ(qvcrhRowCount(rows), 3);
  row = qvcrhNextRow(rows);
  EXPECT_EQ(*static_cast<int32_t*>(row[0]), 9);
  row = qvcrhNextRow(rows);
  EXPECT_STREQ(static_cast<char*>(row[3]), "b");
  EXPECT_EQ(qvcrhNextRow(rows), nullptr);
  // Asking again at the end must stay at the end. Row indexes start at 0, so with three rows index
  // 3 is the first one out of range.
  EXPECT_EQ(qvcrhNextRow(rows), nullptr);
  EXPECT_EQ(qvcrhRowAtIndex(rows, 3), nullptr);
  EXPECT_EQ(qvcrhAddBatch(rows, nullptr), 0);
  qvcrhRelease(rows);

  // A batch of no rows still gives a handler, only without a first row, whereas a null batch gives
  // no handler at all.
  Batch empty;
  rows = qvcrhInitWith(heapBatch(empty.bytes()), reply);
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(qvcrhFirstRow(rows), nullptr);
  EXPECT_EQ(qvcrhAddBatch(rows, heapBatch(empty.bytes())), 0);
  qvcrhRelease(rows);
  EXPECT_EQ(qvcrhInitWith(nullptr, reply), nullptr);
  qvcmdRelease(reply);
}

// Batches whose lengths and counts do not fit their bytes are refused as a
// whole; nothing is read past them (AddressSanitizer watches).
TEST(RowHandlerHostileBatches, RefusedWithAClearText) {
  struct Case {
    const char* what;
    std::string batch;
  };
  const std::string one = Batch::integer(1, 4);
  // Each batch breaks one fit between a claim and its bytes. A length of 5 has two bytes behind
  // it, a count of 0xFFFFFFFF has no rows, and the stray 7 follows a complete row. The length
  // 0xFFFFFFFF is also one that could wrap around if added to a 32-bit offset.
  const Case cases[] = {
      {"length beyond the bytes left", one + bytes({5, 1, 2})},
      {"255 form of 0xFFFFFFFF", one + bytes({255, 0xFF, 0xFF, 0xFF, 0xFF, 1})},
      {"254 form cut", one + bytes({254, 0})},
      {"row count larger than the rows", Batch::integer(3, 4) + bytes({2, 0, 'a', 0})},
      {"row count of 0xFFFFFFFF", Batch::integer(0xFFFFFFFF, 4)},
      {"bytes after the last row", one + bytes({2, 'a', 0, 7})},
      {"character value without its end", one + bytes({2, 'a', 'b'})},
      {"shorter than the row count", bytes({0, 0})},
  };
  for (const Case& c : cases) {
    QVCMetaData* reply = replyFor({"10,9"});
    EXPECT_EQ(qvcrhInitWith(heapBatch(c.batch), reply), nullptr) << c.what;
    // A find result of 0 means that the error begins with these words, not merely contains them.
    EXPECT_EQ(std::string(qvcrhLastError()).find("Damaged row batch"), 0u) << c.what;
    qvcmdRelease(reply);
  }
  // Paired by index with the first four entries of types. In the case with a length field of 5,
  // the length is 1 and its byte is present, so only the width of the field is out of order.
  const Case objects[] = {
      {"inline object beyond the batch", one + bytes({1, 200, 'a'})},
      {"large object length field of 5", one + bytes({5, 0, 0, 0, 0, 1, 'a'})},
      {"CIRCA DATE second part beyond", one + bytes({1, 0, 9, 1})},
      {"time without its zone part", one + bytes({2, 0, 0})},
  };
  const char* types[] = {"21", "20", "24", "16,0", "25", "25", "25", "25", "25"};
  const Case anyTypes[] = {
      {"ANY TYPE without its parameters", one + bytes({1, 2})},
      {"ANY TYPE of a five-byte type", one + bytes({5, 0, 0, 0, 0, 2, 1, 0, 1, 1})},
      {"ANY TYPE value beyond the batch", one + bytes({1, 2, 1, 0, 4, 1})},
      {"ANY TYPE of no type without its null byte", one + bytes({1, 26, 1, 0, 1, 5})},
      {"ANY TYPE VARCHAR without its end", one + bytes({1, 10, 1, 0, 2, 'a', 'b'})},
  };
  // The bound is the 4 object cases plus the 5 ANY TYPE cases; types, both case arrays, this bound
  // and the offset 4 have to change together. Only the refusal is checked here, not its text.
  for (size_t i = 0; i < 9; i++) {
    const Case& c = i < 4 ? objects[i] : anyTypes[i - 4];
    QVCMetaData* reply = replyFor({types[i]});
    EXPECT_EQ(qvcrhInitWith(heapBatch(c.batch), reply), nullptr) << c.what;
    qvcmdRelease(reply);
  }
  // Rows of a header whose columns could not be read (on a thread of its
  // own, whose last error is still empty).
  QVCMetaData* headless = qvcmdMetaDataFromResultString(nullptr, strdup("00000$meta=(1,\"C\",(_NA,_NA"));
  // The batch is well formed, one row holding "a", so the refusal comes from the header. The
  // thread is joined before headless is released, as the lambda uses it by reference.
  std::thread([&] {
    EXPECT_EQ(qvcrhInitWith(heapBatch(one + bytes({2, 'a', 0})), headless), nullptr);
    EXPECT_EQ(std::string(qvcrhLastError()).find("Damaged row batch"), 0u) << qvcrhLastError();
  }).join();
  qvcmdRelease(headless);
  // A batch the library did not fetch has no known size.
  QVCMetaData* reply = replyFor({"10,9"});
  // Allocated directly instead of through heapBatch, which is the point of the case. The eight
  // bytes are a four-byte row count of 0 and "abcd".
  void* unknown = malloc(8);
  memcpy(unknown, (Batch::integer(0, 4) + "abcd").data(), 8);
  EXPECT_EQ(qvcrhInitWith(unknown, reply), nullptr);
  qvcmdRelease(reply);
}

// Has no expectations on the decoded values: damaged batches may be refused or still decode, and a
// failure shows as a crash or a sanitizer report.
TEST(RowHandlerHostileBatches, FuzzedBatchesNeverReadPastTheirBytes) {
  QVCMetaData* reply = replyFor({"2,31,2", "10,30", "21", "24", "15,0", "7,12,10,2", "23,63,2", "25"});
  Batch good;
  for (int i = 0; i < 4; i++) {
    good.add(Batch::value(Batch::integer(i, 4))).add(Batch::text("row"));
    good.add(bytes({1, 2}) + "xy").add(Batch::value(Batch::seconds(5)) + Batch::value(Batch::seconds(6)));
    good.add(Batch::value(Batch::seconds(60) + Batch::zonePart(false, 60)));
    good.add(Batch::value(Batch::number(12345, -2, false))).add(Batch::value(Batch::integer(-5, 8)));
    // An ANY TYPE value whose actual type is 24, so the damage also reaches a two-part value
    // nested in another.
    good.add(bytes({1, 24, 4, 0xFF, 0xFF, 0xFF, 0xFF}) + Batch::value(Batch::seconds(5)) +
             Batch::value(Batch::seconds(6)))
        .endRow();
  }
  const std::string base = good.bytes();
  // A fixed seed makes every run damage the same bytes, so a failing round can be repeated.
  std::mt19937 random(91);
  for (int round = 0; round < 3000; round++) {
    std::string batch = base;
    int changes = 1 + static_cast<int>(random() % 4);
    for (int k = 0; k < changes; k++) {
      // The size cannot be zero here: up to four changes erase at most twelve bytes, fewer than
      // the base holds.
      size_t at = random() % batch.size();
      switch (random() % 3) {
        case 0: batch[at] = static_cast<char>(random()); break;
        // An erase near the end removes only what is left, so the count needs no check.
        case 1: batch.erase(at, 1 + random() % 3); break;
        default: batch.insert(at, 1, static_cast<char>(random())); break;
      }
    }
    if (batch.empty()) continue;
    // Rounds 0 to 3 already cover the four combinations of raw values and number texts: 0 and 1, 1
    // and 0, 0 and 0, 1 and 1.
    QVCRowHandler* rows = qvcrhInitWithOptions(heapBatch(batch), reply, round % 2, round % 3 == 0, 1);
    // The body is empty because stepping through the rows is the work being tested.
    for (void** row = qvcrhFirstRow(rows); row; row = qvcrhNextRow(rows)) {
    }
    qvcrhRelease(rows);
  }
  qvcmdRelease(reply);
}

}  // namespace
