// vesk-backup-cli: backups from a script or a terminal, through the same
// engine as the application (targets, backend, archiver, saved state) and
// without a display.
#include <glib.h>
#include <glib/gstdio.h>
#include <gsf/gsf-utils.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kp-auto-settings.h"
#include "kp-backup-locations.h"
#include "kp-backup-name.h"
#include "kp-cli.h"
#include "kp-config.h"
#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-log.h"
#include "kp-target-manager.h"
#include "kp-utils.h"
#include "kp-utils-state.h"
#include "vesk.h"

namespace {

using namespace kp::cli;

// Each command's usage lines and what it does: `--help` prints them all,
// `help COMMAND` the one.
struct CommandHelp {
  // Matched exactly, case included, by find_command.
  const char *name;
  // Both texts end with a newline of their own, since print_help puts them one after another
  // without a separator.
  const char *usage;
  const char *text;
};

// The order here is the order of the help. An entry only documents a command: parse_command_line
// has to accept its word and run_command has to dispatch it as well.
constexpr CommandHelp kCommands[] = {
    {"list", "  vesk-backup-cli list [--json]\n",
     "  list      the backups on the mounted cards, newest first, a damaged one with\n"
     "            a last field \"damaged\"; --json prints one JSON object per backup\n"
     "            and line (name, card: internal or external, card_name: as the\n"
     "            device shows it, in its language; time, protected, automatic,\n"
     "            categories, size, files, damaged), null for what the backup does\n"
     "            not tell\n"},
    {"backup",
     "  vesk-backup-cli backup NAME [--card internal|external] [--categories LIST]\n"
     "                              [--password-file FILE] [--replace]\n",
     "  backup    makes a backup (on the only card, the one --card names, or the\n"
     "            internal card); --replace replaces a backup of the same name\n"},
    {"ls",
     "  vesk-backup-cli ls NAME [--card internal|external] [--category LIST]\n"
     "                          [--password-file FILE] [--json] [PATH...]\n",
     "  ls        the files a backup holds, read from its archives without restoring\n"
     "            anything: one a line, category, size in bytes, time (ISO 8601,\n"
     "            local) and path, tab-separated; with PATHs only the files at or\n"
     "            below them; --json prints one JSON object per file and line\n"
     "            (category, path, size, time, mode)\n"},
    {"restore",
     "  vesk-backup-cli restore NAME [--card internal|external] [--categories LIST]\n"
     "                               [--path PATH]... [--password-file FILE]\n"
     "                               [--on-conflict ask|overwrite|skip|cancel]\n",
     "  restore   restores a backup from the card that holds it (or the one --card\n"
     "            names), or with --path only those files and folders (each folder\n"
     "            with everything below it) of the categories; --on-conflict answers\n"
     "            the question about device files newer than the backed-up ones (ask\n"
     "            needs a terminal and otherwise skips). It writes only where this\n"
     "            device backs each category up, never through a symbolic link;\n"
     "            entries elsewhere are left out. A damaged archive gives back every\n"
     "            intact file and names the damaged ones. The settings and the list\n"
     "            of applications are restored whole: they replace the device's,\n"
     "            newer ones too, whatever --on-conflict says\n"},
    {"delete", "  vesk-backup-cli delete NAME [--card internal|external]\n",
     "  delete    removes a backup from its card (or the one --card names)\n"},
    {"verify",
     "  vesk-backup-cli verify NAME [--card internal|external] [--password-file FILE]\n",
     "  verify    reads every archive of a backup in full and checks it\n"},
    {"schedule",
     "  vesk-backup-cli schedule [off|daily|weekly] [--keep N] [--card internal|external|any]\n"
     "                           [--categories LIST] [--remind DAYS]\n",
     "  schedule  sets what it is given of the automatic backup and prints its\n"
     "            settings: how often (off by default), the card (any: the one that\n"
     "            holds the newest backup), the categories, how many automatic backups\n"
     "            to keep (1-10, 3 by default), and after how many days without a\n"
     "            backup the window reminds (7 by default, 0 never); daily or weekly\n"
     "            enables the timer vesk-backup-auto.timer of this user through\n"
     "            systemctl --user and off disables it. Automatic backups are not\n"
     "            protected by a password\n"},
    {"auto", "  vesk-backup-cli auto [--now]\n",
     "  auto      makes an automatic backup when one is due (the last one was made\n"
     "            a day or a week of dates ago) or at once with --now and then\n"
     "            removes the oldest automatic backups beyond the number to keep,\n"
     "            never a backup made otherwise. Not due, no card, too little room or\n"
     "            a backup in use: it says which, changes nothing and exits with 0\n"},
    {"help", "  vesk-backup-cli help [COMMAND]\n",
     "  help      this text, or what the command does and takes\n"},
};

// Goes straight after the usage lines of all commands, so it has their indentation; the help of a
// single command leaves it out.
constexpr const char *kOtherUsage = "  vesk-backup-cli --version | --help\n";

// The newlines at both ends make the blank lines between the usage block and the descriptions.
constexpr const char *kIntroduction =
    "\n"
    "Backs up to and restores from the memory cards, as the Backup application does.\n"
    "\n";

// Ends both forms of the help. Its leading newline sets it off from the command text before it,
// which ends with a single line end.
constexpr const char *kDetails =
    "\n"
    "NAME is a backup's name, without leading and trailing spaces (they are\n"
    "dropped, and the command says so). A new backup's name has at most 50\n"
    "characters, none of ? \" / \\ * < > : | nor a control character, and does\n"
    "not end with a full stop. A name that begins with \"-\" goes after \"--\".\n"
    "restore, verify and delete refuse a name that both cards hold; --card\n"
    "chooses one.\n"
    "\n"
    "LIST is given with --categories or --category and is a comma-separated list\n"
    "of emails, contacts, documents, media, bookmarks, settings, applications,\n"
    "other, or \"all\" (the default).\n"
    "PATH is where a file or folder is restored to, as ls prints it (its escapes\n"
    "are understood) or as the file system has it; a relative one is taken from\n"
    "the current directory, and a trailing slash makes no difference.\n"
    "The password of a protected backup comes from --password-file (\"-\" for\n"
    "standard input), its first line without the line end (LF or CRLF); an empty\n"
    "one is an error. Without --password-file a terminal is asked. A backup is\n"
    "protected when a password is given; an empty answer to the question makes a\n"
    "plain backup.\n"
    "\n"
    "A backup is damaged when its record of what it holds (backup.metadata) is\n"
    "missing or unreadable: it holds the categories of the archives it has, and is\n"
    "protected when they are encrypted; its time and size are unknown. It can be\n"
    "verified, restored from its archives and deleted, and a new backup of its name\n"
    "needs --replace.\n"
    "\n"
    "A symbolic link within the documents or a location is backed up and restored\n"
    "as a link, never followed; one in the documents that leads out of them is\n"
    "left out (one in a location is followed, its file stored). A restore makes a\n"
    "link only where it leads within the places of its category. Empty folders\n"
    "are kept.\n"
    "\n"
    "A category that is not restored is named with the reason and where it was\n"
    "met: no permission, a read-only file system, a folder that does not exist,\n"
    "its archive missing from the backup, no space (with the free space then and\n"
    "what was still needed), in use.\n"
    "\n"
    "Exit status: 0 done, 1 failed (a restore: some category not wholly restored),\n"
    "2 usage error, 3 done but some files were left out (listed on standard\n"
    "error; links that lead out of the documents too): for ls and restore --path\n"
    "also a damaged archive, or a PATH the backup does not hold when others were\n"
    "found (1 when none was), 130 cancelled.\n";


// The result points into kCommands, so it stays valid for the whole run and print_help can compare
// it by address. An unknown name, the empty one included, gives nullptr.
const CommandHelp *find_command(const std::string &name)
{
  for (const CommandHelp &c : kCommands)
    if (name == c.name)
      return &c;
  return nullptr;
}

// With nullptr prints the usage lines of all commands, then the introduction, all descriptions and
// the details; otherwise the usage, description and details of the one command. The pointer has to
// come from find_command, because entries are told apart by address and not by name.
void print_help(const CommandHelp *only)
{
  std::printf("Usage:\n");
  for (const CommandHelp &c : kCommands)
    if (only == nullptr || only == &c)
      std::printf("%s", c.usage);
  if (only != nullptr) {
    std::printf("\n%s%s", only->text, kDetails);
    return;
  }
  std::printf("%s%s", kOtherUsage, kIntroduction);
  for (const CommandHelp &c : kCommands)
    std::printf("%s", c.text);
  std::printf("%s", kDetails);
}

// The session bus carries "backup_start" and "backup_finish" to the desktop.
// It is used only where one runs: connecting would otherwise launch a bus.
vesk_context_t *open_session_context()
{
  // Two signs of a running bus are accepted: a non-empty address in the environment, or else a
  // socket named "bus" in the user's runtime directory. An address that is set but empty counts as
  // not set.
  const char *address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  bool have_bus = address != nullptr && address[0] != '\0';
  if (!have_bus) {
    kp::CharPtr socket(g_build_filename(g_get_user_runtime_dir(), "bus", nullptr));
    have_bus = g_file_test(socket.get(), G_FILE_TEST_EXISTS);
  }
  // Running without a context is a normal case, for instance from a script outside a desktop
  // session; main hands the nullptr on and skips the deinitialising.
  if (!have_bus)
    return nullptr;
  // Not the application's own name: both may run at once.
  return vesk_initialize("backup_cli", KP_VERSION, FALSE, nullptr);
}

// Declared apart from the definition because GCC takes the format attribute only on a declaration;
// with it the compiler checks the arguments of each call.
int usage_error(const char *format, ...) G_GNUC_PRINTF(1, 2);

// Returns STATUS_USAGE, so that a caller can tell the user and leave in one return statement. The
// text goes to standard error, which keeps standard output free for results.
int usage_error(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  kp::CharPtr text(g_strdup_vprintf(format, args));
  va_end(args);
  std::fprintf(stderr, "vesk-backup-cli: %s\nTry \"vesk-backup-cli --help\".\n", text.get());
  return STATUS_USAGE;
}

// The names rule of the window. The name of a backup on a card need only be
// one directory of the backups directory: it may have been made otherwise.
int check_name(const char *given, bool new_backup, std::string *name)
{
  // Receives the name to use. The temporary CharPtr further down owns it just until the end of
  // that statement, by when the std::string has its own copy.
  char *checked = nullptr;
  KpBackupNameProblem problem = kp_backup_name_check(
      given, new_backup ? KP_BACKUP_NAME_NEW : KP_BACKUP_NAME_EXISTING, &checked);
  if (problem != KP_BACKUP_NAME_OK) {
    kp::CharPtr message(kp_backup_name_get_message(problem));
    return usage_error("%s", message.get());
  }
  *name = kp::CharPtr(checked).get();
  // A name that was changed is told but accepted: " Holiday " goes on as "Holiday", and the
  // command works with the trimmed one from here on.
  if (*name != given)
    complain(_("back_cli_name_trimmed"), name->c_str());
  return STATUS_DONE;
}

// Raw results of the option parser, which writes straight into these fields; parse_command_line
// checks them and copies them into Options. It owns its strings, so it is passed by pointer: a
// copy would free them a second time.
struct Parsed {
  gboolean version = FALSE;
  gboolean help = FALSE;
  gboolean replace = FALSE;
  gboolean json = FALSE;
  gboolean now = FALSE;
  // G_MININT: not given.
  int keep = G_MININT;
  // Not 0, which is a valid value that turns the reminder off, and not -1, which has to be refused
  // when typed.
  int remind = G_MININT;
  char *card = nullptr;
  char *categories = nullptr;
  char *password_file = nullptr;
  char *on_conflict = nullptr;
  // Another spelling of --categories; the parser swaps it into that field, so that later code
  // looks at one only.
  char *category = nullptr;
  char **paths = nullptr;
  // The command and its arguments as bytes, "--" taken out: what follows it
  // is no option.
  char **words = nullptr;
  // Runs on every way out of main, after a failed parse too. Fields that no option filled are
  // still nullptr, which g_free and g_strfreev accept.
  ~Parsed()
  {
    g_strfreev(words);
    g_strfreev(paths);
    g_free(category);
    g_free(card);
    g_free(categories);
    g_free(password_file);
    g_free(on_conflict);
  }
};

// Returns STATUS_DONE with *options filled or with version or help set, and otherwise STATUS_USAGE
// once the user has been told. The order matters: first the options as such, then the command and
// its words, then whether the command takes each option, and the values last, so that a value is
// not judged for a command that has no use for it.
int parse_command_line(int argc, char **argv, Parsed *parsed, Options *options)
{
  // Paths and words are taken as FILENAME so that their bytes stay as the file system has them; a
  // STRING is converted to UTF-8 by GLib, and one that cannot be converted is an error.
  const GOptionEntry entries[] = {
      {"card", 0, 0, G_OPTION_ARG_STRING, &parsed->card, nullptr, nullptr},
      {"categories", 0, 0, G_OPTION_ARG_STRING, &parsed->categories, nullptr, nullptr},
      {"category", 0, 0, G_OPTION_ARG_STRING, &parsed->category, nullptr, nullptr},
      {"path", 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &parsed->paths, nullptr, nullptr},
      {"password-file", 0, 0, G_OPTION_ARG_FILENAME, &parsed->password_file, nullptr, nullptr},
      {"replace", 0, 0, G_OPTION_ARG_NONE, &parsed->replace, nullptr, nullptr},
      {"on-conflict", 0, 0, G_OPTION_ARG_STRING, &parsed->on_conflict, nullptr, nullptr},
      {"json", 0, 0, G_OPTION_ARG_NONE, &parsed->json, nullptr, nullptr},
      {"keep", 0, 0, G_OPTION_ARG_INT, &parsed->keep, nullptr, nullptr},
      {"remind", 0, 0, G_OPTION_ARG_INT, &parsed->remind, nullptr, nullptr},
      {"now", 0, 0, G_OPTION_ARG_NONE, &parsed->now, nullptr, nullptr},
      {"version", 0, 0, G_OPTION_ARG_NONE, &parsed->version, nullptr, nullptr},
      {"help", 'h', 0, G_OPTION_ARG_NONE, &parsed->help, nullptr, nullptr},
      {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &parsed->words, nullptr, nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  GOptionContext *context = g_option_context_new(nullptr);
  // GLib's own --help would print its generated text and exit the process. Switched off, the
  // option falls to the entry above and main prints the help of this program.
  g_option_context_set_help_enabled(context, FALSE);
  g_option_context_add_main_entries(context, entries, nullptr);
  kp::Error error;
  // Works on this function's own copies of argc and argv, so main's are not changed. The context
  // is freed before the result is looked at, which covers the failing returns too.
  gboolean ok = g_option_context_parse(context, &argc, &argv, error.out());
  g_option_context_free(context);
  if (!ok) {
    // A backup name such as "-old" is taken for options and ends up here, hence the hint about
    // "--".
    if (g_error_matches(error.get(), G_OPTION_ERROR, G_OPTION_ERROR_UNKNOWN_OPTION))
      return usage_error("%s (a name that begins with \"-\" goes after \"--\")",
                         error.message());
    return usage_error("%s", error.message());
  }
  // Leaves before the words are looked at, so --help works without a command. Since options->name
  // is still empty then, "verify --help" prints the whole help and not that of verify.
  if (parsed->version || parsed->help)
    return STATUS_DONE;

  // The array stays nullptr when there are no words at all, and g_strv_length does not take that.
  const int count = parsed->words != nullptr ? static_cast<int>(g_strv_length(parsed->words)) : 0;
  char **words = parsed->words;
  if (count < 1)
    return usage_error("no command given");
  options->command = words[0];
  const std::string &command = options->command;
  if (command == "help") {
    if (count > 2)
      return usage_error("unexpected argument \"%s\"", words[2]);
    if (count == 2 && find_command(words[1]) == nullptr)
      return usage_error("unknown command \"%s\"", words[1]);
    // For help the name field carries the command to explain, empty for all of them. Only a word
    // that find_command knows gets this far.
    options->name = count == 2 ? words[1] : "";
    return STATUS_DONE;
  }
  bool is_ls = command == "ls";
  // Commands whose second word is the name of a backup and goes through check_name.
  bool named = command == "backup" || command == "restore" || command == "delete" ||
               command == "verify" || is_ls;
  bool is_schedule = command == "schedule", is_auto = command == "auto";
  if (!named && command != "list" && !is_schedule && !is_auto)
    return usage_error("unknown command \"%s\"", command.c_str());
  // schedule takes its state as an optional word.
  int expected = named || (is_schedule && count > 1) ? 2 : 1;
  // Only a named command can fall short here: schedule expects a second word only when there is
  // one. With "schedule" alone 1 is expected, with "schedule daily" 2, and in "schedule daily
  // weekly" the third word is refused below.
  if (count < expected)
    return usage_error("%s needs the name of a backup", command.c_str());
  // ls takes the paths to list after the name.
  if (count > expected && !is_ls)
    return usage_error("unexpected argument \"%s\"", words[expected]);
  // For ls expected is 2, so the loop starts behind the command and the name; for other commands
  // it does not run.
  for (int i = expected; is_ls && i < count; i++)
    options->paths.emplace_back(words[i]);
  // Parsed only to refuse a wrong word early; the word itself is kept, and an empty
  // options->schedule means that none was given.
  if (is_schedule && count == 2) {
    KpAutoSchedule schedule;
    if (!kp_auto_schedule_from_string(words[1], &schedule))
      return usage_error("schedule takes off, daily or weekly, not \"%s\"", words[1]);
    options->schedule = words[1];
  }
  if (named) {
    // Only backup makes a name, so only it is held to the rules for new ones; the others must be
    // able to reach a backup that already has an unusual name.
    int status = check_name(words[1], command == "backup", &options->name);
    if (status != STATUS_DONE)
      return status;
  }

  // Gives 0 for an option that is absent or allowed, and otherwise STATUS_USAGE after the message.
  auto refuse = [&](bool given, const char *option, bool allowed) {
    return given && !allowed ? usage_error("%s does not take %s", command.c_str(), option) : 0;
  };
  bool is_backup = command == "backup", is_restore = command == "restore";
  if (parsed->category != nullptr && parsed->categories != nullptr)
    return usage_error("give --categories or --category, not both");
  // The swap leaves each string with exactly one owner, so Parsed still frees it once.
  if (parsed->category != nullptr)
    std::swap(parsed->categories, parsed->category);
  // Joined with | and not || so that every check runs and each wrong option is named at once:
  // "list --replace --now" gives two messages. The results are 0 or 2, so the sum of the bits is
  // again 0 or STATUS_USAGE. The language does not fix the order in which the operands are
  // evaluated, so nothing may depend on the order of the messages.
  if (int s = refuse(parsed->card != nullptr, "--card", named || is_schedule) |
              refuse(parsed->categories != nullptr, "--categories",
                     is_backup || is_restore || is_schedule || is_ls) |
              refuse(parsed->paths != nullptr, "--path", is_restore) |
              refuse(parsed->keep != G_MININT, "--keep", is_schedule) |
              refuse(parsed->remind != G_MININT, "--remind", is_schedule) |
              refuse(parsed->now, "--now", is_auto) |
              refuse(parsed->password_file != nullptr, "--password-file",
                     is_backup || is_restore || command == "verify" || is_ls) |
              refuse(parsed->replace, "--replace", is_backup) |
              refuse(parsed->on_conflict != nullptr, "--on-conflict", is_restore) |
              refuse(parsed->json, "--json", command == "list" || is_ls))
    return s;

  if (parsed->card != nullptr) {
    if (strcmp(parsed->card, "internal") == 0)
      options->card = Card::INTERNAL;
    else if (strcmp(parsed->card, "external") == 0)
      options->card = Card::EXTERNAL;
    else if (is_schedule && strcmp(parsed->card, "any") == 0)
      options->card = Card::ANY;
    else if (is_schedule)
      return usage_error("--card takes internal, external or any, not \"%s\"", parsed->card);
    else
      return usage_error("--card takes internal or external, not \"%s\"", parsed->card);
    options->card_given = true;
  }
  if (parsed->keep != G_MININT) {
    // Compared with G_MININT first, so "--keep=-1" is out of range here and cannot pass for the -1
    // that means "not given" in Options.
    if (parsed->keep < KP_AUTO_KEEP_MIN || parsed->keep > KP_AUTO_KEEP_MAX)
      return usage_error("--keep takes %d to %d, not %d", KP_AUTO_KEEP_MIN, KP_AUTO_KEEP_MAX,
                         parsed->keep);
    options->keep = parsed->keep;
  }
  if (parsed->remind != G_MININT) {
    // Zero is let through because it turns the reminder off.
    if (parsed->remind < 0 || parsed->remind > KP_AUTO_REMIND_MAX)
      return usage_error("--remind takes 0 to %d days, not %d", KP_AUTO_REMIND_MAX,
                         parsed->remind);
    options->remind = parsed->remind;
  }
  options->now = parsed->now;
  if (parsed->categories != nullptr) {
    // Without the option the set stays KP_CATEGORY_ALL; categories_given keeps that default apart
    // from a list that was typed, "all" included.
    if (!kp_category_set_from_keywords(parsed->categories, &options->categories))
      return usage_error("\"%s\" is no list of categories", parsed->categories);
    options->categories_given = true;
  }
  if (parsed->password_file != nullptr) {
    options->password_file = parsed->password_file;
    // Kept beside the string, so that an option given with an empty file name still counts as
    // given.
    options->password_file_given = true;
  }
  // Only restore gets here with paths, since --path was refused for the others; so these never mix
  // with the PATH words of ls in the same vector.
  for (char **path = parsed->paths; path != nullptr && *path != nullptr; path++) {
    if (**path == '\0')
      return usage_error("--path needs a path");
    options->paths.emplace_back(*path);
  }
  options->replace = parsed->replace;
  options->json = parsed->json;
  // Left out, the answer stays OnConflict::ASK from the defaults of Options.
  if (parsed->on_conflict != nullptr) {
    const std::string answer = parsed->on_conflict;
    if (answer == "ask")
      options->on_conflict = OnConflict::ASK;
    else if (answer == "overwrite")
      options->on_conflict = OnConflict::OVERWRITE;
    else if (answer == "skip")
      options->on_conflict = OnConflict::SKIP;
    else if (answer == "cancel")
      options->on_conflict = OnConflict::CANCEL;
    else
      return usage_error("--on-conflict takes ask, overwrite, skip or cancel, not \"%s\"",
                         answer.c_str());
  }
  return STATUS_DONE;
}

// The return value becomes the exit status. Commands that only look at or delete backups, or
// change the schedule, are dispatched first, so no backend is made for them.
int run_command(const Options &options)
{
  if (options.command == "list")
    return command_list(options);
  if (options.command == "delete")
    return command_delete(options);
  if (options.command == "ls")
    return command_ls(options);
  if (options.command == "schedule")
    return command_schedule(options);

  // The backend and its target manager, as the application's main window
  // makes them.
  kp::Ref<KpBackend> backend(kp_backend_new());
  // Ctrl-C before the command runs does what the window's early Cancel does.
  kp_backend_set_backup_wait(backend.get(), 0);
  // The backend is held by this function's Ref, which lets go of it on return and so before main
  // starts shutting down what the backend may rely on.
  if (options.command == "backup")
    return command_backup(backend.get(), options);
  if (options.command == "auto")
    return command_auto(backend.get(), options);
  if (options.command == "verify")
    return command_verify(backend.get(), options);
  // Needs no test of its own: parse_command_line has refused unknown words, and main has dealt
  // with help. A new command needs its branch above, or it would run as a restore.
  return command_restore(backend.get(), options);
}

}  // namespace

int main(int argc, char **argv)
{
  // Comes before the parsing, because complaints about the command line, such as those on a backup
  // name, are translated already.
  kp_i18n_set_locale();
  kp_i18n_init(KP_LOCALEDIR);

  Parsed parsed;
  Options options;
  // Done before any start-up, so a usage error, --version and the help leave from here without a
  // log, a state directory or a bus connection, and with nothing to shut down.
  int status = parse_command_line(argc, argv, &parsed, &options);
  if (status != STATUS_DONE)
    return status;
  if (parsed.version) {
    std::printf("vesk-backup-cli %s\n", KP_VERSION);
    return STATUS_DONE;
  }
  if (parsed.help || options.command == "help") {
    // The name was checked while parsing, so nullptr, which prints everything, is passed only when
    // no command was named.
    print_help(options.name.empty() ? nullptr : find_command(options.name));
    return STATUS_DONE;
  }

  // The application's start-up, without the toolkit and its window.
  kp_log_start();
  // libgsf has to be initialised before the first of its streams is made.
  gsf_init();
  kp::CharPtr state_dir(kp_utils_get_state_dir());
  // An existing directory counts as success. A failure is only logged and the command goes on,
  // since it may not need the directory.
  if (g_mkdir_with_parents(state_dir.get(), 0755) != 0)
    kp_log_warning("Couldn't create backup directory: %s", state_dir.get());
  kp_config_init(nullptr);
  kp_backup_locations_init(nullptr);
  vesk_context_t *context = open_session_context();
  // Set before the command runs, because BackupAnnounced sends its signals through kp_utils, which
  // has no context parameter.
  kp_utils_set_vesk_context(context);

  // Kept and not returned at once, so that the shutdown below follows a failed or cancelled
  // command too.
  status = run_command(options);

  kp_target_manager_shutdown();
  // Cleared before the context is deinitialised, so that kp_utils is never left with a pointer to
  // a context that is gone.
  kp_utils_set_vesk_context(nullptr);
  if (context != nullptr)
    vesk_deinitialize(context);
  gsf_shutdown();
  kp_config_shutdown();
  kp_backup_locations_shutdown();
  // Stopped last, so that the steps before it can still write to the log.
  kp_log_stop();
  return status;
}
