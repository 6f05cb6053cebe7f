// A database server of the tests' own that speaks the client protocol's
// frames (handshake, login, replies, batches, large objects) from a script,
// on 127.0.0.1 at a port chosen at run time. Each accepted connection runs
// the script on the server's thread; the test's client talks to it through
// the library. Frames and batches are built byte by byte, big-endian.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KSByteOrder.h"
#include "KSSecureSocket.h"
#include "KSSocket.h"

namespace qvctest {

class Peer {
 public:
  explicit Peer(KSSecureSocket* socket) : socket_(socket) {}
  // The next frame's text, or nothing when the client went away.
  std::optional<std::string> read() {
    int64_t length = ksssReceiveLength(socket_, 64u << 20);
    if (length < 0) return std::nullopt;
    std::string text(static_cast<size_t>(length), '\0');
    if (length && !ksssReceive(socket_, text.data(), text.size())) return std::nullopt;
    return text;
  }
  // The next frame, after answering any zone request of a row handler
  // ("VALUES TZ_DATA(...)") with an error, so that the client takes the
  // zone from its own files (whether it asks depends on its zone cache).
  std::optional<std::string> readAnsweringZones() {
    for (;;) {
      auto frame = read();
      if (!frame || frame->find("VALUES TZ_DATA(") == std::string::npos) return frame;
      send("00001$emsg=1");
    }
  }
  // Exactly count raw bytes (no length word).
  std::optional<std::string> readRaw(size_t count) {
    std::string bytes(count, '\0');
    if (count && !ksssReceive(socket_, bytes.data(), count)) return std::nullopt;
    return bytes;
  }
  bool send(const std::string& text) { return ksssSendLength(socket_, text.data(), text.size()) == 1; }
  bool sendRaw(const std::string& bytes) { return ksssSend(socket_, bytes.data(), bytes.size()) == 1; }
  // A batch as the server sends it after its reply line: the byte count, then the bytes.
  bool sendBatch(const std::string& batch) {
    return ksssSendInt(socket_, static_cast<uint32_t>(batch.size())) && sendRaw(batch);
  }
  // Logs in: reads "S<password>" and accepts it when it is the expected one.
  bool login(const std::string& password = "", const std::string& reply = "00000$test.qv") {
    auto frame = read();
    if (!frame || *frame != "S" + password) {
      send("00001$emsg=1");
      return false;
    }
    return send(reply);
  }
  int descriptor() const { return socket_->descriptor; }
  KSSecureSocket* socket() const { return socket_; }

 private:
  KSSecureSocket* socket_;
};

class FakeServer {
 public:
  using Script = std::function<void(Peer&)>;

  explicit FakeServer(Script script, int connections = 1) : script_(std::move(script)) {
    listener_ = ksssSocket();
    ksssBind(listener_, 0);
    ksssListen(listener_, 8, 0);
    port_ = ksssLocalPort(listener_);
    thread_ = std::thread([this, connections] { serve(connections); });
  }
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    ksssClose(listener_);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  // Every frame the scripts read, in order (recorded by log()).
  std::vector<std::string> frames() {
    std::lock_guard<std::mutex> guard(mutex_);
    return frames_;
  }
  void log(const std::string& frame) {
    std::lock_guard<std::mutex> guard(mutex_);
    frames_.push_back(frame);
  }
  bool finished() const { return finished_; }

 private:
  void serve(int connections) {
    for (int served = 0; served < connections && !stop_;) {
      struct pollfd wait = {listener_->descriptor, POLLIN, 0};
      if (poll(&wait, 1, 50) <= 0) continue;
      KSSecureSocket* socket = ksssAccept(listener_, nullptr);
      if (!socket) continue;
      served++;
      if (ksssSecureServerSocket(socket, 0)) {
        Peer peer(socket);
        script_(peer);
      }
      ksssClose(socket);
    }
    finished_ = true;
  }

  Script script_;
  KSSecureSocket* listener_ = nullptr;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::mutex mutex_;
  std::vector<std::string> frames_;
};

// Row-value encoding of batch values.
struct Batch {
  std::string rows;
  uint32_t count = 0;

  static std::string lengthForm(size_t n) {
    std::string out;
    if (n < 254) {
      out.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
      out.push_back(static_cast<char>(254));
      out.push_back(static_cast<char>(n >> 8));
      out.push_back(static_cast<char>(n));
    } else {
      out.push_back(static_cast<char>(255));
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
    }
    return out;
  }
  static std::string value(const std::string& bytes) { return lengthForm(bytes.size()) + bytes; }
  static std::string null() { return std::string(1, '\0'); }
  // Big-endian two's complement in width bytes.
  static std::string integer(int64_t v, int width) {
    std::string out;
    for (int i = width - 1; i >= 0; i--) out.push_back(static_cast<char>(static_cast<uint64_t>(v) >> (8 * i)));
    return out;
  }
  // The number form: power, sign, big-endian magnitude (no leading zero bytes).
  static std::string number(uint64_t magnitude, int power, bool negative) {
    std::string digits;
    while (magnitude) {
      digits.insert(digits.begin(), static_cast<char>(magnitude & 0xFF));
      magnitude >>= 8;
    }
    return std::string(1, static_cast<char>(static_cast<int8_t>(power))) + std::string(1, negative ? 1 : 0) + digits;
  }
  // A whole number of seconds in the number form (one byte when it fits).
  static std::string seconds(int64_t s) {
    if (s >= 0 && s < 256) return std::string(1, static_cast<char>(s));
    return number(static_cast<uint64_t>(s < 0 ? -s : s), 0, s < 0);
  }
  static std::string zonePart(bool negative, int displacement) {
    return std::string(1, '\0') + std::string(1, negative ? 1 : 0) + integer(displacement, 2);
  }
  static std::string text(const std::string& s) { return value(s + std::string(1, '\0')); }

  Batch& add(const std::string& encoded) {
    rows += encoded;
    return *this;
  }
  Batch& endRow() {
    count++;
    return *this;
  }
  std::string bytes() const { return integer(count, 4) + rows; }
};

}  // namespace qvctest
