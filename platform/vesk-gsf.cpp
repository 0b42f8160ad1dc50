#include "vesk-gsf.h"

#include <gsf/gsf-input-impl.h>
#include <gsf/gsf-outfile-impl.h>
#include <gsf/gsf-output-impl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kp-holders.h"

namespace {

constexpr guint32 kCentralSignature = 0x02014b50;
constexpr guint32 kEndSignature = 0x06054b50;
constexpr guint32 kEnd64Signature = 0x06064b50;
constexpr guint32 kEnd64LocatorSignature = 0x07064b50;
constexpr gsize kCentralFixedSize = 46;
constexpr gsize kEndFixedSize = 22;
constexpr gsize kEnd64FixedSize = 56;
constexpr gsize kEnd64LocatorSize = 20;
constexpr guint16 kExtraZip64 = 0x0001;
constexpr guint16 kExtraTimestamp = 0x5455;
constexpr guint8 kMadeByUnix = 3;

guint16 get16(const guint8 *p) { return static_cast<guint16>(p[0] | (p[1] << 8)); }
guint32 get32(const guint8 *p) { return get16(p) | (static_cast<guint32>(get16(p + 2)) << 16); }
guint64 get64(const guint8 *p) { return get32(p) | (static_cast<guint64>(get32(p + 4)) << 32); }

void put32(guint8 *p, guint32 v)
{
  for (int i = 0; i < 4; i++)
    p[i] = static_cast<guint8>(v >> (8 * i));
}

// ---------------------------------------------------------------------------
// Writer. The zip writer hard-codes the external attributes of every entry, so
// a pass-through output sits between it and the real sink and, while the root
// is closing, patches the mode into each central-directory record (the writer
// sends each record in one write). Entry data passes through untouched.

struct ZipAttrsSink {
  GsfOutput parent;
  GsfOutput *sink;
  gboolean central;
  GHashTable *modes;  // entry name -> st_mode
};

struct ZipAttrsSinkClass {
  GsfOutputClass parent_class;
};

GType zip_attrs_sink_get_type();
#define ZIP_ATTRS_SINK(o) (G_TYPE_CHECK_INSTANCE_CAST((o), zip_attrs_sink_get_type(), ZipAttrsSink))

G_DEFINE_TYPE(ZipAttrsSink, zip_attrs_sink, GSF_OUTPUT_TYPE)

GQuark attrs_sink_quark() { return g_quark_from_static_string("vesk-gsf-attrs-sink"); }

// Patches the records of one write; returns the patched copy, or an empty
// vector when nothing in it needed a change.
std::vector<guint8> patch_central_records(ZipAttrsSink *self, size_t n, const guint8 *data)
{
  std::vector<guint8> copy;
  size_t at = 0;
  while (at + kCentralFixedSize <= n && get32(data + at) == kCentralSignature) {
    const guint8 *rec = data + at;
    size_t name_len = get16(rec + 28);
    size_t length = kCentralFixedSize + name_len + get16(rec + 30) + get16(rec + 32);
    if (at + length > n)
      break;
    std::string name(reinterpret_cast<const char *>(rec + kCentralFixedSize), name_len);
    gpointer mode;
    if (g_hash_table_lookup_extended(self->modes, name.c_str(), nullptr, &mode)) {
      if (copy.empty())
        copy.assign(data, data + n);
      guint8 *out = copy.data() + at;
      out[5] = kMadeByUnix;
      put32(out + 38, GPOINTER_TO_UINT(mode) << 16);
    }
    at += length;
  }
  return copy;
}

gboolean zip_attrs_sink_write(GsfOutput *output, size_t n, const guint8 *data)
{
  ZipAttrsSink *self = ZIP_ATTRS_SINK(output);
  if (self->central && g_hash_table_size(self->modes) > 0) {
    std::vector<guint8> patched = patch_central_records(self, n, data);
    if (!patched.empty())
      return gsf_output_write(self->sink, n, patched.data());
  }
  return gsf_output_write(self->sink, n, data);
}

gboolean zip_attrs_sink_seek(GsfOutput *output, gsf_off_t offset, GSeekType whence)
{
  return gsf_output_seek(ZIP_ATTRS_SINK(output)->sink, offset, whence);
}

// The sink belongs to the caller, who closes it after the writer, as with a
// plain zip writer.
gboolean zip_attrs_sink_close(GsfOutput *) { return TRUE; }

void zip_attrs_sink_finalize(GObject *object)
{
  ZipAttrsSink *self = ZIP_ATTRS_SINK(object);
  g_clear_object(&self->sink);
  g_hash_table_destroy(self->modes);
  G_OBJECT_CLASS(zip_attrs_sink_parent_class)->finalize(object);
}

void zip_attrs_sink_init(ZipAttrsSink *self)
{
  self->modes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
}

void zip_attrs_sink_class_init(ZipAttrsSinkClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = zip_attrs_sink_finalize;
  GsfOutputClass *output_class = GSF_OUTPUT_CLASS(klass);
  output_class->Write = zip_attrs_sink_write;
  output_class->Seek = zip_attrs_sink_seek;
  output_class->Close = zip_attrs_sink_close;
}

// The root writer: a GsfOutfileZip that tells its sink when the central
// directory begins. Its instance layout is libgsf's, so the type is registered
// with the sizes the type system reports.
gboolean (*outfile_zip_parent_close)(GsfOutput *) = nullptr;

GsfOutput *root_of(GsfOutput *output)
{
  while (gsf_output_container(output) != nullptr)
    output = GSF_OUTPUT(gsf_output_container(output));
  return output;
}

ZipAttrsSink *attrs_sink_of(GsfOutput *output)
{
  return static_cast<ZipAttrsSink *>(g_object_get_qdata(G_OBJECT(root_of(output)), attrs_sink_quark()));
}

gboolean root_zip_close(GsfOutput *output)
{
  if (gsf_output_container(output) == nullptr) {
    if (ZipAttrsSink *sink = attrs_sink_of(output))
      sink->central = TRUE;
  }
  return outfile_zip_parent_close(output);
}

void root_zip_class_init(gpointer klass, gpointer)
{
  GsfOutputClass *output_class = GSF_OUTPUT_CLASS(klass);
  outfile_zip_parent_close = output_class->Close;
  output_class->Close = root_zip_close;
}

GType root_zip_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeQuery query;
    g_type_query(GSF_OUTFILE_ZIP_TYPE, &query);
    GTypeInfo info = {};
    info.class_size = static_cast<guint16>(query.class_size);
    info.class_init = root_zip_class_init;
    info.instance_size = static_cast<guint16>(query.instance_size);
    g_once_init_leave(&type, g_type_register_static(GSF_OUTFILE_ZIP_TYPE, "VeskGsfOutfileZip",
                                                    &info, static_cast<GTypeFlags>(0)));
  }
  return type;
}

