// backup, restore and verify: the application's flows without their
// dialogs, run through the backend while a main loop turns.
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "kp-backup-listing.h"
#include "kp-cli.h"
#include "kp-restore-selection.h"
#include "kp-error-utils.h"
#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-log.h"
#include "kp-restore-failure.h"
#include "kp-user-files.h"
#include "kp-utils.h"
#include "kp-utils-state.h"

namespace kp::cli {

namespace {

// In microseconds, as g_get_monotonic_time() counts: 1000000 / 4 = 250000, so at most about four
// redraws a second.
constexpr gint64 kRedrawInterval = G_USEC_PER_SEC / 4;
constexpr int kBarWidth = 30;

// The progress bar on standard error, on a terminal only.
class Progress {
 public:
  Progress() : enabled_(stderr_is_terminal()) {}

  // Drops reports that come too soon after the last drawing, except at 100 percent, so the full
  // bar is always shown. The percentage has to lie within 0 to 100, because beyond that one of the
  // two lengths below would be negative and turn into a huge size. At 50 percent, 50 * 30 / 100 =
  // 15 marks are followed by 15 spaces.
  void update(int done, int total, int percent, KpCategory category)
  {
    if (!enabled_)
      return;
    gint64 now = g_get_monotonic_time();
    if (drawn_ && percent < 100 && now - last_ < kRedrawInterval)
      return;
    last_ = now;
    int filled = percent * kBarWidth / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), ' ');
    const char *name = category != 0 ? kp_category_to_string(category) : "";
    // The carriage return goes back to the first column and the escape sequence erases the line,
    // so a shorter text leaves no rest of a longer one.
    std::fprintf(stderr, "\r\033[K[%s] %3d%%  %s  %d/%d", bar.c_str(), percent, name, done, total);
    std::fflush(stderr);
    drawn_ = true;
  }

  // Not held back by the redraw interval, since a note is shown once and would otherwise be lost.
  void note(const char *text)
  {
    if (!enabled_)
      return;
    std::fprintf(stderr, "\r\033[K%s", text);
    std::fflush(stderr);
    drawn_ = true;
  }

  // Must run before other text is written to the terminal, or that text would continue the bar's
  // line. With drawn_ false again, the next update draws without waiting.
  void clear()
  {
    if (!enabled_ || !drawn_)
      return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    drawn_ = false;
  }

 private:
  bool enabled_;
  bool drawn_ = false;
  gint64 last_ = 0;
};

// A run starts as RUNNING and takes one of the other values from the first signal that reports its
// end.
enum class Outcome { RUNNING, FINISHED, FAILED, CANCELLED };

// One backup or restore while the backend runs it.
struct Run {
  // Borrowed from the command. The signal handlers hold a plain pointer to this structure, so it
  // has to outlive their connections, which run_backend() sees to.
  KpBackend *backend = nullptr;
  GMainLoop *loop = nullptr;
  Outcome outcome = Outcome::RUNNING;
  kp::Error error;
  Progress progress;
  // Only command_restore() sets another policy; backup and verify keep this default.
  OnConflict on_conflict = OnConflict::SKIP;
  // The user asked to stop: Ctrl-C, or the answer cancel to a question.
  bool stopped = false;
  // The open question on the terminal, if any.
  GMainLoop *question = nullptr;
  // Written by whichever ends the question, the typed line or the backend's conflict_aborted
  // signal, and read by ask() once its loop has stopped.
  int answer = KP_CONFLICT_RESPONSE_NONE;
};

// Ctrl-C is watched from the first question on, so that it is never lost; it
// cancels the backend once that runs.
bool g_interrupted = false;
// Set only while run_backend() works on a run; at other times Ctrl-C just raises the flag above.
Run *g_run = nullptr;

