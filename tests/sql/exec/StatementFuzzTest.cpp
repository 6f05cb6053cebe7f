// Statements a client may send, mangled token by token, run in-process
// through a session on a small database (keys, a foreign key, an index,
// NULLs, extreme values). Every statement must end in a reply; a crash, a
// sanitizer report, a bug check or a hang fails the run with its seed and
// its statement. Each seed's statements run in a child process made for
// that seed (its own database), so one crash does not end the test binary
// and a hang is cut by the parent's time limit.
//
// The corpus is every statement this project's tests hold: the server's
// seed list, the conformance scripts, and the statement texts quoted in
// the SQL tests' sources. QV_SQL_FUZZ=N runs N seeds from QV_SQL_FUZZ_SEED
// (default 1); QV_SQL_FUZZ_REPLAY=<file> runs a file's statements instead,
// one a line, in order, in one child; QV_SQL_FUZZ_VERBOSE=1 prints what
// each statement answered, and QV_SQL_FUZZ_TIMEOUT sets the seconds a
// statement may take before it counts as a hang (default 20).
//
// The statements the runs found, reduced, are kept in StatementCases as a
// table of statement and expected condition.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <sstream>

#include "DataChangeFixture.h"
#include "QVTokens.h"

namespace qvdatachangetest {
namespace {

// The database every child starts from; the names match the corpus's most
// used ones, so many statements resolve and reach the evaluator.
const std::string kSchema[] = {
    "CREATE TABLE t1 (a INT PRIMARY KEY, b INT, c VARCHAR(40), n NUMERIC(10,2)); COMMIT",
    "CREATE TABLE t2 (a INT REFERENCES t1, d INT, e VARCHAR(3000)); COMMIT",
    "CREATE INDEX t2d ON t2 (d); COMMIT",
    "CREATE TABLE t3 (d INT, f DOUBLE PRECISION, g VARCHAR(10)); COMMIT",
    "INSERT INTO t1 VALUES (1, 10, 'alpha', 1.5), (2, NULL, NULL, NULL), "
    "(2147483647, -2147483648, 'zeta', 99999999.99), (-1, 0, '', -0.01); COMMIT",
    "INSERT INTO t2 VALUES (1, 1, 'x'), (NULL, NULL, NULL), (2, 7, '" + std::string(2500, 'y') + "'); COMMIT",
    "INSERT INTO t3 VALUES (1, 1.5E30, 'a'), (NULL, NULL, NULL), (7, -0.0, ''); COMMIT",
    "CREATE TABLE t (id INT PRIMARY KEY, a INT, b VARCHAR(40), c DOUBLE PRECISION, k INT, x INT, y INT, "
    "v DECIMAL(10,2)); INSERT INTO t VALUES (1, 3, 'b', 1.5, 1, 2, 3, 4.25), (2, NULL, NULL, NULL, NULL, NULL, "
    "NULL, NULL); COMMIT",
    "CREATE TABLE dept (id INT PRIMARY KEY, name VARCHAR(20) NOT NULL, budget NUMERIC(10,2)); "
    "CREATE TABLE emp (id INT PRIMARY KEY, name VARCHAR(20), dept INT REFERENCES dept, salary INT CHECK (salary > 0), "
    "bonus INT DEFAULT 5, code VARCHAR(6) UNIQUE); INSERT INTO dept VALUES (10, 'Sales', 1000.50), (20, 'Labs', NULL); "
    "INSERT INTO emp VALUES (1, 'Ada', 10, 1500, 7, 'A1'), (2, 'Bob', NULL, 900, NULL, NULL); COMMIT",
};

// ---- The corpus

void addLines(const std::filesystem::path& file, std::vector<std::string>* corpus) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.rfind("--", 0) == 0 || line.rfind("known ", 0) == 0) continue;
    // The server's seeds start with the frame's command letter.
    if (file.filename() == "statement-seeds.sql" && line[0] == 'A' && line.size() > 1 && isupper(uint8_t(line[1])))
      line.erase(0, 1);
    corpus->push_back(line);
  }
}

