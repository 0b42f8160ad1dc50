#include "kp-archiver-zip-deflate.h"

#include <zlib.h>

#include <algorithm>

namespace kp::deflate {

namespace {

// Below this saving a file is stored, as zip tools store what deflate cannot
// shrink: 2 %.
bool not_worth_deflating(size_t size, size_t deflated) { return deflated * 50 >= size * 49; }

// A worker woken takes pieces until none is left, so a few pieces of small
// files are worth no more than one wake-up: each costs the archive thread a
// system call.
constexpr size_t kPiecesPerWake = 4;

guint32 crc_of(const guint8 *data, size_t size)
{
  uLong crc = crc32(0, nullptr, 0);
  while (size > 0) {
    uInt chunk = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    crc = crc32(crc, data, chunk);
    data += chunk;
    size -= chunk;
  }
  return static_cast<guint32>(crc);
}

void compress(z_stream *stream, Piece *piece)
{
  deflateReset(stream);
  if (piece->dictionary > 0)
    deflateSetDictionary(stream, piece->input.get(), static_cast<uInt>(piece->dictionary));
  // A sync flush adds an empty stored block to what deflateBound allows for.
  size_t capacity = deflateBound(stream, piece->size) + 16;
  piece->output = std::make_unique_for_overwrite<guint8[]>(capacity);
  stream->next_in = const_cast<Bytef *>(piece->data());
  stream->avail_in = static_cast<uInt>(piece->size);
  stream->next_out = piece->output.get();
  stream->avail_out = static_cast<uInt>(capacity);
  int status = ::deflate(stream, piece->last ? Z_FINISH : Z_SYNC_FLUSH);
  g_assert(piece->last ? status == Z_STREAM_END : status == Z_OK && stream->avail_in == 0);
  piece->output_size = capacity - stream->avail_out;
}

}  // namespace

Pool::Pool(unsigned threads)
{
  for (unsigned i = 0; i < std::max(threads, 1u); i++)
    threads_.emplace_back([this] { run(); });
}

Pool::~Pool()
{
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (auto &thread : threads_)
    thread.join();
}

void Pool::submit(const std::vector<Piece *> &pieces)
{
  size_t wake;
  {
    std::lock_guard lock(mutex_);
    for (Piece *piece : pieces) {
      if (!piece->first && *piece->method == Method::UNDECIDED)
        held_.push_back(piece);
      else
        queue_.push_back(piece);
    }
    wake = std::min<size_t>(idle_, (queue_.size() + kPiecesPerWake - 1) / kPiecesPerWake);
  }
  for (size_t i = 0; i < wake; i++)
    work_.notify_one();
}

bool Pool::wait(Piece *piece, gint64 timeout)
{
  std::unique_lock lock(mutex_);
  awaited_ = piece;
  bool done = done_.wait_for(lock, std::chrono::microseconds(timeout),
                             [piece] { return piece->done; });
  awaited_ = nullptr;
  return done;
}

void Pool::drop()
{
  std::unique_lock lock(mutex_);
  queue_.clear();
  held_.clear();
  dropping_ = true;
  done_.wait(lock, [this] { return busy_ == 0; });
  dropping_ = false;
}

// Runs in a worker with the lock held: the piece's results are in, and a
// first piece releases the file's later ones, ahead of the other files'.
void Pool::finish(Piece *piece)
{
  if (piece->first) {
    bool store = not_worth_deflating(piece->size, piece->output_size);
    *piece->method = store ? Method::STORE : Method::DEFLATE;
    if (store)
      piece->output.reset();
    auto later = std::stable_partition(held_.begin(), held_.end(), [piece](Piece *p) {
      return p->method != piece->method;
    });
    queue_.insert(queue_.begin(), later, held_.end());
    if (later != held_.end() && idle_ > 0)
      work_.notify_all();
    held_.erase(later, held_.end());
  }
  piece->done = true;
  if (piece == awaited_ || dropping_)
    done_.notify_all();
}

void Pool::run()
{
  z_stream stream = {};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    g_error("Out of memory for a deflater");

  std::unique_lock lock(mutex_);
  for (;;) {
    if (!stopping_ && queue_.empty()) {
      idle_++;
      work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      idle_--;
    }
    if (stopping_)
      break;
    Piece *piece = queue_.front();
    queue_.pop_front();
    bool stored = *piece->method == Method::STORE;
    busy_++;
    lock.unlock();
    piece->crc = crc_of(piece->data(), piece->size);
    if (!stored)
      compress(&stream, piece);
    lock.lock();
    busy_--;
    finish(piece);
  }
  deflateEnd(&stream);
}

}  // namespace kp::deflate
