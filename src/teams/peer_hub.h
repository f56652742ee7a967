#pragma once
// The peer hub: running sessions of the program on one machine find each
// other and exchange short messages. Each session with a hub publishes a
// registration file in <home>/peers and listens on a Unix-domain socket of
// its own; other sessions of the same user read the registrations, connect,
// present the session's token and send newline-delimited JSON envelopes.
//
// Trust rests on the file system: the peer folder and the temporary socket
// folder must be folders of this user with no group or other bits (checked
// with lstat after creation; the hub does not start otherwise), sockets are
// bound inside them, registration files are 0600 and created without
// following links. Tokens are compared in constant time and never logged.
// What arrives is still another session's text: it reaches the model only
// labelled as such (FormatPeerMessages), never as the user's own prompt.
//
// Threading: one mutex guards the hub's state; the accept loop and every
// connection run on threads of their own, joined by Close. Nothing is sent
// while the mutex is held: idle notices go out on a worker thread.
//
// Wiring, by a front end:
//   auto hub = PeerHub::Make(home, session_id, name, cwd, policy);
//   if (hub->Start()) runtime.Peers = hub;   // a failed start: no hub
//   ... on exit hub->Close();
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/services.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace pelkaris::teams {

// Set (non-blank) to run without a peer hub.
inline constexpr std::string_view kDisableCrossSessionEnv = "PELKARIS_DISABLE_CROSS_SESSION";

namespace peer_type {
inline constexpr std::string_view kAuth = "auth";
inline constexpr std::string_view kMessage = "message";
inline constexpr std::string_view kAck = "ack";
inline constexpr std::string_view kWaitIdle = "wait_idle";
inline constexpr std::string_view kIdle = "idle";
}  // namespace peer_type
inline constexpr std::string_view kIdleKind = "idle";

inline constexpr size_t kMaxPeerBodyRunes = 1'000'000;
inline constexpr size_t kMaxServeLineBytes = 1'004'096;
inline constexpr size_t kMaxReplyLineBytes = 64 * 1024;
inline constexpr size_t kMaxPeerSummaryRunes = 200;
inline constexpr size_t kPeerInboxLimit = 50;
inline constexpr size_t kPeerHeldLimit = 100;
inline constexpr size_t kSocketPathLimit = 100;

// Deadlines of the exchange; tests shorten them.
struct PeerTimeouts {
  std::chrono::milliseconds Connect{5000};
  std::chrono::milliseconds Exchange{15000};  // the sender's whole exchange
  std::chrono::milliseconds Serve{30000};     // one served connection
};

struct PeerRegistration {
  std::string id;
  std::string name;
  std::string cwd;
  std::string socket;
  std::string token;
  int64_t pid = 0;
  std::string inbound;
  std::string started_at;  // RFC 3339, UTC

  base::Json ToJson() const;  // keys in this order; inbound left out when empty
  static PeerRegistration FromJson(const base::Json& j);
};

struct PeerInboxEntry {
  std::string from_id;
  std::string from_name;
  std::string body;
  std::string summary;
  std::string reply_socket;
  std::string reply_token;
  std::string kind;  // "" or kIdleKind
  std::string status;
  std::chrono::system_clock::time_point received_at{};
};

struct PeerEnvelope {
  std::string type;
  std::string token;
  std::string from_id;
  std::string from_name;
  std::string body;
  std::string summary;
  std::string reply_socket;
  std::string reply_token;
  std::string status;
  bool ok = false;
  std::string error;

  // One compact JSON line without the newline; empty values left out.
  std::string Encode() const;
  static base::Result<PeerEnvelope> Decode(std::string_view line);
};

// The socket path of a session: in the peer folder, or, when that path is
// longer than 100 bytes, in the private temporary socket folder under a
// name made from SHA-256(home NUL id).
std::string PeerSocketPath(std::string_view home, std::string_view session_id);
// The private temporary socket folder of this user.
std::string PeerTempSocketDir();
// A folder of this user with no group or other bits, seen without
// following a link; otherwise an error naming the folder.
base::Status CheckPrivateDir(const std::string& dir);

// The live registrations in <home>/peers in file-name order, without the
// one whose id is `exclude`. Stale ones are removed (their socket only when
// it is a socket inside the peer folder or our temporary socket folder).
std::vector<PeerRegistration> ListLivePeers(std::string_view home, std::string_view exclude);
// One live peer other than `self_id` by exact id, else by name ignoring case.
base::Result<PeerRegistration> ResolvePeer(std::string_view home, std::string_view self_id, std::string_view target);

// One connection, one request; returns once the request's own answer came.
base::Status DeliverEnvelope(const base::Context& ctx, std::string_view socket, std::string_view token,
                             const PeerEnvelope& env, const PeerTimeouts& t = {});
base::Status SendPeerText(const base::Context& ctx, std::string_view body, std::string_view summary,
                          const PeerRegistration& target, const PeerRegistration& self, const PeerTimeouts& t = {});
base::Status SendWaitForIdle(const base::Context& ctx, const PeerRegistration& target, const PeerRegistration& self,
                             const PeerTimeouts& t = {});

// The text shown to the model for one received entry, labelled as coming
// from another session.
std::string FormatPeerMessages(const PeerInboxEntry& entry);

// The text trimmed, cut to max runes (max-1 and "…" when longer).
std::string CutRunes(std::string_view text, size_t max);

class PeerHub : public agent::PeerInbox, public std::enable_shared_from_this<PeerHub> {
 public:
  // Builds the hub without touching the network (the name is made unique
  // against the live peers).
  static std::shared_ptr<PeerHub> Make(std::string home, std::string session_id, std::string name, std::string cwd,
                                       std::string_view policy, PeerTimeouts timeouts = {});
  ~PeerHub() override;

  base::Status Start();
  void Close();

  void SetBusy(bool busy) override;
  std::vector<agent::PeerMessage> Drain() override;
  std::vector<PeerInboxEntry> DrainEntries();
  // Blocks until the inbox holds an entry (true) or ctx ends (false), so a
  // front end learns of a message without polling for it.
  bool WaitForEntries(const base::Context& ctx);

  base::Status Rename(std::string_view name);
  std::string Name() const;
  std::string SocketPath() const { return reg_.socket; }
  std::string Home() const { return home_; }
  std::string Policy() const { return policy_; }
  // A copy of the own registration (with the current name).
  PeerRegistration Self() const;
  const PeerTimeouts& Timeouts() const { return timeouts_; }

  std::string HeldSummarize();
  int AcceptHeld(int index);
  int DenyHeld(int index);

  // Idle notices still being sent are finished (tests wait on this).
  void WaitForNotices();

 private:
  PeerHub() = default;
  struct IdleWaiter {
    std::string from_id, from_name, reply_socket, reply_token;
    std::chrono::steady_clock::time_point expires;
  };
  struct Held {
    PeerInboxEntry entry;
    std::chrono::steady_clock::time_point at;
  };

  void AcceptLoop();
  void Serve(int fd);
  // Spawns a tracked thread (connections and notice senders).
  void Spawn(std::function<void()> body);
  void AdmitLocked(PeerInboxEntry entry);
  void PruneHeldLocked();
  base::Status RateLimitLocked(const std::string& key);
  base::Status WriteRegistration();
  std::string UniqueName(std::string_view wanted) const;

  std::string home_;
  PeerRegistration reg_;
  std::string policy_;
  PeerTimeouts timeouts_;

  mutable std::mutex mu_;
  std::condition_variable arrived_;  // an entry reached inbox_
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  bool started_ = false;
  bool closed_ = false;
  bool busy_ = false;
  std::vector<PeerInboxEntry> inbox_;
  std::vector<Held> held_;
  std::vector<IdleWaiter> waiters_;
  std::chrono::steady_clock::time_point idle_since_{};
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> rate_;
  std::vector<int> conns_;  // open served connections, shut down by Close

  std::thread accept_;
  std::mutex threads_mu_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Worker> workers_;
};

}  // namespace pelkaris::teams
