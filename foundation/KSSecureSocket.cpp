/*
 * Wraps a socket descriptor in a record that becomes an enciphered channel once a handshake
 * installs two ciphers. The server side sends its public key and decrypts the key block that comes
 * back; the client side checks that key, draws both cipher keys at random and returns them
 * enciphered. Sending and receiving afterwards look only at whether their cipher is present, and
 * use the plain socket calls when it is not. Both ends must run the same bytes through their
 * ciphers in the same order, so no frame data may go around these calls.
 */
#include "KSSecureSocket.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "KSByteOrder.h"
#include "KSZone.h"

namespace {

// Holds two stream keys side by side: first the one the server receives with, then the one it
// sends with.
constexpr size_t kKeyBlockSize = 2 * kscStreamKeySize;
// The largest public-key frame a client reads: two numbers as long as the
// largest modulus OpenSSL works with (16384 bits), with their counts.
constexpr uint32_t kMaxPublicKeyFrame = 2 * (4 + 16384 / 8);

// The empty parentheses zero the whole record, so a new socket starts plain, with no key, ciphers
// or pinned fingerprint.
KSSecureSocket* newSocket(int descriptor) {
  auto* socket = new (ksZoneMalloc(nullptr, sizeof(KSSecureSocket))) KSSecureSocket();
  socket->descriptor = descriptor;
  return socket;
}

// A block of the default zone, wiped before it is freed: it may hold key material.
struct Scratch {
  uint8_t* bytes = nullptr;
  size_t size = 0;
  Scratch() = default;
  explicit Scratch(size_t n) { allocate(n); }
  ~Scratch() {
    if (!bytes) return;
    OPENSSL_cleanse(bytes, size);
    ksZoneFree(nullptr, bytes);
  }
  // A copy would share the block, and both destructors would free it.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  // Meant to be called once per Scratch, as an earlier block is not released. An empty frame still
  // asks for one byte, while size stays 0.
  void allocate(size_t n) {
    bytes = static_cast<uint8_t*>(ksZoneMalloc(nullptr, n ? n : 1));
    size = n;
  }
};

void installCiphers(KSSecureSocket* socket, const uint8_t* receiveMaterial,
                    const uint8_t* sendMaterial) {
  socket->receiveCipher = kscStreamCipherFromKey(receiveMaterial);
  socket->sendCipher = kscStreamCipherFromKey(sendMaterial);
}

// Receives one plain frame whose length is at most maximum (and, when
// exactly is set, equal to it) into frame; false when it cannot.
bool receivePlainFrame(KSSecureSocket* socket, uint32_t maximum, bool exactly, Scratch* frame) {
  int64_t length = kssReceiveLength(socket->descriptor, maximum);
  // The length is judged before allocate runs, so the peer's length word cannot claim more memory
  // than maximum.
  if (length < 0 || (exactly && length != maximum)) return false;
  frame->allocate(static_cast<size_t>(length));
  return kssReceiveAll(socket->descriptor, frame->bytes, frame->size) == 1;
}

}  // namespace

KSSecureSocket* ksssSocket() {
  int descriptor = kssSocket();
  return descriptor < 0 ? nullptr : newSocket(descriptor);
}

int ksssBind(KSSecureSocket* socket, int port) { return kssBind(socket->descriptor, port); }

int ksssConnect(KSSecureSocket* socket, uint32_t address, int port) {
  return kssConnect(socket->descriptor, address, port);
}

int ksssSetKeepAlive(KSSecureSocket* socket) { return kssSetKeepAlive(socket->descriptor); }

int ksssShutdown(KSSecureSocket* socket, int direction) {
  return kssShutdown(socket->descriptor, direction);
}

int ksssLocalPort(KSSecureSocket* socket) { return kssLocalPort(socket->descriptor); }

uint32_t ksssLocalAddress(KSSecureSocket* socket) { return kssLocalAddress(socket->descriptor); }

int ksssErrorCode(KSSecureSocket*) { return 0; }

int ksssListen(KSSecureSocket* socket, int backlog, int secure) {
  if (socket->listening || socket->rsaKey || socket->receiveCipher) return 0;
  int listening = kssListen(socket->descriptor, backlog);
  // Set even when listening failed, so a later call on this socket is refused; another attempt
  // needs a new socket.
  socket->listening = 1;
  if (!listening || !secure) return listening;
  // A listener asked to be secure never serves plain: no key, no listening.
  socket->rsaKey = kscGenerateKeyRSA(ksssKeyBits);
  return socket->rsaKey ? 1 : 0;
}

