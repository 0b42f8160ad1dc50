#include "kp-archiver-zip-deflate.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace kp::deflate {

namespace {

// Below this saving a file is stored, as zip tools store what deflate cannot
// shrink: 2 %.
bool not_worth_deflating(size_t size, size_t deflated) { return deflated * 50 >= size * 49; }

// A worker woken takes pieces until none is left, so a few pieces of small
// files are worth no more than one wake-up: a wake-up costs the thread that
// makes it a system call, here 0.1-0.2 ms on a loaded machine, as much as
// deflating a few small files.
constexpr size_t kPiecesPerWake = 4;

// Each worker's compressors: zlib for the pieces of a large file, which are
// primed with the data before them and joined by sync flushes, and libdeflate
// (the same format, two thirds of zlib's time at the same level) for a whole
// file in one piece, which is one complete stream.
struct Deflaters {
  Deflaters()
  {
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK ||
        (whole = libdeflate_alloc_compressor(6)) == nullptr)
      g_error("Out of memory for a deflater");
  }
  ~Deflaters()
  {
    deflateEnd(&stream);
    libdeflate_free_compressor(whole);
  }
  Deflaters(const Deflaters &) = delete;
  Deflaters &operator=(const Deflaters &) = delete;

  z_stream stream = {};
  libdeflate_compressor *whole = nullptr;
};

void compress_piece(z_stream *stream, Piece *piece)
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

void compress(Deflaters &deflaters, Piece *piece)
{
  if (!piece->first || !piece->last) {
    compress_piece(&deflaters.stream, piece);
    return;
  }
  // Only a stream that saves enough is kept: what does not fit in that much
  // room is stored.
  size_t room = piece->size > 0 ? (piece->size * 49 - 1) / 50 : 0;
  piece->output = std::make_unique_for_overwrite<guint8[]>(room);
  size_t size = room > 0 ? libdeflate_deflate_compress(deflaters.whole, piece->data(), piece->size,
                                                        piece->output.get(), room)
                         : 0;
  piece->output_size = size > 0 ? size : piece->size;
  // A file that is deflated needs its data no more: no piece follows.
  if (size > 0)
    piece->input.reset();
}

// A small file's whole content, or the first piece of one that grew after
// it was listed, read by the worker.
void read_whole(FileOpener &opener, Piece *piece)
{
  piece->fd = opener.open(piece->path, &piece->unreadable);
  if (!piece->fd)
    return;
  piece->input = std::make_unique_for_overwrite<guint8[]>(piece->capacity);
  if (!read_fully(piece->fd.get(), piece->input.get(), piece->capacity, &piece->size)) {
    piece->read_failed = true;
    piece->fd.reset();
    return;
  }
  piece->last = piece->size < piece->capacity;
  if (piece->last)
    piece->fd.reset();
}

}  // namespace

kp::Fd FileOpener::open(const char *path, std::string *why)
{
  if (std::strlen(path) >= PATH_MAX) {
    *why = g_strerror(ENAMETOOLONG);
    return kp::Fd();
  }
  const char *slash = std::strrchr(path, '/');
  std::string_view dir = slash == nullptr  ? std::string_view(".")
                         : slash == path ? std::string_view("/")
                                         : std::string_view(path, static_cast<size_t>(slash - path));
  if (!dir_fd_ || dir != dir_) {
    dir_.assign(dir);
    // Links are followed, as the listing followed them.
    dir_fd_ = kp::Fd(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd_) {
      *why = g_strerror(errno);
      dir_.clear();
      return kp::Fd();
    }
  }
  const char *name = slash == nullptr ? path : slash + 1;
  kp::Fd fd(::openat(dir_fd_.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 ||
      (S_ISREG(st.st_mode) &&
       ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)) {
    *why = g_strerror(errno);
    return kp::Fd();
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return kp::Fd();
  }
  return fd;
}

bool read_fully(int fd, guint8 *buffer, size_t count, size_t *got)
{
  *got = 0;
  while (*got < count) {
    ssize_t n = ::read(fd, buffer + *got, count - *got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      break;
    *got += static_cast<size_t>(n);
  }
  return true;
}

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
  bool wake;
  {
    std::lock_guard lock(mutex_);
    for (Piece *piece : pieces) {
      if (!piece->first && *piece->method == Method::UNDECIDED)
        held_.push_back(piece);
      else
        queue_.push_back(piece);
    }
    wake = wake_one();
  }
  if (wake)
    work_.notify_one();
}

// With the lock held: whether one more worker is to be woken for the pieces
// queued. The archive thread wakes one at a time; each worker woken wakes
// the next while enough is queued, so that the wake-ups of a batch are made
// by the workers, beside the archive thread.
bool Pool::wake_one()
{
  if (idle_ <= woken_ || queue_.size() <= static_cast<size_t>(woken_) * kPiecesPerWake)
    return false;
  woken_++;
  return true;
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
  if (piece->first && piece->readable()) {
    bool store = not_worth_deflating(piece->size, piece->output_size);
    *piece->method = store ? Method::STORE : Method::DEFLATE;
    if (store)
      piece->output.reset();
    auto later = std::stable_partition(held_.begin(), held_.end(), [piece](Piece *p) {
      return p->method != piece->method;
    });
    queue_.insert(queue_.begin(), later, held_.end());
    if (later != held_.end() && wake_one())
      work_.notify_one();
    held_.erase(later, held_.end());
  }
  piece->done = true;
  if (piece == awaited_ || dropping_)
    done_.notify_all();
}

void Pool::run()
{
  FileOpener opener;
  Deflaters deflaters;

  std::unique_lock lock(mutex_);
  for (;;) {
    while (!stopping_ && queue_.empty()) {
      idle_++;
      work_.wait(lock);
      idle_--;
      // Woken on purpose or not, the count of those on their way drops.
      woken_ = std::max(woken_ - 1, 0);
    }
    if (stopping_)
      break;
    Piece *piece = queue_.front();
    queue_.pop_front();
    bool stored = *piece->method == Method::STORE;
    busy_++;
    bool wake = wake_one();
    lock.unlock();
    if (wake)
      work_.notify_one();
    if (piece->path != nullptr)
      read_whole(opener, piece);
    if (piece->readable()) {
      piece->crc = static_cast<guint32>(libdeflate_crc32(0, piece->data(), piece->size));
      if (!stored)
        compress(deflaters, piece);
    }
    lock.lock();
    busy_--;
    finish(piece);
  }
}

}  // namespace kp::deflate
