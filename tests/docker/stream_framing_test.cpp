/*
 * Checks two relays that split a framed byte stream into stdout and stderr: demultiplexStream,
 * which copies through a buffer, and DemultiplexSpliced, which can move payload between
 * descriptors. The copying relay is tested first, against scripted sources and recording writers
 * that log into one shared transcript, so the order of reads and writes is checked as well as the
 * bytes. The spliced relay then runs over real sockets, pipes and files, with helper threads
 * feeding and draining them, and its results are compared with those of the copying relay. Later
 * tests cover stalls while waiting for input and a reader that has gone.
 */
#include "docker/stream_framing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "helper/fd.h"
#include "support/ends.h"
#include "support/stream_frames.h"

namespace docker {
namespace {

using testsupport::Frame;

// A source that hands out scripted chunks (split when a read offers less
// room) and then the end, noting each read in a shared transcript and the
// room each read offered.
class ScriptedSource : public platform::Reader {
 public:
  struct Chunk {
    // Not explicit and with an empty error by default, so the case tables can write a chunk as a
    // bare brace list around a string.
    Chunk(std::string b, helper::Error e = {}) : bytes(std::move(b)), err(std::move(e)) {}
    std::string bytes;
    helper::Error err;  // returned with the chunk's last bytes
  };
  ScriptedSource(std::vector<Chunk> chunks, std::vector<std::string>* transcript)
      : chunks_(chunks.begin(), chunks.end()), transcript_(transcript) {}

  platform::IoResult Read(char* buf, size_t len) override {
    // Logged before anything else, so the read that meets the end or an error leaves an entry too.
    // That is why the expected transcripts of clean ends finish with "read".
    transcript_->push_back("read");
    offered.push_back(len);
    // A source that has run out reports the end again on each further read, so a relay that reads
    // once more after an end gets a defined answer.
    if (chunks_.empty()) return {0, helper::Error::Eof()};
    Chunk& c = chunks_.front();
    size_t n = std::min(len, c.bytes.size());
    c.bytes.copy(buf, n);
    c.bytes.erase(0, n);
    // A chunk larger than the room keeps its error back. With 13 bytes and room for 8, the first
    // read returns 8 and no error, the second returns 5 together with the error.
    if (!c.bytes.empty()) return {n, {}};
    // Copied out first, because pop_front destroys the chunk that c refers to.
    helper::Error err = c.err;
    chunks_.pop_front();
    return {n, err};
  }
  // The room asked for in each read, not the bytes delivered. The tests compare it with
  // kDemuxBufferSize to show that the buffer stays at its fixed size.
  std::vector<size_t> offered;

 private:
  std::deque<Chunk> chunks_;
  // Not owned; the vector has to outlive the source and is shared with the writers of the same
  // test.
  std::vector<std::string>* transcript_;
};

// A destination that notes each write; it may take only `room` bytes or fail.
class RecordingWriter : public platform::Writer {
 public:
  RecordingWriter(std::string name, std::vector<std::string>* transcript)
      : name_(std::move(name)), transcript_(transcript) {}
  platform::IoResult Write(const char* buf, size_t len) override {
    // Tested before the transcript is touched, so a failed write leaves no entry and the last one
    // remains the read before it.
    if (fail) return {0, helper::Error("disk on fire")};
    // Taking fewer bytes is reported by the count alone, without an error. It is up to the relay
    // to notice the difference and turn it into "short write".
    size_t n = std::min(len, room);
    transcript_->push_back(name_ + ":" + std::string(buf, n));
    return {n, {}};
  }
  // A limit for each call, not a total: it isn't used up by earlier writes.
  size_t room = SIZE_MAX;
  bool fail = false;

