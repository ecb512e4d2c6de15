/*
 * Hands out the viewer page and turns its two POSTs, offer and stop, into stream_start and
 * stream_stop calls on the console, whose outcome becomes the reply. The paths it answers all
 * begin with the token. Requests may run on several client threads at once, and the one field
 * respond() changes itself is the atomic counter.
 */
#include "console/stream_server.h"

#include "core/encoding.h"
#include "pages/pages.h"

namespace tarnu::console {

using namespace std::chrono_literals;

const std::string& viewerPolicy() {
  static const std::string policy =
      pages::inlinePolicy(pages::viewerPage(), "", "connect-src 'self'; frame-ancestors 'none'; ");
  return policy;
}

namespace {

// The tool's output, or its error as a bad gateway; true for the output.
bool relayed(const core::Result<Console::Reply>& reply, LocalServer::Response& res) {
  // The failed call is tested first, because the reply's fields may be read only when there is a
  // reply.
  std::string error = !reply                       ? reply.error().message
                      : !reply->plainError.empty() ? reply->plainError
                      : !reply->error.empty()      ? reply->error
                                                   : std::string();
  if (!error.empty()) {
    res.status = 502;
    res.body = error;
    return false;
  }
  res.status = 200;
  res.body = reply->output;
  return true;
}

// The value of `name=` in a query, as it stands; empty when it is not there.
std::string queryField(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::string_view field = query.substr(0, query.find('&'));
    // The strict size test keeps the index in range, and the '=' test keeps "codecs" from matching
    // "codecsx=1".
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == '=') {
      return std::string(field.substr(name.size() + 1));
    }
    // Drops the field and its '&'. From "a=1&codecs=x" this takes 4 characters; the last field has
    // no '&', so the minimum stops at the end and the loop finishes.
    query.remove_prefix(std::min(query.size(), field.size() + 1));
  }
  return {};
}

}  // namespace

StreamServer::StreamServer(Console& console, Settings settings)
    : console_(console), settings_(settings), token_(core::randomHex(16)) {}

core::Result<std::unique_ptr<StreamServer>> StreamServer::start(Console& console,
                                                                Settings settings) {
  std::unique_ptr<StreamServer> server(new StreamServer(console, settings));
  auto http = LocalServer::start(
      {.port = settings.port, .clientTimeout = settings.clientTimeout},
      [s = server.get()](const core::ContextPtr& ctx, const LocalServer::Request& req,
                         LocalServer::Response& res) { s->respond(ctx, req, res); });
  if (!http) return core::fail("viewer: " + http.error().message);
  server->http_ = std::move(*http);
  return server;
}

void StreamServer::respond(const core::ContextPtr& ctx, const LocalServer::Request& req,
                           LocalServer::Response& res) {
  // A path without the token matches no branch below and keeps the default 404.
  const std::string base = "/" + token_ + "/";
  if (req.method == "GET" && req.path == base) {
    res.status = 200;
    res.contentType = "text/html; charset=utf-8";
    res.headers = {{"Content-Security-Policy", viewerPolicy()}};
    res.body = pages::viewerPage();
  } else if (req.method == "POST" && req.path == base + "offer") {
    // Display, rate and width come from the settings; the browser supplies only the SDP and the
    // codecs.
    core::StringMap args{{"display", std::to_string(settings_.display)},
                         {"fps", std::to_string(settings_.fps)},
                         {"maxw", std::to_string(settings_.maxw)},
                         {"sdp", req.body}};
    // The codecs the viewer decodes; a viewer that names none gets tiles.
    if (auto codecs = queryField(req.query, "codecs"); !codecs.empty()) args["codecs"] = codecs;
    // The timeout builds on the handler's ctx, which the server cancels before it joins this
    // thread.
    auto reply = console_.exec(core::Context::withTimeout(ctx, 30s), "stream_start", args);
    // An offer that ended in a 502 is not counted.
    if (relayed(reply, res)) ++answered_;
  } else if (req.method == "POST" && req.path == base + "stop") {
    (void)relayed(console_.exec(core::Context::withTimeout(ctx, 30s), "stream_stop", {}), res);
  }
}

// The closing slash is needed, since respond() compares the whole path.
std::string StreamServer::url() const { return http_->origin() + "/" + token_ + "/"; }

}  // namespace tarnu::console