// The entry's name in the archive: the names from below the root down to it.
std::string entry_name_of(GsfOutput *child)
{
  std::vector<const char *> parts;
  for (GsfOutput *o = child; gsf_output_container(o) != nullptr; o = GSF_OUTPUT(gsf_output_container(o)))
    parts.push_back(gsf_output_name(o));
  std::string name;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!name.empty())
      name += '/';
    name += *it != nullptr ? *it : "";
  }
  return name;
}

// ---------------------------------------------------------------------------
// Reader. The attributes of every entry come from the archive's central
// directory, parsed once when the reader is made and kept on the root.

struct ZipEntry {
  guint32 mode = 0;
  gint64 mtime = -1;
  guint32 crc32 = 0;
  guint64 size = 0;
  bool is_dir = false;
};

struct ZipTable {
  std::unordered_map<std::string, ZipEntry> entries;
};

GQuark table_quark() { return g_quark_from_static_string("vesk-gsf-entry-table"); }

void free_table(gpointer table) { std::unique_ptr<ZipTable> owned(static_cast<ZipTable *>(table)); }

bool read_at(GsfInput *input, gsf_off_t offset, size_t n, guint8 *buffer)
{
  // gsf_input_seek returns TRUE on failure.
  return !gsf_input_seek(input, offset, G_SEEK_SET) && gsf_input_read(input, n, buffer) != nullptr;
}

gboolean fail(GError **error, const char *message)
{
  g_set_error_literal(error, GSF_ERROR, GSF_ERROR_INVALID_DATA, message);
  return FALSE;
}

