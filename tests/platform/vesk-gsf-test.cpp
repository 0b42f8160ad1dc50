/*
 * Round-trip tests for a zip writer and reader built on libgsf's GsfOutput and GsfInput types, run
 * against real files and checked a second time by command-line zip tools. Most tests open a sink,
 * let a writer put entries into it, close from the innermost child out to the sink, then read the
 * result through open_reader, child_at and read_all. Sinks come in two kinds, a plain stdio file
 * and a wrapper that cannot seek, since the writer has to cope with both. Data compressed
 * beforehand, the record index, ZIP64 limits, damaged input and refused input have tests of their
 * own. Some tests set TZ for the whole process, and the tools they start inherit it.
 */
#include "vesk-gsf.h"

#include <fcntl.h>
#include <gsf/gsf-output-impl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "kp-holders.h"
#include "kp-test.h"

namespace {

// An output that refuses to seek, as the encrypting stream does.
struct NoSeekOutput {
  // The parent instance has to stay the first field: GObject treats a pointer to this struct and a
  // pointer to its GsfOutput as the same address, and the reinterpret_casts in the methods below
  // rely on that.
  GsfOutput parent;
  // Owned reference to the real output. open_sink hands it over with release(), and finalize gives
  // it up.
  GsfOutput *sink;
};
struct NoSeekOutputClass {
  GsfOutputClass parent_class;
};
GType no_seek_output_get_type();
// The macro supplies get_type and the no_seek_output_parent_class pointer that finalize chains
// through. It also refers to no_seek_output_init and no_seek_output_class_init by these exact
// names, so the init function has to exist though it does nothing.
G_DEFINE_TYPE(NoSeekOutput, no_seek_output, GSF_OUTPUT_TYPE)

gboolean no_seek_write(GsfOutput *output, size_t n, const guint8 *data)
{
  return gsf_output_write(reinterpret_cast<NoSeekOutput *>(output)->sink, n, data);
}
// A seek fails without reaching the sink, though the stdio file behind it could seek. A writer
// that goes back to patch sizes into a header it has already written therefore fails on this
// output.
gboolean no_seek_seek(GsfOutput *, gsf_off_t, GSeekType) { return FALSE; }
// Closing the wrapper closes the wrapped file too, so write_archive and the tests need to close
// only the output that open_sink gave them.
gboolean no_seek_close(GsfOutput *output)
{
  return gsf_output_close(reinterpret_cast<NoSeekOutput *>(output)->sink);
}
// The sink's reference goes first and the parent's finalize runs last, because after chaining up
// the instance's own state may no longer be touched.
void no_seek_output_finalize(GObject *object)
{
  g_clear_object(&reinterpret_cast<NoSeekOutput *>(object)->sink);
  G_OBJECT_CLASS(no_seek_output_parent_class)->finalize(object);
}
void no_seek_output_init(NoSeekOutput *) {}
void no_seek_output_class_init(NoSeekOutputClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = no_seek_output_finalize;
  GSF_OUTPUT_CLASS(klass)->Write = no_seek_write;
  GSF_OUTPUT_CLASS(klass)->Seek = no_seek_seek;
  GSF_OUTPUT_CLASS(klass)->Close = no_seek_close;
}

// Selects what open_sink returns and is the parameter of both parameterised suites, so their tests
// run once on a seekable file and once on an output that refuses to seek.
enum class Sink { kFile, kNoSeek };

// Creates the file at path and returns the only reference the caller needs. For kNoSeek the file
// is wrapped, and dropping the wrapper drops the file with it.
kp::Ref<GsfOutput> open_sink(const std::string &path, Sink kind)
{
  kp::Error error;
  kp::Ref<GsfOutput> file(gsf_output_stdio_new(path.c_str(), error.out()));
  EXPECT_TRUE(file) << error.message();
  if (kind == Sink::kFile)
    return file;
  auto *wrapper = static_cast<NoSeekOutput *>(g_object_new(no_seek_output_get_type(), nullptr));
  // release() moves the reference into the wrapper without unreferencing it, which pairs with the
  // g_clear_object in finalize. Passing get() instead would leave two owners for one reference.
  wrapper->sink = file.release();
  return kp::Ref<GsfOutput>(GSF_OUTPUT(wrapper));
}

// One file to archive along with the attributes expected back. The mode holds permission bits
// only; the regular file type is added where the test compares with what zipinfo reports.
struct Entry {
  std::string dir;   // below "Root"
  std::string name;
  std::string content;
  guint32 mode;
  time_t mtime;
};

// The name as the archive holds it: dir "tmp" and name "open" give "Root/tmp/open". The same text
// serves as the key for zipinfo and as the path for child_at.
std::string full_name(const Entry &e) { return "Root/" + e.dir + "/" + e.name; }

// Writes the entries the way the archiver does: a directory child of "Root"
// for each file's parent path, the file child in it.
void write_archive(GsfOutput *sink, const std::vector<Entry> &entries)
{
  kp::Error error;
  kp::Ref<GsfOutfile> zip(vesk_gsf_outfile_zip_new(sink, error.out()));
  ASSERT_TRUE(zip) << error.message();
  kp::Ref<GsfOutput> root(gsf_outfile_new_child(zip.get(), "Root", TRUE));
  ASSERT_TRUE(root);
  for (const Entry &e : entries) {
    kp::Ref<GsfOutput> dir(gsf_outfile_new_child(GSF_OUTFILE(root.get()), e.dir.c_str(), TRUE));
    ASSERT_TRUE(dir);
    // Mode and time are set before the first write. A zip local header precedes its data and
    // carries the time, and on a sink that cannot seek it cannot be changed afterwards.
    kp::Ref<GsfOutput> file(gsf_outfile_new_child(GSF_OUTFILE(dir.get()), e.name.c_str(), FALSE));
    ASSERT_TRUE(file);
    EXPECT_TRUE(gsf_outfile_zip_set_mode(GSF_OUTFILE(file.get()), e.mode));
    EXPECT_TRUE(gsf_outfile_zip_set_time(GSF_OUTFILE(file.get()), e.mtime));
    EXPECT_TRUE(gsf_output_write(file.get(), e.content.size(),
                                 reinterpret_cast<const guint8 *>(e.content.data())));
    EXPECT_TRUE(gsf_output_close(file.get()));
    EXPECT_TRUE(gsf_output_close(dir.get()));
  }
  // Closing runs from the inside out: file, directory, root, archive, sink. The central directory
  // follows the entries in a zip file, so the sink has to stay open until the archive itself is
  // closed.
  EXPECT_TRUE(gsf_output_close(root.get()));
  EXPECT_TRUE(gsf_output_close(GSF_OUTPUT(zip.get())));
  EXPECT_TRUE(gsf_output_close(sink));
}

// Runs a program found on the PATH and returns its exit code, or -1 if it could not start or was
// ended by a signal. Its standard output replaces the content of *out; standard error is not
// captured. No shell is involved, so arguments need no quoting, and the child inherits this
// process's environment, TZ included.
int run(const std::vector<std::string> &args, std::string *out = nullptr)
{
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  // The argument vector ends with a null pointer, as the spawn call requires. The other pointers
  // refer to the strings in args, which outlive the synchronous call.
  argv.push_back(nullptr);
  char *captured = nullptr;
  int status = -1;
  kp::Error error;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &captured,
                    nullptr, &status, error.out())) {
    ADD_FAILURE() << "cannot run " << args[0] << ": " << error.message();
    return -1;
  }
  if (out != nullptr)
    *out = captured != nullptr ? captured : "";
  g_free(captured);
  // g_spawn_sync reports a wait status and not an exit code, so the code has to be unpacked, and
  // only a normal exit has one.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What is kept of one entry's section in the verbose listing. Fields whose lines do not occur keep
