// Throughput of writing a backup: the real backend and zip archiver pack a
// generated tree (many small files and a few large ones) onto a tmpfs memory
// card, plain and protected, and the rate is printed in MB/s. Needs root: it
// mounts its card and its source tree in a private mount namespace.
//   backup-bench [small files] [large files] [MiB per large file]
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gsf/gsf-utils.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kp-backend.h"
#include "kp-backup-locations.h"
#include "kp-config.h"
#include "kp-holders.h"
#include "kp-target-manager.h"
#include "kp-user-files.h"

namespace {

// Makes the parent directories first, since g_file_set_contents creates only the file itself.
void write_file(const std::string &path, const std::string &data)
{
  kp::CharPtr dir(g_path_get_dirname(path.c_str()));
  g_mkdir_with_parents(dir.get(), 0755);
  g_file_set_contents(path.c_str(), data.data(), static_cast<gssize>(data.size()), nullptr);
}

// Half words (compressible), half noise, like a mix of documents and media.
std::string content(GRand *rand, size_t size)
{
  static const char *const words[] = {"backup ", "restore ", "card ", "device ", "file "};
  std::string data;
  data.reserve(size);
  // Whole words overshoot the half by up to 7 bytes, and the resize below cuts them back. For size
  // 513 the loop stops at 256 bytes or more, the resize leaves exactly 256, and noise fills the
  // other 257. The range's upper bound is exclusive, so 0 to 5 picks one of the five words.
  while (data.size() < size / 2)
    data += words[g_rand_int_range(rand, 0, 5)];
  data.resize(size / 2);
  while (data.size() < size)
    data += static_cast<char>(g_rand_int(rand));
  return data;
}

// Carries the outcome from the signal handlers to the waiting loop. done ends the wait either way;
// ok stays false after an error.
struct Run {
  bool done = false, ok = false;
};

// Runs one backup to its end and returns the seconds it took, with the processed size in *bytes.
// The work is driven by the default main context from here, so the call blocks. A failure ends the
// whole program, as a rate for half a backup would mean nothing.
double run_backup(KpBackend *backend, KpTarget *target, const char *name, const char *password,
                  guint64 *bytes)
{
  KpCategory categories = KP_CATEGORY_OTHER | KP_CATEGORY_MEDIA;
  KpUserFiles *files = kp_user_files_new(0);
  int num_files = 0;
  guint64 size = 0;
  // Counted before the clock starts, so the scan of the source tree stays out of the rate.
  kp_backend_count_data(backend, categories, &num_files, &size);
  Run run;
  // The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
  // can cast. State therefore travels through the user data, &run.
  gulong finished = g_signal_connect(backend, "finished", G_CALLBACK(+[](KpBackend *, Run *r) {
                                       r->done = r->ok = true;
                                     }),
                                     &run);
  gulong error = g_signal_connect(backend, "error", G_CALLBACK(+[](KpBackend *, GError *e, Run *r) {
                                    std::fprintf(stderr, "backup failed: %s\n", e->message);
                                    r->done = true;
                                  }),
                                  &run);
  // The clock also covers preparing the target. It is monotonic, so a change of the system time
  // cannot distort the result.
  gint64 start = g_get_monotonic_time();
  if (!kp_target_prepare_for_backup(target, nullptr) ||
      !kp_backend_start_backup(backend, target, files, name, password, time(nullptr), categories,
                               num_files, size, nullptr))
    std::exit(1);
  // TRUE makes each iteration sleep until an event source is ready, so the wait itself takes no
  // processor time from the backup.
  while (!run.done)
    g_main_context_iteration(nullptr, TRUE);
  double seconds = static_cast<double>(g_get_monotonic_time() - start) / G_USEC_PER_SEC;
  // The handlers point at run, which lives on this stack frame, while the backend is used again
  // for the next run. Left connected, they would write to a dead object.
  g_signal_handler_disconnect(backend, finished);
  g_signal_handler_disconnect(backend, error);
  kp_user_files_free(files);
  if (!run.ok)
    std::exit(1);
  *bytes = kp_backend_get_processed_size(backend);
  return seconds;
}

}  // namespace

