/*
 * parseCommandLine either hands the words to the first-occurrence reader or chooses a command, by
 * its leading name or, for forms, by a selecting option, and then walks the words once, sorting
 * options from operands. After that walk it checks the required options, the fixed order and the
 * operand count in turn. Every refusal goes through refuse, so each UsageError begins with the
 * same usage line that usageLine and helpText build from the Program tables.
 */
#include "formats/CommandLine.h"

#include <algorithm>
#include <utility>

namespace TamblorUpdater::formats {

namespace {

constexpr std::string_view kHelp = "--help";
constexpr std::string_view kVersion = "--version";
constexpr std::string_view kEndOfOptions = "--";

// Optional options are bracketed and repeatable ones are followed by " ...", as in "[--from IMAGE]
// ...", and the operands' names come last.
std::string usageOf(const Program& program, const Command& command) {
  std::string usage(program.name);
  if (!command.name.empty()) usage.append(" ").append(command.name);
  for (const CommandOption& option : command.options) {
    std::string shown(option.name);
    if (!option.value.empty()) shown.append(" ").append(option.value);
    usage.append(" ").append(option.required ? shown : "[" + shown + "]");
    if (option.repeatable) usage.append(" ...");
  }
  for (const std::string_view operand : command.operands) usage.append(" ").append(operand);
  return usage;
}

// Never returns, so a caller may end on it without a return value.
[[noreturn]] void refuse(const Program& program, const std::string& reason) {
  throw UsageError(usageLine(program) + " (" + reason + ")");
}

const CommandOption* findOption(const Command& command, std::string_view name) {
  const auto found = std::find_if(command.options.begin(), command.options.end(),
                                  [&](const CommandOption& option) { return option.name == name; });
  return found == command.options.end() ? nullptr : &*found;
}

// The form whose selecting option is among the options, else the one without.
const Command& chooseForm(const Program& program, std::span<const std::string> words) {
  for (const std::string& word : words) {
    // The scan stops at "--", so an operand spelled like a selecting option chooses no form.
    if (word == kEndOfOptions) break;
    for (const Command& command : program.commands) {
      if (!command.selectedBy.empty() && command.selectedBy == word) return command;
    }
  }
  const auto otherwise =
      std::find_if(program.commands.begin(), program.commands.end(),
                   [](const Command& command) { return command.selectedBy.empty(); });
  // With no unselected form, the first form is taken.
  return otherwise == program.commands.end() ? program.commands.front() : *otherwise;
}

const Command& chooseCommand(const Program& program, std::span<const std::string>& words) {
  // Whether the program has named commands is judged from its first command alone.
  const bool named = !program.commands.front().name.empty();
  if (!named) return chooseForm(program, words);
  if (words.empty()) refuse(program, "no command");
  for (const Command& command : program.commands) {
    if (command.name == words.front()) {
      // The name is dropped from the caller's span, so the walk, the order check and the operand
      // count see only what follows it.
      words = words.subspan(1);
      return command;
    }
  }
  refuse(program, "unknown command " + words.front());
}

// Each option at its first occurrence, its value the next word; other words ignored.
ParsedCommandLine parseFirstOccurrences(const Program& program,
                                        std::span<const std::string> words) {
  if (words.size() == 1 && words.front() == kHelp) return {.request = CommandRequest::help};
  if (words.size() == 1 && words.front() == kVersion) return {.request = CommandRequest::version};
  const Command& command = program.commands.front();
  std::map<std::string, std::vector<std::string>, std::less<>> options;
  for (const CommandOption& option : command.options) {
    // std::find takes the first occurrence, even where that word is another option's value.
    const auto found = std::find(words.begin(), words.end(), option.name);
    if (found == words.end()) {
      if (option.required) refuse(program, std::string(option.name) + " is missing");
      continue;
    }
    if (option.value.empty()) {
      // A flag is stored with one empty value, which value() returns as "".
      options[std::string(option.name)].emplace_back();
    } else if (std::next(found) == words.end()) {
      refuse(program, std::string(option.name) + " needs a value");
    } else {
      options[std::string(option.name)].push_back(*std::next(found));
    }
  }
  return {.request = CommandRequest::run,
          .arguments = CommandArguments(command.name, std::move(options), {})};
}

// The command's options, each with its value, then its operands: the words after the
// command's name.
bool inUsageOrder(const Command& command, std::span<const std::string> words) {
  std::size_t at = 0;
  // next consumes one word when it equals the expected one, or any word when expected is empty;
  // the comma operator advances at and still yields true.
  const auto next = [&](std::string_view expected) {
    return at < words.size() && (expected.empty() || words[at] == expected) && (++at, true);
  };
  for (const CommandOption& option : command.options) {
    if (!next(option.name) || (!option.value.empty() && !next({}))) return false;
  }
  for (std::size_t i = 0; i < command.operands.size(); ++i) {
    if (!next({})) return false;
  }
  // Words left over, such as a "--" that the usage lacks, break the order.
  return at == words.size();
}

}  // namespace

CommandArguments::CommandArguments(
    std::string_view command, std::map<std::string, std::vector<std::string>, std::less<>> options,
    std::vector<std::string> operands)
    : command_(command), options_(std::move(options)), operands_(std::move(operands)) {}

bool CommandArguments::has(std::string_view option) const { return options_.contains(option); }

std::optional<std::string> CommandArguments::value(std::string_view option) const {
  const auto found = options_.find(option);
  if (found == options_.end()) return std::nullopt;
  // A repeatable option answers with its first value.
  return found->second.front();
}

std::vector<std::string> CommandArguments::values(std::string_view option) const {
  const auto found = options_.find(option);
  return found == options_.end() ? std::vector<std::string>{} : found->second;
}

ParsedCommandLine parseCommandLine(const Program& program, std::span<const std::string> words) {
  if (program.firstOccurrenceCounts) return parseFirstOccurrences(program, words);
  if (!words.empty() && (words.front() == kHelp || words.front() == kVersion)) {
    return {.request = words.front() == kHelp ? CommandRequest::help : CommandRequest::version};
  }
  const Command& command = chooseCommand(program, words);
  std::map<std::string, std::vector<std::string>, std::less<>> options;
  std::vector<std::string> operands;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // A lone "-" and every word after "--" are operands.
    const bool looksLikeOption = !optionsEnded && word.size() > 1 && word.front() == '-';
    if (!looksLikeOption) {
      // An empty word never looks like an option, so it is refused here as an operand.
      if (word.empty()) refuse(program, "an empty operand");
      operands.push_back(word);
      continue;
    }
    if (word == kEndOfOptions) {
      optionsEnded = true;
      continue;
    }
    if (word == kHelp) return {.request = CommandRequest::help};
    if (word == kVersion) return {.request = CommandRequest::version};
    const CommandOption* option = findOption(command, word);
    if (option == nullptr) refuse(program, "unknown option " + word);
    std::string value;
    if (!option->value.empty()) {
      // The value may start with a dash, as "-x" for --feed, but it may not be missing or an empty
      // word.
      if (i + 1 >= words.size() || words[i + 1].empty()) {
        refuse(program, word + " needs " + std::string(option->value));
      }
      // Advancing i past the value keeps it from being read again as an option or an operand.
      value = words[++i];
    }
    std::vector<std::string>& given = options[word];
    // The first occurrence of a non-repeatable option is accepted, and a second one is refused.
    if (!given.empty() && !option->repeatable) refuse(program, word + " is given twice");
    given.push_back(std::move(value));
  }
  for (const CommandOption& option : command.options) {
    if (option.required && !options.contains(option.name)) {
      refuse(program, std::string(option.name) + " is missing");
    }
  }
  // This is checked after the required options, so a missing option is reported as missing rather
  // than as out of order.
  if (program.fixedOrder && !inUsageOrder(command, words)) {
    refuse(program, "the words must stand in this order");
  }
  if (operands.size() < command.operands.size()) {
    // Names the first operand not given: with FOLDER expected and nothing given, "FOLDER is
    // missing".
    refuse(program, std::string(command.operands[operands.size()]) + " is missing");
  }
  if (operands.size() > command.operands.size()) {
    refuse(program, "one operand too many: " + operands[command.operands.size()]);
  }
  return {.request = CommandRequest::run,
          .arguments = CommandArguments(command.name, std::move(options), std::move(operands))};
}

