// Zip archives with the Unix mode and modification time of each entry: our
// own streaming zip writer, and the attributes read back from an archive's
// central directory, with each entry's CRC-32 and uncompressed size.
//
// Writing: vesk_gsf_outfile_zip_new gives a GsfOutfile ("VeskGsfOutfileZip")
// whose directory children only prefix the names of the entries below them
// (no directory entries are written) and whose file children are deflated
// entries, or raw ones whose data was deflated or is stored as it is. Set the attributes on each file child before its data is written;
// one file child is written at a time. Each entry goes to the sink as it is
// written (local header, raw deflate through a fixed buffer, data descriptor),
// in pieces of 64 KiB, so the sink may refuse to seek; once an entry is closed
// only its central-directory record is kept until the archive closes. The
// mode goes into the external attributes ("version made by" Unix), the time
// into the "UT" extended timestamp and, as local time, the DOS time. ZIP64
// fields and end records are written when sizes or offsets reach 4 GiB or the
// entries number 65535 or more.
//
// Reading: open the archive with vesk_gsf_infile_zip_new (not
// gsf_infile_zip_new); the accessors take any child of it, at any depth.
#pragma once

#include <gsf/gsf.h>
#include <time.h>

G_BEGIN_DECLS

// A zip writer on the sink whose entries can carry a mode and a time. It takes
// its own reference to the sink and never closes it: the caller closes the
// sink after closing the writer.
GsfOutfile *vesk_gsf_outfile_zip_new (GsfOutput *sink, GError **error);

// The most that an archive of this writer holds beside its entries' data:
// for each of entries file entries whose names take name_bytes in all, the
// local header with the name and the "UT" time, the data descriptor and the
// central-directory record with the name and the time again (with zip64 also
// the entries' ZIP64 fields), and the end records, ZIP64 ones included.
guint64 vesk_gsf_outfile_zip_overhead (guint64 entries, guint64 name_bytes, gboolean zip64);

// Sets the permission bits of a file entry (S_IFREG is added when the mode has
// no file-type bits; the bits are stored as given, so a caller that wants no
// setuid bit masks it out). FALSE when the child does not belong to a writer
// made by vesk_gsf_outfile_zip_new.
gboolean gsf_outfile_zip_set_mode (GsfOutfile *child, guint32 mode);

// Sets the modification time of a file entry, in seconds since the epoch
// (kept as such in "UT", and as local time in the DOS fields, as zip tools
// read them); an entry without one gets the time its data began. FALSE when
// the child does not belong to a writer made by vesk_gsf_outfile_zip_new or
// its data has begun.
gboolean gsf_outfile_zip_set_time (GsfOutfile *child, time_t mtime);

// Makes a file child take its data as it is to stand in the archive, already
// compressed elsewhere: raw deflate (method 8, a stream that ends with a final
// block) or the bytes themselves (method 0, stored). Call it before the data
// begins, and vesk_gsf_outfile_zip_set_raw_sums before the child is closed.
// FALSE for another method or a child that is no open file of ours.
gboolean vesk_gsf_outfile_zip_set_raw (GsfOutfile *child, guint16 method);

// The CRC-32 and the size of the uncompressed data of a raw file child; its
// close fails without them.
gboolean vesk_gsf_outfile_zip_set_raw_sums (GsfOutfile *child, guint32 crc32, guint64 size);

// A whole file entry written at once, as a raw file child with these
// attributes and this data would be written, without a child object: name
// is below the directory child dir (or the archive itself), data is raw
// deflate (method 8, a stream that ends with a final block) or the bytes
// themselves (method 0), crc32 and size are those of the uncompressed data.
// FALSE when dir is no open directory of ours, the name is empty or too
// long, another entry is open, or the write failed (the error is set on dir).
// The mode's file type is stored as given: S_IFLNK with the target as the
// stored data is a symbolic link, and a name ending in "/" with S_IFDIR and
// no data an (empty) folder, as zip tools write them.
typedef struct {
  guint32 mode;  // as gsf_outfile_zip_set_mode takes it
  time_t mtime;
  guint16 method;
  guint32 crc32;
  guint64 size;
} VeskGsfRawEntry;

gboolean vesk_gsf_outfile_zip_add_raw (GsfOutfile *dir, const char *name,
                                       const VeskGsfRawEntry *entry, const guint8 *data,
                                       gsize length);

// The CRC-32 of two runs of data joined, from the CRC-32 of each and the
// length of the second.
guint32 vesk_gsf_crc32_combine (guint32 crc1, guint32 crc2, guint64 len2);

// A zip reader on the source (a GsfInput with random access) that has also
// read the attributes of every entry from the central directory (ZIP64
// included). NULL with the error set when the source is no zip archive.
GsfInfile *vesk_gsf_infile_zip_new (GsfInput *source, GError **error);

// The entry's permission bits (st_mode & 07777). An entry without a Unix mode
// (written on another system, or a directory the archive only implies) gives
// 0644 for a file (0444 when marked read-only) and 0755 for a directory.
// 0 when the child does not belong to a reader made by vesk_gsf_infile_zip_new.
guint32 gsf_infile_zip_get_mode (GsfInput *child);

// The entry's modification time in seconds since the epoch: the "UT" time when
// the entry has one, else its DOS time read as local time; -1 when unknown.
time_t gsf_infile_zip_get_time (GsfInput *child);

