#include "integrations/import_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <set>

#include "base/file_lock.h"
#include "base/fs.h"
#include "base/paths.h"
#include "config/codec.h"

namespace pelkaris::integrations {

using base::Json;

namespace {

std::string ItemLabel(const Item& it) { return fmt::format("import {} {}", it.Kind, it.Name); }

bool IsCopyKind(std::string_view kind) { return kind == kinds::kSkill || kind == kinds::kAgent; }

bool IsConfigKind(std::string_view kind) { return kind == kinds::kMcp || kind == kinds::kHooks; }

// Lexically below folder (never the folder itself).
bool StrictlyInside(const std::string& path, const std::string& folder) {
  std::string p = base::CleanPath(path);
  std::string f = base::CleanPath(folder);
  return !f.empty() && p.size() > f.size() + 1 && p.starts_with(f) && (f == "/" || p[f.size()] == '/');
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

base::Status RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::FailErrno("remove " + path, ec.value());
  return {};
}

// The configuration of the scope, read strictly once and kept in memory
// while a run changes it.
class ConfigEdit {
 public:
  explicit ConfigEdit(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  base::Result<Json*> Object() {
    if (!obj_) {
      PK_ASSIGN(Json o, ReadConfigObjectStrict(path_));
      obj_ = std::move(o);
    }
    return &*obj_;
  }
  base::Result<Json> Member(std::string_view key) {
    PK_ASSIGN(Json * o, Object());
    return ObjectMemberStrict(*o, key, path_);
  }
  // The event's list of hook groups; absent or null gives nothing.
  base::Result<const Json*> EventList(const Json& hooks, const std::string& event) {
    const Json* list = base::Find(hooks, event);
    if (list == nullptr || list->is_null()) return static_cast<const Json*>(nullptr);
    if (!list->is_array())
      return base::Fail(fmt::format("config {}: hooks of \"{}\" are no JSON array", path_, event),
                        base::codes::kInvalid);
    return list;
  }
  void Set(std::string_view key, Json value) {
    (*obj_)[std::string(key)] = std::move(value);
    changed_ = true;
  }
  bool changed() const { return changed_; }
  // The object as it stands when it was read (or changed) in this run.
  const Json* Loaded() const { return obj_ ? &*obj_ : nullptr; }
  // With verify, what would be written must load as the program's own
  // configuration, or nothing is written: an import never leaves a file
  // that stops every later start (an undo only takes out, and works on a
  // file someone broke by hand).
  base::Status Flush(bool verify) {
    if (!changed_) return {};
    if (verify) {
      config::Config probe;
      if (auto st = config::DecodeConfig(*obj_, probe); !st)
        return base::Fail(st.error().Wrap(fmt::format("config {} would not load after the import", path_)));
    }
    PK_TRY(WriteConfigObject(path_, *obj_));
    changed_ = false;
    return {};
  }

 private:
  std::string path_;
  std::optional<Json> obj_;
  bool changed_ = false;
};

// The members apply will merge into must have a shape it can merge into;
// checked before the first change so a bad file stops a clean apply.
base::Status CheckConfigShape(ConfigEdit& cfg, const std::vector<Item>& items) {
  PK_TRY(cfg.Object());
  for (const auto& it : items) {
    if (!it.Skip.empty()) continue;
    if (it.Kind == kinds::kMcp) PK_TRY(cfg.Member("mcpServers"));
    if (it.Kind == kinds::kHooks) {
      PK_ASSIGN(Json hooks, cfg.Member("hooks"));
      PK_TRY(cfg.EventList(hooks, it.Name));
    }
  }
  return {};
}

// After a project undo, what the imports created and left empty goes too:
// an empty configuration file and the empty folders of .pelkaris. Only
// empty folders are removed, so nothing anyone put there is lost.
void TidyProject(const ImportOptions& opts, ConfigEdit& cfg) {
  if (const Json* o = cfg.Loaded()) {
    bool empty = true;
    for (auto it = o->begin(); it != o->end(); ++it) {
      bool dropped = (it.key() == "mcpServers" || it.key() == "hooks") &&
                     (it->is_null() || (it->is_object() && it->empty()));
      if (!dropped) empty = false;
    }
    if (empty) ::unlink(cfg.path().c_str());
  }
  // The lock beside a file that is not there guards nothing; a waiter on it
  // finds the name changed and takes the new one.
  if (!Exists(cfg.path())) ::unlink((cfg.path() + ".lock").c_str());
  for (const auto& dir : {SkillsTargetDir(true, opts), AgentsTargetDir(true, opts),
                          base::JoinPath(opts.Project, ".pelkaris")})
    ::rmdir(dir.c_str());
}

// The user configuration's lock guards the state file too (only imports
// write it, and every import holds that lock), then the project's
// configuration is locked for a project import, in that order. With create
// false, a project folder without a .pelkaris holds nothing to change and
// no folder is made for a lock.
struct ImportLocks {
  base::FileLock user, project;
};
base::Result<ImportLocks> LockImportFiles(bool project, const ImportOptions& opts, bool create) {
  ImportLocks locks;
  PK_TRY(base::EnsureDir(std::filesystem::path(opts.Config).parent_path(), 0755));
  PK_ASSIGN(locks.user, base::LockFileFor(opts.Config));
  if (!project) return locks;
  const std::string path = ImportConfigPath(true, opts);
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!create && !Exists(folder.string())) return locks;
  PK_TRY(base::EnsureDir(folder, 0755));
  PK_ASSIGN(locks.project, base::LockFileFor(path));
  return locks;
}

base::Status ApplyItem(std::string_view source, Item& it, ConfigEdit& cfg) {
  if (IsCopyKind(it.Kind)) {
    if (auto st = CopyPath(it.From, it.To); !st) {
      // The target did not exist when the scan looked: a half copy is ours.
      (void)RemoveTree(it.To);
      return st;
    }
    it.Sum = TreeDigest(it.To);
    return {};
  }
  if (it.Kind == kinds::kMcp) {
    PK_ASSIGN(Json servers, cfg.Member("mcpServers"));
    Json entry = it.Server ? config::McpServerToJson(*it.Server) : it.Value.value_or(Json::object());
    it.Value = entry;
    servers[it.Name] = std::move(entry);
    cfg.Set("mcpServers", std::move(servers));
    return {};
  }
  if (it.Kind == kinds::kHooks) {
    PK_ASSIGN(Json hooks, cfg.Member("hooks"));
    PK_ASSIGN(const Json* current, cfg.EventList(hooks, it.Name));
    Json merged = MergeJSONArrays(current, it.Value ? &*it.Value : nullptr);
    hooks[it.Name] = std::move(merged);
    cfg.Set("hooks", std::move(hooks));
    return {};
  }
  if (it.Kind == kinds::kInstructions) {
    PK_ASSIGN(it.Sum, AppendInstructionsBlock(it.To, source, it.From));
    return {};
  }
  return {};
}

}  // namespace

base::Json ItemToJson(const Item& it) {
  Json o = Json::object();
  o["kind"] = it.Kind;
  o["name"] = it.Name;
  o["from"] = it.From;
  if (!it.To.empty()) o["to"] = it.To;
  if (!it.Skip.empty()) o["skip"] = it.Skip;
  if (!it.Sum.empty()) o["sum"] = it.Sum;
  if (it.Value) o["value"] = *it.Value;
  return o;
}

base::Result<Item> ItemFromJson(const base::Json& v) {
  if (!v.is_object()) return base::Fail("import item is no JSON object", base::codes::kInvalid);
  Item it;
  const std::pair<const char*, std::string*> fields[] = {{"kind", &it.Kind}, {"name", &it.Name}, {"from", &it.From},
                                                         {"to", &it.To},     {"skip", &it.Skip}, {"sum", &it.Sum}};
  for (auto [key, field] : fields) {
    const Json* m = base::Find(v, key);
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string()) return base::Fail(fmt::format("import item: \"{}\" is no string", key), base::codes::kInvalid);
    *field = m->get<std::string>();
  }
  if (const Json* m = base::Find(v, "value"); m != nullptr && !m->is_null()) it.Value = *m;
  return it;
}

