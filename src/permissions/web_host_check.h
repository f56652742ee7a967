#pragma once
// The host check of web_fetch, from the WebFetch(host) rules: a redirect or
// a followed link may only reach a host the rules allow, or the start host
// itself (which the rules or the user already approved for this call).
#include <memory>
#include <string_view>

#include "permissions/policy.h"
#include "tools/web_fetch.h"

namespace pelkaris::permissions {

class PolicyWebHostCheck final : public tools::WebHostCheck {
 public:
  explicit PolicyWebHostCheck(PolicyPtr policy) : policy_(std::move(policy)) {}
  base::Status CheckHost(std::string_view start_host, std::string_view host) const override;

 private:
  PolicyPtr policy_;
};

}  // namespace pelkaris::permissions
