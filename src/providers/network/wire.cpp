/*
 * Writes the head of an HTTP/1.1 request as text and turns the bytes of the answer back into a
 * status, headers and a decoded body. A StreamReader owns the input buffer: ReadResponseHead takes
 * the head's lines from it, then a BodyReader made from that head takes the body from the same
 * reader, so body bytes that arrived together with the head are still there. The pieces from
 * BodyReader::Next go through ContentDecoder::Feed to a sink, and Finish, called after the last
 * piece, checks that the coded stream was whole.
 */
#include "providers/network/wire.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>

#include "base/base64.h"
#include "base/query.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace pelkaris::providers::network {

namespace {

// How much one Fill asks of the stream, and how many consumed bytes may pile up before Fill moves
// the rest down.
constexpr size_t kReadChunk = 16 * 1024;
// Limit for a chunk's size line with its extensions, and for a single trailer line.
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kDecodedSlice = 64 * 1024;

// Space, CR, LF and ":" are not in the set, so a method that passes ValidMethod cannot split the
// request line.
bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Control characters, space and non-ASCII bytes percent-encoded, so the
// request line stays one line of three words whatever the URL holds.
void AppendTarget(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    // Plain char may be signed; without the cast a byte such as 0xC3 would be negative and index
    // kHex out of range. As unsigned it becomes "%C3".
    auto b = static_cast<unsigned char>(c);
    // "%" itself passes through, so escapes already in the URL are not escaped twice: "a b"
    // becomes "a%20b", and "a%20b" stays as it is.
    if (b <= 0x20 || b >= 0x7f) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
}

// Any scheme but https counts as port 80 here, while EffectivePort answers empty for an unknown
// one.
std::string_view DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// Whether a comma-separated header value lists the token.
bool ListHas(std::string_view value, std::string_view token) {
  // Whole elements are compared, ignoring case: "Keep-Alive, Close" lists "close", "closed" does
  // not.
  for (const auto& part : base::Split(value, ","))
    if (base::EqualFold(base::TrimSpace(part), token)) return true;
  return false;
}

// Passes each piece on uncopied. Finish has nothing to check, because a body cut short is already
// reported by BodyReader.
class Identity final : public ContentDecoder {
 public:
  base::Result<bool> Feed(std::string_view piece, const DataHandler& sink, Waiter&) override { return sink(piece); }
  base::Status Finish(Waiter&) override { return {}; }
};

// gzip, or deflate with or without its zlib wrapper (servers send both).
class Inflate final : public ContentDecoder {
 public:
  explicit Inflate(bool gzip) : gzip_(gzip) {}
  ~Inflate() override {
    if (open_) inflateEnd(&z_);
  }
  // Also used to start over, so an open zlib state is released first or it would leak. Clearing z_
  // drops its input pointers too, which is why Feed sets next_in after calling this.
  base::Status Start(Waiter& w, int window_bits) {
    if (open_) inflateEnd(&z_);
    z_ = {};
    open_ = inflateInit2(&z_, window_bits) == Z_OK;
    if (!open_) return base::Fail(w.Failure("cannot start the body's decompression", codes::kOther));
    return {};
  }
  base::Result<bool> Feed(std::string_view piece, const DataHandler& sink, Waiter& w) override {
    // Adding 16 makes zlib expect a gzip header; plain MAX_WBITS expects the zlib wrapper. Opening
    // on the first piece leaves open_ false for a body with no pieces, which Finish then accepts.
    if (!open_) PK_TRY(Start(w, gzip_ ? 16 + MAX_WBITS : MAX_WBITS));
    if (ended_) return true;  // bytes after the coded stream's end are ignored
    // Recorded before inflate runs, so a raw retry has the current piece as well as the earlier
    // ones.
    if (!gzip_ && !any_output_ && !raw_ && seen_.size() < kDecodedSlice) seen_.append(piece);
    // zlib declares next_in without const but does not write through it.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z_.avail_in = static_cast<uInt>(piece.size());
    // Each pass hands over at most one out_ buffer, so a small piece that expands greatly does not
    // need more output memory.
    while (z_.avail_in > 0 && !ended_) {
      z_.next_out = reinterpret_cast<Bytef*>(out_);
      z_.avail_out = sizeof out_;
      int rc = inflate(&z_, Z_SYNC_FLUSH);
      size_t made = sizeof out_ - z_.avail_out;
      // The zlib wrapper's first two bytes, read as one number, must divide by 31 (0x789C is
      // 30876, or 31 * 996). Raw deflate data seldom passes that test, so the error comes before
      // any output and reading again from the start repeats nothing to the sink.
      if (rc == Z_DATA_ERROR && !gzip_ && !any_output_ && !raw_) {
        // "deflate" without the zlib wrapper: start over reading it raw.
        raw_ = true;
        PK_TRY(Start(w, -MAX_WBITS));
        // Holds the whole input so far, so the current piece must not be fed separately. The
        // recursion goes one level deep, because raw_ now rules out a second retry.
        std::string again = std::move(seen_);
        seen_.clear();
        return Feed(again, sink, w);
      }
      // Z_BUF_ERROR means no progress was possible with the input or room given; it is not bad
      // data, so it does not fail the body.
      if (rc == Z_STREAM_END) ended_ = true;
      else if (rc != Z_OK && rc != Z_BUF_ERROR)
        return base::Fail(w.Failure("the body does not decompress: " + std::string(z_.msg ? z_.msg : "bad data"),
                                    codes::kOther));
      if (made > 0) {
        // Once output exists a restart would deliver it twice, so the retry is ruled out and its
        // saved input dropped.
        any_output_ = true;
        seen_.clear();
        if (!sink(std::string_view(out_, made))) return false;
      } else if (rc == Z_BUF_ERROR) {
        // No output and no progress: without leaving, the loop would spin on the same input.
        break;
      }
    }
    return true;
  }
  base::Status Finish(Waiter& w) override {
    if (!ended_ && (open_ || any_output_))
      return base::Fail(w.Failure("the compressed body ended early (unexpected eof)", codes::kEof));
    return {};
  }

