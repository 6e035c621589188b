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

// The name of a PLX SDK API DLL as the library looks for it: a 64-bit
// process loads the SDK's 64-bit DLLs ("PlxApi720" -> "PlxApi720_x64.dll").
inline std::string sdk_dll(const std::string &stem) {
  return stem + (sizeof(void *) == 8 ? "_x64" : "") + ".dll";
}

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

  // Loads the library; false (with a test failure) when it cannot. With
  // QB_SDK_DOUBLE naming the stand-in for the PLX SDK's API library, the
  // library reaches the simulated bus through its `sdk` backend: the bus,
  // and so the hardware side of the controls, is the stand-in's, while the
  // fault plans and call counts stay the library's own.
  // The stand-in is loaded first, so that at process exit it goes after the
  // library, whose unload still calls it.
  bool load() {
    if (const char *sdk = sdk_double()) {
      double_ = open_library(sdk);
      if (!double_) {
        ADD_FAILURE() << "cannot load the SDK stand-in " << sdk;
        return false;
      }
      if (!bind(double_, double_faults_, "quillbeam_sdk_double_faults")) return false;
      faults_before_ = double_faults_();
    }
    handle_ = open_library(QB_DIL_SO);
    if (!handle_) {
      ADD_FAILURE() << "cannot load " << QB_DIL_SO;
      return false;
    }
    void *hardware = double_ ? double_ : handle_;
    bool ok = true;
    ok &= bind(handle_, init, "quillbeam_dil_init");
    ok &= bind(handle_, open, "quillbeam_dil_open");
    ok &= bind(handle_, ioctl, "quillbeam_dil_ioctl");
    ok &= bind(handle_, read, "quillbeam_dil_read");
    ok &= bind(handle_, close, "quillbeam_dil_close");
    ok &= bind(hardware, sim_configure, "quillbeam_sim_configure");
    ok &= bind(hardware, sim_set_api_version, "quillbeam_sim_set_api_version");
    ok &= bind(hardware, sim_set_input, "quillbeam_sim_set_input");
    ok &= bind(hardware, sim_raise_status, "quillbeam_sim_raise_status");
    ok &= bind(hardware, sim_raise_ctrl, "quillbeam_sim_raise_ctrl");
    ok &= bind(hardware, sim_raise_dma, "quillbeam_sim_raise_dma");
    ok &= bind(hardware, sim_raise_abort, "quillbeam_sim_raise_abort");
    ok &= bind(hardware, sim_peek, "quillbeam_sim_peek");
    ok &= bind(hardware, sim_bridge_sources, "quillbeam_sim_bridge_sources");
    ok &= bind(hardware, sim_trace, "quillbeam_sim_trace");
    ok &= bind(hardware, sim_record, "quillbeam_sim_record");
    ok &= bind(handle_, sim_fail, "quillbeam_sim_fail");
    ok &= bind(handle_, sim_calls, "quillbeam_sim_calls");
    return ok;
  }

  // Unloads the library: its process detach runs the unload. Through the
  // stand-in, every call the SDK would have refused or misread (its lines on
  // stderr) fails the test, unload included.
  void unload() {
    if (!handle_) return;
    close_library(handle_);
    handle_ = nullptr;
    if (double_) {
      EXPECT_EQ(double_faults_() - faults_before_, 0)
          << "calls the PLX SDK would refuse: see the stand-in's lines on stderr";
      close_library(double_);
    }
    double_ = nullptr;
  }

  // The stand-in for the SDK's library the suites run through, or null.
  static const char *sdk_double() {
    const char *path = std::getenv("QB_SDK_DOUBLE");
    return path && *path ? path : nullptr;
  }

  bool loaded() const { return handle_ != nullptr; }

  static void *open_library(const char *path) {
#if defined(_WIN32)
    return reinterpret_cast<void *>(LoadLibraryA(path));
#else
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
  }

  static void close_library(void *library) {
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(library));
#else
    dlclose(library);
#endif
  }

  template <typename F> static F symbol(void *library, const char *name) {
#if defined(_WIN32)
    // Through void *: a FARPROC does not convert to another function type.
    return reinterpret_cast<F>(
        reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name)));
#else
    return reinterpret_cast<F>(dlsym(library, name));
#endif
  }

private:
  template <typename F> static bool bind(void *library, F &fn, const char *name) {
    fn = symbol<F>(library, name);
    if (!fn) ADD_FAILURE() << "missing export " << name;
    return fn != nullptr;
  }

  void *handle_ = nullptr;
  void *double_ = nullptr;
  int (*double_faults_)() = nullptr;
  int faults_before_ = 0;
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
