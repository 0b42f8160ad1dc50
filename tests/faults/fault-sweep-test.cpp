// test-label: faults
//
// The fault sweep: the built command makes a backup, a replace, a restore or
// a delete while one of its calls that write, sync, create, rename or remove
// fails, as a failing or full memory card would make it fail (the preloaded
// library kp-fault-shim fails the Nth call of one kind with EIO or ENOSPC, or
// makes its file system full from then on). First a run without a fault
// counts the calls of each kind; then every N up to a bound (a sample of
// them beyond it) is tried with each error, and after each run what the
// command said is held against what is on disk:
//  - a backup or replace that exits with 0 verifies and gives back its source;
//  - a failed one lists no half backup as good, and a failed replace keeps
//    the old backup listed and whole, or says that it was removed;
//  - a restore leaves every file as it was or whole as the backup holds it,
//    and exits with 0 only when every file is as the backup holds it;
//  - a delete removes the backup, or leaves it whole or not listed as good;
//  - the next step run without a fault succeeds and leaves nothing behind,
//    so that no fault wedges the card or the device.
//
// Each run happens in a mount namespace of its own, where the slot it uses
// (home, card, temporary directory: three tmpfs) is bound at the same fixed
// paths, so that the slots can run side by side and the paths stored in the
// archives are the same in all of them.
//
// KP_FAULT_SWEEP_ONLY=KIND:N:ERROR[:full] runs one case (as a failure names it), and
// KP_FAULT_SWEEP_BOUND=B changes how many calls of a kind are tried (0: all).
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kp-test.h"

namespace {

namespace fs = std::filesystem;
using kp::test::FileState;

constexpr const char *kName = "nightly";
constexpr int kRunSeconds = 60;
// How many of the calls counted before and after the failed one a report shows.
constexpr size_t kCallsAround = 6;
// The calls of one kind tried in full; beyond it a sample of this many.
constexpr unsigned kDefaultBound = 32;
constexpr time_t kSourceTime = 1772359200;  // 2026-03-01 10:00:00 UTC
constexpr time_t kDay = 86400;

// The restore's temporary directory where it is on the home's file system.
constexpr const char *kTempInHome = ".restore-tmp";

// The directories the location files name below $HOME.
const char *const kLocations[] = {"mail", "other", "MyDocs", "settings"};

// Files below the home directory by their path relative to it.
using Tree = std::map<std::string, FileState>;

std::string random_bytes(size_t n, guint32 seed)
{
  GRand *rand = g_rand_new_with_seed(seed);
  std::string bytes(n, '\0');
  for (char &c : bytes)
    c = static_cast<char>(g_rand_int(rand));
  g_rand_free(rand);
  return bytes;
}

// What the user backs up: mail with a folder, documents and media found by
// type, settings, and other data with an empty file, a large one that takes
// several pieces and a deep one.
Tree source_tree()
{
  std::string mbox;
  for (int i = 0; i < 600; i++)
    mbox += "From keltor@example.org\nSubject: letter " + std::to_string(i) + "\n\nhello\n";
  return {
      {"mail/inbox", {"a letter\n", 0644, kSourceTime}},
      {"mail/sent/2026-01.mbox", {mbox, 0600, kSourceTime + 1}},
      {"MyDocs/notes.txt", {"some notes\n", 0644, kSourceTime + 2}},
      {"MyDocs/photo.jpg", {random_bytes(70000, 1), 0644, kSourceTime + 3}},
      {"settings/prefs.xml", {"<prefs><volume>7</volume></prefs>\n", 0600, kSourceTime + 4}},
      {"other/big.bin", {random_bytes(600000, 2), 0644, kSourceTime + 5}},
      {"other/empty", {"", 0644, kSourceTime + 6}},
      {"other/deep/er/nested run.sh", {"#!/bin/sh\necho vesk\n", 0755, kSourceTime + 7}},
  };
}

// The device before a restore: some files as backed up, some missing, some
// older and one newer (asked about, and replaced), and one of its own.
Tree device_tree(const Tree &source)
{
  Tree device = source;
  device.erase("mail/sent/2026-01.mbox");
  device.erase("other/empty");
  device["other/big.bin"] = {random_bytes(300000, 3), 0644, kSourceTime - 30 * kDay};
  device["MyDocs/notes.txt"] = {"old notes\n", 0600, kSourceTime - kDay};
  device["settings/prefs.xml"] = {"<prefs/>\n", 0600, kSourceTime - kDay};
  device["other/deep/er/nested run.sh"] = {"#!/bin/sh\necho newer\n", 0700, kSourceTime + kDay};
  device["MyDocs/own.txt"] = {"only on the device\n", 0644, kSourceTime};
  return device;
}

// What a later backup replaces the first with: changed, removed and new files.
Tree changed_tree(const Tree &source)
{
  Tree changed = source;
  changed.erase("other/empty");
  changed["other/big.bin"] = {random_bytes(600000, 4), 0644, kSourceTime + kDay};
  changed["mail/inbox"] = {"a letter\nand another\n", 0644, kSourceTime + kDay};
  changed["MyDocs/later.txt"] = {"written later\n", 0644, kSourceTime + kDay};
  return changed;
}

void write_tree(const std::string &home, const Tree &tree)
{
  for (const auto &[path, state] : tree) {
    std::string full = home + "/" + path;
    kp::test::write_file(full, state.content, state.mode);
    struct timespec times[2] = {{state.mtime, 0}, {state.mtime, 0}};
    utimensat(AT_FDCWD, full.c_str(), times, 0);
  }
}

// The files below the locations, and the names of anything else found there.
Tree read_tree(const std::string &home, std::vector<std::string> *others = nullptr)
{
  Tree tree;
  for (const char *location : kLocations) {
    std::error_code ec;
    fs::path root = fs::path(home) / location;
    if (!fs::exists(root, ec))
      continue;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      std::string relative = fs::relative(it->path(), home).string();
      if (it->is_regular_file(ec) && !it->is_symlink(ec))
        tree[relative] = kp::test::file_state(it->path().string());
      else if (!it->is_directory(ec) && others != nullptr)
        others->push_back(relative);
    }
  }
  return tree;
}

