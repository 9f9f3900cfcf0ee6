/*
 * Hands argc and argv to tolvi::Main; its result becomes the exit status.
 */
#include "tolvi/entry.hpp"

int main(int argc, char** argv) {
    return tolvi::Main(argc, argv);
}
