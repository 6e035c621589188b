// The library's load and unload: the banners, the walk over every PCI
// device the PLX driver reports, the command table's check, the information
// text, and the way back. What is OS work (timing, the log, the PLX driver
// and its device search) the OS layer does (os_init).
#include <cstdio>
#include <cstring>

#include "dil/dil.h"
#include "dil/dil_version.h"

namespace {

// Set as the last state change of a successful load, cleared at the end of
// the unload. It decides whether the unload writes its banners.
int loaded_flag = 0;

// Set in a child forked while the library was loaded; never cleared.
int inherited_flag = 0;

// A driver that reports a device for every number while every open fails
// would have the walk try all 65,536 numbers and log a report for each. The
// walk stops once as many devices in a row as the table has slots have
// failed alike (the same first report, with the same code): by then the
// devices found could have filled the table, and a driver that fails that
// many the same way will fail the rest so too. A device kept, passed over
// quietly, or failing otherwise starts the count again, so a bus of real
// devices is walked to its end. Identical reports in a row are counted
// after the first ones (os_flood): the log holds ten of them and a sum.
struct walk_failures {
  int alike;     // devices in a row whose failures were alike
  os_site first; // their first report
  std::int64_t code;
};

// After a device not kept: whether the walk goes on.
bool _walk_goes_on(walk_failures *walk, os_report_watch_t *watch, std::uint32_t number) {
  if (watch->reports == 0) {
    walk->alike = 0; // not a board of this model: passed over, nothing failed
    return true;
  }
  const bool same =
      walk->alike > 0 && walk->first == watch->first && walk->code == watch->first_code;
  walk->alike = same ? walk->alike + 1 : 1;
  walk->first = watch->first;
  walk->code = watch->first_code;
  if (walk->alike < QUILLBEAM_MAX_BOARDS) return true;
  os_flood_end(&watch->flood); // the count of the reports left out, first
  os_line<os_site::load_walk_stopped>(static_cast<int>(number), walk->alike);
  return false;
}

// Every device passes through a record and a table slot while it is looked
// at, so the boards kept take slots 0, 1, 2 ... in the driver's order.
int _enumerate_watched(os_report_watch_t *watch) {
  walk_failures walk{};
  // The device number is 16 bits wide: it can name no device beyond 0xFFFF.
  for (std::uint32_t number = 0; number <= 0xFFFFu; ++number) {
    watch->reports = 0;
    plx_device_key key;
    int result = os_init_device_search(&key, static_cast<std::uint16_t>(number));
    if (result == PLX_STATUS_INVALID_OBJECT) return 0;
    if (result != 0) return result;

    device_rec *rec = nullptr;
    result = qor_dev_alloc(&rec);
    if (result < 0) return result; // a full table ends the walk; the boards kept stay
    std::memcpy(&rec->key, &key, sizeof key);

    result = qor_init_dev_create(rec);
    if (result == 1) {
      os_line<os_site::load_device_loaded>(static_cast<const char *>(rec->model));
      walk.alike = 0;
      continue;
    }
    qor_dev_discard(&rec, qor_dev_held::all);
    if (result < 0) os_report<os_site::init_add_failure>(result, nullptr, static_cast<int>(number));
    if (!_walk_goes_on(&walk, watch, number)) return 0;
  }
  return 0;
}

int _enumerate() {
  os_report_watch_t watch{};
  os_report_watch(&watch);
  const int result = _enumerate_watched(&watch);
  os_flood_end(&watch.flood);
  os_report_watch(nullptr);
  return result;
}

// The PLX layer's note says "PLX driver: NAME (REASON)"; the row of the
// table gives the words before the name.
const char *_driver_choice(const char *note) {
  constexpr char SAID[] = "PLX driver: ";
  return std::strncmp(note, SAID, sizeof SAID - 1) == 0 ? note + sizeof SAID - 1 : note;
}

// Records given up at unload while a notification thread may still use
// them: they stay allocated, and known here, for as long as the library is.
device_rec *kept_records[QUILLBEAM_MAX_BOARDS * 2];

void _unload_keep(device_rec *rec) {
  qor_dev_table_remove(rec);
  for (device_rec *&kept : kept_records) {
    if (!kept) {
      kept = rec;
      return;
    }
  }
  // No room left to note it: it is kept all the same.
}

// Under the loader's lock (Windows FreeLibrary) the library's code goes
// with the unload, so a thread left on a kept record must be out of it
// first. The driver's detach ends its waits: give each such thread this
// long after it to give its end signal, on its way out.
constexpr DWORD KEPT_THREAD_WAIT_MS = 2000;

void _unload_await_kept() {
  for (device_rec *rec : kept_records)
    if (rec) os_irq_notify_await_stopped(rec, KEPT_THREAD_WAIT_MS);
}

bool _unload_stop_notification(device_rec *rec);

// Where the unload's threads still run (POSIX: dlclose, or exit): the
// driver's detach has ended the waits of the threads that kept records were
// left to. Such a thread now ends, and its record goes: a library unmapped
// with a thread still in its code, or a record no one points to any more,
// would be a crash or a leak. The driver has let go of the device by now,
// its mappings with it: only the record's own objects are released.
void _unload_free_kept() {
  for (device_rec *&kept : kept_records) {
    device_rec *rec = kept;
    if (!rec || !_unload_stop_notification(rec)) continue;
    qor_dev_discard(&rec, qor_dev_held::own_only);
    kept = nullptr;
  }
}

// A board still open at unload has its notification thread running on the
// record: stop it as the last close does before the record goes away.
// Returns false when a thread could not be shown to have ended; the record
// must then outlive it.
// The unload overlaps no other call, and the notification thread does not
// write the interrupt state: no lock is needed to read it.
bool _unload_stop_notification(device_rec *rec) NO_THREAD_SAFETY_ANALYSIS {
  if (rec->irq_active != 0 || rec->irq_users != 0)
    qor_irq_disable(rec, 0);
  else if (rec->notify_thread_stuck != 0)
    os_irq_notify_stop(rec); // left by an earlier stop: it may have ended since
  return rec->notify_thread_stuck == 0;
}

} // namespace

