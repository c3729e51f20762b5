// The multiplexed attach stream of an exec without a terminal: frames of an
// 8-byte header (type, three unused bytes, big-endian payload length) and the
// payload. Types 0 (stdin) and 1 (stdout) go to the output destination, 2
// (stderr) to the error destination, 3 carries an error message from the
// engine.
#pragma once

#include <cstddef>

#include "helper/error.h"
#include "platform/io.h"

namespace docker {

/// The demultiplexer's initial buffer: 32 KiB of payload, the header and one.
inline constexpr size_t kDemuxBufferSize = 32 * 1024 + 8 + 1;

/// Reads frames from src until it ends and writes each payload to its
/// destination in a single write. Returns none at the end of src (a partial
/// frame there is dropped), else the first of: a read or write error,
/// "short write", "Unrecognized input header: <type>" for a type above 3,
/// "error from daemon in stream: <payload>" for a type 3 frame.
/// The buffer starts at kDemuxBufferSize and grows to L + 9 for a payload of
/// L bytes that does not fit; frames already buffered are handled without
/// reading again. A null destination drops the payloads routed to it.
helper::Error demultiplexStream(platform::Writer* out, platform::Writer* err,
                                platform::Reader& src);

}  // namespace docker
