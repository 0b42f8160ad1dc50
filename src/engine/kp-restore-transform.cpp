/*
 * Collects the paths of restored files per category, then hands them as a text file to external
 * scripts that run one after another. Executing writes the list to a temporary file, places the
 * versions of the device and the backup in a generation from 1 to 3, and runs the script
 * directories for the generations between them, then the "always" directory. Failures along the
 * way are logged and do not stop the remaining scripts, and the caller gets no result. The call
 * blocks until the last script has ended.
 */
#include "kp-restore-transform.h"

#include <glib/gstdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kp-holders.h"
#include "kp-log.h"
#include "kp-utils.h"

struct _KpRestoreTransform {
  // A plain int, so taking and dropping references from several threads needs locking by the
  // callers.
  int ref_count = 1;
  // Oldest first; the files list shows them newest first.
  std::array<std::vector<std::string>, KP_CATEGORY_COUNT> files;
  KpBackupInfo *info = nullptr;
};

namespace {

constexpr std::array<const char *, 3> kGenerations = {"gen1", "gen2", "gen3"};

// 1, 2 or 3 for a known software generation, 0 for an unknown or missing one.
int classify_version(const char *version)
{
  if (version == nullptr)
    return 0;
  auto has = [version](const char *part) { return std::strstr(version, part) != nullptr; };
  // The tests are substring searches and the first that fits wins. "R2.1" gives 1, while "R2XR_1"
  // has no "R2." in it and falls through to 2.
  if ((has("R1.") || has("R2.")) && !has("XR_"))
    return 1;
  if (has("R2XR"))
    return 2;
  if (has("R3XR") || has("VESK1.0"))
    return 3;
  kp_log_warning("Unrecognized version string: %s", version);
  return 0;
}

bool write_all(int fd, const std::string &text)
{
  const char *data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR)
      continue;
    // A write may take only part of the data, so the loop goes on from where it stopped. Zero
    // counts as failure, as otherwise the loop could spin without progress.
    if (n <= 0)
      return false;
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Writes the files list to a new temporary file and returns its path, or an
// empty string when there is no usable list.
std::string write_files_list(const KpRestoreTransform *transform)
{
  std::string text;
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
    // The heading is written for empty categories too, so the sections and their order are the
    // same in any list.
    text += "[";
    text += kp_category_to_non_translated_string(kp_category_from_index(i));
    text += "]\n";
    const auto &files = transform->files[i];
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
      // The list is line-based: a path holding a line break cannot be told
      // apart from two paths, so it is left out of the list.
      if (it->find('\n') != std::string::npos) {
        kp_log_warning("Path with a line break left out of the files list: %s", it->c_str());
        continue;
      }
      text += *it;
      text += "\n";
    }
  }

  char *name = nullptr;
  kp::Error error;
  kp::Fd fd(g_file_open_tmp("kp-files-XXXXXX", &name, error.out()));
  kp::CharPtr path(name);
  if (!fd) {
    kp_log_warning("Could not create the files list: %s", error.message());
    return {};
  }
  // A list that may be incomplete is removed rather than handed on. The empty path returned then
  // does not stop the run: the scripts get "" as their first argument.
  if (!write_all(fd.get(), text) || fsync(fd.get()) != 0) {
    kp_log_warning("Could not write the files list %s: %s", path.get(), g_strerror(errno));
    g_unlink(path.get());
    return {};
  }
  return path.get();
}

void run_script(const std::string &script, const std::string &list_path, const char *version)
{
  kp_log_info("Found script: %s", script.c_str());
  const char *argv[] = {script.c_str(), list_path.c_str(), version, nullptr};
  int wait_status = 0;
  int status = -1;
  kp::Error error;
  // Waits for the script to end, which keeps the scripts in sequence and the list file in place
  // while one runs. No PATH search is done with these flags, so argv[0] has to be the path of the
  // script itself.
  if (g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                   nullptr, nullptr, &wait_status, error.out())) {
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0)
      return;
    // The logged number is the exit code after a normal exit, the raw wait status when a signal
    // ended the script, and -1 when the spawn itself failed.
    status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : wait_status;
  }
  kp_log_warning("Could not run transformation script:\n%s (exit status %d)", script.c_str(),
                 status);
}

void run_script_dir(const std::string &dir, const std::string &list_path, const char *version)
{
  kp_log_info("Run script %s", dir.c_str());
  std::unique_ptr<GDir, decltype(&g_dir_close)> handle(g_dir_open(dir.c_str(), 0, nullptr),
                                                       &g_dir_close);
  // A directory that is missing or cannot be opened simply has no scripts to run.
  if (!handle)
    return;
  // GLib gives the names in no defined order, so scripts within one directory must not depend on
  // each other's order.
  while (const char *name = g_dir_read_name(handle.get())) {
    if (g_str_has_suffix(name, ".bak") || g_str_has_suffix(name, "~") ||
        g_str_has_suffix(name, "dpkg-old") || name[0] == '.') {
      kp_log_info("Skipping: %s", name);
      continue;
    }
    std::string path = dir + G_DIR_SEPARATOR_S + name;
    GStatBuf st;
    // g_stat follows symbolic links, so a link to an executable file is run and a dangling one is
    // skipped. st is filled only on success, which is why exists is tested before it below.
    bool exists = g_stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
      kp_log_info("Skipping dir: %s", name);
      continue;
    }
    if (!exists || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) {
      kp_log_info("Skipping non-exec: %s", name);
      continue;
    }
    run_script(path, list_path, version);
  }
}

