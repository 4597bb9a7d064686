// The bytes of one control request as they arrive. A request may carry a password, so no
// copy of it is ever released unwiped: growing moves the bytes into new storage and zeros the
// old, and the storage is zeroed when the buffer is cleared or goes.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace veltrune {

class RequestBuffer {
 public:
  RequestBuffer() = default;
  RequestBuffer(RequestBuffer&& o) noexcept;
  RequestBuffer& operator=(RequestBuffer&& o) noexcept;
  RequestBuffer(const RequestBuffer&) = delete;
  RequestBuffer& operator=(const RequestBuffer&) = delete;
  ~RequestBuffer() { wipe(); }

  void append(std::span<const char> bytes);
  std::span<const char> bytes() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  // Zeros and releases the storage.
  void wipe();

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace veltrune
