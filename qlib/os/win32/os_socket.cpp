/*
 * Wraps Winsock's TCP sockets for connections over the IPv4 loopback address. os_socket_startup
 * must succeed before a socket is created. A server then goes through bind, listen and accept, a
 * client through create and connect, and both send and receive on the resulting value until they
 * close it. Failing Winsock calls mostly pass through fail, which keeps the error per thread for
 * os_socket_last_error; a call given OS_INVALID_SOCKET is refused without touching that error.
 */
#include "qlib/os/os_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

// The layer's socket is an int; Winsock's SOCKET values are small handle numbers that fit.
static_assert(sizeof(os_socket) <= sizeof(SOCKET), "a socket value must fit");

namespace {

// Success does not clear this, so it is meaningful only right after a failure on the same thread.
thread_local long last_error = 0;

// Records the Winsock error for os_socket_last_error and answers failure.
bool fail() {
  last_error = WSAGetLastError();
  return false;
}

SOCKET native(os_socket socket) { return static_cast<SOCKET>(socket); }

// A system socket as the layer's value; one that does not fit is closed and refused.
os_socket wrap(SOCKET handle) {
  if (handle == INVALID_SOCKET) return OS_INVALID_SOCKET;
  // A larger handle would not survive the cast to the layer's int. It is closed here because the
  // caller gets no value to close it with.
  if (handle > 0x7FFFFFFF) {
    closesocket(handle);
    last_error = WSAEMFILE;
    return OS_INVALID_SOCKET;
  }
  return static_cast<os_socket>(handle);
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

bool os_socket_startup(int major, int minor) {
  WSADATA data;
  WORD version = MAKEWORD(major, minor);
  int failed = WSAStartup(version, &data);
  if (failed != 0) {
    // WSAStartup returns its error directly; WSAGetLastError cannot be relied on when startup has
    // failed.
    last_error = failed;
    return false;
  }
  return true;
}

void os_socket_cleanup() { WSACleanup(); }

os_socket os_socket_create_tcp() {
  // Not inherited by started processes.
  SOCKET handle = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  // The error is recorded here because wrap passes an invalid socket on without recording
  // anything.
  if (handle == INVALID_SOCKET) fail();
  return wrap(handle);
}

bool os_socket_connect_local(os_socket socket, uint16_t port) {
  if (socket == OS_INVALID_SOCKET) return false;
  sockaddr_in address = loopback_address(port);
  if (connect(native(socket), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return fail();
  }
  return true;
}

bool os_socket_send(os_socket socket, const void* data, size_t bytes) {
  if (socket == OS_INVALID_SOCKET) return false;
  const char* next = static_cast<const char*>(data);
  // send may take fewer bytes than offered, so the loop goes on from where it stopped. Its length
  // is an int, hence the capped step: 3 GiB needs at least three calls. A false result can come
  // after part of the data has already gone out.
  while (bytes > 0) {
    int step = bytes > 0x40000000 ? 0x40000000 : static_cast<int>(bytes);
    int sent = send(native(socket), next, step, 0);
    if (sent <= 0) return fail();
    next += sent;
    bytes -= static_cast<size_t>(sent);
  }
  return true;
}

bool os_socket_shutdown_send(os_socket socket) {
  if (socket == OS_INVALID_SOCKET) return false;
  return shutdown(native(socket), SD_SEND) == 0 || fail();
}

int64_t os_socket_recv(os_socket socket, void* buffer, size_t bytes) {
  if (socket == OS_INVALID_SOCKET) return -1;
  int step = bytes > 0x40000000 ? 0x40000000 : static_cast<int>(bytes);
  int received = recv(native(socket), static_cast<char*>(buffer), step, 0);
  // Zero means that the peer has finished sending, or that no bytes were asked for; it is not an
  // error. The count may be smaller than the buffer.
  if (received >= 0) return received;
  fail();
  return -1;
}

bool os_socket_set_receive_timeout(os_socket socket, uint32_t milliseconds) {
  if (socket == OS_INVALID_SOCKET) return false;
  DWORD wait = milliseconds;
  // Windows takes this timeout as a DWORD of milliseconds, not as a timeval, and zero means to
  // wait without limit.
  return setsockopt(native(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait),
                    sizeof(wait)) == 0 ||
         fail();
}

void os_socket_close(os_socket socket) {
  if (socket != OS_INVALID_SOCKET) closesocket(native(socket));
}

long os_socket_last_error() { return last_error; }

os_socket os_socket_bind_local(uint16_t port) {
  os_socket socket = os_socket_create_tcp();
  if (socket == OS_INVALID_SOCKET) return OS_INVALID_SOCKET;
  sockaddr_in address = loopback_address(port);
  if (bind(native(socket), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    // The error is saved before closesocket, which could replace it.
    fail();
    closesocket(native(socket));
    return OS_INVALID_SOCKET;
  }
  return socket;
}

bool os_socket_listen(os_socket socket) {
  if (socket == OS_INVALID_SOCKET) return false;
  return listen(native(socket), 8) == 0 || fail();
}

uint16_t os_socket_local_port(os_socket socket) {
  if (socket == OS_INVALID_SOCKET) return 0;
  sockaddr_in address;
  int size = sizeof(address);
  // After a bind to port 0 the system has picked a free port, and this is how the caller learns
  // which one.
  if (getsockname(native(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    fail();
    return 0;
  }
  return ntohs(address.sin_port);
}

os_socket os_socket_accept(os_socket socket, uint32_t milliseconds) {
  if (socket == OS_INVALID_SOCKET) return OS_INVALID_SOCKET;
  WSAPOLLFD wait;
  wait.fd = native(socket);
  wait.events = POLLRDNORM;
  wait.revents = 0;
  // A negative timeout makes WSAPoll wait without limit, so values beyond the INT range become an
  // endless wait.
  INT timeout = milliseconds > 0x7FFFFFFFu ? -1 : static_cast<INT>(milliseconds);
  int ready = WSAPoll(&wait, 1, timeout);
  if (ready <= 0) {
    // Zero means that the time ran out: the result is invalid but last_error keeps its older
    // value, so it cannot tell a timeout from a failure.
    if (ready < 0) fail();
    return OS_INVALID_SOCKET;
  }
  SOCKET accepted = accept(native(socket), nullptr, nullptr);
  if (accepted == INVALID_SOCKET) fail();
  return wrap(accepted);
}
