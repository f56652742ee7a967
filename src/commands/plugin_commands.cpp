/*
 * Carries out the plugin sub-commands and supplies the loading work behind the plugins menu.
 * PluginSlashCommand applies switching and removal directly through the manager, but hands an
 * install to the chat and a marketplace addition to a background job. LoadPluginCatalogs and
 * FetchPluginForInstall wait for the manager, so they belong off the chat's loop; they report
 * failures as data beside whatever did load. Error messages put into replies have their terminal
 * controls stripped first.
 */
#include "commands/plugin_commands.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "extensions/plugins/command.h"
#include "extensions/plugins/contents.h"

namespace pelkaris::commands {
namespace {

namespace plugins = extensions::plugins;

constexpr std::string_view kUsage =
    "Usage: /plugin [list | install NAME@MARKETPLACE | enable NAME | disable NAME | remove NAME | "
    "marketplace add SOURCE | marketplace remove NAME]";
// A marketplace given as a repository is cloned; this bounds the wait.
constexpr auto kMarketplaceTimeout = std::chrono::minutes(3);

CommandResult AddMarketplaceJob(const plugins::PluginManager& manager, const std::string& source) {
  CommandResult r = Ok("Adding marketplace " + source + "…");
  // The job runs after this function has returned, so it captures copies of the manager and the
  // source. A reference would dangle, since the first PluginSlashCommand overload passes a
  // temporary manager.
  r.Then(CommandJob{"Add marketplace " + source, [manager, source](const base::Context& parent) {
                      base::Context ctx = parent.WithTimeout(kMarketplaceTimeout);
                      auto m = manager.AddMarketplace(ctx, source);
                      ctx.Cancel();
                      if (!m) return base::Result<std::string>(base::Fail(base::StripTerminalControls(m.error().message())));
                      return base::Result<std::string>("Added marketplace " + m->Name +
                                                       "; its plugins are listed in the plugins menu (/plugin).");
                    }});
  return r;
}

}  // namespace

PluginCatalogs LoadPluginCatalogs(const plugins::PluginManager& manager, const base::Context& parent) {
  // One deadline covers the whole loop: the three minutes are shared by the marketplaces, not
  // granted to each, and a slow one leaves less time for those after it.
  base::Context ctx = parent.WithTimeout(kMarketplaceTimeout);
  PluginCatalogs out;
  for (const auto& m : manager.Marketplaces()) {
    auto cat = manager.Catalog(ctx, m.Name, false);
    if (!cat) {
      out.failures.push_back(m.Name + ": " + base::StripTerminalControls(cat.error().message()));
      continue;
    }
    out.entries.insert(out.entries.end(), cat->begin(), cat->end());
  }
  ctx.Cancel();
  return out;
}

PluginFetch FetchPluginForInstall(const plugins::PluginManager& manager, const base::Context& parent,
                                  const std::string& ref) {
  PluginFetch out;
  // Set before the fetch, so a failed result still tells which plugin was asked for.
  out.name = ref;
  base::Context ctx = parent.WithTimeout(kMarketplaceTimeout);
  auto f = manager.Fetch(ctx, ref, "");
  ctx.Cancel();
  if (!f) {
    out.err = std::move(f.error());
    return out;
  }
  out.plugin = std::make_shared<plugins::FetchedPlugin>(std::move(*f));
  // A fetched plugin without a name skips the reading, which leaves contents absent and err unset.
  if (!out.plugin->Plugin.Name().empty()) {
    plugins::PluginContents partial;
    // When reading fails, the part that could be read is kept and err is set as well. An error
    // therefore does not mean that the fetch failed; a null plugin does.
    auto c = plugins::Contents(out.plugin->Plugin, &partial);
    if (c) {
      out.contents = std::move(*c);
    } else {
      out.contents = std::move(partial);
      out.err = std::move(c.error());
    }
  }
  return out;
}

std::string PluginListing(const plugins::PluginManager& manager) {
  auto list = manager.List();
  if (!list) return base::StripTerminalControls(list.error().message());
  if (list->empty()) return "No plugins installed. Browse the marketplaces with /plugin.";
  std::string out;
  for (const auto& e : *list) {
    plugins::PluginContents partial;
    auto c = plugins::Contents(e.Plugin, &partial);
    // A plugin whose contents cannot be fully read still gets its line, with the counts of the
    // readable part and the reason.
    std::string counts = plugins::FormatPluginComponentCounts(c ? *c : partial);
    if (!c) counts += " (contents partly unreadable: " + c.error().message() + ")";
    // Manifests and their errors are the plugin author's text.
    out += base::StripTerminalControls(
        fmt::format("{}  {}  {}\n", e.Plugin.Name(), e.Record.Enabled ? "on" : "off", counts));
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

CommandResult PluginSlashCommand(CommandContext* ctx, const std::vector<std::string>& words) {
  if (!ctx || ctx->paths.PluginsDir.empty()) return Err("/plugin needs the program's home folder");
  // The context serves only to find the plugins folder; the other overload ignores it and works on
  // the manager it is given.
  return PluginSlashCommand(ctx, words, plugins::PluginManager(ctx->paths.PluginsDir));
}

CommandResult PluginSlashCommand(CommandContext*, const std::vector<std::string>& words,
                                 const plugins::PluginManager& manager) {
  const std::string verb = words.empty() ? "list" : words[0];
  const size_t n = words.size();
  if (verb == "list") return Ok(PluginListing(manager));
  if ((verb == "add" || verb == "install") && n == 2) {
    // The reply is empty because nothing has been installed yet; the follow-up passes the
    // reference to the chat.
    CommandResult r = Ok("");
    r.Then(followups::InstallPlugin{words[1]});
    return r;
  }
  if ((verb == "enable" || verb == "disable") && n == 2) {
    auto st = manager.SetEnabled(words[1], verb == "enable");
    if (!st) return Err(base::StripTerminalControls(st.error().message()));
    // The past tense comes from adding "d" to the verb: "enable" gives "enabled", "disable" gives
    // "disabled".
    return Ok(fmt::format("Plugin {} {}d; new sessions pick up the change.", words[1], verb));
  }
  if ((verb == "remove" || verb == "rm" || verb == kUninstallWord) && n == 2) {
    auto st = manager.Remove(words[1]);
    if (!st) return Err(base::StripTerminalControls(st.error().message()));
    return Ok("Removed plugin " + words[1] + " and its files.");
  }
  if ((verb == kMarketplaceWord || verb == kMarketplaceShortWord) && n == 3) {
    if (words[1] == "add") return AddMarketplaceJob(manager, words[2]);
    if (words[1] == "remove" || words[1] == "rm") {
      auto st = manager.RemoveMarketplace(words[2]);
      if (!st) return Err(base::StripTerminalControls(st.error().message()));
      return Ok("Removed marketplace " + words[2] + ".");
    }
  }
  // Reached by unknown verbs and by known ones with the wrong number of words, so "/plugin remove"
  // without a name shows the usage and removes nothing.
  return Err(std::string(kUsage));
}

}  // namespace pelkaris::commands
