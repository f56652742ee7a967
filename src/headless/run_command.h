#pragma once
// `pelkaris run` (also `turn`): the command line, the signal context, and
// the headless turn with its time limit, saving and outcome.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "headless/run_options.h"
#include "headless/run_output.h"
#include "headless/setup.h"

namespace pelkaris::headless {

inline constexpr std::chrono::minutes kDefaultRunTimeout{30};

// One headless turn: set-up, the user's text and media as one message,
// the turn under its time limit, save, and the outcome with its exit code.
TurnOutcome RunHeadlessTurn(const base::Context& ctx, const RunOptions& opts, EventEmitter* emitter,
                            const RunServices& svc);

// The user message of a run: the text with its @-mentions and the images;
// gate is what the deny rules keep from the mentioned files.
base::Result<conversation::Message> BuildRunMessage(const base::Context& ctx, std::string_view workspace,
                                                    std::string_view text, const std::vector<std::string>& media,
                                                    base::ReadGatePtr gate = nullptr);

// The entry of `run` and `turn`; returns the exit code.
int RunCommand(std::string_view name, const std::vector<std::string>& args, int out_fd, int err_fd,
               const RunServices& svc);

}  // namespace pelkaris::headless