base::Json RecordToJson(const Record& r) {
  Json o = Json::object();
  o["source"] = r.Source;
  if (!r.Project.empty()) o["project"] = r.Project;
  o["at"] = conversation::FormatRFC3339(r.At);
  Json items = Json::array();
  for (const auto& it : r.Items) items.push_back(ItemToJson(it));
  o["items"] = std::move(items);
  return o;
}

base::Result<Record> RecordFromJson(const base::Json& v) {
  if (!v.is_object()) return base::Fail("import record is no JSON object", base::codes::kInvalid);
  Record r;
  r.Source = base::GetString(v, "source");
  r.Project = base::GetString(v, "project");
  if (const Json* at = base::Find(v, "at"); at && at->is_string()) {
    PK_ASSIGN(r.At, conversation::ParseRFC3339(at->get<std::string>()));
  }
  if (const Json* items = base::Find(v, "items"); items && !items->is_null()) {
    if (!items->is_array()) return base::Fail("import record: \"items\" is no JSON array", base::codes::kInvalid);
    for (const auto& e : *items) {
      PK_ASSIGN(Item it, ItemFromJson(e));
      r.Items.push_back(std::move(it));
    }
  }
  return r;
}

base::Result<std::vector<Record>> ReadImportRecords(const std::string& path) {
  bool truncated = false;
  auto text = base::ReadRegularFileLimited(path, kMaxImportFile, &truncated);
  if (!text) {
    if (text.error().Is(base::codes::kNotFound)) return std::vector<Record>{};
    return std::unexpected(std::move(text.error()).Wrap("read import state " + path));
  }
  if (truncated) return base::Fail("read import state " + path + ": too large", base::codes::kInvalid);
  auto v = base::ParseJson(*text);
  if (!v) return std::unexpected(std::move(v.error()).Wrap("parse import state " + path));
  std::vector<Record> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return base::Fail("import state " + path + " holds no JSON array", base::codes::kInvalid);
  for (const auto& e : *v) {
    auto r = RecordFromJson(e);
    if (!r) return std::unexpected(std::move(r.error()).Wrap("import state " + path));
    out.push_back(std::move(*r));
  }
  return out;
}

