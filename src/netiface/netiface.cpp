/*
 * Reads the interface table through the platform layer after checking the context, and folds a
 * counter's two link speeds into one megabit figure.
 */
#include "netiface/netiface.h"

#include <algorithm>

namespace tavrune::netiface {

Result<std::vector<Counter>> Snapshot(const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  return platform::ReadInterfaceTable(ctx);
}

double SpeedMbps(const Counter& c) {
  return static_cast<double>(std::max(c.receive_link_speed_bps, c.transmit_link_speed_bps)) /
         1'000'000.0;
}

}  // namespace tavrune::netiface
