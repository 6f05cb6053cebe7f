// Row batches: the bytes of every value form (both sides of each boundary
// between two forms), the batch buffer's chunks and limits, and the batches
// a fetch fills on real tables.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <thread>

#include "KSByteOrder.h"
#include "QVBytesText.h"
#include "KSSecureSocket.h"
#include "KSSocket.h"
#include "QVBatchRows.h"
#include "QVExecContext.h"
#include "QVResolvedTables.h"
#include "QVResultBatches.h"
#include "QVRowText.h"
#include "QVTBlobs.h"
#include "QueryFixture.h"

namespace qvquerytest {
namespace {

std::string hex(const std::string& bytes) { return qvtest::HexBytes(bytes); }

std::string batchBytes(const QVBatchRows& batch) {
  std::string out(batch.byteCount, '\0');
  qvbrCopyBytes(&batch, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// The bytes one value encodes to (the batch's header left out).
std::string encoded(const QVExpr& value) {
  QVBatchRows batch;
  qvbrInit(&batch, 1, QVBR_MINIMUM_ROWS, 1 << 20);
  qvtinfPutValue(&batch, &value);
  const std::string bytes = batchBytes(batch).substr(QVBR_HEADER_SIZE);
  qvbrFree(&batch);
  return bytes;
}

QVExpr typed(int32_t code) {
  QVExpr value;
  qvexecClearValue(&value);
  qvexecSetTypeCode(&value, code);
  value.isLoaded = 1;
  return value;
}

// A record of the type whose every integer field holds n.
QVExpr integerValue(int32_t code, int64_t n) {
  QVExpr v = typed(code);
  v.ival = int32_t(n);
  v.pkValue = int32_t(n);
  v.sival = int16_t(n);
  v.tival = uint8_t(n);
  v.longValue = n;
  v.truth = uint8_t(n);
  return v;
}

QVDecimal number(const char* text) {
  QVDecimal d;
  qvdecConvertFromString(&d, text, nullptr);
  return d;
}

std::string repeated(size_t n) {
  std::string text(n, '\0');
  for (size_t i = 0; i < n; i++) text[i] = char('a' + i % 26);
  return text;
}

// Hex of a prefix, the text and a terminating zero.
std::string withText(const std::string& prefix, const std::string& text, bool terminated = true) {
  std::string out = prefix;
  for (unsigned char c : text) {
    char two[4];
    snprintf(two, sizeof two, " %02X", c);
    out += two;
  }
  return terminated ? out + " 00" : out;
}

TEST(ResultBatches, EveryValueForm) {
  QVDecimal numbers[8];
  QVTBlobRef handle;
  for (int i = 0; i < 12; i++) handle.bytes[i] = uint8_t(0xB0 + i);
  static const std::string texts[] = {"",           "ab",           repeated(252), repeated(253),
                                      repeated(65533), repeated(65534), repeated(254)};
  static const char padded[] = {'a', 'b', 0, 0};
  struct Row {
    const char* what;
    std::function<QVExpr()> value;
    std::string bytes;
  };
  auto integer = [](int32_t code, int64_t n) { return [code, n] { return integerValue(code, n); }; };
  auto decimal = [&](int32_t code, QVDecimal* slot, const char* text, uint32_t zoneFlags) {
    return [=] {
      *slot = number(text);
      slot->flags |= zoneFlags;
      QVExpr v = typed(code);
      v.decimal = slot;
      return v;
    };
  };
  auto text = [](int32_t code, const char* bytes, uint32_t length) {
    return [=] {
      QVExpr v = typed(code);
      v.chars = bytes;
      v.bits = reinterpret_cast<const uint8_t*>(bytes);
      v.length = length;
      return v;
    };
  };
  const Row rows[] = {
      {"null of any type", [] { QVExpr v = typed(QVTypeVarchar); v.isNull = 1; return v; }, "00"},
      {"primary key", integer(QVTypePrimaryKey, 7), "01 07"},
      {"boolean unknown", integer(QVTypeBoolean, 127), "01 7F"},
      {"int 0", integer(QVTypeInteger, 0), "01 00"},
      {"int 255", integer(QVTypeInteger, 255), "01 FF"},
      {"int 256", integer(QVTypeInteger, 256), "02 01 00"},
      {"int 300", integer(QVTypeInteger, 300), "02 01 2C"},
      {"int 65534", integer(QVTypeInteger, 65534), "02 FF FE"},
      {"int 65535", integer(QVTypeInteger, 65535), "03 00 FF FF"},
      {"int 0xFFFFFF", integer(QVTypeInteger, 0xFFFFFF), "03 FF FF FF"},
      {"int 0x1000000", integer(QVTypeInteger, 0x1000000), "04 01 00 00 00"},
      {"int -1", integer(QVTypeInteger, -1), "04 FF FF FF FF"},
      {"year-month interval -14", integer(QVTypeYearMonthInterval, -14), "04 FF FF FF F2"},
      {"smallint 300", integer(QVTypeSmallint, 300), "02 01 2C"},
      {"smallint -2 sign-extended", integer(QVTypeSmallint, -2), "04 FF FF FF FE"},
      {"tinyint 127", integer(QVTypeTinyint, 127), "01 7F"},
      {"tinyint byte 128", integer(QVTypeTinyint, 128), "01 80"},
      {"tinyint byte 255 is -1", integer(QVTypeTinyint, 255), "04 FF FF FF FF"},
      {"longint 0", integer(QVTypeLongint, 0), "01 00"},
      {"longint 2^31 - 1", integer(QVTypeLongint, 0x7FFFFFFF), "04 7F FF FF FF"},
      {"longint 2^31", integer(QVTypeLongint, 0x80000000LL), "08 00 00 00 00 80 00 00 00"},
      {"longint 2^32", integer(QVTypeLongint, 0x100000000LL), "08 00 00 00 01 00 00 00 00"},
      {"longint -1", integer(QVTypeLongint, -1), "08 FF FF FF FF FF FF FF FF"},
      {"numeric zero", decimal(QVTypeNumeric, &numbers[0], "0", 0), "01 00"},
      {"numeric 12.5", decimal(QVTypeNumeric, &numbers[0], "12.5", 0), "04 FF 00 00 7D"},
      {"numeric -3", decimal(QVTypeNumeric, &numbers[0], "-3", 0), "04 00 01 00 03"},
      {"double, two words", decimal(QVTypeDouble, &numbers[1], "70001", 0), "06 00 00 00 01 11 71"},
      {"float", decimal(QVTypeFloat, &numbers[1], "0.5", 0), "04 FF 00 00 05"},
      {"real", decimal(QVTypeReal, &numbers[1], "2", 0), "04 00 00 00 02"},
      {"decimal", decimal(QVTypeDecimal, &numbers[1], "1", 0), "04 00 00 00 01"},
      {"date", decimal(QVTypeDate, &numbers[2], "86401", 0), "06 00 00 00 01 51 81"},
      {"day-time interval", decimal(QVTypeDayTimeInterval, &numbers[2], "-61", 0), "04 00 01 00 3D"},
      {"time zero, no zone", decimal(QVTypeTime, &numbers[3], "0", 0), "05 00 00 00 00 00"},
      {"time zero, zone written as UTC", decimal(QVTypeTime, &numbers[3], "0", QVDecZonePresentBit),
       "05 00 01 00 00 00"},
      {"time zero, +3600 written", decimal(QVTypeTimeTZ, &numbers[3], "0", QVDecZonePresentBit | 3600),
       "06 00 00 01 00 0E 10"},
      {"timestamp 1.5, -7200 written",
       decimal(QVTypeTimestampTZ, &numbers[4], "1.5", QVDecZonePresentBit | QVDecDisplacementSignBit | 7200),
       "08 FF 00 00 0F 01 01 1C 20"},
      {"timestamp without zone", decimal(QVTypeTimestamp, &numbers[4], "3", 0), "08 00 00 00 03 00 00 00 00"},
      {"character empty", text(QVTypeCharacter, "", 0), "01 00"},
      {"character ab", text(QVTypeCharacter, "ab", 2), "03 61 62 00"},
      {"character ends at its zero", text(QVTypeCharacter, padded, 4), "03 61 62 00"},
      {"varchar empty", text(QVTypeVarchar, "", 0), "01 00"},
      {"varchar 252 bytes", text(QVTypeVarchar, texts[2].data(), 252), withText("FD", texts[2])},
      {"varchar 253 bytes", text(QVTypeVarchar, texts[3].data(), 253), withText("FE 00 FE", texts[3])},
      {"varchar 65533 bytes", text(QVTypeVarchar, texts[4].data(), 65533), withText("FE FF FE", texts[4])},
      {"varchar 65534 bytes", text(QVTypeVarchar, texts[5].data(), 65534), withText("FF 00 00 FF FF", texts[5])},
      {"bit", text(QVTypeBit, "\x81\x02", 2), "02 81 02"},
      {"bit varying 253 bytes", text(QVTypeVarbit, texts[3].data(), 253), withText("FD", texts[3], false)},
      {"bit varying 254 bytes", text(QVTypeVarbit, texts[6].data(), 254), withText("FE 00 FE", texts[6], false)},
      {"blob handle", [&] { QVExpr v = typed(QVTypeBlob); v.stored = handle.bytes; v.length = 12; return v; },
       withText("18", "B0B1B2B3B4B5B6B7B8B9BABB", false)},
      {"clob of 10 bytes travels as its handle",
       [&] {
         QVTBlobRef ten = handle;
         store_be32(ten.bytes + 8, 10);
         static QVTBlobRef kept;
         kept = ten;
         QVExpr v = typed(QVTypeClob);
         v.stored = kept.bytes;
         v.length = 12;
         return v;
       },
       withText("18", "B0B1B2B3B4B5B6B70000000A", false)},
      {"clob computed, its own bytes",
       [] {
         QVExpr v = typed(QVTypeClob);
         v.stored = "xyz";
         v.length = 3;
         return v;
       },
       "01 03 78 79 7A"},
      {"circa date",
       [&] {
         QVExpr v = typed(QVTypeCircaDate);
         v.circa[0] = number("86401");
         v.circa[1] = number("0");
         return v;
       },
       "06 00 00 00 01 51 81 01 00"},
      {"any type holding an int",
       [] {
         QVExpr v = typed(QVTypeAny);
         v.anyActualType = QVTypeInteger;
         v.anyActualParams = 300;
         v.ival = 5;
         return v;
       },
       "01 02 02 01 2C 01 05"},
      {"any type holding an unknown type",
       [] {
         QVExpr v = typed(QVTypeAny);
         v.anyActualType = 25;
         return v;
       },
       "01 19 01 00 00"},
      {"a code above 25", [] { return typed(26); }, "00"},
  };
  for (const Row& row : rows) {
    const QVExpr value = row.value();
    const std::string bytes = encoded(value);
    EXPECT_EQ(hex(bytes), row.bytes) << row.what;
    // Read back: the whole value, and the same bytes once more (an ANY TYPE
    // of an unknown type reads as NULL); every shorter piece is refused.
    const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint8_t* at = begin;
    QVExpr back;
    qvexecClearValue(&back);
    memcpy(back.typeWords, value.typeWords, sizeof back.typeWords);
    ASSERT_EQ(qvtinfReadValue(&at, begin + bytes.size(), &back), 1) << row.what;
    EXPECT_EQ(at, begin + bytes.size()) << row.what;
    if (!back.isNull || value.isNull) EXPECT_EQ(hex(encoded(back)), row.bytes) << row.what;
    for (size_t cut = 0; cut < bytes.size(); cut++) {
      // Long values: their first and last bytes, where the forms end.
      if (cut == 16 && bytes.size() > 40) cut = bytes.size() - 16;
      std::vector<uint8_t> piece(begin, begin + cut);  // its own block, so a read past it shows
      const uint8_t* from = piece.data();
      QVExpr partial;
      qvexecClearValue(&partial);
      memcpy(partial.typeWords, value.typeWords, sizeof partial.typeWords);
      EXPECT_EQ(qvtinfReadValue(&from, piece.data() + cut, &partial), 0) << row.what << " cut at " << cut;
      EXPECT_EQ(from, piece.data());
    }
  }
}

// The buffer: bytes across chunk ends, a reserved byte filled later, the
// header, and the rows-and-bytes rule that ends a batch.
// The canonical text of single values, as qvsql-run prints them and the
// conformance comparisons read them.
QVExpr textValue(int32_t code, const std::string& bytes) {
  QVExpr v = typed(code);
  v.chars = bytes.data();
  v.length = uint32_t(bytes.size());
  return v;
}

TEST(RowText, ValueTexts) {
  static const std::string plain = "plain words", special = "a|b\\c\nd", ends = "|\n\\";
  struct Row {
    const char* what;
    QVExpr value;
    const char* text;
  };
  QVExpr null = typed(QVTypeInteger);
  null.isNull = 1;
  const Row rows[] = {
      {"null", null, "NULL"},
      {"true", integerValue(QVTypeBoolean, 1), "TRUE"},
      {"false", integerValue(QVTypeBoolean, 0), "FALSE"},
      {"unknown", integerValue(QVTypeBoolean, 127), "UNKNOWN"},
      {"primary key", integerValue(QVTypePrimaryKey, 7), "7"},
      {"int 0", integerValue(QVTypeInteger, 0), "0"},
      {"int lowest", integerValue(QVTypeInteger, INT32_MIN), "-2147483648"},
      {"int highest", integerValue(QVTypeInteger, INT32_MAX), "2147483647"},
      {"smallint -2", integerValue(QVTypeSmallint, -2), "-2"},
      {"tinyint byte 255 is -1", integerValue(QVTypeTinyint, 255), "-1"},
      {"longint lowest", integerValue(QVTypeLongint, INT64_MIN), "-9223372036854775808"},
      {"varchar as it is", textValue(QVTypeVarchar, plain), "plain words"},
      {"varchar escapes", textValue(QVTypeVarchar, special), "a\\|b\\\\c\\nd"},
      {"character escapes only", textValue(QVTypeCharacter, ends), "\\|\\n\\\\"},
      {"varchar empty", textValue(QVTypeVarchar, std::string()), ""},
      {"no text form", typed(QVTypeBit), "<code 11>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(qvtinfValueText(&row.value), row.text);
    std::string appended = "x|";
    qvtinfAppendValueText(&row.value, &appended);
    EXPECT_EQ(appended, std::string("x|") + row.text);
  }
}

TEST(RowText, NumberTexts) {
  struct Row {
    int32_t code;
    const char* digits;
    const char* text;
  };
  const Row rows[] = {
      {QVTypeNumeric, "12.50", "12.5"}, {QVTypeNumeric, "3.00", "3"},   {QVTypeNumeric, "-0.250", "-0.25"},
      {QVTypeNumeric, "100", "100"},    {QVTypeDecimal, "0.00", "0"},   {QVTypeDouble, "-7", "-7"},
      {QVTypeNumeric, "-0.00", "0"},    {QVTypeFloat, "1000.5", "1000.5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.digits);
    QVDecimal number;
    qvdecConvertFromString(&number, row.digits, nullptr);
    QVExpr value = typed(row.code);
    value.decimal = &number;
    EXPECT_EQ(qvtinfValueText(&value), row.text);
  }
}

// Dates, times and intervals: seconds since 2001-01-01 (a time's zone in
// its flags), typed by their node slots as a column's type is loaded
// (slot s into typeWords[s + 1]). The seconds show as many fraction digits
// as the type declares, cut: never the next second, day or year.
TEST(RowText, DateTimeAndIntervalTexts) {
  constexpr int32_t kNoFraction = -1;
  struct Row {
    int32_t code;
    int32_t fraction;  // TIME and TIMESTAMP: slot 2; day-time intervals: slot 5
    int32_t start, end;  // interval fields (slots 3 and 4)
    const char* seconds;  // months for a year-month interval; nullptr: NULL
    int32_t displacement;  // seconds east, with the zone bits
    const char* text;
  };
  const int32_t S = QVFieldSecond, D = QVFieldDay, H = QVFieldHour, M = QVFieldMinute;
  const Row rows[] = {
      {QVTypeDate, kNoFraction, 0, 0, "0", 0, "2001-01-01"},
      {QVTypeTime, 0, 0, 0, "43200.75", 0, "+12:00:00+00:00"},
      {QVTypeTime, 1, 0, 0, "43200.75", 0, "+12:00:00.7+00:00"},
      {QVTypeTime, 2, 0, 0, "43200.75", 0, "+12:00:00.75+00:00"},
      {QVTypeTime, 3, 0, 0, "43200.75", 0, "+12:00:00.750+00:00"},
      {QVTypeTime, 4, 0, 0, "86399.99999", 0, "+23:59:59.9999+00:00"},
      {QVTypeTime, 5, 0, 0, "45296.7891239", 0, "+12:34:56.78912+00:00"},
      {QVTypeTime, 6, 0, 0, "45296.7891239", 0, "+12:34:56.789123+00:00"},
      {QVTypeTime, 6, 0, 0, "0", 0, "+00:00:00.000000+00:00"},
      // Nineteen digits, the most a type declares: more than a 64-bit integer holds.
      {QVTypeTime, 19, 0, 0, "43200.9999999999999999999", 0, "+12:00:00.9999999999999999999+00:00"},
      {QVTypeTime, 19, 0, 0, "43200.05", 0, "+12:00:00.0500000000000000000+00:00"},
      {QVTypeTimeTZ, 2, 0, 0, "43200.5", 3600, "+13:00:00.50+01:00"},
      {QVTypeTimestamp, 0, 0, 0, "730943999.999", 0, "2024-02-29 23:59:59+00:00"},
      {QVTypeTimestamp, 2, 0, 0, "-0.25", 0, "2000-12-31 23:59:59.75+00:00"},
      {QVTypeTimestamp, 3, 0, 0, "-31622401.0005", 0, "1999-12-31 23:59:58.999+00:00"},
      {QVTypeTimestamp, 6, 0, 0, "730943999.9999999", 0, "2024-02-29 23:59:59.999999+00:00"},
      {QVTypeTimestampTZ, 1, 0, 0, "0.15", -7200, "2000-12-31 22:00:00.1-02:00"},
      {QVTypeDayTimeInterval, 2, S, S, "-12.345", 0, "-12.34"},
      {QVTypeDayTimeInterval, 0, S, S, "5.9", 0, "5"},
      {QVTypeDayTimeInterval, 6, S, S, "0.5", 0, "0.500000"},
      {QVTypeDayTimeInterval, 3, S, S, "-0.0001", 0, "0.000"},  // no sign on a text of zero
      {QVTypeDayTimeInterval, 3, D, S, "183845.678", 0, "2 03:04:05.678"},
      {QVTypeDayTimeInterval, 0, D, S, "-183845.678", 0, "-2 03:04:05"},
      {QVTypeDayTimeInterval, 6, D, S, "-90061.000001", 0, "-1 01:01:01.000001"},
      {QVTypeDayTimeInterval, 1, M, S, "3599.99", 0, "59:59.9"},
      {QVTypeDayTimeInterval, 2, H, S, "360000", 0, "100:00:00.00"},
      {QVTypeDayTimeInterval, 0, H, M, "-5400", 0, "-1:30"},
      {QVTypeDayTimeInterval, 0, D, D, "172800", 0, "2"},
      {QVTypeYearMonthInterval, kNoFraction, QVFieldYear, QVFieldMonth, "-67", 0, "-5-07"},
      {QVTypeYearMonthInterval, kNoFraction, QVFieldYear, QVFieldYear, "24", 0, "2"},
      {QVTypeYearMonthInterval, kNoFraction, QVFieldMonth, QVFieldMonth, "-3", 0, "-3"},
      {QVTypeTime, 3, 0, 0, nullptr, 0, "NULL"},
      {QVTypeTimestamp, 6, 0, 0, nullptr, 0, "NULL"},
      {QVTypeDayTimeInterval, 6, D, S, nullptr, 0, "NULL"},
      {QVTypeYearMonthInterval, kNoFraction, QVFieldYear, QVFieldMonth, nullptr, 0, "NULL"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.code) + " " + (row.seconds ? row.seconds : "NULL"));
    QVExpr v = typed(row.code);
    if (row.code == QVTypeDayTimeInterval || row.code == QVTypeYearMonthInterval) {
      v.typeWords[1 + IL2TypeSlotStartField] = uint32_t(row.start);
      v.typeWords[1 + IL2TypeSlotEndField] = uint32_t(row.end);
      if (row.fraction != kNoFraction) v.typeWords[1 + IL2TypeSlotIntervalFraction] = uint32_t(row.fraction);
    } else if (row.fraction != kNoFraction) {
      v.typeWords[1 + IL2TypeSlotFraction] = uint32_t(row.fraction);
    }
    // The slot after a time's fraction, which the text must not read.
    if (row.code >= QVTypeTime && row.code <= QVTypeTimestampTZ) v.typeWords[1 + IL2TypeSlotFraction + 1] = 9;
    QVDecimal seconds{};
    if (!row.seconds) {
      v.isNull = 1;
    } else if (row.code == QVTypeYearMonthInterval) {
      v.ival = atoi(row.seconds);
    } else {
      qvdecConvertFromString(&seconds, row.seconds, nullptr);
      const uint32_t magnitude = uint32_t(row.displacement < 0 ? -row.displacement : row.displacement);
      if (row.code == QVTypeTimeTZ || row.code == QVTypeTimestampTZ)
        seconds.flags |= QVDecZonePresentBit | (row.displacement < 0 ? QVDecDisplacementSignBit : 0) | magnitude;
      v.decimal = &seconds;
    }
    EXPECT_EQ(qvtinfValueText(&v), row.text);
  }
}

TEST(ResultBatches, ChunksAndHeader) {
  QVBatchRows batch;
  qvbrInit(&batch, 5, QVBR_MINIMUM_ROWS, 100000);
  EXPECT_EQ(qvbrByteCount(&batch), 4u);
  std::string expected(4, '\0');
  for (int i = 0; i < 2044; i++) {
    qvbrAppendByte(&batch, uint8_t(i));
    expected += char(i);
  }
  // The reserved byte is the chunk's last; the bytes after it go on in a new
  // chunk.
  uint8_t* reserved = qvbrNextBytePointer(&batch);
  expected += 'L';
  const std::string more = repeated(5000);
  qvbrAppendBytes(&batch, more.data(), more.size());
  expected += more;
  *reserved = 'L';
  qvbrUpdateBatchAtIndex(&batch, 0, 0x12);
  qvbrUpdateBatchAtIndex(&batch, 3, 0x34);
  expected[0] = 0x12;
  expected[3] = 0x34;
  EXPECT_EQ(qvbrByteCount(&batch), expected.size());
  EXPECT_TRUE(batchBytes(batch) == expected);
  qvbrFree(&batch);
  EXPECT_EQ(batch.firstChunk, nullptr);
  EXPECT_EQ(qvbrByteCount(&batch), 0u);
}

// A reset batch starts empty on its first chunk, whatever the fill before:
// nothing of the earlier bytes, rows or limits shows, and a zeroed or freed
// batch gets a chunk of its own.
TEST(ResultBatches, ResetKeepsOnlyTheFirstChunk) {
  const size_t fills[] = {0, QVBR_CHUNK_SIZE - QVBR_HEADER_SIZE, QVBR_CHUNK_SIZE, 3 * QVBR_CHUNK_SIZE + 7};
  for (size_t fill : fills) {
    SCOPED_TRACE(fill);
    QVBatchRows batch{};
    qvbrReset(&batch, 1, QVBR_MINIMUM_ROWS, 1 << 20);
    ASSERT_NE(batch.firstChunk, nullptr);
    const std::string before = repeated(fill);
    qvbrAppendBytes(&batch, before.data(), before.size());
    qvbrCountRow(&batch);
    qvbrUpdateBatchAtIndex(&batch, 3, 9);
    QVBatchChunk* first = batch.firstChunk;
    qvbrReset(&batch, 7, QVBR_MINIMUM_ROWS, 100);
    EXPECT_EQ(batch.firstChunk, first);
    EXPECT_EQ(batch.lastChunk, first);
    EXPECT_EQ(first->next, nullptr);
    EXPECT_EQ(qvbrRowCount(&batch), 0u);
    EXPECT_EQ(batch.wantedRows, 7u);
    EXPECT_EQ(batch.byteLimit, 100u);
    EXPECT_TRUE(batchBytes(batch) == std::string(QVBR_HEADER_SIZE, '\0'));
    const std::string after = repeated(QVBR_CHUNK_SIZE + 1);
    qvbrAppendBytes(&batch, after.data(), after.size());
    EXPECT_TRUE(batchBytes(batch) == std::string(QVBR_HEADER_SIZE, '\0') + after);
    qvbrFree(&batch);
    qvbrReset(&batch, 1, QVBR_MINIMUM_ROWS, 1 << 20);
    EXPECT_NE(batch.firstChunk, nullptr);
    EXPECT_EQ(qvbrByteCount(&batch), QVBR_HEADER_SIZE);
    qvbrFree(&batch);
  }
}

TEST(ResultBatches, WantsMoreRows) {
  struct Row {
    int32_t wanted;
    int32_t limit;
    uint32_t rows;
    uint32_t bytes;  // header included
    int expected;
  };
  const Row rows[] = {
      {1, 100, 0, 4, 1},         // below the minimum of two
      {1, 100, 1, 5000, 1},      // still below the minimum, however large
      {1, 100, 2, 10, 0},        // asked for one: two is the most
      {10, 100, 10, 20, 0},      // as many as asked
      {10, 100, 2, 100, 0},      // at the limit
      {10, 100, 3, 70, 1},       // 30 left, the average 23
      {10, 100, 3, 76, 0},       // 24 left, the average 25
      {10, 100, 4, 80, 1},       // 20 left, the average 20
      {-5, 100, 2, 10, 0},       // a negative count reads as none
  };
  for (const Row& row : rows) {
    QVBatchRows batch;
    qvbrInit(&batch, row.wanted, QVBR_MINIMUM_ROWS, row.limit);
    batch.rowCount = row.rows;
    batch.byteCount = row.bytes;
    EXPECT_EQ(qvbrWantsMoreRows(&batch), row.expected) << row.wanted << " " << row.rows << " " << row.bytes;
    qvbrFree(&batch);
  }
}

// The bytes go out raw and whole; an empty batch sends nothing; a failed
// send still frees the chunks.
TEST(ResultBatches, SendGoesOutRawAndFrees) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  KSSecureSocket* socket = ksssSocket();
  close(socket->descriptor);
  socket->descriptor = pair[0];
  QVBatchRows batch;
  qvbrInit(&batch, 10, QVBR_MINIMUM_ROWS, 1 << 20);
  const std::string body = repeated(200000);
  qvbrAppendBytes(&batch, body.data(), body.size());
  qvbrCountRow(&batch);
  const std::string whole = batchBytes(batch);
  std::string received(whole.size(), '\0');
  std::thread reader([&] { kssReceiveAll(pair[1], received.data(), received.size()); });
  EXPECT_EQ(qvbrSend(&batch, socket), 1);
  reader.join();
  EXPECT_TRUE(received == whole);
  EXPECT_EQ(batch.firstChunk, nullptr);

  qvbrInit(&batch, 10, QVBR_MINIMUM_ROWS, 1 << 20);
  EXPECT_EQ(qvbrSend(&batch, socket), 1);
  char byte;
  EXPECT_EQ(recv(pair[1], &byte, 1, MSG_DONTWAIT), -1);

  close(pair[1]);
  qvbrInit(&batch, 10, QVBR_MINIMUM_ROWS, 1 << 20);
  qvbrAppendBytes(&batch, body.data(), body.size());
  qvbrCountRow(&batch);
  EXPECT_EQ(qvbrSend(&batch, socket), 0);
  EXPECT_EQ(batch.firstChunk, nullptr);
  ksssClose(socket);
}

// Rows of real columns and expressions as qvsql-run prints them: each
// value's seconds show the digits its column or expression type declares.
class RowTexts : public QueryRun {
 protected:
  RowTexts() { qviswFlushResolvedTables(); }
};

TEST_F(RowTexts, SecondsShowTheDeclaredFraction) {
  ok("CREATE TABLE tt (k INT, t0 TIME, t1 TIME(1), t3 TIME(3), t6 TIME(6), s0 TIMESTAMP(0), s2 TIMESTAMP(2), "
     "s6 TIMESTAMP, ds INTERVAL DAY TO SECOND(3), sc INTERVAL SECOND(4, 2), hm INTERVAL HOUR TO MINUTE, "
     "ym INTERVAL YEAR TO MONTH); COMMIT");
  ok("INSERT INTO tt VALUES (1, TIME '12:34:56.789123', TIME '12:34:56.789123', TIME '12:34:56.789123', "
     "TIME '12:34:56.789123', TIMESTAMP '2024-02-29 23:59:59.999', TIMESTAMP '2024-02-29 23:59:59.999', "
     "TIMESTAMP '2000-12-31 23:59:59.5', INTERVAL '2 03:04:05.678' DAY TO SECOND(3), INTERVAL '-12.34' SECOND(4, 2), "
     "INTERVAL '-1:30' HOUR TO MINUTE, INTERVAL '-5-7' YEAR TO MONTH); "
     "INSERT INTO tt (k) VALUES (2); COMMIT");
  const struct {
    const char* query;
    std::vector<std::string> rows;
  } cases[] = {
      {"SELECT k, t0, t1, t3, t6 FROM tt",
       {"1|+12:34:56+00:00|+12:34:56.7+00:00|+12:34:56.789+00:00|+12:34:56.789123+00:00", "2|NULL|NULL|NULL|NULL"}},
      {"SELECT k, s0, s2, s6 FROM tt",
       {"1|2024-02-29 23:59:59+00:00|2024-02-29 23:59:59.99+00:00|2000-12-31 23:59:59.500000+00:00",
        "2|NULL|NULL|NULL"}},
      {"SELECT k, ds, sc, hm, ym FROM tt", {"1|2 03:04:05.678|-12.34|-1:30|-5-07", "2|NULL|NULL|NULL|NULL"}},
      // Expressions: typed by the checker, the digits cut. The stored s2 was
      // cut to .99; the sum has the interval's six digits.
      {"SELECT CAST(t6 AS TIME(2)), s2 + INTERVAL '0.015' SECOND, -ds, ds / 3, sc * 3 FROM tt WHERE k = 1",
       {"+12:34:56.78+00:00|2024-03-01 00:00:00.005000+00:00|-2 03:04:05.678|0 17:01:21.892|-37.02"}},
      // Results of several operands show the finest of their fractions, and
      // keep them through a materialized table.
      {"SELECT t0 FROM tt WHERE k = 1 UNION SELECT t3 FROM tt WHERE k = 1",
       {"+12:34:56.000+00:00", "+12:34:56.789+00:00"}},
      {"SELECT CASE WHEN k = 1 THEN t1 ELSE t3 END, COALESCE(t0, t6) FROM tt",
       {"+12:34:56.700+00:00|+12:34:56.000000+00:00", "NULL|NULL"}},
      {"SELECT EXTRACT(SECOND FROM x) FROM (SELECT DISTINCT t0 + INTERVAL '1.25' SECOND AS x FROM tt) AS d",
       {"57.25", "NULL"}},
      {"SELECT INTERVAL '0.5' SECOND + hm, hm - INTERVAL '0.125' SECOND(2, 3), s6 - TIMESTAMP '2000-12-31 00:00:00' "
       "FROM tt WHERE k = 1",
       {"-1:29:59.500000|-1:30:00.125|86399.500000"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(rows(c.query)), c.rows) << c.query;
}

// An interval quotient, product or average holds only what its type shows:
// DISTINCT, GROUP BY, comparisons and a stored copy see the same value as
// its text.
TEST_F(RowTexts, IntervalQuotientsHoldWhatTheyShow) {
  ok("CREATE TABLE ti (k INT, m INTERVAL MINUTE, s INTERVAL SECOND(2, 2)); "
     "CREATE TABLE tc (m INTERVAL MINUTE TO SECOND); COMMIT");
  ok("INSERT INTO ti (k, m, s) VALUES (1, INTERVAL '1' MINUTE, INTERVAL '1' SECOND(2, 2)); "
     "INSERT INTO ti (k, m, s) VALUES (2, INTERVAL '2' MINUTE, INTERVAL '0' SECOND(2, 2)); "
     "INSERT INTO ti (k, m, s) VALUES (3, INTERVAL '3' MINUTE, INTERVAL '0' SECOND(2, 2)); "
     "INSERT INTO tc SELECT m / 7 FROM ti; COMMIT");
  const struct {
    const char* query;
    std::vector<std::string> rows;
  } cases[] = {
      {"SELECT DISTINCT m / 7 FROM ti", {"0"}},
      {"SELECT x, COUNT(*) FROM (SELECT m / 7 AS x FROM ti) AS d GROUP BY x", {"0|3"}},
      {"SELECT k FROM ti WHERE m / 7 = INTERVAL '0' MINUTE", {"1", "2", "3"}},
      {"SELECT m * 1.5 FROM ti", {"1", "3", "4"}},
      {"SELECT m FROM tc", {"0:00.000000", "0:00.000000", "0:00.000000"}},
      {"SELECT s / 3 FROM ti WHERE k = 1", {"0.33"}},
      {"SELECT AVG(s) FROM ti", {"0.33"}},
      {"SELECT k FROM ti WHERE k = 1 AND (SELECT AVG(s) FROM ti) = INTERVAL '0.33' SECOND(2, 2)", {"1"}},
      {"SELECT CASE WHEN AVG(s) = INTERVAL '0.33' SECOND(2, 2) THEN 'Y' ELSE 'N' END FROM ti", {"Y"}},
      {"SELECT COUNT(*) FROM ti WHERE s / 3 = INTERVAL '0.33' SECOND(2, 2)", {"1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(rows(c.query)), c.rows) << c.query;
}

// A year-month interval holds its months in the INT view, not the decimal
// that sums and counts read: SUM gave 0-00 and AVG NULL. Each path: the
// whole table (incremental), GROUP BY (sorted), DISTINCT, a NULL.
TEST_F(RowTexts, YearMonthSumsAndAveragesCountMonths) {
  ok("CREATE TABLE ty (k INT, ym INTERVAL YEAR TO MONTH, y INTERVAL YEAR); COMMIT");
  ok("INSERT INTO ty VALUES (1, INTERVAL '1-6' YEAR TO MONTH, INTERVAL '1' YEAR); "
     "INSERT INTO ty VALUES (2, INTERVAL '2-1' YEAR TO MONTH, INTERVAL '2' YEAR); "
     "INSERT INTO ty VALUES (2, INTERVAL '-0-1' YEAR TO MONTH, INTERVAL '2' YEAR); "
     "INSERT INTO ty (k) VALUES (3); COMMIT");
  const struct {
    const char* query;
    std::vector<std::string> rows;
  } cases[] = {
      {"SELECT SUM(ym), AVG(ym), COUNT(ym), MIN(ym), MAX(ym) FROM ty", {"3-06|1-02|3|-0-01|2-01"}},
      {"SELECT k, SUM(ym), AVG(ym) FROM ty GROUP BY k", {"1|1-06|1-06", "2|2-00|1-00", "3|NULL|NULL"}},
      {"SELECT SUM(DISTINCT y), AVG(DISTINCT y), AVG(y) FROM ty", {"3|1|1"}},
      {"SELECT k, SUM(ym) AS s FROM ty GROUP BY k HAVING s > INTERVAL '1-11' YEAR TO MONTH", {"2|2-00"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(rows(c.query)), c.rows) << c.query;
}

// Batches a fetch fills on real tables.
class FetchBatches : public QueryRun {
 protected:
  // The resolved-table cache is keyed by the database record and stamped
  // with transaction numbers, which a fresh database of a later test (at
  // the same address) repeats: it is emptied for each test.
  FetchBatches() { qviswFlushResolvedTables(); }
  struct Filled {
    std::string bytes;
    int32_t done;
  };
  Filled next(QVTableInterface* query, int32_t wanted, int32_t limit = 1 << 20) {
    QVBatchRows batch;
    qvbrInit(&batch, wanted, QVBR_MINIMUM_ROWS, limit);
    qvtinfNextBatch(query, context, wanted, &batch);
    Filled filled{batchBytes(batch), query->done};
    qvbrFree(&batch);
    return filled;
  }
  QVTableInterface* prepared(const std::string& sql) {
    QVTableInterface* query = open(sql);
    if (query && !qvtinfPrepareTableForFetch(query)) {
      qvtinfRelease(query, 1);
      return nullptr;
    }
    return query;
  }
};

TEST_F(FetchBatches, OneIntegerRow) {
  ok("CREATE TABLE u (v INT); COMMIT");
  load("U", {{QVTypeInteger}}, {{300}});
  QVTableInterface* query = prepared("SELECT v FROM u");
  ASSERT_NE(query, nullptr);
  const Filled first = next(query, 10);
  EXPECT_EQ(hex(first.bytes), "00 00 00 01 02 01 2C");
  EXPECT_EQ(first.done, 1);
  // Done: later batches are empty.
  EXPECT_EQ(hex(next(query, 10).bytes), "00 00 00 00");
  qvtinfRelease(query, 1);
}

TEST_F(FetchBatches, FirstStepWithoutRowsIsDone) {
  numbers("n", 5);
  QVTableInterface* query = prepared("SELECT x FROM n WHERE x > 10");
  ASSERT_NE(query, nullptr);
  const Filled first = next(query, 10);
  EXPECT_EQ(hex(first.bytes), "00 00 00 00");
  EXPECT_EQ(first.done, 1);
  qvtinfRelease(query, 1);
}

// At least two rows, at most the rows asked for; the batch goes on where
// the last one stopped.
TEST_F(FetchBatches, RowsAcrossBatches) {
  numbers("n", 5);
  QVTableInterface* query = prepared("SELECT x FROM n");
  ASSERT_NE(query, nullptr);
  const Filled rows[] = {next(query, 1), next(query, 2), next(query, 5)};
  EXPECT_EQ(hex(rows[0].bytes), "00 00 00 02 01 00 01 01");
  EXPECT_EQ(rows[0].done, 0);
  EXPECT_EQ(hex(rows[1].bytes), "00 00 00 02 01 02 01 03");
  EXPECT_EQ(rows[1].done, 0);
  EXPECT_EQ(hex(rows[2].bytes), "00 00 00 01 01 04");
  EXPECT_EQ(rows[2].done, 1);
  qvtinfRelease(query, 1);
}

// Rows of 1.5 MB: two come together under a 2 MB limit, the third waits.
TEST_F(FetchBatches, LargeRowsTakeTheMinimum) {
  ok("CREATE TABLE big (t VARCHAR(2000000)); COMMIT");
  const std::string large(1500000, 'x');
  load("BIG", {{QVTypeVarchar}}, {{large.c_str()}, {large.c_str()}, {large.c_str()}});
  QVTableInterface* query = prepared("SELECT t FROM big");
  ASSERT_NE(query, nullptr);
  const Filled first = next(query, 100, 2097152);
  EXPECT_EQ(load_be32(first.bytes.data()), 2u);
  EXPECT_EQ(first.bytes.size(), 4 + 2 * (5 + 1500001u));
  EXPECT_EQ(first.done, 0);
  const Filled second = next(query, 100, 2097152);
  EXPECT_EQ(load_be32(second.bytes.data()), 1u);
  EXPECT_EQ(second.done, 1);
  qvtinfRelease(query, 1);
}

TEST_F(FetchBatches, CountAndUniqueAreOneRow) {
  numbers("n", 300);
  QVTableInterface* query = prepared("SELECT COUNT(*) FROM n");
  ASSERT_NE(query, nullptr);
  const Filled count = next(query, 10);
  EXPECT_EQ(hex(count.bytes), "00 00 00 01 04 00 00 01 2C");
  EXPECT_EQ(count.done, 1);
  qvtinfRelease(query, 1);
}

// A VALUES list hands out copies: sending its rows leaves its own records
// as they were.
TEST_F(FetchBatches, ValuesRowsStayAsTheyWere) {
  QVTableInterface* query = prepared("VALUES (1, 'one', 2.5), (300, 'three', -1)");
  ASSERT_NE(query, nullptr);
  ASSERT_EQ(query->valuesCount, 2);
  std::vector<std::string> before;
  for (int32_t r = 0; r < query->valuesCount; r++)
    before.emplace_back(reinterpret_cast<const char*>(query->valuesRows[r]), sizeof(QVExpr) * query->valuesColumns);
  const Filled f = next(query, 10);
  EXPECT_EQ(hex(f.bytes), "00 00 00 02 01 01 04 6F 6E 65 00 04 FF 00 00 19 02 01 2C 06 74 68 72 65 65 00 04 FF 01 00 0A");
  EXPECT_EQ(f.done, 1);
  for (int32_t r = 0; r < query->valuesCount; r++)
    EXPECT_TRUE(before[size_t(r)] == std::string(reinterpret_cast<const char*>(query->valuesRows[r]),
                                                  sizeof(QVExpr) * query->valuesColumns))
        << r;
  qvtinfRelease(query, 1);
}

// A cursor's interface gives the row the cursor positioned, once; while
// no row waits the batch is empty and the done mark stays.
TEST_F(FetchBatches, CursorRowsOncePerFetch) {
  numbers("n", 3);
  QVTableInterface* query = prepared("SELECT x FROM n");
  ASSERT_NE(query, nullptr);
  QVCursor cursor{};
  qvtinfSetCursor(query, &cursor);
  ASSERT_EQ(qvtinfPrepareFirstRow(query), 1);  // the cursor's FETCH positions
  Filled f = next(query, 10);
  EXPECT_EQ(hex(f.bytes), "00 00 00 01 01 00");
  EXPECT_EQ(cursor.offRows, 1);
  EXPECT_EQ(f.done, 0);
  f = next(query, 10);
  EXPECT_EQ(hex(f.bytes), "00 00 00 00");
  EXPECT_EQ(f.done, 0);
  ASSERT_EQ(qvtinfPrepareNextRow(query), 1);
  cursor.offRows = 0;
  EXPECT_EQ(hex(next(query, 10).bytes), "00 00 00 01 01 01");
  query->done = 1;
  cursor.offRows = 1;
  EXPECT_EQ(hex(next(query, 10).bytes), "00 00 00 00");
  EXPECT_EQ(query->done, 1);
  qvtinfSetCursor(query, nullptr);
  qvtinfRelease(query, 1);
}

// An exception on the third row ends the batch after it and the fetch.
TEST_F(FetchBatches, AnExceptionEndsTheFetch) {
  numbers("n", 6);
  QVTableInterface* query = prepared("SELECT 12 / (x - 2) FROM n");
  ASSERT_NE(query, nullptr);
  const Filled f = next(query, 10);
  EXPECT_EQ(load_be32(f.bytes.data()), 3u);
  EXPECT_EQ(f.done, 1);
  EXPECT_GT(context->exceptionCount, 0);
  qvtinfRelease(query, 1);
}

}  // namespace
}  // namespace qvquerytest