// GLib calls this from the main loop and not inside the signal itself, so it may print and call
// the backend.
gboolean on_interrupt(gpointer)
{
  g_interrupted = true;
  // An operation that has already reported its end is not cancelled any more, and its result
  // stands.
  if (g_run != nullptr && g_run->outcome == Outcome::RUNNING) {
    g_run->stopped = true;
    g_run->progress.note("Cancelling...");
    kp_backend_cancel(g_run->backend);
  }
  // The source stays installed, so a later Ctrl-C also comes here and does not end the process.
  return G_SOURCE_CONTINUE;
}

}  // namespace

// From here on Ctrl-C no longer ends the process by itself. It is noticed only when the default
// main context turns, so code that runs without a loop has to ask pending().
InterruptWatch::InterruptWatch() : source_(g_unix_signal_add(SIGINT, on_interrupt, nullptr)) {}

InterruptWatch::~InterruptWatch() { g_source_remove(source_); }

// Dispatches what is waiting without blocking; without this the flag would stay false between
// operations even after Ctrl-C. Other sources that are ready run here too. The flag is never
// lowered, so once true the answer stays true.
bool InterruptWatch::pending()
{
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return g_interrupted;
}

namespace {

void on_progress(KpBackend *, int done, int total, int percent, int category, gpointer data)
{
  static_cast<Run *>(data)->progress.update(done, total, percent,
                                            static_cast<KpCategory>(category));
}

void on_finalizing(KpBackend *, gpointer data)
{
  static_cast<Run *>(data)->progress.note("Finishing...");
}

// The first reported end wins, and a later signal cannot replace it. The loop is told to quit in
// either case, so run->loop has to exist before the backend can report an end.
void end_run(Run *run, Outcome outcome)
{
  if (run->outcome == Outcome::RUNNING)
    run->outcome = outcome;
  g_main_loop_quit(run->loop);
}

void on_error(KpBackend *, gpointer error, gpointer data)
{
  auto *run = static_cast<Run *>(data);
  // Copied because the error is read after the signal has returned, when the loop has ended.
  run->error = kp::Error(g_error_copy(static_cast<const GError *>(error)));
  end_run(run, Outcome::FAILED);
}

void on_finished(KpBackend *, gpointer data) { end_run(static_cast<Run *>(data), Outcome::FINISHED); }

void on_cancelled(KpBackend *, gpointer data)
{
  end_run(static_cast<Run *>(data), Outcome::CANCELLED);
}

// Closes an open question from the backend's side. Without one there is nothing to do, and a stale
// answer must not be left for the next.
void on_conflict_aborted(KpBackend *, gpointer data)
{
  auto *run = static_cast<Run *>(data);
  if (run->question != nullptr) {
    run->answer = KP_CONFLICT_RESPONSE_CANCEL;
    g_main_loop_quit(run->question);
  }
}

// Ignores case and surrounding blanks, so "  Skip " counts as skip. "All" is understood only
// between two files, because that is the only question that offers it. KP_CONFLICT_RESPONSE_NONE
// means not understood, and the caller asks again.
int answer_of(const char *line, bool file_file)
{
  std::string word(line);
  while (!word.empty() && g_ascii_isspace(word.back()))
    word.pop_back();
  size_t start = 0;
  while (start < word.size() && g_ascii_isspace(word[start]))
    start++;
  word = word.substr(start);
  for (char &c : word)
    c = g_ascii_tolower(c);
  if (word == "r" || word == "replace" || word == "rename")
    return KP_CONFLICT_RESPONSE_YES;
  if (file_file && (word == "a" || word == "all" || word == "replace all"))
    return KP_CONFLICT_RESPONSE_YES_ALL;
  if (word == "s" || word == "skip")
    return KP_CONFLICT_RESPONSE_NO;
  if (word == "c" || word == "cancel")
    return KP_CONFLICT_RESPONSE_CANCEL;
  return KP_CONFLICT_RESPONSE_NONE;
}

// Lives on the stack of ask(). The line gathers input across several reads until a line break
// completes it.
struct Question {
  Run *run;
  bool file_file;
  std::string line;
};

gboolean on_answer_input(GIOChannel *, GIOCondition condition, gpointer data)
{
  auto *q = static_cast<Question *>(data);
  char buffer[256];
  // A hangup or an error without input counts as the end of the input, the same as a read() that
  // returns 0.
  ssize_t n = (condition & G_IO_IN) ? read(STDIN_FILENO, buffer, sizeof buffer) : 0;
  if (n <= 0) {
    // No one can answer any more: the device's item stays.
    q->run->answer = KP_CONFLICT_RESPONSE_NO;
    g_main_loop_quit(q->run->question);
    return G_SOURCE_REMOVE;
  }
  q->line.append(buffer, static_cast<size_t>(n));
  size_t newline;
  // One read may bring several lines. For "x\ns\n" the x is not understood and the question is
  // repeated, then the s answers it. Lines after a valid answer are dropped with the Question.
  while ((newline = q->line.find('\n')) != std::string::npos) {
    std::string typed = q->line.substr(0, newline);
    q->line.erase(0, newline + 1);
    int answer = answer_of(typed.c_str(), q->file_file);
    if (answer != KP_CONFLICT_RESPONSE_NONE) {
      q->run->answer = answer;
      g_main_loop_quit(q->run->question);
      return G_SOURCE_REMOVE;
    }
    std::fprintf(stderr, "%s", q->file_file ? "[r]eplace, replace [a]ll, [s]kip or [c]ancel? "
                                            : "[r]ename, [s]kip or [c]ancel? ");
    std::fflush(stderr);
  }
  return G_SOURCE_CONTINUE;
}

// Asks on the terminal, with the main loop turning so that Ctrl-C still
// reaches the backend.
int ask(Run *run, KpEventConflictType kind, GFile *item, glong existing_time, glong backup_time)
{
  // The question has to start on a clean line, not behind the progress bar.
  run->progress.clear();
  kp::CharPtr path(g_file_get_path(item));
  bool file_file = kind == KP_EVENT_CONFLICT_FILE_FILE;
  // Only two files can be compared by age, so the times are shown for this kind alone.
  if (file_file) {
    kp::CharPtr existing(kp_utils_get_timestamp_string(existing_time));
    kp::CharPtr backed_up(kp_utils_get_timestamp_string(backup_time));
    kp::CharPtr newer(g_strdup_printf(_("back_fi_newer_version_prompt"), existing.get()));
    kp::CharPtr older(g_strdup_printf(_("back_fi_backed_up_version_prompt"), backed_up.get()));
    std::fprintf(stderr, "%s\n  %s\n%s\n  %s\n  %s\n[r]eplace, replace [a]ll, [s]kip or [c]ancel? ",
                 _("back_fi_dia009a_text"), path.get(), _("back_fi_dia009b_text"), newer.get(),
                 older.get());
  } else {
    std::fprintf(stderr, "%s\n  %s\n[r]ename, [s]kip or [c]ancel? ",
                 _(kind == KP_EVENT_CONFLICT_FILE_DIR ? "back_fi_dia009_text_3"
                                                      : "back_fi_dia009_text_2"),
                 path.get());
  }
  std::fflush(stderr);

  Question question{run, file_file, {}};
  GIOChannel *channel = g_io_channel_unix_new(STDIN_FILENO);
  guint watch = g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                               on_answer_input, &question);
  // The watch holds its own reference, so the channel lives as long as the watch does. Standard
  // input itself stays open.
  g_io_channel_unref(channel);
  run->answer = KP_CONFLICT_RESPONSE_NONE;
  // A second loop inside the backend's signal handler: it turns the same default context, so
  // Ctrl-C and the backend's signals are still handled while the user thinks. A non-null pointer
  // here is what tells on_conflict_aborted() that a question is open.
  run->question = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(run->question);
  g_main_loop_unref(run->question);
  run->question = nullptr;
  // After an answer the watch has already removed itself; after an abort it is still there and
  // points to the Question on this stack, so it must go before returning. Looking it up first
  // avoids removing a source that no longer exists.
  if (GSource *source = g_main_context_find_source_by_id(nullptr, watch))
    g_source_destroy(source);
  return run->answer;
}

