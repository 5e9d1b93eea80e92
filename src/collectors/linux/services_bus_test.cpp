// The services collector against a system bus that takes connections and
// never answers (a hung dbus-daemon or systemd), and against a stand-in
// systemd that speaks the bus's protocol, answers each call after a delay
// and counts the calls; its units' processes are either real ones started
// by the test or a stand-in process table.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collectors/engine.h"
#include "collectors/services.h"
#include "platform/child_process.h"
#include "platform/linux/libsystemd.h"
#include "platform/linux/service_list_linux.h"
#include "support/test_child.h"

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

// ---- A stand-in systemd on its own bus ----
//
// One thread serves every connection in turn: the authentication lines, then
// the messages of the bus protocol (little-endian, as this machine writes
// them). It answers Hello, ListUnits, ListUnitFiles and the properties
// MainPID, ExecMainStatus and UnitFileState, each after `per_call`.

struct StandInUnit {
  std::string name;  // "web.service"
  std::string active = "active";
  std::string sub = "running";
  uint32_t pid = 0;
  uint64_t started = 1;  // the start time the stand-in process table gives `pid`
  int32_t status = 0;
  std::string file_state = "enabled";  // in ListUnitFiles; empty: no file of its own
  std::string own_state = "enabled";   // its UnitFileState
};

// Writes the bus's wire format; alignment counts from the start of the
// buffer, which starts on an 8-byte boundary of its message.
class Wire {
 public:
  void Align(size_t n) {
    while (b_.size() % n != 0) b_.push_back('\0');
  }
  void Byte(uint8_t v) { b_.push_back(static_cast<char>(v)); }
  void U32(uint32_t v) {
    Align(4);
    for (int i = 0; i < 4; ++i) b_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void Str(std::string_view v) {  // also an object path
    U32(static_cast<uint32_t>(v.size()));
    b_.append(v);
    b_.push_back('\0');
  }
  void Sig(std::string_view v) {
    Byte(static_cast<uint8_t>(v.size()));
    b_.append(v);
    b_.push_back('\0');
  }
  // An array: its length, then elements aligned to `align`; End fills in the
  // length.
  size_t Begin(size_t align) {
    U32(0);
    const size_t at = b_.size() - 4;
    Align(align);
    starts_.push_back(b_.size());
    return at;
  }
  void End(size_t at) {
    const auto len = static_cast<uint32_t>(b_.size() - starts_.back());
    starts_.pop_back();
    for (int i = 0; i < 4; ++i) b_[at + i] = static_cast<char>((len >> (8 * i)) & 0xff);
  }
  const std::string& Bytes() const { return b_; }

 private:
  std::string b_;
  std::vector<size_t> starts_;
};

// Reads what Wire writes, from one message's bytes.
class Reader {
 public:
  Reader(std::string_view b, size_t at) : b_(b), at_(at) {}
  bool Align(size_t n) {
    at_ = (at_ + n - 1) / n * n;
    return at_ <= b_.size();
  }
  bool Byte(uint8_t* v) {
    if (at_ >= b_.size()) return false;
    *v = static_cast<uint8_t>(b_[at_++]);
    return true;
  }
  bool U32(uint32_t* v) {
    if (!Align(4) || at_ + 4 > b_.size()) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v |= uint32_t(uint8_t(b_[at_ + i])) << (8 * i);
    at_ += 4;
    return true;
  }
  bool Str(std::string* v) {
    uint32_t n = 0;
    if (!U32(&n) || at_ + n + 1 > b_.size()) return false;
    v->assign(b_.substr(at_, n));
    at_ += n + 1;
    return true;
  }
  bool Sig(std::string* v) {
    uint8_t n = 0;
    if (!Byte(&n) || at_ + n + 1 > b_.size()) return false;
    v->assign(b_.substr(at_, n));
    at_ += n + 1;
    return true;
  }
  size_t At() const { return at_; }

