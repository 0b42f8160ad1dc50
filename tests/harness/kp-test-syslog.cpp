/*
 * Covers "/dev" for this process and its children, and turns the datagrams they send to "/dev/log"
 * into parsed messages. The constructor runs setup(), which builds the new directory, binds the
 * socket and starts the reader thread last. The reader and the query methods all move queued
 * datagrams into messages_ through drain_locked(), so its callers have to hold mutex_. The
 * destructor stops the reader first, then closes the descriptors and uncovers the real "/dev".
 */
#include "kp-test-syslog.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

namespace kp::test {
namespace {

const char *const kDeviceNodes[] = {"null", "zero", "urandom", "random", "tty", "full"};
const char *const kDeviceDirs[] = {"shm", "pts"};
// A bound ptmx node opens terminals whose slaves the bound "pts" does not
// show; the multiplexer of the "pts" instance itself does.
const char *const kDeviceLinks[][2] = {{"ptmx", "pts/ptmx"},
                                       {"fd", "/proc/self/fd"},
                                       {"stdin", "/proc/self/fd/0"},
                                       {"stdout", "/proc/self/fd/1"},
                                       {"stderr", "/proc/self/fd/2"}};

// Reads errno, so call it right after the failing call and before the umount2 or close that cleans
// up.
std::string errno_text(const std::string &what)
{
  return what + ": " + std::strerror(errno);
}

// An RFC 3164 time stamp as the C library writes it: "Dec 18 09:00:00 ".
bool is_timestamp(const std::string &s, size_t at)
{
  // The stamp has 15 characters and a trailing space, hence 16. The size test comes first to keep
  // the indexing in range; the separators alone are checked, not the digits.
  return s.size() >= at + 16 && s[at + 3] == ' ' && s[at + 6] == ' ' && s[at + 9] == ':' &&
         s[at + 12] == ':' && s[at + 15] == ' ';
}

}  // namespace

SyslogCapture::SyslogCapture()
{
  setup();
  // A failure after the new "/dev" was moved into place leaves it mounted, so it is taken off
  // here; earlier failures unmount the staging directory themselves.
  if (!active() && dev_mounted_) {
    umount2("/dev", MNT_DETACH);
    dev_mounted_ = false;
  }
}

SyslogCapture::~SyslogCapture()
{
  if (reader_.joinable()) {
    uint64_t one = 1;
    // An eventfd takes eight-byte counts; a non-zero one makes stop_fd_ readable and so ends the
    // endless poll in receive_loop().
    if (write(stop_fd_, &one, sizeof one) == sizeof one)
      reader_.join();
    else
      reader_.detach();
  }
  if (stop_fd_ >= 0)
    close(stop_fd_);
  if (fd_ >= 0)
    close(fd_);
  if (dev_mounted_)
    umount2("/dev", MNT_DETACH);
}

// Every early return sets failure_ and leaves fd_ at -1, which is what active() reports.
void SyslogCapture::setup()
{
  // Without a namespace of its own the process would cover "/dev" for the whole machine.
  if (!private_ns()) {
    failure_ = "the system log can only be captured in a private mount namespace (run as root)";
    return;
  }
  // The new "/dev" is filled beside the old one and then moved over it, so the
  // nodes are bound from the real "/dev" while it is still visible.
  std::string staging = scratch_dir("dev");
  if (mount("tmpfs", staging.c_str(), "tmpfs", 0, "size=1M,mode=0755") != 0) {
    failure_ = errno_text("cannot mount a tmpfs for /dev");
    return;
  }
  for (const char *node : kDeviceNodes) {
    std::string source = std::string("/dev/") + node, target = staging + "/" + node;
    if (!g_file_test(source.c_str(), G_FILE_TEST_EXISTS))
      continue;
    // A bind mount needs an existing target of the same kind: an empty file for a node, a
    // directory for the directories below.
    int fd = g_open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0)
      close(fd);
    if (fd < 0 || mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      failure_ = errno_text("cannot bind " + source);
      umount2(staging.c_str(), MNT_DETACH);
      return;
    }
  }
  for (const char *dir : kDeviceDirs) {
    std::string source = std::string("/dev/") + dir, target = staging + "/" + dir;
    if (!g_file_test(source.c_str(), G_FILE_TEST_IS_DIR))
      continue;
    g_mkdir(target.c_str(), 0755);
    // MS_REC brings along whatever is mounted beneath the directory.
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      failure_ = errno_text("cannot bind " + source);
      umount2(staging.c_str(), MNT_DETACH);
      return;
    }
  }
  // Targets are stored as text and resolved on use, so the relative "pts/ptmx" leads to
  // "/dev/pts/ptmx" once the tree has moved.
  for (const auto &link : kDeviceLinks)
    if (symlink(link[1], (staging + "/" + link[0]).c_str()) != 0) {
      failure_ = errno_text(std::string("cannot link /dev/") + link[0]);
      umount2(staging.c_str(), MNT_DETACH);
      return;
    }
  // The move takes the bound nodes along. The kernel refuses it when the parent mount is shared,
  // so it relies on setup_process() having made all mounts private.
  if (mount(staging.c_str(), "/dev", nullptr, MS_MOVE, nullptr) != 0) {
    failure_ = errno_text("cannot move the new /dev into place");
    umount2(staging.c_str(), MNT_DETACH);
    return;
  }
  dev_mounted_ = true;

  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    failure_ = errno_text("cannot create the log socket");
    return;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  // bind creates the socket file with a mode cut by the umask; the chmod lets children running as
  // another user log too.
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      chmod("/dev/log", 0666) != 0) {
    failure_ = errno_text("cannot bind the log socket at /dev/log");
    close(fd);
    return;
  }
  // Asks for 4 MiB. The kernel may grant less, and the result is ignored because a smaller queue
  // still works.
  int buffer = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    failure_ = errno_text("cannot create an eventfd");
    close(fd);
    return;
  }
  // Set once nothing else can fail, and before the thread starts, because the reader polls fd_.
  fd_ = fd;
  // A reader of its own keeps the queue drained, so a child that logs a lot
  // never blocks while the test waits for it to exit.
  reader_ = std::thread([this] { receive_loop(); });
}

