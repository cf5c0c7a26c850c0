#pragma once
#include <chrono>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

// The management window's single-instance mutex is one per user and login session on the whole
// machine: a test that starts the program's window role must wait until no other window role (of
// another test, or of another checkout's test run) holds it, or its program starts as a duplicate.
namespace tarnwick::testing {

// True once the mutex is free (probed, never taken); false after `timeout`.
bool wait_until_ui_instance_free(std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The program of this build tree.
std::filesystem::path tarnwick_program();

// LSAN_OPTIONS for the program's window role: under the sanitizers it ends with the leak reports of
// GTK, WebKitGTK and the libraries below them (fontconfig, D-Bus, GLib), none of them ours; those
// are suppressed (the file is written into `dir`).
std::string window_role_leak_options(const TempDir& dir);

}  // namespace tarnwick::testing
