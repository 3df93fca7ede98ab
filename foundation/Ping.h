#pragma once

#include <string>

namespace MyUtils
{
// Internet checksum (RFC 1071) over `length` bytes, words summed as they lie in memory, so
// storing the result back into the message in memory makes the message's checksum 0. An odd
// last byte counts as its value 0..255.
unsigned short in_cksum(const unsigned short* words, int length);

// One ICMP echo to `host` (dotted IPv4 or a name), waiting one second in total for the reply.
// 0 answered (rttMs = round-trip in whole milliseconds, rounded), 1 no reply in time,
// 2 host not resolved or receive error, 3 no raw socket (needs CAP_NET_RAW), failed wait or
// runt datagram, 4 the request could not be sent whole.
int Ping(const std::string& host, int& rttMs);
}  // namespace MyUtils
