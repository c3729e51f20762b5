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

/// The largest piece of a payload written at once.
inline constexpr size_t kDemuxPieceSize = 32 * 1024;
/// The demultiplexer's buffer, which never grows: a piece, the header and one.
inline constexpr size_t kDemuxBufferSize = kDemuxPieceSize + 8 + 1;

/// Reads frames from src until it ends and writes each payload to its
/// destination: a payload of up to kDemuxPieceSize bytes in a single write,
/// a longer one in writes of kDemuxPieceSize bytes, the last holding the
/// rest. Returns none at the end of src (a partial piece there is dropped),
/// else the first of: a read or write error, "short write", "Unrecognized
/// input header: <type>" for a type above 3, "error from daemon in stream:
/// <payload>" for a type 3 frame (its first piece only). Frames already
/// buffered are handled without reading again. A null destination drops the
/// payloads routed to it.
helper::Error demultiplexStream(platform::Writer* out, platform::Writer* err,
                                platform::Reader& src);

/// demultiplexStream with the same bytes, pieces, ends and errors, but each
/// piece staged in a pipe of its own with splice(2) from src.SpliceFd()
/// (after src's Buffered() bytes, which are read) and spliced on to a
/// destination's SpliceFd(); a destination without one gets the piece in
/// one Write. Headers are read, 8 bytes at a time. An end that splice(2)
/// refuses is copied instead for the rest of the stream. Output in bulk
/// waits a moment on the socket to gather (under a millisecond), and whole
/// pieces that came together go on together; none is held while the relay
/// waits for the engine. *spliced, when given, tells whether any payload
/// went through splice(2).
helper::Error DemultiplexSpliced(platform::Writer* out, platform::Writer* err,
                                 platform::Reader& src, bool* spliced = nullptr);

}  // namespace docker