// The returned value is the answer the backend gets for this item. For ASK the call does not
// return until the question is closed.
int on_conflict(KpBackend *, KpEventConflictType kind, gpointer item, glong existing_time,
                glong backup_time, gpointer data)
{
  auto *run = static_cast<Run *>(data);
  bool file_file = kind == KP_EVENT_CONFLICT_FILE_FILE;
  OnConflict policy = run->on_conflict;
  // With no terminal to ask on, the item on the device is kept.
  if (policy == OnConflict::ASK && !interactive())
    policy = OnConflict::SKIP;
  int answer = KP_CONFLICT_RESPONSE_NO;
  switch (policy) {
    case OnConflict::OVERWRITE:
      // A folder conflict cannot be answered for all: its item is renamed.
      answer = file_file ? KP_CONFLICT_RESPONSE_YES_ALL : KP_CONFLICT_RESPONSE_YES;
      break;
    case OnConflict::SKIP:
      answer = KP_CONFLICT_RESPONSE_NO;
      break;
    case OnConflict::CANCEL:
      answer = KP_CONFLICT_RESPONSE_CANCEL;
      break;
    case OnConflict::ASK:
      answer = ask(run, kind, G_FILE(item), existing_time, backup_time);
      break;
  }
  // Covers the policy, the typed answer and an aborted question alike. command_restore() reports a
  // stopped run as cancelled, whatever outcome the backend gives.
  if (answer == KP_CONFLICT_RESPONSE_CANCEL)
    run->stopped = true;
  return answer;
}