 private:
  bool gzip_;
  bool open_ = false;
  bool ended_ = false;
  bool any_output_ = false;
  bool raw_ = false;
  std::string seen_;  // deflate input kept until the first output, for the raw retry
  // zlib's state points back to this struct, so the object must not move once started;
  // ContentDecoder::For hands it out behind a unique_ptr.
  z_stream z_{};
  char out_[kDecodedSlice];
};

}  // namespace

// Appends one read to the buffer and returns its size, 0 at the stream's end. A fully consumed
// buffer is restarted at no cost; otherwise the consumed front is cut off only once it passes 16
// KiB, so short lines do not shift the remainder on every fill. Either way views handed out
// earlier stop being valid.
base::Result<size_t> StreamReader::Fill(Waiter& w) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > kReadChunk) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  auto got = s_->Read(buf_.data() + old, kReadChunk, w);
  // Trims the unused room. After a failed read this restores the old size, so what was buffered is
  // kept.
  buf_.resize(old + (got ? *got : 0));
  if (got) received_ += *got;
  return got;
}

base::Result<std::string> StreamReader::Line(Waiter& w, size_t max) {
  size_t scanned = 0;  // from pos_, which a fill may move
  for (;;) {
    // Starts after the bytes already searched, so a long line arriving in many reads is scanned
    // once.
    size_t nl = buf_.find('\n', pos_ + scanned);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      // A bare LF ends a line as well as CR LF does.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned = buf_.size() - pos_;
    if (scanned > max) return base::Fail(w.Failure("a line of the answer is too long", codes::kOther));
    PK_ASSIGN(size_t got, Fill(w));
    if (got == 0) return base::Fail(w.Failure("the connection closed (unexpected eof)", codes::kEof));
  }
}

// Returns what is buffered without waiting to reach n: with 100 bytes buffered and n at 16384 it
// gives 100. The view points into buf_, so use or copy it before the next Line or Some.
base::Result<std::string_view> StreamReader::Some(Waiter& w, size_t n) {
  if (buffered() == 0) {
    PK_ASSIGN(size_t got, Fill(w));
    if (got == 0) return std::string_view();
  }
  size_t take = std::min(n, buffered());
  std::string_view out(buf_.data() + pos_, take);
  pos_ += take;
  return out;
}

