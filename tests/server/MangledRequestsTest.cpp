// Requests a client may send, mangled: statement lists made from the
// statements of this project's tests with tokens dropped, repeated,
// swapped, replaced by others or by extreme values, or with two statements
// spliced; and fetch, blob and session commands with mangled arguments.
// Each gets a reply; the server must not end, and the session still serves
// afterwards. Run under the sanitizers, a read of freed or unset memory
// fails it. QV_MANGLED_ROUNDS and QV_MANGLED_SEED run it longer or
// elsewhere; the last requests sent are in mangled-requests.txt of the
// test's folder (left behind when the process ends early), and
// QV_MANGLED_REPLAY=<file> sends a file's requests instead, one a line.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "CommandFixture.h"

namespace {

using qvsrvtest::ClientCommandsBase;

// Names, numbers, quoted texts and single marks.
std::vector<std::string> tokens(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isspace(c)) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    if (c == '\'' || c == '"') {
      while (j < text.size() && text[j] != text[i]) ++j;
      if (j < text.size()) ++j;
    } else if (std::isalnum(c) || c == '_' || c == ':' || c == '@') {
      while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_' || text[j] == '.'))
        ++j;
    }
    out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

const char* const kExtremes[] = {
    "0", "-1", "2147483647", "2147483648", "-2147483648", "9223372036854775807", "9223372036854775808",
    "1e308", "1E999", "99999999999999999999999999999999999999999", "0.000000000000000000000000000001", "'",
    "''", "'x''y'", "NULL", "X'F'", "B'102'", "DATE '2004-02-30'", "TIME '25:61:61'",
    "INTERVAL '99999999999' YEAR", "(", ")", ",", ";", "*", "?", ":x", "@'B0000000000000000000000F'", "CAST(",
    "VARCHAR(2147483647)", "DECIMAL(99,98)", "SELECT", "FROM", "WHERE", "NOT", "IN", "LIKE", "ESCAPE", "'%'",
    "CASE", "END", "GROUP BY", "ORDER BY", "UNION", "DISTINCT", "COUNT(*)", "SUM(", "TRIM(", "||"};

class MangledRequests : public ClientCommandsBase {
 protected:
  void SetUp() override {
    ClientCommandsBase::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(run("Z$S1$_SYSTEM$$op").substr(0, 20), "00000$msg=CONNECT OK");
    std::ifstream in(QV_TEST_SOURCE_DIR "/statement-seeds.sql");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) seeds_.push_back(line);
    for (const std::string& seed : seeds_)
      for (std::string& token : tokens(seed)) pool_.push_back(std::move(token));
  }
  // Tables under the names the seeds use most, each with a row, made anew
  // (a drop names its behaviour, or it is a syntax error and changes nothing).
  void makeTables() {
    for (const char* name : {"t", "t1", "u", "w", "g"}) {
      run(std::string("ADROP TABLE ") + name + " CASCADE;");
      run(std::string("ACREATE TABLE ") + name +
          " (id INT PRIMARY KEY, a INT, b VARCHAR(40), c DOUBLE PRECISION, k INT, x INT, y INT, v DECIMAL(10,2),"
          " d DATE, bl BLOB); INSERT INTO " + name + " VALUES (1, 3, 'b', 1.5, 1, 2, 3, 4.25, DATE '2004-02-29', NULL);"
          " COMMIT;");
    }
  }
  std::string mangledList() {
    if (rng_() % 10 == 0) {
      const std::string& a = seeds_[rng_() % seeds_.size()];
      const std::string& b = seeds_[rng_() % seeds_.size()];
      return a.substr(0, rng_() % (a.size() + 1)) + " " + b.substr(rng_() % (b.size() + 1));
    }
    std::vector<std::string> list = tokens(seeds_[rng_() % seeds_.size()]);
    const int changes = 1 + int(rng_() % 4 == 0) + int(rng_() % 8 == 0);
    for (int n = 0; n < changes && !list.empty(); ++n) {
      const size_t at = rng_() % list.size();
      switch (rng_() % 8) {
        case 0: list.erase(list.begin() + long(at)); break;
        case 1: list.insert(list.begin() + long(at), list[at]); break;
        case 2: std::swap(list[at], list[rng_() % list.size()]); break;
        case 3: case 4: list[at] = pool_[rng_() % pool_.size()]; break;
        case 5: case 6: list[at] = kExtremes[rng_() % std::size(kExtremes)]; break;
        default:
          if (!list[at].empty()) list[at][rng_() % list[at].size()] = char(rng_() % 256);
      }
    }
    std::string text;
    for (const std::string& token : list) text += token + " ";
    return rng_() % 2 ? text + ";" : text;
  }
  std::string mangledCommand() {
    static const char kLetters[] = "BBBCCDdJe3469UXzTZ5";
    static const char* const kFields[] = {"0", "1", "2", "-1", "4294967295", "2147483648", "99999999999999999999", "",
                                          "x"};
    const char letter = kLetters[rng_() % (sizeof kLetters - 1)];
    if (letter == 'Z') return "Z$S" + std::to_string(rng_() % 4) + "$_SYSTEM$$op";
    if (letter == '3') return "3S" + std::to_string(rng_() % 5);
    std::string argument;
    for (int n = int(rng_() % 5); n > 0; --n) {
      if (!argument.empty()) argument += rng_() % 4 ? "$" : ",";
      argument += rng_() % 3 ? kFields[rng_() % std::size(kFields)] : pool_[rng_() % pool_.size()];
    }
    return std::string(1, letter) + argument;
  }
  // Session S1 again, made anew: a mangled switch may have left it, a
  // mangled disconnect ended it, or the replicator's defaults (X, allowed
  // to _SYSTEM) given it a user without privileges. The transaction mode
  // is the connection's: a mangled SET TRANSACTION (READ ONLY, OPTIMISTIC)
  // would refuse the tables' drop and creation. A mangled ALTER USER
  // "_SYSTEM" SET PASSWD may have given _SYSTEM a password: it is taken
  // away again, as nothing tells which.
  void backToS1() {
    run("3$S1");
    run("AROLLBACK;");
    run("4$3$S1");
    drain();
    // Changes other sessions left open would hold the rows the login and
    // the password's repair write.
    if (connection_->explicitTransaction) qvacRollbackTransaction(connection_);
    if (run("Z$S1$_SYSTEM$$op").rfind("00001$emsg=326", 0) == 0) {
      QVExecuteContext* c = context();
      const int32_t users = qvcatTableId(c, QVBT_USERS);
      endContext(c);
      EXPECT_TRUE(qvsrvtest::storePassword(server_, users, "_SYSTEM", 2, nullptr));
      run("Z$S1$_SYSTEM$$op");
    }
    run("ASET TRANSACTION ISOLATION LEVEL SERIALIZABLE, READ WRITE, LOCKING PESSIMISTIC;");
  }
  // The last requests, kept in a file so that a crash can be replayed.
  void note(const std::string& request) {
    recent_.push_back(request);
    if (recent_.size() > 40) recent_.erase(recent_.begin());
    const int file = open(dir_.file("mangled-requests.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) return;
    std::string text;
    for (const std::string& line : recent_) text += line + "\n";
    (void)!write(file, text.data(), text.size());
    close(file);
  }

  std::mt19937_64 rng_;
  std::vector<std::string> seeds_, pool_, recent_;
};

TEST_F(MangledRequests, EachIsAnsweredAndTheSessionServesOn) {
  ASSERT_GT(seeds_.size(), 100u);
  const char* rounds = std::getenv("QV_MANGLED_ROUNDS");
  const char* seed = std::getenv("QV_MANGLED_SEED");
  const long count = rounds ? std::atol(rounds) : 4000;
  rng_.seed(seed ? std::strtoull(seed, nullptr, 10) : 1);
  makeTables();
  if (const char* replay = std::getenv("QV_MANGLED_REPLAY")) {
    std::ifstream in(replay);
    for (std::string request; std::getline(in, request);) {
      printf("%s\n  -> %s\n", request.c_str(), run(request).c_str());
      drain();
    }
    return;
  }
  for (long i = 0; i < count; ++i) {
    const std::string request = rng_() % 7 == 0 ? mangledCommand() : "A" + mangledList();
    note(request);
    run(request);
    drain();
    switch (rng_() % 8) {
      case 0: run("ACOMMIT;"); note("ACOMMIT;"); break;
      case 1: run("AROLLBACK;"); note("AROLLBACK;"); break;
      default: break;
    }
    if (i % 500 == 499) {
      backToS1();
      makeTables();
    }
  }
  backToS1();
  EXPECT_EQ(run("ASELECT a FROM t WHERE id = 1;").substr(0, 12), "00000$rows=1");
  drain();
}

}  // namespace
