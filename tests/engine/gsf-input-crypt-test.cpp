// The decrypting stream: random access, zip archives through both streams,
// and damaged or foreign files.
// test-modules: gsf-output-crypt
#include <gsf/gsf-infile-zip.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-outfile-zip.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-utils.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "gsf-input-crypt.h"
#include "gsf-output-crypt-private.h"
#include "gsf-output-crypt.h"
#include "kp-holders.h"
#include "kp-test.h"
#include "kp-utils.h"

namespace {

// The starting vector for streams made by hand. Being fixed, it makes encrypt_blocks give the same
// bytes on each run.
const guint8 kVector[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The same length and seed give the same bytes, as the standard fixes the output of mt19937; a
// seed named in a failure can therefore be replayed.
std::string random_bytes(gsize length, unsigned seed)
{
  std::mt19937 engine(seed);
  std::string out(length, '\0');
  for (auto &c : out)
    c = static_cast<char>(engine() & 0xff);
  return out;
}

// Goes through the real writer, which draws its own vector, so two calls with the same data give
// different files. The sink is held here because its bytes are read after the close, which adds
// the padding; they are copied out before it is released.
std::string encrypt(const char *password, const std::string &data)
{
  auto sink = kp::adopt(gsf_output_memory_new());
  auto crypt = kp::adopt(gsf_output_crypt_new(sink.get(), password));
  EXPECT_TRUE(gsf_output_write(crypt.get(), data.size(), reinterpret_cast<const guint8 *>(data.data())));
  EXPECT_TRUE(gsf_output_close(crypt.get()));
  return std::string(reinterpret_cast<const char *>(
                         gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(sink.get()))),
                     gsf_output_size(sink.get()));
}

// A stream file made by hand: the fixed vector and the given plain blocks,
// encrypted with the key of "secret" and no padding added.
std::string encrypt_blocks(std::string blocks)
{
  // The blocks must be a multiple of 16 bytes long and carry their own padding digit, which lets a
  // test build endings the writer would not produce. They are taken by value because they are
  // encrypted in place. FALSE asks for an encrypting key.
  kp::Owned<guint8> key(kp_utils_get_128_bits_hash("secret"));
  KpAesKey *aes_key = kp_utils_aes_key_new(key.get(), FALSE);
  guint8 chain[16];
  // A working copy, because the chain is updated while encrypting; the untouched vector is needed
  // again for the front of the file.
  memcpy(chain, kVector, 16);
  kp_utils_encrypt_data(aes_key, chain, reinterpret_cast<guint8 *>(blocks.data()), blocks.size());
  kp_utils_aes_key_free(aes_key);
  return std::string(reinterpret_cast<const char *>(kVector), 16) + blocks;
}

// The stream gets a clone of the bytes, so it may outlive the string; some callers pass a
// temporary.
kp::Ref<GsfInput> memory_input(const std::string &bytes)
{
  return kp::adopt(gsf_input_memory_new_clone(reinterpret_cast<const guint8 *>(bytes.data()),
                                              bytes.size()));
}

// Reads the whole rest of a stream in pieces of the given size.
std::string read_all(GsfInput *input, gsize piece)
{
  std::string out;
  while (gsf_input_remaining(input) > 0) {
    // A read that asks for more than remains fails as a whole, so the last piece is cut to fit:
    // 1000 bytes in pieces of 7 make 142 full reads and one of 6.
    const gsize n = MIN(piece, static_cast<gsize>(gsf_input_remaining(input)));
    const guint8 *data = gsf_input_read(input, n, nullptr);
    if (data == nullptr)
      break;
    // With no buffer given, the data belongs to the stream and holds until its next read, so it is
    // copied at once. A failed read ends the loop, and the short result then fails the caller's
    // comparison.
    out.append(reinterpret_cast<const char *>(data), n);
  }
  return out;
}

// Refusal means no stream and an error of the library's own domain, code 0, with this exact
// message.
void expect_invalid(const std::string &file, const char *password)
{
  auto source = memory_input(file);
  kp::Error error;
  auto input = kp::adopt(gsf_input_crypt_new(source.get(), password, error.out()));
  EXPECT_FALSE(input);
  EXPECT_TRUE(error.matches(gsf_input_error_id(), 0));
  EXPECT_STREQ(error.message(), "Crypted file invalid");
}

class InputCrypt : public ::testing::Test {
 protected:
  void SetUp() override { gsf_init(); }
};

TEST_F(InputCrypt, ReadsAnyOffsetAndLength)
{
  const std::string plain = random_bytes(1000, 1);
  const std::string file = encrypt("secret", plain);
  // 1000 bytes take 8 of padding to reach 1008, a multiple of 16, and the vector adds 16 in front.
  ASSERT_EQ(file.size(), 16u + 1008u);
  auto source = memory_input(file);
  kp::Error error;
  auto input = kp::adopt(gsf_input_crypt_new(source.get(), "secret", error.out()));
  ASSERT_TRUE(input) << error.message();
  ASSERT_EQ(gsf_input_size(input.get()), 1000);
  // The copy runs through the same cases as the original, so it has to decrypt and keep its
  // position by itself.
  auto copy = kp::adopt(gsf_input_dup(input.get(), error.out()));
  ASSERT_TRUE(copy) << error.message();

  // Chosen around the 16-byte blocks: {15, 2} takes the last byte of one block and the first of
  // the next, {31, 33} touches blocks 1 to 3, and {992, 8} is the data in the last block, whose
  // other 8 bytes are padding. The offsets jump forwards and backwards.
  struct {
    gsf_off_t offset;
    gsize length;
  } cases[] = {{0, 1}, {20, 5}, {5, 11}, {15, 2}, {16, 16}, {31, 33}, {999, 1},
               {500, 300}, {0, 1000}, {3, 997}, {992, 8}, {7, 1}};
  for (GsfInput *stream : {input.get(), copy.get()}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
      // gsf_input_seek returns TRUE on failure, the reverse of gsf_output_seek.
      ASSERT_FALSE(gsf_input_seek(stream, c.offset, G_SEEK_SET));
      const guint8 *own = gsf_input_read(stream, c.length, nullptr);
      ASSERT_NE(own, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(own), c.length), plain.substr(c.offset, c.length));
      EXPECT_EQ(gsf_input_tell(stream), c.offset + static_cast<gsf_off_t>(c.length));

      // The same range again into a buffer of the caller's; the stream must then return that very
      // buffer.
      std::vector<guint8> mine(c.length);
      ASSERT_FALSE(gsf_input_seek(stream, c.offset, G_SEEK_SET));
      ASSERT_EQ(gsf_input_read(stream, c.length, mine.data()), mine.data());
      EXPECT_EQ(std::string(mine.begin(), mine.end()), plain.substr(c.offset, c.length));
    }
    // 990 + 11 is 1001, one past the end. The read is refused whole, though 10 bytes are left and
    // the last block holds padding behind them.
    ASSERT_FALSE(gsf_input_seek(stream, 990, G_SEEK_SET));
    EXPECT_EQ(gsf_input_read(stream, 11, nullptr), nullptr);
  }
  ASSERT_FALSE(gsf_input_seek(input.get(), 0, G_SEEK_SET));
  EXPECT_EQ(read_all(input.get(), 7), plain);
}

