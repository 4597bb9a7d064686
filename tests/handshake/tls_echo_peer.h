// A loopback TLS server for one client connection at a time, on its own thread: it echoes
// everything it reads, or (stalled) completes the handshake and then neither reads nor writes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/sync.h"

namespace veltrune::testing {

class TlsEchoPeer {
 public:
  enum class Mode { Echo, Stall };

  TlsEchoPeer(const std::string& certFile, const std::string& keyFile, Mode mode)
      : mode_(mode) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM);
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listenFd_, 4);
    socklen_t len = sizeof sa;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~TlsEchoPeer() {
    stop_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    if (int fd = clientFd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
    SSL_CTX_free(ctx_);
  }

  uint16_t port() const { return port_; }
  // Waits until the connection has ended on the server side.
  void waitDone() { waitFor(realClock(), finished_); }
  // The server name the client sent (empty for none); valid after waitDone.
  const std::string& sni() const { return sni_; }

 private:
  void serve() {
    // A client that goes away early must not kill the test process through this thread's
    // writes; SIGPIPE is raised in the writing thread, so only this one blocks it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    clientFd_ = fd;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) sni_ = name;
      char buf[16384];
      while (mode_ == Mode::Echo) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0 || SSL_write(ssl, buf, n) != n) break;
      }
      if (mode_ == Mode::Stall) {
        // Reads nothing until the peer is destroyed.
        while (!stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    SSL_free(ssl);
    clientFd_ = -1;
    ::close(fd);
    finished_.set();
  }

  Mode mode_;
  SSL_CTX* ctx_;
  int listenFd_;
  uint16_t port_ = 0;
  std::atomic<int> clientFd_{-1};
  std::string sni_;
  OneShot finished_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace veltrune::testing
