// A script of single-row INSERTs with auto commit (100,000 by default) run
// by `Quillterm t.sql` against the server program, in the same run as
// `psql -f` of the same statements against PostgreSQL 15 with every commit
// synced (fsync and synchronous_commit on). Goal: within 1.5 times
// PostgreSQL's time.
//
// Both sides start from an empty table of their own for each round
// (id INT, name VARCHAR(30), amount NUMERIC(12,2)), made before the timed
// run; both print what they print for each statement to a file (Quillterm
// its echo, psql its command tags), and both stop at the first error, so a
// status of 0 means every INSERT was done; PostgreSQL's rows are also
// counted afterwards. The server program keeps its transaction log (its
// default), so its commits are durable as PostgreSQL's are. Rounds alternate
// between the sides; each figure is the median in wall time, with the CPU
// time of the client and its server (every thread) beside it, and the
// machine's load.
//
// Usage: bench_terminal_inserts [rows] [rounds] (100000 and 1 by default).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchTerminal.h"
#include "BenchTiming.h"

namespace {

using namespace qvbench;

std::string inserts(const std::string& table, int rows) {
  std::string text;
  char line[160];
  for (int i = 0; i < rows; ++i) {
    snprintf(line, sizeof line, "INSERT INTO %s VALUES (%d, 'customer number %d', %d.25);\n", table.c_str(), i, i,
             i % 100000);
    text += line;
  }
  return text;
}

struct Side {
  std::vector<double> wall, clientCpu, serverCpu;
  void add(const Ran& ran, double server) {
    wall.push_back(ran.wall);
    clientCpu.push_back(ran.cpu);
    serverCpu.push_back(server);
  }
};

void run(const std::string& folder, int rows, int rounds) {
  QuernvaleServer server(QV_BENCH_QUERNVALE, folder);
  if (!server.up) failWith("the server program did not start", folder + "/server.out");
  Cluster cluster(true);
  if (!cluster.up) failWith("PostgreSQL 15 did not start in " + cluster.folder, cluster.folder + "/log");
  const std::string connect = "CONNECT TO " + std::to_string(server.port) + " USER _SYSTEM;\n";
  const std::string output = folder + "/output.txt", script = folder + "/t.sql";

  Side ours, theirs;
  for (int round = 0; round < rounds; ++round) {
    const std::string table = "t" + std::to_string(round);
    const std::string create = "CREATE TABLE " + table + " (id INT, name VARCHAR(30), amount NUMERIC(12,2));\n";
    const std::string statements = inserts(table, rows);

    writeText(script, connect + create);
    if (runProgram({QV_BENCH_QUILLTERM, script}, output).status != 0) failWith("CREATE TABLE failed", output);
    writeText(script, connect + statements);
    double cpu = server.cpuSeconds();
    Ran ran = runProgram({QV_BENCH_QUILLTERM, script}, output);
    ours.add(ran, server.cpuSeconds() - cpu);
    if (ran.status != 0) failWith("Quillterm ended with status " + std::to_string(ran.status), output);
    writeText(script, connect + "SET FORMAT ROW;\nSELECT COUNT(*) FROM " + table + ";\n");
    runProgram({QV_BENCH_QUILLTERM, script}, output);
    const std::string counted = readText(output);
    const std::string mark = "FROM " + table + ";\n> ";
    const size_t at = counted.find(mark);
    if (at == std::string::npos || !isdigit(static_cast<unsigned char>(counted[at + mark.size()]))) {
      printf("(the server could not count its rows: every INSERT answered without error)\n");
    } else if (atoi(counted.c_str() + at + mark.size()) != rows) {
      failWith("the server holds another number of rows", output);
    }

    std::vector<std::string> command = psqlArguments(cluster);
    command.push_back("-c");
    command.push_back(create);
    if (runProgram(command, output).status != 0) failWith("CREATE TABLE failed in PostgreSQL", output);
    writeText(script, statements);
    command = psqlArguments(cluster);
    command.push_back("-f");
    command.push_back(script);
    cpu = treeCpuSeconds(cluster.postmaster());
    ran = runProgram(command, output);
    usleep(100000);  // the backend's end is counted once the postmaster has reaped it
    theirs.add(ran, treeCpuSeconds(cluster.postmaster()) - cpu);
    if (ran.status != 0) failWith("psql ended with status " + std::to_string(ran.status), output);
    command = psqlArguments(cluster);
    command.insert(command.end(), {"-At", "-c", "SELECT count(*) FROM " + table});
    runProgram(command, output);
    if (atoi(readText(output).c_str()) != rows) failWith("PostgreSQL holds another number of rows", output);
  }

  const double ourWall = median(ours.wall), theirWall = median(theirs.wall);
  printf("%d single-row INSERTs with auto commit, median of %d round(s), every commit durable:\n", rows, rounds);
  printf("  Quillterm t.sql    %9.2f s  (%.0f statements/s; CPU: Quillterm %.2f s, server %.2f s)\n", ourWall,
         rows / ourWall, median(ours.clientCpu), median(ours.serverCpu));
  printf("  baseline psql -f   %9.2f s  (%.0f statements/s; CPU: psql %.2f s, PostgreSQL %.2f s)\n", theirWall,
         rows / theirWall, median(theirs.clientCpu), median(theirs.serverCpu));
  printf("  ratio %.2f (goal <= 1.50)\n", ourWall / theirWall);
}

}  // namespace

int main(int argc, char** argv) { return terminalBenchMain("bench_terminal_inserts", argc, argv, 100000, 1, run); }