// Reads that go on where the last one ended, or inside its last block, reuse
// that read's blocks; a source moved by someone else in between is no matter.
TEST_F(InputCrypt, SequentialReadsOfAnySize)
{
  const std::string plain = random_bytes(3000, 5);
  const std::string file = encrypt("secret", plain);
  // Sizes on either side of one and of two blocks, and 4096, which is more than the 3000 bytes and
  // so gives a single read.
  for (gsize piece : {1, 5, 15, 16, 17, 31, 32, 33, 100, 4096}) {
    for (bool moved : {false, true}) {
      for (bool own_buffer : {false, true}) {
        SCOPED_TRACE(testing::Message() << piece << (moved ? " moved" : "")
                                        << (own_buffer ? " own buffer" : ""));
        auto source = memory_input(file);
        kp::Error error;
        auto input = kp::adopt(gsf_input_crypt_new(source.get(), "secret", error.out()));
        ASSERT_TRUE(input) << error.message();
        std::string out;
        std::vector<guint8> buffer(piece);
        while (gsf_input_remaining(input.get()) > 0) {
          const gsize n = MIN(piece, static_cast<gsize>(gsf_input_remaining(input.get())));
          // Rewinding the source before each read shows that the stream sets the source's position
          // itself instead of counting on where it left it.
          if (moved) {
            ASSERT_FALSE(gsf_input_seek(source.get(), 0, G_SEEK_SET));
          }
          const guint8 *data = gsf_input_read(input.get(), n, own_buffer ? buffer.data() : nullptr);
          ASSERT_NE(data, nullptr);
          out.append(reinterpret_cast<const char *>(data), n);
        }
        // Compared inside EXPECT_TRUE, so that a failure does not print thousands of random bytes.
        EXPECT_TRUE(out == plain);
      }
    }
  }
}

