#pragma once
// The first-run model setup: on a terminal, with no model configured, the
// setup screen asks for a provider, its endpoint, model and key, tests the
// connection, and the answers are written into the user's settings file.
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/home_paths.h"
#include "screens/setup_screen.h"

namespace pelkaris::cli {

// The screen (the real one runs on the terminal; tests pass another).
using SetupScreenFn = std::function<base::Result<screens::SetupOutcome>(const screens::SetupTestFn&)>;

base::Result<screens::SetupOutcome> RunSetupProgram(const screens::SetupTestFn& test);

// The provider kinds as the screen offers them. The Ollama kind's address
// follows OLLAMA_HOST when that is set, as Ollama's own tools do; a kind
// whose endpoint the user types asks that server for its models.
std::vector<screens::SetupPreset> SetupPresets();

// Quit without completing: one line on out_fd, then ErrQuitRequested.
base::Status RunFirstRunSetup(const SetupScreenFn& screen, const config::HomePaths& paths, int out_fd);

// The answers as a configuration, one test request to the first model;
// nothing is written. The key never appears in the error.
base::Status TestSetupEndpoint(const screens::SetupAnswers& answers);

// "name (tier), …" in name order.
std::string FormatModelList(const config::Config& cfg);

}  // namespace pelkaris::cli
