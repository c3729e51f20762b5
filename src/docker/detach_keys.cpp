#include "docker/detach_keys.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

namespace docker {

std::string defaultDetachKeys() { return std::string{'\x10', '\x11'}; }

namespace {

// The keys "ctrl-" may name, in the order of their control codes 0 .. 31.
constexpr std::string_view kCtrlKeys = "@abcdefghijklmnopqrstuvwxyz[\\]^_";
constexpr std::string_view kCtrlPrefix = "ctrl-";

bool ParseKey(std::string_view piece, char* key) {
  if (piece.size() == 1) {
    *key = piece[0];
    return true;
  }
  if (piece == "DEL") {
    *key = 127;
    return true;
  }
  if (piece.size() == kCtrlPrefix.size() + 1 &&
      piece.substr(0, kCtrlPrefix.size()) == kCtrlPrefix) {
    size_t code = kCtrlKeys.find(piece.back());
    if (code == std::string_view::npos) return false;
    *key = static_cast<char>(code);
    return true;
  }
  return false;
}

class DetachFilter : public platform::ReadCloser {
 public:
  DetachFilter(platform::ReadCloser& input, std::string keys)
      : input_(input), keys_(std::move(keys)) {
    assert(!keys_.empty());
  }

  platform::IoResult Read(char* buf, size_t len) override {
    if (pending_) return DeliverSurplus(buf, len);
    if (len == 0) return {};

    platform::IoResult r = input_.Read(buf, len);
    std::string out;
    bool detached = false;
    for (size_t i = 0; i < r.n && !detached; ++i) {
      held_.push_back(buf[i]);
      // Keep the longest tail that may still grow into the sequence; what
      // falls off the front can no longer be part of it.
      while (!held_.empty() && keys_.compare(0, held_.size(), held_) != 0) {
        out.push_back(held_.front());
        held_.erase(0, 1);
      }
      if (held_.size() == keys_.size()) {
        // What came after the sequence was typed into a session being left.
        held_.clear();
        detached = true;
      }
    }
    if (detached) return Deliver(buf, len, std::move(out), DetachError());
    if (r.err) {
      out.append(held_);
      held_.clear();
    }
    return Deliver(buf, len, std::move(out), std::move(r.err));
  }

  helper::Error Close() override { return input_.Close(); }

 private:
  // Delivers data (built apart from buf), then err: with the last bytes,
  // unless it is the detach, which comes on a read of its own. What does not
  // fit len waits in surplus_, the error with it.
  platform::IoResult Deliver(char* buf, size_t len, std::string data, helper::Error err) {
    const size_t n = std::min(len, data.size());
    std::memcpy(buf, data.data(), n);
    const bool detach = err.kind() == helper::Error::Kind::kDetach;
    if (n == data.size() && (!detach || n == 0)) return {n, std::move(err)};
    surplus_ = data.substr(n);
    surplus_err_ = std::move(err);
    pending_ = true;
    return {n, {}};
  }

  platform::IoResult DeliverSurplus(char* buf, size_t len) {
    const size_t n = std::min(len, surplus_.size());
    std::memcpy(buf, surplus_.data(), n);
    surplus_.erase(0, n);
    if (!surplus_.empty()) return {n, {}};
    if (n > 0 && surplus_err_.kind() == helper::Error::Kind::kDetach) return {n, {}};
    pending_ = false;
    return {n, std::exchange(surplus_err_, {})};
  }

  platform::ReadCloser& input_;
  const std::string keys_;
  // The tail of the input read so far that begins the sequence, held back;
  // always shorter than keys_.
  std::string held_;
  // Bytes already taken from input that did not fit the caller's buffer, and
  // the error that follows them; handed out before input is read again.
  bool pending_ = false;
  std::string surplus_;
  helper::Error surplus_err_;
};

}  // namespace

helper::Error parseDetachKeys(std::string_view text, std::string* keys) {
  std::string parsed;
  for (;;) {
    size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    char key;
    if (!ParseKey(piece, &key)) {
      return helper::Error("Unknown character: '" + std::string(piece) + "'");
    }
    parsed.push_back(key);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  *keys = std::move(parsed);
  return {};
}

size_t EngineDetachNoticeLength(std::string_view output) {
  static constexpr std::string_view kNotice =
      "exec attach failed: error on attach stdin: read escape sequence\r\n";
  return output.ends_with(kNotice) ? kNotice.size() : 0;
}

helper::Error DetachError() {
  return helper::Error("read escape sequence", helper::Error::Kind::kDetach);
}

std::unique_ptr<platform::ReadCloser> detachFilter(platform::ReadCloser& input, std::string keys) {
  return std::make_unique<DetachFilter>(input, std::move(keys));
}

}  // namespace docker
