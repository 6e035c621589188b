// The completion's answers. The shell's completion script asks the tool
// (`quillbeam __complete INDEX WORD...`), and the tool answers from the
// command line it builds from the command list: the commands, each one's
// options, the names its arguments take, and the boards the bus has.
#include <iostream>
#include <sstream>

#include "cli.h"

namespace qbtool {
namespace {

// Bash cuts "--sim=LIST" into "--sim", "=" and "LIST"; the words are joined
// again, and the index follows.
std::vector<std::string> joined_words(const std::vector<std::string> &raw, size_t *cursor) {
  std::vector<std::string> out;
  size_t at = *cursor;
  for (size_t i = 0; i < raw.size(); ++i) {
    bool glue = !out.empty() && (raw[i] == "=" || (i > 0 && raw[i - 1] == "="));
    if (glue) {
      out.back() += raw[i];
    } else {
      out.push_back(raw[i]);
    }
    if (i == *cursor) at = out.size() - 1;
  }
  if (*cursor >= raw.size()) at = out.size();
  *cursor = at;
  return out;
}

CLI::Option *find_option(CLI::App *sub, CLI::App *root, const std::string &name) {
  CLI::Option *o = sub->get_option_no_throw(name);
  return o ? o : root->get_option_no_throw(name);
}

// A command's options; --version and --help come last, once.
void add_options(const CLI::App *app, std::vector<std::string> *out) {
  for (const CLI::Option *o : app->get_options()) {
    if (o->get_group().empty()) continue;
    for (const std::string &l : o->get_lnames())
      if (l != "help" && l != "version") out->push_back("--" + l);
  }
}

// The boards of the bus that the words name, or of QUILLBEAM_PLX, asked
// with the log discarded.
void add_boards(bool sim, const std::string &sim_list, std::vector<std::string> *out) {
  set_env("QUILLBEAM_DIL_LOG_FILE", null_device().c_str());
  set_env("QUILLBEAM_DIL_LOG_DIR", nullptr);
  if (sim && quillbeam_sim_configure(sim_list.empty() ? nullptr : sim_list.c_str()) != 0) return;
  if (quillbeam_dil_init() != 0) return;
  const int n = info_board_count();
  for (int b = 0; b < n && b < QUILLBEAM_MAX_HANDLES; ++b)
    out->push_back(std::to_string(b));
}

void add_names(const std::string &kind, std::vector<std::string> *out) {
  if (kind == "setting" || kind == "settable") {
    for (const setting_desc &s : settings())
      if (kind == "setting" || !s.read_only) out->push_back(s.name);
  } else if (kind == "register" || kind == "writable") {
    for (const auto *table : {&board_registers(), &config_registers()})
      for (const register_desc &r : *table)
        if (kind == "register" || reg_write_refusal(r.name, 0, 0, false).empty())
          out->push_back(r.name);
  }
}

} // namespace

int complete_words(const std::vector<std::string> &args) {
  uint64_t index = 0;
  if (args.empty() || !parse_number(args[0], &index) || index == 0) return EXIT_USAGE;
  std::vector<std::string> raw(args.begin() + 1, args.end());
  size_t cursor = static_cast<size_t>(index - 1);
  std::vector<std::string> words = joined_words(raw, &cursor);
  std::string cur = cursor < words.size() ? words[cursor] : "";

  cli_rec c;
  build(c);
  CLI::App *root = c.app.get(), *app = root;
  std::string path;
  size_t positional = 0;
  bool sim = false, value_due = false;
  std::string sim_list, value_of;
  for (size_t i = 0; i < cursor && i < words.size(); ++i) {
    const std::string &w = words[i];
    if (value_due) {
      value_due = false;
      continue;
    }
    if (w.rfind("--", 0) == 0) {
      std::string name = w.substr(0, w.find('='));
      if (name == "--sim") {
        sim = true;
        sim_list = w.size() > 6 ? w.substr(6) : "";
      }
      CLI::Option *o = find_option(app, root, name);
      if (o && o->get_expected_max() > 0 && w.find('=') == std::string::npos) {
        value_due = true;
        value_of = name;
      }
      continue;
    }
    CLI::App *sub = nullptr;
    if (positional == 0)
      for (CLI::App *s : app->get_subcommands({}))
        if (s->get_name() == w) sub = s;
    if (sub) {
      app = sub;
      path += (path.empty() ? "" : " ") + w;
    } else {
      ++positional;
    }
  }

  std::vector<std::string> offer;
  if (value_due) {
    if (value_of == "--board") add_boards(sim, sim_list, &offer);
    if (value_of == "--log") offer.push_back("__files__"); // the script offers the files
  } else if (cur.rfind("--sim=", 0) != 0) {
    const command_row *row = nullptr;
    for (const command_row &r : command_rows())
      if (path == r.words) row = &r;
    if (!row || row->where == QB_GROUP) {
      for (const command_row *r : rows_under(path)) {
        std::string w = r->words;
        offer.push_back(w.substr(w.rfind(' ') + 1));
      }
    } else {
      std::istringstream kinds(row->args);
      std::string kind;
      for (size_t k = 0; k <= positional && kinds >> kind;)
        if (k++ == positional) add_names(kind, &offer);
    }
    if (app != root) add_options(app, &offer);
    add_options(root, &offer);
    offer.push_back("--version");
    offer.push_back("--help");
  }
  for (const std::string &o : offer)
    if (o.rfind(cur, 0) == 0 || o == "__files__") std::cout << o << "\n";
  return EXIT_OK;
}

} // namespace qbtool