std::string describe(const FileState &state)
{
  std::ostringstream text;
  text << state.content.size() << " bytes, mode 0" << std::oct << state.mode << std::dec
       << ", time " << state.mtime;
  return text.str();
}

void clear_dir(const std::string &dir)
{
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(dir, ec))
    fs::remove_all(entry.path(), ec);
}

// Copies a tree with the content, mode and time of every file and directory.
void copy_tree(const std::string &from, const std::string &to)
{
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(from, ec)) {
    std::string source = entry.path().string();
    std::string target = to + "/" + entry.path().filename().string();
    struct stat st {};
    if (lstat(source.c_str(), &st) != 0)
      continue;
    if (S_ISDIR(st.st_mode)) {
      mkdir(target.c_str(), 0700);
      copy_tree(source, target);
    } else if (S_ISREG(st.st_mode)) {
      kp::test::write_file(target, kp::test::read_file(source), st.st_mode & 07777);
    } else {
      continue;
    }
    chmod(target.c_str(), st.st_mode & 07777);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
}

struct Fault {
  std::string kind;
  unsigned n = 0;
  std::string error;  // "EIO" or "ENOSPC"
  // The file system of the call is full from then on: every later call
  // that takes room on it fails too.
  bool full = false;
  std::string spec() const
  {
    return kind + ":" + std::to_string(n) + ":" + error + (full ? ":full" : "");
  }
};

// The kinds of call that take room on a file system, which a full one refuses.
bool takes_room(const std::string &kind)
{
  for (const char *k : {"write", "pwrite64", "fallocate", "openat", "mkdirat", "linkat",
                        "copy_file_range"})
    if (kind == k)
      return true;
  return false;
}

struct Result {
  int status = -1;
  std::string out, err;
  std::string failed_call;  // the call the library made fail, if it came to it
  std::string calls_around;  // the calls counted just before and after it
  bool hung = false;
  std::string text() const
  {
    std::string all = "exit " + std::to_string(status) + (hung ? " (killed: it hung)" : "");
    if (!failed_call.empty())
      all += "; failed call: " + failed_call + "\n  the calls around it:\n" + calls_around;
    if (!out.empty())
      all += "\n  stdout: " + out;
    if (!err.empty())
      all += "\n  stderr: " + err;
    return all;
  }
};

