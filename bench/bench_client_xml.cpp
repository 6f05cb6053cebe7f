// Two client-library figures, each against its baseline in the same run:
//
// 1. The XML document of 100,000 rows (INT, VARCHAR(20), TIMESTAMP,
//    NUMERIC(12,2)) written to /dev/null, fetch included, against
//    `psql -H -c "SELECT ..."` of the same rows from PostgreSQL 15 to
//    /dev/null (psql's start included, as a user of it pays it). Goal: at
//    most 1.5 times psql's time.
// 2. Reading a 100 MB BLOB through a blob stream in 10 KB pieces, against
//    one whole-object read of it. Goal: at most 1.5 times.
//
// The library talks to a server of this program's own (BenchClientServer.h)
// that sends batches and object bytes built once. Rounds alternate between
// the sides; each figure is the median of the rounds in wall time, printed
// with the machine's load.
//
// Usage: bench_client_xml [rounds] (5 by default).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchClientServer.h"
#include "BenchTiming.h"
#include "QVCAccess.h"
#include "QVCBlobStream.h"
#include "QVCXMLOutput.h"

namespace {

using namespace qvbench;

constexpr int kRows = 100000;
constexpr int kBatchRows = 5000;
constexpr uint32_t kBlobSize = 100u << 20;
constexpr int kPiece = 10240;
const char kBlobHandle[] = "@'000000000000000006400000'";

std::string row(int i) {
  std::string out = clientRow(i);
  // NUMERIC(12,2): i + 0.25 as power -2, sign 0, 4-byte magnitude.
  out.push_back(6);
  out.push_back(static_cast<char>(-2));
  out.push_back(0);
  put32(out, static_cast<uint32_t>(i) * 100 + 25);
  return out;
}

struct Served {
  std::vector<std::string> batches;
  std::string blob;
};

void serve(int listener, const Served* data) {
  int fd = acceptPlain(listener);
  size_t next = 0;
  std::string frame;
  while (receiveFrame(fd, &frame) && !frame.empty()) {
    if (frame[0] == 'S') {
      sendFrame(fd, "00000$bench.qv");
    } else if (frame[0] == 'A') {
      next = 0;
      sendFrame(fd, "00000$rows=100000$fhandle=1$tz=UTC$stmt=SELECT$meta=(4,\"QV\",(\"S\",\"T\",\"I\",\"I\",1,2,31,2),"
                    "(\"S\",\"T\",\"V\",\"V\",1,10,20),(\"S\",\"T\",\"TS\",\"TS\",1,16,0),(\"S\",\"T\",\"N\",\"N\",1,7,12,10,2))");
    } else if (frame[0] == 'D') {
      sendFrame(fd, "00001$emsg=1");  // no zone data: the library's own UTC
    } else if (frame[0] == 'B') {
      sendNextBatch(fd, data->batches, &next, kBatchRows);
    } else if (frame[0] == 'J') {
      sendFrame(fd, "00000$bsize=" + std::to_string(data->blob.size()));
      sendAll(fd, data->blob.data(), data->blob.size());
    } else if (frame[0] == 'e') {
      // e<digits>$<offset>$<length>, clipped at the object's end.
      size_t first = frame.find('$'), second = frame.find('$', first + 1);
      size_t offset = strtoul(frame.c_str() + first + 1, nullptr, 10);
      size_t length = strtoul(frame.c_str() + second + 1, nullptr, 10);
      if (offset > data->blob.size()) offset = data->blob.size();
      if (length > data->blob.size() - offset) length = data->blob.size() - offset;
      sendFrame(fd, "00000$bsize=" + std::to_string(length));
      sendAll(fd, data->blob.data() + offset, length);
    } else {
      break;
    }
  }
  close(fd);
}

double xmlRound(QVCDatabaseConnection* c, FILE* devNull) {
  double start = now();
  QVCMetaData* result = qvcdcExecuteDirectSQL(c, "SELECT I, V, TS, N FROM T;");
  QVCRowHandler* rows = nullptr;
  while (void* batch = qvcmdFetch(result, kBatchRows)) {
    if (!rows) {
      rows = qvcrhInitWith(batch, result);
    } else {
      qvcrhAddBatch(rows, batch);
    }
  }
  int32_t status = qvcxmlResultsToXML(result, rows, nullptr, devNull, nullptr, nullptr);
  fflush(devNull);
  double seconds = now() - start;
  if (status != 0 || qvcrhRowCount(rows) != kRows) fprintf(stderr, "library: status %d, %d rows\n", status, qvcrhRowCount(rows));
  qvcrhRelease(rows);
  qvcmdRelease(result);
  return seconds;
}

double psqlRound(const std::string& command) {
  double start = now();
  if (system(command.c_str()) != 0) fprintf(stderr, "psql failed\n");
  return now() - start;
}

double streamRound(QVCDatabaseConnection* c, std::vector<unsigned char>& out) {
  double start = now();
  QVCBlobStream* stream = qvcbsOpen(c, kBlobHandle);
  uint32_t offset = 0;
  while (offset < kBlobSize) {
    int32_t length = kPiece;
    qvcbsReadBLOBChunk(stream, offset, &length, out.data() + offset);
    if (length <= 0) break;
    offset += static_cast<uint32_t>(length);
  }
  qvcbsClose(stream);
  double seconds = now() - start;
  if (offset != kBlobSize) fprintf(stderr, "stream: %u bytes\n", offset);
  return seconds;
}

double wholeRound(QVCDatabaseConnection* c) {
  double start = now();
  void* bytes = qvcdcReadBLOB(c, kBlobHandle);
  double seconds = now() - start;
  if (!bytes) fprintf(stderr, "whole read failed: %s\n", qvcdcErrorMessage(c));
  free(bytes);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 5;
  qvcInitialize();
  printf("load before: %s\n", machineLoad().c_str());

  Cluster cluster;
  if (!cluster.up) {
    fprintf(stderr, "PostgreSQL 15 could not be started in %s\n", cluster.folder.c_str());
    return 1;
  }
  std::string psql = std::string(kPostgres) + "/psql -X -q -h " + cluster.folder + " -U bench -d postgres";
  std::string setup = psql +
                      " -c \"CREATE TABLE t (i INT, v VARCHAR(20), ts TIMESTAMP, n NUMERIC(12,2))\" -c \"INSERT INTO t "
                      "SELECT g, 'row ' || g, TIMESTAMP '2001-01-01' + g * INTERVAL '1 second', g + 0.25 FROM "
                      "generate_series(0, 99999) g\" -c \"VACUUM ANALYZE t\" >/dev/null";
  if (system(setup.c_str()) != 0) {
    fprintf(stderr, "psql: the table could not be made\n");
    return 1;
  }
  std::string psqlHtml = psql + " -H -c \"SELECT i, v, ts, n FROM t\" >/dev/null";

  Served data;
  for (int first = 0; first < kRows; first += kBatchRows) {
    std::string batch;
    put32(batch, kBatchRows);
    for (int i = first; i < first + kBatchRows; i++) batch += row(i);
    data.batches.push_back(std::move(batch));
  }
  data.blob.resize(kBlobSize);
  for (uint32_t i = 0; i < kBlobSize; i++) data.blob[i] = static_cast<char>(i * 7 + (i >> 12));

  int port = 0;
  int listener = listenOnLoopback(&port);
  std::thread server(serve, listener, &data);
  QVCDatabaseConnection* c = qvcdcConnectToDatabaseUsingPort("127.0.0.1", port, "");
  if (!c) {
    fprintf(stderr, "library: %s\n", qvcdcClassErrorMessage());
    return 1;
  }
  FILE* devNull = fopen("/dev/null", "we");
  std::vector<unsigned char> streamed(kBlobSize);

  xmlRound(c, devNull);  // warm both sides once
  psqlRound(psqlHtml);
  std::vector<double> xmlTimes, psqlTimes, streamTimes, wholeTimes;
  for (int r = 0; r < rounds; r++) {
    xmlTimes.push_back(xmlRound(c, devNull));
    psqlTimes.push_back(psqlRound(psqlHtml));
    streamTimes.push_back(streamRound(c, streamed));
    wholeTimes.push_back(wholeRound(c));
  }
  if (memcmp(streamed.data(), data.blob.data(), kBlobSize) != 0) fprintf(stderr, "stream: bytes differ\n");
  double xml = median(xmlTimes), html = median(psqlTimes), stream = median(streamTimes), whole = median(wholeTimes);
  printf("median of %d rounds, wall time:\n", rounds);
  printf("  XML of 100,000 rows to /dev/null      %8.1f ms   baseline psql -H to /dev/null %8.1f ms   ratio %.2f (goal <= 1.50)\n",
         xml * 1e3, html * 1e3, xml / html);
  printf("  100 MB BLOB, stream in 10 KB pieces   %8.1f ms   baseline one whole read       %8.1f ms   ratio %.2f (goal <= 1.50)\n",
         stream * 1e3, whole * 1e3, stream / whole);
  printf("load after: %s\n", machineLoad().c_str());

  fclose(devNull);
  qvcdcClose(c);
  qvcdcRelease(c);
  server.join();
  close(listener);
  return 0;
}
