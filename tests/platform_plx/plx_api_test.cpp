// The entry points around the backends: fault injection, call counts, the
// simulator configuration's life across attach and detach.
#include "board/quillbeam_regs.h"
#include "plx_fixture.h"

namespace {

using namespace plxtest;

// Drives the driver's entry points on a simulated bus and uses the quillbeam_sim_* controls to
// provoke failures and look behind the driver. A test configures a bus and attaches, finds a
// device from an all-ones key, then compares status codes, counters or register values. Fault
// plans, call counts and the configured bus belong to the process and not to a handle, so order
// matters: configuring resets them and is refused while attached, and the fixture detaches after a
// test so that the next one can configure.
class api_test : public bus_test {};

TEST_F(api_test, fault_plan_fails_calls_nth_to_nth_plus_count_minus_one) {
  start("quillbeam");
  plx_device_key key = any_key();
  ASSERT_EQ(PlxPci_DeviceFind(&key, 0), PLX_STATUS_OK);
  // The plan starts at call 2 and covers 2 calls, so opens 2 and 3 fail, which are results[1] and
  // results[2]; the fourth open works again without clearing anything.
  ASSERT_EQ(quillbeam_sim_fail("PlxPci_DeviceOpen", 2, 2, PLX_STATUS_INSUFFICIENT_RES), 0);
  PLX_STATUS results[5];
  for (PLX_STATUS &r : results) {
    plx_device_object object{};
    r = PlxPci_DeviceOpen(&key, &object);
    if (r == PLX_STATUS_OK) PlxPci_DeviceClose(&object);
  }
  EXPECT_EQ(results[0], PLX_STATUS_OK);
  EXPECT_EQ(results[1], PLX_STATUS_INSUFFICIENT_RES);
  EXPECT_EQ(results[2], PLX_STATUS_INSUFFICIENT_RES);
  EXPECT_EQ(results[3], PLX_STATUS_OK);
  EXPECT_EQ(results[4], PLX_STATUS_OK);
}

TEST_F(api_test, fault_plan_for_every_later_call_until_cleared) {
  start("quillbeam");
  // A count of -1 has no end, so each of the five searches below fails until the plan is cleared.
  ASSERT_EQ(quillbeam_sim_fail("PlxPci_DeviceFind", 1, -1, PLX_STATUS_NO_DRIVER), 0);
  for (int i = 0; i < 5; ++i) {
    plx_device_key key = any_key();
    EXPECT_EQ(PlxPci_DeviceFind(&key, 0), PLX_STATUS_NO_DRIVER);
  }
  // Clearing takes PLX_STATUS_OK with 0 and 0. With a failure status, a call number of 0 or a
  // count of 0 is refused, as the argument test below shows.
  ASSERT_EQ(quillbeam_sim_fail("PlxPci_DeviceFind", 0, 0, PLX_STATUS_OK), 0) << "512 clears";
  plx_device_key key = any_key();
  EXPECT_EQ(PlxPci_DeviceFind(&key, 0), PLX_STATUS_OK);
}

TEST_F(api_test, an_injected_failure_does_not_do_the_operation) {
  start("quillbeam");
  plx_device_object object{};
  plx_device_key key = any_key();
  ASSERT_EQ(PlxPci_DeviceFind(&key, 0), PLX_STATUS_OK);
  quillbeam_sim_fail("PlxPci_DeviceOpen", 1, 1, PLX_STATUS_FAILED);
  EXPECT_EQ(PlxPci_DeviceOpen(&key, &object), PLX_STATUS_FAILED);
  EXPECT_EQ(object.tag, 0u) << "nothing opened";
  ASSERT_EQ(PlxPci_DeviceOpen(&key, &object), PLX_STATUS_OK);

  void *regs = nullptr;
  ASSERT_EQ(PlxPci_PciBarMap(&object, 2, &regs), PLX_STATUS_OK);
  quillbeam_sim_fail("PlxPci_PciBarUnmap", 1, 1, PLX_STATUS_INVALID_ADDR);
  EXPECT_EQ(PlxPci_PciBarUnmap(&object, regs), PLX_STATUS_INVALID_ADDR);
  // The input changes only after the refused unmap, so reading 0x0F0F proves a live mapping and
  // not an old value. A dead mapping would read all ones.
  quillbeam_sim_set_input(0, 0x0F0F);
  EXPECT_EQ(plx_mmio_read_u16(at(regs, QB_REG_INPUT)), 0x0F0Fu) << "still mapped";

  quillbeam_sim_fail("PlxPci_InterruptEnable", 1, 1, PLX_STATUS_FAILED);
  plx_interrupt en = sources(0x07);
  EXPECT_EQ(PlxPci_InterruptEnable(&object, &en), PLX_STATUS_FAILED);
  // Starts at 0xFF so that the 0 expected below must have been written by the simulator.
  unsigned enabled = 0xFF;
  quillbeam_sim_bridge_sources(0, &enabled);
  EXPECT_EQ(enabled, 0u);

  quillbeam_sim_fail("PlxPci_PciRegisterRead", 1, 1, PLX_STATUS_TIMEOUT);
  PLX_STATUS status = PLX_STATUS_OK;
  // A failed configuration read returns all ones and reports the reason through the status
  // pointer. The plan covers one call, so the same read then succeeds.
  EXPECT_EQ(config_read(key, 0, &status), ALL_ONES);
  EXPECT_EQ(status, PLX_STATUS_TIMEOUT);
  EXPECT_EQ(config_read(key, 0, &status), 0x905610B5u);
  EXPECT_EQ(status, PLX_STATUS_OK);
}

TEST_F(api_test, fault_plan_arguments_are_checked) {
  // These checks run before start(), so the refusals do not depend on an attached driver.
  EXPECT_EQ(quillbeam_sim_fail("PlxPci_Bogus", 1, 1, PLX_STATUS_FAILED), -22);
  EXPECT_EQ(quillbeam_sim_fail(nullptr, 1, 1, PLX_STATUS_FAILED), -22);
  EXPECT_EQ(quillbeam_sim_fail("PlxPci_DeviceOpen", 0, 1, PLX_STATUS_FAILED), -22);
  EXPECT_EQ(quillbeam_sim_fail("PlxPci_DeviceOpen", 1, 0, PLX_STATUS_FAILED), -22);
  EXPECT_EQ(quillbeam_sim_fail("PlxPci_DeviceOpen", 1, -2, PLX_STATUS_FAILED), -22);
  EXPECT_EQ(quillbeam_sim_calls("PlxPci_Bogus"), -22);
  // Any status a driver might give is planned as it is.
  start("quillbeam");
  plx_device_key key = any_key();
  plx_device_object object{};
  ASSERT_EQ(PlxPci_DeviceFind(&key, 0), PLX_STATUS_OK);
  // Call 1 is planned anew in each pass although earlier passes have already opened, so the call
  // number counts from the moment the plan is set.
  for (const PLX_STATUS status : {600, 0, -513, 511, 0x7FFFFFFF}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(quillbeam_sim_fail("PlxPci_DeviceOpen", 1, 1, status), 0);
    EXPECT_EQ(PlxPci_DeviceOpen(&key, &object), status);
  }
}

TEST_F(api_test, calls_are_counted_since_configure_failed_ones_too) {
  start("quillbeam");
  EXPECT_EQ(quillbeam_sim_calls("PlxPci_DeviceFind"), 0);
  // Fails the second of the three searches; the total below is still 3 because a call counts
  // whatever it returns.
  quillbeam_sim_fail("PlxPci_DeviceFind", 2, 1, PLX_STATUS_FAILED);
  for (int i = 0; i < 3; ++i) {
    plx_device_key key = any_key();
    PlxPci_DeviceFind(&key, 0);
  }
  EXPECT_EQ(quillbeam_sim_calls("PlxPci_DeviceFind"), 3);
  EXPECT_EQ(quillbeam_sim_calls("PlxPci_DeviceOpen"), 0);
  // Configuring is refused while attached, so the detach has to come first.
  plx_driver_detach();
  ASSERT_EQ(quillbeam_sim_configure("quillbeam"), 0);
  EXPECT_EQ(quillbeam_sim_calls("PlxPci_DeviceFind"), 0);
}

TEST_F(api_test, configure_resets_fault_plans_and_the_api_version) {
  // Both settings are made before start(), so that the configure inside it has something to
  // discard. A surviving plan would fail the search below.
  quillbeam_sim_fail("PlxPci_DeviceFind", 1, -1, PLX_STATUS_FAILED);
  quillbeam_sim_set_api_version(7, 3, 0);
  start("quillbeam");
  std::uint8_t major = 0, minor = 0, revision = 0;
  EXPECT_EQ(PlxPci_ApiVersion(&major, &minor, &revision), PLX_STATUS_OK);
  // Packs the version into one number: 7.2.5 gives 725, while the discarded 7.3.0 would give 730.
  EXPECT_EQ(major * 100 + minor * 10 + revision, 725);
  plx_device_key key = any_key();
  EXPECT_EQ(PlxPci_DeviceFind(&key, 0), PLX_STATUS_OK);
  quillbeam_sim_set_api_version(6, 0, 1);
  EXPECT_EQ(PlxPci_ApiVersion(&major, &minor, &revision), PLX_STATUS_OK);
  EXPECT_EQ(major * 100 + minor * 10 + revision, 601);
}

TEST_F(api_test, configure_is_refused_while_attached) {
  start("quillbeam");
  EXPECT_EQ(quillbeam_sim_configure("pci:1111:2222,pci:3333:4444"), -16);
  // A malformed list gets the same code as a good one, so being attached is checked before the
  // list is judged.
  EXPECT_EQ(quillbeam_sim_configure("garbage"), -16);
  plx_device_key key = any_key();
  ASSERT_EQ(PlxPci_DeviceFind(&key, 0), PLX_STATUS_OK);
  EXPECT_EQ(key.device_id, 0x9056) << "the bus is unchanged";
  plx_driver_detach();
  EXPECT_EQ(quillbeam_sim_configure("pci:1111:2222,pci:3333:4444"), 0);
}

TEST_F(api_test, configured_bus_lives_on_across_attach_and_detach) {
  start("quillbeam");
  plx_device_object object;
  ASSERT_EQ(open_nth(0, &object), PLX_STATUS_OK);
  void *regs = nullptr;
  ASSERT_EQ(PlxPci_PciBarMap(&object, 2, &regs), PLX_STATUS_OK);
  plx_mmio_write_u32(at(regs, QB_REG_WORD_0C), 0x55);
  quillbeam_sim_set_input(0, 0x1234);
  plx_notify_object event{};
  plx_interrupt reg = sources(0x37);
  ASSERT_EQ(PlxPci_NotificationRegisterFor(&object, &reg, &event), PLX_STATUS_OK);
  // Taken before the detach, to be compared after the new attach: only configuring sets the counts
  // back.
  int finds = quillbeam_sim_calls("PlxPci_DeviceFind");

  plx_driver_detach();
  plx_driver_detach(); // twice is harmless
  // Attaches directly instead of through start(), whose configure would give a fresh bus and hide
  // what survived.
  plx_driver_attach();
  EXPECT_EQ(peek(0, 2, QB_REG_WORD_0C, 4), 0x55u);
  EXPECT_EQ(peek(0, 2, QB_REG_INPUT, 2), 0x1234u);
  EXPECT_EQ(quillbeam_sim_calls("PlxPci_DeviceFind"), finds);
  // The one entry is the mapped write of 0x55. Setting the input and the two peeks add none, and
  // the mapped read at the end comes after this check.
  quillbeam_sim_access trace[4];
  EXPECT_EQ(quillbeam_sim_trace(0, trace, 4), 1) << "the record goes on too";
  // What the process had open went with the detach.
  EXPECT_NE(PlxPci_DeviceClose(&object), PLX_STATUS_OK);
  EXPECT_EQ(plx_mmio_read_u32(at(regs, QB_REG_WORD_0C)), ALL_ONES);
}

TEST_F(api_test, detached_driver_answers_no_driver) {
  plx_driver_detach();
  ASSERT_EQ(quillbeam_sim_configure("quillbeam"), 0);
  // One key serves both searches, so the failed one must leave it able to match.
  plx_device_key key = any_key();
  EXPECT_EQ(PlxPci_DeviceFind(&key, 0), PLX_STATUS_NO_DRIVER) << "not attached yet";
  plx_driver_attach();
  EXPECT_EQ(PlxPci_DeviceFind(&key, 0), PLX_STATUS_OK);
}

TEST_F(api_test, controls_name_devices_of_the_current_bus) {
  // Device 0 is the board, device 1 a plain PCI device, and index 2 is already past the end.
  start("quillbeam,pci:1234:5678");
  EXPECT_EQ(quillbeam_sim_set_input(2, 1), -19);
  EXPECT_EQ(quillbeam_sim_set_input(1, 1), -19) << "no board registers on that device";
  EXPECT_EQ(quillbeam_sim_raise_status(1, 1), -19);
  EXPECT_EQ(quillbeam_sim_raise_ctrl(-1), -19);
  EXPECT_EQ(quillbeam_sim_raise_abort(5), -19);
  unsigned value;
  EXPECT_EQ(quillbeam_sim_bridge_sources(2, &value), -19);
  // Device 1 has no board registers, yet its bridge sources and its BAR 0 can be read, so those
  // two controls accept it.
  EXPECT_EQ(quillbeam_sim_bridge_sources(1, &value), 0);
  EXPECT_EQ(quillbeam_sim_bridge_sources(0, nullptr), -22);
  EXPECT_EQ(quillbeam_sim_peek(1, 0, 0, 4, &value), 0);
}

} // namespace
