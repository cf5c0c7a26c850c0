// Writes tarnwick-inventory.json into a staged build folder: make_inventory <folder> <version>.
#include <iostream>

#include "foundation/errors.h"
#include "maintenance/install_files.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make_inventory <folder> <version>\n";
        return 2;
    }
    try {
        tarnwick::maintenance::write_inventory(argv[1], argv[2]);
        return 0;
    } catch (const tarnwick::foundation::CodedError& e) {
        std::cerr << "make_inventory: " << e.code() << "\n";
    } catch (const std::exception&) {
        std::cerr << "make_inventory: file-system failure\n";
    }
    return 1;
}