KSSecureSocket* ksssAccept(KSSecureSocket* listener, uint32_t* peerAddress) {
  int descriptor = kssAccept(listener->descriptor, peerAddress);
  if (descriptor < 0) return nullptr;
  KSSecureSocket* socket = newSocket(descriptor);
  // This extra reference keeps the key alive for the connection even if the listener is closed
  // first. A plain listener has no key, and the accepted socket then has none either.
  socket->rsaKey = kscRetainRSA(listener->rsaKey);
  return socket;
}

int ksssSecureServerSocket(KSSecureSocket* socket, int secure) {
  if (socket->receiveCipher || socket->sendCipher) return 0;
  // The empty frame is the plain answer: the client recognises it by its zero length.
  if (!secure || !socket->rsaKey) return kssSendFrame(socket->descriptor, nullptr, 0);
  uint8_t* wire = nullptr;
  size_t wireLength = 0;
  if (!kscRSAPublic(socket->rsaKey, &wire, &wireLength)) return 0;
  int sent = kssSendFrame(socket->descriptor, wire, wireLength);
  ksZoneFree(nullptr, wire);
  if (!sent) return 0;

  // The key block is exactly one RSA block: nothing else is read or allocated.
  int keySize = kscRSASize(socket->rsaKey);
  Scratch frame;
  if (!receivePlainFrame(socket, static_cast<uint32_t>(keySize), true, &frame)) return 0;
  // Has room for a whole RSA block because decryption asks for that much, although only the first
  // kKeyBlockSize bytes are used.
  Scratch block(static_cast<size_t>(keySize));
  int plain = kscRSADecrypt(socket->rsaKey, keySize, frame.bytes, block.bytes, kscRSAPKCS1Padding);
  // Every way a key block can be wrong ends here alike.
  if (plain < static_cast<int>(kKeyBlockSize)) return 0;
  // The client puts its own send key first, so the first half is what this side receives with.
  installCiphers(socket, block.bytes, block.bytes + kscStreamKeySize);
  return 1;
}

// Checks the server's key completely before any cipher key is made, and installs the ciphers only
// after the key block has gone out. A failure at any step therefore leaves the socket without
// ciphers.
int ksssSecureSocket(KSSecureSocket* socket) {
  if (socket->receiveCipher || socket->sendCipher) return 0;
  Scratch frame;
  if (!receivePlainFrame(socket, kMaxPublicKeyFrame, false, &frame)) return 0;
  if (frame.size == 0) return socket->requireSecure ? 0 : 1;
  const uint8_t* cursor = frame.bytes;
  size_t remaining = frame.size;
  KSRSAKey* key = kscPublicRSA(&cursor, &remaining);
  // Computed whether or not a fingerprint is pinned, because a successful handshake records it for
  // ksssKeyFingerprint.
  uint8_t fingerprint[kscRSAFingerprintSize];
  // The key may be NULL here; its size is then 0 and the test of key below ends the handshake.
  int keySize = kscRSASize(key);
  // The key must carry the key block under PKCS #1 padding (11 bytes).
  bool usable = key && keySize >= static_cast<int>(kKeyBlockSize) + 11 &&
                kscRSAFingerprint(key, fingerprint) &&
                (!socket->pinned ||
                 memcmp(fingerprint, socket->expectedFingerprint, sizeof fingerprint) == 0);
  if (!usable) {
    kscReleaseRSA(key);
    return 0;
  }

  KSStreamCipher* receive = kscRandomStreamCipher();
  KSStreamCipher* send = kscRandomStreamCipher();
  Scratch block(kKeyBlockSize);
  // The order mirrors the server's reading of the block: this side's send key is its receive key.
  // With the halves swapped, neither side could decipher the other.
  kscStreamCipherKey(send, block.bytes);
  kscStreamCipherKey(receive, block.bytes + kscStreamKeySize);
  Scratch enciphered(static_cast<size_t>(keySize));
  int length = kscRSAEncrypt(key, static_cast<int>(kKeyBlockSize), block.bytes, enciphered.bytes,
                             kscRSAPKCS1Padding);
  // The server's key is needed for this one encryption only; the client keeps just its
  // fingerprint.
  kscReleaseRSA(key);
  bool done = length > 0 &&
              kssSendFrame(socket->descriptor, enciphered.bytes, static_cast<size_t>(length));
  if (!done) {
    kscReleaseStreamCipher(receive);
    kscReleaseStreamCipher(send);
    return 0;
  }
  // From here on traffic is enciphered. The key block itself had to leave as a plain frame, since
  // the server has no ciphers until it has read it.
  socket->receiveCipher = receive;
  socket->sendCipher = send;
  memcpy(socket->serverFingerprint, fingerprint, sizeof fingerprint);
  socket->hasServerFingerprint = 1;
  return 1;
}

