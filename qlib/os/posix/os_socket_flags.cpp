// POSIX marks a socket close-on-exec only once it exists, and has no send flag against the
// signal a gone peer raises: the sending thread holds the signal back while it sends and
// takes the one the send raised, so the process never sees it and the send answers EPIPE.
#include "qlib/os/posix/os_system_services.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

// The descriptor, closed and -1 when it cannot be kept from programs the process starts.
static int kept_private(int fd) {
  if (fd < 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) == 0) return fd;
  int reason = errno;
  close(fd);
  errno = reason;
  return -1;
}

int os_tcp_socket_private() { return kept_private(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)); }

int os_accept_private(int listening) { return kept_private(accept(listening, nullptr, nullptr)); }

long os_send_quietly(int socket, const void* data, size_t bytes) {
  sigset_t pipe_signal, before, waiting;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &pipe_signal, &before) != 0) return -1;
  // A signal already waiting belongs to someone else and is left for them.
  sigpending(&waiting);
  bool was_waiting = sigismember(&waiting, SIGPIPE) == 1;
  long sent = static_cast<long>(::send(socket, data, bytes, 0));
  int reason = errno;
  if (sent < 0 && reason == EPIPE && !was_waiting) {
    int taken = 0;
    sigpending(&waiting);
    if (sigismember(&waiting, SIGPIPE) == 1) sigwait(&pipe_signal, &taken);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = reason;
  return sent;
}
