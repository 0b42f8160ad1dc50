// Restores through the real backend: a backup written by the real backup side
// onto a tmpfs card, the worker thread and the real main loop, conflicts
// answered by a handler on the backend's "conflict" signal while the worker
// really waits. The device tree lives in scratch directories; the system
// directories the restore touches are covered by overlays.
// test-modules: kp-backend kp-target-manager kp-config kp-backup-locations kp-user-files kp-utils
#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gsf-input-crypt.h"
#include "kp-backend.h"
#include "kp-backup-info.h"
#include "kp-backup-locations.h"
#include "kp-config.h"
#include "kp-holders.h"
#include "kp-restore-failure.h"
#include "kp-restore-selection.h"
#include "kp-target-manager.h"
#include "kp-test-open-gate.h"
#include "kp-test.h"
#include "kp-user-files.h"
#include "kp-utils-state.h"
#include "vesk-gsf.h"

namespace {

using kp::test::read_file;
using kp::test::write_file;

// One call of the "conflict" signal as on_conflict() received it. The path is the device's name
// that is in the way, not the numbered name a file may get instead, and the times are in seconds.
struct Conflict {
  KpEventConflictType type;
  std::string path;
  glong existing_time;
  glong backup_time;
};

using kp::test::FileState;

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string &path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Uses stat and so follows links: a link to a directory is a directory here.
bool is_dir(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FileState state_of(const std::string &path) { return kp::test::file_state(path); }

// Sets whole seconds with no fraction, so a time read back in seconds compares exactly. The access
// time gets the same value.
void set_mtime(const std::string &path, time_t mtime)
{
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

time_t mtime_of(const std::string &path) { return state_of(path).mtime; }

// The path is passed as an argument without a shell, so spaces and accents need no quoting. A path
// that does not exist is no error, as "rm -f" accepts it.
void remove_tree(const std::string &path)
{
  const char *argv[] = {"rm", "-rf", path.c_str(), nullptr};
  g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
               nullptr, nullptr, nullptr, nullptr);
}

// Gives 0 for a clean exit, 1 for a failed one or a signal, and -1 when the program could not be
// started. The callers compare with 0.
int run(const std::vector<std::string> &args)
{
  std::vector<char *> argv;
  // The pointers refer to the strings in args, which outlive the synchronous call.
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  int status = -1;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                    nullptr, &status, nullptr))
    return -1;
  return g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
}

// Random bytes do not compress, so deflate stores them and they can be found again unchanged in an
// archive. The upper bound of the range is exclusive, hence 256.
std::string random_bytes(size_t length)
{
  std::string bytes(length, '\0');
  for (char &c : bytes)
    c = static_cast<char>(g_random_int_range(0, 256));
  return bytes;
}

// One turn of the main loop, or a short pause when nothing was pending.
void pump()
{
  if (!g_main_context_iteration(nullptr, FALSE))
    g_usleep(10000);
}

// Lists files in all levels, but no directories: an empty folder leaves no trace in the result. A
// directory that is missing or cannot be opened gives an empty list, and the order is that of the
// file system.
std::vector<std::string> files_below(const std::string &dir)
{
  std::vector<std::string> found;
  GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
  if (d == nullptr)
    return found;
  while (const char *name = g_dir_read_name(d)) {
    std::string path = dir + "/" + name;
    if (is_dir(path)) {
      for (const std::string &inner : files_below(path))
        found.push_back(inner);
    } else {
      found.push_back(path);
    }
  }
  g_dir_close(d);
  return found;
}

// Fixture for restores. A test writes device files with put(), calls start(), makes a backup with
// backup(), changes or removes the device files, and then calls restore() and looks at the
// outcome, the recorded conflicts and the backend's reports. The KpBackupInfo from backup()
// belongs to the test, which unrefs it at its end.
class Restore : public testing::Test {
 protected:
  void SetUp() override
  {
    KP_REQUIRE_PRIVATE_NS();
    // Fixed so that the mode of a directory made by the restore can be foretold: 0777 without 022
    // is 0755.
    umask(022);
    kp::test::overlay_system_dir("/etc");
    // The scripts below report here: "log" and "transform" hold what they were called with, while
    // "gate" and "blocked" let a test hold the daemon's stop and see that it waits.
    calls_ = kp::test::scratch_dir("calls");
    // This version ends up in the metadata of the backups made here. One test replaces it there to
    // get an older backup.
    write_file("/etc/vesk_software_version", "R3XR_TEST\n");
    write_file("/etc/vesk/vesk-addressbook-stop.sh",
               "#!/bin/sh\necho abook >> " + calls_ + "/log\n", 0755);
    // The configuration daemon's stop waits while the test holds the gate.
    write_file("/etc/vesk-af-init/gconf-daemon.sh",
               "#!/bin/sh\necho \"gconfd $1\" >> " + calls_ + "/log\n"
               "if [ -e " + calls_ + "/gate ]; then touch " + calls_ + "/blocked\n"
               "  while [ -e " + calls_ + "/gate ]; do sleep 0.05; done; fi\n", 0755);
    // Stands in the "always" directory. It records the list of restored files from its first
    // argument and then the version from its second, and the tests read both through transform().
    write_file("/etc/vesk-backup/restore.d/always/50-record",
               "#!/bin/sh\ncat \"$1\" >> " + calls_ + "/transform\n"
               "echo \"version $2\" >> " + calls_ + "/transform\n", 0755);

    card_ = kp::test::mount_card("card", "64M");
    g_setenv("MMC_MOUNTPOINT", card_.c_str(), TRUE);
    data_ = kp::test::scratch_dir("data");
    temp_ = kp::test::scratch_dir("backup-tmp");
    g_setenv("BACKUP_TMP", temp_.c_str(), TRUE);
    // The documents category lives here: the tests that restore MyDocs/notes.txt ask for
    // documents.
    g_setenv("MYDOCSDIR", (data_ + "/MyDocs").c_str(), TRUE);
    config_ = kp::test::scratch_dir("config");
    // Puts the gconf directory inside the data directory, so snapshots and remove_tree(data_)
    // cover it as well.
    write_file(config_ + "/vesk-backup.conf",
               "<backup-configuration><gconf-dir>" + data_ + "/gconf</gconf-dir>"
               "</backup-configuration>\n");
    // Built once data_ is known and kept as text, since some tests replace or extend it before the
    // configuration is written. The "auto" directory lies inside the emails one, and newer files
    // in it are overwritten without a question.
    locations_ = "<location type=\"dir\" category=\"emails\">" + data_ + "/mail</location>\n"
                 "<location type=\"dir\" category=\"emails\" auto=\"true\">" + data_ +
                 "/mail/auto</location>\n"
                 "<location type=\"dir\" category=\"contacts\">" + data_ + "/contacts</location>\n"
                 "<location type=\"dir\" category=\"media\">" + data_ + "/media</location>\n"
                 "<location type=\"dir\" category=\"settings\">" + data_ + "/settings</location>\n"
                 "<location type=\"dir\" category=\"applications\">" + data_ + "/apps</location>\n"
                 "<location type=\"dir\" category=\"other\">" + data_ + "/other</location>\n";
  }

  // The backend goes before the shared objects are shut down. Shutting these down lets the next
  // test initialise them from its own configuration directory. After a skip in SetUp() there is no
  // backend yet.
  void TearDown() override
  {
    if (backend_ != nullptr)
      g_object_unref(backend_);
    kp_target_manager_shutdown();
    kp_backup_locations_shutdown();
    kp_config_shutdown();
  }

  // Puts the extra elements inside the same locations element. A change made after start() takes
  // effect only when the test shuts the locations down and initialises them again.
  void write_locations(const std::string &extra = "")
  {
    write_file(config_ + "/applications/test.conf",
               "<backup-configuration><locations>\n" + locations_ + extra +
                   "</locations></backup-configuration>\n");
  }

  // Reads the configuration and the locations, and makes the backend.
  void start(const std::string &extra_locations = "")
  {
    // Has to be written before the initialisation below reads it.
    write_locations(extra_locations);
    kp_config_init(config_.c_str());
    kp_backup_locations_init(config_.c_str());
    backend_ = kp_backend_new();
    // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK needs. Such a
    // lambda captures nothing, so the fixture comes in as the user data.
    g_signal_connect(backend_, "finished", G_CALLBACK(+[](KpBackend *, gpointer self) {
                       static_cast<Restore *>(self)->outcome_ = "finished";
                     }), this);
    g_signal_connect(backend_, "cancelled", G_CALLBACK(+[](KpBackend *, gpointer self) {
                       static_cast<Restore *>(self)->outcome_ = "cancelled";
                     }), this);
    g_signal_connect(backend_, "error", G_CALLBACK(+[](KpBackend *, gpointer error, gpointer self) {
                       static_cast<Restore *>(self)->outcome_ =
                           std::string("error: ") + static_cast<GError *>(error)->message;
                     }), this);
    // The count runs over all operations of a test and is not reset by backup() or restore().
    g_signal_connect(backend_, "finalizing", G_CALLBACK(+[](KpBackend *, gpointer self) {
                       static_cast<Restore *>(self)->finalizing_++;
                     }), this);
    // The return value of this handler is the answer that the waiting worker gets.
    g_signal_connect(backend_, "conflict",
                     G_CALLBACK(+[](KpBackend *, gint type, gpointer uri, glong existing,
                                    glong backup, gpointer self) -> gint {
                       return static_cast<Restore *>(self)->on_conflict(
                           static_cast<KpEventConflictType>(type), G_FILE(uri), existing, backup);
                     }),
                     this);
  }

  // Answers are taken from the front of answers_, one for each question. A question without an
  // answer prepared fails the test but is still answered with "no", so that the worker goes on and
  // the restore ends.
  gint on_conflict(KpEventConflictType type, GFile *uri, glong existing, glong backup)
  {
    kp::CharPtr path(g_file_get_path(uri));
    conflicts_.push_back({type, path.get(), existing, backup});
    // The conflict state holds while the handler runs. Tests expect idle again after the end.
    EXPECT_EQ(kp_backend_get_state(backend_), KP_BACKEND_STATE_CONFLICT);
    if (answers_.empty()) {
      ADD_FAILURE() << "unexpected conflict about " << path.get();
      return KP_CONFLICT_RESPONSE_NO;
    }
    int answer = answers_.front();
    answers_.erase(answers_.begin());
    return answer;
  }

  // The first target the manager knows, or NULL when it found no card.
  KpTarget *target()
  {
    GList *targets = kp_target_manager_get_targets(kp_target_manager_get());
    return targets != nullptr ? KP_TARGET(targets->data) : nullptr;
  }