// Quoted statement texts of the SQL tests' sources (a text with an escaped
// quote is left out: it is rare and the seed list holds such names).
void addQuoted(const std::filesystem::path& file, std::vector<std::string>* corpus) {
  static const std::regex statement(
      "\"((?:SELECT|INSERT|UPDATE|DELETE|CREATE|ALTER|DROP|GRANT|REVOKE|DECLARE|SET|CALL|COMMIT|ROLLBACK|OPEN|"
      "FETCH|CLOSE|WRITE|EXECUTE|PREPARE|BEGIN|VALUES) [^\"\\\\]*)\"");
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  for (std::sregex_iterator m(source.begin(), source.end(), statement), end; m != end; ++m)
    corpus->push_back((*m)[1]);
}

std::vector<std::string> loadCorpus() {
  namespace fs = std::filesystem;
  const fs::path here(QV_TEST_SOURCE_DIR);  // tests/sql/exec
  const fs::path tests = here.parent_path().parent_path();
  std::vector<std::string> corpus;
  addLines(tests / "server" / "statement-seeds.sql", &corpus);
  for (const fs::path& folder : {here / "conformance", tests / "sql" / "query" / "conformance"})
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().extension() == ".sql") addLines(entry.path(), &corpus);
  for (const char* folder : {"exec", "query", "checker"})
    for (const auto& entry : fs::directory_iterator(tests / "sql" / folder))
      if (entry.path().extension() == ".cpp" || entry.path().extension() == ".h") addQuoted(entry.path(), &corpus);
  return corpus;
}

// ---- Tokens and mutations

enum class TokenKind { Name, Keyword, Number, Text, Mark };
struct Token {
  TokenKind kind;
  std::string text;
};

// Cuts a statement where the lexer would: names (quoted ones too), numbers
// with their exponent, quoted texts with doubled quotes, single marks.
std::vector<Token> cut(const std::string& s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = uint8_t(s[i]);
    size_t j = i + 1;
    TokenKind kind = TokenKind::Mark;
    if (isspace(c)) {
      ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      for (;; ++j) {
        if (j >= s.size()) break;
        if (s[j] == char(c)) {
          if (j + 1 < s.size() && s[j + 1] == char(c)) {
            ++j;
            continue;
          }
          ++j;
          break;
        }
      }
      kind = c == '"' ? TokenKind::Name : TokenKind::Text;
    } else if (isdigit(c) || (c == '.' && i + 1 < s.size() && isdigit(uint8_t(s[i + 1])))) {
      while (j < s.size() && (isalnum(uint8_t(s[j])) || s[j] == '.' ||
                              ((s[j] == '-' || s[j] == '+') && (s[j - 1] == 'e' || s[j - 1] == 'E'))))
        ++j;
      kind = TokenKind::Number;
    } else if (isalpha(c) || c == '_') {
      while (j < s.size() && (isalnum(uint8_t(s[j])) || s[j] == '_')) ++j;
      std::string upper = s.substr(i, j - i);
      for (char& u : upper) u = char(toupper(uint8_t(u)));
      kind = qvtkLookupKeyword(upper.data(), upper.size()) == QVTK_IDENTIFIER ? TokenKind::Name : TokenKind::Keyword;
    }
    out.push_back({kind, s.substr(i, j - i)});
    i = j;
  }
  return out;
}

std::string join(const std::vector<Token>& tokens) {
  std::string out;
  for (const Token& t : tokens) out += (out.empty() ? "" : " ") + t.text;
  return out;
}

