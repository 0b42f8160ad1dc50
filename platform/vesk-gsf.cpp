#include "vesk-gsf.h"

#include <gsf/gsf-input-impl.h>
#include <gsf/gsf-outfile-impl.h>
#include <gsf/gsf-output-impl.h>
#include <libdeflate.h>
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
constexpr gsize kLocalFixedSize = 30;
constexpr guint16 kExtraZip64 = 0x0001;
constexpr guint16 kExtraTimestamp = 0x5455;
constexpr guint8 kMadeByUnix = 3;

guint16 get16(const guint8 *p) { return static_cast<guint16>(p[0] | (p[1] << 8)); }
guint32 get32(const guint8 *p) { return get16(p) | (static_cast<guint32>(get16(p + 2)) << 16); }
guint64 get64(const guint8 *p) { return get32(p) | (static_cast<guint64>(get32(p + 4)) << 32); }

// ---------------------------------------------------------------------------
// Writer. Each entry goes to the sink as it is written: a local header, the
// deflated data and a data descriptor with the CRC and the sizes (the sink may
// refuse to seek, so they follow the data). Once an entry is closed, all that
// is left of it is its central-directory record, kept as the bytes that end
// the archive, so memory does not grow with anything but those records.

constexpr guint32 kLocalSignature = 0x04034b50;
constexpr guint32 kDescriptorSignature = 0x08074b50;
constexpr guint16 kFlagDescriptor = 0x0008;
constexpr guint16 kFlagUtf8 = 0x0800;
constexpr guint16 kMethodStore = 0;
constexpr guint16 kMethodDeflate = 8;
constexpr guint16 kVersionStore = 10;
constexpr guint16 kVersionDeflate = 20;
constexpr guint16 kVersionZip64 = 45;
constexpr guint16 kVersionMadeBy = (kMadeByUnix << 8) | kVersionZip64;
constexpr guint64 kMax16 = 0xffff;
constexpr guint64 kMax32 = 0xffffffffu;
constexpr size_t kBufferSize = 64 * 1024;
constexpr const char *kWriteFailed = "Could not write the zip archive";

// Little-endian fields of a record, in a buffer that is made room in for
// each record before it is filled.
class Fields {
 public:
  void clear() { used_ = 0; }
  // Room for n more bytes.
  void make_room(size_t n)
  {
    if (bytes_.size() < used_ + n)
      bytes_.resize(used_ + n);
  }
  size_t size() const { return used_; }
  const guint8 *data() const { return bytes_.data(); }
  void put8(guint64 v) { bytes_[used_++] = static_cast<guint8>(v); }
  void put_bytes(const void *data, size_t n)
  {
    memcpy(bytes_.data() + used_, data, n);
    used_ += n;
  }

 private:
  std::vector<guint8> bytes_;
  size_t used_ = 0;
};

void put16(Fields &out, guint64 v)
{
  out.put8(v);
  out.put8(v >> 8);
}

void put32(Fields &out, guint64 v)
{
  put16(out, v & 0xffff);
  put16(out, (v >> 16) & 0xffff);
}

void put64(Fields &out, guint64 v)
{
  put32(out, v & kMax32);
  put32(out, v >> 32);
}

void put_bytes(Fields &out, const std::string &bytes) { out.put_bytes(bytes.data(), bytes.size()); }

// The most that the fixed part of a record and its extra fields take.
constexpr size_t kRecordRoom = 128;

// The central-directory records of the entries written, in blocks that are
// filled one after another: a directory of a hundred thousand entries grows
// without being copied to a buffer twice its size.
class RecordBlocks {
 public:
  void append(const Fields &record)
  {
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < record.size()) {
      blocks_.emplace_back();
      blocks_.back().reserve(std::max(kBlockSize, record.size()));
    }
    blocks_.back().insert(blocks_.back().end(), record.data(), record.data() + record.size());
    size_ += record.size();
  }
  guint64 size() const { return size_; }
  const std::vector<std::vector<guint8>> &blocks() const { return blocks_; }
  void clear()
  {
    std::vector<std::vector<guint8>>().swap(blocks_);
    size_ = 0;
  }

 private:
  static constexpr size_t kBlockSize = 256 * 1024;
  std::vector<std::vector<guint8>> blocks_;
  guint64 size_ = 0;
};

// What one archive shares among its children: the sink, the output buffer,
// the deflater, the entry being written and the records of those written.
struct ZipWriter {
  GsfOutput *sink = nullptr;
  z_stream stream = {};
  bool stream_ready = false;
  std::vector<guint8> buffer = std::vector<guint8>(kBufferSize);
  size_t used = 0;
  guint64 offset = 0;  // where the next byte lands in the sink
  RecordBlocks central;
  guint64 count = 0;
  Fields scratch;
  bool failed = false;
  bool closed = false;

  // The entry being written.
  GsfOutput *active = nullptr;
  guint64 start = 0;
  guint32 crc = 0;
  guint64 usize = 0;
  guint64 csize = 0;
  guint16 flags = 0;
  guint16 method = kMethodDeflate;
  bool raw = false;
  guint16 dos_time = 0;
  guint16 dos_date = 0;
  bool has_dos = false;
  gint64 dos_of = 0;  // the time the DOS fields are of
  bool has_ut = false;
  gint64 mtime = 0;

  ~ZipWriter()
  {
    if (stream_ready)
      deflateEnd(&stream);
    g_clear_object(&sink);
  }
};

// Each child's own part. A directory (the archive itself included) keeps the
// prefix of its children's names, a file its entry name and attributes.
struct ZipNode {
  std::unique_ptr<ZipWriter> owned;  // the archive's
  ZipWriter *writer = nullptr;
  std::string name;
  bool is_dir = false;
  bool started = false;
  guint32 mode = S_IFREG | 0644;
  bool has_time = false;
  gint64 mtime = 0;
  // Data that comes as it stands in the archive, with the sums of the
  // uncompressed data given before the close.
  bool raw = false;
  guint16 method = kMethodDeflate;
  bool has_sums = false;
  guint32 crc = 0;
  guint64 size = 0;
};

struct VeskGsfOutfileZip {
  GsfOutfile parent;
  ZipNode *node;
};

struct VeskGsfOutfileZipClass {
  GsfOutfileClass parent_class;
};

GType vesk_gsf_outfile_zip_get_type();
#define VESK_GSF_OUTFILE_ZIP(o) \
  (G_TYPE_CHECK_INSTANCE_CAST((o), vesk_gsf_outfile_zip_get_type(), VeskGsfOutfileZip))

G_DEFINE_TYPE(VeskGsfOutfileZip, vesk_gsf_outfile_zip, GSF_OUTFILE_TYPE)

ZipNode *node_of(GsfOutput *output) { return VESK_GSF_OUTFILE_ZIP(output)->node; }

// The node of a file child of ours that is still open, else null.
ZipNode *open_file_node(GsfOutfile *child)
{
  if (!G_TYPE_CHECK_INSTANCE_TYPE(child, vesk_gsf_outfile_zip_get_type()) ||
      gsf_output_is_closed(GSF_OUTPUT(child)))
    return nullptr;
  ZipNode *node = node_of(GSF_OUTPUT(child));
  return node->is_dir ? nullptr : node;
}

