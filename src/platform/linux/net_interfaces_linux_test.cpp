#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/net_interfaces.h"

namespace tavrune::platform {
namespace {

// A number from /sys/class/net/<name>/<attr>; none when unreadable.
std::optional<int64_t> SysNumber(const std::string& name, const char* attr) {
  Result<std::string> text = ReadWholeFile("/sys/class/net/" + name + "/" + attr);
  if (!text.ok()) return std::nullopt;
  return std::stoll(std::string(TrimSpace(*text)));
}

// The interfaces as /sys/class/net lists them, with their index.
std::map<std::string, int64_t> SysInterfaces() {
  std::map<std::string, int64_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    const std::string name = entry.path().filename().string();
    if (std::optional<int64_t> index = SysNumber(name, "ifindex")) out[name] = *index;
  }
  return out;
}

// The interface list and the interface table name the interfaces the system
// lists under /sys/class/net, with the index and MTU it gives there.
TEST(NetInterfacesLinuxTest, IndexesAndMtusMatchTheSystemFiles) {
  const std::map<std::string, int64_t> sys = SysInterfaces();
  ASSERT_TRUE(sys.count("lo")) << "no loopback interface";

  Result<std::vector<NetInterface>> list = ListInterfaces();
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::set<std::string> listed;
  for (const NetInterface& itf : *list) {
    SCOPED_TRACE(itf.name);
    listed.insert(itf.name);
    auto it = sys.find(itf.name);
    ASSERT_NE(it, sys.end());
    EXPECT_EQ(itf.index, it->second);
    EXPECT_EQ(itf.mtu, SysNumber(itf.name, "mtu").value_or(0));
  }
  EXPECT_TRUE(listed.count("lo"));

  Result<std::vector<InterfaceCounter>> table = ReadInterfaceTable(Context::Background());
  ASSERT_TRUE(table.ok()) << table.error().message();
  std::map<std::string, int64_t> rows;
  uint32_t previous = 0;
  for (const InterfaceCounter& c : *table) {
    rows[c.name] = c.interface_index;
    EXPECT_GT(c.interface_index, previous) << "ordered by index";
    previous = c.interface_index;
  }
  EXPECT_EQ(rows, sys);
}

}  // namespace
}  // namespace tavrune::platform
