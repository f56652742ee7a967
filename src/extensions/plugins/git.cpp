/*
 * Brings plugin sources onto the local disk with git. MaterializeSource accepts a folder, an
 * owner/repository shorthand or a URL, and CloneAtRevision fetches one given revision; both check
 * their input before a temporary folder is made or git is started. Each git call goes through the
 * local RunGit, which sets the limits and turns failures into one-line errors. On success the
 * second field of the Checkout names the temporary folder to pass to RemoveTempDir once the files
 * are no longer needed; it is empty for a local folder.
 */
#include "extensions/plugins/git.h"

#include <fmt/format.h>


#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"
#include "platform/git.h"

namespace pelkaris::extensions::plugins {

namespace fs = std::filesystem;

namespace {

// Transports git may use for outside sources; "ext" (which runs a command)
// and the rest are refused by git itself through this variable, and by
// CheckGitUrl before git runs.
constexpr std::string_view kAllowedProtocols = "https:ssh:git:file";
// The same four names as in kAllowedProtocols. The two must change together, or a URL accepted
// here would be refused by git.
constexpr std::string_view kAllowedSchemes[] = {"https", "ssh", "git", "file"};
// A second lock on the command-running transport, whatever the environment.
constexpr std::string_view kGitConfig = "protocol.ext.allow=never";
// Large enough for any sane catalogue repository, small enough that a
// hanging server does not hold the command for ever.
constexpr auto kGitTimeout = std::chrono::minutes(10);
// Output is used only to build an error message, so a small cap is enough.
constexpr size_t kMaxGitOutput = 64 * 1024;

// ASCII only and independent of the locale; bytes of a UTF-8 character are not alphanumeric here.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Runs git in folder (empty: where the program runs, for a clone into a
// fresh folder) through the host's one hardened way of running it, with
// the transports limited to the allowed ones.
base::Status RunGit(const base::Context& ctx, const std::string& folder, std::vector<std::string> args,
                    std::string_view url) {
  // The url parameter only labels errors; the address git contacts is the one in args.
  platform::GitCommand cmd;
  cmd.folder = folder;
  cmd.args = std::move(args);
  cmd.config = {std::string(kGitConfig)};
  cmd.env = {"GIT_ALLOW_PROTOCOL=" + std::string(kAllowedProtocols)};
  // Git writes its complaints to standard error; merging puts them in r->out, where the failure
  // branch reads them.
  cmd.merge_stderr = true;
  cmd.max_output = kMaxGitOutput;
  cmd.timeout = kGitTimeout;
  auto r = platform::RunGit(cmd, ctx);
  if (!r) return base::Fail(r.error().Wrap(fmt::format("git {}", url)));
  // Cancellation and timeout are tested before the exit code, so a stopped run is reported by its
  // cause and not as a git failure.
  if (r->cancelled) return base::Fail(ctx.Err().Wrap(fmt::format("git {}", url)));
  if (r->timed_out) return base::Fail(fmt::format("git {}: timed out", url), base::codes::kTimeout);
  if (r->exit_code != 0) {
    // One line: the message becomes a single line of an error report.
    std::vector<std::string> lines;
    // Control sequences are removed before splitting, since the text can come from a remote server
    // and ends up on a terminal. Blank lines are dropped: "fatal: a", an empty line and "  b"
    // become "fatal: a b".
    for (const auto& l : base::SplitLines(base::StripTerminalControls(r->out)))
      if (auto t = base::TrimSpace(l); !t.empty()) lines.emplace_back(t);
    std::string out = base::Join(lines, " ");
    return base::Fail(fmt::format("git {}: {}", url, out.empty() ? fmt::format("exit code {}", r->exit_code) : out));
  }
  return {};
}

base::Result<std::string> NewTempDir() {
  PK_ASSIGN(fs::path dir, base::MakeTempDir("pelkaris-plugin-"));
  return dir.string();
}

}  // namespace

// Exactly one slash can pass, because the repository part does not allow another: "owner/repo" is
// accepted, "a/b/c" is not. Both parts must start with a letter or digit, which rules out "./x",
// "../x" and anything beginning with "-".
bool IsShorthand(std::string_view t) {
  size_t slash = t.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= t.size()) return false;
  std::string_view owner = t.substr(0, slash), repo = t.substr(slash + 1);
  if (!IsAlnum(owner[0]) || !IsAlnum(repo[0])) return false;
  for (char c : owner)
    if (!IsAlnum(c) && c != '-') return false;
  for (char c : repo)
    if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// Abbreviated ids are accepted from 7 digits on: "abc1234" passes, "abc123" does not.
bool ShaOk(std::string_view sha) {
  if (sha.size() < 7 || sha.size() > 64) return false;
  for (char c : sha)
    if (base::HexValue(c) < 0) return false;
  return true;
}

// Follows git's own naming rules and also refuses a leading "-", which could be read as an option.
// "release/1.2" passes; "a..b" and "x/.tmp" do not.
bool RefOk(std::string_view ref) {
  if (ref.empty() || ref.front() == '-' || ref == "@") return false;
  if (ref.front() == '/' || ref.back() == '/' || ref.back() == '.') return false;
  if (ref.find("..") != std::string_view::npos || ref.find("@{") != std::string_view::npos ||
      ref.find("//") != std::string_view::npos)
    return false;
  // unsigned char matters: with a signed char, bytes from 0x80 up would be negative and fail the
  // first test, refusing UTF-8 names.
  for (unsigned char c : ref)
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' || c == '*' || c == '[' ||
        c == '\\')
      return false;
  // Checked for each part, so "v1.lock/x" is refused although the whole name does not end in
  // ".lock".
  for (const auto& part : base::Split(ref, "/"))
    if (part.empty() || part.front() == '.' || part.ends_with(".lock")) return false;
  return true;
}

base::Status CheckGitUrl(std::string_view url) {
  if (url.empty()) return base::Fail("empty git URL", base::codes::kInvalid);
  if (url.front() == '-') return base::Fail(fmt::format("refused git URL \"{}\": it starts with \"-\"", url), base::codes::kInvalid);
  // This message leaves the URL out, as printing it would print the control character too.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return base::Fail("refused git URL: it holds a control character", base::codes::kInvalid);
  if (size_t p = url.find("://"); p != std::string_view::npos) {
    std::string scheme = base::ToLower(url.substr(0, p));
    for (auto s : kAllowedSchemes)
      if (scheme == s) return {};
    return base::Fail(fmt::format("refused git URL \"{}\": transport \"{}\" is not allowed", url, scheme),
                      base::codes::kInvalid);
  }
  // user@host:path is ssh; "::" would pick a transport helper such as ext.
  if (url.starts_with("git@") && url.find("::") == std::string_view::npos) return {};
  return base::Fail(fmt::format("refused git URL \"{}\": not a git URL", url), base::codes::kInvalid);
}

// An empty name does nothing, so the call also fits a Checkout of a local folder. Errors while
// deleting are ignored.
void RemoveTempDir(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

base::Result<Checkout> MaterializeSource(const base::Context& ctx, std::string_view source,
                                         std::string_view clone_prefix) {
  std::string text(base::TrimSpace(source));
  std::error_code ec;
  // An existing folder wins over the shorthand: if "owner/repo" exists below the current
  // directory, it is used and git is not run. The empty second field keeps the user's own folder
  // from being deleted as temporary.
  if (!text.empty() && fs::is_directory(text, ec)) {
    fs::path abs = fs::absolute(text, ec);
    return Checkout{ec ? text : abs.lexically_normal().string(), ""};
  }
  std::string url = IsShorthand(text) ? std::string(clone_prefix) + text + ".git" : text;
  // Caught ahead of CheckGitUrl to give a clearer message for, say, a mistyped folder name.
  if (url.find("://") == std::string::npos && !url.starts_with("git@"))
    return base::Fail(fmt::format("\"{}\" is neither a folder, owner/repository nor a git URL", text),
                      base::codes::kInvalid);
  PK_TRY(CheckGitUrl(url));
  PK_ASSIGN(std::string dir, NewTempDir());
  std::string dest = dir + "/checkout";
  // --end-of-options makes git take the URL and target as plain arguments. The target is a
  // subfolder that does not exist yet, and clone creates it.
  if (auto st = RunGit(ctx, "", {"clone", "-q", "--depth", "1", "--end-of-options", url, dest}, url); !st) {
    RemoveTempDir(dir);
    return base::Fail(std::move(st.error()));
  }
  return Checkout{dest, dir};
}

base::Result<Checkout> CloneAtRevision(const base::Context& ctx, std::string_view url, std::string_view ref,
                                       std::string_view sha) {
  PK_TRY(CheckGitUrl(url));
  if (!sha.empty() && !ShaOk(sha))
    return base::Fail(fmt::format("refused sha \"{}\": not 7 to 64 hex digits", sha), base::codes::kInvalid);
  // A sha takes precedence over a ref, so the ref is checked only when it will be used. With
  // neither, HEAD of the remote is fetched.
  if (sha.empty() && !ref.empty() && !RefOk(ref))
    return base::Fail(fmt::format("refused ref \"{}\"", ref), base::codes::kInvalid);
  std::string rev = !sha.empty() ? std::string(sha) : !ref.empty() ? std::string(ref) : "HEAD";
  PK_ASSIGN(std::string dir, NewTempDir());
  std::string dest = dir + "/checkout";
  std::string u(url);
  // Init and fetch are used in place of clone because a fetch can ask for a commit id as well as a
  // branch or tag. The first step has no folder, since init is what creates dest; the others run
  // inside it, and FETCH_HEAD is whatever the fetch just brought.
  const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
      {"", {"init", "-q", dest}},
      {dest, {"fetch", "-q", "--depth", "1", "--end-of-options", u, rev}},
      {dest, {"checkout", "-q", "FETCH_HEAD"}},
  };
  for (const auto& [folder, step] : steps) {
    if (auto st = RunGit(ctx, folder, step, url); !st) {
      RemoveTempDir(dir);
      return base::Fail(std::move(st.error()));
    }
  }
  return Checkout{dest, dir};
}

}  // namespace pelkaris::extensions::plugins
