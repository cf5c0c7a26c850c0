#pragma once
#include <filesystem>

#include "platform/web_window.h"

// The AI helper process (`tarnwick --drive-ai-helper`): the AI answer window, driven by the capture
// process over standard input and output (ai_popup/helper_protocol.h). No log, no lease; always
// ends with code 0.
namespace tarnwick::app {

// The answer page, a data file of the program's resources.
std::filesystem::path ai_page_path();

// Runs the helper on `toolkit` (the process's WebKitGTK toolkit) until it ends.
int helper_main(platform::WebToolkit& toolkit);

}  // namespace tarnwick::app
