#pragma once

#include <functional>
#include <initializer_list>
#include <string>

// Network tests run their code on a thread of its own that has moved into a fresh network
// namespace (unshare(CLONE_NEWNET) acts on the calling thread only): the interfaces it creates
// with `ip` are seen by nothing else, and they vanish when the thread ends. Needs root
// (CAP_SYS_ADMIN and CAP_NET_ADMIN); elsewhere the tests skip with the reason.
namespace nettest
{
// Runs body inside a fresh namespace and waits for it. Returns an empty text when body ran,
// else the reason why it could not (for GTEST_SKIP).
std::string RunInFreshNetns(const std::function<void()>& body);

// Runs `ip` with the arguments (no shell) from the calling thread, so inside its namespace.
// Returns the exit status, or -1 when ip could not be started.
int Ip(std::initializer_list<std::string> args);

// Creates a veth pair with the given names and MAC addresses, both up. Returns an empty text
// on success, else a reason to skip (no veth support).
std::string AddVethPair(const std::string& name, const std::string& mac, const std::string& peer,
                        const std::string& peerMac);
}  // namespace nettest
