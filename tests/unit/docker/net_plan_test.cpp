// A command's network plan set up on Docker when the egress proxy cannot be:
// a plan of named hosts only falls back to no network (the command reaches
// less, never more); a plan with the package registries fails, so a package
// install is not left to fail in a way that hides the cause.

#include <ctime>

#include "tarn-engine/src/permissions/command_net.hpp"
#include "tarn-engine/src/sandbox/docker/runtime.hpp"
#include "tests/unit/docker/docker_fixture.hpp"

namespace net_plan_test {
namespace {

using nlohmann::json;
using tarn_engine::permissions::EgressNetwork;
using tarn_engine::permissions::FullNetwork;
using tarn_engine::permissions::NoNetwork;
using tarn_engine::permissions::SandboxPolicy;
using tarn_engine::permissions::set_up_net;

class NetPlan : public tarn_test::DockerTest {};

TEST_F(NetPlan, AFailedProxyClosesAHostsPlanAndFailsARegistriesPlan) {
  // A network under the proxy's name that is not internal: the proxy refuses to start on it.
  ASSERT_EQ(raw("POST", "/networks/create",
                json{{"Name", sandbox_->egress_network()}, {"Labels", {{"tarn.owner", owner_}}}}.dump())
                .first,
            201);
  tarn_engine::sandbox::docker::DockerRuntime runtime(sandbox_);
  const std::int64_t expires = std::time(nullptr) + 600;

  SandboxPolicy hosts{EgressNetwork{{"a.example"}, false}, true};
  auto closed = run(set_up_net(runtime, "t", "op_hosts", hosts, expires));
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_EQ(hosts, (SandboxPolicy{NoNetwork{}, true}));

  for (SandboxPolicy plan : {SandboxPolicy{EgressNetwork{{}, true}, false},
                             SandboxPolicy{EgressNetwork{{"a.example"}, true}, true}}) {
    const SandboxPolicy before = plan;
    auto failed = run(set_up_net(runtime, "t", "op_registries", plan, expires));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, tarn_engine::error::ErrorCode::SandboxUnavailable);
    EXPECT_EQ(failed.error().retry_class, tarn_engine::error::RetryClass::USER_ACTION);
    EXPECT_NE(failed.error().message.find("not internal"), std::string::npos) << failed.error().message;
    EXPECT_EQ(plan, before);
  }

  // Plans without egress never meet the proxy.
  for (SandboxPolicy plan : {SandboxPolicy{NoNetwork{}, false}, SandboxPolicy{FullNetwork{}, false}}) {
    const SandboxPolicy before = plan;
    EXPECT_TRUE(run(set_up_net(runtime, "t", "op_plain", plan, expires)));
    EXPECT_EQ(plan, before);
  }
}

}  // namespace
}  // namespace net_plan_test
