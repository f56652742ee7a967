#pragma once
// Golden screens: a rendered text compared with a file under tests/tui/data.
// Escape sequences are stored visibly ("␛[1m") so a diff of a golden file
// reads as the screen it describes. PELKARIS_UPDATE_GOLDEN=1 rewrites the
// files from the current output instead of comparing.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/strings.h"
#include "support/golden.h"

namespace pelkaris::tui::testing {

inline std::string Visible(std::string_view s) { return base::ReplaceAll(s, "\x1b", "␛"); }

using pelkaris::testing::ExpectGolden;

}  // namespace pelkaris::tui::testing
