#include "framework/LanguageHost.h"

#include <atomic>

namespace duziv_sdl2
{
namespace
{
// Atomic because the application may be torn down on another thread than the one that
// last looked a message up; the host itself is not guarded here.
std::atomic<ILanguageHost*> gLanguageHost{nullptr};
}  // namespace

ILanguageHost* GetLanguageHost() { return gLanguageHost.load(); }

void SetLanguageHost(ILanguageHost* host) { gLanguageHost.store(host); }
}  // namespace duziv_sdl2
