// Reads a category archive as the restore and verify do, through the
// decrypting stream and the zip reader of vesk-gsf: the tree walked entry by
// entry, each entry read whole and checked against its record, the file
// list read raw and inflated as the restore's workers read it, and the
// restore's own index (recovered from the local headers when the directory
// cannot be read, with the entries its directory hides) with every entry
// read through its streaming reader. Gives back a trace of what the readers
// gave, for targets that compare two ways of reading the same archive.
#pragma once

#include <gsf/gsf.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gsf-input-crypt.h"
#include "kp-holders.h"
#include "vesk-gsf.h"

namespace kp::fuzz {

class ArchiveWalk {
 public:
  // The trace of the archive read from plain, the decrypted stream (or NULL
  // when it could not be opened).
  static std::string read(GsfInput *plain)
  {
    ArchiveWalk walk;
    if (plain == nullptr)
      return "no stream";
    walk.trace_ += "size " + std::to_string(gsf_input_size(plain)) + "\n";
    walk.walk_index(plain);
    kp::Ref<GsfInfile> zip(vesk_gsf_infile_zip_new(plain, nullptr));
    if (!zip)
      return walk.trace_ + "no zip\n";
    walk.walk_tree(zip.get(), 0);
    walk.walk_files(zip.get(), plain);
    return walk.trace_;
  }

 private:
  // Bounds the bytes one input may inflate to, so that a small bomb costs
  // time in proportion and never reads as a hang.
  static constexpr gsf_off_t kBudget = 64 << 20;
  static constexpr gsf_off_t kChunk = 65536;
  // The restore's workers take entries up to this size.
  static constexpr guint64 kLargest = 256 << 10;

  void note(const std::string &what)
  {
    trace_ += what;
    trace_ += '\n';
  }

  void walk_entry(GsfInput *entry)
  {
    guint32 recorded_crc = 0;
    bool has_crc = gsf_infile_zip_get_crc32(entry, &recorded_crc);
    gsf_off_t recorded_size = gsf_infile_zip_get_size(entry);
    gsf_off_t size = gsf_input_size(entry);
    note("file " + std::string(gsf_input_name(entry) ? gsf_input_name(entry) : "?") + " mode " +
         std::to_string(gsf_infile_zip_get_mode(entry)) + " time " +
         std::to_string(gsf_infile_zip_get_time(entry)) + " crc " +
         (has_crc ? std::to_string(recorded_crc) : "none") + " recorded " +
         std::to_string(recorded_size) + " size " + std::to_string(size));
    guint32 crc = 0;
    gsf_off_t remaining = size;
    while (remaining > 0) {
      gsf_off_t n = std::min({remaining, kChunk, budget_});
      if (n <= 0) {
        note("over budget");
        return;
      }
      const guint8 *data = gsf_input_read(entry, static_cast<size_t>(n), nullptr);
      if (data == nullptr) {
        note("unreadable at " + std::to_string(size - remaining));
        return;
      }
      crc = vesk_gsf_crc32(crc, data, static_cast<gsize>(n));
      remaining -= n;
      budget_ -= n;
    }
    // libgsf hands out a short inflate's buffer as it stands: only whether
    // the bytes match the record is a result, as it is for the restore.
    note(has_crc && crc == recorded_crc && size == recorded_size ? "intact" : "damaged");
  }

  void walk_tree(GsfInfile *dir, int depth)
  {
    int count = gsf_infile_num_children(dir);
    note("dir " + std::string(gsf_input_name(GSF_INPUT(dir)) ? gsf_input_name(GSF_INPUT(dir)) : "")
         + " depth " + std::to_string(depth) + " children " + std::to_string(count));
    for (int i = 0; i < count; i++) {
      const char *name = gsf_infile_name_by_index(dir, i);
      note("name " + std::string(name != nullptr ? name : "(none)"));
      kp::Ref<GsfInput> child(gsf_infile_child_by_index(dir, i));
      if (!child) {
        note("unopenable");
        continue;
      }
      if (GSF_IS_INFILE(child.get()) && gsf_infile_num_children(GSF_INFILE(child.get())) >= 0)
        walk_tree(GSF_INFILE(child.get()), depth + 1);
      else
        walk_entry(child.get());
    }
  }

