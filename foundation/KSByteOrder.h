// Big-endian loads and stores for every number that lies in a file, a frame,
// a page or a row image. Buffers are never cast to structs or wider integer
// pointers: offsets in rows are only 4-aligned, so everything goes through
// memcpy, which the compiler turns into a single (swapped) access.
#pragma once

#include <cstdint>
#include <cstring>

namespace ks_detail {
template <typename T> inline T byteswapIfLittle(T v) {
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
    if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(v));
    if constexpr (sizeof(T) == 4) return static_cast<T>(__builtin_bswap32(v));
    if constexpr (sizeof(T) == 8) return static_cast<T>(__builtin_bswap64(v));
  }
  return v;
}
}  // namespace ks_detail

inline uint16_t load_be16(const void* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return ks_detail::byteswapIfLittle(v);
}
inline uint32_t load_be32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return ks_detail::byteswapIfLittle(v);
}
inline uint64_t load_be64(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return ks_detail::byteswapIfLittle(v);
}
inline void store_be16(void* p, uint16_t v) {
  v = ks_detail::byteswapIfLittle(v);
  std::memcpy(p, &v, sizeof v);
}
inline void store_be32(void* p, uint32_t v) {
  v = ks_detail::byteswapIfLittle(v);
  std::memcpy(p, &v, sizeof v);
}
inline void store_be64(void* p, uint64_t v) {
  v = ks_detail::byteswapIfLittle(v);
  std::memcpy(p, &v, sizeof v);
}
