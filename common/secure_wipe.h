// Wiping secrets. Every buffer that held a password or credential is overwritten with zeros
// before it is released or reused, through a wipe the compiler may not remove as a dead store.
//
//   std::string pass = password(opts);
//   WipeOnExit wipePass(pass);  // zeroed (up to its capacity) on every way out
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace veltrune {

// Overwrites n bytes at p with zeros.
void secureWipe(void* p, std::size_t n);

// Overwrites all the storage the string owns (up to its capacity, so bytes left behind by an
// earlier, longer content go too), then empties it. The storage stays with the string.
void secureWipe(std::string& s);

// The same for a byte vector.
void secureWipe(std::vector<char>& v);
void secureWipe(std::vector<unsigned char>& v);

// How many bytes the calling thread has overwritten so far, so a test can check that a parser
// wipes in proportion to its input rather than once per value.
std::size_t bytesWipedByThisThread();

// Wipes a string when the scope ends, on every way out.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  ~WipeOnExit() { secureWipe(s_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& s_;
};

}  // namespace veltrune
