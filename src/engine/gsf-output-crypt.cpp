// The encrypting output: a 16-byte vector in the clear, then the data padded
// to whole blocks with the hex-digit count ("1" to "G") and encrypted with
// AES-128-CBC chained from the vector.
#include "gsf-output-crypt.h"

#include <gsf/gsf-output-impl.h>
#include <openssl/crypto.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "gsf-output-crypt-private.h"
#include "kp-holders.h"
#include "kp-utils.h"

namespace {
constexpr gsize kBlock = 16;
// Large enough that handing a chunk over costs nothing beside encrypting it,
// few enough in flight that memory stays small and flat.
constexpr gsize kChunk = 512 * 1024;
constexpr gsize kQueued = 2;

char padding_char(guint count)
{
  return count <= 9 ? static_cast<char>('0' + count) : static_cast<char>('A' + count - 10);
}

// CBC is serial, but it need not run on the writer's thread: the writer fills
// chunks of whole blocks, one thread of the pipe's own encrypts them in order
// and a second writes them to the sink, which no one else touches until both
// are joined. Encrypting runs at about 1 GB/s, writing to a card's file
// system at a few GB/s: on one thread the two added up for data that is
// stored as it is. A failed sink write is kept and returned by the next
// write or by finish().
class EncryptPipe {
 public:
  EncryptPipe(GsfOutput *sink, KpAesKey *aes_key, const guint8 *iv) : sink_(sink), aes_key_(aes_key)
  {
    memcpy(chain_, iv, kBlock);
    current_.reserve(kChunk);
  }

  ~EncryptPipe() { finish(); }

  EncryptPipe(const EncryptPipe &) = delete;
  EncryptPipe &operator=(const EncryptPipe &) = delete;

  bool start()
  {
    writer_ = g_thread_try_new("crypt-write", run_writer, this, nullptr);
    if (writer_ == nullptr)
      return false;
    thread_ = g_thread_try_new("crypt", run_encrypter, this, nullptr);
    if (thread_ == nullptr) {
      {
        std::lock_guard lock(mutex_);
        encrypted_all_ = true;
      }
      encrypted_.notify_one();
      g_thread_join(std::exchange(writer_, nullptr));
      return false;
    }
    return true;
  }

  bool write(gsize num_bytes, const guint8 *data)
  {
    if (failed())
      return false;
    while (num_bytes > 0) {
      const gsize take = std::min(num_bytes, kChunk - current_.size());
      current_.insert(current_.end(), data, data + take);
      data += take;
      num_bytes -= take;
      if (current_.size() == kChunk && !hand_over())
        return false;
    }
    return true;
  }

  // Pads the last block, waits until everything is written and joins.
  bool finish()
  {
    if (thread_ == nullptr)
      return !failed();
    const guint count = kBlock - current_.size() % kBlock;
    current_.insert(current_.end(), count, static_cast<guint8>(padding_char(count)));
    {
      std::lock_guard lock(mutex_);
      plain_.push_back(std::move(current_));
      closing_ = true;
    }
    filled_.notify_one();
    g_thread_join(std::exchange(thread_, nullptr));
    g_thread_join(std::exchange(writer_, nullptr));
    return !failed_;
  }

 private:
  static gpointer run_encrypter(gpointer data)
  {
    static_cast<EncryptPipe *>(data)->encrypt();
    return nullptr;
  }

  static gpointer run_writer(gpointer data)
  {
    static_cast<EncryptPipe *>(data)->write_out();
    return nullptr;
  }

  bool failed()
  {
    std::lock_guard lock(mutex_);
    return failed_;
  }

  bool hand_over()
  {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [this] { return failed_ || plain_.size() < kQueued; });
    if (failed_)
      return false;
    plain_.push_back(std::move(current_));
    current_.clear();
    if (!spare_.empty()) {
      current_ = std::move(spare_.back());
      spare_.pop_back();
    }
    lock.unlock();
    filled_.notify_one();
    current_.reserve(kChunk);
    return true;
  }

  void encrypt()
  {
    for (;;) {
      std::vector<guint8> chunk;
      bool skip;
      {
        std::unique_lock lock(mutex_);
        filled_.wait(lock, [this] { return closing_ || !plain_.empty(); });
        if (plain_.empty()) {
          encrypted_all_ = true;
          lock.unlock();
          encrypted_.notify_one();
          return;
        }
        chunk = std::move(plain_.front());
        plain_.pop_front();
        skip = failed_;
      }
      drained_.notify_one();
      if (skip) {
        // Never encrypted after a failure: no clear text is left behind.
        OPENSSL_cleanse(chunk.data(), chunk.size());
        std::lock_guard lock(mutex_);
        chunk.clear();
        spare_.push_back(std::move(chunk));
        continue;
      }
      kp_utils_encrypt_data(aes_key_, chain_, chunk.data(), chunk.size());
      {
        std::unique_lock lock(mutex_);
        written_.wait(lock, [this] { return cipher_.size() < kQueued; });
        cipher_.push_back(std::move(chunk));
      }
      encrypted_.notify_one();
    }
  }

  void write_out()
  {
    for (;;) {
      std::vector<guint8> chunk;
      bool skip;
      {
        std::unique_lock lock(mutex_);
        encrypted_.wait(lock, [this] { return encrypted_all_ || !cipher_.empty(); });
        if (cipher_.empty())
          return;
        chunk = std::move(cipher_.front());
        cipher_.pop_front();
        skip = failed_;
      }
      written_.notify_one();
      bool written = skip || gsf_output_write(sink_, chunk.size(), chunk.data());
      {
        std::lock_guard lock(mutex_);
        if (!written)
          failed_ = true;
        chunk.clear();
        spare_.push_back(std::move(chunk));
      }
      drained_.notify_one();
    }
  }

