#pragma once
// The run inbox: another process appends follow-up messages, one JSON
// object per line, to <inbox>/messages.jsonl; the running turn drains the
// lines written since its last poll as user messages. `follow-up` is the
// writer.
#include <cstdint>
#include <mutex>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/read_gate.h"
#include "base/error.h"
#include "conversation/message.h"

namespace pelkaris::headless {

inline constexpr std::string_view kInboxFileName = "messages.jsonl";
// Longest line the reader accepts; a longer one is skipped.
inline constexpr size_t kMaxInboxLineBytes = 4u << 20;

// <cwd>/.pelkaris/inbox; "" when cwd is blank.
std::string DefaultInboxDir(std::string_view cwd);

// A run's mark that it reads an inbox: a shared lock, held while the run
// lives, on a file in the program home's inbox folder named after the
// inbox (the inbox folder itself stays as the run found it). `follow-up`
// looks for it to tell the user when no run reads a message now.
class InboxReaderMark {
 public:
  InboxReaderMark() = default;
  // Best effort: without a home to mark in, there is no mark.
  static InboxReaderMark Take(const std::string& home_inbox_dir, const std::string& inbox_dir);
  InboxReaderMark(InboxReaderMark&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  InboxReaderMark& operator=(InboxReaderMark&& o) noexcept;
  ~InboxReaderMark();

 private:
  int fd_ = -1;
};
// Whether a live run holds its mark on inbox_dir.
bool InboxHasReader(const std::string& home_inbox_dir, const std::string& inbox_dir);

struct InboxEntry {
  std::string text;
  std::vector<std::string> media;
};

class RunInbox {
 public:
  RunInbox(std::string dir, std::string cwd) : dir_(std::move(dir)), cwd_(std::move(cwd)) {}
  // What the deny rules keep from the files a message mentions; set once,
  // before the first drain.
  void SetReadGate(base::ReadGatePtr gate) { gate_ = std::move(gate); }

  std::string Path() const;
  // The complete lines appended since the last drain, as user messages in
  // file order. Every complete line is consumed exactly once, by whichever
  // run of the folder drains first: the drained lines are cut from the file
  // under a lock the writer takes too. A line that does not decode, or whose
  // images cannot be read, is logged and skipped. A last line without its
  // line feed (a writer caught mid-write) waits for the next drain.
  // ctx is the run's: building a message stops when it is done.
  base::Result<std::vector<conversation::Message>> Drain(const base::Context& ctx = base::Context());

  base::Result<conversation::Message> EntryToMessage(const InboxEntry& entry,
                                                     const base::Context& ctx = base::Context()) const;

 private:
  std::string dir_;
  std::string cwd_;
  base::ReadGatePtr gate_;
  std::mutex mu_;
  // Only for a file this run may not change: how far it has read.
  uint64_t offset_ = 0;
  uint64_t inode_ = 0;
};

// Stages the media (absolute paths of readable images) and appends one
// line with a single write, then syncs the file.
base::Status AppendInboxMessage(std::string_view dir, std::string_view cwd, std::string_view text,
                                const std::vector<std::string>& media);
base::Result<std::vector<std::string>> StageFollowUpMedia(std::string_view cwd, const std::vector<std::string>& media);

struct FollowUpOptions {
  std::string inbox;
  std::string cwd;
  std::string text;
  std::vector<std::string> media;
};
base::Result<FollowUpOptions> ParseFollowUpFlags(const std::vector<std::string>& args);
// Resolves the inbox folder (and checks the cwd); returns the folder.
base::Result<std::string> ResolveFollowUpTarget(FollowUpOptions& opts);
const std::string& FollowUpHelpText();

// `pelkaris follow-up`: 0 written, 2 usage or media problem, 3 other failure.
int FollowUpCommand(const std::vector<std::string>& args, int out_fd, int err_fd);

}  // namespace pelkaris::headless
