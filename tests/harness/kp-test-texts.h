// Texts as the program shows them: a catalogue format filled in, and the
// fixed start of one, which a note shows whatever its arguments.
#pragma once

#include <glib.h>

#include <cstring>
#include <string>

namespace kp::test {

template <typename... Args>
std::string printf_text(const char *format, Args... args)
{
  char *text = g_strdup_printf(format, args...);
  std::string result = text;
  g_free(text);
  return result;
}

// The fixed start of a catalogue format, before its first conversion.
inline std::string format_prefix(const char *format)
{
  return std::string(format, std::strcspn(format, "%"));
}

}  // namespace kp::test
