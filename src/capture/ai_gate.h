#pragma once
#include <functional>

#include "capture/capture_state.h"

namespace tarnwick::capture {

// Whether an AI talk may start: the capture state is healthy and admitting (no state counts as
// both), then `auth_ok`, then `detect_on`, stopping at the first no. Word capture's switches
// (detection, watching) play no part. An exception or a missing callback is logged as caught at
// "drive_ai.gate" and answers false. Any thread.
bool ai_gate(const CaptureState* state, const std::function<bool()>& auth_ok, const std::function<bool()>& detect_on);

}  // namespace tarnwick::capture
