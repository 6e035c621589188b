// The library's results by name and meaning, as the public header's lists
// give them, with the family's code spelled out for PLX statuses and
// Windows errors.
#include <cstdio>
#include <iostream>

#include "tool.h"

namespace qbtool {
namespace {

// Text for the two families whose codes the meaning names.
std::string family_meaning(int result) {
  std::string meaning = quillbeam_result_meaning(result);
  // PLX statuses arrive negated, so the sign is turned back both for the lookup and for the number
  // shown.
  if (result < 0 && quillbeam_plx_status_name(-result))
    return "PLX status " + std::to_string(-result) + ": " + meaning;
  uint32_t code = 0;
  if (!quillbeam_result_windows_code(result, &code)) return meaning;
  // This code gets a fixed text of its own, and the library's meaning is dropped.
  if (code == 0xFFFFFFFFu) return "Windows wait failed (result 0xFFFFFFFF)";
  std::string text = "Windows error " + std::to_string(code);
  return meaning.empty() ? text : text + ": " + meaning;
}

} // namespace

const char *result_name(int result) {
  return quillbeam_result_name(result);
}

std::string result_meaning(int result) {
  const std::string meaning = family_meaning(result);
  return meaning.empty() ? "a result this tool does not know" : meaning;
}

// An empty meaning falls back to result_meaning. A name that is just "-1" would repeat the number,
// so it is left out and the text begins "-1: ".
std::string result_text(int result, const std::string &meaning) {
  std::string name = result_name(result);
  std::string text = std::to_string(result);
  if (name != "-1") text += " " + name;
  return text + ": " + (meaning.empty() ? result_meaning(result) : meaning);
}

// Invalid UTF-8 in a string is replaced rather than thrown as an exception, so a document can
// still be printed. An indent of -1 puts the whole document on one line.
std::string json_text(const json &doc, bool pretty) {
  return doc.dump(pretty ? 2 : -1, ' ', false, json::error_handler_t::replace);
}

void json_print(const options &opt, const json &doc) {
  // The flush in endl hands a reader on a pipe each document as soon as it is complete.
  std::cout << json_text(doc, !opt.json_lines) << std::endl;
}

std::string message_prefix(const options &opt) {
  return opt.line > 0 ? "line " + std::to_string(opt.line) + ": " : "";
}

namespace {

// The error document; a line of the shell is named in it.
void error_print(const options &opt, json error) {
  if (opt.line > 0) error["line"] = opt.line;
  json_print(opt, json{{"error", error}});
}

} // namespace

// The message goes to standard error in both modes, and with JSON the same facts follow as a
// document on standard output. The return value is the exit code, so a caller can return the call
// directly.
int fail(const options &opt, const std::string &what, int result, const std::string &meaning,
         const std::string &hint) {
  std::cerr << "quillbeam: " << message_prefix(opt) << what << ": " << result_text(result, meaning)
            << "\n";
  if (!hint.empty()) std::cerr << "quillbeam: " << hint << "\n";
  if (opt.json) {
    json error{{"what", what},
               {"result", result},
               {"name", result_name(result)},
               {"meaning", meaning.empty() ? result_meaning(result) : meaning}};
    if (!hint.empty()) error["hint"] = hint;
    error_print(opt, error);
  }
  return EXIT_FAILURE_RESULT;
}

int fail_plain(const options &opt, const std::string &what, const std::string &message,
               int exit_code) {
  std::cerr << "quillbeam: " << message_prefix(opt) << what << ": " << message << "\n";
  if (opt.json) error_print(opt, json{{"what", what}, {"message", message}});
  return exit_code;
}

} // namespace qbtool

namespace qbtool {

// Both layers are asked because output may pass through cout or through stdio. The shell calls
// this after a line and ends the script once its output has nowhere to go.
bool output_failed() {
  std::cout.flush();
  return !std::cout || std::ferror(stdout) != 0;
}

int output_finish(int rc) {
  std::cout.flush();
  // A full disk may show up only when the buffered bytes are pushed out, hence the flush before
  // the verdict.
  bool failed = !std::cout || std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (!failed) return rc;
  std::cerr << "quillbeam: standard output: a write failed (a full disk or a closed pipe?)\n";
  // A command that already failed keeps its own code; only a success is turned into a failure.
  return rc == EXIT_OK ? EXIT_FAILURE_RESULT : rc;
}

} // namespace qbtool
