#pragma once
// Slash commands written as Markdown files: each file is one command whose
// body is a prompt template, read from the user's, the project's and the
// plugins' command folders.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pelkaris::extensions::skills {

struct CommandSource {
  std::vector<std::string> Folders;  // folders, or single .md files
  std::string Source;                // "user", "project", "plugin:<name>"
  std::string Namespace;             // may be empty
};

struct CommandTemplate {
  std::string Name;
  std::string Namespace;
  std::string Description;
  std::string ArgumentHint;
  std::string Body;
  std::string Source;

  // The prompt for the words typed after the command: "$1".."$9" take the
  // words, "$ARGUMENTS" the whole text; a body without any "$" gets the
  // arguments appended after a blank line.
  std::string Expand(std::string_view arguments) const;
};

// Larger command files are not read.
inline constexpr size_t kMaxCommandFile = 1u << 20;

class CommandRegistry {
 public:
  // Nullptr-safe lookups are the caller's: a default registry finds nothing.
  const CommandTemplate* Get(std::string_view key) const;
  // Each command once, by name.
  std::vector<CommandTemplate> List() const;
  void Put(CommandTemplate command);

 private:
  std::map<std::string, CommandTemplate, std::less<>> by_key_;
};

// Later sources replace earlier commands under the same key.
CommandRegistry LoadCommands(const std::vector<CommandSource>& sources);
// One file's command; false when the file is not one.
bool ParseCommandFile(const std::string& path, CommandTemplate& out);

}  // namespace pelkaris::extensions::skills
