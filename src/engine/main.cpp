/*
 * Prints the version for --version or -V; any other start reports that it cannot run yet and
 * returns 1.
 */
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--version") == 0 || strcmp(argv[i], "-V") == 0) {
            printf("kiv-agent %s\n", KIV_VERSION);
            return 0;
        }
    fprintf(stderr, "kiv-agent: not yet runnable\n");
    return 1;
}
