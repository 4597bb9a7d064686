/*
 * Replaces the program's global operator new and delete so that blocks can be searched just before
 * they are freed. The constructor fills the needle list and then raises the scanning flag, which
 * deletes on every thread check. This state is global, so only one scan may live at a time.
 */
#include "tests/support/freed_heap_scan.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace veltrune::testing {

namespace {

// Set only while no scan is running, read by every delete while one is.
std::vector<std::string>* needles = nullptr;
std::atomic<bool> scanning{false};
std::atomic<int> found{0};

// Runs inside operator delete: allocates nothing.
void searchFreed(void* p) {
  if (p == nullptr || !scanning.load(std::memory_order_acquire)) return;
  // This may exceed the size asked for, so the slack at the block's end is searched too.
  const std::size_t size = ::malloc_usable_size(p);
  for (const std::string& n : *needles) {
    if (::memmem(p, size, n.data(), n.size()) != nullptr) {
      found.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

}  // namespace

FreedHeapScan::FreedHeapScan(std::vector<std::string> list) {
  needles = new std::vector<std::string>(std::move(list));
  found = 0;
  scanning.store(true, std::memory_order_release);
}

FreedHeapScan::~FreedHeapScan() {
  // Lowered first, because deleting the needles goes through searchFreed itself.
  scanning.store(false, std::memory_order_release);
  delete needles;
  needles = nullptr;
}

int FreedHeapScan::finds() const { return found.load(); }

}  // namespace veltrune::testing

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  veltrune::testing::searchFreed(p);
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  veltrune::testing::searchFreed(p);
  std::free(p);
}
