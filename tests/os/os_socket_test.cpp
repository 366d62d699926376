// The loopback sockets the log viewer's listener talks through.
#include <gtest/gtest.h>

#include <string>

#include "qlib/os/os_socket.h"

namespace {

// A peer that has gone makes a send fail, never ends the process with a signal: the tool's
// log listener then drops the viewer and the run goes on.
TEST(os_socket, a_send_to_a_peer_that_has_gone_fails_and_the_process_lives_on) {
  ASSERT_TRUE(os_socket_startup(2, 2));
  os_socket listening = os_socket_bind_local(0);
  ASSERT_NE(listening, OS_INVALID_SOCKET);
  ASSERT_TRUE(os_socket_listen(listening));
  os_socket sender = os_socket_create_tcp();
  ASSERT_TRUE(os_socket_connect_local(sender, os_socket_local_port(listening)));
  os_socket peer = os_socket_accept(listening, 5000);
  ASSERT_NE(peer, OS_INVALID_SOCKET);
  ASSERT_TRUE(os_socket_send(sender, "hello", 5));
  char got[5];
  ASSERT_EQ(os_socket_recv(peer, got, 5), 5);
  EXPECT_EQ(std::string(got, 5), "hello");
  os_socket_close(peer);
  std::string chunk(65536, 'x');
  bool failed = false;
  for (int i = 0; i < 1000 && !failed; ++i) failed = !os_socket_send(sender, chunk.data(), chunk.size());
  EXPECT_TRUE(failed);
  EXPECT_NE(os_socket_last_error(), 0);
  os_socket_close(sender);
  os_socket_close(listening);
  os_socket_cleanup();
}

}  // namespace
