// RAII holders for the C objects the program works with: GObject references,
// g_free'd memory, GError records and file descriptors.
#pragma once

#include <glib-object.h>
#include <memory>
#include <unistd.h>
#include <utility>

namespace kp {

template <typename T>
struct ObjectDeleter {
  void operator()(T *p) const { g_object_unref(p); }
};

// Owns one reference to a GObject.
template <typename T>
using Ref = std::unique_ptr<T, ObjectDeleter<T>>;

// Takes over a reference the caller already owns (a "new" or "dup" result).
template <typename T>
Ref<T> adopt(T *p)
{
  return Ref<T>(p);
}

// Takes a new reference of its own.
template <typename T>
Ref<T> ref(T *p)
{
  return Ref<T>(p != nullptr ? static_cast<T *>(g_object_ref(p)) : nullptr);
}

struct FreeDeleter {
  void operator()(void *p) const { g_free(p); }
};

// Memory released with g_free: strings and byte blocks from GLib.
template <typename T = char>
using Owned = std::unique_ptr<T, FreeDeleter>;
using CharPtr = Owned<char>;

// Owns a pointer released with a C function of its own (kp_backup_info_unref,
// gtk_tree_path_free, …): kp::Unique<GtkTreePath, gtk_tree_path_free>.
template <auto Release>
struct ReleaseDeleter {
  template <typename T>
  void operator()(T *p) const
  {
    Release(p);
  }
};
template <typename T, auto Release>
using Unique = std::unique_ptr<T, ReleaseDeleter<Release>>;

struct StrvDeleter {
  void operator()(char **v) const { g_strfreev(v); }
};
using Strv = std::unique_ptr<char *, StrvDeleter>;

// Holds a GError, and hands out the GError** that C functions fill.
class Error {
 public:
  Error() = default;
  explicit Error(GError *e) : error_(e) {}
  Error(const Error &) = delete;
  Error &operator=(const Error &) = delete;
  Error(Error &&o) noexcept : error_(std::exchange(o.error_, nullptr)) {}
  Error &operator=(Error &&o) noexcept
  {
    if (this != &o) {
      reset();
      error_ = std::exchange(o.error_, nullptr);
    }
    return *this;
  }
  ~Error() { reset(); }

  GError **out()
  {
    reset();
    return &error_;
  }
  GError *get() const { return error_; }
  GError *operator->() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }
  bool matches(GQuark domain, int code) const { return g_error_matches(error_, domain, code); }
  const char *message() const { return error_ != nullptr ? error_->message : ""; }
  // Gives the error to a caller's GError** (or drops it when that is null).
  void propagate(GError **dest) { g_propagate_error(dest, std::exchange(error_, nullptr)); }
  GError *release() { return std::exchange(error_, nullptr); }
  void reset()
  {
    if (error_ != nullptr)
      g_error_free(std::exchange(error_, nullptr));
  }

 private:
  GError *error_ = nullptr;
};

// Owns a file descriptor; -1 is none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd &operator=(Fd &&o) noexcept
  {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1)
  {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace kp