std::string usageLine(const Program& program) {
  std::string line = "usage:";
  for (const Command& command : program.commands) {
    // Commands are told apart by address, so " |" goes before each command but the first.
    if (&command != &program.commands.front()) line.append(" |");
    line.append(" ").append(usageOf(program, command));
  }
  return line;
}

std::string helpText(const Program& program) {
  std::string text = usageLine(program) + "\n\n" + std::string(program.purpose) + "\n";
  std::vector<std::pair<std::string, std::string_view>> rows;
  for (const Command& command : program.commands) {
    for (const CommandOption& option : command.options) {
      std::string shown(option.name);
      if (!option.value.empty()) shown.append(" ").append(option.value);
      // An option that several forms share, matched by name and value, gets one row; options
      // without help get none.
      const bool seen = std::any_of(rows.begin(), rows.end(),
                                    [&](const auto& row) { return row.first == shown; });
      if (!seen && !option.help.empty()) rows.emplace_back(shown, option.help);
    }
  }
  rows.emplace_back(kHelp, "show this help and exit");
  rows.emplace_back(kVersion, "show the version and exit");
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  text.append("\noptions:\n");
  for (const auto& [shown, help] : rows) {
    // Each help text starts two spaces past the longest shown option: with width 13 from "--status
    // PATH", "--feed URL" (10) gets 5 spaces.
    text.append("  ").append(shown).append(width - shown.size() + 2, ' ').append(help).append("\n");
  }
  if (!program.epilogue.empty()) text.append("\n").append(program.epilogue).append("\n");
  return text;
}

std::string versionText(std::string_view programName) {
  return std::string(programName) + " " + TAMBLOR_VERSION + "\n";
}

}  // namespace TamblorUpdater::formats
