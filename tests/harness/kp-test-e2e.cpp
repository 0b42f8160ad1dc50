/*
 * Runs the backup programs end to end in a prepared environment and drives them as a user would.
 * World brings up the log, display, buses, directories and accessibility bus in that order,
 * stopping at the first failure, and then starts the graphical program or runs the command-line
 * one. A11y talks to a Python child over two pipes, one request and one reply at a time, to find
 * and operate widgets. Terminal runs a program on a pseudo-terminal and matches what it prints.
 * Children that are not run to completion are kept as pids, reaped here and told by the kernel to
 * end with the test where a child setup asks for it.
 */
#include "kp-test-e2e.h"

#include <glib.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kd-wm.h"

namespace kp::test::e2e {
namespace {

constexpr const char *kEtc = "/etc/vesk-backup";

using Env = std::map<std::string, std::optional<std::string>>;

// Frees a string vector on every way out of the scope; g_strfreev accepts NULL.
struct Strv {
  char **v = nullptr;
  ~Strv() { g_strfreev(v); }
};

// This process's environment with the changes.
char **environment(const Env &env)
{
  // g_get_environ returns a copy, so this process's own environment stays as it is. Both edit
  // functions may reallocate the vector, hence the reassignment; a nullopt value removes the
  // variable.
  char **envp = g_get_environ();
  for (const auto &[name, value] : env)
    envp = value ? g_environ_setenv(envp, name.c_str(), value->c_str(), TRUE)
                 : g_environ_unsetenv(envp, name.c_str());
  return envp;
}

// The pointers lead into the strings of args, so args must outlive the result and stay unmodified.
// The closing null is what exec and the GLib spawn calls need to find the end.
std::vector<char *> argv_of(std::vector<std::string> &args)
{
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

int status_of(int wait_status)
{
  // Follows the shell's convention: an exit with 3 gives 3, a death by SIGKILL (9) gives 137.
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// The child leads a process group of its own, so that it goes with its
// children, and ends when the test does, even a test that crashes.
void own_group(gpointer)
{
  // The group id becomes the child's own pid, which lets ~World signal the whole group by the
  // negated pid.
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
}

// The program under test ends with the test that started it.
void end_with_test(gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }

bool running_child(pid_t pid)
{
  siginfo_t info = {};
  // WNOWAIT leaves an ended child unreaped, so a later waitpid can still collect its status. With
  // WNOHANG, si_pid stays 0 while the child is running.
  return pid > 0 && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

bool executable(const char *path) { return g_file_test(path, G_FILE_TEST_IS_EXECUTABLE); }

// Whether a name has an owner on the session bus, asked until it has.
bool wait_for_name(const std::string &address, const std::string &name)
{
  // Makes up to 300 attempts with 100 ms between them, about 30 seconds plus the time of the
  // calls. A failed call counts as not owned yet; without a connection the loop does not run at
  // all.
  BusListener bus(address);
  for (int i = 0; i < 300 && bus.connected(); i++) {
    GVariant *reply = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner",
                               g_variant_new("(s)", name.c_str()));
    gboolean owned = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    if (owned)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

std::string missing_tools()
{
  for (const char *tool : {"Xvfb", "dbus-daemon"})
    if (!have_tool(tool))
      return std::string("needs the program '") + tool + "', which is not installed";
  if (!executable(kBusLauncher))
    return std::string("needs the accessibility bus (") + kBusLauncher + ", package at-spi2-core)";
  if (!executable(kPython))
    return std::string("needs Debian's ") + kPython;
  // Comes last because it runs the interpreter whose presence was just checked. An import that
  // fails ends Python with a nonzero status.
  Finished probe = run({kPython, "-c", "import pyatspi"});
  if (probe.status != 0)
    return "needs pyatspi for " + std::string(kPython) + " (package python3-pyatspi)";
  return "";
}

Finished run(const std::vector<std::string> &argv, const Env &env)
{
  // A copy is needed because exec-style vectors take writable char pointers.
  std::vector<std::string> args = argv;
  std::vector<char *> c_argv = argv_of(args);
  Strv envp{environment(env)};
  Finished result;
  char *out = nullptr, *err = nullptr;
  int wait_status = 0;
  GError *error = nullptr;
  // There is no PATH search, so argv[0] must be a path. The call collects both outputs until the
  // program ends; if it cannot start, the reason goes into err and status keeps its default.
  if (!g_spawn_sync(nullptr, c_argv.data(), envp.v, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                    &wait_status, &error)) {
    result.err = error->message;
    g_error_free(error);
    return result;
  }
  result.out = out;
  result.err = err;
  g_free(out);
  g_free(err);
  result.status = status_of(wait_status);
  return result;
}

/* ---- a program on a terminal ---------------------------------------------- */

Terminal::Terminal(const std::vector<std::string> &argv)
{
  // Built before the fork, so the child has nothing to allocate before it execs.
  std::vector<std::string> args = argv;
  std::vector<char *> c_argv = argv_of(args);
  // The child gets 0 and has the new terminal as its standard streams; the parent keeps the master
  // side. A failed fork leaves pid_ at -1, which the other methods test for.
  pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execv(c_argv[0], c_argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and buffered output copied from
    // the test process.
    _exit(127);
  }
}

Terminal::~Terminal()
{
  // After finish() pid_ is -1, so a pid that has been reaped, and perhaps reused, is not
  // signalled.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0)
    close(master_);
}

bool Terminal::read_some(int timeout_ms)
{
  struct pollfd ready = {master_, POLLIN, 0};
  // Zero from poll is a timeout and a negative value an error; both count as nothing read.
  if (master_ < 0 || poll(&ready, 1, timeout_ms) <= 0)
    return false;
  char buffer[4096];
  ssize_t n = read(master_, buffer, sizeof buffer);
  // On Linux, reading the master after the other side has closed fails with EIO instead of
  // returning 0, so both mean the end.
  if (n <= 0)
    return false;
  shown_.append(buffer, static_cast<size_t>(n));
  return true;
}

bool Terminal::wait_for(const std::string &text, int seconds)
{
  gint64 deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
  for (;;) {
    // The search starts after the previous match, so the same prompt can be awaited twice. With
    // "Name? Pass? " shown, the first wait for "? " matches at 4 and sets searched_ to 6; the
    // second matches at 10.
    size_t at = shown_.find(text, searched_);
    if (at != std::string::npos) {
      searched_ = at + text.size();
      return true;
    }
    gint64 left = deadline - g_get_monotonic_time();
    // The remaining microseconds become milliseconds for poll. Reading is tried before the child
    // is checked, so text left behind by a program that has just ended is still searched.
    if (left <= 0 || (!read_some(static_cast<int>(left / 1000)) && !running_child(pid_)))
      return false;
  }
}

bool Terminal::type(const std::string &text)
{
  return master_ >= 0 && write(master_, text.data(), text.size()) ==
                             static_cast<ssize_t>(text.size());
}

Finished Terminal::finish()
{
  Finished result;
  // Draining comes before waitpid, as a program blocked on a full terminal buffer would not exit.
  // It stops at the end of the output or after 60 seconds of silence; the wait that follows has no
  // limit.
  while (read_some(60000)) {
  }
  int status = 0;
  if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_)
    result.status = status_of(status);
  pid_ = -1;
  // Holds everything since the start, including text that wait_for had already matched.
  result.out = shown_;
  return result;
}

/* ---- the world ------------------------------------------------------------ */

World::World()
{
  log_ = std::make_unique<SyslogCapture>();
  if (!log_->active()) {
    failure_ = "no system log: " + log_->failure();
    return;
  }
  x_ = std::make_unique<XServer>("800x480x24");
  if (!x_->active()) {
    failure_ = x_->failure();
    return;
  }
  buses_ = std::make_unique<PrivateBuses>();
  if (!buses_->active()) {
    failure_ = buses_->failure();
    return;
  }

  // Done before the first write below kEtc, which lies inside /etc.
  overlay_system_dir("/etc");
  card = mount_card("card");
  g_mkdir_with_parents((card + "/backups").c_str(), 0755);
  docs = scratch_dir("MyDocs");
  // These variables are set in the test process itself, so both cli() and start() hand them on to
  // the programs.
  g_setenv("MMC_MOUNTPOINT", card.c_str(), TRUE);
  g_setenv("INTERNAL_MMC_MOUNTPOINT", scratch_dir("no-internal-card").c_str(), TRUE);
  g_setenv("MYDOCSDIR", docs.c_str(), TRUE);
  g_setenv("INSTALLHOME", scratch_dir("install").c_str(), TRUE);
  g_setenv("VESK_BACKUP_DONT_SEND_REBOOT", "1", TRUE);
  write_file(std::string(kEtc) + "/vesk-backup.conf",
             "<backup-configuration>\n</backup-configuration>\n");
  // No source is registered yet, so this writes an empty list of locations; source() rewrites the
  // file as they are added.
  write_locations();

  std::string launcher = kBusLauncher;
  std::vector<std::string> args = {launcher, "--launch-immediately"};
  std::vector<char *> argv = argv_of(args);
  GError *error = nullptr;
  GPid pid = 0;
  // Its buses outlive it for a moment: they must not hold the test's output.
  if (!g_spawn_async(nullptr, argv.data(), nullptr,
                     GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                 G_SPAWN_STDERR_TO_DEV_NULL),
                     own_group, nullptr, &pid, &error)) {
    failure_ = std::string("cannot start the accessibility bus: ") + error->message;
    g_error_free(error);
    return;
  }
  // Stored before the wait, so the destructor ends the launcher even when its name does not appear
  // in time.
  launcher_ = pid;
  if (!wait_for_name(buses_->session_address(), "org.a11y.Bus"))
    failure_ = "the accessibility bus did not come up";
}

World::~World()
{
  // The program must be gone before its output is read, or late complaints would be missed.
  stop_app();
  // Unless a test provokes them on purpose, which none does.
  std::string complaints = glib_complaints(output());
  EXPECT_EQ(complaints, "") << "the program complained:\n" << output();
  if (launcher_ > 0) {
    // The negative pid signals the whole group that own_group created. Only the launcher itself is
    // this process's child to reap.
    kill(-launcher_, SIGTERM);
    waitpid(launcher_, nullptr, 0);
  }
}

std::string World::source(const std::string &keyword)
{
  // Asking again for a keyword returns the same directory and leaves the configuration alone.
  auto found = sources_.find(keyword);
  if (found != sources_.end())
    return found->second;
  std::string dir = scratch_dir("source-" + keyword);
  // Recorded first, because write_locations() builds the whole file from sources_.
  sources_[keyword] = dir;
  write_locations();
  return dir;
}

void World::write_locations()
{
  std::string elements;
  // Keyword and directory go into the XML unescaped, so they must not contain characters such as &
  // or <.
  for (const auto &[keyword, dir] : sources_)
    elements += "    <location type=\"dir\" category=\"" + keyword + "\">" + dir + "</location>\n";
  write_file(std::string(kEtc) + "/applications/e2e.conf",
             "<?xml version=\"1.0\"?>\n<backup-configuration>\n  <locations>\n" + elements +
                 "  </locations>\n</backup-configuration>\n");
}

Finished World::cli(const std::vector<std::string> &args)
{
  std::vector<std::string> argv = {built_program("vesk-backup-cli")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

bool World::start(const std::vector<std::string> &options)
{
  // One program runs at a time; pid_ has room for a single child, and an earlier one would be lost
  // unreaped.
  stop_app();
  std::vector<std::string> args = {built_program("vesk-backup")};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char *> argv = argv_of(args);
  // The gail and atk-bridge modules expose the widgets to the accessibility bus, and NO_AT_BRIDGE
  // would turn the bridge off. /dev/null as the rc file keeps theme settings of the machine out.
  Strv envp{environment({{"GTK_MODULES", "gail:atk-bridge"},
                         {"NO_AT_BRIDGE", std::nullopt},
                         {"GTK2_RC_FILES", "/dev/null"}})};
  // The path is chosen once, so all starts in one World append to the same file and the destructor
  // checks them together.
  if (output_path_.empty())
    output_path_ = scratch_dir("program-output") + "/output";
  int output = open(output_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  GError *error = nullptr;
  GPid pid = 0;
  // The one descriptor serves as both standard output and standard error, which keeps them in the
  // order written. The child stays unreaped so that running() can collect its status.
  gboolean started = g_spawn_async_with_pipes_and_fds(
      nullptr, argv.data(), envp.v, G_SPAWN_DO_NOT_REAP_CHILD, end_with_test, nullptr, -1, output,
      output, nullptr, nullptr, 0, &pid, nullptr, nullptr, nullptr, &error);
  // The child has its own copies by now; this one is closed whether or not the start worked.
  close(output);
  if (!started) {
    failure_ = std::string("cannot start the program: ") + error->message;
    g_error_free(error);
    return false;
  }
  pid_ = pid;
  exit_status_ = -1;
  return true;
}

std::string World::output() const
{
  return output_path_.empty() ? std::string() : read_file(output_path_);
}

int World::wait_exit(int seconds)
{
  // The limit counts polls of 10 ms: 2 seconds are 200 polls. On a timeout the program keeps
  // running and -1 is returned.
  for (int i = 0; running(); i++) {
    if (i >= seconds * 100)
      return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_status_;
}

bool World::running()
{
  int status = 0;
  // Without a child this gives false. While the child runs, waitpid returns 0 and the result is
  // true. Once it has ended, waitpid reaps it and the status is kept, since it can be collected
  // just once.
  if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_)
    return pid_ > 0;
  pid_ = -1;
  exit_status_ = status_of(status);
  return false;
}

bool World::close_window()
{
  KdWm *wm = kd_wm_get_singleton();
  // Refreshes the window manager's list first, so that it includes windows opened since the last
  // look.
  kd_wm_update_client_list(wm);
  GList *apps = kd_wm_get_applications(wm);
  if (apps == nullptr)
    return false;
  // Asks every listed application to close, not just one window; true means that there was
  // something to ask.
  for (GList *l = apps; l != nullptr; l = l->next)
    kd_wm_close_application(wm, static_cast<KdWmEntryInfo *>(l->data));
  return true;
}

void World::stop_app()
{
  if (pid_ > 0) {
    // SIGKILL gives the program no chance to clean up. exit_status_ is left untouched, so the kill
    // does not pass for an exit of its own.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

/* ---- the accessibility driver --------------------------------------------- */

A11y::A11y(pid_t pid)
{
  std::vector<std::string> args = {kPython, source_path("tests/e2e/kp_a11y.py"), "serve",
                                   std::to_string(pid)};
  std::vector<char *> argv = argv_of(args);
  GError *error = nullptr;
  GPid child = 0;
  int to_child = -1, from_child = -1;
  // Standard error is not piped, so the driver's error messages appear in the test's own output.
  if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                nullptr, &child, &to_child, &from_child, nullptr, &error)) {
    failure_ = std::string("cannot start the driver: ") + error->message;
    g_error_free(error);
    return;
  }
  pid_ = child;
  // The streams take over the descriptors, so fclose in the destructor closes them.
  in_ = fdopen(to_child, "w");
  out_ = fdopen(from_child, "r");
}

A11y::~A11y()
{
  if (in_ != nullptr) {
    // Asks politely while both pipes are open; the SIGTERM below covers a driver that has not
    // ended by then.
    request({"quit"});
    fclose(in_);
  }
  if (out_ != nullptr)
    fclose(out_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

// Sends the fields as one tab-separated line, so they must not contain tabs or newlines. The
// answer is "ok N" followed by N lines of tab-separated cells, or "error" and a reason. Reading
// blocks until the driver answers or ends.
bool A11y::request(const std::vector<std::string> &fields, Lines *reply)
{
  if (in_ == nullptr || out_ == nullptr) {
    if (failure_.empty())
      failure_ = "no driver";
    return false;
  }
  std::string line;
  for (size_t i = 0; i < fields.size(); i++)
    line += (i > 0 ? "\t" : "") + fields[i];
  line += "\n";
  fputs(line.c_str(), in_);
  // Without the flush the request would sit in the stdio buffer while both sides wait for each
  // other.
  fflush(in_);

  // A line longer than the buffer is put together from several reads. A last line without a
  // newline still counts; false means the end with nothing read.
  auto read_line = [this](std::string *text) {
    text->clear();
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, out_) != nullptr) {
      *text += buffer;
      if (!text->empty() && text->back() == '\n') {
        text->pop_back();
        return true;
      }
    }
    return !text->empty();
  };
  std::string head;
  if (!read_line(&head)) {
    failure_ = "the driver ended";
    return false;
  }
  if (g_str_has_prefix(head.c_str(), "error ")) {
    failure_ = head.substr(6);
    return false;
  }
  int count = 0;
  if (sscanf(head.c_str(), "ok %d", &count) != 1) {
    failure_ = "the driver said: " + head;
    return false;
  }
  Lines lines;
  for (int i = 0; i < count; i++) {
    std::string text;
    if (!read_line(&text)) {
      failure_ = "the driver ended in a reply";
      return false;
    }
    std::vector<std::string> cells;
    // An empty line splits into no cells at all, which is why callers test a line for being empty
    // before taking its first cell. "a\t\tb" gives three, the middle one empty.
    char **split = g_strsplit(text.c_str(), "\t", -1);
    for (char **c = split; *c != nullptr; c++)
      cells.emplace_back(*c);
    g_strfreev(split);
    lines.push_back(cells);
  }
  // Filled only after a complete reply, so a failed request leaves the caller's lines as they
  // were.
  if (reply != nullptr)
    *reply = lines;
  return true;
}

bool A11y::set_timeout(int seconds) { return request({"timeout", std::to_string(seconds)}); }

A11y::Lines A11y::windows()
{
  Lines lines;
  // A failed request and a reply without windows both give an empty list; failure() tells the
  // reason for the first.
  request({"windows"}, &lines);
  return lines;
}

bool A11y::find(const std::string &role, const std::string &name, const std::string &within,
                std::vector<std::string> *found)
{
  Lines lines;
  // "ok 0" is a successful request but still means not found. Of several matches, the first is
  // handed back.
  if (!request({"find", role, name, within}, &lines) || lines.empty())
    return false;
  if (found != nullptr)
    *found = lines.front();
  return true;
}

bool A11y::gone(const std::string &role, const std::string &name, const std::string &within)
{
  return request({"gone", role, name, within});
}

bool A11y::press(const std::string &name, const std::string &within, const std::string &role)
{
  return request({"press", role, name, within});
}

bool A11y::set_text(const std::string &name, const std::string &text, const std::string &within,
                    const std::string &role)
{
  // The driver expects the role first and the text before within, unlike the order of this
  // method's parameters.
  return request({"set_text", role, name, text, within});
}

bool A11y::tap(const std::string &name, const std::string &within, const std::string &role,
               int button)
{
  return request({"tap", role, name, within, std::to_string(button)});
}

bool A11y::extents(const std::string &role, const std::string &name, const std::string &within,
                   Box *box)
{
  Lines lines;
  // Anything but four cells is refused before they are indexed; std::stoi throws if one is not a
  // number.
  if (!request({"extents", role, name, within}, &lines) || lines.empty() ||
      lines.front().size() != 4)
    return false;
  const auto &f = lines.front();
  *box = {std::stoi(f[0]), std::stoi(f[1]), std::stoi(f[2]), std::stoi(f[3])};
  return true;
}

std::string A11y::text(const std::string &name, const std::string &within,
                       const std::string &role)
{
  Lines lines;
  // An empty text and a failed request look alike to the caller, as both return "".
  if (!request({"text", role, name, within}, &lines) || lines.empty() || lines.front().empty())
    return "";
  return lines.front().front();
}

std::vector<std::vector<int>> A11y::cell_heights(const std::string &within)
{
  Lines lines;
  std::vector<std::vector<int>> rows;
  if (!request({"cell_heights", within}, &lines))
    return rows;
  // One reply line is one row, and rows may differ in length.
  for (const auto &line : lines) {
    std::vector<int> heights;
    for (const std::string &h : line)
      heights.push_back(std::stoi(h));
    rows.push_back(heights);
  }
  return rows;
}

std::vector<std::string> A11y::texts(const std::string &within)
{
  Lines lines;
  std::vector<std::string> result;
  if (request({"texts", within}, &lines))
    for (const auto &line : lines)
      result.push_back(line.empty() ? "" : line.front());
  return result;
}

A11y::Lines A11y::table(const std::string &within)
{
  Lines lines;
  request({"table", within}, &lines);
  return lines;
}

bool A11y::select_row(int index, const std::string &within)
{
  return request({"select_row", std::to_string(index), within});
}

// Opens the menu with the keyboard and then presses items in turn. For {"Tools", "Options"},
// "Tools" is sought as a "menu" and "Options", being last, as a "menu item". It stops at the first
// item that cannot be pressed.
bool A11y::open_menu(const std::string &window_title, const std::vector<std::string> &items)
{
  char *found = g_find_program_in_path("xdotool");
  if (found == nullptr) {
    failure_ = "no xdotool";
    return false;
  }
  std::string xdotool = found;
  g_free(found);
  Finished window = run({xdotool, "search", "--sync", "--onlyvisible", "--name", window_title});
  // xdotool prints one window id per line and the first is used: "123\n456\n" gives "123".
  std::string id = window.out.substr(0, window.out.find('\n'));
  if (window.status != 0 || id.empty()) {
    failure_ = "no window " + window_title;
    return false;
  }
  run({xdotool, "mousemove", "--window", id, "40", "40", "click", "1"});
  // Sent without a window id, so it goes to whichever window has the focus; the click in the
  // wanted window comes before it for that reason.
  run({xdotool, "key", "F4"});
  // An item that opens a submenu is a menu to the accessibility bus.
  for (size_t i = 0; i < items.size(); i++)
    if (!press(items[i], "", i + 1 < items.size() ? "menu" : "menu item"))
      return false;
  return true;
}

bool A11y::toggle(int row, int column, const std::string &within)
{
  return request({"toggle", std::to_string(row), std::to_string(column), within});
}

bool A11y::choose(const std::string &name, const std::string &item, const std::string &within)
{
  // The role is fixed, so name has to be that of a combo box and item one of its entries.
  return request({"choose", "combo box", name, item, within});
}

std::string A11y::value(const std::string &role, const std::string &name,
                        const std::string &within)
{
  Lines lines;
  if (!request({"value", role, name, within}, &lines) || lines.empty() || lines.front().empty())
    return "";
  return lines.front().front();
}

}  // namespace kp::test::e2e