  GsfOutput *sink_;
  KpAesKey *aes_key_;
  GThread *thread_ = nullptr;
  GThread *writer_ = nullptr;
  // The encrypting thread's alone: the vector, then the last ciphertext block.
  guint8 chain_[kBlock];
  // The writer's alone: the chunk being filled.
  std::vector<guint8> current_;

  std::mutex mutex_;
  std::condition_variable filled_;     // a chunk to encrypt, or closing
  std::condition_variable drained_;    // room among the chunks to encrypt, or a failure
  std::condition_variable encrypted_;  // a chunk to write, or all encrypted
  std::condition_variable written_;    // room among the chunks to write
  std::deque<std::vector<guint8>> plain_;
  std::deque<std::vector<guint8>> cipher_;
  std::vector<std::vector<guint8>> spare_;
  bool closing_ = false;
  bool encrypted_all_ = false;
  bool failed_ = false;
};

}  // namespace

struct _GsfOutputCrypt {
  GsfOutput output;
  GsfOutput *sink;
  guint8 *key;
  KpAesKey *aes_key;
  // Owned; there only when encrypting.
  EncryptPipe *pipe;
};

struct _GsfOutputCryptClass {
  GsfOutputClass output_class;
};

G_DEFINE_TYPE(GsfOutputCrypt, gsf_output_crypt, GSF_OUTPUT_TYPE)

static void gsf_output_crypt_drop_key(GsfOutputCrypt *self)
{
  if (self->key != nullptr)
    OPENSSL_cleanse(self->key, kBlock);
  g_clear_pointer(&self->key, g_free);
  g_clear_pointer(&self->aes_key, kp_utils_aes_key_free);
}

static void gsf_output_crypt_finalize(GObject *object)
{
  GsfOutputCrypt *self = GSF_OUTPUT_CRYPT(object);

  // The base class closes an unclosed output in its own finalizer, which
  // would come too late: the padding block needs the sink and the key.
  if (!gsf_output_is_closed(GSF_OUTPUT(self)))
    gsf_output_close(GSF_OUTPUT(self));
  std::unique_ptr<EncryptPipe>(std::exchange(self->pipe, nullptr));
  g_clear_object(&self->sink);
  gsf_output_crypt_drop_key(self);

  G_OBJECT_CLASS(gsf_output_crypt_parent_class)->finalize(object);
}

static gboolean gsf_output_crypt_close(GsfOutput *output)
{
  GsfOutputCrypt *self = GSF_OUTPUT_CRYPT(output);

  if (self->pipe == nullptr)
    return TRUE;
  return self->pipe->finish();
}

static gboolean gsf_output_crypt_seek(GsfOutput *output, gsf_off_t offset, GSeekType whence)
{
  GsfOutputCrypt *self = GSF_OUTPUT_CRYPT(output);

  if (self->key != nullptr)
    return FALSE;
  return gsf_output_seek(self->sink, offset, whence);
}

static gboolean gsf_output_crypt_write(GsfOutput *output, size_t num_bytes, const guint8 *data)
{
  GsfOutputCrypt *self = GSF_OUTPUT_CRYPT(output);

  g_return_val_if_fail(data != NULL, FALSE);

  if (self->pipe == nullptr)
    return gsf_output_write(self->sink, num_bytes, data);
  return self->pipe->write(num_bytes, data);
}

static void gsf_output_crypt_class_init(GsfOutputCryptClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  GsfOutputClass *output_class = GSF_OUTPUT_CLASS(klass);

  object_class->finalize = gsf_output_crypt_finalize;
  output_class->Close = gsf_output_crypt_close;
  output_class->Seek = gsf_output_crypt_seek;
  output_class->Write = gsf_output_crypt_write;
}

static void gsf_output_crypt_init(GsfOutputCrypt *)
{
}

GsfOutput *_gsf_output_crypt_new_with_iv(GsfOutput *sink, const char *password,
                                         const guint8 *iv)
{
  g_return_val_if_fail(GSF_IS_OUTPUT(sink), NULL);

  auto self = kp::adopt(GSF_OUTPUT_CRYPT(g_object_new(GSF_OUTPUT_CRYPT_TYPE, nullptr)));
  self->sink = GSF_OUTPUT(g_object_ref(sink));
  if (password == nullptr)
    return GSF_OUTPUT(self.release());

  self->key = kp_utils_get_128_bits_hash(password);
  if (self->key != nullptr)
    self->aes_key = kp_utils_aes_key_new(self->key, FALSE);
  kp::Owned<guint8> vector(iv != nullptr ? static_cast<guint8 *>(g_memdup2(iv, kBlock))
                                         : kp_utils_create_random_16_bytes());
  if (self->aes_key != nullptr && vector && gsf_output_write(self->sink, kBlock, vector.get())) {
    auto pipe = std::make_unique<EncryptPipe>(self->sink, self->aes_key, vector.get());
    if (pipe->start()) {
      self->pipe = pipe.release();
      return GSF_OUTPUT(self.release());
    }
  }
  // Without its key the failed stream writes nothing more when it goes.
  gsf_output_crypt_drop_key(self.get());
  return nullptr;
}

GsfOutput *gsf_output_crypt_new(GsfOutput *sink, const char *password)
{
  g_return_val_if_fail(GSF_IS_OUTPUT(sink), NULL);

  return _gsf_output_crypt_new_with_iv(sink, password, nullptr);
}
