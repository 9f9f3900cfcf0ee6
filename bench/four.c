/* The baseline of the whole-process figures: a static C program that prints
 * four lines, the size of the version text, and ends. */
#include <unistd.h>

static const char kText[] =
    "App Version: 2.2.4.0\n"
    "Build Date: Tue Dec 16 01:39:50 UTC 2026\n"
    "Branch Name: main\n"
    "Commit ID: 0123456789abcdef0123456789abcdef01234567\n";

int main(void) {
    ssize_t n = write(STDOUT_FILENO, kText, sizeof kText - 1);
    return n == (ssize_t)(sizeof kText - 1) ? 0 : 1;
}