gboolean fail_output(GsfOutput *output, const char *message)
{
  return gsf_output_set_error(output, 0, "%s", message);
}

bool flush(ZipWriter *w)
{
  if (w->used > 0 && !w->failed && !gsf_output_write(w->sink, w->used, w->buffer.data()))
    w->failed = true;
  w->used = 0;
  return !w->failed;
}

bool emit(ZipWriter *w, const guint8 *data, size_t n)
{
  w->offset += n;
  while (n > 0) {
    if (w->used == kBufferSize && !flush(w))
      return false;
    size_t piece = std::min(n, kBufferSize - w->used);
    memcpy(w->buffer.data() + w->used, data, piece);
    w->used += piece;
    data += piece;
    n -= piece;
  }
  return !w->failed;
}

// Runs the deflater straight into the output buffer: until its input is
// taken (Z_NO_FLUSH) or until the stream has ended (Z_FINISH).
bool deflate_into(ZipWriter *w, int flush_mode)
{
  for (;;) {
    if (w->used == kBufferSize && !flush(w))
      return false;
    uInt room = static_cast<uInt>(kBufferSize - w->used);
    w->stream.next_out = w->buffer.data() + w->used;
    w->stream.avail_out = room;
    int status = deflate(&w->stream, flush_mode);
    size_t produced = room - w->stream.avail_out;
    w->used += produced;
    w->offset += produced;
    w->csize += produced;
    if (status == Z_STREAM_END)
      return true;
    if ((status != Z_OK && status != Z_BUF_ERROR) || (produced == 0 && w->stream.avail_out > 0 &&
                                                      flush_mode == Z_FINISH)) {
      w->failed = true;
      return false;
    }
    if (flush_mode == Z_NO_FLUSH && w->stream.avail_in == 0)
      return true;
  }
}

// The DOS time is local time, as zip tools read it, held to the years it
// can count.
void dos_time_of(gint64 mtime, guint16 *dos_time, guint16 *dos_date)
{
  time_t t = static_cast<time_t>(mtime);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) {
    *dos_time = 0;
    *dos_date = (1 << 5) | 1;
  } else if (tm.tm_year > 207) {
    *dos_time = (23 << 11) | (59 << 5) | 29;
    *dos_date = (127 << 9) | (12 << 5) | 31;
  } else {
    *dos_time = static_cast<guint16>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    *dos_date = static_cast<guint16>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  }
}

bool is_utf8_beyond_ascii(const std::string &name)
{
  bool ascii = std::all_of(name.begin(), name.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return !ascii && g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr);
}

void put_timestamp(Fields &out, const ZipWriter *w)
{
  if (!w->has_ut)
    return;
  put16(out, kExtraTimestamp);
  put16(out, 5);
  out.put8(1);  // modification time only
  put32(out, static_cast<guint32>(w->mtime));
}

// Starts an entry of the node's name and attributes: its local header goes
// to the sink. False when the writer cannot take one now; *why says why.
bool start_entry(ZipWriter *w, ZipNode *node, GsfOutput *active, const char **why)
{
  *why = kWriteFailed;
  if (w->closed) {
    *why = "The zip archive is already closed";
    return false;
  }
  if (w->active != nullptr) {
    *why = "Another entry of the zip archive is still open";
    return false;
  }
  if (w->failed)
    return false;
  if (!node->raw && deflateReset(&w->stream) != Z_OK) {
    w->failed = true;
    return false;
  }
  w->mtime = node->has_time ? node->mtime : g_get_real_time() / G_USEC_PER_SEC;
  // "UT" holds a signed 32-bit time; beyond it only the DOS time is kept.
  w->has_ut = w->mtime >= G_MININT32 && w->mtime <= G_MAXINT32;
  // Files often share their time: the local time is looked up once for it.
  if (!w->has_dos || w->mtime != w->dos_of) {
    dos_time_of(w->mtime, &w->dos_time, &w->dos_date);
    w->dos_of = w->mtime;
    w->has_dos = true;
  }
  w->flags = kFlagDescriptor | (is_utf8_beyond_ascii(node->name) ? kFlagUtf8 : 0);
  w->start = w->offset;
  w->crc = 0;
  w->usize = 0;
  w->csize = 0;
  w->active = active;
  w->raw = node->raw;
  w->method = node->method;
  node->started = true;

  Fields &h = w->scratch;
  h.clear();
  h.make_room(kRecordRoom + node->name.size());
  put32(h, kLocalSignature);
  put16(h, w->method == kMethodStore ? kVersionStore : kVersionDeflate);
  put16(h, w->flags);
  put16(h, w->method);
  put16(h, w->dos_time);
  put16(h, w->dos_date);
  put32(h, 0);  // CRC and sizes follow in the data descriptor
  put32(h, 0);
  put32(h, 0);
  put16(h, node->name.size());
  put16(h, w->has_ut ? 9 : 0);
  put_bytes(h, node->name);
  put_timestamp(h, w);
  return emit(w, h.data(), h.size());
}

gboolean start_entry(GsfOutput *output)
{
  const char *why;
  ZipNode *node = node_of(output);
  return start_entry(node->writer, node, output, &why) ? TRUE : fail_output(output, why);
}

// Ends the entry being written: its data descriptor goes to the sink and its
// central-directory record is kept.
bool finish_entry(ZipWriter *w, const ZipNode *node, const char **why)
{
  *why = kWriteFailed;
  bool ended;
  if (w->raw) {
    ended = node->has_sums;
    w->crc = node->crc;
    w->usize = node->size;
  } else {
    w->stream.next_in = nullptr;
    w->stream.avail_in = 0;
    ended = deflate_into(w, Z_FINISH);
  }
  w->active = nullptr;
  if (!ended) {
    if (w->raw && !node->has_sums)
      *why = "The sums of a raw zip entry were not given";
    return false;
  }

  // A descriptor has 64-bit sizes when the sizes need them, as the central
  // record's ZIP64 field then says.
  bool big_sizes = w->usize >= kMax32 || w->csize >= kMax32;
  Fields &d = w->scratch;
  d.clear();
  d.make_room(kRecordRoom);
  put32(d, kDescriptorSignature);
  put32(d, w->crc);
  if (big_sizes) {
    put64(d, w->csize);
    put64(d, w->usize);
  } else {
    put32(d, w->csize);
    put32(d, w->usize);
  }
  if (!emit(w, d.data(), d.size()))
    return false;

  // The ZIP64 field holds the values that 32 bits cannot, in this order.
  const guint64 big_values[] = {w->usize, w->csize, w->start};
  size_t zip64_size = 0;
  for (guint64 v : big_values)
    zip64_size += v >= kMax32 ? 8 : 0;
  Fields &c = w->scratch;
  c.clear();
  c.make_room(kRecordRoom + node->name.size());
  put32(c, kCentralSignature);
  put16(c, kVersionMadeBy);
  put16(c, zip64_size > 0 ? kVersionZip64
                          : w->method == kMethodStore ? kVersionStore : kVersionDeflate);
  put16(c, w->flags);
  put16(c, w->method);
  put16(c, w->dos_time);
  put16(c, w->dos_date);
  put32(c, w->crc);
  put32(c, std::min(w->csize, kMax32));
  put32(c, std::min(w->usize, kMax32));
  put16(c, node->name.size());
  put16(c, (zip64_size > 0 ? 4 + zip64_size : 0) + (w->has_ut ? 9 : 0));
  put16(c, 0);  // comment
  put16(c, 0);  // disk
  put16(c, 0);  // internal attributes
  put32(c, static_cast<guint64>(node->mode) << 16);
  put32(c, std::min(w->start, kMax32));
  put_bytes(c, node->name);
  if (zip64_size > 0) {
    put16(c, kExtraZip64);
    put16(c, zip64_size);
    for (guint64 v : big_values)
      if (v >= kMax32)
        put64(c, v);
  }
  put_timestamp(c, w);
  w->central.append(c);
  w->count++;
  return true;
}