  // Iterates the real main loop until the operation has ended (a generous
  // guard against a hang, not a measurement).
  void wait_for_outcome()
  {
    gint64 deadline = g_get_monotonic_time() + 600 * G_USEC_PER_SEC;
    // A timer that does nothing but wake the blocking iteration below. Without it the deadline
    // would go unnoticed when no other event comes.
    guint tick = g_timeout_add(50, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (outcome_.empty() && g_get_monotonic_time() < deadline)
      g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    // Events still queued behind the outcome are handled here, so that they do not fall into the
    // next operation.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    ASSERT_FALSE(outcome_.empty()) << "the operation did not end";
  }

  // Backs up the categories onto the card and returns the backup's record.
  KpBackupInfo *backup(KpCategory categories, const char *password = nullptr)
  {
    // Only EXPECT can be used in a function that returns a value, so the steps that cannot go on
    // return nullptr by hand.
    KpTarget *card = target();
    EXPECT_NE(card, nullptr) << "the card was not found";
    if (card == nullptr)
      return nullptr;
    KpUserFiles *user_files = kp_user_files_new(categories);
    int files = 0;
    guint64 size = 0;
    // The totals are the sum of what the backend counts in the locations and what the user files
    // add.
    kp_backend_count_data(backend_, categories, &files, &size);
    files += kp_user_files_get_num_files(user_files, categories);
    size += kp_user_files_get_size(user_files, categories);
    // backup1, backup2 and so on, so that several backups of one test do not share a name.
    std::string name = "backup" + std::to_string(++backups_);
    outcome_.clear();
    kp::Error error;
    EXPECT_TRUE(kp_target_prepare_for_backup(card, error.out())) << error.message();
    EXPECT_TRUE(kp_backend_start_backup(backend_, card, user_files, name.c_str(), password,
                                        time(nullptr), categories, files, size, error.out()))
        << error.message();
    wait_for_outcome();
    // The list was handed to the backup that has just run, so it is freed after the wait and not
    // before.
    kp_user_files_free(user_files);
    EXPECT_EQ(outcome_, "finished");
    kp::Ref<GFile> backups(g_file_new_for_uri(kp_target_get_backups_uri(card)));
    KpBackupInfo *info = kp_backup_info_list_get_by_name(backups.get(), name.c_str());
    EXPECT_NE(info, nullptr) << "backup " << name << " not found";
    if (info == nullptr)
      return nullptr;
    // Set in the record, while restore() passes its own password too: a test can make a backup
    // with "right" and restore it with "wrong".
    kp_backup_info_set_password(info, password);
    // The card's directory monitor makes the new backup known to the manager.
    gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (kp_target_manager_get_target_from_backup(kp_target_manager_get(), info) == nullptr &&
           g_get_monotonic_time() < deadline)
      pump();
    return info;
  }

  // Restores and waits; the handler answers conflicts from answers_.
  void restore(KpBackupInfo *info, KpCategory categories, const char *password = nullptr)
  {
    ASSERT_NE(info, nullptr);
    // Cleared before the start, because wait_for_outcome() takes a non-empty outcome for the end.
    // The prepared answers are left alone, as a test sets them just before this call.
    outcome_.clear();
    conflicts_.clear();
    kp::Error error;
    ASSERT_TRUE(kp_backend_start_restore(backend_, info, password, categories, error.out()))
        << error.message();
    wait_for_outcome();
  }

  // Gives -1 when the backend has no failure record. The tests also expect -1 for a category that
  // did not fail while others did.
  KpRestoreFailureReason reason(KpCategory category)
  {
    KpRestoreFailure *failure = kp_backend_get_restore_failure(backend_);
    return failure != nullptr ? kp_restore_failure_get_category_reason(failure, category)
                              : static_cast<KpRestoreFailureReason>(-1);
  }

  std::string path(const std::string &relative) { return data_ + "/" + relative; }

  // Writes a device file with a mode and a modification time.
  void put(const std::string &relative, const std::string &content, unsigned mode = 0644,
           time_t mtime = 1600000000)
  {
    // The time is set second, because writing the file would change it again.
    write_file(path(relative), content, mode);
    set_mtime(path(relative), mtime);
  }

  // A tree with several categories, nested directories, odd names, empty
  // files and distinct modes and times.
  void make_tree()
  {
    // Eleven files. Each has its own time, 100 seconds from the next, and the modes differ, so
    // metadata that got attached to the wrong file shows in a snapshot.
    put("mail/inbox/msg 1.eml", "Subject: hello\n", 0600, 1600000100);
    put("mail/Ünïcödé 100% done.txt", "percent and accents", 0644, 1600000200);
    put("mail/auto/state.db", "auto state", 0640, 1600000300);
    put("contacts/addressbook.vcf", "BEGIN:VCARD\nEND:VCARD\n", 0644, 1600000400);
    put("media/a/b/c/deep.bin", random_bytes(100000), 0644, 1600000500);
    put("media/empty.dat", "", 0604, 1600000600);
    put("settings/app.ini", "[app]\nkey=value\n", 0640, 1600000700);
    put("gconf/%gconf.xml", "<gconf/>\n", 0600, 1600000800);
    put("apps/list.txt", "app-one\napp-two\n", 0644, 1600000900);
    put("other/x y/run me.sh", "#!/bin/sh\n", 0755, 1600001000);
    put("MyDocs/notes.txt", "my notes\n", 0664, 1600001100);
  }

  std::string log() { return read_file(calls_ + "/log"); }
  std::string transform() { return read_file(calls_ + "/transform"); }

  std::string card_, data_, temp_, config_, calls_, locations_;
  KpBackend *backend_ = nullptr;
  // Empty while an operation runs, then "finished", "cancelled" or "error: " with the message.
  std::string outcome_;
  int finalizing_ = 0;
  int backups_ = 0;
  std::vector<Conflict> conflicts_;
  std::vector<int> answers_;
};

// Maps the full path of each file below root to its content, mode and time. Directories are not
// part of it, so their modes need a check of their own.
std::map<std::string, FileState> snapshot(const std::string &root)
{
  std::map<std::string, FileState> files;
  for (const std::string &p : files_below(root))
    files[p] = state_of(p);
  return files;
}

// The parameter is the backup's password, with nullptr for a backup without one.
class RoundTrip : public Restore, public testing::WithParamInterface<const char *> {};

// The device is wiped between backup and restore, so what the second snapshot finds can only have
// come from the card.
TEST_P(RoundTrip, EveryCategoryComesBackWithContentModeAndTime)
{
  const char *password = GetParam();
  make_tree();
  // Files of several deflate pieces, compressible and not (the latter stored),
  // and enough small ones to keep every core busy.
  std::string text;
  // The numbers repeat after 977 lines, so the text deflates well but not to nothing. It ends just
  // past 1.1 million bytes.
  for (int i = 0; text.size() < 1100000; i++)
    text += "line " + std::to_string(i * 31 % 977) + " of the log\n";
  put("other/big.log", text, 0600, 1600002000);
  put("media/photo.jpg", random_bytes(600000), 0644, 1600002100);
  // Pieces of the text at growing offsets and lengths. The last one starts at 9999 and is 1337
  // bytes long, well inside it.
  for (int i = 0; i < 100; i++)
    put("other/many/" + std::to_string(i) + ".txt", text.substr(i * 101, 50 + i * 13), 0644,
        1600003000 + i);
  start();
  std::map<std::string, FileState> before = snapshot(data_);
  // 11 files from make_tree(), two large ones and 100 small ones.
  ASSERT_EQ(before.size(), 113u);

  // Emptied before the backup and not after it, so a call made by the backup would show in the
  // exact comparison of the log at the end.
  kp::test::write_file(calls_ + "/log", "");
  KpBackupInfo *info = backup(KP_CATEGORY_ALL, password);
  ASSERT_NE(info, nullptr);
  remove_tree(data_);
  g_mkdir(data_.c_str(), 0755);

  restore(info, KP_CATEGORY_ALL, password);
  EXPECT_EQ(outcome_, "finished");
  // Counted over the backup and the restore together.
  EXPECT_EQ(finalizing_, 1);
  EXPECT_FALSE(kp_restore_failure_has_failures(kp_backend_get_restore_failure(backend_)));
  // Equal maps mean the same set of paths, each with its old content, mode and time.
  EXPECT_EQ(snapshot(data_), before);
  EXPECT_EQ(kp_backend_get_processed_files(backend_), 113);
  // Directories the restore made follow the umask: none is world-writable.
  struct stat dir {};
  ASSERT_EQ(stat(path("media/a/b").c_str(), &dir), 0);
  // The mask includes the set-id and sticky bits, so none of these may be set either.
  EXPECT_EQ(dir.st_mode & 07777, 0755u);
  // The fixture configures no location for bookmarks, so nothing was written for them.
  EXPECT_EQ(kp_backend_get_written_categories(backend_),
            KP_CATEGORY_ALL & ~KP_CATEGORY_BOOKMARKS);
  EXPECT_TRUE(files_below(temp_).empty()) << "temporary files were left behind";

  // The address book and the configuration daemon were stopped (at the
  // settings and once more before the transforms), and the transform saw the
  // restored files.
  EXPECT_EQ(log(), "abook\ngconfd stop\ngconfd stop\n");
  std::string list = transform();
  // The gconf file has to be listed in the settings section, between its heading and that of
  // applications. A missing settings heading or gconf line gives npos, the largest value, and
  // fails the comparison.
  size_t settings = list.find("[settings]\n");
  size_t gconf = list.find("\n" + path("gconf/%gconf.xml") + "\n");
  EXPECT_TRUE(settings < gconf && gconf < list.find("[applications]\n")) << list;
  EXPECT_NE(list.find(path("mail/Ünïcödé 100% done.txt")), std::string::npos) << list;
  EXPECT_NE(list.find("version R3XR_TEST"), std::string::npos) << list;
  kp_backup_info_unref(info);
}

// The names are given by hand because a null pointer and a password with a space and an accent
// cannot become part of a test name.
INSTANTIATE_TEST_SUITE_P(PlainAndProtected, RoundTrip, testing::Values(nullptr, "sëcret pass"),
                         [](const testing::TestParamInfo<const char *> &p) {
                           return std::string(p.param == nullptr ? "Plain" : "Protected");
                         });

// A backup of an older software generation holding a path that this device
// no longer backs up: that file is left out and named, what the locations
// cover is restored, and the generation's transformation scripts get the
// restored files as before.
TEST_F(Restore, OlderGenerationKeepsItsTransformsForWhatTheLocationsCover)
{
  put("mail/m.eml", "mail");
  put("other/old.cfg", "old place");
  // This script writes a line with the version before it copies the list, which is how the check
  // at the end tells its output from that of the "always" script.
  write_file("/etc/vesk-backup/restore.d/gen3/30-move",
             "#!/bin/sh\necho \"gen3 $2\" >> " + calls_ + "/transform\n"
             "cat \"$1\" >> " + calls_ + "/transform\n", 0755);
  start();
  KpBackupInfo *made = backup(KP_CATEGORY_EMAILS | KP_CATEGORY_OTHER);
  ASSERT_NE(made, nullptr);
  // The backup's own directory on the card, where its metadata can be edited.
  kp::CharPtr dir(g_file_get_path(kp_backup_info_get_uri(made)));
  std::string metadata = std::string(dir.get()) + "/backup.metadata";
  std::string text = read_file(metadata);
  size_t at = text.find("R3XR_TEST");
  ASSERT_NE(at, std::string::npos) << text;
  // The nine characters of the version are replaced. The text around them stays, so the metadata
  // still parses.
  write_file(metadata, text.replace(at, 9, "R2XR_OLD"));
  kp::Ref<GFile> backups(g_file_get_parent(kp_backup_info_get_uri(made)));
  // Read anew, because the first record was made before the metadata changed and still holds the
  // new version.
  KpBackupInfo *info =
      kp_backup_info_list_get_by_name(backups.get(), kp_backup_info_get_name(made));
  kp_backup_info_unref(made);
  ASSERT_NE(info, nullptr);
  remove_tree(data_);
  // On this device the other data lie elsewhere now.
  kp_backup_locations_shutdown();
  // Emails keep their place, but the other data now have another directory, so the old path of
  // old.cfg is covered by no location.
  locations_ = "<location type=\"dir\" category=\"emails\">" + data_ + "/mail</location>\n"
               "<location type=\"dir\" category=\"other\">" + data_ + "/other-now</location>\n";
  write_locations();
  kp_backup_locations_init(config_.c_str());

  restore(info, KP_CATEGORY_EMAILS | KP_CATEGORY_OTHER);
  EXPECT_EQ(outcome_, "finished");
  EXPECT_EQ(read_file(path("mail/m.eml")), "mail");
  // Not even the folder of the file that is left out is made.
  EXPECT_FALSE(exists(path("other")));
  GPtrArray *left_out = kp_backend_get_left_out(backend_);
  ASSERT_EQ(left_out->len, 1u);
  EXPECT_EQ(static_cast<const char *>(g_ptr_array_index(left_out, 0)), path("other/old.cfg"));
  std::string list = transform();
  // The script's own line is followed at once by the list, whose first heading is emails and whose
  // first file is the restored mail.
  EXPECT_NE(list.find("gen3 R2XR_OLD\n[emails]\n" + path("mail/m.eml") + "\n"), std::string::npos)
      << list;
  // Neither script is told of the file that was not restored.
  EXPECT_EQ(list.find("old.cfg"), std::string::npos) << list;
  kp_backup_info_unref(info);
}

TEST_F(Restore, ExclusionsOfTheDeviceAreCountedButNotWritten)
{
  put("media/keep.txt", "keep");
  put("media/cache/deep/thumb.png", "thumb");
  put("media/skip.tmp", "skip");
  start();
  KpBackupInfo *info = backup(KP_CATEGORY_MEDIA);
  ASSERT_NE(info, nullptr);
  // All three files are gone from the device, so one that exists afterwards was written by the
  // restore.
  remove_tree(path("media"));

  // The device excludes more now than when the backup was made.
  kp_backup_locations_shutdown();
  // One exclusion names a directory, which also covers the thumbnail two levels below it, and one
  // names a single file.
  write_locations("<exclusion type=\"dir\" category=\"media\">" + path("media/cache") +
                  "</exclusion>\n<exclusion type=\"file\" category=\"media\">" +
                  path("media/skip.tmp") + "</exclusion>\n");
  kp_backup_locations_init(config_.c_str());

  restore(info, KP_CATEGORY_MEDIA);
  EXPECT_EQ(outcome_, "finished");
  EXPECT_EQ(read_file(path("media/keep.txt")), "keep");
  EXPECT_FALSE(exists(path("media/skip.tmp")));
  EXPECT_FALSE(exists(path("media/cache/deep/thumb.png")));
  // The exclusion keeps the folders of the excluded file from being made too.
  EXPECT_FALSE(exists(path("media/cache/deep")));
  // The two excluded files are counted as well, so that progress can reach its total.
  EXPECT_EQ(kp_backend_get_processed_files(backend_), 3);
  // "keep", "thumb" and "skip" are 4, 5 and 4 bytes: 13 in all.
  EXPECT_EQ(kp_backend_get_processed_size(backend_), 13u);
  kp_backup_info_unref(info);
}

// A device file is up to date only when it is the backed-up one: its time
// within one second, and its size and content the same. Any other file of
// such a time has changed and is replaced as an older one is; a newer one is
// asked about.
TEST_F(Restore, DeviceFilesAgainstTheBackupByTimeSizeAndContent)
{
  // The offset is added to the backup's time to get the device file's time. The last two fields
  // tell whether the backup's file replaces it and whether the user is asked first.
  struct Case {
    int offset;
    const char *device;  // the backup holds "backup"
    bool replaced;
    bool asked;
  };
  // "backup" and "device" are both six bytes long, so there the content alone decides. At offset 2
  // the device file is newer and a question comes first; at -2 it is older and is replaced at
  // once.
  const std::vector<Case> cases = {
      {0, "backup", false, false},  {1, "backup", false, false},  {-1, "backup", false, false},
      {0, "device", true, false},   {1, "device", true, false},   {-1, "device", true, false},
      {0, "backup, then more", true, false},  {0, "", true, false},
      {2, "device", true, true},    {-2, "device", true, false},
  };
  const time_t t = 1600000000;
  // Each case gets a file named by its index, so a single restore covers the whole table.
  for (size_t i = 0; i < cases.size(); i++)
    put("mail/f" + std::to_string(i), "backup", 0644, t);
  start();
  KpBackupInfo *info = backup(KP_CATEGORY_EMAILS);
  ASSERT_NE(info, nullptr);
  for (size_t i = 0; i < cases.size(); i++)
    put("mail/f" + std::to_string(i), cases[i].device, 0644, t + cases[i].offset);

  // One answer for the one question expected. A second question would find the list empty and fail
  // the test.
  answers_ = {KP_CONFLICT_RESPONSE_YES};
  restore(info, KP_CATEGORY_EMAILS);
  EXPECT_EQ(outcome_, "finished");
  int replaced = 0;
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE("offset " + std::to_string(cases[i].offset) + ", " + cases[i].device);
    std::string p = path("mail/f" + std::to_string(i));
    EXPECT_EQ(read_file(p), cases[i].replaced ? "backup" : cases[i].device);
    // A replaced file gets the backup's time, while one that is up to date keeps its own: the file
    // at offset 1 stays at t + 1.
    EXPECT_EQ(mtime_of(p), cases[i].replaced ? t : t + cases[i].offset);
    replaced += cases[i].replaced ? 1 : 0;
  }
  ASSERT_EQ(conflicts_.size(), 1u);
  EXPECT_EQ(conflicts_[0].type, KP_EVENT_CONFLICT_FILE_FILE);
  // Index 8 is the case with offset 2, the only newer file outside the one-second range.
  EXPECT_EQ(conflicts_[0].path, path("mail/f8"));
  EXPECT_EQ(conflicts_[0].existing_time, t + 2);
  // Asked about with the times of both sides, in the order device, then backup.
  EXPECT_EQ(conflicts_[0].backup_time, t);
  // Up-to-date files count as processed, and apart from those written.
  EXPECT_EQ(kp_backend_get_processed_files(backend_), static_cast<int>(cases.size()));
  const KpRestoreTally *tally = kp_backend_get_restore_tally(backend_);
  // The first three cases are up to date. The other seven are written, six bytes each, 42 in all.
  EXPECT_EQ(tally->up_to_date_files, 3);
  EXPECT_EQ(tally->restored_files, replaced);
  EXPECT_EQ(tally->restored_size, 6u * static_cast<guint64>(replaced));
  kp_backup_info_unref(info);
}

