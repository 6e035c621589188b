// The one-shot commands: info, regs, get, set, reg.
#include <cstdio>
#include <functional>
#include <iostream>
#include <sstream>

#include "doctor.h"
#include "tool.h"

namespace qbtool {
namespace {

// Loads the library, opens the board, runs `body` and closes the board; in
// the shell, runs `body` on the board it holds. A close failure counts only
// when the body succeeded.
int with_board(const options &opt, const std::function<int(int)> &body) {
  // In the shell the session keeps its handle between commands, so the body's result is returned
  // without a close. A negative handle means no board is held, and the load, open, run and close
  // path below applies.
  if (session().handle >= 0) return body(session().handle);
  int rc = library_start(opt);
  if (rc != EXIT_OK) return rc;
  int handle = 0;
  rc = board_open(opt, &handle);
  // A failed open leaves no handle to give back, so the close is skipped here. Past this point the
  // body's result is kept in rc, so that the close still runs after a failed body.
  if (rc != EXIT_OK) return rc;
  rc = body(handle);
  int rc_close = board_close(opt, handle);
  return rc != EXIT_OK ? rc : rc_close;
}

// Turns the empty string into JSON null, so a script can tell a driver that is not known from one
// with a name.
json driver_json(const std::string &driver) {
  return driver.empty() ? json(nullptr) : json(driver);
}

std::string location_text(const std::string &loc) {
  return loc.empty() ? "location unknown" : loc;
}

std::string board_word(const options &opt) {
  return "board " + std::to_string(opt.board);
}

// The cast to unsigned makes a hex setting print as its bit pattern, padded to the setting's own
// digit count. Others print as signed decimal.
std::string setting_value_text(const setting_desc &s, int32_t v) {
  if (s.hex) return hex(static_cast<uint32_t>(v), s.hex_digits);
  return std::to_string(v);
}

// The upper limit is printed in the base the setting itself is shown in, so the message matches
// what get and set print.
std::string range_text(const setting_desc &s) {
  return std::string(s.name) + " takes 0 to " +
         (s.hex ? hex(static_cast<uint32_t>(s.max)) : std::to_string(s.max));
}

// Builds the heading for reg's text output. With a name it reads "NAME (id: region, offset,
// bits)"; without one only the part in brackets remains. The region, offset and width are all
// worked out from the id, so a register that no table names still gets a full title.
std::string reg_title(uint32_t id, const std::string &name) {
  char text[96];
  std::snprintf(text, sizeof text, "%s: region %u, offset 0x%02x, %u bits", hex(id, 3).c_str(),
                reg_region(id), reg_offset(id), reg_width_bits(id));
  return (name.empty() ? std::string() : name + " ") + "(" + text + ")";
}

// The part of a register's JSON that regs and reg share. It needs no board, since the fields come
// from the id alone; the callers add the value and what else they have read.
json reg_json(uint32_t id, const std::string &name) {
  json j;
  j["register"] = name.empty() ? json(nullptr) : json(name);
  j["id"] = id;
  j["region"] = reg_region(id);
  j["offset"] = reg_offset(id);
  j["width"] = reg_width_bits(id);
  return j;
}

// Callers add this only to -QUILLBEAM_EINVAL. That one code does not say which rule the id broke,
// so the text lists the possible ones.
std::string reg_refusal(const char *command, uint32_t id) {
  return "register id " + hex(id, 3) + " is refused by " + command +
         " (not a register of the board, misaligned, beyond its region, or a region this "
         "command cannot reach)";
}

} // namespace

// Fills the record that info and list work from: the driver's name, the information device's raw
// text, and the fields parsed out of it. The driver is asked for first so that it can be named
// even when the library fails to start. On failure the error code is returned and the record may
// be partly filled.
int info_load(const options &opt, info_rec *info) {
  int init = 0;
  info->driver = library_driver_choice(opt, &init);
  int rc = library_start(opt); // a failed load once more, to say why
  if (rc != EXIT_OK && !info->driver.empty())
    std::cerr << "quillbeam: PLX driver: " << info->driver << "\n";
  if (rc != EXIT_OK) return rc;
  int dummy = 0;
  int h = quillbeam_dil_open(QUILLBEAM_INFO_INDEX, 0, &dummy);
  if (h < 0) return fail(opt, "open the information device", h);
  // The buffer starts as zeros and the read is given one byte less than its size, so the text
  // stays terminated whatever its length. At most 1023 bytes of it are seen.
  char text[1024] = {};
  int n = quillbeam_dil_read(h, text, sizeof text - 1);
  // Closed before the result of the read is tested, so a failed read does not leave the handle
  // open.
  quillbeam_dil_close(h);
  if (n < 0) return fail(opt, "read the information device", n);
  info->text = text;
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Only the first ": " splits the line, so a value may hold another one. "boards: 2" gives
    // colon 6, key "boards" and value "2". Lines without the separator are skipped here but stay
    // in info->text.
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon), value = line.substr(colon + 2);
    if (key == "boards") {
      // atoi gives 0 for text that is not a number, and the loops over the boards then do nothing.
      info->boards = std::atoi(value.c_str());
      info->fields[key] = info->boards;
    } else if (key == "models") {
      // Names are split at commas with no trimming, and their order matters: the callers take
      // models[b] as the model of board b.
      std::stringstream names(value);
      for (std::string m; std::getline(names, m, ',');)
        info->models.push_back(m);
      info->fields[key] = info->models;
    } else {
      info->fields[key] = value;
    }
  }
  return EXIT_OK;
}

