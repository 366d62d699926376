/*
 * Carries TCP over the loopback address, for a client or a server. A client goes from
 * os_socket_create_tcp to os_socket_connect_local; a server goes through os_socket_bind_local,
 * os_socket_listen and os_socket_accept, and both then send and receive. When a system call fails,
 * fail() keeps its errno for os_socket_last_error, while an invalid handle is refused before any
 * system call and records nothing.
 */
#include "qlib/os/os_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "qlib/os/posix/os_system_services.h"

namespace {

// One per thread, so a failure elsewhere cannot overwrite it. Success does not clear it: read it
// only after a failure.
thread_local long last_error = 0;

// Records errno for os_socket_last_error and answers failure.
bool fail() {
  last_error = errno;
  return false;
}

sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

// BSD sockets need no library start.
bool os_socket_startup(int, int) { return true; }

void os_socket_cleanup() {}

os_socket os_socket_create_tcp() {
  int handle = os_tcp_socket_private();
  if (handle < 0) fail();
  return handle < 0 ? OS_INVALID_SOCKET : handle;
}

bool os_socket_connect_local(os_socket socket, uint16_t port) {
  if (socket == OS_INVALID_SOCKET) return false;
  sockaddr_in address = loopback_address(port);
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return fail();
  }
  return true;
}

// The kernel may take only part of the data, so the loop goes on from where it stopped: if 600 of
// 1000 bytes are taken, the next turn offers the remaining 400.
bool os_socket_send(os_socket socket, const void* data, size_t bytes) {
  if (socket == OS_INVALID_SOCKET) return false;
  const char* next = static_cast<const char*>(data);
  while (bytes > 0) {
    long sent = os_send_quietly(socket, next, bytes);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return fail();
    next += sent;
    bytes -= static_cast<size_t>(sent);
  }
  return true;
}

bool os_socket_shutdown_send(os_socket socket) {
  if (socket == OS_INVALID_SOCKET) return false;
  return ::shutdown(socket, SHUT_WR) == 0 || fail();
}

// 0 means the peer has ended its sending side. A receive timeout comes back as -1, with EAGAIN as
// the last error.
int64_t os_socket_recv(os_socket socket, void* buffer, size_t bytes) {
  if (socket == OS_INVALID_SOCKET) return -1;
  for (;;) {
    ssize_t received = ::recv(socket, buffer, bytes, 0);
    if (received >= 0) return received;
    if (errno != EINTR) {
      fail();
      return -1;
    }
  }
}

bool os_socket_set_receive_timeout(os_socket socket, uint32_t milliseconds) {
  if (socket == OS_INVALID_SOCKET) return false;
  timeval wait;
  wait.tv_sec = static_cast<time_t>(milliseconds / 1000);
  // 1500 ms becomes 1 s and 500000 us. Zero in both fields turns the timeout off, so receives then
  // wait without limit.
  wait.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
  return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)) == 0 || fail();
}

void os_socket_close(os_socket socket) {
  if (socket != OS_INVALID_SOCKET) ::close(socket);
}

long os_socket_last_error() { return last_error; }

// Port 0 lets the system pick a free port, which os_socket_local_port then tells.
os_socket os_socket_bind_local(uint16_t port) {
  os_socket socket = os_socket_create_tcp();
  if (socket == OS_INVALID_SOCKET) return OS_INVALID_SOCKET;
  sockaddr_in address = loopback_address(port);
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    // Recorded before the close, which may change errno.
    fail();
    ::close(socket);
    return OS_INVALID_SOCKET;
  }
  return socket;
}

bool os_socket_listen(os_socket socket) {
  if (socket == OS_INVALID_SOCKET) return false;
  return ::listen(socket, 8) == 0 || fail();
}

uint16_t os_socket_local_port(os_socket socket) {
  if (socket == OS_INVALID_SOCKET) return 0;
  sockaddr_in address;
  socklen_t size = sizeof(address);
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    fail();
    return 0;
  }
  return ntohs(address.sin_port);
}

os_socket os_socket_accept(os_socket socket, uint32_t milliseconds) {
  if (socket == OS_INVALID_SOCKET) return OS_INVALID_SOCKET;
  pollfd wait = {socket, POLLIN, 0};
  // poll takes a signed int, where a negative value waits without limit; anything above 0x7FFFFFFF
  // is therefore passed as -1.
  int timeout = milliseconds > 0x7FFFFFFFu ? -1 : static_cast<int>(milliseconds);
  int ready;
  do {
    ready = poll(&wait, 1, timeout);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    // Running out of time is not an error: the last error stays as it was.
    if (ready < 0) fail();
    return OS_INVALID_SOCKET;
  }
  int accepted = os_accept_private(socket);
  if (accepted < 0) fail();
  return accepted < 0 ? OS_INVALID_SOCKET : accepted;
}
