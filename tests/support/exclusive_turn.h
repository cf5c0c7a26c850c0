#pragma once
// Tests whose real processes use one of the user's single-instance objects (the capture mutex, the
// management window's mutex) take turns, also across test processes that CTest runs in parallel.
#include <string>

namespace tarnwick::testing {

// Holds an exclusive lock on /tmp/tarnwick-test-turn-<name>.lock from construction (waiting for it)
// to destruction.
class ExclusiveTurn {
public:
    explicit ExclusiveTurn(const std::string& name);
    ~ExclusiveTurn();
    ExclusiveTurn(const ExclusiveTurn&) = delete;
    ExclusiveTurn& operator=(const ExclusiveTurn&) = delete;

private:
    int fd_ = -1;
};

}  // namespace tarnwick::testing
