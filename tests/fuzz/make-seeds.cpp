// Writes the seeds of the archive targets with the backup's own writer:
// category archives as a backup lays them out ("Root/" and the device paths
// below it, deflated, stored and raw entries with modes and times), each
// plain into DIR/archive and encrypted with the targets' password into
// DIR/archive-crypt, and near-valid copies (truncated, a wrong CRC-32).
// A fixed vector keeps the seeds the same from run to run.
//   fuzz-make-seeds DIR
#include <gsf/gsf.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gsf-output-crypt-private.h"
#include "kp-holders.h"
#include "vesk-gsf.h"

namespace {

// archive-crypt-fuzz.cpp opens its inputs with the same literal, so change both together or the
// encrypted seeds stop matching their target.
constexpr char kPassword[] = "fuzz-password";
const guint8 kVector[16] = {0x6b, 0x70, 0x2d, 0x66, 0x75, 0x7a, 0x7a, 0x00,
                            0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};

struct Entry {
  const char *dir;  // below Root, "/"-separated
  const char *name;
  std::string data;
  guint32 mode;
  time_t mtime;
  // Raw methods are zip method numbers: 0 stores data as it is, 8 takes it through deflate_raw()
  // first.
  int raw = -1;  // -1 written through the writer's deflate, else the raw method
};

[[noreturn]] void fail(const char *what)
{
  std::fprintf(stderr, "fuzz-make-seeds: %s\n", what);
  std::exit(1);
}

// Gives a bare deflate stream: the negative window bits leave out the zlib header and checksum,
// which a zip entry does not carry.
std::string deflate_raw(const std::string &data)
{
  z_stream stream = {};
  if (deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    fail("deflateInit2");
  // deflateBound() gives the worst-case size, so one deflate() call with Z_FINISH can end the
  // stream; anything but Z_STREAM_END is then fatal.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef *>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
    fail("deflate");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Opens the entry's directories from root downwards, writes the one file and closes the
// directories again, so each call stands alone even when two entries share a path.
void write_entry(GsfOutfile *root, const Entry &entry)
{
  std::vector<kp::Ref<GsfOutput>> dirs;
  GsfOutfile *parent = root;
  kp::Strv parts(g_strsplit(entry.dir, "/", -1));
  for (char **part = parts.get(); *part != nullptr; part++) {
    // A leading, trailing or doubled slash gives an empty part, which must not become a nameless
    // directory.
    if (**part == '\0')
      continue;
    dirs.emplace_back(gsf_outfile_new_child(parent, *part, TRUE));
    parent = GSF_OUTFILE(dirs.back().get());
  }
  kp::Ref<GsfOutput> child(gsf_outfile_new_child(parent, entry.name, FALSE));
  if (!child || !gsf_outfile_zip_set_mode(GSF_OUTFILE(child.get()), entry.mode) ||
      !gsf_outfile_zip_set_time(GSF_OUTFILE(child.get()), entry.mtime))
    fail("entry");
  std::string bytes = entry.data;
  // In raw mode the writer gets the bytes already in their final form, so the CRC-32 and size are
  // handed over separately. Both describe the uncompressed data: raw.txt records 300 bytes,
  // however few deflate_raw() returns.
  if (entry.raw >= 0) {
    if (!vesk_gsf_outfile_zip_set_raw(GSF_OUTFILE(child.get()), static_cast<guint16>(entry.raw)))
      fail("raw entry");
    if (entry.raw == 8)
      bytes = deflate_raw(entry.data);
    guint32 crc = vesk_gsf_crc32(0, entry.data.data(), entry.data.size());
    vesk_gsf_outfile_zip_set_raw_sums(GSF_OUTFILE(child.get()), crc, entry.data.size());
  }
  // An empty entry such as empty.jpg skips the write but must still be closed.
  if ((!bytes.empty() &&
       !gsf_output_write(child.get(), bytes.size(), reinterpret_cast<const guint8 *>(bytes.data()))) ||
      !gsf_output_close(child.get()))
    fail("entry data");
  // Innermost first, so that a directory is closed only after what lies in it.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
    gsf_output_close(it->get());
}

// The archive as the backup writes it, through the encrypting stream.
std::string archive(const std::vector<Entry> &entries, const char *password)
{
  kp::Ref<GsfOutput> sink(gsf_output_memory_new());
  kp::Ref<GsfOutput> crypt(_gsf_output_crypt_new_with_iv(sink.get(), password, kVector));
  kp::Ref<GsfOutfile> zip(vesk_gsf_outfile_zip_new(crypt.get(), nullptr));
  if (!crypt || !zip)
    fail("writer");
  {
    kp::Ref<GsfOutput> root(gsf_outfile_new_child(zip.get(), "Root", TRUE));
    for (const Entry &entry : entries)
      write_entry(GSF_OUTFILE(root.get()), entry);
    gsf_output_close(root.get());
  }
  // The order matters: closing the zip writes its central directory through crypt, and only then
  // may crypt finish its own output into sink.
  if (!gsf_output_close(GSF_OUTPUT(zip.get())) || !gsf_output_close(crypt.get()))
    fail("close");
  // Copied with an explicit length, since the bytes contain zeros and belong to sink, which is
  // released on return.
  return std::string(reinterpret_cast<const char *>(
                         gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(sink.get()))),
                     static_cast<size_t>(gsf_output_size(sink.get())));
}

void save(const std::string &dir, const char *name, const std::string &bytes)
{
  if (g_mkdir_with_parents(dir.c_str(), 0755) != 0)
    fail("mkdir");
  std::string path = dir + "/" + name;
  if (!g_file_set_contents(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr))
    fail("write");
}

// The plain archive and its encrypted twin.
void save_both(const std::string &out, const char *name, const std::vector<Entry> &entries)
{
  save(out + "/archive", name, archive(entries, nullptr));
  save(out + "/archive-crypt", name, archive(entries, kPassword));
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc != 2)
    fail("usage: fuzz-make-seeds DIR");
  gsf_init();
  const std::string out = argv[1];
  std::string text;
  for (int i = 0; i < 40; i++)
    text += "Line " + std::to_string(i) + " of a note kept on the device.\n";

  const std::vector<Entry> documents = {
      {"home/user/MyDocs", "note.txt", text, 0100644, 1700000000},
      {"home/user/MyDocs/.pictures", "empty.jpg", "", 0100600, 1600000000},
      {"home/user/MyDocs", "stored.bin", std::string("\x01\x02\x03\x04\xff", 5), 0100640,
       1500000000, 0},
      {"home/user/MyDocs/deep/er", "raw.txt", text.substr(0, 300), 0100644, 1400000000, 8},
  };
  save_both(out, "documents.zip", documents);
  save_both(out, "empty.zip", {});
  save_both(out, "settings.zip",
            {{"home/user/.gconf/apps/keltor-clock", "%gconf.xml",
              "<?xml version=\"1.0\"?>\n<gconf><entry name=\"x\" type=\"int\" value=\"1\"/></gconf>\n",
              0100600, 1700000100}});

  std::string plain = archive(documents, nullptr);
  // The end record of a zip takes at least 22 bytes, so losing the last 7 leaves it incomplete
  // while the entries before it stay whole.
  save(out + "/archive", "truncated.zip", plain.substr(0, plain.size() - 7));
  // Cut within an entry's data: the entries before it are read from their
  // local headers.
  save(out + "/archive", "cut-in-data.zip", plain.substr(0, plain.size() / 2));
  std::string bad_crc = plain;
  size_t header = bad_crc.find("PK\x01\x02");
  if (header == std::string::npos)
    fail("no central directory");
  // The CRC-32 lies 16 bytes into a central directory header. Flipping bits of its lowest byte
  // makes the first listed record disagree with its data, while the local header keeps the right
  // value.
  bad_crc[header + 16] ^= 0x55;
  save(out + "/archive", "bad-crc.zip", bad_crc);

  std::string encrypted = archive(documents, kPassword);
  save(out + "/archive-crypt", "truncated.zip", encrypted.substr(0, encrypted.size() - 16));
  // Taking 16 bytes off, as above, removes exactly one cipher block; taking 5 off ends the stream
  // inside a block.
  save(out + "/archive-crypt", "short.zip", encrypted.substr(0, encrypted.size() - 5));
  // Halved, then rounded down to a whole block: 1000 bytes would give 500, then 31 blocks, so 496.
  save(out + "/archive-crypt", "cut-in-data.zip",
       encrypted.substr(0, encrypted.size() / 2 / 16 * 16));
  return 0;
}
