// Splitting a script into statements: the terminal's statement collector
// (with a dispatcher that does nothing) against the way the SQLite 3.40
// shell splits the same file: lines read one by one and appended to the
// statement until sqlite3_complete says it is whole (a line without ';'
// cannot make it whole, so it is not asked).
//
// The script is about 52 MB of 1,000,000 statements: single-line INSERTs
// with quoted ';', statements over several lines, '--' comment lines and
// trailing comments, and trigger bodies BEGIN ... END holding ';', which
// both sides keep as one statement. Each side counts its statements; the
// counts must agree.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BenchMain.h"
#include "QVTermDispatch.h"
#include "QVTermReader.h"
#include "QVTerminal.h"

namespace {

constexpr int kStatements = 1000000;

const std::string& scriptPath() {
  static std::string path = [] {
    char name[] = "/tmp/qvbench-split-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) {
      perror("mkstemp");
      exit(1);
    }
    FILE* file = fdopen(fd, "w");
    for (int i = 0; i < kStatements; ++i) {
      switch (i % 5) {
        case 0:
          fprintf(file, "INSERT INTO t VALUES (%d, 'a; b', 'it''s');\n", i);
          break;
        case 1:
          fprintf(file, "-- r%d\nSELECT a\n  FROM t\n WHERE c = 'x;y' AND d > %d;\n", i, i);
          break;
        case 2:
          fprintf(file, "CREATE TRIGGER tr%d AFTER DELETE ON t BEGIN DELETE FROM u; END;\n", i);
          break;
        case 3:
          fprintf(file, "UPDATE t SET n = 'v%d' WHERE id = %d; -- note\n", i, i);
          break;
        default:
          fprintf(file, "DELETE FROM t\n WHERE id = %d;\n", i);
      }
    }
    fclose(file);
    return std::string(name);
  }();
  return path;
}

long fileSize(const std::string& path) {
  FILE* file = fopen(path.c_str(), "re");
  fseek(file, 0, SEEK_END);
  long size = ftell(file);
  fclose(file);
  return size;
}

long handed = 0;
int nullDispatcher(QVTermCommandContext*, QVTermReader*, int, char*) {
  ++handed;
  return 1;
}

void Collector(benchmark::State& state) {
  const std::string& path = scriptPath();
  static char name[] = "Quillterm";
  static char* argv[] = {name, nullptr};
  QVTerminal terminal;
  qvtermInit(&terminal, 1, argv);
  terminal.echoLevel = QVTERM_ECHO_SILENT;
  FILE* sink = fopen("/dev/null", "we");
  for (auto _ : state) {
    handed = 0;
    FILE* input = fopen(path.c_str(), "re");
    QVTermReader reader;
    qvtermReaderOpen(&reader, &terminal, input, sink, 0, 1, nullptr, nullptr);
    qvtermCollectStatements(&reader, nullDispatcher);
    qvtermReaderClose(&reader);
    fclose(input);
    if (handed != kStatements) state.SkipWithError("collector count differs");
  }
  fclose(sink);
  qvtermCommandContextFree(terminal.commandContext);
  state.counters["statements"] = double(handed);
  state.SetBytesProcessed(int64_t(state.iterations()) * fileSize(path));
}

void SqliteShellSplit(benchmark::State& state) {
  const std::string& path = scriptPath();
  long statements = 0;
  for (auto _ : state) {
    statements = 0;
    FILE* input = fopen(path.c_str(), "re");
    char* line = nullptr;
    size_t lineCapacity = 0;
    std::string sql;
    ssize_t n;
    while ((n = getline(&line, &lineCapacity, input)) > 0) {
      const bool hasSemicolon = memchr(line, ';', size_t(n)) != nullptr;
      sql.append(line, size_t(n));
      if (hasSemicolon && sqlite3_complete(sql.c_str())) {
        ++statements;
        benchmark::DoNotOptimize(sql.data());
        sql.clear();
      }
    }
    free(line);
    fclose(input);
    if (statements != kStatements) state.SkipWithError("sqlite count differs");
  }
  state.counters["statements"] = double(statements);
  state.SetBytesProcessed(int64_t(state.iterations()) * fileSize(path));
}

BENCHMARK(Collector)->Name("Split/collector")->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteShellSplit)->Name("Split/sqlite3_complete")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  int status =
      qvbench::Main(argc, argv, {{"split 52 MB into 1M statements", "Split/collector", "Split/sqlite3_complete"}});
  unlink(scriptPath().c_str());
  return status;
}
