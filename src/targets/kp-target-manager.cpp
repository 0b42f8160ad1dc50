/*
 * Keeps the list of targets in step with the memory cards that are mounted. Building the singleton
 * runs a first scan, and later changes of the mount table run the same sync: cards are matched to
 * targets by URI, targets without a card are retired, and new cards get a target named after their
 * file-system label. Targets enter and leave through add_target and remove_target, which handle
 * references, order and signals. The queries for backups and free names walk that same list.
 */
#include "kp-target-manager.h"

#include <fcntl.h>
#include <gio/gunixmounts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-target-volume.h"

namespace {

enum { SIGNAL_TARGET_ADDED, SIGNAL_TARGET_REMOVED, SIGNAL_TARGET_BACKUPS_CHANGED, SIGNAL_COUNT };

guint signals[SIGNAL_COUNT];

struct KpTargetManagerPrivate {
  // Each element holds a reference; kept in target order.
  GList *targets;
  GUnixMountMonitor *mount_monitor;
};

KpTargetManager *singleton = nullptr;

}  // namespace

G_DEFINE_TYPE_WITH_PRIVATE(KpTargetManager, kp_target_manager, G_TYPE_OBJECT)

namespace {

KpTargetManagerPrivate *priv_of(KpTargetManager *manager)
{
  return static_cast<KpTargetManagerPrivate *>(kp_target_manager_get_instance_private(manager));
}

// The URI of a card mount point from the environment; empty when unset.
std::string card_uri(const char *variable)
{
  const char *path = g_getenv(variable);
  if (path == nullptr || !g_path_is_absolute(path))
    return {};
  kp::CharPtr canonical(g_canonicalize_filename(path, nullptr));
  kp::CharPtr uri(g_filename_to_uri(canonical.get(), nullptr, nullptr));
  return uri != nullptr ? uri.get() : std::string();
}

// Sort key: 0 for the internal card, 1 for the external one, 2 for the rest. An unset variable
// gives an empty string, which is skipped rather than compared.
int target_rank(KpTarget *target)
{
  const char *uri = kp_target_get_uri(target);
  std::string internal = card_uri("INTERNAL_MMC_MOUNTPOINT");
  if (!internal.empty() && internal == uri)
    return 0;
  std::string external = card_uri("MMC_MOUNTPOINT");
  if (!external.empty() && external == uri)
    return 1;
  return 2;
}

gint compare_targets(gconstpointer a, gconstpointer b)
{
  return target_rank(KP_TARGET(const_cast<gpointer>(a))) -
         target_rank(KP_TARGET(const_cast<gpointer>(b)));
}

// Label fields have a fixed width and are padded: "CARD" and seven spaces in 11 bytes give "CARD".
// Text that is not valid UTF-8 counts as no label, so the caller falls back to a default name.
std::string trimmed_label(const guint8 *bytes, size_t length)
{
  const char *text = reinterpret_cast<const char *>(bytes);
  std::string label(text, strnlen(text, length));
  while (!label.empty() && label.back() == ' ')
    label.pop_back();
  if (!g_utf8_validate(label.data(), static_cast<gssize>(label.size()), nullptr))
    return {};
  return label;
}

// The file-system label of a block device, read from its superblock (ext2/3/4)
// or boot sector (FAT); empty when there is none or it cannot be read.
std::string block_device_label(const char *device)
{
  struct stat st;
  if (device == nullptr || stat(device, &st) != 0 || !S_ISBLK(st.st_mode))
    return {};
  kp::Fd fd(open(device, O_RDONLY | O_CLOEXEC));
  guint8 block[2048];
  // A short read counts as failure, so the checks below never look at bytes that were not filled
  // in.
  if (!fd || pread(fd.get(), block, sizeof block, 0) != static_cast<ssize_t>(sizeof block))
    return {};

  const guint8 *ext = block + 1024;
  // The ext magic number 0xEF53, stored low byte first. It is tested before the boot sector
  // because ext leaves the first 1024 bytes of the device alone, and they may still hold a boot
  // signature.
  if (ext[56] == 0x53 && ext[57] == 0xef)
    return trimmed_label(ext + 120, 16);

  if (block[510] != 0x55 || block[511] != 0xaa)
    return {};
  std::string label;
  // FAT32 keeps its label at another place than FAT12 and FAT16. In both layouts the 11 label
  // bytes end where the type text begins (71 + 11 = 82, 43 + 11 = 54), and 0x29 says that the
  // fields are present.
  if (std::memcmp(block + 82, "FAT32   ", 8) == 0 && block[66] == 0x29)
    label = trimmed_label(block + 71, 11);
  else if (std::memcmp(block + 54, "FAT", 3) == 0 && block[38] == 0x29)
    label = trimmed_label(block + 43, 11);
  return label == "NO NAME" ? std::string() : label;
}

struct MountedCard {
  std::string uri;
  std::string path;
  std::string device;
  bool read_only = false;
  bool internal = false;
};

// The cards mounted now at the two mount points. Of mounts stacked on one
// mount point the last (the one on top) counts.
std::vector<MountedCard> mounted_cards()
{
  std::string internal = card_uri("INTERNAL_MMC_MOUNTPOINT");
  std::string external = card_uri("MMC_MOUNTPOINT");
  std::vector<MountedCard> cards;
  if (internal.empty() && external.empty())
    return cards;
  GList *mounts = g_unix_mounts_get(nullptr);
  for (GList *l = mounts; l != nullptr; l = l->next) {
    auto *entry = static_cast<GUnixMountEntry *>(l->data);
    kp::CharPtr uri(g_filename_to_uri(g_unix_mount_get_mount_path(entry), nullptr, nullptr));
    if (uri == nullptr || (uri.get() != internal && uri.get() != external))
      continue;
    MountedCard card;
    card.uri = uri.get();
    card.path = g_unix_mount_get_mount_path(entry);
    card.device = g_unix_mount_get_device_path(entry);
    card.read_only = g_unix_mount_is_readonly(entry);
    card.internal = card.uri == internal;
    bool replaced = false;
    for (auto &known : cards)
      if (known.uri == card.uri) {
        // Overwrites in place, so the result holds at most one card per URI.
        known = card;
        replaced = true;
      }
    if (!replaced)
      cards.push_back(card);
  }
  g_list_free_full(mounts, reinterpret_cast<GDestroyNotify>(g_unix_mount_free));
  return cards;
}

KpTarget *find_target(KpTargetManager *manager, const std::string &uri)
{
  for (GList *l = priv_of(manager)->targets; l != nullptr; l = l->next)
    if (uri == kp_target_get_uri(KP_TARGET(l->data)))
      return KP_TARGET(l->data);
  return nullptr;
}

void target_backups_changed(KpTarget *target, KpTargetManager *manager)
{
  g_signal_emit(manager, signals[SIGNAL_TARGET_BACKUPS_CHANGED], 0, target);
}

// Takes over the caller's reference.
void add_target(KpTargetManager *manager, KpTarget *target)
{
  KpTargetManagerPrivate *priv = priv_of(manager);
  // The target is in the list, in its place, before the signal goes out, so a listener that reads
  // the list finds it there.
  priv->targets = g_list_prepend(priv->targets, target);
  priv->targets = g_list_sort(priv->targets, compare_targets);
  g_signal_connect(target, "backups-changed", G_CALLBACK(target_backups_changed), manager);
  g_signal_emit(manager, signals[SIGNAL_TARGET_ADDED], 0, target);
}

// Gives back the list's reference last: listeners get the target while it is still alive but
// already out of the list. For a target that is not listed there is neither signal nor unref.
void remove_target(KpTargetManager *manager, KpTarget *target)
{
  KpTargetManagerPrivate *priv = priv_of(manager);
  g_signal_handlers_disconnect_by_func(target, reinterpret_cast<gpointer>(target_backups_changed),
                                       manager);
  if (GList *link = g_list_find(priv->targets, target)) {
    priv->targets = g_list_delete_link(priv->targets, link);
    g_signal_emit(manager, signals[SIGNAL_TARGET_REMOVED], 0, target);
    g_object_unref(target);
  }
  priv->targets = g_list_sort(priv->targets, compare_targets);
}

void add_card(KpTargetManager *manager, const MountedCard &card)
{
  std::string label = block_device_label(card.device.c_str());
  // The placeholders are not shown as they are: kp_target_volume_new swaps them for translated
  // names.
  const char *name = !label.empty() ? label.c_str()
                     : card.internal ? "mmc-undefined-name-internal"
                                     : "mmc-undefined-name";
  KpTargetVolume *volume = kp_target_volume_new(card.path.c_str(), name, card.read_only);
  if (volume != nullptr)
    add_target(manager, KP_TARGET(volume));
}

// Brings the list in line with the mount table: targets of cards that went
// away become unavailable and leave, newly mounted cards get a target.
void sync_with_mounts(KpTargetManager *manager)
{
  std::vector<MountedCard> cards = mounted_cards();

  auto ref = [](gconstpointer target, gpointer) {
    return g_object_ref(const_cast<gpointer>(target));
  };
  // Walks a copy with references of its own, since remove_target changes the list and may drop the
  // last other reference to a target.
  GList *targets = g_list_copy_deep(priv_of(manager)->targets, ref, nullptr);
  for (GList *l = targets; l != nullptr; l = l->next) {
    KpTarget *target = KP_TARGET(l->data);
    bool mounted = false;
    for (const auto &card : cards)
      mounted = mounted || card.uri == kp_target_get_uri(target);
    if (mounted || !kp_target_get_is_available(target))
      continue;
    // Goes first, so that whoever hears of the removal finds the target marked unavailable.
    kp_target_set_is_available(target, FALSE);
    // Persistent targets stay listed and are made available again by the loop below when their
    // card returns.
    if (!kp_target_get_is_persistent(target))
      remove_target(manager, target);
  }
  g_list_free_full(targets, g_object_unref);

  for (const auto &card : cards) {
    KpTarget *target = find_target(manager, card.uri);
    if (target == nullptr) {
      add_card(manager, card);
      continue;
    }
    // Set before availability, so a listener woken by that change sees the flag of the card now
    // mounted. Both setters stay silent when nothing changed.
    kp_target_set_is_read_only(target, card.read_only);
    kp_target_set_is_available(target, TRUE);
  }
}

void mounts_changed(GUnixMountMonitor *, KpTargetManager *manager)
{
  sync_with_mounts(manager);
}

// GObject may run dispose more than once; the null check and the emptied list make a second run do
// nothing here.
void kp_target_manager_dispose(GObject *object)
{
  KpTargetManager *manager = KP_TARGET_MANAGER(object);
  KpTargetManagerPrivate *priv = priv_of(manager);
  if (priv->mount_monitor != nullptr) {
    // Comes before the targets leave, so that no mount change can add one again. The monitor may
    // outlive the manager, which makes the explicit disconnect necessary.
    g_signal_handlers_disconnect_by_data(priv->mount_monitor, manager);
    g_clear_object(&priv->mount_monitor);
  }
  // Listeners still connected hear of every target leaving.
  while (priv->targets != nullptr)
    remove_target(manager, KP_TARGET(priv->targets->data));
  G_OBJECT_CLASS(kp_target_manager_parent_class)->dispose(object);
}

}  // namespace

