// End-to-end tests of the built program, driven from outside as a screen
// reader drives it: the world of a device in the test's own mount namespace,
// the program started in it with the accessibility bridge, and a driver that
// finds and works its widgets over the accessibility bus.
//
// Entry points:
//   KP_START_E2E(world)   skips without root, Xvfb, dbus-daemon, the
//                         accessibility bus or pyatspi; else declares `world`:
//                         a captured system log, private session and system
//                         buses, Xvfb at 800 x 480, the accessibility bus, a
//                         tmpfs memory card at $MMC_MOUNTPOINT with its
//                         "backups" directory, $MYDOCSDIR, and "/etc" covered
//                         by an overlay holding the configuration.
//   world.source("other") a directory that the location file names for the
//                         category (made on first use), for both programs.
//   world.cli({...})      runs bin/vesk-backup-cli to its end in that world.
//   world.start({...})    starts bin/vesk-backup with the options; the
//                         program's pid is world.pid(); world.wait_exit()
//                         gives its exit status; world.close_window() asks
//                         its window to close as the window manager does;
//                         world.output() is what it wrote on its standard
//                         output and error.
//   A11y ui(world.pid())  the driver (tests/e2e/kp_a11y.py, which documents
//                         the requests): ui.table(), ui.press("Delete"),
//                         ui.press(label, within), ui.set_text(...), a real
//                         tap ui.tap(label, within, role), ui.extents(...), ...
//                         Each call waits for what it is after (ui.set_timeout)
//                         and returns false, with ui.failure(), when it does
//                         not come.
//   e2e::run(argv, env)   runs any program to its end with changes to the
//                         environment; its status and output.
//   e2e::Terminal t(argv) runs a program on a pseudo-terminal of its own, as
//                         at a person's terminal: t.wait_for(text) until it
//                         shows the text, t.type(text), t.finish().
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kp-test-dbus.h"
#include "kp-test-syslog.h"
#include "kp-test-x11.h"
#include "kp-test.h"

namespace kp::test::e2e {

constexpr const char *kBusLauncher = "/usr/libexec/at-spi-bus-launcher";
constexpr const char *kPython = "/usr/bin/python3";

// Why end-to-end tests cannot run here, or "" when they can.
std::string missing_tools();

struct Finished {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out, err;
};

// Runs a program to its end. env: variables to set; a value of nullopt unsets.
Finished run(const std::vector<std::string> &argv,
             const std::map<std::string, std::optional<std::string>> &env = {});

// A program on a pseudo-terminal of its own, killed if it still runs when
// this goes.
class Terminal {
 public:
  explicit Terminal(const std::vector<std::string> &argv);
  ~Terminal();
  Terminal(const Terminal &) = delete;
  Terminal &operator=(const Terminal &) = delete;

  // Whether the program shows the text (after what was waited for before)
  // within the seconds.
  bool wait_for(const std::string &text, int seconds = 60);
  bool type(const std::string &text);
  // Waits for the end: the exit status and all that it showed (in out).
  Finished finish();

 private:
  bool read_some(int timeout_ms);

  pid_t pid_ = -1;
  int master_ = -1;
  std::string shown_;
  size_t searched_ = 0;
};

class World {
 public:
  World();
  ~World();
  World(const World &) = delete;
  World &operator=(const World &) = delete;

  bool active() const { return failure_.empty(); }
  const std::string &failure() const { return failure_; }

  SyslogCapture &log() { return *log_; }
  PrivateBuses &buses() { return *buses_; }

  std::string card;  // the external card's mount point
  std::string docs;  // the user's documents ($MYDOCSDIR)

  // A source directory of the category (its keyword, "other"), listed in the
  // location file that both programs read.
  std::string source(const std::string &keyword);

  // bin/vesk-backup-cli with the arguments, to its end.
  Finished cli(const std::vector<std::string> &args);

