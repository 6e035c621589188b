// The vfio-pci port over the kernel model: what sysfs shows, how a device is
// opened and what each refusal of the kernel becomes, register and
// configuration access, and what a close gives back.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <linux/vfio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/plx/plx_mmio.h"
#include "platform/plx/vfio/vfio_sys.h"
#include "quillbeam/sim.h"
#include "support/child_wait.h"
#include "vfio_fixture.h"
#include "vfio_model_sim.h"

namespace vfiotest {
namespace {

using port = model;

constexpr std::uint16_t PLX = 0x10B5;

// The kernel's own table never hands the port descriptor 0, 1 or 2, which
// belong to the application's standard streams even while it has them
// closed: tried in a child that closed all three.
TEST(kernel_calls, descriptors_stay_above_2) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    for (int fd = 0; fd <= 2; ++fd)
      close(fd);
    const int file = vfio_sys_kernel.open("/dev/null", O_RDONLY);
    const int event = vfio_sys_kernel.eventfd(0, 0);
    const bool low_free = fcntl(0, F_GETFD) == -1 && fcntl(1, F_GETFD) == -1;
    _exit(file > 2 && event > 2 && low_free ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(qbtest::child_wait(pid, std::chrono::seconds(30), "descriptor child").exited(0));
}

// A search lists the devices bound to vfio-pci with the vendor asked for,
// in bus order, skips (and names) a device outside domain 0000, and opens
// nothing.
TEST_F(port, search_in_bus_order_without_opening_anything) {
  vfio_model_add(model_device("0000:05:00.0", PLX, 0x9056, "vfio-pci", 5));
  vfio_model_add(model_device("0000:02:01.0", 0x8086, 0x100E, "vfio-pci", 2));
  vfio_model_add(model_device("0001:01:00.0", PLX, 0x9056, "vfio-pci", 9));
  vfio_model_add(model_device("0000:03:00.0", PLX, 0x9056, "plx_pci", 3));
  vfio_model_add(model_device("0000:02:00.0", PLX, 0x9056, "vfio-pci", 2));

  vfio_found found[VFIO_MAX_FOUND];
  char why[200] = "";
  ASSERT_EQ(vfio_find(PLX, found, VFIO_MAX_FOUND, why, sizeof why), 2);
  EXPECT_EQ(found[0].bus, 2);
  EXPECT_EQ(found[0].slot, 0);
  EXPECT_EQ(found[0].device_id, 0x9056);
  EXPECT_EQ(found[0].sub_device_id, 0x3460);
  EXPECT_EQ(found[0].revision, 0xAC);
  EXPECT_EQ(found[0].group, 2);
  EXPECT_EQ(found[1].bus, 5);
  EXPECT_NE(all_reports().find("0001:01:00.0"), std::string::npos) << all_reports();
  EXPECT_NE(all_reports().find("domain 0001"), std::string::npos) << all_reports();

  ASSERT_EQ(vfio_find(0xFFFF, found, VFIO_MAX_FOUND, why, sizeof why), 3);
  EXPECT_EQ(found[1].vendor_id, 0x8086);
  EXPECT_EQ(vfio_model_open_count(), 0);
}

TEST_F(port, without_vfio_pci_the_search_says_so) {
  vfio_model_set_container(false);
  vfio_found found[VFIO_MAX_FOUND];
  char why[200] = "";
  EXPECT_EQ(vfio_find(PLX, found, VFIO_MAX_FOUND, why, sizeof why), -1);
  EXPECT_NE(std::string(why).find("modprobe vfio-pci"), std::string::npos) << why;
}

// The driver core's search fills the key from sysfs: bus, slot, function
// at bytes 5 to 7, the ids and the revision.
TEST_F(port, the_backend_fills_the_key) {
  vfio_model_add(model_device("0000:05:0c.2", PLX, 0x9056, "vfio-pci", 5));
  vfio_model_add(model_device("0000:02:00.0", 0x8086, 0x100E, "vfio-pci", 2));
  char why[200] = "";
  ASSERT_EQ(plx_backend_vfio.attach("", why, sizeof why), 0) << why;
  plx_device_key key;
  std::memset(&key, 0xFF, sizeof key);
  ASSERT_EQ(plx_backend_vfio.device_find(&key, 0), PLX_STATUS_OK);
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(&key);
  EXPECT_EQ(bytes[5], 0x05);
  EXPECT_EQ(bytes[6], 0x0C);
  EXPECT_EQ(bytes[7], 2);
  EXPECT_EQ(key.vendor_id, PLX);
  EXPECT_EQ(key.device_id, 0x9056);
  EXPECT_EQ(key.sub_vendor_id, PLX);
  EXPECT_EQ(key.sub_device_id, 0x3460);
  EXPECT_EQ(key.revision, 0xAC);
  std::memset(&key, 0xFF, sizeof key);
  EXPECT_EQ(plx_backend_vfio.device_find(&key, 1), PLX_STATUS_INVALID_OBJECT);
  EXPECT_EQ(vfio_model_open_count(), 0);
  plx_backend_vfio.detach();
}

// Each refusal: its status, a message naming the file and what to do, and
// nothing left open.
struct refusal {
  const char *name;
  void (*arrange)();
  PLX_STATUS status;
  std::vector<const char *> said;
};

const refusal refusals[] = {
    {"vfio_not_loaded",
     [] { vfio_model_set_container(false); },
     PLX_STATUS_NO_DRIVER,
     {"/dev/vfio/vfio", "modprobe vfio-pci"}},
    {"group_not_viable",
     [] { vfio_model_add(model_device("0000:02:00.1", 0x8086, 0x100E, "e1000e", 7)); },
     PLX_STATUS_INVALID_STATE,
     {"/dev/vfio/7", "not viable", "0000:02:00.1 (e1000e)", "/sys/kernel/iommu_groups/7/devices"}},
    {"permission_denied",
     [] { vfio_model_group_error(7, EACCES); },
     PLX_STATUS_INVALID_ACCESS,
     {"/dev/vfio/7", "permission denied", "SUBSYSTEM==\"vfio\"", "udevadm"}},
    {"busy_in_another_process",
     [] { vfio_model_group_error(7, EBUSY); },
     PLX_STATUS_IN_USE,
     {"/dev/vfio/7", "in use by another process", "fuser"}},
};

class refused : public port, public ::testing::WithParamInterface<refusal> {};

TEST_P(refused, open_reports_and_leaves_nothing_open) {
  plain_device plain(PLX, 0x9056);
  vfio_model_add(model_device("0000:02:00.0", PLX, 0x9056, "vfio-pci", 7, &plain.backing));
  vfio_found where = found_at("0000:02:00.0");
  GetParam().arrange();
  auto *device = new vfio_device{};
  EXPECT_EQ(vfio_device_open(&where, device), GetParam().status);
  delete device;
  for (const char *part : GetParam().said)
    EXPECT_NE(all_reports().find(part), std::string::npos) << part << " in:\n" << all_reports();
  EXPECT_EQ(vfio_model_open_count(), 0);
}

INSTANTIATE_TEST_SUITE_P(kernel, refused, ::testing::ValuesIn(refusals),
                         [](const auto &info) { return std::string(info.param.name); });

// A line the bridge cannot mask itself, shared with another device: the
// interrupt cannot be had, and the port says where to look.
TEST_F(port, shared_line_without_pci_2_3_masking) {
  plain_device plain(PLX, 0x9056);
  vfio_model_backing with_line = plain.backing;
  with_line.irq_connect = [](void *, void (*)(void *), void *) {};
  with_line.irq_look = [](void *) { return false; };
  with_line.irq_unmask = [](void *) {};
  int dev = vfio_model_add(model_device("0000:02:00.0", PLX, 0x9056, "vfio-pci", 7, &with_line));
  vfio_model_intx_error(dev, EBUSY);
  vfio_found where = found_at("0000:02:00.0");
  auto *device = new vfio_device{};
  ASSERT_EQ(vfio_device_open(&where, device), PLX_STATUS_OK);
  EXPECT_EQ(vfio_irq_enable(device), PLX_STATUS_IN_USE);
  EXPECT_NE(all_reports().find("genirq: Flags mismatch"), std::string::npos) << all_reports();
  vfio_device_close(device);
  delete device;
  EXPECT_EQ(vfio_model_open_count(), 0);
}

// One cancel ends one wait, and none is lost while nobody waits.
TEST_F(port, each_cancel_ends_one_wait) {
  plain_device plain(PLX, 0x9056);
  vfio_model_add(model_device("0000:02:00.0", PLX, 0x9056, "vfio-pci", 7, &plain.backing));
  vfio_found where = found_at("0000:02:00.0");
  auto *device = new vfio_device{};
  ASSERT_EQ(vfio_device_open(&where, device), PLX_STATUS_OK);
  vfio_irq_wake(device);
  vfio_irq_wake(device);
  EXPECT_EQ(vfio_irq_wait(device, 0), vfio_wake::cancelled);
  EXPECT_EQ(vfio_irq_wait(device, 0), vfio_wake::cancelled);
  EXPECT_EQ(vfio_irq_wait(device, 0), vfio_wake::timeout);
  vfio_device_close(device);
  delete device;
}

// An interrupt and a cancel that are both there when the wait looks: the
// cancel ends this wait, and the interrupt stays for the next one.
TEST_F(port, a_cancel_that_came_with_an_interrupt_goes_first) {
  struct line {
    void (*isr)(void *) = nullptr;
    void *context = nullptr;
  };
  static line held;
  held = {};
  plain_device plain(PLX, 0x9056);
  vfio_model_backing with_line = plain.backing;
  with_line.irq_connect = [](void *, void (*isr)(void *), void *context) { held = {isr, context}; };
  with_line.irq_look = [](void *) { return false; };
  with_line.irq_unmask = [](void *) {};
  vfio_model_add(model_device("0000:02:00.0", PLX, 0x9056, "vfio-pci", 7, &with_line));
  vfio_found where = found_at("0000:02:00.0");
  auto *device = new vfio_device{};
  ASSERT_EQ(vfio_device_open(&where, device), PLX_STATUS_OK);
  ASSERT_EQ(vfio_irq_enable(device), PLX_STATUS_OK);
  ASSERT_NE(held.isr, nullptr);
  held.isr(held.context); // the line asserts
  vfio_irq_wake(device);
  EXPECT_EQ(vfio_irq_wait(device, 0), vfio_wake::cancelled);
  EXPECT_EQ(vfio_irq_wait(device, 0), vfio_wake::fired);
  EXPECT_EQ(vfio_irq_wait(device, 0), vfio_wake::timeout);
  vfio_device_close(device);
  delete device;
  EXPECT_EQ(vfio_model_open_count(), 0);
}

// The container's IOMMU: type 1 v2 where the kernel offers it, type 1
// where it does not.
TEST_F(port, iommu_type_1_v2_where_offered) {
  struct row {
    bool v2_offered;
    unsigned long chosen;
  };
  for (const row r : {row{true, VFIO_TYPE1v2_IOMMU}, row{false, VFIO_TYPE1_IOMMU}}) {
    SCOPED_TRACE(r.v2_offered ? "v2 offered" : "type 1 only");
    vfio_model_reset();
    plain_device plain(PLX, 0x9056);
    vfio_model_add(model_device("0000:02:00.0", PLX, 0x9056, "vfio-pci", 7, &plain.backing));
    vfio_model_set_type1v2(r.v2_offered);
    vfio_found where = found_at("0000:02:00.0");
    auto *device = new vfio_device{};
    const PLX_STATUS opened = vfio_device_open(&where, device);
    EXPECT_EQ(opened, PLX_STATUS_OK) << all_reports();
    EXPECT_EQ(vfio_model_iommu_type(), r.chosen);
    if (opened == PLX_STATUS_OK) vfio_device_close(device);
    delete device;
    EXPECT_EQ(vfio_model_open_count(), 0);
  }
}

TEST_F(port, no_iommu_mode_is_named) {
  plain_device plain(PLX, 0x9056);
  vfio_model_add(model_device("0000:02:00.0", PLX, 0x9056, "vfio-pci", 4, &plain.backing));
  vfio_model_set_noiommu(true);
  vfio_found where = found_at("0000:02:00.0");
  auto *device = new vfio_device{};
  ASSERT_EQ(vfio_device_open(&where, device), PLX_STATUS_OK);
  EXPECT_NE(all_reports().find("/dev/vfio/noiommu-4"), std::string::npos) << all_reports();
  EXPECT_NE(all_reports().find("tainted"), std::string::npos) << all_reports();
  vfio_device_close(device);
  delete device;
}

// Two devices of one group: the group is opened once and given back with
// the last device.
TEST_F(port, devices_of_one_group_share_it) {
  plain_device a(PLX, 0x9056), b(PLX, 0x9056);
  vfio_model_add(model_device("0000:03:04.0", PLX, 0x9056, "vfio-pci", 6, &a.backing));
  vfio_model_add(model_device("0000:03:05.0", PLX, 0x9056, "vfio-pci", 6, &b.backing));
  vfio_found first = found_at("0000:03:04.0"), second = found_at("0000:03:05.0");
  auto *one = new vfio_device{};
  auto *two = new vfio_device{};
  ASSERT_EQ(vfio_device_open(&first, one), PLX_STATUS_OK);
  ASSERT_EQ(vfio_device_open(&second, two), PLX_STATUS_OK) << all_reports();
  vfio_device_close(one);
  std::uint32_t ids = 0;
  EXPECT_EQ(vfio_config_read(two, 0, &ids, 4), PLX_STATUS_OK);
  EXPECT_EQ(ids, 0x905610B5u);
  vfio_device_close(two);
  delete one;
  delete two;
  EXPECT_EQ(vfio_model_open_count(), 0);
}

// The regions: configuration space, a BAR through its file offset, and a
// BAR that the kernel maps.
TEST_F(port, regions_by_file_offset_and_by_mapping) {
  plain_device plain(PLX, 0x9056, 512, 4096);
  vfio_model_device d = model_device("0000:02:00.0", PLX, 0x9056, "vfio-pci", 7, &plain.backing);
  d.mmap_bars = 1u << 2;
  int dev = vfio_model_add(d);
  vfio_found where = found_at("0000:02:00.0");
  auto *device = new vfio_device{};
  ASSERT_EQ(vfio_device_open(&where, device), PLX_STATUS_OK);
  EXPECT_EQ(device->regions[0].size, 512u);
  EXPECT_FALSE(device->regions[0].flags & VFIO_REGION_INFO_FLAG_MMAP);
  EXPECT_EQ(device->regions[1].size, 0u);

  std::uint16_t vendor = 0;
  EXPECT_EQ(vfio_config_read(device, 0, &vendor, 2), PLX_STATUS_OK);
  EXPECT_EQ(vendor, PLX);
  vfio_region_write(device, 0, 0x68, 4, 0x0F000900);
  EXPECT_EQ(plain.bars[0][0x68 / 4], 0x0F000900u);
  EXPECT_EQ(vfio_region_read(device, 0, 0x68, 2), 0x0900u);
  EXPECT_EQ(vfio_region_read(device, 0, 512, 4), 0xFFFFFFFFu); // past the region's end

  std::size_t length = 0;
  EXPECT_EQ(vfio_region_mmap(device, 0, &length), nullptr); // not offered for mapping
  auto *bar2 = static_cast<volatile std::uint32_t *>(vfio_region_mmap(device, 2, &length));
  ASSERT_NE(bar2, nullptr);
  bar2[3] = 0xCAFE0001;
  EXPECT_EQ(vfio_model_ram(dev, 2)[3], 0xCAFE0001u);
  vfio_region_munmap(const_cast<std::uint32_t *>(bar2), length);
  vfio_device_close(device);
  delete device;
  EXPECT_EQ(vfio_model_open_count(), 0);
}

// Through the driver core over the simulated board: BAR 0 and BAR 2 cannot
// be mapped (smaller than a page), so the addresses handed out are the
// port's window, carried out by reads and writes; the board model sees the
// accesses, and the configuration region gives the ids.
TEST_F(port, register_round_trip_on_the_simulated_board) {
  char why[200] = "";
  ASSERT_EQ(vfio_model_sim_attach("quillbeam", why, sizeof why), 0) << why;
  const plx_backend &b = plx_backend_vfio_over_sim;
  plx_device_key key;
  std::memset(&key, 0xFF, sizeof key);
  ASSERT_EQ(b.device_find(&key, 0), PLX_STATUS_OK);
  plx_device_object object{};
  ASSERT_EQ(b.device_open(&key, &object), PLX_STATUS_OK);
  PLX_STATUS status = 0;
  EXPECT_EQ(b.pci_read(key.bus, key.slot, key.function, 0, &status), 0x905610B5u);
  EXPECT_EQ(status, PLX_STATUS_OK);
  void *bar2 = nullptr;
  ASSERT_EQ(b.bar_map(&object, 2, &bar2), PLX_STATUS_OK);
  EXPECT_TRUE(plx_mmio_is_soft(bar2));
  constexpr unsigned WORD_0C = 0x0C;
  plx_mmio_write_u16(static_cast<unsigned char *>(bar2) + WORD_0C, 0xBEEF);
  unsigned seen = 0;
  ASSERT_EQ(quillbeam_sim_peek(0, 2, WORD_0C, 2, &seen), 0);
  EXPECT_EQ(seen, 0xBEEFu);
  EXPECT_EQ(plx_mmio_read_u16(static_cast<unsigned char *>(bar2) + WORD_0C), 0xBEEF);
  quillbeam_sim_access trace[4];
  ASSERT_EQ(quillbeam_sim_trace(0, trace, 4), 2);
  EXPECT_EQ(trace[0].write, 1);
  EXPECT_EQ(trace[0].bar, 2);
  EXPECT_EQ(trace[0].offset, WORD_0C);
  EXPECT_EQ(b.bar_unmap(&object, bar2), PLX_STATUS_OK);
  EXPECT_EQ(b.device_close(&object), PLX_STATUS_OK);
  EXPECT_EQ(vfio_model_open_count(), 0);
  b.detach();
}

// The vendor of `vfio:VVVV` is exactly four hexadecimal digits, or `any`;
// nothing that a number parser would also take (a sign, blanks, a 0x).
struct vendor_setting {
  const char *settings;
  int attached;         // 0, or the refusal
  std::uint16_t vendor; // the one a search then lists
};

class vendor_settings : public model, public ::testing::WithParamInterface<vendor_setting> {};

TEST_P(vendor_settings, four_hex_digits_or_any) {
  const vendor_setting &c = GetParam();
  vfio_model_add(model_device("0000:02:00.0", 0x8086, 0x100E, "vfio-pci", 2));
  vfio_model_add(model_device("0000:03:00.0", 0xABCD, 0x0001, "vfio-pci", 3));
  char why[200] = "";
  ASSERT_EQ(plx_backend_vfio.attach(c.settings, why, sizeof why), c.attached) << why;
  if (c.attached != 0) {
    EXPECT_EQ(std::string(why),
              "vfio settings \"" + std::string(c.settings) + "\": use vfio, vfio:VVVV or vfio:any");
    return;
  }
  plx_device_key key;
  std::memset(&key, 0xFF, sizeof key);
  EXPECT_EQ(plx_backend_vfio.device_find(&key, 0), PLX_STATUS_OK);
  if (c.vendor != 0xFFFF) {
    EXPECT_EQ(key.vendor_id, c.vendor);
  }
  std::memset(&key, 0xFF, sizeof key);
  EXPECT_EQ(plx_backend_vfio.device_find(&key, 1) == PLX_STATUS_OK, c.vendor == 0xFFFF);
  plx_backend_vfio.detach();
}

INSTANTIATE_TEST_SUITE_P(
    plx, vendor_settings,
    ::testing::Values(vendor_setting{"8086", 0, 0x8086}, vendor_setting{"abcd", 0, 0xABCD},
                      vendor_setting{"ABCD", 0, 0xABCD}, vendor_setting{"any", 0, 0xFFFF},
                      vendor_setting{"-001", -22, 0}, vendor_setting{" 10b", -22, 0},
                      vendor_setting{"+10b", -22, 0}, vendor_setting{"0x10", -22, 0},
                      vendor_setting{"10b", -22, 0}, vendor_setting{"10b5 ", -22, 0},
                      vendor_setting{"ffff", -22, 0}, vendor_setting{"anyone", -22, 0}),
    [](const auto &info) {
      std::string name;
      for (const char *at = info.param.settings; *at; ++at)
        name += std::isalnum(static_cast<unsigned char>(*at)) ? *at : '_';
      return name + "_" + std::to_string(info.index);
    });

} // namespace
} // namespace vfiotest

