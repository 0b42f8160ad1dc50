// The program as the launcher starts it: a child process on private buses,
// under a private X server, logging to a captured system log.
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kp-test-dbus.h"
#include "kp-test-syslog.h"
#include "kp-test-x11.h"
#include "kp-test.h"

namespace {

constexpr const char *kAppName = "com.fenra.backup";
constexpr const char *kAppPath = "/com/fenra/backup";
constexpr const char *kDvsSignal = "com.fenra.dvs.signal";

std::vector<std::string> launcher_argv(const std::vector<std::string> &options)
{
  std::vector<std::string> argv = {kp::test::built_program("vesk-backup")};
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

struct Finished {
  int status = -1;
  std::string out, err;
};

// Runs the program to its end, with its output captured.
Finished run(const std::vector<std::string> &options)
{
  std::vector<std::string> args = launcher_argv(options);
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  Finished result;
  char *out = nullptr, *err = nullptr;
  int wait_status = 0;
  GError *error = nullptr;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                    &wait_status, &error)) {
    ADD_FAILURE() << "cannot run the program: " << error->message;
    g_error_free(error);
    return result;
  }
  result.out = out;
  result.err = err;
  g_free(out);
  g_free(err);
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  return result;
}

// The program running in the background; killed if a test leaves it running.
class Running {
 public:
  explicit Running(const std::vector<std::string> &options)
  {
    std::vector<std::string> args = launcher_argv(options);
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    GError *error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                       &pid_, &error)) {
      ADD_FAILURE() << "cannot start the program: " << error->message;
      g_error_free(error);
      pid_ = 0;
    }
  }
  ~Running()
  {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Running(const Running &) = delete;
  Running &operator=(const Running &) = delete;

  pid_t pid() const { return pid_; }

  // The exit status, or -1 while the program still runs after a generous wait.
  int wait_exit()
  {
    for (int i = 0; i < 3000 && pid_ > 0; i++) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  bool exited()
  {
    int status = 0;
    return pid_ <= 0 || waitpid(pid_, &status, WNOHANG) == pid_;
  }

 private:
  GPid pid_ = 0;
};

// Calls a method of the program, waiting for it to come on the bus. The reply
// as text, or "" when no reply came.
std::string call_app(kp::test::BusListener &session, const std::string &method)
{
  for (int i = 0; i < 200; i++) {
    GVariant *reply = session.call(kAppName, kAppPath, kAppName, method);
    if (reply != nullptr) {
      char *printed = g_variant_print(reply, FALSE);
      std::string text = printed;
      g_free(printed);
      g_variant_unref(reply);
      return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

// The unique name of the process's connection to a bus, or "".
std::string connection_of(kp::test::BusListener &bus, pid_t pid)
{
  GVariant *names = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ListNames");
  if (names == nullptr)
    return "";
  std::string found;
  GVariantIter *iter = nullptr;
  const char *name = nullptr;
  g_variant_get(names, "(as)", &iter);
  while (found.empty() && g_variant_iter_next(iter, "&s", &name)) {
    if (name[0] != ':')
      continue;
    GVariant *owner = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                               g_variant_new("(s)", name));
    guint32 owner_pid = 0;
    if (owner != nullptr) {
      g_variant_get(owner, "(u)", &owner_pid);
      g_variant_unref(owner);
    }
    if (owner_pid == static_cast<guint32>(pid))
      found = name;
  }
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return found;
}

TEST(Main, VersionIsPrintedBeforeAnythingStarts)
{
  KP_START_SYSLOG(log);
  for (const auto &options : std::vector<std::vector<std::string>>{
           {"--version"}, {"-v"}, {"-s", "-v", "-f"}, {"--finish-restore", "--version"}}) {
    Finished finished = run(options);
    EXPECT_EQ(finished.status, 0) << options[0];
    EXPECT_EQ(finished.err, "vesk-backup 1.6.9\n") << options[0];
    EXPECT_EQ(finished.out, "") << options[0];
  }
  EXPECT_TRUE(log.messages().empty()) << log.dump();
  EXPECT_FALSE(g_file_test((kp::test::home() + "/.vesk-backup").c_str(), G_FILE_TEST_EXISTS));
}

// A command line that is not the program's is refused before anything
// starts, the version banner too, as the command line's parser refuses one;
// its own help still answers.
TEST(Main, UnknownOptionsAndArgumentsAreRefusedWithTheUsage)
{
  KP_START_SYSLOG(log);
  const std::string try_help = "Try \"vesk-backup --help\".\n";
  struct Case {
    std::vector<std::string> options;
    std::string said;
  };
  const Case cases[] = {
      {{"--bogus"}, "vesk-backup: Unknown option --bogus\n"},
      {{"-x"}, "vesk-backup: Unknown option -x\n"},
      {{"-s", "--no-such-option"}, "vesk-backup: Unknown option --no-such-option\n"},
      {{"--version", "extra"}, "vesk-backup: unexpected argument \"extra\"\n"},
      {{"extra", "-v"}, "vesk-backup: unexpected argument \"extra\"\n"},
      {{"--", "-s"}, "vesk-backup: unexpected argument \"-s\"\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options[0] + " " + (c.options.size() > 1 ? c.options[1] : ""));
    Finished finished = run(c.options);
    EXPECT_EQ(finished.status, 1);
    EXPECT_EQ(finished.err, c.said + try_help);
    EXPECT_EQ(finished.out, "");
  }
  EXPECT_TRUE(log.messages().empty()) << log.dump();
  EXPECT_FALSE(g_file_test((kp::test::home() + "/.vesk-backup").c_str(), G_FILE_TEST_EXISTS));

  Finished help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--show-startup"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--finish-restore"), std::string::npos) << help.out;
}

TEST(Main, StartupAndFinishTogetherFailBeforeTheStateDirectory)
{
  KP_START_SYSLOG(log);
  KP_START_X(x);
  Finished finished = run({"-s", "-f"});
  EXPECT_EQ(finished.status, 1);
  EXPECT_TRUE(log.contains("Started", LOG_INFO)) << log.dump();
  EXPECT_TRUE(log.contains("Only one of -s and -f may be used at a time", LOG_ERR)) << log.dump();
  EXPECT_FALSE(g_file_test((kp::test::home() + "/.vesk-backup").c_str(), G_FILE_TEST_EXISTS));
}

class MainRunning : public testing::Test {
 protected:
  // The program on the buses, reachable through session_ and dvs_ (the
  // mode-control service on the system bus).
  void start(const std::vector<std::string> &options = {})
  {
    ASSERT_TRUE(buses_->active()) << buses_->failure();
    session_ = std::make_unique<kp::test::BusListener>(buses_->session_address());
    dvs_ = std::make_unique<kp::test::BusListener>(buses_->system_address());
    ASSERT_TRUE(dvs_->own_name("com.fenra.dvs")) << dvs_->failure();
    app_ = std::make_unique<Running>(options);
    // Once a method is answered the main loop runs, and the shutdown signal
    // has been subscribed before it started.
    ASSERT_EQ(call_app(*session_, "top_application"), "()") << session_->failure();
  }

  void SetUp() override
  {
    KP_REQUIRE_PRIVATE_NS();
    KP_REQUIRE_TOOL("Xvfb");
    KP_REQUIRE_TOOL("dbus-daemon");
    log_ = std::make_unique<kp::test::SyslogCapture>();
    ASSERT_TRUE(log_->active()) << log_->failure();
    x_ = std::make_unique<kp::test::XServer>();
    ASSERT_TRUE(x_->active()) << x_->failure();
    buses_ = std::make_unique<kp::test::PrivateBuses>();
  }

  void TearDown() override
  {
    app_.reset();
    session_.reset();
    dvs_.reset();
    buses_.reset();
    x_.reset();
    log_.reset();
  }

  void shut_down()
  {
    ASSERT_TRUE(dvs_->emit_signal("/com/fenra/dvs/signal", kDvsSignal, "shutdown_ind"))
        << dvs_->failure();
    EXPECT_EQ(app_->wait_exit(), 0);
    EXPECT_TRUE(log_->contains("D-Bus: Signal to shutdown received!", LOG_INFO)) << log_->dump();
    EXPECT_TRUE(log_->contains("Stopped", LOG_INFO)) << log_->dump();
  }

  std::unique_ptr<kp::test::SyslogCapture> log_;
  std::unique_ptr<kp::test::XServer> x_;
  std::unique_ptr<kp::test::PrivateBuses> buses_;
  std::unique_ptr<kp::test::BusListener> session_, dvs_;
  std::unique_ptr<Running> app_;
};

TEST_F(MainRunning, MethodCallsAreAnsweredWithAnEmptyReply)
{
  start();
  EXPECT_TRUE(log_->wait_for("Got dbus method: top_application", LOG_INFO)) << log_->dump();
  EXPECT_FALSE(log_->contains("Got cancellation request through D-BUS.")) << log_->dump();

  EXPECT_EQ(call_app(*session_, "cancel"), "()") << session_->failure();
  EXPECT_TRUE(log_->wait_for("Got dbus method: cancel", LOG_INFO)) << log_->dump();
  EXPECT_TRUE(log_->wait_for("Got cancellation request through D-BUS.", LOG_INFO))
      << log_->dump();
  EXPECT_TRUE(g_file_test((kp::test::home() + "/.vesk-backup").c_str(), G_FILE_TEST_IS_DIR));
  shut_down();
}

TEST_F(MainRunning, OnlyTheModeControlServicesShutdownSignalEndsTheProgram)
{
  start();
  // Another signal of the interface, the shutdown signal from someone else
  // than the service, and one sent to the program alone change nothing.
  ASSERT_TRUE(dvs_->emit_signal("/com/fenra/dvs/signal", kDvsSignal, "save_unsaved_data_ind"));
  kp::test::BusListener stranger(buses_->system_address());
  ASSERT_TRUE(stranger.emit_signal("/com/fenra/dvs/signal", kDvsSignal, "shutdown_ind"));
  std::string app_on_system_bus = connection_of(stranger, app_->pid());
  ASSERT_FALSE(app_on_system_bus.empty());
  ASSERT_TRUE(stranger.emit_signal("/com/fenra/dvs/signal", kDvsSignal, "shutdown_ind",
                                   app_on_system_bus));
  // The program's connection handles what each sender sent in order, so the
  // signals have been filtered once the pings are answered. A quit would be
  // carried out before a second method call is answered.
  for (auto *sender : {dvs_.get(), &stranger}) {
    GVariant *pong = sender->call(app_on_system_bus, "/", "org.freedesktop.DBus.Peer", "Ping");
    ASSERT_NE(pong, nullptr) << sender->failure();
    g_variant_unref(pong);
  }
  EXPECT_EQ(call_app(*session_, "top_application"), "()");
  EXPECT_EQ(call_app(*session_, "top_application"), "()");
  EXPECT_FALSE(app_->exited());
  EXPECT_FALSE(log_->contains("D-Bus: Signal to shutdown received!")) << log_->dump();

  shut_down();
}


}  // namespace