// Names are keyed by their non-empty components, the way the reader's tree
// presents them.
std::string normalise_name(const std::string &name)
{
  std::string key;
  size_t at = 0;
  while (at < name.size()) {
    size_t end = name.find('/', at);
    if (end == std::string::npos)
      end = name.size();
    if (end > at) {
      if (!key.empty())
        key += '/';
      key.append(name, at, end - at);
    }
    at = end + 1;
  }
  return key;
}

gint64 dos_time_to_unix(guint16 time, guint16 date)
{
  struct tm tm = {};
  tm.tm_year = 80 + ((date >> 9) & 0x7f);
  tm.tm_mon = ((date >> 5) & 0x0f) - 1;
  tm.tm_mday = date & 0x1f;
  tm.tm_hour = (time >> 11) & 0x1f;
  tm.tm_min = (time >> 5) & 0x3f;
  tm.tm_sec = (time & 0x1f) * 2;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Takes the ZIP64 size and the "UT" time from an entry's extra fields; true
// when there was a "UT" time.
bool parse_extra(const guint8 *extra, size_t length, guint64 *size, gint64 *mtime)
{
  bool has_time = false;
  size_t at = 0;
  while (at + 4 <= length) {
    guint16 id = get16(extra + at);
    size_t data_len = get16(extra + at + 2);
    const guint8 *data = extra + at + 4;
    if (at + 4 + data_len > length)
      break;
    if (id == kExtraZip64) {
      // Only the fields whose 32-bit value is saturated are present, in order:
      // uncompressed size first.
      if (*size == 0xffffffffu && data_len >= 8)
        *size = get64(data);
    } else if (id == kExtraTimestamp && data_len >= 5 && (data[0] & 1) != 0) {
      *mtime = static_cast<gint32>(get32(data + 1));
      has_time = true;
    }
    at += 4 + data_len;
  }
  return has_time;
}

gboolean parse_central_directory(GsfInput *input, ZipTable *table, GError **error)
{
  gsf_off_t size = gsf_input_size(input);
  if (size < static_cast<gsf_off_t>(kEndFixedSize))
    return fail(error, "Not a zip archive: too short");

  size_t tail_len = static_cast<size_t>(std::min<gsf_off_t>(size, kEndFixedSize + 0xffff));
  gsf_off_t tail_start = size - static_cast<gsf_off_t>(tail_len);
  std::vector<guint8> tail(tail_len);
  if (!read_at(input, tail_start, tail_len, tail.data()))
    return fail(error, "Cannot read the end of the zip archive");
  ssize_t end_at = -1;
  for (ssize_t i = static_cast<ssize_t>(tail_len - kEndFixedSize); i >= 0; i--) {
    if (get32(tail.data() + i) == kEndSignature &&
        static_cast<size_t>(i) + kEndFixedSize + get16(tail.data() + i + 20) <= tail_len) {
      end_at = i;
      break;
    }
  }
  if (end_at < 0)
    return fail(error, "Not a zip archive: no end of central directory");
  const guint8 *end = tail.data() + end_at;
  gsf_off_t end_pos = tail_start + end_at;
  guint64 count = get16(end + 10);
  guint64 cd_size = get32(end + 12);
  gsf_off_t cd_end = end_pos;

  guint8 locator[kEnd64LocatorSize];
  if (end_pos >= static_cast<gsf_off_t>(kEnd64LocatorSize) &&
      read_at(input, end_pos - kEnd64LocatorSize, sizeof locator, locator) &&
      get32(locator) == kEnd64LocatorSignature) {
    guint8 end64[kEnd64FixedSize];
    gsf_off_t end64_pos = static_cast<gsf_off_t>(get64(locator + 8));
    bool found = end64_pos >= 0 && end64_pos < end_pos &&
                 read_at(input, end64_pos, sizeof end64, end64) && get32(end64) == kEnd64Signature;
    if (!found) {
      // An archive behind a prefix: the record sits right before its locator.
      end64_pos = end_pos - static_cast<gsf_off_t>(kEnd64LocatorSize + kEnd64FixedSize);
      found = end64_pos >= 0 && read_at(input, end64_pos, sizeof end64, end64) &&
              get32(end64) == kEnd64Signature;
    }
    if (!found)
      return fail(error, "Broken zip archive: ZIP64 end of central directory not found");
    count = get64(end64 + 32);
    cd_size = get64(end64 + 40);
    cd_end = end64_pos;
  }
  // The directory ends where its end record begins; measuring from there
  // also reads archives that have bytes in front of them.
  if (cd_size > static_cast<guint64>(cd_end))
    return fail(error, "Broken zip archive: central directory larger than the archive");
  std::vector<guint8> cd(cd_size);
  if (cd_size > 0 && !read_at(input, cd_end - static_cast<gsf_off_t>(cd_size), cd_size, cd.data()))
    return fail(error, "Cannot read the central directory of the zip archive");

  size_t at = 0;
  for (guint64 i = 0; i < count; i++) {
    if (at + kCentralFixedSize > cd.size() || get32(cd.data() + at) != kCentralSignature)
      return fail(error, "Broken zip archive: bad central directory record");
    const guint8 *rec = cd.data() + at;
    size_t name_len = get16(rec + 28), extra_len = get16(rec + 30), comment_len = get16(rec + 32);
    size_t length = kCentralFixedSize + name_len + extra_len + comment_len;
    if (at + length > cd.size())
      return fail(error, "Broken zip archive: truncated central directory record");
    std::string name(reinterpret_cast<const char *>(rec + kCentralFixedSize), name_len);

    ZipEntry entry;
    entry.crc32 = get32(rec + 16);
    entry.size = get32(rec + 24);
    // The DOS time is worked out only for entries without a "UT" time.
    if (!parse_extra(rec + kCentralFixedSize + name_len, extra_len, &entry.size, &entry.mtime))
      entry.mtime = dos_time_to_unix(get16(rec + 12), get16(rec + 14));
    guint32 external = get32(rec + 38);
    guint32 unix_mode = external >> 16;
    entry.is_dir = (!name.empty() && name.back() == '/') || (external & 0x10) != 0;
    if (rec[5] == kMadeByUnix && unix_mode != 0) {
      entry.is_dir = entry.is_dir || S_ISDIR(unix_mode);
      entry.mode = unix_mode & 07777;
    } else if (entry.is_dir) {
      entry.mode = 0755;
    } else {
      entry.mode = (external & 0x01) != 0 ? 0444 : 0644;
    }
    table->entries[normalise_name(name)] = entry;
    at += length;
  }
  return TRUE;
}

// Finds the table of the reader a child belongs to and the child's record in
// it. Returns FALSE when the child is not from a vesk-gsf reader; *entry is
// null when the archive has no record for it (a directory it only implies).
bool lookup_entry(GsfInput *child, const ZipEntry **entry)
{
  std::vector<const char *> parts;
  for (GsfInput *o = child; o != nullptr; o = GSF_INPUT(gsf_input_container(o))) {
    auto *table = static_cast<ZipTable *>(g_object_get_qdata(G_OBJECT(o), table_quark()));
    if (table != nullptr) {
      std::string key;
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (!key.empty())
          key += '/';
        key += *it;
      }
      auto found = table->entries.find(normalise_name(key));
      *entry = found != table->entries.end() ? &found->second : nullptr;
      return true;
    }
    const char *name = gsf_input_name(o);
    parts.push_back(name != nullptr ? name : "");
  }
  return false;
}

