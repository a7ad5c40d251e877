/*
 * Hands the process over to zelk_main, whose result becomes the exit status.
 */
#include "core/mainapp.h"

int main() { return zelk_main(); }
