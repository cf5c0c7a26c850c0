/*
 * Lets a capture process end together with the window that started it, by waiting on a detached
 * thread for the pipe to close.
 */
#include "capture/capture_lifeline.h"

#include <memory>
#include <string>
#include <utility>

#include "foundation/threads.h"
#include "platform/child_process.h"

namespace tarnwick::capture {

bool follow_parent_lifeline(std::function<void()> on_parent_gone, const platform::Env& env) {
    std::shared_ptr<platform::ParentLifeline> lifeline = platform::ParentLifeline::inherited(env);
    if (!lifeline) return false;
    if (!on_parent_gone) on_parent_gone = [] { platform::end_process_now(); };
    // The lambda shares ownership of the lifeline, so it outlives this call.
    foundation::start_detached(std::string(LIFELINE_THREAD), [lifeline, on_parent_gone = std::move(on_parent_gone)] {
        if (lifeline->wait_end()) on_parent_gone();
    });
    return true;
}

}  // namespace tarnwick::capture
