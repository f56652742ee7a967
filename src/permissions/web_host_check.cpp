/*
 * Decides whether a fetch may move on to another host: a deny rule refuses, an allow verdict or
 * the site of the start host passes, and the rest is refused.
 */
#include "permissions/web_host_check.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace pelkaris::permissions {

namespace {

// "example.com" and "www.example.com" are one site for a redirect.
bool SameSite(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto strip = [](std::string_view h) { return h.starts_with("www.") ? h.substr(4) : h; };
  return !a.empty() && strip(a) == strip(b);
}

}  // namespace

base::Status PolicyWebHostCheck::CheckHost(std::string_view start_host, std::string_view host) const {
  std::string h = base::ToLower(base::TrimSpace(host));
  std::string start = base::ToLower(base::TrimSpace(start_host));
  if (h.empty()) return base::Fail("web_fetch: a link without a host is not followed", base::codes::kPermission);
  PermissionPolicy::Verdict v{std::string(kAsk), false};
  if (policy_) v = policy_->CheckDetailed(RuleKey{"WebFetch(" + h + ")", {}});
  // Tested before SameSite, so a deny rule stops even the start host. A deny that came from no
  // rule falls through and can still pass as the same site.
  if (v.decision == kDeny && v.by_rule)
    return base::Fail(fmt::format("the permission rules do not allow fetching from {}", h), base::codes::kPermission);
  if (v.decision == kAllow || SameSite(start, h)) return {};
  return base::Fail(fmt::format("fetching from {} was not approved (only {} was); fetch that address on its own",
                                h, start),
                    base::codes::kPermission);
}

}  // namespace pelkaris::permissions