TEST_F(InputCrypt, AcceptsThePaddingDigitsItKnows)
{
  // Fifteen bytes and one digit fill a block. The digit says how many bytes at the end are
  // padding: '9' leaves 7 of 16, 'A' means ten and leaves 6, 'G' means sixteen and leaves none.
  // The bytes before it stay 'd', so a stream is accepted on its last byte alone.
  const std::string data(15, 'd');
  struct {
    char count;
    gsf_off_t size;
  } cases[] = {{'0', 16}, {'1', 15}, {'9', 7}, {'A', 6}, {'G', 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.count);
    auto source = memory_input(encrypt_blocks(data + c.count));
    kp::Error error;
    auto input = kp::adopt(gsf_input_crypt_new(source.get(), "secret", error.out()));
    ASSERT_TRUE(input) << error.message();
    EXPECT_EQ(gsf_input_size(input.get()), c.size);
    // For '0' nothing is taken off, so the digit itself is part of the data read back.
    EXPECT_EQ(read_all(input.get(), 100), (data + c.count).substr(0, c.size));
  }
  // Seventeen bytes of padding fit only behind a block of data.
  auto source = memory_input(encrypt_blocks(std::string(31, 'd') + "H"));
  kp::Error error;
  auto input = kp::adopt(gsf_input_crypt_new(source.get(), "secret", error.out()));
  ASSERT_TRUE(input) << error.message();
  // Two blocks are 32 bytes, and 32 - 17 leaves 15.
  EXPECT_EQ(gsf_input_size(input.get()), 15);
}

TEST_F(InputCrypt, RejectsMalformedStreams)
{
  // 'H' stands for 17 bytes, more than this single block has, though two blocks can take it. The
  // small 'g' is no digit, nor is '/', the character just before '0' in ASCII.
  expect_invalid(encrypt_blocks(std::string(15, 'd') + "H"), "secret");
  expect_invalid(encrypt_blocks(std::string(15, 'd') + "I"), "secret");
  expect_invalid(encrypt_blocks(std::string(15, 'd') + "g"), "secret");
  expect_invalid(encrypt_blocks(std::string(15, 'd') + "/"), "secret");
  // Nine bytes make one padded block, 32 bytes with the vector. Cutting it to 31 breaks the block,
  // one byte more leaves a part of another, and the empty file lacks even the vector.
  const std::string good = encrypt("secret", "some data");
  expect_invalid(good.substr(0, 31), "secret");
  expect_invalid(good + "x", "secret");
  expect_invalid("", "secret");
}

TEST_F(InputCrypt, GarbageNeverReadsPastTheEnd)
{
  // Lengths with and without whole blocks. With whole blocks, random data now and then decrypts to
  // a valid last digit, so a stream may be refused or opened, and either outcome is checked.
  for (gsize length : {0, 1, 15, 16, 31, 32, 33, 47, 48, 64, 100, 1024, 4096, 4097}) {
    for (unsigned seed = 0; seed < 40; seed++) {
      SCOPED_TRACE(testing::Message() << length << " bytes, seed " << seed);
      const std::string file = random_bytes(length, seed);
      auto source = memory_input(file);
      kp::Error error;
      auto input = kp::adopt(gsf_input_crypt_new(source.get(), "secret", error.out()));
      if (!input) {
        EXPECT_STREQ(error.message(), "Crypted file invalid");
        continue;
      }
      // The vector is never data, so at most length - 16 bytes are left. The cast comes first
      // because the subtraction would wrap around in an unsigned type for lengths below 16.
      EXPECT_LE(gsf_input_size(input.get()), static_cast<gsf_off_t>(length) - 16);
      // The size announced must be the number of bytes that can really be read.
      EXPECT_EQ(read_all(input.get(), 13).size(), static_cast<gsize>(gsf_input_size(input.get())));
      // Reading to the end has moved the stream, so it is rewound before the zip reader gets its
      // turn at the garbage.
      ASSERT_FALSE(gsf_input_seek(input.get(), 0, G_SEEK_SET));
      auto zip = kp::adopt(gsf_infile_zip_new(input.get(), error.out()));
      EXPECT_FALSE(zip);
    }
  }
}

