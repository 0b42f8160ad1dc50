// The saved-state readers: the input is both "last-backup.xml" and
// "last-restore.xml" in the state directory of the home directory.
// fuzz-modules: kp-utils-state
#include <cstdint>
#include <cstdlib>

#include "kp-fuzz.h"
#include "kp-utils-state.h"

namespace {

// The directory is a function-local static, so it is made on the first call and reused for all
// later inputs; each input overwrites the two files of the one before.
const kp::fuzz::Scratch &scratch()
{
  static const kp::fuzz::Scratch dir;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  kp::fuzz::quiet_logs();
  std::string home = scratch().path() + "/home";
  // Set before the first input, because g_get_home_dir() keeps the first answer it computes.
  g_setenv("HOME", home.c_str(), TRUE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  scratch().write("home/.vesk-backup/last-backup.xml", data, size);
  scratch().write("home/.vesk-backup/last-restore.xml", data, size);

  char *name = nullptr;
  char *target = nullptr;
  glong timestamp = 0;
  if (kp_utils_get_last_backup(&name, &target, &timestamp)) {
    // A null name passes as absent; with -1 the check runs up to the terminating NUL.
    g_assert(name == nullptr || g_utf8_validate(name, -1, nullptr));
    g_assert(target == nullptr || g_utf8_validate(target, -1, nullptr));
  }
  // Outside the if, so strings set by a failing call are freed too; g_free ignores NULL.
  g_free(name);
  g_free(target);

  KpRestoreFailure *failure = nullptr;
  KpCategory written = 0;
  guint64 restored = 0;
  if (kp_utils_get_last_restore(&failure, &written, &restored)) {
    // Fails if a bit outside the known categories gets through.
    g_assert((written & ~KP_CATEGORY_ALL) == 0);
    if (failure != nullptr) {
      for (guint index = 0; index < KP_CATEGORY_COUNT; index++) {
        KpCategory category = kp_category_from_index(index);
        if (kp_restore_failure_has_category(failure, category))
          kp_restore_failure_get_category_reason(failure, category);
      }
      kp_restore_failure_unref(failure);
    }
  }
  return 0;
}