void ksssRequireSecure(KSSecureSocket* socket, const uint8_t* expectedFingerprint) {
  socket->requireSecure = 1;
  // Without a fingerprint an earlier pin stays in force, since nothing here clears it.
  if (!expectedFingerprint) return;
  socket->pinned = 1;
  memcpy(socket->expectedFingerprint, expectedFingerprint, kscRSAFingerprintSize);
}

int ksssKeyFingerprint(const KSSecureSocket* socket, uint8_t out[kscRSAFingerprintSize]) {
  // Listeners and accepted sockets hold the key itself; a client does not keep it and falls
  // through to the fingerprint recorded by its handshake.
  if (socket->rsaKey) return kscRSAFingerprint(socket->rsaKey, out);
  if (!socket->hasServerFingerprint) return 0;
  memcpy(out, socket->serverFingerprint, kscRSAFingerprintSize);
  return 1;
}

int ksssSend(KSSecureSocket* socket, const void* bytes, size_t count) {
  if (!socket->sendCipher || count == 0) return kssSendAll(socket->descriptor, bytes, count);
  Scratch enciphered(count);
  // The cipher moves on by count bytes even if the send below fails. The peer's cipher then no
  // longer matches, so the connection cannot be continued.
  kscStreamEncipher(socket->sendCipher, count, bytes, enciphered.bytes);
  return kssSendAll(socket->descriptor, enciphered.bytes, count);
}

int ksssSendInt(KSSecureSocket* socket, uint32_t value) {
  uint8_t word[4];
  store_be32(word, value);
  return ksssSend(socket, word, sizeof word);
}

int ksssSendLength(KSSecureSocket* socket, const void* bytes, size_t count) {
  if (!socket->sendCipher) return kssSendFrame(socket->descriptor, bytes, count);
  // Keeps the count within 32 bits for the cast below and rules out kssNoLength itself, which is
  // not a valid length.
  if (count >= kssNoLength) return 0;
  // Length word and payload run through the cipher as one stream and leave
  // in one send.
  Scratch frame(4 + count);
  store_be32(frame.bytes, static_cast<uint32_t>(count));
  if (count > 0) memcpy(frame.bytes + 4, bytes, count);
  // Works in place because frame is already a private copy. A payload of 5 bytes makes a frame of
  // 9, all of it enciphered.
  kscStreamEncipher(socket->sendCipher, frame.size, frame.bytes, frame.bytes);
  return kssSendAll(socket->descriptor, frame.bytes, frame.size);
}

int ksssReceive(KSSecureSocket* socket, void* buffer, size_t count) {
  if (!kssReceiveAll(socket->descriptor, buffer, count)) return 0;
  // Runs only when all count bytes have arrived. After a partial read the cipher has not advanced
  // over the bytes already taken from the socket.
  if (socket->receiveCipher) kscStreamDecipher(socket->receiveCipher, count, buffer, buffer);
  return 1;
}

int64_t ksssReceiveLength(KSSecureSocket* socket, uint32_t maximum) {
  if (!socket->receiveCipher) return kssReceiveLength(socket->descriptor, maximum);
  uint8_t word[4];
  // Going through ksssReceive moves the cipher over the four length bytes, so it stands at the
  // start of the payload for the next receive.
  if (!ksssReceive(socket, word, sizeof word)) return -1;
  // Applies the limit to the deciphered word. When it refuses, the word has already been consumed
  // and cannot be read again.
  return kssFrameLength(word, maximum);
}

int ksssMessagePending(KSSecureSocket* socket) {
  return socket ? kssMessagePending(socket->descriptor) : 0;
}

int ksssSetInterruptHandler(KSSecureSocket* socket, KSOutOfBandHandler handler, void* argument) {
  return kssSetInterruptHandler(socket->descriptor, handler, argument);
}

int ksssSendInterrupt(KSSecureSocket* socket, int byte) {
  return kssSendInterrupt(socket->descriptor, byte);
}

int ksssClose(KSSecureSocket* socket) {
  if (!socket) return 1;
  kscReleaseStreamCipher(socket->receiveCipher);
  kscReleaseStreamCipher(socket->sendCipher);
  // Gives up only this socket's reference; the listener and its other connections keep theirs.
  kscReleaseRSA(socket->rsaKey);
  kssClose(socket->descriptor);
  socket->~KSSecureSocket();
  ksZoneFree(nullptr, socket);
  return 1;
}