 private:
  std::string_view b_;
  size_t at_;
};

// A method call as the stand-in needs it.
struct Call {
  uint32_t serial = 0;
  std::string path, interface, member, signature;
  std::vector<std::string> strings;  // the body's leading string arguments
};

class StandInBus {
 public:
  StandInBus(std::vector<StandInUnit> units, std::chrono::milliseconds per_call)
      : units_(std::move(units)), per_call_(per_call) {
    char dir[] = "/tmp/tvsdbXXXXXX";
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
    server_ = std::thread([this] { Serve(); });
  }
  ~StandInBus() {
    stop_ = true;
    if (server_.joinable()) server_.join();
    for (auto& c : clients_) ::close(c.fd);
    if (listener_ >= 0) ::close(listener_);
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  bool ok() const { return ok_; }
  std::string Address() const { return "unix:path=" + path_; }

  // Calls of these members or properties get no answer from now on.
  void LeaveUnanswered(std::set<std::string> calls) {
    std::lock_guard<std::mutex> lock(mu_);
    unanswered_ = std::move(calls);
  }
  template <typename F>
  void Change(const std::string& unit, F change) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& u : units_) {
      if (u.name == unit) change(u);
    }
  }
  // Calls answered or left unanswered so far, by member ("ListUnits") or
  // property ("MainPID").
  std::map<std::string, int> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  int Connections() {
    std::lock_guard<std::mutex> lock(mu_);
    return connections_;
  }
  // How often the unit's MainPID was asked for.
  int MainPidAsks(const std::string& unit) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = main_pid_asks_.find(unit);
    return it == main_pid_asks_.end() ? 0 : it->second;
  }
  // The stand-in process table: a process runs while a unit has it as its
  // main process, since the unit's `started`.
  std::optional<uint64_t> ProcessStart(uint32_t pid) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& u : units_) {
      if (pid != 0 && u.pid == pid) return u.started;
    }
    return std::nullopt;
  }

 private:
  struct Client {
    int fd = -1;
    bool binary = false;
    bool skipped_nul = false;
    std::string in;
    std::string unique_name;
  };

  void Serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (auto& c : clients_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          std::lock_guard<std::mutex> lock(mu_);
          ++connections_;
          clients_.push_back(Client{fd, false, false, {}, ":1." + std::to_string(connections_)});
        }
      }
      std::set<int> gone;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Client& c = clients_[i - 1];
        char buf[65536];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
          if (n == 0 || (errno != EAGAIN && errno != EINTR)) gone.insert(c.fd);
          continue;
        }
        c.in.append(buf, static_cast<size_t>(n));
        if (!Handle(c)) gone.insert(c.fd);
      }
      for (int fd : gone) ::close(fd);
      std::erase_if(clients_, [&](const Client& c) { return gone.count(c.fd) != 0; });
    }
  }

  bool Send(const Client& c, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // False when the connection is to be dropped.
  bool Handle(Client& c) {
    while (!c.binary) {
      if (!c.skipped_nul) {
        if (c.in.empty()) return true;
        if (c.in[0] == '\0') c.in.erase(0, 1);
        c.skipped_nul = true;
      }
      auto end = c.in.find("\r\n");
      if (end == std::string::npos) return true;
      std::string line = c.in.substr(0, end);
      c.in.erase(0, end + 2);
      std::string reply;
      if (line.rfind("AUTH EXTERNAL ", 0) == 0 || line.rfind("DATA", 0) == 0) {
        reply = "OK 0123456789abcdef0123456789abcdef\r\n";
      } else if (line.rfind("AUTH", 0) == 0) {
        reply = "DATA\r\n";
      } else if (line == "NEGOTIATE_UNIX_FD") {
        reply = "AGREE_UNIX_FD\r\n";
      } else if (line == "BEGIN") {
        c.binary = true;
        break;
      } else {
        reply = "ERROR\r\n";
      }
      if (!Send(c, reply)) return false;
    }
    for (;;) {
      if (c.in.size() < 16) return true;
      if (c.in[0] != 'l') return false;
      Reader head(c.in, 4);
      uint32_t body_len = 0, serial = 0, fields_len = 0;
      head.U32(&body_len);
      head.U32(&serial);
      head.U32(&fields_len);
      const size_t body_at = (16 + fields_len + 7) / 8 * 8;
      if (c.in.size() < body_at + body_len) return true;
      const std::string message = c.in.substr(0, body_at + body_len);
      c.in.erase(0, body_at + body_len);
      if (static_cast<uint8_t>(message[1]) != 1) continue;  // not a method call
      Call call;
      call.serial = serial;
      Reader fields(message, 16);
      while (fields.At() < 16 + fields_len) {
        uint8_t code = 0;
        std::string sig, value;
        if (!fields.Align(8) || !fields.Byte(&code) || !fields.Sig(&sig)) return false;
        uint32_t number = 0;
        bool read = sig == "g"   ? fields.Sig(&value)
                    : sig == "u" ? fields.U32(&number)
                                 : fields.Str(&value);
        if (!read) return false;
        if (code == 1) call.path = value;
        if (code == 2) call.interface = value;
        if (code == 3) call.member = value;
        if (code == 8) call.signature = value;
      }
      Reader body(message, body_at);
      for (char t : call.signature) {
        std::string v;
        if (t != 's' || !body.Str(&v)) break;
        call.strings.push_back(v);
      }
      if (!Answer(c, call)) return false;
    }
  }

  bool Answer(const Client& c, const Call& call) {
    std::string counted =
        call.member == "Get" && call.strings.size() == 2 ? call.strings[1] : call.member;
    Wire body;
    std::string signature;
    std::string error;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++calls_[counted];
      if (unanswered_.count(counted) != 0) return true;
      if (call.member == "Hello") {
        signature = "s";
        body.Str(c.unique_name);
      } else if (call.member == "ListUnits") {
        signature = "a(ssssssouso)";
        size_t a = body.Begin(8);
        for (size_t i = 0; i < units_.size(); ++i) {
          const StandInUnit& u = units_[i];
          body.Align(8);
          body.Str(u.name);
          body.Str("The unit " + u.name);
          body.Str("loaded");
          body.Str(u.active);
          body.Str(u.sub);
          body.Str("");
          body.Str(UnitPath(i));
          body.U32(0);
          body.Str("");
          body.Str("/");
        }
        body.End(a);
      } else if (call.member == "ListUnitFiles") {
        signature = "a(ss)";
        size_t a = body.Begin(8);
        body.Align(8);
        body.Str("/usr/lib/systemd/system/web.socket");
        body.Str("enabled");
        for (const auto& u : units_) {
          if (u.file_state.empty()) continue;
          body.Align(8);
          body.Str("/usr/lib/systemd/system/" + u.name);
          body.Str(u.file_state);
        }
        body.End(a);
      } else if (call.member == "Get" && call.strings.size() == 2) {
        const StandInUnit* unit = nullptr;
        for (size_t i = 0; i < units_.size(); ++i) {
          if (UnitPath(i) == call.path) unit = &units_[i];
        }
        signature = "v";
        const std::string& property = call.strings[1];
        if (unit == nullptr) {
          error = "org.freedesktop.DBus.Error.UnknownObject";
        } else if (property == "MainPID") {
          ++main_pid_asks_[unit->name];
          body.Sig("u");
          body.U32(unit->pid);
        } else if (property == "ExecMainStatus") {
          body.Sig("i");
          body.U32(static_cast<uint32_t>(unit->status));
        } else if (property == "UnitFileState") {
          body.Sig("s");
          body.Str(unit->own_state);
        } else {
          error = "org.freedesktop.DBus.Error.UnknownProperty";
        }
      } else {
        error = "org.freedesktop.DBus.Error.UnknownMethod";
      }
    }
    if (!error.empty()) {
      body = Wire();
      signature = "s";
      body.Str("the stand-in does not know this");
    }
    std::this_thread::sleep_for(per_call_);  // the bus's own pace, not the test's wait
    Wire m;
    m.Byte('l');
    m.Byte(error.empty() ? 2 : 3);  // method return or error
    m.Byte(1);                      // no reply expected
    m.Byte(1);
    m.U32(static_cast<uint32_t>(body.Bytes().size()));
    m.U32(++serial_);
    size_t a = m.Begin(8);
    auto field = [&](uint8_t code, const char* sig, auto write) {
      m.Align(8);
      m.Byte(code);
      m.Sig(sig);
      write();
    };
    field(5, "u", [&] { m.U32(call.serial); });
    field(6, "s", [&] { m.Str(c.unique_name); });
    field(7, "s", [&] { m.Str(call.member == "Hello" ? "org.freedesktop.DBus" : ":1.0"); });
    if (!error.empty()) field(4, "s", [&] { m.Str(error); });
    field(8, "g", [&] { m.Sig(signature); });
    m.End(a);
    m.Align(8);
    return Send(c, m.Bytes() + body.Bytes());
  }

  static std::string UnitPath(size_t i) {
    return "/org/freedesktop/systemd1/unit/u" + std::to_string(i);
  }

  std::string dir_, path_;
  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread server_;
  std::vector<Client> clients_;  // only the server thread touches it until the join
  uint32_t serial_ = 0;          // likewise

  std::mutex mu_;  // guards what follows
  std::vector<StandInUnit> units_;
  std::chrono::milliseconds per_call_;
  std::set<std::string> unanswered_;
  std::map<std::string, int> calls_;
  std::map<std::string, int> main_pid_asks_;
  int connections_ = 0;
};