// Runs the system's scripts of one sub-directory, then those below the install home.
void run_scripts(const char *subdir, const std::string &list_path, const char *version)
{
  kp::CharPtr system_dir(g_build_filename("/etc", "vesk-backup", "restore.d", subdir, nullptr));
  run_script_dir(system_dir.get(), list_path, version);
  kp::CharPtr home(kp_utils_get_install_home());
  if (home) {
    kp::CharPtr dir(
        g_build_filename(home.get(), "etc", "vesk-backup", "restore.d", subdir, nullptr));
    run_script_dir(dir.get(), list_path, version);
  }
}

}  // namespace

KpRestoreTransform *kp_restore_transform_new(KpBackupInfo *info)
{
  g_return_val_if_fail(info != NULL, nullptr);
  auto transform = std::make_unique<KpRestoreTransform>();
  transform->info = kp_backup_info_ref(info);
  return transform.release();
}

KpRestoreTransform *kp_restore_transform_ref(KpRestoreTransform *transform)
{
  g_return_val_if_fail(transform != NULL, nullptr);
  transform->ref_count++;
  return transform;
}

void kp_restore_transform_unref(KpRestoreTransform *transform)
{
  g_return_if_fail(transform != NULL);
  if (--transform->ref_count > 0)
    return;
  std::unique_ptr<KpRestoreTransform> owned(transform);
  // The reference taken in kp_restore_transform_new is dropped while owned still keeps the struct
  // alive; the struct itself goes at the end of the scope.
  kp_backup_info_unref(owned->info);
}

void kp_restore_transform_add_file(KpRestoreTransform *transform, KpCategory category,
                                   const char *path)
{
  g_return_if_fail(transform != NULL);
  g_return_if_fail(category >= KP_CATEGORY_EMAILS && category <= KP_CATEGORY_OTHER);
  // A set of several categories would otherwise land in the list of "other".
  g_return_if_fail((category & (category - 1)) == 0);
  g_return_if_fail(path != NULL);
  // The path is copied, so the caller keeps its own string. Nothing filters duplicates: a path
  // recorded twice is listed twice.
  transform->files[kp_category_to_index(category)].emplace_back(path);
}

void kp_restore_transform_add_uri(KpRestoreTransform *transform, KpCategory category, GFile *uri)
{
  g_return_if_fail(transform != NULL);
  g_return_if_fail(uri != NULL);
  kp::CharPtr path(g_file_get_path(uri));
  // A GFile without a local path cannot be listed for the scripts, so it is refused with a
  // critical message and not recorded.
  g_return_if_fail(path != nullptr);
  kp_restore_transform_add_file(transform, category, path.get());
}

KpCategory kp_restore_transform_get_categories(KpRestoreTransform *transform)
{
  g_return_val_if_fail(transform != NULL, 0);
  KpCategory categories = 0;
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++)
    if (!transform->files[i].empty())
      categories |= kp_category_from_index(i);
  return categories;
}

void kp_restore_transform_execute(KpRestoreTransform *transform)
{
  g_return_if_fail(transform != NULL);

  // Only logged, with no early return: the scripts still run and receive a list of bare headings.
  if (kp_restore_transform_get_categories(transform) == 0)
    kp_log_info("No files to transform.");

  std::string list_path = write_files_list(transform);

  const char *backup_version = kp_backup_info_get_device_version(transform->info);
  int device = classify_version(kp_utils_get_device_version());
  int backup = classify_version(backup_version);
  // Scripts always get the version argument; a backup that names none gets "".
  const char *version = backup_version != nullptr ? backup_version : "";

  // Generation n stands at index n - 1, so starting at index backup means the generation after the
  // backup's. With backup 1 and device 3 this runs "gen2", then "gen3"; with an equal or newer
  // backup it runs none. A 0 has to be kept out, since an unknown backup would otherwise start at
  // "gen1".
  if (device != 0 && backup != 0)
    for (int i = backup; i < device; i++)
      run_scripts(kGenerations[static_cast<size_t>(i)], list_path, version);
  run_scripts("always", list_path, version);

  // The scripts have been waited for by now. A process that one of them left in the background can
  // no longer count on opening the list by its path.
  if (!list_path.empty())
    g_unlink(list_path.c_str());
}
