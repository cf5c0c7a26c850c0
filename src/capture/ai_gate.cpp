#include "capture/ai_gate.h"

#include <exception>
#include <stdexcept>

#include "foundation/log.h"

namespace tarnwick::capture {

bool ai_gate(const CaptureState* state, const std::function<bool()>& auth_ok, const std::function<bool()>& detect_on) {
    try {
        if (state != nullptr && !state->healthy.load()) return false;
        if (state != nullptr && !state->admission.load()) return false;
        if (!auth_ok || !detect_on) throw std::invalid_argument("gate callback missing");
        if (!auth_ok()) return false;
        return detect_on();
    } catch (...) {
        foundation::log::caught("drive_ai.gate", std::current_exception());
        return false;
    }
}

}  // namespace tarnwick::capture
