// The live line: on a terminal, one line kept under the output and redrawn
// in place by a ticker thread, so that it moves even while a wait sleeps.
// Every line of a command that has one goes through here, under its lock.
#include <cstdio>
#include <iostream>

#include "tool.h"

namespace qbtool {
namespace {

constexpr auto TICK = std::chrono::milliseconds(100);

void draw(live_rec &l) {
  std::cout << "\r\033[K" << l.text() << std::flush;
  l.shown = true;
  l.drawn = std::chrono::steady_clock::now();
}

void clear(live_rec &l) {
  if (l.shown) std::cout << "\r\033[K";
  l.shown = false;
}

void tick(live_rec *l) {
  std::unique_lock<std::mutex> g(l->lock);
  while (!l->stop) {
    l->wake.wait_for(g, TICK);
    if (!l->stop) draw(*l);
  }
}

} // namespace

void live_start(live_rec &l, std::function<std::string()> text) {
  std::lock_guard<std::mutex> g(l.lock);
  l.on = true;
  l.text = std::move(text);
  draw(l);
  l.ticker = std::thread(tick, &l);
}

void live_line(live_rec &l, const std::string &line) {
  std::lock_guard<std::mutex> g(l.lock);
  if (!l.on) {
    std::cout << line << "\n" << std::flush;
    return;
  }
  clear(l);
  std::cout << line << "\n";
  if (std::chrono::steady_clock::now() - l.drawn >= TICK)
    draw(l);
  else
    std::cout << std::flush;
}

void live_stop(live_rec &l, bool keep) {
  {
    std::lock_guard<std::mutex> g(l.lock);
    if (!l.on) return;
    l.stop = true;
  }
  l.wake.notify_all();
  l.ticker.join();
  std::lock_guard<std::mutex> g(l.lock);
  if (keep) {
    draw(l);
    std::cout << "\n";
  } else {
    clear(l);
  }
  std::cout << std::flush;
  l.on = false;
}

} // namespace qbtool
