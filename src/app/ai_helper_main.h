#pragma once
#include <filesystem>

// The AI helper process (`tarnwick --drive-ai-helper`): the AI answer window, driven by the capture
// process over standard input and output (ai_popup/helper_protocol.h). No log, no lease; always
// ends with code 0.
namespace tarnwick::app {

// The answer page, a data file of the program's resources.
std::filesystem::path ai_page_path();

int helper_main();

}  // namespace tarnwick::app