const std::string kLongText = "'" + std::string(70000, 'w') + "'";
const char* const kExtremes[] = {"0",
                                 "-0",
                                 "-1",
                                 "2147483647",
                                 "2147483648",
                                 "-2147483649",
                                 "9223372036854775807",
                                 "9223372036854775808",
                                 "-9223372036854775809",
                                 "999999999999999999999999999999999999999999999999",
                                 "0.00000000000000000000000000000000000000001",
                                 "-99999999999999999999.99999999999",
                                 "1E308",
                                 "1E-400",
                                 "1E99999",
                                 "''",
                                 "' '",
                                 kLongText.c_str(),
                                 "NULL",
                                 "X''",
                                 "B''",
                                 "DATE '0000-00-00'",
                                 "INTERVAL '-99999999' DAY",
                                 "CAST(NULL AS INT)"};
const char* const kNames[] = {"t1",   "t2",   "t3",     "t",      "dept", "emp",  "a",  "b",    "c",
                              "n",    "d",    "e",      "f",      "g",    "id",   "k",  "x",    "v",
                              "name", "code", "salary", "budget", "t2d",  "t1.a", "t.b", "emp.dept",
                              "\"_SYSTEM\"", "DEFINITION_SCHEMA", "INFORMATION_SCHEMA", "\"\""};
const char* const kSubqueries[] = {"(SELECT a FROM t1)",
                                   "(SELECT MAX(b) FROM t1 WHERE a = 1)",
                                   "(SELECT COUNT(*) FROM t2)",
                                   "(SELECT e FROM t2 WHERE d = 7)",
                                   "(SELECT a FROM t1 WHERE a IN (SELECT a FROM t2))",
                                   "(SELECT f FROM t3 WHERE d IS NULL)",
                                   "(SELECT * FROM t3)",
                                   "(SELECT c FROM t1 UNION SELECT g FROM t3)",
                                   "EXISTS (SELECT * FROM t2 WHERE t2.a = t1.a)",
                                   "(VALUES (1, 2))"};

template <size_t N>
std::string pick(std::mt19937_64& rng, const char* const (&list)[N]) {
  return list[rng() % N];
}

// Makes one mangled statement from corpus statements.
class Mangler {
 public:
  Mangler(const std::vector<std::string>& corpus, uint64_t seed) : corpus_(corpus), rng_(seed) {}

  std::string next();

 private:
  struct Mutation {
    const char* name;
    int weight;  // how often it is chosen, against the others
    void (Mangler::*apply)(std::vector<Token>&);
  };
  static const Mutation kMutations[];

  size_t at(const std::vector<Token>& t) { return t.empty() ? 0 : rng_() % t.size(); }
  // A token of the kinds asked for, else any.
  size_t atKind(const std::vector<Token>& t, std::initializer_list<TokenKind> kinds) {
    std::vector<size_t> found;
    for (size_t i = 0; i < t.size(); i++)
      for (TokenKind k : kinds)
        if (t[i].kind == k) found.push_back(i);
    return found.empty() ? at(t) : found[rng_() % found.size()];
  }
  void put(std::vector<Token>& t, size_t i, TokenKind kind, std::string text) {
    if (i < t.size())
      t[i] = {kind, std::move(text)};
    else
      t.push_back({kind, std::move(text)});
  }

