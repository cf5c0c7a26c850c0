/*
 * Passes the arguments to the application's entry function and returns its result.
 */
#include "app/roles.h"

int main(int argc, char** argv) { return tarnwick::app::main_entry(argc, argv); }
