#pragma once
// Turning what the user typed (with @-mentions of files and folders and
// references to image files) and images attached beforehand into one user
// message, plus the image helpers used around conversations: reading and
// sniffing images, data URLs, the clipboard, reloading stored images from
// their files, capping the number of images sent, and a one-line summary of
// what a message carries.
//
// Every size limit applies before a file is read whole: a mention of a huge
// file never exhausts memory, a folder mention lists the folder without
// reading what lies below it, and only regular files are opened (without
// blocking, the type checked on what was opened), so a pipe or a device
// named like an image never blocks the prompt.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/read_gate.h"
#include "conversation/message.h"

namespace pelkaris::conversation {

inline constexpr size_t kMaxImageBytes = 4194304;
// Code of the error for an image over kMaxImageBytes.
inline constexpr std::string_view kImageTooLargeCode = "image_too_large";
inline constexpr size_t kMaxMentionTextBytes = 524288;
inline constexpr int kMaxMentionLines = 2000;
inline constexpr size_t kTextTestWindow = 8192;
inline constexpr size_t kFolderListingLimit = 100;
inline constexpr size_t kMinImageBytes = 12;
inline constexpr std::string_view kImageDetail = "high";
inline constexpr int kDefaultImageCap = 20;

// Header markers of the text parts; AttachmentSummary reads them back.
inline constexpr std::string_view kFileMarker = "⟪file ";
inline constexpr std::string_view kFolderMarker = "⟪folder ";
inline constexpr std::string_view kClipboardLabel = "clipboard image";

// The workspace rules applied to mentioned paths. The tool layer supplies
// one over its own resolver; without one, the working folder is the root.
class MentionPathPolicy {
 public:
  virtual ~MentionPathPolicy() = default;
  // The workspace root ("" when none is set).
  virtual std::string Root() const = 0;
  // Absolute, cleaned path, or an error for a path outside what is allowed.
  virtual base::Result<std::string> Resolve(std::string_view path) const = 0;
  // Whether the deny rules keep the file's contents from the model.
  virtual bool ReadDenied(std::string_view) const { return false; }
};

// Accepts paths inside one root folder; gate, when set, is what the deny
// rules keep back.
class RootPathPolicy : public MentionPathPolicy {
 public:
  explicit RootPathPolicy(std::string root, base::ReadGatePtr gate = nullptr);
  std::string Root() const override { return root_; }
  base::Result<std::string> Resolve(std::string_view path) const override;
  bool ReadDenied(std::string_view path) const override { return gate_ && gate_->ReadDenied(path); }

 private:
  std::string root_;
  base::ReadGatePtr gate_;
};

struct PromptMedia {
  std::string Name;
  std::string URL;  // normally a data URL
};

struct TextSpan {
  size_t Start = 0;  // byte offsets into the trimmed prompt
  size_t End = 0;
  std::string Value;
  bool operator==(const TextSpan&) const = default;
};

struct PromptInput {
  std::string Cwd;
  std::string Text;
  std::vector<PromptMedia> Media;
  std::shared_ptr<const MentionPathPolicy> Resolver;  // may be null
  std::function<void(std::string_view path)> MarkRead;  // may be empty
};

// Stops with the context's error once ctx is done.
base::Result<Message> BuildPromptParts(const base::Context& ctx, const PromptInput& in);

struct ImageData {
  std::string Bytes;
  std::string MediaType;
};
// Only a regular file (links followed): a FIFO or device is refused, never waited on.
base::Result<ImageData> ReadImageFile(const std::string& path);
base::Result<std::string> ImageDataURL(std::string_view bytes, std::string_view media_type);
// The media type of PNG, JPEG, GIF or WebP bytes.
base::Result<std::string> SniffImageType(std::string_view bytes);

struct ClipboardImage {
  std::string URL;
  std::string Label;
};
base::Result<ClipboardImage> ClipboardImageDataURL(const base::Context& ctx = base::Context());
base::Result<ImageData> ReadClipboardImage(const base::Context& ctx = base::Context());

// Keeps the newest `max` images; older ones become text placeholders.
std::vector<Message> LimitImages(const std::vector<Message>& messages, int max);
// A lower image cap read from a provider's refusal, or nullopt.
std::optional<int> ImageLimitFromError(const base::Error* err, int current_cap);
// Restores data URLs that storage stripped, from the source files.
base::Result<std::vector<Message>> LoadAttachments(const std::vector<Message>& messages);
base::Result<Message> ReloadImages(const Message& m);
// "Attached: a.cpp" / "Attached 3 items: a.cpp, docs/, shot.png"; "" when none.
std::string AttachmentSummary(const Message& m);

// Steps, exposed for their callers and tests.
std::vector<TextSpan> FindMentions(std::string_view text);
std::vector<TextSpan> FindImageRefs(std::string_view text, std::string_view cwd);
bool LooksLikeText(std::string_view data);
bool MentionsScreenshot(std::string_view prompt);
std::vector<std::string> FindScreenshotCandidates(std::string_view cwd);
std::string StripSpans(std::string_view text, std::vector<TextSpan> spans);
std::string DisplayPath(std::string_view abs, std::string_view root);
base::Result<std::string> FolderListing(const std::string& abs, std::string_view display);

struct NumberedLines {
  std::string Text;
  int First = 0;
  int Last = 0;
  int Total = 0;
  int Hidden = 0;
};
// "%*d|%s\n" per line, numbers right-aligned to the widest shown; first <= 0
// means 1, max <= 0 means 100.
NumberedLines FormatNumberedLines(std::string_view text, int first, int max);
inline constexpr std::string_view kEmptyFileText = "(empty file)";

}  // namespace pelkaris::conversation
