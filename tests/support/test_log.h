#pragma once
// The diagnostics log of a test process on a folder of its own, to read what the code under test
// recorded. One at a time per process; the log is closed again when it goes.
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/process_probe.h"

namespace tarnwick::testing {

class TestLog {
public:
    explicit TestLog(std::filesystem::path folder, std::string_view role = "app");
    ~TestLog();
    TestLog(const TestLog&) = delete;
    TestLog& operator=(const TestLog&) = delete;
    bool ready() const { return ready_; }
    // Every record written so far, in order.
    std::vector<base::json::Json> records() const;
    // The records of one event kind (named as written, or stored hashed).
    std::vector<base::json::Json> events(std::string_view kind) const;

private:
    std::filesystem::path folder_;
    platform::FakeEnv env_;
    platform::FakeClock clock_;
    platform::FakeProcessProbe probe_;
    bool ready_ = false;
};

}  // namespace tarnwick::testing