// DBUS_SYSTEM_BUS_ADDRESS for one test.
class BusAddress {
 public:
  explicit BusAddress(const std::string& address) {
    ok_ = ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1) == 0;
  }
  ~BusAddress() { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// The monotonic clock, moved on by the test.
class SteppedClock {
 public:
  MonoTime Now() const { return Clock::now() + std::chrono::seconds(ahead_.load()); }
  void Advance(std::chrono::seconds s) { ahead_ += s.count(); }

 private:
  std::atomic<int64_t> ahead_{0};
};

// A collector on the stand-in bus; `processes` stands in for /proc (empty:
// this host's own).
std::shared_ptr<ServicesCollector> BusCollector(SteppedClock* clock,
                                                platform::ProcessStartReader processes = {}) {
  return std::make_shared<ServicesCollector>(
      ServiceListerOpener([processes](const platform::ServiceListOptions& options) {
        return platform::OpenSystemdServiceLister(options, processes);
      }),
      [clock] { return clock->Now(); });
}

// A /proc that shows no other process (mounted with hidepid).
std::optional<uint64_t> NoProcessShown(uint32_t) {
  return std::nullopt;
}

// The engine with the services collector alone on the bus of
// DBUS_SYSTEM_BUS_ADDRESS and no watched service, each pass under a 5-s
// limit as the agent's collection tick gives it.
class ServicesPasses {
 public:
  ServicesPasses() : engine_(CollectorSet{.services = BusCollector(&clock_)}) {
    cfg_.collectors.services.enabled = true;
    cfg_.collectors.services.interval_seconds = 0;
    cfg_.collectors.services.watchlist = {};
    cfg_.collector_timeout_seconds = 5;
  }
  // One pass; how long it took.
  Clock::duration Pass(CollectionResult* r) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    ScopedCancel release(cancel);
    auto begun = Clock::now();
    *r = engine_.Collect(ctx, cfg_);
    return Clock::now() - begun;
  }

 private:
  SteppedClock clock_;
  Engine engine_;
  config::Config cfg_;
};