base::Status WriteImportRecords(const std::string& path, const std::vector<Record>& records) {
  std::string text = "null\n";
  if (!records.empty()) {
    Json arr = Json::array();
    for (const auto& r : records) arr.push_back(RecordToJson(r));
    text = base::DumpJson(arr, 2) + "\n";
  }
  struct stat st {};
  mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
  if (auto w = base::WriteFileAtomic(path, text, mode, 0755); !w)
    return std::unexpected(std::move(w.error()).Wrap("write import state " + path));
  return {};
}

ApplyResult ApplyImport(std::string_view source, bool project, std::vector<Item> items, const std::string& state_path,
                        const ImportOptions& opts) {
  ApplyResult res;
  res.Rec.Source = std::string(source);
  res.Rec.At = conversation::Timestamp::Now();
  if (project) res.Rec.Project = opts.Project;

  bool any = std::any_of(items.begin(), items.end(), [](const Item& it) { return it.Skip.empty(); });
  if (!any) return res;
  // The state file and the configuration are read, changed and written
  // under their locks.
  auto locks = LockImportFiles(project, opts, true);
  if (!locks) {
    res.Status = std::unexpected(std::move(locks.error()));
    return res;
  }
  // Read what will be written back before the first change, so a file that
  // cannot be understood stops the import while nothing has happened yet.
  auto records = ReadImportRecords(state_path);
  if (!records) {
    res.Status = std::unexpected(std::move(records.error()));
    return res;
  }
  ConfigEdit cfg(ImportConfigPath(project, opts));
  bool needs_config = std::any_of(items.begin(), items.end(),
                                  [](const Item& it) { return it.Skip.empty() && IsConfigKind(it.Kind); });
  if (needs_config) {
    if (auto st = CheckConfigShape(cfg, items); !st) {
      res.Status = std::move(st);
      return res;
    }
  }

  base::Status failed;
  for (auto& it : items) {
    if (!it.Skip.empty()) continue;
    if (auto st = ApplyItem(source, it, cfg); !st) {
      failed = std::unexpected(std::move(st.error()).Wrap(ItemLabel(it)));
      break;
    }
    res.Rec.Items.push_back(it);
  }
  if (auto st = cfg.Flush(true); !st) {
    // The merged entries never reached the file: they are not recorded.
    std::erase_if(res.Rec.Items, [](const Item& it) { return IsConfigKind(it.Kind); });
    if (failed) failed = std::unexpected(std::move(st.error()));
  }
  if (!res.Rec.Items.empty()) {
    records->push_back(res.Rec);
    auto st = WriteImportRecords(state_path, *records);
    if (failed && !st) failed = std::move(st);
  }
  res.Status = std::move(failed);
  return res;
}

