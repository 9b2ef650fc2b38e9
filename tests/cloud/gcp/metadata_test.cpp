// The metadata server as a source of credentials: only answers with its header count, and
// a silent server is given up.

#include "cloud/gcp/metadata.h"

#include <gtest/gtest.h>

#include "credentials_fixture.h"
#include "runtime/task.h"

namespace hux::gcp {
namespace {

using namespace std::chrono_literals;
using testing::CredentialsTest;
using testing::EnvOf;
using testing::FakeServer;
using testing::JsonAnswer;

TEST_F(CredentialsTest, MetadataServerAnswersOnlyWithItsHeader) {
  testing::ServeMetadata(metadata_, "my-project\n", " instance-1\n");
  MetadataClient md(clock_, EnvOf({{kMetadataHostEnv, metadata_.HostPort()}}));
  EXPECT_EQ(md.Host(), metadata_.HostPort());
  EXPECT_TRUE(md.OnGCE());
  EXPECT_EQ(md.ProjectID().ValueOr("?"), "my-project");
  EXPECT_EQ(md.InstanceName().ValueOr("?"), "instance-1");
  auto missing = md.Get("instance/attributes/none");
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Err().Message(),
            R"(metadata: GCE metadata "instance/attributes/none" not defined)");
  for (const auto& r : metadata_.Requests()) {
    EXPECT_EQ(r.Header("metadata-flavor"), "Google") << r.path;
  }

  // A web server that is not a metadata server, and no server at all.
  FakeServer plain;
  plain.On("/", [](const testing::Seen&, httplib::Response& res) {
    res.set_content("hello", "text/plain");
  });
  EXPECT_FALSE(MetadataClient(clock_, EnvOf({{kMetadataHostEnv, plain.HostPort()}})).OnGCE());
  EXPECT_FALSE(
      MetadataClient(clock_, EnvOf({{kMetadataHostEnv, testing::ClosedLoopbackPort()}})).OnGCE());
  // Without the variable, the link-local address (never dialled by a test).
  EXPECT_EQ(MetadataClient(clock_, EnvOf({})).Host(), "169.254.169.254");
}

// A metadata server that takes the connection and never answers costs 5 s, on the clock.
TEST_F(CredentialsTest, SilentMetadataServerIsGivenUpAfterFiveSeconds) {
  // The server's worker looks at the latch again after Close wakes it, possibly after this
  // body has returned: the latch lives as long as the handler (until the server has stopped).
  auto release = std::make_shared<runtime::Latch>();
  metadata_.On("/computeMetadata/v1/instance/name",
               [release](const testing::Seen&, httplib::Response& res) {
                 release->Wait();
                 res.set_content("late", "application/text");
               });
  MetadataClient md(clock_, EnvOf({{kMetadataHostEnv, metadata_.HostPort()}}));
  runtime::Latch done;
  runtime::Result<std::string> got = runtime::Error("not yet");
  runtime::Task ask("ask", [&] {
    got = md.InstanceName();
    done.Close();
  });
  // Not ASSERT: leaving here would join `ask` while its request waits for a clock that
  // nobody advances.
  EXPECT_TRUE(testing::WaitUntilRequests(metadata_, 1));
  clock_.Advance(4900ms);
  EXPECT_FALSE(done.WaitUntil(runtime::SystemClock(), runtime::SystemClock().Monotonic() + 300ms));
  clock_.Advance(200ms);
  EXPECT_TRUE(done.WaitUntil(runtime::SystemClock(), runtime::SystemClock().Monotonic() + 30s));
  release->Close();
  ask.Join();
  ASSERT_FALSE(got.Ok());
}

}  // namespace
}  // namespace hux::gcp
