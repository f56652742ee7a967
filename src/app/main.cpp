// Program entry: everything is decided and run by the command-line layer.
#include "cli/entry.h"

int main(int argc, char** argv) { return pelkaris::cli::Main(argc, argv); }
