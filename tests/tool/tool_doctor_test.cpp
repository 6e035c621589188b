// quillbeam doctor against fake machines: a folder that holds the sys/,
// dev/ and lib/ trees of a machine with one board, set up well, then broken
// one step at a time.
#include <filesystem>
#include <fstream>
#include <functional>

#include "tool_fixture.h"

namespace {

using namespace qbtool_test;

// A small set of helpers writes a machine's files and links below a temporary root, and the tool
// is pointed at it with --root while --sim supplies the library's driver. The tests start from the
// same healthy tree: one expects the steps to pass in order, the next applies one change per fresh
// tree and looks for the step that reports it. Text output is matched where order and wording
// matter, JSON where a single step has to be picked out. The last test leaves the trees aside and
// checks how the chosen driver is reported.
constexpr const char *BOARD = "0000:03:00.0";

// An existing file is replaced, which lets a case rewrite one property of a healthy machine, such
// as an empty reset_method.
void write(const fs::path &file, const std::string &text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// The old link is removed first because create_symlink fails on an existing name. Only the link
// goes, not what it points to, and the target need not exist.
void link(const fs::path &at, const fs::path &target) {
  fs::create_directories(at.parent_path());
  fs::remove(at);
  fs::create_symlink(target, at);
}

// A PCI device as sysfs shows it: ids, the first 64 bytes of its
// configuration space (interrupt pin 1; `masked` sets the command
// register's interrupt-disable bit), its line and reset method.
void device(const fs::path &root, const std::string &name, const std::string &ids, int irq,
            bool masked = true) {
  // Calling this again for the same name rewrites the files but leaves the driver and group links,
  // so a case can change the line or the masking of a board that stays bound.
  fs::path dev = root / "sys/bus/pci/devices" / name;
  // The ids have fixed places: "10b5:9056:10b5:3460" is cut at 0, 5, 10 and 15 into four groups of
  // four digits. A shorter form would not fit these offsets.
  std::string v = ids.substr(0, 4), d = ids.substr(5, 4), sv = ids.substr(10, 4),
              sd = ids.substr(15, 4);
  write(dev / "vendor", "0x" + v + "\n");
  write(dev / "device", "0x" + d + "\n");
  write(dev / "subsystem_vendor", "0x" + sv + "\n");
  write(dev / "subsystem_device", "0x" + sd + "\n");
  std::string cfg(64, '\0');
  // The command register is 16 bits, low byte first, at 0x04. Interrupt disable is its bit 10,
  // which is bit 2 of the byte at 0x05, hence 0x04.
  cfg[0x05] = masked ? 0x04 : 0x00;
  cfg[0x3D] = 1;
  write(dev / "config", cfg);
  write(dev / "irq", std::to_string(irq) + "\n");
  write(dev / "reset_method", "pm bus\n");
}

// Binding again replaces the device's link but keeps the earlier driver's folder. A board moved to
// plx_pci thus leaves vfio-pci present, and only the bound driver changes.
void bind(const fs::path &root, const std::string &name, const std::string &driver) {
  fs::create_directories(root / "sys/bus/pci/drivers" / driver);
  link(root / "sys/bus/pci/devices" / name / "driver", "../../../bus/pci/drivers/" + driver);
}

// Membership is written in both directions, from the device to its group and from the group to the
// device. A second device given the same number joins the first, which is how a shared group is
// made.
void group(const fs::path &root, const std::string &name, int g) {
  link(root / "sys/bus/pci/devices" / name / "iommu_group",
       "../../../kernel/iommu_groups/" + std::to_string(g));
  link(root / "sys/kernel/iommu_groups" / std::to_string(g) / "devices" / name,
       "../../../../bus/pci/devices/" + name);
}

// The well set-up machine: the board bound to vfio-pci alone in group 7,
// its node and the udev rule in place, a network card elsewhere.
void healthy(const fs::path &root) {
  device(root, BOARD, "10b5:9056:10b5:3460", 16);
  bind(root, BOARD, "vfio-pci");
  group(root, BOARD, 7);
  device(root, "0000:00:19.0", "8086:15b8:8086:0000", 17);
  bind(root, "0000:00:19.0", "e1000e");
  group(root, "0000:00:19.0", 3);
  // Plain empty files stand in for the device nodes; they are enough for the check that the node
  // can be read and written.
  write(root / "dev/vfio/7", "");
  write(root / "dev/vfio/vfio", "");
  write(root / "lib/udev/rules.d/70-quillbeam-vfio.rules", "# rule\n");
}

// One way to spoil a healthy machine and the answer expected for it. Step and status must both
// match, and `found` must match within that same step.
struct doctor_case {
  const char *what;
  std::function<void(const fs::path &)> breaks;
  std::string step;   // the step that tells
  std::string status; // "fail", "warn" or "ok"
  std::string found;  // pattern of a line it found, or of what to do
};

TEST_F(Tool, DoctorPassesAWellSetUpMachineInItsOrder) {
  if (ON_WINDOWS) GTEST_SKIP() << "the doctor reads Linux's sysfs";
  fs::path root = fs::path(dir) / "machine";
  healthy(root);
  run_result r = run({"--sim", "doctor", "--root", root.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "^1\\. PCI devices of vendor 10b5: ok\n   0000:03:00\\.0 10b5:9056 subsystem "
                    "10b5:3460 \\(a QUILLBEAM board\\)\n");
  // The tree holds nothing about memlock, so both answers are accepted there; the closing line and
  // the exit code 0 are expected either way.
  EXPECT_HAS(r.out, "\n2\\. bound driver \\(0000:03:00\\.0\\): ok\n   vfio-pci\n"
                    "3\\. vfio-pci loaded: ok\n.*\n4\\. IOMMU: ok\n   on: 2 IOMMU groups\n"
                    "5\\. IOMMU group \\(0000:03:00\\.0\\): ok\n   group 7\n   0000:03:00\\.0: "
                    "vfio-pci\n6\\. vfio group node \\(0000:03:00\\.0\\): ok\n   udev rule: "
                    "/lib/udev/rules\\.d/70-quillbeam-vfio\\.rules\n   .*/dev/vfio/7: readable and "
                    "writable\n7\\. memlock: (ok|warn)\n");
  EXPECT_HAS(r.out, "\n8\\. interrupt line \\(0000:03:00\\.0\\): ok\n   line 16, not shared with "
                    "another PCI device\n   PCI 2\\.3 interrupt masking: supported");
  EXPECT_HAS(r.out, "\n9\\. reset method \\(0000:03:00\\.0\\): ok\n   pm bus\n");
  EXPECT_HAS(r.out, "\n10\\. the library's driver choice: ok\n   PLX driver: sim ");
  EXPECT_HAS(r.out, "\n11\\. the log: ok\n   a new file in " + re(log_dir) + "\n");
  EXPECT_HAS(r.out, "\ndoctor: every step passed\n$");

  json j = parse(run({"--sim", "--json", "doctor", "--root", root.string()}).out);
  // Output that is not JSON is stopped here, before the lookups below index into it.
  ASSERT_FALSE(j.is_discarded());
  EXPECT_EQ(j["doctor"]["result"], "ok");
  ASSERT_EQ(j["doctor"]["steps"].size(), 11u);
  // The array counts from 0, so index 4 is the step printed as number 5.
  EXPECT_EQ(j["doctor"]["steps"][4]["step"], "IOMMU group");
  EXPECT_EQ(j["doctor"]["steps"][4]["device"], BOARD);
  EXPECT_EQ(j["doctor"]["steps"][4]["found"][0], "group 7");
}

TEST_F(Tool, DoctorSaysWhatToDoAtEachStepThatFails) {
  if (ON_WINDOWS) GTEST_SKIP() << "the doctor reads Linux's sysfs";
  // The path has no leading slash on purpose: appending an absolute path to `root` would drop
  // `root` and name the real machine's folder.
  const std::string devs = "sys/bus/pci/devices/";
  const std::vector<doctor_case> cases{
      {"another PLX device only",
       [&](const fs::path &root) {
         // The replacement has the board's vendor and device ids but another subsystem, which
         // shows that 10b5:9056 alone does not make a QUILLBEAM board.
         fs::remove_all(root / devs / BOARD);
         device(root, "0000:04:00.0", "10b5:9056:10b5:9056", 18);
       },
       "PCI devices of vendor 10b5", "fail",
       "0000:04:00\\.0 10b5:9056 subsystem 10b5:9056 \\(not a QUILLBEAM board\\)"},
      {"no driver", [&](const fs::path &root) { fs::remove(root / devs / BOARD / "driver"); },
       "bound driver", "fail", "do: bind vfio-pci: echo vfio-pci > .*driver_override"},
      {"a host driver", [&](const fs::path &root) { bind(root, BOARD, "plx_pci"); }, "bound driver",
       "fail", "unbind it .*QUILLBEAM_PLX=sdk"},
      {"vfio-pci not loaded",
       [&](const fs::path &root) {
         // The board's driver link goes as well, so the bound driver step is affected too; the
         // loop below looks only at the step the case names.
         fs::remove(root / devs / BOARD / "driver");
         fs::remove_all(root / "sys/bus/pci/drivers/vfio-pci");
       },
       "vfio-pci loaded", "fail", "do: modprobe vfio-pci"},
      {"no IOMMU", [&](const fs::path &root) { fs::remove_all(root / "sys/kernel/iommu_groups"); },
       "IOMMU", "fail", "intel_iommu=on .*enable_unsafe_noiommu_mode=1"},
      {"no-IOMMU mode",
       [&](const fs::path &root) {
         // In this mode the kernel names the node noiommu-7 instead of 7, so the switch and the
         // node's name have to change together.
         write(root / "sys/module/vfio/parameters/enable_unsafe_noiommu_mode", "Y\n");
         fs::rename(root / "dev/vfio/7", root / "dev/vfio/noiommu-7");
       },
       "IOMMU", "warn", "no-IOMMU mode"},
      {"a group that is not viable",
       [&](const fs::path &root) {
         // A second function of the same slot joins group 7 under igb. VFIO hands out a group only
         // as a whole, so one member held by a host driver blocks the board too.
         device(root, "0000:03:00.1", "8086:1533:8086:0000", 19);
         bind(root, "0000:03:00.1", "igb");
         group(root, "0000:03:00.1", 7);
       },
       "IOMMU group", "fail", "not viable: .*0000:03:00\\.1 \\(igb\\)"},
      {"no group", [&](const fs::path &root) { fs::remove(root / devs / BOARD / "iommu_group"); },
       "IOMMU group", "fail", "the device has no IOMMU group"},
      {"no node", [&](const fs::path &root) { fs::remove(root / "dev/vfio/7"); }, "vfio group node",
       "fail", "/dev/vfio/7: missing"},
      {"a shared line without masking",
       [&](const fs::path &root) { device(root, BOARD, "10b5:9056:10b5:3460", 17, false); },
       "interrupt line", "warn",
       "shared with 1 other PCI device.*\n.*masking: not shown now(.|\n)*do: if the board's "
       "interrupt never arrives: without PCI 2\\.3 masking .*0000:00:19\\.0"},
      {"no reset", [&](const fs::path &root) { fs::remove(root / devs / BOARD / "reset_method"); },
       "reset method", "warn", "do: the kernel cannot reset this device"},
      {"resets switched off",
       [&](const fs::path &root) { write(root / devs / BOARD / "reset_method", ""); },
       "reset method", "ok", "resets are switched off"},
  };
  int n = 0;
  for (const doctor_case &c : cases) {
    // Each case gets a folder of its own, machine0, machine1 and so on, so no change carries over
    // to the next.
    fs::path root = fs::path(dir) / ("machine" + std::to_string(n++));
    healthy(root);
    c.breaks(root);
    run_result r = run({"--sim", "--json", "doctor", "--root", root.string()});
    // Only a failed step makes the exit code 1; a case that expects "warn" or "ok" must still exit
    // with 0.
    EXPECT_EQ(r.exit_code, c.status == "fail" ? 1 : 0) << c.what << "\n" << r.out;
    json j = parse(r.out);
    ASSERT_FALSE(j.is_discarded()) << c.what << "\n" << r.out;
    bool told = false;
    for (const json &s : j["doctor"]["steps"]) {
      if (s["step"] != c.step || s["status"] != c.status) continue;
      std::string text;
      for (const json &f : s["found"])
        text += f.get<std::string>() + "\n";
      // The advice is added after the findings so that one pattern can match either, or run across
      // both as the shared line's does. A step without advice adds an empty one.
      text += "do: " + s.value("do", std::string());
      // One matching step is enough, and a later step that does not match cannot undo it.
      told = told || has(text, c.found);
    }
    EXPECT_TRUE(told) << c.what << ": the step '" << c.step << "' says " << c.status << " and "
                      << c.found << "\n"
                      << j.dump(2);
  }
  // Without a udev rule the node step says so.
  fs::path root = fs::path(dir) / "no-rule";
  // The missing rule is checked by its text alone, with no claim about the step's status.
  healthy(root);
  fs::remove(root / "lib/udev/rules.d/70-quillbeam-vfio.rules");
  EXPECT_HAS(run({"--sim", "doctor", "--root", root.string()}).out,
             "udev rule 70-quillbeam-vfio\\.rules: not installed");
}

TEST_F(Tool, InfoAndListShowTheDriverTheLibraryChoseAndWhy) {
  run_result r = run({"--sim", "info"});
  EXPECT_HAS(r.out, "\nPLX driver: sim \\(the simulated bus of --sim\\)\nlog: ");
  // On POSIX run_tool drops inherited QUILLBEAM_ variables before adding these, so the choice
  // comes from this value alone.
  r = run_tool({"--no-log", "list"}, {"QUILLBEAM_PLX=sim:quillbeam"});
  // The whole output is compared: the driver line must go to the error stream and leave the list
  // alone.
  EXPECT_EQ(r.out, "0   01:04.0  QUILLBEAM\n");
  EXPECT_HAS(r.err, "PLX driver: sim \\(QUILLBEAM_PLX=sim:quillbeam\\)");
  // No driver at all: the library's reason; on POSIX with the log
  // discarded too (Windows cannot remove the scratch log the library holds).
  std::vector<std::vector<std::string>> runs{{"info"}};
  if (!ON_WINDOWS) runs.push_back({"--no-log", "info"});
  for (const std::vector<std::string> &args : runs) {
    r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    // A dot does not match a line break, so (.|\n)* is what lets other lines stand between the
    // error and the reason.
    EXPECT_HAS(r.err, "quillbeam_dil_init: -19 ENODEV(.|\n)*\nquillbeam: PLX driver: none \\(");
  }
  json j = parse(run({"--sim", "--json", "list"}).out);
  EXPECT_EQ(j["driver"], "sim (the simulated bus of --sim)");
}

} // namespace
