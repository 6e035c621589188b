// quillbeam: look at QUILLBEAM boards through the driver interface library.
#include <exception>
#include <iostream>

#include "cli.h"

namespace {

using namespace qbtool;

int run(const std::vector<std::string> &args) {
  if (!args.empty() && args[0] == "__complete")
    return complete_words(std::vector<std::string>(args.begin() + 1, args.end()));
  cli_rec c;
  bool done = false;
  int rc = parse(c, args, &done);
  if (done) return rc;
  log_prepare(c.opt);
  return dispatch(c);
}

} // namespace

int main(int argc, char **argv) {
  host_start();
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = EXIT_FAILURE_RESULT;
  // Nothing the tool does should throw past here; should something, the
  // board is closed by the library's unload as the process ends, and the
  // user gets a message rather than an abort.
  try {
    rc = run(args);
  } catch (const std::exception &e) {
    std::cerr << "quillbeam: internal error: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "quillbeam: internal error\n";
  }
  return output_finish(rc);
}