// Where the command sees its home, card and temporary directory; the same
// for every slot.
struct FixedPaths {
  std::string home, card, tmp;
};

// One place to run in: a home, a card and a temporary directory of its own,
// each a tmpfs, bound at the fixed paths in the namespace of each run.
class Slot {
 public:
  Slot(const FixedPaths &fixed, const std::vector<std::string> &environment,
       const std::string &card_size, bool temp_in_home)
      : fixed_(fixed), environment_(environment), temp_in_home_(temp_in_home)
  {
    home_ = kp::test::scratch_dir("slot-home");
    card_ = kp::test::scratch_dir("slot-card");
    tmp_ = kp::test::scratch_dir("slot-tmp");
    work_ = kp::test::scratch_dir("slot-work");
    kp::test::mount_tmpfs(home_, "32M");
    kp::test::mount_tmpfs(card_, card_size);
    kp::test::mount_tmpfs(tmp_, "32M");
  }

  const std::string &home() const { return home_; }
  const std::string &card() const { return card_; }
  // The restore's temporary directory.
  std::string tmp() const { return temp_in_home_ ? home_ + "/" + kTempInHome : tmp_; }

  // Empties the slot and fills the home and the card from the images.
  void reset(const std::string &home_image, const std::string &card_image)
  {
    for (const std::string *dir : {&home_, &card_, &tmp_, &work_})
      clear_dir(*dir);
    copy_tree(home_image, home_);
    if (!card_image.empty())
      copy_tree(card_image, card_);
  }

  void reset_home(const Tree &tree)
  {
    for (const char *location : kLocations) {
      std::error_code ec;
      fs::remove_all(home_ + "/" + location, ec);
    }
    write_tree(home_, tree);
  }

  // Runs the command; with a fault, through the library, which also counts
  // the calls of each kind into counts when it is given.
  Result run(std::vector<std::string> args, const std::optional<Fault> &fault = std::nullopt,
             std::map<std::string, unsigned> *counts = nullptr) const
  {
    args.insert(args.begin(), kp::test::built_program("vesk-backup-cli"));
    std::vector<std::string> env = environment_;
    std::string log = work_ + "/calls", count = work_ + "/counts";
    unlink(log.c_str());
    unlink(count.c_str());
    bool preload = fault || counts != nullptr;
    if (preload) {
      env.push_back(std::string("LD_PRELOAD=") + KP_FAULT_SHIM);
      env.push_back("VESK_FAULT_LOG=" + log);
    }
    // A sanitized program is to tolerate a library loaded before its runtime.
    const char *asan = g_getenv("ASAN_OPTIONS");
    if (asan != nullptr || preload)
      env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                    (preload ? ":verify_asan_link_order=0" : ""));
    if (fault)
      env.push_back("VESK_FAULT=" + fault->spec());
    if (counts != nullptr)
      env.push_back("VESK_FAULT_COUNT=" + count);
    Result result = spawn(args, env);
    if (fault) {
      std::istringstream calls(kp::test::read_file(log));
      std::vector<std::string> lines;
      for (std::string line; std::getline(calls, line);)
        lines.push_back(line);
      size_t later = 0;
      for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].find(" FAILED") == std::string::npos)
          continue;
        if (!result.failed_call.empty()) {
          later++;
          continue;
        }
        result.failed_call = lines[i];
        for (size_t j = i > kCallsAround ? i - kCallsAround : 0;
             j < std::min(lines.size(), i + kCallsAround + 1); j++)
          result.calls_around += "    " + lines[j] + "\n";
      }
      if (later > 0)
        result.failed_call += " (and " + std::to_string(later) + " later calls)";
    }
    if (counts != nullptr) {
      std::istringstream lines(kp::test::read_file(count));
      std::string kind;
      unsigned n;
      while (lines >> kind >> n)
        (*counts)[kind] = n;
    }
    return result;
  }

 private:
  static std::vector<char *> pointers(std::vector<std::string> &strings)
  {
    std::vector<char *> p;
    for (auto &s : strings)
      p.push_back(s.data());
    p.push_back(nullptr);
    return p;
  }

  Result spawn(std::vector<std::string> args, std::vector<std::string> env) const
  {
    std::vector<char *> argv = pointers(args), envp = pointers(env);
    const std::pair<const std::string *, const std::string *> binds[] = {
        {&home_, &fixed_.home}, {&card_, &fixed_.card}, {&tmp_, &fixed_.tmp}};
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
      return {};
    pid_t pid = fork();
    if (pid == 0) {
      // Only calls that are safe after a fork in a threaded process.
      if (unshare(CLONE_NEWNS) != 0)
        _exit(120);
      for (const auto &[from, to] : binds)
        if (mount(from->c_str(), to->c_str(), nullptr, MS_BIND, nullptr) != 0)
          _exit(121);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      // Nothing another slot's thread had open at the fork may stay open in
      // the command: a file it keeps would keep its space on that slot's card.
      close_range(3, ~0U, 0);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Result result;
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *texts[2] = {&result.out, &result.err};
    gint64 deadline = g_get_monotonic_time() + kRunSeconds * G_USEC_PER_SEC;
    int open_pipes = 2;
    while (open_pipes > 0) {
      int left_ms = static_cast<int>((deadline - g_get_monotonic_time()) / 1000);
      if (left_ms <= 0) {
        result.hung = true;
        kill(pid, SIGKILL);
        break;
      }
      if (poll(fds, 2, left_ms) < 0 && errno != EINTR)
        break;
      for (int i = 0; i < 2; i++) {
        if (fds[i].fd < 0 || fds[i].revents == 0)
          continue;
        char buffer[4096];
        ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          texts[i]->append(buffer, static_cast<size_t>(n));
        } else {
          close(fds[i].fd);
          fds[i].fd = -1;
          open_pipes--;
        }
      }
    }
    for (auto &p : fds)
      if (p.fd >= 0)
        close(p.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }

  const FixedPaths &fixed_;
  const std::vector<std::string> &environment_;
  bool temp_in_home_;
  std::string home_, card_, tmp_, work_;
};

