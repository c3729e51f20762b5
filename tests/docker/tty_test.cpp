#include "docker/tty.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "helper/log.h"
#include "platform/signals.h"
#include "support/pty.h"

namespace docker {
namespace {

// Long enough never to matter; it only turns a hang into a failure.
constexpr std::chrono::seconds kSafetyLimit{30};

struct Resize {
  std::string id;
  unsigned height;
  unsigned width;
  bool operator==(const Resize&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Resize& r) {
  return os << r.id << ":" << r.height << "x" << r.width;
}

// Records exec resizes and refuses the ones it is told to; can hold resizes
// in progress until released. Any other engine call is a failure.
class FakeEngine : public engine::Client {
 public:
  // Set before any resize: refused are the first refuse_first calls and the
  // calls whose index (from 0) is in refuse_at.
  size_t refuse_first = 0;
  std::set<size_t> refuse_at;

  helper::Error ExecResize(const std::string& id, unsigned height, unsigned width) override {
    std::unique_lock<std::mutex> lock(mu_);
    size_t index = resizes_.size();
    resizes_.push_back({id, height, width});
    cv_.notify_all();
    if (index >= hold_from_ &&
        !cv_.wait_for(lock, kSafetyLimit, [&] { return index < hold_from_; })) {
      ADD_FAILURE() << "resize " << index << " held and never released";
    }
    if (index < refuse_first || refuse_at.count(index)) return helper::Error("refused");
    return {};
  }

  /// Resizes from index on wait in progress until Release.
  void HoldFrom(size_t index) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_from_ = index;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_from_ = kNever;
    cv_.notify_all();
  }
  /// Waits until n resizes have been asked for (held ones included).
  bool WaitForResizes(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kSafetyLimit, [&] { return resizes_.size() >= n; });
  }
  std::vector<Resize> Resizes() {
    std::lock_guard<std::mutex> lock(mu_);
    return resizes_;
  }

  const std::string& Host() const override { return host_; }
  helper::Error Ping() override { return Unexpected("Ping"); }
  helper::Error Version(engine::VersionRange*) override { return Unexpected("Version"); }
  helper::Error ContainerList(const std::string&, const std::string&,
                              std::vector<engine::ContainerSummary>*) override {
    return Unexpected("ContainerList");
  }
  helper::Error ContainerRemove(const std::string&) override {
    return Unexpected("ContainerRemove");
  }
  helper::Error ImageList(const std::string&, size_t*) override { return Unexpected("ImageList"); }
  helper::Error ImagePull(const std::string&, const engine::PullWatcher&) override {
    return Unexpected("ImagePull");
  }
  helper::Error ContainerCreate(const std::string&, const std::string&, std::string*) override {
    return Unexpected("ContainerCreate");
  }
  helper::Error ContainerStart(const std::string&) override { return Unexpected("ContainerStart"); }
  helper::Error ContainerInspectById(const std::string&, engine::ContainerInspect*) override {
    return Unexpected("ContainerInspectById");
  }
  helper::Error ContainerKill(const std::string&, const std::string&) override {
    return Unexpected("ContainerKill");
  }
  helper::Error ExecCreate(const std::string&, const std::string&, std::string*) override {
    return Unexpected("ExecCreate");
  }
  helper::Error ExecAttach(const std::string&, bool,
                           std::unique_ptr<engine::HijackedConn>*) override {
    return Unexpected("ExecAttach");
  }
  helper::Error ExecInspectById(const std::string&, engine::ExecInspect*) override {
    return Unexpected("ExecInspectById");
  }

 private:
  static constexpr size_t kNever = static_cast<size_t>(-1);
  helper::Error Unexpected(const char* what) {
    ADD_FAILURE() << "unexpected engine call " << what;
    return helper::Error("unexpected");
  }

