// Damaged and hostile replies: well-formed reply streams of every kind the
// server gives (login, results and their batches, prefetch, statement
// batches, error lists, large objects, zone data, session requests) are
// mutated (bytes flipped, length words set to 0, all ones or one past the
// frame, streams cut, sections duplicated or dropped, counts in the text and
// in batches set to hostile numbers) and the library's calls run against
// each. A call may fail, but with an error text, and never crashes, reads
// past a buffer or waits for ever: the server closes its side after the
// stream, and a watchdog ends the run on a case that does not finish.
//
// QV_REPLY_SEEDS=N runs N mutated cases instead of the short default.
#include <gtest/gtest.h>
#include <sys/socket.h>
#if __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define QV_SANITIZER_DEATH_CALLBACK 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_ALLOCATION_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QV_ALLOCATION_HOOKS)
#define QV_ALLOCATION_HOOKS 1
#endif
#ifdef QV_ALLOCATION_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FakeServer.h"
#include "QVCBlobStream.h"
#include "QVCDatabaseConnection.h"
#include "QVCErrorMetaData.h"
#include "QVCLibrary.h"
#include "QVCMetaData.h"
#include "QVCRowHandler.h"
#include "QVCTimeZones.h"
#include "QVCXMLOutput.h"
#include "TestBatches.h"

namespace {

using qvctest::Batch;
using qvctest::FakeServer;
using qvctest::Peer;

// One piece of what the server sends: a frame (length word and text), a
// batch (length word and bytes) or raw object bytes (no length word).
struct Section {
  enum Kind { Frame, BatchBytes, Raw } kind;
  std::string body;
};

std::string word(uint32_t value) { return Batch::integer(value, 4); }

std::string serialize(const std::vector<Section>& sections) {
  std::string out;
  for (const Section& s : sections) {
    if (s.kind != Section::Raw) out += word(static_cast<uint32_t>(s.body.size()));
    out += s.body;
  }
  return out;
}

// Offsets of the length words of a serialized stream, with their sections.
std::vector<std::pair<size_t, size_t>> lengthWords(const std::vector<Section>& sections) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t at = 0;
  for (size_t i = 0; i < sections.size(); i++) {
    if (sections[i].kind != Section::Raw) {
      out.emplace_back(at, i);
      at += 4;
    }
    at += sections[i].body.size();
  }
  return out;
}

// A 24-digit object handle whose last eight digits are the size.
std::string handleDigits(uint32_t size) {
  char digits[32];
  snprintf(digits, sizeof digits, "0000000000000001%08X", size);
  return digits;
}

