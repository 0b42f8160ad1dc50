// A target bound to one mounted memory card.
#pragma once

#include <glib-object.h>

#include "kp-target.h"

G_BEGIN_DECLS

#define KP_TYPE_TARGET_VOLUME (kp_target_volume_get_type())
#define KP_TARGET_VOLUME(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), KP_TYPE_TARGET_VOLUME, KpTargetVolume))
#define KP_IS_TARGET_VOLUME(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), KP_TYPE_TARGET_VOLUME))

typedef struct _KpTargetVolume KpTargetVolume;
typedef struct _KpTargetVolumeClass KpTargetVolumeClass;

struct _KpTargetVolume {
  KpTarget parent;
};

struct _KpTargetVolumeClass {
  KpTargetClass parent_class;
};

GType kp_target_volume_get_type(void);

/* A target for the volume mounted at mount_path. volume_name is the volume's
 * own name (a file-system label, or "mmc-undefined-name" /
 * "mmc-undefined-name-internal" for a card without one; NULL for none). */
KpTargetVolume *kp_target_volume_new(const char *mount_path, const char *volume_name,
                                     gboolean is_read_only);

G_END_DECLS
