// libsystemd, bound at run time: the D-Bus calls that list systemd's
// services and the journal calls that count log entries. The program does
// not require the library; without it these facilities report it missing.
// Only the functions used here are declared, with the library's own types
// kept opaque.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace tavrune::platform::systemd {

struct Bus;
struct BusMessage;
struct Journal;

// sd_bus_error: the first two members are the error's name and text.
struct BusError {
  const char* name = nullptr;
  const char* message = nullptr;
  int need_free = 0;
};

// sd_journal_open flags.
inline constexpr int kJournalLocalOnly = 1;

struct Library {
  int (*bus_open_system)(Bus** ret) = nullptr;
  Bus* (*bus_flush_close_unref)(Bus* bus) = nullptr;
  int (*bus_call_method)(Bus* bus, const char* destination, const char* path, const char* interface,
                         const char* member, BusError* error, BusMessage** reply, const char* types,
                         ...) = nullptr;
  int (*bus_message_enter_container)(BusMessage* m, char type, const char* contents) = nullptr;
  int (*bus_message_exit_container)(BusMessage* m) = nullptr;
  int (*bus_message_read)(BusMessage* m, const char* types, ...) = nullptr;
  BusMessage* (*bus_message_unref)(BusMessage* m) = nullptr;
  void (*bus_error_free)(BusError* e) = nullptr;
  int (*bus_get_property_trivial)(Bus* bus, const char* destination, const char* path,
                                  const char* interface, const char* member, BusError* error,
                                  char type, void* ret) = nullptr;
  int (*bus_get_property_string)(Bus* bus, const char* destination, const char* path,
                                 const char* interface, const char* member, BusError* error,
                                 char** ret) = nullptr;

  // Optional (newer libraries): null when the library lacks them.
  Bus* (*bus_close_unref)(Bus* bus) = nullptr;
  int (*bus_set_method_call_timeout)(Bus* bus, uint64_t usec) = nullptr;
  int (*bus_is_ready)(Bus* bus) = nullptr;
  int (*bus_process)(Bus* bus, BusMessage** ret) = nullptr;
  int (*bus_wait)(Bus* bus, uint64_t timeout_usec) = nullptr;

  int (*journal_open)(Journal** ret, int flags) = nullptr;
  void (*journal_close)(Journal* j) = nullptr;
  int (*journal_add_match)(Journal* j, const void* data, size_t size) = nullptr;
  int (*journal_seek_realtime_usec)(Journal* j, uint64_t usec) = nullptr;
  int (*journal_next)(Journal* j) = nullptr;
  int (*journal_get_data)(Journal* j, const char* field, const void** data,
                          size_t* length) = nullptr;
  int (*journal_get_realtime_usec)(Journal* j, uint64_t* ret) = nullptr;
};

// libsystemd.so.0, loaded on first use and kept for the life of the process;
// an error of kind kUnavailable when it or one of the functions is missing.
Result<const Library*> Load();

// Whether systemd runs this host (it keeps /run/systemd/system).
bool Booted();

}  // namespace tavrune::platform::systemd
