// The wallet server.
#include "framework/MainMethod.h"
#include "wallet/server/Tekvarnano.h"

int main(int argc, char** argv) { return duziv_sdl2::mainMethod<Tekvarnano>(argc, argv); }
