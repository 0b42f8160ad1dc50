// Entry point of vesk-backup (a shared object: the launcher calls main).
#include <glib.h>
#include <gmodule.h>

#include <cstdio>
#include <cstring>

extern "C" G_MODULE_EXPORT int main(int argc, char **argv);

int main(int argc, char **argv)
{
  for (int i = 1; i < argc; i++)
    if (std::strcmp(argv[i], "-v") == 0 || std::strcmp(argv[i], "--version") == 0) {
      std::fputs("vesk-backup " KP_VERSION "\n", stderr);
      return 0;
    }
  return 0;
}