base::Result<ResponseHead> ReadResponseHead(StreamReader& r, Waiter& w) {
  // One budget covers the status line, all headers and any interim heads, so an endless run of 1xx
  // answers or blank lines also ends in an error.
  size_t budget = kMaxHeadBytes;
  auto line = [&]() -> base::Result<std::string> {
    auto l = r.Line(w, budget);
    if (!l && l.error().Is(codes::kEof))
      return base::Fail(w.Failure(r.received() == 0 ? "the server closed the connection without answering (unexpected eof)"
                                                    : "the connection closed inside the answer's head (unexpected eof)",
                                  codes::kEof));
    if (!l) return l;
    // The 2 stands for the CR LF that Line removed. With 10 left, a line of 9 needs 11 and is
    // refused; subtracting it would wrap the unsigned budget to a huge number.
    if (l->size() + 2 > budget) return base::Fail(w.Failure("the answer's head is over 256 KiB", codes::kOther));
    budget -= l->size() + 2;
    return l;
  };
  for (;;) {
    PK_ASSIGN(std::string status_line, line());
    if (status_line.empty()) continue;  // a stray blank line before the head
    ResponseHead head;
    // "HTTP/1.1 200 OK"
    std::string_view s = status_line;
    // "HTTP/1.1 200" is 12 characters, the shortest line accepted. The length is tested first so
    // the indexing that follows stays in range.
    if (s.size() < 12 || s.substr(0, 7) != "HTTP/1." || s[8] != ' ' || s[7] < '0' || s[7] > '9')
      return base::Fail(w.Failure("the answer is not HTTP/1: \"" + base::utf8::Sanitize(s.substr(0, 40)) + "\"",
                                  codes::kOther));
    head.minor_version = s[7] - '0';
    std::string_view code = s.substr(9, 3);
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (s.size() > 12 && s[12] != ' '))
      return base::Fail(w.Failure("the answer's status line is malformed", codes::kOther));
    head.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    // The reason starts at offset 13. The min keeps substr from throwing on a 12-character line
    // and gives an empty reason.
    head.reason = std::string(base::TrimSpace(s.substr(std::min<size_t>(13, s.size()))));
    for (;;) {
      PK_ASSIGN(std::string h, line());
      if (h.empty()) break;
      if (h.front() == ' ' || h.front() == '\t') continue;  // obsolete folding: ignored
      auto colon = h.find(':');
      if (colon == std::string::npos || colon == 0) continue;
      head.headers.Add(base::TrimSpace(std::string_view(h).substr(0, colon)),
                       std::string(base::TrimSpace(std::string_view(h).substr(colon + 1))));
    }
    // 101 counts as final, since the connection changes protocol after it. For "100 Continue"
    // followed by "200 OK", the first head is dropped and the loop returns the second.
    if (head.status >= 100 && head.status < 200 && head.status != 101) continue;
    return head;
  }
}

// For https, port "443" gives "h", "8443" gives "h:8443", and no port gives "h", or "h:443" with
// always_port. The host "::1" becomes "[::1]", so its colons cannot be taken for the port's.
std::string HostPort(const URLParts& u, bool always_port) {
  std::string out = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  std::string port = u.port.empty() && always_port ? std::string(DefaultPort(u.scheme)) : u.port;
  if (!port.empty() && (always_port || port != DefaultPort(u.scheme))) out += ":" + port;
  return out;
}

std::string BasicCredentials(const URLParts& u) {
  if (!u.has_userinfo) return {};
  std::string pair = base::PercentUnescape(u.user) + ":" + base::PercentUnescape(u.password.value_or(""));
  return "Basic " + base::Base64Encode(pair);
}

