// check's sshd probe, in the library: root runs the sshd it names, so one
// that a user could replace is never run.
#include "ctl/sshd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/sandbox.h"

namespace {

TEST(SshdProbeTest, AnSshdThatUsersCouldReplaceIsNotRun) {
  testsupport::TempDir dir;
  const std::string ran = dir.File("ran");
  const std::string sshd = dir.Write("bin/sshd", "#!/bin/sh\ntouch " + ran + "\n");
  ASSERT_EQ(chmod(sshd.c_str(), 0755), 0);
  // The file is root's and 0755; the directory it is in lets every user put
  // another in its place.
  ASSERT_EQ(chmod(dir.File("bin").c_str(), 0777), 0);

  ctl::SshdQuery query;
  query.sshd = sshd;
  std::string note;
  const std::vector<ctl::Problem> problems = ctl::SshdHoles(query, {"yvsshdprobe"}, &note);
  ASSERT_EQ(problems.size(), 1u) << note;
  EXPECT_EQ(problems[0].file, sshd);
  EXPECT_EQ(problems[0].what, "changeable by users");
  EXPECT_NE(problems[0].why.find("can be changed by every user"), std::string::npos)
      << problems[0].why;
  EXPECT_NE(access(ran.c_str(), F_OK), 0) << "the sshd was run";
}

}  // namespace
