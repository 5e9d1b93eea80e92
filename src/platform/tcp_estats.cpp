/*
 * Keeps the statistics function table that callers use: a table installed by
 * ReplaceTcpEstatsFunctions, held under a mutex, or else the system's table, bound on first need.
 * Replacing returns the previous table, so a test can put it back.
 */
#include "platform/tcp_estats.h"

#include <mutex>

#include "platform/tcp_estats_internal.h"

namespace tavrune::platform {
namespace {

std::mutex g_mu;
std::shared_ptr<const TcpEstatsFunctions> g_installed;

}  // namespace

std::shared_ptr<const TcpEstatsFunctions> CurrentTcpEstatsFunctions() {
  {
    std::lock_guard lock(g_mu);
    if (g_installed) return g_installed;
  }
  // A function-local static, so the system table is built once even if several threads ask first;
  // an installed table hides it but never replaces it.
  static const std::shared_ptr<const TcpEstatsFunctions> system =
      std::make_shared<const TcpEstatsFunctions>(internal::SystemTcpEstatsFunctions());
  return system;
}

std::shared_ptr<const TcpEstatsFunctions> ReplaceTcpEstatsFunctions(
    std::shared_ptr<const TcpEstatsFunctions> table) {
  std::lock_guard lock(g_mu);
  std::swap(g_installed, table);
  return table;
}

std::string EstatsErrorText(uint32_t code) {
  return internal::EstatsErrorTextImpl(code);
}

}  // namespace tavrune::platform
