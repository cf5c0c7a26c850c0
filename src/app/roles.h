#pragma once

namespace tarnwick::app {

// Decides the role from the command line and runs it; returns the process exit code.
int main_entry(int argc, char** argv);

}  // namespace tarnwick::app
