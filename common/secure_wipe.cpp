#include "common/secure_wipe.h"

#include <openssl/crypto.h>

namespace veltrune {

namespace {

thread_local std::size_t wipedBytes = 0;

// Growing to the capacity never reallocates; it makes the whole storage part of the contents,
// so it can be wiped without writing past the end.
template <class Bytes>
void wipeStorage(Bytes& b) {
  b.resize(b.capacity());
  secureWipe(b.data(), b.size());
  b.clear();
}

}  // namespace

void secureWipe(void* p, std::size_t n) {
  if (p == nullptr || n == 0) return;
  OPENSSL_cleanse(p, n);
  wipedBytes += n;
}

void secureWipe(std::string& s) { wipeStorage(s); }
void secureWipe(std::vector<char>& v) { wipeStorage(v); }
void secureWipe(std::vector<unsigned char>& v) { wipeStorage(v); }

std::size_t bytesWipedByThisThread() { return wipedBytes; }

}  // namespace veltrune
