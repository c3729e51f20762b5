// Keeps the exec's terminal size in step with the login's terminal: once at
// the start, with a few quick retries, and after every window change.
#pragma once

#include <functional>
#include <string>

#include "docker/cli.h"
#include "engine/client.h"
#include "helper/error.h"

namespace docker {

/// A resize operation of the shape of resizeTty.
using ResizeFunc = std::function<helper::Error(Cli& cli, const std::string& exec_id)>;

/// Sends one exec resize, unless height and width are both 0 (then nothing
/// is sent and the result is success). A refusal is logged at debug level
/// ("Error resize", with the error) and returned.
helper::Error resizeTtyTo(engine::Client& client, const std::string& exec_id, unsigned height,
                          unsigned width);

/// resizeTtyTo with the size of cli.Out (0x0 when it is not a terminal).
helper::Error resizeTty(Cli& cli, const std::string& exec_id);

/// Calls resize once; if that fails, starts a retry task and returns at once.
/// The task calls resize up to 5 more times, each 10 ms after the previous
/// attempt, stopping at the first success; when all fail it writes
/// "failed to resize tty, using default size\n" to cli.Err once. The task
/// holds resize until it ends. cli must live until the process ends. The
/// error of a task that cannot be started; the login ends on it.
helper::Error initTtySize(Cli& cli, const std::string& exec_id, ResizeFunc resize);

/// initTtySize with resizeTty, then a watch task that calls resizeTty on
/// every SIGWINCH for the rest of the process. Window changes that arrive
/// while a resize is in progress collapse into one further resize, which
/// reads the size current at that time. on_change, when given, is told
/// each size read after a window change (on the watch task, before the
/// resize is sent). cli must live until the process ends. The error of a
/// task that cannot be started, as initTtySize's.
using SizeFunc = std::function<void(const OutStream::Size& size)>;
helper::Error MonitorTtySize(Cli& cli, const std::string& exec_id, SizeFunc on_change = nullptr);

}  // namespace docker
