// Blob streams against a server of the tests' own that holds one
// 100,000-byte BLOB and clips chunk requests at its end: which requests a
// read sends, and which bytes it copies.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeServer.h"
#include "QVCBlobStream.h"
#include "QVCDatabaseConnection.h"
#include "QVCLibrary.h"
#include "QVRealServer.h"
#include "ServerProgram.h"
#include "QVTestSupport.h"

namespace {

using qvctest::FakeServer;
using qvctest::Peer;

constexpr uint32_t kSize = 100000;
const char kDigits[] = "0000000000000000000186A0";  // the last 8 digits are the size
const char kHandle[] = "@'0000000000000000000186A0'";

unsigned char byteAt(uint32_t i) { return static_cast<unsigned char>(i * 7 + i / 256); }

// Answers "e<digits>$<offset>$<length>" with the bytes there; with
// failing set, answers every request with an error.
void serveBlob(FakeServer* server, Peer& peer, bool failing) {
  peer.login("pw");
  for (;;) {
    auto frame = peer.read();
    if (!frame || frame->empty() || (*frame)[0] != 'e') return;
    server->log(*frame);
    if (failing) {
      peer.send("00001$emsg=1");
      continue;
    }
    size_t first = frame->find('$'), second = frame->find('$', first + 1);
    uint32_t offset = static_cast<uint32_t>(std::stoul(frame->substr(first + 1, second - first - 1)));
    uint32_t length = static_cast<uint32_t>(std::stoul(frame->substr(second + 1)));
    std::string bytes;
    for (uint32_t i = offset; i < kSize && i - offset < length; i++) bytes.push_back(static_cast<char>(byteAt(i)));
    peer.send("00000$bsize=" + std::to_string(bytes.size()));
    peer.sendRaw(bytes);
  }
}

std::string request(uint32_t offset, uint32_t length) {
  return std::string("e") + kDigits + "$" + std::to_string(offset) + "$" + std::to_string(length);
}

class BlobStream : public testing::Test {
 protected:
  void SetUp() override { qvcInitialize(); }
  // Reads wanted bytes at offset and checks the copied ones.
  static int32_t read(QVCBlobStream* stream, uint32_t offset, int32_t wanted) {
    std::vector<unsigned char> out(static_cast<size_t>(wanted) + 1, 0x77);
    int32_t length = wanted;
    auto* end = static_cast<unsigned char*>(qvcbsReadBLOBChunk(stream, offset, &length, out.data()));
    EXPECT_EQ(end, out.data() + length);
    for (int32_t i = 0; i < length; i++) EXPECT_EQ(out[static_cast<size_t>(i)], byteAt(offset + static_cast<uint32_t>(i)));
    EXPECT_EQ(out[static_cast<size_t>(length)], 0x77);  // nothing beyond the count
    return length;
  }
};

TEST_F(BlobStream, RequestsOnlyWhatTheBufferDoesNotHold) {
  FakeServer* self = nullptr;
  FakeServer server([&](Peer& peer) { serveBlob(self, peer, false); });
  self = &server;
  QVCDatabaseConnection* c = qvcdcConnectToDatabaseUsingPort("127.0.0.1", server.port(), "pw");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(qvcbsOpen(nullptr, kHandle), nullptr);
  EXPECT_EQ(qvcbsOpen(c, nullptr), nullptr);
  ASSERT_EQ(qvcbsGetStreamBufferSize(), 65536);
  QVCBlobStream* stream = qvcbsOpen(c, kHandle);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(qvcbsGetBlobHandle(stream), kHandle);
  EXPECT_TRUE(server.frames().empty());

  EXPECT_EQ(read(stream, 0, 10), 10);
  EXPECT_EQ(server.frames(), std::vector<std::string>({request(0, 65536)}));
  EXPECT_EQ(read(stream, 10, 10), 10);
  EXPECT_EQ(server.frames().size(), 1u);
  // Across the buffer's end: one refill at the first offset not held.
  EXPECT_EQ(read(stream, 65500, 100), 100);
  EXPECT_EQ(server.frames(), std::vector<std::string>({request(0, 65536), request(65536, 65536)}));
  // 40 left: the next offset is asked for and gives nothing.
  EXPECT_EQ(read(stream, kSize - 40, 100), 40);
  EXPECT_EQ(server.frames().back(), request(kSize, 65536));
  // Backwards, then beyond the end.
  EXPECT_EQ(read(stream, 5, 3), 3);
  EXPECT_EQ(server.frames().back(), request(5, 65536));
  EXPECT_EQ(read(stream, kSize + 5, 10), 0);
  EXPECT_EQ(server.frames().back(), request(kSize + 5, 65536));
  EXPECT_EQ(server.frames().size(), 5u);

  // A new size applies to streams opened afterwards only.
  qvcbsSetStreamBufferSize(1000);
  qvcbsSetStreamBufferSize(0);
  EXPECT_EQ(qvcbsGetStreamBufferSize(), 1000);
  EXPECT_EQ(read(stream, 0, 10), 10);
  EXPECT_EQ(server.frames().back(), request(0, 65536));
  QVCBlobStream* small = qvcbsOpen(c, kHandle);
  EXPECT_EQ(read(small, 1990, 20), 20);
  EXPECT_EQ(server.frames().back(), request(1990, 1000));
  qvcbsSetStreamBufferSize(65536);
  qvcbsClose(small);
  qvcbsClose(stream);
  qvcbsClose(nullptr);
  qvcdcClose(c);
  qvcdcRelease(c);
}

TEST_F(BlobStream, AFailedRefillEndsTheReadWithTheReason) {
  FakeServer* self = nullptr;
  FakeServer server([&](Peer& peer) { serveBlob(self, peer, true); });
  self = &server;
  QVCDatabaseConnection* c = qvcdcConnectToDatabaseUsingPort("127.0.0.1", server.port(), "pw");
  ASSERT_NE(c, nullptr);
  QVCBlobStream* stream = qvcbsOpen(c, kHandle);
  EXPECT_EQ(read(stream, 0, 10), 0);
  EXPECT_STREQ(qvcdcErrorMessage(c), "Read BLOB chunk failed");
  EXPECT_EQ(server.frames().size(), 1u);
  qvcbsClose(stream);
  qvcdcClose(c);
  qvcdcRelease(c);
}

// A server of the tests' own that keeps uploaded objects and answers
// uploads ("G", "H", "I"), whole reads ("J") and piece reads ("e") as the
// database server writes them: handles of a kind digit, a 7-digit file
// number, an 8-digit stamp and the 8-digit length; whole objects sent raw in
// pieces of 256 KB; pieces clipped to the object ("bsize=0" beyond it);
// "00001$emsg=405" for a malformed piece request, "00001$emsg=51" for an
// unknown object.
void serveObjects(Peer& peer) {
  std::map<std::string, std::string> objects;
  if (!peer.login("pw")) return;
  for (;;) {
    auto frame = peer.readAnsweringZones();
    if (!frame || frame->empty() || *frame == "0") return;
    const std::string& f = *frame;
    if (f[0] == 'G' || f[0] == 'H' || f[0] == 'I') {
      auto bytes = peer.readRaw(std::stoul(f.substr(1)));
      if (!bytes) return;
      char handle[25];
      snprintf(handle, sizeof handle, "%X%07X%08X%08X", f[0] - 61, unsigned(objects.size() + 1), 0x5EEDu,
               unsigned(bytes->size()));
      objects[handle] = *bytes;
      peer.send(std::string("00000$bhandle=") + handle);
    } else if (f[0] == 'J') {
      auto found = objects.find(f.substr(1));
      if (found == objects.end()) {
        peer.send("00001$emsg=51");
        continue;
      }
      peer.send("00000$bsize=" + std::to_string(found->second.size()));
      for (size_t at = 0; at < found->second.size(); at += 262144) peer.sendRaw(found->second.substr(at, 262144));
    } else if (f[0] == 'e') {
      size_t first = f.find('$'), second = first == std::string::npos ? first : f.find('$', first + 1);
      if (second == std::string::npos) {
        peer.send("00001$emsg=405");
        continue;
      }
      auto found = objects.find(f.substr(1, first - 1));
      if (found == objects.end()) {
        peer.send("00001$emsg=51");
        continue;
      }
      uint64_t offset = std::stoull(f.substr(first + 1, second - first - 1));
      uint64_t length = std::stoull(f.substr(second + 1));
      const uint64_t size = found->second.size();
      if (offset + length > size) length = offset > size ? 0 : size - offset;
      peer.send("00000$bsize=" + std::to_string(length));
      if (length) peer.sendRaw(found->second.substr(size_t(offset), size_t(length)));
    } else {
      peer.send("00000");
    }
  }
}

std::string pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>((i * seed + i / 251) & 0xFF);
  return bytes;
}