enum class Operation { BACKUP, REPLACE, RESTORE, DELETE };

struct Scenario {
  const char *name;
  Operation operation;
  bool protect;
  // A replace on a card with room for only one of the two backups.
  bool room_for_one;
  // A restore whose temporary directory is on the home's file system, so
  // that its files are renamed into place rather than copied.
  bool temp_in_home;
};

const Scenario kScenarios[] = {
    {"Backup", Operation::BACKUP, false, false, false},
    {"ProtectedBackup", Operation::BACKUP, true, false, false},
    {"Replace", Operation::REPLACE, false, false, false},
    {"ProtectedReplace", Operation::REPLACE, true, false, false},
    {"ReplaceWithRoomForOne", Operation::REPLACE, false, true, false},
    {"Restore", Operation::RESTORE, false, false, false},
    {"ProtectedRestore", Operation::RESTORE, true, false, false},
    {"RestoreWithTempInHome", Operation::RESTORE, false, false, true},
    {"Delete", Operation::DELETE, false, false, false},
};

void PrintTo(const Scenario &scenario, std::ostream *out) { *out << scenario.name; }

bool contains(const std::string &text, const std::string &part)
{
  return text.find(part) != std::string::npos;
}

// The N of a kind to try: all up to the bound; beyond it the first and the
// last calls and an even spread between them.
std::vector<unsigned> sample(unsigned count, unsigned bound)
{
  std::vector<unsigned> ns;
  if (bound == 0 || count <= bound) {
    for (unsigned n = 1; n <= count; n++)
      ns.push_back(n);
    return ns;
  }
  unsigned edge = bound / 3;
  for (unsigned n = 1; n <= edge; n++)
    ns.push_back(n);
  unsigned middle = bound - 2 * edge;
  for (unsigned i = 1; i <= middle; i++)
    ns.push_back(edge + i * (count - 2 * edge) / (middle + 1));
  for (unsigned n = count - edge + 1; n <= count; n++)
    ns.push_back(n);
  ns.erase(std::unique(ns.begin(), ns.end()), ns.end());
  return ns;
}

