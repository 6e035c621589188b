// Configuration space, BAR properties, device search and open/close on the
// simulated bus.
#include <set>

#include "plx_fixture.h"

namespace {

using namespace plxtest;

// Checks what the simulated devices show in configuration space and how search, open and close
// treat keys and handles. Tests start a bus from a list of devices, find one by its position among
// the matches, then read registers by bus, slot and function or open the device for its BAR
// properties. The same BAR value is read both ways where possible, so the raw register and the
// driver's decoded answer have to agree. The order in the list decides the device numbers that the
// expectations rely on.
class config_test : public bus_test {};

TEST_F(config_test, quillbeam_configuration_space) {
  start("quillbeam");
  plx_device_key key = any_key();
  ASSERT_EQ(PlxPci_DeviceFind(&key, 0), PLX_STATUS_OK);
  EXPECT_EQ(config_read(key, 0x00), 0x905610B5u);
  std::uint32_t command_status = config_read(key, 0x04);
  EXPECT_EQ(command_status & 0x0007, 0x0007u) << "memory, I/O and bus master on";
  std::uint32_t class_rev = config_read(key, 0x08);
  // The revision is the lowest byte and the class code the 24 bits above it, hence the mask and
  // the shift.
  EXPECT_EQ(class_rev & 0xFF, key.revision);
  EXPECT_NE(class_rev >> 8, 0u);
  std::uint32_t bar0 = config_read(key, 0x10), bar1 = config_read(key, 0x14),
                bar2 = config_read(key, 0x18);
  EXPECT_EQ(bar0 & 0xF, 0u) << "32-bit, non-prefetchable memory";
  EXPECT_NE(bar0 & ~0xFu, 0u);
  EXPECT_EQ(bar1 & 0x3, 0x1u) << "I/O";
  EXPECT_NE(bar1 & ~0x3u, 0u);
  EXPECT_EQ(bar2 & 0xF, 0u);
  EXPECT_NE(bar2 & ~0xFu, 0u);
  EXPECT_NE(bar0, bar2);
  for (std::uint16_t offset : {0x1C, 0x20, 0x24})
    EXPECT_EQ(config_read(key, offset), 0u) << "BAR at " << offset;
  EXPECT_EQ(config_read(key, 0x2C), 0x346010B5u);
  // The interrupt pin is the second byte of this dword, so it is shifted down by 8 before the
  // compare.
  EXPECT_EQ((config_read(key, 0x3C) >> 8) & 0xFF, 1u) << "INTA#";
  // The same through the hardware-side view.
  EXPECT_EQ(peek(0, 6, 0x02, 2), 0x9056u);
  // BAR index 6 selects configuration space in a peek. The dword at 0x2C is 0x346010B5, so the two
  // bytes at 0x2E are its upper half, 0x3460.
  EXPECT_EQ(peek(0, 6, 0x2E, 2), 0x3460u);
}

TEST_F(config_test, pci_device_configuration_space) {
  // An entry is vendor, device and optionally the subsystem pair. The device id lands in the upper
  // half of the register: 1234:5678 reads as 0x56781234. Without the pair, the subsystem register
  // reads 0.
  start("pci:1234:5678,pci:abcd:ef01:2345:6789");
  plx_device_key plain = any_key(), with_sub = any_key();
  ASSERT_EQ(PlxPci_DeviceFind(&plain, 0), PLX_STATUS_OK);
  ASSERT_EQ(PlxPci_DeviceFind(&with_sub, 1), PLX_STATUS_OK);
  EXPECT_EQ(config_read(plain, 0x00), 0x56781234u);
  EXPECT_EQ(config_read(plain, 0x2C), 0u);
  EXPECT_EQ(config_read(with_sub, 0x00), 0xEF01ABCDu);
  EXPECT_EQ(config_read(with_sub, 0x2C), 0x67892345u);
  EXPECT_EQ(config_read(plain, 0x10) & 0xF, 0u);
  EXPECT_EQ(config_read(plain, 0x14) & 0x3, 0x1u);
  EXPECT_EQ(config_read(plain, 0x18), 0u) << "no BAR 2";
  EXPECT_EQ((config_read(plain, 0x3C) >> 8) & 0xFF, 0u) << "no interrupt pin";
}

// Expected size and flags of one BAR; both are 0 for a BAR that the device does not have.
struct bar_row {
  std::uint32_t size;
  std::uint32_t flags;
};

TEST_F(config_test, bar_properties_of_each_kind) {
  start("quillbeam,pci:1234:5678");
  const bar_row quillbeam[6] = {{512, PLX_BAR_FLAG_MEM},
                                {256, PLX_BAR_FLAG_IO},
                                {256, PLX_BAR_FLAG_MEM},
                                {0, 0},
                                {0, 0},
                                {0, 0}};
  const bar_row pci[6] = {
      {512, PLX_BAR_FLAG_MEM}, {256, PLX_BAR_FLAG_IO}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  const bar_row *tables[2] = {quillbeam, pci};
  for (int dev = 0; dev < 2; ++dev) {
    plx_device_object object;
    plx_device_key key;
    ASSERT_EQ(open_nth(dev, &object, &key), PLX_STATUS_OK);
    for (std::uint8_t bar = 0; bar < 6; ++bar) {
      SCOPED_TRACE(testing::Message() << "device " << dev << " BAR " << int(bar));
      plx_bar_prop prop;
      std::memset(&prop, 0xAA, sizeof prop);
      ASSERT_EQ(PlxPci_PciBarProperties(&object, bar, &prop), PLX_STATUS_OK);
      EXPECT_EQ(prop.size, tables[dev][bar].size);
      EXPECT_EQ(prop.flags, tables[dev][bar].flags);
      std::uint32_t raw = config_read(key, static_cast<std::uint16_t>(0x10 + 4 * bar));
      EXPECT_EQ(prop.bar_value, raw);
      EXPECT_EQ(prop.physical, raw & ~(raw & 1 ? 0x3u : 0xFu));
    }
    plx_bar_prop prop;
    EXPECT_NE(PlxPci_PciBarProperties(&object, 6, &prop), PLX_STATUS_OK);
    EXPECT_EQ(PlxPci_DeviceClose(&object), PLX_STATUS_OK);
  }
}

TEST_F(config_test, every_device_has_its_own_location_and_addresses) {
  start("quillbeam,quillbeam,pci:1234:5678,quillbeam");
  std::set<std::uint32_t> locations, addresses;
  for (int dev = 0; dev < 4; ++dev) {
    plx_device_key key = any_key();
    ASSERT_EQ(PlxPci_DeviceFind(&key, static_cast<std::uint16_t>(dev)), PLX_STATUS_OK);
    // Puts the three location numbers at separate byte positions, so two devices give the same
    // value only if they share a location.
    locations.insert(key.bus << 16 | key.slot << 8 | key.function);
    for (std::uint16_t bar : {0x10, 0x14, 0x18}) {
      std::uint32_t raw = config_read(key, bar);
      // The plain device has no BAR 2 and reads 0 there, which is not an address and must not be
      // counted.
      if (raw) addresses.insert(raw & ~0xFu);
    }
  }
  EXPECT_EQ(locations.size(), 4u);
  // Three boards with three BARs each and one plain device with two make 11 addresses. The set
  // drops duplicates, so a smaller size would mean that two BARs share a base.
  EXPECT_EQ(addresses.size(), 3u * 3 + 2);
}

TEST_F(config_test, configuration_reads_that_fail) {
  start("quillbeam");
  plx_device_key key = any_key();
  ASSERT_EQ(PlxPci_DeviceFind(&key, 0), PLX_STATUS_OK);
  struct row {
    std::uint8_t bus, slot, function;
    std::uint16_t offset;
    PLX_STATUS status;
  };
  // The first three rows fail on the offset: 0x02 and 0x101 are not multiples of 4, and 0x100 is
  // aligned but just past the 256 bytes. The other three name a location with no device.
  const row rows[] = {
      {key.bus, key.slot, key.function, 0x02, PLX_STATUS_INVALID_OFFSET},
      {key.bus, key.slot, key.function, 0x101, PLX_STATUS_INVALID_OFFSET},
      {key.bus, key.slot, key.function, 0x100, PLX_STATUS_INVALID_OFFSET},
      {key.bus, key.slot, 1, 0x00, PLX_STATUS_FAILED},
      {key.bus, static_cast<std::uint8_t>(key.slot + 1), key.function, 0x00, PLX_STATUS_FAILED},
      {0, 0, 0, 0x00, PLX_STATUS_FAILED},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message()
                 << int(r.bus) << ":" << int(r.slot) << "." << int(r.function) << " @" << r.offset);
    // Starts as OK so that the expected failure must have been written by the call.
    PLX_STATUS status = PLX_STATUS_OK;
    EXPECT_EQ(PlxPci_PciRegisterRead(r.bus, r.slot, r.function, r.offset, &status), ALL_ONES);
    EXPECT_EQ(status, r.status);
  }
  EXPECT_EQ(PlxPci_PciRegisterWrite(key.bus, key.slot, key.function, 0x06, 0),
            PLX_STATUS_INVALID_OFFSET);
  EXPECT_EQ(PlxPci_PciRegisterWrite(0, 0, 0, 0x04, 0), PLX_STATUS_FAILED);
}

TEST_F(config_test, configuration_writes_change_only_the_writable_parts) {
  start("quillbeam");
  plx_device_key key = any_key();
  ASSERT_EQ(PlxPci_DeviceFind(&key, 0), PLX_STATUS_OK);
  auto write = [&](std::uint16_t offset, std::uint32_t value) {
    EXPECT_EQ(PlxPci_PciRegisterWrite(key.bus, key.slot, key.function, offset, value),
              PLX_STATUS_OK);
  };
  write(0x00, 0x12345678);
  EXPECT_EQ(config_read(key, 0x00), 0x905610B5u) << "ids are read only";
  std::uint32_t status_half = config_read(key, 0x04) & 0xFFFF0000;
  write(0x04, 0x00000002);
  EXPECT_EQ(config_read(key, 0x04), status_half | 0x0002);

  // BAR sizing: all ones reads back the size mask with the type bits.
  std::uint32_t bar0 = config_read(key, 0x10), bar1 = config_read(key, 0x14);
  write(0x10, ALL_ONES);
  write(0x14, ALL_ONES);
  write(0x1C, ALL_ONES);
  EXPECT_EQ(config_read(key, 0x10), 0xFFFFFE00u);
  EXPECT_EQ(config_read(key, 0x14), 0xFFFFFF01u);
  EXPECT_EQ(config_read(key, 0x1C), 0u) << "BAR 3 is not implemented";
  write(0x10, bar0 + 0x1000);
  write(0x14, bar1);
  plx_device_object object;
  ASSERT_EQ(open_nth(0, &object), PLX_STATUS_OK);
  plx_bar_prop prop;
  ASSERT_EQ(PlxPci_PciBarProperties(&object, 0, &prop), PLX_STATUS_OK);
  EXPECT_EQ(prop.physical, bar0 + 0x1000);
}

TEST_F(config_test, find_matches_fields_that_are_not_all_ones) {
  start("quillbeam,pci:10b5:1111,pci:8086:2222,quillbeam,pci:10b5:9056:10b5:9999");
  // Returns the device number of the n-th match, or the negated status when there is none, so that
  // one int covers both outcomes. `set_field` narrows a key that otherwise matches anything.
  auto nth_with = [](auto set_field, int n) {
    plx_device_key key = any_key();
    set_field(key);
    PLX_STATUS status = PlxPci_DeviceFind(&key, static_cast<std::uint16_t>(n));
    return status == PLX_STATUS_OK ? static_cast<int>(key.device_number) : -status;
  };
  auto vendor_10b5 = [](plx_device_key &k) { k.vendor_id = 0x10B5; };
  EXPECT_EQ(nth_with(vendor_10b5, 0), 0);
  EXPECT_EQ(nth_with(vendor_10b5, 1), 1);
  // The position counts matches and not devices: device 2 has another vendor, so the third match
  // is device 3.
  EXPECT_EQ(nth_with(vendor_10b5, 2), 3);
  EXPECT_EQ(nth_with(vendor_10b5, 3), 4);
  EXPECT_EQ(nth_with(vendor_10b5, 4), -PLX_STATUS_INVALID_OBJECT);
  // Device 4 has the same vendor and device ids as the board; only the subsystem device id keeps
  // it out.
  auto board = [](plx_device_key &k) {
    k.device_id = 0x9056;
    k.sub_device_id = 0x3460;
  };
  EXPECT_EQ(nth_with(board, 0), 0);
  EXPECT_EQ(nth_with(board, 1), 3);
  EXPECT_EQ(nth_with(board, 2), -PLX_STATUS_INVALID_OBJECT);

  // By location: exactly that device; the key comes back filled.
  plx_device_key third = any_key();
  ASSERT_EQ(PlxPci_DeviceFind(&third, 2), PLX_STATUS_OK);
  // Only bus and slot are given; the function stays all ones, matches anything and is filled in by
  // the search.
  plx_device_key by_location = any_key();
  by_location.bus = third.bus;
  by_location.slot = third.slot;
  ASSERT_EQ(PlxPci_DeviceFind(&by_location, 0), PLX_STATUS_OK);
  EXPECT_EQ(by_location.vendor_id, 0x8086);
  EXPECT_EQ(by_location.device_id, 0x2222);
  EXPECT_EQ(by_location.function, third.function);
  EXPECT_NE(by_location.tag, 0u);
  EXPECT_EQ(PlxPci_DeviceFind(nullptr, 0), PLX_STATUS_NULL_PARAM);
}

TEST_F(config_test, open_and_close) {
  start("quillbeam");
  plx_device_object first, second;
  ASSERT_EQ(open_nth(0, &first), PLX_STATUS_OK);
  ASSERT_EQ(open_nth(0, &second), PLX_STATUS_OK) << "a device may be opened twice";
  EXPECT_NE(first.tag, 0u);
  EXPECT_EQ(first.key.device_id, 0x9056);
  EXPECT_EQ(PlxPci_DeviceClose(&first), PLX_STATUS_OK);
  EXPECT_EQ(first.tag, 0u);
  EXPECT_NE(PlxPci_DeviceClose(&first), PLX_STATUS_OK) << "closing twice";
  plx_bar_prop prop;
  // The two handles are independent: the closed one is refused while the other goes on working.
  EXPECT_NE(PlxPci_PciBarProperties(&first, 0, &prop), PLX_STATUS_OK);
  EXPECT_EQ(PlxPci_PciBarProperties(&second, 0, &prop), PLX_STATUS_OK);

  // This key has not been through a search. All ones is a wildcard for finding but names no device
  // to open.
  plx_device_key nowhere = any_key();
  plx_device_object object;
  EXPECT_NE(PlxPci_DeviceOpen(&nowhere, &object), PLX_STATUS_OK);
  EXPECT_EQ(PlxPci_DeviceOpen(nullptr, &object), PLX_STATUS_NULL_PARAM);
}

} // namespace