UndoResult UndoImport(std::string_view source, bool project, const std::string& state_path,
                      const ImportOptions& opts, bool dry_run) {
  UndoResult res;
  const std::string key = project ? opts.Project : std::string();
  // A dry run writes nothing and needs no lock (every write is a rename).
  base::Result<ImportLocks> locks = ImportLocks{};
  if (!dry_run) locks = LockImportFiles(project, opts, false);
  if (!locks) {
    res.Status = std::unexpected(std::move(locks.error()));
    return res;
  }
  auto records = ReadImportRecords(state_path);
  if (!records) {
    res.Status = std::unexpected(std::move(records.error()));
    return res;
  }
  ConfigEdit cfg(ImportConfigPath(project, opts));
  const std::string instructions_target = InstructionsTargetPath(project, opts);
  // What a dry run has taken back so far, so later records see it gone.
  std::set<std::string> gone;
  std::map<std::string, std::optional<std::string>> texts;

  auto take_back = [&](const Item& it) -> base::Status {
    if (it.Kind == kinds::kMcp) {
      PK_ASSIGN(Json servers, cfg.Member("mcpServers"));
      const Json* entry = base::Find(servers, it.Name);
      if (entry == nullptr || !it.Value || !JSONEqual(*entry, *it.Value)) {
        res.Left.push_back(it);
        return {};
      }
      servers.erase(it.Name);
      cfg.Set("mcpServers", std::move(servers));
      res.Removed.push_back(it);
      return {};
    }
    if (it.Kind == kinds::kHooks) {
      PK_ASSIGN(Json hooks, cfg.Member("hooks"));
      PK_ASSIGN(const Json* list, cfg.EventList(hooks, it.Name));
      if (list != nullptr) {
        auto rest = SubtractJSONArrays(list, it.Value ? &*it.Value : nullptr);
        if (rest) {
          hooks[it.Name] = std::move(*rest);
        } else {
          hooks.erase(it.Name);
        }
        cfg.Set("hooks", std::move(hooks));
      }
      res.Removed.push_back(it);
      return {};
    }
    if (IsCopyKind(it.Kind)) {
      const std::string folder =
          it.Kind == kinds::kSkill ? SkillsTargetDir(project, opts) : AgentsTargetDir(project, opts);
      // The state file names what to delete; never anything outside the
      // folders an import writes to.
      if (!StrictlyInside(it.To, folder)) {
        res.Left.push_back(it);
        return {};
      }
      if (gone.count(it.To) || !Exists(it.To)) return {};
      if (it.Sum.empty() || TreeDigest(it.To) != it.Sum) {
        res.Left.push_back(it);
        return {};
      }
      if (!dry_run) PK_TRY(RemoveTree(it.To));
      gone.insert(it.To);
      res.Removed.push_back(it);
      return {};
    }
    if (it.Kind == kinds::kInstructions) {
      if (base::CleanPath(it.To) != base::CleanPath(instructions_target)) {
        res.Left.push_back(it);
        return {};
      }
      if (!dry_run) {
        PK_ASSIGN(BlockState state, RemoveInstructionsBlock(it.To, source, it.From, it.Sum));
        (state == BlockState::kChanged ? res.Left : res.Removed).push_back(it);
        return {};
      }
      auto cached = texts.find(it.To);
      if (cached == texts.end()) {
        auto text = base::ReadRegularFileLimited(it.To, kMaxImportFile);
        if (!text && !text.error().Is(base::codes::kNotFound))
          return std::unexpected(std::move(text.error()).Wrap("read instructions " + it.To));
        cached = texts.emplace(it.To, text ? std::optional<std::string>(*text) : std::nullopt).first;
      }
      BlockCut cut;
      if (cached->second) cut = CutInstructionsBlock(*cached->second, source, it.From, it.Sum);
      if (cut.State == BlockState::kRemoved) cached->second = cut.Text;
      (cut.State == BlockState::kChanged ? res.Left : res.Removed).push_back(it);
      return {};
    }
    res.Removed.push_back(it);
    return {};
  };

  std::vector<Record> kept;
  bool matched = false;
  for (auto r = records->rbegin(); r != records->rend(); ++r) {
    if (r->Source != source || r->Project != key) {
      kept.insert(kept.begin(), *r);
      continue;
    }
    matched = true;
    for (const auto& it : r->Items) {
      if (auto st = take_back(it); !st) {
        res.Status = std::move(st);
        return res;
      }
    }
    if (!dry_run) {
      if (auto st = cfg.Flush(false); !st) {
        res.Status = std::move(st);
        return res;
      }
    }
  }
  if (!matched) {
    res.Status = base::Fail(fmt::format("nothing imported from {} for the {} to take back", SourceTitle(source),
                                        project ? "project" : "user"),
                            base::codes::kNotFound);
    return res;
  }
  if (dry_run) return res;
  res.Status = WriteImportRecords(state_path, kept);
  if (project && res.Status) TidyProject(opts, cfg);
  return res;
}

}  // namespace pelkaris::integrations