// Gives -1 for a board past the handle range, which callers test before showing or using a handle.
// b must not be negative; the callers count up from 0.
int handle_of(int b) {
  return b < QUILLBEAM_MAX_HANDLES ? QUILLBEAM_BOARD_HANDLE(b) : -1;
}

// Gathers the JSON list and the text lines side by side and prints only at the end, so a query
// that fails half-way gives an error and no partial listing.
int cmd_info(const options &opt) {
  info_rec ir;
  int rc = info_load(opt, &ir);
  if (rc != EXIT_OK) return rc;
  json info = ir.fields;
  info["text"] = ir.text + "\n";
  int boards = ir.boards;
  const std::vector<std::string> &models = ir.models;
  // Points into ir.text, so ir must stay alive and unchanged until the text is printed below.
  const char *text = ir.text.c_str();

  // The boards are asked through their handles without an open: QUERY
  // touches no register, while an open would reset a board that nobody
  // holds open and fail on one held alone by another application.
  json list = json::array();
  std::string out;
  for (int b = 0; b < boards; ++b) {
    json entry;
    entry["board"] = b;
    // The model list can be shorter than the board count. The fallback is an empty string rather
    // than null because the text line below fetches this entry as a string.
    entry["model"] = b < static_cast<int>(models.size()) ? models[b] : "";
    std::string loc = pci_location(opt, b, handle_of(b));
    entry["location"] = loc.empty() ? json(nullptr) : json(loc);
    // Without a handle there is nothing to send QUERY to, so the board is listed with a null
    // handle and no "query" entry, and the loop goes on.
    if (b >= QUILLBEAM_MAX_HANDLES) {
      entry["handle"] = nullptr;
      out += "board " + std::to_string(b) + " (" + location_text(loc) +
             "): no handle of its own (boards 0-15 have one)\n";
      list.push_back(entry);
      continue;
    }
    int handle = QUILLBEAM_BOARD_HANDLE(b);
    entry["handle"] = handle;
    // The argument goes both ways: it holds the item asked for on the way in and the answer on the
    // way out.
    int32_t count = QUILLBEAM_QUERY_COUNT;
    int r = quillbeam_dil_ioctl(handle, QUILLBEAM_IOCTL_QUERY, &count);
    if (r < 0) return fail(opt, "query board " + std::to_string(b), r);
    json query;
    query["count"] = count;
    std::string line = "board " + std::to_string(b) + " (" + location_text(loc) +
                       "): " + entry["model"].get<std::string>() + ", handle " +
                       hex(static_cast<uint32_t>(handle), 4) + ", query count " +
                       std::to_string(count);
    // The count is one past the last item asked: a count of 3 asks for items 1 and 2.
    for (int32_t item = 1; item < count; ++item) {
      // A fresh copy for each call, since the answer overwrites it and the loop still needs item.
      int32_t answer = item;
      r = quillbeam_dil_ioctl(handle, QUILLBEAM_IOCTL_QUERY, &answer);
      if (r < 0) return fail(opt, "query board " + std::to_string(b), r);
      std::string name =
          item == QUILLBEAM_QUERY_DEVICE_TYPE ? "device-type" : "item-" + std::to_string(item);
      // The JSON key is spelled with an underscore, the text label with a hyphen; unrecognised
      // items use "item-N" in both.
      query[item == QUILLBEAM_QUERY_DEVICE_TYPE ? "device_type" : name] = answer;
      line += ", " + name + " " + std::to_string(answer);
    }
    entry["query"] = query;
    list.push_back(entry);
    out += line + "\n";
  }

  const log_place &lp = log_where();
  if (opt.json) {
    json doc;
    doc["info"] = info;
    doc["boards"] = list;
    doc["driver"] = driver_json(ir.driver);
    doc["log"] = {{"file", lp.file.empty() ? json(nullptr) : json(lp.file)},
                  {"dir", lp.dir.empty() ? json(nullptr) : json(lp.dir)},
                  {"discarded", lp.discarded}};
    json_print(opt, doc);
  } else {
    std::cout << text << "\n\n"
              << out << "\nPLX driver: " << (ir.driver.empty() ? "not known" : ir.driver)
              << "\nlog: " << log_where_text() << "\n"
              << std::flush;
  }
  return EXIT_OK;
}

