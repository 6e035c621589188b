// The "no driver" backend: the machine has the PLX SDK library but no PLX
// kernel driver. The version query works (it needs only the library); every
// operation that would need the driver answers PLX_STATUS_NO_DRIVER, so an
// application learns that there is no hardware instead of driving a board
// that is not there.
#include "platform/plx/plx_backend.h"

namespace {

// All three pointers are checked before the first store, so a null one leaves the others
// unwritten.
PLX_STATUS none_api_version(std::uint8_t *major, std::uint8_t *minor, std::uint8_t *revision) {
  if (!major || !minor || !revision) return PLX_STATUS_NULL_PARAM;
  *major = PLX_API_MAJOR;
  *minor = PLX_API_MINOR;
  *revision = PLX_API_REVISION;
  return PLX_STATUS_OK;
}

// Accepts any settings, null included, and leaves `why` untouched.
int none_attach(const char *, char *, std::size_t) {
  return 0;
}

// The answer of a driver operation: no driver, in the operation's own way.
template <typename F> struct refused;
template <typename R, typename... A> struct refused<R (*)(A...)> {
  static R call(A... args) { return plx_failure<R>(PLX_STATUS_NO_DRIVER, args...); }
};

} // namespace

const plx_backend plx_backend_none = {.name = "none",
                                      .default_settings = "",
                                      .preset = nullptr,
                                      .attach = none_attach,
                                      .detach = nullptr,
                                      .api_version = none_api_version,
#define NONE_REFUSES(result, name, member, parameters, arguments)                                  \
  .member = refused<decltype(plx_backend::member)>::call,
                                      PLX_DRIVER_OPERATIONS(NONE_REFUSES)
#undef NONE_REFUSES
};
