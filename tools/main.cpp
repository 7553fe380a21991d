// dravik: the command line of the Dravik Logical Protocol module.
#include "tools/cli.h"

int main(int argc, char** argv) { return dravik::cli::Run(argc, argv); }