int CallsBesidesHello(const std::map<std::string, int>& calls) {
  int n = 0;
  for (const auto& [member, count] : calls) {
    if (member != "Hello") n += count;
  }
  return n;
}

std::map<std::string, int> Since(const std::map<std::string, int>& before,
                                 const std::map<std::string, int>& after) {
  std::map<std::string, int> d;
  for (const auto& [member, count] : after) {
    auto it = before.find(member);
    if (int n = count - (it == before.end() ? 0 : it->second); n != 0) d[member] = n;
  }
  return d;
}

const ServiceInfo* Find(const std::vector<ServiceInfo>& list, const std::string& name) {
  for (const auto& s : list) {
    if (s.service_name == name) return &s;
  }
  return nullptr;
}

TEST(ServicesBusTest, AnswerLimitIsAThirdOfTheTimeLeftInWholeSeconds) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const MonoTime now = Clock::now();
  struct Case {
    std::optional<MonoTime> deadline;
    seconds want;
  } cases[] = {
      {std::nullopt, seconds(5)},      {now + seconds(20), seconds(5)},
      {now + seconds(10), seconds(3)}, {now + milliseconds(4990), seconds(1)},
      {now + seconds(2), seconds(1)},  {now, seconds(1)},
      {now - seconds(3), seconds(1)},  {now + std::chrono::hours(1), seconds(5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServiceAnswerLimit(c.deadline, now), c.want)
        << (c.deadline ? std::chrono::duration<double>(*c.deadline - now).count() : -1.0);
  }
}