TEST_F(Restore, NewerFileAsksUnlessAutoRestoreAndNoKeepsIt)
{
  put("mail/inbox/msg.eml", "backup msg", 0644, 1600000000);
  put("mail/auto/state.db", "backup state", 0644, 1600000000);
  start();
  KpBackupInfo *info = backup(KP_CATEGORY_EMAILS);
  ASSERT_NE(info, nullptr);
  // Both device files are newer by the same amount, so the location they lie in makes the
  // difference between them.
  put("mail/inbox/msg.eml", "device msg", 0644, 1700000000);
  put("mail/auto/state.db", "device state", 0644, 1700000000);

  // One answer for two newer files: a question about the file in the auto location would fail the
  // test.
  answers_ = {KP_CONFLICT_RESPONSE_NO};
  restore(info, KP_CATEGORY_EMAILS);
  EXPECT_EQ(outcome_, "finished");
  ASSERT_EQ(conflicts_.size(), 1u);
  EXPECT_EQ(conflicts_[0].path, path("mail/inbox/msg.eml"));
  EXPECT_EQ(read_file(path("mail/inbox/msg.eml")), "device msg");
  EXPECT_EQ(read_file(path("mail/auto/state.db")), "backup state");
  // A file kept at the user's wish is no failure of its category.
  EXPECT_FALSE(kp_restore_failure_has_failures(kp_backend_get_restore_failure(backend_)));
  EXPECT_TRUE(files_below(temp_).empty());
  kp_backup_info_unref(info);
}

TEST_F(Restore, YesAllOverwritesEveryLaterNewerFileWithoutAsking)
{
  put("mail/a.eml", "backup a");
  put("mail/b.eml", "backup b");
  put("contacts/c.vcf", "backup c");
  start();
  KpBackupInfo *info = backup(KP_CATEGORY_EMAILS | KP_CATEGORY_CONTACTS);
  ASSERT_NE(info, nullptr);
  // All three device files are newer, so without the "yes to all" answer each would bring its own
  // question.
  for (const char *f : {"mail/a.eml", "mail/b.eml", "contacts/c.vcf"})
    put(f, "device", 0644, 1700000000);

  // Given once, at the first conflict, and valid beyond the category in which it was given.
  answers_ = {KP_CONFLICT_RESPONSE_YES_ALL};
  restore(info, KP_CATEGORY_EMAILS | KP_CATEGORY_CONTACTS);
  EXPECT_EQ(outcome_, "finished");
  EXPECT_EQ(conflicts_.size(), 1u);
  EXPECT_EQ(read_file(path("mail/a.eml")), "backup a");
  EXPECT_EQ(read_file(path("mail/b.eml")), "backup b");
  EXPECT_EQ(read_file(path("contacts/c.vcf")), "backup c");
  kp_backup_info_unref(info);
}