class FaultSweep : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override
  {
    KP_REQUIRE_PRIVATE_NS();
    kp::test::overlay_system_dir("/etc");
    std::error_code ec;
    fs::remove_all("/etc/vesk-backup", ec);
    kp::test::write_file("/etc/vesk-backup/vesk-backup.conf", "<backup-configuration/>\n");
    kp::test::write_file(
        "/etc/vesk-backup/applications/sweep.conf",
        "<backup-configuration><locations>\n"
        "  <location type=\"dir\" category=\"emails\">$HOME/mail</location>\n"
        "  <location type=\"dir\" category=\"settings\">$HOME/settings</location>\n"
        "  <location type=\"dir\" category=\"other\">$HOME/other</location>\n"
        "</locations></backup-configuration>\n");
    // The device's scripts that a restore runs, as a device without the
    // services they stop has them.
    for (const char *script :
         {"/etc/vesk/vesk-addressbook-stop.sh", "/etc/vesk-af-init/gconf-daemon.sh"})
      kp::test::write_file(script, "#!/bin/sh\nexit 0\n", 0755);

    std::string fixed = kp::test::scratch_dir("fixed");
    fixed_ = {fixed + "/home", fixed + "/card", fixed + "/tmp"};
    for (const std::string *dir : {&fixed_.home, &fixed_.card, &fixed_.tmp})
      mkdir(dir->c_str(), 0755);
    password_file_ = kp::test::scratch_dir("password") + "/pw";
    kp::test::write_file(password_file_, "s3cret\n", 0600);

    for (char **e = environ; *e != nullptr; e++) {
      std::string entry = *e;
      std::string key = entry.substr(0, entry.find('='));
      if (key != "HOME" && key != "XDG_CONFIG_HOME" && key != "XDG_CACHE_HOME" &&
          key != "XDG_DATA_HOME" && key != "ASAN_OPTIONS")
        environment_.push_back(entry);
    }
    for (std::string entry :
         {"HOME=" + fixed_.home, "XDG_CONFIG_HOME=" + fixed_.home + "/.config",
          "XDG_CACHE_HOME=" + fixed_.home + "/.cache",
          "XDG_DATA_HOME=" + fixed_.home + "/.local/share", "MMC_MOUNTPOINT=" + fixed_.card,
          "MYDOCSDIR=" + fixed_.home + "/MyDocs",
          "BACKUP_TMP=" + (scenario().temp_in_home ? fixed_.home + "/" + kTempInHome : fixed_.tmp),
          "INSTALLHOME=" + kp::test::scratch_dir("install"),
          std::string("VESK_BACKUP_DONT_SEND_REBOOT=1")})
      environment_.push_back(entry);

    source_ = source_tree();
    home_image_ = kp::test::scratch_dir("home-image");
    card_image_ = kp::test::scratch_dir("card-image");
    ASSERT_NO_FATAL_FAILURE(make_images());
  }

  const Scenario &scenario() const { return GetParam(); }

  std::vector<std::string> with_password(std::vector<std::string> args) const
  {
    if (scenario().protect) {
      args.push_back("--password-file");
      args.push_back(password_file_);
    }
    return args;
  }

  std::vector<std::string> command() const
  {
    switch (scenario().operation) {
      case Operation::BACKUP:
        return with_password({"backup", kName});
      case Operation::REPLACE:
        return with_password({"backup", kName, "--replace"});
      case Operation::DELETE:
        return {"delete", kName};
      case Operation::RESTORE:
        break;
    }
    return with_password({"restore", kName, "--on-conflict", "overwrite"});
  }

  // The home and the card each run starts from: for a replace or a restore
  // the card holds a backup of the source, made here without a fault.
  void make_images()
  {
    const Scenario &s = scenario();
    std::string card_size = "64M";
    if (s.room_for_one)
      card_size = room_for_one_card_size();
    Slot maker(fixed_, environment_, card_size, s.temp_in_home);
    maker.reset(home_image_, "");
    if (s.operation == Operation::BACKUP) {
      home_source_ = source_;
    } else {
      maker.reset_home(source_);
      Result made = maker.run(with_password({"backup", kName}));
      ASSERT_EQ(made.status, 0) << made.text();
      copy_tree(maker.card(), card_image_);
      home_source_ = s.operation == Operation::REPLACE ? changed_tree(source_) : source_;
    }
    clear_dir(home_image_);
    write_tree(home_image_,
               s.operation == Operation::RESTORE ? device_tree(source_) : home_source_);
    mkdir((home_image_ + "/" + kTempInHome).c_str(), 0700);
    card_size_ = card_size;
  }

  // A card on which the backup of the source leaves less room than the
  // changed source takes, but more than half of it again: the replace has to
  // remove the old backup first, and the new one fits once it is gone.
  std::string room_for_one_card_size()
  {
    Slot probe(fixed_, environment_, "64M", false);
    probe.reset(home_image_, "");
    probe.reset_home(source_);
    auto used = [](const std::string &dir) {
      fs::space_info space = fs::space(dir);
      return space.capacity - space.available;
    };
    guint64 before = used(probe.card());
    Result made = probe.run({"backup", kName});
    EXPECT_EQ(made.status, 0) << made.text();
    guint64 backup = used(probe.card()) - before;
    guint64 data = 0;
    for (const auto &[path, state] : changed_tree(source_))
      data += state.content.size();
    return std::to_string((backup + data / 2) / 4096 * 4096 + 4096);
  }

  FixedPaths fixed_;
  std::vector<std::string> environment_;
  std::string password_file_, home_image_, card_image_, card_size_;
  Tree source_;       // what the card's backup holds (replace, restore)
  Tree home_source_;  // what a backup of the home holds (backup, replace)
};

