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

#include "BenchTiming.h"
#include "QVCAccess.h"

namespace {

constexpr int kRows = 1000000;
constexpr int kBatchRows = 5000;
constexpr const char* kPostgres = "/usr/lib/postgresql/15/bin";

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// --- The batches, in the row-value encoding ------------------------------

void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

std::string row(int i) {
  std::string out;
  out.push_back(4);
  put32(out, static_cast<uint32_t>(i));
  char text[32];
  int n = snprintf(text, sizeof text, "row %d", i);
  out.push_back(static_cast<char>(n + 1));
  out.append(text, static_cast<size_t>(n) + 1);
  // TIMESTAMP: i seconds after 2001-01-01 as power 0, sign 0, 4-byte
  // magnitude, then the zone part.
  out.push_back(10);
  out.push_back(0);
  out.push_back(0);
  put32(out, static_cast<uint32_t>(i));
  out.append(4, '\0');
  return out;
}

std::vector<std::string> makeBatches() {
  std::vector<std::string> batches;
  for (int first = 0; first < kRows; first += kBatchRows) {
    std::string batch;
    put32(batch, kBatchRows);
    for (int i = first; i < first + kBatchRows; i++) batch += row(i);
    batches.push_back(std::move(batch));
  }
  return batches;
}

// --- The server of the library's side -------------------------------------

bool sendAll(int fd, const void* bytes, size_t count) {
  const char* p = static_cast<const char*>(bytes);
  while (count) {
    ssize_t n = send(fd, p, count, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool receiveAll(int fd, void* buffer, size_t count) {
  char* p = static_cast<char*>(buffer);
  while (count) {
    ssize_t n = recv(fd, p, count, 0);
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool sendFrame(int fd, const std::string& bytes) {
  std::string frame;
  put32(frame, static_cast<uint32_t>(bytes.size()));
  frame += bytes;
  return sendAll(fd, frame.data(), frame.size());
}

void serve(int listener, const std::vector<std::string>* batches) {
  int fd = accept(listener, nullptr, nullptr);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sendFrame(fd, "");  // a plain channel
  size_t next = 0;
  for (;;) {
    unsigned char word[4];
    if (!receiveAll(fd, word, 4)) break;
    uint32_t length = static_cast<uint32_t>(word[0]) << 24 | word[1] << 16 | word[2] << 8 | word[3];
    std::string frame(length, '\0');
    if (!receiveAll(fd, frame.data(), length)) break;
    if (frame[0] == 'S') {
      sendFrame(fd, "00000$bench.qv");
    } else if (frame[0] == 'A') {
      next = 0;
      sendFrame(fd, "00000$rows=1000000$fhandle=1$tz=UTC$stmt=SELECT$meta=(3,\"QV\",(\"S\",\"T\",\"I\",\"I\",1,2,31,2),"
                    "(\"S\",\"T\",\"V\",\"V\",1,10,20),(\"S\",\"T\",\"TS\",\"TS\",1,16,0))");
    } else if (frame[0] == 'D') {
      sendFrame(fd, "00001$emsg=1");  // no zone data: the library's own UTC
    } else if (frame[0] == 'B') {
      if (next >= batches->size()) {
        sendFrame(fd, "00000$rows=0$bsize=4$done=1");
        continue;
      }
      const std::string& batch = (*batches)[next++];
      sendFrame(fd, "00000$rows=" + std::to_string(kBatchRows) + "$bsize=" + std::to_string(batch.size()) +
                        "$done=" + (next == batches->size() ? "1" : "0"));
      sendFrame(fd, batch);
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

// --- The throwaway PostgreSQL cluster ----------------------------------------

std::string asOwner(const std::string& command) {
  return geteuid() == 0 ? "runuser -u nobody -- " + command : command;
}

struct Cluster {
  std::string folder;
  bool up = false;
  Cluster() {
    char pattern[] = "/tmp/qvbench-pg-XXXXXX";
    folder = mkdtemp(pattern);
    if (geteuid() == 0 && system(("chown nobody " + folder).c_str()) != 0) return;
    std::string data = folder + "/data";
    if (system(asOwner(std::string(kPostgres) + "/initdb -D " + data + " -A trust -U bench --no-sync >/dev/null").c_str()) != 0)
      return;
    std::string options = "-k " + folder + " -c listen_addresses='' -c fsync=off -c synchronous_commit=off";
    up = system(asOwner(std::string(kPostgres) + "/pg_ctl -D " + data + " -o \"" + options + "\" -w -l " + folder +
                        "/log start >/dev/null")
                    .c_str()) == 0;
  }
  ~Cluster() {
    if (up) {
      int stopped = system(asOwner(std::string(kPostgres) + "/pg_ctl -D " + folder + "/data -m fast -w stop >/dev/null").c_str());
      (void)stopped;
    }
    int removed = system(("rm -rf " + folder).c_str());
    (void)removed;
  }
};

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
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(listener, reinterpret_cast<sockaddr*>(&address), size);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  std::thread server(serve, listener, &batches);
  QVCDatabaseConnection* c = qvcdcConnectToDatabaseUsingPort("127.0.0.1", ntohs(address.sin_port), "");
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
