// Deflate on every core for the backup writer. A small file is opened, read
// and compressed whole by a worker thread; a large one is read by the archive
// thread in pieces that the workers compress. The archive thread writes the
// results in file order. Each piece after a file's first is primed with the
// 32 KiB before it and every piece but the last ends with a sync flush, so
// the pieces of a file join into one deflate stream. A file whose first
// piece deflate cannot shrink is stored instead.
#pragma once

#include <glib.h>

#include "kp-holders.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kp::deflate {

// Pieces are this large at most; deflate looks back this far.
constexpr size_t kPieceSize = 256 * 1024;
constexpr size_t kDictionarySize = 32 * 1024;

enum class Method { UNDECIDED, DEFLATE, STORE };

// Opens listed files for reading. Each is reached from the descriptor of
// its directory, which is kept for the next file of the same directory. The
// open does not wait and what it opened is checked, so that a pipe put in
// the file's place after the listing cannot stall the backup. A path longer
// than the system opens is refused, as the restore could not place it. One
// thread uses an opener at a time.
class FileOpener {
 public:
  // The file open for reading, or no descriptor and *why says why.
  kp::Fd open(const char *path, std::string *why);

 private:
  std::string dir_;
  kp::Fd dir_fd_;
};

// Reads until count bytes are in or the file ends; false on a read error.
bool read_fully(int fd, guint8 *buffer, size_t count, size_t *got);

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

  // A small file's first piece, which the worker opens and reads itself into
  // an input of capacity bytes. The file is whole in the piece when it ends
  // before the capacity is filled; otherwise it is left open in fd.
  const char *path = nullptr;
  kp::Fd fd;
  std::string unreadable;  // why it could not be opened: the piece holds nothing
  bool read_failed = false;

  std::unique_ptr<guint8[]> output;  // raw deflate, unless the file is stored
  size_t output_size = 0;
  guint32 crc = 0;  // of the data
  bool done = false;

  const guint8 *data() const { return input.get() + dictionary; }
  bool readable() const { return unreadable.empty() && !read_failed; }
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
  bool wake_one();

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Piece *> queue_;
  std::vector<Piece *> held_;
  int busy_ = 0;
  int idle_ = 0;
  int woken_ = 0;  // told to wake, not yet running
  Piece *awaited_ = nullptr;  // the one piece the archive thread waits for
  bool dropping_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kp::deflate
