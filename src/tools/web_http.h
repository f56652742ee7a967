#pragma once
// HTTP for the web tools over the program's transport (its proxy and
// certificate settings): one request whose body is read only up to a byte
// limit, stopping the transfer there instead of downloading the rest.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "providers/network/http.h"

namespace pelkaris::tools {

// An HTTP client as the web tools hold one: the transport and the overall
// time-out of each request (zero: only the caller's context limits it).
struct WebHttpClient {
  providers::network::Transport transport;
  std::chrono::milliseconds timeout{0};
};

// A client for a tool built without one: the process's default transport as
// it is now, with the given time-out.
WebHttpClient DefaultWebHttpClient(std::chrono::milliseconds timeout);

struct WebReply {
  int status = 0;
  providers::network::Headers headers;
  std::string body;                       // at most the limit
  bool truncated = false;                 // the body went on past the limit
  std::optional<base::Error> read_error;  // the body broke off after the answer began
};

// Whether a failure of SendLimited is the request itself being unusable
// (a URL or method the transport refuses) rather than the network.
bool IsRequestBuildError(const base::Error& e);

// Sends req without following redirects unless req asks to, and reads at
// most limit bytes of the body as they arrive. An error means no answer
// arrived; a failure while reading the body is returned as read_error with
// the bytes read so far. With skip_redirect_body, a redirect (3xx with a
// Location) ends the transfer at its head.
base::Result<WebReply> SendLimited(const base::Context& ctx, const WebHttpClient& client,
                                   providers::network::Request req, size_t limit,
                                   bool skip_redirect_body = false);

}  // namespace pelkaris::tools
