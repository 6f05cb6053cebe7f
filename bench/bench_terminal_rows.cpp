// A SELECT of 1M rows (id INT, k INT, name VARCHAR(20), amount
// NUMERIC(12,2)) printed by Quillterm in ROW format to /dev/null, from the
// server program, in the same run as `psql -At -c` of the same rows from
// PostgreSQL 15 to /dev/null. Goal: at most psql's time.
//
// Both programs are started as a user starts them (connection included).
// Before the timed rounds each side prints the rows once to a file, which
// must hold exactly one line per row. Rounds alternate between the sides;
// each figure is the median in wall time, with the CPU time of the client
// and its server (every thread) beside it, and the machine's load.
//
// Usage: bench_terminal_rows [rows] [rounds] (1000000 and 3 by default).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchTerminal.h"
#include "BenchTiming.h"

namespace {

using namespace qvbench;

constexpr int kRowsPerInsert = 1000;

std::string loadScript(const std::string& connect, int rows) {
  std::string text = connect + "CREATE TABLE t (id INT, k INT, name VARCHAR(20), amount NUMERIC(12,2));\n";
  char value[96];
  for (int first = 0; first < rows; first += kRowsPerInsert) {
    text += "INSERT INTO t VALUES ";
    for (int i = first; i < first + kRowsPerInsert && i < rows; ++i) {
      snprintf(value, sizeof value, "%s(%d, %d, 'name %d', %d.25)", i == first ? "" : ", ", i, i % 97, i, i);
      text += value;
    }
    text += ";\n";
  }
  return text;
}

// Lines that hold a tab (Quillterm's ROW lines) or, for psql, every line.
long rowLines(const std::string& path, bool tabs) {
  const std::string text = readText(path);
  long lines = 0;
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (!tabs || text.find('\t', at) < end) ++lines;
  }
  return lines;
}

struct Side {
  std::vector<double> wall, clientCpu, serverCpu;
};

void run(const std::string& folder, int rows, int rounds) {
  QuernvaleServer server(QV_BENCH_QUERNVALE, folder);
  if (!server.up) failWith("the server program did not start", folder + "/server.out");
  Cluster cluster;
  if (!cluster.up) failWith("PostgreSQL 15 did not start in " + cluster.folder, cluster.folder + "/log");
  const std::string connect = "CONNECT TO " + std::to_string(server.port) + " USER _SYSTEM;\n";
  const std::string output = folder + "/output.txt", script = folder + "/t.sql";

  writeText(script, loadScript(connect, rows));
  if (runProgram({QV_BENCH_QUILLTERM, script}, output).status != 0) failWith("loading the rows failed", output);
  std::vector<std::string> load = psqlArguments(cluster);
  load.insert(load.end(), {"-c", "CREATE TABLE t (id INT, k INT, name VARCHAR(20), amount NUMERIC(12,2))", "-c",
                           "INSERT INTO t SELECT g, g % 97, 'name ' || g, g + 0.25 FROM generate_series(0, " +
                               std::to_string(rows - 1) + ") g",
                           "-c", "VACUUM ANALYZE t"});
  if (runProgram(load, output).status != 0) failWith("loading the rows failed in PostgreSQL", output);

  writeText(script, connect + "SET FORMAT ROW;\nSELECT id, k, name, amount FROM t;\n");
  const std::vector<std::string> ours = {QV_BENCH_QUILLTERM, script};
  std::vector<std::string> theirs = psqlArguments(cluster);
  theirs.insert(theirs.end(), {"-At", "-c", "SELECT id, k, name, amount FROM t"});
  Ran check = runProgram(ours, output);
  if (check.status != 0 || rowLines(output, true) != rows) failWith("Quillterm printed another number of rows", output);
  check = runProgram(theirs, output);
  if (check.status != 0 || rowLines(output, false) != rows) failWith("psql printed another number of rows", output);

  Side q, p;
  for (int round = 0; round < rounds; ++round) {
    double cpu = server.cpuSeconds();
    Ran ran = runProgram(ours, "/dev/null");
    q.serverCpu.push_back(server.cpuSeconds() - cpu);
    q.wall.push_back(ran.wall);
    q.clientCpu.push_back(ran.cpu);
    if (ran.status != 0) failWith("Quillterm ended with status " + std::to_string(ran.status), output);
    cpu = treeCpuSeconds(cluster.postmaster());
    ran = runProgram(theirs, "/dev/null");
    usleep(100000);  // the backend's end is counted once the postmaster has reaped it
    p.serverCpu.push_back(treeCpuSeconds(cluster.postmaster()) - cpu);
    p.wall.push_back(ran.wall);
    p.clientCpu.push_back(ran.cpu);
    if (ran.status != 0) failWith("psql ended with status " + std::to_string(ran.status), output);
  }
  const double ourWall = median(q.wall), theirWall = median(p.wall);
  printf("SELECT of %d rows (INT, INT, VARCHAR(20), NUMERIC(12,2)) printed to /dev/null, median of %d rounds:\n", rows,
         rounds);
  printf("  Quillterm, ROW format   %8.3f s  (CPU: Quillterm %.3f s, server %.3f s)\n", ourWall, median(q.clientCpu),
         median(q.serverCpu));
  printf("  baseline psql -At -c    %8.3f s  (CPU: psql %.3f s, PostgreSQL %.3f s)\n", theirWall, median(p.clientCpu),
         median(p.serverCpu));
  printf("  ratio %.2f (goal <= 1.00)\n", ourWall / theirWall);
}

}  // namespace

int main(int argc, char** argv) { return terminalBenchMain("bench_terminal_rows", argc, argv, 1000000, 3, run); }