// Runs the main loop until the backend reports the end of the operation.
void run_backend(Run *run)
{
  struct Handler {
    const char *signal;
    GCallback callback;
  };
  const Handler handlers[] = {
      {"progress", G_CALLBACK(on_progress)},
      {"finalizing", G_CALLBACK(on_finalizing)},
      {"conflict", G_CALLBACK(on_conflict)},
      {"conflict_aborted", G_CALLBACK(on_conflict_aborted)},
      {"error", G_CALLBACK(on_error)},
      {"finished", G_CALLBACK(on_finished)},
      {"cancelled", G_CALLBACK(on_cancelled)},
  };
  // Kept so that exactly these connections can be removed at the end.
  gulong ids[G_N_ELEMENTS(handlers)];
  for (size_t i = 0; i < G_N_ELEMENTS(handlers); i++)
    ids[i] = g_signal_connect(run->backend, handlers[i].signal, handlers[i].callback, run);

  // Created before anything below can cancel the backend, since the end handlers quit this loop.
  run->loop = g_main_loop_new(nullptr, FALSE);
  g_run = run;
  // Ctrl-C pressed while the operation was being started.
  if (g_interrupted) {
    run->stopped = true;
    kp_backend_cancel(run->backend);
  }
  // The cancel above may have ended the run already. Quitting a loop that is not running yet has
  // no effect, so entering it then would wait forever.
  if (run->outcome == Outcome::RUNNING)
    g_main_loop_run(run->loop);
  // Cleared before the loop is released, so that a later Ctrl-C no longer touches this run.
  g_run = nullptr;
  g_main_loop_unref(run->loop);
  run->loop = nullptr;
  run->progress.clear();

  // The run lives on the caller's stack while the backend lives on; a handler left connected would
  // later write to a dead structure.
  for (size_t i = 0; i < G_N_ELEMENTS(handlers); i++)
    g_signal_handler_disconnect(run->backend, ids[i]);
}

}  // namespace

// The error must not be null, as its message is read at once. The two sizes matter only for the
// error that says there is no space; callers without such figures pass 0.
void report_error(const GError *error, guint64 free_space, guint64 needed_space)
{
  kp_log_error("%s", error->message);
  if (g_error_matches(error, KP_ERROR, KP_ERROR_BACKUP_NO_SPACE)) {
    kp::CharPtr text(kp_error_utils_get_no_space_message(error, free_space, needed_space));
    complain("%s", text.get());
  } else {
    complain("%s", kp_error_utils_get_message(error));
  }
}

