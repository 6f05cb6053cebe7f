/*
 * Checks large objects sent inside the request text as segments of the form #<form and
 * zone,length,@'key'>data. Tokenizing writes the data to storage and takes the segment out of the
 * token stream; a later @'key' then yields the handle of the stored object. Commit logs the
 * segments of an accepted request and keeps its unused keys for the next one, while a rejected or
 * discarded request loses them. FakeStorage stands in for storage and must exist before tokenize
 * is called.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "KSByteOrder.h"
#include "QVExecuteContext.h"
#include "QVInlineObjects.h"
#include "QVTokenParser.h"
#include "TokenTestSupport.h"

namespace {

using qvtest::Body;
using qvtest::Token;
using qvtest::TokenContext;

// Storage that keeps written objects and log appends in memory.
struct FakeStorage {
  // Holds its own copy of the bytes, built with an explicit length so that NUL bytes in the data
  // survive.
  struct Written {
    std::string bytes;
    int32_t zone;
  };
  std::vector<Written> objects;
  std::vector<std::string> log;
  bool failWrites = false;
  int transaction = 0;  // its address is the one transaction
  QVStorageServices services{};

  // The service callbacks are plain function pointers and cannot capture an object, so they find
  // the storage through this static pointer. For that reason two FakeStorage objects must not be
  // alive at once.
  static FakeStorage*& current() {
    static FakeStorage* instance = nullptr;
    return instance;
  }

  FakeStorage() {
    current() = this;
    services.qvacBeginTransaction = [](void*) -> void* { return &current()->transaction; };
    services.qvtWriteBlob = [](void* transaction, int32_t kind, QVTBlobRef* ref, const void* bytes, uint32_t length,
                               int32_t zone) {
      FakeStorage* s = current();
      EXPECT_EQ(transaction, &s->transaction);
      EXPECT_EQ(kind, 0);
      // Fails before anything is recorded, so a refused write leaves neither an object nor a
      // filled reference.
      if (s->failWrites) return false;
      s->objects.push_back({std::string(static_cast<const char*>(bytes), length), zone});
      // The count is taken after the push, so the first object gets number 1. The three words are
      // the number, a fixed pattern and the length.
      store_be32(ref->bytes, 0x10000000u | static_cast<uint32_t>(s->objects.size()));
      store_be32(ref->bytes + 4, 0xABCDEF01u);
      store_be32(ref->bytes + 8, length);
      return true;
    };
    services.qvtLogStatement = [](void* transaction, const char* text, uint32_t length) {
      EXPECT_EQ(transaction, &current()->transaction);
      current()->log.emplace_back(text, length);
    };
    qvtpSetStorageServices(&services);
  }
  // Takes the services out again, so that a test without a FakeStorage really runs without
  // storage.
  ~FakeStorage() {
    qvtpSetStorageServices(nullptr);
    current() = nullptr;
  }
  // Handle of the n-th object written (from 1).
  static std::string handle(size_t n, size_t length) {
    char text[32];
    // Mirrors the words set in the write callback, eight digits each: handle(1, 5) is
    // 10000001ABCDEF0100000005.
    snprintf(text, sizeof text, "%08X%08X%08X", 0x10000000u | static_cast<unsigned>(n), 0xABCDEF01u,
             static_cast<unsigned>(length));
    return text;
  }
};

// Keys have 24 hex digits, the same width as a handle, so a handle can take the place of a key in
// the logged text.
const std::string kKey = "00000000000000000000000F";
const std::string kOtherKey = "0000000000000000000000AA";

// Does no checking and computes no length, which lets the tests build headers that contradict
// their data.
std::string Segment(const std::string& header, const std::string& data) { return "#<" + header + ">" + data; }

std::string Hex(const std::string& bytes, bool lower) {
  std::string out;
  char pair[3];
  // The unsigned type matters: a negative char would be widened to an int and print as eight
  // digits, more than pair can hold.
  for (unsigned char b : bytes) {
    snprintf(pair, sizeof pair, lower ? "%02x" : "%02X", b);
    out += pair;
  }
  return out;
}

TEST(InlineObjects, RawAndHexStoreTheSameBytes) {
  std::string data;
  // The cast keeps the value modulo 256. As 7 is odd, the 200 bytes all differ, and they include
  // NUL, quotes, line breaks and values above 127.
  for (int i = 0; i < 200; i++) data += static_cast<char>(i * 7);
  // Line breaks may stand between the digits and are not part of the length, which counts decoded
  // bytes: 200 here for 400 digits. Both letter cases are mixed in one segment.
  std::string hexWithLines = Hex(data.substr(0, 80), true) + "\n" + Hex(data.substr(80, 80), false) + "\r\n" +
                             Hex(data.substr(160), true);
  const std::string forms[] = {
      Segment("00,200,@'" + kKey + "'", data),
      Segment("10,200,@'" + kKey + "'", Hex(data, false)),
      Segment("10,200,@'" + kKey + "'", hexWithLines),
  };
  for (const std::string& form : forms) {
    FakeStorage storage;
    TokenContext context;
    auto tokens = Body(context.tokenize(form + " 1"));
    EXPECT_EQ(context->errorCount + context->exceptionCount, 0);
    ASSERT_EQ(storage.objects.size(), 1u);
    EXPECT_EQ(storage.objects[0].bytes, data);
    EXPECT_EQ(tokens, (std::vector<Token>{{341, "1"}}));  // nothing of the segment is left
  }
}

TEST(InlineObjects, LoggedTextCarriesTheNewHandleOnceAccepted) {
  FakeStorage storage;
  TokenContext context;
  // In "07" the first digit selects raw data and the rest is zone 7. The quote in the data must
  // reach the log unchanged, as the length and not the quoting delimits it.
  context.tokenize(Segment("07,5,@'" + kKey.substr(0, 20) + "abcd'", "he'lo") + "x");
  ASSERT_EQ(storage.objects.size(), 1u);
  EXPECT_EQ(storage.objects[0].zone, 7);
  EXPECT_TRUE(storage.log.empty());  // nothing is logged before the request is accepted
  qvtpCommitInlineObjects(context.get());
  EXPECT_EQ(storage.log, (std::vector<std::string>{"#<07,5,@'" + FakeStorage::handle(1, 5) + "'>he'lo"}));
  qvtpCommitInlineObjects(context.get());
  EXPECT_EQ(storage.log.size(), 1u);  // logged once
}

TEST(InlineObjects, ReferencesResolveInTheSameAndTheNextRequest) {
  FakeStorage storage;
  TokenContext context;
  const std::string handle1 = FakeStorage::handle(1, 3), handle2 = FakeStorage::handle(2, 3);
  // The segments vanish from the stream, so just the parenthesised reference is left, and it
  // resolves to the first object.
  auto tokens = Body(context.tokenize(Segment("00,3,@'" + kKey + "'", "abc") +
                                      Segment("00,3,@'" + kOtherKey + "'", "def") + "(@'" + kKey + "')"));
  EXPECT_EQ(tokens, (std::vector<Token>{{312, "<null>"}, {345, handle1}, {313, "<null>"}}));
  qvtpCommitInlineObjects(context.get());
  EXPECT_EQ(qvtpInlineObjectCount(context.get()), 1);  // the first key was consumed

  // The key the first request did not consume still resolves, once; the small
  // letters of a key are read as capitals.
  tokens = Body(context.tokenize("@'0000000000000000000000aa' @'" + kOtherKey + "'"));
  // The second token shows the key itself: the first reference used up the entry, and an unknown
  // key is passed on as written.
  EXPECT_EQ(tokens, (std::vector<Token>{{345, handle2}, {345, kOtherKey}}));
  EXPECT_EQ(qvtpInlineObjectCount(context.get()), 0);
  EXPECT_EQ(context->errorCount, 0);
}

TEST(InlineObjects, ARejectedRequestLeavesNothingBehind) {
  // Without the explicit discard, the start of the next tokenize has to drop what the failed
  // request left pending.
  for (bool explicitDiscard : {true, false}) {
    FakeStorage storage;
    TokenContext context;
    context.tokenize(Segment("00,3,@'" + kKey + "'", "abc") + " $");
    EXPECT_EQ(context->errorCount, 1);
    if (explicitDiscard) qvtpDiscardInlineObjects(context.get());
    auto tokens = Body(context.tokenize("@'" + kKey + "'"));
    EXPECT_EQ(tokens, (std::vector<Token>{{345, kKey}}));  // no longer known
    qvtpCommitInlineObjects(context.get());
    EXPECT_TRUE(storage.log.empty());
  }
}

TEST(InlineObjects, FailedWriteIsExceptionAndNothingElse) {
  FakeStorage storage;
  storage.failWrites = true;
  TokenContext context;
  // A failed write does not stop the reading. The reference after it stays unresolved and keeps
  // its key, and the "1" is still read.
  auto tokens = Body(context.tokenize(Segment("00,3,@'" + kKey + "'", "abc") + "@'" + kKey + "' 1"));
  EXPECT_EQ(context.tuples(), (std::vector<std::string>{"(407, EC, \"\")"}));
  EXPECT_EQ(context->exceptionCount, 1);
  EXPECT_EQ(context->errorCount, 0);
  EXPECT_EQ(tokens, (std::vector<Token>{{345, kKey}, {341, "1"}}));
  EXPECT_EQ(qvtpInlineObjectCount(context.get()), 0);
  qvtpCommitInlineObjects(context.get());
  EXPECT_TRUE(storage.log.empty());
}

TEST(InlineObjects, WithoutStorageTheWriteFails) {
  TokenContext context;
  context.tokenize(Segment("00,3,@'" + kKey + "'", "abc"));
  EXPECT_EQ(context.tuples(), (std::vector<std::string>{"(407, EC, \"\")"}));
}

// Each case must end in the same syntax error with storage untouched, so the header, the length
// and the digits have to be checked before the write.
TEST(InlineObjects, MalformedSegmentsAreRefusedBeforeAnyWrite) {
  const std::string key = "@'" + kKey + "'";
  // The first header digit is the form, so "065536" means zone 65536 and a lone "0" has no zone at
  // all. A length of eleven digits is refused even though its value is just 3.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"length past the end of the request", Segment("00,100," + key, "abc")},
      {"length past the end by one", Segment("00,4," + key, "abc")},
      {"hex digits short of the length", Segment("10,3," + key, "61626")},
      {"bad hex digit", Segment("10,2," + key, "61zz")},
      {"zone beyond 16 bits", Segment("065536,3," + key, "abc")},
      {"zone that is none", Segment("065535,3," + key, "abc")},
      {"no zone", Segment("0,3," + key, "abc")},
      {"length with too many digits", Segment("00,00000000003," + key, "abc")},
      {"length beyond 32 bits", Segment("00,4294967296," + key, "abc")},
      {"short key", Segment("00,3,@'ABC'", "abc")},
      {"long key", Segment("00,3,@'" + kKey + "0'", "abc")},
      {"no closing bracket", "#<00,3," + key + "abc"},
      {"cut header", "#<00,3"},
      {"only the mark", "#<"},
  };
  for (const auto& c : cases) {
    FakeStorage storage;
    TokenContext context;
    auto tokens = Body(context.tokenize("1 " + c.text));
    EXPECT_EQ(context.tuples(), (std::vector<std::string>{"(2, SY, \"inline large object\")"})) << c.name;
    EXPECT_TRUE(storage.objects.empty()) << c.name;
    EXPECT_EQ(tokens, (std::vector<Token>{{341, "1"}})) << c.name;  // the rest cannot be read
  }
}

// A length of 0 still writes an object, an empty one. The cases that end with their data check
// that a length reaching exactly to the end of the request is accepted.
TEST(InlineObjects, EmptyAndExactlyFullObjects) {
  const struct {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"1 " + Segment("00,0,@'" + kKey + "'", "") + "2", ""},
      {"1 " + Segment("10,0,@'" + kKey + "'", "") + "2", ""},
      {"1 " + Segment("00,3,@'" + kKey + "'", "abc"), "abc"},
      {"1 " + Segment("10,3,@'" + kKey + "'", "616263"), "abc"},
      {"1 " + Segment("00,3,@'" + kKey + "'", std::string("\0\0\0", 3)), std::string("\0\0\0", 3)},
  };
  for (const auto& c : cases) {
    FakeStorage storage;
    TokenContext context;
    auto tokens = Body(context.tokenize(c.text));
    EXPECT_EQ(context->errorCount + context->exceptionCount, 0) << c.text;
    ASSERT_EQ(storage.objects.size(), 1u) << c.text;
    EXPECT_EQ(storage.objects[0].bytes, c.bytes);
    // The first two cases have another token after the segment, so just the leading one is
    // compared.
    EXPECT_EQ(tokens.front(), (Token{341, "1"}));
  }
}

// Inside quotes the mark has no meaning. The doubled quote in the literal stands for one quote, as
// in any SQL string.
TEST(InlineObjects, SegmentMarksInsideLiteralsAndNamesAreText) {
  FakeStorage storage;
  TokenContext context;
  auto tokens = Body(context.tokenize("'#<00,1,@'' x' \"#<a\""));
  EXPECT_EQ(tokens, (std::vector<Token>{{311, "#<00,1,@' x"}, {340, "#<a"}}));
  EXPECT_TRUE(storage.objects.empty());
}

TEST(InlineObjects, DictionaryIsBounded) {
  FakeStorage storage;
  TokenContext context;
  auto keyOf = [](int i) {
    char text[32];
    // Pads the number to the 24 digits that a key must have.
    snprintf(text, sizeof text, "%024X", i);
    return std::string(text);
  };
  std::string request;
  // Nothing refers to these keys, so the commit keeps them all and fills the dictionary exactly to
  // its limit.
  for (int i = 0; i < QVBLOB_DICTIONARY_LIMIT; i++) request += Segment("00,1,@'" + keyOf(i) + "'", "x");
  context.tokenize(request);
  qvtpCommitInlineObjects(context.get());
  EXPECT_EQ(qvtpInlineObjectCount(context.get()), QVBLOB_DICTIONARY_LIMIT);

  context.tokenize(Segment("00,1,@'" + keyOf(QVBLOB_DICTIONARY_LIMIT) + "'", "y"));
  qvtpCommitInlineObjects(context.get());
  EXPECT_EQ(qvtpInlineObjectCount(context.get()), QVBLOB_DICTIONARY_LIMIT);
  // The oldest accepted key made room; the one after it still resolves.
  auto tokens = Body(context.tokenize("@'" + keyOf(0) + "' @'" + keyOf(1) + "'"));
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].text, keyOf(0));
  // keyOf(1) was the second object written and is one byte long, hence handle(2, 1).
  EXPECT_EQ(tokens[1].text, FakeStorage::handle(2, 1));
}

// Leading zeros must be kept and a set top bit must not turn into a sign, so that each word always
// takes eight digits.
TEST(InlineObjects, HandleText) {
  QVTBlobRef ref{};
  store_be32(ref.bytes, 0x8000002Au);
  store_be32(ref.bytes + 4, 0x00ABCDEFu);
  store_be32(ref.bytes + 8, 0xFFFFFFFFu);
  char text[QVBLOB_HANDLE_LENGTH + 1];
  qvacBlobHandleText(&ref, text);
  EXPECT_STREQ(text, "8000002A00ABCDEFFFFFFFFF");
}

}  // namespace
