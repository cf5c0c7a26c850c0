// The program's credential store from outside, for the installer test:
//   credential_tool store <account> <secret>   writes one entry of the service "TARNWICK"
//   credential_tool count                      prints how many of the four removal accounts exist
#include <iostream>
#include <string>

#include "maintenance/install_files.h"
#include "platform/credential_store.h"

int main(int argc, char** argv) {
    try {
        auto store = tarnwick::platform::make_secret_service_store();
        std::string cmd = argc > 1 ? argv[1] : "";
        if (cmd == "store" && argc == 4) {
            store->write("TARNWICK", argv[2], argv[3]);
            return 0;
        }
        if (cmd == "count" && argc == 2) {
            int n = 0;
            for (auto account : tarnwick::maintenance::credential_accounts())
                if (store->read("TARNWICK", account)) ++n;
            std::cout << n << "\n";
            return 0;
        }
        return 2;
    } catch (const std::exception&) {
        std::cerr << "credential store unavailable\n";
        return 1;
    }
}
