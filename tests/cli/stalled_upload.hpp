#pragma once

#include <filesystem>

#include "support/netns.hpp"
#include "support/program_in_netns.hpp"

namespace skiffline::test {

// Sends the program in `netns` half of a file whose upload saves into `destination`, the rest
// never coming; once most of that half is on disk, stops the program with SIGTERM and expects
// what a stop promises: the exit status 0, the upload cut (its connection closed, a line in the
// log) and its partial file removed, so `destination` is empty again.
void expectSigtermCutsAStalledUpload(Netns& netns, ProgramInNetns& program,
                                     const std::filesystem::path& destination);

}  // namespace skiffline::test
