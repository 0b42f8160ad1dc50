// verify: reads each category archive of a backup in full through the
// restore's own reader (decrypting stream, zip reader, CRC-32 of every entry)
// and writes nothing.
#include <gsf/gsf.h>

#include <string>

#include "gsf-input-crypt.h"
#include "kp-cli.h"
#include "kp-holders.h"
#include "kp-i18n.h"
#include "vesk-gsf.h"

namespace kp::cli {

namespace {

// Upper bound of one read, so that a large entry is never asked for in one piece.
constexpr gsf_off_t kChunk = 65536;

// Sums over one archive, folders not counted; an entry is added only once its size and checksum
// have matched.
struct Tally {
  int files = 0;
  guint64 size = 0;
};

// A plain file in a zip is a GsfInfile too, so the type alone does not decide. libgsf reports -1
// children for what cannot have any; an empty folder reports 0 and still counts as a directory.
bool is_directory(GsfInput *child)
{
  return GSF_IS_INFILE(child) && gsf_infile_num_children(GSF_INFILE(child)) >= 0;
}

bool check_entry(GsfInput *entry, Tally *tally, std::string *why)
{
  guint32 recorded_crc = 0;
  gsf_off_t recorded_size = gsf_infile_zip_get_size(entry);
  if (!gsf_infile_zip_get_crc32(entry, &recorded_crc) || recorded_size < 0) {
    *why = std::string("no record of ") + gsf_input_name(entry);
    return false;
  }
  guint32 crc = 0;
  gsf_off_t remaining = gsf_input_size(entry);
  // Checked before reading, because the loop below takes its length from the stream and not from
  // the zip's record.
  if (remaining != recorded_size) {
    *why = std::string("wrong size of ") + gsf_input_name(entry);
    return false;
  }
  // The checksum is carried from piece to piece: 150000 bytes are read as 65536, 65536 and 18928.
  // An empty entry skips the loop and keeps 0, which is the CRC-32 of no data.
  while (remaining > 0) {
    gsf_off_t n = MIN(remaining, kChunk);
    const guint8 *data = gsf_input_read(entry, static_cast<size_t>(n), nullptr);
    if (data == nullptr) {
      *why = std::string("unreadable data in ") + gsf_input_name(entry);
      return false;
    }
    crc = vesk_gsf_crc32(crc, data, static_cast<gsize>(n));
    remaining -= n;
  }
  if (crc != recorded_crc) {
    *why = std::string("wrong checksum of ") + gsf_input_name(entry);
    return false;
  }
  tally->files++;
  tally->size += static_cast<guint64>(recorded_size);
  return true;
}

// Goes depth first and stops at the first failure; *why is passed up as the innermost call set it.
bool check_dir(GsfInfile *dir, Tally *tally, std::string *why)
{
  int count = gsf_infile_num_children(dir);
  for (int i = 0; i < count; i++) {
    kp::Ref<GsfInput> child(gsf_infile_child_by_index(dir, i));
    if (!child) {
      *why = "unreadable entry";
      return false;
    }
    bool ok = is_directory(child.get()) ? check_dir(GSF_INFILE(child.get()), tally, why)
                                        : check_entry(child.get(), tally, why);
    if (!ok)
      return false;
  }
  return true;
}

bool check_archive(KpBackupInfo *info, KpCategory category, const char *password,
                   std::string *why)
{
  kp::CharPtr path(kp_backup_info_get_category_archive_path(info, category));
  kp::Error error;
  kp::Ref<GsfInput> file(gsf_input_stdio_new(path.get(), error.out()));
  if (!file) {
    *why = std::string("cannot be opened: ") + error.message();
    return false;
  }
  kp::Ref<GsfInput> plain(gsf_input_crypt_new(file.get(), password, error.out()));
  if (!plain) {
    *why = "cannot be decrypted";
    return false;
  }
  kp::Ref<GsfInfile> zip(vesk_gsf_infile_zip_new(plain.get(), error.out()));
  if (!zip) {
    *why = std::string("no zip archive: ") + error.message();
    return false;
  }
  Tally tally;
  // An archive without "Root" leaves the tally at zero, and the comparison with the metadata below
  // decides.
  kp::Ref<GsfInput> root(gsf_infile_child_by_name(zip.get(), "Root"));
  if (root && !(is_directory(root.get()) && check_dir(GSF_INFILE(root.get()), &tally, why)))
    return false;

  guint64 size = 0;
  int files = 0;
  kp_backup_info_get_data_amount(info, category, &size, &files);
  // What the metadata does not tell cannot be compared.
  if ((kp_backup_info_get_num_files_is_known(info, category) && tally.files != files) ||
      (kp_backup_info_get_size_is_known(info, category) && tally.size != size)) {
    *why = "holds other files than the backup lists";
    return false;
  }
  return true;
}

}  // namespace

int command_verify(const Options &options)
{
  KpTarget *target = nullptr;
  BackupPtr info = open_backup(options.name, _("back_fi_restore_memory_card_not_found"), &target);
  if (!info)
    return STATUS_FAILED;
  // Declared out here so that the lock lasts through the password check and every archive read.
  kp::Fd lock;
  if (!lock_backup(info.get(), &lock))
    return STATUS_FAILED;

  Password password;
  // Comes before the loop, so that a missing password ends the command instead of being told as
  // damage of each category.
  if (Status status = read_backup_password(info.get(), options, &password, nullptr);
      status != STATUS_DONE)
    return status;

  // Its archives are checked all the same: they are what can be restored.
  bool intact = !kp_backup_info_get_is_damaged(info.get());
  if (!intact)
    say("metadata: damaged (missing or unreadable)");
  KpCategory categories = kp_backup_info_get_categories(info.get());
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
    KpCategory category = kp_category_from_index(i);
    if ((categories & category) == 0)
      continue;
    std::string why;
    // A damaged archive does not end the loop: every category held gets its line, and intact, once
    // false, stays false.
    if (check_archive(info.get(), category, password.get(), &why)) {
      say("%s: intact", kp_category_to_non_translated_string(category));
    } else {
      say("%s: damaged (%s)", kp_category_to_non_translated_string(category), why.c_str());
      intact = false;
    }
  }
  return intact ? STATUS_DONE : STATUS_FAILED;
}

}  // namespace kp::cli
