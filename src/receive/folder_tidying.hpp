#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "receive/file_saver.hpp"
#include "util/worker_pool.hpp"

namespace skiffline {

// Folders made for files that never came would stay behind as empty clutter in the user's
// Downloads: the sessions closed before all their files arrived, whose empty folders are still
// to go once none of their uploads is under way (none can make a folder after that). Core
// thread only.
class FolderTidying {
 public:
  // Removes on `fileWork` where there is one, else at once.
  FolderTidying(boost::asio::any_io_executor executor, WorkerPool* fileWork)
      : _executor(std::move(executor)), _fileWork(fileWork) {}

  // The folders `saves` made for `sessionId` are to go.
  void note(std::string sessionId, std::shared_ptr<SaveMemory> saves);
  // Removes those of every noted session that `busy` no longer holds.
  void tidyIdle(const std::function<bool(const std::string& sessionId)>& busy);

 private:
  void tidy(const std::string& sessionId, std::shared_ptr<SaveMemory> saves);

  boost::asio::any_io_executor _executor;
  WorkerPool* _fileWork;
  std::vector<std::pair<std::string, std::shared_ptr<SaveMemory>>> _pending;
};

}  // namespace skiffline
