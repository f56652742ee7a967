#pragma once
// The plugins menu's catalogue, detail and status; plugins_menu.cpp loads
// and draws them.
#include <memory>
#include <string>
#include <vector>

#include "extensions/plugins/contents.h"
#include "extensions/plugins/store.h"

namespace pelkaris::chat {

struct PluginsMenuState {
  int tab = 0;
  std::vector<extensions::plugins::CatalogPlugin> entries;
  std::vector<std::string> sources;
  std::shared_ptr<extensions::plugins::FetchedPlugin> detail;
  bool loading = false;                  // a catalogue load is on its way
  std::string status;                    // the status line: a fetch under way or its failure
  std::vector<std::string> loaded_from;  // the marketplaces `entries` was read from
};

}  // namespace pelkaris::chat