TEST(ServicesBusTest, ABusThatNeverAnswersIsLeftAloneForAMinuteAndNamedMeanwhile) {
  SilentBus bus;
  ASSERT_TRUE(bus.ok());
  BusAddress address(bus.Address());
  ASSERT_TRUE(address.ok());
  if (!platform::systemd::Load().ok()) GTEST_SKIP() << "libsystemd.so.0 is not available";
  SteppedClock clock;
  CollectorSet set;
  set.services = BusCollector(&clock);
  Engine engine(set);
  config::Config cfg;
  cfg.collectors.services.enabled = true;
  cfg.collectors.services.interval_seconds = 0;
  cfg.collector_timeout_seconds = 5;
  const int before = bus.Connections();

  // As the agent's collection tick calls it: under the pass's time limit.
  auto pass = [&](CollectionResult* r) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    ScopedCancel release(cancel);
    auto begun = Clock::now();
    *r = engine.Collect(ctx, cfg);
    return Clock::now() - begun;
  };
  const std::string named =
      "open service control manager: connect to the system bus: the system bus did not answer "
      "within 1s; asked again after 60s";
  CollectionResult r;
  auto took = pass(&r);
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(r.errors["service_state"], named);
  EXPECT_EQ(bus.Connections(), before + 1);
  EXPECT_FALSE(engine.CallOutstanding("service_state"));

  // Within the minute: named at once, and the bus is not dialled.
  clock.Advance(std::chrono::seconds(59));
  EXPECT_LT(pass(&r), std::chrono::milliseconds(500));
  EXPECT_EQ(r.errors["service_state"], named);
  EXPECT_EQ(bus.Connections(), before + 1);

  // After it: asked again, and left alone again.
  clock.Advance(std::chrono::seconds(2));
  took = pass(&r);
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(r.errors["service_state"], named);
  EXPECT_EQ(bus.Connections(), before + 2);
  EXPECT_LT(pass(&r), std::chrono::milliseconds(500));
  EXPECT_EQ(bus.Connections(), before + 2);
}

std::vector<StandInUnit> ManyUnits(int running) {
  std::vector<StandInUnit> units;
  for (int i = 0; i < running; ++i) {
    StandInUnit u;
    u.name = "app" + std::to_string(i) + ".service";
    u.pid = static_cast<uint32_t>(1000 + i);
    units.push_back(u);
  }
  StandInUnit stopped;
  stopped.name = "idle.service";
  stopped.active = "inactive";
  stopped.sub = "dead";
  stopped.file_state = stopped.own_state = "disabled";
  units.push_back(stopped);
  StandInUnit failed;
  failed.name = "broken.service";
  failed.active = "failed";
  failed.sub = "failed";
  failed.status = 3;
  units.push_back(failed);
  StandInUnit masked;
  masked.name = "gone.service";
  masked.active = "inactive";
  masked.sub = "dead";
  masked.file_state = masked.own_state = "masked";
  units.push_back(masked);
  StandInUnit done;  // ran once and stays active without a process
  done.name = "setup.service";
  done.sub = "exited";
  done.status = 0;
  done.file_state = done.own_state = "static";
  units.push_back(done);
  StandInUnit instance;  // a template's instance: no file of its own
  instance.name = "getty@tty1.service";
  instance.pid = 77;
  instance.file_state = "";
  instance.own_state = "enabled";
  units.push_back(instance);
  StandInUnit other;  // not a service
  other.name = "web.socket";
  other.sub = "listening";
  units.push_back(other);
  return units;
}