  void walk_files(GsfInfile *zip, GsfInput *source)
  {
    guint count = vesk_gsf_infile_zip_get_n_files(zip);
    std::vector<guint8> raw, data;
    for (guint i = 0; i < count; i++) {
      VeskGsfZipFile file;
      if (!vesk_gsf_infile_zip_get_file(zip, i, &file)) {
        note("unlocatable " + std::to_string(i));
        continue;
      }
      note("entry " + std::string(file.name) + " method " + std::to_string(file.method) +
           " size " + std::to_string(file.size) + " compressed " +
           std::to_string(file.compressed_size) + " at " + std::to_string(file.offset));
      if (file.size > kLargest || file.compressed_size > kLargest ||
          (file.method != 0 && file.method != 8))
        continue;
      raw.resize(static_cast<size_t>(file.compressed_size));
      if (!vesk_gsf_zip_read_raw(source, &file, raw.data())) {
        note("raw unreadable");
        continue;
      }
      if (file.method == 0) {
        note("stored crc " + std::to_string(vesk_gsf_crc32(0, raw.data(), raw.size())));
        continue;
      }
      data.resize(static_cast<size_t>(file.size));
      z_stream stream = {};
      if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        abort();
      stream.next_in = raw.data();
      stream.avail_in = static_cast<uInt>(raw.size());
      stream.next_out = data.data();
      stream.avail_out = static_cast<uInt>(data.size());
      int status = inflate(&stream, Z_FINISH);
      size_t produced = data.size() - stream.avail_out;
      inflateEnd(&stream);
      note("inflated " + std::to_string(status) + " " + std::to_string(produced) + " crc " +
           std::to_string(vesk_gsf_crc32(0, data.data(), produced)));
    }
  }

  void walk_index(GsfInput *source)
  {
    using Index = std::unique_ptr<VeskGsfZipIndex, decltype(&vesk_gsf_zip_index_free)>;
    Index index(vesk_gsf_zip_index_new(source, nullptr), vesk_gsf_zip_index_free);
    if (index) {
      guint unlisted = vesk_gsf_zip_index_find_unlisted(index.get(), source);
      note("indexed, unlisted " + std::to_string(unlisted));
      for (guint i = 0; i < unlisted; i++)
        note("unlisted " + std::string(vesk_gsf_zip_index_get_unlisted(index.get(), i)));
    } else {
      index = Index(vesk_gsf_zip_index_recover(source, nullptr), vesk_gsf_zip_index_free);
      if (!index) {
        note("no index");
        return;
      }
      note("recovered");
    }
    std::vector<guint8> buffer(kChunk);
    guint count = vesk_gsf_zip_index_get_n_records(index.get());
    for (guint i = 0; i < count; i++) {
      const VeskGsfZipRecord *record = vesk_gsf_zip_index_get_record(index.get(), i);
      const VeskGsfZipFile &file = record->file;
      note("record " + std::string(file.name) + (record->is_dir ? " dir" : "") +
           (record->damaged ? " damaged" : "") + (record->locatable ? "" : " unlocatable") +
           " crc " + std::to_string(file.crc32) + " size " + std::to_string(file.size));
      if (record->is_dir || record->damaged || !record->locatable)
        continue;
      std::unique_ptr<VeskGsfZipEntryReader, decltype(&vesk_gsf_zip_entry_reader_free)> reader(
          vesk_gsf_zip_entry_reader_new(source, &file, nullptr), vesk_gsf_zip_entry_reader_free);
      if (!reader) {
        note("no entry");
        continue;
      }
      gssize got = 0;
      guint64 total = 0;
      while (budget_ > 0 &&
             (got = vesk_gsf_zip_entry_reader_read(
                  reader.get(), buffer.data(),
                  static_cast<gsize>(std::min<gsf_off_t>(kChunk, budget_)), nullptr)) > 0) {
        total += static_cast<guint64>(got);
        budget_ -= got;
      }
      note(got == 0 ? "whole" : got < 0 ? "damaged at " + std::to_string(total) : "over budget");
    }
  }

  std::string trace_;
  gsf_off_t budget_ = kBudget;
};

}  // namespace kp::fuzz
