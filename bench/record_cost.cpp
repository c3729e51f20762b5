// yv-bench-record: what recording a session's output costs in the process
// itself, against its floor, without an engine or a terminal.
//
//   yv-bench-record DIR BYTES CHUNK
//
// Feeds BYTES of output in CHUNK-byte pieces (as the relay hands them on),
// three kinds of text each (printable ASCII, UTF-8 with escapes, bytes that
// are no UTF-8), to a session record in DIR, and for the floor writes the
// same pieces to a file in DIR with one write(2) each. Prints one line per
// run: CPU seconds (user + system) per GiB of output, and the file's size
// relative to the output.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "helper/fd.h"
#include "shell/record.h"

namespace {

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

std::string Text(const std::string& kind, size_t n) {
  std::string s;
  s.reserve(n);
  const std::string unit = kind == "ascii" ? std::string("the quick brown fox jumps ")
                           : kind == "utf8" ? std::string("caf\xC3\xA9 \x1b[1m\xE2\x82\xAC\x1b[0m\r\n")
                                            : std::string("\xFF\xFE z \xC0\x80 ");
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: yv-bench-record DIR BYTES CHUNK\n");
    return 2;
  }
  const std::string dir = argv[1];
  const size_t total = std::strtoull(argv[2], nullptr, 10);
  const size_t chunk = std::strtoull(argv[3], nullptr, 10);
  const double gib = static_cast<double>(total) / (1 << 30);
  for (const char* kind : {"ascii", "utf8", "invalid"}) {
    const std::string text = Text(kind, chunk);
    {
      shell::RecordSettings settings;
      settings.Dir = dir;
      shell::RecordHeader header;
      header.user = "bench";
      header.container = "bench";
      header.command = {"/bin/sh"};
      header.cast = true;
      helper::Error err;
      const double t0 = CpuSeconds();
      auto record = shell::SessionRecord::Start(settings, header, &err);
      if (!record) {
        std::fprintf(stderr, "yv-bench-record: %s\n", err.message().c_str());
        return 1;
      }
      for (size_t done = 0; done < total; done += chunk) record->Output(text.data(), chunk);
      record->End(0);
      const double cpu = CpuSeconds() - t0;
      struct stat st {};
      ::stat(record->path().c_str(), &st);
      ::unlink(record->path().c_str());
      std::printf("%-8s record         %.3f s CPU per GiB, file %.2f x the output\n", kind, cpu / gib,
                  static_cast<double>(st.st_size) / static_cast<double>(total));
    }
    {
      const std::string path = dir + "/floor";
      const double t0 = CpuSeconds();
      helper::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      for (size_t done = 0; done < total; done += chunk) {
        if (::write(fd.get(), text.data(), chunk) != static_cast<ssize_t>(chunk)) return 1;
      }
      const double cpu = CpuSeconds() - t0;
      ::unlink(path.c_str());
      std::printf("%-8s write() floor  %.3f s CPU per GiB\n", kind, cpu / gib);
    }
  }
  return 0;
}
