// Collects the GLib messages (warnings, criticals) that a test provokes, so it
// can check their text instead of letting them reach stderr. Debug and info
// messages (GIO logs some of its own) go to the previous handler.
#pragma once

#include <glib.h>

#include <mutex>
#include <string>
#include <vector>

namespace kp::test {

class GLibLogCapture {
 public:
  struct Message {
    GLogLevelFlags level;
    std::string text;
  };

  GLibLogCapture() { previous_ = g_log_set_default_handler(&GLibLogCapture::handle, this); }
  ~GLibLogCapture() { g_log_set_default_handler(previous_, nullptr); }
  GLibLogCapture(const GLibLogCapture &) = delete;
  GLibLogCapture &operator=(const GLibLogCapture &) = delete;

  std::vector<Message> messages() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

  // How many messages of the level contain the text.
  int count(GLogLevelFlags level, const std::string &text) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto &m : messages_)
      if ((m.level & level) != 0 && m.text.find(text) != std::string::npos)
        n++;
    return n;
  }
  bool has(GLogLevelFlags level, const std::string &text) const { return count(level, text) > 0; }
  bool has_warning(const std::string &text) const { return has(G_LOG_LEVEL_WARNING, text); }
  bool has_critical(const std::string &text) const { return has(G_LOG_LEVEL_CRITICAL, text); }
  size_t size() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }
  void clear()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
  }

 private:
  static void handle(const char *domain, GLogLevelFlags level, const char *message, gpointer data)
  {
    auto *self = static_cast<GLibLogCapture *>(data);
    if ((level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) != 0) {
      self->previous_(domain, level, message, nullptr);
      return;
    }
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->messages_.push_back({static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK),
                               message != nullptr ? message : ""});
  }

  GLogFunc previous_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
};

}  // namespace kp::test
