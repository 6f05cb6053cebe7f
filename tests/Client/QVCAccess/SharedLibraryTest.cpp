// The shared library as its users see it: its dynamic symbols, and a C
// program linked against it alone that reads back 10,000 rows of every
// type from a server of the tests' own.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "FakeServer.h"
#include "QVCLibrary.h"
#include "QVRealServer.h"
#include "ServerProgram.h"
#include "QVTestSupport.h"
#include "c/RoundTripRows.h"

namespace {

using qvctest::Batch;
using qvctest::FakeServer;
using qvctest::Peer;

// Checks the library from outside: the symbols nm reports must equal the export list, and a C
// program run as its own process must read its rows back from a server. A stream is read into a
// set of trimmed lines, so order, repeats and blank lines do not count. The fake server's side
// answers by the start of each frame and builds its rows from the same rt functions the C program
// compares against, so the two sides agree without a stored table. A pipe is read to its end
// before pclose gives the exit status.
std::set<std::string> lines(FILE* stream) {
  std::set<std::string> out;
  char line[512];
  while (fgets(line, sizeof line, stream)) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) out.insert(text);
  }
  return out;
}

TEST(SharedLibrary, ExportsExactlyTheListedNames) {
  FILE* nm = popen("nm -D --defined-only " QVC_SHARED_LIBRARY " | awk '{print $3}'", "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> exported = lines(nm);
  ASSERT_EQ(pclose(nm), 0);
  FILE* list = fopen(QVC_EXPORTS_FILE, "re");
  ASSERT_NE(list, nullptr);
  std::set<std::string> listed = lines(list);
  fclose(list);
  EXPECT_EQ(exported, listed);
  // Equal sets would still pass if a name were dropped from the library and the list together, so
  // these must be present whatever the list says.
  for (const char* name : {"qvcInitialize", "qvcdcConnectToDatabaseUsingPort", "qvcrhAddBatch", "qvaAllocInit",
                           "ksssSecureSocket", "qvcdsBuildTimeTZString", "qvctzTimeZone", "qvdecConvertFromDouble"})
    EXPECT_EQ(exported.count(name), 1u) << name;
}

// Row i of the round-trip table in the row-value encoding.
std::string roundTripRow(int i) {
  // The values go in the column order of the $meta text in serveRoundTrip; a change to one needs
  // the same change in the other.
  Batch row;
  row.add(Batch::value(Batch::integer(i, 4)));
  row.add(rtSmallintNull(i) ? Batch::null() : Batch::value(Batch::integer(rtSmallint(i), 2)));
  row.add(Batch::value(Batch::integer(rtLongint(i), 8)));
  int64_t n = rtNumericHundredths(i);
  // The magnitude and the sign travel apart: -5 hundredths is sent as 5, exponent -2, negative,
  // which is -0.05.
  row.add(Batch::value(Batch::number(static_cast<uint64_t>(n < 0 ? -n : n), -2, n < 0)));
  char text[32];
  snprintf(text, sizeof text, "c%04d", i % 10000);
  row.add(Batch::text(text));
  row.add(rtVarcharNull(i) ? Batch::null() : Batch::text("row " + std::to_string(i)));
  row.add(rtBooleanNull(i) ? Batch::null() : Batch::value(std::string(1, static_cast<char>(rtBoolean(i)))));
  row.add(Batch::value(Batch::seconds(int64_t{rtDateDays(i)} * 86400)));
  row.add(Batch::value(Batch::seconds(rtTimeSeconds(i)) + Batch::zonePart(false, rtTimeZoneSeconds(i))));
  row.add(Batch::value(Batch::seconds(rtTimestamp(i)) + Batch::zonePart(false, 0)));
  row.add(Batch::value(Batch::integer(rtMonths(i), 4)));
  // Half seconds become tenths: 3 halves are 15 with exponent -1, which is 1.5 seconds.
  row.add(Batch::value(Batch::number(static_cast<uint64_t>(rtHalfSeconds(i)) * 5, -1, false)));
  if (rtBlobLength(i) == 0) {
    row.add(Batch::null());
  } else {
    std::string bytes;
    for (int k = 0; k < rtBlobLength(i); k++) bytes.push_back(static_cast<char>(rtBlobByte(i, k)));
    // A byte 1, one length byte, then the bytes themselves, so a value sent this way can hold at
    // most 255 bytes.
    row.add(std::string(1, 1) + std::string(1, static_cast<char>(bytes.size())) + bytes);
  }
  return row.rows;
}

// The server's side of the round trip: every statement succeeds, large
// objects are taken, and the query's rows come in batches of what was asked.
void serveRoundTrip(Peer& peer) {
  if (!peer.login("")) return;
  // The position in the table outlives each fetch frame, so the next fetch goes on where the last
  // batch ended.
  int next = 0;
  int handles = 0;
  for (;;) {
    auto frame = peer.read();
    if (!frame || *frame == "0") return;
    const std::string& f = *frame;
    if (f[0] == 'H') {
      size_t size = std::stoul(f.substr(1));
      // The object's bytes follow the H frame without a frame of their own; left unread, they
      // would be taken for the next request.
      peer.readRaw(size);
      char handle[32];
      // Sixteen hex digits of a counter and eight of the size: a third upload of 10 bytes gets
      // 0000000000000003 followed by 0000000a.
      snprintf(handle, sizeof handle, "%016x%08zx", ++handles, size);
      peer.send(std::string("00000$bhandle=") + handle);
    } else if (f.rfind("ASELECT", 0) == 0) {
      peer.send(
          "00000$rows=10000$fhandle=1$tz=UTC$stmt=SELECT$meta=(13,\"QV\",(\"S\",\"RT\",\"I\",\"I\",1,2,31,2),"
          "(\"S\",\"RT\",\"S\",\"S\",1,3,15,2),(\"S\",\"RT\",\"L\",\"L\",1,23,63,2),(\"S\",\"RT\",\"N\",\"N\",1,7,12,10,2),"
          "(\"S\",\"RT\",\"C\",\"C\",1,9,5),(\"S\",\"RT\",\"V\",\"V\",1,10,30),(\"S\",\"RT\",\"B\",\"B\",1,1),"
          "(\"S\",\"RT\",\"D\",\"D\",1,13),(\"S\",\"RT\",\"T\",\"T\",1,15,0),(\"S\",\"RT\",\"TS\",\"TS\",1,16,0),"
          "(\"S\",\"RT\",\"IY\",\"IY\",1,18,2,0,1),(\"S\",\"RT\",\"ID\",\"ID\",1,19,2,2,5,1),(\"S\",\"RT\",\"BL\",\"BL\",1,21))");
    } else if (f[0] == 'B') {
      int wanted = std::stoi(f.substr(f.find('$') + 1));
      Batch batch;
      for (int k = 0; k < wanted && next < RT_ROWS; k++, next++) batch.add(roundTripRow(next)).endRow();
      std::string bytes = batch.bytes();
      // The batch that holds the last row already says done=1; a later fetch would get no rows,
      // and then no bytes are sent after the reply.
      peer.send("00000$rows=" + std::to_string(batch.count) + "$bsize=" + std::to_string(bytes.size()) +
                "$done=" + (next == RT_ROWS ? "1" : "0"));
      if (batch.count) peer.sendBatch(bytes);
    } else if (f.find("VALUES TZ_DATA(") != std::string::npos) {
      peer.send("00001$emsg=1");
    } else {
      peer.send("00000");
    }
  }
}

TEST(SharedLibrary, ACProgramReadsBackEveryType) {
  FakeServer server(serveRoundTrip);
  std::string command = std::string(QVC_C_ROUNDTRIP) + " " + std::to_string(server.port()) + " 2>&1";
  FILE* program = popen(command.c_str(), "r");
  ASSERT_NE(program, nullptr);
  std::set<std::string> output = lines(program);
  int status = pclose(program);
  // The program prints only what went wrong, so each distinct line becomes a failure of its own.
  for (const std::string& line : output) ADD_FAILURE() << line;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

#if defined(QV_QUERNVALE) && defined(QV_QVSQL_RUN)
// The same program against the server program.
TEST(SharedLibrary, ACProgramReadsBackEveryTypeFromTheServerProgram) {
  qvtest::TempDir dir;
  qvtest::RealServer server(dir, QV_QUERNVALE, QV_QVSQL_RUN, QV_LIBRARY_DIR);
  ASSERT_TRUE(server.running()) << server.error();
  // The program uploads its BLOBs first.
  const std::string answer = qvctest::UploadAnswer(server.port());
  if (qvctest::UploadsNotBuilt(answer)) GTEST_SKIP() << "the server keeps no objects yet: " << answer;
  std::string command = std::string(QVC_C_ROUNDTRIP) + " " + std::to_string(server.port()) + " 2>&1";
  FILE* program = popen(command.c_str(), "r");
  ASSERT_NE(program, nullptr);
  std::set<std::string> output = lines(program);
  int status = pclose(program);
  // Status 3 is the program's word that a step is not built; it is looked at before the output
  // lines, which would otherwise count as failures.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
    GTEST_SKIP() << "the server cannot do this yet: " << (output.empty() ? "" : *output.begin());
  for (const std::string& line : output) ADD_FAILURE() << line;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
#endif

}  // namespace
