/*
 * Opens libsystemd.so.0 once, resolves each function of Library by name and caches the result for
 * the life of the process. When a required function is missing, Load returns a kUnavailable error
 * that names the first missing function. Optional functions are left null instead. Booted only
 * checks for systemd's run-time folder.
 */
#include "platform/linux/libsystemd.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

namespace tavrune::platform::systemd {

namespace {

// The dlsym result is cast from void* to the pointer type of the field it fills; a null result
// means the symbol is absent.
template <typename F>
bool Bind(void* module, const char* name, F* out) {
  *out = reinterpret_cast<F>(::dlsym(module, name));
  return *out != nullptr;
}

struct Loaded {
  Library lib;
  Error error;
};

Loaded LoadOnce() {
  Loaded l;
  // RTLD_NOW resolves every symbol at load, so a broken library fails here rather than at a later
  // call.
  void* module = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    // dlerror can return null, hence the "not found" fallback.
    l.error = Error::New(std::string("load libsystemd.so.0: ") + (why ? why : "not found"),
                         ErrorKind::kUnavailable);
    return l;
  }
  Library& f = l.lib;
  const char* missing = nullptr;
  // Records only the first missing name but keeps binding the rest.
  auto bind = [&](const char* name, auto* out) {
    if (!Bind(module, name, out) && missing == nullptr) missing = name;
  };
  bind("sd_bus_open_system", &f.bus_open_system);
  bind("sd_bus_flush_close_unref", &f.bus_flush_close_unref);
  bind("sd_bus_call_method", &f.bus_call_method);
  bind("sd_bus_message_enter_container", &f.bus_message_enter_container);
  bind("sd_bus_message_exit_container", &f.bus_message_exit_container);
  bind("sd_bus_message_read", &f.bus_message_read);
  bind("sd_bus_message_unref", &f.bus_message_unref);
  bind("sd_bus_error_free", &f.bus_error_free);
  bind("sd_bus_get_property_trivial", &f.bus_get_property_trivial);
  bind("sd_bus_get_property_string", &f.bus_get_property_string);
  bind("sd_journal_open", &f.journal_open);
  bind("sd_journal_close", &f.journal_close);
  bind("sd_journal_add_match", &f.journal_add_match);
  bind("sd_journal_seek_realtime_usec", &f.journal_seek_realtime_usec);
  bind("sd_journal_next", &f.journal_next);
  bind("sd_journal_get_data", &f.journal_get_data);
  bind("sd_journal_get_realtime_usec", &f.journal_get_realtime_usec);
  // Optional functions bypass the lambda, so their absence never sets missing; callers must test
  // these pointers for null.
  Bind(module, "sd_bus_close_unref", &f.bus_close_unref);
  Bind(module, "sd_bus_set_method_call_timeout", &f.bus_set_method_call_timeout);
  Bind(module, "sd_bus_is_ready", &f.bus_is_ready);
  Bind(module, "sd_bus_process", &f.bus_process);
  Bind(module, "sd_bus_wait", &f.bus_wait);
  if (missing != nullptr) {
    l.error = Error::New(std::string("libsystemd.so.0 lacks ") + missing, ErrorKind::kUnavailable);
  }
  return l;
}

}  // namespace

Result<const Library*> Load() {
  // The static is initialised once, even across threads, and a failure is cached too, so later
  // calls never retry the load.
  static const Loaded loaded = LoadOnce();
  if (!loaded.error.ok()) return loaded.error;
  return &loaded.lib;
}

bool Booted() {
  // F_OK tests only that the folder exists.
  return ::access("/run/systemd/system", F_OK) == 0;
}

}  // namespace tavrune::platform::systemd
