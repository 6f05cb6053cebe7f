// Blob streams against a server of the tests' own that holds one
// 100,000-byte BLOB and clips chunk requests at its end: which requests a
// read sends, and which bytes it copies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "FakeServer.h"
#include "QVCBlobStream.h"
#include "QVCDatabaseConnection.h"
#include "QVCLibrary.h"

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

}  // namespace
