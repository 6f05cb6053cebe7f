// The secure channel: a socket of KSSocket.h that can encipher everything it
// carries. Wire layout: docs/formats/secure-channel.md.
//
// A listener asked to be secure makes one 2048-bit RSA key when it starts
// listening (and does not listen when it cannot). Every connection runs one
// handshake right after connect and accept: the server sends its public key
// (or, when not secure, an empty frame), the client answers with key
// material for two byte ciphers (KSStreamCipher.h), one per direction,
// enciphered under that key. From then on every byte of every frame, length
// words included, passes through the cipher of its direction; urgent bytes
// never do.
//
// States of a socket: plain from creation until its handshake installs both
// ciphers, then secured for good. A listening socket holds its key; each
// socket accepted from it holds a reference to the same key.
//
// The client trusts whatever key the server presents unless told otherwise:
// ksssRequireSecure makes the handshake fail on a plain answer and, given a
// fingerprint (what the server's owner reads with ksssKeyFingerprint),
// on any other key.
//
// Threads: a socket and its ciphers belong to one sending and one receiving
// thread at a time (each cipher's register changes without a lock); the
// handshake runs before either starts. The key's reference count is atomic,
// so the accepting thread and the connections' threads may retain and
// release it freely. Records live in the default zone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KSRSAKey.h"
#include "KSSocket.h"
#include "KSStreamCipher.h"

constexpr int ksssKeyBits = 2048;

struct KSSecureSocket {
  int32_t listening;  // set once the socket was made a listening socket
  KSRSAKey* rsaKey;   // a listener's key, or the listener's key of an accepted socket
  KSStreamCipher* receiveCipher;  // NULL while plain
  KSStreamCipher* sendCipher;     // NULL while plain
  int descriptor;
  // Client side.
  int32_t requireSecure;  // a plain answer fails the handshake
  int32_t pinned;         // only the key with expectedFingerprint is accepted
  uint8_t expectedFingerprint[kscRSAFingerprintSize];
  int32_t hasServerFingerprint;  // set by a secured handshake
  uint8_t serverFingerprint[kscRSAFingerprintSize];
};

// A new plain socket; NULL when no socket can be made.
KSSecureSocket* ksssSocket();
// 1 for success, 0 for failure, as the operations of KSSocket.h.
int ksssBind(KSSecureSocket* socket, int port);
int ksssConnect(KSSecureSocket* socket, uint32_t address, int port);
int ksssSetKeepAlive(KSSecureSocket* socket);
int ksssShutdown(KSSecureSocket* socket, int direction);
int ksssLocalPort(KSSecureSocket* socket);
uint32_t ksssLocalAddress(KSSecureSocket* socket);
int ksssErrorCode(KSSecureSocket* socket);  // always 0

// Refuses (0) a socket that already listens, holds a key or has a cipher.
// Listens and marks the socket listening (also when listening failed); with
// secure set, then makes the socket's key. 1 when it listens and, if asked,
// has its key.
int ksssListen(KSSecureSocket* socket, int backlog, int secure);
// Accepts one connection: a new plain socket holding a reference to the
// listener's key; NULL when accepting failed. peerAddress may be NULL.
KSSecureSocket* ksssAccept(KSSecureSocket* listener, uint32_t* peerAddress);

// The server's side of the handshake, on an accepted socket before any other
// traffic: with secure set and a key, sends the public key and installs the
// ciphers of the key block the client answers with; otherwise sends the
// empty frame and stays plain. 1 when done; on 0 the caller closes.
int ksssSecureServerSocket(KSSecureSocket* socket, int secure);
// The client's side, right after connecting: 1 when the handshake completed,
// secured, or plain when the server answered plain and that is allowed.
int ksssSecureSocket(KSSecureSocket* socket);
// Client, before ksssSecureSocket: a plain answer fails the handshake; with
// a fingerprint (kscRSAFingerprintSize bytes), so does any key with another.
void ksssRequireSecure(KSSecureSocket* socket, const uint8_t* expectedFingerprint);
// The fingerprint of the key a listener or accepted socket holds, or of the
// server key a client's secured handshake met; 1, or 0 when there is none.
int ksssKeyFingerprint(const KSSecureSocket* socket, uint8_t out[kscRSAFingerprintSize]);

// Sends count bytes, enciphered on a secured socket (the caller's bytes stay
// unchanged). 1 when all went out.
int ksssSend(KSSecureSocket* socket, const void* bytes, size_t count);
// Sends a 32-bit value as 4 big-endian bytes, enciphered when secured.
int ksssSendInt(KSSecureSocket* socket, uint32_t value);
// Sends one frame: the length word, then the bytes, both through the send
// cipher when secured (one stream, no break). 0 when count does not fit a
// length word below 0xffffffff or the bytes cannot be sent.
int ksssSendLength(KSSecureSocket* socket, const void* bytes, size_t count);
// Receives exactly count bytes, deciphered in place when secured; 1 or 0.
// After a failed receive the registers disagree: close the socket.
int ksssReceive(KSSecureSocket* socket, void* buffer, size_t count);
// The next frame's length word, deciphered when secured; -1 when it cannot be
// read, is 0xffffffff, or exceeds maximum (errno EMSGSIZE).
int64_t ksssReceiveLength(KSSecureSocket* socket, uint32_t maximum);
// 1 when something can be read without waiting; 0 for NULL.
int ksssMessagePending(KSSecureSocket* socket);

// Out-of-band bytes pass as they are, secured or not.
int ksssSetInterruptHandler(KSSecureSocket* socket, KSOutOfBandHandler handler, void* argument);
int ksssSendInterrupt(KSSecureSocket* socket, int byte);

// Frees both ciphers, releases the key, closes the descriptor and frees the
// record. NULL accepted. Returns 1.
int ksssClose(KSSecureSocket* socket);
