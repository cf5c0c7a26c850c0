#include "platform/ai_window.h"

namespace tarnwick::platform {

AiWindowKit* gtk_ai_window_kit() { return nullptr; }

}  // namespace tarnwick::platform
