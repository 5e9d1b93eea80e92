// Readings of the system that several collectors of one pass share.
//
// While a ReadingScope is open, the system tables that more than one
// collector consults are read once and the readings shared (Linux:
// /proc/meminfo, /proc/loadavg and /proc/net/dev). Scopes nest and may be
// open on several threads at once; the shared readings are dropped when the
// last one closes, and outside every scope each call reads afresh. Windows
// reads these figures through calls that need no sharing: there the scope
// does nothing.
#pragma once

namespace tavrune::platform {

class ReadingScope {
 public:
  ReadingScope();
  ~ReadingScope();
  ReadingScope(const ReadingScope&) = delete;
  ReadingScope& operator=(const ReadingScope&) = delete;
};

}  // namespace tavrune::platform