// A folder where the backup has a file and a file where it has a folder.
TEST_F(Restore, FileAndFolderClashesRestoreUnderNumberedNamesOrSkip)
{
  put("media/a/b/c/deep.bin", "deep");
  put("MyDocs/notes.txt", "notes");
  start();
  KpBackupInfo *info = backup(KP_CATEGORY_MEDIA | KP_CATEGORY_DOCUMENTS);
  ASSERT_NE(info, nullptr);

  // The same backup is restored twice, with the same clashes built up afresh for each answer.
  for (int answer : {KP_CONFLICT_RESPONSE_YES, KP_CONFLICT_RESPONSE_NO}) {
    SCOPED_TRACE("answer " + std::to_string(answer));
    // Also removes the numbered names that the round before restored, which the second round
    // expects to be missing.
    remove_tree(path("media"));
    remove_tree(path("MyDocs"));
    // In the backup "b" is a folder, here it is a file. The line below does the reverse with
    // notes.txt and puts a folder inside it, to show later that the contents survive.
    put("media/a/b", "a file");
    g_mkdir_with_parents(path("MyDocs/notes.txt/inside").c_str(), 0755);

    answers_ = {answer, answer};
    restore(info, KP_CATEGORY_MEDIA | KP_CATEGORY_DOCUMENTS);
    EXPECT_EQ(outcome_, "finished");
    // One question for each clash. The documents are restored before the media, so theirs comes
    // first.
    ASSERT_EQ(conflicts_.size(), 2u);
    // The first word of the type is what the device has, the second what the backup holds: here a
    // folder on the device and a file in the backup.
    EXPECT_EQ(conflicts_[0].type, KP_EVENT_CONFLICT_DIR_FILE);
    EXPECT_EQ(conflicts_[0].path, path("MyDocs/notes.txt"));
    EXPECT_EQ(conflicts_[1].type, KP_EVENT_CONFLICT_FILE_DIR);
    EXPECT_EQ(conflicts_[1].path, path("media/a/b"));
    // For the file in the place of a folder, the time of the existing one is given as 0.
    EXPECT_EQ(conflicts_[1].existing_time, 0);
    // With either answer the things already on the device stay as they are. "Yes" means restoring
    // beside them, not over them.
    EXPECT_EQ(read_file(path("media/a/b")), "a file");
    EXPECT_TRUE(is_dir(path("MyDocs/notes.txt/inside")));
    if (answer == KP_CONFLICT_RESPONSE_YES) {
      // A folder gets the number at the end of its name and its contents follow it there. A file
      // gets the number before its extension.
      EXPECT_EQ(read_file(path("media/a/b(1)/c/deep.bin")), "deep");
      EXPECT_EQ(read_file(path("MyDocs/notes(1).txt")), "notes");
      // The transforms are told the name the file really got.
      EXPECT_NE(transform().find(path("MyDocs/notes(1).txt")), std::string::npos);
    } else {
      EXPECT_FALSE(exists(path("media/a/b(1)")));
      EXPECT_FALSE(exists(path("MyDocs/notes(1).txt")));
    }
    EXPECT_FALSE(kp_restore_failure_has_failures(kp_backend_get_restore_failure(backend_)));
    EXPECT_TRUE(files_below(temp_).empty());
  }
  kp_backup_info_unref(info);
}

TEST_F(Restore, CancelAnswerStopsAndMarksTheRestCancelled)
{
  put("mail/a.eml", "backup a");
  put("mail/b.eml", "backup b");
  put("contacts/c.vcf", "backup c");
  start();
  KpBackupInfo *info = backup(KP_CATEGORY_EMAILS | KP_CATEGORY_CONTACTS);
  ASSERT_NE(info, nullptr);
  put("mail/a.eml", "device a", 0644, 1700000000);
  put("mail/b.eml", "device b", 0644, 1700000000);
  // Missing on the device, so contacts could be restored without a question. That it stays missing
  // shows that the restore stopped.
  remove_tree(path("contacts"));

  answers_ = {KP_CONFLICT_RESPONSE_CANCEL};
  restore(info, KP_CATEGORY_EMAILS | KP_CATEGORY_CONTACTS);
  // Answering a question with "cancel" still ends in "finished". The "cancelled" outcome belongs
  // to kp_backend_cancel().
  EXPECT_EQ(outcome_, "finished");
  // The second newer mail is not asked about any more.
  EXPECT_EQ(conflicts_.size(), 1u);
  EXPECT_EQ(read_file(path("mail/a.eml")), "device a");
  EXPECT_EQ(read_file(path("mail/b.eml")), "device b");
  EXPECT_FALSE(exists(path("contacts/c.vcf")));
  EXPECT_EQ(reason(KP_CATEGORY_EMAILS), KP_RESTORE_FAILURE_CANCELLED);
  // Contacts were not reached, and a category that was asked for but not begun is marked as
  // cancelled as well.
  EXPECT_EQ(reason(KP_CATEGORY_CONTACTS), KP_RESTORE_FAILURE_CANCELLED);
  EXPECT_EQ(kp_backend_get_state(backend_), KP_BACKEND_STATE_IDLE);
  EXPECT_TRUE(files_below(temp_).empty());
  kp_backup_info_unref(info);
}

// The cancel comes while the worker stops the configuration daemon at the
// start of settings, the second category restored.
TEST_F(Restore, CancelDuringTheSecondCategoryMarksItAndTheLaterOnes)
{
  put("contacts/c.vcf", "contact");
  put("settings/app.ini", "setting");
  put("other/o.txt", "other");
  start();
  // Restored in the order contacts, settings, other. The cancel falls into the middle one.
  const KpCategory set = KP_CATEGORY_CONTACTS | KP_CATEGORY_SETTINGS | KP_CATEGORY_OTHER;
  KpBackupInfo *info = backup(set);
  ASSERT_NE(info, nullptr);
  remove_tree(data_);
  g_mkdir(data_.c_str(), 0755);

  // While this file exists, the daemon's script loops and the worker waits for it.
  write_file(calls_ + "/gate", "");
  outcome_.clear();
  kp::Error error;
  // Started directly and not through restore(), which would wait for the end while the gate is
  // still closed.
  ASSERT_TRUE(kp_backend_start_restore(backend_, info, nullptr, set, error.out()));
  gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  // The script creates "blocked" when it meets the gate, so from then on the worker is known to
  // stand at the start of settings. The main loop has to run meanwhile to deliver the backend's
  // events.
  while (!exists(calls_ + "/blocked") && g_get_monotonic_time() < deadline)
    pump();
  ASSERT_TRUE(exists(calls_ + "/blocked"));

  // The gate opens from inside the cancel's own loop, once the flag is set.
  std::string gate = calls_ + "/gate";
  g_idle_add(+[](gpointer gate_path) -> gboolean {
    g_unlink(static_cast<const char *>(gate_path));
    return G_SOURCE_REMOVE;
  }, const_cast<char *>(gate.c_str()));
  // The call runs the main loop itself until the operation is over, so the outcome can be read
  // without waiting. It also keeps the gate's path alive for the idle callback, which holds a
  // pointer into this string.
  EXPECT_TRUE(kp_backend_cancel(backend_));
  EXPECT_EQ(outcome_, "cancelled");
  EXPECT_EQ(read_file(path("contacts/c.vcf")), "contact");
  EXPECT_FALSE(exists(path("settings/app.ini")));
  EXPECT_FALSE(exists(path("other/o.txt")));
  // Contacts were complete before the cancel and count as written, not as cancelled.
  EXPECT_EQ(reason(KP_CATEGORY_CONTACTS), -1);
  EXPECT_EQ(reason(KP_CATEGORY_SETTINGS), KP_RESTORE_FAILURE_CANCELLED);
  EXPECT_EQ(reason(KP_CATEGORY_OTHER), KP_RESTORE_FAILURE_CANCELLED);
  EXPECT_EQ(kp_backend_get_written_categories(backend_), KP_CATEGORY_CONTACTS);
  // The transforms still ran, over what was written.
  EXPECT_NE(transform().find("[contacts]\n" + path("contacts/c.vcf") + "\n"), std::string::npos)
      << transform();
  EXPECT_TRUE(files_below(temp_).empty());
  kp_backup_info_unref(info);
}

// Flips one byte of deep.bin's data inside the archive. Random data is kept
// in stored deflate blocks, so the entry still inflates, to wrong bytes.
void damage_entry(const std::string &archive, const std::string &content)
{
  std::string bytes = read_file(archive);
  // 32 random bytes serve as a marker, long enough to occur once in practice. The content has to
  // be longer than 50032 bytes for a full marker.
  std::string marker = content.substr(50000, 32);
  size_t at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos) << "entry data not found in " << archive;
  // Changes the byte in the middle of the marker, at 50016 of the content. XOR with a value other
  // than 0 always gives a different byte.
  bytes[at + 16] = static_cast<char>(bytes[at + 16] ^ 0x5a);
  write_file(archive, bytes);
}

// Four categories with four fates: emails intact, contacts without an archive, media with wrong
// bytes, and other with an archive that holds nothing to restore.
TEST_F(Restore, MissingOrCorruptArchiveFailsItsCategoryOnly)
{
  std::string deep = random_bytes(100000);
  put("mail/m.eml", "mail");
  put("contacts/c.vcf", "contact");
  put("media/a/b/c/deep.bin", deep);
  put("other/o.txt", "other");
  start();
  const KpCategory set =
      KP_CATEGORY_EMAILS | KP_CATEGORY_CONTACTS | KP_CATEGORY_MEDIA | KP_CATEGORY_OTHER;
  KpBackupInfo *info = backup(set);
  ASSERT_NE(info, nullptr);
  kp::CharPtr contacts(kp_backup_info_get_category_archive_path(info, KP_CATEGORY_CONTACTS));
  kp::CharPtr media(kp_backup_info_get_category_archive_path(info, KP_CATEGORY_MEDIA));
  kp::CharPtr other(kp_backup_info_get_category_archive_path(info, KP_CATEGORY_OTHER));
  g_unlink(contacts.get());
  damage_entry(media.get(), deep);
  // An archive without "Root" has nothing to restore, and that is no failure.
  KP_REQUIRE_TOOL("python3");
  // Replaces the archive with a valid one whose single entry lies outside "Root".
  ASSERT_EQ(run({"python3", "-c",
                 "import sys, zipfile\n"
                 "with zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('Elsewhere/x', 'x')\n",
                 other.get()}),
            0);

  remove_tree(path("mail"));
  remove_tree(path("contacts"));
  // Older than the backup's file, so it would be replaced without a question if the entry were
  // good.
  put("media/a/b/c/deep.bin", "the device's own copy", 0644, 1500000000);
  remove_tree(path("other"));

  restore(info, set);
  EXPECT_EQ(outcome_, "finished");
  EXPECT_EQ(read_file(path("mail/m.eml")), "mail");
  EXPECT_EQ(reason(KP_CATEGORY_EMAILS), -1);
  EXPECT_EQ(reason(KP_CATEGORY_CONTACTS), KP_RESTORE_FAILURE_ARCHIVE_MISSING);
  // The detail names the archive's file, without its directory.
  EXPECT_STREQ(kp_restore_failure_get_category_detail(kp_backend_get_restore_failure(backend_),
                                                      KP_CATEGORY_CONTACTS),
               "contacts.zip");
  EXPECT_EQ(reason(KP_CATEGORY_MEDIA), KP_RESTORE_FAILURE_CORRUPT_BACKUP);
  EXPECT_EQ(reason(KP_CATEGORY_OTHER), -1);
  // The entry inflates to its full length and proves wrong only by its content, and yet the
  // device's file must not have been touched by then.
  EXPECT_EQ(read_file(path("media/a/b/c/deep.bin")), "the device's own copy");
  EXPECT_TRUE(files_below(temp_).empty());
  kp_backup_info_unref(info);
}