// The caller's headers win: each default is written only when the caller has not set that name.
// The method goes in unescaped, so it should have passed ValidMethod.
std::string RequestHead(std::string_view method, const URLParts& url, const Headers& headers, size_t body_size,
                        bool absolute_target, const std::string& proxy_authorization) {
  std::string out;
  out.reserve(512);
  out += method;
  out += ' ';
  if (absolute_target) {
    out += url.scheme;
    out += "://";
    out += HostPort(url, false);
  }
  AppendTarget(out, url.path.empty() ? std::string_view("/") : std::string_view(url.path));
  if (!url.query.empty()) {
    out += '?';
    AppendTarget(out, url.query);
  }
  out += " HTTP/1.1\r\n";
  auto line = [&](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  if (!headers.Has("Host")) line("Host", HostPort(url, false));
  if (!headers.Has("Authorization")) {
    if (auto basic = BasicCredentials(url); !basic.empty()) line("Authorization", basic);
  }
  if (!proxy_authorization.empty() && !headers.Has("Proxy-Authorization"))
    line("Proxy-Authorization", proxy_authorization);
  for (const auto& h : headers.All()) {
    // The framing is this client's to write.
    if (base::EqualFold(h.name, "Content-Length") || base::EqualFold(h.name, "Transfer-Encoding")) continue;
    line(h.name, h.value);
  }
  if (!headers.Has("Accept")) line("Accept", "*/*");
  // Offers just what ContentDecoder::For can undo; a coding added here needs a decoder there.
  if (!headers.Has("Accept-Encoding")) line("Accept-Encoding", "gzip, deflate");
  // These methods announce even an empty body, as "Content-Length: 0", so the server need not
  // guess; a GET without a body sends no length.
  if (body_size > 0 || method == "POST" || method == "PUT" || method == "PATCH")
    line("Content-Length", std::to_string(body_size));
  out += "\r\n";
  return out;
}

// all_of is true for an empty range, hence the separate test for an empty name.
bool ValidMethod(std::string_view m) { return !m.empty() && std::all_of(m.begin(), m.end(), IsTokenChar); }

// The order of the tests matters: answers that cannot have a body come first, then
// Transfer-Encoding, which overrides Content-Length, then the length, and last reading until the
// connection closes.
base::Result<BodyReader> BodyReader::For(std::string_view method, const ResponseHead& head) {
  BodyReader b;
  // From HTTP/1.1 on, connections persist unless "close" is listed; in 1.0 they close unless
  // "keep-alive" is.
  b.keep_ = head.minor_version >= 1 ? !ListHas(head.headers.Get("Connection"), "close")
                                    : ListHas(head.headers.Get("Connection"), "keep-alive");
  // A HEAD or 304 answer may carry the Content-Length of a body it does not send; going by it
  // would wait for bytes that do not come.
  if (method == "HEAD" || head.status == 204 || head.status == 304 || (head.status >= 100 && head.status < 200)) {
    b.framing_ = Framing::kNone;
    b.done_ = true;
    return b;
  }
  std::string te;
  std::string length;
  bool conflicting = false;
  for (const auto& h : head.headers.All()) {
    if (base::EqualFold(h.name, "Transfer-Encoding")) {
      te += te.empty() ? h.value : "," + h.value;
    } else if (base::EqualFold(h.name, "Content-Length")) {
      for (const auto& part : base::Split(h.value, ",")) {
        std::string v(base::TrimSpace(part));
        // Repeated equal lengths are accepted ("5, 5"), differing ones are not ("5, 6").
        if (!length.empty() && v != length) conflicting = true;
        length = v;
      }
    }
  }
  if (!te.empty()) {
    auto codings = base::Split(te, ",");
    // Chunks mark the body's end only as the outermost coding, the last one listed.
    bool chunked = !codings.empty() && base::EqualFold(base::TrimSpace(codings.back()), "chunked");
    b.framing_ = chunked ? Framing::kChunked : Framing::kUntilClose;
    if (!chunked || !length.empty()) b.keep_ = false;  // a length beside chunks is not trusted again
    return b;
  }
  if (!length.empty()) {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    // The whole text must be a number that fits: "12a", "-1" and a value past 64 bits all fail.
    if (conflicting || ec != std::errc() || p != length.data() + length.size())
      return base::Fail("the answer's Content-Length is invalid", codes::kOther);
    b.framing_ = Framing::kLength;
    b.left_ = n;
    // Next would otherwise ask the stream for a body that is not there, and could wait on an idle
    // connection.
    b.done_ = n == 0;
    return b;
  }
  b.framing_ = Framing::kUntilClose;
  b.keep_ = false;
  return b;
}

base::Result<std::string_view> BodyReader::Next(StreamReader& r, Waiter& w) {
  // Gives any early end the same wording and passes other errors through unchanged.
  auto early = [&](base::Error e) -> base::Error {
    if (!e.Is(codes::kEof)) return e;
    return w.Failure("the connection closed before the body ended (unexpected eof)", codes::kEof);
  };
  if (done_) return std::string_view();
  switch (framing_) {
    case Framing::kNone:
      done_ = true;
      return std::string_view();
    case Framing::kUntilClose: {
      auto got = r.Some(w, kReadChunk);
      if (!got) return got;
      if (got->empty()) done_ = true;
      return got;
    }
    case Framing::kLength: {
      // The minimum is taken in 64 bits before the cast, so a large left_ is not cut down where
      // size_t is narrower. Capping at left_ also keeps the next answer's bytes in the reader.
      auto got = r.Some(w, static_cast<size_t>(std::min<uint64_t>(left_, kReadChunk)));
      if (!got) return base::Fail(early(std::move(got.error())));
      // This failure supplies just the kEof code; early replaces its empty text.
      if (got->empty()) return base::Fail(early(w.Failure("", codes::kEof)));
      left_ -= got->size();
      if (left_ == 0) done_ = true;
      return got;
    }
    case Framing::kChunked: {
      while (!in_chunk_) {
        auto size_line = r.Line(w, kMaxChunkLine);
        if (!size_line) return base::Fail(early(std::move(size_line.error())));
        // Extensions after ";" are dropped: "1a;x=y" gives "1a", which is 26 bytes.
        std::string_view hex = base::TrimSpace(std::string_view(*size_line).substr(0, size_line->find(';')));
        uint64_t n = 0;
        auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), n, 16);
        if (hex.empty() || ec != std::errc() || p != hex.data() + hex.size())
          return base::Fail(w.Failure("the answer's chunked body is malformed", codes::kOther));
        if (n == 0) {
          // Trailers are discarded but must be read, or the next answer on this connection would
          // begin with them.
          for (;;) {  // trailer lines, then the blank line
            auto trailer = r.Line(w, kMaxChunkLine);
            if (!trailer) return base::Fail(early(std::move(trailer.error())));
            if (trailer->empty()) break;
          }
          done_ = true;
          return std::string_view();
        }
        left_ = n;
        in_chunk_ = true;
      }
      auto got = r.Some(w, static_cast<size_t>(std::min<uint64_t>(left_, kReadChunk)));
      if (!got) return base::Fail(early(std::move(got.error())));
      if (got->empty()) return base::Fail(early(w.Failure("", codes::kEof)));
      left_ -= got->size();
      if (left_ == 0) {
        auto end = r.Line(w, 2);
        if (!end) return base::Fail(early(std::move(end.error())));
        if (!end->empty()) return base::Fail(w.Failure("the answer's chunked body is malformed", codes::kOther));
        in_chunk_ = false;
      }
      return got;
    }
  }
  return std::string_view();
}

