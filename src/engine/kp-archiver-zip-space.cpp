// How much room a backup may take on a card, worked out before it is written.
#include <cstring>

#include "gsf-output-crypt.h"
#include "kp-archiver-zip.h"
#include "kp-utils.h"
#include "vesk-gsf.h"

namespace {

// The metadata without the device version is well below this.
constexpr guint64 kMetadataBase = 2048;
// A character of the device version takes at most this much escaped.
constexpr guint64 kMetadataPerVersionByte = 6;
// What a piece of a deflated file can grow beyond its data: a file is
// deflated when its first piece shrinks, and a later piece that does not
// shrink grows by deflate's stored-block headers and the flush that ends it,
// well below a thousandth of the piece.
constexpr guint64 kDeflateGrowthDivisor = 1024;
// An entry's name is "Root" and the file's absolute path.
constexpr guint64 kRootPrefix = 4;

guint64 rounded_up(guint64 size, guint64 block)
{
  return block > 1 ? (size + block - 1) / block * block : size;
}

}  // namespace

guint64 kp_archiver_zip_get_space_bound(int num_files, guint64 size, guint64 path_bytes,
                                        KpCategory categories, gboolean is_protected,
                                        guint64 block_size)
{
  guint64 files = num_files > 0 ? static_cast<guint64>(num_files) : 0;
  guint64 archives = 0;
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++)
    if (categories & kp_category_from_index(i))
      archives++;
  guint64 names = path_bytes + kRootPrefix * files;
  guint64 data = size + size / kDeflateGrowthDivisor;

  // ZIP64 fields only once an archive's sizes or offsets reach 4 GiB, which
  // none can below that in all.
  auto archive_bytes_of = [&](gboolean zip64) {
    guint64 more_ends = archives > 1 ? archives - 1 : 0;
    return data + vesk_gsf_outfile_zip_overhead(files, names, zip64) +
           more_ends * vesk_gsf_outfile_zip_overhead(0, 0, zip64);
  };
  guint64 archive_bytes = archive_bytes_of(FALSE);
  if (archive_bytes >= G_MAXUINT32)
    archive_bytes = archive_bytes_of(TRUE);
  if (is_protected)
    archive_bytes += GSF_OUTPUT_CRYPT_OVERHEAD * archives;

  const char *version = kp_utils_get_device_version();
  guint64 metadata =
      kMetadataBase + kMetadataPerVersionByte * (version != nullptr ? std::strlen(version) : 0);
  // Each file ends in a block of its own, and the backup's directory takes one.
  return archive_bytes + archives * block_size + rounded_up(metadata, block_size) + block_size +
         KP_ARCHIVER_ZIP_SPACE_MARGIN;
}
