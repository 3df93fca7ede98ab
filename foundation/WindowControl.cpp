/*
 * Builds shell command lines that find X11 windows and set their properties, then runs them. The
 * lookup by name happens inside the started command itself, while the lookup by process first runs
 * a script, waits for its list of IDs and builds a second command from it. Both ways put the ID
 * into the shell variable WINID before the property commands, which read it.
 */
#include "foundation/WindowControl.h"

#include "foundation/MyUtils.h"
#include "foundation/SystemAsync.h"

namespace MyUtils
{
namespace
{
// Each property becomes its own wmctrl call ending in ";", so further text can follow directly.
// $WINID stays unexpanded here and gets its value when the shell runs the line; -i makes wmctrl
// take it as a window ID, not a title.
std::string PropertyCommands(const std::vector<std::string>& properties)
{
  std::string out;
  for (const std::string& property : properties) out += "wmctrl -i -r \"$WINID\" -b " + ShellQuote(property) + ";";
  return out;
}
}  // namespace

std::string ShellQuote(const std::string& text)
{
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'. Empty text gives '', still one word.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

std::string WindowPropertiesByNameCommand(const std::string& windowName, const std::vector<std::string>& properties,
                                          const std::string& extraCommand)
{
  // $(...) rather than backticks: inside backticks a quoted backtick would still end the
  // substitution. The pattern is "$HOSTNAME <name>\b" with the name as one quoted word.
  return "WINID=$(wmctrl -l | grep \"$HOSTNAME \"" + ShellQuote(windowName) + "\"\\b\" | cut -d \" \" -f1);" +
         PropertyCommands(properties) + extraCommand;
}

std::string WindowPropertiesCommand(const std::set<std::string>& windowIds, const std::vector<std::string>& properties,
                                    const std::string& extraCommand)
{
  std::string command;
  // WINID is set anew for each window, and extraCommand runs once per window, not once in all.
  for (const std::string& id : windowIds)
    command += "WINID=" + ShellQuote(id) + ";" + PropertyCommands(properties) + extraCommand;
  return command;
}

std::string WindowIDsOfProcessScript(int pid)
{
  return "findpid=" + std::to_string(pid) +
         "\n"
         "known_windows=$(xwininfo -root -children -display :0 | sed -e 's/^ *//' "
         "| grep '^0x' | cut -d ' ' -f1)\n"
         "for id in ${known_windows}; do\n"
         "  if xx=$(xprop -id \"$id\" -display :0 _NET_WM_PID); then\n"
         "    wpid=$(printf '%s' \"$xx\" | cut -d '=' -f2 | tr -d '[:blank:]')\n"
         "    if [ \"x$wpid\" = \"x$findpid\" ]; then\n"
         "      echo \"$id\"\n"
         "    elif pgrep -P \"$findpid\" | grep -q -- \"$wpid\"; then\n"
         "      echo \"$id\"\n"
         "    fi\n"
         "  fi\n"
         "done\n";
}

void SetWindowPropertiesByName(const std::string& windowName, const std::vector<std::string>& properties,
                               const std::string& extraCommand)
{
  SystemAsync(WindowPropertiesByNameCommand(windowName, properties, extraCommand),
              /*direct=*/true);
}

void SetWindowProperties(int pid, const std::vector<std::string>& properties, const std::string& extraCommand)
{
  const std::string command = WindowPropertiesCommand(GetWindowIDsOfProcess(pid), properties, extraCommand);
  if (!command.empty()) SystemAsync(command, /*direct=*/true);
}

std::set<std::string> GetWindowIDsOfProcess(int pid)
{
  std::vector<std::string> lines;
  SystemExec(WindowIDsOfProcessScript(pid), lines);
  // The set drops repeated IDs and fixes the order in which the windows are handled.
  std::set<std::string> ids;
  for (std::string& line : lines)
    if (!line.empty()) ids.insert(std::move(line));
  return ids;
}
}  // namespace MyUtils