std::string zoneData() {
  static const std::string data = [] {
    std::ifstream in("/usr/share/zoneinfo/Europe/Paris", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }();
  return data;
}

// One column per kind of value, and rows holding each.
const char* const kColumns =
    "meta=(15,\"C\",(\"S\",\"T\",\"A\",\"A\",1,2,31,2),(_NA,_NA,_NA,\"B\",0,10,30),(_NA,_NA,_NA,\"C\",0,16,0),"
    "(_NA,_NA,_NA,\"D\",0,7,12,10,2),(_NA,_NA,_NA,\"E\",0,21),(_NA,_NA,_NA,\"F\",0,20),(_NA,_NA,_NA,\"G\",0,13),"
    "(_NA,_NA,_NA,\"H\",0,15,0),(_NA,_NA,_NA,\"I\",0,25),(_NA,_NA,_NA,\"J\",0,24),(_NA,_NA,_NA,\"K\",0,12,16),"
    "(_NA,_NA,_NA,\"L\",0,23,63,2),(_NA,_NA,_NA,\"M\",0,6,53),(_NA,_NA,_NA,\"N\",0,19,5,2,5,6),"
    "(_NA,_NA,_NA,\"O\",0,17,0))";

std::string rows(int first, int count) {
  Batch batch;
  for (int i = first; i < first + count; i++) {
    batch.add(Batch::value(Batch::integer(i, 4))).add(Batch::text("row " + std::to_string(i)));
    batch.add(Batch::value(Batch::seconds(86400 * i + 5) + Batch::zonePart(false, 0)));
    batch.add(Batch::value(Batch::number(123456 + i, -2, i % 2)));
    batch.add(Batch::lengthForm(1) + std::string(1, 5) + "bytes");
    batch.add(Batch::value(handleDigits(40)));
    batch.add(Batch::value(Batch::seconds(86400 * 365)));
    batch.add(Batch::value(Batch::seconds(3600) + Batch::zonePart(true, 7200)));
    batch.add(Batch::value(Batch::integer(2, 1)) + Batch::value(Batch::integer(31, 1)) +
              Batch::value(Batch::integer(-7, 4)));
    batch.add(Batch::value(Batch::seconds(5)) + Batch::value(Batch::seconds(6)));
    batch.add(i % 2 ? Batch::null() : Batch::value("\x0f\xf0"));
    batch.add(Batch::value(Batch::integer(-5000000000LL, 8)));
    batch.add(Batch::value(Batch::number(31415, -4, false)));
    batch.add(Batch::value(Batch::number(90061, 0, false)));
    batch.add(Batch::value(Batch::seconds(7200) + Batch::zonePart(false, 3600))).endRow();
  }
  return batch.bytes();
}

Section frame(const std::string& text) { return {Section::Frame, text}; }
Section batch(const std::string& bytes) { return {Section::BatchBytes, bytes}; }
Section raw(const std::string& bytes) { return {Section::Raw, bytes}; }

// A fetch reply and the batch it announces.
void addFetch(std::vector<Section>& out, const std::string& bytes, int rowCount, bool done) {
  out.push_back(frame("00000$rows=" + std::to_string(rowCount) + "$bsize=" + std::to_string(bytes.size()) +
                      "$done=" + (done ? "1" : "0")));
  out.push_back(batch(bytes));
}

// What a case's calls saw when nothing was damaged (checked on the
// undamaged streams, so that each scenario is known to reach its parsers).
struct Seen {
  int64_t rows = 0;
  int columns = 0;
  int errors = 0;
  int replies = 0;
  std::string text;
};

using Driver = std::function<void(QVCDatabaseConnection*, Seen&)>;

struct Scenario {
  const char* name;
  std::function<std::vector<Section>(int serial)> stream;  // after the login reply
  std::function<Driver(int serial)> driver;
  Seen expected;
};

// Every call's failure carries a text.
void noteFailure(QVCDatabaseConnection* c) {
  const char* text = qvcdcErrorMessage(c);
  EXPECT_NE(text, nullptr);
}

// Reads every column's description and every value of every row.
void readResult(QVCDatabaseConnection* c, QVCMetaData* result, void* first, Seen& seen, int options) {
  seen.columns = qvcmdColumnCount(result);
  for (int i = 0; i < qvcmdColumnCount(result); i++) {
    QVCColumnMetaData* column = qvcmdColumnMetaDataAtIndex(result, i);
    QVCDatatypeMetaData* type = qvccmdDatatype(column);
    std::string described = std::string(qvccmdLabelName(column) ? qvccmdLabelName(column) : "") +
                            (qvccmdColumnName(column) ? qvccmdColumnName(column) : "") +
                            (qvcdmdDatatypeString(type) ? qvcdmdDatatypeString(type) : "");
    seen.text += described.substr(0, 1);
    (void)qvcdmdPrecision(type);
    (void)qvcdmdScale(type);
    (void)qvcdmdLength(type);
  }
  char* description = qvcmdDescription(result);
  free(description);
  QVCRowHandler* handler = qvcrhInitWithOptions(first, result, options & 1, (options >> 1) & 1, 1);
  if (!handler) {
    if (first) EXPECT_STRNE(qvcrhLastError(), "");
    // Nothing more is fetched into a handler that does not exist; the result
    // is still cancelled below.
  }
  for (int guard = 0; handler && guard < 100; guard++) {
    void* more = qvcmdFetch(result, 3);
    if (!more) break;
    qvcrhAddBatch(handler, more);
  }
  if (handler && (options & 4)) {
    // The XML writer reads large objects by handle over the connection.
    QVCXMLResult* xml = nullptr;
    qvcxmlNewResult(&xml);
    qvcxmlMetaDataToXMLSchema(result, xml, nullptr, nullptr, nullptr);
    qvcxmlResultsToXML(result, handler, xml, nullptr, nullptr, nullptr);
    qvcxmlFreeResult(xml);
  }
  if (handler) {
    for (void** row = qvcrhFirstRow(handler); row; row = qvcrhNextRow(handler)) {
      seen.rows++;
      for (int col = 0; col < qvcrhColumnCount(handler); col++) {
        const unsigned char* bytes = nullptr;
        size_t length = 0;
        if (qvcrhBytesAtColumn(handler, col, &bytes, &length) && length) {
          volatile unsigned char last = bytes[length - 1];
          (void)last;
        }
      }
    }
  }
  qvcmdRelease(qvcmdCancelFetch(result));
  qvcrhRelease(handler);
  (void)c;
}

// Runs a query and reads its result from a first fetch.
Driver executeAndRead(const char* sql, int options) {
  return [sql, options](QVCDatabaseConnection* c, Seen& seen) {
    QVCMetaData* result = qvcdcExecuteDirectSQL(c, sql);
    if (!result) return noteFailure(c);
    readResult(c, result, qvcmdFetch(result, 3), seen, options);
    qvcmdRelease(result);
  };
}

std::vector<Scenario> scenarios() {
  std::vector<Scenario> out;

  // A result read in three batches over fetches.
  out.push_back({"select",
                 [](int) {
                   std::vector<Section> s;
                   s.push_back(frame(std::string("00000$rows=-1$fhandle=7$tz=UTC$stmt=SELECT$time=0.1$") + kColumns));
                   addFetch(s, rows(0, 3), 3, false);
                   addFetch(s, rows(3, 2), 2, false);
                   addFetch(s, rows(5, 1), 1, true);
                   return s;
                 },
                 [](int serial) { return executeAndRead("SELECT * FROM T;", serial); },
                 {6, 15, 0, 0, "AB"}});

  // Execution with prefetch, then the rest of the rows.
  out.push_back({"prefetch",
                 [](int) {
                   std::vector<Section> s;
                   s.push_back(frame(std::string("00000$rows=-1$fhandle=3$tz=UTC$stmt=SELECT$") + kColumns));
                   addFetch(s, rows(0, 2), 2, false);
                   addFetch(s, rows(2, 2), 2, true);
                   return s;
                 },
                 [](int serial) -> Driver {
                   return [serial](QVCDatabaseConnection* c, Seen& seen) {
                     void* first = nullptr;
                     QVCMetaData* result = qvcdcExecuteDirectSQLWithFetch(c, "SELECT * FROM T;", 2, &first);
                     if (!result) {
                       EXPECT_EQ(first, nullptr);
                       return noteFailure(c);
                     }
                     readResult(c, result, first, seen, serial);
                     qvcmdRelease(result);
                   };
                 },
                 {4, 15, 0, 0, "AB"}});

  // A statement batch, then a reply whose error list is asked for, then one
  // whose list came with it.
  out.push_back({"batch and errors",
                 [](int) {
                   std::vector<Section> s;
                   s.push_back(frame("~3~00000$rows=1~00001$errors=1$emsg=12~00000$rows=2$msg=two"));
                   s.push_back(frame("00001$errors=2$msg={ x }"));
                   s.push_back(frame("00000$msg=((206, SE, \"T\\\"x\"),(363, EC, \"\"))"));
                   s.push_back(frame("00002$errors=1$msg=((12, SY, \"near \\\"x\\\"\"))$rollback"));
                   return s;
                 },
                 [](int) -> Driver {
                   return [](QVCDatabaseConnection* c, Seen& seen) {
                     QVCMetaData* last = qvcdcExecuteDirectSQL(c, "INSERT 1; INSERT 2; INSERT 3;");
                     if (!last) noteFailure(c);
                     for (int i = 0; i < qvcmdMetaDataArrayCount(last); i++) {
                       QVCMetaData* one = qvcmdMetaDataAtIndex(last, i);
                       seen.replies++;
                       seen.rows += qvcmdRowCount(one);
                       char* text = qvcmdDescription(one);
                       free(text);
                     }
                     qvcmdRelease(last);
                     for (int k = 0; k < 2; k++) {
                       QVCMetaData* failed = qvcdcExecuteDirectSQL(c, "SELECT x;");
                       if (!failed) {
                         noteFailure(c);
                         continue;
                       }
                       QVCErrorMetaData* errors = qvcdcErrorMetaData(c, failed);
                       seen.errors += qvcemdErrorCount(errors);
                       for (int i = 0; i < qvcemdErrorCount(errors); i++) {
                         (void)qvcemdErrorCodeAtIndex(errors, i);
                         (void)qvcemdErrorKindAtIndex(errors, i);
                       }
                       char* all = qvcemdAllErrorMessages(errors);
                       free(all);
                       qvcemdRelease(errors);
                       qvcmdRelease(failed);
                     }
                   };
                 },
                 {3, 0, 3, 3, ""}});

  // Large objects read whole, in a chunk and through a stream; one written.
  out.push_back({"large objects",
                 [](int) {
                   std::string object(40, '\0');
                   for (size_t i = 0; i < object.size(); i++) object[i] = static_cast<char>('a' + i % 26);
                   std::vector<Section> s;
                   s.push_back(frame("00000$bsize=40"));
                   s.push_back(raw(object));
                   s.push_back(frame("00000$bsize=16"));
                   s.push_back(raw(object.substr(0, 16)));
                   s.push_back(frame("00000$bsize=40"));
                   s.push_back(raw(object));
                   s.push_back(frame("00000$bhandle=" + handleDigits(3)));
                   s.push_back(frame("00000$bsize=32"));
                   s.push_back(raw(object.substr(0, 32)));
                   s.push_back(frame("00000$bsize=8"));
                   s.push_back(raw(object.substr(32)));
                   s.push_back(frame("00000$bsize=0"));
                   return s;
                 },
                 [](int) -> Driver {
                   return [](QVCDatabaseConnection* c, Seen& seen) {
                     const std::string handle = "@'" + handleDigits(40) + "'";
                     void* whole = qvcdcReadBLOB(c, handle.c_str());
                     if (whole) seen.text += static_cast<char*>(whole)[39];
                     else noteFailure(c);
                     free(whole);
                     char buffer[16];
                     int length = sizeof buffer;
                     if (qvcdcReadBLOBChunk(c, handle.c_str(), 0, &length, buffer)) {
                       EXPECT_LE(length, 16);
                       seen.rows += length;
                     } else {
                       noteFailure(c);
                     }
                     char* text = qvcdcReadCLOB(c, handle.c_str());
                     if (text) seen.text += text[0];
                     free(text);
                     QVCBlobHandle* written = qvcdcWriteBLOB(c, "abc", 3);
                     if (written) seen.replies++;
                     else noteFailure(c);
                     qvcbhRelease(written);
                     int32_t old = qvcbsGetStreamBufferSize();
                     qvcbsSetStreamBufferSize(32);
                     QVCBlobStream* stream = qvcbsOpen(c, handle.c_str());
                     qvcbsSetStreamBufferSize(old);
                     char out[64];
                     int32_t want = sizeof out;
                     qvcbsReadBLOBChunk(stream, 0, &want, out);
                     EXPECT_LE(want, 64);
                     seen.columns = want;
                     qvcbsClose(stream);
                   };
                 },
                 {16, 40, 0, 1, "na"}});

  // A result in a zone the client asks the server about (its zone data in
  // a BLOB column, inline).
  out.push_back({"zone data",
                 [](int serial) {
                   std::vector<Section> s;
                   s.push_back(frame("00000$rows=-1$fhandle=4$tz=Fuzz/Z" + std::to_string(serial) +
                                     "$stmt=SELECT$meta=(1,\"C\",(_NA,_NA,_NA,\"T\",0,16,0))"));
                   Batch stamps;
                   stamps.add(Batch::value(Batch::seconds(86400 * 4000) + Batch::zonePart(false, 0))).endRow();
                   addFetch(s, stamps.bytes(), 1, true);
                   s.push_back(frame("00000$rows=1$fhandle=2$tz=UTC$stmt=SELECT$meta=(1,\"C\",(_NA,_NA,_NA,\"Z\",0,21))"));
                   Batch zone;
                   zone.add(Batch::lengthForm(4) + Batch::integer(static_cast<int64_t>(zoneData().size()), 4) +
                            zoneData())
                       .endRow();
                   addFetch(s, zone.bytes(), 1, true);
                   return s;
                 },
                 [](int serial) { return executeAndRead("SELECT T FROM Z;", serial & 1); },
                 {1, 1, 0, 0, "T"}});

  // Session requests and replies without rows.
  out.push_back({"session",
                 [](int) {
                   std::vector<Section> s;
                   s.push_back(frame("00000$msg=session"));
                   s.push_back(frame("00000"));
                   s.push_back(frame("00000$rows=0$ukey=5$tversion=9$ACID=x$version=1.0$plan=p$cmsg=c"));
                   s.push_back(frame("00000"));
                   s.push_back(frame("00000$msg=stopping"));
                   return s;
                 },
                 [](int) -> Driver {
                   return [](QVCDatabaseConnection* c, Seen& seen) {
                     setenv("TZ", "UTC", 1);
                     QVCMetaData* r = qvcdcCreateSession(c, "S1", "u", "p", "me");
                     if (r && !qvcmdErrorsFound(r)) seen.replies++;
                     if (!r) noteFailure(c);
                     qvcmdRelease(r);
                     r = qvcdcSetConnection(c, "S1");
                     if (r && qvcmdErrorClass(r)) seen.replies++;
                     if (!r) noteFailure(c);
                     char* text = qvcmdDescription(r);
                     free(text);
                     qvcmdRelease(r);
                     r = qvcdEnableInterrupts(c);
                     if (r && qvcmdErrorClass(r)) seen.replies++;
                     qvcmdRelease(r);
                     r = qvcdcStopDatabase(c);
                     if (r && qvcmdErrorClass(r)) seen.replies++;
                     if (!r) noteFailure(c);
                     qvcmdRelease(r);
                   };
                 },
                 {0, 0, 0, 4, ""}});
  return out;
}

// Ends the process when a case does not finish in time: a hang is a fault.
class Watchdog {
 public:
  Watchdog(const std::string& what, int seconds) : what_(what) {
    thread_ = std::thread([this, seconds] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!done_cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
        fprintf(stderr, "reply case did not finish: %s\n", what_.c_str());
        fflush(stderr);
        _exit(3);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::string what_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// The case under way, named when a sanitizer ends the process.
char gCase[512];

#ifdef QV_SANITIZER_DEATH_CALLBACK
void nameCase() { fprintf(stderr, "while running reply case: %s\n", gCase); }
#endif

// Serves the login reply and the stream, then closes its sending side and
// reads until the client goes away.
Seen runCase(const Scenario& scenario, const Driver& drive, const std::string& stream, const std::string& what) {
  Watchdog watchdog(what, 20);
  snprintf(gCase, sizeof gCase, "%s", what.c_str());
  FakeServer server([&](Peer& peer) {
    if (!peer.read()) return;
    peer.sendRaw(stream);
    shutdown(peer.descriptor(), SHUT_WR);
    // Raw reads: the client's requests include object bytes without frames.
    char sink[4096];
    while (recv(peer.descriptor(), sink, sizeof sink, 0) > 0) {
    }
  });
  Seen seen;
  const char* error = nullptr;
  QVCDatabaseConnection* c = qvcdcConnectToDatabaseUsingPortRM("127.0.0.1", server.port(), "pw", &error);
  if (!c) {
    EXPECT_NE(error, nullptr) << what;
    EXPECT_STRNE(error, "") << what;
    return seen;
  }
  drive(c, seen);
  qvcdcClose(c);
  qvcdcRelease(c);
  (void)scenario;
  return seen;
}

std::string loginReply() { return word(13) + "00000$test.qv"; }

// The kinds of damage, each applied to the sections of one stream.
enum Mutation {
  kFlipByte,          // one byte of the stream, length words included
  kFlipBodyByte,      // one byte of a section, its length word kept true
  kLengthZero,        // a length word 0
  kLengthAllOnes,     // a length word 0xFFFFFFFF
  kLengthPlusOne,     // a length word one past its section
  kLengthMinusOne,    // a length word one short
  kTruncate,          // the stream cut anywhere
  kDuplicate,         // a section sent twice
  kDrop,              // a section left out
  kSwap,              // two neighbouring sections exchanged
  kHostileNumber,     // a number in a text replaced by a hostile one
  kBatchCount,        // a batch's row count replaced
  kCutBody,           // a section's body cut short, its length word kept true
  kInsertBytes,       // bytes inserted into a section, its length word kept true
  kMutationKinds
};

const char* const kMutationNames[] = {"flip byte",     "flip body byte", "length 0",       "length all ones",
                                      "length + 1",    "length - 1",     "truncate",       "duplicate",
                                      "drop",          "swap",           "hostile number", "batch count",
                                      "cut body",      "insert bytes"};

const char* const kHostileNumbers[] = {"0",          "-1",          "2147483647", "4294967295", "-2147483648",
                                       "2147483648", "99999999999999999999",       "1",          "65536"};

std::string mutate(std::vector<Section> sections, Mutation kind, std::mt19937& random, std::string* note) {
  auto pick = [&](size_t n) { return n ? static_cast<size_t>(random() % n) : 0; };
  auto bodies = [&](bool textOnly) {
    std::vector<size_t> out;
    for (size_t i = 0; i < sections.size(); i++)
      if (!sections[i].body.empty() && (!textOnly || sections[i].kind == Section::Frame)) out.push_back(i);
    return out;
  };
  switch (kind) {
    case kFlipByte: {
      std::string stream = serialize(sections);
      size_t at = pick(stream.size());
      stream[at] = static_cast<char>(stream[at] ^ (1 + random() % 255));
      *note = "at " + std::to_string(at);
      return stream;
    }
    case kLengthZero:
    case kLengthAllOnes:
    case kLengthPlusOne:
    case kLengthMinusOne: {
      std::string stream = serialize(sections);
      auto words = lengthWords(sections);
      if (words.empty()) return stream;
      auto [at, index] = words[pick(words.size())];
      uint32_t size = static_cast<uint32_t>(sections[index].body.size());
      uint32_t value = kind == kLengthZero      ? 0
                       : kind == kLengthAllOnes ? 0xFFFFFFFFu
                       : kind == kLengthPlusOne ? size + 1
                                                : size - 1;
      stream.replace(at, 4, word(value));
      *note = "section " + std::to_string(index);
      return stream;
    }
    case kTruncate: {
      std::string stream = serialize(sections);
      size_t at = pick(stream.size());
      *note = "at " + std::to_string(at);
      return stream.substr(0, at);
    }
    case kDuplicate:
    case kDrop:
    case kSwap: {
      size_t index = pick(sections.size());
      *note = "section " + std::to_string(index);
      if (kind == kDuplicate) sections.insert(sections.begin() + static_cast<long>(index), sections[index]);
      if (kind == kDrop) sections.erase(sections.begin() + static_cast<long>(index));
      if (kind == kSwap && index + 1 < sections.size()) std::swap(sections[index], sections[index + 1]);
      return serialize(sections);
    }
    case kHostileNumber: {
      // The digit runs of the texts: counts, sizes, lengths and codes.
      std::vector<std::pair<size_t, size_t>> runs;  // section, offset
      for (size_t i : bodies(true)) {
        const std::string& body = sections[i].body;
        for (size_t k = 0; k < body.size(); k++)
          if (isdigit(static_cast<unsigned char>(body[k])) && (k == 0 || !isdigit(static_cast<unsigned char>(body[k - 1]))))
            runs.emplace_back(i, k);
      }
      if (runs.empty()) return serialize(sections);
      auto [index, at] = runs[pick(runs.size())];
      std::string& body = sections[index].body;
      size_t end = at;
      while (end < body.size() && isdigit(static_cast<unsigned char>(body[end]))) end++;
      const char* number = kHostileNumbers[pick(sizeof kHostileNumbers / sizeof *kHostileNumbers)];
      body.replace(at, end - at, number);
      *note = "section " + std::to_string(index) + " offset " + std::to_string(at) + " to " + number;
      return serialize(sections);
    }
    case kBatchCount: {
      std::vector<size_t> batches;
      for (size_t i = 0; i < sections.size(); i++)
        if (sections[i].kind == Section::BatchBytes && sections[i].body.size() >= 4) batches.push_back(i);
      if (batches.empty()) return serialize(sections);
      size_t index = batches[pick(batches.size())];
      std::string& body = sections[index].body;
      uint32_t count = static_cast<uint32_t>(static_cast<unsigned char>(body[0])) << 24 |
              static_cast<uint32_t>(static_cast<unsigned char>(body[1])) << 16 |
              static_cast<uint32_t>(static_cast<unsigned char>(body[2])) << 8 | static_cast<unsigned char>(body[3]);
      const uint32_t values[] = {0, 0xFFFFFFFFu, count + 1, count - 1, 0x7FFFFFFFu};
      uint32_t value = values[pick(5)];
      body.replace(0, 4, word(value));
      *note = "section " + std::to_string(index) + " to " + std::to_string(value);
      return serialize(sections);
    }
    case kFlipBodyByte:
    case kCutBody:
    case kInsertBytes: {
      std::vector<size_t> candidates = bodies(false);
      if (candidates.empty()) return serialize(sections);
      size_t index = candidates[pick(candidates.size())];
      std::string& body = sections[index].body;
      size_t at = pick(body.size());
      if (kind == kFlipBodyByte) body[at] = static_cast<char>(body[at] ^ (1 + random() % 255));
      if (kind == kCutBody) body.resize(at);
      if (kind == kInsertBytes) {
        const char pieces[] = {'$', '"', ',', '(', ')', '~', '\\', '\xff', '\0'};
        body.insert(at, 1, pieces[pick(sizeof pieces)]);
      }
      *note = "section " + std::to_string(index) + " at " + std::to_string(at);
      return serialize(sections);
    }
    default:
      return serialize(sections);
  }
}

class ReplyFuzz : public testing::Test {
 protected:
  void SetUp() override {
    qvcInitialize();
#ifdef QV_SANITIZER_DEATH_CALLBACK
    __sanitizer_set_death_callback(nameCase);
#endif
    // Zones the results name are taken from the library's own files, so
    // that an undamaged stream is read in the order it was written.
    ASSERT_NE(qvctzTimeZone(nullptr, "UTC"), nullptr);
  }
};

// Each scenario's undamaged stream reaches what it is meant to reach.
TEST_F(ReplyFuzz, UndamagedStreamsReadWhole) {
  int serial = 0;
  for (const Scenario& scenario : scenarios()) {
    ++serial;
    Seen seen = runCase(scenario, scenario.driver(serial * 4), loginReply() + serialize(scenario.stream(serial)),
                        scenario.name);
    EXPECT_EQ(seen.rows, scenario.expected.rows) << scenario.name;
    EXPECT_EQ(seen.columns, scenario.expected.columns) << scenario.name;
    EXPECT_EQ(seen.errors, scenario.expected.errors) << scenario.name;
    EXPECT_EQ(seen.replies, scenario.expected.replies) << scenario.name;
    EXPECT_EQ(seen.text.substr(0, scenario.expected.text.size()), scenario.expected.text) << scenario.name;
  }
}

// Seeded damage of every kind to every scenario's stream (and sometimes to
// the login reply).
TEST_F(ReplyFuzz, DamagedStreamsFailWithAText) {
  const char* env = getenv("QV_REPLY_SEEDS");
  const long seeds = env ? strtol(env, nullptr, 10) : 120;
  const long first = getenv("QV_REPLY_FIRST_SEED") ? strtol(getenv("QV_REPLY_FIRST_SEED"), nullptr, 10) : 1;
  const std::vector<Scenario> all = scenarios();
  for (long seed = first; seed < first + seeds; seed++) {
    std::mt19937 random(static_cast<uint32_t>(seed));
    const Scenario& scenario = all[random() % all.size()];
    auto kind = static_cast<Mutation>(random() % kMutationKinds);
    int serial = 1000 + static_cast<int>(seed);
    std::vector<Section> sections = scenario.stream(serial);
    bool login = random() % 16 == 0;
    if (login) sections.insert(sections.begin(), frame("00000$test.qv"));
    std::string note;
    std::string stream = mutate(sections, kind, random, &note);
    if (!login) stream = loginReply() + stream;
    std::string what = std::string("seed ") + std::to_string(seed) + " (" + scenario.name + ", " +
                       kMutationNames[kind] + ", " + note + ")";
    SCOPED_TRACE(what);
    runCase(scenario, scenario.driver(serial), stream, what);
    if (HasFatalFailure()) return;
  }
}

// The largest single allocation since the last reset, where the sanitizer
// runtime can report allocations.
std::atomic<size_t> gLargest{0};

#ifdef QV_ALLOCATION_HOOKS
void onAllocation(const volatile void*, size_t size) {
  size_t seen = gLargest.load();
  while (size > seen && !gLargest.compare_exchange_weak(seen, size)) {
  }
}
void onRelease(const volatile void*) {}
#endif

bool allocationsWatched() {
#ifdef QV_ALLOCATION_HOOKS
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(onAllocation, onRelease) != 0;
  return installed;
#else
  return false;
#endif
}

struct HostileCase {
  const char* what;
  std::vector<Section> stream;
  Driver drive;
};

const std::string kObject = "@'" + handleDigits(40) + "'";
// An object handle naming almost 2 GB.
const std::string kHugeObject = "@'" + handleDigits(0x7FFFFF00u) + "'";

void expectReadFailure(QVCDatabaseConnection* c) { EXPECT_STREQ(qvcdcErrorMessage(c), "Read message failed"); }

// Lengths and sizes that the server announces and never follows: what the
// client allocates stays near what arrived, and the call fails.
TEST_F(ReplyFuzz, AnnouncedSizesAreNotAllocatedAhead) {
  if (!allocationsWatched()) GTEST_SKIP() << "allocations are seen only under the address sanitizer";
  Batch blobRow;
  blobRow.add(Batch::value(handleDigits(0x7FFFFF00u))).endRow();
  const HostileCase cases[] = {
      {"a reply frame of 200 MB", {raw(word(200u << 20) + "00000$rows=1")},
       [](QVCDatabaseConnection* c, Seen&) {
         EXPECT_EQ(qvcdcExecuteDirectSQL(c, "SELECT 1;"), nullptr);
         expectReadFailure(c);
       }},
      {"a batch of 2 GB", {frame("00000$rows=1$bsize=2000000000$done=1"), raw(word(2000000000u) + "abc")},
       [](QVCDatabaseConnection* c, Seen&) { EXPECT_EQ(qvcdcFetch(c, 10, "1"), nullptr); }},
      {"an object of 2 GB", {frame("00000$bsize=2147483392"), raw("abc")},
       [](QVCDatabaseConnection* c, Seen&) {
         EXPECT_EQ(qvcdcReadBLOB(c, kHugeObject.c_str()), nullptr);
         EXPECT_STREQ(qvcdcErrorMessage(c), "Read BLOB failed");
       }},
      {"an XML BLOB value of 2 GB", {frame("00000$bsize=3"), raw("abc")},
       [blobRow](QVCDatabaseConnection* c, Seen&) {
         QVCMetaData* reply =
             qvcmdMetaDataFromResultString(c, strdup("00000$rows=1$meta=(1,\"C\",(_NA,_NA,_NA,\"B\",0,21))"));
         QVCRowHandler* rows = qvcrhInitWith(qvctest::heapBatch(blobRow.bytes()), reply);
         ASSERT_NE(rows, nullptr);
         QVCXMLResult* xml = nullptr;
         qvcxmlNewResult(&xml);
         EXPECT_EQ(qvcxmlResultsToXML(reply, rows, xml, nullptr, nullptr, nullptr), QVCXMLObjectUnreadable);
         qvcxmlFreeResult(xml);
         qvcrhRelease(rows);
         qvcmdRelease(reply);
       }},
  };
  for (const HostileCase& c : cases) {
    gLargest = 0;
    runCase(scenarios()[0], c.drive, loginReply() + serialize(c.stream), c.what);
    EXPECT_LT(gLargest.load(), size_t{16} << 20) << c.what;
  }
}

// Replies that are missing, short or announce what they do not hold fail
// the call with the connection's error text instead of passing for a
// success.
TEST_F(ReplyFuzz, MissingOrShortRepliesAreFailures) {
  const HostileCase cases[] = {
      {"a session request without a reply", {},
       [](QVCDatabaseConnection* c, Seen&) {
         QVCMetaData* reply = qvcdcCreateSession(c, "S1", "u", "p", "me");
         EXPECT_EQ(reply, nullptr);
         qvcmdRelease(reply);
         expectReadFailure(c);
         EXPECT_EQ(qvcdcConnected(c), 0);
       }},
      {"a request to stop without a reply", {},
       [](QVCDatabaseConnection* c, Seen&) {
         QVCMetaData* reply = qvcdcStopDatabase(c);
         EXPECT_EQ(reply, nullptr);
         qvcmdRelease(reply);
         expectReadFailure(c);
       }},
      {"an upload without a reply", {},
       [](QVCDatabaseConnection* c, Seen&) {
         EXPECT_EQ(qvcdcWriteBLOB(c, "abc", 3), nullptr);
         expectReadFailure(c);
       }},
      {"a statement batch announcing more replies than it holds", {frame("~5~00000$rows=1~00000")},
       [](QVCDatabaseConnection* c, Seen&) {
         EXPECT_EQ(qvcdcExecuteDirectSQL(c, "INSERT 1; INSERT 2;"), nullptr);
         expectReadFailure(c);
       }},
      {"an object shorter than its handle names", {frame("00000$bsize=10"), raw("0123456789"), frame("00000")},
       [](QVCDatabaseConnection* c, Seen&) {
         void* object = qvcdcReadBLOB(c, kObject.c_str());
         EXPECT_EQ(object, nullptr);
         free(object);
         EXPECT_STREQ(qvcdcErrorMessage(c), "Read BLOB failed");
         QVCMetaData* next = qvcdcCommit(c);  // the stream is still in step
         EXPECT_STREQ(qvcmdErrorClass(next), "00000");
         qvcmdRelease(next);
       }},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.what);
    runCase(scenarios()[0], c.drive, loginReply() + serialize(c.stream), c.what);
  }
}

// A fetch whose batch does not come as announced, or whose reply does not
// come at all, ends the rows with an error instead of at their end.
TEST_F(ReplyFuzz, AFailedFetchIsTheResultsError) {
  Batch one;
  one.add(Batch::value(Batch::integer(7, 4))).endRow();
  const std::string result = "00000$rows=-1$fhandle=3$tz=UTC$stmt=SELECT$meta=(1,\"C\",(_NA,_NA,_NA,\"A\",0,2,31,2))";
  const struct {
    const char* what;
    std::vector<Section> stream;
  } cases[] = {
      {"a batch of another size", {frame(result), frame("00000$rows=1$bsize=20$done=0"), batch(one.bytes())}},
      {"a batch cut short", {frame(result), frame("00000$rows=1$bsize=9$done=0"), raw(word(9) + "\0\0")}},
      {"no fetch reply", {frame(result)}},
      {"a second fetch without a reply",
       {frame(result), frame("00000$rows=1$bsize=" + std::to_string(one.bytes().size()) + "$done=0"),
        batch(one.bytes())}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runCase(scenarios()[0],
            [](QVCDatabaseConnection* connection, Seen&) {
              QVCMetaData* reply = qvcdcExecuteDirectSQL(connection, "SELECT A FROM T;");
              ASSERT_NE(reply, nullptr);
              EXPECT_FALSE(qvcmdErrorsFound(reply));
              int batches = 0;
              while (void* batch = qvcmdFetch(reply, 10)) {
                free(batch);
                batches++;
              }
              EXPECT_LE(batches, 1);
              EXPECT_TRUE(qvcmdErrorsFound(reply));
              EXPECT_EQ(qvcmdErrorCount(reply), 1);
              EXPECT_NE(qvcmdMessage(reply), nullptr);
              EXPECT_EQ(qvcmdFetch(reply, 10), nullptr);
              qvcmdRelease(reply);
            },
            loginReply() + serialize(c.stream), c.what);
  }
}

}  // namespace
