/*
 * Judges connectivity from the flags of the local network interfaces, read afresh on each call; no
 * traffic is sent, so reachability stays untested.
 */
#include <ifaddrs.h>
#include <net/if.h>

#include "platform/network_state.h"

namespace tarnwick::platform {
namespace {

class InterfaceState : public NetworkState {
public:
    std::optional<bool> connected() override {
        ifaddrs* list = nullptr;
        // Nullopt means the state is unknown, unlike false.
        if (::getifaddrs(&list) != 0) return std::nullopt;
        bool any = false;
        for (ifaddrs* i = list; i != nullptr && !any; i = i->ifa_next) {
            unsigned flags = i->ifa_flags;
            // Loopback is normally up even offline, so it must not count.
            any = (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
        }
        ::freeifaddrs(list);
        return any;
    }
};

}  // namespace

std::unique_ptr<NetworkState> make_network_state() { return std::make_unique<InterfaceState>(); }

}  // namespace tarnwick::platform
