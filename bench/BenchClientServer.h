// What the client-library benchmarks share: a server of the program's own
// on loopback that speaks the client protocol's frames (the database
// server's query path is not what they measure), and a throwaway
// PostgreSQL 15 cluster in a temporary folder (as "nobody" when run as
// root), reached over its Unix socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qvbench {

constexpr const char* kPostgres = "/usr/lib/postgresql/15/bin";

inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

inline bool sendAll(int fd, const void* bytes, size_t count) {
  const char* p = static_cast<const char*>(bytes);
  while (count) {
    ssize_t n = send(fd, p, count, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

inline bool receiveAll(int fd, void* buffer, size_t count) {
  char* p = static_cast<char*>(buffer);
  while (count) {
    ssize_t n = recv(fd, p, count, 0);
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

inline bool sendFrame(int fd, const std::string& bytes) {
  std::string frame;
  put32(frame, static_cast<uint32_t>(bytes.size()));
  frame += bytes;
  return sendAll(fd, frame.data(), frame.size());
}

// The next frame's bytes; false when the peer went away.
inline bool receiveFrame(int fd, std::string* frame) {
  unsigned char word[4];
  if (!receiveAll(fd, word, 4)) return false;
  uint32_t length = static_cast<uint32_t>(word[0]) << 24 | word[1] << 16 | word[2] << 8 | word[3];
  frame->assign(length, '\0');
  return receiveAll(fd, frame->data(), length);
}

// One row of INT i, VARCHAR "row <i>" and TIMESTAMP i seconds after
// 2001-01-01, in the row-value encoding.
inline std::string clientRow(int i) {
  std::string out;
  out.push_back(4);
  put32(out, static_cast<uint32_t>(i));
  char text[32];
  int n = snprintf(text, sizeof text, "row %d", i);
  out.push_back(static_cast<char>(n + 1));
  out.append(text, static_cast<size_t>(n) + 1);
  // TIMESTAMP: power 0, sign 0, 4-byte magnitude, then the zone part.
  out.push_back(10);
  out.push_back(0);
  out.push_back(0);
  put32(out, static_cast<uint32_t>(i));
  out.append(4, '\0');
  return out;
}

// Answers a fetch with the next batch of the result, or with its end.
inline void sendNextBatch(int fd, const std::vector<std::string>& batches, size_t* next, int rowsPerBatch) {
  if (*next >= batches.size()) {
    sendFrame(fd, "00000$rows=0$bsize=4$done=1");
    return;
  }
  const std::string& batch = batches[(*next)++];
  sendFrame(fd, "00000$rows=" + std::to_string(rowsPerBatch) + "$bsize=" + std::to_string(batch.size()) +
                    "$done=" + (*next == batches.size() ? "1" : "0"));
  sendFrame(fd, batch);
}

// A listener on 127.0.0.1 at a port chosen now.
inline int listenOnLoopback(int* port) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(listener, reinterpret_cast<sockaddr*>(&address), size);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  *port = ntohs(address.sin_port);
  return listener;
}

// Accepts the library's connection and answers its handshake plain.
inline int acceptPlain(int listener) {
  int fd = accept(listener, nullptr, nullptr);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sendFrame(fd, "");  // a plain channel
  return fd;
}

inline std::string asOwner(const std::string& command) {
  return geteuid() == 0 ? "runuser -u nobody -- " + command : command;
}

// durable: every commit is synced (fsync, synchronous_commit on), as a
// benchmark of commits needs; otherwise neither.
struct Cluster {
  std::string folder;
  bool up = false;
  explicit Cluster(bool durable = false) {
    char pattern[] = "/tmp/qvbench-pg-XXXXXX";
    folder = mkdtemp(pattern);
    if (geteuid() == 0 && system(("chown nobody " + folder).c_str()) != 0) return;
    std::string data = folder + "/data";
    if (system(asOwner(std::string(kPostgres) + "/initdb -D " + data + " -A trust -U bench --no-sync >/dev/null").c_str()) != 0)
      return;
    std::string options = "-k " + folder + " -c listen_addresses=''" +
                          (durable ? " -c fsync=on -c synchronous_commit=on" : " -c fsync=off -c synchronous_commit=off");
    up = system(asOwner(std::string(kPostgres) + "/pg_ctl -D " + data + " -o \"" + options + "\" -w -l " + folder +
                        "/log start >/dev/null")
                    .c_str()) == 0;
  }
  // The postmaster's process id (the first line of postmaster.pid), 0 when unknown.
  pid_t postmaster() const {
    FILE* file = fopen((folder + "/data/postmaster.pid").c_str(), "r");
    long pid = 0;
    if (file) {
      if (fscanf(file, "%ld", &pid) != 1) pid = 0;
      fclose(file);
    }
    return static_cast<pid_t>(pid);
  }
  ~Cluster() {
    if (up) {
      int stopped = system(asOwner(std::string(kPostgres) + "/pg_ctl -D " + folder + "/data -m fast -w stop >/dev/null").c_str());
      (void)stopped;
    }
    int removed = system(("rm -rf " + folder).c_str());
    (void)removed;
  }
};

}  // namespace qvbench
