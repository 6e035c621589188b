// The one-shot commands: info, regs, get, set, reg.
#include <cstdio>
#include <functional>
#include <iostream>
#include <sstream>

#include "tool.h"

namespace qbtool {
namespace {

// Loads the library, opens the board, runs `body` and closes the board. A
// close failure counts only when the body succeeded.
int with_board(const options &opt, const std::function<int(int)> &body) {
  int rc = library_start(opt);
  if (rc != EXIT_OK) return rc;
  int handle = 0;
  rc = board_open(opt, &handle);
  if (rc != EXIT_OK) return rc;
  rc = body(handle);
  int rc_close = board_close(opt, handle);
  return rc != EXIT_OK ? rc : rc_close;
}

std::string board_word(const options &opt) {
  return "board " + std::to_string(opt.board);
}

std::string setting_value_text(const setting_desc &s, int32_t v) {
  if (s.hex) return hex(static_cast<uint32_t>(v), s.hex_digits);
  return std::to_string(v);
}

std::string range_text(const setting_desc &s) {
  return std::string(s.name) + " takes 0 to " +
         (s.hex ? hex(static_cast<uint32_t>(s.max)) : std::to_string(s.max));
}

std::string reg_title(uint32_t id, const std::string &name) {
  char text[96];
  std::snprintf(text, sizeof text, "%s: region %u, offset 0x%02x, %u bits", hex(id, 3).c_str(),
                reg_region(id), reg_offset(id), reg_width_bits(id));
  return (name.empty() ? std::string() : name + " ") + "(" + text + ")";
}

json reg_json(uint32_t id, const std::string &name) {
  json j;
  j["register"] = name.empty() ? json(nullptr) : json(name);
  j["id"] = id;
  j["region"] = reg_region(id);
  j["offset"] = reg_offset(id);
  j["width"] = reg_width_bits(id);
  return j;
}

std::string reg_refusal(const char *command, uint32_t id) {
  return "register id " + hex(id, 3) + " is refused by " + command +
         " (not a register of the board, misaligned, beyond its region, or a region this "
         "command cannot reach)";
}

} // namespace

int cmd_info(const options &opt) {
  int rc = library_start(opt);
  if (rc != EXIT_OK) return rc;
  int dummy = 0;
  int h = quillbeam_dil_open(QUILLBEAM_INFO_INDEX, 0, &dummy);
  if (h < 0) return fail(opt, "open the information device", h);
  char text[1024] = {};
  int n = quillbeam_dil_read(h, text, sizeof text);
  quillbeam_dil_close(h);
  if (n < 0) return fail(opt, "read the information device", n);

  json info;
  info["text"] = std::string(text) + "\n";
  int boards = 0;
  std::vector<std::string> models;
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon), value = line.substr(colon + 2);
    if (key == "boards") {
      boards = std::atoi(value.c_str());
      info[key] = boards;
    } else if (key == "models") {
      std::stringstream names(value);
      for (std::string m; std::getline(names, m, ',');)
        models.push_back(m);
      info[key] = models;
    } else {
      info[key] = value;
    }
  }

  // The boards are asked through their handles without an open: QUERY
  // touches no register, while an open would reset a board that nobody
  // holds open and fail on one held alone by another application.
  json list = json::array();
  std::string out;
  for (int b = 0; b < boards; ++b) {
    json entry;
    entry["board"] = b;
    entry["model"] = b < static_cast<int>(models.size()) ? models[b] : "";
    if (b >= QUILLBEAM_MAX_HANDLES) {
      entry["handle"] = nullptr;
      out += "board " + std::to_string(b) + ": no handle of its own (boards 0-15 have one)\n";
      list.push_back(entry);
      continue;
    }
    int handle = QUILLBEAM_BOARD_HANDLE(b);
    entry["handle"] = handle;
    int32_t count = QUILLBEAM_QUERY_COUNT;
    int r = quillbeam_dil_ioctl(handle, QUILLBEAM_IOCTL_QUERY, &count);
    if (r < 0) return fail(opt, "query board " + std::to_string(b), r);
    json query;
    query["count"] = count;
    std::string line = "board " + std::to_string(b) + ": " + entry["model"].get<std::string>() +
                       ", handle " + hex(static_cast<uint32_t>(handle), 4) + ", query count " +
                       std::to_string(count);
    for (int32_t item = 1; item < count; ++item) {
      int32_t answer = item;
      r = quillbeam_dil_ioctl(handle, QUILLBEAM_IOCTL_QUERY, &answer);
      if (r < 0) return fail(opt, "query board " + std::to_string(b), r);
      std::string name =
          item == QUILLBEAM_QUERY_DEVICE_TYPE ? "device-type" : "item-" + std::to_string(item);
      query[item == QUILLBEAM_QUERY_DEVICE_TYPE ? "device_type" : name] = answer;
      line += ", " + name + " " + std::to_string(answer);
    }
    entry["query"] = query;
    list.push_back(entry);
    out += line + "\n";
  }

  if (opt.json) {
    json doc;
    doc["info"] = info;
    doc["boards"] = list;
    std::cout << doc.dump(2) << std::endl;
  } else {
    std::cout << text << "\n\n" << out << std::flush;
  }
  return EXIT_OK;
}

