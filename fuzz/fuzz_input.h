// The fuzzer's bytes, read front to back. Every read past the end gives
// zeros, so any input, however short, describes a complete case. Reading
// strictly in order keeps the seed files easy to write by hand or by
// fuzz/make_corpus.py.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dravik::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  [[nodiscard]] bool empty() const { return at_ >= size_; }
  [[nodiscard]] std::size_t remaining() const { return size_ - at_; }

  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  bool Bool() { return (Byte() & 1U) != 0; }

  // Big-endian, as the frames are.
  std::uint16_t U16() {
    const auto high = Byte();
    return static_cast<std::uint16_t>((high << 8) | Byte());
  }
  std::uint32_t U32() {
    const std::uint32_t high = U16();
    return (high << 16) | U16();
  }
  std::int32_t I32() { return static_cast<std::int32_t>(U32()); }

  // A length in one byte below 0x80, else in two: ((b & 0x7F) << 8) | next.
  std::size_t Length() {
    const std::uint8_t first = Byte();
    if (first < 0x80) {
      return first;
    }
    return (static_cast<std::size_t>(first & 0x7F) << 8) | Byte();
  }

  // Up to n bytes; fewer when the input ends first.
  std::vector<std::uint8_t> Bytes(std::size_t n) {
    const std::size_t take = n < remaining() ? n : remaining();
    std::vector<std::uint8_t> out(data_ + at_, data_ + at_ + take);
    at_ += take;
    return out;
  }

  // A text of Length() bytes (an embedded NUL ends it where C sees it).
  std::string Text() {
    const std::vector<std::uint8_t> bytes = Bytes(Length());
    return {bytes.begin(), bytes.end()};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace dravik::fuzz
