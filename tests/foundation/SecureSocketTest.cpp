/*
 * Tests secured sockets over loopback TCP: the handshake, the enciphered frames after it, urgent
 * bytes and the refusals. The server sends its public key as the first frame, or an empty frame
 * for a plain connection; the client answers with an RSA-encrypted 64-byte key block whose halves
 * key one stream cipher per direction. Some tests play one side by hand on a raw descriptor to see
 * the actual bytes, while others join two real sockets in a SecuredPair. The listeners are shared
 * by the whole run, and a handshake that waits for its peer runs on a thread of its own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "CipherTestHelpers.h"
#include "KSByteOrder.h"
#include "KSCipher.h"
#include "KSSecureSocket.h"
#include "KSZone.h"
#include "QVTestSupport.h"

using qvtest::Bytes;
using qvtest::Pattern;
using qvtest::ToHex;

namespace {

constexpr uint32_t kLoopback = 0x7f000001;

// Port 0 lets the system choose a free port, which the connecting helpers then ask for with
// ksssLocalPort. EXPECT is used because ASSERT cannot return from a function that gives a value.
KSSecureSocket* makeListener(int secure) {
  kssInitialize();
  KSSecureSocket* listener = ksssSocket();
  EXPECT_NE(listener, nullptr);
  EXPECT_EQ(ksssBind(listener, 0), 1);
  EXPECT_EQ(ksssListen(listener, 16, secure), 1);
  return listener;
}

// One secure listener per run: its key is slow to make under the sanitizers.
KSSecureSocket* secureListener() {
  // Made on the first call and kept until the process ends, so its key outlives each accepted
  // socket that shares it.
  static KSSecureSocket* listener = makeListener(1);
  return listener;
}

KSSecureSocket* plainListener() {
  static KSSecureSocket* listener = makeListener(0);
  return listener;
}

// Gives a bare descriptor without the secure layer, so a test sees and sends exact wire bytes. The
// caller closes it with kssClose.
int rawConnect(KSSecureSocket* listener) {
  int descriptor = kssSocket();
  EXPECT_EQ(kssConnect(descriptor, kLoopback, ksssLocalPort(listener)), 1) << strerror(errno);
  return descriptor;
}

// Only connects; the handshake is a separate call. The listener's backlog completes the
// connection, so one thread can connect first and accept afterwards.
KSSecureSocket* secureConnect(KSSecureSocket* listener) {
  KSSecureSocket* socket = ksssSocket();
  EXPECT_EQ(ksssConnect(socket, kLoopback, ksssLocalPort(listener)), 1) << strerror(errno);
  return socket;
}

// Runs side on a thread of its own while the rest of the test goes on; join() waits.
struct Side {
  int result = -1;  // before the thread, which writes it
  std::thread thread;
  // The thread writes through this, so the object must stay in place, and join() must be called
  // before it goes: destroying a std::thread that is still joinable terminates the process.
  explicit Side(std::function<int()> side) : thread([this, side] { result = side(); }) {}
  int join() {
    thread.join();
    return result;
  }
};

// An empty frame gives empty Bytes, which is why a failed read needs a value of its own.
Bytes readRawFrame(int descriptor) {
  int64_t length = kssReceiveLength(descriptor, 1 << 20);
  if (length < 0) return Bytes{0xEE};  // marks a failed read
  Bytes payload(static_cast<size_t>(length));
  EXPECT_EQ(kssReceiveAll(descriptor, payload.data(), payload.size()), 1);
  return payload;
}

// Length and payload come from one cipher stream, so they must be read in this order and in full,
// or later frames no longer decipher.
std::string receiveSecureFrame(KSSecureSocket* socket) {
  int64_t length = ksssReceiveLength(socket, 1 << 20);
  if (length < 0) return "<failed>";
  std::string text(static_cast<size_t>(length), '\0');
  if (!ksssReceive(socket, text.data(), text.size())) return "<failed>";
  return text;
}

// The register changes with the bytes a cipher has processed. Equal values at the sending and
// receiving ends therefore show that the two are in step.
std::string register8(const KSStreamCipher* cipher) { return ToHex(cipher->runningRegister, 8); }

// The server side of a raw client: its first frame read, a key block of our
// making sent back, and the two ciphers that block gives.
struct RawSecuredClient {
  // Owned by this struct and closed in its destructor, also when an ASSERT leaves the test early.
  int descriptor;
  Bytes firstFrame;
  KSStreamCipher* toServer = nullptr;    // bytes 0 to 31
  KSStreamCipher* fromServer = nullptr;  // bytes 32 to 63
  ~RawSecuredClient() {
    kscReleaseStreamCipher(toServer);
    kscReleaseStreamCipher(fromServer);
    kssClose(descriptor);
  }
};

TEST(SecureChannel, ServerHandshakeOnTheWire) {
  KSSecureSocket* listener = secureListener();
  RawSecuredClient client{rawConnect(listener), {}};
  KSSecureSocket* server = ksssAccept(listener, nullptr);
  ASSERT_NE(server, nullptr);
  // The accepted socket shares the listener's key object instead of making or copying one.
  EXPECT_EQ(server->rsaKey, listener->rsaKey);
  // This handshake sends the key and then waits for the answer that the test writes further down,
  // so it cannot run on the test's own thread.
  Side serverSide([&] { return ksssSecureServerSocket(server, 1); });

  // 00 00 01 0B, then 00 00 01 00 and the modulus, then 00 00 00 03 01 00 01.
  client.firstFrame = readRawFrame(client.descriptor);
  ASSERT_EQ(client.firstFrame.size(), 267u);
  EXPECT_EQ(client.firstFrame, qvtest::PublicKeyWire(listener->rsaKey));
  EXPECT_EQ(ToHex(client.firstFrame.data(), 4), "00000100");
  EXPECT_EQ(ToHex(client.firstFrame.data() + 260, 7), "00000003010001");

  const uint8_t* cursor = client.firstFrame.data();
  size_t remaining = client.firstFrame.size();
  KSRSAKey* key = kscPublicRSA(&cursor, &remaining);
  ASSERT_NE(key, nullptr);
  // A known block instead of a random one lets the test build the same two ciphers as the server.
  Bytes block = Pattern(11, 64);
  uint8_t enciphered[256];
  ASSERT_EQ(kscRSAEncrypt(key, 64, block.data(), enciphered, kscRSAPKCS1Padding), 256);
  kscReleaseRSA(key);
  ASSERT_EQ(kssSendFrame(client.descriptor, enciphered, sizeof enciphered), 1);
  ASSERT_EQ(serverSide.join(), 1);
  client.toServer = kscStreamCipherFromKey(block.data());
  client.fromServer = kscStreamCipherFromKey(block.data() + 32);

  // Frames of 2 and 1 bytes: 11 enciphered bytes, length words included.
  ASSERT_EQ(ksssSendLength(server, "ab", 2), 1);
  ASSERT_EQ(ksssSendLength(server, "c", 1), 1);
  uint8_t wire[11];
  ASSERT_EQ(kssReceiveAll(client.descriptor, wire, sizeof wire), 1);
  // The length word is enciphered too; in the clear it would read 00000002.
  EXPECT_NE(ToHex(wire, 4), "00000002");
  // One call over all 11 bytes deciphers both frames, which shows that the cipher runs on across
  // frames and does not restart with each.
  kscStreamDecipher(client.fromServer, sizeof wire, wire, wire);
  EXPECT_EQ(ToHex(wire, sizeof wire), "00000002616200000001" "63");
  EXPECT_EQ(register8(client.fromServer), register8(server->sendCipher));

  // A whole frame by hand: the length 3 in four bytes, then the payload, enciphered in one go.
  uint8_t frame[7] = {0, 0, 0, 3, 'x', 'y', 'z'};
  kscStreamEncipher(client.toServer, sizeof frame, frame, frame);
  ASSERT_EQ(kssSendAll(client.descriptor, frame, sizeof frame), 1);
  EXPECT_EQ(receiveSecureFrame(server), "xyz");
  EXPECT_EQ(register8(client.toServer), register8(server->receiveCipher));
  ksssClose(server);
}

TEST(SecureChannel, ClientAnswersWithTheKeyBlock) {
  // The roles are turned round here: the client is real and the test plays the server. It borrows
  // the secure listener's key because it needs the private half to open the answer.
  KSRSAKey* key = secureListener()->rsaKey;
  KSSecureSocket* rawListener = plainListener();
  KSSecureSocket* client = secureConnect(rawListener);
  KSSecureSocket* server = ksssAccept(rawListener, nullptr);
  Bytes wire = qvtest::PublicKeyWire(key);
  // The key frame is sent before the client starts its handshake and waits in the socket buffer,
  // so no second thread is needed.
  ASSERT_EQ(kssSendFrame(server->descriptor, wire.data(), wire.size()), 1);
  ASSERT_EQ(ksssSecureSocket(client), 1);

  Bytes answer = readRawFrame(server->descriptor);
  ASSERT_EQ(answer.size(), 256u);
  uint8_t block[256];
  // The 256 enciphered bytes must hold exactly 64 bytes of key material.
  ASSERT_EQ(kscRSADecrypt(key, 256, answer.data(), block, kscRSAPKCS1Padding), 64);
  uint8_t sendMaterial[32], receiveMaterial[32];
  kscStreamCipherKey(client->sendCipher, sendMaterial);
  kscStreamCipherKey(client->receiveCipher, receiveMaterial);
  // The first half keys what the client sends and the second what it receives; the server uses
  // them the other way round.
  EXPECT_EQ(ToHex(block, 32), ToHex(sendMaterial, 32));
  EXPECT_EQ(ToHex(block + 32, 32), ToHex(receiveMaterial, 32));
  uint8_t fingerprint[kscRSAFingerprintSize], expected[kscRSAFingerprintSize];
  ASSERT_EQ(ksssKeyFingerprint(client, fingerprint), 1);
  ASSERT_EQ(kscRSAFingerprint(key, expected), 1);
  EXPECT_EQ(ToHex(fingerprint, sizeof fingerprint), ToHex(expected, sizeof expected));
  ksssClose(client);
  ksssClose(server);
}

// A client and a server socket that went through the handshake.
struct SecuredPair {
  KSSecureSocket* client = nullptr;
  KSSecureSocket* server = nullptr;
  int clientResult = -1;
  int serverResult = -1;
  // The constructor runs the whole handshake, the server on a thread and the client on the
  // caller's. Failures are kept in the two results instead of being checked, so that tests can
  // expect them.
  SecuredPair(KSSecureSocket* listener, int secure, const uint8_t* pinned = nullptr,
              bool require = false) {
    client = secureConnect(listener);
    // Must come before the client's handshake, which is where the requirement is applied. A null
    // pin accepts whatever key the server shows, but not a plain answer.
    if (require) ksssRequireSecure(client, pinned);
    server = ksssAccept(listener, nullptr);
    Side serverSide([&] { return ksssSecureServerSocket(server, secure); });
    clientResult = ksssSecureSocket(client);
    // Without the shutdown the server could go on waiting for a key block, and join() would not
    // return. The descriptor stays open until the destructor closes the socket.
    if (clientResult != 1) {
      // The server learns of the failure when the client goes.
      kssShutdown(client->descriptor, kssShutdownBoth);
    }
    serverResult = serverSide.join();
  }
  ~SecuredPair() {
    ksssClose(client);
    ksssClose(server);
  }
};

TEST(SecureChannel, FramesDecipherBothWays) {
  SecuredPair pair(secureListener(), 1);
  ASSERT_EQ(pair.clientResult, 1);
  ASSERT_EQ(pair.serverResult, 1);
  const Bytes big = Pattern(3, 20000);
  const std::string bigText(big.begin(), big.end());
  struct Case {
    std::string what;
    bool fromClient;
    std::string payload;
  };
  const Case cases[] = {
      {"empty frame", true, ""},
      {"short", true, "select 1"},
      {"answer", false, "00000$rows=1"},
      {"empty answer", false, ""},
      {"large", true, bigText},
      {"large answer", false, bigText},
  };
  // The cases share one connection, so each starts from the cipher state that the one before it
  // left behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KSSecureSocket* from = c.fromClient ? pair.client : pair.server;
    KSSecureSocket* to = c.fromClient ? pair.server : pair.client;
    // A large payload may not fit in the socket buffers. The send would then block until the other
    // end reads, so it gets its own thread.
    Side sender([&] { return ksssSendLength(from, c.payload.data(), c.payload.size()); });
    EXPECT_EQ(receiveSecureFrame(to), c.payload);
    EXPECT_EQ(sender.join(), 1);
    EXPECT_EQ(register8(from->sendCipher), register8(to->receiveCipher));
  }
  // Raw pieces: a length word sent apart from its payload, then bytes without frame.
  ASSERT_EQ(ksssSendInt(pair.client, 5), 1);
  ASSERT_EQ(ksssSend(pair.client, "hello", 5), 1);
  EXPECT_EQ(receiveSecureFrame(pair.server), "hello");
  // A length over the receiver's maximum is refused.
  ASSERT_EQ(ksssSendLength(pair.server, "12345", 5), 1);
  // Cleared first, so that EMSGSIZE can only come from the refusal. This check stands last because
  // the refused frame's payload is still unread in the client's stream.
  errno = 0;
  EXPECT_EQ(ksssReceiveLength(pair.client, 4), -1);
  EXPECT_EQ(errno, EMSGSIZE);
}

int recordByte(void* argument, int byte) {
  *static_cast<int*>(argument) = byte;
  return 0;
}

// The handler may run on another thread than the one reading the count, hence the atomic.
int countUrgent(void* argument, int) {
  static_cast<std::atomic<int>*>(argument)->fetch_add(1);
  return 0;
}

TEST(SecureChannel, UrgentBytesPassUnenciphered) {
  SecuredPair pair(secureListener(), 1);
  ASSERT_EQ(pair.clientResult, 1);
  // No byte has the value -1, so it shows that the handler has not run.
  int handled = -1;
  ASSERT_EQ(ksssSetInterruptHandler(pair.server, recordByte, &handled), 1);
  // Even without a handler this registers the client's descriptor; an unregistered one gets -1
  // from kssDispatchUrgent, and the echo below could not be seen.
  ASSERT_EQ(ksssSetInterruptHandler(pair.client, nullptr, nullptr), 1);
  ASSERT_EQ(ksssSendInterrupt(pair.client, 1), 1);
  EXPECT_EQ(kssDispatchUrgent(pair.server->descriptor, 10000), 1);
  EXPECT_EQ(handled, 1);
  // A ping is echoed with 254, as on a plain connection.
  ASSERT_EQ(ksssSendInterrupt(pair.client, 255), 1);
  EXPECT_EQ(kssDispatchUrgent(pair.server->descriptor, 10000), 255);
  EXPECT_EQ(kssDispatchUrgent(pair.client->descriptor, 10000), 254);
  // The byte streams are untouched by them.
  ASSERT_EQ(ksssSendLength(pair.client, "after", 5), 1);
  EXPECT_EQ(receiveSecureFrame(pair.server), "after");
}

// Secured frames with urgent bytes between them, sent while the server's
// thread reads nothing: the cipher streams stay in step.
TEST(SecureChannel, UrgentBytesBetweenUnreadFrames) {
  SecuredPair pair(secureListener(), 1);
  ASSERT_EQ(pair.clientResult, 1);
  std::atomic<int> handled{0};
  ASSERT_EQ(ksssSetInterruptHandler(pair.server, countUrgent, &handled), 1);
  constexpr int kFrames = 4;
  for (int i = 0; i < kFrames; i++) {
    // Each frame has its own number and letter, so a lost, repeated or swapped frame shows up in
    // the comparison.
    std::string text = "frame " + std::to_string(i) + std::string(500, static_cast<char>('a' + i));
    ASSERT_EQ(ksssSendLength(pair.client, text.data(), text.size()), 1);
    ASSERT_EQ(ksssSendInterrupt(pair.client, 1), 1);
    // TCP keeps a single urgent mark, and a later urgent byte can displace one not yet taken.
    // Waiting for each makes the count exact.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return handled.load() == i + 1; })) << i;
  }
  for (int i = 0; i < kFrames; i++)
    EXPECT_EQ(receiveSecureFrame(pair.server),
              "frame " + std::to_string(i) + std::string(500, static_cast<char>('a' + i)));
}

TEST(SecureChannel, PlainServerSendsTheEmptyFrame) {
  struct Case {
    std::string what;
    KSSecureSocket* listener;
    int secure;
  };
  const Case cases[] = {
      {"listener without key", plainListener(), 1},
      {"handshake not asked to secure", secureListener(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int raw = rawConnect(c.listener);
    KSSecureSocket* server = ksssAccept(c.listener, nullptr);
    // Needs no thread: a server that stays plain sends its empty frame and does not wait for an
    // answer.
    ASSERT_EQ(ksssSecureServerSocket(server, c.secure), 1);
    ASSERT_EQ(ksssSendLength(server, "abc", 3), 1);
    uint8_t wire[11];
    ASSERT_EQ(kssReceiveAll(raw, wire, sizeof wire), 1);
    // The empty frame's 4 zero bytes come first, then length 3 and "abc" in the clear: 4 + 4 + 3 =
    // 11.
    EXPECT_EQ(ToHex(wire, sizeof wire), "00000000" "00000003616263");
    EXPECT_EQ(server->sendCipher, nullptr);
    kssClose(raw);
    ksssClose(server);

    SecuredPair pair(c.listener, c.secure);
    EXPECT_EQ(pair.clientResult, 1);
    EXPECT_EQ(pair.serverResult, 1);
    EXPECT_EQ(pair.client->receiveCipher, nullptr);
    uint8_t fingerprint[kscRSAFingerprintSize];
    // A plain connection has seen no key, so there is no fingerprint to give.
    EXPECT_EQ(ksssKeyFingerprint(pair.client, fingerprint), 0);
    ASSERT_EQ(ksssSendLength(pair.client, "plain", 5), 1);
    EXPECT_EQ(receiveSecureFrame(pair.server), "plain");
  }
}

TEST(SecureChannel, ClientRequirementsAndPinnedKeys) {
  uint8_t right[kscRSAFingerprintSize];
  ASSERT_EQ(ksssKeyFingerprint(secureListener(), right), 1);
  uint8_t wrong[kscRSAFingerprintSize];
  memcpy(wrong, right, sizeof wrong);
  // Only one bit differs and the first 31 bytes are equal, so comparing a mere prefix would accept
  // the wrong key.
  wrong[31] ^= 1;
  struct Case {
    std::string what;
    KSSecureSocket* listener;
    const uint8_t* pinned;
    bool require;
    int clientResult;
    int serverResult;
  };
  // In the first row the results differ: the server is done once its empty frame is out, while the
  // client refuses that answer.
  const Case cases[] = {
      {"required, plain answer", plainListener(), nullptr, true, 0, 1},
      {"required, any key", secureListener(), nullptr, true, 1, 1},
      {"pinned, right key", secureListener(), right, true, 1, 1},
      {"pinned, other key", secureListener(), wrong, true, 0, 0},
      {"not required, plain answer", plainListener(), nullptr, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SecuredPair pair(c.listener, 1, c.pinned, c.require);
    EXPECT_EQ(pair.clientResult, c.clientResult);
    // A refused key never gets an answer: the server's read meets the close.
    EXPECT_EQ(pair.serverResult, c.serverResult);
    // Only a secured connection has a fingerprint. Both ends must then report the listener's key.
    if (c.clientResult == 1 && c.listener == secureListener()) {
      uint8_t seen[kscRSAFingerprintSize], accepted[kscRSAFingerprintSize];
      ASSERT_EQ(ksssKeyFingerprint(pair.client, seen), 1);
      ASSERT_EQ(ksssKeyFingerprint(pair.server, accepted), 1);
      EXPECT_EQ(ToHex(seen, sizeof seen), ToHex(right, sizeof right));
      EXPECT_EQ(ToHex(accepted, sizeof accepted), ToHex(right, sizeof right));
    }
  }
}

TEST(SecureChannel, ClientRefusesBadFirstFramesBeforeSending) {
  const Bytes wire = qvtest::PublicKeyWire(secureListener()->rsaKey);
  // A 512-bit key has a 64-byte modulus. Less 11 bytes of padding, that leaves 53, too few for the
  // 64-byte key block.
  KSRSAKey* small = kscGenerateKeyRSA(512);
  const Bytes smallWire = qvtest::PublicKeyWire(small);
  kscReleaseRSA(small);
  Bytes longCount = wire;
  store_be32(longCount.data() + 260, 4);  // the exponent announces one byte more than is there
  struct Case {
    std::string what;
    Bytes bytes;  // sent raw, length word included
  };
  // Puts a correct length word before the payload, so that the frame itself is sound and only the
  // key inside is bad.
  auto framed = [](const Bytes& payload) {
    Bytes bytes(4);
    store_be32(bytes.data(), static_cast<uint32_t>(payload.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
  };
  Bytes tooLong(4);
  store_be32(tooLong.data(), 4105);  // more than a public key of any usable size
  const Case cases[] = {
      {"truncated public key", framed(Bytes(wire.begin(), wire.begin() + 200))},
      {"exponent one byte short", framed(Bytes(wire.begin(), wire.end() - 1))},
      {"count beyond the frame", framed(longCount)},
      {"empty numbers", framed(Bytes(8, 0))},
      {"modulus too short for the key block", framed(smallWire)},
      {"frame longer than any key", tooLong},
      {"length word cut short", Bytes{0, 0}},
      {"all ones", Bytes{0xFF, 0xFF, 0xFF, 0xFF}},
      {"nothing at all", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KSSecureSocket* client = secureConnect(plainListener());
    KSSecureSocket* server = ksssAccept(plainListener(), nullptr);
    ASSERT_EQ(kssSendAll(server->descriptor, c.bytes.data(), c.bytes.size()), 1);
    // Ends the stream, so a client that expects more bytes fails instead of waiting. Only the
    // write side is shut, since the server still has to read below.
    kssShutdown(server->descriptor, kssShutdownWrite);
    EXPECT_EQ(ksssSecureSocket(client), 0);
    EXPECT_EQ(client->sendCipher, nullptr);
    ksssClose(client);
    // Nothing came from the client before it closed.
    uint8_t byte;
    // A result of 0 for a single byte means that the stream ended with nothing in it: the client
    // refused the key before sending any key material.
    EXPECT_EQ(kssReceiveAll(server->descriptor, &byte, 1), 0);
    ksssClose(server);
  }
}

TEST(SecureChannel, ServerRefusesBadKeyBlocks) {
  KSSecureSocket* listener = secureListener();
  KSRSAKey* key = listener->rsaKey;
  // The length varies so that a block can be properly padded and still have the wrong size inside.
  auto encrypt = [&](size_t length) {
    Bytes block = Pattern(static_cast<int>(length), length), out(256);
    EXPECT_EQ(kscRSAEncrypt(key, static_cast<int>(length), block.data(), out.data(),
                            kscRSAPKCS1Padding),
              256);
    return out;
  };
  Bytes random(256);
  kscRandomBytes(random.data(), random.size());
  random[0] = 0;  // below the modulus, so only the padding is wrong
  Bytes garbled = encrypt(64);
  garbled[200] ^= 0x40;
  Bytes short1 = encrypt(64);
  short1.pop_back();
  Bytes long1 = encrypt(64);
  long1.push_back(0);
  struct Case {
    std::string what;
    bool sendFrame;  // else close without answering
    Bytes answer;
    int result;
  };
  // Each answer but the first breaks one rule: the frame must be 256 bytes, the padding must hold,
  // and exactly 64 bytes must come out. The 63-byte case passes the first two and fails only the
  // last.
  const Case cases[] = {
      {"a proper key block", true, encrypt(64), 1},
      {"one byte short", true, short1, 0},
      {"one byte long", true, long1, 0},
      {"empty frame", true, {}, 0},
      {"random bytes", true, random, 0},
      {"garbled block", true, garbled, 0},
      {"63 bytes inside", true, encrypt(63), 0},
      {"no answer", false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int raw = rawConnect(listener);
    KSSecureSocket* server = ksssAccept(listener, nullptr);
    Side serverSide([&] { return ksssSecureServerSocket(server, 1); });
    EXPECT_EQ(readRawFrame(raw).size(), 267u);
    if (c.sendFrame) {
      ASSERT_EQ(kssSendFrame(raw, c.answer.data(), c.answer.size()), 1);
    }
    // With no more data to come, a server still waiting for its answer sees the end of the stream,
    // and the join below returns.
    kssShutdown(raw, kssShutdownWrite);
    int result = serverSide.join();
    // A garbled block may decrypt to garbage rather than fail; then the
    // ciphers disagree with the client's and the connection is useless.
    if (c.what == "garbled block" && result == 1) continue;
    EXPECT_EQ(result, c.result);
    // The ciphers exist only after a successful handshake, so a refused one must not leave any
    // behind.
    EXPECT_EQ(server->receiveCipher != nullptr, c.result == 1);
    kssClose(raw);
    ksssClose(server);
  }
}

TEST(SecureChannel, ListeningRulesAndKeyReferences) {
  KSSecureSocket* listener = secureListener();
  EXPECT_EQ(ksssListen(listener, 4, 1), 0);  // already listening
  KSSecureSocket* fresh = ksssSocket();
  // fresh takes a reference of its own, which ksssClose gives back.
  fresh->rsaKey = kscRetainRSA(listener->rsaKey);
  EXPECT_EQ(ksssListen(fresh, 4, 0), 0);  // holds a key
  EXPECT_EQ(fresh->listening, 0);
  // Counted while fresh still holds its reference. If this is 3, closing fresh gives 2, the
  // accepted socket brings it back to 3, and closing that one gives 2 again. Comparing with before
  // keeps the checks independent of references held elsewhere.
  int32_t before = listener->rsaKey->references.load();
  ksssClose(fresh);
  EXPECT_EQ(listener->rsaKey->references.load(), before - 1);

  int raw = rawConnect(listener);
  uint32_t peer = 0;
  KSSecureSocket* accepted = ksssAccept(listener, &peer);
  EXPECT_EQ(peer, kLoopback);
  EXPECT_EQ(listener->rsaKey->references.load(), before);
  EXPECT_EQ(accepted->listening, 0);
  ksssClose(accepted);
  EXPECT_EQ(listener->rsaKey->references.load(), before - 1);
  kssClose(raw);
  EXPECT_EQ(ksssClose(nullptr), 1);
  EXPECT_EQ(ksssMessagePending(nullptr), 0);
  EXPECT_EQ(ksssErrorCode(listener), 0);
}

}  // namespace

namespace {

// Runs where OpenSSL offers no algorithm at all (see below).
TEST(SecureListener, DISABLED_WithoutKeyDoesNotListen) {
  // The DISABLED_ prefix keeps this test out of ordinary runs, where OpenSSL can make a key and
  // the listen would succeed. The test below starts it by name in a child process.
  kssInitialize();
  KSSecureSocket* secure = ksssSocket();
  ASSERT_EQ(ksssBind(secure, 0), 1);
  EXPECT_EQ(ksssListen(secure, 4, 1), 0);
  EXPECT_EQ(secure->rsaKey, nullptr);
  ksssClose(secure);
  // A plain listener needs no key, so it must still work in the same process.
  KSSecureSocket* plain = ksssSocket();
  ASSERT_EQ(ksssBind(plain, 0), 1);
  EXPECT_EQ(ksssListen(plain, 4, 0), 1);
  ksssClose(plain);
}

TEST(SecureListener, FailsWhenItCannotMakeItsKey) {
  // An OpenSSL configuration that loads only the provider without algorithms.
  qvtest::TempDir dir;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the child reads it.
  std::ofstream(dir.file("openssl.cnf")) << "openssl_conf = init\n"
                                            "[init]\nproviders = providers\n"
                                            "[providers]\nnull = null\n"
                                            "[null]\nactivate = 1\n";
  // OpenSSL reads its configuration once per process, as it starts up. The setting therefore needs
  // a fresh process and leaves this one's keys alone.
  qvtest::ChildResult result = qvtest::RunSelf("SecureListener.DISABLED_WithoutKeyDoesNotListen",
                                               {"OPENSSL_CONF=" + dir.file("openssl.cnf")});
  EXPECT_TRUE(result.exitedWith(0)) << result.out << result.err;
}

}  // namespace
