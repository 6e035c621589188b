// The panel's server: the page, its API and its stream of live updates, on
// the loopback address only. A web page elsewhere in the user's browser must
// not be able to read or drive the board, so every URL carries a random
// token, and a request without it, with a Host other than the loopback
// names (a rebound DNS name) or from a foreign Origin is refused. A change
// is a POST of JSON, which a form on another site cannot send.
#include <httplib.h>

#include <cstdio>
#include <random>

#include "panel.h"

namespace qbtool {

struct panel_http {
  panel_rec *panel = nullptr;
  httplib::Server server;
  std::string token;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> streams{0};
  std::thread thread;
};

namespace {

constexpr int MAX_STREAMS = 8; // event streams at once: a few tabs

std::string random_token() {
  std::random_device rd;
  std::string token;
  for (int i = 0; i < 4; ++i)
    token += hex(rd(), 8).substr(2);
  return token;
}

// Compares in time that does not depend on where the texts differ.
bool same_secret(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool loopback_host(const std::string &host, int port) {
  std::string p = ":" + std::to_string(port);
  for (const char *name : {"127.0.0.1", "localhost", "[::1]"})
    if (host == name + p) return true;
  return false;
}

bool own_origin(const std::string &origin, int port) {
  return origin.rfind("http://", 0) == 0 && loopback_host(origin.substr(7), port);
}

void refuse(httplib::Response &res, int status, const std::string &why) {
  res.status = status;
  res.set_content("quillbeam panel: refused: " + why + "\n", "text/plain; charset=utf-8");
}

httplib::Server::HandlerResponse screen(panel_http &h, const httplib::Request &req,
                                        httplib::Response &res) {
  if (!loopback_host(req.get_header_value("Host"), h.port)) {
    refuse(res, 403, "the Host header names no loopback address of this panel");
    return httplib::Server::HandlerResponse::Handled;
  }
  if (req.has_header("Origin") && !own_origin(req.get_header_value("Origin"), h.port)) {
    refuse(res, 403, "a request from another origin");
    return httplib::Server::HandlerResponse::Handled;
  }
  std::string prefix = "/" + h.token;
  std::string given = req.path.substr(0, prefix.size());
  bool rest_ok = req.path.size() == prefix.size() || req.path[prefix.size()] == '/';
  if (!same_secret(given, prefix) || !rest_ok) {
    refuse(res, 403, "the URL lacks the panel's token (use the URL the tool printed)");
    return httplib::Server::HandlerResponse::Handled;
  }
  if (req.method == "POST" && req.get_header_value("Content-Type").rfind("application/json", 0)) {
    refuse(res, 415, "a change is a POST of JSON");
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

const char *content_type(const std::string &name) {
  auto ends = [&](const char *ext) {
    std::string e = ext;
    return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
  };
  if (name.empty() || ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

void send_json(httplib::Response &res, const json &j) {
  res.set_content(j.dump(), "application/json");
}

// The body of a POST as JSON; null (and a 400 answer) when it is not.
json body_of(const httplib::Request &req, httplib::Response &res) {
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    refuse(res, 400, "the body is not a JSON object");
    return nullptr;
  }
  return j;
}

// The stream of live updates: one event whenever what the page shows has
// changed, looked at ten times a second, and a comment now and then so a
// dead connection is noticed.
void stream(panel_http &h, httplib::Response &res) {
  if (++h.streams > MAX_STREAMS) {
    --h.streams;
    refuse(res, 503, "too many live streams open at once");
    return;
  }
  auto last = std::make_shared<std::string>();
  auto quiet = std::make_shared<int>(0);
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      [&h, last, quiet](size_t, httplib::DataSink &sink) {
        panel_rec &p = *h.panel;
        {
          std::unique_lock<std::mutex> g(p.lock);
          uint64_t seen = p.version;
          p.changed.wait_for(g, std::chrono::milliseconds(100),
                             [&] { return p.stopping || h.stopping || p.version != seen; });
          if (p.stopping || h.stopping) return false;
        }
        std::string now = panel_live(p).dump();
        std::string out;
        if (now != *last) {
          out = "data: " + now + "\n\n";
          *last = now;
          *quiet = 0;
        } else if (++*quiet >= 150) {
          out = ": still here\n\n";
          *quiet = 0;
        }
        return out.empty() || sink.write(out.data(), out.size());
      },
      [&h](bool) { --h.streams; });
}

void routes(panel_http &h) {
  httplib::Server &s = h.server;
  panel_rec &p = *h.panel;
  const std::string root = "/" + h.token;
  s.Get(root,
        [root](const httplib::Request &, httplib::Response &res) { res.set_redirect(root + "/"); });
  for (const panel_asset &a : panel_assets()) {
    std::string name = a.name;
    std::string path = root;
    path += "/";
    path += name;
    s.Get(path, [a, name](const httplib::Request &, httplib::Response &res) {
      res.set_content(reinterpret_cast<const char *>(a.data), a.size, content_type(name));
    });
  }
  s.Get(root + "/api/state",
        [&p](const httplib::Request &, httplib::Response &res) { send_json(res, panel_state(p)); });
  s.Get(root + "/api/regs",
        [&p](const httplib::Request &, httplib::Response &res) { send_json(res, panel_regs(p)); });
  s.Get(root + "/events",
        [&h](const httplib::Request &, httplib::Response &res) { stream(h, res); });
  s.Post(root + "/api/set", [&p](const httplib::Request &req, httplib::Response &res) {
    json body = body_of(req, res);
    if (!body.is_null()) send_json(res, panel_set(p, body));
  });
  s.Post(root + "/api/sim", [&p](const httplib::Request &req, httplib::Response &res) {
    json body = body_of(req, res);
    if (!body.is_null()) send_json(res, panel_sim(p, body));
  });
  s.Post(root + "/api/monitor", [&p](const httplib::Request &req, httplib::Response &res) {
    json body = body_of(req, res);
    if (body.is_null()) return;
    std::string action = body.value("action", "");
    if (action == "stop") return send_json(res, panel_monitor_stop(p));
    if (action != "start") return send_json(res, panel_refusal("start or stop"));
    uint64_t irq = 0, events = 0;
    if (!panel_number(body.value("irq", json(0)), &irq) ||
        !panel_number(body.value("events", json(0)), &events) || irq > 0xFFFFFFFFu ||
        events > 0xFFFFFFFFu)
      return send_json(res, panel_refusal("irq and events are bit masks"));
    send_json(res,
              panel_monitor_start(p, static_cast<uint32_t>(irq), static_cast<uint32_t>(events)));
  });
}

} // namespace

panel_http *panel_http_start(panel_rec &p, int port, std::string *url, std::string *error) {
  auto h = std::make_unique<panel_http>();
  h->panel = &p;
  h->token = random_token();
  httplib::Server &s = h->server;
  // A thread per connection being served; event streams hold theirs.
  s.new_task_queue = [] { return new httplib::ThreadPool(MAX_STREAMS + 8); };
  s.set_keep_alive_timeout(2); // an idle connection does not hold up the stop for long
  s.set_payload_max_length(64 * 1024);
  panel_http *raw = h.get();
  s.set_pre_routing_handler([raw](const httplib::Request &req, httplib::Response &res) {
    return screen(*raw, req, res);
  });
  s.set_post_routing_handler([](const httplib::Request &, httplib::Response &res) {
    // The token must not leave in a Referer, the page must not be framed by
    // another site, and nothing of it is cached.
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                   "frame-ancestors 'none'");
    if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
  });
  routes(*h);
  if (port == 0) {
    port = s.bind_to_any_port("127.0.0.1");
    if (port < 0) {
      *error = "cannot listen on 127.0.0.1";
      return nullptr;
    }
  } else if (!s.bind_to_port("127.0.0.1", port)) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + " (in use?)";
    return nullptr;
  }
  h->port = port;
  h->thread = std::thread([raw] { raw->server.listen_after_bind(); });
  // A stop before the loop runs would not end it.
  for (int i = 0; i < 5000 && !s.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  *url = "http://127.0.0.1:" + std::to_string(port) + "/" + h->token + "/";
  return h.release();
}

void panel_http_stop(panel_http *h) {
  if (!h) return;
  h->stopping = true;
  {
    std::lock_guard<std::mutex> g(h->panel->lock);
    h->panel->changed.notify_all();
  }
  h->server.stop();
  if (h->thread.joinable()) h->thread.join();
  delete h;
}

} // namespace qbtool