gboolean finish_entry(GsfOutput *output)
{
  const char *why;
  ZipNode *node = node_of(output);
  return finish_entry(node->writer, node, &why) ? TRUE : fail_output(output, why);
}

gboolean close_archive(GsfOutput *output)
{
  ZipWriter *w = node_of(output)->writer;
  if (w->active != nullptr)
    gsf_output_close(w->active);
  w->closed = true;
  if (w->failed)
    return fail_output(output, kWriteFailed);

  guint64 cd_start = w->offset;
  guint64 cd_size = w->central.size();
  bool written = true;
  for (const auto &block : w->central.blocks())
    written = written && emit(w, block.data(), block.size());
  w->central.clear();
  Fields &e = w->scratch;
  e.clear();
  e.make_room(kRecordRoom);
  if (w->count >= kMax16 || cd_size >= kMax32 || cd_start >= kMax32) {
    guint64 end64_at = w->offset;
    put32(e, kEnd64Signature);
    put64(e, kEnd64FixedSize - 12);
    put16(e, kVersionMadeBy);
    put16(e, kVersionZip64);
    put32(e, 0);  // this disk
    put32(e, 0);  // the directory's disk
    put64(e, w->count);
    put64(e, w->count);
    put64(e, cd_size);
    put64(e, cd_start);
    put32(e, kEnd64LocatorSignature);
    put32(e, 0);
    put64(e, end64_at);
    put32(e, 1);  // disks
  }
  put32(e, kEndSignature);
  put16(e, 0);
  put16(e, 0);
  put16(e, std::min(w->count, kMax16));
  put16(e, std::min(w->count, kMax16));
  put32(e, std::min(cd_size, kMax32));
  put32(e, std::min(cd_start, kMax32));
  put16(e, 0);  // comment
  written = written && emit(w, e.data(), e.size()) && flush(w);
  return written ? TRUE : fail_output(output, kWriteFailed);
}

gboolean zip_write(GsfOutput *output, size_t n, const guint8 *data)
{
  ZipNode *node = node_of(output);
  if (node->is_dir)
    return fail_output(output, "A directory of a zip archive holds no data");
  if (!node->started && !start_entry(output))
    return FALSE;
  ZipWriter *w = node->writer;
  if (w->raw) {
    w->csize += n;
    return emit(w, data, n) ? TRUE : fail_output(output, kWriteFailed);
  }
  while (n > 0) {
    uInt piece = static_cast<uInt>(std::min<size_t>(n, UINT_MAX));
    w->crc = vesk_gsf_crc32(w->crc, data, piece);
    w->usize += piece;
    w->stream.next_in = const_cast<Bytef *>(data);
    w->stream.avail_in = piece;
    if (!deflate_into(w, Z_NO_FLUSH))
      return fail_output(output, kWriteFailed);
    data += piece;
    n -= piece;
  }
  return TRUE;
}

gboolean zip_close(GsfOutput *output)
{
  ZipNode *node = node_of(output);
  if (gsf_output_container(output) == nullptr)
    return close_archive(output);
  if (node->is_dir)
    return TRUE;
  if (!node->started && !start_entry(output))
    return FALSE;
  return finish_entry(output);
}

gboolean zip_seek(GsfOutput *output, gsf_off_t, GSeekType)
{
  return fail_output(output, "A zip archive cannot seek while it is written");
}

GsfOutput *zip_new_child(GsfOutfile *parent, const char *name, gboolean is_dir,
                         const char *first_property_name, va_list args)
{
  ZipNode *parent_node = node_of(GSF_OUTPUT(parent));
  if (!parent_node->is_dir || name == nullptr || name[0] == '\0' || parent_node->writer->closed)
    return nullptr;
  std::string full = parent_node->name + name + (is_dir ? "/" : "");
  if (full.size() > kMax16)
    return nullptr;
  GsfOutput *child =
      GSF_OUTPUT(g_object_new_valist(vesk_gsf_outfile_zip_get_type(), first_property_name, args));
  ZipNode *node = node_of(child);
  node->writer = parent_node->writer;
  node->name = std::move(full);
  node->is_dir = is_dir;
  gsf_output_set_name(child, name);
  gsf_output_set_container(child, parent);
  return child;
}

void vesk_gsf_outfile_zip_finalize(GObject *object)
{
  std::unique_ptr<ZipNode> owned(VESK_GSF_OUTFILE_ZIP(object)->node);
  G_OBJECT_CLASS(vesk_gsf_outfile_zip_parent_class)->finalize(object);
}

void vesk_gsf_outfile_zip_init(VeskGsfOutfileZip *self)
{
  self->node = std::make_unique<ZipNode>().release();
}

void vesk_gsf_outfile_zip_class_init(VeskGsfOutfileZipClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = vesk_gsf_outfile_zip_finalize;
  GsfOutputClass *output_class = GSF_OUTPUT_CLASS(klass);
  output_class->Write = zip_write;
  output_class->Seek = zip_seek;
  output_class->Close = zip_close;
  GSF_OUTFILE_CLASS(klass)->new_child = zip_new_child;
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
  bool is_link = false;
  // Where the data is, unless a ZIP64 field would be needed to tell.
  bool locatable = false;
  guint16 method = 0;
  guint64 compressed_size = 0;
  guint64 offset = 0;  // of the local header, from the archive's start
  guint16 extra_length = 0;  // of the central record's extra fields
};

