// The relay node commands.

#include "cli/command.h"

namespace vorl::cli {

int initNode(const Context&, Args) { return notBuiltYet("node init"); }
int runNode(const Context&, Args) { return notBuiltYet("node run"); }

}  // namespace vorl::cli