  void keep(std::vector<Token>&) {}
  void drop(std::vector<Token>& t) {
    if (!t.empty()) t.erase(t.begin() + long(at(t)));
  }
  void duplicate(std::vector<Token>& t) {
    if (t.empty()) return;
    const size_t i = at(t);
    t.insert(t.begin() + long(i), t[i]);
  }
  void swap(std::vector<Token>& t) {
    if (!t.empty()) std::swap(t[at(t)], t[at(t)]);
  }
  void extreme(std::vector<Token>& t) {
    put(t, atKind(t, {TokenKind::Number, TokenKind::Text}), TokenKind::Text, pick(rng_, kExtremes));
  }
  void rename(std::vector<Token>& t) {
    // Mostly a name of this database, sometimes another statement's.
    std::string name = pick(rng_, kNames);
    if (rng_() % 4 == 0) {
      const std::vector<Token> other = cut(corpus_[rng_() % corpus_.size()]);
      for (const Token& token : other)
        if (token.kind == TokenKind::Name && rng_() % 3 == 0) name = token.text;
    }
    put(t, atKind(t, {TokenKind::Name}), TokenKind::Name, name);
  }
  void subquery(std::vector<Token>& t) {
    const size_t i = atKind(t, {TokenKind::Number, TokenKind::Text});
    if (rng_() % 2)
      put(t, i, TokenKind::Mark, pick(rng_, kSubqueries));
    else
      t.insert(t.begin() + long(std::min(i, t.size())), {TokenKind::Mark, pick(rng_, kSubqueries)});
  }
  void keyword(std::vector<Token>& t) {
    const char* word = qvtkKeywordText(uint16_t(rng_() % (QVTK_LAST_KEYWORD + 1)));
    if (!word) return;
    if (rng_() % 2)
      put(t, at(t), TokenKind::Name, word);
    else
      t.insert(t.begin() + long(at(t)), {TokenKind::Name, word});
  }
  void splice(std::vector<Token>& t) {
    const std::vector<Token> other = cut(corpus_[rng_() % corpus_.size()]);
    t.resize(at(t));
    if (!other.empty()) t.insert(t.end(), other.begin() + long(rng_() % other.size()), other.end());
  }
  // A run of one to four tokens repeated up to a few thousand times: long
  // lists and deep chains of operators, where a cost grows faster than the
  // statement. A run that names a table is left alone: a join of thousands
  // of tables has as many rows as it should, too many to wait for.
  void repeat(std::vector<Token>& t) {
    if (t.empty()) return;
    const size_t from = at(t);
    const size_t to = std::min(t.size(), from + 1 + rng_() % 4);
    for (size_t i = from; i < to; i++) {
      if (t[i].kind == TokenKind::Mark && t[i].text.find("FROM") != std::string::npos) return;  // a subquery
      for (const char* table : {"t1", "t2", "t3", "t", "dept", "emp"})
        if (strcasecmp(t[i].text.c_str(), table) == 0) return;
    }
    std::vector<Token> runs;
    for (int n = 1 + int(rng_() % (rng_() % 2 ? 20 : 3000)); n > 0; --n)
      runs.insert(runs.end(), t.begin() + long(from), t.begin() + long(to));
    t.insert(t.begin() + long(to), runs.begin(), runs.end());
  }
  // Runs it with another statement in one list, in one compound statement
  // or as a cursor's query: what the first leaves (a result set, an open
  // transaction, a cursor) meets the second.
  void pair(std::vector<Token>& t) {
    static const char* const kShapes[][4] = {{"", ";", "", ""},
                                             {"BEGIN", ";", ";", "END"},
                                             {"BEGIN ATOMIC", ";", ";", "END"},
                                             {"DECLARE c CURSOR FOR", "; OPEN c ; FETCH c ;", "; CLOSE c", ""}};
    const auto& shape = kShapes[rng_() % std::size(kShapes)];
    const std::vector<Token> other = cut(corpus_[rng_() % corpus_.size()]);
    if (*shape[0]) t.insert(t.begin(), {TokenKind::Mark, shape[0]});
    t.push_back({TokenKind::Mark, shape[1]});
    t.insert(t.end(), other.begin(), other.end());
    for (const char* tail : {shape[2], shape[3]})
      if (*tail) t.push_back({TokenKind::Mark, tail});
  }

  const std::vector<std::string>& corpus_;
  std::mt19937_64 rng_;
};

// Most kinds keep the statement's syntax, so that it gets past the parser
// to the checks and the executor; kept statements make the objects the
// others use.
const Mangler::Mutation Mangler::kMutations[] = {
    {"keep the statement", 1, &Mangler::keep},  {"drop a token", 2, &Mangler::drop},
    {"duplicate a token", 1, &Mangler::duplicate}, {"swap two tokens", 1, &Mangler::swap},
    {"extreme literal", 4, &Mangler::extreme},  {"another name", 4, &Mangler::rename},
    {"nest a subquery", 3, &Mangler::subquery}, {"insert a keyword", 2, &Mangler::keyword},
    {"splice two statements", 1, &Mangler::splice}, {"pair with another", 2, &Mangler::pair},
    {"repeat a run", 1, &Mangler::repeat},
};