// Where /proc shows the agent no other process, which units are asked again
// rests on the listing and the rotation alone.
TEST(ServicesBusTest, ASlowBusIsAskedAgainOnlyForUnitsThatChangedAndAFewMore) {
  constexpr int kRunning = 60;
  StandInBus bus(ManyUnits(kRunning), std::chrono::milliseconds(10));
  ASSERT_TRUE(bus.ok());
  BusAddress address(bus.Address());
  ASSERT_TRUE(address.ok());
  if (!platform::systemd::Load().ok()) GTEST_SKIP() << "libsystemd.so.0 is not available";
  SteppedClock clock;
  auto collector = BusCollector(&clock, NoProcessShown);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  ScopedCancel release(cancel);

  auto before = bus.Calls();
  auto first = collector->ListServices(ctx);
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto calls = Since(before, bus.Calls());
  EXPECT_EQ(calls["ListUnits"], 1);
  EXPECT_EQ(calls["ListUnitFiles"], 1);
  EXPECT_EQ(calls["UnitFileState"], 1);  // the instance alone
  EXPECT_EQ(calls["MainPID"], kRunning + 3);
  EXPECT_EQ(calls["ExecMainStatus"], 2);  // the failed one and the one without a process
  ASSERT_EQ(first.value().size(), static_cast<size_t>(kRunning + 5));

  struct Want {
    const char* name;
    const char* state;
    const char* start_mode;
    int64_t pid;
    int64_t exit_code;
  } wants[] = {
      {"app0", "Running", "Auto", 1000, 0}, {"idle", "Stopped", "Manual", 0, 0},
      {"broken", "Stopped", "Auto", 0, 3},  {"gone", "Stopped", "Disabled", 0, 0},
      {"setup", "Running", "Manual", 0, 0}, {"getty@tty1", "Running", "Auto", 77, 0},
  };
  for (const auto& w : wants) {
    const ServiceInfo* s = Find(first.value(), w.name);
    ASSERT_NE(s, nullptr) << w.name;
    EXPECT_EQ(s->state, w.state) << w.name;
    EXPECT_EQ(s->start_mode, w.start_mode) << w.name;
    EXPECT_EQ(s->pid, w.pid) << w.name;
    EXPECT_EQ(s->exit_code, w.exit_code) << w.name;
  }

  // Nothing changed: one listing and a few units read again, whatever the
  // number of units.
  before = bus.Calls();
  auto second = collector->ListServices(ctx);
  ASSERT_TRUE(second.ok()) << second.error().message();
  calls = Since(before, bus.Calls());
  EXPECT_EQ(calls["ListUnits"], 1);
  EXPECT_EQ(calls.count("ListUnitFiles"), 0u);
  EXPECT_EQ(calls.count("UnitFileState"), 0u);
  EXPECT_LE(CallsBesidesHello(calls), 1 + 2 * static_cast<int>(platform::kBusRereadPerListing));
  EXPECT_EQ(Find(second.value(), "app5")->pid, 1005);

  // A unit that stopped is seen on the next listing; one that restarted
  // between two listings (the same state, another process that /proc does
  // not show) within the listings that take to read every unit again.
  bus.Change("app7.service", [](StandInUnit& u) {
    u.active = "failed";
    u.sub = "failed";
    u.pid = 0;
    u.status = 9;
  });
  bus.Change("app3.service", [](StandInUnit& u) { u.pid = 5003; });
  auto third = collector->ListServices(ctx);
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(Find(third.value(), "app7")->state, "Stopped");
  EXPECT_EQ(Find(third.value(), "app7")->exit_code, 9);
  EXPECT_EQ(Find(third.value(), "app7")->pid, 0);
  const size_t rounds = (kRunning + 3) / platform::kBusRereadPerListing + 2;
  int64_t pid = Find(third.value(), "app3")->pid;
  for (size_t i = 0; i < rounds && pid != 5003; ++i) {
    auto next = collector->ListServices(ctx);
    ASSERT_TRUE(next.ok()) << next.error().message();
    pid = Find(next.value(), "app3")->pid;
  }
  EXPECT_EQ(pid, 5003);
}

// 60 running units and, listed last so that the rotation does not reach it
// soon, "web" with process 4000.
std::vector<StandInUnit> UnitsAndWeb() {
  std::vector<StandInUnit> units = ManyUnits(60);
  StandInUnit web;
  web.name = "web.service";
  web.pid = 4000;
  units.push_back(web);
  return units;
}

