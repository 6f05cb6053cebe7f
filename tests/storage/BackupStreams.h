// The byte streams backup and restore tests hand the writer and the reader:
// both take and give short pieces, so neither may count on one call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace iotest {

struct Sink {
  std::vector<uint8_t> bytes;
  volatile int32_t* stop = nullptr;  // set once the first piece arrived
  bool refuse = false;
};

inline int64_t sinkWrite(void* user, const void* bytes, int64_t length) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->refuse) return 0;
  const auto* p = static_cast<const uint8_t*>(bytes);
  // Takes at most 1000 bytes a call: the writer must call again for the rest.
  const int64_t taken = length < 1000 ? length : 1000;
  sink->bytes.insert(sink->bytes.end(), p, p + taken);
  if (sink->stop) *sink->stop = 1;
  return taken;
}

struct Source {
  const std::vector<uint8_t>* bytes;
  size_t at = 0;
};

inline int64_t sourceRead(void* user, void* buffer, int64_t length) {
  auto* source = static_cast<Source*>(user);
  // Short reads: the reader must gather its input from several calls.
  const size_t n = std::min<size_t>({size_t(length), source->bytes->size() - source->at, 7000});
  if (n) std::memcpy(buffer, source->bytes->data() + source->at, n);
  source->at += n;
  return int64_t(n);
}

}  // namespace iotest
