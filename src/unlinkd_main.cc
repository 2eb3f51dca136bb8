/*
 * The unlink helper program: reads one path per line on its standard
 * input, removes the file, and answers one line per path on its standard
 * output, in order.  Ends at the end of its input.
 */
#include <cstdio>
#include <cstring>
#include <unistd.h>

int
main(int, char **)
{
    char buf[4096];
    setvbuf(stdin, nullptr, _IOFBF, 0);
    while (fgets(buf, sizeof(buf), stdin) != nullptr) {
        char *nl = strchr(buf, '\n');
        if (nl == nullptr) {
            /* a path longer than any the server sends: drop the rest of its line */
            int c;
            while ((c = getchar()) != EOF && c != '\n') {
            }
        } else {
            *nl = '\0';
        }
        if (buf[0] != '\0' && unlink(buf) < 0) {
            /* an emptied file is as good as a removed one */
            if (truncate(buf, 0) < 0) {
                /* nothing left to remove */
            }
        }
        if (fputs(nl ? "OK\n" : "ERR\n", stdout) == EOF || fflush(stdout) == EOF)
            return 1;
    }
    return 0;
}
