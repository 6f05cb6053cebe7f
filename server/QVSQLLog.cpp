#include "QVSQLLog.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "KSCipher.h"
#include "QVAgentConnection.h"
#include "QVLogText.h"
#include "QVPrint.h"
#include "QVServer.h"
#include "QVSession.h"

namespace {

constexpr size_t kLineBytes = 32;
constexpr size_t kGroupBytes = 4;

// The server's SQL log when the connection writes it, else null.
QVPrint* logOf(QVAgentConnection* connection) {
  if (!connection || !connection->logSQL || !connection->server) return nullptr;
  return qvsrvSQLLog(connection->server);
}

QVAgentConnection* connectionOf(QVSession* session) { return session ? session->connection : nullptr; }

std::string head(const char* kind, QVAgentConnection* connection, QVSession* session) {
  char text[96];
  snprintf(text, sizeof text, "--%s %08x %08x %s", kind, uint32_t(connection->connectionKey), session->logKey,
           qvacTimeText(connection));
  return text;
}

// The text as it goes to the file: in clear, or for an enciphered database
// enciphered under the connection key and the hex text's length, as hex.
std::string storedText(QVAgentConnection* connection, const char* text, size_t length) {
  KSCipher* cipher = qvsrvDatabaseCipher(connection->server);
  if (!cipher) return std::string(text, length);
  const size_t hexLength = qvacHexDumpLength(length, false);
  std::vector<uint8_t> enciphered(length);
  kscEncipherRecord(cipher, connection->connectionKey, uint32_t(hexLength), text, enciphered.data(), length);
  std::string hex(hexLength + 1, '\0');
  hex.resize(qvacHexDump(enciphered.data(), length, hex.data(), false));
  return hex;
}

// A text of an entry between quotes, its line ends written as \n and \r so
// that the entry stays one line. A name from the client (escapeQuotes) also
// has '"' and '\' escaped with a backslash, so that the session line keeps
// its two texts apart; a condition's tuple, whose quotes are the tuple's
// own, is written as it is.
std::string entryText(const char* text, bool escapeQuotes) {
  return "\"" + qvsrvLogText(text ? text : "", escapeQuotes) + "\"";
}

}  // namespace

void qvsesWriteLogSQLHeader(QVSession* session, const char* kind, const char* text) {
  QVAgentConnection* connection = connectionOf(session);
  QVPrint* log = logOf(connection);
  if (!log) return;
  qvprWrite(log, (head(kind, connection, session) + " " + entryText(text, false)).c_str());
}

void qvsesWriteLogSQLData(QVSession* session, const char* kind, const char* text, size_t length) {
  QVAgentConnection* connection = connectionOf(session);
  QVPrint* log = logOf(connection);
  if (!log || !text || length == 0) return;
  const std::string stored = storedText(connection, text, length);
  const std::string header = head(kind, connection, session) + " " + std::to_string(stored.size());
  qvprWritePair(log, header.c_str(), stored.c_str());
}

void qvsesWriteLogSQLSession(QVSession* session, const char* userName, const char* sessionName) {
  QVAgentConnection* connection = connectionOf(session);
  QVPrint* log = logOf(connection);
  if (!log) return;
  const std::string line = head("1", connection, session) + " " + entryText(userName, true) + " " +
                           entryText(sessionName, true);
  qvprWrite(log, line.c_str());
}

void qvsesWriteLogSQLSessionEnd(QVSession* session) {
  QVAgentConnection* connection = connectionOf(session);
  QVPrint* log = logOf(connection);
  if (log) qvprWrite(log, head("3", connection, session).c_str());
}

void qvacWriteLogSQLOpen(QVAgentConnection* connection) {
  QVPrint* log = logOf(connection);
  if (!log) return;
  char line[96];
  snprintf(line, sizeof line, "--0 %08x %s %08x", uint32_t(connection->connectionKey), qvacTimeText(connection),
           kscCipherKeyId(qvsrvDatabaseCipher(connection->server)));
  qvprWrite(log, line);
  connection->sqlLogOpened = 1;
}

void qvacWriteLogSQLClose(QVAgentConnection* connection) {
  QVPrint* log = logOf(connection);
  if (!log || !connection->sqlLogOpened) return;
  char line[64];
  snprintf(line, sizeof line, "--5 %08x %s", uint32_t(connection->connectionKey), qvacTimeText(connection));
  qvprWrite(log, line);
}

size_t qvacHexDumpLength(size_t n, bool endMark) {
  const size_t full = n / kLineBytes;
  const size_t rest = n % kLineBytes;
  size_t length = full * 82;
  if (rest == 0 && full > 0) length--;
  if (rest > 0) {
    length += 1 + 10 * (rest / kGroupBytes);
    if (rest % kGroupBytes) length += 2 + 2 * (rest % kGroupBytes);
  }
  return length + (endMark ? 1 : 0);
}

size_t qvacHexDump(const uint8_t* bytes, size_t n, char* buffer, bool endMark) {
  static const char kDigits[] = "0123456789ABCDEF";
  size_t at = 0;
  for (size_t i = 0; i < n; i++) {
    if (i % kLineBytes == 0) {
      if (i) buffer[at++] = '\n';
      buffer[at++] = ' ';
    }
    if (i % kGroupBytes == 0) {
      buffer[at++] = ' ';
      buffer[at++] = ' ';
    }
    buffer[at++] = kDigits[bytes[i] >> 4];
    buffer[at++] = kDigits[bytes[i] & 15];
  }
  if (endMark) buffer[at++] = ';';
  buffer[at] = '\0';
  return at;
}
