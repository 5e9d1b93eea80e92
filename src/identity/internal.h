// Helpers of the identity package, visible to its tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "identity/identity.h"
#include "platform/net_interfaces.h"

namespace tavrune::identity::internal {

// n bytes from the cryptographic random source as 2n lowercase hexadecimal
// digits; the current time in nanoseconds since 1970 (decimal) when the
// source fails.
std::string RandomHex(size_t n);

// The first 16 lowercase hexadecimal digits of the SHA-256 of the host name
// in lower case.
std::string StableHostHash(std::string_view hostname);

// "win-<machine GUID in lower case>" when the GUID is known, else
// "windows-<StableHostHash(hostname)>".
std::string StableAgentUID(std::string_view machine_guid, std::string_view hostname);

// Fills the empty fields of `id` from `current` (see LoadOrCreate); agent_id,
// server_id and boot_time are left alone; an empty created_at becomes now.
void FillMissing(Identity* id, const Identity& current);

// The dotted-decimal text of the first IPv4 address (plain or IPv4-mapped
// IPv6, not loopback) of the first interface that is up and not loopback;
// empty when there is none.
std::string PrimaryIP(const std::vector<platform::NetInterface>& interfaces);

// The canonical DNS name of `hostname` with one trailing dot removed, or the
// host name itself when the lookup fails or `ctx` ends first; empty for an
// empty name. The lookup runs on a helper thread that is left to finish on
// its own when the context ends.
std::string LookupFQDN(const Context& ctx, const std::string& hostname,
                       const std::function<Result<std::string>(const std::string&)>& resolve);

// Whether a host-name lookup thread is still under way. At most one is: while
// it runs, LookupFQDN of the same name waits for its answer and of any other
// name gives that name back at once.
bool LookupInFlight();

// The machine GUID from `host`, trimmed; empty on failure.
std::string MachineGUID(const HostSource& host);

}  // namespace tavrune::identity::internal
