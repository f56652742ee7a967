#pragma once
// The contract every tool implements, the result a call returns, the JSON
// schema helpers tools describe their parameters with, and the lenient
// argument decoding they read the model's arguments with.
//
// A tool object is shared: one registry and its trimmed copies for subagents
// hold the same object, and calls of one batch run in parallel. So a tool
// keeps no per-call state; everything that differs between callers (which
// agent calls, at what spawn depth, for which tool-call id, and how to ask
// the user) arrives per call in a `Caller`.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace pelkaris::tools {

// One entry of the todo list (also carried by tool cards).
struct TodoItem {
  std::string id;
  std::string content;
  std::string status;
  bool operator==(const TodoItem&) const = default;
};
base::Json TodoItemToJson(const TodoItem& item);

// Names the kind of tool card ("write" for the file-writing tools, ...).
using ToolDisplayKind = std::string;

// Detail for the front ends' tool card. Every field is optional; a tool
// fills what its card shows. The file tools use Subject = path, Body = diff,
// CountA/CountB = added/removed lines, Note = problem text, CountC = lines
// of diff left out, Flag = a diff is present; read_file uses Subject = path,
// Summary = title, Preview = preview text, HiddenCount = lines not shown.
struct ToolDisplay {
  ToolDisplayKind Kind;
  std::string Subject;
  std::string Summary;
  std::string Body;
  int64_t CountA = 0;
  int64_t CountB = 0;
  std::string Note;
  int64_t CountC = 0;
  std::chrono::nanoseconds Elapsed{0};
  std::string Preview;
  int64_t HiddenCount = 0;
  bool Flag = false;
  std::string Extra;
  std::vector<TodoItem> Todos;
  bool Flag2 = false;
};

// Line count of a card text: newlines + 1 for a non-empty text, 0 for "".
size_t DisplayLineCount(std::string_view text);
// A card is expandable when lines are hidden, the body has more than 14
// lines or the preview more than 12.
bool Expandable(const ToolDisplay& d);

struct ToolResult {
  std::string Text;     // what the model receives
  bool IsError = false; // Text then holds the reason
  ToolDisplay Display;
  // Forwarded by the executor: ExtraA = image file paths (read_file),
  // ExtraB = inline image data, ExtraC = the MIME types of ExtraB.
  std::vector<std::string> ExtraA;
  std::vector<std::string> ExtraB;
  std::vector<std::string> ExtraC;

  static ToolResult Ok(std::string text) {
    ToolResult r;
    r.Text = std::move(text);
    return r;
  }
  static ToolResult Error(std::string text) {
    ToolResult r;
    r.Text = std::move(text);
    r.IsError = true;
    return r;
  }
};

// Prompts a running tool may raise through the executor. Both return
// nullopt when there is no answer (empty reply, closed channel, ended
// context). Only one prompt waits for the user at a time.
using SecretPrompt =
    std::function<std::optional<std::string>(const base::Context& ctx, std::string_view prompt, bool flag)>;
using QuestionPrompt = std::function<std::optional<std::string>(
    const base::Context& ctx, std::string_view question, const std::vector<std::string>& options,
    bool allow_freeform)>;

// Who a call serves. Made by the executor for every call; never stored in a
// tool, so a tool shared between agents always acts for the right one.
struct Caller {
  std::string agent_name;  // team-member / subagent name; empty for the top-level agent
  int depth = 0;           // spawn depth; 0 for the top-level agent
  std::string call_id;     // id of the tool call being served
  SecretPrompt prompt_secret;      // may be empty
  QuestionPrompt ask_question;     // may be empty

  // A copy carrying the trimmed name; a blank name leaves the copy as it is.
  Caller WithName(std::string_view name) const;
  Caller WithCallId(std::string_view id) const {
    Caller c = *this;
    c.call_id = std::string(id);
    return c;
  }
};

// Destinations for argument decoding. std::optional targets tell "absent or
// null" apart from a zero value (e.g. booleans that default to true).
using ArgTarget = std::variant<std::string*, bool*, int*, int64_t*, double*, std::vector<std::string>*,
                               std::optional<std::string>*, std::optional<bool>*, std::optional<int>*,
                               std::optional<int64_t>*, std::optional<double>*,
                               std::optional<std::vector<std::string>>*, base::Json*>;
