// Included first into every file the Apple syntax check compiles. It brings in the system
// headers our code uses, adds the few Apple-only constants that those headers lack here, and
// then takes away what only Linux has, so that a Linux-only call in code built for Apple
// platforms is an error.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#define AF_SYSTEM 32
#define PF_SYSTEM AF_SYSTEM
#define IP_BOUND_IF 25
#define SO_NOSIGPIPE 0x1022
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000

// Flags and calls that Apple platforms do not have.
#undef SOCK_CLOEXEC
#undef SOCK_NONBLOCK
#undef MSG_NOSIGNAL
#undef SO_BINDTODEVICE
#undef O_PATH
#pragma GCC poison SOCK_CLOEXEC SOCK_NONBLOCK MSG_NOSIGNAL SO_BINDTODEVICE O_PATH
#pragma GCC poison accept4 pipe2 dup3 epoll_create epoll_create1 epoll_ctl epoll_wait eventfd
#pragma GCC poison signalfd timerfd_create inotify_init1 memfd_create unshare setns
#pragma GCC poison sendmmsg recvmmsg