TEST_F(InputCrypt, PassesThroughWithoutPassword)
{
  const std::string plain = random_bytes(300, 2);
  auto source = memory_input(plain);
  kp::Error error;
  auto input = kp::adopt(gsf_input_crypt_new(source.get(), nullptr, error.out()));
  ASSERT_TRUE(input) << error.message();
  // The size is that of the source, which is no multiple of 16: no vector is taken off and no
  // padding looked for.
  EXPECT_EQ(gsf_input_size(input.get()), 300);
  EXPECT_EQ(read_all(input.get(), 64), plain);
  ASSERT_FALSE(gsf_input_seek(input.get(), 17, G_SEEK_SET));
  // Someone else moving the shared source does not move this stream.
  ASSERT_FALSE(gsf_input_seek(source.get(), 200, G_SEEK_SET));
  const guint8 *data = gsf_input_read(input.get(), 3, nullptr);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), 3), plain.substr(17, 3));
  auto copy = kp::adopt(gsf_input_dup(input.get(), error.out()));
  ASSERT_TRUE(copy) << error.message();
  // The copy starts where the original stands, 17 + 3 = 20, not at the beginning.
  EXPECT_EQ(gsf_input_tell(copy.get()), 20);
  EXPECT_EQ(read_all(copy.get(), 1000), plain.substr(20));
}

// Sends entries_ through the zip writer, the crypt stream and a file at path_, and opens that file
// again through the matching readers. A test calls write before open; given the same password,
// both use the same layers.
class ZipThroughCrypt : public InputCrypt {
 protected:
  struct Entry {
    const char *name;
    std::string data;
    GsfZipCompressionMethod method;
  };

  void SetUp() override
  {
    // The base class sets up the library, which has to come before any stream is made.
    InputCrypt::SetUp();
    path_ = kp::test::scratch_dir("zip") + "/archive.zip";
    std::string text;
    for (int i = 0; i < 5000; i++)
      text += "line " + std::to_string(i) + " of a document\n";
    // An empty entry, a short one, text that compresses well and random data that does not, with
    // both storing and deflating. The method is given per entry.
    entries_ = {
        {"empty", "", GSF_ZIP_DEFLATED},
        {"small", "hello", GSF_ZIP_STORED},
        {"text", text, GSF_ZIP_DEFLATED},
        {"random", random_bytes(300001, 3), GSF_ZIP_DEFLATED},
        {"stored", random_bytes(70000, 4), GSF_ZIP_STORED},
    };
  }

  void write(const char *password)
  {
    kp::Error error;
    auto file = kp::adopt(gsf_output_stdio_new(path_.c_str(), error.out()));
    ASSERT_TRUE(file) << error.message();
    auto crypt = kp::adopt(gsf_output_crypt_new(file.get(), password));
    // From here the crypt stream holds the file, so the file lasts as long as that stream needs
    // it.
    file.reset();
    ASSERT_TRUE(crypt);
    auto zip = kp::adopt(gsf_outfile_zip_new(crypt.get(), error.out()));
    ASSERT_TRUE(zip) << error.message();
    for (const auto &e : entries_) {
      auto child = kp::adopt(gsf_outfile_new_child_full(zip.get(), e.name, FALSE, "compression-level",
                                                        e.method, nullptr));
      ASSERT_TRUE(child);
      // Odd-sized writes, as an archiver copying a file in chunks makes them.
      for (gsize at = 0; at < e.data.size(); at += 4093) {
        // 70000 bytes give 17 writes of 4093 and a last one of 419; the empty entry gets no write
        // and is just closed.
        const gsize n = MIN(static_cast<gsize>(4093), e.data.size() - at);
        ASSERT_TRUE(gsf_output_write(child.get(), n, reinterpret_cast<const guint8 *>(e.data.data() + at)));
      }
      // The zip writer takes one entry at a time, so each is closed before the next is written.
      ASSERT_TRUE(gsf_output_close(child.get()));
    }
    // This close writes the zip directory. The crypt stream is not closed by a call here; it is
    // released after the zip, as locals go in reverse order, and its padding is written by then.
    ASSERT_TRUE(gsf_output_close(GSF_OUTPUT(zip.get())));
  }

