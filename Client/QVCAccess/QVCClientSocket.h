/* The client end of one framed TCP connection (to a database server): a
 * secure socket of the foundation, a connected flag, and the host and port
 * to connect to again. Frames are a 4-byte big-endian length and the bytes
 * (docs/formats/client-protocol.md).
 *
 * Break rule: any send or receive that fails while connected clears the
 * flag and closes and forgets the secure socket, so every later operation
 * sees "not connected" until the caller connects again.
 *
 * File requests: a frame beginning "0000A" asks for a file of the client's
 * host. qvccsReadMessage answers it and reads on, but only for a socket that
 * carries a statement (qvccsSetPendingStatement) whose text names that path
 * as a quoted literal; every other request is answered "1", so a hostile or
 * misdirected server reads nothing of the client's files.
 *
 * Every length from the peer is checked before anything is allocated: text
 * frames are refused above QVC_MAXIMUM_FRAME bytes, and blocks grow only as
 * their bytes arrive. A socket is used by one thread at a time;
 * qvccsSendInterrupt (one urgent byte) may be called from another thread
 * while the owner waits. No operation writes a message. */
#ifndef QVC_CLIENT_SOCKET_H
#define QVC_CLIENT_SOCKET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct KSSecureSocket;

#define QVC_MAXIMUM_FRAME (256u * 1024u * 1024u)

typedef struct QVCClientSocket {
  char hostName[128];
  int32_t connected;
  int32_t port;
  struct KSSecureSocket* socket; /* owned; NULL after a break until the next connect */
  uint32_t hostAddress;          /* host order; 0 when the name did not resolve */
  const char* pendingStatement;  /* not owned: the statement whose reply is awaited */
  size_t pendingLength;
} QVCClientSocket;

QVCClientSocket* qvccsAllocInit(int port, const char* hostName);
int qvccsConnected(const QVCClientSocket* socket);
int qvccsConnect(QVCClientSocket* socket);
int qvccsReconnect(QVCClientSocket* socket);
int qvccsSecureCommunication(QVCClientSocket* socket);
int qvccsDisconnect(QVCClientSocket* socket);
int qvccsPort(const QVCClientSocket* socket);
uint32_t qvccsLocalAddress(const QVCClientSocket* socket);
int qvccsMessagePending(const QVCClientSocket* socket);
int qvccsWriteMessage(QVCClientSocket* socket, const char* text);
/* One frame of count bytes (its length word and bytes in one send). */
int qvccsWriteFrame(QVCClientSocket* socket, const void* bytes, size_t count);
int qvccsWriteLength(QVCClientSocket* socket, uint32_t length);
int qvccsWriteRawData(QVCClientSocket* socket, const void* bytes, size_t count);
int64_t qvccsReadLength(QVCClientSocket* socket);
/* The next frame that is no file request, as a new text (free()); NULL on
 * failure (break rule). File requests before it are answered. */
char* qvccsReadMessage(QVCClientSocket* socket);
void* qvccsReadBytes(QVCClientSocket* socket, void* buffer, size_t count);
/* Exactly count bytes as a new block of count + extra bytes (free()), which
 * grows as the bytes arrive: what an announced length makes the client
 * allocate is bounded by what the peer actually sends. NULL on failure
 * (break rule). */
void* qvccsReceiveBlock(QVCClientSocket* socket, size_t count, size_t extra);
/* One whole frame as a new block (free()); with expected not 0, a frame of
 * another length is refused and the connection closed (its body is not
 * read, so the stream is out of step). The length goes to *size. */
void* qvccsReadRawData(QVCClientSocket* socket, uint32_t expected, uint32_t* size);
/* Sends one urgent byte; 1 when it went out. */
int qvccsSendInterrupt(QVCClientSocket* socket, int byte);
void qvccsSetPendingStatement(QVCClientSocket* socket, const char* text, size_t length);
/* Answers one file request (the text after "0000A"); 1 when the answer went out. */
int qvccsSendFile(QVCClientSocket* socket, const char* request);
void qvccsRelease(QVCClientSocket* socket);

#ifdef __cplusplus
}
#endif

#endif