// What one run found wrong; empty when nothing.
using Findings = std::vector<std::string>;

class Checker {
 public:
  Checker(const Scenario &scenario, Slot &slot, const Tree &source, const Tree &home_source,
          const Tree &device, const std::vector<std::string> &password_args)
      : scenario_(scenario), slot_(slot), source_(source), home_source_(home_source),
        device_(device), password_args_(password_args)
  {
  }

  Findings check(const Result &run)
  {
    findings_.clear();
    if (run.hung)
      note("it hung");
    if (contains(run.err, "CRITICAL **") || contains(run.err, "WARNING **"))
      note("it printed a GLib critical or warning");
    if (scenario_.operation == Operation::RESTORE)
      check_restore(run);
    else if (scenario_.operation == Operation::DELETE)
      check_delete(run);
    else
      check_backup(run);
    return findings_;
  }

 private:
  void note(const std::string &what) { findings_.push_back(what); }

  std::vector<std::string> with_password(std::vector<std::string> args) const
  {
    args.insert(args.end(), password_args_.begin(), password_args_.end());
    return args;
  }

  enum class Listed { ABSENT, GOOD, DAMAGED };

  Listed listed()
  {
    Result list = slot_.run({"list", "--json"});
    std::istringstream lines(list.out);
    for (std::string line; std::getline(lines, line);)
      if (contains(line, std::string("\"name\": \"") + kName + "\""))
        return contains(line, "\"damaged\": true") ? Listed::DAMAGED : Listed::GOOD;
    return Listed::ABSENT;
  }

  // The backup verifies and a restore into emptied locations gives back the
  // files expected, each with its content, mode and time.
  void check_holds(const Tree &expected, const std::string &which)
  {
    Result verify = slot_.run(with_password({"verify", kName}));
    if (verify.status != 0)
      note(which + " does not verify: " + verify.text());
    slot_.reset_home({});
    Result restore = slot_.run(with_password({"restore", kName, "--on-conflict", "overwrite"}));
    if (restore.status != 0)
      note(which + " does not restore: " + restore.text());
    Tree got = read_tree(slot_.home());
    for (const auto &[path, state] : expected) {
      auto found = got.find(path);
      if (found == got.end())
        note(which + " lacks " + path);
      else if (!(found->second == state))
        note(which + " gives back " + path + " as " + describe(found->second) + ", not " +
             describe(state));
    }
    for (const auto &[path, state] : got)
      if (!expected.contains(path))
        note(which + " holds " + path + ", which it should not");
  }

  void check_backup(const Result &run)
  {
    bool replacing = scenario_.operation == Operation::REPLACE;
    Listed now = listed();
    if (run.status == 0) {
      if (now != Listed::GOOD)
        note("it succeeded but the backup is not listed as good");
      else
        check_holds(home_source_, "the new backup");
    } else if (run.status == 1) {
      bool said_removed = contains(run.out + run.err, "was removed");
      if (!replacing || said_removed) {
        if (now == Listed::GOOD)
          note(replacing ? "it failed and said the old backup was removed, yet one is listed "
                           "as good"
                         : "it failed, yet the backup is listed as good");
      } else if (now != Listed::GOOD) {
        note("it failed without saying the old backup was removed, and the old backup is not "
             "listed as good");
      } else {
        check_holds(source_, "the old backup");
      }
    } else {
      note("unexpected exit status");
    }
    check_next_backup();
  }

