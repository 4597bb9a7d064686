/*
 * Wires a connection's buffers to its stream and shuts it down once.
 */
#include "service/engine/conn.h"

namespace veltrune {

conn::conn(std::unique_ptr<TlsStream> stream) : c(std::move(stream)), br(*c), bw(*c) {}

void conn::kill() {
  std::call_once(once, [this] {
    // Set before the close, so the reader's failed read is not logged as a loss.
    dead.set();
    c->close();
  });
}

}  // namespace veltrune
