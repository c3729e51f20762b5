#include "docker/tty.h"

#include <signal.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "helper/log.h"
#include "helper/thread.h"
#include "platform/signals.h"

namespace docker {
namespace {

constexpr int kResizeRetries = 5;
constexpr std::chrono::milliseconds kResizeRetryInterval{10};

// The retry task's body.
void RetryResize(Cli& cli, const std::string& exec_id, const ResizeFunc& resize) {
  for (int i = 0; i < kResizeRetries; ++i) {
    std::this_thread::sleep_for(kResizeRetryInterval);
    if (!resize(cli, exec_id)) return;
  }
  static constexpr std::string_view kLine = "failed to resize tty, using default size\n";
  (void)cli.Err->Write(kLine.data(), kLine.size());
}

}  // namespace

helper::Error resizeTtyTo(engine::Client& client, const std::string& exec_id, unsigned height,
                          unsigned width) {
  if (height == 0 && width == 0) return {};
  helper::Error err = client.ExecResize(exec_id, height, width);
  if (err) helper::LogDebug().Err(err).Msg("Error resize");
  return err;
}

helper::Error resizeTty(Cli& cli, const std::string& exec_id) {
  OutStream::Size size = cli.Out->TtySize();
  return resizeTtyTo(*cli.Client, exec_id, size.height, size.width);
}

helper::Error initTtySize(Cli& cli, const std::string& exec_id, ResizeFunc resize) {
  if (!resize(cli, exec_id)) return {};
  return helper::StartThread(
      [&cli, exec_id, resize = std::move(resize)] { RetryResize(cli, exec_id, resize); });
}

helper::Error MonitorTtySize(Cli& cli, const std::string& exec_id, SizeFunc on_change) {
  // Room for one: changes during a resize leave at most one pending signal,
  // and the resize it triggers reads the size current by then. Registered
  // before the first resize, so that a window change while that request is
  // under way is not lost (it costs at most one more resize).
  auto queue = std::make_shared<platform::SignalQueue>(1);
  if (helper::Error err = platform::NotifySignals(queue, {SIGWINCH})) {
    // The size is still sent once; only window changes go unnoticed.
    helper::LogWarn().Err(err).Msg("Not following window changes");
  }
  if (helper::Error err = initTtySize(cli, exec_id, resizeTty)) return err;
  return helper::StartThread([&cli, exec_id, queue, on_change] {
    while (queue->Take()) {
      const OutStream::Size size = cli.Out->TtySize();
      if (on_change) on_change(size);
      (void)resizeTtyTo(*cli.Client, exec_id, size.height, size.width);
    }
  });
}

}  // namespace docker
