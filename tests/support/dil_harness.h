// Loads the shared library as an application does (dlopen / LoadLibrary),
// fresh for each test, and gives its exports and the simulator's control
// calls. Unloading (dlclose) runs the library's process detach.
#pragma once

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillbeam/sim.h"
#include "support/log_reader.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#ifndef QB_DIL_SO
#error "QB_DIL_SO must name the shared library to load"
#endif

namespace qbtest {

// A log file path unique to this process and test.
inline std::string temp_log_path(const char *raw_tag) {
  static int counter = 0;
  const char *dir = std::getenv("TMPDIR");
  // Test names of parameterised suites hold '/': keep the name one file name.
  std::string tag(raw_tag ? raw_tag : "");
  for (char &c : tag)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') c = '_';
  std::ostringstream path;
#if defined(_WIN32)
  path << (dir ? dir : ".") << "\\qb_" << tag << "_" << GetCurrentProcessId() << "_" << counter++
       << ".log";
#else
  path << (dir ? dir : "/tmp") << "/qb_" << tag << "_" << getpid() << "_" << counter++ << ".log";
#endif
  return path.str();
}

class dil_library {
public:
  using init_fn = int (*)();
  using open_fn = int (*)(int, int, void *);
  using ioctl_fn = int (*)(int, uint32_t, void *);
  using read_fn = int (*)(int, void *, uint32_t);
  using close_fn = int (*)(int);

  init_fn init = nullptr;
  open_fn open = nullptr;
  ioctl_fn ioctl = nullptr;
  read_fn read = nullptr;
  close_fn close = nullptr;

  int (*sim_configure)(const char *) = nullptr;
  void (*sim_set_api_version)(int, int, int) = nullptr;
  int (*sim_set_input)(int, unsigned) = nullptr;
  int (*sim_raise_status)(int, unsigned) = nullptr;
  int (*sim_raise_ctrl)(int) = nullptr;
  int (*sim_raise_dma)(int, int) = nullptr;
  int (*sim_raise_abort)(int) = nullptr;
  int (*sim_peek)(int, int, unsigned, int, unsigned *) = nullptr;
  int (*sim_bridge_sources)(int, unsigned *) = nullptr;
  int (*sim_trace)(int, quillbeam_sim_access *, int) = nullptr;
  int (*sim_record)(int, int) = nullptr;
  int (*sim_fail)(const char *, int, int, int) = nullptr;
  int (*sim_calls)(const char *) = nullptr;

  dil_library() = default;
  dil_library(const dil_library &) = delete;
  dil_library &operator=(const dil_library &) = delete;
  ~dil_library() { unload(); }

  // Loads the library; false (with a test failure) when it cannot.
  bool load() {
#if defined(_WIN32)
    handle_ = LoadLibraryA(QB_DIL_SO);
#else
    handle_ = dlopen(QB_DIL_SO, RTLD_NOW | RTLD_LOCAL);
#endif
    if (!handle_) {
      ADD_FAILURE() << "cannot load " << QB_DIL_SO;
      return false;
    }
    bool ok = true;
    ok &= bind(init, "quillbeam_dil_init");
    ok &= bind(open, "quillbeam_dil_open");
    ok &= bind(ioctl, "quillbeam_dil_ioctl");
    ok &= bind(read, "quillbeam_dil_read");
    ok &= bind(close, "quillbeam_dil_close");
    ok &= bind(sim_configure, "quillbeam_sim_configure");
    ok &= bind(sim_set_api_version, "quillbeam_sim_set_api_version");
    ok &= bind(sim_set_input, "quillbeam_sim_set_input");
    ok &= bind(sim_raise_status, "quillbeam_sim_raise_status");
    ok &= bind(sim_raise_ctrl, "quillbeam_sim_raise_ctrl");
    ok &= bind(sim_raise_dma, "quillbeam_sim_raise_dma");
    ok &= bind(sim_raise_abort, "quillbeam_sim_raise_abort");
    ok &= bind(sim_peek, "quillbeam_sim_peek");
    ok &= bind(sim_bridge_sources, "quillbeam_sim_bridge_sources");
    ok &= bind(sim_trace, "quillbeam_sim_trace");
    ok &= bind(sim_record, "quillbeam_sim_record");
    ok &= bind(sim_fail, "quillbeam_sim_fail");
    ok &= bind(sim_calls, "quillbeam_sim_calls");
    return ok;
  }

  // Unloads the library: its process detach runs the unload.
  void unload() {
    if (!handle_) return;
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
    handle_ = nullptr;
  }

  bool loaded() const {
    return handle_ != nullptr;
  }

private:
  template <typename F> bool bind(F &fn, const char *name) {
#if defined(_WIN32)
    // Through void *: a FARPROC does not convert to another function type.
    fn = reinterpret_cast<F>(
        reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle_), name)));
#else
    fn = reinterpret_cast<F>(dlsym(handle_, name));
#endif
    if (!fn) ADD_FAILURE() << "missing export " << name;
    return fn != nullptr;
  }

  void *handle_ = nullptr;
};

// Sets an environment variable for the life of the object.
class scoped_env {
public:
  scoped_env(const char *name, const char *value) : name_(name) {
    const char *old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    set(value);
  }
  ~scoped_env() { set(had_ ? old_.c_str() : nullptr); }
  scoped_env(const scoped_env &) = delete;
  scoped_env &operator=(const scoped_env &) = delete;

private:
  void set(const char *value) {
#if defined(_WIN32)
    _putenv_s(name_.c_str(), value ? value : "");
#else
    if (value)
      setenv(name_.c_str(), value, 1);
    else
      unsetenv(name_.c_str());
#endif
  }
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// A library loaded on a simulated bus with its log in a temporary file.
// Call start() in the test (it may first set fault plans through lib).
class sim_fixture : public ::testing::Test {
protected:
  void SetUp() override {
    log_path = temp_log_path(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::remove(log_path.c_str());
    log_env = std::make_unique<scoped_env>("QUILLBEAM_DIL_LOG_FILE", log_path.c_str());
    ASSERT_TRUE(lib.load());
  }
  void TearDown() override {
    lib.unload();
    if (!HasFailure()) std::remove(log_path.c_str());
  }
  // Configures the bus (NULL: one QUILLBEAM board) and loads; returns init's result.
  int start(const char *list = nullptr) {
    EXPECT_EQ(lib.sim_configure(list), 0);
    return lib.init();
  }
  log_lines log() const { return read_log(log_path); }

  dil_library lib;
  std::string log_path;
  std::unique_ptr<scoped_env> log_env;
};

} // namespace qbtest
