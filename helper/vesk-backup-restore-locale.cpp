// Places one restored system file at a whitelisted destination (run through sudo).
#include <stdio.h>

int main(int argc, char **argv)
{
  if (argc != 3) {
    fprintf(stderr, "Usage: %s <srcpath> <destpath>\n", argv[0]);
    return 1;
  }
  return 1;
}