void SyslogCapture::receive_loop()
{
  for (;;) {
    // The poll runs without the lock so that queries can get in. One of them may empty the queue
    // before the lock is taken; the drain then finds nothing and does not block.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    if (fds[1].revents & POLLIN)
      return;
    std::lock_guard<std::mutex> lock(mutex_);
    drain_locked();
  }
}

// Whatever a sender has written is already queued on the socket when its send
// returns, so draining before each look makes the capture exact without waiting.
void SyslogCapture::drain_locked() const
{
  // After a failed setup the queries simply see an empty list.
  if (fd_ < 0)
    return;
  std::vector<char> buffer(64 * 1024);
  bool any = false;
  for (;;) {
    // Each recv returns one datagram, cut at 64 KiB if longer. MSG_DONTWAIT ends the loop with an
    // error once the queue is empty.
    ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      break;
    messages_.push_back(parse(std::string(buffer.data(), static_cast<size_t>(n))));
    any = true;
  }
  if (any)
    arrived_.notify_all();
}

// For example, "<11>Dec 18 09:00:00 prog[42]: hello" gives severity 3, facility 8, ident "prog",
// pid 42 and text "hello". Parts that are missing keep their defaults.
LogMessage SyslogCapture::parse(const std::string &datagram)
{
  LogMessage m;
  m.raw = datagram;
  std::string s = datagram;
  while (!s.empty() && s.back() == '\0')
    s.pop_back();
  size_t at = 0;
  if (s.size() > 2 && s[0] == '<') {
    size_t close = s.find('>');
    if (close != std::string::npos && close > 1) {
      int priority = std::atoi(s.substr(1, close - 1).c_str());
      m.severity = LOG_PRI(priority);
      // The facility stays shifted: priority 30 splits into severity 6 and facility 24.
      m.facility = priority & LOG_FACMASK;
      at = close + 1;
    }
  }
  if (is_timestamp(s, at))
    at += 16;
  // The first colon followed by a space ends the tag, so an untagged "disk full: sda" yields the
  // ident "disk full".
  size_t colon = s.find(": ", at);
  if (colon == std::string::npos) {
    m.text = s.substr(at);
    return m;
  }
  std::string tag = s.substr(at, colon - at);
  m.text = s.substr(colon + 2);
  // Searching from the end keeps earlier brackets in the name: "a[b][42]" becomes ident "a[b]" and
  // pid 42.
  size_t open = tag.rfind('[');
  if (!tag.empty() && tag.back() == ']' && open != std::string::npos) {
    m.pid = std::atol(tag.substr(open + 1, tag.size() - open - 2).c_str());
    tag.resize(open);
  }
  m.ident = tag;
  return m;
}

std::vector<LogMessage> SyslogCapture::messages() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  drain_locked();
  // Returns a copy, since the reader may append to messages_ as soon as the lock is released.
  return messages_;
}

std::vector<LogMessage> SyslogCapture::matching(const std::string &needle, int severity) const
{
  std::vector<LogMessage> found;
  std::lock_guard<std::mutex> lock(mutex_);
  drain_locked();
  for (const auto &m : messages_)
    if (m.text.find(needle) != std::string::npos && (severity < 0 || m.severity == severity))
      found.push_back(m);
  return found;
}

bool SyslogCapture::contains(const std::string &needle, int severity) const
{
  return !matching(needle, severity).empty();
}

bool SyslogCapture::wait_for(const std::string &needle, int severity, int timeout_ms) const
{
  // Reads messages_ without locking; the condition variable calls it with mutex_ held.
  auto found = [&] {
    for (const auto &m : messages_)
      if (m.text.find(needle) != std::string::npos && (severity < 0 || m.severity == severity))
        return true;
    return false;
  };
  std::unique_lock<std::mutex> lock(mutex_);
  drain_locked();
  // The condition is tested before any waiting, so a message already drained returns at once. The
  // wait releases mutex_, which lets the reader add messages.
  return arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms), found);
}

void SyslogCapture::clear()
{
  std::lock_guard<std::mutex> lock(mutex_);
  // Takes in what is still queued, or messages sent before the call would turn up after it.
  drain_locked();
  messages_.clear();
}

std::string SyslogCapture::dump() const
{
  std::ostringstream out;
  std::lock_guard<std::mutex> lock(mutex_);
  drain_locked();
  for (const auto &m : messages_)
    out << "[" << m.severity << "] " << m.ident << "[" << m.pid << "]: " << m.text << "\n";
  return out.str();
}

}  // namespace kp::test
