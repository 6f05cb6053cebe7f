// Stopping with 100 idle connections and starting again until listening,
// the server program beside PostgreSQL 15 in one run, rounds interleaved:
//
//   data:       pgbench's tables, at scale 8 in ours (a database of about
//               100 MB) and at scale 6 in PostgreSQL's (about 100 MB too);
//               both sizes are printed. Ours loaded through the table
//               layer into a new database, PostgreSQL's by pgbench -i and
//               checkpointed, before the first round.
//   quernvale:  the program (bin/Quernvale of an installation folder of
//               this run) serving the database; 100 clients logged in and
//               idle; stop: SIGTERM until the process has exited (its
//               status 0 and "Stopped" as its last log line checked);
//               start: exec until a TCP connection to its port is taken.
//   pg_ctl:     100 libpq connections idle; `pg_ctl stop -m fast` (-w) and
//               `pg_ctl start -w`, each timed as a whole.
//   postgres:   the same work measured as ours is, at 1 ms: SIGINT to the
//               postmaster (a fast stop) until postmaster.pid is gone;
//               `pg_ctl start` without waiting, until postmaster.pid says
//               "ready" (pg_ctl -w itself looks every 100 ms).
// Goal: each of ours within PostgreSQL's time. Medians; the load is
// printed beside them. Arguments: [rounds] [our scale] [PostgreSQL's scale].
#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchClientServer.h"
#include "BenchPostgres.h"
#include "BenchTerminal.h"
#include "BenchTiming.h"
#include "BenchTpcb.h"
#include "KSSocket.h"
#include "KSThread.h"
#include "KSZone.h"

