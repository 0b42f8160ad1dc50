// The location-file reader: the input is a "*.conf" location file, read both
// as the system's and as an installed application's, and the table it gives
// is asked what a backup and a restore ask of it.
// fuzz-modules: kp-backup-locations
#include <cstdint>
#include <cstring>

#include "kp-backup-locations.h"
#include "kp-fuzz.h"

namespace {

const kp::fuzz::Scratch &scratch()
{
  static const kp::fuzz::Scratch dir;
  return dir;
}

void ask(KpBackupLocations *locations, const char *path)
{
  kp_backup_locations_is_auto_restore(locations, path);
  kp_backup_locations_is_included(locations, path);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  kp::fuzz::quiet_logs();
  std::string home = scratch().path() + "/home";
  std::string install = scratch().path() + "/install";
  g_setenv("HOME", home.c_str(), TRUE);
  g_setenv("INSTALLHOME", install.c_str(), TRUE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  scratch().write("etc/applications/fuzz.conf", data, size);
  scratch().write("install/etc/vesk-backup/applications/fuzz.conf", data, size);
  std::string config_dir = scratch().path() + "/etc";

  kp_backup_locations_init(config_dir.c_str());
  KpBackupLocations *locations = kp_backup_locations_get();
  g_assert(locations != nullptr);
  for (gboolean exclusions : {gboolean(FALSE), gboolean(TRUE)}) {
    GList *entries = kp_backup_locations_get_uris(locations, KP_CATEGORY_ALL, exclusions);
    for (GList *l = entries; l != nullptr; l = l->next) {
      const char *text = static_cast<const char *>(l->data);
      kp::CharPtr path(exclusions ? g_strdup(text) : g_filename_from_uri(text, nullptr, nullptr));
      g_assert(path && path.get()[0] == '/');
      ask(locations, path.get());
    }
    g_list_free_full(entries, g_free);
  }
  ask(locations, "/");
  ask(locations, g_get_home_dir());
  kp_backup_locations_shutdown();
  return 0;
}