static void kp_target_manager_class_init(KpTargetManagerClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->dispose = kp_target_manager_dispose;

  signals[SIGNAL_TARGET_ADDED] =
      g_signal_new("target-added", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr,
                   nullptr, g_cclosure_marshal_VOID__OBJECT, G_TYPE_NONE, 1, KP_TYPE_TARGET);
  signals[SIGNAL_TARGET_REMOVED] =
      g_signal_new("target-removed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr,
                   nullptr, g_cclosure_marshal_VOID__OBJECT, G_TYPE_NONE, 1, KP_TYPE_TARGET);
  signals[SIGNAL_TARGET_BACKUPS_CHANGED] =
      g_signal_new("target-backups-changed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0,
                   nullptr, nullptr, g_cclosure_marshal_VOID__OBJECT, G_TYPE_NONE, 1,
                   KP_TYPE_TARGET);
}

static void kp_target_manager_init(KpTargetManager *manager)
{
  KpTargetManagerPrivate *priv = priv_of(manager);
  priv->mount_monitor = g_unix_mount_monitor_get();
  // Connected before the first scan, so a mount in between is not missed. That scan runs inside
  // g_object_new, where nobody can listen yet: cards already mounted must be read from
  // kp_target_manager_get_targets.
  g_signal_connect(priv->mount_monitor, "mounts-changed", G_CALLBACK(mounts_changed), manager);
  sync_with_mounts(manager);
}