// Uses the information device's text and each board's location only. No board is opened or
// queried, so one that is in use elsewhere can still be listed.
int cmd_list(const options &opt) {
  info_rec ir;
  int rc = info_load(opt, &ir);
  if (rc != EXIT_OK) return rc;
  json list = json::array();
  std::string out;
  for (int b = 0; b < ir.boards; ++b) {
    std::string model = b < static_cast<int>(ir.models.size()) ? ir.models[b] : "";
    std::string loc = pci_location(opt, b, handle_of(b));
    json entry{{"board", b},
               {"location", loc.empty() ? json(nullptr) : json(loc)},
               {"model", model},
               {"handle", handle_of(b) >= 0 ? json(handle_of(b)) : json(nullptr)}};
    list.push_back(entry);
    char line[128];
    std::snprintf(line, sizeof line, "%-3d %-8s %s%s\n", b, loc.empty() ? "?" : loc.c_str(),
                  model.c_str(), handle_of(b) >= 0 ? "" : " (no handle: cannot be opened)");
    out += line;
  }
  if (opt.json)
    json_print(opt, json{{"boards", list}, {"driver", driver_json(ir.driver)}});
  else
    std::cout << out << std::flush;
  // The table stays a table for scripts; the driver goes with the messages.
  if (!opt.json && !ir.driver.empty()) std::cerr << "PLX driver: " << ir.driver << "\n";
  return EXIT_OK;
}

// Reads the 256 bytes as 64 four-byte registers and builds the dump and the JSON array together.
// Output waits for the last read, so a failure prints no partial dump.
int cmd_config(const options &opt) {
  return with_board(opt, [&](int handle) {
    json bytes = json::array();
    std::string out = board_word(opt) + " (" + location_text(pci_location(opt, opt.board, handle)) +
                      ") configuration space\n";
    for (unsigned off = 0; off < 256; off += 4) {
      uint32_t v = 0;
      // The id is composed from region, width in bytes and offset, so the dump reaches offsets
      // that have no row in the register tables.
      int r = reg_read(handle, QUILLBEAM_REG_ID(QUILLBEAM_REGION_CONFIG, 4, off), &v);
      if (r < 0) return fail(opt, "read configuration space at " + hex(off, 2), r);
      char cell[16];
      if (off % 16 == 0) {
        std::snprintf(cell, sizeof cell, "%02x:", off);
        out += cell;
      }
      // Lowest byte first, which restores address order: 0x12345678 read at offset 0 prints as 78
      // 56 34 12.
      for (unsigned i = 0; i < 4; ++i) {
        unsigned byte = (v >> (8 * i)) & 0xFFu;
        bytes.push_back(byte);
        std::snprintf(cell, sizeof cell, " %02x", byte);
        out += cell;
      }
      // Offset 12 is the last of the four reads in a 16-byte row, so the line ends here.
      if (off % 16 == 12) out += "\n";
    }
    if (opt.json) {
      std::string loc = pci_location(opt, opt.board, handle);
      json_print(opt, json{{"board", opt.board},
                           {"location", loc.empty() ? json(nullptr) : json(loc)},
                           {"config", bytes}});
    } else {
      std::cout << out << std::flush;
    }
    return EXIT_OK;
  });
}