std::string Mangler::next() {
  std::vector<Token> tokens = cut(corpus_[rng_() % corpus_.size()]);
  for (int n = 1 + int(rng_() % 3 == 0) + int(rng_() % 6 == 0); n > 0; --n) {
    static const int total = [] {
      int sum = 0;
      for (const Mutation& m : kMutations) sum += m.weight;
      return sum;
    }();
    int draw = int(rng_() % uint64_t(total));
    const Mutation* m = kMutations;
    while (draw >= m->weight) draw -= (m++)->weight;
    (this->*m->apply)(tokens);
  }
  return join(tokens) + (rng_() % 3 ? "" : ";");
}

// ---- Running in a child

// The session on the small database.
class SmallDatabase : public DataChangeTest {
 public:
  bool made() {
    for (const std::string& statement : kSchema) {
      run(statement);
      if (last_.status != "00000") {
        fprintf(stderr, "setup: %s: %s\n", statement.c_str(), last_.tuples.empty() ? "" : last_.tuples[0].c_str());
        return false;
      }
    }
    return true;
  }
  // False when the session gave no reply at all.
  bool answer(const std::string& statement) {
    last_ = QVLocalReport{};
    const auto start = std::chrono::steady_clock::now();
    run(statement);
    const bool replied = !last_.status.empty();
    if (getenv("QV_SQL_FUZZ_VERBOSE"))
      fprintf(stderr, "%s %s %lld ms <- %.200s\n", last_.status.c_str(),
              last_.tuples.empty() ? "" : last_.tuples[0].c_str(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()),
              statement.c_str());
    run("ROLLBACK");
    return replied;
  }
};

// Made in the child, outside the test framework's runs.
class FuzzDatabase : public SmallDatabase {
 public:
  void TestBody() override {}
};

bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

// Child side: each statement is announced on the pipe before it runs.
[[noreturn]] void child(int fd, int count, const std::function<std::string(int)>& statement) {
  int status = 0;
  {
    FuzzDatabase db;
    if (!db.made()) _exit(3);
    for (int i = 0; i < count && status == 0; i++) {
      const std::string text = statement(i);
      const uint32_t header[2] = {uint32_t(i), uint32_t(text.size())};
      if (!writeAll(fd, header, sizeof header) || !writeAll(fd, text.data(), text.size())) _exit(5);
      if (!db.answer(text)) status = 4;
    }
  }
  _exit(status);
}

// What a child's run left: empty when every statement was answered.
struct Finding {
  std::string what;  // "signal 11", "exit 1", "hang", "no reply"
  int index = -1;
  std::string statement;
};

bool readAll(int fd, void* data, size_t size, std::chrono::steady_clock::time_point deadline) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p1{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p1, 1, int(left.count())) <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    const ssize_t n = read(fd, p, size);
    if (n <= 0) {
      errno = 0;
      return false;
    }
    p += n;
    size -= size_t(n);
  }
  return true;
}

std::optional<Finding> runInChild(int count, const std::function<std::string(int)>& statement,
                                  std::chrono::seconds limit) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Finding{"no pipe", -1, ""};
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    child(fds[1], count, statement);
  }
  close(fds[1]);
  Finding last;
  bool hung = false;
  for (;;) {
    uint32_t header[2];
    if (!readAll(fds[0], header, sizeof header, std::chrono::steady_clock::now() + limit)) {
      hung = errno == ETIMEDOUT;
      break;
    }
    std::string text(header[1], '\0');
    if (!readAll(fds[0], text.data(), text.size(), std::chrono::steady_clock::now() + limit)) break;
    last.index = int(header[0]);
    last.statement = std::move(text);
  }
  close(fds[0]);
  if (hung) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (hung) {
    last.what = "hang";
  } else if (WIFSIGNALED(status)) {
    last.what = "signal " + std::to_string(WTERMSIG(status));
  } else if (WEXITSTATUS(status) == 4) {
    last.what = "no reply";
  } else if (WEXITSTATUS(status) != 0) {
    last.what = "exit " + std::to_string(WEXITSTATUS(status));
  } else {
    return std::nullopt;
  }
  return last;
}