int main(int argc, char **argv)
{
  int small_files = argc > 1 ? std::atoi(argv[1]) : 5000;
  int large_files = argc > 2 ? std::atoi(argv[2]) : 4;
  size_t large_mib = argc > 3 ? static_cast<size_t>(std::atoi(argv[3])) : 32;

  // The order matters: unshare gives the process its own copy of the mount table, then MS_PRIVATE
  // stops mounts made here from propagating back to the host. The mounts go away with the
  // namespace, so an early return need not undo them.
  if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "backup-bench needs root (a private mount namespace)\n");
    return 1;
  }
  char tmpl[] = "/tmp/backup-bench-XXXXXX";
  std::string root = g_mkdtemp(tmpl);
  // The size is a ceiling, not a reservation; tmpfs takes memory only as files fill it. With the
  // default arguments the tree is about 176 MB: 5000 files averaging some 8 KiB and four of 32
  // MiB.
  if (mount("tmpfs", root.c_str(), "tmpfs", 0, "size=4G") != 0)
    return 1;
  std::string card = root + "/card", src = root + "/src", home = root + "/home";
  for (const auto &dir : {card, src, home + "/.vesk-backup"})
    g_mkdir_with_parents(dir.c_str(), 0755);
  if (mount("tmpfs", card.c_str(), "tmpfs", 0, "size=2G") != 0)
    return 1;
  // The environment is set before the first kp_ call below, so the library finds these scratch
  // paths from its start. INTERNAL_MMC_MOUNTPOINT is dropped because the calling shell may have
  // set it.
  g_setenv("HOME", home.c_str(), TRUE);
  g_setenv("MMC_MOUNTPOINT", card.c_str(), TRUE);
  g_setenv("MYDOCSDIR", (src + "/MyDocs").c_str(), TRUE);
  g_setenv("INSTALLHOME", (root + "/install").c_str(), TRUE);
  g_setenv("VESK_BACKUP_DONT_SEND_REBOOT", "1", TRUE);
  g_unsetenv("INTERNAL_MMC_MOUNTPOINT");

  // A fixed seed gives the same tree for the same arguments, so rates of different runs can be
  // compared.
  GRand *rand = g_rand_new_with_seed(42);
  // A hundred files share a directory: number 250 becomes small/d2/f250.
  for (int i = 0; i < small_files; i++)
    write_file(src + "/small/d" + std::to_string(i / 100) + "/f" + std::to_string(i),
               content(rand, static_cast<size_t>(g_rand_int_range(rand, 512, 16384))));
  for (int i = 0; i < large_files; i++)
    write_file(src + "/large/l" + std::to_string(i), content(rand, large_mib << 20));
  g_rand_free(rand);
  // The two categories named here must match the ones run_backup asks for; a directory under
  // another category would not belong to the measured set.
  write_file(root + "/etc/applications/bench.conf",
             "<backup-configuration><locations>"
             "<location type=\"dir\" category=\"other\">" + src + "/small</location>"
             "<location type=\"dir\" category=\"media\">" + src + "/large</location>"
             "</locations></backup-configuration>\n");
  write_file(root + "/etc/vesk-backup.conf", "<backup-configuration/>\n");

  gsf_init();
  kp_config_init((root + "/etc").c_str());
  kp_backup_locations_init((root + "/etc").c_str());
  KpBackend *backend = kp_backend_new();
  // No wait before writing, as on the command line: the rate is all work.
  kp_backend_set_backup_wait(backend, 0);
  GList *targets = kp_target_manager_get_targets(kp_target_manager_get());
  if (targets == nullptr)
    return 1;
  auto *target = KP_TARGET(targets->data);

  std::printf("%d small files, %d large files of %zu MiB\n", small_files, large_files, large_mib);
  // The cast gives both elements one type; a bare nullptr beside a string literal would leave the
  // list's type undeducible.
  for (const char *password : {static_cast<const char *>(nullptr), "bench password"}) {
    guint64 bytes = 0;
    double seconds = run_backup(backend, target, password ? "protected" : "plain", password, &bytes);
    // MB here means a million bytes, while the file sizes are given in MiB, so a 32 MiB file
    // counts as 33.6 MB.
    std::printf("%-10s %8.1f MB in %6.2f s: %7.1f MB/s\n", password ? "protected" : "plain",
                bytes / 1e6, seconds, bytes / 1e6 / seconds);
  }

  g_object_unref(backend);
  kp_target_manager_shutdown();
  kp_backup_locations_shutdown();
  kp_config_shutdown();
  // The card is mounted inside the root, so it goes first. MNT_DETACH succeeds even if something
  // still holds a file open. With both gone, the empty directory in /tmp shows again and can be
  // removed.
  umount2(card.c_str(), MNT_DETACH);
  umount2(root.c_str(), MNT_DETACH);
  g_rmdir(root.c_str());
  return 0;
}
