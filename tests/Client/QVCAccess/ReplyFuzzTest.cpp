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
#include "ReplyMutations.h"
#ifdef QV_SANITIZER_DEATH_CALLBACK
#include <sanitizer/allocator_interface.h>
#define QV_ALLOCATION_HOOKS 1
#endif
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

using namespace qvctest;

std::string zoneData() {
  static const std::string data = [] {
    std::ifstream in("/usr/share/zoneinfo/Europe/Paris", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }();
  return data;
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
  ASSERT_NE(text, nullptr);
  EXPECT_STRNE(text, "");
}

// A request's reply has its status; without one the call failed with a text.
bool answered(QVCDatabaseConnection* c, const QVCMetaData* reply) {
  if (!reply) {
    noteFailure(c);
    return false;
  }
  const char* status = qvcmdErrorClass(reply);
  EXPECT_TRUE(status && strlen(status) == 5) << (status ? status : "no status");
  return true;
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
    if (!more) {
      // The rows end at their end, or with the result's error (or there is
      // no handle to fetch them by).
      EXPECT_TRUE(qvcmdAllRowsFetched(result) || qvcmdErrorsFound(result) || !qvcmdFetchHandle(result));
      break;
    }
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
    if (!answered(c, result)) return;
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
                     if (!answered(c, result)) {
                       EXPECT_EQ(first, nullptr);
                       return;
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
                     answered(c, last);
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
                       if (!answered(c, failed)) continue;
                       QVCErrorMetaData* errors = qvcdcErrorMetaData(c, failed);
                       if (!errors) noteFailure(c);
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
                     // The session sets the local zone: a known one, so that it is one request.
                     const char* zone = getenv("TZ");
                     const std::string kept = zone ? zone : "";
                     setenv("TZ", "UTC", 1);
                     QVCMetaData* r = qvcdcCreateSession(c, "S1", "u", "p", "me");
                     if (zone) {
                       setenv("TZ", kept.c_str(), 1);
                     } else {
                       unsetenv("TZ");
                     }
                     seen.replies += answered(c, r) && !qvcmdErrorsFound(r);
                     qvcmdRelease(r);
                     r = qvcdcSetConnection(c, "S1");
                     seen.replies += answered(c, r);
                     char* text = qvcmdDescription(r);
                     free(text);
                     qvcmdRelease(r);
                     r = qvcdEnableInterrupts(c);
                     seen.replies += answered(c, r);
                     qvcmdRelease(r);
                     r = qvcdcStopDatabase(c);
                     seen.replies += answered(c, r);
                     qvcmdRelease(r);
                   };
                 },
                 {0, 0, 0, 4, ""}});
  return out;
}

// Serves the login reply and the stream, then closes its sending side and
// reads until the client goes away.
Seen runCase(const Scenario& scenario, const Driver& drive, const std::string& stream, const std::string& what) {
  Watchdog watchdog(what, 20);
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

class ReplyFuzz : public testing::Test {
 protected:
  void SetUp() override {
    qvcInitialize();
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

// A reply that must not exist, and the read error in its place.
void expectNoReply(QVCMetaData* reply, QVCDatabaseConnection* c) {
  EXPECT_EQ(reply, nullptr);
  qvcmdRelease(reply);
  expectReadFailure(c);
}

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

// Replies that are missing, short, without their status or announce what
// they do not hold fail the call with the connection's error text instead
// of passing for a success.
TEST_F(ReplyFuzz, MissingOrShortRepliesAreFailures) {
  const HostileCase cases[] = {
      {"a session request without a reply", {},
       [](QVCDatabaseConnection* c, Seen&) {
         expectNoReply(qvcdcCreateSession(c, "S1", "u", "p", "me"), c);
         EXPECT_EQ(qvcdcConnected(c), 0);
       }},
      {"a request to stop without a reply", {},
       [](QVCDatabaseConnection* c, Seen&) {
         expectNoReply(qvcdcStopDatabase(c), c);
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
      {"an upload reply without its handle", {frame("00000$msg=stored"), frame("00000$bhandle=12")},
       [](QVCDatabaseConnection* c, Seen&) {
         EXPECT_EQ(qvcdcWriteBLOB(c, "abc", 3), nullptr);
         expectReadFailure(c);
         EXPECT_EQ(qvcdcWriteCLOB(c, "abc"), nullptr);
         expectReadFailure(c);
       }},
      {"an upload the server refuses", {frame("00001$errors=1$emsg=5")},
       [](QVCDatabaseConnection* c, Seen&) {
         EXPECT_EQ(qvcdcWriteBLOB(c, "abc", 3), nullptr);
         EXPECT_STREQ(qvcdcErrorMessage(c), "Write BLOB data failed");
       }},
      {"an error list reply without its list", {frame("00001$errors=2$msg={ x }"), frame("00000$rows=2")},
       [](QVCDatabaseConnection* c, Seen&) {
         QVCMetaData* failed = qvcdcExecuteDirectSQL(c, "SELECT x;");
         EXPECT_EQ(qvcdcErrorMetaData(c, failed), nullptr);
         expectReadFailure(c);
         qvcmdRelease(failed);
       }},
      {"an empty reply frame", {frame("")},
       [](QVCDatabaseConnection* c, Seen&) {
         expectNoReply(qvcdcCommit(c), c);
         EXPECT_EQ(qvcdcConnected(c), 0);
       }},
      {"a reply without its status", {frame("rows=1$msg=x")},
       [](QVCDatabaseConnection* c, Seen&) {
         expectNoReply(qvcdcSetConnection(c, "S1"), c);
       }},
      {"a statement batch with a reply without its status", {frame("~2~00000$rows=1~rows=2")},
       [](QVCDatabaseConnection* c, Seen&) {
         expectNoReply(qvcdcExecuteDirectSQL(c, "INSERT 1; INSERT 2;"), c);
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
      {"an empty fetch reply", {frame(result), frame("")}},
      {"a fetch reply cut before its size", {frame(result), frame("00000$rows"), batch(one.bytes())}},
      {"a fetch reply of no rows that is not the end", {frame(result), frame("00000$rows=0$bsize=9$done=0"),
                                                         batch(one.bytes())}},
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
