#include "app/roles.h"

namespace tarnwick::app {

int main_entry(int, char**) { return 0; }

}  // namespace tarnwick::app
