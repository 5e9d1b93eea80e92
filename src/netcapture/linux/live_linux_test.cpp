// The system source against real loopback sockets of this process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "netcapture/source.h"

namespace tavrune::netcapture {
namespace {

// Closes the descriptor when the test leaves its scope, including early returns from failed
// ASSERTs; -1 means there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(LiveSourceTest, LoopbackListenerAndConnectionWithBytes) {
  Fd listener{::socket(AF_INET, SOCK_STREAM, 0)};
  ASSERT_GE(listener.fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With the port left at 0 the kernel picks a free one; getsockname below writes it back into
  // addr, which then becomes the connect target.
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint32_t port = ntohs(addr.sin_port);

  Fd client{::socket(AF_INET, SOCK_STREAM, 0)};
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The connection completed in the backlog, so accept returns at once; the client socket's own
  // port identifies the client-side flow later.
  Fd server{::accept(listener.fd, nullptr, nullptr)};
  ASSERT_GE(server.fd, 0);
  sockaddr_in client_addr{};
  len = sizeof client_addr;
  ASSERT_EQ(::getsockname(client.fd, reinterpret_cast<sockaddr*>(&client_addr), &len), 0);
  const uint32_t client_port = ntohs(client_addr.sin_port);

  // An empty note means per-connection byte counters are available on this host.
  auto [src, note] = ConnectionSource::New();
  EXPECT_EQ(note, "");
  Collector flows;
  // The first sample sets the flow's baseline before any data flows, so the bytes checked later
  // are counted from this point.
  Result<std::vector<RawConn>> first = src->Sample(Context::Background());
  ASSERT_TRUE(first.ok()) << first.error().message();
  flows.Merge(*first, {}, 10000, Now());

  constexpr size_t kMiB = 1 << 20;
  // Drains the server side in a separate thread; without it the blocking sends would stall once
  // the socket buffers are full.
  std::thread reader([fd = server.fd] {
    std::vector<char> buf(64 * 1024);
    size_t total = 0;
    while (total < kMiB) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
  });
  const std::vector<char> data(kMiB, 'x');
  size_t sent = 0;
  while (sent < data.size()) {
    // A send can accept only part of the data, so the loop resends the rest.
    const ssize_t n = ::send(client.fd, data.data() + sent, data.size() - sent, 0);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
  reader.join();

  Result<std::vector<RawConn>> second = src->Sample(Context::Background());
  ASSERT_TRUE(second.ok()) << second.error().message();
  flows.Merge(*second, {}, 10000, Now());
  src->Close();

  const int32_t me = static_cast<int32_t>(::getpid());
  const Flow* listen_flow = nullptr;
  const Flow* client_flow = nullptr;
  Collector::Snapshot snap = flows.Take();
  for (const Flow& f : snap.flows) {
    // The accepted server socket shares the listener's local port, so only kind "listener" selects
    // the listening socket.
    if (f.protocol == "tcp" && f.local_port == port && f.kind == "listener") listen_flow = &f;
    if (f.protocol == "tcp" && f.local_port == client_port && f.remote_port == port) {
      client_flow = &f;
    }
  }
  ASSERT_NE(listen_flow, nullptr);
  EXPECT_EQ(listen_flow->pid, me);
  EXPECT_EQ(listen_flow->direction, "inbound");
  EXPECT_EQ(listen_flow->local_ip, "127.0.0.1");
  EXPECT_FALSE(listen_flow->process_name.empty());
  ASSERT_NE(client_flow, nullptr);
  EXPECT_EQ(client_flow->pid, me);
  EXPECT_EQ(client_flow->kind, "connection");
  // The remote address is loopback, which ConnectionDirection always reports as "local".
  EXPECT_EQ(client_flow->direction, "local");
  EXPECT_EQ(client_flow->state, "established");
  EXPECT_TRUE(client_flow->bytes_known);
  EXPECT_GE(client_flow->bytes_sent, kMiB);
  EXPECT_TRUE(snap.bytes_available);
}

}  // namespace
}  // namespace tavrune::netcapture
