// Deadlines for the blocking steps of a test. A step that has not ended by
// its deadline fails the whole suite at once, saying what it waited for: a
// hang is a failure within seconds, not at ctest's time-out.
//
//   { qbtest::deadline d("the waiter to end", 10s); waiter.join(); }
//
// A watchdog thread watches every open deadline of the process; past one
// it prints the step and aborts (the step cannot be undone from outside).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace qbtest {

class deadline {
public:
  deadline(std::string what, std::chrono::milliseconds limit) {
    watch &w = watch::get();
    std::lock_guard<std::mutex> hold(w.lock);
    entry_ =
        w.open.insert(w.open.end(), {std::move(what), std::chrono::steady_clock::now() + limit});
    w.changed.notify_all();
  }
  ~deadline() {
    watch &w = watch::get();
    std::lock_guard<std::mutex> hold(w.lock);
    w.open.erase(entry_);
  }
  deadline(const deadline &) = delete;
  deadline &operator=(const deadline &) = delete;

private:
  struct step {
    std::string what;
    std::chrono::steady_clock::time_point at;
  };
  struct watch {
    std::mutex lock;
    std::condition_variable changed;
    std::list<step> open;
    static watch &get() {
      // Never destroyed: the watchdog may outlive the test's statics.
      static watch *w = [] {
        auto *made = new watch;
        std::thread([made] { made->run(); }).detach();
        return made;
      }();
      return *w;
    }
    [[noreturn]] void run() {
      std::unique_lock<std::mutex> hold(lock);
      for (;;) {
        const auto now = std::chrono::steady_clock::now();
        auto next = now + std::chrono::hours(1);
        for (const step &s : open) {
          if (s.at <= now) {
            std::fprintf(stderr, "deadline passed while waiting for %s: aborting\n",
                         s.what.c_str());
            std::fflush(stderr);
            std::abort();
          }
          if (s.at < next) next = s.at;
        }
        changed.wait_until(hold, next);
      }
    }
  };
  std::list<step>::iterator entry_;
};

// Runs `call` under a deadline: for a step that must return at once.
template <typename F> auto within(const char *what, std::chrono::milliseconds limit, F call) {
  deadline d(what, limit);
  return call();
}

} // namespace qbtest
