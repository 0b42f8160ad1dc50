// The world a backup runs in, for the engine tests: a tmpfs memory card that
// the target manager finds, location files naming source directories, the
// user's documents, the configuration, and the real backend with a recorder
// of its signals driven by the real main loop.
#pragma once

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kp-backend.h"
#include "kp-backup-locations.h"
#include "kp-category.h"
#include "kp-config.h"
#include "kp-holders.h"
#include "kp-target-manager.h"
#include "kp-test.h"
#include "kp-user-files.h"

namespace kp::test {

// Iterates the default main context until done() holds or a generous
// deadline (a guard against a hang, not a measurement) has passed.
inline bool iterate_until(const std::function<bool()> &done, int seconds = 120)
{
  gint64 deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
  guint tick = g_timeout_add(50, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && g_get_monotonic_time() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

inline bool exists(const std::string &path) { return g_file_test(path.c_str(), G_FILE_TEST_EXISTS); }

// A file with the given size of pseudo-random (incompressible) bytes.
inline void write_random_file(const std::string &path, size_t size, unsigned mode = 0644)
{
  std::string data(size, '\0');
  GRand *rand = g_rand_new_with_seed(static_cast<guint32>(size));
  for (auto &c : data)
    c = static_cast<char>(g_rand_int(rand));
  g_rand_free(rand);
  write_file(path, data, mode);
}

inline void set_mtime(const std::string &path, time_t mtime)
{
  struct utimbuf times = {mtime, mtime};
  utime(path.c_str(), &times);
}

// Everything the backend meets on a device, made up in this process.
class BackupWorld {
 public:
  // Source directories by category keyword; "documents" come from MYDOCSDIR.
  explicit BackupWorld(const std::string &card_size = "64M")
  {
    card = mount_card("card", card_size);
    src = scratch_dir("src");
    docs = src + "/MyDocs";
    g_mkdir_with_parents(docs.c_str(), 0755);
    config = scratch_dir("etc");
    g_setenv("MMC_MOUNTPOINT", card.c_str(), TRUE);
    g_setenv("MYDOCSDIR", docs.c_str(), TRUE);
    g_setenv("INSTALLHOME", scratch_dir("install").c_str(), TRUE);
    g_setenv("VESK_BACKUP_DONT_SEND_REBOOT", "1", TRUE);
    g_mkdir_with_parents((home() + "/.vesk-backup").c_str(), 0755);
  }
  ~BackupWorld()
  {
    if (backend != nullptr) {
      g_signal_handlers_disconnect_matched(backend, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                           this);
      g_object_unref(backend);
    }
    if (user_files != nullptr)
      kp_user_files_free(user_files);
    kp_target_manager_shutdown();
    kp_backup_locations_shutdown();
    kp_config_shutdown();
  }
  BackupWorld(const BackupWorld &) = delete;
  BackupWorld &operator=(const BackupWorld &) = delete;

  // The source directory of a category (made on first use) listed in the
  // location file.
  std::string dir(KpCategory category)
  {
    std::string path = src + "/" + kp_category_to_non_translated_string(category);
    if (!locations_.count(category)) {
      g_mkdir_with_parents(path.c_str(), 0755);
      locations_[category] = path;
    }
    return path;
  }

  // Writes the configuration and location files, reads them, and creates the
  // target manager and the backend.
  void start(const std::string &config_extra = "")
  {
    std::string elements;
    for (const auto &[category, path] : locations_)
      elements += std::string("    <location type=\"dir\" category=\"") +
                  kp_category_to_non_translated_string(category) + "\">" + path + "</location>\n";
    elements += exclusions_;
    write_file(config + "/applications/test.conf",
               "<?xml version=\"1.0\"?>\n<backup-configuration>\n  <locations>\n" + elements +
                   "  </locations>\n</backup-configuration>\n");
    write_file(config + "/vesk-backup.conf",
               "<backup-configuration>\n" + config_extra + "</backup-configuration>\n");
    kp_config_init(config.c_str());
    kp_backup_locations_init(config.c_str());
    backend = kp_backend_new();
    GList *targets = kp_target_manager_get_targets(kp_target_manager_get());
    target = targets != nullptr ? KP_TARGET(targets->data) : nullptr;
    connect();
  }

  void exclude(const std::string &pattern, KpCategory category)
  {
    exclusions_ += std::string("    <exclusion type=\"file\" category=\"") +
                   kp_category_to_non_translated_string(category) + "\">" + pattern + "</exclusion>\n";
  }

  std::string backup_dir(const std::string &name = "b1") const
  {
    return card + "/backups/" + name;
  }
  // Where the backup is written until it is complete.
  std::string staging_dir(const std::string &name = "b1") const
  {
    return card + "/backups/.kp-new-" + name;
  }

  // Starts a backup with the amounts the backup flow would estimate.
  bool start_backup(KpCategory categories, const char *password = nullptr,
                    const std::string &name = "b1", GError **error = nullptr)
  {
    if (user_files != nullptr)
      kp_user_files_free(user_files);
    user_files = kp_user_files_new(categories);
    if (after_listing_hook)
      after_listing_hook();
    int files = 0;
    guint64 size = 0;
    kp_backend_count_data(backend, categories, &files, &size);
    files += kp_user_files_get_num_files(user_files, categories);
    size += kp_user_files_get_size(user_files, categories);
    if (target == nullptr || !kp_target_prepare_for_backup(target, error))
      return false;
    total_files = files;
    return kp_backend_start_backup(backend, target, user_files, name.c_str(), password,
                                   kTimestamp, categories, files, size, error);
  }

  bool ended() const { return finished + errors + cancelled > 0; }
  bool wait_end() { return iterate_until([this] { return ended(); }); }

  // Runs a whole backup; true when it finished.
  bool backup(KpCategory categories, const char *password = nullptr)
  {
    return start_backup(categories, password) && wait_end() && finished == 1;
  }

  static constexpr glong kTimestamp = 1300000000;

  std::string card, src, docs, config;
  KpBackend *backend = nullptr;
  KpTarget *target = nullptr;
  KpUserFiles *user_files = nullptr;
  int total_files = 0;

  // What the backend's signals brought, and whether all came in the UI thread.
  struct Progress {
    int files, total, percent, category;
  };
  std::vector<Progress> progress;
  int finalizing = 0, finished = 0, errors = 0, cancelled = 0, conflict_aborted = 0;
  int error_code = -1;
  std::string error_message;
  bool foreign_thread = false;
  std::function<void(const Progress &)> on_progress_hook;
  // Run once the documents have been listed, before the backup starts.
  std::function<void()> after_listing_hook;

  // What the backend says the last operation left out.
  std::vector<std::string> left_out() const
  {
    GPtrArray *paths = kp_backend_get_left_out(backend);
    std::vector<std::string> out;
    for (guint i = 0; i < paths->len; i++)
      out.emplace_back(static_cast<const char *>(g_ptr_array_index(paths, i)));
    return out;
  }

 private:
  void in_ui_thread() { foreign_thread = foreign_thread || g_thread_self() != ui_thread_; }

  void connect()
  {
    ui_thread_ = g_thread_self();
    g_signal_connect(backend, "progress",
                     G_CALLBACK(+[](KpBackend *, int files, int total, int percent, int category,
                                    BackupWorld *self) {
                       self->in_ui_thread();
                       self->progress.push_back({files, total, percent, category});
                       if (self->on_progress_hook)
                         self->on_progress_hook(self->progress.back());
                     }),
                     this);
    g_signal_connect(backend, "finalizing", G_CALLBACK(+[](KpBackend *, BackupWorld *self) {
                       self->in_ui_thread();
                       self->finalizing++;
                     }),
                     this);
    g_signal_connect(backend, "finished", G_CALLBACK(+[](KpBackend *, BackupWorld *self) {
                       self->in_ui_thread();
                       self->finished++;
                     }),
                     this);
    g_signal_connect(backend, "cancelled", G_CALLBACK(+[](KpBackend *, BackupWorld *self) {
                       self->in_ui_thread();
                       self->cancelled++;
                     }),
                     this);
    g_signal_connect(backend, "conflict_aborted", G_CALLBACK(+[](KpBackend *, BackupWorld *self) {
                       self->in_ui_thread();
                       self->conflict_aborted++;
                     }),
                     this);
    g_signal_connect(backend, "error", G_CALLBACK(+[](KpBackend *, GError *error,
                                                       BackupWorld *self) {
                       self->in_ui_thread();
                       self->errors++;
                       self->error_code = error->code;
                       self->error_message = error->message;
                     }),
                     this);
  }

  std::map<KpCategory, std::string> locations_;
  std::string exclusions_;
  GThread *ui_thread_ = nullptr;
};

}  // namespace kp::test