// A unit that stays active/running at both listings: what /proc shows of
// its process decides whether it is asked again, and the steady state stays
// as cheap as the rotation. The rotation takes the units without a process
// to follow first: a failed unit that failed again is seen at once.
TEST(ServicesBusTest, AUnitWhoseProcessNoLongerRunsAsReadIsAskedAgainAtTheNextListing) {
  if (!platform::systemd::Load().ok()) GTEST_SKIP() << "libsystemd.so.0 is not available";
  const int kSteady = 1 + 2 * static_cast<int>(platform::kBusRereadPerListing);
  const int kEveryUnitOnce = 1 + 2 * 64;  // the 64 running or failed units
  struct Case {
    const char* what;
    void (*change)(StandInUnit&);
    bool hide_proc;  // from the second listing on, /proc shows no process
    bool asked;      // web's MainPID is asked at the second listing
    int64_t pid;     // and reported then
    int max_calls;   // at the second listing
  } cases[] = {
      {"runs as read", [](StandInUnit&) {}, false, false, 4000, kSteady},
      {"restarted",
       [](StandInUnit& u) {
         u.pid = 4100;
         u.started = 2;
       },
       false, true, 4100, kSteady + 1},
      {"its id taken by another process", [](StandInUnit& u) { u.started = 2; }, false, true, 4000,
       kSteady + 1},
      // Each unit is asked once, as at the first listing, and is then left
      // to the rotation.
      {"/proc hidden since", [](StandInUnit&) {}, true, true, 4000, kEveryUnitOnce},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StandInBus bus(UnitsAndWeb(), std::chrono::milliseconds(0));
    ASSERT_TRUE(bus.ok());
    BusAddress address(bus.Address());
    ASSERT_TRUE(address.ok());
    std::atomic<bool> hidden{false};
    SteppedClock clock;
    auto collector = BusCollector(&clock, [&](uint32_t pid) -> std::optional<uint64_t> {
      if (hidden) return std::nullopt;
      return bus.ProcessStart(pid);
    });
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    ScopedCancel release(cancel);

    ASSERT_TRUE(collector->ListServices(ctx).ok());
    const int asked = bus.MainPidAsks("web.service");
    EXPECT_EQ(asked, 1);
    bus.Change("web.service", c.change);
    bus.Change("broken.service", [](StandInUnit& u) { u.status = 4; });
    hidden = c.hide_proc;

    auto before = bus.Calls();
    auto second = collector->ListServices(ctx);
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ(bus.MainPidAsks("web.service"), asked + (c.asked ? 1 : 0));
    ASSERT_NE(Find(second.value(), "web"), nullptr);
    EXPECT_EQ(Find(second.value(), "web")->pid, c.pid);
    EXPECT_EQ(Find(second.value(), "web")->state, "Running");
    EXPECT_EQ(Find(second.value(), "broken")->exit_code, 4);
    EXPECT_LE(CallsBesidesHello(Since(before, bus.Calls())), c.max_calls);

    // Then steady again: the listing and the rotation.
    before = bus.Calls();
    auto third = collector->ListServices(ctx);
    ASSERT_TRUE(third.ok()) << third.error().message();
    EXPECT_LE(CallsBesidesHello(Since(before, bus.Calls())), kSteady);
    EXPECT_EQ(Find(third.value(), "web")->pid, c.pid);
  }
}

// A real process of a unit ends and the unit's next process runs before the
// next pass: that pass reports the restart with the new process, the passes
// around it report nothing for the unit.
TEST(ServicesBusTest, AServiceRestartedBetweenTwoPassesIsReportedAtTheNextWithItsNewProcess) {
  if (!platform::systemd::Load().ok()) GTEST_SKIP() << "libsystemd.so.0 is not available";
  auto first_process = platform::ChildProcess::Spawn(testing::TestChildPath(), {"sleep", "60000"});
  ASSERT_TRUE(first_process.ok()) << first_process.error().message();
  // The other units' process ids lie beyond any this host gives out.
  std::vector<StandInUnit> units = ManyUnits(60);
  for (auto& u : units) {
    if (u.pid != 0) u.pid += 1u << 30;
  }
  StandInUnit web;
  web.name = "web.service";
  web.pid = static_cast<uint32_t>((*first_process)->pid());
  units.push_back(web);
  StandInBus bus(units, std::chrono::milliseconds(5));
  ASSERT_TRUE(bus.ok());
  BusAddress address(bus.Address());
  ASSERT_TRUE(address.ok());
  ServicesPasses passes;
  CollectionResult r;
  auto web_metrics = [](const CollectionResult& r) {
    std::vector<nlohmann::json> out;
    for (const auto& m : r.metrics) {
      if (m.kind == "service_state" && m.data.value("service_name", "") == "web") {
        out.push_back(m.data);
      }
    }
    return out;
  };

  passes.Pass(&r);
  EXPECT_EQ(r.errors.count("service_state"), 0u) << r.errors["service_state"];
  ASSERT_EQ(web_metrics(r).size(), 1u);
  EXPECT_EQ(web_metrics(r)[0]["pid"], web.pid);
  passes.Pass(&r);
  EXPECT_TRUE(r.metrics.empty());

  // Ended and started again: systemd's Restart= does it well inside a pass.
  ASSERT_TRUE((*first_process)->Kill().ok());
  ASSERT_TRUE((*first_process)->Wait(std::chrono::seconds(10)).ok());
  auto second_process = platform::ChildProcess::Spawn(testing::TestChildPath(), {"sleep", "60000"});
  ASSERT_TRUE(second_process.ok()) << second_process.error().message();
  const auto restarted = static_cast<uint32_t>((*second_process)->pid());
  ASSERT_NE(restarted, web.pid);
  bus.Change("web.service", [&](StandInUnit& u) { u.pid = restarted; });

  passes.Pass(&r);
  EXPECT_EQ(r.errors.count("service_state"), 0u) << r.errors["service_state"];
  ASSERT_EQ(r.metrics.size(), 1u);
  ASSERT_EQ(web_metrics(r).size(), 1u);
  EXPECT_EQ(web_metrics(r)[0]["pid"], restarted);
  EXPECT_EQ(web_metrics(r)[0]["state"], "running");
  passes.Pass(&r);
  EXPECT_TRUE(r.metrics.empty());
}

