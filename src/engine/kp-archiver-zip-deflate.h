// Deflate on every core for the backup writer. The archive thread reads each
// file in pieces and hands them to the pool; worker threads compress them;
// the archive thread writes the results in file order. Each piece after a
// file's first is primed with the 32 KiB before it and every piece but the
// last ends with a sync flush, so the pieces of a file join into one deflate
// stream. A file whose first piece deflate cannot shrink is stored instead.
#pragma once

#include <glib.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kp::deflate {

// Pieces are this large at most; deflate looks back this far.
constexpr size_t kPieceSize = 256 * 1024;
constexpr size_t kDictionarySize = 32 * 1024;

enum class Method { UNDECIDED, DEFLATE, STORE };

// One piece of a file's data behind the dictionary that precedes it. The
// archive thread owns it; a worker writes the results once it is submitted
// until the pool reports it done.
struct Piece {
  std::unique_ptr<guint8[]> input;  // dictionary, then data
  size_t dictionary = 0;
  size_t size = 0;  // of the data
  size_t capacity = 0;  // of the input
  bool first = false;
  bool last = false;
  Method *method = nullptr;  // the file's, shared by its pieces

  std::unique_ptr<guint8[]> output;  // raw deflate, unless the file is stored
  size_t output_size = 0;
  guint32 crc = 0;  // of the data
  bool done = false;

  const guint8 *data() const { return input.get() + dictionary; }
};

class Pool {
 public:
  explicit Pool(unsigned threads);
  ~Pool();
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;

  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

  // Hands pieces over, in file order; one wake-up for them all. A later
  // piece of a file waits until its first piece has decided how the file is
  // written, so no core deflates what will be stored.
  void submit(const std::vector<Piece *> &pieces);
  // True once the piece is done; false when the timeout (microseconds)
  // passed first.
  bool wait(Piece *piece, gint64 timeout);
  // Forgets the pieces not yet begun and waits for those being compressed, so
  // that the caller may free them all.
  void drop();

 private:
  void run();
  void finish(Piece *piece);

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Piece *> queue_;
  std::vector<Piece *> held_;
  int busy_ = 0;
  int idle_ = 0;
  Piece *awaited_ = nullptr;  // the one piece the archive thread waits for
  bool dropping_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kp::deflate