int dil_load() {
  // Already loaded: the boards are set up and open handles stay valid, so a
  // second load would only duplicate records. Nothing changes.
  if (loaded_flag != 0) return 0;

  qor_board_set(&qor_board_built);
  int result = os_init_start();
  if (result == 0) {
    os_line<os_site::load_loading>(DIL_TITLE, DIL_VERSION);
    // Why this PLX driver (or none): a diagnostic line, off the default log.
    const char *attach = plx_driver_note();
    if (*attach) os_line<os_site::load_plx_driver>(_driver_choice(attach));
    result = os_init_plx_version_check();
    if (result == 0) _enumerate(); // its failures are reported; what counts is the boards kept
  }

  if (device_table.count <= 0) {
    result = -QUILLBEAM_ENODEV;
    os_line<os_site::load_no_devices>();
  } else if ((result = qor_ioctl_init()) != 0) {
    os_line<os_site::load_ioctl_failure>();
  } else if ((result = dil_info_build()) != 0) {
    os_line<os_site::load_info_failure>();
  } else {
    loaded_flag = 1;
    os_line<os_site::load_loaded>(DIL_TITLE, DIL_VERSION);
    os_log_dump_info(dil_info_text());
  }

  if (result != 0) {
    os_line<os_site::load_failure>(DIL_TITLE, DIL_VERSION);
    dil_unload();
  }
  return result;
}

void dil_unload() {
  // Nothing here is the child's to release: the records' threads, locks,
  // device objects and mappings are the parent's, and waiting for the
  // parent's threads would wait for ever.
  if (inherited_flag != 0) return;
  if (loaded_flag != 0) os_line<os_site::load_unloading>(DIL_TITLE, DIL_VERSION);

  for (device_rec *&slot : device_table.slot) {
    device_rec *rec = slot;
    if (!rec) continue;
    if (!_unload_stop_notification(rec)) {
      // A thread that may still run uses the record's locks, regions and
      // PLX objects: leave all of it in place and only give up the slot.
      _unload_keep(rec);
      continue;
    }
    qor_dev_discard(&rec, qor_dev_held::all);
  }

  if (loaded_flag != 0) os_line<os_site::load_unloaded>(DIL_TITLE, DIL_VERSION);
  loaded_flag = 0;
  os_init_stop();
  if (os_detach_mode() == OS_DETACH_LOADER_LOCK) _unload_await_kept();
  if (os_detach_mode() == OS_DETACH_NONE) _unload_free_kept();
}

void dil_fork_prepare() {
  os_fork_prepare();
  os_log_flush();
}

void dil_fork_parent() {
  os_fork_parent();
}

void dil_fork_child() {
  os_fork_child();
  if (loaded_flag != 0) inherited_flag = 1;
}

int dil_inherited() {
  return inherited_flag;
}

int dil_loaded() {
  return loaded_flag;
}
