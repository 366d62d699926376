// Sockets made and accepted close-on-exec in the same call, and sends that answer EPIPE
// rather than signal the process.
#include "qlib/os/posix/os_system_services.h"

#include <netinet/in.h>
#include <sys/socket.h>

int os_tcp_socket_private() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); }

int os_accept_private(int listening) { return accept4(listening, nullptr, nullptr, SOCK_CLOEXEC); }

long os_send_quietly(int socket, const void* data, size_t bytes) {
  return static_cast<long>(::send(socket, data, bytes, MSG_NOSIGNAL));
}