struct ZipTable {
  std::unordered_map<std::string, ZipEntry> entries;
  std::vector<const std::string *> files;  // keys of the file entries, in directory order
  gsf_off_t bias = 0;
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

// The fields of a central record that a ZIP64 extra field may hold, each
// there only when its 32-bit value is saturated.
struct Zip64Fields {
  guint64 *size;
  guint64 *compressed_size;
  guint64 *offset;
};

// Takes the ZIP64 sizes and offset and the "UT" time from an entry's extra
// fields; true when there was a "UT" time. *complete is false when a
// saturated field is missing from the ZIP64 field.
bool parse_extra(const guint8 *extra, size_t length, const Zip64Fields &fields, gint64 *mtime,
                 bool *complete)
{
  bool has_time = false;
  bool found64 = false;
  size_t at = 0;
  while (at + 4 <= length) {
    guint16 id = get16(extra + at);
    size_t data_len = get16(extra + at + 2);
    const guint8 *data = extra + at + 4;
    if (at + 4 + data_len > length)
      break;
    if (id == kExtraZip64 && !found64) {
      found64 = true;
      // Only the fields whose 32-bit value is saturated are present, in
      // this order.
      size_t used = 0;
      for (guint64 *field : {fields.size, fields.compressed_size, fields.offset}) {
        if (*field != kMax32)
          continue;
        if (used + 8 > data_len)
          break;
        *field = get64(data + used);
        used += 8;
      }
    } else if (id == kExtraTimestamp && data_len >= 5 && (data[0] & 1) != 0) {
      *mtime = static_cast<gint32>(get32(data + 1));
      has_time = true;
    }
    at += 4 + data_len;
  }
  *complete = *fields.size != kMax32 && *fields.compressed_size != kMax32 && *fields.offset != kMax32;
  return has_time;
}

// Reads the central directory, handing each record to add in the
// directory's order, after telling expect how many records there are at
// most and how many bytes their names take at most; *bias is where offset 0
// of the archive lies, *central_start (may be NULL) where the directory
// begins in the source.
template <typename Expect, typename Add>
gboolean parse_central_directory(GsfInput *input, gsf_off_t *bias, const Expect &expect,
                                 const Add &add, GError **error,
                                 gsf_off_t *central_start = nullptr)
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
  guint64 cd_offset = get32(end + 16);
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
    cd_offset = get64(end64 + 48);
    cd_end = end64_pos;
  }
  // The directory ends where its end record begins; measuring from there
  // also reads archives that have bytes in front of them.
  if (cd_size > static_cast<guint64>(cd_end))
    return fail(error, "Broken zip archive: central directory larger than the archive");
  // A ZIP64 offset beyond any file's size would overflow the bias below.
  if (cd_offset > static_cast<guint64>(G_MAXINT64))
    return fail(error, "Broken zip archive: central directory offset out of range");
  std::vector<guint8> cd(cd_size);
  if (cd_size > 0 && !read_at(input, cd_end - static_cast<gsf_off_t>(cd_size), cd_size, cd.data()))
    return fail(error, "Cannot read the central directory of the zip archive");

  // Offsets count from the archive's start, behind any bytes in front of it.
  *bias = cd_end - static_cast<gsf_off_t>(cd_size) - static_cast<gsf_off_t>(cd_offset);
  if (central_start != nullptr)
    *central_start = cd_end - static_cast<gsf_off_t>(cd_size);
  guint64 most = std::min<guint64>(count, cd_size / kCentralFixedSize);
  expect(static_cast<size_t>(most), static_cast<size_t>(cd_size - most * kCentralFixedSize));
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
    // libgsf builds its tree, and the restore and verify walk it, one call
    // deeper per level: a hostile name 30 000 levels deep can overflow a
    // thread's stack. No path the device can open is that deep.
    if (std::count(name.begin(), name.end(), '/') > PATH_MAX / 2)
      return fail(error, "Broken zip archive: an entry nested deeper than any path");

    ZipEntry entry;
    entry.crc32 = get32(rec + 16);
    entry.size = get32(rec + 24);
    entry.compressed_size = get32(rec + 20);
    entry.offset = get32(rec + 42);
    bool complete = false;
    // The DOS time is worked out only for entries without a "UT" time.
    if (!parse_extra(rec + kCentralFixedSize + name_len, extra_len,
                     {&entry.size, &entry.compressed_size, &entry.offset}, &entry.mtime,
                     &complete))
      entry.mtime = dos_time_to_unix(get16(rec + 12), get16(rec + 14));
    guint32 external = get32(rec + 38);
    guint32 unix_mode = external >> 16;
    entry.is_dir = (!name.empty() && name.back() == '/') || (external & 0x10) != 0;
    if (rec[5] == kMadeByUnix && unix_mode != 0) {
      entry.is_dir = entry.is_dir || S_ISDIR(unix_mode);
      entry.is_link = !entry.is_dir && S_ISLNK(unix_mode);
      entry.mode = unix_mode & 07777;
    } else if (entry.is_dir) {
      entry.mode = 0755;
    } else {
      entry.mode = (external & 0x01) != 0 ? 0444 : 0644;
    }
    entry.method = get16(rec + 10);
    entry.extra_length = static_cast<guint16>(extra_len);
    // Nothing lies beyond the archive's end.
    entry.locatable = complete && entry.offset <= static_cast<guint64>(size) &&
                      entry.compressed_size <= static_cast<guint64>(size);
    add(name, entry);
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
  auto writer = std::make_unique<ZipWriter>();
  if (deflateInit2(&writer->stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    g_set_error_literal(error, GSF_ERROR, GSF_ERROR_OUT_OF_MEMORY, "Cannot start the deflater");
    return nullptr;
  }
  writer->stream_ready = true;
  writer->sink = GSF_OUTPUT(g_object_ref(sink));
  // Offsets are the sink's own, so an archive after other data is whole too.
  writer->offset = static_cast<guint64>(std::max<gsf_off_t>(gsf_output_tell(sink), 0));
  auto *zip = VESK_GSF_OUTFILE_ZIP(g_object_new(vesk_gsf_outfile_zip_get_type(), nullptr));
  zip->node->is_dir = true;
  zip->node->writer = writer.get();
  zip->node->owned = std::move(writer);
  return GSF_OUTFILE(zip);
}

guint64 vesk_gsf_outfile_zip_overhead(guint64 entries, guint64 name_bytes, gboolean zip64)
{
  constexpr guint64 kTimestamp = 9;          // "UT" with the modification time
  constexpr guint64 kDescriptor = 16, kDescriptor64 = 24;
  constexpr guint64 kZip64Field = 4 + 3 * 8;  // sizes and offset of one entry
  guint64 per_entry = kLocalFixedSize + kTimestamp + (zip64 ? kDescriptor64 : kDescriptor) +
                      kCentralFixedSize + kTimestamp + (zip64 ? kZip64Field : 0);
  return entries * per_entry + 2 * name_bytes + kEndFixedSize + kEnd64FixedSize +
         kEnd64LocatorSize;
}

gboolean gsf_outfile_zip_set_mode(GsfOutfile *child, guint32 mode)
{
  g_return_val_if_fail(GSF_IS_OUTFILE(child), FALSE);
  ZipNode *node = open_file_node(child);
  if (node == nullptr)
    return FALSE;
  if ((mode & S_IFMT) == 0)
    mode |= S_IFREG;
  node->mode = mode & 0xffff;
  return TRUE;
}

gboolean gsf_outfile_zip_set_time(GsfOutfile *child, time_t mtime)
{
  g_return_val_if_fail(GSF_IS_OUTFILE(child), FALSE);
  ZipNode *node = open_file_node(child);
  if (node == nullptr || node->started)
    return FALSE;
  node->mtime = mtime;
  node->has_time = true;
  return TRUE;
}

