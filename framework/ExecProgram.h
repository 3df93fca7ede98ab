#pragma once

#include <string>
#include <vector>

namespace yprocess
{
// Runs a program found on PATH with the given argument vector, without a shell, so no
// argument is ever read as shell syntax. Returns its standard output line by line (a read
// takes at most 1023 characters; one trailing newline is dropped from each); its standard
// input is /dev/null and its standard error is the caller's. Empty when the program
// cannot be started.
std::vector<std::string> RunForOutput(const std::vector<std::string>& argv);
}  // namespace yprocess
