#include "docker/stream_framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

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
    Chunk(std::string b, helper::Error e = {}) : bytes(std::move(b)), err(std::move(e)) {}
    std::string bytes;
    helper::Error err;  // returned with the chunk's last bytes
  };
  ScriptedSource(std::vector<Chunk> chunks, std::vector<std::string>* transcript)
      : chunks_(chunks.begin(), chunks.end()), transcript_(transcript) {}

  platform::IoResult Read(char* buf, size_t len) override {
    transcript_->push_back("read");
    offered.push_back(len);
    if (chunks_.empty()) return {0, helper::Error::Eof()};
    Chunk& c = chunks_.front();
    size_t n = std::min(len, c.bytes.size());
    c.bytes.copy(buf, n);
    c.bytes.erase(0, n);
    if (!c.bytes.empty()) return {n, {}};
    helper::Error err = c.err;
    chunks_.pop_front();
    return {n, err};
  }
  std::vector<size_t> offered;

 private:
  std::deque<Chunk> chunks_;
  std::vector<std::string>* transcript_;
};

// A destination that notes each write; it may take only `room` bytes or fail.
class RecordingWriter : public platform::Writer {
 public:
  RecordingWriter(std::string name, std::vector<std::string>* transcript)
      : name_(std::move(name)), transcript_(transcript) {}
  platform::IoResult Write(const char* buf, size_t len) override {
    if (fail) return {0, helper::Error("disk on fire")};
    size_t n = std::min(len, room);
    transcript_->push_back(name_ + ":" + std::string(buf, n));
    return {n, {}};
  }
  size_t room = SIZE_MAX;
  bool fail = false;

 private:
  std::string name_;
  std::vector<std::string>* transcript_;
};

TEST(DemultiplexStreamTest, Frames) {
  const std::string f1 = Frame(1, "hello");
  struct Case {
    std::string name;
    std::vector<ScriptedSource::Chunk> chunks;
    std::vector<std::string> transcript;
    std::string error;  // empty: a clean end
  };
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
    ScriptedSource src({{Frame(2, "hello") + Frame(2, "more")}}, &transcript);
    RecordingWriter out("out", &transcript);
    RecordingWriter err("err", &transcript);
    err.room = 3;
    err.fail = fail;
    helper::Error result = demultiplexStream(&out, &err, src);
    EXPECT_EQ(result.message(), fail ? "disk on fire" : "short write") << "fail=" << fail;
    EXPECT_EQ(transcript.back(), fail ? "read" : "err:hel") << "fail=" << fail;
  }
}

TEST(DemultiplexStreamTest, MissingDestinationDropsItsFrames) {
  std::vector<std::string> transcript;
  ScriptedSource src({{Frame(2, "dropped") + Frame(1, "kept")}}, &transcript);
  RecordingWriter out("out", &transcript);
  EXPECT_FALSE(demultiplexStream(&out, nullptr, src));
  EXPECT_EQ(transcript, (std::vector<std::string>{"read", "out:kept", "read"}));
}

TEST(DemultiplexStreamTest, LongFrameIsWrittenInPiecesFromAFixedBuffer) {
  const size_t large = 100000;
  std::string payload(large, 'x');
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
    EXPECT_LE(entry.size() - 4, kDemuxPieceSize);
    joined += entry.substr(4);
    ++writes;
  }
  EXPECT_EQ(joined, payload);
  EXPECT_EQ(writes, (large + kDemuxPieceSize - 1) / kDemuxPieceSize);
  EXPECT_EQ(transcript.end()[-2], "err:tail");
  for (size_t room : src.offered) EXPECT_LE(room, kDemuxBufferSize) << "the buffer grew";
}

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
  frame[4] = frame[5] = frame[6] = frame[7] = static_cast<char>(0xff);
  std::vector<std::string> transcript;
  ScriptedSource src({{frame}}, &transcript);
  RecordingWriter out("out", &transcript);
  EXPECT_FALSE(demultiplexStream(&out, nullptr, src));
  size_t written = 0;
  for (const std::string& entry : transcript) {
    if (entry.rfind("out:", 0) == 0) written += entry.size() - 4;
  }
  EXPECT_EQ(written, 3 * kDemuxPieceSize) << "whole pieces only";
  for (size_t room : src.offered) EXPECT_LE(room, kDemuxBufferSize);
}

}  // namespace
}  // namespace docker
