/*
 * Prints messages, reads passwords and finds memory cards and backups on behalf of the commands.
 * Results go to standard output through say() and failures to standard error through complain().
 * To reach a protected backup, open_backup() first settles which card and which backup are meant,
 * then read_backup_password() takes the password from a file or the terminal and checks it against
 * that backup. Failures met on the way are told to the user here, so a caller only has to pass the
 * Status on. The password prompt and its interrupt handler share the saved terminal settings and
 * the flag that says echo is off.
 */
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kp-backup-name.h"
#include "kp-cli.h"
#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-log.h"
#include "kp-target-manager.h"

namespace kp::cli {

namespace {

std::string vformat(const char *format, va_list args)
{
  kp::CharPtr text(g_strdup_vprintf(format, args));
  return text.get();
}

// The terminal's settings while a password is typed, so that an interrupt
// gives the terminal its echo back before the process ends.
struct termios g_saved_termios;
// Raised only after the settings were saved and echo was really turned off, so the handler never
// applies a structure that was never filled.
volatile sig_atomic_t g_echo_off = 0;

// Runs inside the signal, at any point of the program, so it keeps to calls that POSIX allows
// there: tcsetattr(), write() and _exit(). exit() or stdio could hang or corrupt a buffer that was
// in use when the signal came.
void restore_echo_and_exit(int)
{
  if (g_echo_off)
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  static const char newline = '\n';
  ssize_t ignored = write(STDERR_FILENO, &newline, 1);
  (void)ignored;
  _exit(STATUS_CANCELLED);
}

// The writes go through a volatile pointer because the compiler could drop plain ones to a string
// that is about to go away. clear() alone would only set the length to 0 and leave the characters
// in memory.
void wipe(std::string *text)
{
  volatile char *p = text->data();
  for (size_t i = 0; i < text->size(); i++)
    p[i] = '\0';
  text->clear();
}

}  // namespace

void say(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

void complain(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  // Standard output is flushed first, so that earlier results stand before the error when both
  // streams lead to the same place.
  std::fflush(stdout);
  std::fprintf(stderr, "vesk-backup-cli: %s\n", text.c_str());
}

// Standard output is left out of the test: questions are written to standard error, so a command
// whose results are piped elsewhere can still ask.
bool interactive() { return isatty(STDIN_FILENO) && isatty(STDERR_FILENO); }

bool stderr_is_terminal() { return isatty(STDERR_FILENO); }

Password::~Password() { wipe(&text_); }

// The earlier password is overwritten before the new one takes its place. An empty text sets
// given_ too, so an empty password chosen on purpose differs from none at all.
void Password::set(std::string &&text)
{
  wipe(&text_);
  text_ = std::move(text);
  wipe(&text);
  given_ = true;
}

// Takes the first line only: a file with "abc\r\ndef" gives "abc". On failure the reason has been
// told and the password is unchanged.
bool read_password_file(const std::string &file, Password *password)
{
  std::string line;
  if (file == "-") {
    int c;
    while ((c = std::getchar()) != EOF && c != '\n')
      line.push_back(static_cast<char>(c));
  } else {
    char *contents = nullptr;
    gsize length = 0;
    kp::Error error;
    if (!g_file_get_contents(file.c_str(), &contents, &length, error.out())) {
      complain("cannot read the password file: %s", error.message());
      return false;
    }
    // The search is bounded by the length, since the contents may hold zero bytes. Without a line
    // break the whole file is the password.
    const char *end = static_cast<const char *>(memchr(contents, '\n', length));
    line.assign(contents, end != nullptr ? static_cast<size_t>(end - contents) : length);
    memset(contents, 0, length);
    g_free(contents);
  }
  // A file written on another system ends its line with CRLF; the window's
  // password never holds the CR.
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  // An empty password would make command_backup write an unprotected backup, so an empty first
  // line is an error and not a password.
  if (line.empty()) {
    complain("%s", _("back_cli_password_file_empty"));
    return false;
  }
  password->set(std::move(line));
  return true;
}

// Returns false without a message when there is no terminal or the input ends before Enter; the
// caller has to explain. Enter alone is a success with an empty password.
bool prompt_password(const char *prompt, Password *password)
{
  if (!interactive())
    return false;
  // getchar() below blocks while no main loop turns, so a Ctrl-C watch on the loop could not act.
  // This handler ends the process at once instead, and the previous one is put back afterwards.
  struct sigaction on_interrupt {}, previous {};
  on_interrupt.sa_handler = restore_echo_and_exit;
  sigemptyset(&on_interrupt.sa_mask);
  sigaction(SIGINT, &on_interrupt, &previous);
  // Echo goes off before the prompt shows: whatever is typed once it is
  // there must not appear on the terminal.
  if (tcgetattr(STDIN_FILENO, &g_saved_termios) == 0) {
    struct termios quiet = g_saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still shows the line break of Enter, so that the next output starts on its own line.
    quiet.c_lflag |= ECHONL;
    g_echo_off = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  std::fprintf(stderr, "%s", prompt);
  std::fflush(stderr);

  std::string line;
  int c;
  bool ended = false;
  while ((c = std::getchar()) != EOF) {
    if (c == '\n') {
      ended = true;
      break;
    }
    line.push_back(static_cast<char>(c));
  }
  if (g_echo_off)
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  // Lowered after the settings are back and before the earlier handler returns. A Ctrl-C in
  // between merely restores the same settings twice.
  g_echo_off = 0;
  sigaction(SIGINT, &previous, nullptr);
  if (!ended) {
    std::fputc('\n', stderr);
    wipe(&line);
    return false;
  }
  password->set(std::move(line));
  return true;
}

// Only the pointers are copied, no reference is taken, so the vector does not keep a card alive.
std::vector<KpTarget *> mounted_cards()
{
  std::vector<KpTarget *> cards;
  for (GList *l = kp_target_manager_get_targets(kp_target_manager_get()); l != nullptr;
       l = l->next)
    cards.push_back(KP_TARGET(l->data));
  return cards;
}

namespace {

// The URI the target manager gives the card mounted at the variable's path.
std::string card_uri(const char *variable)
{
  const char *path = g_getenv(variable);
  if (path == nullptr || !g_path_is_absolute(path))
    return {};
  // Canonical form drops a trailing slash and ".." parts, so "/media/card/" and "/media/card" give
  // the same URI and the plain string comparison in card_of() works.
  kp::CharPtr canonical(g_canonicalize_filename(path, nullptr));
  kp::CharPtr uri(g_filename_to_uri(canonical.get(), nullptr, nullptr));
  return uri != nullptr ? uri.get() : std::string();
}

}  // namespace

// Card::ANY takes the first card in the manager's order. A variable that is unset or holds a
// relative path gives an empty URI, which matches no card.
KpTarget *card_of(Card card)
{
  std::vector<KpTarget *> cards = mounted_cards();
  if (card == Card::ANY)
    return cards.empty() ? nullptr : cards.front();
  std::string uri = card_uri(card == Card::INTERNAL ? "INTERNAL_MMC_MOUNTPOINT" : "MMC_MOUNTPOINT");
  for (KpTarget *target : cards)
    if (!uri.empty() && uri == kp_target_get_uri(target))
      return target;
  return nullptr;
}

void complain_card_not_mounted(Card card)
{
  complain("The %s memory card is not mounted.", card == Card::INTERNAL ? "internal" : "external");
}

// On STATUS_DONE info owns a reference to the backup and target is a borrowed pointer; on any
// other status both are empty.
Status open_backup(const Options &options, const char *no_card_text, BackupPtr *info,
                   KpTarget **target)
{
  *target = nullptr;
  info->reset();
  std::vector<KpTarget *> cards = mounted_cards();
  if (cards.empty()) {
    complain("%s", no_card_text);
    return STATUS_FAILED;
  }
  if (options.card != Card::ANY) {
    KpTarget *card = card_of(options.card);
    if (card == nullptr) {
      complain_card_not_mounted(options.card);
      return STATUS_FAILED;
    }
    cards = {card};
  }
  std::vector<std::pair<KpTarget *, BackupPtr>> found;
  for (KpTarget *card : cards)
    if (KpBackupInfo *held = kp_target_get_backup_by_name(card, options.name.c_str()))
      found.emplace_back(card, BackupPtr(held, kp_backup_info_unref));
  if (found.empty()) {
    // When a card was named, the vector was narrowed to that one card, so front() is the card the
    // user asked for.
    complain("No backup named \"%s\" on %s.", escaped(options.name.c_str()).c_str(),
             options.card == Card::ANY ? "the memory cards"
                                       : kp_target_get_display_name(cards.front()));
    return STATUS_FAILED;
  }
  // Which of the two was meant cannot be guessed: the wrong one could be
  // deleted, or restored over newer data.
  if (found.size() > 1) {
    complain(_("back_cli_backup_on_both_cards"), escaped(options.name.c_str()).c_str());
    for (const auto &[card, backup] : found)
      std::fprintf(stderr, "  %s\n", list_line(card, backup.get()).c_str());
    return STATUS_USAGE;
  }
  *target = found.front().first;
  *info = std::move(found.front().second);
  return STATUS_DONE;
}

// Only a lock held elsewhere makes this false. Other errors also return true, so true does not
// prove that a lock is held.
bool lock_backup(KpBackupInfo *info, kp::Fd *lock)
{
  kp::Error error;
  *lock = kp::Fd(kp_backup_info_lock(info, FALSE, error.out()));
  if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_BUSY)) {
    kp_log_warning("%s", error.message());
    complain("%s", _("back_fi_backup_in_use"));
    return false;
  }
  return true;
}

// An unprotected backup succeeds at once, and a password file that was given is not even read. A
// given file takes precedence over the prompt. The interrupted callback may be null; otherwise it
// tells a cancelled prompt from a missing password.
Status read_backup_password(KpBackupInfo *info, const Options &options, Password *password,
                            bool (*interrupted)())
{
  if (!kp_backup_info_get_is_protected(info))
    return STATUS_DONE;
  if (options.password_file_given) {
    if (!read_password_file(options.password_file, password))
      return STATUS_FAILED;
  } else if (!prompt_password("Password of the backup: ", password)) {
    if (interrupted != nullptr && interrupted())
      return STATUS_CANCELLED;
    complain("The backup \"%s\" is protected: give its password with --password-file.",
             escaped(options.name.c_str()).c_str());
    return STATUS_FAILED;
  }
  if (!kp_backup_info_check_password(info, password->get())) {
    complain("%s", _("back_ib_password_incorrect"));
    return STATUS_FAILED;
  }
  return STATUS_DONE;
}

std::string category_keywords(KpCategory categories)
{
  kp::CharPtr words(kp_category_set_to_keywords(categories));
  return words.get();
}

}  // namespace kp::cli