bool is_directory_child(GsfInput *child)
{
  return GSF_IS_INFILE(child) && gsf_infile_num_children(GSF_INFILE(child)) >= 0;
}

}  // namespace

GsfOutfile *vesk_gsf_outfile_zip_new(GsfOutput *sink, GError **error)
{
  g_return_val_if_fail(GSF_IS_OUTPUT(sink), nullptr);
  auto wrapper = kp::adopt(ZIP_ATTRS_SINK(g_object_new(zip_attrs_sink_get_type(), nullptr)));
  wrapper->sink = GSF_OUTPUT(g_object_ref(sink));
  // Offsets stay the sink's own, so the archive is laid out as if the writer
  // wrote to the sink directly.
  GSF_OUTPUT(wrapper.get())->cur_offset = gsf_output_tell(sink);
  GSF_OUTPUT(wrapper.get())->cur_size = gsf_output_size(sink);
  auto *zip = GSF_OUTFILE(g_object_new(root_zip_get_type(), "sink", wrapper.get(), nullptr));
  if (const GError *failure = gsf_output_error(GSF_OUTPUT(zip))) {
    g_set_error_literal(error, failure->domain, failure->code, failure->message);
    g_object_unref(zip);
    return nullptr;
  }
  g_object_set_qdata_full(G_OBJECT(zip), attrs_sink_quark(), g_object_ref(wrapper.get()), g_object_unref);
  return zip;
}

