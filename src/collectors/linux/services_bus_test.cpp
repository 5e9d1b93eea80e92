// The services collector against a system bus that takes connections and
// never answers (a hung dbus-daemon or systemd).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collectors/engine.h"
#include "collectors/services.h"
#include "platform/linux/libsystemd.h"
#include "platform/linux/service_list_linux.h"

namespace tavrune::collectors {
namespace {

using Clock = std::chrono::steady_clock;

class SilentBus {
 public:
  SilentBus() {
    char dir[] = "/tmp/tvbusXXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    path_ = dir_ + "/bus";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0) {
      return;
    }
    ok_ = true;
    accepter_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        held_.push_back(fd);  // read nothing, answer nothing
        ++connections_;
      }
    });
  }
  ~SilentBus() {
    stop_ = true;
    if (accepter_.joinable()) accepter_.join();
    for (int fd : held_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  bool ok() const { return ok_; }
  std::string Address() const { return "unix:path=" + path_; }
  int Connections() const { return connections_; }

 private:
  std::string dir_, path_;
  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<int> held_;  // only the accepting thread touches it until the join
  std::thread accepter_;
};

TEST(ServicesBusTest, ABusThatNeverAnswersHoldsOnePassToItsLimitAndOpensNoFurtherConnection) {
  SilentBus bus;
  ASSERT_TRUE(bus.ok());
  ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1), 0);
  struct Unset {
    ~Unset() { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
  } unset;
  if (!platform::systemd::Load().ok()) GTEST_SKIP() << "libsystemd.so.0 is not available";
  auto lister = [] { return platform::OpenSystemdServiceLister(); };

  CollectorSet set;
  set.services = std::make_shared<ServicesCollector>(lister);
  Engine engine(set);
  config::Config cfg;
  cfg.collectors.services.enabled = true;
  cfg.collectors.services.interval_seconds = 0;
  cfg.collector_timeout_seconds = 1;
  const int before = bus.Connections();

  auto pass = [&](CollectionResult* r) {
    auto begun = Clock::now();
    *r = engine.Collect(Context::Background(), cfg);
    return Clock::now() - begun;
  };
  CollectionResult r;
  EXPECT_LT(pass(&r), std::chrono::seconds(3));
  EXPECT_EQ(r.errors["service_state"],
            "services collector did not return within 1s; its output is left out until it "
            "answers");
  EXPECT_LT(pass(&r), std::chrono::milliseconds(800));
  EXPECT_EQ(r.errors.count("service_state"), 1u);
  EXPECT_EQ(bus.Connections(), before + 1);

  // The bus library's own limit ends the call well before the agent's.
  auto begun = Clock::now();
  auto direct = lister();
  auto took = Clock::now() - begun;
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().message(),
            "connect to the system bus: the system bus did not answer within 5s");
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(8));
  for (int i = 0; i < 300 && engine.CallOutstanding("service_state"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(engine.CallOutstanding("service_state"));
}

}  // namespace
}  // namespace tavrune::collectors