  // bin/vesk-backup with the accessibility bridge; false when it cannot start.
  bool start(const std::vector<std::string> &options = {});
  pid_t pid() const { return pid_; }
  // What the programs started so far wrote on their standard output and error.
  std::string output() const;
  // The exit status, or -1 while the program still runs after the seconds.
  int wait_exit(int seconds = 60);
  // Whether the program still runs (its status is kept once it has ended).
  bool running();
  // Sends the application's window the window manager's close request.
  bool close_window();

 private:
  void write_locations();
  void stop_app();

  std::unique_ptr<SyslogCapture> log_;
  std::unique_ptr<XServer> x_;
  std::unique_ptr<PrivateBuses> buses_;
  std::map<std::string, std::string> sources_;
  std::string output_path_;
  pid_t launcher_ = -1;
  pid_t pid_ = -1;
  int exit_status_ = -1;
  std::string failure_;
};

// The accessibility driver for one process: kp_a11y.py serving requests.
class A11y {
 public:
  using Lines = std::vector<std::vector<std::string>>;

  explicit A11y(pid_t pid);
  ~A11y();
  A11y(const A11y &) = delete;
  A11y &operator=(const A11y &) = delete;

  const std::string &failure() const { return failure_; }

  // One request (its fields); false on an error reply, with failure().
  bool request(const std::vector<std::string> &fields, Lines *reply = nullptr);

  bool set_timeout(int seconds);
  // The top-level windows: role and accessible name.
  Lines windows();
  // Role, name, "showing"/"hidden", "sensitive"/"insensitive" of the first
  // widget of the role and name ("" for any); false when none comes.
  bool find(const std::string &role, const std::string &name, const std::string &within = "",
            std::vector<std::string> *found = nullptr);
  bool gone(const std::string &role, const std::string &name, const std::string &within = "");
  // Presses the widget (a push button unless the role says else) once it can be used.
  bool press(const std::string &name, const std::string &within = "",
             const std::string &role = "push button");
  // A finger's tap through the X server at the widget's centre, usable or not.
  bool tap(const std::string &name, const std::string &within = "",
           const std::string &role = "push button", int button = 1);
  struct Box {
    int x = 0, y = 0, width = 0, height = 0;
  };
  // Where the widget lies on the screen, once it shows.
  bool extents(const std::string &role, const std::string &name, const std::string &within,
               Box *box);
  bool set_text(const std::string &name, const std::string &text, const std::string &within = "",
                const std::string &role = "text");
  // The text an entry holds; "" when there is none.
  std::string text(const std::string &name, const std::string &within = "",
                   const std::string &role = "text");
  // The heights of the cells of each row of the first table.
  std::vector<std::vector<int>> cell_heights(const std::string &within = "");
  std::vector<std::string> texts(const std::string &within = "");
  // The rows of the first table, each as the texts of its named cells.
  Lines table(const std::string &within = "");
  bool select_row(int index, const std::string &within = "");
  // Opens the application menu of the window of that title as the device's
  // menu key (F4) does, through the X server (xdotool), and presses the
  // items in turn: the items that open the submenus, then the item.
  bool open_menu(const std::string &window_title, const std::vector<std::string> &items);
  // Toggles the check box in that cell of the first table, as a tap on it.
  bool toggle(int row, int column, const std::string &within = "");
  // Chooses the item of that text in the combo box of the name.
  bool choose(const std::string &name, const std::string &item, const std::string &within = "");
  // A combo box's chosen item (role "combo box"), else the widget's
  // description; "" when there is no such widget.
  std::string value(const std::string &role, const std::string &name,
                    const std::string &within = "");

 private:
  pid_t pid_ = -1;
  FILE *in_ = nullptr;
  FILE *out_ = nullptr;
  std::string failure_;
};

}  // namespace kp::test::e2e

#define KP_START_E2E(var)                                                                    \
  KP_REQUIRE_PRIVATE_NS();                                                                   \
  do {                                                                                       \
    std::string missing_ = kp::test::e2e::missing_tools();                                   \
    if (!missing_.empty())                                                                   \
      GTEST_SKIP() << missing_;                                                              \
  } while (0);                                                                               \
  kp::test::e2e::World var;                                                                  \
  ASSERT_TRUE(var.active()) << var.failure()
