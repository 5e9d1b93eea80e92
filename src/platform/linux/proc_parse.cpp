/*
 * Parses /proc texts held in memory into CPU, memory, load, process and boot figures; only
 * ReadProcessStat reads a file. Most parsers walk the text line by line through ForEachLine, split
 * lines with Fields and read numbers with ParseU64, skipping lines they can't read rather than
 * failing. The map from ParseMeminfo is the input to both MemoryFromMeminfo and SwapFromMeminfo,
 * so the text is parsed once and shared.
 */
#include "platform/linux/proc_parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "platform/fs.h"
#include "platform/linux/text_fields.h"

namespace tavrune::platform::proc {

namespace {

// Calls f on each line without its newline; a final line without a newline is still passed, a
// trailing newline adds no empty line, and "a\n\nb" passes "a", "" and "b".
template <typename F>
void ForEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

StatTimes ParseStat(std::string_view text, double ticks_per_second) {
  StatTimes out;
  // The negated test also catches NaN, so any rate that is not positive falls back to 100.
  if (!(ticks_per_second > 0)) ticks_per_second = 100;
  ForEachLine(text, [&](std::string_view line) {
    auto f = Fields(line);
    // Names such as "cpufreq" pass the prefix test but are dropped below, as their suffix is not a
    // number.
    if (f.empty() || f[0].substr(0, 3) != "cpu") return;
    std::string_view suffix = f[0].substr(3);
    bool total = suffix.empty();
    if (!total && !ParseU64(suffix)) return;
    uint64_t ticks[10] = {};
    // Missing fields (older kernels) stay 0, fields past the tenth are ignored, and a single
    // non-numeric field drops the whole line.
    for (size_t i = 1; i < f.size() && i <= 10; ++i) {
      auto n = ParseU64(f[i]);
      if (!n) return;
      ticks[i - 1] = *n;
    }
    // The kernel counts guest time inside user time and guest_nice inside
    // nice: take them out there, so the sum of the ten counts each tick once.
    ticks[0] -= std::min(ticks[0], ticks[8]);
    // min keeps the subtraction from wrapping: user 50 with guest 80 becomes 0, not a huge count.
    ticks[1] -= std::min(ticks[1], ticks[9]);
    double v[10] = {};
    for (size_t i = 0; i < 10; ++i) v[i] = static_cast<double>(ticks[i]) / ticks_per_second;
    // Field order: user nice system idle iowait irq softirq steal guest guest_nice.
    CpuTimes t;
    t.cpu = total ? "cpu-total" : std::string(f[0]);
    t.user = v[0];
    t.nice = v[1];
    t.system = v[2];
    t.idle = v[3];
    t.iowait = v[4];
    t.irq = v[5];
    t.softirq = v[6];
    t.steal = v[7];
    t.guest = v[8];
    t.guest_nice = v[9];
    if (total) {
      out.total = t;
    } else {
      out.per_cpu.push_back(t);
    }
  });
  return out;
}

std::map<std::string, uint64_t> ParseMeminfo(std::string_view text) {
  std::map<std::string, uint64_t> out;
  // Fields are taken in place: the only allocations are the map's entries.
  ForEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view rest = line.substr(colon + 1);
    std::string_view number = NextField(rest);
    if (number.empty()) return;
    auto n = ParseU64(number);
    if (!n) return;
    uint64_t v = *n;
    // Values with a "kB" unit are scaled to bytes, dropping the line if that would overflow;
    // values without a unit, such as page counts, are kept as they are.
    if (NextField(rest) == "kB") {
      if (v > UINT64_MAX / 1024) return;
      v *= 1024;
    }
    // A repeated field name keeps the last value.
    out.insert_or_assign(std::string(line.substr(0, colon)), v);
  });
  return out;
}

// Missing fields read as 0. Used is total less free, buffers and cache, floored at 0; with 16000,
// 2000, 1000 and 5000 kB that is 8000 kB, 50 percent. Available falls back to the same sum on
// kernels without MemAvailable and is capped at total.
VirtualMemory MemoryFromMeminfo(const std::map<std::string, uint64_t>& fields) {
  auto get = [&](const char* k) -> uint64_t {
    auto it = fields.find(k);
    return it == fields.end() ? 0 : it->second;
  };
  VirtualMemory m;
  m.total = get("MemTotal");
  uint64_t free = get("MemFree");
  uint64_t buffers = get("Buffers");
  m.cached = get("Cached");
  if (fields.count("MemAvailable") != 0) {
    m.available = get("MemAvailable");
  } else {
    m.available = free + buffers + m.cached;
  }
  if (m.available > m.total) m.available = m.total;
  uint64_t unused = free + buffers + m.cached;
  m.used = unused < m.total ? m.total - unused : 0;
  m.used_percent =
      m.total > 0 ? static_cast<double>(m.used) / static_cast<double>(m.total) * 100 : 0;
  return m;
}

