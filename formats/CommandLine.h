#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The programs' command lines, read one way: options ("--name VALUE", or a flag without
// a value), each at most once unless repeatable and in any order, mixed with the operands
// ("--" ends the options); a program may have commands ("sign", "verify"), or forms that
// an option of their own selects, each with options and operands of its own. "--help" and
// "--version" wherever an option may stand ask for the usage or the version instead of a
// run.
namespace TamblorUpdater::formats {

struct CommandOption {
  std::string_view name;  // "--feed"
  // What its value is, for the usage ("URL"); empty for a flag, which takes none.
  std::string_view value;
  bool required = false;
  // May be given again, each time with another value (CommandArguments::values).
  bool repeatable = false;
  // One line for --help.
  std::string_view help;
};

struct Command {
  // Empty for a program without commands.
  std::string_view name;
  // For a program with forms instead of commands (names empty): the option that selects
  // this form wherever it stands among the options; empty for the form taken otherwise.
  std::string_view selectedBy;
  std::vector<CommandOption> options;
  // The operands' names, each required ("BUNDLE").
  std::vector<std::string_view> operands;
};

struct Program {
  std::string_view name;
  // One line: what the program does.
  std::string_view purpose;
  std::vector<Command> commands;
  // The lines of --help after the options: what it prints, its exit statuses.
  std::string_view epilogue;
  // The updater's own grammar, which its callers may extend: each option is found at its
  // first occurrence anywhere, with the next word as its value whatever it holds, and
  // every other word is ignored. Then "--help" and "--version" count only alone.
  bool firstOccurrenceCounts = false;
  // The system tools' grammar: exactly the usage's words, in its order, every option
  // required.
  bool fixedOrder = false;
};

// A command line that asks for a run.
class CommandArguments {
 public:
  CommandArguments(std::string_view command,
                   std::map<std::string, std::vector<std::string>, std::less<>> options,
                   std::vector<std::string> operands);

  std::string_view command() const { return command_; }
  bool has(std::string_view option) const;
  // The option's value; none when it was not given (an empty text for a given flag).
  std::optional<std::string> value(std::string_view option) const;
  // Every value of a repeatable option, in the order given.
  std::vector<std::string> values(std::string_view option) const;
  const std::vector<std::string>& operands() const { return operands_; }

 private:
  std::string command_;
  std::map<std::string, std::vector<std::string>, std::less<>> options_;
  std::vector<std::string> operands_;
};

// A command line that the program cannot run. Its what() is one line: the usage, then in
// parentheses what was wrong.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class CommandRequest { run, help, version };

struct ParsedCommandLine {
  CommandRequest request = CommandRequest::run;
  // For a run.
  std::optional<CommandArguments> arguments;
};

// The words after the program's own name. Raises UsageError for an unknown option or
// command, an option given twice or without its value, a missing required option or
// operand, or an operand too many.
ParsedCommandLine parseCommandLine(const Program& program, std::span<const std::string> words);

// "usage: NAME ..." on one line, the commands separated by " | ".
std::string usageLine(const Program& program);
// The usage, the purpose, every option and the epilogue, ending in a line feed.
std::string helpText(const Program& program);
// "NAME VERSION" and a line feed: the version of the project the program was built from.
std::string versionText(std::string_view programName);

}  // namespace TamblorUpdater::formats
