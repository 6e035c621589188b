// The device list and the backend choice: which lists build which bus, which
// are refused as a whole, and what QUILLBEAM_PLX selects when no bus was
// configured within the process.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "plx_fixture.h"

namespace {

using namespace plxtest;

struct expected_device {
  std::uint16_t vendor, device, sub_vendor, sub_device;
};

// The IDs a bare "quillbeam" item must report. The mixed row in the table below spells the same
// four out as a pci item and expects an equal device.
constexpr expected_device QB = {0x10B5, 0x9056, 0x10B5, 0x3460};

struct good_list {
  std::string list;
  std::vector<expected_device> devices;
};

// Joins n copies with commas between them and none at either end, because a leading or trailing
// comma would make the list malformed: n = 2 gives "quillbeam,quillbeam", n = 0 gives an empty
// string.
std::string repeated(const char *item, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += (i ? "," : "") + std::string(item);
  return out;
}

class list_test : public bus_test {};

TEST_F(list_test, good_lists_build_their_devices_in_order) {
  // A pci item takes two or four groups of four hex digits in either case; without the subsystem
  // pair those two IDs read as 0. An empty list is valid and builds a bus with no devices.
  const std::vector<good_list> table = {
      {"", {}},
      {"quillbeam", {QB}},
      {"quillbeam,quillbeam", {QB, QB}},
      {"pci:1234:abcd", {{0x1234, 0xABCD, 0, 0}}},
      {"pci:1234:ABCD:5678:9aBc", {{0x1234, 0xABCD, 0x5678, 0x9ABC}}},
      {"pci:8086:1234,quillbeam,pci:10b5:9056:10b5:3460",
       {{0x8086, 0x1234, 0, 0}, QB, {0x10B5, 0x9056, 0x10B5, 0x3460}}},
      {repeated("quillbeam", 40), std::vector<expected_device>(40, QB)},
  };
  for (const good_list &row : table) {
    SCOPED_TRACE("list \"" + row.list + "\"");
    // Each row replaces the previous bus while the driver is detached. A failure here has to stop
    // the test, or the checks below would run against the wrong bus.
    ASSERT_EQ(quillbeam_sim_configure(row.list.c_str()), 0);
    plx_driver_attach();
    EXPECT_EQ(count_devices(), static_cast<int>(row.devices.size()));
    for (std::size_t i = 0; i < row.devices.size(); ++i) {
      // The find writes the device's IDs into the key, so each lookup starts from a fresh one
      // instead of searching for the device found last.
      plx_device_key key = any_key();
      ASSERT_EQ(PlxPci_DeviceFind(&key, static_cast<std::uint16_t>(i)), PLX_STATUS_OK);
      EXPECT_EQ(key.vendor_id, row.devices[i].vendor);
      EXPECT_EQ(key.device_id, row.devices[i].device);
      EXPECT_EQ(key.sub_vendor_id, row.devices[i].sub_vendor);
      EXPECT_EQ(key.sub_device_id, row.devices[i].sub_device);
    }
    // The index equal to the device count is the first invalid one; for the empty list that is
    // already index 0.
    plx_device_key past_end = any_key();
    EXPECT_EQ(PlxPci_DeviceFind(&past_end, static_cast<std::uint16_t>(row.devices.size())),
              PLX_STATUS_INVALID_OBJECT);
    plx_driver_detach();
  }
}

TEST_F(list_test, a_malformed_list_is_refused_whole_and_changes_nothing) {
  // Covers empty items, wrong case, stray spaces, groups of three or five digits, three or five
  // groups, a non-hex digit and wrong separators. The last two rows begin with a valid item, so
  // parsing has to finish before anything is built.
  const char *bad[] = {
      "quillbeam,",
      ",quillbeam",
      "quillbeam,,quillbeam",
      "QUILLBEAM",
      "quillbeams",
      " quillbeam",
      "quillbeam ",
      "sim",
      "pci",
      "pci:",
      "pci:123:4567",
      "pci:12345:6789",
      "pci:1234:5678:9abc",
      "pci:12g4:5678",
      "pci:1234:5678:9abc:def0:1111",
      "pci:1234-5678",
      "quillbeam,bogus",
      "pci:1234:5678,quillbeam;",
  };
  // Two devices and a marked input give the old bus a recognisable state: a refused list that
  // replaced or reset it would change the count or the value read back at the end.
  ASSERT_EQ(quillbeam_sim_configure("quillbeam,pci:1111:2222"), 0);
  quillbeam_sim_set_input(0, 0x1234);
  for (const char *list : bad) {
    SCOPED_TRACE(list);
    EXPECT_EQ(quillbeam_sim_configure(list), -22);
  }
  // The table above shows 40 items accepted; 129 are too many, although each one is valid by
  // itself.
  const std::string too_many = repeated("quillbeam", 129);
  EXPECT_EQ(quillbeam_sim_configure(too_many.c_str()), -22);

  // The bus from before is still there, state and all.
  plx_driver_attach();
  EXPECT_EQ(count_devices(), 2);
  EXPECT_EQ(peek(0, 2, 0x04, 2), 0x1234u);
}

TEST_F(list_test, null_list_means_one_board) {
  // Null is not the same as "", which builds an empty bus.
  ASSERT_EQ(quillbeam_sim_configure(nullptr), 0);
  plx_driver_attach();
  ASSERT_EQ(count_devices(), 1);
  plx_device_key key = any_key();
  ASSERT_EQ(PlxPci_DeviceFind(&key, 0), PLX_STATUS_OK);
  EXPECT_EQ(key.sub_device_id, 0x3460);
}

// ---- QUILLBEAM_PLX, in a fresh process where nothing was configured ------

void set_plx_variable(const char *value) {
#if defined(_WIN32)
  // On Windows an empty value removes the variable, so null and "" have the same effect there.
  // Elsewhere "" leaves it set but empty.
  _putenv_s("QUILLBEAM_PLX", value ? value : "");
#else
  if (value)
    setenv("QUILLBEAM_PLX", value, 1);
  else
    unsetenv("QUILLBEAM_PLX");
#endif
}

// Attaches with QUILLBEAM_PLX as given (null: unset) and prints what the
// driver then answers, for the parent to match.
void attach_and_report(const char *value) {
  set_plx_variable(value);
  plx_driver_attach();
  std::uint8_t major = 0, minor = 0, revision = 0;
  PLX_STATUS version = PlxPci_ApiVersion(&major, &minor, &revision);
  std::string finds;
  // The longest list among the cases has three devices, so a fourth lookup shows where each bus
  // ends.
  for (int n = 0; n < 4; ++n) {
    plx_device_key key = any_key();
    finds += " " + std::to_string(PlxPci_DeviceFind(&key, static_cast<std::uint16_t>(n)));
  }
  // Standard error is the stream that a death test matches its pattern against.
  std::fprintf(stderr, "version %d %d.%d.%d finds%s\n", version, major, minor, revision,
               finds.c_str());
  plx_driver_detach();
  std::exit(0);
}

struct env_case {
  const char *value;
  const char *expected; // regular expression over the child's standard error
};

class env_choice : public ::testing::TestWithParam<env_case> {};

TEST_P(env_choice, selects_the_backend) {
  // The threadsafe style starts the test program again for the child, so no bus configured by an
  // earlier test in this process can hide the variable's effect.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(attach_and_report(GetParam().value), ::testing::ExitedWithCode(0),
              GetParam().expected);
}

