// skiffline: the entry point. It reads the command line and either runs the core with no
// window (--headless), answers --help or --version, or starts the window program.

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli/skiffline_command_line.hpp"

int main(int argc, char* argv[]) {
  const int status = skiffline::cli::runSkiffline(argc, argv);
  // Nothing is torn down, as in the window: the core may still hold a thread at work in
  // OpenSSL (a key made ahead), and OpenSSL's clean-up at exit would crash under it.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