 private:
  std::string name_;
  std::vector<std::string>* transcript_;
};

// Compares the whole transcript, so a case fails if bytes go to the wrong writer, if a write comes
// before its payload is complete, or if the relay reads again after an error.
TEST(DemultiplexStreamTest, Frames) {
  const std::string f1 = Frame(1, "hello");
  struct Case {
    std::string name;
    std::vector<ScriptedSource::Chunk> chunks;
    std::vector<std::string> transcript;
    std::string error;  // empty: a clean end
  };
  // f1 is 13 bytes: an 8-byte header and "hello". Cut at 10, the first read brings the header and
  // "he"; nothing is written until the second read completes the payload, hence "read", "read",
  // "out:hello". A stream that ends in the middle of a frame counts as a clean end, and its
  // incomplete payload is dropped without a write.
  const Case cases[] = {
      {"empty stream", {}, {"read"}, ""},
      {"routing of types 0, 1 and 2",
       {{Frame(0, "in")}, {Frame(1, "out")}, {Frame(2, "err")}},
       {"read", "out:in", "read", "out:out", "read", "err:err", "read"},
       ""},
      {"header split across reads",
       {{f1.substr(0, 3)}, {f1.substr(3)}},
       {"read", "read", "out:hello", "read"},
       ""},
      {"payload split across reads",
       {{f1.substr(0, 10)}, {f1.substr(10)}},
       {"read", "read", "out:hello", "read"},
       ""},
      {"two frames in one read",
       {{Frame(1, "a") + Frame(2, "b")}},
       {"read", "out:a", "err:b", "read"},
       ""},
      {"frame and end in one read",
       {{Frame(1, "last"), helper::Error::Eof()}},
       {"read", "out:last", "read"},
       ""},
      {"empty payload", {{Frame(1, "") + Frame(1, "x")}}, {"read", "out:", "out:x", "read"}, ""},
      {"end inside a header", {{f1.substr(0, 5)}}, {"read", "read"}, ""},
      {"end inside a payload", {{f1.substr(0, 10)}}, {"read", "read"}, ""},
      {"end inside a second frame", {{f1 + f1.substr(0, 9)}}, {"read", "out:hello", "read"}, ""},
      {"type 7", {{Frame(7, "x") + f1}}, {"read"}, "Unrecognized input header: 7"},
      {"type 255", {{Frame(255, "x")}}, {"read"}, "Unrecognized input header: 255"},
      {"type 3 is the engine's error",
       {{Frame(3, "no such exec") + f1}},
       {"read"},
       "error from daemon in stream: no such exec"},
      {"type 3 after a frame",
       {{f1}, {Frame(3, "gone")}},
       {"read", "out:hello", "read"},
       "error from daemon in stream: gone"},
      {"read error",
       {{f1.substr(0, 4), helper::Error("connection reset")}},
       {"read"},
       "connection reset"},
      {"read error inside a payload",
       {{f1.substr(0, 9)}, {"", helper::Error("connection reset")}},
       {"read", "read"},
       "connection reset"},
  };
  for (const Case& c : cases) {
    // One vector for the source and both writers puts reads and writes in a single sequence;
    // separate logs would lose their relative order.
    std::vector<std::string> transcript;
    ScriptedSource src(c.chunks, &transcript);
    RecordingWriter out("out", &transcript);
    RecordingWriter err("err", &transcript);
    helper::Error result = demultiplexStream(&out, &err, src);
    EXPECT_EQ(result.message(), c.error) << c.name;
    EXPECT_EQ(transcript, c.transcript) << c.name;
  }
}

TEST(DemultiplexStreamTest, DestinationFailures) {
  for (bool fail : {false, true}) {
    std::vector<std::string> transcript;
    // Two frames in one read: the second, "more", must not be written once the first has failed,
    // although it is already in the buffer.
    ScriptedSource src({{Frame(2, "hello") + Frame(2, "more")}}, &transcript);
    RecordingWriter out("out", &transcript);
    RecordingWriter err("err", &transcript);
    err.room = 3;
    err.fail = fail;
    helper::Error result = demultiplexStream(&out, &err, src);
    EXPECT_EQ(result.message(), fail ? "disk on fire" : "short write") << "fail=" << fail;
    // With room for 3 of the 5 bytes the last entry is "err:hel". In the failing round no write is
    // logged, so the read is last.
    EXPECT_EQ(transcript.back(), fail ? "read" : "err:hel") << "fail=" << fail;
  }
}

TEST(DemultiplexStreamTest, MissingDestinationDropsItsFrames) {
  std::vector<std::string> transcript;
  // The dropped frame comes first, so "kept" only arrives if the relay steps over the unwanted
  // payload by exactly its length.
  ScriptedSource src({{Frame(2, "dropped") + Frame(1, "kept")}}, &transcript);
  RecordingWriter out("out", &transcript);
  EXPECT_FALSE(demultiplexStream(&out, nullptr, src));
  EXPECT_EQ(transcript, (std::vector<std::string>{"read", "out:kept", "read"}));
}

TEST(DemultiplexStreamTest, LongFrameIsWrittenInPiecesFromAFixedBuffer) {
  const size_t large = 100000;
  std::string payload(large, 'x');
  // Puts a changing letter at each 997th byte, for example 'a' at 0 and 'j' at 997 (997 % 26 is
  // 9), so that lost or swapped pieces would show in a payload otherwise made of 'x'.
  for (size_t i = 0; i < large; i += 997) payload[i] = static_cast<char>('a' + i % 26);

  std::vector<std::string> transcript;
  ScriptedSource src({{Frame(1, payload) + Frame(2, "tail")}}, &transcript);
  RecordingWriter out("out", &transcript);
  RecordingWriter err("err", &transcript);
  EXPECT_FALSE(demultiplexStream(&out, &err, src));

  std::string joined;
  size_t writes = 0;
  for (const std::string& entry : transcript) {
    if (entry.rfind("out:", 0) != 0) continue;
    // The 4 taken off is the length of the "out:" prefix that the writer adds to its entries.
    EXPECT_LE(entry.size() - 4, kDemuxPieceSize);
    joined += entry.substr(4);
    ++writes;
  }
  EXPECT_EQ(joined, payload);
  // Division rounded up: whole pieces and one shorter rest. If a piece were 30000 bytes, 100000
  // bytes would need 4 writes. More writes would mean that pieces go out before they are full.
  EXPECT_EQ(writes, (large + kDemuxPieceSize - 1) / kDemuxPieceSize);
  // The last entry is the read that finds the end, so the tail frame is the one before it. It
  // proves that the relay found the next header after the long payload.
  EXPECT_EQ(transcript.end()[-2], "err:tail");
  for (size_t room : src.offered) EXPECT_LE(room, kDemuxBufferSize) << "the buffer grew";
}

// Guards the boundary: a payload of exactly one or two pieces must not be followed by an empty
// write, and one byte more must give a piece of its own.
TEST(DemultiplexStreamTest, PieceSizeSplitsExactly) {
  struct Case {
    size_t len;
    std::vector<size_t> pieces;
  } cases[] = {
      {kDemuxPieceSize, {kDemuxPieceSize}},
      {kDemuxPieceSize + 1, {kDemuxPieceSize, 1}},
      {2 * kDemuxPieceSize, {kDemuxPieceSize, kDemuxPieceSize}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> transcript;
    ScriptedSource src({{Frame(1, std::string(c.len, 'y'))}}, &transcript);
    RecordingWriter out("out", &transcript);
    EXPECT_FALSE(demultiplexStream(&out, nullptr, src)) << c.len;
    std::vector<size_t> pieces;
    for (const std::string& entry : transcript) {
      if (entry.rfind("out:", 0) == 0) pieces.push_back(entry.size() - 4);
    }
    EXPECT_EQ(pieces, c.pieces) << c.len;
  }
}

TEST(DemultiplexStreamTest, HeaderClaimingFourGibibytesNeedsNoMemoryForIt) {
  // The frame is cut off after a few pieces; what arrived went out, and the
  // buffer never grew towards the claimed length.
  std::string frame = Frame(1, std::string(3 * kDemuxPieceSize + 10, 'z'));
  // Bytes 4 to 7 of the header hold the payload length, highest byte first, so this claims
  // 4294967295 bytes while only three pieces and 10 bytes follow.
  frame[4] = frame[5] = frame[6] = frame[7] = static_cast<char>(0xff);
  std::vector<std::string> transcript;
  ScriptedSource src({{frame}}, &transcript);
  RecordingWriter out("out", &transcript);
  EXPECT_FALSE(demultiplexStream(&out, nullptr, src));
  size_t written = 0;
  for (const std::string& entry : transcript) {
    if (entry.rfind("out:", 0) == 0) written += entry.size() - 4;
  }
  // The last 10 bytes are neither a full piece nor the end of the claimed payload, so they are
  // dropped when the stream ends, and that end is no error.
  EXPECT_EQ(written, 3 * kDemuxPieceSize) << "whole pieces only";
  for (size_t room : src.offered) EXPECT_LE(room, kDemuxBufferSize);
}

// ---- The spliced relay, between real descriptors. Every case runs both
// relays over the same bytes; the copying one is the reference.

// The engine's end as the attach connection shows it: the bytes that came
// with the response header in memory, the rest on a socket.
class SocketSource : public platform::Reader {
 public:
  // Only borrows the descriptor: the caller's helper::Fd still owns it and has to stay open while
  // the source is in use.
  SocketSource(int fd, std::string early) : fd_(fd), early_(std::move(early)) {}
  platform::IoResult Read(char* buf, size_t len) override {
    // Memory is emptied before the socket is touched, and one read never mixes the two. With 13
    // early bytes and room for 8, the reads give 8, then 5, and only then socket data.
    if (pos_ < early_.size()) {
      size_t n = std::min(len, early_.size() - pos_);
      std::memcpy(buf, early_.data() + pos_, n);
      pos_ += n;
      return {n, {}};
    }
    return platform::FdReader(fd_).Read(buf, len);
  }
  int SpliceFd() const override { return fd_; }
  // While this isn't zero, the next bytes of the stream are in memory and not on SpliceFd;
  // splicing too soon would put later bytes ahead of them. pos_ never passes the size, so the
  // subtraction can't wrap.
  size_t Buffered() const override { return early_.size() - pos_; }

 private:
  int fd_;
  std::string early_;
  size_t pos_ = 0;
};

// A destination that sees every byte (a recording, say): never spliced to.
class StringWriter : public platform::Writer {
 public:
  platform::IoResult Write(const char* buf, size_t len) override {
    bytes.append(buf, len);
    return {len, {}};
  }
  std::string bytes;
};

// kOnePipe sends both streams into the same pipe, which also checks the order between stdout and
// stderr frames; the other kinds keep them apart.
enum class Dest { kPipe, kSocket, kFile, kWriter, kOnePipe };

struct Outcome {
  std::string out, err, error;
  bool operator==(const Outcome&) const = default;
};
// Used by the test framework when a comparison fails. It prints sizes instead of contents because
// an outcome may hold over a mebibyte.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "out " << o.out.size() << " bytes, err " << o.err.size() << " bytes, error \""
            << o.error << "\"";
}

// Reads fd to its end on a thread of its own.
std::future<std::string> Drain(int fd) {
  // The async policy matters: a deferred task would start only at get(), after the relay has
  // returned, and a relay facing a full pipe with no reader would never return.
  return std::async(std::launch::async, [fd] { return testsupport::ReadToEnd(fd); });
}

// The file's whole content.
std::string ReadBack(int fd) {
  std::string got;
  char buf[65536];
  ssize_t n;
  // Reads at explicit offsets, from 0 up by what has been collected, so the result doesn't depend
  // on where the descriptor's file position stands.
  while ((n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(got.size()))) > 0) {
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The ends of a destination that is a descriptor: [0] is written by the
// relay, [1] read by the test.
void OpenDest(Dest kind, helper::Fd ends[2]) {
  switch (kind) {
    case Dest::kPipe:
    case Dest::kOnePipe:
      return testsupport::OpenEnds(testsupport::End::kPipe, false, ends);
    case Dest::kSocket:
      return testsupport::OpenEnds(testsupport::End::kSocket, false, ends);
    case Dest::kFile:
      return testsupport::OpenEnds(testsupport::End::kFile, false, ends);
    case Dest::kWriter:
      return;
  }
}

// The spliced relay over wire, of which the first `early` bytes are already
// in memory; the engine closes its end after the rest.
Outcome RunSpliced(const std::string& wire, size_t early, Dest kind, bool* spliced) {
  Outcome o;
  helper::Fd ends[2];
  testsupport::OpenEnds(testsupport::End::kSocket, true, ends);
  helper::Fd &conn = ends[0], &engine = ends[1];
  // Callers ask for 8 or 13 early bytes even when the wire is shorter or empty, and substr throws
  // for a start beyond the end.
  early = std::min(early, wire.size());
  // Sends from another thread because a long wire may not fit in the socket, and the relay that
  // empties it runs on this one. The thread uses engine by reference, so it has to be joined
  // before ends goes out of scope.
  std::thread sender([&engine, rest = wire.substr(early)] {
    (void)helper::WriteAll(engine.get(), rest);
    engine.reset();
  });
  SocketSource src(conn.get(), wire.substr(0, early));

  helper::Fd out_ends[2], err_ends[2];
  OpenDest(kind, out_ends);
  if (kind != Dest::kOnePipe) OpenDest(kind, err_ends);
  StringWriter out_string, err_string;
  platform::FdWriter out_fd(out_ends[0].get());
  // With kOnePipe, err_ends is never opened and both writers share the one write end. With kWriter
  // no descriptor is opened, and the two FdWriters are left unused.
  platform::FdWriter err_fd(kind == Dest::kOnePipe ? out_ends[0].get() : err_ends[0].get());
  platform::Writer* out =
      kind == Dest::kWriter ? static_cast<platform::Writer*>(&out_string) : &out_fd;
  platform::Writer* err =
      kind == Dest::kWriter ? static_cast<platform::Writer*>(&err_string) : &err_fd;

  // Pipes and sockets hold a limited amount, so they have to be drained while the relay runs. A
  // file takes the whole output and can be read afterwards.
  const bool streams = kind == Dest::kPipe || kind == Dest::kSocket || kind == Dest::kOnePipe;
  std::future<std::string> out_got, err_got;
  if (streams) out_got = Drain(out_ends[1].get());
  if (streams && kind != Dest::kOnePipe) err_got = Drain(err_ends[1].get());

  o.error = DemultiplexSpliced(out, err, src, spliced).message();
  // conn is still open here, so in a case where the relay stops early, what it leaves unread has
  // to fit in the socket, or the sender would stay blocked.
  sender.join();
  if (streams) {
    // Has to come before get(): the draining threads see the end only when the write ends are
    // closed.
    out_ends[0].reset();
    err_ends[0].reset();
    o.out = out_got.get();
    // With one pipe o.err stays empty, just as in RunCopied, where the second string is then never
    // written.
    if (kind != Dest::kOnePipe) o.err = err_got.get();
  } else if (kind == Dest::kFile) {
    o.out = ReadBack(out_ends[1].get());
    o.err = ReadBack(err_ends[1].get());
  } else {
    o.out = out_string.bytes;
    o.err = err_string.bytes;
  }
  return o;
}

// The copying relay over the same bytes; with one_stream, both go to one place.
Outcome RunCopied(const std::string& wire, bool one_stream) {
  Outcome o;
  std::vector<std::string> transcript;
  ScriptedSource src({{wire}}, &transcript);
  StringWriter out, err;
  // Passing the same writer twice joins both streams in frame order, which is what a single pipe
  // should show.
  o.error = demultiplexStream(&out, one_stream ? &out : &err, src).message();
  o.out = out.bytes;
  o.err = err.bytes;
  return o;
}

// Bytes that show where a piece went astray.
std::string Pattern(size_t n, char seed) {
  std::string s(n, seed);
  // The second term breaks the repetition of 23 at each 4099 bytes. From 'a', byte 0 is 'a', byte
  // 4096 is 'c' (4096 % 23 is 2) and byte 4099 is 'g' (5 plus 1), so data displaced by a 4096-byte
  // page doesn't match.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23 + (i / 4099) % 7);
  return s;
}

TEST(DemultiplexSplicedTest, SameBytesAndEndsAsCopying) {
  const size_t kPiece = kDemuxPieceSize;
  const size_t kPipe = 65536;
  const std::string big = Frame(1, Pattern((1 << 20) + 7, 'a'));
  struct Case {
    std::string name;
    std::string wire;
  };
  // Holds only wires, no expected results, since the copying relay supplies those. Frames placed
  // after an error, such as "after", check that nothing behind it is delivered.
  std::vector<Case> cases = {
      {"empty stream", ""},
      {"empty payload", Frame(1, "") + Frame(2, "") + Frame(1, "x")},
      {"one byte each", Frame(1, "o") + Frame(2, "e")},
      {"routing of types 0, 1 and 2", Frame(0, "in") + Frame(1, "out") + Frame(2, "err")},
      {"1 MiB and 7 on stdout", big},
      {"interleaved", Frame(1, Pattern(kPipe + 1, 'a')) + Frame(2, Pattern(5, 'b')) +
                          Frame(1, Pattern(3, 'c')) + Frame(2, Pattern(kPiece + 1, 'd')) +
                          Frame(1, Pattern(kPiece - 1, 'e'))},
      {"end inside a header", Frame(1, "abc") + Frame(2, "def").substr(0, 5)},
      {"end inside a first piece", Frame(1, "ok") + Frame(2, Pattern(100, 'x')).substr(0, 50)},
      {"end inside a later piece", big.substr(0, 8 + 2 * kPiece + 100)},
      {"end right after a piece", big.substr(0, 8 + 3 * kPiece)},
      {"end after a header", Frame(1, "ok") + Frame(1, "xy").substr(0, 8)},
      {"type 3", Frame(1, "before") + Frame(3, "no such exec") + Frame(1, "after")},
      {"type 3 cut", Frame(3, "no such exec").substr(0, 12)},
      {"type 9", Frame(1, "before") + Frame(9, "x")},
  };
  // Each small piece takes a page of a pipe's room: far more of them than
  // a pipe has pages, sent at once.
  std::string small;
  // Makes 3000 frames of 45 bytes, 135000 in total. The seed runs from 'a' to 't' and starts
  // again, so neighbouring frames differ and a swap would be noticed.
  for (int i = 0; i < 3000; ++i) small += Frame(1, Pattern(37, static_cast<char>('a' + i % 20)));
  cases.push_back({"3000 small frames", small});
  // One below, at and one above the piece size and kPipe, where an off-by-one in splitting or
  // filling would show, for each of the two streams.
  for (size_t n : {kPiece - 1, kPiece, kPiece + 1, kPipe - 1, kPipe, kPipe + 1, 2 * kPipe}) {
    cases.push_back({"stdout of " + std::to_string(n), Frame(1, Pattern(n, 'k'))});
    cases.push_back({"stderr of " + std::to_string(n), Frame(2, Pattern(n, 'm'))});
  }
  const std::pair<Dest, const char*> dests[] = {{Dest::kPipe, "pipes"},
                                                {Dest::kSocket, "sockets"},
                                                {Dest::kFile, "files"},
                                                {Dest::kWriter, "writers"},
                                                {Dest::kOnePipe, "one pipe for both"}};
  for (const Case& c : cases) {
    for (const auto& [kind, dest_name] : dests) {
      // In memory: nothing, the first header only, a header and a half, all.
      for (size_t early : {size_t{0}, size_t{8}, size_t{13}, c.wire.size()}) {
        // Passed along but not checked here; PayloadStaysInTheKernel tests the flag.
        bool spliced = false;
        const Outcome got = RunSpliced(c.wire, early, kind, &spliced);
        EXPECT_EQ(got, RunCopied(c.wire, kind == Dest::kOnePipe))
            << c.name << ", to " << dest_name << ", " << early << " bytes in memory";
      }
    }
  }
}

TEST(DemultiplexSplicedTest, PayloadStaysInTheKernel) {
  const std::string wire = Frame(1, Pattern(3 * kDemuxPieceSize, 'p')) + Frame(2, "e");
  for (Dest kind : {Dest::kPipe, Dest::kSocket, Dest::kFile}) {
    // Starts as the opposite of the expected value, here and in the kWriter run below, so the
    // check passes only if the relay sets the flag itself.
    bool spliced = false;
    EXPECT_EQ(RunSpliced(wire, 0, kind, &spliced).out, Pattern(3 * kDemuxPieceSize, 'p'));
    EXPECT_TRUE(spliced) << static_cast<int>(kind);
  }
  bool spliced = true;
  RunSpliced(wire, 0, Dest::kWriter, &spliced);
  EXPECT_FALSE(spliced) << "a writer that sees the bytes gets them through Write";
}

TEST(DemultiplexSplicedTest, NothingWaitsInTheRelayForBytesStillToCome) {
  // Frames the engine sends at once may go on together; but the engine
  // here sends each burst only once the reader has had the one before, so a
  // piece the relay held while it waited would stall the stream for good.
  const std::vector<std::string> bursts = {
      Frame(1, Pattern(3 * kDemuxPieceSize + 5, 'a')) + Frame(1, "end of one"),
      Frame(1, Pattern(100, 'b')) + Frame(2, "an error line") + Frame(1, "two"),
      Frame(1, Pattern(kDemuxPieceSize, 'c')),
  };
  std::string expected;
  std::vector<size_t> ends_at;  // the output's length at the end of each burst
  for (const std::string& wire : bursts) {
    for (size_t at = 0; at < wire.size();) {
      size_t len = 0;
      // Builds the length from four bytes, highest first: 00 00 01 05 gives 1 << 8 | 5 = 261. The
      // unsigned cast keeps a byte of 0x80 or more from being extended with sign bits.
      for (size_t i = 4; i < 8; ++i) len = len << 8 | static_cast<unsigned char>(wire[at + i]);
      expected += wire.substr(at + 8, len);
      at += 8 + len;
    }
    // Running totals of payload without headers; the second burst adds 100 + 13 + 3 = 116. Both
    // streams are counted together because the relay below gets the same pipe for both.
    ends_at.push_back(expected.size());
  }
  for (bool early : {false, true}) {
    helper::Fd ends[2], out[2];
    ASSERT_NO_FATAL_FAILURE(testsupport::OpenEnds(testsupport::End::kSocket, true, ends));
    ASSERT_NO_FATAL_FAILURE(testsupport::OpenEnds(testsupport::End::kPipe, false, out));
    helper::Fd &conn = ends[0], &engine = ends[1];
    std::string got;
    bool stalled = false;
    // Plays engine and reader in turn, so a burst has to fit in what the socket and the pipe can
    // hold before reading starts. got and stalled need no lock: the test looks at them only after
    // the join.
    std::thread engine_side([&] {
      for (size_t i = 0; i < bursts.size(); ++i) {
        // In the early round the first burst is already in the source's memory, so it isn't sent
        // again, but its output is still awaited before the second goes out.
        if (i > 0 || !early) (void)helper::WriteAll(engine.get(), bursts[i]);
        // The reader's share of the burst, within a time no relay needs.
        while (got.size() < ends_at[i]) {
          pollfd p{out[1].get(), POLLIN, 0};
          if (::poll(&p, 1, 10000) <= 0) {
            stalled = true;
            // Closing the engine's end lets the waiting relay see the end of the stream and
            // return; otherwise a stall would hang the test instead of failing it.
            engine.reset();
            return;
          }
          char buf[65536];
          ssize_t n = ::read(out[1].get(), buf, sizeof buf);
          if (n <= 0) return;
          got.append(buf, static_cast<size_t>(n));
        }
      }
      engine.reset();
    });
    SocketSource src(conn.get(), early ? bursts[0] : "");
    platform::FdWriter dest(out[0].get());
    EXPECT_EQ(DemultiplexSpliced(&dest, &dest, src).message(), "") << early;
    engine_side.join();
    EXPECT_FALSE(stalled) << "the relay held " << (expected.size() - got.size())
                          << " bytes while it waited; early: " << early;
    // Compares inside EXPECT_TRUE so that a failure prints two lengths and not the full payloads.
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size()
                                 << " bytes; early: " << early;
  }
}

TEST(DemultiplexSplicedTest, ReaderThatStopsIsAWriteError) {
  // The login's output closed (ssh ... | head -c 4): the error that ends the
  // session, as a copying relay gives it.
  struct sigaction ignore {
  }, old{};
  // By default SIGPIPE would kill the test process at the first write to the closed pipe. Ignored,
  // it lets the write fail with the error expected below, and it also covers the sender when conn
  // is closed under it. The old action is put back after the loop.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  for (bool early : {false, true}) {
    helper::Fd ends[2], out[2];
    ASSERT_NO_FATAL_FAILURE(testsupport::OpenEnds(testsupport::End::kSocket, true, ends));
    ASSERT_NO_FATAL_FAILURE(testsupport::OpenEnds(testsupport::End::kPipe, false, out));
    helper::Fd &conn = ends[0], &engine = ends[1];
    // Closed before the relay starts, so its first write already finds no reader.
    out[1].reset();
    const std::string wire = Frame(1, Pattern(2 * kDemuxPieceSize, 'r'));
    std::thread sender([&] {
      (void)helper::WriteAll(engine.get(), early ? wire.substr(4) : wire);
      engine.reset();
    });
    // The early round cuts the 8-byte header in half: 4 bytes in memory, the rest from the socket.
    SocketSource src(conn.get(), early ? wire.substr(0, 4) : "");
    platform::FdWriter dest(out[0].get());
    EXPECT_EQ(DemultiplexSpliced(&dest, nullptr, src).message(), "write: Broken pipe") << early;
    // Has to come before the join: with its peer closed, a blocked send fails and the thread can
    // finish.
    conn.reset();  // the sender may still be blocked on a full socket
    sender.join();
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace docker
