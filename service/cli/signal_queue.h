// Signals delivered as values: the listed signals are blocked and a thread of their own waits
// for them and puts each into a bounded queue, so no handler ever runs inside other work.
//
//   BoundedQueue<int>& signals = subscribeSignals({SIGINT, SIGTERM}, 4);
//   ... waitAny(clock, {&signals}, deadline) ... signals.tryPop()
//
// Threads: the caller's (blocks the signals in itself, so threads it starts later inherit the
// mask) and one waiting thread that lives until the process ends; when the queue is full a new
// signal is dropped rather than waited for.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "common/sync.h"

namespace veltrune {

// Call once per process, before starting other threads: a thread that still accepts one of
// the signals would take its default action (usually ending the process) instead.
BoundedQueue<int>& subscribeSignals(std::initializer_list<int> sigs, std::size_t room);

}  // namespace veltrune
