// What the TPC-B-like benchmarks share: pgbench's four tables at a scale
// (100,000 accounts, 10 tellers and 1 branch per unit, every balance 0,
// primary keys on the ids as pgbench -i makes them) loaded into a new
// database through the table layer and into a PostgreSQL cluster by
// pgbench -i; and a plain-frame client of the server over TCP 127.0.0.1
// that logs in as _SYSTEM. Loading is never measured. Any failure while
// loading ends the program.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "BenchLocalServer.h"
#include "KSByteOrder.h"
#include "KSSecureSocket.h"

namespace qvbench {

constexpr int32_t kAccountsPerScale = 100000, kTellersPerScale = 10;
// pgbench's widths; its filler of accounts is blank, of the others NULL.
// history's time keeps its zone: CURRENT_TIMESTAMP is not taken into a
// TIMESTAMP column here (error 231), and nothing reads the time back.
constexpr uint32_t kAccountsFiller = 84;

inline const char* const kTpcbTables =
    "CREATE TABLE branches (bid INTEGER PRIMARY KEY, bbalance INTEGER, filler CHAR(88)); "
    "CREATE TABLE tellers (tid INTEGER PRIMARY KEY, bid INTEGER, tbalance INTEGER, filler CHAR(84)); "
    "CREATE TABLE accounts (aid INTEGER PRIMARY KEY, bid INTEGER, abalance INTEGER, filler CHAR(84)); "
    "CREATE TABLE history (tid INTEGER, bid INTEGER, aid INTEGER, delta INTEGER, mtime TIMESTAMP WITH TIME ZONE, filler CHAR(22)); "
    "COMMIT";

// Rows ids 1..count of a table whose columns are (id, bid, balance, filler)
// or, for branches, (id, balance, filler); bid = (id - 1) / perBranch + 1.
inline void loadTpcbTable(LocalServer& q, QVTTransaction* t, const char* name, int32_t count, int32_t perBranch) {
  static const std::string blank(kAccountsFiller, ' ');
  QVTTableHandle* handle = openTableForLoad(q, t, name);
  const bool branches = perBranch == 1;
  for (int32_t id = 1; id <= count; id++) {
    QVTRow* row = qvtInsertRow(handle);
    setIntColumn(row, 0, id);
    if (branches) {
      setIntColumn(row, 1, 0);
    } else {
      setIntColumn(row, 1, (id - 1) / perBranch + 1);
      setIntColumn(row, 2, 0);
      if (perBranch == kAccountsPerScale) qvtSetColumnValue(row, 3, blank.data(), kAccountsFiller);
    }
    if (!qvtEndRowUpdate(row)) die(q.program, std::string("a loaded row of ") + name + " was refused");
    qvtReleaseRow(row);
  }
}

// A new database "bench" in the installation root with the tables at scale.
inline void loadTpcbDatabase(const char* program, const std::string& root, int32_t scale) {
  LocalServer q{program};
  openLocalServer(q, root);
  runSql(q, kTpcbTables);
  QVTTransaction* t =
      qvtBeginTransaction(q.server.database, 3, QVTAccessReadWrite, QVTDisciplineLocking, nullptr, nullptr);
  loadTpcbTable(q, t, "BRANCHES", scale, 1);
  loadTpcbTable(q, t, "TELLERS", scale * kTellersPerScale, kTellersPerScale);
  loadTpcbTable(q, t, "ACCOUNTS", scale * kAccountsPerScale, kAccountsPerScale);
  if (qvtCommitTransaction(t) != 0) die(program, "the loaded rows cannot be committed");
  closeLocalServer(q);
}

// ---- The client side of the protocol ----

class Wire {
 public:
  Wire() = default;
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;
  ~Wire() { close(); }
  // Connected, the plain channel set up and _SYSTEM logged in; an
  // auto-commit session (Z) unless autoCommit is false (2: a transaction
  // spans requests until its COMMIT).
  bool login(int port, const std::string& session, bool autoCommit = true) {
    socket_ = ksssSocket();
    return socket_ && ksssConnect(socket_, 0x7f000001, port) && ksssSecureSocket(socket_) &&
           ask("S").rfind("00000$", 0) == 0 &&
           ask((autoCommit ? "Z$" : "2$") + session + "$_SYSTEM$$bench").rfind("00000$msg=CONNECT OK", 0) == 0;
  }
  bool send(const std::string& text) { return socket_ && ksssSendLength(socket_, text.data(), text.size()); }
  bool receive(std::string* text) {
    const int64_t n = ksssReceiveLength(socket_, 1u << 30);
    if (n < 0) return false;
    text->resize(size_t(n));
    return n == 0 || ksssReceive(socket_, text->data(), size_t(n));
  }
  std::string ask(const std::string& text) {
    std::string reply;
    return send(text) && receive(&reply) ? reply : "<failed>";
  }
  // The single row of a one-column query sent with D; its value's bytes
  // (row-batch.md) in value; false unless exactly one row came.
  bool queryOneValue(const std::string& sql, std::string* value, std::string* why) {
    std::string header, line;
    if (!send("D0000000010" + sql) || !receive(&header) || header.rfind("00000$rows=", 0) != 0 || !receive(&line) ||
        line.rfind("00000$rows=1$", 0) != 0 || line.find("$done=1") == std::string::npos || !receive(value) ||
        value->size() < 5 || load_be32(value->data()) != 1) {
      *why = header + " " + line;
      return false;
    }
    value->erase(0, 4);
    return true;
  }
  void close() {
    if (!socket_) return;
    ksssSendLength(socket_, "0", 1);
    ksssClose(socket_);
    socket_ = nullptr;
  }

 private:
  KSSecureSocket* socket_ = nullptr;
};

// A whole number in the batch's integer form (INTEGER, LONGINT: a length
// byte of 1 to 4 or 8, then the number) or, when decimal, in its number
// form (SUM's NUMERIC: length, exponent, sign, 16-bit words most
// significant first); false for anything else.
inline bool batchWholeNumber(const std::string& bytes, bool decimal, int64_t* out) {
  if (bytes.empty() || bytes.size() != size_t(uint8_t(bytes[0])) + 1) return false;
  const size_t length = uint8_t(bytes[0]);
  uint64_t value = 0;
  if (!decimal) {
    if (length == 0 || (length > 4 && length != 8)) return false;
    for (size_t i = 1; i <= length; i++) value = value << 8 | uint8_t(bytes[i]);
    *out = length == 4 ? int64_t(int32_t(uint32_t(value))) : int64_t(value);
    return true;
  }
  if (length == 1 && bytes[1] == 0) return *out = 0, true;
  if (length < 4 || length % 2 != 0 || length > 10) return false;
  const int exponent = int8_t(bytes[1]);
  for (size_t i = 3; i < bytes.size(); i += 2) value = value << 16 | load_be16(bytes.data() + i);
  for (int e = 0; e < exponent; e++) value *= 10;
  for (int e = 0; e > exponent; e--) {
    if (value % 10 != 0) return false;
    value /= 10;
  }
  *out = bytes[2] ? -int64_t(value) : int64_t(value);
  return true;
}

}  // namespace qvbench