// Gathers the codings from all Content-Encoding fields, dropping "identity", so "identity, gzip"
// is plain gzip. Two real codings, even "gzip, gzip", are refused, because one decoder undoes one
// layer.
base::Result<std::unique_ptr<ContentDecoder>> ContentDecoder::For(const Headers& headers, Waiter& w) {
  std::vector<std::string> codings;
  for (const auto& h : headers.All())
    if (base::EqualFold(h.name, "Content-Encoding"))
      for (const auto& part : base::Split(h.value, ",")) {
        std::string c = base::ToLower(base::TrimSpace(part));
        if (!c.empty() && c != "identity") codings.push_back(c);
      }
  if (codings.empty()) return std::unique_ptr<ContentDecoder>(std::make_unique<Identity>());
  if (codings.size() == 1 && (codings[0] == "gzip" || codings[0] == "x-gzip"))
    return std::unique_ptr<ContentDecoder>(std::make_unique<Inflate>(true));
  if (codings.size() == 1 && codings[0] == "deflate")
    return std::unique_ptr<ContentDecoder>(std::make_unique<Inflate>(false));
  return base::Fail(
      w.Failure("the answer's content coding \"" + base::utf8::Sanitize(base::Join(codings, ", ")) + "\" is not supported",
                codes::kOther));
}

}  // namespace pelkaris::providers::network
