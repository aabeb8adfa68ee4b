#pragma once

namespace relay::client {

// What a failed connection attempt ran into; the probe turns these into causes.
enum class ConnectFailure { None, Resolve, Refused, Timeout, Network, Tls, Certificate };

} // namespace relay::client
