#include "QVLargeObjects.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KSSecureSocket.h"
#include "QVAgentConnection.h"
#include "QVInlineObjects.h"
#include "QVResultBatches.h"
#include "QVServer.h"
#include "QVSession.h"
#include "QVTBlobs.h"
#include "QVTTransaction.h"

namespace {

// Uploads go to the default disk zone; the log record names it, because the
// roll-forward writes the object anew where the record says.
constexpr uint16_t kUploadZone = 0;
constexpr uint64_t kLargestSize = 0x7FFFFFFF;

void replyError(QVAgentConnection* connection, const char* status, int32_t error) {
  char reply[48];
  snprintf(reply, sizeof reply, "%s$emsg=%d", status, error);
  qvacReplyToAgent(connection, reply);
}

void endConnection(QVAgentConnection* connection) { __atomic_store_n(&connection->closing, 1, __ATOMIC_RELEASE); }

// A size or offset of a request: leading decimal digits (none reads as 0,
// trailing text is ignored). False for a sign or a value above 2^31 - 1.
bool readSize(const char* text, size_t length, uint64_t* value) {
  uint64_t result = 0;
  size_t i = 0;
  if (i < length && (text[i] == '-' || text[i] == '+')) return false;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; i++) {
    result = result * 10 + uint64_t(text[i] - '0');
    if (result > kLargestSize) return false;
  }
  *value = result;
  return true;
}

struct PieceBuffer {
  explicit PieceBuffer(uint64_t total) : size(uint32_t(total < QVAC_BLOB_PIECE ? total : QVAC_BLOB_PIECE)) {
    bytes = static_cast<char*>(malloc(size ? size : 1));
  }
  ~PieceBuffer() { free(bytes); }
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;
  char* bytes;
  uint32_t size;
};

bool receiveRaw(QVAgentConnection* connection, void* buffer, uint32_t count) {
  return count == 0 || (connection->socket && ksssReceive(connection->socket, buffer, count));
}

// Reads and drops count bytes; false when the receive failed.
bool dropBytes(QVAgentConnection* connection, uint64_t count) {
  PieceBuffer piece(count);
  if (!piece.bytes) return false;
  while (count > 0) {
    const uint32_t n = uint32_t(count < piece.size ? count : piece.size);
    if (!receiveRaw(connection, piece.bytes, n)) return false;
    count -= n;
  }
  return true;
}

// A failed receive: the object and its half-written log record go with
// the transaction, and the connection cannot read in step any more.
void abandonUpload(QVAgentConnection* connection) {
  qvacRollbackTransaction(connection);
  replyError(connection, "00001", QVAC_ERR_OBJECT_NOT_RECEIVED);
  endConnection(connection);
}

// Opens the object a handle names. A failed open marks the transaction it
// was tried in as having read something changed (379), which would refuse
// its commit: a client's bad handle is not the transaction's fault, so the
// marks are put back.
QVTBlobStream* openObject(QVAgentConnection* connection, const QVTBlobRef* reference) {
  QVTTransaction* transaction = connection->explicitTransaction;
  if (!transaction) return qvtOpenBlobStream(connection->database, nullptr, reference);
  const uint32_t failure = transaction->failureCode;
  const int32_t error = transaction->errorCode;
  const auto ok = transaction->ok;
  QVTBlobStream* stream = qvtOpenBlobStream(connection->database, transaction, reference);
  if (!stream) {
    transaction->failureCode = failure;
    transaction->errorCode = error;
    transaction->ok = ok;
  }
  return stream;
}

// Sends count bytes from the stream's position; false (logged, the
// connection ends) when a piece cannot be read or sent.
bool sendObjectBytes(QVAgentConnection* connection, QVTBlobStream* stream, uint64_t count) {
  PieceBuffer piece(count);
  bool sent = piece.bytes != nullptr;
  while (sent && count > 0) {
    const uint32_t n = uint32_t(count < piece.size ? count : piece.size);
    // A piece read after the size line went out cannot become an error
    // reply: a lost commit under it ends the connection instead.
    sent = qvtBlobStreamRead(stream, piece.bytes, n) == n && connection->socket && qvacSettleReads(connection) &&
           ksssSend(connection->socket, piece.bytes, n);
    count -= n;
  }
  if (!sent) {
    qvsrvLogLine(connection->server, "Failed to return BLOB to agent");
    endConnection(connection);
  }
  return sent;
}

// The size line, once what opening the object read is durable: else
// 591 and false (no bytes follow).
bool replySize(QVAgentConnection* connection, uint64_t size) {
  if (!qvacSettleReads(connection)) {
    qvacAnswerLostReads(connection);
    replyError(connection, "00001", QVTErrorCommitRefused);
    return false;
  }
  char reply[48];
  snprintf(reply, sizeof reply, "00000$bsize=%" PRIu64, size);
  qvacReplyToAgent(connection, reply);
  return true;
}

}  // namespace

