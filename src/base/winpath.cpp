#include "base/winpath.h"

#include <vector>

#include "base/strings.h"
#include "base/utf8.h"

namespace tavrune::winpath {
namespace {

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Length of "server\share" after a prefix of prefix_len bytes: up to (not
// including) the second separator, or the rest of the text.
size_t UncLen(std::string_view p, size_t prefix_len) {
  int count = 0;
  for (size_t i = prefix_len; i < p.size(); ++i) {
    if (IsSeparator(p[i]) && ++count == 2) return i;
  }
  return p.size();
}

size_t VolumeNameLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && IsLetter(p[0])) return 2;
  if (p.size() < 3 || !IsSeparator(p[0]) || !IsSeparator(p[1]) || IsSeparator(p[2])) return 0;
  if ((p[2] == '.' || p[2] == '?') && (p.size() == 3 || IsSeparator(p[3]))) {
    // Device path: \\.\X or \\?\X, and \\?\UNC\server\share.
    if (p.size() <= 4) return p.size();
    if (p.size() >= 7 && EqualFoldAscii(p.substr(4, 3), "UNC") &&
        (p.size() == 7 || IsSeparator(p[7]))) {
      return p.size() == 7 ? 7 : UncLen(p, 8);
    }
    size_t n = 4;
    while (n < p.size() && !IsSeparator(p[n])) ++n;
    return n;
  }
  return UncLen(p, 2);
}

std::string FromSlash(std::string_view p) {
  std::string out(p);
  for (char& c : out) {
    if (c == '/') c = kSeparator;
  }
  return out;
}

bool IsUncLike(std::string_view p) {
  return p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1]);
}

// The cleaned form used for comparisons: a share or device root keeps no
// trailing separator, so "\\srv\share\" and "\\srv\share" compare equal.
std::string CompareKey(std::string_view path) {
  std::string c = Clean(path);
  size_t vol = VolumeNameLen(c);
  if (vol > 2 && IsUncLike(c) && c.size() == vol + 1 && IsSeparator(c.back())) c.pop_back();
  return c;
}

char32_t FoldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;
  if ((r >= 0x100 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) return r | 1;
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r & 1) ? r + 1 : r;
  if (r == 0x178) return 0xFF;
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 0x20;
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;
  return r;
}

// "127.x.y.z" with decimal parts of at most three digits.
bool IsLoopbackV4(std::string_view host) {
  std::vector<std::string> parts = Split(host, '.');
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (const std::string& part : parts) {
    if (part.empty() || part.size() > 3) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
  }
  return true;
}

bool IsThisMachine(std::string_view host, const std::vector<std::string>& this_machine) {
  if (EqualFoldAscii(host, "localhost") || host == "::1" || host == "[::1]" ||
      EqualFoldAscii(host, "0--1.ipv6-literal.net") || IsLoopbackV4(host)) {
    return true;
  }
  for (const std::string& name : this_machine) {
    if (!name.empty() && EqualFoldText(host, name)) return true;
  }
  return false;
}

// The device prefix taken off: a drive path or a UNC path where the rest
// names one, else the path as it is. Separators are already "\".
std::string WithoutDevicePrefix(const std::string& p) {
  const bool device =
      p.size() >= 4 && p[0] == '\\' && p[3] == '\\' &&
      ((p[1] == '\\' && (p[2] == '?' || p[2] == '.')) || (p[1] == '?' && p[2] == '?'));
  if (!device) return p;
  std::string_view rest = std::string_view(p).substr(4);
  if (rest.size() >= 2 && IsLetter(rest[0]) && rest[1] == ':') return std::string(rest);
  if (rest.size() >= 4 && EqualFoldAscii(rest.substr(0, 3), "UNC") && rest[3] == '\\') {
    return "\\\\" + std::string(rest.substr(4));
  }
  return p;
}

// A drive's administrative share on this machine as the drive.
std::string WithoutLoopbackShare(std::string p, const std::vector<std::string>& this_machine) {
  if (!IsUncLike(p) || p.size() < 3 || p[2] == '\\') return p;
  size_t host_end = p.find('\\', 2);
  if (host_end == std::string::npos) return p;
  size_t share_end = p.find('\\', host_end + 1);
  if (share_end == std::string::npos) share_end = p.size();
  std::string_view host = std::string_view(p).substr(2, host_end - 2);
  std::string_view share = std::string_view(p).substr(host_end + 1, share_end - host_end - 1);
  if (share.size() != 2 || !IsLetter(share[0]) || share[1] != '$') return p;
  if (!IsThisMachine(host, this_machine)) return p;
  std::string out{share[0], ':', kSeparator};
  if (share_end < p.size()) out += p.substr(share_end + 1);
  return out;
}

}  // namespace

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

std::string_view VolumeName(std::string_view path) {
  return path.substr(0, VolumeNameLen(path));
}

