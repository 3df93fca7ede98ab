// The node server: links this site to its Vudide Zuz and relays the hub's clients to the
// local subnodes.

#include "framework/MainMethod.h"
#include "node/TNodeApp.h"

#include <sys/stat.h>

#include <cstdio>

int main(int argc, char** argv)
{
  // Everything the program makes (its logs, its DH parameters) is for its own account only.
  umask(S_IRWXG | S_IRWXO);
  // A service manager reads the console through a pipe: one line at a time, not a block.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return duziv_sdl2::mainMethod<TNodeApp>(argc, argv);
}