// The CRC-32 the central directory records for a file entry. FALSE when the
// child is no file entry of the archive.
gboolean gsf_infile_zip_get_crc32 (GsfInput *child, guint32 *crc32);

// The uncompressed size the central directory records for a file entry;
// -1 when the child is no file entry of the archive.
gsf_off_t gsf_infile_zip_get_size (GsfInput *child);

// A file entry of an archive read with vesk_gsf_infile_zip_new, as its
// central directory records it, and where its raw data lies.
typedef struct {
  const char *name;  // its path, "/"-separated, without empty parts
  guint32 mode;      // as gsf_infile_zip_get_mode gives it
  gint64 mtime;      // as gsf_infile_zip_get_time gives it
  guint32 crc32;
  guint64 size;
  guint16 method;    // 0 stored, 8 deflated
  guint64 compressed_size;
  guint64 offset;    // of its local header in the source
} VeskGsfZipFile;

// The file entries of the reader, in the order of the central directory; the
// names stay valid while the reader lives. vesk_gsf_infile_zip_get_file is
// FALSE past the end and for an entry whose data could not be located.
guint vesk_gsf_infile_zip_get_n_files (GsfInfile *zip);
gboolean vesk_gsf_infile_zip_get_file (GsfInfile *zip, guint index, VeskGsfZipFile *file);

// Reads the entry's data as it stands in the archive (compressed_size
// bytes) from a source holding the archive, any one that reads the same
// bytes as the reader's. FALSE when it cannot be read.
gboolean vesk_gsf_zip_read_raw (GsfInput *source, const VeskGsfZipFile *file, guint8 *data);

// The central directory of an archive on its own, without libgsf's reader,
// which makes an object for each entry as it opens: every record, files and
// folders, in the directory's order, names as they stand (a name the
// directory holds twice is there twice). NULL with the
// error set when the source is no zip archive.
typedef struct _VeskGsfZipIndex VeskGsfZipIndex;

typedef struct {
  VeskGsfZipFile file;  // name, mode and time of any record; the rest of a file's
  gboolean is_dir;
  // A symbolic link (a Unix mode of S_IFLNK): its data are the link's target.
  gboolean is_link;
  gboolean locatable;   // FALSE: where its data lies is not known (offset 0)
  gboolean damaged;     // a recovered entry known to be damaged (see below)
} VeskGsfZipRecord;

VeskGsfZipIndex *vesk_gsf_zip_index_new (GsfInput *source, GError **error);
// The index of an archive whose central directory cannot be read (cut short,
// a card pulled, damage), from its local headers in order, as a recovering
// unzip reads it: every entry whose header was found, with its sizes and
// CRC-32 from the header or, where the header leaves them to a data
// descriptor, from the end of its deflate stream (or, stored, the descriptor
// that follows its data) and that descriptor. An entry whose data end with
// the archive, or whose descriptor is missing or does not agree, is damaged.
// A run of damaged bytes is passed over to the next local header. Local
// headers hold no mode: files get 0600, folders 0700, so that nothing
// private is opened to others. NULL with the error set when no local header
// is found.
VeskGsfZipIndex *vesk_gsf_zip_index_recover (GsfInput *source, GError **error);
// Looks for local entries that the archive's directory does not list (in
// front of the first listed one, or between the listed ones beyond what
// their extra fields and descriptors take): their number, and their names
// by index below. 0 for a recovered index.
guint vesk_gsf_zip_index_find_unlisted (VeskGsfZipIndex *index, GsfInput *source);
const char *vesk_gsf_zip_index_get_unlisted (const VeskGsfZipIndex *index, guint i);
void vesk_gsf_zip_index_free (VeskGsfZipIndex *index);
guint vesk_gsf_zip_index_get_n_records (const VeskGsfZipIndex *index);
// The record; NULL past the end. It lives as long as the index.
const VeskGsfZipRecord *vesk_gsf_zip_index_get_record (const VeskGsfZipIndex *index, guint i);

// Whether the source holds a local header where a located file entry's
// record says it begins.
gboolean vesk_gsf_zip_has_local_header (GsfInput *source, const VeskGsfZipFile *file);

// A file entry's data read from its start, inflated when deflated, and
// checked at its end: its length and CRC-32 must be the record's and a
// deflate stream must end there. Made for a located record of an index of
// the source (or one read from the same bytes); it keeps a reference to the
// source, which it reads at its own offsets.
typedef struct _VeskGsfZipEntryReader VeskGsfZipEntryReader;

// NULL with the error set (G_IO_ERROR_INVALID_DATA) when no local header
// stands where the record says, or the method is neither stored nor deflate.
VeskGsfZipEntryReader *vesk_gsf_zip_entry_reader_new (GsfInput *source, const VeskGsfZipFile *file,
                                                      GError **error);
// Up to size bytes of the data into buffer; 0 once all were read and found
// whole; -1 with the error set (G_IO_ERROR_INVALID_DATA) when the data are
// damaged or cannot be read.
gssize vesk_gsf_zip_entry_reader_read (VeskGsfZipEntryReader *reader, guint8 *buffer, gsize size,
                                       GError **error);
void vesk_gsf_zip_entry_reader_free (VeskGsfZipEntryReader *reader);

// Continues a CRC-32 (start with 0) over len bytes, as zip archives use it.
guint32 vesk_gsf_crc32 (guint32 crc, const void *data, gsize len);

G_END_DECLS
