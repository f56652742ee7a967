#include "shell/shell_select.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/env.h"
#include "base/strings.h"

namespace pelkaris::shell {

namespace {

bool IsNonFolder(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

// Last path element, lower-cased, one trailing ".exe" dropped.
std::string FamilyName(std::string_view program) {
  size_t slash = program.find_last_of("/\\");
  std::string name = base::ToLower(slash == std::string_view::npos ? program : program.substr(slash + 1));
  if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

}  // namespace

std::string DetectShell() {
  if (auto v = base::Getenv(kShellEnvVar); !v.empty()) return v;
  if (auto v = base::Getenv("SHELL"); !v.empty()) return v;
  for (const char* p : {"/bin/bash", "/usr/bin/bash", "/usr/local/bin/bash"})
    if (IsNonFolder(p)) return p;
  for (const char* name : {"bash", "pwsh", "zsh"})
    if (auto found = platform::LookPath(name)) return *found;
  return "/bin/sh";
}

platform::ProcessSpec BuildShellCommand(std::string_view shell, std::string_view command_line, bool login) {
  std::string program(base::TrimSpace(shell));
  if (program.empty()) program = DetectShell();
  std::string family = FamilyName(program);
  platform::ProcessSpec spec;
  spec.argv.push_back(program);
  if (family == "pwsh" || family == "powershell") {
    // -Command runs the line and reports its status as the exit code.
    spec.argv.insert(spec.argv.end(), {"-NoLogo", "-NoProfile", "-Command"});
  } else if (family == "cmd") {
    spec.argv.push_back("/C");
  } else {
    // Every other shell on a POSIX system (sh, dash, bash, zsh, ksh, fish)
    // takes -c; only bash and zsh know the combined login form.
    spec.argv.push_back(login && (family == "bash" || family == "zsh") ? "-lc" : "-c");
  }
  spec.argv.emplace_back(command_line);
  return spec;
}

platform::ProcessSpec ShellCommand(std::string_view command_line) {
  return BuildShellCommand({}, command_line, false);
}

platform::ProcessSpec LoginShellCommand(std::string_view command_line) {
  return BuildShellCommand({}, command_line, true);
}

}  // namespace pelkaris::shell