  const std::string host_ = "fake://";
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Resize> resizes_;  // guarded by mu_
  size_t hold_from_ = kNever;    // guarded by mu_
};

class RecordingWriter : public platform::Writer {
 public:
  platform::IoResult Write(const char* buf, size_t len) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(buf, len);
    return {len, {}};
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A login whose output is a pseudo-terminal (or, with a descriptor given,
// whatever that is), over a fake engine.
struct Login {
  explicit Login(int out_fd = -1) {
    helper::Error err;
    pty = testsupport::Pty::Open(&err);
    EXPECT_TRUE(pty) << err.message();
    auto fake = std::make_unique<FakeEngine>();
    engine = fake.get();
    auto err_writer = std::make_unique<RecordingWriter>();
    errors = err_writer.get();
    cli.Client = std::move(fake);
    cli.Out = std::make_unique<OutStream>(out_fd >= 0 ? out_fd : pty->slave());
    cli.Err = std::move(err_writer);
  }

  std::unique_ptr<testsupport::Pty> pty;
  Cli cli;
  FakeEngine* engine;
  RecordingWriter* errors;
};

// The watch task of MonitorTtySize keeps its Cli for the rest of the process,
// so a login it watches is never freed.
Login& LeakedLogin(int out_fd = -1) { return *new Login(out_fd); }

TEST(ResizeTty, SendsTheTerminalSizeUnlessBothAreZero) {
  struct Case {
    unsigned short rows, cols;
    bool sent;
  };
  for (const Case& c : {Case{0, 0, false}, Case{0, 80, true}, Case{24, 0, true}, Case{24, 80, true},
                        Case{65535, 65535, true}}) {
    const std::string label = std::to_string(c.rows) + "x" + std::to_string(c.cols);
    Login login;
    ASSERT_FALSE(login.pty->SetSize(c.rows, c.cols));
    EXPECT_FALSE(resizeTty(login.cli, "exec-1")) << label;
    std::vector<Resize> want;
    if (c.sent) want.push_back({"exec-1", c.rows, c.cols});
    EXPECT_EQ(login.engine->Resizes(), want) << label;
  }
}

TEST(ResizeTty, ReturnsTheRefusal) {
  Login login;
  login.engine->refuse_first = 1;
  EXPECT_EQ(resizeTtyTo(*login.cli.Client, "exec-1", 0, 80).message(), "refused");
  EXPECT_FALSE(resizeTtyTo(*login.cli.Client, "exec-1", 0, 80));
}

TEST(ResizeTtyDeathTest, RefusalIsLoggedAtDebugLevel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string log = ::testing::TempDir() + "tty_test_refusal.log";
  unlink(log.c_str());
  EXPECT_EXIT(
      {
        helper::InitLog(log, 0);
        Login login;
        login.engine->refuse_first = 1;
        (void)resizeTtyTo(*login.cli.Client, "exec-1", 24, 80);
        (void)resizeTtyTo(*login.cli.Client, "exec-1", 24, 80);  // accepted: no record
        helper::Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream file(log);
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // One record, for the refusal only.
  EXPECT_TRUE(std::regex_match(
      all,
      std::regex(
          R"(\{"level":"debug","error":"refused","time":"[^"]+","message":"Error resize"\}\n)")))
      << all;
  unlink(log.c_str());
}

TEST(ResizeTty, OutputNotATerminalSendsNothing) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  Login& login = LeakedLogin(pipefd[1]);
  ASSERT_FALSE(login.pty->SetSize(24, 80));  // a terminal exists, but not as output
  EXPECT_FALSE(resizeTty(login.cli, "exec-1"));
  ASSERT_FALSE(MonitorTtySize(login.cli, "exec-1"));
  EXPECT_TRUE(login.engine->Resizes().empty());
  EXPECT_EQ(login.errors->Text(), "");
}

// Signals when the last copy of the resize operation is gone, that is, when
// no task can call it any more.
class LastCall {
 public:
  ResizeFunc Wrap(ResizeFunc resize) {
    std::shared_ptr<int> token(new int(0), [this](int* p) {
      delete p;
      std::lock_guard<std::mutex> lock(mu_);
      gone_ = true;
      cv_.notify_all();
    });
    return [token, resize = std::move(resize)](Cli& cli, const std::string& id) {
      return resize(cli, id);
    };
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kSafetyLimit, [&] { return gone_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool gone_ = false;
};

TEST(InitTtySize, RetriesInTheBackgroundUntilTheFirstSuccess) {
  const std::string kLine = "failed to resize tty, using default size\n";
  struct Case {
    size_t refused;
    size_t requests;
    bool message;
  };
  for (const Case& c : {Case{0, 1, false}, Case{1, 2, false}, Case{3, 4, false}, Case{5, 6, false},
                        Case{6, 6, true}, Case{100, 6, true}}) {
    const std::string label = std::to_string(c.refused) + " refused";
    Login login;
    ASSERT_FALSE(login.pty->SetSize(24, 80));
    login.engine->refuse_first = c.refused;
    // The retries wait until initTtySize has returned: it must not wait for them.
    login.engine->HoldFrom(1);
    LastCall last;
    EXPECT_FALSE(initTtySize(login.cli, "exec-1", last.Wrap(resizeTty)));
    login.engine->Release();
    ASSERT_TRUE(last.Wait()) << label;

    std::vector<Resize> resizes = login.engine->Resizes();
    EXPECT_EQ(resizes.size(), c.requests) << label;
    for (const Resize& r : resizes) EXPECT_EQ(r, (Resize{"exec-1", 24, 80})) << label;
    EXPECT_EQ(login.errors->Text(), c.message ? kLine : "") << label;
  }
}

TEST(MonitorTtySize, WindowChangesDuringAResizeCollapseIntoOne) {
  Login& login = LeakedLogin();
  ASSERT_FALSE(login.pty->SetSize(24, 80));
  ASSERT_FALSE(MonitorTtySize(login.cli, "exec-w"));
  ASSERT_EQ(login.engine->Resizes().size(), 1u) << "the first resize is synchronous";

  // Registered after the watch task, so the dispatcher has offered a signal
  // to the watch task's queue by the time the probe has it.
  auto probe = std::make_shared<platform::SignalQueue>(8);
  ASSERT_FALSE(platform::NotifySignals(probe, {SIGWINCH}));
  auto window_change = [&] {
    ASSERT_EQ(raise(SIGWINCH), 0);
    ASSERT_EQ(probe->Take(), SIGWINCH);
  };

  // A window change whose resize is refused and held in progress...
  login.engine->refuse_at = {1};
  login.engine->HoldFrom(1);
  window_change();
  ASSERT_TRUE(login.engine->WaitForResizes(2));
  // ...while three more changes arrive: at most one of them stays pending.
  ASSERT_FALSE(login.pty->SetSize(30, 100));
  for (int i = 0; i < 3; ++i) window_change();
  login.engine->Release();
  ASSERT_TRUE(login.engine->WaitForResizes(3));

  // The watch goes on after the refusal; a later change is the next resize.
  ASSERT_FALSE(login.pty->SetSize(40, 120));
  window_change();
  ASSERT_TRUE(login.engine->WaitForResizes(4));

  std::vector<Resize> want = {
      {"exec-w", 24, 80}, {"exec-w", 24, 80}, {"exec-w", 30, 100}, {"exec-w", 40, 120}};
  EXPECT_EQ(login.engine->Resizes(), want);
}

// What a session record learns of window changes: each size read after one,
// before the engine is asked (and whether or not it takes the size).
TEST(MonitorTtySize, TellsEachSizeBeforeItsResize) {
  Login& login = LeakedLogin();
  ASSERT_FALSE(login.pty->SetSize(24, 80));
  struct Told {
    std::mutex mu;
    std::vector<std::pair<unsigned, unsigned>> sizes;  // width, height
    std::vector<size_t> resizes_before;
  };
  auto* told = new Told();  // the watch task keeps its function for good
  FakeEngine* engine = login.engine;
  ASSERT_FALSE(MonitorTtySize(login.cli, "exec-t", [told, engine](const OutStream::Size& size) {
    std::lock_guard<std::mutex> lock(told->mu);
    told->sizes.emplace_back(size.width, size.height);
    told->resizes_before.push_back(engine->Resizes().size());
  }));
  ASSERT_EQ(engine->Resizes().size(), 1u);
  {
    std::lock_guard<std::mutex> lock(told->mu);
    EXPECT_TRUE(told->sizes.empty()) << "the first size is no window change";
  }
  auto probe = std::make_shared<platform::SignalQueue>(8);
  ASSERT_FALSE(platform::NotifySignals(probe, {SIGWINCH}));
  engine->refuse_at = {1};
  for (const auto& [rows, cols] : {std::pair<unsigned short, unsigned short>{40, 120}, {30, 100}}) {
    ASSERT_FALSE(login.pty->SetSize(rows, cols));
    const size_t before = engine->Resizes().size();
    ASSERT_EQ(raise(SIGWINCH), 0);
    ASSERT_EQ(probe->Take(), SIGWINCH);
    ASSERT_TRUE(engine->WaitForResizes(before + 1));
  }
  std::lock_guard<std::mutex> lock(told->mu);
  const std::vector<std::pair<unsigned, unsigned>> want = {{120, 40}, {100, 30}};
  EXPECT_EQ(told->sizes, want);
  EXPECT_EQ(told->resizes_before, (std::vector<size_t>{1, 2}));
}

}  // namespace
}  // namespace docker
