/*
 * Checks the sock_diag readers on hand-built byte buffers. Reply lays out one IPv4 TCP message
 * with a tcp_info attribute, followed by NLMSG_DONE, padding each part to netlink alignment the
 * way the kernel does. The tests read that buffer, cut it at every length and corrupt it, and
 * check the state, inode and cgroup text readers on fixed cases.
 */
#include "platform/linux/sock_diag_parse.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>

#include <gtest/gtest.h>

#include <cstring>

namespace tavrune::platform::sockdiag {
namespace {

template <typename T>
void Append(std::vector<uint8_t>& b, const T& v) {
  // Appends the raw bytes of a struct as they lie in memory, in host byte order, as netlink uses.
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  b.insert(b.end(), p, p + sizeof v);
}

// One reply message for an IPv4 TCP socket with tcp_info, then NLMSG_DONE.
std::vector<uint8_t> Reply(uint8_t state) {
  inet_diag_msg msg{};
  msg.idiag_family = AF_INET;
  msg.idiag_state = state;
  msg.id.idiag_sport = htons(50000);
  msg.id.idiag_dport = htons(443);
  msg.id.idiag_src[0] = htonl(0x0a000005);
  msg.id.idiag_dst[0] = htonl(0x0a000009);
  msg.idiag_inode = 4242;
  tcp_info info{};
  info.tcpi_bytes_acked = 1'048'576;
  info.tcpi_bytes_received = 777;
  rtattr attr{};
  attr.rta_type = INET_DIAG_INFO;
  // The attribute length counts its header plus the whole tcp_info, so ReadTcpInfo finds both
  // counters.
  attr.rta_len = static_cast<unsigned short>(RTA_LENGTH(sizeof info));
  nlmsghdr h{};
  h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  h.nlmsg_len =
      static_cast<uint32_t>(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof msg) + RTA_ALIGN(attr.rta_len));
  std::vector<uint8_t> b;
  Append(b, h);
  // Each resize pads with zeros up to the next aligned offset that the parser will compute.
  b.resize(NLMSG_HDRLEN);
  Append(b, msg);
  b.resize(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof msg));
  Append(b, attr);
  Append(b, info);
  b.resize(h.nlmsg_len);
  nlmsghdr done{};
  done.nlmsg_type = NLMSG_DONE;
  // The done message carries a 4-byte payload, as the kernel's NLMSG_DONE does.
  done.nlmsg_len = NLMSG_HDRLEN + 4;
  Append(b, done);
  b.resize(b.size() + 4);
  return b;
}

TEST(SockDiagParseTest, ReadsRowWithCountersAndStops) {
  std::vector<uint8_t> b = Reply(1);
  std::vector<Entry> out;
  bool done = false;
  ASSERT_FALSE(ParseReply(b.data(), b.size(), true, &out, &done));
  EXPECT_TRUE(done);
  ASSERT_EQ(out.size(), 1u);
  const SocketRow& r = out[0].row;
  EXPECT_EQ(r.local_ip, "10.0.0.5");
  EXPECT_EQ(r.local_port, 50000u);
  EXPECT_EQ(r.remote_ip, "10.0.0.9");
  EXPECT_EQ(r.remote_port, 443u);
  EXPECT_EQ(r.state, "ESTABLISHED");
  EXPECT_TRUE(r.bytes_known);
  EXPECT_EQ(r.bytes_sent, 1'048'576u);
  EXPECT_EQ(r.bytes_received, 777u);
  EXPECT_EQ(out[0].inode, 4242u);
}

TEST(SockDiagParseTest, MalformedBuffersAreErrors) {
  const std::vector<uint8_t> good = Reply(1);
  // Every cut inside the socket message is refused, never read past.
  for (size_t cut = 1; cut < good.size() - NLMSG_HDRLEN - 4; ++cut) {
    std::vector<uint8_t> b(good.begin(), good.begin() + static_cast<long>(cut));
    std::vector<Entry> out;
    bool done = false;
    EXPECT_TRUE(ParseReply(b.data(), b.size(), true, &out, &done)) << cut;
  }
  // An attribute that claims more than its message holds.
  std::vector<uint8_t> bad = good;
  rtattr attr;
  const size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(inet_diag_msg));
  std::memcpy(&attr, bad.data() + at, sizeof attr);
  // 0xfff0 is far more than the bytes left in the message, so the rta_len bound check must fail.
  attr.rta_len = 0xfff0;
  std::memcpy(bad.data() + at, &attr, sizeof attr);
  std::vector<Entry> out;
  bool done = false;
  EXPECT_TRUE(ParseReply(bad.data(), bad.size(), true, &out, &done));

  // The kernel's error reply.
  nlmsghdr h{};
  h.nlmsg_type = NLMSG_ERROR;
  h.nlmsg_len = NLMSG_HDRLEN + sizeof(nlmsgerr);
  std::vector<uint8_t> err;
  Append(err, h);
  nlmsgerr e{};
  // The kernel sends the error negated; the parser must turn it back into EPERM.
  e.error = -EPERM;
  Append(err, e);
  Error got = ParseReply(err.data(), err.size(), true, &out, &done);
  EXPECT_EQ(got.code(), EPERM);
}

TEST(SockDiagParseTest, StateWordsInodesAndUnits) {
  struct {
    uint8_t state;
    const char* word;
  } states[] = {{1, "ESTABLISHED"},
                {2, "SYN_SENT"},
                {3, "SYN_RECEIVED"},
                {4, "FIN_WAIT_1"},
                {5, "FIN_WAIT_2"},
                {6, "TIME_WAIT"},
                {7, "CLOSED"},
                {8, "CLOSE_WAIT"},
                {9, "LAST_ACK"},
                {10, "LISTEN"},
                {11, "CLOSING"},
                {12, "SYN_RECEIVED"},
                {0, ""},
                {13, ""}};
  for (const auto& s : states) EXPECT_EQ(TcpStateWord(s.state), s.word) << int(s.state);

  EXPECT_EQ(SocketInode("socket:[12345]"), 12345u);
  EXPECT_FALSE(SocketInode("pipe:[12345]"));
  EXPECT_FALSE(SocketInode("socket:[]"));
  EXPECT_FALSE(SocketInode("socket:[12a]"));

  struct {
    const char* cgroup;
    const char* unit;
  } units[] = {
      {"0::/system.slice/nginx.service\n", "nginx"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/foo.service\n", "foo"},
      {"0::/user.slice/user-1000.slice/session-3.scope\n", ""},
      {"12:pids:/system.slice/old.service\n0::/system.slice/new.service\n", "new"},
      {"0::/\n", ""},
      {"", ""},
  };
  for (const auto& u : units) EXPECT_EQ(ServiceUnitFromCgroup(u.cgroup), u.unit) << u.cgroup;
}

}  // namespace
}  // namespace tavrune::platform::sockdiag