namespace vfiotest {
namespace {

// QUILLBEAM_PLX unset: vfio is taken where its container node opens, and
// the log learns why it is not used where it does not.
struct unset_case {
  const char *name;
  bool container;
  bool board;
  PLX_STATUS found;
  const char *said;
};

class unset : public model, public ::testing::WithParamInterface<unset_case> {};

TEST_P(unset, the_driver_chosen_and_why) {
  const char *was = std::getenv("QUILLBEAM_PLX");
  std::string saved = was ? was : "";
  unsetenv("QUILLBEAM_PLX");
  plain_device plain(0x10B5, 0x9056);
  if (GetParam().board)
    vfio_model_add(model_device("0000:02:00.0", 0x10B5, 0x9056, "vfio-pci", 7, &plain.backing));
  vfio_model_add(model_device("0000:00:1f.0", 0x8086, 0x100E, "vfio-pci", 3));
  vfio_model_set_container(GetParam().container);
  plx_driver_attach();
  plx_device_key key;
  std::memset(&key, 0xFF, sizeof key);
  EXPECT_EQ(PlxPci_DeviceFind(&key, 0), GetParam().found);
  const std::string note = plx_driver_note();
  plx_driver_detach();
  if (was) setenv("QUILLBEAM_PLX", saved.c_str(), 1);
  EXPECT_EQ(note.substr(0, std::strlen(GetParam().said)), GetParam().said) << note;
}

INSTANTIATE_TEST_SUITE_P(
    plx, unset,
    ::testing::Values(unset_case{"without_vfio", false, false, PLX_STATUS_NO_DRIVER,
                                 "PLX driver: none (vfio: /dev/vfio/vfio cannot be opened ("},
                      unset_case{"vfio_without_a_board", true, false, PLX_STATUS_INVALID_OBJECT,
                                 "PLX driver: vfio (no device of vendor 10b5 is bound to vfio-pci"},
                      unset_case{"vfio_with_a_board", true, true, PLX_STATUS_OK, ""}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace vfiotest