// What the library uploads it reads back whole, in pieces and through
// streams of any piece size, forwards and backwards.
void checkObjectRoundTrip(QVCDatabaseConnection* c) {
  const std::string blob = pattern(300000, 7);  // two pieces of a whole read
  QVCBlobHandle* handle = qvcdcWriteBLOB(c, blob.data(), int(blob.size()));
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(std::string(handle).substr(0, 3), "@'B");
  EXPECT_EQ(qvcbhBlobSize(handle), 300000);

  void* whole = qvcdcReadBLOB(c, handle);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(whole), blob.size()), blob);
  free(whole);

  const struct {
    int offset, wanted, expected;
  } pieces[] = {{0, 10, 10}, {299990, 100, 10}, {300000, 10, 0}, {400000, 10, 0}, {150000, 70000, 70000}};
  for (const auto& p : pieces) {
    std::string buffer(size_t(p.wanted), '\x77');
    int length = p.wanted;
    ASSERT_NE(qvcdcReadBLOBChunk(c, handle, p.offset, &length, buffer.data()), nullptr) << p.offset;
    ASSERT_EQ(length, p.expected) << p.offset;
    if (length) EXPECT_EQ(buffer.substr(0, size_t(length)), blob.substr(size_t(p.offset), size_t(length)));
  }

  for (int32_t piece : {10240, 7777, 65536, 100001}) {
    QVCBlobStream* stream = qvcbsOpen(c, handle);
    std::string read;
    std::string buffer(size_t(piece), '\0');
    for (uint32_t offset = 0;; offset += uint32_t(piece)) {
      int32_t length = piece;
      qvcbsReadBLOBChunk(stream, offset, &length, buffer.data());
      read.append(buffer.data(), size_t(length));
      if (length < piece) break;
    }
    EXPECT_EQ(read, blob) << piece;
    int32_t length = 5;
    qvcbsReadBLOBChunk(stream, 3, &length, buffer.data());
    EXPECT_EQ(std::string(buffer.data(), 5), blob.substr(3, 5)) << "backwards, " << piece;
    qvcbsClose(stream);
  }

  QVCBlobHandle* clob = qvcdcWriteCLOB(c, "a text object");
  ASSERT_NE(clob, nullptr);
  EXPECT_EQ(std::string(clob).substr(0, 3), "@'C");
  char* text = qvcdcReadCLOB(c, clob);
  EXPECT_STREQ(text, "a text object");
  free(text);
  QVCBlobHandle* characters = qvcdcWriteCHARACTER(c, "long characters");
  ASSERT_NE(characters, nullptr);
  EXPECT_EQ(std::string(characters).substr(0, 3), "@'A");

  // An object the server does not have: the read fails, the connection stays.
  EXPECT_EQ(qvcdcReadBLOB(c, "@'B0000009000000000000000A'"), nullptr);
  EXPECT_STREQ(qvcdcErrorMessage(c), "Read BLOB failed");
  whole = qvcdcReadBLOB(c, clob);
  EXPECT_NE(whole, nullptr);
  free(whole);

  qvcbhRelease(characters);
  qvcbhRelease(clob);
  qvcbhRelease(handle);
}