namespace {

// Said after the outcome, where the outcome went.
void report_old_backup_removed(KpBackend *backend, void (*tell)(const char *, ...))
{
  if (kp_backend_get_old_backup_removed(backend))
    tell("%s", _("back_fi_old_backup_removed"));
}

// Asks for a new password twice; an empty one makes a plain backup.
bool ask_new_password(Password *password)
{
  // Both entries are wiped when the function returns, on every path.
  Password first, second;
  if (!prompt_password("Password to protect the backup (empty for none): ", &first))
    return false;
  // An empty first entry is not asked for again. It is still set, so that it counts as given.
  if (first.get()[0] == '\0') {
    password->set(std::string());
    return true;
  }
  // A prompt that was broken off leaves the caller's password untouched and prints no message,
  // while a mismatch is told.
  if (!prompt_password("Repeat the password: ", &second))
    return false;
  if (strcmp(first.get(), second.get()) != 0) {
    complain("The passwords do not match.");
    return false;
  }
  password->set(std::string(first.get()));
  return true;
}

// Paths after the outcome on standard error, under a line that counts them;
// true when there were any.
bool report_paths(GPtrArray *paths, const char *one, const char *many)
{
  if (paths->len == 0)
    return false;
  // Both texts are formats and have to take the count as their %u.
  complain(paths->len == 1 ? one : many, paths->len);
  for (guint i = 0; i < paths->len; i++)
    std::fprintf(stderr, "  %s\n",
                 escaped(static_cast<const char *>(g_ptr_array_index(paths, i))).c_str());
  return true;
}

// What the operation left out; true when there was anything.
bool report_left_out(KpBackend *backend)
{
  return report_paths(kp_backend_get_left_out(backend), "%u file was left out:",
                      "%u files were left out:");
}

}  // namespace

// The user files are gathered first because the count needs them. The result keeps both, and
// run_backup() later starts the backend with the same files and totals.
BackupData count_backup_data(KpBackend *backend, KpCategory categories)
{
  BackupData data;
  data.user_files.reset(kp_user_files_new(categories));
  kp_backend_count_backup(backend, categories, data.user_files.get(), &data.amount);
  return data;
}

// The free and needed space are stored in the request itself, from where the callers pass them to
// report_error(). A null password and an empty one both count as unprotected.
bool check_backup_space(KpBackend *backend, BackupRequest *request, GError **error)
{
  return kp_backend_check_backup_space(backend, request->target, request->name.c_str(),
                                       request->password != nullptr && request->password[0] != '\0',
                                       &request->data->amount, &request->free_space,
                                       &request->needed, error);
}

// Expects a target that has been prepared and checked for space. The password and the data are
// borrowed through the request and have to stay alive until this returns.
int run_backup(KpBackend *backend, BackupRequest &request)
{
  kp::Error error;
  if (!kp_backend_start_backup(backend, request.target, request.data->user_files.get(),
                               request.name.c_str(), request.password, request.time,
                               request.categories, request.data->amount.files,
                               request.data->amount.size, error.out())) {
    report_error(error.get(), request.free_space, request.needed);
    return STATUS_FAILED;
  }
  Run run;
  run.backend = backend;
  run_backend(&run);

  switch (run.outcome) {
    case Outcome::FINISHED: {
      kp::CharPtr size(kp_utils_get_size(kp_backend_get_processed_size(backend)));
      say(_("back_fi_not011_backup_successfully_completed"), size.get());
      report_old_backup_removed(backend, say);
      return report_left_out(backend) ? STATUS_LEFT_OUT : STATUS_DONE;
    }
    case Outcome::FAILED:
      // Out of room while it ran: the free space then, and what was still needed.
      kp_backend_get_space_shortfall(backend, &request.free_space, &request.needed);
      report_error(run.error.get(), request.free_space, request.needed);
      report_old_backup_removed(backend, complain);
      return STATUS_FAILED;
    // Reached when the backend was cancelled. A negative number of processed files is shown as 0.
    default:
      say(_("back_fi_not028_msg"), MAX(kp_backend_get_processed_files(backend), 0),
          request.data->amount.files);
      report_old_backup_removed(backend, say);
      return STATUS_CANCELLED;
  }
}

