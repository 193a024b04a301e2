#include "cli/send_command.hpp"

#include <csignal>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/core_services.hpp"
#include "cli/send_progress.hpp"
#include "client/file_sender.hpp"
#include "controller/skiffline_controller.hpp"
#include "model/dto/file_dto.hpp"
#include "util/log_safe.hpp"

namespace skiffline {
namespace {

namespace asio = boost::asio;

// "10.0.0.5", "10.0.0.5:53317", "fe80::1", "[fe80::1]:53317"; none when it is no address.
std::optional<SendTarget> addressTarget(const std::string& text) {
  boost::system::error_code ec;
  if (asio::ip::make_address(text, ec); !ec) return SendTarget{.address = text};
  std::string host = text;
  std::string port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const auto number = std::stoul(port);
  if (number < 1 || number > 65535) return std::nullopt;
  if (asio::ip::make_address(host, ec); ec) return std::nullopt;
  return SendTarget{.address = host, .port = static_cast<std::uint16_t>(number)};
}

// The first device named `wanted` that the core hears within `wait`; the core listens (and
// announced itself once, asking to be answered) from its start.
std::optional<Device> findByAlias(CoreServices& core, const std::string& wanted,
                                  std::chrono::seconds wait) {
  auto found = std::make_shared<std::promise<std::optional<Device>>>();
  auto future = found->get_future();
  asio::post(core.loop(), [&core, wanted, wait, found] {
    auto& devices = core.controller()->devices();
    auto timer = std::make_shared<asio::steady_timer>(core.loop(), wait);
    auto done = std::make_shared<bool>(false);
    const auto finish = [found, done, timer](std::optional<Device> device) {
      if (std::exchange(*done, true)) return;
      timer->cancel();
      found->set_value(std::move(device));
    };
    const auto look = [wanted, finish](const std::vector<Device>& heard) {
      for (const auto& device : heard) {
        if (device.alias == wanted) return finish(device);
      }
    };
    const auto id = devices.observe(look);
    timer->async_wait([finish, &devices, id](boost::system::error_code) {
      devices.unobserve(id);
      finish(std::nullopt);
    });
    look(devices.items());
  });
  return future.get();
}

}  // namespace

int runSendCommand(const SendCommand& command, std::ostream& out, std::ostream& err,
                   bool terminal) {
  registerFileDtoMapper();
  std::vector<OfferedFile> files;
  try {
    if (command.text) {
      files.push_back(offeredText(*command.text));
    } else {
      files = collectOfferedFiles(command.paths);
    }
  } catch (const std::runtime_error& error) {  // NoSuchFile, BadTextMessage
    err << "skiffline send: " << error.what() << std::endl;
    return kSendUsageError;
  }
  if (files.empty()) {
    err << "skiffline send: nothing to send: the folders hold no files" << std::endl;
    return kSendUsageError;
  }
  // The core of this process, with no server: its discovery finds the device named, its
  // identity and its one outbound TLS set-up send the files. Never destroyed, as in the other
  // commands: the process ends right after.
  auto* values = new ProcessValues{};
  auto* core = new CoreServices(*values, CoreSettings{.serve = false});
  core->start();
  auto target = addressTarget(command.to);
  if (!target) {
    const auto device = findByAlias(*core, command.to, command.wait);
    if (!device) {
      err << "skiffline send: no device named \"" << command.to << "\" was heard within "
          << command.wait.count() << " s" << std::endl;
      return kSendUsageError;
    }
    target = sendTargetOf(*device);
    if (!target) {
      err << "skiffline send: " << command.to << " announces a port no server can have"
          << std::endl;
      return kSendUsageError;
    }
  }

  SendProgress progress(out, terminal);
  std::promise<Transfer> ended;
  auto result = ended.get_future();
  asio::post(core->loop(), [&] {
    auto sender = core->controller()->makeSender(*target, std::move(files));
    sender->onEvent([&progress](const TransferEvent& event) { progress.apply(event); });
    // Ctrl-C cancels: the receiver is told, and removes what it has of the file under way.
    auto interrupt = std::make_shared<asio::signal_set>(core->loop(), SIGINT, SIGTERM);
    interrupt->async_wait([sender](boost::system::error_code ec, int) {
      if (!ec) sender->cancel();
    });
    asio::co_spawn(core->loop(), sender->run(), [sender, interrupt, &ended](std::exception_ptr) {
      interrupt->cancel();
      ended.set_value(sender->transfer());
    });
  });
  const auto transfer = result.get();
  // Mostly the receiver's own words ("message" of its answer): never raw to a terminal.
  if (!transfer.message.empty())
    err << "skiffline send: " << logSafe(transfer.message) << std::endl;
  progress.summary(transfer);
  return transfer.state == TransferState::done ? kSendAllSent : kSendNotAllSent;
}

}  // namespace skiffline
