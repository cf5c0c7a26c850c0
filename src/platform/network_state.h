#pragma once
#include <memory>
#include <mutex>
#include <optional>

namespace tarnwick::platform {

// Whether the machine has any network connection at all: asked only to tell "no network" from a
// slow server after a transport failure.
class NetworkState {
public:
    virtual ~NetworkState() = default;
    // true / false, or none when the question could not be answered.
    virtual std::optional<bool> connected() = 0;
};

// Any interface other than loopback that is up and running (src/platform/linux/network_state_linux.cpp).
std::unique_ptr<NetworkState> make_network_state();

class FakeNetworkState : public NetworkState {
public:
    explicit FakeNetworkState(std::optional<bool> answer = true) : answer_(answer) {}
    std::optional<bool> connected() override;
    void set(std::optional<bool> answer);
    int asked() const;

private:
    mutable std::mutex mutex_;
    std::optional<bool> answer_;
    int asked_ = 0;
};

}  // namespace tarnwick::platform