// A settings archive (written by hand with stored entries) whose second entry
// is damaged: the intact first one is placed once the category ends, the
// damaged one is named, and no temporary file is left behind.
TEST_F(Restore, DamagedSettingsEntryIsTheOnlyOneNotPlaced)
{
  KP_REQUIRE_TOOL("python3");
  put("settings/first.ini", "first");
  start();
  KpBackupInfo *info = backup(KP_CATEGORY_SETTINGS);
  ASSERT_NE(info, nullptr);
  kp::CharPtr archive(kp_backup_info_get_category_archive_path(info, KP_CATEGORY_SETTINGS));
  std::string second = random_bytes(100000);
  // The random bytes go to the script through a file, because an argument cannot hold zero bytes.
  write_file(calls_ + "/second", second);
  // Entry names are "Root" followed by the absolute device path. Stored entries keep their data as
  // they are, which lets damage_entry() find its marker.
  ASSERT_EQ(run({"python3", "-c",
                 "import sys, zipfile\n"
                 "root = sys.argv[2]\n"
                 "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
                 "  z.writestr(root + '/settings/first.ini', 'first')\n"
                 "  z.writestr(root + '/settings/second.ini', open(sys.argv[3], 'rb').read())\n",
                 archive.get(), "Root" + data_, calls_ + "/second"}),
            0);
  damage_entry(archive.get(), second);
  // Nothing is left on the device, so a first.ini found later was placed by this restore.
  remove_tree(data_);

  restore(info, KP_CATEGORY_SETTINGS);
  EXPECT_EQ(outcome_, "finished");
  // The category counts as corrupt although one of its files came back.
  EXPECT_EQ(reason(KP_CATEGORY_SETTINGS), KP_RESTORE_FAILURE_CORRUPT_BACKUP);
  EXPECT_EQ(read_file(path("settings/first.ini")), "first");
  EXPECT_FALSE(exists(path("settings/second.ini")));
  GPtrArray *damaged = kp_backend_get_damaged(backend_);
  // Just the damaged entry is named, by the device path it would have had.
  ASSERT_EQ(damaged->len, 1u);
  EXPECT_EQ(static_cast<const char *>(g_ptr_array_index(damaged, 0)), path("settings/second.ini"));
  EXPECT_TRUE(files_below(temp_).empty()) << "temporary files were left behind";
  kp_backup_info_unref(info);
}

TEST_F(Restore, WrongPasswordFailsEveryProtectedCategory)
{
  put("mail/m.eml", "mail");
  put("other/o.txt", "other");
  start();
  KpBackupInfo *info = backup(KP_CATEGORY_EMAILS | KP_CATEGORY_OTHER, "right");
  ASSERT_NE(info, nullptr);
  remove_tree(data_);

  // The wrong password does not stop the restore from starting. Each category then fails by itself
  // and the operation still ends as finished.
  restore(info, KP_CATEGORY_EMAILS | KP_CATEGORY_OTHER, "wrong");
  EXPECT_EQ(outcome_, "finished");
  EXPECT_EQ(reason(KP_CATEGORY_EMAILS), KP_RESTORE_FAILURE_UNKNOWN_ERROR);
  EXPECT_EQ(reason(KP_CATEGORY_OTHER), KP_RESTORE_FAILURE_UNKNOWN_ERROR);
  // Not even the data directory is made again, so nothing was written before the password failed.
  EXPECT_FALSE(exists(data_));
  EXPECT_EQ(kp_backend_get_written_categories(backend_), 0u);
  kp_backup_info_unref(info);
}

// Damage to a protected archive, wherever it lies, is a damaged backup: the
// password opens the archive's first block, so it is not the password. What
// lies before the damage comes back, read by whole cipher blocks and, past a
// lost end, from the local headers.
TEST_F(Restore, DamagedProtectedArchiveIsACorruptBackup)
{
  std::string text;
  // Lines that deflate well, so the archive holds one entry of compressed data, not stored text.
  for (int i = 0; i < 20000; i++)
    text += "line " + std::to_string(i) + "\n";
  put("mail/m.eml", text);
  start();
  KpBackupInfo *info = backup(KP_CATEGORY_EMAILS, "right");
  ASSERT_NE(info, nullptr);
  kp::CharPtr archive(kp_backup_info_get_category_archive_path(info, KP_CATEGORY_EMAILS));
  const std::string intact = read_file(archive.get());
  // The vector and the encrypted data are whole blocks of 16 bytes. The offsets in the cases below
  // count on that.
  ASSERT_EQ(intact.size() % 16, 0u);

  struct Damage {
    const char *what;
    std::function<void(std::string &)> apply;
    bool comes_back;  // the entry lies before the damage
  };
  // The flip at size - 17 hits the last byte of the last block but one, which in a chained cipher
  // changes the same byte of the last block. Cutting 5 bytes leaves a broken block and cutting 48
  // removes three whole ones. 20 bytes are the vector and 4 bytes, not one block.
  const Damage damages[] = {
      {"a byte flipped in the middle", [](std::string &b) { b[b.size() / 2] ^= 0x20; }, false},
      // The block before the last one chains into the padding character.
      {"bad padding", [](std::string &b) { b[b.size() - 17] ^= static_cast<char>(0x80); }, true},
      {"cut to no whole block", [](std::string &b) { b.resize(b.size() - 5); }, true},
      {"cut by whole blocks", [](std::string &b) { b.resize(b.size() - 48); }, true},
      {"cut below one block", [](std::string &b) { b.resize(20); }, false},
  };
  for (const Damage &damage : damages) {
    SCOPED_TRACE(damage.what);
    // Each case starts from the intact bytes, so damage does not add up.
    std::string bytes = intact;
    damage.apply(bytes);
    write_file(archive.get(), bytes);
    // An older device file, replaced without a question when the entry can be read and kept when
    // it cannot.
    put("mail/m.eml", "the device's own copy", 0644, 1500000000);

    restore(info, KP_CATEGORY_EMAILS, "right");
    EXPECT_EQ(outcome_, "finished");
    EXPECT_EQ(reason(KP_CATEGORY_EMAILS), KP_RESTORE_FAILURE_CORRUPT_BACKUP);
    if (damage.comes_back) {
      // The entry's data end before the damage, so the whole text must be back, not a part of it.
      EXPECT_EQ(read_file(path("mail/m.eml")), text);
    } else {
      EXPECT_EQ(state_of(path("mail/m.eml")),
                (FileState{"the device's own copy", 0644, 1500000000}));
    }
    // Starting at -1, a value the call did not fill in cannot pass for a count of 0.
    int restored = -1, held = -1;
    EXPECT_TRUE(kp_restore_failure_get_category_files(kp_backend_get_restore_failure(backend_),
                                                      KP_CATEGORY_EMAILS, &restored, &held));
    EXPECT_EQ(restored, damage.comes_back ? 1 : 0);
    EXPECT_EQ(held, 1);
    EXPECT_TRUE(files_below(temp_).empty());
  }
  // The cross-check: the same record and password restore without a failure once the archive is
  // whole again, so the failures above came from the damage.
  write_file(archive.get(), intact);
  restore(info, KP_CATEGORY_EMAILS, "right");
  EXPECT_EQ(reason(KP_CATEGORY_EMAILS), -1);
  EXPECT_EQ(read_file(path("mail/m.eml")), text);
  kp_backup_info_unref(info);
}

// A file entry of a category archive as it lies on the card: its name, and
// where its data begin in the file (past the cipher's vector when protected)
// and how long they are.
struct ArchivedEntry {
  std::string name;
  guint64 data_at;
  guint64 data_length;
};

// The file entries of an archive in the order it holds them.
std::vector<ArchivedEntry> entries_of(const std::string &archive, const char *password)
{
  std::vector<ArchivedEntry> entries;
  kp::Ref<GsfInput> file(GSF_INPUT(gsf_input_stdio_new(archive.c_str(), nullptr)));
  // One path for both kinds of archive, with a null password for a plain one. The index therefore
  // reads decrypted bytes, and its offsets are those of the plain archive.
  kp::Ref<GsfInput> plain(file ? gsf_input_crypt_new(file.get(), password, nullptr) : nullptr);
  std::unique_ptr<VeskGsfZipIndex, decltype(&vesk_gsf_zip_index_free)> index(
      plain ? vesk_gsf_zip_index_new(plain.get(), nullptr) : nullptr, vesk_gsf_zip_index_free);
  // A failed opening is recorded and gives an empty list, since ASSERT cannot be used in a
  // function that returns a value.
  EXPECT_TRUE(index) << archive;
  if (!index)
    return entries;
  for (guint i = 0; i < vesk_gsf_zip_index_get_n_records(index.get()); i++) {
    const VeskGsfZipRecord *record = vesk_gsf_zip_index_get_record(index.get(), i);
    // The fixed part of a zip local header is 30 bytes. The length of the name is at byte 26 and
    // that of the extra field at 28, low byte first.
    guint8 header[30];
    // gsf_input_seek is TRUE when it fails.
    if (record->is_dir ||
        gsf_input_seek(plain.get(), static_cast<gsf_off_t>(record->file.offset), G_SEEK_SET) ||
        gsf_input_read(plain.get(), sizeof header, header) == nullptr)
      continue;
    // The data follow the header, the name and the extra field. At offset 0 with a name of 40
    // bytes and an extra field of 28, they begin at 30 + 40 + 28 = 98. The lengths come from the
    // local header because its extra field can differ from the one in the directory.
    guint64 at = record->file.offset + sizeof header + (header[26] | header[27] << 8) +
                 (header[28] | header[29] << 8);
    // In a protected archive the 16-byte vector comes first on the card, so data at 98 in the
    // plain archive lie at 114 in the file.
    entries.push_back({record->file.name, at + (password != nullptr ? 16 : 0),
                       record->file.compressed_size});
  }
  return entries;
}

// Large files, which the workers extract piece by piece, several at once.
class LargeEntries : public Restore, public testing::WithParamInterface<const char *> {
 protected:
  // Files of lines that deflate well, of 3 MiB each, below "other/"; their
  // paths relative to the data directory.
  std::vector<std::string> put_logs(int count)
  {
    std::vector<std::string> logs;
    for (int n = 0; n < count; n++) {
      std::string text;
      // The factor spreads the numbers over the range up to 100002. A file takes about 185,000
      // lines, so the product stays near 1.5 thousand million, within an int.
      for (int i = 0; text.size() < (3u << 20); i++)
        text += "log " + std::to_string(n) + " line " + std::to_string(i * 7919 % 100003) + "\n";
      logs.push_back("other/log-" + std::to_string(n) + ".txt");
      // Times one second apart and a mode of 0640, so a restored file can be checked for its own
      // metadata.
      put(logs.back(), text, 0640, 1600000000 + n);
    }
    return logs;
  }

