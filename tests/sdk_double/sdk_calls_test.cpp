// The `sdk` backend's own answers, called directly over the stand-in for the
// SDK's library: what the binding itself adds to what the SDK says.
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/plx/plx_backend.h"
#include "support/deadline.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t NO_LIMIT = 0xFFFFFFFFu;

// An export of the stand-in that the binding has loaded (which keeps it).
template <typename F> F stand_in_export(const char *name) {
#if defined(_WIN32)
  HMODULE library = LoadLibraryA(QB_SDK_DOUBLE_PATH);
  F fn = reinterpret_cast<F>(
      reinterpret_cast<void *>(library ? GetProcAddress(library, name) : nullptr));
  if (library) FreeLibrary(library);
#else
  void *library = dlopen(QB_SDK_DOUBLE_PATH, RTLD_NOW | RTLD_LOCAL);
  F fn = library ? reinterpret_cast<F>(dlsym(library, name)) : nullptr;
  if (library) dlclose(library);
#endif
  return fn;
}

// The binding attached to the stand-in, with its first board open and
// registered for notification.
class sdk_calls : public ::testing::Test {
protected:
  const plx_backend &sdk = plx_backend_sdk;
  plx_device_object device{};
  plx_notify_object event{};
  bool attached = false;
  bool opened = false;

  void SetUp() override {
    char why[200] = "";
    ASSERT_EQ(sdk.attach(QB_SDK_DOUBLE_PATH, why, sizeof why), 0) << why;
    attached = true;
    plx_device_key key;
    std::memset(&key, 0xFF, sizeof key);
    ASSERT_EQ(sdk.device_find(&key, 0), PLX_STATUS_OK);
    ASSERT_EQ(sdk.device_open(&key, &device), PLX_STATUS_OK);
    opened = true;
    plx_interrupt sources{};
    sources.flags = 0x37;
    ASSERT_EQ(sdk.notify_register(&device, &sources, &event), PLX_STATUS_OK);
  }
  void TearDown() override {
    if (opened) {
      EXPECT_EQ(sdk.device_close(&device), PLX_STATUS_OK);
    }
    if (attached) sdk.detach();
  }
};

// The SDK wakes a waiter that a cancel ends with success; the binding
// answers that wait 526, so that the caller sees the stop and not an
// interrupt; later calls on the registration fail too.
TEST_F(sdk_calls, a_success_answered_after_a_cancel_is_526) {
  auto waits = stand_in_export<void (*)(int *, int *)>("quillbeam_sdk_double_waits");
  ASSERT_NE(waits, nullptr);
  std::future<PLX_STATUS> waiter =
      std::async(std::launch::async, [this] { return sdk.notify_wait(&device, &event, NO_LIMIT); });
  {
    qbtest::deadline d("the wait to reach the stand-in", 20s);
    for (int now = 0; now < 1; waits(&now, nullptr))
      std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(sdk.notify_cancel(&device, &event), PLX_STATUS_OK);
  {
    qbtest::deadline d("the cancelled wait to end", 20s);
    EXPECT_EQ(waiter.get(), PLX_STATUS_CANCELED);
  }
  EXPECT_NE(sdk.notify_wait(&device, &event, 0), PLX_STATUS_OK);
  plx_interrupt fired{};
  EXPECT_NE(sdk.notify_status(&device, &event, &fired), PLX_STATUS_OK);
}

// The SDK's BAR record comes through field by field: the value the BAR
// register holds, the region's bus address, its size and its flags.
TEST_F(sdk_calls, bar_properties_keep_the_sdk_record_fields) {
  // The board's sizes: the bridge's local registers, the board's own block.
  const struct {
    std::uint8_t bar;
    std::uint64_t size;
  } bars[] = {{0, 512}, {2, 256}};
  for (const auto [bar, size] : bars) {
    SCOPED_TRACE(testing::Message() << "BAR " << int(bar));
    plx_bar_prop prop;
    std::memset(&prop, 0xAA, sizeof prop);
    ASSERT_EQ(sdk.bar_properties(&device, bar, &prop), PLX_STATUS_OK);
    PLX_STATUS read = PLX_STATUS_FAILED;
    const std::uint32_t raw = sdk.pci_read(device.key.bus, device.key.slot, device.key.function,
                                           static_cast<std::uint16_t>(0x10 + 4 * bar), &read);
    ASSERT_EQ(read, PLX_STATUS_OK);
    EXPECT_EQ(prop.bar_value, raw);
    EXPECT_EQ(prop.physical, raw & ~0xFu);
    EXPECT_EQ(prop.size, size);
    EXPECT_EQ(prop.flags, PLX_BAR_FLAG_MEM);
  }
}

} // namespace
