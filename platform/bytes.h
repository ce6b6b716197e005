// Explicit little/big-endian access to byte buffers. Packet code reads and writes fields only through
// these helpers, never by casting a buffer to a struct, so alignment and host byte order never matter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qx {

inline uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint16_t GetBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}

// True when [offset, offset + n) lies inside a buffer of `size` bytes; cannot overflow.
constexpr bool InBounds(size_t size, size_t offset, size_t n) { return offset <= size && n <= size - offset; }

// A bounds-checked reader over received bytes: every Get fails (returns false) instead of reading past
// the end, so parsers of phone answers and file records can be written as straight-line code.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : m_p(data), m_size(size) {}
  explicit ByteReader(std::span<const uint8_t> s) : m_p(s.data()), m_size(s.size()) {}

  size_t Offset() const { return m_off; }
  size_t Remaining() const { return m_size - m_off; }
  bool Seek(size_t off) {
    if (off > m_size) return false;
    m_off = off;
    return true;
  }
  bool Skip(size_t n) {
    if (!InBounds(m_size, m_off, n)) return false;
    m_off += n;
    return true;
  }
  bool U8(uint8_t& v) {
    return Take(1, [&](const uint8_t* p) { v = p[0]; });
  }
  bool Le16(uint16_t& v) {
    return Take(2, [&](const uint8_t* p) { v = GetLe16(p); });
  }
  bool Le32(uint32_t& v) {
    return Take(4, [&](const uint8_t* p) { v = GetLe32(p); });
  }
  bool Be16(uint16_t& v) {
    return Take(2, [&](const uint8_t* p) { v = GetBe16(p); });
  }
  bool Be32(uint32_t& v) {
    return Take(4, [&](const uint8_t* p) { v = GetBe32(p); });
  }
  bool Bytes(uint8_t* out, size_t n) {
    return Take(n, [&](const uint8_t* p) {
      for (size_t i = 0; i < n; ++i) out[i] = p[i];
    });
  }
  const uint8_t* Ptr() const { return m_p + m_off; }

 private:
  template <class F>
  bool Take(size_t n, F&& f) {
    if (!InBounds(m_size, m_off, n)) return false;
    f(m_p + m_off);
    m_off += n;
    return true;
  }
  const uint8_t* m_p;
  size_t m_size;
  size_t m_off = 0;
};

}  // namespace qx
