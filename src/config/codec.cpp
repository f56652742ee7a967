/*
 * Translates configuration records to and from JSON, one decoder and one encoder per record type.
 * Decoders give detail::DecodeFields a table of member names and readers that write straight into
 * a record the caller supplies, and they report the first problem as a Status. DecodeConfig and
 * ConfigToJson are the top of the two directions and call the smaller pairs for nested records;
 * DecodeMap and MapToJson carry those pairs over named entries. Encoders mostly leave out empty
 * values, so a setting needs the same key and the same idea of "unset" on both sides to survive a
 * round trip.
 */
#include "config/codec.h"

#include <charconv>
#include <cmath>

#include "base/json_writer.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/decode_util.h"
#include "config/hook_matcher.h"
#include "config/models.h"

namespace pelkaris::config {

using base::Json;
using detail::Field;

// ---------------------------------------------------------------------------
// Writing

std::string EncodeConfigFile(const Json& object) {
  // The text ends with a newline, as a text file should; EncodeCompact adds none because its
  // result is kept as a value inside a record.
  base::JsonWriter w(2);
  w.Value(object);
  std::string out = w.Take();
  out += '\n';
  return out;
}

// DecodeCredential uses this to keep a credential's parameters as text without knowing their
// shape.
std::string EncodeCompact(const Json& value) {
  base::JsonWriter w(-1);
  w.Value(value);
  return w.Take();
}

// Looks a key up without regard to case. If several keys differ only in case, the loop runs on and
// the last one visited wins. The result is null for a value that is not an object and for no
// match; otherwise it points into object and is valid only while that value lives unchanged.
const Json* FindFold(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Json* hit = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (base::EqualFold(it.key(), key)) hit = &it.value();
  return hit;
}

// ---------------------------------------------------------------------------
// Sub-records

namespace {

// Starting from an explicit array makes an empty vector come out as [] rather than null.
Json StringList(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// As with StringList, the explicit object makes an empty map come out as {} rather than null.
Json StringMap(const std::map<std::string, std::string>& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// A raw parameters text back into a value; text that does not parse is kept
// as a JSON string so nothing is lost.
Json RawValue(const std::string& raw) {
  // Empty text means no value and becomes null. CredentialToJson tests for empty text first and
  // leaves the member out, so it does not write that null.
  if (raw.empty()) return nullptr;
  auto j = base::ParseJson(raw);
  // The text abc does not parse, so it is written as the JSON string "abc". Reading that back
  // stores the text with its quotes, which does parse, and gives the same JSON string again, so
  // the file stays stable after the first write.
  return j ? std::move(*j) : Json(raw);
}

// Fills the price the caller passes in, so the caller decides whether it is a new record or one
// that already holds values.
base::Status DecodePrice(const Json& v, ModelPrice& p) {
  return detail::DecodeFields(v, "price", {
      {"input", [&](const Json& x) { return detail::ReadDouble(x, "input", p.Input); }},
      {"output", [&](const Json& x) { return detail::ReadDouble(x, "output", p.Output); }},
      {"cached_input", [&](const Json& x) { return detail::ReadDouble(x, "cached_input", p.CachedInput); }},
  });
}

// Reached through DecodeMap, which hands over a fresh record for each entry. An error halfway
// therefore discards that half-filled model and never reaches the configuration.
base::Status DecodeModel(const Json& v, ModelEntry& m) {
  return detail::DecodeFields(v, "", {
      {"endpoint", [&](const Json& x) { return detail::ReadSetting(x, "endpoint", m.Endpoint); }},
      {"model", [&](const Json& x) { return detail::ReadSetting(x, "model", m.Model); }},
      {"credential", [&](const Json& x) { return detail::ReadSetting(x, "credential", m.Credential); }},
      {"tier", [&](const Json& x) { return detail::ReadSetting(x, "tier", m.Tier); }},
      {"api", [&](const Json& x) -> base::Status {
         // ParseAPIStyle is called only for its verdict; its result is dropped and the text stays
         // in the record. An empty value skips the check and means that no style was named.
         PK_TRY(detail::ReadSetting(x, "api", m.API));
         // A style we do not speak must not fall back to another one: the
         // requests would go out in a protocol the endpoint never answers.
         // Case aside, the value is kept as written.
         if (!m.API.empty()) PK_TRY(ParseAPIStyle(m.API));
         return {};
       }},
      {"tool_calls", [&](const Json& x) { return detail::ReadSetting(x, "tool_calls", m.ToolCalls); }},
      {"context_window", [&](const Json& x) { return detail::ReadInt(x, "context_window", m.ContextWindow); }},
      {"max_output_tokens", [&](const Json& x) { return detail::ReadInt(x, "max_output_tokens", m.MaxOutputTokens); }},
      {"temperature", [&](const Json& x) { return detail::ReadOptDouble(x, "temperature", m.Temperature); }},
      {"reasoning_effort", [&](const Json& x) { return detail::ReadSetting(x, "reasoning_effort", m.ReasoningEffort); }},
      {"price", [&](const Json& x) -> base::Status {
         // An explicit null removes the price, which differs from a price of zero: Price is
         // optional, and ModelToJson writes no "price" at all for an absent one.
         if (x.is_null()) {
           m.Price.reset();
           return {};
         }
         // Created only when absent, so DecodePrice works on an existing price instead of
         // resetting it.
         if (!m.Price) m.Price.emplace();
         return DecodePrice(x, *m.Price);
       }},
  });
}

// The endpoint, model and credential are written even when empty, so each entry shows its basic
// members. The others appear only when set, and for the two token limits 0 counts as not set.
Json ModelToJson(const ModelEntry& m) {
  Json o = Json::object();
  o["endpoint"] = m.Endpoint;
  o["model"] = m.Model;
  o["credential"] = m.Credential;
  if (!m.Tier.empty()) o["tier"] = m.Tier;
  if (!m.API.empty()) o["api"] = m.API;
  if (!m.ToolCalls.empty()) o["tool_calls"] = m.ToolCalls;
  if (m.ContextWindow != 0) o["context_window"] = m.ContextWindow;
  if (m.MaxOutputTokens != 0) o["max_output_tokens"] = m.MaxOutputTokens;
  // Temperature is optional, so its presence is tested and not its value: a chosen temperature of
  // 0 is written, while an unset one is left out.
  if (m.Temperature) o["temperature"] = *m.Temperature;
  if (!m.ReasoningEffort.empty()) o["reasoning_effort"] = m.ReasoningEffort;
  if (m.Price) {
    Json p = Json::object();
    p["input"] = m.Price->Input;
    p["output"] = m.Price->Output;
    // Input and output prices are written even at 0, so a free model gives {"input": 0, "output":
    // 0}; a cached price of 0 is left out.
    if (m.Price->CachedInput != 0) p["cached_input"] = m.Price->CachedInput;
    o["price"] = std::move(p);
  }
  return o;
}

base::Status DecodeCredential(const Json& v, Credential& c) {
  return detail::DecodeFields(v, "", {
      {"type", [&](const Json& x) { return detail::ReadSetting(x, "type", c.Type); }},
      {"parameters", [&](const Json& x) -> base::Status {
         // Any JSON value is accepted here, whatever its type. {"key": "x"} is stored as compact
         // text, and a null is stored as the text null, which is not empty and so is written back
         // as null.
         c.Parameters = EncodeCompact(x);
         return {};
       }},
  });
}

// Turns the stored text back into a JSON value through RawValue, so the parameters appear in the
// file as a nested value and not as an escaped string.
Json CredentialToJson(const Credential& c) {
  Json o = Json::object();
  if (!c.Type.empty()) o["type"] = c.Type;
  if (!c.Parameters.empty()) o["parameters"] = RawValue(c.Parameters);
  return o;
}

base::Status DecodeAuto(const Json& v, AutoSettings& a) {
  return detail::DecodeFields(v, "", {
      {"optimize_for", [&](const Json& x) { return detail::ReadSetting(x, "optimize_for", a.OptimizeFor); }},
      {"show_routed", [&](const Json& x) { return detail::ReadOptBool(x, "show_routed", a.ShowRouted); }},
      {"pool", [&](const Json& x) { return detail::ReadStringList(x, "pool", a.Pool); }},
  });
}

Json AutoToJson(const AutoSettings& a) {
  Json o = Json::object();
  if (!a.OptimizeFor.empty()) o["optimize_for"] = a.OptimizeFor;
  // Three states are kept apart: true and false are both written, and an unset option leaves the
  // key out.
  if (a.ShowRouted) o["show_routed"] = *a.ShowRouted;
  if (!a.Pool.empty()) o["pool"] = StringList(a.Pool);
  return o;
}

// The matching decoder is DecodeNetworkSettings. With no member set this returns {}, which
// ConfigToJson still writes when the Network section exists, so reading it back gives an existing
// but empty section.
Json NetworkToJson(const NetworkSettings& n) {
  Json o = Json::object();
  if (!n.Proxy.empty()) o["proxy"] = n.Proxy;
  if (!n.NoProxy.empty()) o["no_proxy"] = n.NoProxy;
  if (!n.CACerts.empty()) o["ca_certs"] = StringList(n.CACerts);
  if (!n.ClientCert.empty()) o["client_cert"] = n.ClientCert;
  if (!n.ClientKey.empty()) o["client_key"] = n.ClientKey;
  return o;
}

base::Status DecodeSandbox(const Json& v, SandboxSettings& s) {
  return detail::DecodeFields(v, "", {
      {"enabled", [&](const Json& x) { return detail::ReadBool(x, "enabled", s.Enabled); }},
      {"network", [&](const Json& x) { return detail::ReadBool(x, "network", s.Network); }},
      {"allow_write", [&](const Json& x) { return detail::ReadStringList(x, "allow_write", s.AllowWrite); }},
  });
}

Json SandboxToJson(const SandboxSettings& s) {
  Json o = Json::object();
  // Only true is written for the two switches. A false is expressed by leaving the key out, so it
  // survives a round trip only if the reader starts from a record where the switch is false.
  if (s.Enabled) o["enabled"] = true;
  if (s.Network) o["network"] = true;
  if (!s.AllowWrite.empty()) o["allow_write"] = StringList(s.AllowWrite);
  return o;
}

base::Status DecodeToggle(const Json& v, ToggleSet& t) {
  return detail::DecodeFields(v, "", {
      {"hide", [&](const Json& x) { return detail::ReadStringList(x, "hide", t.Hide); }},
      {"command", [&](const Json& x) { return detail::ReadSetting(x, "command", t.Command); }},
  });
}

// An empty result is still an object, and ConfigToJson writes it under "footer" in any case.
Json ToggleToJson(const ToggleSet& t) {
  Json o = Json::object();
  if (!t.Hide.empty()) o["hide"] = StringList(t.Hide);
  if (!t.Command.empty()) o["command"] = t.Command;
  return o;
}

// Entries of an object member are decoded into fresh records and added.
template <class T, class Fn>
base::Status DecodeMap(const Json& v, std::string_view key, std::map<std::string, T>& out, Fn decode) {
  // A null for the whole member empties the map, including entries put there before this call. An
  // empty object, by contrast, leaves them in place.
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return std::unexpected(detail::TypeError(key, "an object"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Nothing from an older entry of the same name is mixed in. With a and b in the map, reading b
    // and c keeps a, replaces b as a whole and adds c.
    T rec{};
    // The error names the entry, for example "models.fast" for a bad entry called fast. Entries
    // decoded earlier in the loop are already in out and are not taken back.
    if (auto st = decode(it.value(), rec); !st)
      return std::unexpected(std::move(st.error()).Wrap(std::string(key) + "." + it.key()));
    out[it.key()] = std::move(rec);
  }
  return {};
}

// Each name in the object maps to a list of groups. As DecodeMap assigns whole records, a list
// read here replaces the earlier list of that name and is not appended to it.
base::Status DecodeHooks(const Json& v, HookMap& out) {
  return DecodeMap(v, "hooks", out, [](const Json& list, std::vector<HookGroup>& groups) -> base::Status {
    // A null list leaves groups empty, and that empty list is then stored under its name,
    // replacing the groups it had.
    if (list.is_null()) return {};
    if (!list.is_array()) return std::unexpected(detail::TypeError("hooks", "a list of hook groups"));
    for (const auto& g : list) {
      HookGroup hg;
      PK_TRY(DecodeHookGroup(g, hg));
      groups.push_back(std::move(hg));
    }
    return {};
  });
}

// The counterpart of DecodeMap. A std::map is walked in key order, so equal maps add their entries
// in the same order.
template <class T, class Fn>
Json MapToJson(const std::map<std::string, T>& m, Fn encode) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = encode(v);
  return o;
}

}  // namespace

// Writes into the settings it is given and does not clear them first. Dealing with a null section
// is left to the caller: DecodeConfig resets the optional before it gets here.
base::Status DecodeNetworkSettings(const Json& v, NetworkSettings& n) {
  return detail::DecodeFields(v, "network", {
      {"proxy", [&](const Json& x) { return detail::ReadSetting(x, "proxy", n.Proxy); }},
      {"no_proxy", [&](const Json& x) { return detail::ReadSetting(x, "no_proxy", n.NoProxy); }},
      {"ca_certs", [&](const Json& x) { return detail::ReadStringList(x, "ca_certs", n.CACerts); }},
      {"client_cert", [&](const Json& x) { return detail::ReadSetting(x, "client_cert", n.ClientCert); }},
      {"client_key", [&](const Json& x) { return detail::ReadSetting(x, "client_key", n.ClientKey); }},
  });
}

// Reads the matcher and the commands first and checks the matcher last, so the outcome does not
// depend on the order of the two members in the file.
base::Status DecodeHookGroup(const Json& v, HookGroup& g) {
  PK_TRY(detail::DecodeFields(v, "", {
      {"matcher", [&](const Json& x) { return detail::ReadSetting(x, "matcher", g.Matcher); }},
      {"hooks", [&](const Json& x) -> base::Status {
         if (x.is_null()) {
           g.Hooks.clear();
           return {};
         }
         if (!x.is_array()) return std::unexpected(detail::TypeError("hooks", "a list of hook commands"));
         // Commands are gathered in a local list and moved over only when each of them has
         // decoded. A bad third command thus leaves g.Hooks as it was, and a good list replaces
         // the old one instead of extending it.
         std::vector<HookCommand> cmds;
         for (const auto& e : x) {
           HookCommand c;
           PK_TRY(detail::DecodeFields(e, "", {
               {"type", [&](const Json& y) { return detail::ReadSetting(y, "type", c.Type); }},
               {"command", [&](const Json& y) { return detail::ReadSetting(y, "command", c.Command); }},
               {"timeout", [&](const Json& y) { return detail::ReadSeconds(y, "timeout", c.Timeout); }},
           }));
           cmds.push_back(std::move(c));
         }
         g.Hooks = std::move(cmds);
         return {};
       }},
  }));
  // The check also runs when the object has no "matcher", on whatever g.Matcher holds then. On
  // failure g is already filled, so callers must not use it; DecodeHooks drops it.
  return CheckHookMatcher(g.Matcher);
}

// Matcher, type and command are written even when empty, and the list appears as [] when there are
// no commands. Only a timeout of 0 is left out, as it stands for none given.
Json HookGroupToJson(const HookGroup& g) {
  Json o = Json::object();
  o["matcher"] = g.Matcher;
  Json list = Json::array();
  for (const auto& c : g.Hooks) {
    Json h = Json::object();
    h["type"] = c.Type;
    h["command"] = c.Command;
    if (c.Timeout != 0) h["timeout"] = c.Timeout;
    list.push_back(std::move(h));
  }
  o["hooks"] = std::move(list);
  return o;
}

// Accepts the members of every kind of server in one table and does not check that they fit
// together: a command and a url in the same entry both decode.
base::Status DecodeMcpServer(const Json& v, McpServerConfig& s) {
  return detail::DecodeFields(v, "", {
      {"type", [&](const Json& x) { return detail::ReadSetting(x, "type", s.Type); }},
      {"command", [&](const Json& x) { return detail::ReadSetting(x, "command", s.Command); }},
      {"args", [&](const Json& x) { return detail::ReadStringList(x, "args", s.Args); }},
      {"env", [&](const Json& x) { return detail::ReadStringMap(x, "env", s.Env); }},
      {"url", [&](const Json& x) { return detail::ReadSetting(x, "url", s.URL); }},
      {"headers", [&](const Json& x) { return detail::ReadStringMap(x, "headers", s.Headers); }},
      {"credential", [&](const Json& x) { return detail::ReadSetting(x, "credential", s.Credential); }},
      {"timeout", [&](const Json& x) { return detail::ReadSeconds(x, "timeout", s.Timeout); }},
      {"tools", [&](const Json& x) -> base::Status {
         // An absent tools filter and an empty one are different states, so null goes back to
         // absent, while an object creates the filter even if it names no tools.
         if (x.is_null()) {
           s.Tools.reset();
           return {};
         }
         if (!s.Tools) s.Tools.emplace();
         auto& t = *s.Tools;
         return detail::DecodeFields(x, "tools", {
             {"only", [&](const Json& y) { return detail::ReadStringList(y, "only", t.Only); }},
             {"except", [&](const Json& y) { return detail::ReadStringList(y, "except", t.Except); }},
         });
       }},
  });
}

// Writes just the members that hold something, so the entry of a server started by command does
// not show empty url or headers keys.
Json McpServerToJson(const McpServerConfig& s) {
  Json o = Json::object();
  if (!s.Type.empty()) o["type"] = s.Type;
  if (!s.Command.empty()) o["command"] = s.Command;
  if (!s.Args.empty()) o["args"] = StringList(s.Args);
  if (!s.Env.empty()) o["env"] = StringMap(s.Env);
  if (!s.URL.empty()) o["url"] = s.URL;
  if (!s.Headers.empty()) o["headers"] = StringMap(s.Headers);
  if (!s.Credential.empty()) o["credential"] = s.Credential;
  if (s.Timeout != 0) o["timeout"] = s.Timeout;
  // The presence of the filter decides here, not its content: with both lists empty, "tools": {}
  // is written and reads back as a filter that is present.
  if (s.Tools) {
    Json t = Json::object();
    if (!s.Tools->Only.empty()) t["only"] = StringList(s.Tools->Only);
    if (!s.Tools->Except.empty()) t["except"] = StringList(s.Tools->Except);
    o["tools"] = std::move(t);
  }
  return o;
}

// ---------------------------------------------------------------------------
// The record

// A mode word becomes its mode here, once; a word no row holds is an error.
template <typename Mode, typename From>
base::Status ReadMode(const Json& x, std::string_view key, From from, Mode& out) {
  // The word goes into a local first, so out is not touched by the reading itself.
  std::string word;
  PK_TRY(detail::ReadSetting(x, key, word));
  // An empty word is no choice and no error: out keeps the mode it had before the call.
  if (word.empty()) return {};
  PK_ASSIGN(out, from(word, key));
  return {};
}

// Reads a whole configuration object into c without resetting c first. The readers write directly
// into c, so an error can leave it partly changed; a caller that needs all or nothing should
// decode into a copy. A new setting needs a row here and a matching line in ConfigToJson, or it is
// lost when the configuration is written.
base::Status DecodeConfig(const Json& v, Config& c) {
  if (!v.is_object()) return base::Fail("expected a JSON object", base::codes::kInvalid);
  using detail::ReadSetting;
  return detail::DecodeFields(v, "", {
      {"default_model", [&](const Json& x) { return ReadSetting(x, "default_model", c.DefaultModel); }},
      {"models", [&](const Json& x) { return DecodeMap(x, "models", c.Models, DecodeModel); }},
      {"credentials", [&](const Json& x) { return DecodeMap(x, "credentials", c.Credentials, DecodeCredential); }},
      {"auto", [&](const Json& x) { return DecodeAuto(x, c.Auto); }},
      {"provider", [&](const Json& x) { return ReadSetting(x, "provider", c.Provider); }},
      {"base_url", [&](const Json& x) { return ReadSetting(x, "base_url", c.BaseURL); }},
      {"api_key_env", [&](const Json& x) { return ReadSetting(x, "api_key_env", c.APIKeyEnv); }},
      {"model", [&](const Json& x) { return ReadSetting(x, "model", c.Model); }},
      {"stream", [&](const Json& x) { return detail::ReadBool(x, "stream", c.Stream); }},
      {"approval_mode", [&](const Json& x) { return ReadMode(x, "approval_mode", ApprovalModeFrom, c.ApprovalMode); }},
      {"work_mode", [&](const Json& x) { return ReadMode(x, "work_mode", WorkModeFrom, c.WorkMode); }},
      {"max_turns", [&](const Json& x) { return detail::ReadInt(x, "max_turns", c.MaxTurns); }},
      {"web_search", [&](const Json& x) { return ReadSetting(x, "web_search", c.WebSearch); }},
      {"web_search_url", [&](const Json& x) { return ReadSetting(x, "web_search_url", c.WebSearchURL); }},
      {"web_fetch", [&](const Json& x) { return ReadSetting(x, "web_fetch", c.WebFetch); }},
      {"web_crawl", [&](const Json& x) { return ReadSetting(x, "web_crawl", c.WebCrawl); }},
      {"auto_compact", [&](const Json& x) { return detail::ReadBool(x, "auto_compact", c.AutoCompact); }},
      {"context_limit_tokens",
       [&](const Json& x) { return detail::ReadInt(x, "context_limit_tokens", c.ContextLimitTokens); }},
      {"auto_compact_at", [&](const Json& x) { return detail::ReadDouble(x, "auto_compact_at", c.AutoCompactAt); }},
      {"auto_memory_enabled",
       [&](const Json& x) { return detail::ReadOptBool(x, "auto_memory_enabled", c.AutoMemoryEnabled); }},
      {"completion_review",
       [&](const Json& x) { return detail::ReadOptBool(x, "completion_review", c.CompletionReview); }},
      {"firecrawl", [&](const Json& x) -> base::Status {
         // The optional sections share this pattern: null drops the section, and anything else
         // makes sure it exists before its members are read.
         if (x.is_null()) {
           c.Firecrawl.reset();
           return {};
         }
         if (!c.Firecrawl) c.Firecrawl.emplace();
         // The reference is taken after the emplace because an empty optional has no value to
         // refer to.
         auto& f = *c.Firecrawl;
         return detail::DecodeFields(x, "firecrawl", {
             {"credential", [&](const Json& y) { return ReadSetting(y, "credential", f.Credential); }},
             {"url", [&](const Json& y) { return ReadSetting(y, "url", f.URL); }},
         });
       }},
      {"brave", [&](const Json& x) -> base::Status {
         if (x.is_null()) {
           c.Brave.reset();
           return {};
         }
         // An existing section is kept, so its credential is not wiped before the new members are
         // read.
         if (!c.Brave) c.Brave.emplace();
         auto& b = *c.Brave;
         return detail::DecodeFields(x, "brave", {
             {"credential", [&](const Json& y) { return ReadSetting(y, "credential", b.Credential); }},
         });
       }},
      {"effort", [&](const Json& x) { return ReadSetting(x, "effort", c.Effort); }},
      {"network", [&](const Json& x) -> base::Status {
         // Null is handled here because DecodeNetworkSettings receives a plain record and could
         // not mark the section as absent.
         if (x.is_null()) {
           c.Network.reset();
           return {};
         }
         if (!c.Network) c.Network.emplace();
         return DecodeNetworkSettings(x, *c.Network);
       }},
      {"attribution", [&](const Json& x) -> base::Status {
         if (x.is_null()) {
           c.Attribution.reset();
           return {};
         }
         if (!c.Attribution) c.Attribution.emplace();
         // Both members are optional strings, so an empty text can be told apart from no setting;
         // ConfigToJson relies on that.
         auto& a = *c.Attribution;
         return detail::DecodeFields(x, "attribution", {
             {"commit", [&](const Json& y) { return detail::ReadOptString(y, "commit", a.Commit); }},
             {"pr", [&](const Json& y) { return detail::ReadOptString(y, "pr", a.PR); }},
         });
       }},
      {"mcpServers", [&](const Json& x) { return DecodeMap(x, "mcpServers", c.McpServerEntries, DecodeMcpServer); }},
      {"hooks", [&](const Json& x) { return DecodeHooks(x, c.Hooks); }},
      {"cross_session_inbound",
       [&](const Json& x) { return ReadSetting(x, "cross_session_inbound", c.CrossSessionInbound); }},
      {"notifications", [&](const Json& x) { return ReadSetting(x, "notifications", c.Notifications); }},
      {"sandbox", [&](const Json& x) { return DecodeSandbox(x, c.Sandbox); }},
      {"footer", [&](const Json& x) { return DecodeToggle(x, c.Footer); }},
      {"env", [&](const Json& x) { return detail::ReadStringMap(x, "env", c.Env); }},
  });
}

// Builds the complete object from c. Plain switches, numbers, modes and the two search settings
// are written whatever their value, so a false or a 0 stays explicit; most texts and maps are left
// out when empty.
Json ConfigToJson(const Config& c) {
  Json o = Json::object();
  if (!c.DefaultModel.empty()) o["default_model"] = c.DefaultModel;
  if (!c.Models.empty()) o["models"] = MapToJson(c.Models, ModelToJson);
  if (!c.Credentials.empty()) o["credentials"] = MapToJson(c.Credentials, CredentialToJson);
  // Written even when it comes out as {}, as are "sandbox" and "footer", because these three are
  // plain members and have no absent state.
  o["auto"] = AutoToJson(c.Auto);
  if (!c.Provider.empty()) o["provider"] = c.Provider;
  if (!c.BaseURL.empty()) o["base_url"] = c.BaseURL;
  if (!c.APIKeyEnv.empty()) o["api_key_env"] = c.APIKeyEnv;
  if (!c.Model.empty()) o["model"] = c.Model;
  o["stream"] = c.Stream;
  // Modes are held as typed values and written as words, the form that ReadMode expects when the
  // file is read again.
  o["approval_mode"] = WordOf(c.ApprovalMode);
  o["work_mode"] = WordOf(c.WorkMode);
  o["max_turns"] = c.MaxTurns;
  o["web_search"] = c.WebSearch;
  o["web_search_url"] = c.WebSearchURL;
  if (!c.WebFetch.empty()) o["web_fetch"] = c.WebFetch;
  if (!c.WebCrawl.empty()) o["web_crawl"] = c.WebCrawl;
  o["auto_compact"] = c.AutoCompact;
  o["context_limit_tokens"] = c.ContextLimitTokens;
  o["auto_compact_at"] = c.AutoCompactAt;
  // Tested for presence, so a deliberate false is written and does not turn into "not set" at the
  // next read.
  if (c.AutoMemoryEnabled) o["auto_memory_enabled"] = *c.AutoMemoryEnabled;
  if (c.CompletionReview) o["completion_review"] = *c.CompletionReview;
  // A section that exists but holds nothing is written as {}. That is what remains after "/search
  // url default" when no credential is set in it: the empty address is left out and the section
  // stays.
  if (c.Firecrawl) {
    Json f = Json::object();
    if (!c.Firecrawl->Credential.empty()) f["credential"] = c.Firecrawl->Credential;
    if (!c.Firecrawl->URL.empty()) f["url"] = c.Firecrawl->URL;
    o["firecrawl"] = std::move(f);
  }
  if (c.Brave) {
    Json b = Json::object();
    if (!c.Brave->Credential.empty()) b["credential"] = c.Brave->Credential;
    o["brave"] = std::move(b);
  }
  if (!c.Effort.empty()) o["effort"] = c.Effort;
  if (c.Network) o["network"] = NetworkToJson(*c.Network);
  if (c.Attribution) {
    Json a = Json::object();
    // Presence is what counts: an empty text is written as "", while an unset one leaves the key
    // out. Testing for emptiness instead would merge the two.
    if (c.Attribution->Commit) a["commit"] = *c.Attribution->Commit;
    if (c.Attribution->PR) a["pr"] = *c.Attribution->PR;
    o["attribution"] = std::move(a);
  }
  if (!c.McpServerEntries.empty()) o["mcpServers"] = MapToJson(c.McpServerEntries, McpServerToJson);
  if (!c.Hooks.empty()) {
    // Each name gets an array of its groups in their stored order, and a name with no groups gives
    // [], so the name itself is kept.
    o["hooks"] = MapToJson(c.Hooks, [](const std::vector<HookGroup>& groups) {
      Json list = Json::array();
      for (const auto& g : groups) list.push_back(HookGroupToJson(g));
      return list;
    });
  }
  if (!c.CrossSessionInbound.empty()) o["cross_session_inbound"] = c.CrossSessionInbound;
  if (!c.Notifications.empty()) o["notifications"] = c.Notifications;
  o["sandbox"] = SandboxToJson(c.Sandbox);
  o["footer"] = ToggleToJson(c.Footer);
  if (!c.Env.empty()) o["env"] = StringMap(c.Env);
  return o;
}

}  // namespace pelkaris::config
