// The doctor's steps on Linux, read from sysfs and /dev: what the vfio-pci
// port needs of the machine, in the order in which a set-up goes.
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>

#include "doctor.h"

namespace qbtool {
namespace {

namespace fs = std::filesystem;

struct host_rec {
  std::string root; // prefix of every path
  std::string sys() const { return root + "/sys"; }
};

// Text built a piece at a time, the way the sysfs paths and the lines of a
// step are.
std::string joined(std::initializer_list<std::string_view> pieces) {
  // The pieces are views, so the texts behind them must live until the call returns; temporaries
  // in the argument list do.
  std::string text;
  for (std::string_view piece : pieces)
    text += piece;
  return text;
}

// A missing or unreadable file gives "", the same as an empty one. Callers that must tell the two
// apart ask exists() as well.
std::string first_line(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The last part of a symbolic link's target ("vfio-pci"), "" when none.
std::string link_name(const std::string &path) {
  // The error code overload keeps a missing link, such as the driver link of an unbound device,
  // from throwing: it becomes "". The target need not exist, as only its text is read.
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  return ec ? "" : target.filename().string();
}

// A directory that cannot be opened gives an empty list. The names are sorted because directory
// order is unspecified, and the report should come out the same on each run.
std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// An error while looking, such as a directory that may not be searched, counts as not there.
bool exists(const std::string &path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// "0x10b5" as sysfs writes ids, as "10b5".
std::string id_of(const std::string &dev, const char *file) {
  // An attribute that cannot be read gives "", which matches no id, so such a device is passed
  // over or shown with a blank id.
  std::string v = first_line(dev + "/" + file);
  return v.rfind("0x", 0) == 0 ? v.substr(2) : v;
}

// The status keeps the default of doctor_step; the step functions set it only to warn or fail. The
// device stays empty for steps about the whole machine.
doctor_step step(const char *name, const std::string &device = "") {
  doctor_step s;
  s.name = name;
  s.device = device;
  return s;
}

// Returns only the boards whose device and subsystem ids match as well, by bus name such as
// "0000:03:00.0". Other devices of the vendor are listed in the findings but get no further steps.
std::vector<std::string> pci_step(const host_rec &h, std::vector<doctor_step> *steps) {
  doctor_step s = step("PCI devices of vendor 10b5");
  std::vector<std::string> boards;
  std::string devices = h.sys() + "/bus/pci/devices";
  for (const std::string &name : names_in(devices)) {
    std::string dev = joined({devices, "/", name});
    if (id_of(dev, "vendor") != "10b5") continue;
    std::string device = id_of(dev, "device"), sv = id_of(dev, "subsystem_vendor"),
                sd = id_of(dev, "subsystem_device");
    bool ours = device == "9056" && sv == "10b5" && sd == "3460";
    s.found.push_back(joined({name, " 10b5:", device, " subsystem ", sv, ":", sd,
                              ours ? " (a QUILLBEAM board)" : " (not a QUILLBEAM board)"}));
    if (ours) boards.push_back(name);
  }
  // Found and boards can differ: with a bare bridge of the vendor present, found is not empty, yet
  // the step still fails because no board matched.
  if (s.found.empty()) s.found.push_back("none");
  if (boards.empty()) {
    s.status = step_status::fail;
    s.todo = "no 10b5:9056 with subsystem 10b5:3460 is on the bus: is the board seated and "
             "powered? 'lspci -nn -d 10b5:' lists what the machine sees";
  }
  steps->push_back(s);
  return boards;
}

void module_step(const host_rec &h, std::vector<doctor_step> *steps) {
  doctor_step s = step("vfio-pci loaded");
  // Either path is enough. The module directory is spelt with an underscore, as the kernel turns a
  // dash in a module name into one.
  if (exists(h.sys() + "/bus/pci/drivers/vfio-pci") || exists(h.sys() + "/module/vfio_pci")) {
    s.found.push_back("vfio-pci is loaded");
  } else {
    s.status = step_status::fail;
    s.found.push_back("no vfio-pci driver in " + h.sys() + "/bus/pci/drivers");
    s.todo = "modprobe vfio-pci (and add vfio-pci to /etc/modules-load.d/ to keep it)";
  }
  steps->push_back(s);
}

// True for the IOMMU on; *noiommu for the kernel's no-IOMMU mode.
void iommu_step(const host_rec &h, bool *noiommu, std::vector<doctor_step> *steps) {
  doctor_step s = step("IOMMU");
  *noiommu = first_line(h.sys() + "/module/vfio/parameters/enable_unsafe_noiommu_mode") == "Y";
  // Groups count only with the no-IOMMU mode off, since vfio makes groups for devices in that mode
  // too; their presence alone does not prove isolation.
  if (!names_in(h.sys() + "/kernel/iommu_groups").empty() && !*noiommu) {
    s.found.push_back("on: " + std::to_string(names_in(h.sys() + "/kernel/iommu_groups").size()) +
                      " IOMMU groups");
  } else if (*noiommu) {
    s.status = step_status::warn;
    s.found.push_back("no-IOMMU mode (vfio enable_unsafe_noiommu_mode=Y): the device is not "
                      "isolated, and the nodes are /dev/vfio/noiommu-N");
    s.todo = "for a production machine turn the IOMMU on (intel_iommu=on or amd_iommu=on on the "
             "kernel command line)";
  } else {
    s.status = step_status::fail;
    s.found.push_back("no IOMMU groups: the IOMMU is off");
    s.todo = "turn it on in the firmware and with intel_iommu=on (or amd_iommu=on) on the kernel "
             "command line; a test machine without one: modprobe vfio "
             "enable_unsafe_noiommu_mode=1";
  }
  steps->push_back(s);
}

void driver_step(const std::string &dev, const std::string &name, std::vector<doctor_step> *steps) {
  doctor_step s = step("bound driver", name);
  std::string driver = link_name(dev + "/driver");
  if (driver == "vfio-pci") {
    s.found.push_back("vfio-pci");
  } else {
    s.status = step_status::fail;
    s.found.push_back(driver.empty() ? "no driver" : driver);
    s.todo = std::string(driver.empty() ? ""
                                        : "unbind it (echo " + name + " > /sys/bus/pci/devices/" +
                                              name + "/driver/unbind), then ") +
             "bind vfio-pci: echo vfio-pci > /sys/bus/pci/devices/" + name +
             "/driver_override; echo " + name + " > /sys/bus/pci/drivers_probe" +
             (driver.empty() ? "" : " (with the PLX SDK's own driver, QUILLBEAM_PLX=sdk instead)");
  }
  steps->push_back(s);
}

// The group's number, "" when the device has none.
std::string group_step(const host_rec &h, const std::string &dev, const std::string &name,
                       std::vector<doctor_step> *steps) {
  doctor_step s = step("IOMMU group", name);
  // The link's target ends in the group's number: ".../kernel/iommu_groups/12" gives "12".
  std::string group = link_name(dev + "/iommu_group");
  if (group.empty()) {
    s.status = step_status::fail;
    s.found.push_back("the device has no IOMMU group");
    s.todo = "see the IOMMU step; vfio-pci takes a device only in a group";
    // The step is recorded before the early return, and the empty result makes the caller skip the
    // node step, which could not name a node without a group.
    steps->push_back(s);
    return "";
  }
  s.found.push_back("group " + group);
  std::string bad;
  for (const std::string &member :
       names_in(h.sys() + "/kernel/iommu_groups/" + group + "/devices")) {
    // The board is a member of its own group, so a board held by another driver fails here as well
    // as in the driver step.
    std::string driver = link_name(h.sys() + "/bus/pci/devices/" + member + "/driver");
    s.found.push_back(member + ": " + (driver.empty() ? "no driver" : driver));
    // A group is viable when no device of it is in a host driver's hands;
    // bridges' port drivers are allowed by the kernel.
    if (!driver.empty() && driver != "vfio-pci" && driver != "pci-stub" && driver != "pcieport")
      bad += joined({bad.empty() ? "" : ", ", member, " (", driver, ")"});
  }
  // Only members in a host driver's hands get into bad, for example "0000:03:00.1
  // (snd_hda_intel)"; members without a driver do not.
  if (!bad.empty()) {
    s.status = step_status::fail;
    s.todo = "the group is not viable: bind every device of it to vfio-pci, or leave it without "
             "a driver: " +
             bad;
  }
  steps->push_back(s);
  return group;
}

void node_step(const host_rec &h, const std::string &group, bool noiommu, const std::string &name,
               std::vector<doctor_step> *steps) {
  doctor_step s = step("vfio group node", name);
  // Group 5 has the node /dev/vfio/5, or /dev/vfio/noiommu-5 in no-IOMMU mode, so a wrong flag
  // would report a good node as missing.
  std::string node = h.root + "/dev/vfio/" + (noiommu ? "noiommu-" : "") + group;
  // The last directory that holds the rule wins. The path is kept without the root, as the user
  // would see it.
  std::string rule;
  for (const char *dir : {"/etc/udev/rules.d/", "/lib/udev/rules.d/", "/usr/lib/udev/rules.d/"})
    if (exists(h.root + dir + "70-quillbeam-vfio.rules"))
      rule = std::string(dir) + "70-quillbeam-vfio.rules";
  s.found.push_back(rule.empty() ? "udev rule 70-quillbeam-vfio.rules: not installed"
                                 : "udev rule: " + rule);
  if (!exists(node)) {
    s.status = step_status::fail;
    s.found.push_back(node + ": missing");
    s.todo = "the node appears once the device is bound to vfio-pci (see the bound driver step)";
  } else if (access(node.c_str(), R_OK | W_OK) != 0 ||
             access((h.root + "/dev/vfio/vfio").c_str(), R_OK | W_OK) != 0) {
    // Reached when either the group's node or the shared container node /dev/vfio/vfio is closed
    // to the user, as opening a device through a group takes both. access() judges by the real
    // user id, not the effective one.
    s.status = step_status::fail;
    s.found.push_back(node + ": not readable and writable by this user");
    s.todo = rule.empty() ? "install the quillbeam-tools package (its udev rule gives group "
                            "quillbeam the node), or run as root"
                          : "join group quillbeam (usermod -aG quillbeam $USER, then log in "
                            "again); 'udevadm trigger' applies the rule to a node made before it";
  } else {
    s.found.push_back(node + ": readable and writable");
  }
  steps->push_back(s);
}

void memlock_step(std::vector<doctor_step> *steps) {
  doctor_step s = step("memlock");
  rlimit lim{};
  // The soft limit is what counts. If the call fails, lim stays zero and the step shows 0 KiB.
  getrlimit(RLIMIT_MEMLOCK, &lim);
  constexpr rlim_t least = 64 * 1024;
  if (lim.rlim_cur == RLIM_INFINITY) {
    s.found.push_back("unlimited");
  } else {
    s.found.push_back(std::to_string(lim.rlim_cur / 1024) + " KiB");
    // Exactly 64 KiB passes. Root gets no warning, whatever the limit, but the figure is still
    // shown.
    if (lim.rlim_cur < least && geteuid() != 0) {
      s.status = step_status::warn;
      s.todo = "a vfio container counts its mappings against this limit: raise it to 64 KiB or "
               "more (ulimit -l, or a memlock line in /etc/security/limits.conf)";
    }
  }
  steps->push_back(s);
}

void interrupt_step(const host_rec &h, const std::string &dev, const std::string &name,
                    std::vector<doctor_step> *steps) {
  doctor_step s = step("interrupt line", name);
  std::string irq = first_line(dev + "/irq");
  std::ifstream in(dev + "/config", std::ios::binary);
  // These 64 bytes are the standard header, the part sysfs lets an ordinary user read. Byte 0x3D
  // is the interrupt pin, 0 for none. The command register is at 0x04, low byte first, so its
  // interrupt-disable bit, bit 10, is bit 2 of byte 0x05, mask 0x04. After a short read have_cfg
  // is false and neither byte is judged.
  unsigned char cfg[64] = {};
  bool have_cfg = static_cast<bool>(in.read(reinterpret_cast<char *>(cfg), sizeof cfg));
  if (have_cfg && cfg[0x3D] == 0) {
    s.status = step_status::fail;
    s.found.push_back("the device names no interrupt pin");
    s.todo = "the board's configuration EEPROM gives no interrupt: it cannot raise events";
    steps->push_back(s);
    return;
  }
  // Lines are compared as sysfs text. An empty or "0" line means none is known, and without that
  // guard all devices lacking a line would seem to share one.
  std::vector<std::string> sharing;
  std::string devices = h.sys() + "/bus/pci/devices";
  for (const std::string &other : names_in(devices))
    if (other != name && !irq.empty() && irq != "0" &&
        first_line(joined({devices, "/", other, "/irq"})) == irq)
      sharing.push_back(other);
  s.found.push_back("line " + (irq.empty() ? std::string("unknown") : irq) +
                    (sharing.empty() ? ", not shared with another PCI device"
                                     : ", shared with " + std::to_string(sharing.size()) +
                                           " other PCI device(s)"));
  // The command register's interrupt-disable bit holds only on a device
  // with PCI 2.3 masking; vfio-pci sets it while the line is masked.
  bool masked = have_cfg && (cfg[0x05] & 0x04);
  s.found.push_back(std::string("PCI 2.3 interrupt masking: ") +
                    (masked ? "supported (the interrupt-disable bit holds)"
                            : "not shown now (the interrupt-disable bit is clear)"));
  // Without PCI 2.3 masking vfio-pci masks at the interrupt controller and
  // needs the line alone: the board opens, its interrupt does not. The bit
  // shows masking only while vfio-pci holds the line masked, so a clear bit
  // proves nothing: a warning, with what to do if the interrupt stays away.
  if (!sharing.empty() && !masked) {
    s.status = step_status::warn;
    constexpr std::string_view alone =
        "if the board's interrupt never arrives: without PCI 2.3 masking vfio-pci needs the line "
        "alone: put the board in a slot whose "
        "line is not shared, or unbind (or bind to vfio-pci) the other devices on it: ";
    s.todo = joined({alone, sharing.front(), sharing.size() > 1 ? " and more" : "", " ('grep \" ",
                     irq, ":\" /proc/interrupts' names them)"});
  }
  steps->push_back(s);
}

void reset_step(const std::string &dev, const std::string &name, std::vector<doctor_step> *steps) {
  doctor_step s = step("reset method", name);
  // An empty result may mean an empty file or none, so the branches below go from the most telling
  // sign to the least: named methods, an empty method file, then the bare reset file of kernels
  // that list no methods.
  std::string method = first_line(dev + "/reset_method");
  if (!method.empty()) {
    s.found.push_back(method);
  } else if (exists(dev + "/reset_method")) {
    s.found.push_back("none: resets are switched off (reset_method is empty)");
  } else if (exists(dev + "/reset")) {
    s.found.push_back("a reset is offered (the kernel names no method)");
  } else {
    s.status = step_status::warn;
    s.found.push_back("none");
    s.todo = "the kernel cannot reset this device: the library's own initialisation at the first "
             "open is all the board gets; a power cycle clears a hung board";
  }
  steps->push_back(s);
}

} // namespace

// Appends to steps without clearing it. With no board found, only the PCI, module, IOMMU and
// memlock steps appear.
void doctor_host_steps(const std::string &root, std::vector<doctor_step> *steps) {
  host_rec h{root};
  auto dev_of = [&](const std::string &name) { return h.sys() + "/bus/pci/devices/" + name; };
  std::vector<std::string> boards = pci_step(h, steps);
  for (const std::string &name : boards)
    driver_step(dev_of(name), name, steps);
  module_step(h, steps);
  // Filled by iommu_step and read by node_step in the loop below, so the IOMMU step must stay
  // ahead of it.
  bool noiommu = false;
  iommu_step(h, &noiommu, steps);
  for (const std::string &name : boards) {
    std::string group = group_step(h, dev_of(name), name, steps);
    if (!group.empty()) node_step(h, group, noiommu, name, steps);
  }
  memlock_step(steps);
  for (const std::string &name : boards) {
    interrupt_step(h, dev_of(name), name, steps);
    reset_step(dev_of(name), name, steps);
  }
}

} // namespace qbtool