// A bus that takes 20 ms a call and 100 running services: read three calls
// a service, one pass would take some 6 s, past its 5-s limit, and the
// services would never be sent.
TEST(ServicesBusTest, OnASlowBusEveryPassDeliversTheServicesWithinItsLimit) {
  constexpr int kRunning = 100;
  StandInBus bus(ManyUnits(kRunning), std::chrono::milliseconds(20));
  ASSERT_TRUE(bus.ok());
  BusAddress address(bus.Address());
  ASSERT_TRUE(address.ok());
  if (!platform::systemd::Load().ok()) GTEST_SKIP() << "libsystemd.so.0 is not available";
  ServicesPasses passes;

  CollectionResult r;
  passes.Pass(&r);
  EXPECT_EQ(r.errors.count("service_state"), 0u) << r.errors["service_state"];
  EXPECT_EQ(r.metrics.size(), static_cast<size_t>(kRunning + 5));
  ASSERT_EQ(r.inventory.count("services"), 1u);
  EXPECT_EQ(r.inventory["services"].size(), static_cast<size_t>(kRunning + 5));
  // Later passes ask for a few units only.
  for (int i = 0; i < 3; ++i) {
    auto took = passes.Pass(&r);
    EXPECT_EQ(r.errors.count("service_state"), 0u) << r.errors["service_state"];
    EXPECT_LT(took, std::chrono::milliseconds(2500));
  }
}

TEST(ServicesBusTest, StartModesTheBusDidNotAnswerAreNotKeptAndTheBusIsAskedAgainLater) {
  StandInBus bus(ManyUnits(3), std::chrono::milliseconds(0));
  ASSERT_TRUE(bus.ok());
  BusAddress address(bus.Address());
  ASSERT_TRUE(address.ok());
  if (!platform::systemd::Load().ok()) GTEST_SKIP() << "libsystemd.so.0 is not available";
  SteppedClock clock;
  auto collector = BusCollector(&clock);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  ScopedCancel release(cancel);

  // Start modes read, then due again; the bus answers the listing but not
  // the start modes.
  auto first = collector->ListServices(ctx);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(Find(first.value(), "app0")->start_mode, "Auto");
  clock.Advance(kServiceConfigMaxAge + std::chrono::seconds(1));
  bus.LeaveUnanswered({"ListUnitFiles", "UnitFileState"});
  const std::string named =
      "read the start modes: the system bus did not answer within 1s; asked again after 60s";
  auto begun = Clock::now();
  auto second = collector->ListServices(ctx);
  EXPECT_LT(Clock::now() - begun, std::chrono::seconds(3));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), named);

  // Within the minute the bus is not asked.
  const int connections = bus.Connections();
  clock.Advance(std::chrono::seconds(30));
  auto third = collector->ListServices(ctx);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().message(), named);
  EXPECT_EQ(bus.Connections(), connections);

  // After it the start modes are read again: none was kept empty.
  bus.LeaveUnanswered({});
  clock.Advance(std::chrono::seconds(31));
  auto fourth = collector->ListServices(ctx);
  ASSERT_TRUE(fourth.ok()) << fourth.error().message();
  EXPECT_EQ(bus.Connections(), connections + 1);
  for (const auto& [name, mode] : std::map<std::string, std::string>{{"app0", "Auto"},
                                                                     {"app2", "Auto"},
                                                                     {"idle", "Manual"},
                                                                     {"gone", "Disabled"},
                                                                     {"getty@tty1", "Auto"}}) {
    ASSERT_NE(Find(fourth.value(), name), nullptr) << name;
    EXPECT_EQ(Find(fourth.value(), name)->start_mode, mode) << name;
  }
}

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
