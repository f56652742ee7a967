#pragma once
// The one place where a resolved model becomes a working ChatClient: the
// client of its API style, its endpoint, default request options and
// authentication, and whether tool calls travel natively or as text.
#include <memory>

#include "config/config.h"
#include "conversation/chat.h"

namespace pelkaris::providers::factory {

// Never fails and touches no network; a bad endpoint or credential shows
// up when a request is made. API style and tool-call mode are compared
// exactly ("Anthropic" is not "anthropic").
std::unique_ptr<conversation::ChatClient> NewChatClient(config::ResolvedModel model);

}  // namespace pelkaris::providers::factory
