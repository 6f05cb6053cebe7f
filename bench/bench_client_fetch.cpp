// Fetching and decoding 1M rows (INT, VARCHAR(20), TIMESTAMP) through the
// client library (qvcmdFetch, then a row handler over every batch, every
// value touched), against libpq fetching the same rows from PostgreSQL 15
// (PQexec, then PQgetvalue over every field), in the same run.
//
// The client library talks to a server of this program's own that sends
// the result's batches, built once, over loopback TCP: the database
// server's query path is not what is measured. PostgreSQL runs in a
// throwaway cluster in a temporary folder (as "nobody" when this runs as
// root), reached over its Unix socket. Rounds alternate between the two
// sides; each figure is the median of the rounds, in wall time (both sides
// include a server), printed with the machine's load.
//
// Figures: the library's whole fetch (transfer + decode) against libpq's;
// and the decode alone against the raw transfer of the same batches (with
// the calling thread's CPU time of both beside them, as the load moves the
// wall times).
//
// Usage: bench_client_fetch [rounds] (5 by default).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchClientServer.h"
#include "BenchTiming.h"
#include "QVCAccess.h"

namespace {

using namespace qvbench;

constexpr int kRows = 1000000;
constexpr int kBatchRows = 5000;

// --- The batches, in the row-value encoding ------------------------------

std::vector<std::string> makeBatches() {
  std::vector<std::string> batches;
  for (int first = 0; first < kRows; first += kBatchRows) {
    std::string batch;
    put32(batch, kBatchRows);
    for (int i = first; i < first + kBatchRows; i++) batch += clientRow(i);
    batches.push_back(std::move(batch));
  }
  return batches;
}

// --- The server of the library's side -------------------------------------

void serve(int listener, const std::vector<std::string>* batches) {
  int fd = acceptPlain(listener);
  size_t next = 0;
  for (;;) {
    std::string frame;
    if (!receiveFrame(fd, &frame)) break;
    if (frame[0] == 'S') {
      sendFrame(fd, "00000$bench.qv");
    } else if (frame[0] == 'A') {
      next = 0;
      sendFrame(fd, "00000$rows=1000000$fhandle=1$tz=UTC$stmt=SELECT$meta=(3,\"QV\",(\"S\",\"T\",\"I\",\"I\",1,2,31,2),"
                    "(\"S\",\"T\",\"V\",\"V\",1,10,20),(\"S\",\"T\",\"TS\",\"TS\",1,16,0))");
    } else if (frame[0] == 'D') {
      sendFrame(fd, "00001$emsg=1");  // no zone data: the library's own UTC
    } else if (frame[0] == 'B') {
      sendNextBatch(fd, *batches, &next, kBatchRows);
    } else {
      break;
    }
  }
  close(fd);
}

struct LibraryRound {
  double transfer;
  double decode;
  double transferCpu;  // the calling thread's CPU time
  double decodeCpu;
  long checksum;
};

LibraryRound libraryRound(QVCDatabaseConnection* c) {
  LibraryRound r{};
  double start = now();
  double cpu = qvbench::threadCpuSeconds();
  QVCMetaData* result = qvcdcExecuteDirectSQL(c, "SELECT I, V, TS FROM T;");
  std::vector<void*> batches;
  while (void* batch = qvcmdFetch(result, kBatchRows)) batches.push_back(batch);
  r.transfer = now() - start;
  r.transferCpu = qvbench::threadCpuSeconds() - cpu;
  start = now();
  cpu = qvbench::threadCpuSeconds();
  QVCRowHandler* rows = nullptr;
  for (void* batch : batches) {
    if (!rows) {
      rows = qvcrhInitWith(batch, result);
    } else {
      qvcrhAddBatch(rows, batch);
    }
  }
  for (void** v = qvcrhFirstRow(rows); v; v = qvcrhNextRow(rows))
    r.checksum += *static_cast<int32_t*>(v[0]) + static_cast<long>(strlen(static_cast<char*>(v[1]))) +
                  static_cast<char*>(v[2])[18];
  r.decode = now() - start;
  r.decodeCpu = qvbench::threadCpuSeconds() - cpu;
  if (qvcrhRowCount(rows) != kRows) fprintf(stderr, "library: %d rows\n", qvcrhRowCount(rows));
  qvcrhRelease(rows);
  qvcmdRelease(result);
  return r;
}

double postgresRound(PGconn* pg, long* checksum) {
  double start = now();
  PGresult* result = PQexec(pg, "SELECT i, v, ts FROM t");
  int rows = PQntuples(result);
  long sum = 0;
  for (int i = 0; i < rows; i++)
    sum += atoi(PQgetvalue(result, i, 0)) + static_cast<long>(strlen(PQgetvalue(result, i, 1))) +
           PQgetvalue(result, i, 2)[18];
  PQclear(result);
  *checksum = sum;
  if (rows != kRows) fprintf(stderr, "postgres: %d rows\n", rows);
  return now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 5;
  qvcInitialize();
  printf("load before: %s\n", qvbench::machineLoad().c_str());

  Cluster cluster;
  if (!cluster.up) {
    fprintf(stderr, "PostgreSQL 15 could not be started in %s\n", cluster.folder.c_str());
    return 1;
  }
  std::string conninfo = "host=" + cluster.folder + " user=bench dbname=postgres";
  PGconn* pg = PQconnectdb(conninfo.c_str());
  if (PQstatus(pg) != CONNECTION_OK) {
    fprintf(stderr, "libpq: %s", PQerrorMessage(pg));
    return 1;
  }
  PQclear(PQexec(pg, "CREATE TABLE t (i INT, v VARCHAR(20), ts TIMESTAMP)"));
  PQclear(PQexec(pg, "INSERT INTO t SELECT g, 'row ' || g, TIMESTAMP '2001-01-01' + g * INTERVAL '1 second' "
                     "FROM generate_series(0, 999999) g"));
  PQclear(PQexec(pg, "VACUUM ANALYZE t"));

  std::vector<std::string> batches = makeBatches();
  int port = 0;
  int listener = listenOnLoopback(&port);
  std::thread server(serve, listener, &batches);
  QVCDatabaseConnection* c = qvcdcConnectToDatabaseUsingPort("127.0.0.1", port, "");
  if (!c) {
    fprintf(stderr, "library: %s\n", qvcdcClassErrorMessage());
    return 1;
  }

  long pgSum = 0;
  postgresRound(pg, &pgSum);  // warm both sides once
  LibraryRound warm = libraryRound(c);
  if (warm.checksum == 0 || pgSum == 0) fprintf(stderr, "no rows\n");
  std::vector<double> pgTimes, libraryTimes, transferTimes, decodeTimes, transferCpus, decodeCpus;
  for (int r = 0; r < rounds; r++) {
    LibraryRound l = libraryRound(c);
    pgTimes.push_back(postgresRound(pg, &pgSum));
    libraryTimes.push_back(l.transfer + l.decode);
    transferTimes.push_back(l.transfer);
    decodeTimes.push_back(l.decode);
    transferCpus.push_back(l.transferCpu);
    decodeCpus.push_back(l.decodeCpu);
  }
  double pgMedian = qvbench::median(pgTimes), libraryMedian = qvbench::median(libraryTimes);
  double transfer = qvbench::median(transferTimes), decode = qvbench::median(decodeTimes);
  printf("1M rows (INT, VARCHAR(20), TIMESTAMP), median of %d rounds, wall time:\n", rounds);
  printf("  QVCAccess fetch + decode   %8.1f ms   baseline libpq PQexec + PQgetvalue %8.1f ms   ratio %.2f (goal <= 1.00)\n",
         libraryMedian * 1e3, pgMedian * 1e3, libraryMedian / pgMedian);
  printf("  QVCAccess decode alone     %8.1f ms   baseline raw transfer of the batches %6.1f ms   ratio %.2f (goal <= 1.50)\n",
         decode * 1e3, transfer * 1e3, decode / transfer);
  printf("  (the calling thread's CPU time: decode %.1f ms, receiving the batches %.1f ms)\n",
         qvbench::median(decodeCpus) * 1e3, qvbench::median(transferCpus) * 1e3);
  printf("load after: %s\n", qvbench::machineLoad().c_str());

  qvcdcClose(c);
  qvcdcRelease(c);
  server.join();
  close(listener);
  PQfinish(pg);
  return 0;
}
