// The quorvand executable: looks its first argument up in the command table.
#include "cmd/commands.h"

int main(int argc, char** argv) { quorvand::cmd::Main(argc, argv); }