  // The file's path relative to the data directory, from its archive name.
  std::string relative(const ArchivedEntry &entry)
  {
    // Archive names are "Root" plus the absolute path, so cutting this prefix leaves what put()
    // and path() take.
    std::string prefix = "Root" + data_ + "/";
    EXPECT_EQ(entry.name.compare(0, prefix.size(), prefix), 0) << entry.name;
    return entry.name.substr(prefix.size());
  }
};

TEST_P(LargeEntries, ADamagedOneFailsOnlyItself)
{
  const char *password = GetParam();
  // Six logs and the small file make the seven that the count of held files expects.
  std::vector<std::string> logs = put_logs(6);
  put("other/small.txt", "small");
  start();
  std::map<std::string, FileState> before = snapshot(path("other"));
  KpBackupInfo *info = backup(KP_CATEGORY_OTHER, password);
  ASSERT_NE(info, nullptr);
  kp::CharPtr archive(kp_backup_info_get_category_archive_path(info, KP_CATEGORY_OTHER));
  std::string damaged_log = logs[2];
  // The entry is looked for by name, because the archive need not hold the logs in the order they
  // were written.
  for (const ArchivedEntry &entry : entries_of(archive.get(), password)) {
    if (relative(entry) != damaged_log)
      continue;
    std::string bytes = read_file(archive.get());
    ASSERT_LT(entry.data_at + entry.data_length, bytes.size());
    // The middle of the entry's data on the card, away from headers and neighbours. In a protected
    // archive a changed byte spoils its own cipher block and a byte of the next one, so the other
    // entries stay readable.
    bytes[entry.data_at + entry.data_length / 2] ^= 0x41;
    write_file(archive.get(), bytes);
  }
  remove_tree(path("other"));
  // Older than the backup, so it would be replaced if the entry were good, and different in
  // content, so keeping it can be seen.
  put(damaged_log, "the device's own copy", 0644, 1500000000);

  restore(info, KP_CATEGORY_OTHER, password);
  EXPECT_EQ(outcome_, "finished");
  EXPECT_EQ(reason(KP_CATEGORY_OTHER), KP_RESTORE_FAILURE_CORRUPT_BACKUP);
  // The other files, among them logs that were extracted at the same time, have to be back
  // complete.
  for (const auto &[file, state] : before) {
    if (file == path(damaged_log))
      EXPECT_EQ(state_of(file), (FileState{"the device's own copy", 0644, 1500000000}));
    else
      EXPECT_EQ(state_of(file), state) << file;
  }
  GPtrArray *damaged = kp_backend_get_damaged(backend_);
  ASSERT_EQ(damaged->len, 1u);
  EXPECT_EQ(static_cast<const char *>(g_ptr_array_index(damaged, 0)), path(damaged_log));
  int restored = -1, held = -1;
  EXPECT_TRUE(kp_restore_failure_get_category_files(kp_backend_get_restore_failure(backend_),
                                                    KP_CATEGORY_OTHER, &restored, &held));
  // Restored and held: six of seven, as just the damaged log is missing.
  EXPECT_EQ(restored, 6);
  EXPECT_EQ(held, 7);
  EXPECT_TRUE(files_below(temp_).empty()) << "temporary files were left behind";
  kp_backup_info_unref(info);
}

// The cancel comes while the unpack thread stands at the third entry (held
// as it opens the device's copy to compare it), the first two in place as
// copies across file systems and the workers extracting the rest.
TEST_P(LargeEntries, CancelWhileTheyAreExtractedLeavesNoTemporaryFile)
{
  const char *password = GetParam();
  put_logs(8);
  start();
  std::map<std::string, FileState> before = snapshot(path("other"));
  KpBackupInfo *info = backup(KP_CATEGORY_OTHER, password);
  ASSERT_NE(info, nullptr);
  kp::CharPtr archive(kp_backup_info_get_category_archive_path(info, KP_CATEGORY_OTHER));
  // Which files are in place at the cancel depends on the order in the archive, so the test works
  // with that order and not with the names.
  std::vector<ArchivedEntry> order = entries_of(archive.get(), password);
  ASSERT_EQ(order.size(), 8u);
  remove_tree(path("other"));
  std::string held = relative(order[2]);
  // The same content, mode and time as in the backup. To find it up to date the restore has to
  // open and read it, and that opening is where the gate stops the thread.
  const FileState &copy = before.at(path(held));
  put(held, copy.content, copy.mode, copy.mtime);
  // A file system of its own, so files cannot simply be renamed into place. It is large enough for
  // all eight logs of 3 MiB.
  kp::test::mount_tmpfs(temp_, "128M");

  {
    kp::test::OpenGate gate(path(held));
    // Asked before the restore starts, so a skip leaves no operation running.
    if (!gate.active())
      GTEST_SKIP() << "needs fanotify permission events (root)";
    outcome_.clear();
    kp::Error error;
    ASSERT_TRUE(kp_backend_start_restore(backend_, info, password, KP_CATEGORY_OTHER, error.out()))
        << error.message();
    // The open that is waited for comes from this same process, as the backend's threads run in
    // it.
    ASSERT_TRUE(gate.wait_for(getpid()));
    gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    // Waits without running the main loop. The extraction goes on in other threads and needs no
    // event from here.
    while (files_below(temp_).empty() && g_get_monotonic_time() < deadline)
      g_usleep(1000);
    ASSERT_FALSE(files_below(temp_).empty()) << "the workers extracted nothing ahead";

    // The gate opens from inside the cancel's own loop, once the flag is set.
    g_idle_add(+[](gpointer data) -> gboolean {
      static_cast<kp::test::OpenGate *>(data)->allow();
      return G_SOURCE_REMOVE;
    }, &gate);
    // The gate is still in scope here, and the idle callback above uses it while this call runs
    // the loop.
    EXPECT_TRUE(kp_backend_cancel(backend_));
  }
  EXPECT_EQ(outcome_, "cancelled");
  EXPECT_EQ(reason(KP_CATEGORY_OTHER), KP_RESTORE_FAILURE_CANCELLED);
  for (size_t i = 0; i < order.size(); i++) {
    std::string file = path(relative(order[i]));
    // The first two were restored and the third is the device's own copy, equal to the backup's.
    // The later ones may have been extracted, but were not put in place.
    if (i <= 2)
      EXPECT_EQ(state_of(file), before.at(file)) << file;
    else
      EXPECT_FALSE(exists(file)) << file;
  }
  EXPECT_TRUE(files_below(temp_).empty()) << "temporary files were left behind";
  // Copies made beside a destination would lie in this folder under other names and push the count
  // above three.
  EXPECT_EQ(files_below(path("other")).size(), 3u) << "copies were left beside the files";
  kp::CharPtr state_dir(kp_utils_get_state_dir());
  // The entries of the state directory with this prefix must be gone too once the restore has
  // ended.
  for (const std::string &name : kp::test::dir_entries(state_dir.get()))
    EXPECT_FALSE(g_str_has_prefix(name.c_str(), "restore-copies-")) << name;
  kp_backup_info_unref(info);
}

INSTANTIATE_TEST_SUITE_P(PlainAndProtected, LargeEntries, testing::Values(nullptr, "sëcret pass"),
                         [](const testing::TestParamInfo<const char *> &p) {
                           return std::string(p.param == nullptr ? "Plain" : "Protected");
                         });

TEST_F(Restore, TooLittleRoomForTemporaryFilesMarksInsufficientSpaceAndGoesOn)
{
  // The large file goes into the category restored first, so that the two after it show whether
  // the restore goes on.
  put("media/big.bin", random_bytes(700 * 1024));
  put("settings/app.ini", "setting");
  put("other/o.txt", "other");
  start();
  const KpCategory set = KP_CATEGORY_MEDIA | KP_CATEGORY_SETTINGS | KP_CATEGORY_OTHER;
  KpBackupInfo *info = backup(set);
  ASSERT_NE(info, nullptr);
  remove_tree(data_);
  g_mkdir(data_.c_str(), 0755);
  // Mounted after the backup, so the lack of room touches the restore alone.
  kp::test::mount_tmpfs(temp_, "1M");

  restore(info, set);
  EXPECT_EQ(outcome_, "finished");
  EXPECT_EQ(reason(KP_CATEGORY_MEDIA), KP_RESTORE_FAILURE_INSUFFICIENT_SPACE);
  EXPECT_FALSE(exists(path("media/big.bin")));
  EXPECT_EQ(read_file(path("settings/app.ini")), "setting");
  EXPECT_EQ(read_file(path("other/o.txt")), "other");
  // The lack of room for one category leaves no mark on a later one.
  EXPECT_EQ(reason(KP_CATEGORY_OTHER), -1);
  EXPECT_TRUE(files_below(temp_).empty());
  kp_backup_info_unref(info);
}

// An archive written by hand that holds a name twice, in a folder the device
// lacks: the restore makes the folder and looks at no name in it before the
// first file goes in, and the second entry meets the first as it would on a
// device that had it: the same file is up to date, another one replaces it.
TEST_F(Restore, ANameHeldTwiceInAFolderTheRestoreMakes)
{
  KP_REQUIRE_TOOL("python3");
  // The last two fields are the expected tally of both entries together: files written and files
  // found up to date.
  struct Case {
    const char *what;
    const char *second;
    int restored;
    int up_to_date;
  };
  // In the first case the second entry finds its equal and nothing is written, so one is restored
  // and one up to date. In the second it differs in size and content and is written too, which
  // makes two and none.
  const Case cases[] = {{"the same file twice", "one", 1, 1}, {"another file", "two!", 2, 0}};
  put("other/o.txt", "other");
  start();
  KpBackupInfo *info = backup(KP_CATEGORY_OTHER);
  ASSERT_NE(info, nullptr);
  kp::CharPtr archive(kp_backup_info_get_category_archive_path(info, KP_CATEGORY_OTHER));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The option silences the warning that Python gives for a name added twice. Both entries carry
    // the same date, so their content decides, and the upper half of the attributes holds the Unix
    // mode of a regular file, 0640.
    ASSERT_EQ(run({"python3", "-W", "ignore", "-c",
                   "import sys, zipfile\n"
                   "name = 'Root' + sys.argv[2] + '/other/new/twice.txt'\n"
                   "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                   "  for data in ('one', sys.argv[3]):\n"
                   "    entry = zipfile.ZipInfo(name, (2021, 3, 4, 5, 6, 8))\n"
                   "    entry.external_attr = 0o100640 << 16\n"
                   "    z.writestr(entry, data)\n",
                   archive.get(), data_, c.second}),
              0);
    // Takes away the folder "new" of the round before as well, which this round has to make again.
    remove_tree(path("other"));

    restore(info, KP_CATEGORY_OTHER);
    EXPECT_EQ(outcome_, "finished");
    EXPECT_EQ(reason(KP_CATEGORY_OTHER), -1);
    // Whichever case it is, the file ends with the content of the second entry.
    EXPECT_EQ(read_file(path("other/new/twice.txt")), c.second);
    EXPECT_EQ(state_of(path("other/new/twice.txt")).mode, 0640u);
    const KpRestoreTally *tally = kp_backend_get_restore_tally(backend_);
    EXPECT_EQ(tally->restored_files, c.restored);
    EXPECT_EQ(tally->up_to_date_files, c.up_to_date);
    // One file under the plain name: the second entry did not get a numbered name of its own.
    EXPECT_EQ(files_below(path("other")), std::vector<std::string>{path("other/new/twice.txt")});
    EXPECT_TRUE(files_below(temp_).empty());
  }
  kp_backup_info_unref(info);
}

