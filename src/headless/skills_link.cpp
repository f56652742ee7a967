#include "headless/skills_link.h"

#include "base/strings.h"

namespace pelkaris::headless {

std::vector<std::string> SkillsLink::SuggestForTask(std::string_view task, const std::vector<std::string>& read_paths,
                                                    std::string_view setting) {
  std::string dir(base::TrimSpace(setting));
  if (dir.empty()) dir = work_dir_;
  std::vector<std::string> names;
  for (const auto& s : catalog_->SuggestForTaskCtx(task, read_paths, dir)) names.push_back(s.Meta.Name);
  return names;
}

}  // namespace pelkaris::headless