// 0 or an empty string, so a comparison with a real value then fails.
struct ZipinfoEntry {
  guint32 unix_mode = 0;
  std::string ut_time;  // "2023 Nov 14 22:13:20"
  std::string dos_time;
};

// What Info-ZIP's zipinfo -v says about each entry of an archive.
std::map<std::string, ZipinfoEntry> zipinfo(const std::string &archive,
                                            const std::vector<std::string> &names)
{
  std::string out;
  EXPECT_EQ(run({"zipinfo", "-v", archive}, &out), 0) << out;
  std::map<std::string, ZipinfoEntry> result;
  // Points at the entry whose section is being read. It stays valid while further names are added,
  // because inserting into a std::map does not move existing elements.
  ZipinfoEntry *current = nullptr;
  char *saveptr = nullptr;
  // strtok_r cuts the captured text in place and skips empty lines. Each line is also copied into
  // text, so the searches below work on a string of their own.
  for (char *line = strtok_r(out.data(), "\n", &saveptr); line != nullptr;
       line = strtok_r(nullptr, "\n", &saveptr)) {
    std::string text(line);
    // A section starts with the entry's name on a line indented by two spaces. Only names passed
    // in are recognised: the section of an unlisted entry would be credited to the listed one
    // before it, so callers pass every name in their archive.
    for (const std::string &name : names)
      if (text == "  " + name)
        current = &result[name];
    if (current == nullptr)
      continue;
    unsigned mode;
    // The number is octal and includes the file type bits: a regular file with mode 0644 reads as
    // 0100644.
    if (sscanf(line, "  Unix file attributes (%o octal)", &mode) == 1)
      current->unix_mode = mode;
    const std::string dos = "file last modified on (DOS date/time):";
    if (text.find(dos) != std::string::npos)
      current->dos_time = g_strstrip(line + text.find(dos) + dos.size());
    const std::string ut = "(UT extra field modtime): ";
    size_t at = text.find(ut);
    // Only the line that ends in " UTC" is taken, so a line giving the same field in local time
    // does not overwrite it. The value is what lies between the marker and that ending, such as
    // "2023 Nov 14 22:13:20".
    if (at != std::string::npos && text.size() > 4 && text.compare(text.size() - 4, 4, " UTC") == 0)
      current->ut_time = text.substr(at + ut.size(), text.size() - 4 - at - ut.size());
  }
  return result;
}

