#pragma once

#include <string>

namespace skiffline {

// The values of the process that are set once at start-up and read for the rest of the run.
// The entry point makes the one set and hands it to whoever reads it. Each is written before
// anything that reads it can run: the folders before the core starts, the alias by the
// controller's start before it hands work to the core thread.
struct ProcessValues {
  // This device's alias for the whole run.
  std::string deviceAlias{};
  // The folder into which received files are saved, and the application's temporary folder.
  std::string defaultDestinationDirectory{};
  std::string defaultCacheDirectory{};
};

}  // namespace skiffline
