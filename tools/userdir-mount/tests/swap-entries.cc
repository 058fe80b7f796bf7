// Exchanges two directory entries atomically, over and over, until killed:
// the hostile user's side of a race against a root tool walking the path.
#include <cstdio>
#include <fcntl.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: swap-entries PATH PATH\n");
        return 2;
    }
    for (;;) {
        if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) {
            std::perror("renameat2");
            return 1;
        }
    }
}
