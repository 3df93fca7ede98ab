#pragma once

#include <set>
#include <string>
#include <vector>

// X11 window properties of our own processes through wmctrl, xwininfo, xprop and pgrep on
// display :0. The command lines are ours; every outside text pasted into them (a window name,
// property texts, window IDs) is shell-quoted, so it reaches the tools as one literal word.
// The extra command text is the caller's own shell text and is appended unchanged.
namespace MyUtils
{
// Starts (SystemAsync, direct) the command that finds the window listed by wmctrl with the host
// name, a blank and windowName as a whole word, then applies each property with wmctrl -b,
// then runs extraCommand. Started even with no properties.
void SetWindowPropertiesByName(const std::string& windowName, const std::vector<std::string>& properties,
                               const std::string& extraCommand);

// The same for every window of the process; a process without windows starts nothing.
void SetWindowProperties(int pid, const std::vector<std::string>& properties, const std::string& extraCommand);

// Window IDs ("0x..." texts) of the process and of its direct children; waits for the tools.
std::set<std::string> GetWindowIDsOfProcess(int pid);

// The command lines the functions above run, apart so they can be checked without a display.
std::string ShellQuote(const std::string& text);
std::string WindowPropertiesByNameCommand(const std::string& windowName, const std::vector<std::string>& properties,
                                          const std::string& extraCommand);
// Empty when there are no windows.
std::string WindowPropertiesCommand(const std::set<std::string>& windowIds, const std::vector<std::string>& properties,
                                    const std::string& extraCommand);
std::string WindowIDsOfProcessScript(int pid);
}  // namespace MyUtils
