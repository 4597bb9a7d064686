#include "service/cli/signal_queue.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace veltrune {

BoundedQueue<int>& subscribeSignals(std::initializer_list<int> sigs, std::size_t room) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : sigs) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Lives as long as the waiting thread, which is until the process ends.
  auto* queue = new BoundedQueue<int>(room);
  std::thread([set, queue] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) queue->tryPush(sig);
    }
  }).detach();
  return *queue;
}

}  // namespace veltrune
