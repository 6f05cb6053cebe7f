#include "QVCDatabaseConnection.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KSHostAddress.h"
#include "KSTimeZone.h"
#include "QVArray.h"
#include "QVCErrorMetaData.h"
#include "QVCRowHandler.h"
#include "QVCTimeZones.h"

namespace {

const char* gClassError = "";

constexpr size_t kBlobPiece = 16384;
// The largest object a reply may announce; what the wire format's 32-bit
// signed sizes can carry.
constexpr int64_t kMaximumObject = 0x7FFFFFFF;

const char* kNotConnected = "Socket is not connected";
const char* kWriteFailed = "Write message failed";
const char* kReadFailed = "Read message failed";

bool connectedOrError(QVCDatabaseConnection* c, const char* text = kNotConnected) {
  if (c->socket && qvccsConnected(c->socket)) return true;
  c->lastError = text;
  return false;
}

QVCMetaData* fail(QVCDatabaseConnection* c, const char* text, bool close) {
  if (close) qvcdcClose(c);
  c->lastError = text;
  return nullptr;
}

std::string upper(const char* text) {
  std::string out = text ? text : "";
  for (char& ch : out) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  return out;
}

const char* orEmpty(const char* text) { return text ? text : ""; }

// A reply frame is a status of five letters or digits, then its "$" fields.
bool wellFormedReply(const char* text) {
  for (int i = 0; i < 5; i++)
    if (!isalnum(static_cast<unsigned char>(text[i]))) return false;
  return text[5] == 0 || text[5] == '$';
}

// The reply of a frame read whole (the text is taken). A frame without one
// (none came, or another kind of frame read out of step, or damage) fails
// the call and closes the connection, since what follows it cannot be
// trusted either.
QVCMetaData* parseReply(QVCDatabaseConnection* c, char* text) {
  if (!text || !wellFormedReply(text)) {
    free(text);
    return fail(c, kReadFailed, true);
  }
  return qvcmdMetaDataFromResultString(c, text);
}

// Sends one whole message and reads its reply (the request pattern).
QVCMetaData* request(QVCDatabaseConnection* c, const std::string& message) {
  if (!c) return nullptr;
  if (!connectedOrError(c)) return nullptr;
  if (!qvccsWriteMessage(c->socket, message.c_str())) return fail(c, kWriteFailed, true);
  return parseReply(c, qvccsReadMessage(c->socket));
}

// Latin-1 to UTF-8: each byte is the code point of the same value.
std::string toUTF8(const char* data, size_t length) {
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; i++) {
    auto byte = static_cast<unsigned char>(data[i]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
    } else {
      out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return out;
}

// Reads the statement batch "~<n>~<reply 1>~...~<reply n>" into n replies.
QVCMetaData* readBatchReplies(QVCDatabaseConnection* c, char* text) {
  QVArray* pieces = qvcmdSplitBatchReplies(text);
  free(text);
  int32_t count = qvaCount(pieces);
  long n = count > 1 ? strtol(static_cast<const char*>(qvaObjectAtIndex(pieces, 1)), nullptr, 10) : 0;
  bool whole = n > 0 && n <= count - 2;  // else it announces other replies than it holds
  for (long i = 0; whole && i < n; i++)
    whole = wellFormedReply(static_cast<const char*>(qvaObjectAtIndex(pieces, static_cast<int32_t>(i + 2))));
  if (!whole) {
    qvaRelease(pieces);
    c->lastError = kReadFailed;
    return nullptr;
  }
  QVArray* replies = qvaAllocInit(0);
  QVCMetaData* last = nullptr;
  for (long i = 0; i < n; i++) {
    const char* piece = static_cast<const char*>(qvaObjectAtIndex(pieces, static_cast<int32_t>(i + 2)));
    last = qvcmdMetaDataFromResultString(c, strdup(piece));
    qvaAddObject(replies, last);
  }
  qvaRelease(pieces);
  qvcmdSetMetaDataArray(last, replies);
  c->batchResults = replies;
  return last;
}

bool isStatement(const char* prefix) { return prefix[0] == 'A' || prefix[0] == 'D' || prefix[0] == 'd'; }

// Reads the batch that a fetch reply announces, remembering its size for the
// row handler. NULL when the reply announces none or the read failed.
void* readAnnouncedBatch(QVCDatabaseConnection* c, const QVCMetaData* fetchReply) {
  if (qvcmdBatchSize(fetchReply) <= 0 || qvcmdRowCount(fetchReply) <= 0) return nullptr;
  uint32_t size = 0;
  void* batch = qvccsReadRawData(c->socket, static_cast<uint32_t>(qvcmdBatchSize(fetchReply)), &size);
  if (!batch) {
    c->lastError = kReadFailed;
    return nullptr;
  }
  qvcrhRememberBatch(batch, size);
  return batch;
}

// The handle an upload's reply carries (the reply is taken). Without one
// the upload failed: refused by the server (dataError), or a reply that
// carries none is a damaged one.
QVCBlobHandle* handleOfUpload(QVCDatabaseConnection* c, QVCMetaData* reply, const char* dataError) {
  QVCBlobHandle* handle = qvcbhMakeCopy(qvcmdBlobHandle(reply));
  if (reply && !handle) c->lastError = qvcmdErrorsFound(reply) ? dataError : kReadFailed;
  qvcmdRelease(reply);
  return handle;
}

QVCBlobHandle* writeObject(QVCDatabaseConnection* c, char letter, const void* bytes, size_t count,
                           const char* prefixError, const char* dataError) {
  if (!c || !bytes || bytes == qvcNull() || count == 0) return nullptr;
  if (count > static_cast<size_t>(kMaximumObject)) return nullptr;
  if (!connectedOrError(c)) return nullptr;
  char prefix[16];
  snprintf(prefix, sizeof prefix, "%c%010d", letter, static_cast<int>(count));
  if (!qvccsWriteMessage(c->socket, prefix)) {
    c->lastError = prefixError;
    return nullptr;
  }
  if (!qvccsWriteRawData(c->socket, bytes, count)) {
    c->lastError = dataError;
    return nullptr;
  }
  return handleOfUpload(c, parseReply(c, qvccsReadMessage(c->socket)), dataError);
}

bool validHandle(const QVCBlobHandle* handle) { return strlen(handle) == QVC_BLOB_HANDLE_LENGTH; }

// The 24 digits of a handle "@'<digits>'".
std::string handleDigits(const QVCBlobHandle* handle) { return std::string(handle + 2, 24); }

// Sends a large-object read request and reads its reply, giving the byte
// count the server announces (the caller checks it); false with failure as
// the connection's error. The bytes themselves follow on the socket.
bool requestObjectBytes(QVCDatabaseConnection* c, const std::string& message, const char* failure, int* size) {
  if (!qvccsWriteMessage(c->socket, message.c_str())) {
    c->lastError = failure;
    return false;
  }
  QVCMetaData* reply = parseReply(c, qvccsReadMessage(c->socket));
  *size = qvcmdBatchSize(reply);
  const bool ok = reply && reply->errorClass && !qvcmdErrorsFound(reply);
  qvcmdRelease(reply);
  if (!ok) c->lastError = failure;
  return ok;
}

// Zone names go into SQL text; only these characters are ever sent.
bool plainZoneName(const char* name) {
  if (!name || !*name) return false;
  for (const char* p = name; *p; p++) {
    if (!isalnum(static_cast<unsigned char>(*p)) && !strchr("_+-/:", *p)) return false;
  }
  return true;
}

}  // namespace

extern "C" {

QVCDatabaseConnection* qvcdcConnectToDatabaseUsingPortRM(const char* host, int port, const char* password,
                                                         const char** error) {
  const char* unused;
  if (!error) error = &unused;
  *error = "";
  QVCClientSocket* socket = qvccsAllocInit(port, host);
  if (!socket) {
    *error = "No socket available";
    return nullptr;
  }
  if (socket->hostAddress == 0) {
    *error = "No such host";
    qvccsRelease(socket);
    return nullptr;
  }
  if (!qvccsConnect(socket)) {
    *error = "Could not connect to database";
    qvccsRelease(socket);
    return nullptr;
  }
  if (!qvccsSecureCommunication(socket)) {
    *error = "Could not secure socket to server";
    qvccsRelease(socket);
    return nullptr;
  }
  std::string login = std::string("S") + orEmpty(password);
  if (!qvccsWriteMessage(socket, login.c_str())) {
    *error = kWriteFailed;
    qvccsRelease(socket);
    return nullptr;
  }
  char* reply = qvccsReadMessage(socket);
  if (!reply || strncmp(reply, "00000", 5) != 0) {
    free(reply);
    *error = "Incorrect database password";
    qvccsRelease(socket);
    return nullptr;
  }
  auto* c = static_cast<QVCDatabaseConnection*>(calloc(1, sizeof(QVCDatabaseConnection)));
  if (!c) {
    free(reply);
    qvccsRelease(socket);
    *error = "No socket available";
    return nullptr;
  }
  c->socket = socket;
  c->lastError = "";
  snprintf(c->hostName, sizeof c->hostName, "%s", socket->hostName);
  if (strlen(reply) < 7) {
    snprintf(c->databaseName, sizeof c->databaseName, "<Unknown>");
  } else {
    const char* name = reply + 6;
    size_t length = strcspn(name, ".");
    if (length >= sizeof c->databaseName) length = sizeof c->databaseName - 1;
    memcpy(c->databaseName, name, length);
    c->databaseName[length] = 0;
  }
  free(reply);
  snprintf(c->sessionID, sizeof c->sessionID, "SessionID");
  c->rollbackAfterError = 1;
  c->inputCharacterSet = -1;
  c->outputCharacterSet = -1;
  return c;
}

QVCDatabaseConnection* qvcdcConnectToDatabaseUsingPort(const char* host, int port, const char* password) {
  return qvcdcConnectToDatabaseUsingPortRM(host, port, password, &gClassError);
}

QVCDatabaseConnection* qvcdcConnectToDatabaseRM(const char* database, const char* host, const char* password,
                                                const char** error) {
  (void)database;
  (void)password;
  const char* unused;
  if (!error) error = &unused;
  // The per-host daemon that names a database's port is not part of this
  // build: a name is refused with the daemon handler's own texts.
  *error = ksipGetHostAddress(host && *host ? host : "localhost") == 0 ? "No such host" : "No QVExec found on host";
  return nullptr;
}

QVCDatabaseConnection* qvcdcConnectToDatabase(const char* database, const char* host, const char* password) {
  return qvcdcConnectToDatabaseRM(database, host, password, &gClassError);
}

QVCDatabaseConnection* qvcdcConnectToDatabaseOnThisHost(const char* database, const char* password) {
  const char* host = ksipThisHostName();
  return qvcdcConnectToDatabase(database, host && *host ? host : "localhost", password);
}

const char* qvcdcClassErrorMessage(void) { return gClassError; }
const char* qvcdcErrorMessage(const QVCDatabaseConnection* c) { return c ? c->lastError : nullptr; }
const char* qvcdcDatabaseName(const QVCDatabaseConnection* c) { return c ? c->databaseName : nullptr; }
const char* qvcdcHostName(const QVCDatabaseConnection* c) { return c ? c->hostName : nullptr; }
const char* qvcdcSessionID(const QVCDatabaseConnection* c) { return c ? c->sessionID : nullptr; }

void qvcdcSetSessionID(QVCDatabaseConnection* c, const char* session) {
  if (c) snprintf(c->sessionID, sizeof c->sessionID, "%s", orEmpty(session));
}

int qvcdcConnected(const QVCDatabaseConnection* c) { return c ? qvccsConnected(c->socket) : 0; }

QVCMetaData* qvcdcSetDatabasePassword(QVCDatabaseConnection* c, const char* password) {
  return request(c, std::string("T") + orEmpty(password));
}

QVCMetaData* qvcdcCreateSession(QVCDatabaseConnection* c, const char* session, const char* user,
                                const char* password, const char* osUser) {
  std::string message = std::string("2$") + orEmpty(session) + "$" + upper(user) + "$" + orEmpty(password) + "$" +
                        orEmpty(osUser);
  QVCMetaData* reply = request(c, message);
  if (!reply || qvcmdErrorsFound(reply)) return reply;
  char zone[128];
  qvctzLocalTimeZoneName(zone, sizeof zone);
  if (!plainZoneName(zone)) return reply;
  std::string set = std::string("SET TIME ZONE '") + zone + "';";
  QVCMetaData* zoneReply = qvcdcExecuteDirectSQL(c, set.c_str());
  if (zoneReply && qvcmdErrorsFound(zoneReply)) {
    qvcmdRelease(reply);
    qvcmdMarkAsWarning(zoneReply);
    return zoneReply;
  }
  qvcmdRelease(zoneReply);
  return reply;
}

QVCMetaData* qvcdcSetSessionUser(QVCDatabaseConnection* c, const char* user, const char* password,
                                 const char* osUser) {
  if (!c) return nullptr;
  std::string session = c->sessionID;
  return qvcdcCreateSession(c, session.c_str(), user, password, osUser);
}

QVCMetaData* qvcdcSetPasswordForUser(QVCDatabaseConnection* c, const char* user, const char* newPassword,
                                     const char* oldPassword) {
  return request(c, "5$" + upper(user) + "$" + orEmpty(newPassword) + "$" + orEmpty(oldPassword));
}

int qvcdcSetRollbackAfterError(QVCDatabaseConnection* c, int flag) {
  if (!c) return 1;
  c->rollbackAfterError = flag;
  if (!connectedOrError(c)) return 0;
  std::string message = std::string("6") + std::to_string(flag);
  if (!qvccsWriteMessage(c->socket, message.c_str())) {
    fail(c, kWriteFailed, true);
    return 0;
  }
  return 1;
}

void qvcdcSeterrorsFromQVExec(QVCDatabaseConnection* c, int flag) {
  if (c) c->errorsFromQVExec = flag;
}
int qvcdcGeterrorsFromQVExec(const QVCDatabaseConnection* c) { return c ? c->errorsFromQVExec : 0; }

QVCMetaData* qvcdcDisconnect(QVCDatabaseConnection* c, const char* session) {
  return request(c, std::string("4$3$") + orEmpty(session));
}
QVCMetaData* qvcdcDisconnectAll(QVCDatabaseConnection* c) { return request(c, "4$2"); }
QVCMetaData* qvcdcDisconnectDefault(QVCDatabaseConnection* c) { return request(c, "4$0"); }
QVCMetaData* qvcdcDisconnectCurrent(QVCDatabaseConnection* c) { return request(c, "4$1"); }
QVCMetaData* qvcdcSetConnection(QVCDatabaseConnection* c, const char* session) {
  return request(c, std::string("3$") + orEmpty(session));
}
QVCMetaData* qvcdcSetConnectionToDefault(QVCDatabaseConnection* c) { return request(c, "3"); }

QVCMetaData* qvcdcExecuteCommand(QVCDatabaseConnection* c, const char* prefix, const char* data, size_t length) {
  if (!c) return nullptr;
  if (!connectedOrError(c)) return nullptr;
  if (!data) length = 0;
  const char* statement = data;
  size_t statementLength = length;
  std::string converted;
  if (c->inputCharacterSet == 1 && length) {
    converted = toUTF8(data, length);
    data = converted.data();
    length = converted.size();
  }
  size_t prefixLength = strlen(prefix);
  if (prefixLength + length >= 0xFFFFFFFFu) return fail(c, kWriteFailed, false);
  // One send for the whole request: a statement costs one write, not three.
  std::string frame;
  frame.reserve(prefixLength + length);
  frame.append(prefix, prefixLength).append(data ? data : "", length);
  if (!qvccsWriteFrame(c->socket, frame.data(), frame.size())) return fail(c, kWriteFailed, true);
  // File requests during the statement may name only what the statement names.
  if (isStatement(prefix)) qvccsSetPendingStatement(c->socket, statement, statementLength);
  char* reply = qvccsReadMessage(c->socket);
  if (isStatement(prefix) && prefix[0] == 'A') qvccsSetPendingStatement(c->socket, nullptr, 0);
  if (!reply) {
    qvccsSetPendingStatement(c->socket, nullptr, 0);
    return fail(c, kReadFailed, true);
  }
  if (reply[0] == '~') return readBatchReplies(c, reply);
  return parseReply(c, reply);
}

QVCMetaData* qvcdcExecuteDirectSQL(QVCDatabaseConnection* c, const char* sql) {
  return qvcdcExecuteDirectSQLWithLength(c, sql, sql ? static_cast<int>(strlen(sql)) : 0);
}

QVCMetaData* qvcdcExecuteDirectSQLWithLength(QVCDatabaseConnection* c, const char* sql, int length) {
  return qvcdcExecuteCommand(c, "A", sql, length > 0 ? static_cast<size_t>(length) : 0);
}

int qvcdcWriteDataDirect(QVCDatabaseConnection* c, const void* bytes, int count) {
  if (!c) return 0;
  if (!connectedOrError(c)) return 0;
  return qvccsWriteRawData(c->socket, bytes, count > 0 ? static_cast<size_t>(count) : 0);
}

QVCMetaData* qvcdcMetaDataDirect(QVCDatabaseConnection* c) {
  if (!c) return nullptr;
  if (!connectedOrError(c)) return nullptr;
  char* reply = qvccsReadMessage(c->socket);
  if (!reply) return fail(c, kReadFailed, true);
  return parseReply(c, reply);
}

static QVCMetaData* executeWithFetch(QVCDatabaseConnection* c, char letter, const char* sql, int rows,
                                     void** batch) {
  if (!c) return nullptr;
  if (!batch) {
    c->lastError = "No object to hold pre-fetched data";
    return nullptr;
  }
  *batch = nullptr;
  if (!connectedOrError(c)) return nullptr;
  char prefix[16];
  snprintf(prefix, sizeof prefix, "%c%010d", letter, rows);
  QVCMetaData* reply = qvcdcExecuteCommand(c, prefix, sql, sql ? strlen(sql) : 0);
  if (!reply || qvcmdErrorsFound(reply)) {
    if (c->socket) qvccsSetPendingStatement(c->socket, nullptr, 0);
    return reply;
  }
  char* text = qvccsReadMessage(c->socket);
  qvccsSetPendingStatement(c->socket, nullptr, 0);
  if (!text) {
    qvcmdRelease(reply);
    return fail(c, kReadFailed, true);
  }
  QVCMetaData* fetchReply = parseReply(c, text);
  qvcmdTakeFetchMetaDataFrom(reply, fetchReply);
  *batch = readAnnouncedBatch(c, fetchReply);
  qvcmdRelease(fetchReply);
  return reply;
}

QVCMetaData* qvcdcExecuteDirectSQLWithFetch(QVCDatabaseConnection* c, const char* sql, int rows, void** batch) {
  return executeWithFetch(c, 'D', sql, rows, batch);
}

QVCMetaData* qvcdcExecuteDirectSQLWithFetchAndAutoCommit(QVCDatabaseConnection* c, const char* sql, int rows,
                                                         void** batch) {
  return executeWithFetch(c, 'd', sql, rows, batch);
}

QVCBlobHandle* qvcdcWriteBLOB(QVCDatabaseConnection* c, const void* bytes, int count) {
  if (count <= 0) return nullptr;
  return writeObject(c, 'H', bytes, static_cast<size_t>(count), "Write BLOB prefix failed", "Write BLOB data failed");
}

QVCBlobHandle* qvcdcWriteBLOBFromFILE(QVCDatabaseConnection* c, FILE* stream, int size) {
  if (!c || size <= 0) return nullptr;
  QVCBlobHandle* handle = nullptr;
  char prefix[16];
  std::string piece(kBlobPiece, '\0');
  int64_t left = size;
  if (!stream) {
    c->lastError = "Could not open file";
    return nullptr;
  }
  if (!connectedOrError(c)) goto done;
  snprintf(prefix, sizeof prefix, "H%010d", size);
  if (!qvccsWriteMessage(c->socket, prefix)) {
    c->lastError = "Write BLOB prefix failed";
    goto done;
  }
  while (left > 0) {
    size_t want = left < static_cast<int64_t>(kBlobPiece) ? static_cast<size_t>(left) : kBlobPiece;
    size_t got = fread(piece.data(), 1, want, stream);
    if (got == 0) {
      // The server still waits for the rest of the object: drop the
      // connection without a goodbye, which it would take for object bytes.
      c->lastError = "Size of file mismatch with given size";
      qvccsDisconnect(c->socket);
      goto done;
    }
    if (!qvccsWriteRawData(c->socket, piece.data(), got)) {
      c->lastError = "Write BLOB data failed";
      goto done;
    }
    left -= static_cast<int64_t>(got);
  }
  handle = handleOfUpload(c, parseReply(c, qvccsReadMessage(c->socket)), "Write BLOB data failed");
done:
  fclose(stream);
  return handle;
}

QVCBlobHandle* qvcdcWriteBLOBFromFile(QVCDatabaseConnection* c, const char* path, int size) {
  if (!c || size <= 0) return nullptr;
  FILE* stream = path ? fopen(path, "re") : nullptr;
  if (!stream) {
    c->lastError = "Could not open file";
    return nullptr;
  }
  return qvcdcWriteBLOBFromFILE(c, stream, size);
}

void* qvcdcReadBLOB(QVCDatabaseConnection* c, const QVCBlobHandle* handle) {
  if (!c || !handle) return nullptr;
  if (!validHandle(handle)) {
    c->lastError = "Illegal BLOB handle";
    return nullptr;
  }
  if (!connectedOrError(c)) return nullptr;
  int size = 0;
  if (!requestObjectBytes(c, std::string("J") + handleDigits(handle), "Read BLOB failed", &size)) return nullptr;
  // The handle names the object's size: a server announcing more is not
  // followed (its bytes would put the stream out of step).
  if (size < 0 || size > qvcbhBlobSize(handle)) {
    qvccsDisconnect(c->socket);
    c->lastError = "Read BLOB failed";
    return nullptr;
  }
  // One byte more than the object, so that a CLOB can be terminated in place.
  void* block = qvccsReceiveBlock(c->socket, static_cast<size_t>(size), 1);
  if (!block) {
    c->lastError = "Read BLOB failed";
    return nullptr;
  }
  // The block's only count is the handle's size, which a caller reads up to:
  // fewer bytes are a damaged reply (read, so that the stream stays in step).
  if (size != qvcbhBlobSize(handle)) {
    free(block);
    c->lastError = "Read BLOB failed";
    return nullptr;
  }
  static_cast<char*>(block)[size] = 0;
  return block;
}

void* qvcdcReadBLOBChunk(QVCDatabaseConnection* c, const QVCBlobHandle* handle, int offset, int* length,
                         void* buffer) {
  if (!c || !handle || !buffer || !length) return nullptr;
  if (!validHandle(handle)) {
    c->lastError = "Illegal BLOB handle";
    return nullptr;
  }
  if (!connectedOrError(c)) return nullptr;
  const std::string message =
      std::string("e") + handleDigits(handle) + "$" + std::to_string(offset) + "$" + std::to_string(*length);
  int size = 0;
  if (!requestObjectBytes(c, message, "Read BLOB chunk failed", &size)) return nullptr;
  // More than the caller's buffer holds would be written past it: such a
  // server is not followed further.
  if (size < 0 || size > *length) {
    qvcdcClose(c);
    c->lastError = "Read BLOB chunk failed";
    return nullptr;
  }
  if (size && !qvccsReadBytes(c->socket, buffer, static_cast<size_t>(size))) {
    c->lastError = "Read BLOB chunk failed";
    return nullptr;
  }
  *length = size;
  return buffer;
}

QVCBlobHandle* qvcdcWriteCLOBWithLength(QVCDatabaseConnection* c, const char* text, int length) {
  if (!c || !text || length <= 0) return nullptr;
  std::string converted;
  const char* bytes = text;
  size_t count = static_cast<size_t>(length);
  if (c->inputCharacterSet == 1) {
    converted = toUTF8(text, count);
    bytes = converted.data();
    count = converted.size();
  }
  return writeObject(c, 'I', bytes, count, "Write CLOB prefix failed", "Write CLOB data failed");
}

QVCBlobHandle* qvcdcWriteCLOB(QVCDatabaseConnection* c, const char* text) {
  return qvcdcWriteCLOBWithLength(c, text, text ? static_cast<int>(strlen(text)) : 0);
}

char* qvcdcReadCLOB(QVCDatabaseConnection* c, const QVCBlobHandle* handle) {
  auto* text = static_cast<char*>(qvcdcReadBLOB(c, handle));
  if (text) qvcrhConvertToOutputCharSet(c->outputCharacterSet, text);
  return text;
}

QVCBlobHandle* qvcdcWriteCHARACTERWithLength(QVCDatabaseConnection* c, const char* text, int length) {
  if (length <= 0) return nullptr;
  return writeObject(c, 'G', text, static_cast<size_t>(length), "Write large CHARACTER prefix failed",
                     "Write large CHARACTER data failed");
}

QVCBlobHandle* qvcdcWriteCHARACTER(QVCDatabaseConnection* c, const char* text) {
  return qvcdcWriteCHARACTERWithLength(c, text, text ? static_cast<int>(strlen(text)) : 0);
}

QVCMetaData* qvcdcCommit(QVCDatabaseConnection* c) { return qvcdcExecuteDirectSQL(c, "COMMIT;"); }
QVCMetaData* qvcdcRollback(QVCDatabaseConnection* c) { return qvcdcExecuteDirectSQL(c, "ROLLBACK;"); }

QVCMetaData* qvcdcStopAgent(QVCDatabaseConnection* c, const char* agent) {
  return qvcdcExecuteCommand(c, "a", agent, agent ? strlen(agent) : 0);
}

QVCMetaData* qvcdcStopAgentsBusyCondition(QVCDatabaseConnection* c, const char* agent) {
  return qvcdcExecuteCommand(c, "b", agent, agent ? strlen(agent) : 0);
}

QVCMetaData* qvcdEnableInterrupts(QVCDatabaseConnection* c) {
  if (!c) return nullptr;
  if (!connectedOrError(c)) return nullptr;
  if (c->interruptsEnabled) return nullptr;
  QVCMetaData* reply = request(c, "z");
  c->interruptsEnabled = reply && reply->errorClass && !qvcmdErrorsFound(reply) ? 1 : 0;
  return reply;
}

int qvcdcInterruptAgent(QVCDatabaseConnection* c) {
  if (!c || !c->interruptsEnabled || !c->socket || !qvccsConnected(c->socket)) return 0;
  return qvccsSendInterrupt(c->socket, 1);
}

void* qvcdcFetchWithMetaData(QVCDatabaseConnection* c, int rows, QVCMetaData** replyOut, const char* fetchHandle) {
  if (replyOut) *replyOut = nullptr;
  if (!c) return nullptr;
  if (!connectedOrError(c)) return nullptr;
  std::string message = std::string("B") + orEmpty(fetchHandle) + "$" + std::to_string(rows);
  if (!qvccsWriteMessage(c->socket, message.c_str())) {
    fail(c, kWriteFailed, true);
    return nullptr;
  }
  char* text = qvccsReadMessage(c->socket);
  if (!text) {
    c->lastError = "Nil reply";
    return nullptr;
  }
  QVCMetaData* reply = parseReply(c, text);
  void* batch = readAnnouncedBatch(c, reply);
  // The reply goes back also without a batch: it tells the end of the rows
  // ("done=1") from a refusal (its errors).
  if (replyOut) {
    *replyOut = reply;
  } else {
    qvcmdRelease(reply);
  }
  return batch;
}

void* qvcdcFetch(QVCDatabaseConnection* c, int rows, const char* fetchHandle) {
  QVCMetaData* reply = nullptr;
  void* batch = qvcdcFetchWithMetaData(c, rows, &reply, fetchHandle);
  qvcmdRelease(reply);
  return batch;
}

QVCMetaData* qvcdcCancelFetch(QVCDatabaseConnection* c, const char* fetchHandle) {
  if (!c) return nullptr;
  if (!connectedOrError(c)) return nullptr;
  std::string message = std::string("C") + orEmpty(fetchHandle);
  if (!qvccsWriteMessage(c->socket, message.c_str())) return fail(c, kWriteFailed, true);
  char* text = qvccsReadMessage(c->socket);
  if (!text) {
    c->lastError = "Nil reply";
    return nullptr;
  }
  return parseReply(c, text);
}

QVCErrorMetaData* qvcdcErrorMetaData(QVCDatabaseConnection* c, const QVCMetaData* reply) {
  if (!c) return nullptr;
  if (!reply || qvcmdErrorCount(reply) == 0) {
    c->lastError = "No available error message";
    return nullptr;
  }
  const char* message = qvcmdMessage(reply);
  if (message && message[0] != '{') return qvcemdMetaDataFromString(c, message);
  if (!connectedOrError(c)) return nullptr;
  if (!qvccsWriteMessage(c->socket, "9")) {
    fail(c, kWriteFailed, true);
    return nullptr;
  }
  char* text = qvccsReadMessage(c->socket);
  if (!text) {
    c->lastError = "NULL reply";
    return nullptr;
  }
  QVCMetaData* list = parseReply(c, text);
  QVCErrorMetaData* errors = qvcemdMetaDataFromString(c, qvcmdMessage(list));
  if (list && !errors) c->lastError = kReadFailed;  // a list reply without its list
  qvcmdRelease(list);
  return errors;
}

QVCMetaData* qvcdcStopDatabase(QVCDatabaseConnection* c) {
  if (!c) return nullptr;
  if (!connectedOrError(c, "Not connected")) return nullptr;
  if (!qvccsWriteMessage(c->socket, "1")) {
    c->lastError = kWriteFailed;
    return nullptr;
  }
  QVCMetaData* reply = parseReply(c, qvccsReadMessage(c->socket));
  if (reply && reply->errorClass && !qvcmdErrorsFound(reply)) qvccsDisconnect(c->socket);
  return reply;
}

int qvcdcInputCharacterSet(const QVCDatabaseConnection* c) { return c ? c->inputCharacterSet : -1; }
void qvcdcSetInputCharacterSet(QVCDatabaseConnection* c, int set) {
  if (c) c->inputCharacterSet = set;
}
int qvcdcOutputCharacterSet(const QVCDatabaseConnection* c) { return c ? c->outputCharacterSet : -1; }
void qvcdcSetOutputCharacterSet(QVCDatabaseConnection* c, int set) {
  if (c) c->outputCharacterSet = set;
}

int qvcdcClose(QVCDatabaseConnection* c) {
  if (!c) return 0;
  if (c->socket && qvccsConnected(c->socket)) {
    qvccsWriteMessage(c->socket, "0");
    qvccsDisconnect(c->socket);
  }
  qvccsRelease(c->socket);
  c->socket = nullptr;
  return 0;
}

void qvcdcRelease(QVCDatabaseConnection* c) {
  if (!c) return;
  qvccsRelease(c->socket);
  free(c);
}

QVCMetaData* qvcdcGetDatabaseLogTail(QVCDatabaseConnection* c) { return qvcdcExecuteCommand(c, "f", nullptr, 0); }

}  // extern "C"
