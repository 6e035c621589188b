// The tool's commands, one row each. The command line is built from this
// list, the help and the completion answer from it, and the tool's suite
// checks the manual page against it. A new command is one row here and its
// two procedures (cli.h): nothing else lists the commands.
//
// QB_COMMAND(ID, WORDS, SUMMARY, ARGS, WHERE)
//   ID       the name of the row's procedures: setup_ID adds the command's
//            options and arguments, run_ID runs it
//   WORDS    the command as typed; "reg write" is write under reg, whose
//            row comes first
//   SUMMARY  its line in the help
//   ARGS     what the completion offers for each positional argument, in
//            order: "setting", "settable" (a setting that can be set),
//            "register", "writable" (a register that can be written), or
//            "value" (nothing to offer)
//   WHERE    QB_ANYWHERE; QB_NOT_IN_SHELL for a command that cannot be a
//            line of the shell; QB_GROUP for a command that only holds
//            others
#pragma once

#define QB_COMMAND_LIST(QB_COMMAND)                                                                \
  QB_COMMAND(info, "info",                                                                         \
             "the information device's text, each board's location and QUERY, and where the log "  \
             "went",                                                                               \
             "", QB_ANYWHERE)                                                                      \
  QB_COMMAND(list, "list", "one line per board: index, PCI location, model", "", QB_ANYWHERE)      \
  QB_COMMAND(regs, "regs", "the board's eight registers and configuration ids", "", QB_ANYWHERE)   \
  QB_COMMAND(config, "config", "the board's configuration space as a hex dump", "", QB_ANYWHERE)   \
  QB_COMMAND(get, "get", "read a setting", "setting", QB_ANYWHERE)                                 \
  QB_COMMAND(set, "set", "change a setting; prints old -> new", "settable value", QB_ANYWHERE)     \
  QB_COMMAND(reg, "reg", "register access by name or id: read, write, mod", "", QB_GROUP)          \
  QB_COMMAND(reg_read, "reg read", "REG_READ", "register", QB_ANYWHERE)                            \
  QB_COMMAND(reg_write, "reg write", "REG_WRITE; shows the register before and after",             \
             "writable value", QB_ANYWHERE)                                                        \
  QB_COMMAND(reg_mod, "reg mod", "REG_MOD: change the bits of MASK to VALUE's",                    \
             "writable value value", QB_ANYWHERE)                                                  \
  QB_COMMAND(wait, "wait", "one wait; prints its result, bits and time", "", QB_ANYWHERE)          \
  QB_COMMAND(monitor, "monitor", "wait in a loop, one line per event; Ctrl-C ends", "",            \
             QB_ANYWHERE)                                                                          \
  QB_COMMAND(watch, "watch", "poll a value and print it each time it changes", "", QB_GROUP)       \
  QB_COMMAND(watch_input, "watch input", "the 16 input lines, at each change", "", QB_ANYWHERE)    \
  QB_COMMAND(sim, "sim", "play the hardware on the simulated bus", "", QB_GROUP)                   \
  QB_COMMAND(sim_input, "sim input", "set the 16 input lines", "value", QB_ANYWHERE)               \
  QB_COMMAND(demo, "demo", "the library at work on a simulated board", "", QB_NOT_IN_SHELL)        \
  QB_COMMAND(shell, "shell", "commands from standard input, one per line, on one open board", "",  \
             QB_NOT_IN_SHELL)                                                                      \
  QB_COMMAND(panel, "panel",                                                                       \
             "a test panel in the browser: serves a page on 127.0.0.1 and prints its URL", "",     \
             QB_NOT_IN_SHELL)                                                                      \
  QB_COMMAND(doctor, "doctor",                                                                     \
             "check a real board's set-up step by step, saying what to do where one fails", "",    \
             QB_NOT_IN_SHELL)