struct ArgField {
  std::string_view key;
  ArgTarget target;
};

// Fills targets from a JSON object leniently: a member named exactly like
// a key fills it, else the one member that differs only in ASCII case;
// unknown members are ignored, null leaves a target unchanged, a value of
// the wrong JSON type (or a fraction for an integer) is an error naming the
// member. Two members that both spell a key (letter case aside) are an
// error, never a silent choice. A non-object (other than null) is an error.
base::Status DecodeFields(const base::Json& object, std::initializer_list<ArgField> fields);

// Parses raw argument text leniently: empty text is "{}", invalid UTF-8 in
// strings is accepted (replaced by U+FFFD), a repeated member keeps the last
// value. The value must be an object or null (null decodes as {}).
base::Result<base::Json> ParseArgs(std::string_view raw);

// ParseArgs + DecodeFields.
base::Status DecodeArgs(std::string_view raw, std::initializer_list<ArgField> fields);

// The one spelling of a call's arguments that everyone after the model
// reads: hooks, the permission rules, the approval card and the tool. The
// raw text is parsed as ParseArgs does; each top-level member name is put
// in its schema spelling (the property of `parameters` it matches, letter
// case aside) or, when the schema has no such property, in ASCII lower case;
// the result is compact JSON. Members that name the same parameter (the
// same name twice, or two spellings that differ only in case) make the
// arguments ambiguous: that is an error whose text the model can act on.
base::Result<std::string> CanonicalArgs(std::string_view raw, const base::Json& parameters);

// The decoded arguments of one call.
class ToolArgs {
 public:
  ToolArgs() : json_(base::Json::object()) {}
  static base::Result<ToolArgs> Parse(std::string_view raw);

  const std::string& Raw() const { return raw_; }
  const base::Json& Json() const { return json_; }
  base::Status Decode(std::initializer_list<ArgField> fields) const { return DecodeFields(json_, fields); }

 private:
  std::string raw_;
  base::Json json_;
};

class Tool {
 public:
  virtual ~Tool() = default;
  // Runs one call. An error value means only that the arguments could not
  // be decoded; every failure the model should react to is a result with
  // IsError set. May run concurrently with other calls of the same object.
  virtual base::Result<ToolResult> Call(const base::Context& ctx, const ToolArgs& args,
                                        const Caller& caller) = 0;
  virtual std::string Description() const = 0;
  // Unique within a registry.
  virtual std::string Name() const = 0;
  // JSON schema of the arguments, built with ObjectSchema. Same value on
  // every call.
  virtual base::Json Parameters() const = 0;
};

// Parses raw arguments and calls the tool; a parse failure is returned as
// the call's error, like a decoding failure inside Call.
base::Result<ToolResult> CallTool(Tool& tool, const base::Context& ctx, std::string_view raw_args,
                                  const Caller& caller);

// The kind text of every tool spec: what the provider clients turn into
// their API's function-tool type.
inline constexpr std::string_view kToolSpecKind = "function";

struct ToolSpec {
  std::string Kind{kToolSpecKind};
  std::string Name;
  std::string Description;
  base::Json Parameters;
};

// {"type":"object","properties":...,"required":[...]}; "required" only when
// at least one name is given.
base::Json ObjectSchema(base::Json properties, std::vector<std::string> required = {});
// Parameter schemas: {"type": ..., "description": ...}.
base::Json StringParam(std::string_view description);
base::Json IntegerParam(std::string_view description);
base::Json NumberParam(std::string_view description);
base::Json BooleanParam(std::string_view description);
// {"type":"string","enum":[...],"description":...}
base::Json EnumParam(std::string_view description, const std::vector<std::string>& values);
// {"type":"array","items":{"type":"string"},"description":...}
base::Json StringArrayParam(std::string_view description);
// {"type":"array","items":items,"description":...}
base::Json ArrayParam(std::string_view description, base::Json items);

// Appended by ClipText after a cut.
inline constexpr std::string_view kClipMarker = "\n[... output truncated]";
// Text unchanged when at most limit bytes; otherwise cut back to a UTF-8
// character boundary at or below limit, followed by kClipMarker.
std::string ClipText(std::string_view text, size_t limit);

}  // namespace pelkaris::tools