std::optional<SwapMemory> SwapFromMeminfo(const std::map<std::string, uint64_t>& fields) {
  auto total = fields.find("SwapTotal");
  auto free = fields.find("SwapFree");
  // Both swap fields must be present; used is floored at 0 when free exceeds total.
  if (total == fields.end() || free == fields.end()) return std::nullopt;
  SwapMemory s;
  s.total = total->second;
  s.used = free->second < s.total ? s.total - free->second : 0;
  return s;
}

std::optional<double> ParseLoadAvg1(std::string_view text) {
  auto f = Fields(text.substr(0, text.find('\n')));
  if (f.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), v);
  // The whole field must parse; from_chars also accepts "inf" and "nan", which the finiteness test
  // rejects.
  if (ec != std::errc() || p != f[0].data() + f[0].size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

std::optional<ProcessStat> ParseProcessStat(std::string_view text) {
  size_t open = text.find('(');
  // The last ")" ends the name, so a name holding ")" cannot shift the fields that follow.
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcessStat st;
  st.comm = std::string(text.substr(open + 1, close - open - 1));
  // Fields after the name, numbered as in proc(5): 3 state, 4 ppid, ...
  auto f = Fields(text.substr(close + 1, text.find('\n', close) - close - 1));
  // f[0] is field 3; field k is f[k - 3].
  if (f.size() < 22) return std::nullopt;
  auto field = [&](size_t k) { return f[k - 3]; };
  st.state = field(3)[0];
  auto utime = ParseU64(field(14));
  auto stime = ParseU64(field(15));
  auto starttime = ParseU64(field(22));
  int64_t threads = 0;
  int64_t rss = 0;
  auto [p1, e1] = std::from_chars(field(20).data(), field(20).data() + field(20).size(), threads);
  auto [p2, e2] = std::from_chars(field(24).data(), field(24).data() + field(24).size(), rss);
  if (!utime || !stime || !starttime || e1 != std::errc() || e2 != std::errc()) return std::nullopt;
  st.utime_ticks = *utime;
  st.stime_ticks = *stime;
  st.starttime_ticks = *starttime;
  st.num_threads = threads;
  st.rss_pages = rss;
  return st;
}

Result<ProcessStat> ReadProcessStat(int32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto text = ReadWholeFile(path);
  if (!text.ok()) return text.error();
  auto st = ParseProcessStat(*text);
  // Read errors are returned unchanged; a text that does not parse gives an error naming the path.
  if (!st) return Error::New("parse " + path + ": malformed");
  return std::move(*st);
}

std::optional<uint64_t> ParseBootTime(std::string_view text) {
  std::optional<uint64_t> out;
  ForEachLine(text, [&](std::string_view line) {
    auto f = Fields(line);
    // Each btime line overwrites the result, so the last one wins, and an unreadable last one
    // leaves none.
    if (f.size() >= 2 && f[0] == "btime") out = ParseU64(f[1]);
  });
  return out;
}

std::optional<uint32_t> ParseStatusUid(std::string_view text) {
  std::optional<uint32_t> out;
  ForEachLine(text, [&](std::string_view line) {
    // Only the first "Uid:" line with a readable first value counts; that first value is the real
    // id, and values above UINT32_MAX are rejected.
    if (out || line.substr(0, 4) != "Uid:") return;
    auto f = Fields(line.substr(4));
    if (f.empty()) return;
    auto v = ParseU64(f[0]);
    if (v && *v <= UINT32_MAX) out = static_cast<uint32_t>(*v);
  });
  return out;
}

std::vector<std::string> ParseCmdline(std::string_view text) {
  std::vector<std::string> out;
  // A trailing NUL leaves empty text and so adds no empty argument, while two NULs in a row keep
  // one: "a\0\0b" gives "a", "" and "b".
  while (!text.empty()) {
    size_t nul = text.find('\0');
    out.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  return out;
}

std::string CompleteComm(const std::string& comm, std::string_view argv0) {
  // Only a 15-byte name can be a cut one, and the base name of argv0 must be longer and begin with
  // it: "tavrune-agent-a" with "/opt/t/tavrune-agent-app" gives "tavrune-agent-app".
  if (comm.size() != 15) return comm;
  size_t slash = argv0.rfind('/');
  std::string_view base = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  if (base.size() > comm.size() && base.substr(0, comm.size()) == comm) return std::string(base);
  return comm;
}

}  // namespace tavrune::platform::proc