gboolean vesk_gsf_outfile_zip_set_raw(GsfOutfile *child, guint16 method)
{
  g_return_val_if_fail(GSF_IS_OUTFILE(child), FALSE);
  g_return_val_if_fail(method == kMethodStore || method == kMethodDeflate, FALSE);
  ZipNode *node = open_file_node(child);
  if (node == nullptr || node->started)
    return FALSE;
  node->raw = true;
  node->method = method;
  return TRUE;
}

gboolean vesk_gsf_outfile_zip_set_raw_sums(GsfOutfile *child, guint32 crc32, guint64 size)
{
  g_return_val_if_fail(GSF_IS_OUTFILE(child), FALSE);
  ZipNode *node = open_file_node(child);
  if (node == nullptr || !node->raw)
    return FALSE;
  node->has_sums = true;
  node->crc = crc32;
  node->size = size;
  return TRUE;
}

gboolean vesk_gsf_outfile_zip_add_raw(GsfOutfile *dir, const char *name,
                                      const VeskGsfRawEntry *entry, const guint8 *data,
                                      gsize length)
{
  g_return_val_if_fail(GSF_IS_OUTFILE(dir), FALSE);
  g_return_val_if_fail(name != NULL, FALSE);
  g_return_val_if_fail(entry != NULL, FALSE);
  g_return_val_if_fail(entry->method == kMethodStore || entry->method == kMethodDeflate, FALSE);
  g_return_val_if_fail(data != NULL || length == 0, FALSE);
  if (!G_TYPE_CHECK_INSTANCE_TYPE(dir, vesk_gsf_outfile_zip_get_type()))
    return FALSE;
  // Checked once: a file of a hundred thousand entries comes here for each.
  GsfOutput *output = reinterpret_cast<GsfOutput *>(dir);
  ZipNode *parent = reinterpret_cast<VeskGsfOutfileZip *>(dir)->node;
  if (output->is_closed || !parent->is_dir || name[0] == '\0')
    return FALSE;
  ZipNode node;
  node.name = parent->name + name;
  if (node.name.size() > kMax16)
    return FALSE;
  node.mode = ((entry->mode & S_IFMT) == 0 ? entry->mode | S_IFREG : entry->mode) & 0xffff;
  node.has_time = true;
  node.mtime = entry->mtime;
  node.raw = true;
  node.method = entry->method;
  node.has_sums = true;
  node.crc = entry->crc32;
  node.size = entry->size;
  ZipWriter *w = parent->writer;
  const char *why;
  if (!start_entry(w, &node, output, &why)) {
    if (w->active == output)
      w->active = nullptr;
    return fail_output(output, why);
  }
  w->csize = length;
  if (!emit(w, data, length)) {
    w->active = nullptr;
    return fail_output(output, kWriteFailed);
  }
  return finish_entry(w, &node, &why) ? TRUE : fail_output(output, why);
}

guint32 vesk_gsf_crc32_combine(guint32 crc1, guint32 crc2, guint64 len2)
{
  return static_cast<guint32>(crc32_combine64(crc1, crc2, static_cast<z_off64_t>(len2)));
}

