// The byte streams backup and restore tests hand the writer and the reader:
// both take and give short pieces, so neither may count on one call; the
// stream inflated and deflated again; B-tree values keyed by their first
// four bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "BytePattern.h"
#include "IOBTree.h"
#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSThread.h"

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

// The stream's inflated bytes, and bytes deflated into a stream again.
inline std::vector<uint8_t> inflateAll(const std::vector<uint8_t>& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  std::vector<uint8_t> out;
  uint8_t buffer[65536];
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  int result;
  do {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    result = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
  } while (result == Z_OK);
  EXPECT_EQ(result, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

inline std::vector<uint8_t> deflateAll(const std::vector<uint8_t>& in) {
  uLongf length = compressBound(uLong(in.size()));
  std::vector<uint8_t> out(length);
  EXPECT_EQ(compress(out.data(), &length, in.data(), uLong(in.size())), Z_OK);
  out.resize(length);
  return out;
}

inline int compareKeys(void*, const void* left, const void* right) { return std::memcmp(left, right, 4); }

inline std::vector<uint8_t> treeValue(uint32_t i, uint32_t size) {
  std::vector<uint8_t> value = pattern(size, i + 7);
  store_be32(value.data(), i);
  return value;
}

inline std::vector<uint8_t> treeValues(IOSystem* system, int32_t number) {
  IOFile* file = IOOpenFile(system, number);
  if (!file) return {0xEE};
  std::vector<uint8_t> all;
  {
    KSMutexGuard guard(file->mutex);
    IOBTCursor* cursor = iobtNewCursor(file);
    const uint32_t size = file->tree->valueSize;
    for (const uint8_t* v = iobtFirst(cursor); v; v = iobtNext(cursor)) all.insert(all.end(), v, v + size);
    iobtFreeCursor(cursor);
  }
  IOCloseFile(file);
  return all;
}

}  // namespace iotest
