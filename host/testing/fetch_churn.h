// Many short exchanges, TCP and UDP in turn, for the churn soak.
#pragma once

#include "fetch_connect.h"

namespace fetch {

// For o.churnSeconds, one short exchange after another over each of the comma-separated hosts
// in o.host; one line per attempt: "START_MS END_MS tcp|udp ok|error WHY", WHY
// being "-" or what stopped the exchange: an errno name ("ECONNREFUSED", "ETIMEDOUT"), "timeout"
// for an echo that never came, "short" for a reply cut off.
int churn(const Options& o);

// For o.floodSeconds, TCP connects one after another to o.host, at most o.floodRate a second
// (0: as fast as they go), each closed at once; then one line: "attempts N ok M ERRNO=COUNT...".
int connectFlood(const Options& o);

}  // namespace fetch