namespace {

const char* const kProgram = "bench_server_restart";
constexpr int kIdleConnections = 100;

[[noreturn]] void die(const std::string& why) { qvbench::die(kProgram, why); }

void sleepMillisecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

uintmax_t folderBytes(const std::string& folder) {
  uintmax_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

// ---- Quernvale ----

// Held statically: a failure's exit() stops the server and removes the
// run's folder too.
struct Ours {
  std::string root, program, out;
  int port = 0;
  pid_t pid = -1;  // -1 while not running
  ~Ours() {
    if (pid > 0 && kill(pid, SIGTERM) == 0) waitpid(pid, nullptr, 0);
    std::error_code ignored;
    if (!root.empty()) std::filesystem::remove_all(root, ignored);
  }
};

bool acceptsConnection(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(uint16_t(port));
  const bool taken = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return taken;
}

// Seconds from exec until the port takes a connection.
double startOurs(Ours& q) {
  const double start = qvbench::now();
  q.pid = fork();
  if (q.pid == 0) {
    const int fd = open(q.out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
    const std::string port = "-port=" + std::to_string(q.port);
    execl(q.program.c_str(), q.program.c_str(), "-qvexec=no", port.c_str(), "bench", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (q.pid < 0) die("cannot fork");
  while (!acceptsConnection(q.port)) {
    if (waitpid(q.pid, nullptr, WNOHANG) != 0) die("the server ended while starting:\n" + qvbench::readText(q.out));
    if (qvbench::now() - start > 600) die("the server does not listen:\n" + qvbench::readText(q.out));
    sleepMillisecond();
  }
  return qvbench::now() - start;
}

// Seconds from SIGTERM until the process has exited, checked.
double stopOurs(Ours& q) {
  const size_t logged = qvbench::readText(q.root + "/Databases/bench.qv.log").size();
  const double start = qvbench::now();
  int status = 0;
  if (kill(q.pid, SIGTERM) != 0 || waitpid(q.pid, &status, 0) != q.pid) die("cannot stop the server");
  const double seconds = qvbench::now() - start;
  q.pid = -1;
  const std::string log = qvbench::readText(q.root + "/Databases/bench.qv.log").substr(logged);
  const size_t last = log.find_last_not_of("\r\n");
  const size_t lineStart = last == std::string::npos ? 0 : log.rfind('\n', last);
  const std::string lastLine = log.substr(lineStart == std::string::npos ? 0 : lineStart);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || lastLine.find("Stopped") == std::string::npos)
    die("the stop went wrong (status " + std::to_string(status) + "), log since:\n" + log);
  return seconds;
}

// ---- PostgreSQL ----

int pgCommand(const std::string& command) {
  return system(qvbench::asOwner(std::string(qvbench::kPostgres) + "/" + command + " >/dev/null 2>&1").c_str());
}

// Held statically, as Ours: stopped at any exit (a stopped one is left so).
struct Pg {
  std::string folder, data;
  ~Pg() {
    if (!data.empty() && access((data + "/postmaster.pid").c_str(), F_OK) == 0 &&
        pgCommand("pg_ctl -D " + data + " -m fast -w stop") != 0)
      fprintf(stderr, "PostgreSQL did not stop\n");
  }
};

std::string pgStartCommand(const Pg& pg, bool wait) {
  return "pg_ctl -D " + pg.data + " -l " + pg.folder + "/log " + (wait ? "-w" : "-W") + " -o \"-k " + pg.folder +
         " -c listen_addresses='' -c max_connections=" + std::to_string(kIdleConnections + 10) + "\" start";
}

std::string pidFileLine(const Pg& pg, int line) {
  std::ifstream in(pg.data + "/postmaster.pid");
  std::string text;
  for (int i = 0; i <= line && std::getline(in, text);) i++;
  return in ? text : "";
}

std::vector<PGconn*> pgConnect(const Pg& pg) {
  std::vector<PGconn*> connections;
  const std::string conninfo = "host=" + pg.folder + " user=bench dbname=postgres";
  for (int i = 0; i < kIdleConnections; i++) {
    PGconn* connection = PQconnectdb(conninfo.c_str());
    if (PQstatus(connection) != CONNECTION_OK) die(std::string("PostgreSQL: ") + PQerrorMessage(connection));
    connections.push_back(connection);
  }
  return connections;
}

double timed(const std::string& command) {
  const double start = qvbench::now();
  if (pgCommand(command) != 0) die(command + " failed");
  return qvbench::now() - start;
}

// The fast stop and the start measured as ours are.
double stopPostgresDirectly(const Pg& pg) {
  const pid_t postmaster = pid_t(atol(pidFileLine(pg, 0).c_str()));
  const double start = qvbench::now();
  if (postmaster <= 0 || kill(postmaster, SIGINT) != 0) die("no postmaster to stop");
  while (access((pg.data + "/postmaster.pid").c_str(), F_OK) == 0) sleepMillisecond();
  return qvbench::now() - start;
}

double startPostgresDirectly(const Pg& pg) {
  const double start = qvbench::now();
  if (pgCommand(pgStartCommand(pg, false)) != 0) die("pg_ctl start failed");
  // The eighth line of postmaster.pid is the postmaster's state.
  while (pidFileLine(pg, 7).rfind("ready", 0) != 0) {
    if (qvbench::now() - start > 600) die("PostgreSQL does not get ready");
    sleepMillisecond();
  }
  return qvbench::now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 && atoi(argv[1]) > 0 ? atoi(argv[1]) : 5;
  const int32_t scale = argc > 2 && atoi(argv[2]) > 0 ? atoi(argv[2]) : 8;
  const int32_t pgScale = argc > 3 && atoi(argv[3]) > 0 ? atoi(argv[3]) : 6;
  signal(SIGPIPE, SIG_IGN);
  ksInitialize();
  ksthInitializeMain();
  kssInitialize();
  printf("%s: scales %d (ours) and %d (PostgreSQL), %d rounds, %d idle connections; load before: %s\n", kProgram,
         scale, pgScale, rounds,
         kIdleConnections, qvbench::machineLoad().c_str());
  fflush(stdout);

  static Ours q;
  q.root = qvbench::makeInstallRoot("qvbench-restart-");
  for (const char* folder : {"/Backups", "/TransactionLogs"}) mkdir((q.root + folder).c_str(), 0755);
  qvbench::loadTpcbDatabase(kProgram, q.root, scale);
  q.program = q.root + "/bin/Quernvale";
  q.out = q.root + "/server.out";
  std::filesystem::copy_file(QV_BENCH_QUERNVALE, q.program);
  q.port = qvbench::freeLoopbackPort();

  static Pg pg;
  pg.folder = q.root + "/pg";
  pg.data = pg.folder + "/data";
  mkdir(pg.folder.c_str(), 0700);
  if (geteuid() == 0 && system(("chown nobody " + pg.folder).c_str()) != 0) die("cannot hand over " + pg.folder);
  if (pgCommand("initdb -D " + pg.data + " -A trust -U bench --no-locale -E UTF8") != 0 ||
      pgCommand(pgStartCommand(pg, true)) != 0 ||
      pgCommand("pgbench -i -q -s " + std::to_string(pgScale) + " -h " + pg.folder + " -U bench postgres") != 0 ||
      pgCommand("psql -X -h " + pg.folder + " -U bench -d postgres -c CHECKPOINT") != 0)
    die("PostgreSQL 15 could not be set up");
  startOurs(q);
  const std::string pgDatabase = qvbench::shellOutput(qvbench::asOwner(
      std::string(qvbench::kPostgres) + "/psql -X -A -t -h " + pg.folder +
      " -U bench -d postgres -c \"SELECT pg_database_size('postgres')\" 2>&1"));
  printf("sizes: quernvale database %.1f MB (with its log folders %.1f MB); PostgreSQL database %.1f MB (data folder "
         "with its WAL %.1f MB)\n",
         double(std::filesystem::file_size(q.root + "/Databases/bench.qv")) / 1e6,
         double(folderBytes(q.root + "/Databases") + folderBytes(q.root + "/TransactionLogs")) / 1e6,
         atof(pgDatabase.c_str()) / 1e6, double(folderBytes(pg.data)) / 1e6);

  enum { kOurs, kPgCtl, kPgDirect, kSides };
  const char* const names[kSides] = {"quernvale (SIGTERM; exec until a connection)", "pg_ctl stop -m fast / start -w",
                                     "postgres (SIGINT; pg_ctl start until ready)"};
  std::vector<double> stops[kSides], starts[kSides];
  for (int round = 0; round < rounds; round++)
    for (int s = 0; s < kSides; s++) {
      const int side = (s + round) % kSides;
      if (side == kOurs) {
        std::vector<std::unique_ptr<qvbench::Wire>> idle;
        for (int i = 0; i < kIdleConnections; i++) {
          idle.push_back(std::make_unique<qvbench::Wire>());
          if (!idle.back()->login(q.port, "IDLE" + std::to_string(i))) die("an idle client cannot log in");
        }
        stops[side].push_back(stopOurs(q));
        idle.clear();
        starts[side].push_back(startOurs(q));
      } else {
        std::vector<PGconn*> idle = pgConnect(pg);
        stops[side].push_back(side == kPgCtl ? timed("pg_ctl -D " + pg.data + " -m fast -w stop")
                                             : stopPostgresDirectly(pg));
        for (PGconn* connection : idle) PQfinish(connection);
        starts[side].push_back(side == kPgCtl ? timed(pgStartCommand(pg, true)) : startPostgresDirectly(pg));
      }
    }

  printf("medians of %d rounds (load %s):\n", rounds, qvbench::machineLoad().c_str());
  for (int side = 0; side < kSides; side++) {
    printf("  %-48s stop %8.1f ms  start %8.1f ms", names[side], qvbench::median(stops[side]) * 1e3,
           qvbench::median(starts[side]) * 1e3);
    if (side != kOurs)
      printf("  (ours: stop %.2fx, start %.2fx)", qvbench::median(stops[kOurs]) / qvbench::median(stops[side]),
             qvbench::median(starts[kOurs]) / qvbench::median(starts[side]));
    printf("\n");
  }
  return 0;
}
