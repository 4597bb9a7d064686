// Looks for secrets left behind in freed memory: while a FreedHeapScan lives, every block that
// operator delete gives back is searched for the texts it was given, before it is freed. A
// buffer that held a password and was released without being wiped shows up as a find.
//
//   FreedHeapScan scan({password, base64Credential});
//   tunnel.open(stop);
//   EXPECT_EQ(scan.finds(), 0);
//
// Only blocks of operator new/delete are seen (std::string, std::vector, fmt's buffers), not
// those of malloc called directly. Compile freed_heap_scan.cpp into the test program that uses
// it: it replaces the global operator new and delete of that program.
#pragma once

#include <string>
#include <vector>

namespace veltrune::testing {

class FreedHeapScan {
 public:
  // Each needle should be long enough (16 bytes or more) not to turn up by chance.
  explicit FreedHeapScan(std::vector<std::string> needles);
  ~FreedHeapScan();
  FreedHeapScan(const FreedHeapScan&) = delete;
  FreedHeapScan& operator=(const FreedHeapScan&) = delete;

  // Freed blocks that held one of the needles so far.
  int finds() const;
};

}  // namespace veltrune::testing