// The device on the simulated bus is looked up before the board is opened, so a board that is not
// simulated is turned away as a usage error without being touched.
int cmd_sim_input(const options &opt, uint32_t value) {
  int dev = sim_device_of(opt, opt.board);
  if (dev < 0)
    return fail_plain(opt, "sim input",
                      "needs board " + std::to_string(opt.board) +
                          " on the simulated bus (--sim or QUILLBEAM_PLX=sim...)",
                      EXIT_USAGE);
  return with_board(opt, [&](int handle) {
    int32_t before = 0, after = 0;
    int r = ioctl_value(handle, QUILLBEAM_IOCTL_INPUT_READ, &before);
    if (r < 0) return fail(opt, "get input", r);
    r = quillbeam_sim_set_input(dev, value);
    if (r < 0) return fail(opt, "sim input " + hex(value, 4), r);
    // The new value is read back through the board, so the output shows what it now reports rather
    // than the number asked for.
    r = ioctl_value(handle, QUILLBEAM_IOCTL_INPUT_READ, &after);
    if (r < 0) return fail(opt, "get input", r);
    if (opt.json)
      json_print(
          opt, json{{"board", opt.board}, {"setting", "input"}, {"old", before}, {"value", after}});
    else
      std::cout << "input: " << hex(static_cast<uint32_t>(before), 4) << " -> "
                << hex(static_cast<uint32_t>(after), 4) << std::endl;
    return EXIT_OK;
  });
}

// Prints nothing itself: the caller gets the JSON and the table and picks one. On a failed read it
// returns the negative code and puts the register's name in *failed; *text is then left as it was,
// while *doc may already hold the first part.
int regs_view(int handle, int board, json *doc, std::string *text, std::string *failed) {
  (*doc)["board"] = board;
  std::string out = "board " + std::to_string(board) + " registers (region 2)\n";
  char line[256];
  std::snprintf(line, sizeof line, "  %-18s %-6s %-7s %4s  %-10s %s\n", "name", "id", "offset",
                "bits", "value", "decoded");
  out += line;
  for (const char *part : {"registers", "config"}) {
    // The two strings of the loop are also the JSON keys, so renaming one changes the output and
    // this test.
    bool board_part = std::string(part) == "registers";
    if (!board_part) out += "configuration space (region 6)\n";
    json rows = json::array();
    for (const register_desc &reg : board_part ? board_registers() : config_registers()) {
      uint32_t value = 0;
      int r = reg_read(handle, reg.id, &value);
      if (r < 0) {
        *failed = std::string("read ") + reg.name;
        return r;
      }
      json row = reg_json(reg.id, reg.name);
      row["value"] = value;
      // Only the board's own registers are decoded into bits; a configuration row shows its fixed
      // description in the last column instead.
      if (board_part) row["bits"] = decode_register(reg.id, value);
      rows.push_back(row);
      // Four bits make one hex digit, so width / 4 pads the value to the register's size: 16 bits
      // give 4 digits.
      std::snprintf(line, sizeof line, "  %-18s %-6s 0x%02x    %4u  %-10s %s\n", reg.name,
                    hex(reg.id, 3).c_str(), reg_offset(reg.id), reg_width_bits(reg.id),
                    hex(value, static_cast<int>(reg_width_bits(reg.id) / 4)).c_str(),
                    board_part ? decode_register_text(reg.id, value).c_str() : reg.what);
      // The row ends in a newline, so the blank to remove is the character before it, at size - 2.
      // An empty last column would otherwise leave padding there.
      std::string row_text = line;
      while (row_text.size() > 1 && row_text[row_text.size() - 2] == ' ')
        row_text.erase(row_text.size() - 2, 1); // no trailing blanks
      out += row_text;
    }
    (*doc)[part] = rows;
  }
  *text = out;
  return 0;
}

int cmd_regs(const options &opt) {
  return with_board(opt, [&](int handle) {
    json doc;
    std::string out, failed;
    int r = regs_view(handle, opt.board, &doc, &out, &failed);
    if (r < 0) return fail(opt, failed, r);
    if (opt.json)
      json_print(opt, doc);
    else
      std::cout << out << std::flush;
    return EXIT_OK;
  });
}

// The name must be one find_setting knows, since its result is used directly.
int cmd_get(const options &opt, const std::string &name) {
  const setting_desc *s = find_setting(name);
  return with_board(opt, [&](int handle) {
    int32_t v = -1; // -1 asks for the current setting
    int r = ioctl_value(handle, s->command, &v);
    if (r < 0) return fail(opt, "get " + name, r);
    if (opt.json) {
      json doc{{"board", opt.board}, {"setting", s->name}, {"value", v}};
      json_print(opt, doc);
    } else {
      std::cout << s->name << ": " << setting_value_text(*s, v) << std::endl;
    }
    return EXIT_OK;
  });
}