int cmd_regs(const options &opt) {
  return with_board(opt, [&](int handle) {
    json doc;
    doc["board"] = opt.board;
    std::string out = board_word(opt) + " registers (region 2)\n";
    char line[256];
    std::snprintf(line, sizeof line, "  %-18s %-6s %-7s %4s  %-10s %s\n", "name", "id", "offset",
                  "bits", "value", "decoded");
    out += line;
    for (const char *part : {"registers", "config"}) {
      bool board_part = std::string(part) == "registers";
      if (!board_part) out += "configuration space (region 6)\n";
      json rows = json::array();
      for (const register_desc &reg : board_part ? board_registers() : config_registers()) {
        uint32_t value = 0;
        int r = reg_read(handle, reg.id, &value);
        if (r < 0) return fail(opt, std::string("read ") + reg.name, r);
        json row = reg_json(reg.id, reg.name);
        row["value"] = value;
        if (board_part) row["bits"] = decode_register(reg.id, value);
        rows.push_back(row);
        std::snprintf(line, sizeof line, "  %-18s %-6s 0x%02x    %4u  %-10s %s\n", reg.name,
                      hex(reg.id, 3).c_str(), reg_offset(reg.id), reg_width_bits(reg.id),
                      hex(value, static_cast<int>(reg_width_bits(reg.id) / 4)).c_str(),
                      board_part ? decode_register_text(reg.id, value).c_str() : reg.what);
        std::string row_text = line;
        while (row_text.size() > 1 && row_text[row_text.size() - 2] == ' ')
          row_text.erase(row_text.size() - 2, 1); // no trailing blanks
        out += row_text;
      }
      doc[part] = rows;
    }
    if (opt.json)
      std::cout << doc.dump(2) << std::endl;
    else
      std::cout << out << std::flush;
    return EXIT_OK;
  });
}

int cmd_get(const options &opt, const std::string &name) {
  const setting_desc *s = find_setting(name);
  return with_board(opt, [&](int handle) {
    int32_t v = -1; // -1 asks for the current setting
    int r = ioctl_value(handle, s->command, &v);
    if (r < 0) return fail(opt, "get " + name, r);
    if (opt.json) {
      json doc{{"board", opt.board}, {"setting", name}, {"value", v}};
      std::cout << doc.dump(2) << std::endl;
    } else {
      std::cout << name << ": " << setting_value_text(*s, v) << std::endl;
    }
    return EXIT_OK;
  });
}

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
    int32_t v = static_cast<int32_t>(requested);
    r = ioctl_value(handle, s->command, &v);
    if (r == -QUILLBEAM_EINVAL) return fail(opt, what, r, range_text(*s));
    if (r < 0) return fail(opt, what, r);
    int32_t now = -1;
    r = ioctl_value(handle, s->command, &now);
    if (r < 0) return fail(opt, "get " + name, r);
    if (opt.json) {
      json doc{
          {"board", opt.board}, {"setting", name}, {"old", old}, {"requested", v}, {"value", now}};
      std::cout << doc.dump(2) << std::endl;
    } else {
      std::cout << name << ": " << setting_value_text(*s, old) << " -> "
                << setting_value_text(*s, now) << std::endl;
    }
    return EXIT_OK;
  });
}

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
        std::cout << doc.dump(2) << std::endl;
      else
        std::cout << reg_title(id, name) << " = " << hex(v, digits) << "  "
                  << decode_register_text(id, v) << std::endl;
      return EXIT_OK;
    }
    // Write and modify show the register before and after; a register that
    // cannot be read back just shows less.
    uint32_t before = 0, after = 0;
    bool had_before = reg_read(handle, id, &before) == 0;
    quillbeam_reg_rec rec{id, static_cast<uint32_t>(value), static_cast<uint32_t>(mask)};
    bool write = op == "write";
    int r = quillbeam_dil_ioctl(handle, write ? QUILLBEAM_IOCTL_REG_WRITE : QUILLBEAM_IOCTL_REG_MOD,
                                &rec);
    if (r < 0)
      return fail(opt, "reg " + op + " " + reg, r,
                  r == -QUILLBEAM_EINVAL ? reg_refusal(write ? "REG_WRITE" : "REG_MOD", id) : "");
    bool had_after = reg_read(handle, id, &after) == 0;
    doc["written"] = rec.value;
    if (!write) doc["mask"] = rec.mask;
    doc["before"] = had_before ? json(before) : json(nullptr);
    doc["after"] = had_after ? json(after) : json(nullptr);
    if (opt.json) {
      std::cout << doc.dump(2) << std::endl;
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
