#pragma once
// HTTP/1.1 on a byte stream: the request head, the response head, the
// body's framing (length, chunks, or the connection's end) and its content
// coding (gzip, deflate). Every piece of the answer has a size limit.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "providers/network/http.h"
#include "providers/network/io.h"
#include "providers/network/url.h"

namespace pelkaris::providers::network {

// A response head larger than this is refused.
inline constexpr size_t kMaxHeadBytes = 256 * 1024;

// Reads a stream through a buffer, line by line or piece by piece.
class StreamReader {
 public:
  explicit StreamReader(ByteStream* s) : s_(s) {}
  // One line without its CR LF; fails past max bytes. At the stream's end
  // before any byte of the line: codes::kEof.
  base::Result<std::string> Line(Waiter& w, size_t max);
  // What is buffered, else what arrives next (at most n bytes); empty at the
  // stream's end.
  base::Result<std::string_view> Some(Waiter& w, size_t n);
  size_t buffered() const { return buf_.size() - pos_; }
  // Bytes ever received on the stream through this reader.
  size_t received() const { return received_; }

 private:
  base::Result<size_t> Fill(Waiter& w);
  ByteStream* s_;
  std::string buf_;
  size_t pos_ = 0;
  size_t received_ = 0;
};

struct ResponseHead {
  int status = 0;
  int minor_version = 1;  // HTTP/1.<minor>
  std::string reason;
  Headers headers;
};

// The next final head (interim 1xx answers are skipped).
base::Result<ResponseHead> ReadResponseHead(StreamReader& r, Waiter& w);

// The request head: request line, Host, the caller's headers and the
// defaults the caller did not set. absolute_target: sent to a forwarding
// proxy (the whole URL rather than its path).
std::string RequestHead(std::string_view method, const URLParts& url, const Headers& headers, size_t body_size,
                        bool absolute_target, const std::string& proxy_authorization);

// A method name of token characters only.
bool ValidMethod(std::string_view method);

// "Basic <base64(user:password)>" from a URL's user information (percent
// escapes decoded), empty when it has none.
std::string BasicCredentials(const URLParts& u);
// "[v6]" or the host as it is, with ":port" when one was written.
std::string HostPort(const URLParts& u, bool always_port);

// The body of one response as it arrives, framing removed.
class BodyReader {
 public:
  // Fails for a head whose framing cannot be read (conflicting lengths).
  static base::Result<BodyReader> For(std::string_view method, const ResponseHead& head);
  // The next piece; empty once the body is complete. The stream ending early
  // is codes::kEof.
  base::Result<std::string_view> Next(StreamReader& r, Waiter& w);
  bool done() const { return done_; }
  // Whether the connection can serve another exchange once done().
  bool keeps_connection() const { return keep_; }

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };
  Framing framing_ = Framing::kNone;
  uint64_t left_ = 0;  // of the length, or of the current chunk
  bool in_chunk_ = false;
  bool done_ = false;
  bool keep_ = true;
};

// Undoes the response's Content-Encoding (gzip, deflate, identity).
class ContentDecoder {
 public:
  // Fails for a coding the client does not know.
  static base::Result<std::unique_ptr<ContentDecoder>> For(const Headers& headers, Waiter& w);
  virtual ~ContentDecoder() = default;
  // The decoded bytes of the piece go to sink a bounded slice at a time;
  // false when the sink stopped taking them.
  virtual base::Result<bool> Feed(std::string_view piece, const DataHandler& sink, Waiter& w) = 0;
  // The body ended: fails when the coded stream had not.
  virtual base::Status Finish(Waiter& w) = 0;
};

}  // namespace pelkaris::providers::network
