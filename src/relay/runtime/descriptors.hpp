#pragma once

namespace relay::runtime {

// Raises the soft limit on open descriptors to the hard limit: every open
// connection costs one, and a busy front end holds many. Silent, and harmless
// when it cannot (the limit then stays as it was).
void raise_descriptor_limit() noexcept;

} // namespace relay::runtime
