#include "relay/ws/pump_deadline.hpp"

namespace relay::ws {

bool PumpDeadline::move_earlier(Clock::time_point at) {
    if (armed_ && *armed_ <= at) {
        return false;
    }
    armed_ = at;
    return true;
}

PumpDeadline::Fired PumpDeadline::fired(Clock::time_point now) {
    armed_.reset();
    Fired result;
    for (const auto& deadline : {write, control_write}) {
        if (!deadline) {
            continue;
        }
        if (now >= *deadline) {
            result.write_overdue = true;
        } else if (!result.next || *deadline < *result.next) {
            result.next = deadline;
        }
    }
    return result;
}

} // namespace relay::ws