// Formats a time the way zipinfo -v prints it, so the texts can be compared directly. The day is
// not padded: 946684800 in UTC gives "2000 Jan 1 00:00:00". The local form follows TZ, so a test
// that changes TZ calls tzset first.
std::string time_text(time_t t, bool local)
{
  struct tm tm;
  if (local)
    localtime_r(&t, &tm);
  else
    gmtime_r(&t, &tm);
  // The month names are spelled out so the text does not depend on the locale, as strftime's
  // would.
  static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[32];
  snprintf(text, sizeof text, "%04d %s %d %02d:%02d:%02d", tm.tm_year + 1900, months[tm.tm_mon],
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string utc_text(time_t t) { return time_text(t, false); }

// Opens an archive through the reader under test. A failure is recorded as a test failure and
// gives a null reference, so callers check the result before using it.
kp::Ref<GsfInfile> open_reader(const std::string &path)
{
  kp::Error error;
  kp::Ref<GsfInput> input(gsf_input_stdio_new(path.c_str(), error.out()));
  EXPECT_TRUE(input) << error.message();
  if (!input)
    return nullptr;
  kp::Ref<GsfInfile> zip(vesk_gsf_infile_zip_new(input.get(), error.out()));
  EXPECT_TRUE(zip) << error.message();
  return zip;
}

// Looks a child up by its path of names below the archive's root.
kp::Ref<GsfInput> child_at(GsfInfile *zip, const std::string &path)
{
  // Starts with an extra reference to the archive, so that each reset() below drops a reference
  // this function owns and never the caller's. An empty path has no parts and yields the archive
  // itself.
  kp::Ref<GsfInput> current(GSF_INPUT(g_object_ref(zip)));
  kp::Strv parts(g_strsplit(path.c_str(), "/", -1));
  for (char **p = parts.get(); *p != nullptr; p++) {
    // A path that goes on below a plain file ends here with null, as does a name that is not
    // found. Callers assert on the result.
    if (!GSF_IS_INFILE(current.get()))
      return nullptr;
    GsfInput *next = gsf_infile_child_by_name(GSF_INFILE(current.get()), *p);
    if (next == nullptr)
      return nullptr;
    current.reset(next);
  }
  return current;
}

// Reads what remains of the input in chunks of at most 64 KiB and runs the CRC along with it. If a
// read fails it returns the part read so far, so the caller sees a failure as data that is too
// short. An empty input gives an empty string and CRC 0.
std::string read_all(GsfInput *input, guint32 *crc)
{
  std::string data;
  *crc = 0;
  while (gsf_input_remaining(input) > 0) {
    size_t n = static_cast<size_t>(std::min<gsf_off_t>(gsf_input_remaining(input), 65536));
    const guint8 *chunk = gsf_input_read(input, n, nullptr);
    if (chunk == nullptr)
      break;
    *crc = vesk_gsf_crc32(*crc, chunk, n);
    data.append(reinterpret_cast<const char *>(chunk), n);
  }
  return data;
}

// The modes cover the edges: plain permissions, the setuid bit, all bits, and an explicit 0, which
// must come back as 0 and not as the writer's default. The times include midnight and an odd
// second. In the first entry, hour 22 cut to 4 bits would read as 6. One entry has no content at
// all.
const std::vector<Entry> kEntries = {
    // 22:13:20 UTC: an hour that a 4-bit DOS hour field would lose.
    {"home/user/MyDocs", "a.txt", "hello, world\n", 0644, 1700000000},
    {"home/user/MyDocs", "secret", "s3cr3t", 0600, 1262303999},        // 23:59:59, odd second
    {"usr/local/bin", "tool", "#!/bin/sh\nexit 0\n", 0755, 1718467200},  // 16:00:00
    {"tmp", "open", "", 0777, 1000000000},
    {"home/user", "setuid", "x", 04755, 1600000000},
    {"home/user", "none", "y", 0, 946684800},
};

class VeskGsfWrite : public testing::TestWithParam<Sink> {};

TEST_P(VeskGsfWrite, StoresModesAndTimesThatInfoZipReads)
{
  KP_REQUIRE_TOOL("zipinfo");
  KP_REQUIRE_TOOL("unzip");
  std::string path = kp::test::scratch_dir("zip") + "/a.zip";
  kp::Ref<GsfOutput> sink = open_sink(path, GetParam());
  write_archive(sink.get(), kEntries);

  std::string out;
  EXPECT_EQ(run({"unzip", "-t", path}, &out), 0) << out;
  std::vector<std::string> names;
  for (const Entry &e : kEntries)
    names.push_back(full_name(e));
  auto info = zipinfo(path, names);
  for (const Entry &e : kEntries) {
    SCOPED_TRACE(full_name(e));
    // Checked before the lookups below, because operator[] would quietly insert a blank entry for
    // a name that zipinfo did not list.
    ASSERT_EQ(info.count(full_name(e)), 1u);
    // zipinfo shows the raw Unix attributes with the regular file type in them, while the reader's
    // get_mode further down returns the permission bits alone: 0100600 here is 0600 there.
    EXPECT_EQ(info[full_name(e)].unix_mode, S_IFREG | e.mode);
    EXPECT_EQ(info[full_name(e)].ut_time, utc_text(e.mtime));
  }

  kp::Ref<GsfInfile> zip = open_reader(path);
  ASSERT_TRUE(zip);
  for (const Entry &e : kEntries) {
    SCOPED_TRACE(full_name(e));
    kp::Ref<GsfInput> child = child_at(zip.get(), full_name(e));
    ASSERT_TRUE(child);
    EXPECT_EQ(gsf_infile_zip_get_mode(child.get()), e.mode);
    EXPECT_EQ(gsf_infile_zip_get_time(child.get()), e.mtime);
    // The two sums start out different on purpose. The empty entry's true CRC is 0, so a getter
    // that reported success without storing anything would go unnoticed if stored_crc began at 0.
    guint32 crc = 0, stored_crc = 1;
    EXPECT_EQ(read_all(child.get(), &crc), e.content);
    ASSERT_TRUE(gsf_infile_zip_get_crc32(child.get(), &stored_crc));
    EXPECT_EQ(stored_crc, crc);
    EXPECT_EQ(gsf_infile_zip_get_size(child.get()), static_cast<gsf_off_t>(e.content.size()));
  }
}

// The lambda names each instance, so a failure shows File or NoSeek and not a bare index.
INSTANTIATE_TEST_SUITE_P(Sinks, VeskGsfWrite, testing::Values(Sink::kFile, Sink::kNoSeek),
                         [](const testing::TestParamInfo<Sink> &p) {
                           return p.param == Sink::kFile ? "File" : "NoSeek";
                         });

// Data compressed elsewhere, as the archiver hands it to the writer:
// deflated in two runs joined by a sync flush, stored, and stored empty.
struct Raw {
  const char *name;
  guint16 method;
  std::string written, content;
};

guint32 crc_of(const std::string &data) { return vesk_gsf_crc32(0, data.data(), data.size()); }

// Builds the three cases in a fixed order that the tests depend on: they compare directory records
// by position and take raws[1] as a stored entry with data. The input is computed and not random,
// so each run gets the same bytes.
std::vector<Raw> raw_cases()
{
  std::string text;
  for (int i = 0; text.size() < 100000; i++)
    text += "line " + std::to_string(i % 97) + " of a log\n";
  std::string noise(5000, '\0');
  for (size_t i = 0; i < noise.size(); i++)
    noise[i] = static_cast<char>((i * 2654435761u) >> 13);

  z_stream stream = {};
  // Negative window bits make zlib emit a bare deflate stream without its own header and checksum,
  // which is the form a zip entry holds.
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound reckons with a single finishing call. The sync flush between the runs adds an
  // empty block to the output, and the 64 extra bytes leave room for it.
  std::string deflated(deflateBound(&stream, text.size()) + 64, '\0');
  stream.next_out = reinterpret_cast<Bytef *>(deflated.data());
  stream.avail_out = static_cast<uInt>(deflated.size());
  size_t half = text.size() / 2;
  // Both runs go through one stream, whose output pointer moves on between the calls. The sync
  // flush ends the first run on a byte boundary without ending the stream, and Z_FINISH marks the
  // last block, so the joined output inflates as one stream.
  for (auto [at, n, flush] : {std::tuple{size_t{0}, half, Z_SYNC_FLUSH},
                              std::tuple{half, text.size() - half, Z_FINISH}}) {
    stream.next_in = reinterpret_cast<Bytef *>(text.data() + at);
    stream.avail_in = static_cast<uInt>(n);
    deflate(&stream, flush);
  }
  // avail_out is the room left after both runs, so what remains after the cut is exactly the bytes
  // produced.
  deflated.resize(deflated.size() - stream.avail_out);
  deflateEnd(&stream);
  return {{"log.txt", 8, deflated, text}, {"photo.jpg", 0, noise, noise}, {"empty", 0, "", ""}};
}

// Entries whose data comes compressed elsewhere, and one whose sums are
// missing.
TEST(VeskGsf, RawEntriesAreReadAsWritten)
{
  KP_REQUIRE_TOOL("zipinfo");
  KP_REQUIRE_TOOL("unzip");
  std::string path = kp::test::scratch_dir("zip") + "/raw.zip";
  kp::Ref<GsfOutput> sink = open_sink(path, Sink::kNoSeek);
  kp::Error error;
  kp::Ref<GsfOutfile> zip(vesk_gsf_outfile_zip_new(sink.get(), error.out()));
  ASSERT_TRUE(zip) << error.message();

  const std::vector<Raw> raws = raw_cases();
  for (const Raw &r : raws) {
    kp::Ref<GsfOutput> file(gsf_outfile_new_child(zip.get(), r.name, FALSE));
    ASSERT_TRUE(gsf_outfile_zip_set_mode(GSF_OUTFILE(file.get()), 0640));
    ASSERT_TRUE(gsf_outfile_zip_set_time(GSF_OUTFILE(file.get()), 1700000000));
    // The order of calls matters: raw mode is chosen before any data arrives, and the sums of the
    // uncompressed content follow before the close. The writer sees only compressed bytes here, so
    // it cannot work these sums out itself.
    ASSERT_TRUE(vesk_gsf_outfile_zip_set_raw(GSF_OUTFILE(file.get()), r.method));
    // The two runs go to the writer in pieces of their own.
    size_t cut = r.written.size() / 3;
    // Two writes show that raw data may arrive in parts. The 5000 bytes of noise are cut at 1666,
    // leaving 3334; for the empty entry both writes pass zero bytes.
    EXPECT_TRUE(gsf_output_write(file.get(), cut, reinterpret_cast<const guint8 *>(r.written.data())));
    EXPECT_TRUE(gsf_output_write(file.get(), r.written.size() - cut,
                                 reinterpret_cast<const guint8 *>(r.written.data() + cut)));
    ASSERT_TRUE(vesk_gsf_outfile_zip_set_raw_sums(GSF_OUTFILE(file.get()), crc_of(r.content),
                                                  r.content.size()));
    EXPECT_TRUE(gsf_output_close(file.get())) << r.name;
  }
  kp::Ref<GsfOutput> unsummed(gsf_outfile_new_child(zip.get(), "unsummed", FALSE));
  // A refused method must leave the child usable: setting method 0 straight afterwards works. The
  // close then fails because no sums were given, yet the archive still closes properly and lists
  // nothing for this child.
  EXPECT_FALSE(vesk_gsf_outfile_zip_set_raw(GSF_OUTFILE(unsummed.get()), 12));
  ASSERT_TRUE(vesk_gsf_outfile_zip_set_raw(GSF_OUTFILE(unsummed.get()), 0));
  EXPECT_FALSE(gsf_output_close(unsummed.get()));
  ASSERT_TRUE(gsf_output_close(GSF_OUTPUT(zip.get())));
  ASSERT_TRUE(gsf_output_close(sink.get()));

  std::string out;
  EXPECT_EQ(run({"unzip", "-t", path}, &out), 0) << out;
  EXPECT_EQ(run({"zipinfo", path}, &out), 0);
  // Returns the listing line that ends in the given name, up to the space before the name, or an
  // empty string if there is none. For a name on the very first line rfind gives npos, and begin +
  // 1 wraps to 0, which is the start of the text.
  auto method_of = [&out](const std::string &name) {
    size_t end = out.find(" " + name + "\n");
    size_t begin = out.rfind('\n', end);
    return end == std::string::npos ? std::string() : out.substr(begin + 1, end - begin);
  };
  EXPECT_NE(method_of("log.txt").find(" defN "), std::string::npos) << out;
  EXPECT_NE(method_of("photo.jpg").find(" stor "), std::string::npos) << out;
  EXPECT_NE(method_of("empty").find(" stor "), std::string::npos) << out;
  EXPECT_EQ(out.find("unsummed"), std::string::npos) << out;
  kp::Ref<GsfInfile> reader = open_reader(path);
  ASSERT_TRUE(reader);
  for (const Raw &r : raws) {
    SCOPED_TRACE(r.name);
    kp::Ref<GsfInput> child = child_at(reader.get(), r.name);
    ASSERT_TRUE(child);
    guint32 crc = 0, stored_crc = 1;
    EXPECT_EQ(read_all(child.get(), &crc), r.content);
    ASSERT_TRUE(gsf_infile_zip_get_crc32(child.get(), &stored_crc));
    EXPECT_EQ(stored_crc, crc_of(r.content));
    EXPECT_EQ(gsf_infile_zip_get_mode(child.get()), 0640u);
  }

  // The same entries by the central directory, and their data as it stands.
  kp::Ref<GsfInput> source(gsf_input_stdio_new(path.c_str(), nullptr));
  ASSERT_TRUE(source);
  ASSERT_EQ(vesk_gsf_infile_zip_get_n_files(reader.get()), 3u);
  VeskGsfZipFile file;
  for (guint i = 0; i < 3; i++) {
    const Raw &r = raws[i];
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(vesk_gsf_infile_zip_get_file(reader.get(), i, &file));
    EXPECT_STREQ(file.name, r.name);
    EXPECT_EQ(file.method, r.method);
    EXPECT_EQ(file.crc32, crc_of(r.content));
    EXPECT_EQ(file.size, r.content.size());
    EXPECT_EQ(file.mode, 0640u);
    EXPECT_EQ(file.mtime, 1700000000);
    std::string data(file.compressed_size, '\0');
    ASSERT_TRUE(vesk_gsf_zip_read_raw(source.get(), &file, reinterpret_cast<guint8 *>(data.data())));
    EXPECT_EQ(data, r.written);
  }
  // Valid indexes run from 0 to the count less one, so 3 is the first that must be refused.
  EXPECT_FALSE(vesk_gsf_infile_zip_get_file(reader.get(), 3, &file));
}

// A whole entry written at once is the same bytes as a raw file child with
// the same name, attributes and data; the writer refuses one while another
// entry is open, without an empty name, below a file or once it is closed.
TEST(VeskGsf, WholeRawEntriesAreTheBytesOfRawChildren)
{
  KP_REQUIRE_TOOL("unzip");
  const std::vector<Raw> raws = raw_cases();
  std::string dir = kp::test::scratch_dir("zip");
  for (bool whole : {false, true}) {
    kp::Ref<GsfOutput> sink = open_sink(dir + (whole ? "/whole.zip" : "/children.zip"), Sink::kNoSeek);
    kp::Error error;
    kp::Ref<GsfOutfile> zip(vesk_gsf_outfile_zip_new(sink.get(), error.out()));
    ASSERT_TRUE(zip) << error.message();
    kp::Ref<GsfOutput> root(gsf_outfile_new_child(zip.get(), "Root", TRUE));
    kp::Ref<GsfOutput> sub(gsf_outfile_new_child(GSF_OUTFILE(root.get()), "home/user", TRUE));
    for (const Raw &r : raws) {
      // Stored entries pass permission bits alone and the deflated one includes the file type, so
      // the comparison covers both forms of mode on both ways of writing.
      guint32 mode = r.method == 0 ? 0600 : S_IFREG | 0755;
      if (whole) {
        // The initialiser goes by field order: mode, time, method, CRC, uncompressed size. The
        // compressed size is not among them; it is the length passed with the data.
        VeskGsfRawEntry entry = {mode, 1700000000, r.method, crc_of(r.content), r.content.size()};
        EXPECT_TRUE(vesk_gsf_outfile_zip_add_raw(GSF_OUTFILE(sub.get()), r.name, &entry,
                                                 reinterpret_cast<const guint8 *>(r.written.data()),
                                                 r.written.size()))
            << r.name;
        continue;
      }
      kp::Ref<GsfOutput> file(gsf_outfile_new_child(GSF_OUTFILE(sub.get()), r.name, FALSE));
      ASSERT_TRUE(gsf_outfile_zip_set_mode(GSF_OUTFILE(file.get()), mode));
      ASSERT_TRUE(gsf_outfile_zip_set_time(GSF_OUTFILE(file.get()), 1700000000));
      ASSERT_TRUE(vesk_gsf_outfile_zip_set_raw(GSF_OUTFILE(file.get()), r.method));
      EXPECT_TRUE(gsf_output_write(file.get(), r.written.size(),
                                   reinterpret_cast<const guint8 *>(r.written.data())));
      ASSERT_TRUE(vesk_gsf_outfile_zip_set_raw_sums(GSF_OUTFILE(file.get()), crc_of(r.content),
                                                    r.content.size()));
      EXPECT_TRUE(gsf_output_close(file.get())) << r.name;
    }
    EXPECT_TRUE(gsf_output_close(sub.get()));
    EXPECT_TRUE(gsf_output_close(root.get()));
    EXPECT_TRUE(gsf_output_close(GSF_OUTPUT(zip.get())));
    EXPECT_TRUE(gsf_output_close(sink.get()));
  }
  // Comparing whole files covers headers, central directory and end record at once. It works
  // because names, modes, times and data are all fixed, so nothing in the two archives depends on
  // when they were made.
  EXPECT_EQ(kp::test::read_file(dir + "/whole.zip"), kp::test::read_file(dir + "/children.zip"));
  std::string out;
  EXPECT_EQ(run({"unzip", "-t", dir + "/whole.zip"}, &out), 0) << out;

  kp::Ref<GsfOutput> sink = open_sink(dir + "/refused.zip", Sink::kNoSeek);
  kp::Ref<GsfOutfile> zip(vesk_gsf_outfile_zip_new(sink.get(), nullptr));
  const Raw &r = raws[1];
  VeskGsfRawEntry entry = {0644, 1700000000, 0, crc_of(r.content), r.content.size()};
  // Adds the same valid stored entry each time, so a refusal can only come from the place, the
  // name or the state of the archive.
  auto add = [&](GsfOutfile *dir_child, const char *name) {
    return vesk_gsf_outfile_zip_add_raw(dir_child, name, &entry,
                                        reinterpret_cast<const guint8 *>(r.written.data()),
                                        r.written.size());
  };
  kp::Ref<GsfOutput> open_child(gsf_outfile_new_child(zip.get(), "open", FALSE));
  ASSERT_TRUE(gsf_output_write(open_child.get(), 1, reinterpret_cast<const guint8 *>("x")));
  EXPECT_FALSE(add(zip.get(), "while-open"));
  EXPECT_TRUE(gsf_output_close(open_child.get()));
  EXPECT_FALSE(add(zip.get(), ""));
  kp::Ref<GsfOutput> file(gsf_outfile_new_child(zip.get(), "file", FALSE));
  // This child has been created but nothing has been written to it. It cannot hold entries, and
  // closing it unwritten still leaves an empty entry, which is why "file" appears in the final
  // listing.
  EXPECT_FALSE(add(GSF_OUTFILE(file.get()), "below-a-file"));
  EXPECT_TRUE(gsf_output_close(file.get()));
  EXPECT_TRUE(add(zip.get(), "added"));
  EXPECT_TRUE(gsf_output_close(GSF_OUTPUT(zip.get())));
  EXPECT_FALSE(add(zip.get(), "after-close"));
  EXPECT_TRUE(gsf_output_close(sink.get()));
  EXPECT_EQ(run({"unzip", "-Z1", dir + "/refused.zip"}, &out), 0) << out;
  // The list proves that refused entries left no trace and that the archive stayed usable after
  // each refusal: just the three accepted names, in the order they were written.
  EXPECT_EQ(out, "open\nfile\nadded\n");
}

// The index alone: every record in order, folders and a name held twice
// included, names as they stand, offsets behind bytes in front of the
// archive, and the local header where each record says.
TEST(VeskGsf, IndexListsEveryRecordAsItStands)
{
  KP_REQUIRE_TOOL("python3");
  std::string path = kp::test::scratch_dir("zip") + "/index.zip";
  // Python writes entries uncompressed unless told otherwise, so raw data can be compared with the
  // content directly. The offsets in the directory count from the start of the archive, and the 6
  // bytes of "prefix" put in front shift each entry, so the index has to add 6 to find them.
  ASSERT_EQ(run({"python3", "-c",
                 "import io, sys, zipfile\n"
                 "b = io.BytesIO()\n"
                 "with zipfile.ZipFile(b, 'w') as z:\n"
                 "  z.writestr('Root/a/', '')\n"
                 "  z.writestr('Root/a/f.txt', 'one')\n"
                 "  z.writestr('Root/a//g.txt', 'two')\n"
                 "  z.writestr('Root/a/f.txt', 'three')\n"
                 "open(sys.argv[1], 'wb').write(b'prefix' + b.getvalue())\n",
                 path}),
            0);
  kp::Ref<GsfInput> source(gsf_input_stdio_new(path.c_str(), nullptr));
  ASSERT_TRUE(source);
  kp::Error error;
  std::unique_ptr<VeskGsfZipIndex, decltype(&vesk_gsf_zip_index_free)> index(
      vesk_gsf_zip_index_new(source.get(), error.out()), vesk_gsf_zip_index_free);
  ASSERT_TRUE(index) << error.message();
  ASSERT_EQ(vesk_gsf_zip_index_get_n_records(index.get()), 4u);
  const char *names[] = {"Root/a/", "Root/a/f.txt", "Root/a//g.txt", "Root/a/f.txt"};
  const char *contents[] = {"", "one", "two", "three"};
  for (guint i = 0; i < 4; i++) {
    SCOPED_TRACE(names[i]);
    // The name "Root/a/f.txt" occurs twice with different content, so records are told apart by
    // index: 1 holds "one" and 3 holds "three".
    const VeskGsfZipRecord *record = vesk_gsf_zip_index_get_record(index.get(), i);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->file.name, names[i]);
    EXPECT_EQ(record->is_dir, i == 0);
    EXPECT_TRUE(record->locatable);
    EXPECT_EQ(record->file.size, std::strlen(contents[i]));
    EXPECT_TRUE(vesk_gsf_zip_has_local_header(source.get(), &record->file));
    if (i > 0) {
      std::string data(record->file.compressed_size, '\0');
      ASSERT_TRUE(vesk_gsf_zip_read_raw(source.get(), &record->file,
                                        reinterpret_cast<guint8 *>(data.data())));
      EXPECT_EQ(data, contents[i]);
    }
    // One byte further on there is no local header, so the check must now fail. This shows it
    // looks at the file and does not merely accept the record. The change is made on a copy, and
    // the index keeps its own offset.
    VeskGsfZipFile moved = record->file;
    moved.offset += 1;
    EXPECT_FALSE(vesk_gsf_zip_has_local_header(source.get(), &moved));
  }
  EXPECT_EQ(vesk_gsf_zip_index_get_record(index.get(), 4), nullptr);

  std::string not_zip = kp::test::scratch_dir("zip") + "/not.zip";
  kp::test::write_file(not_zip, "no archive here, not even an end record");
  kp::Ref<GsfInput> other(gsf_input_stdio_new(not_zip.c_str(), nullptr));
  kp::Error refused;
  EXPECT_EQ(vesk_gsf_zip_index_new(other.get(), refused.out()), nullptr);
  EXPECT_TRUE(refused);
}

TEST(VeskGsf, AnEntryWithoutAModeKeepsTheWritersDefault)
{
  KP_REQUIRE_TOOL("zipinfo");
  std::string path = kp::test::scratch_dir("zip") + "/plain.zip";
  kp::Ref<GsfOutput> sink = open_sink(path, Sink::kFile);
  kp::Error error;
  kp::Ref<GsfOutfile> zip(vesk_gsf_outfile_zip_new(sink.get(), error.out()));
  ASSERT_TRUE(zip);
  kp::Ref<GsfOutput> file(gsf_outfile_new_child(zip.get(), "plain", FALSE));
  ASSERT_TRUE(gsf_outfile_zip_set_time(GSF_OUTFILE(file.get()), 1700000000));
  gsf_output_write(file.get(), 2, reinterpret_cast<const guint8 *>("ok"));
  ASSERT_TRUE(gsf_output_close(file.get()));
  ASSERT_TRUE(gsf_output_close(GSF_OUTPUT(zip.get())));
  ASSERT_TRUE(gsf_output_close(sink.get()));

  auto info = zipinfo(path, {"plain"});
  // The default is a regular file with 0644. An explicit mode of 0 is a different case and is kept
  // as 0, as the "none" entry of kEntries shows.
  EXPECT_EQ(info["plain"].unix_mode, 0100644u);
  kp::Ref<GsfInfile> reader = open_reader(path);
  ASSERT_TRUE(reader);
  kp::Ref<GsfInput> child = child_at(reader.get(), "plain");
  ASSERT_TRUE(child);
  EXPECT_EQ(gsf_infile_zip_get_mode(child.get()), 0644u);
  EXPECT_EQ(gsf_infile_zip_get_time(child.get()), 1700000000);
}

// Zip tools that know only the DOS time take it for local time, as Info-ZIP
// writes it; a zone away from UTC catches a writer that stores UTC there.
TEST(VeskGsf, WritesTheDosTimeAsLocalTime)
{
  KP_REQUIRE_TOOL("zipinfo");
  // tzset makes the C library pick up the new zone, which localtime_r need not do by itself. The
  // zipinfo process inherits TZ too, so both sides of the comparison use the same zone.
  g_setenv("TZ", "Europe/Helsinki", TRUE);
  tzset();
  std::string path = kp::test::scratch_dir("zip") + "/local.zip";
  kp::Ref<GsfOutput> sink = open_sink(path, Sink::kFile);
  write_archive(sink.get(), {kEntries[0], kEntries[1]});
  auto info = zipinfo(path, {full_name(kEntries[0]), full_name(kEntries[1])});
  for (const Entry &e : {kEntries[0], kEntries[1]}) {
    SCOPED_TRACE(full_name(e));
    // DOS time counts in steps of two seconds.
    EXPECT_EQ(info[full_name(e)].dos_time, time_text(e.mtime - e.mtime % 2, true));
    EXPECT_EQ(info[full_name(e)].ut_time, utc_text(e.mtime));
  }
}

// On a child of libgsf's own zip writer the mode setter must report failure, so a caller can tell
// that the mode would be lost.
TEST(VeskGsf, AStockWriterCannotCarryAMode)
{
  std::string path = kp::test::scratch_dir("zip") + "/stock.zip";
  kp::Ref<GsfOutput> sink = open_sink(path, Sink::kFile);
  kp::Ref<GsfOutfile> zip(gsf_outfile_zip_new(sink.get(), nullptr));
  kp::Ref<GsfOutput> file(gsf_outfile_new_child(zip.get(), "f", FALSE));
  EXPECT_FALSE(gsf_outfile_zip_set_mode(GSF_OUTFILE(file.get()), 0600));
  gsf_output_close(file.get());
  gsf_output_close(GSF_OUTPUT(zip.get()));
}

// Files whose attributes the zip tool stores in its own way: "UT" and "ux"
// fields by default, DOS time only with -X.
TEST(VeskGsf, ReadsModesAndTimesOfArchivesMadeByZip)
{
  KP_REQUIRE_TOOL("zip");
  // DOS times are local times: a zone away from UTC catches a reader that
  // takes them for UTC.
  g_setenv("TZ", "Europe/Helsinki", TRUE);
  tzset();
  std::string dir = kp::test::scratch_dir("tree");
  struct File {
    std::string path;
    guint32 mode;
    time_t mtime;  // even seconds: DOS time has a 2-second step
  };
  const std::vector<File> files = {
      {"docs/late.txt", 0640, 1700000000},   // 00:13:20 local, 22:13:20 UTC
      {"docs/run.sh", 0755, 1718474400},     // 21:00:00 local
      {"open", 0777, 1262296800},            // 00:00:00 local
      {"private/key", 0600, 1600000000},
  };
  for (const File &f : files) {
    std::string full = dir + "/" + f.path;
    kp::test::write_file(full, "content of " + f.path, f.mode);
    // The time is set after the content is written, because writing would move it to the present.
    struct utimbuf times = {f.mtime, f.mtime};
    ASSERT_EQ(utime(full.c_str(), &times), 0);
  }
  // The directory's mode is set explicitly because zip -r records directories as entries of their
  // own, and the check on private_dir below reads it back.
  ASSERT_EQ(chmod((dir + "/private").c_str(), 0700), 0);

  for (bool with_extras : {true, false}) {
    SCOPED_TRACE(with_extras ? "zip -r" : "zip -r -X");
    std::string archive = kp::test::scratch_dir("zip") + "/made-by-zip.zip";
    std::string out;
    // Changing into the tree first makes the stored names relative, so "docs/late.txt" is found
    // directly below the archive's root. With -X there is no extended time field, and the reader
    // has to work the time out from the local DOS time.
    std::string command = "cd '" + dir + "' && zip -q -r " + (with_extras ? "" : "-X ") + "'" +
                          archive + "' .";
    ASSERT_EQ(run({"sh", "-c", command}, &out), 0) << out;
    kp::Ref<GsfInfile> zip = open_reader(archive);
    ASSERT_TRUE(zip);
    for (const File &f : files) {
      SCOPED_TRACE(f.path);
      kp::Ref<GsfInput> child = child_at(zip.get(), f.path);
      ASSERT_TRUE(child);
      EXPECT_EQ(gsf_infile_zip_get_mode(child.get()), f.mode);
      EXPECT_EQ(gsf_infile_zip_get_time(child.get()), f.mtime);
      guint32 crc = 0, stored = 1;
      EXPECT_EQ(read_all(child.get(), &crc), "content of " + f.path);
      ASSERT_TRUE(gsf_infile_zip_get_crc32(child.get(), &stored));
      EXPECT_EQ(stored, crc);
    }
    kp::Ref<GsfInput> private_dir = child_at(zip.get(), "private");
    ASSERT_TRUE(private_dir);
    EXPECT_EQ(gsf_infile_zip_get_mode(private_dir.get()), 0700u);
    guint32 crc;
    // A directory has no data, so there is no CRC to report and its size reads as -1. A size of 0
    // would mean an empty file.
    EXPECT_FALSE(gsf_infile_zip_get_crc32(private_dir.get(), &crc));
    EXPECT_EQ(gsf_infile_zip_get_size(private_dir.get()), -1);
  }
}

TEST(VeskGsf, CrcShowsADamagedEntry)
{
  std::string path = kp::test::scratch_dir("zip") + "/damaged.zip";
  std::string content;
  // Numbers that jump about compress less well than a repeated line, so the deflated data reaches
  // well past the byte damaged below.
  for (int i = 0; i < 20000; i++)
    content += std::to_string(i * 7919 % 10007) + (i % 13 == 0 ? "\n" : " ");
  kp::Ref<GsfOutput> sink = open_sink(path, Sink::kFile);
  write_archive(sink.get(), {{"d", "data", content, 0644, 1700000000}});

  std::string bytes = kp::test::read_file(path);
  // The first occurrence of the name is in the local header, ahead of the data, as the central
  // directory comes last. Going 2000 bytes on lands inside the compressed data, and flipping one
  // bit there leaves headers and directory intact, so the stored size and CRC are still the
  // original ones.
  size_t middle = bytes.find("Root/d/data") + 2000;
  bytes[middle] = static_cast<char>(bytes[middle] ^ 0x10);
  kp::test::write_file(path, bytes);

  kp::Ref<GsfInfile> zip = open_reader(path);
  ASSERT_TRUE(zip);
  kp::Ref<GsfInput> child = child_at(zip.get(), "Root/d/data");
  ASSERT_TRUE(child);
  guint32 crc = 0, stored = 0;
  std::string data = read_all(child.get(), &crc);
  ASSERT_TRUE(gsf_infile_zip_get_crc32(child.get(), &stored));
  EXPECT_EQ(gsf_infile_zip_get_size(child.get()), static_cast<gsf_off_t>(content.size()));
  // Either the inflater notices, or the data comes back wrong and the CRC says so.
  if (data.size() == content.size()) {
    EXPECT_NE(crc, stored);
  }
  EXPECT_NE(data, content);
}

// The failure must come from the archive reader, not from opening the file, so the input is
// asserted first. Both signs are checked: a null result and an error that is set.
TEST(VeskGsf, RefusesWhatIsNoZipArchive)
{
  std::string path = kp::test::scratch_dir("zip") + "/not.zip";
  kp::test::write_file(path, std::string(100, 'x'));
  kp::Error error;
  kp::Ref<GsfInput> input(gsf_input_stdio_new(path.c_str(), error.out()));
  ASSERT_TRUE(input);
  kp::Ref<GsfInfile> zip(vesk_gsf_infile_zip_new(input.get(), error.out()));
  EXPECT_FALSE(zip);
  EXPECT_TRUE(error);
}

// Appends the low bytes of value, least significant first, as zip files store numbers: 0x06054b50
// in 4 bytes becomes 50 4b 05 06. With at most 8 bytes the largest shift is 56, which stays within
// the 64-bit type.
void append_le(std::string &out, guint64 value, int bytes)
{
  for (int i = 0; i < bytes; i++)
    out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// An empty ZIP64 archive: its end record, locator and classic end record,
// the central directory at the given offset.
std::string zip64_end_records(guint64 cd_offset)
{
  std::string out;
  append_le(out, 0x06064b50, 4);  // ZIP64 end of central directory
  // The record's length field leaves out the signature and itself, 12 bytes in all: of the 56
  // bytes in this record, 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8 = 44 follow it.
  append_le(out, 44, 8);
  append_le(out, 45, 2);
  append_le(out, 45, 2);
  append_le(out, 0, 4);
  append_le(out, 0, 4);
  append_le(out, 0, 8);  // entries on this disk
  append_le(out, 0, 8);  // entries
  append_le(out, 0, 8);  // directory size
  append_le(out, cd_offset, 8);
  append_le(out, 0x07064b50, 4);  // its locator
  append_le(out, 0, 4);
  // Where the ZIP64 end record starts. It is the first thing in the buffer, so the offset is 0;
  // anything put in front of it would have to be added here.
  append_le(out, 0, 8);
  append_le(out, 1, 4);
  append_le(out, 0x06054b50, 4);  // the classic end record, saturated
  append_le(out, 0, 4);
  // Counts, size and offset with all bits set tell a reader to take the real values from the ZIP64
  // record. Without them it would use the classic record and never look at cd_offset.
  append_le(out, 0xffff, 2);
  append_le(out, 0xffff, 2);
  append_le(out, 0xffffffff, 4);
  append_le(out, 0xffffffff, 4);
  append_le(out, 0, 2);
  return out;
}

// Offsets that no file can reach once broke the reckoning of where the
// entries lie (a signed overflow found by tests/fuzz/archive-fuzz.cpp).
TEST(VeskGsf, RefusesACentralDirectoryOffsetBeyondAnyFile)
{
  // The first value is the smallest that a signed 64-bit offset cannot hold, and the second turns
  // into -1 when converted to one.
  for (guint64 offset : {guint64{1} << 63, G_MAXUINT64}) {
    std::string bytes = zip64_end_records(offset);
    // FALSE leaves the buffer with the caller, so bytes has to outlive the input. It does, since
    // it is declared first and therefore destroyed last.
    kp::Ref<GsfInput> input(gsf_input_memory_new(reinterpret_cast<const guint8 *>(bytes.data()),
                                                  static_cast<gsf_off_t>(bytes.size()), FALSE));
    kp::Error error;
    kp::Ref<GsfInfile> zip(vesk_gsf_infile_zip_new(input.get(), error.out()));
    EXPECT_FALSE(zip) << offset;
    EXPECT_TRUE(error.matches(GSF_ERROR, GSF_ERROR_INVALID_DATA)) << error.message();
  }
}

// libgsf builds its tree, and the restore and verify walk it, one call deeper
// per level: a name 30 000 levels deep overflowed the restore's stack under
// AddressSanitizer. One as deep as the deepest path still reads.
TEST(VeskGsf, RefusesEntriesNestedDeeperThanAnyPath)
{
  struct Case {
    int levels;
    bool opens;
  };
  // With Linux's PATH_MAX of 4096 the first case has 2047 levels of one-letter names, 4093
  // characters. The second makes an entry name of 5 + 59999 + 2 = 60006 bytes, still within the
  // 16-bit name length of a zip header, so the archive is well formed and its depth alone is the
  // ground for refusal.
  for (Case c : {Case{PATH_MAX / 2 - 1, true}, Case{30000, false}}) {
    std::string dir = "a";
    for (int i = 1; i < c.levels; i++)
      dir += "/a";
    std::string path = kp::test::scratch_dir("zip") + "/deep.zip";
    // The sink is a temporary that lives until the end of this statement, and write_archive closes
    // it, so the file is complete before it is opened for reading.
    write_archive(open_sink(path, Sink::kFile).get(), {{dir, "f", "x", 0644, 1700000000}});
    kp::Error error;
    kp::Ref<GsfInput> input(gsf_input_stdio_new(path.c_str(), error.out()));
    ASSERT_TRUE(input) << error.message();
    kp::Ref<GsfInfile> zip(vesk_gsf_infile_zip_new(input.get(), error.out()));
    EXPECT_EQ(static_cast<bool>(zip), c.opens) << c.levels;
    // The count is of files alone: the directories on the way down do not add to it, however many
    // there are.
    if (zip)
      EXPECT_EQ(vesk_gsf_infile_zip_get_n_files(zip.get()), 1u);
    else
      EXPECT_TRUE(error.matches(GSF_ERROR, GSF_ERROR_INVALID_DATA)) << error.message();
  }
}

TEST(VeskGsf, AStockReaderHasNoAttributes)
{
  std::string path = kp::test::scratch_dir("zip") + "/a.zip";
  kp::Ref<GsfOutput> sink = open_sink(path, Sink::kFile);
  write_archive(sink.get(), {kEntries[0]});
  kp::Ref<GsfInput> input(gsf_input_stdio_new(path.c_str(), nullptr));
  kp::Ref<GsfInfile> zip(gsf_infile_zip_new(input.get(), nullptr));
  ASSERT_TRUE(zip);
  kp::Ref<GsfInput> child = child_at(zip.get(), full_name(kEntries[0]));
  ASSERT_TRUE(child);
  // With libgsf's own reader the getters answer 0, -1 and -1. A mode of 0 can also be a stored
  // value, so it does not by itself mean that the mode is unknown.
  EXPECT_EQ(gsf_infile_zip_get_mode(child.get()), 0u);
  EXPECT_EQ(gsf_infile_zip_get_time(child.get()), -1);
  EXPECT_EQ(gsf_infile_zip_get_size(child.get()), -1);
}

TEST(VeskGsf, Crc32MatchesTheStandardCheckValue)
{
  EXPECT_EQ(vesk_gsf_crc32(0, "123456789", 9), 0xcbf43926u);
  // Passing the previous result as the seed continues the sum, so data fed in pieces gives the
  // same CRC as in one go. read_all depends on this.
  EXPECT_EQ(vesk_gsf_crc32(vesk_gsf_crc32(0, "1234", 4), "56789", 5), 0xcbf43926u);
  EXPECT_EQ(vesk_gsf_crc32(0, nullptr, 0), 0u);
}

// More entries than the end record's 16-bit count holds: the count goes to
// the ZIP64 end record, where zip tools and the reader take it from.
// What the writer says an archive holds beside its entries' data is what it
// writes, less the ZIP64 end records that few entries need not; it bounds
// the room a backup takes.
TEST(VeskGsf, OverheadIsWhatTheArchiveHoldsBesideTheData)
{
  std::string path = kp::test::scratch_dir("zip") + "/overhead.zip";
  kp::Ref<GsfOutput> sink = open_sink(path, Sink::kNoSeek);
  kp::Error error;
  kp::Ref<GsfOutfile> zip(vesk_gsf_outfile_zip_new(sink.get(), error.out()));
  ASSERT_TRUE(zip) << error.message();
  kp::Ref<GsfOutput> root(gsf_outfile_new_child(zip.get(), "Root", TRUE));
  guint64 entries = 0, name_bytes = 0, data = 0;
  for (int i = 0; i < 40; i++) {
    std::string dir = "home/user/" + std::string(static_cast<size_t>(i), 'd');
    std::string name = "file-" + std::to_string(i * 37) + ".txt";
    kp::Ref<GsfOutput> child(gsf_outfile_new_child(GSF_OUTFILE(root.get()), dir.c_str(), TRUE));
    kp::Ref<GsfOutput> file(gsf_outfile_new_child(GSF_OUTFILE(child.get()), name.c_str(), FALSE));
    ASSERT_TRUE(file);
    ASSERT_TRUE(gsf_outfile_zip_set_time(GSF_OUTFILE(file.get()), 1700000000 + i));
    // Entries are stored, so each takes exactly content.size() bytes in the file and data can be
    // summed without knowing how well anything compresses: 101 times the sum of 0 to 39 is 78780.
    ASSERT_TRUE(vesk_gsf_outfile_zip_set_raw(GSF_OUTFILE(file.get()), 0));
    std::string content(static_cast<size_t>(i * 101), 'x');
    ASSERT_TRUE(gsf_output_write(file.get(), content.size(),
                                 reinterpret_cast<const guint8 *>(content.data())));
    ASSERT_TRUE(vesk_gsf_outfile_zip_set_raw_sums(
        GSF_OUTFILE(file.get()), vesk_gsf_crc32(0, content.data(), content.size()),
        content.size()));
    ASSERT_TRUE(gsf_output_close(file.get()));
    ASSERT_TRUE(gsf_output_close(child.get()));
    entries++;
    // Counts the full stored name and not just the last part. For i = 3 that is
    // "Root/home/user/ddd/file-111.txt", 31 bytes.
    name_bytes += ("Root/" + dir + "/" + name).size();
    data += content.size();
  }
  ASSERT_TRUE(gsf_output_close(root.get()));
  ASSERT_TRUE(gsf_output_close(GSF_OUTPUT(zip.get())));
  ASSERT_TRUE(gsf_output_close(sink.get()));

  // The 56 bytes of the ZIP64 end record and the 20 of its locator. The writer's figure includes
  // them, but an archive of 40 small entries has neither, so they are added to the file's size
  // before comparing.
  constexpr guint64 kZip64EndRecords = 56 + 20;
  guint64 size = kp::test::read_file(path).size();
  EXPECT_EQ(size + kZip64EndRecords,
            data + vesk_gsf_outfile_zip_overhead(entries, name_bytes, FALSE));
  EXPECT_LT(vesk_gsf_outfile_zip_overhead(entries, name_bytes, FALSE),
            vesk_gsf_outfile_zip_overhead(entries, name_bytes, TRUE));
}

TEST(VeskGsf, MoreThan65535EntriesAreAllListed)
{
  KP_REQUIRE_TOOL("unzip");
  // 65546 entries. A reader that used only the low 16 bits of the count would see 10.
  const int count = 65536 + 10;
  std::string path = kp::test::scratch_dir("zip") + "/many.zip";
  kp::Ref<GsfOutput> sink = open_sink(path, Sink::kNoSeek);
  kp::Error error;
  kp::Ref<GsfOutfile> zip(vesk_gsf_outfile_zip_new(sink.get(), error.out()));
  ASSERT_TRUE(zip) << error.message();
  kp::Ref<GsfOutput> root(gsf_outfile_new_child(zip.get(), "Root", TRUE));
  for (int i = 0; i < count; i++) {
    std::string name = "f" + std::to_string(i);
    kp::Ref<GsfOutput> file(gsf_outfile_new_child(GSF_OUTFILE(root.get()), name.c_str(), FALSE));
    ASSERT_TRUE(file);
    // Only the last entry gets 0600, so reading that mode back shows that the final record was
    // reached and tied to its own file. Each file's content is its name, which makes a mix-up of
    // data visible as well.
    ASSERT_TRUE(gsf_outfile_zip_set_mode(GSF_OUTFILE(file.get()), i == count - 1 ? 0600 : 0644));
    ASSERT_TRUE(gsf_output_write(file.get(), name.size(), reinterpret_cast<const guint8 *>(name.data())));
    ASSERT_TRUE(gsf_output_close(file.get()));
  }
  ASSERT_TRUE(gsf_output_close(root.get()));
  ASSERT_TRUE(gsf_output_close(GSF_OUTPUT(zip.get())));
  ASSERT_TRUE(gsf_output_close(sink.get()));

  std::string out;
  EXPECT_EQ(run({"unzip", "-tq", path}, &out), 0) << out;
  kp::Ref<GsfInfile> reader = open_reader(path);
  ASSERT_TRUE(reader);
  kp::Ref<GsfInput> dir = child_at(reader.get(), "Root");
  ASSERT_TRUE(dir);
  EXPECT_EQ(gsf_infile_num_children(GSF_INFILE(dir.get())), count);
  std::string last = "f" + std::to_string(count - 1);
  kp::Ref<GsfInput> child = child_at(reader.get(), "Root/" + last);
  ASSERT_TRUE(child);
  EXPECT_EQ(gsf_infile_zip_get_mode(child.get()), 0600u);
  guint32 crc = 0;
  EXPECT_EQ(read_all(child.get(), &crc), last);
}

// An entry above 4 GiB streamed from a sparse file: the sizes need ZIP64,
// which the reader must take from the central directory.
class VeskGsfLarge : public testing::TestWithParam<Sink> {};

TEST_P(VeskGsfLarge, AnEntryAbove4GiBReadsBackWhole)
{
  KP_REQUIRE_TOOL("zipinfo");
  // 4296015875 bytes: past the 32-bit limit by 1 MiB and 3 bytes. Cut to 32 bits it would read as
  // 1048579.
  const gint64 size = (G_GINT64_CONSTANT(4) << 30) + (1 << 20) + 3;
  const std::string tail = "end";
  std::string dir = kp::test::scratch_dir("large");
  std::string source = dir + "/sparse", path = dir + "/large.zip";
  {
    kp::Fd fd(open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(fd);
    // Writing only the last three bytes leaves a hole in front that reads as zeros, so where the
    // file system supports sparse files the source takes hardly any disk space.
    ASSERT_EQ(pwrite(fd.get(), tail.data(), tail.size(), size - static_cast<gint64>(tail.size())),
              static_cast<ssize_t>(tail.size()));
  }
  kp::Ref<GsfOutput> sink = open_sink(path, GetParam());
  kp::Error error;
  kp::Ref<GsfOutfile> zip(vesk_gsf_outfile_zip_new(sink.get(), error.out()));
  ASSERT_TRUE(zip);
  kp::Ref<GsfOutput> root(gsf_outfile_new_child(zip.get(), "Root", TRUE));
  kp::Ref<GsfOutput> file(gsf_outfile_new_child(GSF_OUTFILE(root.get()), "big", FALSE));
  ASSERT_TRUE(gsf_outfile_zip_set_mode(GSF_OUTFILE(file.get()), 0640));
  ASSERT_TRUE(gsf_outfile_zip_set_time(GSF_OUTFILE(file.get()), 1700000000));
  guint32 source_crc = 0;
  {
    kp::Fd fd(open(source.c_str(), O_RDONLY));
    ASSERT_TRUE(fd);
    std::vector<guint8> buffer(1 << 16);
    ssize_t n;
    while ((n = read(fd.get(), buffer.data(), buffer.size())) > 0) {
      source_crc = vesk_gsf_crc32(source_crc, buffer.data(), static_cast<gsize>(n));
      ASSERT_TRUE(gsf_output_write(file.get(), static_cast<size_t>(n), buffer.data()));
    }
    // The loop ends at 0 for the end of the file and at -1 for a read error; only the first means
    // that the whole source went into the entry.
    ASSERT_EQ(n, 0);
  }
  ASSERT_TRUE(gsf_output_close(file.get()));
  // An ordinary entry after the big one shows that the reader still finds what follows a record
  // with ZIP64 sizes.
  kp::Ref<GsfOutput> small(gsf_outfile_new_child(GSF_OUTFILE(root.get()), "small", FALSE));
  ASSERT_TRUE(gsf_outfile_zip_set_mode(GSF_OUTFILE(small.get()), 0600));
  gsf_output_write(small.get(), 5, reinterpret_cast<const guint8 *>("small"));
  ASSERT_TRUE(gsf_output_close(small.get()));
  ASSERT_TRUE(gsf_output_close(root.get()));
  ASSERT_TRUE(gsf_output_close(GSF_OUTPUT(zip.get())));
  ASSERT_TRUE(gsf_output_close(sink.get()));

  auto info = zipinfo(path, {"Root/big", "Root/small"});
  EXPECT_EQ(info["Root/big"].unix_mode, 0100640u);
  EXPECT_EQ(info["Root/small"].unix_mode, 0100600u);

  kp::Ref<GsfInfile> reader = open_reader(path);
  ASSERT_TRUE(reader);
  kp::Ref<GsfInput> big = child_at(reader.get(), "Root/big");
  ASSERT_TRUE(big);
  EXPECT_EQ(gsf_infile_zip_get_size(big.get()), size);
  EXPECT_EQ(gsf_infile_zip_get_mode(big.get()), 0640u);
  EXPECT_EQ(gsf_infile_zip_get_time(big.get()), 1700000000);
  guint32 stored = 0;
  ASSERT_TRUE(gsf_infile_zip_get_crc32(big.get(), &stored));
  EXPECT_EQ(stored, source_crc);
  guint32 crc = 0;
  gint64 total = 0;
  std::string last;
  while (gsf_input_remaining(big.get()) > 0) {
    size_t n = static_cast<size_t>(std::min<gsf_off_t>(gsf_input_remaining(big.get()), 1 << 16));
    const guint8 *chunk = gsf_input_read(big.get(), n, nullptr);
    ASSERT_NE(chunk, nullptr);
    crc = vesk_gsf_crc32(crc, chunk, n);
    total += static_cast<gint64>(n);
    // Keeps the last bytes of each chunk, so the final value is the end of the data. This needs
    // chunks of at least 3 bytes: the size is 65552 full chunks of 64 KiB plus exactly 3, so the
    // last chunk is just "end".
    last.assign(reinterpret_cast<const char *>(chunk) + n - tail.size(), tail.size());
  }
  // Length, CRC and tail are checked without holding 4 GiB in memory, which is why this test reads
  // in its own loop and does not use read_all.
  EXPECT_EQ(total, size);
  EXPECT_EQ(crc, source_crc);
  EXPECT_EQ(last, tail);
  kp::Ref<GsfInput> after = child_at(reader.get(), "Root/small");
  ASSERT_TRUE(after);
  EXPECT_EQ(gsf_infile_zip_get_mode(after.get()), 0600u);
  EXPECT_EQ(gsf_infile_zip_get_size(after.get()), 5);
}

INSTANTIATE_TEST_SUITE_P(Sinks, VeskGsfLarge, testing::Values(Sink::kFile, Sink::kNoSeek),
                         [](const testing::TestParamInfo<Sink> &p) {
                           return p.param == Sink::kFile ? "File" : "NoSeek";
                         });

}  // namespace
