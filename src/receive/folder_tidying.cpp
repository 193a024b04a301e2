#include "receive/folder_tidying.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "util/logging.hpp"

// GCC 12 takes the recycling allocator Asio uses for coroutine frames for a mismatched
// new/delete pair once WorkerPool::run is inlined here; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace skiffline {

void FolderTidying::note(std::string sessionId, std::shared_ptr<SaveMemory> saves) {
  _pending.emplace_back(std::move(sessionId), std::move(saves));
}

void FolderTidying::tidyIdle(const std::function<bool(const std::string& sessionId)>& busy) {
  for (auto pending = _pending.begin(); pending != _pending.end();) {
    if (busy(pending->first)) {
      ++pending;
      continue;
    }
    tidy(pending->first, std::move(pending->second));
    pending = _pending.erase(pending);
  }
}

void FolderTidying::tidy(const std::string& sessionId, std::shared_ptr<SaveMemory> saves) {
  auto tidy = [saves = std::move(saves), sessionId] {
    try {
      const auto removed = saves->made().removeEmpty();
      if (removed > 0) {
        log::receive()->info("Removed {} empty {} that session {} made", removed,
                             removed == 1 ? "folder" : "folders", sessionId);
      }
    } catch (const std::exception&) {
      // Tidying is a courtesy; a session that could not tidy has still ended.
    }
  };
  if (_fileWork == nullptr) {
    tidy();
    return;
  }
  boost::asio::co_spawn(
      _executor,
      [pool = _fileWork, tidy = std::move(tidy)]() -> boost::asio::awaitable<void> {
        co_await pool->run(tidy);
      },
      boost::asio::detached);
}

}  // namespace skiffline