void qvacReceiveBLOB(QVAgentConnection* connection, char letter, const char* argument, uint32_t length) {
  uint64_t count = 0;
  if (!readSize(argument, length, &count)) {
    replyError(connection, "00001", QVAC_ERR_REQUEST_FAILED);
    return;
  }
  QVSession* session = connection->currentSession;
  if (!session) {
    if (!dropBytes(connection, count)) {
      endConnection(connection);
      return;
    }
    replyError(connection, "00000", QVAC_ERR_NO_CURRENT_SESSION);
    return;
  }
  const int32_t kind = letter - 61;
  QVTTransaction* transaction = qvacBeginTransaction(connection, session);
  QVTBlobStream* stream = transaction ? qvtBlobStreamCreate(transaction, kind, kUploadZone) : nullptr;
  if (!stream) {
    if (!dropBytes(connection, count)) return abandonUpload(connection);
    replyError(connection, "00001", QVAC_ERR_OBJECT_NOT_STORED);
    return;
  }
  QVTBlobRef reference{};
  qvtBlobStreamReferenceWithLength(stream, &reference, uint32_t(count));
  char handle[QVBLOB_HANDLE_LENGTH + 1];
  qvacBlobHandleText(&reference, handle);
  char header[64];
  const int headerLength =
      snprintf(header, sizeof header, "#<0%u,%" PRIu64 ",@'%s'>", unsigned(kUploadZone), count, handle);
  // The record is opened with its whole length; every piece read goes into
  // it, also after a failed write, so that it is always closed.
  qvtLogStreaming(transaction, header, uint32_t(headerLength), uint32_t(count), QVAC_BLOB_PIECE);

  PieceBuffer piece(count);
  bool written = true;
  bool received = piece.bytes != nullptr;
  for (uint64_t left = count; received && left > 0;) {
    const uint32_t n = uint32_t(left < piece.size ? left : piece.size);
    received = receiveRaw(connection, piece.bytes, n);
    if (!received) break;
    if (written && qvtBlobStreamWrite(stream, piece.bytes, n) != n) written = false;
    qvtLogRaw(transaction, piece.bytes, n);
    left -= n;
  }
  qvtBlobStreamClose(stream);
  if (!received) return abandonUpload(connection);
  if (!written) {
    replyError(connection, "00001", QVAC_ERR_OBJECT_NOT_STORED);
    return;
  }
  const std::string reply = std::string("00000$bhandle=") + handle;
  qvacReplyToAgent(connection, reply.c_str());
}

void qvacReturnBLOB(QVAgentConnection* connection, const char* argument, uint32_t length) {
  QVTBlobRef reference{};
  QVTBlobStream* stream =
      qvacBlobHandleFromText(argument, length, &reference) ? openObject(connection, &reference) : nullptr;
  if (!stream) {
    replyError(connection, "00001", QVERR_NO_SUCH_LARGE_OBJECT);
    return;
  }
  const uint64_t size = qvtBlobRefLength(&reference);
  if (replySize(connection, size)) sendObjectBytes(connection, stream, size);
  qvtBlobStreamClose(stream);
}

void qvacReturnBLOBChunk(QVAgentConnection* connection, const char* argument, uint32_t length) {
  const char* end = argument + length;
  const char* first = static_cast<const char*>(memchr(argument, '$', length));
  const char* second = first ? static_cast<const char*>(memchr(first + 1, '$', size_t(end - first - 1))) : nullptr;
  uint64_t offset = 0, wanted = 0;
  if (!second || memchr(second + 1, '$', size_t(end - second - 1)) ||
      !readSize(first + 1, size_t(second - first - 1), &offset) ||
      !readSize(second + 1, size_t(end - second - 1), &wanted)) {
    replyError(connection, "00001", QVAC_ERR_REQUEST_FAILED);
    return;
  }
  QVTBlobRef reference{};
  QVTBlobStream* stream = qvacBlobHandleFromText(argument, size_t(first - argument), &reference)
                              ? openObject(connection, &reference)
                              : nullptr;
  if (!stream) {
    replyError(connection, "00001", QVERR_NO_SUCH_LARGE_OBJECT);
    return;
  }
  const uint64_t size = qvtBlobRefLength(&reference);
  const uint64_t count = offset >= size ? 0 : (wanted < size - offset ? wanted : size - offset);
  if (replySize(connection, count) && count > 0) {
    qvtBlobStreamSeek(stream, uint32_t(offset));
    sendObjectBytes(connection, stream, count);
  }
  qvtBlobStreamClose(stream);
}
