// The wallet server.
#include "framework/MainMethod.h"
#include "wallet/server/Tekvarnano.h"

#include <malloc.h>
#include <sys/stat.h>

namespace
{
// Allocations from this size on get pages of their own, given back when freed. glibc raises
// the bound to the largest block freed so far, so the transaction store's memtable blocks
// (256 kB with its 2 MB write buffer) ended up inside the allocator's arenas, whose freed
// pages stay with the process; the fixed bound keeps them out.
constexpr int OwnPagesFromBytes = 128 * 1024;
}  // namespace

int main(int argc, char** argv)
{
  // Everything the program makes is for its own account only: a token file is named by the
  // token, which is a web player's password, and the session, round and log files name players
  // and their money.
  umask(S_IRWXG | S_IRWXO);
  mallopt(M_MMAP_THRESHOLD, OwnPagesFromBytes);
  return duziv_sdl2::mainMethod<Tekvarnano>(argc, argv);
}
