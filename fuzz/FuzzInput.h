#pragma once
// A fuzzer's input read front to back as small values, byte runs and lines.
// Reading past the end gives zeros and empty pieces, so that every input,
// however short, is a complete script for the target.
//
//   FuzzInput in(data, size);
//   while (!in.empty()) {
//     switch (in.byte() % 3) { case 0: feed(in.line()); break; ... }
//   }

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  std::size_t remaining() const { return size_ - at_; }

  std::uint8_t byte() { return empty() ? 0 : data_[at_++]; }
  // Little-endian, from up to two bytes.
  std::uint16_t u16() {
    std::uint16_t low = byte();
    return static_cast<std::uint16_t>(low | (byte() << 8));
  }
  // A whole number from `low` to `high` inclusive, from up to two bytes.
  std::uint32_t inRange(std::uint32_t low, std::uint32_t high) {
    std::uint32_t span = high - low + 1;
    std::uint32_t raw = span <= 256 ? byte() : u16();
    return low + raw % span;
  }
  // The next `count` bytes, or fewer at the end.
  std::string_view bytes(std::size_t count) {
    if (count > remaining()) count = remaining();
    std::string_view out(reinterpret_cast<const char*>(data_ + at_), count);
    at_ += count;
    return out;
  }
  // Up to the next line break, which is consumed but not returned.
  std::string_view line() {
    std::string_view rest = peekRest();
    std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      at_ = size_;
      return rest;
    }
    at_ += end + 1;
    return rest.substr(0, end);
  }
  std::string_view rest() {
    std::string_view out = peekRest();
    at_ = size_;
    return out;
  }

 private:
  std::string_view peekRest() const {
    return {reinterpret_cast<const char*>(data_ + at_), size_ - at_};
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A broken expectation: reported the way a sanitizer reports a fault, so that
// the fuzzer keeps the input and the corpus replay fails.
[[noreturn]] inline void fuzzFailure(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: broken expectation: %s\n", file, line, what);
  std::abort();
}
#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : fuzzFailure(#condition, __FILE__, __LINE__))