GsfInfile *vesk_gsf_infile_zip_new(GsfInput *source, GError **error)
{
  g_return_val_if_fail(GSF_IS_INPUT(source), nullptr);
  auto table = std::make_unique<ZipTable>();
  auto add = [&table](const std::string &name, const ZipEntry &entry) {
    auto [it, added] = table->entries.insert_or_assign(normalise_name(name), entry);
    if (added && !entry.is_dir)
      table->files.push_back(&it->first);
  };
  auto expect = [&table](size_t records, size_t) { table->entries.reserve(records); };
  if (!parse_central_directory(source, &table->bias, expect, add, error))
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

// libdeflate's, with the processor's carry-less multiply: three times
// zlib's here, and every byte a restore writes goes through it.
guint32 vesk_gsf_crc32(guint32 crc, const void *data, gsize len)
{
  g_return_val_if_fail(data != nullptr || len == 0, crc);
  return len == 0 ? crc : static_cast<guint32>(libdeflate_crc32(crc, data, len));
}

guint vesk_gsf_infile_zip_get_n_files(GsfInfile *zip)
{
  g_return_val_if_fail(GSF_IS_INFILE(zip), 0);
  auto *table = static_cast<ZipTable *>(g_object_get_qdata(G_OBJECT(zip), table_quark()));
  return table != nullptr ? static_cast<guint>(table->files.size()) : 0;
}

gboolean vesk_gsf_infile_zip_get_file(GsfInfile *zip, guint index, VeskGsfZipFile *file)
{
  g_return_val_if_fail(GSF_IS_INFILE(zip), FALSE);
  g_return_val_if_fail(file != nullptr, FALSE);
  auto *table = static_cast<ZipTable *>(g_object_get_qdata(G_OBJECT(zip), table_quark()));
  if (table == nullptr || index >= table->files.size())
    return FALSE;
  const std::string *name = table->files[index];
  const ZipEntry &entry = table->entries.at(*name);
  if (!entry.locatable || static_cast<gsf_off_t>(entry.offset) + table->bias < 0)
    return FALSE;
  file->name = name->c_str();
  file->mode = entry.mode;
  file->mtime = entry.mtime;
  file->crc32 = entry.crc32;
  file->size = entry.size;
  file->method = entry.method;
  file->compressed_size = entry.compressed_size;
  file->offset = static_cast<guint64>(static_cast<gsf_off_t>(entry.offset) + table->bias);
  return TRUE;
}

gboolean vesk_gsf_zip_read_raw(GsfInput *source, const VeskGsfZipFile *file, guint8 *data)
{
  g_return_val_if_fail(GSF_IS_INPUT(source), FALSE);
  g_return_val_if_fail(file != nullptr, FALSE);
  guint8 header[kLocalFixedSize];
  if (!read_at(source, static_cast<gsf_off_t>(file->offset), sizeof header, header) ||
      get32(header) != kLocalSignature)
    return FALSE;
  // Read on from the header, past its name and extra fields: no seek, which
  // a source on a file pays a system call for.
  size_t skip = static_cast<size_t>(get16(header + 26)) + get16(header + 28);
  return (skip == 0 || gsf_input_read(source, skip, nullptr) != nullptr) &&
         (file->compressed_size == 0 ||
          gsf_input_read(source, static_cast<size_t>(file->compressed_size), data) != nullptr);
}

struct _VeskGsfZipIndex {
  std::vector<VeskGsfZipRecord> records;
  std::string names;
  gsf_off_t central_start = -1;  // -1: recovered, no directory
  std::vector<guint16> extra_lengths;  // of each record, as the directory has them
  std::vector<std::string> unlisted;
};

VeskGsfZipIndex *vesk_gsf_zip_index_new(GsfInput *source, GError **error)
{
  g_return_val_if_fail(GSF_IS_INPUT(source), nullptr);
  auto index = std::make_unique<VeskGsfZipIndex>();
  std::vector<size_t> name_at;
  gsf_off_t bias = 0;
  auto add = [&](const std::string &name, const ZipEntry &entry) {
    VeskGsfZipRecord &record = index->records.emplace_back();
    record.file.mode = entry.mode;
    record.file.mtime = entry.mtime;
    record.file.crc32 = entry.crc32;
    record.file.size = entry.size;
    record.file.method = entry.method;
    record.file.compressed_size = entry.compressed_size;
    record.file.offset = entry.offset;
    record.is_dir = entry.is_dir;
    record.is_link = entry.is_link;
    record.locatable = entry.locatable;
    index->extra_lengths.push_back(entry.extra_length);
    name_at.push_back(index->names.size());
    index->names.append(name).push_back('\0');
  };
  // Reserved whole: growing by doubling would hold the old and the new
  // copy at once, with many thousands of records.
  auto expect = [&](size_t records, size_t name_bytes) {
    index->records.reserve(records);
    index->extra_lengths.reserve(records);
    name_at.reserve(records);
    index->names.reserve(name_bytes + records);
  };
  if (!parse_central_directory(source, &bias, expect, add, error, &index->central_start))
    return nullptr;
  for (size_t i = 0; i < index->records.size(); i++) {
    VeskGsfZipRecord &record = index->records[i];
    record.file.name = index->names.c_str() + name_at[i];
    gsf_off_t offset = static_cast<gsf_off_t>(record.file.offset) + bias;
    record.locatable = record.locatable && offset >= 0;
    record.file.offset = record.locatable ? static_cast<guint64>(offset) : 0;
  }
  return index.release();
}

namespace {

constexpr size_t kScanChunk = 256 << 10;

gboolean fail_damaged(GError **error, const char *message)
{
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, message);
  return FALSE;
}

// The first offset at or after from where the signature stands; -1 when none.
gsf_off_t find_signature(GsfInput *input, gsf_off_t size, gsf_off_t from, guint32 signature)
{
  std::vector<guint8> chunk(kScanChunk);
  for (gsf_off_t at = from; at + 4 <= size;) {
    size_t n = static_cast<size_t>(std::min<gsf_off_t>(kScanChunk, size - at));
    if (!read_at(input, at, n, chunk.data()))
      return -1;
    for (size_t i = 0; i + 4 <= n; i++)
      if (get32(chunk.data() + i) == signature)
        return at + static_cast<gsf_off_t>(i);
    at += static_cast<gsf_off_t>(n - 3);
  }
  return -1;
}

// The length of the data descriptor at at when it agrees with data of the
// measured sizes (the signature is optional, the sizes 64-bit when either
// needs it), with the CRC-32 it records; 0 when it does not agree.
size_t descriptor_length(GsfInput *input, gsf_off_t size, gsf_off_t at, guint64 csize,
                         guint64 usize, guint32 *recorded_crc)
{
  guint8 d[24];
  size_t n = static_cast<size_t>(std::min<gsf_off_t>(sizeof d, size - at));
  if (n < 12 || !read_at(input, at, n, d))
    return 0;
  size_t skip = get32(d) == kDescriptorSignature ? 4 : 0;
  bool wide = csize >= kMax32 || usize >= kMax32;
  size_t length = skip + 4 + (wide ? 16 : 8);
  if (length > n)
    return 0;
  const guint8 *p = d + skip;
  *recorded_crc = get32(p);
  guint64 c = wide ? get64(p + 4) : get32(p + 4);
  guint64 u = wide ? get64(p + 12) : get32(p + 8);
  return c == csize && u == usize ? length : 0;
}

// Inflates raw deflate data from start to the end of its stream: the bytes
// it took and gave and the CRC-32 of these. False when the data are damaged
// or end with the archive first.
bool measure_deflate(GsfInput *input, gsf_off_t size, gsf_off_t start, guint64 *csize,
                     guint64 *usize, guint32 *crc)
{
  z_stream z = {};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
    return false;
  std::vector<guint8> in(kScanChunk), out(kScanChunk);
  gsf_off_t at = start;
  int status = Z_OK;
  *usize = 0;
  *crc = 0;
  for (;;) {
    if (z.avail_in == 0) {
      if (at >= size)
        break;
      size_t n = static_cast<size_t>(std::min<gsf_off_t>(in.size(), size - at));
      if (!read_at(input, at, n, in.data()))
        break;
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(n);
      at += static_cast<gsf_off_t>(n);
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    status = inflate(&z, Z_NO_FLUSH);
    size_t produced = out.size() - z.avail_out;
    *crc = vesk_gsf_crc32(*crc, out.data(), produced);
    *usize += produced;
    if (status == Z_STREAM_END || (status != Z_OK && status != Z_BUF_ERROR))
      break;
  }
  *csize = static_cast<guint64>(at - static_cast<gsf_off_t>(z.avail_in) - start);
  inflateEnd(&z);
  return status == Z_STREAM_END;
}

// The length of stored data that a data descriptor follows: the first
// descriptor signature after start whose sizes both equal its distance from
// start. *crc is the CRC-32 of the data, *recorded_crc the descriptor's.
bool measure_stored(GsfInput *input, gsf_off_t size, gsf_off_t start, guint64 *length,
                    guint32 *crc, guint32 *recorded_crc, size_t *descriptor)
{
  std::vector<guint8> chunk(kScanChunk);
  guint32 running = 0;  // over the data before chunk
  for (gsf_off_t at = start; at + 4 <= size;) {
    size_t n = static_cast<size_t>(std::min<gsf_off_t>(kScanChunk, size - at));
    if (!read_at(input, at, n, chunk.data()))
      return false;
    size_t scanned = n >= 4 ? n - 3 : n;
    for (size_t i = 0; i < scanned; i++) {
      if (get32(chunk.data() + i) != kDescriptorSignature)
        continue;
      guint64 k = static_cast<guint64>(at - start) + i;
      guint32 candidate = vesk_gsf_crc32(running, chunk.data(), i);
      size_t d = descriptor_length(input, size, at + static_cast<gsf_off_t>(i), k, k, recorded_crc);
      if (d > 0) {
        *length = k;
        *crc = candidate;
        *descriptor = d;
        return true;
      }
    }
    running = vesk_gsf_crc32(running, chunk.data(), scanned);
    at += static_cast<gsf_off_t>(scanned);
  }
  return false;
}

class Recovery {
 public:
  Recovery(GsfInput *input, VeskGsfZipIndex *index) : input_(input), index_(index)
  {
    size_ = gsf_input_size(input);
  }

  void run()
  {
    gsf_off_t at = find_signature(input_, size_, 0, kLocalSignature);
    while (at >= 0) {
      gsf_off_t next = entry_at(at);
      at = next >= 0 ? next : find_signature(input_, size_, at + 1, kLocalSignature);
    }
    for (size_t i = 0; i < index_->records.size(); i++)
      index_->records[i].file.name = index_->names.c_str() + name_at_[i];
  }

 private:
  // Reads the entry whose local header stands at at; where the next entry
  // may begin, or -1 when the rest must be searched for one.
  gsf_off_t entry_at(gsf_off_t at)
  {
    guint8 h[kLocalFixedSize];
    if (at + static_cast<gsf_off_t>(sizeof h) > size_ || !read_at(input_, at, sizeof h, h) ||
        get32(h) != kLocalSignature)
      return -1;
    guint16 flags = get16(h + 6);
    guint16 method = get16(h + 8);
    size_t name_len = get16(h + 26), extra_len = get16(h + 28);
    gsf_off_t start = at + static_cast<gsf_off_t>(sizeof h + name_len + extra_len);
    if (start > size_)
      return -1;
    std::vector<guint8> tail(name_len + extra_len);
    if (!tail.empty() && !read_at(input_, at + static_cast<gsf_off_t>(sizeof h), tail.size(),
                                  tail.data()))
      return -1;
    std::string name(reinterpret_cast<const char *>(tail.data()), name_len);
    if (std::count(name.begin(), name.end(), '/') > PATH_MAX / 2)
      return -1;

    VeskGsfZipRecord record = {};
    record.file.method = method;
    record.file.crc32 = get32(h + 14);
    record.file.compressed_size = get32(h + 18);
    record.file.size = get32(h + 22);
    record.file.offset = static_cast<guint64>(at);
    record.file.mtime = -1;
    guint64 offset_unused = 0;
    bool complete = false;
    if (!parse_extra(tail.data() + name_len, extra_len,
                     {&record.file.size, &record.file.compressed_size, &offset_unused},
                     &record.file.mtime, &complete))
      record.file.mtime = dos_time_to_unix(get16(h + 10), get16(h + 12));
    record.is_dir = !name.empty() && name.back() == '/';
    // Unknown, so that nothing private is opened to others.
    record.file.mode = record.is_dir ? 0700 : 0600;
    record.locatable = TRUE;

    gsf_off_t end = -1;
    if ((flags & kFlagDescriptor) == 0) {
      // The sizes stand in the header.
      if (record.file.compressed_size > static_cast<guint64>(size_ - start))
        record.damaged = TRUE;
      else
        end = start + static_cast<gsf_off_t>(record.file.compressed_size);
    } else if (method == 8) {
      guint64 csize = 0, usize = 0;
      guint32 crc = 0, recorded = 0;
      if (measure_deflate(input_, size_, start, &csize, &usize, &crc)) {
        gsf_off_t data_end = start + static_cast<gsf_off_t>(csize);
        size_t d = descriptor_length(input_, size_, data_end, csize, usize, &recorded);
        record.file.compressed_size = csize;
        record.file.size = usize;
        record.file.crc32 = d > 0 ? recorded : crc;
        record.damaged = d == 0 || recorded != crc;
        end = data_end + static_cast<gsf_off_t>(d);
      } else {
        record.damaged = TRUE;
      }
    } else {
      guint64 length = 0;
      guint32 crc = 0, recorded = 0;
      size_t d = 0;
      if (measure_stored(input_, size_, start, &length, &crc, &recorded, &d)) {
        record.file.compressed_size = length;
        record.file.size = length;
        record.file.crc32 = recorded;
        record.damaged = recorded != crc;
        end = start + static_cast<gsf_off_t>(length + d);
      } else {
        record.damaged = TRUE;
      }
    }
    if (record.is_dir)
      record.damaged = FALSE;
    name_at_.push_back(index_->names.size());
    index_->names.append(name).push_back('\0');
    index_->records.push_back(record);
    return end;
  }

  GsfInput *input_;
  VeskGsfZipIndex *index_;
  gsf_off_t size_ = 0;
  std::vector<size_t> name_at_;
};

}  // namespace

VeskGsfZipIndex *vesk_gsf_zip_index_recover(GsfInput *source, GError **error)
{
  g_return_val_if_fail(GSF_IS_INPUT(source), nullptr);
  auto index = std::make_unique<VeskGsfZipIndex>();
  Recovery(source, index.get()).run();
  if (index->records.empty()) {
    fail(error, "No zip archive: no local header found");
    return nullptr;
  }
  return index.release();
}

struct _VeskGsfZipEntryReader {
  GsfInput *source = nullptr;
  VeskGsfZipFile file = {};
  gsf_off_t at = 0;
  gsf_off_t end = 0;
  bool deflated = false;
  bool inflating = false;
  bool ended = false;
  bool done = false;
  z_stream stream = {};
  std::vector<guint8> in;
  guint32 crc = 0;
  guint64 produced = 0;

  ~_VeskGsfZipEntryReader()
  {
    if (inflating)
      inflateEnd(&stream);
    if (source != nullptr)
      g_object_unref(source);
  }
};

VeskGsfZipEntryReader *vesk_gsf_zip_entry_reader_new(GsfInput *source, const VeskGsfZipFile *file,
                                                     GError **error)
{
  g_return_val_if_fail(GSF_IS_INPUT(source), nullptr);
  g_return_val_if_fail(file != nullptr, nullptr);
  guint8 header[kLocalFixedSize];
  if (!read_at(source, static_cast<gsf_off_t>(file->offset), sizeof header, header) ||
      get32(header) != kLocalSignature) {
    fail_damaged(error, "No local header where the archive's directory says");
    return nullptr;
  }
  if (file->method != 0 && file->method != 8) {
    fail_damaged(error, "The entry is compressed in a way this reader does not know");
    return nullptr;
  }
  auto reader = std::make_unique<VeskGsfZipEntryReader>();
  reader->file = *file;
  reader->at = static_cast<gsf_off_t>(file->offset + sizeof header) + get16(header + 26) +
               get16(header + 28);
  reader->end = reader->at + static_cast<gsf_off_t>(file->compressed_size);
  reader->deflated = file->method == 8;
  if (reader->deflated) {
    if (inflateInit2(&reader->stream, -MAX_WBITS) != Z_OK) {
      fail_damaged(error, "Cannot start the inflater");
      return nullptr;
    }
    reader->inflating = true;
    reader->in.resize(static_cast<size_t>(
        std::min<guint64>(std::max<guint64>(file->compressed_size, 1), kScanChunk)));
  }
  reader->source = GSF_INPUT(g_object_ref(source));
  return reader.release();
}

gssize vesk_gsf_zip_entry_reader_read(VeskGsfZipEntryReader *reader, guint8 *buffer, gsize size,
                                      GError **error)
{
  g_return_val_if_fail(reader != nullptr, -1);
  g_return_val_if_fail(buffer != nullptr || size == 0, -1);
  if (reader->done)
    return 0;
  gsize got = 0;
  if (!reader->deflated) {
    got = static_cast<gsize>(std::min<gsf_off_t>(static_cast<gsf_off_t>(size),
                                                 reader->end - reader->at));
    if (got > 0 && !read_at(reader->source, reader->at, got, buffer)) {
      fail_damaged(error, "The entry's data cannot be read");
      return -1;
    }
    reader->at += static_cast<gsf_off_t>(got);
    reader->ended = reader->at == reader->end;
  } else {
    z_stream &z = reader->stream;
    z.next_out = buffer;
    z.avail_out = static_cast<uInt>(std::min<gsize>(size, G_MAXUINT));
    while (z.avail_out > 0 && !reader->ended) {
      if (z.avail_in == 0) {
        if (reader->at >= reader->end)
          break;
        size_t n = static_cast<size_t>(
            std::min<gsf_off_t>(static_cast<gsf_off_t>(reader->in.size()), reader->end - reader->at));
        if (!read_at(reader->source, reader->at, n, reader->in.data())) {
          fail_damaged(error, "The entry's data cannot be read");
          return -1;
        }
        reader->at += static_cast<gsf_off_t>(n);
        z.next_in = reader->in.data();
        z.avail_in = static_cast<uInt>(n);
      }
      int status = inflate(&z, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        reader->ended = true;
      } else if (status != Z_OK && !(status == Z_BUF_ERROR && z.avail_in == 0)) {
        fail_damaged(error, "The entry's deflate data are damaged");
        return -1;
      }
      if (z.avail_out < size)
        break;
    }
    got = size - z.avail_out;
  }
  reader->crc = vesk_gsf_crc32(reader->crc, buffer, got);
  reader->produced += got;
  if (reader->produced > reader->file.size) {
    fail_damaged(error, "The entry holds more data than the archive records");
    return -1;
  }
  if (got > 0)
    return static_cast<gssize>(got);
  gsf_off_t consumed = reader->at - static_cast<gsf_off_t>(reader->stream.avail_in);
  if (!reader->ended || consumed != reader->end ||
      reader->produced != reader->file.size || reader->crc != reader->file.crc32) {
    fail_damaged(error, "The entry's data are damaged (length or CRC-32)");
    return -1;
  }
  reader->done = true;
  return 0;
}

void vesk_gsf_zip_entry_reader_free(VeskGsfZipEntryReader *reader)
{
  std::unique_ptr<VeskGsfZipEntryReader> owned(reader);
}

namespace {

// Beyond its header, name, extra fields and data, a listed entry takes at
// most a data descriptor before the next one (local extra fields longer than
// the central ones make a look at the local header).
constexpr gsf_off_t kGapSlack = 24;

// Where the data of the listed entry end, its descriptor included; -1 when
// its local header cannot be read.
gsf_off_t listed_end(GsfInput *source, gsf_off_t size, const VeskGsfZipFile &file)
{
  guint8 h[kLocalFixedSize];
  gsf_off_t at = static_cast<gsf_off_t>(file.offset);
  if (!read_at(source, at, sizeof h, h) || get32(h) != kLocalSignature)
    return -1;
  gsf_off_t end = at + static_cast<gsf_off_t>(sizeof h) + get16(h + 26) + get16(h + 28) +
                  static_cast<gsf_off_t>(file.compressed_size);
  if ((get16(h + 6) & kFlagDescriptor) != 0) {
    guint8 d[4];
    bool wide = file.size >= kMax32 || file.compressed_size >= kMax32;
    bool signed_descriptor = end + 4 <= size && read_at(source, end, 4, d) &&
                             get32(d) == kDescriptorSignature;
    end += (signed_descriptor ? 4 : 0) + (wide ? 20 : 12);
  }
  return end;
}

// The names of the local entries that stand in [from, to) of the source.
void find_hidden(GsfInput *source, gsf_off_t size, gsf_off_t from, gsf_off_t to,
                 std::vector<std::string> &names)
{
  for (gsf_off_t at = find_signature(source, to, from, kLocalSignature); at >= 0;
       at = find_signature(source, to, at + 4, kLocalSignature)) {
    guint8 h[kLocalFixedSize];
    if (at + static_cast<gsf_off_t>(sizeof h) > size || !read_at(source, at, sizeof h, h))
      return;
    size_t name_len = get16(h + 26);
    std::string name(name_len, '\0');
    if (name_len > 0 &&
        !read_at(source, at + static_cast<gsf_off_t>(sizeof h), name_len,
                 reinterpret_cast<guint8 *>(name.data())))
      return;
    names.push_back(std::move(name));
  }
}

}  // namespace

guint vesk_gsf_zip_index_find_unlisted(VeskGsfZipIndex *index, GsfInput *source)
{
  g_return_val_if_fail(index != nullptr, 0);
  g_return_val_if_fail(GSF_IS_INPUT(source), 0);
  index->unlisted.clear();
  if (index->central_start < 0)
    return 0;
  gsf_off_t size = gsf_input_size(source);
  std::vector<size_t> located;
  for (size_t i = 0; i < index->records.size(); i++)
    if (index->records[i].locatable)
      located.push_back(i);
  std::sort(located.begin(), located.end(), [index](size_t a, size_t b) {
    return index->records[a].file.offset < index->records[b].file.offset;
  });
  gsf_off_t before = located.empty()
                         ? index->central_start
                         : static_cast<gsf_off_t>(index->records[located.front()].file.offset);
  if (before > 0)
    find_hidden(source, size, 0, std::min(before, index->central_start), index->unlisted);
  for (size_t i = 0; i < located.size(); i++) {
    const VeskGsfZipFile &file = index->records[located[i]].file;
    gsf_off_t next = i + 1 < located.size()
                         ? static_cast<gsf_off_t>(index->records[located[i + 1]].file.offset)
                         : index->central_start;
    gsf_off_t least = static_cast<gsf_off_t>(file.offset + kLocalFixedSize +
                                             std::strlen(file.name) +
                                             index->extra_lengths[located[i]] +
                                             file.compressed_size);
    if (next - least <= kGapSlack)
      continue;
    gsf_off_t end = listed_end(source, size, file);
    if (end >= 0 && end < next)
      find_hidden(source, size, end, next, index->unlisted);
  }
  return static_cast<guint>(index->unlisted.size());
}

const char *vesk_gsf_zip_index_get_unlisted(const VeskGsfZipIndex *index, guint i)
{
  g_return_val_if_fail(index != nullptr, nullptr);
  return i < index->unlisted.size() ? index->unlisted[i].c_str() : nullptr;
}

void vesk_gsf_zip_index_free(VeskGsfZipIndex *index)
{
  std::unique_ptr<VeskGsfZipIndex> owned(index);
}

guint vesk_gsf_zip_index_get_n_records(const VeskGsfZipIndex *index)
{
  g_return_val_if_fail(index != nullptr, 0);
  return static_cast<guint>(index->records.size());
}

const VeskGsfZipRecord *vesk_gsf_zip_index_get_record(const VeskGsfZipIndex *index, guint i)
{
  g_return_val_if_fail(index != nullptr, nullptr);
  return i < index->records.size() ? &index->records[i] : nullptr;
}

gboolean vesk_gsf_zip_has_local_header(GsfInput *source, const VeskGsfZipFile *file)
{
  g_return_val_if_fail(GSF_IS_INPUT(source), FALSE);
  g_return_val_if_fail(file != nullptr, FALSE);
  guint8 header[kLocalFixedSize];
  return read_at(source, static_cast<gsf_off_t>(file->offset), sizeof header, header) &&
         get32(header) == kLocalSignature;
}