std::string Clean(std::string_view original) {
  size_t vol_len = VolumeNameLen(original);
  std::string_view path = original.substr(vol_len);
  if (path.empty()) {
    if (vol_len > 1 && IsUncLike(original)) return FromSlash(original);
    return std::string(original) + ".";
  }
  bool rooted = IsSeparator(path[0]);
  size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out.size() below which ".." cannot back up
  if (rooted) {
    out.push_back(kSeparator);
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (IsSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsSeparator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSeparator(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && !IsSeparator(out.back())) out.pop_back();
        if (out.size() > dotdot && IsSeparator(out.back())) out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back(kSeparator);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(kSeparator);
      while (r < n && !IsSeparator(path[r])) out.push_back(path[r++]);
    }
  }
  if (out.empty()) out = ".";
  if (vol_len == 0 && !rooted) {
    // A first element with a colon ("a:b") would read as a drive.
    size_t first_end = out.find(kSeparator);
    if (out.substr(0, first_end).find(':') != std::string::npos) out.insert(0, ".\\");
  }
  return FromSlash(original.substr(0, vol_len)) + out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string b;
  char last = 0;
  for (std::string_view e : elems) {
    if (b.empty()) {
      // The first non-empty element is taken as it is.
    } else if (IsSeparator(last)) {
      // Never build a UNC path ("\\") out of non-UNC elements.
      while (!e.empty() && IsSeparator(e.front())) e.remove_prefix(1);
      if (e.empty()) continue;
    } else if (last == ':') {
      // "C:" + "f" stays relative to the drive's current folder: "C:f".
    } else if (!e.empty()) {
      b.push_back(kSeparator);
      last = kSeparator;
    }
    if (!e.empty()) {
      b.append(e);
      last = e.back();
    }
  }
  if (b.empty()) return "";
  return Clean(b);
}

bool IsAbs(std::string_view path) {
  size_t l = VolumeNameLen(path);
  if (l == 0) return false;
  if (IsUncLike(path)) return true;
  path.remove_prefix(l);
  return !path.empty() && IsSeparator(path[0]);
}

std::string Abs(std::string_view path, std::string_view cwd) {
  if (IsAbs(path)) return Clean(path);
  std::string_view vol = VolumeName(path);
  if (!vol.empty()) {
    std::string_view rest = path.substr(vol.size());
    if (EqualFoldText(vol, VolumeName(cwd))) return Join(cwd, rest);
    return Clean(std::string(vol) + kSeparator + std::string(rest));
  }
  if (!path.empty() && IsSeparator(path[0])) {
    return Clean(std::string(VolumeName(cwd)) + std::string(path));
  }
  return Join(cwd, path);
}

std::string Dir(std::string_view path) {
  std::string_view vol = VolumeName(path);
  size_t i = path.size();
  while (i > vol.size() && !IsSeparator(path[i - 1])) --i;
  std::string dir = Clean(path.substr(vol.size(), i - vol.size()));
  if (dir == "." && vol.size() > 2) return FromSlash(vol);
  return FromSlash(vol) + dir;
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
  path.remove_prefix(VolumeNameLen(path));
  size_t i = path.size();
  while (i > 0 && !IsSeparator(path[i - 1])) --i;
  path.remove_prefix(i);
  if (path.empty()) return std::string(1, kSeparator);
  return std::string(path);
}

bool EqualFoldText(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    size_t la = 0;
    size_t lb = 0;
    char32_t ra = DecodeUtf8(a, &la);
    char32_t rb = DecodeUtf8(b, &lb);
    if (ra == kInvalidCodePoint || rb == kInvalidCodePoint) {
      if (la != lb || a.substr(0, la) != b.substr(0, lb)) return false;
    } else if (FoldRune(ra) != FoldRune(rb)) {
      return false;
    }
    a.remove_prefix(la);
    b.remove_prefix(lb);
  }
  return a.empty() && b.empty();
}

bool EqualFold(std::string_view a, std::string_view b) {
  return EqualFoldText(CompareKey(a), CompareKey(b));
}

bool IsInside(std::string_view root, std::string_view path) {
  std::string r = CompareKey(root);
  std::string p = CompareKey(path);
  if (EqualFoldText(r, p)) return true;
  if (r == ".") {
    // Every relative path that does not climb out of the current folder.
    return VolumeNameLen(p) == 0 && !IsSeparator(p[0]) && p != ".." &&
           !StartsWith(p, std::string("..") + kSeparator);
  }
  if (!IsSeparator(r.back())) r.push_back(kSeparator);
  if (p.size() <= r.size()) return false;
  return EqualFoldText(std::string_view(p).substr(0, r.size()), r);
}

std::string PlainForm(std::string_view path, const std::vector<std::string>& this_machine) {
  std::string p = FromSlash(path);
  p = WithoutLoopbackShare(WithoutDevicePrefix(p), this_machine);
  std::string c = Clean(p);
  size_t vol = VolumeNameLen(c);
  std::string out = c.substr(0, vol);
  std::string_view rest = std::string_view(c).substr(vol);
  if (!rest.empty() && rest[0] == kSeparator) {
    out.push_back(kSeparator);
    rest.remove_prefix(1);
  }
  bool first = true;
  while (!rest.empty()) {
    size_t end = rest.find(kSeparator);
    std::string_view elem = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (elem != "..") {
      elem = elem.substr(0, elem.find(':'));
      while (!elem.empty() && (elem.back() == '.' || elem.back() == ' ')) elem.remove_suffix(1);
      if (elem.empty()) continue;
    }
    if (!first && !out.empty() && out.back() != kSeparator) out.push_back(kSeparator);
    out.append(elem);
    first = false;
  }
  return Clean(out);
}

}  // namespace tavrune::winpath
