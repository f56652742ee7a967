// Must not compile: both calls drop a fallible result.
#include "base/error.h"

namespace {
pelkaris::base::Status Save() { return {}; }
pelkaris::base::Result<int> Count() { return 1; }
}  // namespace

void Caller() {
  Save();
  Count();
}