int envInt(const char* name, int otherwise) {
  const char* value = getenv(name);
  return value && *value ? atoi(value) : otherwise;
}

std::string shortened(const std::string& s) { return s.size() > 400 ? s.substr(0, 400) + "..." : s; }

TEST(StatementFuzz, EveryMangledStatementIsAnswered) {
  const std::vector<std::string> corpus = loadCorpus();
  ASSERT_GT(corpus.size(), 500u);
  const std::chrono::seconds limit(envInt("QV_SQL_FUZZ_TIMEOUT", 20));
  if (const char* replay = getenv("QV_SQL_FUZZ_REPLAY")) {
    std::vector<std::string> lines;
    std::ifstream in(replay);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    const auto found = runInChild(int(lines.size()), [&](int i) { return lines[size_t(i)]; }, limit);
    if (found) ADD_FAILURE() << found->what << " at line " << found->index + 1 << ": " << shortened(found->statement);
    return;
  }
  // The default run is a short one: one seed, few statements.
  const int seeds = envInt("QV_SQL_FUZZ", 1);
  const int first = envInt("QV_SQL_FUZZ_SEED", 1);
  const int perSeed = getenv("QV_SQL_FUZZ") ? 300 : 120;
  for (int seed = first; seed < first + seeds; seed++) {
    Mangler mangler(corpus, uint64_t(seed));
    const auto found = runInChild(perSeed, [&](int) { return mangler.next(); }, limit);
    if (found)
      ADD_FAILURE() << found->what << ", seed " << seed << " statement " << found->index << ": "
                    << shortened(found->statement);
  }
}

// Statements the runs above found ending the process or running on,
// reduced; each now gets its answer (0: none, the statement succeeds) in a
// reply that grows with the statement no faster than linearly.
struct Case {
  std::string statement;
  int condition;
  size_t mostConditions = SIZE_MAX;
};

std::string repeated(const std::string& head, const std::string& item, int n, const char* separator = ", ") {
  std::string text = head + item;
  for (int i = 1; i < n; i++) text += separator + item;
  return text;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      // A result set left unread when the compound statement ended the
      // transaction was read from the freed transaction's interfaces.
      {"BEGIN SELECT a FROM t1; ROLLBACK; END", 0},
      {"BEGIN SELECT a FROM t1; COMMIT; END", 0},
      // One error per item, each with the whole statement's text.
      {repeated("SELECT a FROM t1 ORDER BY ", "a", 3000), 302},
      {repeated("SELECT ", "nowhere", 3000) + " FROM t1", 226},
      // Too deep a chain of operators: one error, not one per level.
      {repeated("SELECT ", "'a'", 1500, " || ") + " FROM t1", 487, 8},
      {repeated("SELECT ", "7", 1500, " % ") + " FROM t1", 487, 8},
  };
  return kCases;
}

class StatementCases : public SmallDatabase {
 protected:
  void SetUp() override { ASSERT_TRUE(made()); }
};

TEST_F(StatementCases, FoundStatementsAreAnswered) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(shortened(c.statement));
    run(c.statement);
    ASSERT_FALSE(last_.status.empty());
    const Numbers got = reported();
    EXPECT_EQ(got.empty() ? 0 : got.front(), c.condition);
    EXPECT_LE(got.size(), c.mostConditions);
    size_t replied = 0;
    for (const std::string& tuple : last_.tuples) replied += tuple.size();
    EXPECT_LT(replied, 64 * c.statement.size() + 4096);
    run("ROLLBACK");
  }
}

}  // namespace
}  // namespace qvdatachangetest