// The checks that can refuse the backup quickly, a missing card or a name already in use, come
// before the password is asked and the files are counted, so that neither is done in vain.
int command_backup(KpBackend *backend, const Options &options)
{
  InterruptWatch interrupts;
  if (mounted_cards().empty()) {
    complain("%s", _("back_fi_backup_memory_card_not_found"));
    return STATUS_FAILED;
  }
  KpTarget *target = card_of(options.card);
  if (target == nullptr) {
    complain_card_not_mounted(options.card);
    return STATUS_FAILED;
  }
  const char *card_name = kp_target_get_display_name(target);

  // The lookup hands over a reference, so what the message needs is read before it is released.
  if (KpBackupInfo *old = kp_target_get_backup_by_name(target, options.name.c_str())) {
    bool damaged = kp_backup_info_get_is_damaged(old);
    bool dated = kp_backup_info_get_timestamp_is_known(old);
    time_t when = kp_backup_info_get_timestamp(old);
    kp_backup_info_unref(old);
    if (!options.replace) {
      // A damaged backup, or one whose time is not known, has no date worth showing, so the
      // message leaves it out.
      if (damaged || !dated) {
        complain("A %sbackup named \"%s\" is on %s; give --replace to replace it.",
                 damaged ? "damaged " : "", escaped(options.name.c_str()).c_str(), card_name);
      } else {
        kp::CharPtr date(kp_utils_get_date_string(when));
        kp::CharPtr time(kp_utils_get_time_string(when));
        complain("A backup named \"%s\" was already made on %s at %s on %s; give --replace to "
                 "replace it.",
                 escaped(options.name.c_str()).c_str(), date.get(), time.get(), card_name);
      }
      return STATUS_FAILED;
    }
  }

  KpCategory categories = options.categories;
  // Stays empty when neither a file nor a terminal is there to supply one, and the backup is then
  // made without protection and without asking.
  Password password;
  if (options.password_file_given) {
    if (!read_password_file(options.password_file, &password))
      return STATUS_FAILED;
  } else if (interactive() && !ask_new_password(&password)) {
    return InterruptWatch::pending() ? STATUS_CANCELLED : STATUS_FAILED;
  }

  // Its scope spans the counting, the space check and the whole run, on each way out of the
  // function.
  BackupAnnounced announced;
  BackupData data = count_backup_data(backend, categories);
  if (data.amount.files == 0) {
    complain("%s", _("back_fi_nodata_tobackup"));
    return STATUS_FAILED;
  }

  // Holds pointers to the password and the data above, which therefore have to outlive it.
  BackupRequest request{target, options.name, password.get(), time(nullptr), categories, &data,
                        0, 0};
  kp::Error error;
  if (!kp_target_prepare_for_backup(target, error.out())) {
    // A card too full for its backups directory gets the figures of the
    // space check.
    check_backup_space(backend, &request, nullptr);
    report_error(error.get(), request.free_space, request.needed);
    return STATUS_FAILED;
  }
  if (!check_backup_space(backend, &request, error.out())) {
    report_error(error.get(), request.free_space, request.needed);
    return STATUS_FAILED;
  }
  // A Ctrl-C during the counting and the checks is first noticed here, before the backend starts.
  // One that comes later is caught by run_backend().
  if (InterruptWatch::pending())
    return STATUS_CANCELLED;
  return run_backup(backend, request);
}

