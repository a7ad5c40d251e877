/*
 * Hands the arguments after the program name to romtool_run.
 */
#include <string>
#include <vector>

#include "hosted/romtool/romtool.h"

int main(int argc, char** argv) { return romtool_run(std::vector<std::string>(argv + 1, argv + argc)); }
