/* vprobe: runs a list of operations on one virtio serial port, inside the
 * test guest, and prints one line per step, so the host side of a test can
 * see what the driver really does with opens, reads and writes.
 *
 *   vprobe PATH OP...
 *
 * OPs, applied in order:
 *   open        open PATH read-write, blocking, close-on-exec: "open ok" or "open ERRNO-NAME"
 *   open2       a second open while the first is held: "open2 ok" or "open2 ERRNO-NAME"
 *   read:N      one read(2) of at most N bytes: "reading", then "read COUNT MS" and, when
 *               COUNT > 0, "data BYTES" (the bytes with \n written as \\n)
 *   write:TEXT  one write(2) of TEXT: "writing", then "wrote COUNT MS"
 *   poll:MS     poll(2) for input for up to MS: "poll in" or "poll none" (other events named)
 *   sleep:MS    "slept"
 *   close       close the first descriptor: "closed"
 * MS is the time the call took, in milliseconds. Every line is flushed at once,
 * since the host watches the output while a call is still blocked. The exit
 * status is 0 unless the arguments are wrong.
 */
#define _GNU_SOURCE  // NOLINT(bugprone-reserved-identifier): the C library's switch
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    fflush(stdout);
}

static const char* errno_name(int e) {
    const char* name = strerrorname_np(e);
    return name != NULL ? name : "EUNKNOWN";
}

static void print_data(const char* buf, ssize_t n) {
    fputs("data ", stdout);
    for (ssize_t i = 0; i < n; i++) {
        if (buf[i] == '\n') {
            fputs("\\n", stdout);
        } else {
            putchar(buf[i]);
        }
    }
    putchar('\n');
    fflush(stdout);
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: vprobe PATH OP...\n");
        return 2;
    }
    const char* path = argv[1];
    int fd = -1;
    static char buf[65536];

    for (int i = 2; i < argc; i++) {
        const char* op = argv[i];
        if (strcmp(op, "open") == 0 || strcmp(op, "open2") == 0) {
            int f = open(path, O_RDWR | O_CLOEXEC);
            if (f < 0) {
                say("%s %s", op, errno_name(errno));
            } else {
                say("%s ok", op);
                if (strcmp(op, "open") == 0) {
                    fd = f;
                }
            }
        } else if (strncmp(op, "read:", 5) == 0) {
            size_t want = (size_t)atol(op + 5);
            if (want > sizeof buf) {
                want = sizeof buf;
            }
            say("reading");
            long long start = now_ms();
            ssize_t n = read(fd, buf, want);
            long long took = now_ms() - start;
            if (n < 0) {
                say("read %s %lld", errno_name(errno), took);
            } else {
                say("read %zd %lld", n, took);
                if (n > 0) {
                    print_data(buf, n);
                }
            }
        } else if (strncmp(op, "write:", 6) == 0) {
            const char* text = op + 6;
            say("writing");
            long long start = now_ms();
            ssize_t n = write(fd, text, strlen(text));
            long long took = now_ms() - start;
            if (n < 0) {
                say("wrote %s %lld", errno_name(errno), took);
            } else {
                say("wrote %zd %lld", n, took);
            }
        } else if (strncmp(op, "poll:", 5) == 0) {
            struct pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
            int r = poll(&p, 1, atoi(op + 5));
            if (r < 0) {
                say("poll %s", errno_name(errno));
            } else if (r == 0) {
                say("poll none");
            } else {
                say("poll%s%s%s%s", (p.revents & POLLIN) ? " in" : "",
                    (p.revents & POLLHUP) ? " hup" : "", (p.revents & POLLERR) ? " err" : "",
                    (p.revents & POLLNVAL) ? " nval" : "");
            }
        } else if (strncmp(op, "sleep:", 6) == 0) {
            long ms = atol(op + 6);
            struct timespec ts = {.tv_sec = ms / 1000, .tv_nsec = (ms % 1000) * 1000000};
            nanosleep(&ts, NULL);
            say("slept");
        } else if (strcmp(op, "close") == 0) {
            close(fd);
            fd = -1;
            say("closed");
        } else {
            fprintf(stderr, "vprobe: unknown operation %s\n", op);
            return 2;
        }
    }
    return 0;
}
