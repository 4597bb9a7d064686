/*
 * Keeps size_ within capacity_, with both 0 whenever data_ is null; append grows the storage, and
 * replaced storage goes through wipe.
 */
#include "service/daemon/request_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/secure_wipe.h"

namespace veltrune {

// Zeroing the source's counts matters: with a stale capacity_, its next append would skip
// allocation and write through null.
RequestBuffer::RequestBuffer(RequestBuffer&& o) noexcept
    : data_(std::move(o.data_)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)) {}

RequestBuffer& RequestBuffer::operator=(RequestBuffer&& o) noexcept {
  if (this != &o) {
    // Assigning data_ alone would free the old bytes without zeroing them.
    wipe();
    data_ = std::move(o.data_);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

void RequestBuffer::append(std::span<const char> bytes) {
  if (bytes.empty()) return;
  // With 250 of 256 bytes used, 10 more need 260, so capacity becomes 512.
  if (size_ + bytes.size() > capacity_) {
    // Most requests are a few dozen bytes; a long one doubles its way up.
    std::size_t capacity = std::max({std::size_t(256), capacity_ * 2, size_ + bytes.size()});
    auto grown = std::make_unique<char[]>(capacity);
    // Saved because wipe() resets size_.
    std::size_t kept = size_;
    if (kept > 0) std::memcpy(grown.get(), data_.get(), kept);
    wipe();
    data_ = std::move(grown);
    size_ = kept;
    capacity_ = capacity;
  }
  std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void RequestBuffer::wipe() {
  if (data_) secureWipe(data_.get(), capacity_);
  data_.reset();
  size_ = 0;
  capacity_ = 0;
}

}  // namespace veltrune