// Uses the setting's one command three times: with -1 to read the old value, with the new value to
// set it, and with -1 again to read the result. Like get, it needs a name that find_setting knows.
int cmd_set(const options &opt, const std::string &name, const std::string &value_text) {
  const setting_desc *s = find_setting(name);
  uint64_t requested = 0;
  parse_number(value_text, &requested); // checked by the command line already
  std::string what = "set " + name + " " + value_text;
  // -1 would read the setting and anything above 2^31 - 1 does not fit the
  // command's signed argument: refuse them here rather than send them.
  if (requested > 0x7FFFFFFFu)
    return fail_plain(opt, what, "out of range: " + range_text(*s), EXIT_FAILURE_RESULT);
  return with_board(opt, [&](int handle) {
    int32_t old = -1;
    int r = ioctl_value(handle, s->command, &old);
    if (r < 0) return fail(opt, "get " + name, r);
    // The range check above has limited the number to 2^31 - 1, so the cast cannot turn it
    // negative and into a read.
    int32_t v = static_cast<int32_t>(requested);
    r = ioctl_value(handle, s->command, &v);
    // This code alone gets the permitted range added to the message; other failures say nothing
    // about the value.
    if (r == -QUILLBEAM_EINVAL) return fail(opt, what, r, range_text(*s));
    if (r < 0) return fail(opt, what, r);
    // What is shown after the arrow is this second read, not the request. The JSON carries both,
    // as "requested" and "value", so a script can compare them.
    int32_t now = -1;
    r = ioctl_value(handle, s->command, &now);
    if (r < 0) return fail(opt, "get " + name, r);
    if (opt.json) {
      json doc{
          {"board", opt.board}, {"setting", name}, {"old", old}, {"requested", v}, {"value", now}};
      json_print(opt, doc);
    } else {
      std::cout << name << ": " << setting_value_text(*s, old) << " -> "
                << setting_value_text(*s, now) << std::endl;
    }
    return EXIT_OK;
  });
}

// Serves the three commands under reg. An op that is neither "read" nor "write" is handled as
// modify, and mask_text matters only there.
int cmd_reg(const options &opt, const std::string &op, const std::string &reg,
            const std::string &value_text, const std::string &mask_text) {
  uint32_t id = 0;
  std::string name;
  find_register(reg, &id, &name); // checked by the command line already
  uint64_t value = 0, mask = 0;
  parse_number(value_text, &value);
  parse_number(mask_text, &mask);
  return with_board(opt, [&](int handle) {
    json doc = reg_json(id, name);
    doc["board"] = opt.board;
    int digits = static_cast<int>(reg_width_bits(id) / 4);
    if (op == "read") {
      uint32_t v = 0;
      int r = reg_read(handle, id, &v);
      if (r < 0)
        return fail(opt, "reg read " + reg, r,
                    r == -QUILLBEAM_EINVAL ? reg_refusal("REG_READ", id) : "");
      doc["value"] = v;
      doc["bits"] = decode_register(id, v);
      if (opt.json)
        json_print(opt, doc);
      else
        std::cout << reg_title(id, name) << " = " << hex(v, digits) << "  "
                  << decode_register_text(id, v) << std::endl;
      return EXIT_OK;
    }
    // Write and modify show the register before and after; a register that
    // cannot be read back just shows less.
    uint32_t before = 0, after = 0;
    // A failed read is not an error here, unlike in the read branch above: it is noted in the flag
    // and shown as "?" or null, and the write still goes ahead.
    bool had_before = reg_read(handle, id, &before) == 0;
    quillbeam_reg_rec rec{id, static_cast<uint32_t>(value), static_cast<uint32_t>(mask)};
    bool write = op == "write";
    int r = quillbeam_dil_ioctl(handle, write ? QUILLBEAM_IOCTL_REG_WRITE : QUILLBEAM_IOCTL_REG_MOD,
                                &rec);
    if (r < 0)
      return fail(opt, "reg " + op + " " + reg, r,
                  r == -QUILLBEAM_EINVAL ? reg_refusal(write ? "REG_WRITE" : "REG_MOD", id) : "");
    // Must follow the ioctl, so that the pair shows the register on either side of the change.
    bool had_after = reg_read(handle, id, &after) == 0;
    doc["written"] = rec.value;
    if (!write) doc["mask"] = rec.mask;
    doc["before"] = had_before ? json(before) : json(nullptr);
    doc["after"] = had_after ? json(after) : json(nullptr);
    if (opt.json) {
      json_print(opt, doc);
    } else {
      std::cout << reg_title(id, name) << ": " << (had_before ? hex(before, digits) : "?") << " -> "
                << (had_after ? hex(after, digits) : "?") << "  (" << op << " "
                << hex(rec.value, digits) << (write ? "" : " mask " + hex(rec.mask, digits)) << ")"
                << std::endl;
    }
    return EXIT_OK;
  });
}

} // namespace qbtool