using Connection = std::unique_ptr<QVCDatabaseConnection, void (*)(QVCDatabaseConnection*)>;

// Closed on every way out, so that a server's thread ends.
Connection connectTo(int port, const char* password) {
  return Connection(qvcdcConnectToDatabaseUsingPort("127.0.0.1", port, password), [](QVCDatabaseConnection* c) {
    qvcdcClose(c);
    qvcdcRelease(c);
  });
}

TEST_F(BlobStream, ObjectsReadBackAsTheServerWroteThem) {
  FakeServer server(serveObjects);
  Connection c = connectTo(server.port(), "pw");
  ASSERT_NE(c, nullptr);
  checkObjectRoundTrip(c.get());
}

#if defined(QV_QUERNVALE) && defined(QV_QVSQL_RUN)
// The same with the server program, in a _SYSTEM session.
TEST_F(BlobStream, ObjectsReadBackAsTheServerProgramWroteThem) {
  qvtest::TempDir dir;
  qvtest::RealServer server(dir, QV_QUERNVALE, QV_QVSQL_RUN, QV_LIBRARY_DIR);
  ASSERT_TRUE(server.running()) << server.error();
  const std::string answer = qvctest::UploadAnswer(server.port());
  if (qvctest::UploadsNotBuilt(answer)) GTEST_SKIP() << "the server keeps no objects yet: " << answer;
  EXPECT_NE(answer.find("$bhandle=B"), std::string::npos) << answer;
  Connection c = connectTo(server.port(), "");
  ASSERT_NE(c, nullptr);
  QVCMetaData* session = qvcdcCreateSession(c.get(), "s", "_SYSTEM", "", "tester");
  ASSERT_TRUE(session && !qvcmdErrorsFound(session));
  qvcmdRelease(session);
  checkObjectRoundTrip(c.get());
}
#endif

}  // namespace