const char NO_DRIVER[] = "version 512 7\\.2\\.5 finds 516 516 516 516";

// A bare "sim" means one board, while "sim:" passes on an empty list and yields none. "simulated"
// shows that a mere prefix match is not enough. Device numbers in the messages count from 0, so
// "bogus" in second place is device 1.
INSTANTIATE_TEST_SUITE_P(
    plx, env_choice,
    ::testing::Values(
        env_case{nullptr, NO_DRIVER}, env_case{"", NO_DRIVER},
        env_case{"sim", "version 512 7\\.2\\.5 finds 512 517 517 517"},
        env_case{"sim:", "version 512 7\\.2\\.5 finds 517 517 517 517"},
        env_case{"sim:quillbeam,pci:1234:5678,quillbeam", "finds 512 512 512 517"},
        env_case{"bogus", "QUILLBEAM_PLX=\"bogus\": not a known PLX backend.*\n.*finds 516"},
        env_case{"simulated", "QUILLBEAM_PLX=\"simulated\".*\n.*finds 516"},
        env_case{"sim:quillbeam,bogus",
                 "QUILLBEAM_PLX=\"sim:quillbeam,bogus\": device 1 \"bogus\".*\n.*finds 516 516"}));

// Without a configure, each attach builds the bus anew from the variable:
// registers and call counts start again.
void env_bus_is_rebuilt_per_attach() {
  set_plx_variable("sim");
  plx_driver_attach();
  // The input value and the single lookup are marks on the first bus that must be gone after the
  // second attach.
  quillbeam_sim_set_input(0, 0xBEEF);
  plx_device_key key = any_key();
  PlxPci_DeviceFind(&key, 0);
  int finds_before = quillbeam_sim_calls("PlxPci_DeviceFind");
  plx_driver_detach();
  plx_driver_attach();
  unsigned input = 0;
  quillbeam_sim_peek(0, 2, 0x04, 2, &input);
  std::fprintf(stderr, "input %04X finds %d then %d\n", input, finds_before,
               quillbeam_sim_calls("PlxPci_DeviceFind"));
  plx_driver_detach();
  std::exit(0);
}

TEST(env_bus, is_rebuilt_on_every_attach) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(env_bus_is_rebuilt_per_attach(), ::testing::ExitedWithCode(0),
              "input 0000 finds 1 then 0");
}

} // namespace
