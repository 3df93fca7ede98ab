// The node server: links this site to its Vudide Zuz and relays the hub's clients to the
// local subnodes.

#include "framework/MainMethod.h"
#include "node/TNodeApp.h"

int main(int argc, char** argv) { return duziv_sdl2::mainMethod<TNodeApp>(argc, argv); }
