#pragma once

#include <cstdint>
#include <string>

// The wall clock's time of day and date as text, and interval tests on SDL's tick counter.
namespace MyUtils
{
// Local time "HH:MM:SS".
std::string GetCurrentTimeString();
// Local time and date "HH:MM:SS YYYY-MM-DD".
std::string GetCurrentTimeStampString();
// Local date of the current time as "%F" (year-month-day, 10 characters). The log writer
// compares it with the date of its open file and puts it into the file name.
std::string GetCurrentDateString();

// SDL's 32-bit millisecond tick counter, read as 1 where it is 0, so that a stamp taken from
// it is never the "never" of IsTime. The counter starts at 0 on its first read.
uint32_t GetTicks();

// Interval test on SDL's 32-bit millisecond tick counter. Due when lastTime is 0 ("never")
// or when ticks - lastTime (unsigned 32-bit) is greater than intervalMs; when due and update
// is set, lastTime becomes the tick count. A tick count of 0 reads as 1 (see GetTicks), so a
// stamp set in the counter's first millisecond is not "never". A lastTime of 2 or more that lies 2^31 ms or more from
// the tick count (in either direction, without wrap-around: the counter wrapped after about
// 49.7 days, or lastTime is garbage) is reset to the tick count with a warning on the "app"
// log category, and the interval starts afresh. Each caller owns its lastTime and tests it
// from one thread.
bool IsTime(uint32_t& lastTime, uint32_t intervalMs, bool update);
// The same test against a given tick count instead of SDL's counter.
bool IsTimeAt(uint32_t nowTicks, uint32_t& lastTime, uint32_t intervalMs, bool update);

// True when a >= b and, for a non-zero tolerance, a - b < tolerance. Tolerance 0: no limit.
bool CompareTimes(uint32_t a, uint32_t b, uint32_t tolerance);
}  // namespace MyUtils
