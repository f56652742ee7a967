#pragma once
// The message model shared by sessions, the turn loop, the provider clients
// and the front ends: roles, content parts, tool calls, reasoning blocks, and
// the views of a message as text (screen, compaction summary, provider,
// storage). Also the program's own note markers: each producer below is
// paired with the recogniser that finds what it wrote.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pelkaris::conversation {

// Roles are texts (a stored session may carry any); these are the ones used.
using Role = std::string;
namespace roles {
inline constexpr std::string_view kSystem = "system";
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kAssistant = "assistant";
inline constexpr std::string_view kTool = "tool";
}  // namespace roles

// A failed tool call's result starts with this in the stored session, as
// the model reads it; the stored text is the only record of the failure.
inline constexpr std::string_view kToolFailurePrefix = "ERROR: ";
std::string ToolFailureText(std::string_view reason);
// Whether a stored tool result is a failure, and the reason without the prefix.
bool IsToolFailureText(std::string_view content);
std::string_view ToolFailureReason(std::string_view content);

using ContentPartType = std::string;
namespace part_types {
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kImageURL = "image_url";
}  // namespace part_types

// An image of a content part. Shared between copies of a message: storing a
// message blanks the data URL of this one record (see
// StripInlineImagesForStorage), and the turn loop refills it from SourcePath.
struct ImageURL {
  std::string URL;         // "data:" URL or a remote URL
  std::string Detail;      // detail level asked of the provider
  std::string SourcePath;  // local file the image was read from
  bool operator==(const ImageURL&) const = default;
};

struct ContentPart {
  ContentPartType Type;
  std::string Text;
  std::shared_ptr<ImageURL> Image;  // may be null

  static ContentPart MakeText(std::string text);
  static ContentPart MakeImage(std::string url, std::string detail = {}, std::string source_path = {});

  // Compares images by value, not by identity.
  bool operator==(const ContentPart& o) const;
};

struct FunctionCall {
  std::string Name;
  std::string Arguments;  // JSON text of the arguments
  bool operator==(const FunctionCall&) const = default;
};

struct ToolCall {
  std::string ID;
  std::string Type;
  FunctionCall Function;
  // Provider-specific data kept with the call, written back as it came.
  // Null when absent.
  base::Json ExtraContent;
  bool operator==(const ToolCall&) const = default;
};

struct ThinkingBlock {
  std::string Text;
  std::string Signature;
  std::string Redacted;
  std::string ID;
  std::string Encrypted;
  bool operator==(const ThinkingBlock&) const = default;
};

struct Message {
  conversation::Role Role;
  std::string Content;
  std::vector<ContentPart> Parts;
  std::string Name;
  std::string ToolCallID;
  std::vector<conversation::ToolCall> ToolCalls;
  std::string Reasoning;
  std::vector<ThinkingBlock> Thinking;
  // On a system message: bytes at the start of Content that stay the same
  // from request to request. Never stored.
  int64_t CachePrefixLen = 0;

  // Some part is an image with a url or source path.
  bool IsMultimodal() const;
  bool HasContentParts() const { return !Parts.empty(); }
  // The text shown on screen.
  std::string DisplayText() const;
  // The text fed to a compaction summary.
  std::string TextForSummary() const;
  // The parts sent to a provider (blank parts dropped; Content as one text
  // part when nothing is left).
  std::vector<ContentPart> APIContentParts() const;
  // The storage form: data URLs of images that can be re-read from their
  // source path are blanked in the shared image record, so the change is
  // seen by every copy of the message (the turn loop refills the URL from
  // the file before the next request). Returns this message.
  const conversation::Message& StripInlineImagesForStorage() const;

  // Field-wise, with images compared by value and CachePrefixLen ignored
  // (it never survives storage).
  bool operator==(const conversation::Message& o) const;
};

// A trimmed user message; with attachments, Parts holds the text (when not
// empty) followed by the attachments.
Message NewUserMessage(std::string_view text, const std::vector<ContentPart>& attachments = {});
Message NewTextMessage(std::string_view role, std::string_view content);

// JSON forms (snake_case keys in record order, empty members left out).
// Reading is lenient: keys match without regard to case, the later of
// repeated keys wins, unknown keys are ignored, null keeps the default; a
// member of the wrong JSON type is an error naming it.
base::Json ToJson(const ImageURL& v);
base::Json ToJson(const ContentPart& v);
base::Json ToJson(const FunctionCall& v);
base::Json ToJson(const ToolCall& v);
base::Json ToJson(const ThinkingBlock& v);
base::Json ToJson(const Message& v);
base::Json ToJson(const std::vector<Message>& v);

base::Result<ImageURL> ImageURLFromJson(const base::Json& j);
base::Result<ContentPart> ContentPartFromJson(const base::Json& j);
base::Result<FunctionCall> FunctionCallFromJson(const base::Json& j);
base::Result<ToolCall> ToolCallFromJson(const base::Json& j);
base::Result<ThinkingBlock> ThinkingBlockFromJson(const base::Json& j);
base::Result<Message> MessageFromJson(const base::Json& j);
base::Result<std::vector<Message>> MessagesFromJson(const base::Json& j);

// ---- The program's own notes inside message text ----

// Marker texts, shared with every recogniser of the program.
namespace markers {
// WrapBlock: context the turn loop adds to a request.
inline constexpr std::string_view kBlockOpen = "<pelkaris-context>\n";
inline constexpr std::string_view kBlockClose = "</pelkaris-context>";
// WrapNote: a note the program appends as a user message; ExtractMarkedSpans
// finds the bodies of these notes again.
inline constexpr std::string_view kNoteOpen = "<pelkaris-notice>\n";
inline constexpr std::string_view kNoteClose = "\n</pelkaris-notice>";
// FormatLabelledNote: a named block (skill bodies, loaded instructions).
// The opening text ends where the quoted name begins (ScanNamedBlocks).
inline constexpr std::string_view kLabelledOpen = "<pelkaris-block name=\"";
inline constexpr std::string_view kLabelledAfterName = "\">\n";
inline constexpr std::string_view kLabelledClose = "\n</pelkaris-block>";
// The lead of notes that stand in for removed content (the placeholder of a
// pruned tool result); IsMarkedNote recognises them.
inline constexpr std::string_view kMarkedNote = "[pelkaris note]";
// TextForSummary's stand-in for an image.
inline constexpr std::string_view kImagePlaceholder = "[image]";
}  // namespace markers

std::string WrapBlock(std::string_view body);
std::string WrapNote(std::string_view text);
std::string FormatLabelledNote(std::string_view label, std::string_view body);
// Begins (after trimming) with a note, block or labelled-note opening.
bool IsInjectedUserText(std::string_view text);
// Begins (after trimming) with kMarkedNote.
bool IsMarkedNote(std::string_view text);
// The bodies of the notes in a text made by WrapNote; empty unless the text
// begins with a note.
std::vector<std::string> ExtractMarkedSpans(std::string_view text);

struct NamedBlock {
  std::string Name;
  std::string Text;
  bool operator==(const NamedBlock&) const = default;
};
std::vector<NamedBlock> ScanNamedBlocks(std::string_view text);
// Names of the labelled blocks in the Content of user and tool messages.
std::set<std::string> CollectBlockNames(const std::vector<Message>& messages);

}  // namespace pelkaris::conversation
