/*
 * Makes the target for one mounted card by turning a mount path and a volume name into properties
 * of KpTarget, which supplies all further behaviour.
 */
#include "kp-target-volume.h"

#include <cstring>

#include "kp-holders.h"
#include "kp-i18n.h"

G_DEFINE_TYPE(KpTargetVolume, kp_target_volume, KP_TYPE_TARGET)

static void kp_target_volume_class_init(KpTargetVolumeClass *) {}

static void kp_target_volume_init(KpTargetVolume *) {}

KpTargetVolume *kp_target_volume_new(const char *mount_path, const char *volume_name,
                                     gboolean is_read_only)
{
  g_return_val_if_fail(mount_path != NULL && g_path_is_absolute(mount_path), nullptr);
  kp::CharPtr uri(g_filename_to_uri(mount_path, nullptr, nullptr));
  g_return_val_if_fail(uri != nullptr, nullptr);

  const char *display_name = volume_name;
  // A missing name is treated like an unnamed external card; a real label is shown unchanged.
  if (volume_name == nullptr || volume_name[0] == '\0' ||
      std::strcmp(volume_name, "mmc-undefined-name") == 0)
    display_name = _("back_fi_dia002_memorycard_external");
  else if (std::strcmp(volume_name, "mmc-undefined-name-internal") == 0)
    display_name = _("back_fi_dia002_memorycard_internal");

  // The URI can be given at construction only. Not being persistent, the target leaves the
  // manager's list when its card is unmounted.
  return KP_TARGET_VOLUME(g_object_new(KP_TYPE_TARGET_VOLUME, "uri", uri.get(), "display-name",
                                       display_name, "is-read-only", is_read_only,
                                       "is-persistent", FALSE, "is-available", TRUE, nullptr));
}