gboolean gsf_outfile_zip_set_mode(GsfOutfile *child, guint32 mode)
{
  g_return_val_if_fail(GSF_IS_OUTFILE_ZIP(child), FALSE);
  GsfOutput *output = GSF_OUTPUT(child);
  ZipAttrsSink *sink = attrs_sink_of(output);
  if (sink == nullptr || gsf_output_container(output) == nullptr)
    return FALSE;
  if ((mode & S_IFMT) == 0)
    mode |= S_IFREG;
  g_hash_table_insert(sink->modes, g_strdup(entry_name_of(output).c_str()), GUINT_TO_POINTER(mode & 0xffff));
  return TRUE;
}

gboolean gsf_outfile_zip_set_time(GsfOutfile *child, time_t mtime)
{
  g_return_val_if_fail(GSF_IS_OUTFILE_ZIP(child), FALSE);
  GDateTime *time = g_date_time_new_from_unix_local(mtime);
  if (time == nullptr)
    return FALSE;
  gboolean done = gsf_output_set_modtime(GSF_OUTPUT(child), time);
  g_date_time_unref(time);
  return done;
}

GsfInfile *vesk_gsf_infile_zip_new(GsfInput *source, GError **error)
{
  g_return_val_if_fail(GSF_IS_INPUT(source), nullptr);
  auto table = std::make_unique<ZipTable>();
  if (!parse_central_directory(source, table.get(), error))
    return nullptr;
  if (gsf_input_seek(source, 0, G_SEEK_SET)) {
    fail(error, "Cannot rewind the zip archive");
    return nullptr;
  }
  GsfInfile *zip = gsf_infile_zip_new(source, error);
  if (zip == nullptr)
    return nullptr;
  g_object_set_qdata_full(G_OBJECT(zip), table_quark(), table.release(), free_table);
  return zip;
}

guint32 gsf_infile_zip_get_mode(GsfInput *child)
{
  g_return_val_if_fail(GSF_IS_INPUT(child), 0);
  const ZipEntry *entry;
  if (!lookup_entry(child, &entry))
    return 0;
  if (entry != nullptr)
    return entry->mode;
  return is_directory_child(child) ? 0755 : 0644;
}

time_t gsf_infile_zip_get_time(GsfInput *child)
{
  g_return_val_if_fail(GSF_IS_INPUT(child), -1);
  const ZipEntry *entry;
  if (!lookup_entry(child, &entry) || entry == nullptr)
    return -1;
  return static_cast<time_t>(entry->mtime);
}

gboolean gsf_infile_zip_get_crc32(GsfInput *child, guint32 *crc32)
{
  g_return_val_if_fail(GSF_IS_INPUT(child), FALSE);
  g_return_val_if_fail(crc32 != nullptr, FALSE);
  const ZipEntry *entry;
  if (!lookup_entry(child, &entry) || entry == nullptr || entry->is_dir)
    return FALSE;
  *crc32 = entry->crc32;
  return TRUE;
}

gsf_off_t gsf_infile_zip_get_size(GsfInput *child)
{
  g_return_val_if_fail(GSF_IS_INPUT(child), -1);
  const ZipEntry *entry;
  if (!lookup_entry(child, &entry) || entry == nullptr || entry->is_dir)
    return -1;
  return static_cast<gsf_off_t>(entry->size);
}

guint32 vesk_gsf_crc32(guint32 crc, const void *data, gsize len)
{
  g_return_val_if_fail(data != nullptr || len == 0, crc);
  const auto *bytes = static_cast<const Bytef *>(data);
  while (len > 0) {
    uInt chunk = static_cast<uInt>(std::min<gsize>(len, UINT_MAX));
    crc = static_cast<guint32>(crc32(crc, bytes, chunk));
    bytes += chunk;
    len -= chunk;
  }
  return crc;
}
