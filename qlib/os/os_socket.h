// TCP to the local machine: the client side the log viewers are reached through, and a small
// server side for local tools. Starting and stopping the socket library is kept so that every
// caller stays balanced on platforms that need it.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int os_socket;
const os_socket OS_INVALID_SOCKET = -1;

// Starts the socket library at version major.minor; true when it can be used.
bool os_socket_startup(int major, int minor);
// Balances one successful os_socket_startup.
void os_socket_cleanup();

// A new TCP socket, not inherited by started processes; OS_INVALID_SOCKET on failure.
os_socket os_socket_create_tcp();
// Connects to 127.0.0.1 at port; false when nothing accepts (the socket is then unusable
// for another attempt and should be closed).
bool os_socket_connect_local(os_socket socket, uint16_t port);
// Sends every byte; false on failure (a closed peer never raises a signal).
bool os_socket_send(os_socket socket, const void* data, size_t bytes);
// Ends the sending side; the peer reads the end of the stream.
bool os_socket_shutdown_send(os_socket socket);
// Bytes received (> 0), 0 when the peer closed, -1 on failure or time-out.
int64_t os_socket_recv(os_socket socket, void* buffer, size_t bytes);
// Makes each os_socket_recv give up after milliseconds (0 waits for ever).
bool os_socket_set_receive_timeout(os_socket socket, uint32_t milliseconds);
// Closes the socket; OS_INVALID_SOCKET is ignored.
void os_socket_close(os_socket socket);
// The error of the calling thread's last failed socket operation.
long os_socket_last_error();

// A TCP socket bound to 127.0.0.1 at port (0 picks a free one), not yet listening.
os_socket os_socket_bind_local(uint16_t port);
// Starts accepting connections on a bound socket; until then connects are refused.
bool os_socket_listen(os_socket socket);
// The local port a socket is bound to, or 0.
uint16_t os_socket_local_port(os_socket socket);
// The next connection, waiting at most milliseconds; OS_INVALID_SOCKET when none came.
os_socket os_socket_accept(os_socket socket, uint32_t milliseconds);
