// The PlxPci_ entry points: count the call, apply an armed fault plan, and
// hand the call to the backend chosen when the library attached to the
// driver. Also the choice itself, from a simulator configuration made in
// this process or from QUILLBEAM_PLX.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/plx/plx.h"
#include "platform/plx/plx_backend.h"
#include "platform/plx/plx_loader.h"
#include "quillbeam/dil.h"

namespace {

enum plx_op : int {
#define PLX_OP(result, name, member, parameters, arguments) OP_##name,
  PLX_OPERATIONS(PLX_OP)
#undef PLX_OP
      OP_COUNT
};

constexpr std::array<const char *, OP_COUNT> op_names = {
#define PLX_OP_NAME(result, name, member, parameters, arguments) "PlxPci_" #name,
    PLX_OPERATIONS(PLX_OP_NAME)
#undef PLX_OP_NAME
};

// A fault plan: let `skip` calls through, then fail `left` calls (-1: all).
struct fault_plan {
  int skip;
  int left;
  PLX_STATUS status;
};

std::array<std::atomic<int>, OP_COUNT> call_counts{};
std::array<std::atomic<bool>, OP_COUNT> plan_armed{};
std::array<fault_plan, OP_COUNT> plans{};
std::mutex plan_lock;

std::mutex attach_lock;
bool attached = false; // guarded by attach_lock
char attach_note[256]; // guarded by attach_lock; read by the load after attach
// A table's address is a constant: no order of initialisation is involved.
// NOLINTNEXTLINE(cppcoreguidelines-interfaces-global-init)
std::atomic<const plx_backend *> current{&plx_backend_none};

int op_by_name(const char *name) {
  if (!name) return -1;
  for (int op = 0; op < OP_COUNT; ++op)
    if (std::strcmp(op_names[op], name) == 0) return op;
  return -1;
}

// Counts the call; true (with the status) when a fault plan fails it.
bool injected(plx_op op, PLX_STATUS *status) {
  call_counts[op].fetch_add(1, std::memory_order_relaxed);
  if (!plan_armed[op].load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> hold(plan_lock);
  fault_plan &plan = plans[op];
  if (!plan_armed[op].load(std::memory_order_relaxed)) return false;
  if (plan.skip > 0) {
    --plan.skip;
    return false;
  }
  *status = plan.status;
  if (plan.left > 0 && --plan.left == 0) plan_armed[op].store(false, std::memory_order_release);
  return true;
}

const plx_backend *backend() {
  return current.load(std::memory_order_acquire);
}

// Splits "name[:settings]" and starts the named backend; null when the
// value names none or the backend cannot start (the reason in `why`).
const plx_backend *backend_from_setting(const char *value, char *why, std::size_t why_size) {
  const char *colon = std::strchr(value, ':');
  std::size_t name_length = colon ? static_cast<std::size_t>(colon - value) : std::strlen(value);
  for (int i = 0; i < plx_named_backend_count; ++i) {
    const plx_backend *candidate = plx_named_backends[i].backend;
    if (std::strlen(candidate->name) != name_length ||
        std::strncmp(candidate->name, value, name_length) != 0)
      continue;
    const char *settings = colon ? colon + 1 : candidate->default_settings;
    return candidate->attach(settings, why, why_size) == 0 ? candidate : nullptr;
  }
  std::snprintf(why, why_size, "not a known PLX backend (use %s)", plx_named_hint);
  return nullptr;
}

// The line the load logs: what the backend chosen said it attached to, or
// why the one tried could not start. Nothing when there is neither.
void note_attach(const plx_backend *chosen, const char *tried, const char *said) {
  attach_note[0] = '\0';
  if (chosen && *said) {
    std::snprintf(attach_note, sizeof attach_note, "PLX driver: %s (%s)", chosen->name, said);
  } else if (!chosen && tried) {
    int used =
        std::snprintf(attach_note, sizeof attach_note, "PLX driver: %s (", plx_backend_none.name);
    auto at = static_cast<std::size_t>(used);
    plx_name_with_reason(attach_note + at, sizeof attach_note - at - 1, tried, said);
    std::strcat(attach_note, ")");
  }
}

// QUILLBEAM_PLX unset: the first backend of the list whose driver this
// machine has. `tried` and `why` name the last one looked at and what it
// said (why its driver is not used, or what the one chosen has to say).
const plx_backend *backend_detected(const char **tried, char *why, std::size_t why_size) {
  for (int i = 0; i < plx_named_backend_count; ++i) {
    const plx_backend *candidate = plx_named_backends[i].backend;
    if (!plx_named_backends[i].detect) continue;
    *tried = candidate->name;
    why[0] = '\0';
    if (!plx_named_backends[i].detect(why, why_size)) continue;
    char failed[160] = "";
    if (candidate->attach(candidate->default_settings, failed, sizeof failed) == 0)
      return candidate;
    std::snprintf(why, why_size, "%s", failed);
  }
  return nullptr;
}

// Report lines kept until a sink takes them.
constexpr std::size_t KEPT_REPORTS = 2048;
std::mutex report_lock;
void (*report_sink)(const char *line) = nullptr; // report_lock
char kept_reports[KEPT_REPORTS];                 // lines, each ending in a newline
std::size_t kept_used = 0;

} // namespace

// ---- attach and detach -------------------------------------------------------

void plx_driver_attach() {
  std::lock_guard<std::mutex> hold(attach_lock);
  if (attached) return;
  const plx_backend *chosen = nullptr;
  char why[200] = "";
  for (int i = 0; i < plx_named_backend_count; ++i) {
    const plx_backend *candidate = plx_named_backends[i].backend;
    if (candidate->preset && candidate->preset() &&
        candidate->attach(nullptr, why, sizeof why) == 0) {
      chosen = candidate;
      break;
    }
  }
  const char *tried = nullptr;
  if (!chosen) {
    const char *value = std::getenv("QUILLBEAM_PLX");
    if (value && *value) {
      tried = value;
      chosen = backend_from_setting(value, why, sizeof why);
      if (!chosen)
        std::fprintf(stderr, "quillbeam: QUILLBEAM_PLX=\"%s\": %s; no PLX driver in use\n", value,
                     why);
    } else if (plx_loader_sdk_by_default) {
      tried = plx_backend_sdk.name;
      if (plx_backend_sdk.attach(plx_backend_sdk.default_settings, why, sizeof why) == 0)
        chosen = &plx_backend_sdk;
    } else {
      chosen = backend_detected(&tried, why, sizeof why);
    }
  }
  note_attach(chosen, tried, why);
  current.store(chosen ? chosen : &plx_backend_none, std::memory_order_release);
  attached = true;
}

void plx_driver_detach() {
  std::lock_guard<std::mutex> hold(attach_lock);
  if (!attached) return;
  const plx_backend *was = backend();
  current.store(&plx_backend_none, std::memory_order_release);
  if (was->detach) was->detach();
  attached = false;
}

const char *plx_driver_note() {
  std::lock_guard<std::mutex> hold(attach_lock);
  return attach_note;
}

int plx_while_detached(int (*change)(void *context), void *context) {
  std::lock_guard<std::mutex> hold(attach_lock);
  if (attached) return -QUILLBEAM_EBUSY;
  return change(context);
}

// ---- fork ---------------------------------------------------------------------
// The attach lock first, then the backends' and the core's (the platform's
// list), then the fault plans' and the reports' locks, which are taken last
// everywhere: none is waited for while one is held, so a lock held long by
// another thread never keeps the others from it.

bool plx_fork_try_lock() {
  if (!attach_lock.try_lock()) return false;
  int taken = 0;
  while (taken < plx_fork_lock_count && plx_fork_locks[taken].try_lock())
    ++taken;
  if (taken == plx_fork_lock_count) {
    if (plan_lock.try_lock()) {
      if (report_lock.try_lock()) return true;
      plan_lock.unlock();
    }
  }
  while (taken > 0)
    plx_fork_locks[--taken].unlock();
  attach_lock.unlock();
  return false;
}

void plx_fork_renew() {
  for (int i = 0; i < plx_fork_lock_count; ++i)
    if (plx_fork_locks[i].renew) plx_fork_locks[i].renew();
}

void plx_fork_unlock() {
  report_lock.unlock();
  plan_lock.unlock();
  for (int i = plx_fork_lock_count; i > 0; --i)
    plx_fork_locks[i - 1].unlock();
  attach_lock.unlock();
}

// ---- reports ----------------------------------------------------------------------

void plx_report(const char *format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::lock_guard<std::mutex> hold(report_lock);
  if (report_sink) {
    report_sink(line);
    return;
  }
  std::size_t length = std::strlen(line);
  if (kept_used + length + 1 >= KEPT_REPORTS) {
    std::fprintf(stderr, "quillbeam: %s\n", line);
    return;
  }
  std::copy_n(line, length, kept_reports + kept_used); // lines, not a string: no NUL
  kept_used += length;
  kept_reports[kept_used++] = '\n';
}

void plx_name_with_reason(char *out, std::size_t size, const char *name, const char *reason) {
  constexpr char CUT[] = "...";
  constexpr std::size_t SHORTEST = 8; // of a name cut short: start and end still tell
  if (size == 0) return;
  const std::size_t name_length = std::strlen(name);
  const std::size_t fixed = std::strlen(reason) + 3; // ": ", the reason, the end
  if (name_length + fixed <= size || size < fixed + SHORTEST) {
    std::snprintf(out, size, "%s: %s", name, reason);
    return;
  }
  const std::size_t kept = size - fixed - (sizeof CUT - 1);
  const std::size_t head = kept / 2;
  const std::size_t tail = kept - head;
  std::snprintf(out, size, "%.*s%s%s: %s", static_cast<int>(head), name, CUT,
                name + name_length - tail, reason);
}

void plx_report_to(void (*sink)(const char *line)) {
  std::lock_guard<std::mutex> hold(report_lock);
  report_sink = sink;
  if (!sink) return;
  for (std::size_t at = 0; at < kept_used;) {
    char *end = static_cast<char *>(std::memchr(kept_reports + at, '\n', kept_used - at));
    *end = 0;
    sink(kept_reports + at);
    at = static_cast<std::size_t>(end - kept_reports) + 1;
  }
  kept_used = 0;
}

// ---- call counts and fault plans ------------------------------------------

int plx_call_count(const char *operation) {
  int op = op_by_name(operation);
  if (op < 0) return -QUILLBEAM_EINVAL;
  return call_counts[op].load(std::memory_order_relaxed);
}

void plx_calls_reset() {
  for (auto &count : call_counts)
    count.store(0, std::memory_order_relaxed);
}

int plx_fault_plan(const char *operation, int nth, int count, PLX_STATUS status) {
  int op = op_by_name(operation);
  if (op < 0) return -QUILLBEAM_EINVAL;
  std::lock_guard<std::mutex> hold(plan_lock);
  if (status == PLX_STATUS_OK) {
    plan_armed[op].store(false, std::memory_order_release);
    plans[op] = {};
    return 0;
  }
  // Any other status is planned as it is: a real driver can return anything.
  if (nth < 1 || count == 0 || count < -1) return -QUILLBEAM_EINVAL;
  plans[op] = {nth - 1, count, status};
  plan_armed[op].store(true, std::memory_order_release);
  return 0;
}

void plx_faults_reset() {
  std::lock_guard<std::mutex> hold(plan_lock);
  for (int op = 0; op < OP_COUNT; ++op) {
    plan_armed[op].store(false, std::memory_order_release);
    plans[op] = {};
  }
}

// ---- the operations -----------------------------------------------------------

// Each operation: a planned failure answers in its place, and a backend
// without the operation answers UNSUPPORTED, each in the operation's own way
// (plx_failure).
namespace {
template <auto member, plx_op op, typename... Args> auto dispatch(Args... args) {
  using result = decltype((plx_backend_none.*member)(args...));
  PLX_STATUS status;
  if (injected(op, &status)) return plx_failure<result>(status, args...);
  const plx_backend *b = backend();
  return b->*member ? (b->*member)(args...) : plx_failure<result>(PLX_STATUS_UNSUPPORTED, args...);
}
} // namespace

// (An argument list cannot be parenthesised twice.)
// NOLINTBEGIN(bugprone-macro-parentheses)
#define PLX_ENTRY(result, name, member, parameters, arguments)                                     \
  result PlxPci_##name parameters {                                                                \
    return dispatch<&plx_backend::member, OP_##name> arguments;                                    \
  }
// NOLINTEND(bugprone-macro-parentheses)
PLX_OPERATIONS(PLX_ENTRY)
#undef PLX_ENTRY
