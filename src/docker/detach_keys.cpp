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

bool parseKey(std::string_view piece, char* key) {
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
    if (!surplus_.empty()) return DeliverSurplus(buf, len);
    if (len == 0) return {};

    platform::IoResult r = input_.Read(buf, len);
    if (r.n != 1 || r.err) {
      if (held_ == 0) return r;
      return DeliverHeldThen(buf, len, std::string_view(buf, r.n), r.err);
    }

    char b = buf[0];
    if (b == keys_[held_]) {
      if (held_ + 1 == keys_.size()) {
        held_ = 0;
        return {0, detachError()};
      }
      ++held_;
      return {};
    }
    // The differing byte is not tried as the start of a new sequence.
    if (held_ == 0) return r;
    return DeliverHeldThen(buf, len, std::string_view(&b, 1), {});
  }

  helper::Error Close() override { return input_.Close(); }

 private:
  // Delivers the held-back keys followed by data (which may alias buf), then
  // err. What does not fit len goes to surplus_, the error with it.
  platform::IoResult DeliverHeldThen(char* buf, size_t len, std::string_view data,
                                     helper::Error err) {
    std::string all = keys_.substr(0, held_);
    all.append(data);
    held_ = 0;
    size_t n = std::min(len, all.size());
    std::memcpy(buf, all.data(), n);
    if (n == all.size()) return {n, std::move(err)};
    surplus_ = all.substr(n);
    surplusErr_ = std::move(err);
    return {n, {}};
  }

  platform::IoResult DeliverSurplus(char* buf, size_t len) {
    size_t n = std::min(len, surplus_.size());
    std::memcpy(buf, surplus_.data(), n);
    surplus_.erase(0, n);
    if (!surplus_.empty()) return {n, {}};
    return {n, std::exchange(surplusErr_, {})};
  }

  platform::ReadCloser& input_;
  const std::string keys_;
  size_t held_ = 0;  // keys_[0 .. held_) typed so far; always < keys_.size()
  // Bytes already taken from input that did not fit the caller's buffer, and
  // the error that came with them; handed out before input is read again.
  std::string surplus_;
  helper::Error surplusErr_;
};

}  // namespace

helper::Error parseDetachKeys(std::string_view text, std::string* keys) {
  std::string parsed;
  for (;;) {
    size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    char key;
    if (!parseKey(piece, &key)) {
      return helper::Error("Unknown character: '" + std::string(piece) + "'");
    }
    parsed.push_back(key);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  *keys = std::move(parsed);
  return {};
}

helper::Error detachError() {
  return helper::Error("read escape sequence", helper::Error::Kind::kDetach);
}

std::unique_ptr<platform::ReadCloser> detachFilter(platform::ReadCloser& input, std::string keys) {
  return std::make_unique<DetachFilter>(input, std::move(keys));
}

}  // namespace docker
