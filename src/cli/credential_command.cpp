// `pelkaris credential …`: list, create, edit and delete.
#include <fmt/format.h>

#include <cctype>

#include "base/json.h"
#include "base/strings.h"
#include "cli/manage.h"
#include "config/credentials.h"
#include "config/load.h"
#include "config/merge.h"

namespace pelkaris::cli {
namespace {

// The second spelling of the api-key placement option.
constexpr std::string_view kPlacementAlias = "location";

// --located-in wins over the second spelling, and a blank value counts as not given: "--located-in
// ' ' --location query" still yields "query". The text goes back untrimmed; BuildCredential trims
// and lowers it.
std::string Placement(const ManageArgs& a) {
  std::string p = a.Value("located-in");
  if (base::TrimSpace(p).empty()) p = a.Value(kPlacementAlias);
  return p;
}

// An option with a non-empty value, else the answer to a question.
base::Result<std::string> ValueOr(ManageIO& io, const ManageArgs& a, std::string_view key, std::string_view question,
                                  bool secret) {
  // Blanks around an option's value are cut here, while the answer to a question is passed on just
  // as io returns it, an error included.
  std::string v(base::TrimSpace(a.Value(key)));
  if (!v.empty()) return v;
  return secret ? io.PromptSecret(question) : io.PromptLine(question);
}

// Makes the parameters of one type, from options first and questions second. It does not settle
// whether the result is valid: Create and Edit both put it through ParseAuthConfig before they
// save.
base::Result<config::Credential> BuildCredential(std::string_view type, ManageIO& io, const ManageArgs& a) {
  config::Credential c;
  c.Type = std::string(type);
  base::Json params = base::Json::object();
  if (type == config::auth_types::kBasic) {
    PK_ASSIGN(std::string user, ValueOr(io, a, "username", "User name: ", false));
    PK_ASSIGN(std::string pass, ValueOr(io, a, "password", "Password: ", true));
    params["username"] = user;
    params["password"] = pass;
  } else if (type == config::auth_types::kBearer) {
    PK_ASSIGN(std::string token, ValueOr(io, a, "token", "Token: ", true));
    params["token"] = token;
  } else if (type == config::auth_types::kApiKey) {
    PK_ASSIGN(std::string key, ValueOr(io, a, "key", "Key name (header, query or cookie name): ", false));
    PK_ASSIGN(std::string value, ValueOr(io, a, "value", "Value: ", true));
    // The placement is the one api_key setting that is never asked for: blank means "header". "
    // Query " becomes "query", and any other word passes through lowered but unchecked at this
    // point.
    std::string where = base::ToLower(base::TrimSpace(Placement(a)));
    if (where.empty()) where = "header";
    params["key"] = key;
    params["value"] = value;
    params["located_in"] = where;
  } else if (type == config::auth_types::kCustom) {
    PK_ASSIGN(auto fields, ParseCustomFields(a));
    // BaseCustomParameters is set by FillFromExistingCredential when an edit names no field. The
    // stored JSON then goes back as it stands instead of failing below for want of a field. A
    // single given field skips this branch, so given fields replace the stored set and do not join
    // it.
    if (fields.empty() && !a.BaseCustomParameters.empty()) {
      c.Parameters = a.BaseCustomParameters;
      return c;
    }
    if (fields.empty())
      return base::Fail("a custom credential needs at least one --field, --header, --query or --cookie", "usage");
    std::vector<config::CustomParameter> items;
    for (auto& f : fields) items.push_back({f.Key, f.Value, f.LocatedIn});
    c.Parameters = config::EncodeCustomParameters(items);
    return c;
  } else {
    return base::Fail(fmt::format("unknown credential type \"{}\" (use bearer, basic, api_key or custom)", type),
                      "usage");
  }
  c.Parameters = config::MustMarshalJSON(params);
  return c;
}

// A missing member and one that is not a string both come back empty, which the caller takes as
// nothing to fill in.
std::string MemberText(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Options the user left out take the stored values.
void FillFromExistingCredential(ManageArgs& a, std::string_view type, std::string_view parameters) {
  // With exceptions turned off, text that does not parse gives a discarded value, which is no
  // object. The edit then goes on without stored values, and BuildCredential has to get them from
  // options or questions.
  base::Json j = base::Json::parse(parameters, nullptr, false);
  if (!j.is_object()) return;
  auto fill = [&](const char* option, const char* member) {
    if (base::TrimSpace(a.Value(option)).empty()) {
      std::string v = MemberText(j, member);
      if (!v.empty()) a.Values[option] = v;
    }
  };
  if (type == config::auth_types::kBasic) {
    fill("username", "username");
    fill("password", "password");
  } else if (type == config::auth_types::kBearer) {
    fill("token", "token");
  } else if (type == config::auth_types::kApiKey) {
    fill("key", "key");
    fill("value", "value");
    // Both spellings must be blank before the stored placement is used. With "header" stored and
    // "--location query" given, filling located-in would set it to "header", and Placement, which
    // reads that option first, would drop the user's "query".
    if (base::TrimSpace(a.Value("located-in")).empty() && base::TrimSpace(a.Value(kPlacementAlias)).empty())
      fill("located-in", "located_in");
  } else if (type == config::auth_types::kCustom) {
    // A field that does not parse is passed over here, because BuildCredential parses the same
    // options again and returns the error.
    auto fields = ParseCustomFields(a);
    if (fields && fields->empty()) a.BaseCustomParameters = std::string(parameters);
  }
}

// Reads the merged configuration, where the other commands work on the file of one scope.
base::Status List(std::string_view cwd, ManageIO& io, const config::HomePaths& paths) {
  PK_ASSIGN(config::Config cfg, config::LoadMergedConfig(paths, cwd, config::ProjectTrust::kNotAsked));
  if (cfg.Credentials.empty()) {
    io.Out("No credentials configured. Create one: pelkaris credential create --name NAME --type bearer\n");
    return {};
  }
  // Names are printed as they are; the parameters reach the output only through
  // RedactedAuthSummary.
  for (const auto& [name, c] : cfg.Credentials)
    io.Out(fmt::format("{}  {}\n", name, config::RedactedAuthSummary(c)));
  return {};
}

// Everything is asked for, built and checked before the scope's file is loaded, and the save comes
// last, so an invalid credential or a taken name leaves the file as it was.
base::Status Create(const std::vector<std::string>& words, std::string_view cwd, ManageIO& io,
                    const config::HomePaths& paths) {
  PK_ASSIGN(ManageArgs a, ParseManageArgs(words, kScopeUser));
  PK_TRY(CheckOptions(a, "credential create", {"name", "type", "located-in", "location", "username", "password", "token", "key", "value", "field", "header", "query", "cookie"}, 1));
  // --name wins over the bare word here, while Edit looks at them the other way round. The
  // question comes only when both are blank.
  std::string name(base::TrimSpace(a.Value("name")));
  if (name.empty()) name = base::TrimSpace(a.Name);
  if (name.empty()) {
    PK_ASSIGN(name, io.PromptLine("Credential name: "));
  }
  if (name.empty()) return base::Fail("a credential needs a name", "usage");
  std::string type = config::NormalizeAuthType(a.Value("type"));
  if (type.empty()) {
    PK_ASSIGN(std::string answer, io.PromptLine("Type (bearer, basic, api_key, custom): "));
    type = config::NormalizeAuthType(answer);
  }
  PK_ASSIGN(config::Credential cred, BuildCredential(type, io, a));
  PK_TRY(config::ParseAuthConfig(cred));
  PK_ASSIGN(ScopeFile f, LoadScopeConfigForChange(a.Scope, cwd, paths));
  // Only the chosen scope's file is searched, so the same name in another scope does not count.
  // Without this check the assignment below would silently overwrite the entry.
  if (f.Config.Credentials.count(name))
    return base::Fail(fmt::format("credential \"{}\" already exists in {}", name, f.Path), base::codes::kExists);
  f.Config.Credentials[name] = cred;
  PK_TRY(SaveScopeFile(f));
  io.Out(fmt::format("Credential \"{}\" saved in {}\n", name, f.Path));
  return {};
}

// An edit builds the credential anew: options, form and stored values are gathered in the
// arguments, and BuildCredential reads them from there. For a stored basic credential edited
// outside the form with only --password, the stored user name is filled in and no question is
// asked.
base::Status Edit(const std::vector<std::string>& words, std::string_view cwd, ManageIO& io,
                  const config::HomePaths& paths) {
  PK_ASSIGN(ManageArgs a, ParseManageArgs(words, kScopeUser));
  PK_TRY(CheckOptions(a, "credential edit", {"interactive", "name", "type", "located-in", "location", "username", "password", "token", "key", "value", "field", "header", "query", "cookie"}, 1));
  std::string name(base::TrimSpace(a.Name));
  if (name.empty()) name = base::TrimSpace(a.Value("name"));
  if (name.empty()) return base::Fail("credential edit: name the credential to edit", "usage");
  a.Scope = ScopeHolding(a, cwd, paths, [&](const config::Config& c) { return c.Credentials.count(name) > 0; });
  PK_ASSIGN(ScopeFile f, LoadScopeConfigForChange(a.Scope, cwd, paths));
  // The name is looked up again in the file that was loaded, so a scope without it ends in
  // kNotFound and the iterator is never followed past the end.
  auto it = f.Config.Credentials.find(name);
  if (it == f.Config.Credentials.end())
    return base::Fail(fmt::format("credential \"{}\" is not in {}", name, f.Path), base::codes::kNotFound);
  const config::Credential current = it->second;
  const std::string current_type = config::NormalizeAuthType(current.Type);
  if (WantsInteractiveForm(io, a)) {
    if (!io.asker()) io.Out(fmt::format("Editing credential \"{}\" ({})\n", name, current_type));
    PK_TRY(PromptCredentialParameters(io, current_type, current.Parameters, a));
  }
  // Read after the form, which is handed the same arguments. With no type given the credential
  // keeps its own.
  std::string type = config::NormalizeAuthType(a.Value("type"));
  if (type.empty()) type = current_type;
  // Goes by the stored type, not the new one. From bearer to basic only the token is carried over,
  // which basic does not read, so user name and password must come from options or questions.
  FillFromExistingCredential(a, current_type, current.Parameters);
  PK_ASSIGN(config::Credential cred, BuildCredential(type, io, a));
  PK_TRY(config::ParseAuthConfig(cred));
  // The iterator still points into f.Config, as nothing has changed the map since the lookup;
  // saving f therefore writes the new credential.
  it->second = cred;
  PK_TRY(SaveScopeFile(f));
  io.Out(fmt::format("Credential \"{}\" updated in {}\n", name, f.Path));
  return {};
}

// The name is taken from the bare word only: there is no --name and no question, unlike in Create.
base::Status Delete(const std::vector<std::string>& words, std::string_view cwd, ManageIO& io,
                    const config::HomePaths& paths) {
  PK_ASSIGN(ManageArgs a, ParseManageArgs(words, kScopeUser));
  PK_TRY(CheckOptions(a, "credential delete", {}, 1));
  std::string name(base::TrimSpace(a.Name));
  if (name.empty()) return base::Fail("credential delete: name the credential to delete", "usage");
  a.Scope = ScopeHolding(a, cwd, paths, [&](const config::Config& c) { return c.Credentials.count(name) > 0; });
  PK_ASSIGN(ScopeFile f, LoadScopeConfigForChange(a.Scope, cwd, paths));
  // erase returns how many entries went, 0 or 1. On 0 the command ends here and the file is not
  // written.
  if (!f.Config.Credentials.erase(name))
    return base::Fail(fmt::format("credential \"{}\" is not in {}", name, f.Path), base::codes::kNotFound);
  PK_TRY(SaveScopeFile(f));
  io.Out(fmt::format("Credential \"{}\" deleted from {}\n", name, f.Path));
  return {};
}

// The option and the key part of a field, never its value.
std::string OptionLabel(std::string_view option, std::string_view key) {
  // Gives "--header X-Id=…" when the key is known and just "--header" when it is not.
  if (key.empty()) return fmt::format("--{}", option);
  return fmt::format("--{} {}=…", option, key);
}

}  // namespace

// The placement is fixed for --header, --query and --cookie, and empty for --field, whose text may
// carry its own. "query:page=a=b" splits at the first "=" into "query:page" and "a=b"; the colon
// then gives the placement "query" and the key "page".
base::Result<CustomField> ParseCustomField(std::string_view raw, std::string_view fixed) {
  std::string_view text = base::TrimSpace(raw);
  if (text.empty()) return base::Fail("empty custom field", "usage");
  auto eq = text.find('=');
  // Only the part before "=" is ever quoted: a header typed with ":" by
  // mistake carries its secret after it.
  if (eq == std::string_view::npos)
    return base::Fail("a custom field is written KEY=VALUE (no \"=\" found)", "usage");
  CustomField f;
  std::string key(base::TrimSpace(text.substr(0, eq)));
  // Later "=" signs belong to the value. Blanks right after the first one stay too, since only the
  // text as a whole was trimmed.
  f.Value = std::string(text.substr(eq + 1));
  std::string where = fixed.empty() ? "header" : std::string(fixed);
  if (fixed.empty()) {
    // A colon counts as a prefix only with --field. In "--header a:b=1" it stays in the key, and
    // the name check below refuses it; a colon in first place fails there as well.
    auto colon = key.find(':');
    if (colon != std::string::npos && colon > 0) {
      where = base::ToLower(key.substr(0, colon));
      key = std::string(base::TrimSpace(std::string_view(key).substr(colon + 1)));
    }
  }
  if (where != "header" && where != "query" && where != "cookie")
    return base::Fail("a custom field's placement must be header, query or cookie", "usage");
  if (key.empty()) return base::Fail("a custom field needs a key before \"=\"", "usage");
  // "Authorization: Bearer sk-…=" would store a name ending in the secret,
  // and names are listed in the clear: a name is one token, nothing else.
  auto name_char = [&](unsigned char c) {
    if (std::isalnum(c)) return true;
    // Query and cookie names may hold brackets, as in "ids[]", but not "&", which separates query
    // parameters.
    std::string_view extra = where == "header" ? "!#$%&'*+-.^_`|~" : "!#$%'*+-.^_`|~[]";
    return extra.find(static_cast<char>(c)) != std::string_view::npos;
  };
  // The bytes are taken as unsigned because isalnum is undefined for negative values other than
  // EOF.
  for (unsigned char c : key)
    if (!name_char(c))
      return base::Fail("a custom field's key must be a valid " + where + " name (letters, digits and -_.), written KEY=VALUE",
                        "usage");
  f.Key = key;
  f.LocatedIn = where;
  return f;
}

// The result has the --field entries first, then header, query and cookie, whatever their order on
// the command line. The first bad one ends the parse. No fields at all is a success with an empty
// list, which the callers test for.
base::Result<std::vector<CustomField>> ParseCustomFields(const ManageArgs& a) {
  std::vector<CustomField> out;
  auto key_part = [](const std::string& text) {
    std::string_view t = base::TrimSpace(text);
    auto eq = t.find('=');
    // Without "=" the whole text could be the secret, so none of it is quoted.
    std::string_view key = eq == std::string_view::npos ? std::string_view() : t.substr(0, eq);
    // A header typed as "Name: Bearer secret=..." puts the secret before the
    // "=": keep only the first word.
    if (auto sp = key.find_first_of(" \t"); sp != std::string_view::npos) key = key.substr(0, sp);
    return std::string(key);
  };
  if (auto it = a.AllValues.find("field"); it != a.AllValues.end()) {
    for (const auto& v : it->second) {
      auto f = ParseCustomField(v, "");
      if (!f) return base::Fail(std::move(f.error()).Wrap(OptionLabel("field", key_part(v))));
      out.push_back(*f);
    }
  }
  for (const char* opt : {"header", "query", "cookie"}) {
    auto it = a.AllValues.find(opt);
    if (it == a.AllValues.end()) continue;
    for (const auto& v : it->second) {
      auto f = ParseCustomField(v, opt);
      if (!f) return base::Fail(std::move(f.error()).Wrap(OptionLabel(opt, key_part(v))));
      out.push_back(*f);
    }
  }
  return out;
}

// The first word picks the command and the rest goes to it unread. Help comes back as an error
// with kHelpCode, which lets a caller tell it from a mistake.
base::Status ManageCredentials(const std::vector<std::string>& words, std::string_view cwd, ManageIO& io,
                               const config::HomePaths& paths) {
  if (words.empty()) return base::Fail("usage: pelkaris credential list|create|edit|delete\n\n" + ManageHelpText(), "usage");
  const std::string& sub = words.front();
  std::vector<std::string> rest(words.begin() + 1, words.end());
  if (sub == "-h" || sub == "--help") return base::Fail(ManageHelpText(), kHelpCode);
  if (sub == "list" || sub == "ls") {
    PK_ASSIGN(ManageArgs a, ParseManageArgs(rest, kScopeUser));
    PK_TRY(CheckOptions(a, "credential list", {}, 0));
    return List(cwd, io, paths);
  }
  if (sub == "create") return Create(rest, cwd, io, paths);
  if (sub == "edit") return Edit(rest, cwd, io, paths);
  if (sub == "delete" || sub == "rm") return Delete(rest, cwd, io, paths);
  return base::Fail(fmt::format("unknown credential command \"{}\"\n\n{}", sub, ManageHelpText()), "usage");
}

}  // namespace pelkaris::cli