// Entries whose names hold "." or ".." components (written by hand, not by
// the backup side) are skipped, so nothing lands outside its place and no
// exclusion is passed by.
TEST_F(Restore, ArchiveNamesCannotClimbOutOfTheirDirectory)
{
  KP_REQUIRE_TOOL("python3");
  put("other/good.txt", "good");
  // An excluded folder, which one of the entries below tries to reach by a detour through "..".
  start("<exclusion type=\"dir\" category=\"other\">" + path("other/secret") + "</exclusion>\n");
  KpBackupInfo *info = backup(KP_CATEGORY_OTHER);
  ASSERT_NE(info, nullptr);
  kp::CharPtr archive(kp_backup_info_get_category_archive_path(info, KP_CATEGORY_OTHER));
  std::string root = "Root" + data_;
  // One good entry and five bad ones: out of its category, into the excluded folder, with a "."
  // component, with an empty component, and above the root.
  ASSERT_EQ(run({"python3", "-c",
                 "import sys, zipfile\n"
                 "root = sys.argv[2]\n"
                 "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                 "  z.writestr(root + '/other/good.txt', 'good')\n"
                 "  z.writestr(root + '/other/../escaped.txt', 'escaped')\n"
                 "  z.writestr(root + '/other/x/../secret/s.txt', 'secret')\n"
                 "  z.writestr(root + '/other/./dot/d.txt', 'dot')\n"
                 "  z.writestr(root + '/other//empty.txt', 'empty')\n"
                 "  z.writestr('Root/../../outside.txt', 'outside')\n",
                 archive.get(), root}),
            0);
  remove_tree(data_);

  restore(info, KP_CATEGORY_OTHER);
  EXPECT_EQ(outcome_, "finished");
  EXPECT_EQ(read_file(path("other/good.txt")), "good");
  std::vector<std::string> written = files_below(data_);
  // The good file alone is on the device, so a bad name in the archive does not keep the entries
  // beside it from being restored.
  EXPECT_EQ(written, std::vector<std::string>{path("other/good.txt")});
  EXPECT_FALSE(exists(path("escaped.txt")));
  EXPECT_FALSE(exists(path("other/secret")));
  EXPECT_FALSE(exists("/outside.txt"));
  EXPECT_FALSE(exists("/tmp/outside.txt"));
  EXPECT_TRUE(files_below(temp_).empty());
  // Each skipped entry is told to the front ends by the name the archive
  // gives it.
  GPtrArray *left_out = kp_backend_get_left_out(backend_);
  std::vector<std::string> skipped;
  for (guint i = 0; i < left_out->len; i++)
    skipped.emplace_back(static_cast<const char *>(g_ptr_array_index(left_out, i)));
  // Named as written in the archive with "Root" taken off, which is why the last one begins with a
  // slash and dots. The order is that of the archive.
  EXPECT_EQ(skipped, (std::vector<std::string>{path("other/../escaped.txt"),
                                               path("other/x/../secret/s.txt"),
                                               path("other/./dot/d.txt"),
                                               path("other//empty.txt"), "/../../outside.txt"}));
  kp_backup_info_unref(info);
}

// The unpack thread walks an archive one call deeper per level: an entry
// nested 30 000 levels deep (no path is that deep) overflowed its stack under
// AddressSanitizer and took seconds without it. The archive is refused as
// damaged and the other categories are restored.
TEST_F(Restore, AnArchiveNestedDeeperThanAnyPathFailsItsCategoryOnly)
{
  KP_REQUIRE_TOOL("python3");
  // An intact category beside the bad one, to show that the restore gets past it.
  put("other/o.txt", "other");
  put("media/m.txt", "media");
  start();
  KpBackupInfo *info = backup(KP_CATEGORY_OTHER | KP_CATEGORY_MEDIA);
  ASSERT_NE(info, nullptr);
  kp::CharPtr archive(kp_backup_info_get_category_archive_path(info, KP_CATEGORY_OTHER));
  // 30,000 times "a/" is 60,000 bytes, which still fits the 16-bit name length of a zip entry.
  ASSERT_EQ(run({"python3", "-c",
                 "import sys, zipfile\n"
                 "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                 "  z.writestr('Root' + sys.argv[2] + '/other/' + 'a/' * 30000 + 'f', 'deep')\n",
                 archive.get(), data_}),
            0);
  remove_tree(data_);

  restore(info, KP_CATEGORY_OTHER | KP_CATEGORY_MEDIA);
  EXPECT_EQ(outcome_, "finished");
  // Which reason is given is left open. What matters is that the category is marked as failed.
  EXPECT_NE(reason(KP_CATEGORY_OTHER), -1);
  EXPECT_EQ(reason(KP_CATEGORY_MEDIA), -1);
  // No part of the nested path was made into a file.
  EXPECT_EQ(files_below(data_), std::vector<std::string>{path("media/m.txt")});
  kp_backup_info_unref(info);
}

// System files go through sudo and the helper, which gives them the owner of
// its table; without the helper they stay as they are. The temporary files
// are on another file system than every destination (each overlay is one of
// its own), which the helper copies across.
TEST_F(Restore, SystemFilesArePlacedThroughSudoAndTheHelper)
{
  KP_REQUIRE_TOOL("sudo");
  std::string helper = kp::test::built_program("vesk-backup-restore-locale");
  ASSERT_TRUE(exists(helper)) << helper;
  // Made first where it is missing, since an overlay needs a directory to lie on. The overlays
  // keep the test's writes away from the real system directories.
  for (const char *dir : {"/var/lib", "/usr/share", "/usr/sbin"}) {
    g_mkdir_with_parents(dir, 0755);
    kp::test::overlay_system_dir(dir);
  }
  // Added to the fixture's locations before start() reads them. The bookmarks category has a
  // location in this test only.
  locations_ +=
      "<location type=\"file\" category=\"settings\">/etc/localtime</location>\n"
      "<location type=\"dir\" category=\"applications\">/var/lib/bluetooth</location>\n"
      "<location type=\"dir\" category=\"bookmarks\">/usr/share/vesk-bookmarks</location>\n";
  // The last field is the group the helper is expected to give the file.
  struct SystemFile {
    KpCategory category;
    const char *path;
    gid_t group;
  };
  const std::vector<SystemFile> files = {
      {KP_CATEGORY_SETTINGS, "/etc/localtime", 29999},
      {KP_CATEGORY_APPLICATIONS, "/var/lib/bluetooth/AA:BB/settings", 0},
      {KP_CATEGORY_BOOKMARKS, "/usr/share/vesk-bookmarks/bookmarks.xml", 0},
  };
  // Often a symbolic link to a time zone file. Removed so that the test writes a plain file here
  // and not through the link.
  g_unlink("/etc/localtime");
  for (const SystemFile &f : files) {
    write_file(f.path, std::string("backup of ") + f.path);
    set_mtime(f.path, 1600000000);
  }
  start();
  KpBackupInfo *info =
      backup(KP_CATEGORY_SETTINGS | KP_CATEGORY_APPLICATIONS | KP_CATEGORY_BOOKMARKS);
  ASSERT_NE(info, nullptr);

  // The round without the helper has to come first, since once installed it stays for the rest of
  // the test.
  for (bool installed : {false, true}) {
    if (installed)
      write_file("/usr/sbin/vesk-backup-restore-locale", read_file(helper), 0755);
    for (const SystemFile &f : files) {
      SCOPED_TRACE(std::string(f.path) + (installed ? ", helper installed" : ", no helper"));
      // Written just now and so newer than the backup. No answer is prepared, so a question about
      // a system file would fail the test.
      write_file(f.path, "the device's own");

      restore(info, f.category);
      EXPECT_EQ(outcome_, "finished");
      // Also without the helper: a system file that could not be placed is not reported as a
      // failure.
      EXPECT_FALSE(kp_restore_failure_has_failures(kp_backend_get_restore_failure(backend_)));
      struct stat st {};
      stat(f.path, &st);
      // With the helper the file has the backup's content and time and the owner from the helper's
      // table, and the transforms are told of it.
      if (installed) {
        EXPECT_EQ(read_file(f.path), std::string("backup of ") + f.path);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, f.group);
        EXPECT_EQ(st.st_mtime, 1600000000);
        EXPECT_NE(transform().find(std::string("\n") + f.path + "\n"), std::string::npos);
      } else {
        EXPECT_EQ(read_file(f.path), "the device's own");
      }
      EXPECT_TRUE(files_below(temp_).empty());
    }
  }
  kp_backup_info_unref(info);
}

// One file above 4 GiB, sparse on the device, with data at both ends and
// across the 4 GiB mark: sizes and offsets must not be cut to 32 bits.
TEST_F(Restore, FileAboveFourGibibytes)
{
  // 4,294,971,393 bytes. Cut to 32 bits this would be 4097, so a lost upper half cannot go
  // unnoticed.
  const guint64 size = (4ull << 30) + 4097;
  std::string big = kp::test::scratch_dir("big");
  kp::test::mount_tmpfs(big, "5G");
  // Data and temporary files move together to a file system with enough room. This has to happen
  // before start() and needs the variable set anew.
  data_ = big + "/data";
  temp_ = big + "/tmp";
  g_mkdir_with_parents(temp_.c_str(), 0755);
  g_setenv("BACKUP_TMP", temp_.c_str(), TRUE);
  // Written again, because the text made in SetUp() holds the old data directory.
  locations_ = "<location type=\"dir\" category=\"media\">" + data_ + "/media</location>\n";
  std::string file = path("media/big.bin");
  write_file(file, "start");
  {
    kp::Fd fd(open(file.c_str(), O_WRONLY));
    ASSERT_TRUE(fd);
    // At exactly 4 GiB. An offset cut to 32 bits would be 0, and "mark" would land on "start".
    ASSERT_EQ(pwrite(fd.get(), "mark", 4, 4ll << 30), 4);
    // The last three bytes, which also give the file its full length. The gaps between the pieces
    // read as zeros and deflate so well that the backup fits the 64 MiB card.
    ASSERT_EQ(pwrite(fd.get(), "end", 3, static_cast<off_t>(size - 3)), 3);
  }
  set_mtime(file, 1600000000);
  start();
  KpBackupInfo *info = backup(KP_CATEGORY_MEDIA);
  ASSERT_NE(info, nullptr);
  g_unlink(file.c_str());

  restore(info, KP_CATEGORY_MEDIA);
  EXPECT_EQ(outcome_, "finished");
  EXPECT_FALSE(kp_restore_failure_has_failures(kp_backend_get_restore_failure(backend_)));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(static_cast<guint64>(st.st_size), size);
  EXPECT_EQ(st.st_mtime, 1600000000);
  // The size counted as processed must not lose its upper half either.
  EXPECT_EQ(kp_backend_get_processed_size(backend_), size);
  kp::Fd fd(open(file.c_str(), O_RDONLY));
  char buffer[8] = {};
  EXPECT_EQ(pread(fd.get(), buffer, 5, 0), 5);
  EXPECT_EQ(std::string(buffer, 5), "start");
  // Reads the three pieces back from where they were written, so data shifted or lost at the mark
  // would show.
  EXPECT_EQ(pread(fd.get(), buffer, 4, 4ll << 30), 4);
  EXPECT_EQ(std::string(buffer, 4), "mark");
  EXPECT_EQ(pread(fd.get(), buffer, 3, static_cast<off_t>(size - 3)), 3);
  EXPECT_EQ(std::string(buffer, 3), "end");
  kp_backup_info_unref(info);
}

}  // namespace

