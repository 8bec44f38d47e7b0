/* Reports every open of the given files (inotify IN_OPEN), for the tests
 * that check a file is never opened: prints "ready" once the watches are in
 * place, then "open <path>" for each open, until it is killed. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

int main(int argc, char** argv) {
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) {
        perror("inotify_init1");
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        if (inotify_add_watch(fd, argv[i], IN_OPEN) < 0) {
            perror(argv[i]);
            return 1;
        }
    }
    printf("ready\n");
    fflush(stdout);
    char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return 0;
        for (char* p = buf; p < buf + n;) {
            const struct inotify_event* ev = (const struct inotify_event*)p;
            /* Watch descriptors are numbered from 1 in the order of the arguments. */
            if ((ev->mask & IN_OPEN) && ev->wd >= 1 && ev->wd < argc) {
                printf("open %s\n", argv[ev->wd]);
                fflush(stdout);
            }
            p += sizeof(struct inotify_event) + ev->len;
        }
    }
}