  // A delete that succeeds leaves nothing of the backup; one that fails
  // leaves it whole or not listed as good.
  void check_delete(const Result &run)
  {
    Listed now = listed();
    if (run.status == 0) {
      if (now != Listed::ABSENT)
        note("it said the backup was deleted, yet it is listed");
      if (fs::exists(slot_.card() + "/backups/" + kName))
        note("it said the backup was deleted, yet its directory is on the card");
    } else if (run.status == 1) {
      if (now == Listed::GOOD)
        check_holds(source_, "the backup it did not delete");
    } else {
      note("unexpected exit status");
    }
    check_next_backup();
  }

  // The same backup again, without a fault, succeeds and leaves the card
  // with nothing but that backup.
  void check_next_backup()
  {
    slot_.reset_home(home_source_);
    Result again = slot_.run(with_password({"backup", kName, "--replace"}));
    if (again.status != 0) {
      note("the next backup fails: " + again.text());
      return;
    }
    Result verify = slot_.run(with_password({"verify", kName}));
    if (verify.status != 0)
      note("the next backup does not verify: " + verify.text());
    std::vector<std::string> left;
    for (const std::string &name : kp::test::dir_entries(slot_.card()))
      if (name != "backups")
        left.push_back(name);
    for (const std::string &name : kp::test::dir_entries(slot_.card() + "/backups"))
      if (name != kName)
        left.push_back("backups/" + name);
    for (const std::string &name :
         kp::test::dir_entries(slot_.card() + "/backups/" + std::string(kName)))
      if (!(name == "backup.metadata" || name.ends_with(".zip")))
        left.push_back(std::string("backups/") + kName + "/" + name);
    for (const std::string &name : left)
      note("after the next backup the card still holds " + name);
  }

  // Each file is as it was on the device or as the backup holds it.
  void check_files(const Tree &got, bool all_restored, const std::string &when)
  {
    std::map<std::string, bool> paths;
    for (const auto &[path, state] : source_)
      paths[path] = true;
    for (const auto &[path, state] : device_)
      paths[path] = true;
    for (const auto &[path, unused] : paths) {
      auto found = got.find(path);
      auto backed = source_.find(path);
      auto before = device_.find(path);
      bool is_backup =
          found != got.end() && backed != source_.end() && found->second == backed->second;
      bool is_before = before == device_.end()
                           ? found == got.end()
                           : found != got.end() && found->second == before->second;
      if (!is_backup && !is_before)
        note(when + path + " is neither as it was nor as backed up: " +
             (found == got.end() ? std::string("missing") : describe(found->second)));
      else if (all_restored && backed != source_.end() && !is_backup)
        note(when + path + " was not restored, though the restore said it was complete");
    }
  }

  void check_restore(const Result &run)
  {
    std::vector<std::string> others;
    Tree got = read_tree(slot_.home(), &others);
    if (run.status != 0 && run.status != 1 && run.status != 3)
      note("unexpected exit status");
    check_files(got, run.status == 0, "");
    for (const std::string &other : others)
      note("it left " + other + ", which is not a regular file");
    for (const auto &[path, state] : got)
      if (!source_.contains(path) && !device_.contains(path) &&
          !contains(fs::path(path).filename().string(), ".vesk-restore-"))
        note("it left a file " + path);

    // The same restore again, without a fault, gives back everything and
    // leaves nothing behind.
    Result again = slot_.run(with_password({"restore", kName, "--on-conflict", "overwrite"}));
    if (again.status != 0)
      note("the next restore fails: " + again.text());
    others.clear();
    got = read_tree(slot_.home(), &others);
    check_files(got, true, "after the next restore ");
    for (const auto &[path, state] : got)
      if (!source_.contains(path) && !device_.contains(path))
        note("after the next restore the device still holds " + path);
    for (const std::string &name : kp::test::dir_entries(slot_.tmp()))
      note("after the next restore the temporary directory still holds " + name);
  }

  const Scenario &scenario_;
  Slot &slot_;
  const Tree &source_, &home_source_, &device_;
  std::vector<std::string> password_args_;
  Findings findings_;
};