// The device's files on one file system, the temporary files on another, as
// on the device: a destination too small for the restored file keeps what it
// had, whole, and the category is marked as short of space.
TEST_F(Restore, FullDestinationOnAnotherFileSystemKeepsTheDeviceFile)
{
  // The last field tells what already lies under the file's name: nothing, an older file or a
  // folder.
  struct Case {
    const char *name;
    KpCategory category;
    const char *file;
    const char *in_the_way;  // "", "file" or "dir"
  };
  const Case cases[] = {
      {"new file", KP_CATEGORY_MEDIA, "media/big.bin", ""},
      {"older device file", KP_CATEGORY_MEDIA, "media/big.bin", "file"},
      {"folder of that name, file restored beside it", KP_CATEGORY_MEDIA, "media/big.bin", "dir"},
      {"settings file moved after its category", KP_CATEGORY_SETTINGS, "settings/big.ini", "file"},
  };
  // Both files are 2 MiB, twice what the destination will hold.
  put("media/big.bin", random_bytes(2 << 20), 0644, 1600000000);
  put("settings/big.ini", random_bytes(2 << 20), 0644, 1600000000);
  start();
  KpBackupInfo *info = backup(KP_CATEGORY_MEDIA | KP_CATEGORY_SETTINGS);
  ASSERT_NE(info, nullptr);
  // Large enough to extract the file whole, so that the space runs out at the destination and not
  // here.
  kp::test::mount_tmpfs(temp_, "64M");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = path(c.file);
    std::string dir = file.substr(0, file.rfind('/'));
    // Mounted over the file's folder, which hides the original and starts each case with an empty
    // file system of 1 MiB.
    kp::test::mount_tmpfs(dir, "1M");
    std::string in_the_way = c.in_the_way;
    if (in_the_way == "file") {
      put(c.file, "old", 0600, 1500000000);
    } else if (in_the_way == "dir") {
      ASSERT_EQ(g_mkdir(file.c_str(), 0755), 0);
    }
    // Compared later in the cases with an old file, to show that its content, mode and time all
    // survived the failed copy.
    FileState before = state_of(file);
    // A folder in the way is the one case that asks. The older file is replaced without a
    // question.
    if (in_the_way == "dir")
      answers_ = {KP_CONFLICT_RESPONSE_YES};

    restore(info, c.category);
    EXPECT_EQ(outcome_, "finished");
    EXPECT_EQ(reason(c.category), KP_RESTORE_FAILURE_INSUFFICIENT_SPACE);
    if (in_the_way == "file") {
      EXPECT_EQ(state_of(file), before);
    }
    // Something lies under the name afterwards exactly when it did before.
    EXPECT_EQ(exists(file), !in_the_way.empty());
    // No partial copy under the real name or any other.
    EXPECT_EQ(files_below(dir), in_the_way == "file" ? std::vector<std::string>{file}
                                                     : std::vector<std::string>{});
    EXPECT_TRUE(files_below(temp_).empty()) << "temporary files were left behind";
    // Unmounted so that the next case can mount an empty one at its own folder.
    kp::test::unmount(dir);
  }
  kp_backup_info_unref(info);
}

namespace {

// A backup whose metadata is lost counts its restore's progress from its
// archives' directories: the total is every file, as many as it restores.
TEST_F(Restore, ABackupThatLostItsMetadataCountsItsProgressFromItsArchives)
{
  // Three files in two categories, the total that every progress event has to give.
  put("mail/a.eml", "first letter");
  put("mail/b.eml", "second letter");
  put("other/o.txt", "other data");
  start();
  KpBackupInfo *made = backup(KP_CATEGORY_EMAILS | KP_CATEGORY_OTHER);
  ASSERT_NE(made, nullptr);
  kp::CharPtr dir(g_file_get_path(kp_backup_info_get_uri(made)));
  ASSERT_EQ(g_unlink((std::string(dir.get()) + "/backup.metadata").c_str()), 0);
  kp::Ref<GFile> backups(g_file_get_parent(kp_backup_info_get_uri(made)));
  // Looked up again after the metadata is gone. The first record was read while they were still
  // there.
  KpBackupInfo *info =
      kp_backup_info_list_get_by_name(backups.get(), kp_backup_info_get_name(made));
  kp_backup_info_unref(made);
  ASSERT_NE(info, nullptr);
  ASSERT_TRUE(kp_backup_info_get_is_damaged(info));
  remove_tree(data_);
  g_mkdir(data_.c_str(), 0755);
  std::vector<std::pair<int, int>> progress;
  // Connected after the backup, so the list holds events of the restore alone.
  g_signal_connect(backend_, "progress",
                   G_CALLBACK(+[](KpBackend *, int files, int total, int, int, gpointer data) {
                     static_cast<decltype(progress) *>(data)->emplace_back(files, total);
                   }),
                   &progress);
  // Asks for all categories, although the backup has archives for two of them, and still ends as
  // finished.
  restore(info, KP_CATEGORY_ALL);
  EXPECT_EQ(outcome_, "finished");
  EXPECT_EQ(read_file(path("mail/b.eml")), "second letter");
  ASSERT_FALSE(progress.empty());
  // The total has to be right from the first event on, so it is counted before the first file is
  // restored.
  for (const auto &[files, total] : progress)
    EXPECT_EQ(total, 3);
  EXPECT_EQ(kp_backend_get_processed_files(backend_), 3);
  kp_backup_info_unref(info);
}

// A restore limited to some files and folders: only they come back, the
// progress counts only them, the transforms hear only of them, and a path
// the backup does not hold is told.
TEST_F(Restore, ASelectionRestoresOnlyItsFilesAndCountsOnlyThem)
{
  // Other files in the same categories as the chosen ones, so a selection that worked by category
  // would bring back too much.
  make_tree();
  // Enough small files for the workers that extract ahead.
  for (int i = 0; i < 100; i++)
    put("other/many/" + std::to_string(i) + ".txt", "file " + std::to_string(i), 0644,
        1600003000 + i);
  start();
  std::map<std::string, FileState> before = snapshot(data_);
  KpBackupInfo *info = backup(KP_CATEGORY_ALL);
  ASSERT_NE(info, nullptr);
  remove_tree(data_);
  g_mkdir(data_.c_str(), 0755);

  kp::Unique<KpRestoreSelection, kp_restore_selection_unref> selection(kp_restore_selection_new());
  // One of many small files, a folder given with a slash at its end, a name with a space, and a
  // path that the backup does not hold.
  for (const std::string &chosen :
       {path("other/many/7.txt"), path("media/a") + "/", path("mail/inbox/msg 1.eml"),
        path("nowhere")})
    kp_restore_selection_add(selection.get(), chosen.c_str());
  std::vector<std::pair<int, int>> progress;
  g_signal_connect(backend_, "progress",
                   G_CALLBACK(+[](KpBackend *, int files, int total, int, int, gpointer data) {
                     static_cast<decltype(progress) *>(data)->emplace_back(files, total);
                   }),
                   &progress);
  outcome_.clear();
  kp::Error error;
  // Started directly, because restore() has no way to pass a selection.
  ASSERT_TRUE(kp_backend_start_restore_selection(
      backend_, info, nullptr, KP_CATEGORY_EMAILS | KP_CATEGORY_MEDIA | KP_CATEGORY_OTHER,
      selection.get(), error.out()))
      << error.message();
  wait_for_outcome();
  EXPECT_EQ(outcome_, "finished");

  std::map<std::string, FileState> want;
  // The chosen folder stands for the one file below it, while media/empty.dat beside it stays out.
  for (const char *chosen : {"other/many/7.txt", "media/a/b/c/deep.bin", "mail/inbox/msg 1.eml"})
    want[path(chosen)] = before.at(path(chosen));
  EXPECT_EQ(snapshot(data_), want);
  EXPECT_EQ(kp_backend_get_processed_files(backend_), 3);
  // The three were also written, not just passed over as processed.
  EXPECT_EQ(kp_backend_get_restore_tally(backend_)->restored_files, 3u);
  ASSERT_FALSE(progress.empty());
  for (const auto &[files, total] : progress) {
    EXPECT_EQ(total, 3);
    EXPECT_LE(files, 3);
  }
  GPtrArray *not_found = kp_backend_get_not_found(backend_);
  ASSERT_EQ(not_found->len, 1u);
  // The path that was not found is told by itself and is no failure of a category, as the check
  // below shows.
  EXPECT_EQ(static_cast<const char *>(g_ptr_array_index(not_found, 0)), path("nowhere"));
  EXPECT_FALSE(kp_restore_failure_has_failures(kp_backend_get_restore_failure(backend_)));
  EXPECT_TRUE(files_below(temp_).empty()) << "temporary files were left behind";

  std::vector<std::string> listed;
  kp::Strv lines(g_strsplit(transform().c_str(), "\n", -1));
  // File lines in the transforms' output begin with a slash. Headings and the version line do not
  // and are passed over.
  for (char **line = lines.get(); *line != nullptr; line++)
    if (**line == '/')
      listed.emplace_back(*line);
  // Sorted so that the comparison does not depend on the order in which the files were restored.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{path("mail/inbox/msg 1.eml"),
                                              path("media/a/b/c/deep.bin"),
                                              path("other/many/7.txt")}));

  // A whole restore afterwards knows nothing of the selection.
  restore(info, KP_CATEGORY_OTHER);
  // The list of the limited restore was dropped, although its missing path still is not in the
  // backup.
  EXPECT_EQ(kp_backend_get_not_found(backend_)->len, 0u);
  // 100 small files and the script from make_tree(). 7.txt is already in place and counts as
  // processed all the same.
  EXPECT_EQ(kp_backend_get_processed_files(backend_), 101);
  kp_backup_info_unref(info);
}

}  // namespace