namespace {

// The outcome as the completion reports it: what was written, each category
// that was not restored with its reason, and the files met but not written.
bool report_restore(KpBackend *backend)
{
  KpRestoreFailure *failure = kp_backend_get_restore_failure(backend);
  const KpRestoreTally *tally = kp_backend_get_restore_tally(backend);
  // No failure object at all also means that every category came through.
  bool complete = failure == nullptr || !kp_restore_failure_has_failures(failure);
  kp::CharPtr outcome(complete ? kp_restore_tally_get_completed_text(tally)
                               : kp_restore_tally_get_restored_text(tally));
  say("%s", outcome.get());
  // The number of files left out goes into the notes. The text may be empty, and an empty line is
  // not printed.
  kp::CharPtr notes(kp_restore_tally_get_notes(tally, kp_backend_get_left_out(backend)->len));
  if (notes.get()[0] != '\0')
    say("%s", notes.get());
  if (complete)
    return true;
  say("%s", _("back_fi_dia010_text"));
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
    KpCategory category = kp_category_from_index(i);
    if (!kp_restore_failure_has_category(failure, category))
      continue;
    kp::CharPtr reason(kp_restore_failure_get_category_text(failure, category));
    say("  %s: %s", kp_category_to_string(category), reason.get());
  }
  return false;
}

}  // namespace

// Everything that can fail or be cancelled harmlessly comes first: opening the backup, checking
// the password and looking up the paths. Only then are applications closed and the restore
// started. After that the outcome is told in full before the exit status is chosen.
int command_restore(KpBackend *backend, const Options &options)
{
  InterruptWatch interrupts;
  KpTarget *target = nullptr;
  BackupPtr info(nullptr, kp_backup_info_unref);
  KpCategory categories = 0;
  // The password is checked against the archives before anything is written.
  Password password;
  if (Status status = open_backup_to_read(options, &info, &target, &categories, &password,
                                          InterruptWatch::pending);
      status != STATUS_DONE)
    return status;

  // The paths are looked up in the archives' directories first: nothing is
  // started (no application closed) for paths the backup does not hold, and
  // only the categories that hold them are restored.
  kp::Unique<KpRestoreSelection, kp_restore_selection_unref> selection;
  // A path the backup does not hold does not stop the others. It only turns an otherwise complete
  // result into STATUS_LEFT_OUT.
  bool missing = false;
  if (!options.paths.empty()) {
    kp::Error error;
    kp::Unique<KpBackupListing, kp_backup_listing_free> listing(
        kp_backup_listing_new(info.get(), categories, password.get(), error.out()));
    if (!listing) {
      report_error(error.get(), 0, 0);
      return STATUS_FAILED;
    }
    selection.reset(kp_restore_selection_new());
    KpCategory holding = 0;
    for (const GivenPath &path : find_paths(listing.get(), categories, options.paths)) {
      if (path.categories == 0) {
        report_not_in_backup(path.given);
        missing = true;
        continue;
      }
      kp_restore_selection_add(selection.get(), path.normal.c_str());
      // Collects the categories in which paths were found. Asking for one picture while all
      // categories are allowed leaves just the one that holds it, so settings are not touched.
      holding |= path.categories;
    }
    // No message here, as each missing path has been reported in the loop above.
    if (holding == 0)
      return STATUS_FAILED;
    categories = holding;
  }

  bool settings = (categories & KP_CATEGORY_SETTINGS) != 0;
  // Set before any application is closed, so that too little space changes nothing. Both ways out
  // before the restore has started undo it, and a new early return in between has to do the same.
  if (settings && !kp_utils_set_restore_placeholder()) {
    kp_log_error("%s", _("back_fi_restore_insufficient_space"));
    complain("%s", _("back_fi_restore_insufficient_space"));
    return STATUS_FAILED;
  }
  if (InterruptWatch::pending()) {
    if (settings)
      kp_utils_unset_restore_placeholder();
    return STATUS_CANCELLED;
  }

  // Comes after the last check for Ctrl-C, so a restore cancelled up to then has closed nothing.
  kp_utils_kill_apps();
  kp::Error error;
  // Without paths the selection is null and the categories alone decide what is restored.
  if (!kp_backend_start_restore_selection(backend, info.get(), password.get(), categories,
                                          selection.get(), error.out())) {
    if (settings)
      kp_utils_unset_restore_placeholder();
    report_error(error.get(), 0, 0);
    return STATUS_FAILED;
  }
  Run run;
  run.backend = backend;
  run.on_conflict = options.on_conflict;
  run_backend(&run);

  bool complete = false;
  bool left_out = false;
  if (run.outcome == Outcome::FAILED) {
    // A failed run tells only its error. A cancelled one goes the other way, since files may have
    // been written before it stopped.
    report_error(run.error.get(), 0, 0);
  } else {
    complete = report_restore(backend);
    left_out = report_left_out(backend);
    report_paths(kp_backend_get_damaged(backend),
                 "%u file was damaged in the backup and not restored:",
                 "%u files were damaged in the backup and not restored:");
    GPtrArray *not_found = kp_backend_get_not_found(backend);
    for (guint i = 0; i < not_found->len; i++)
      report_not_in_backup(static_cast<const char *>(g_ptr_array_index(not_found, i)));
    // Paths that the backend did not meet while it ran count the same as those missing from the
    // listing.
    missing = missing || not_found->len > 0;
  }

  // Done for failed and cancelled runs too. A state that cannot be saved is told but does not
  // change the exit status.
  if (settings) {
    // The settings take effect only at the next start, where the application
    // reports this outcome again.
    if (!kp_backend_save_last_restore(backend))
      complain("The restore state could not be saved.");
    say("Restart the device to finish the restore.");
  }

  // Tested before the outcome: the user's wish to stop decides the status even if the backend
  // still finished or failed.
  if (run.stopped || run.outcome == Outcome::CANCELLED)
    return STATUS_CANCELLED;
  if (run.outcome != Outcome::FINISHED || !complete)
    return STATUS_FAILED;
  // Reached only when each category came through; single files or paths may still be missing.
  return left_out || missing ? STATUS_LEFT_OUT : STATUS_DONE;
}

