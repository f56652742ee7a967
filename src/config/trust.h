#pragma once
// The folder-trust answer of a start: decided once (the interactive
// start-up asks; a headless run and the protocol server do not) and handed
// to every loader of project contributions, so none of them can apply a
// project the user declined: the configuration, Markdown commands, skills,
// agent definitions, plugins, and the reloads of each.
namespace pelkaris::config {

enum class ProjectTrust {
  kNotAsked,    // no question was needed or asked: the project applies as it is
  kTrusted,     // the user trusts the folder
  kRestricted,  // the user went on without trusting it
};

// The project's settings are left out, its agents lose their hooks, servers
// and approval, and none of its skills, agents or commands takes the place
// of one of the same name from elsewhere.
constexpr bool IsRestricted(ProjectTrust t) { return t == ProjectTrust::kRestricted; }

}  // namespace pelkaris::config
