#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace MyUtils
{
// ---- Time -------------------------------------------------------------------------------

// Local date of the current time as "%F" (year-month-day, 10 characters). The log writer
// compares it with the date of its open file and puts it into the file name.
std::string GetCurrentDateString();

// Interval test on SDL's 32-bit millisecond tick counter. Due when lastTime is 0 or when
// ticks - lastTime (unsigned 32-bit) is greater than intervalMs; when due and update is set,
// lastTime becomes the tick count. A lastTime of 2 or more that lies 2^31 ms or more from
// the tick count (in either direction, without wrap-around: the counter wrapped after about
// 49.7 days, or lastTime is garbage) is reset to the tick count with a warning on the "app"
// log category, and the interval starts afresh. Each caller owns its lastTime and tests it
// from one thread.
bool IsTime(uint32_t& lastTime, uint32_t intervalMs, bool update);
// The same test against a given tick count instead of SDL's counter.
bool IsTimeAt(uint32_t nowTicks, uint32_t& lastTime, uint32_t intervalMs, bool update);

// ---- System -----------------------------------------------------------------------------

// Runs command through the shell (popen) and appends its output to lines, one entry per line
// with its line end removed; a line longer than 1023 characters arrives as several entries.
// lines is not cleared first. A command that cannot be started leaves lines unchanged; the
// exit status is not looked at. Blocks until the command has finished. The command line is
// handed to the shell as it is: never build it from outside input.
void SystemExec(const std::string& command, std::vector<std::string>& lines);
}  // namespace MyUtils