KpTargetManager *kp_target_manager_get(void)
{
  if (singleton == nullptr)
    singleton = KP_TARGET_MANAGER(g_object_new(KP_TYPE_TARGET_MANAGER, nullptr));
  return singleton;
}

void kp_target_manager_shutdown(void)
{
  // The pointer is cleared before the unref starts dispose, so kp_target_manager_get cannot hand
  // out a manager that is being taken apart.
  if (singleton != nullptr)
    g_object_unref(std::exchange(singleton, nullptr));
}

GList *kp_target_manager_get_targets(KpTargetManager *manager)
{
  g_return_val_if_fail(KP_IS_TARGET_MANAGER (manager), nullptr);
  return priv_of(manager)->targets;
}

GList *kp_target_manager_get_backups(KpTargetManager *manager)
{
  g_return_val_if_fail(KP_IS_TARGET_MANAGER (manager), nullptr);
  GList *backups = nullptr;
  // Copies the links, because g_list_concat would otherwise splice the targets' cached lists
  // together. The infos get no extra reference; they belong to the targets.
  for (GList *l = priv_of(manager)->targets; l != nullptr; l = l->next)
    backups = g_list_concat(backups, g_list_copy(kp_target_get_backups(KP_TARGET(l->data))));
  return backups;
}

KpTarget *kp_target_manager_get_target_from_backup(KpTargetManager *manager, KpBackupInfo *info)
{
  g_return_val_if_fail(KP_IS_TARGET_MANAGER (manager), nullptr);
  g_return_val_if_fail(info != NULL, nullptr);
  for (GList *l = priv_of(manager)->targets; l != nullptr; l = l->next) {
    KpTarget *target = KP_TARGET(l->data);
    KpBackupInfo *found = kp_target_get_backup_by_name(target, kp_backup_info_get_name(info));
    if (found == nullptr)
      continue;
    // Two cards can each hold a backup of the same name, so the location decides. It is compared
    // before the found info is released.
    bool same = g_file_equal(kp_backup_info_get_uri(found), kp_backup_info_get_uri(info));
    kp_backup_info_unref(found);
    if (same)
      return target;
  }
  return nullptr;
}

// Tries the translated base, then the base with 01 to 99 appended: "Trip", "Trip01", "Trip02". A
// name is taken as soon as one target has it. Nothing reserves the result, so it stays free just
// until someone creates it.
char *kp_target_manager_request_unique_name(KpTargetManager *manager)
{
  g_return_val_if_fail(KP_IS_TARGET_MANAGER (manager), nullptr);
  const char *base = _("back_ia_dia002_name");
  for (int n = 0; n < 100; n++) {
    kp::CharPtr candidate(n == 0 ? g_strdup(base) : g_strdup_printf("%s%2.2d", base, n));
    bool taken = false;
    for (GList *l = priv_of(manager)->targets; l != nullptr && !taken; l = l->next) {
      KpBackupInfo *found = kp_target_get_backup_by_name(KP_TARGET(l->data), candidate.get());
      if (found != nullptr) {
        kp_backup_info_unref(found);
        taken = true;
      }
    }
    if (!taken)
      return candidate.release();
  }
  return nullptr;
}