unsigned env_unsigned(const char *name, unsigned fallback)
{
  const char *value = g_getenv(name);
  return value != nullptr ? static_cast<unsigned>(g_ascii_strtoull(value, nullptr, 10)) : fallback;
}

std::optional<Fault> only_fault()
{
  const char *only = g_getenv("KP_FAULT_SWEEP_ONLY");
  if (only == nullptr)
    return std::nullopt;
  gchar **parts = g_strsplit(only, ":", 4);
  Fault fault;
  if (g_strv_length(parts) >= 3)
    fault = {parts[0], static_cast<unsigned>(g_ascii_strtoull(parts[1], nullptr, 10)), parts[2],
             g_strv_length(parts) == 4 && g_str_equal(parts[3], "full")};
  g_strfreev(parts);
  return fault;
}

TEST_P(FaultSweep, EveryCallFailingOnce)
{
  const Scenario &s = scenario();
  Tree device = s.operation == Operation::RESTORE ? device_tree(source_) : Tree{};
  std::vector<std::string> password_args;
  if (s.protect)
    password_args = {"--password-file", password_file_};

  unsigned workers = std::clamp(std::thread::hardware_concurrency() / 4, 2u, 4u);
  std::vector<std::unique_ptr<Slot>> slots;
  for (unsigned i = 0; i < workers; i++)
    slots.push_back(std::make_unique<Slot>(fixed_, environment_, card_size_, s.temp_in_home));

  // A run without a fault: it must pass the checks, and it counts the calls.
  std::map<std::string, unsigned> counts;
  slots[0]->reset(home_image_, card_image_);
  Result plain = slots[0]->run(command(), std::nullopt, &counts);
  ASSERT_EQ(plain.status, 0) << plain.text();
  if (s.room_for_one) {
    ASSERT_TRUE(contains(plain.out, "was removed")) << "the card has room for both: "
                                                    << plain.text();
  }
  {
    Checker checker(s, *slots[0], source_, home_source_, device, password_args);
    Findings baseline = checker.check(plain);
    ASSERT_TRUE(baseline.empty()) << "without a fault: " << baseline.front() << "\n"
                                  << plain.text();
  }
  ASSERT_FALSE(counts.empty()) << "the fault library counted no calls";

  std::vector<Fault> faults;
  if (std::optional<Fault> only = only_fault()) {
    faults.push_back(*only);
  } else {
    unsigned bound = env_unsigned("KP_FAULT_SWEEP_BOUND", kDefaultBound);
    for (const auto &[kind, count] : counts)
      for (unsigned n : sample(count, bound)) {
        for (const char *error : {"EIO", "ENOSPC"})
          faults.push_back({kind, n, error});
        if (takes_room(kind))
          faults.push_back({kind, n, "ENOSPC", true});
      }
  }

  std::atomic<size_t> next{0};
  std::mutex lock;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; w++)
    threads.emplace_back([&, w] {
      Slot &slot = *slots[w];
      Checker checker(s, slot, source_, home_source_, device, password_args);
      for (size_t i; (i = next++) < faults.size();) {
        slot.reset(home_image_, card_image_);
        Result run = slot.run(command(), faults[i]);
        Findings found = checker.check(run);
        if (found.empty())
          continue;
        std::string report = faults[i].spec() + ":";
        for (const std::string &f : found)
          report += "\n  - " + f;
        report += "\n  the faulted run: " + run.text();
        std::lock_guard<std::mutex> guard(lock);
        failures.push_back(report);
      }
    });
  for (std::thread &t : threads)
    t.join();

  std::sort(failures.begin(), failures.end());
  std::string calls;
  for (const auto &[kind, count] : counts)
    calls += " " + kind + " " + std::to_string(count);
  EXPECT_TRUE(failures.empty())
      << failures.size() << " of " << faults.size() << " faulted runs went wrong (calls:" << calls
      << "); run one again with KP_FAULT_SWEEP_ONLY=KIND:N:ERROR and --gtest_filter="
      << ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() << "."
      << ::testing::UnitTest::GetInstance()->current_test_info()->name() << "\n"
      << [&] {
           std::string all;
           for (const std::string &f : failures)
             all += f + "\n";
           return all;
         }();
}

INSTANTIATE_TEST_SUITE_P(Sweep, FaultSweep, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