int command_verify(KpBackend *backend, const Options &options)
{
  InterruptWatch interrupts;
  KpTarget *target = nullptr;
  BackupPtr info(nullptr, kp_backup_info_unref);
  if (Status status =
          open_backup(options, _("back_fi_restore_memory_card_not_found"), &info, &target);
      status != STATUS_DONE)
    return status;
  Password password;
  if (Status status = read_backup_password(info.get(), options, &password, InterruptWatch::pending);
      status != STATUS_DONE)
    return status;
  // Catches a Ctrl-C from the time the backup was opened and its password checked, before the
  // check is started.
  if (InterruptWatch::pending())
    return STATUS_CANCELLED;

  kp::Error error;
  if (!kp_backend_start_check(backend, info.get(), password.get(), error.out())) {
    kp_log_warning("%s", error.message());
    complain("%s", kp_error_utils_get_check_message(error.get()));
    return STATUS_FAILED;
  }
  Run run;
  run.backend = backend;
  run_backend(&run);
  if (run.outcome == Outcome::FAILED) {
    complain("%s", kp_error_utils_get_check_message(run.error.get()));
    return STATUS_FAILED;
  }
  // With failure handled above, this leaves a check that was cancelled. Its partial result is not
  // shown.
  if (run.outcome != Outcome::FINISHED)
    return STATUS_CANCELLED;

  KpCheckResult *result = kp_backend_get_check_result(backend);
  // Its archives are checked all the same: they are what can be restored.
  bool damaged = kp_backup_info_get_is_damaged(info.get());
  if (damaged)
    say("metadata: damaged (missing or unreadable)");
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
    KpCategory category = kp_category_from_index(i);
    // A category that was not checked gets no line, so that silence is not mistaken for intact.
    if ((kp_check_result_get_checked(result) & category) == 0)
      continue;
    if (kp_check_result_get_problem(result, category) == KP_CHECK_INTACT)
      say("%s: intact", kp_category_to_non_translated_string(category));
    else
      say("%s: damaged (%s)", kp_category_to_non_translated_string(category),
          escaped(kp_check_result_get_detail(result, category)).c_str());
  }
  // Damage to the metadata alone is enough to fail, even if each archive is intact. Unlike ls,
  // which reports damage as STATUS_LEFT_OUT, verify treats it as a failure.
  return !damaged && kp_check_result_get_damaged(result) == 0 ? STATUS_DONE : STATUS_FAILED;
}

}  // namespace kp::cli