  kp::Ref<GsfInfile> open(const char *password, kp::Error &error)
  {
    auto file = kp::adopt(gsf_input_stdio_new(path_.c_str(), error.out()));
    EXPECT_TRUE(file) << error.message();
    auto input = kp::adopt(gsf_input_crypt_new(file.get(), password, error.out()));
    // A wrong password may fail here, on the padding digit, or pass by chance and fail in the zip
    // reader below. Either way the result is null and the error is set.
    if (!input)
      return nullptr;
    return kp::adopt(gsf_infile_zip_new(input.get(), error.out()));
  }

  std::string path_;
  std::vector<Entry> entries_;
};

TEST_F(ZipThroughCrypt, EveryEntryReadsBackWithThePassword)
{
  write("secret");
  const std::string bytes = kp::test::read_file(path_);
  // The vector and the padded blocks are each whole multiples of 16; the first encrypted block
  // starts at 16 and must not show the zip signature.
  ASSERT_EQ(bytes.size() % 16, 0u);
  EXPECT_NE(bytes.substr(16, 2), "PK");
  EXPECT_TRUE(kp_utils_check_password(path_.c_str(), "secret"));
  EXPECT_FALSE(kp_utils_check_password(path_.c_str(), "secreT"));

  kp::Error error;
  auto zip = open("secret", error);
  ASSERT_TRUE(zip) << error.message();
  ASSERT_EQ(gsf_infile_num_children(zip.get()), static_cast<int>(entries_.size()));
  for (const auto &e : entries_) {
    SCOPED_TRACE(e.name);
    auto child = kp::adopt(gsf_infile_child_by_name(zip.get(), e.name));
    ASSERT_TRUE(child);
    ASSERT_EQ(gsf_input_size(child.get()), static_cast<gsf_off_t>(e.data.size()));
    EXPECT_TRUE(read_all(child.get(), 4096) == e.data);
  }
  // Entries in reverse order: each read seeks back into the stream.
  for (auto e = entries_.rbegin(); e != entries_.rend(); ++e) {
    auto child = kp::adopt(gsf_infile_child_by_name(zip.get(), e->name));
    ASSERT_TRUE(child);
    EXPECT_TRUE(read_all(child.get(), 1000) == e->data) << e->name;
  }
}

TEST_F(ZipThroughCrypt, DecryptsToAnArchiveOtherReadersCheck)
{
  KP_REQUIRE_TOOL("unzip");
  write("secret");
  kp::Error error;
  auto file = kp::adopt(gsf_input_stdio_new(path_.c_str(), error.out()));
  ASSERT_TRUE(file) << error.message();
  auto input = kp::adopt(gsf_input_crypt_new(file.get(), "secret", error.out()));
  ASSERT_TRUE(input) << error.message();
  const std::string plain = path_ + ".plain";
  kp::test::write_file(plain, read_all(input.get(), 65536));

  // unzip checks every entry's CRC-32, which the library's reader does not.
  const std::string command = "unzip -tqq '" + plain + "'";
  EXPECT_EQ(system(command.c_str()), 0);
}

TEST_F(ZipThroughCrypt, PlainArchiveWithoutPassword)
{
  write(nullptr);
  const std::string bytes = kp::test::read_file(path_);
  // The signature stands at offset 0, so no vector has been put in front.
  EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
  kp::Error error;
  auto zip = open(nullptr, error);
  ASSERT_TRUE(zip) << error.message();
  for (const auto &e : entries_) {
    auto child = kp::adopt(gsf_infile_child_by_name(zip.get(), e.name));
    ASSERT_TRUE(child) << e.name;
    EXPECT_TRUE(read_all(child.get(), 4096) == e.data) << e.name;
  }
}

TEST_F(ZipThroughCrypt, WrongPasswordsFailCleanly)
{
  write("secret");
  // Near misses on purpose: a capital letter, a space at the end, no characters at all.
  for (const char *password : {"Secret", "", "secret ", "x", "another password"}) {
    SCOPED_TRACE(password);
    EXPECT_FALSE(kp_utils_check_password(path_.c_str(), password));
    // A fresh holder for each password, so an error left by the one before cannot satisfy the
    // check.
    kp::Error error;
    auto zip = open(password, error);
    EXPECT_FALSE(zip);
    EXPECT_TRUE(error);
  }
}

}  // namespace
