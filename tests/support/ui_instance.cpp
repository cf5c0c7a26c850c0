#include "support/ui_instance.h"

#include <thread>

#include "app/single_instance.h"
#include "platform/named_objects.h"

namespace tarnwick::testing {

bool wait_until_ui_instance_free(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (platform::linux_named_objects().probe_mutex(app::UI_INSTANCE_MUTEX).state == platform::ProbeState::absent)
            return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace tarnwick::testing
