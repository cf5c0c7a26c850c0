#pragma once
#include <chrono>

// The management window's single-instance mutex is one per user and login session on the whole
// machine: a test that starts the program's window role must wait until no other window role (of
// another test, or of another checkout's test run) holds it, or its program starts as a duplicate.
namespace tarnwick::testing {

// True once the mutex is free (probed, never taken); false after `timeout`.
bool wait_until_ui_instance_free(std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace tarnwick::testing
