/*
 * Starts the desktop application with the process's arguments and returns its result as the exit
 * status.
 */
#include "app/shell/gtk/QuorvaneApplication.h"

int main(int argc, char** argv) { return QuorvaneApplication::main(argc, argv); }
