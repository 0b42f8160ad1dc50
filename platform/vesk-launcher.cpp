// Stand-in for the device's preloading launcher: loads the application's
// shared object and calls its main with the command line unchanged.
#include <dlfcn.h>
#include <libgen.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

using AppMain = int (*)(int, char **);

std::string self_dir()
{
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0)
    return ".";
  buf[n] = '\0';
  return dirname(buf);
}

}  // namespace

int main(int argc, char **argv)
{
  const char *name = "vesk-backup";
  // Next to the launcher in the build tree, in the library directory once installed.
  const std::string candidates[] = {
      self_dir() + "/" + name + ".so",
      std::string(KP_APP_LIBDIR) + "/" + name + ".so",
  };
  for (const auto &path : candidates) {
    if (access(path.c_str(), R_OK) != 0)
      continue;
    // Run from the build tree, the program takes its icons from there too
    // (the toolkit adds this directory to the icon theme).
    if (&path == &candidates[0]) {
      std::string icons = self_dir() + "/../data/icons";
      if (access(icons.c_str(), R_OK) == 0)
        setenv("VESK_BACKUP_ICON_DIR", icons.c_str(), 0);
    }
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "%s: %s\n", name, dlerror());
      return 1;
    }
    auto app_main = reinterpret_cast<AppMain>(dlsym(handle, "main"));
    if (app_main == nullptr) {
      std::fprintf(stderr, "%s: %s exports no main\n", name, path.c_str());
      return 1;
    }
    return app_main(argc, argv);
  }
  std::fprintf(stderr, "%s: cannot find %s.so\n", name, name);
  return 1;
}
