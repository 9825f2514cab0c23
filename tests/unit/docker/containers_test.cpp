/*
 * Starts real containers on the test daemon and compares what the daemon reports with what was
 * asked of the sandbox: names, labels, limits, networks, users, output and exit codes. Operations
 * start from one baseline spec that a test alters, while raw daemon calls set up states the
 * sandbox would not create itself and read back the inspect JSON. Container, network and volume
 * names carry the test's own owner id, so tests can share a daemon. The workspace volume has no
 * owner label, so cleanup by label does not find it and tests remove it by name.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.hpp"
#include "tests/unit/docker/docker_fixture.hpp"

namespace containers_test {
namespace {

using tarn_engine::sandbox::docker::DockerSandbox;
using tarn_engine::sandbox::docker::OperationSpec;
using json = nlohmann::json;
using namespace std::chrono_literals;

class Containers : public tarn_test::DockerTest {
 protected:
  // The operation id ends up in both the container name and the tarn.operation label, so two
  // containers alive at once need different ones; callers append owner_ for that. Specs of one
  // test share one workspace volume unless the test replaces it.
  OperationSpec spec(const std::string& op, const std::string& command) {
    OperationSpec s;
    s.operation_id = op;
    s.task_id = "task_1";
    s.epoch = 3;
    s.workspace = "tarn-ws-" + owner_;
    s.image = "alpine:3";
    s.command = command;
    return s;
  }
};

TEST_F(Containers, OperationContainerAsTheDaemonReportsIt) {
  // Each part of the script leaves a trace to check. The shell reports 126 for a file it finds but
  // may not execute, so "ran 126" proves that the copy into /tmp worked and only running it
  // failed; a failed cp would print another code. The final 3 cannot be confused with either.
  auto started = run(sandbox_->start_operation(spec("op_a" + owner_,
                                                    "id -u; echo out; echo err >&2; "
                                                    "echo x > /tmp/f && cp /bin/busybox /tmp/bb && "
                                                    "/tmp/bb true 2>/dev/null; echo ran $?; exit 3")));
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(started->counter.has_value());
  auto status = run(sandbox_->wait(started->id, 60s));
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_TRUE(status->exists);
  EXPECT_FALSE(status->running);
  EXPECT_EQ(status->exit_code, 3);
  auto output = run(sandbox_->read_output(started->id));
  ASSERT_TRUE(output.has_value()) << output.error();
  // /tmp is writable, but nothing can run from it.
  // stdout and stderr interleave as the daemon received them: stdout's lines
  // in their order, stderr's one line anywhere between them.
  std::vector<std::string> lines, others;
  // Cuts the output into lines that keep their newline, with a last piece without one kept as it
  // is: "out\nx" gives "out\n" and "x". The end lies past the newline, so each round moves
  // forward.
  for (std::size_t at = 0; at < output->bytes.size();) {
    const auto nl = output->bytes.find('\n', at);
    const auto end = nl == std::string::npos ? output->bytes.size() : nl + 1;
    lines.push_back(output->bytes.substr(at, end - at));
    at = end;
  }
  for (const auto& l : lines)
    if (l != "err\n") others.push_back(l);
  // Exactly one line may have been filtered out, so a lost or repeated stderr line fails here even
  // though the order of the rest is checked separately.
  EXPECT_EQ(lines.size() - others.size(), 1u) << output->bytes;
  EXPECT_EQ(others, (std::vector<std::string>{"1000\n", "out\n", "ran 126\n"})) << output->bytes;
  EXPECT_FALSE(output->dropped);
  // Finishing consumes the counter, hence the move. It counts payload only, as read_output returns
  // it: 5 bytes for "1000\n", 4 each for "out\n" and "err\n" and 8 for "ran 126\n" make 21.
  EXPECT_EQ(run(std::move(*started->counter).finish()), output->bytes.size());

  const json c = inspect_json(started->id);
  EXPECT_EQ(c["Name"], "/tarn-op_a" + owner_);
  // The whole label object is compared, so an extra label fails just like a missing one. Label
  // values are strings in Docker, so the numeric epoch 3 comes back as "3".
  EXPECT_EQ(c["Config"]["Labels"], (json{{"tarn.owner", owner_},
                                         {"tarn.kind", "operation"},
                                         {"tarn.task", "task_1"},
                                         {"tarn.epoch", "3"},
                                         {"tarn.operation", "op_a" + owner_}}));
  EXPECT_EQ(c["Config"]["User"], "1000:1000");
  EXPECT_EQ(c["Config"]["WorkingDir"], "/workspace");
  EXPECT_EQ(c["Config"]["Env"],
            (json{"HOME=/tmp", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}));
  EXPECT_EQ(c["Config"]["NetworkDisabled"], true);
  EXPECT_EQ(c["Config"]["Cmd"][0], "/bin/sh");
  EXPECT_EQ(c["Config"]["Cmd"][1], "-c");
  const json& h = c["HostConfig"];
  EXPECT_EQ(h["Memory"], 2147483648);
  // Docker's MemorySwap is memory and swap together. Setting it equal to Memory, 2 GiB here,
  // leaves the container no swap at all.
  EXPECT_EQ(h["MemorySwap"], 2147483648);
  EXPECT_EQ(h["NanoCpus"], 2000000000);
  EXPECT_EQ(h["PidsLimit"], 256);
  EXPECT_EQ(h["NetworkMode"], "none");
  EXPECT_EQ(h["CapDrop"], json{"ALL"});
  // No added capabilities may be reported as null or as an empty list; both are accepted.
  EXPECT_TRUE(h["CapAdd"].is_null() || h["CapAdd"].empty());
  EXPECT_EQ(h["SecurityOpt"], json{"no-new-privileges"});
  EXPECT_EQ(h["Tmpfs"], (json{{"/tmp", "rw,noexec,nosuid,size=64m"}}));
  EXPECT_EQ(h["LogConfig"],
            (json{{"Type", "json-file"}, {"Config", {{"max-size", "8m"}, {"max-file", "1"}}}}));
  EXPECT_EQ(h["RestartPolicy"]["Name"], "no");
  EXPECT_EQ(h["AutoRemove"], false);
  EXPECT_EQ(h["ReadonlyRootfs"], true);
  // This must stop the test on failure, because indexing past the end of a const JSON array is
  // undefined. The /tmp mount is not counted, as it is set through HostConfig.Tmpfs.
  ASSERT_EQ(c["Mounts"].size(), 1u);
  EXPECT_EQ(c["Mounts"][0]["Type"], "volume");
  EXPECT_EQ(c["Mounts"][0]["Name"], "tarn-ws-" + owner_);
  EXPECT_EQ(c["Mounts"][0]["Destination"], "/workspace");
  EXPECT_EQ(c["Mounts"][0]["RW"], true);

  ASSERT_TRUE(run(sandbox_->remove_container(started->id)).has_value());
  // A removed container is a successful answer with exists false, not an error.
  EXPECT_FALSE(run(sandbox_->inspect(started->id))->exists);
  (void)run(sandbox_->remove_volume("tarn-ws-" + owner_));
}

// Runs a table of spec changes against the same baseline and checks the five things that depend on
// them: container name, network mode, size of /tmp, user and environment. The commands are just
// "true", so no proxy has to exist behind the proxy variables.
TEST_F(Containers, NetworkFormsNamesAndUsers) {
  const std::string net = "tarn-test-net-" + owner_;
  ASSERT_EQ(raw("POST", "/networks/create", json{{"Name", net}, {"Internal", true}}.dump()).first, 201);
  tarn_test::TempDir folder("tbind");
  // Giving the folder to another user needs root rights. The two ids differ from each other and
  // from the usual 1000, so a swapped or default id would show in the result.
  ASSERT_EQ(::chown(folder.path().c_str(), 1234, 5678), 0);
  const std::string holder = "tarn-holder-" + owner_;
  // The holder must still be running when later cases join its network, since Docker refuses to
  // join that of a stopped container. Its 60 seconds therefore limit how long the loop may take to
  // get there.
  auto held = run(sandbox_->start_operation([&] {
    auto s = spec("holder-" + owner_, "sleep 60");
    s.kind = "helper";
    return s;
  }()));
  ASSERT_TRUE(held.has_value()) << held.error();

  struct Case {
    std::string name;
    std::function<void(OperationSpec&)> change;
    std::string container_name, network_mode, tmpfs, user;
    // What must follow HOME and PATH, in this order; an empty array means that nothing is added.
    json env_tail;
  };
  const std::string grant = "cGF5bG9hZA:abc123";
  const json proxy_env = {"HTTPS_PROXY=http://" + grant + "@tarn-egress:3128",
                          "https_proxy=http://" + grant + "@tarn-egress:3128",
                          "HTTP_PROXY=http://" + grant + "@tarn-egress:3128",
                          "http_proxy=http://" + grant + "@tarn-egress:3128",
                          "npm_config_https_proxy=http://" + grant + "@tarn-egress:3128",
                          "npm_config_proxy=http://" + grant + "@tarn-egress:3128",
                          "NO_PROXY=localhost,127.0.0.1",
                          "no_proxy=localhost,127.0.0.1",
                          "NODE_USE_ENV_PROXY=1",
                          "npm_config_cache=/tmp/.npm",
                          "PIP_CACHE_DIR=/tmp/.pip",
                          "CARGO_HOME=/tmp/.cargo"};
  json plain_proxy_env = proxy_env;
  // The first six entries are the ones holding a proxy URL, so the bound must change with that
  // list. Each keeps its name and loses the grant: in the HTTPS_PROXY entry the equals sign is at
  // index 11, so 12 characters are kept and the bare URL is appended.
  for (int i = 0; i < 6; ++i) {
    auto s = plain_proxy_env[i].get<std::string>();
    plain_proxy_env[i] = s.substr(0, s.find('=') + 1) + "http://tarn-egress:3128";
  }
  const json caches = {"npm_config_cache=/tmp/.npm", "PIP_CACHE_DIR=/tmp/.pip", "CARGO_HOME=/tmp/.cargo"};
  // The large /tmp goes with an egress network or the bridge, the cases whose environment also
  // points package caches into /tmp. The others get the small one.
  const std::string big = "rw,noexec,nosuid,size=768m", small = "rw,noexec,nosuid,size=64m";
  const std::vector<Case> cases = {
      {"egress with grant",
       [&](OperationSpec& s) {
         s.egress_network = net;
         s.egress_grant = grant;
       },
       "tarn-", net, big, "1000:1000", proxy_env},
      {"egress without grant", [&](OperationSpec& s) { s.egress_network = net; }, "tarn-", net, big,
       "1000:1000", plain_proxy_env},
      {"bridge",
       [&](OperationSpec& s) {
         // With both set, the bridge wins: the egress network is not joined and no proxy variables
         // appear, only the cache folders.
         s.bridge = true;
         s.egress_network = net;
       },
       "tarn-", "bridge", big, "1000:1000", caches},
      {"process in a task network",
       [&](OperationSpec& s) {
         s.kind = "process";
         s.network_container = held->id;
       },
       "tarn-proc-", "container:" + held->id, small, "1000:1000", json::array()},
      {"Process is not process",
       [&](OperationSpec& s) {
         // The kind is compared with case, so "Process" gets the ordinary name prefix. The case
         // also sets both network fields: the container's network decides the mode, while the
         // egress network still brings the proxy variables and the large /tmp.
         s.kind = "Process";
         s.egress_network = net;
         s.network_container = held->id;
       },
       "tarn-", "container:" + held->id, big, "1000:1000", plain_proxy_env},
      {"bound folder",
       [&](OperationSpec& s) {
         // The "bind:" prefix mounts a host folder instead of a named volume. The command then
         // runs as the folder's owner, 1234:5678, rather than as 1000:1000.
         s.workspace = "bind:" + folder.path().string();
         s.read_only = true;
       },
       "tarn-", "none", small, "1234:5678", json::array()},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto s = spec(fmt::format("op{}{}", i++, owner_), "true");
    c.change(s);
    auto started = run(sandbox_->start_operation(s));
    ASSERT_TRUE(started.has_value()) << c.name << ": " << started.error();
    const json got = inspect_json(started->id);
    EXPECT_EQ(got["Name"], "/" + c.container_name + s.operation_id) << c.name;
    EXPECT_EQ(got["HostConfig"]["NetworkMode"], c.network_mode) << c.name;
    EXPECT_EQ(got["HostConfig"]["Tmpfs"]["/tmp"], c.tmpfs) << c.name;
    EXPECT_EQ(got["Config"]["User"], c.user) << c.name;
    // The daemon may leave this field out, which counts as false. Only the bound folder case has
    // no network of any kind, so only there must it be true.
    EXPECT_EQ(got["Config"].value("NetworkDisabled", false), c.name == "bound folder") << c.name;
    json env = {"HOME=/tmp", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const auto& e : c.env_tail) env.push_back(e);
    EXPECT_EQ(got["Config"]["Env"], env) << c.name;
    if (c.name == "bound folder") {
      EXPECT_EQ(got["Mounts"][0]["Type"], "bind");
      EXPECT_EQ(got["Mounts"][0]["Source"], folder.path().string());
      EXPECT_EQ(got["Mounts"][0]["RW"], false);
    }
    (void)run(sandbox_->remove_container(started->id));
  }
  (void)run(sandbox_->remove_container(held->id));
  (void)raw("DELETE", "/networks/" + net);
  (void)run(sandbox_->remove_volume("tarn-ws-" + owner_));
}

TEST_F(Containers, FailedStartLeavesNothing) {
  // An image without /bin/sh: created fine, fails to start.
  const auto empty = tarn_engine::sandbox::docker::build_tar({{"etc/empty", "", 0644}});
  // With fromSrc=- Docker imports the request body as the image's file system. The slash of the
  // repository name has to be escaped as %2F within the query.
  ASSERT_EQ(
      raw("POST", "/images/create?fromSrc=-&repo=tarn-test%2Fnoshell&tag=1", *empty, "application/x-tar")
          .first,
      200);
  auto s = spec("opfail" + owner_, "true");
  s.image = "tarn-test/noshell:1";
  auto started = run(sandbox_->start_operation(s));
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().starts_with("starting operation container: ")) << started.error();
  auto owned = run(sandbox_->owned_resources());
  ASSERT_TRUE(owned.has_value()) << owned.error();
  // The listing includes containers that are not running, so one that was created but never
  // started would show up here. An empty list proves that the failed start removed it.
  EXPECT_TRUE(owned->containers.empty());

  // Here the image is absent, so the failure comes one step earlier and the message says
  // "creating" instead of "starting". The 404 also shows that a missing image is reported to the
  // caller.
  auto created = run(sandbox_->start_operation([&] {
    auto t = spec("opmissing" + owner_, "true");
    t.image = "tarn-test/absent:1";
    return t;
  }()));
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().starts_with("creating operation container: Docker answered 404: "))
      << created.error();
}

TEST_F(Containers, CountsAllOutputWhileTheLogKeepsLess) {
  auto started = run(
      sandbox_->start_operation(spec("opbig" + owner_, "dd if=/dev/zero bs=1048576 count=20 2>/dev/null")));
  ASSERT_TRUE(started.has_value()) << started.error();
  auto status = run(sandbox_->wait(started->id, 120s));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 0);
  // The counter sees all 20 blocks of 1 MiB, 20971520 bytes, although the operation's log is
  // capped at 8 MiB and read_output can return no more than that. The summary dd writes to stderr
  // is discarded in the script, since it would be counted too.
  EXPECT_EQ(run(std::move(*started->counter).finish()), 20u << 20);
  auto output = run(sandbox_->read_output(started->id));
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_LT(output->bytes.size(), 20u << 20);
  EXPECT_LE(output->bytes.size(), 8u << 20);
}

// The daemon's own log, uncapped here, holds more than read_output keeps:
// the newest 8 MiB come back, and only an excess sets the dropped flag.
TEST_F(Containers, ReadOutputKeepsTheNewest8MiB) {
  constexpr std::size_t mib8 = 8u << 20;
  struct Case {
    std::size_t older;  // bytes of "b" before the newest 8 MiB of "a"
    bool dropped;
  };
  // Exactly 8 MiB; one byte over; and past the 16 MiB at which the buffer is cut while reading.
  for (const Case c : {Case{0, false}, Case{1, true}, Case{12u << 20, true}}) {
    const std::string name = fmt::format("tarn-log{}-{}", c.older, owner_);
    // The older bytes are written first and as another letter, so a single "b" in the result means
    // the wrong end was kept. With one older byte the log holds 8388609 bytes and exactly that "b"
    // must go.
    const std::string script =
        fmt::format("head -c {} /dev/zero | tr '\\0' b; head -c {} /dev/zero | tr '\\0' a", c.older, mib8);
    // Created directly because start_operation caps the log itself, and the daemon would then
    // discard old output before read_output had anything to cut.
    const json config = {
        {"Image", "alpine:3"},
        {"Cmd", {"/bin/sh", "-c", script}},
        {"Labels", {{"tarn.owner", owner_}}},
        {"HostConfig", {{"LogConfig", {{"Type", "json-file"}, {"Config", json::object()}}}}}};
    ASSERT_EQ(raw("POST", "/containers/create?name=" + name, config.dump()).first, 201);
    ASSERT_EQ(raw("POST", "/containers/" + name + "/start").first, 204);
    auto status = run(sandbox_->wait(name, 60s));
    ASSERT_TRUE(status.has_value()) << status.error();
    ASSERT_EQ(status->exit_code, 0) << c.older;
    auto output = run(sandbox_->read_output(name));
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_EQ(output->dropped, c.dropped) << c.older;
    // The size is settled first because the search for other letters would also pass on empty
    // output.
    ASSERT_EQ(output->bytes.size(), mib8) << c.older;
    EXPECT_EQ(output->bytes.find_first_not_of('a'), std::string::npos) << c.older;
    (void)run(sandbox_->remove_container(name));
  }
  // Reading from an unknown container is an error, unlike inspecting one, so missing output cannot
  // be taken for empty output.
  auto missing = run(sandbox_->read_output("tarn-unknown-" + owner_));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("reading output: Docker answered 404: ")) << missing.error();
}

TEST_F(Containers, SmallOperations) {
  // Unknown containers: no failure.
  const std::string unknown = "tarn-unknown-" + owner_;
  auto st = run(sandbox_->inspect(unknown));
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->exists);
  EXPECT_FALSE(st->exit_code.has_value());
  EXPECT_FALSE(run(sandbox_->wait(unknown, 10s))->exists);
  EXPECT_TRUE(run(sandbox_->stop(unknown)).has_value());
  EXPECT_TRUE(run(sandbox_->remove_container(unknown)).has_value());
  // An empty name is an error, whereas an unknown one is reported as not existing, so a lost id
  // does not pass for a removed container.
  EXPECT_FALSE(run(sandbox_->inspect("")).has_value());

  auto started = run(sandbox_->start_operation(spec("opsleep" + owner_, "sleep 30")));
  ASSERT_TRUE(started.has_value()) << started.error();
  // A wait that runs out is no failure: it returns the current state, still running and without an
  // exit code.
  auto running = run(sandbox_->wait(started->id, 0ms));
  EXPECT_TRUE(running->running);
  EXPECT_FALSE(running->exit_code.has_value());
  ASSERT_TRUE(run(sandbox_->stop(started->id)).has_value());
  auto killed = run(sandbox_->wait(started->id, 20s));
  EXPECT_FALSE(killed->running);
  // 137 is 128 plus 9, the number of SIGKILL.
  EXPECT_EQ(killed->exit_code, 137);
  // Stopping an exited container is done already.
  EXPECT_TRUE(run(sandbox_->stop(started->id)).has_value());

  // Resize clamps, as the program in the terminal sees it.
  const std::string tty = "tarn-tty-" + owner_;
  const json config = {{"Image", "alpine:3"},
                       {"Cmd", {"/bin/sh", "-c", "while true; do stty size; sleep 0.1; done"}},
                       {"Tty", true},
                       {"OpenStdin", true},
                       {"Labels", {{"tarn.owner", owner_}}}};
  ASSERT_EQ(raw("POST", "/containers/create?name=" + tty, config.dump()).first, 201);
  ASSERT_EQ(raw("POST", "/containers/" + tty + "/start").first, 204);
  // Polls for about five seconds, since the loop in the container needs a moment to print the new
  // size. The log text is not valid JSON, so raw() hands it back as a plain string; the terminal
  // turns each newline into "\r\n".
  const auto seen = [&](const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      // A TTY's log is one raw stream, not frames.
      auto out = raw("GET", "/containers/" + tty + "/logs?stdout=1");
      if (out.second.is_string() && out.second.get<std::string>().find(text) != std::string::npos)
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  ASSERT_TRUE(run(sandbox_->resize(tty, 0, 0)).has_value());
  EXPECT_TRUE(seen("2 2\r\n"));
  // resize takes columns, then rows, while stty prints rows first. So 5000 by 900 is cut to 1000
  // columns and 500 rows and reads "500 1000"; zeros are raised to 2 each.
  ASSERT_TRUE(run(sandbox_->resize(tty, 5000, 900)).has_value());
  EXPECT_TRUE(seen("500 1000\r\n"));
  auto bad = run(sandbox_->resize(unknown, 80, 24));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("resizing terminal: ")) << bad.error();
}

TEST_F(Containers, AttachedContainerCarriesStdio) {
  std::vector<std::string> command = {"cat"}, env = {"EXTRA=1"};
  auto attached = run(sandbox_->start_attached("tarn-att-" + owner_, "alpine:3", "mcp", command, env,
                                               std::nullopt, false, tarn_engine::sandbox::Limits{}));
  ASSERT_TRUE(attached.has_value()) << attached.error();
  auto& streams = attached->streams;
  ASSERT_TRUE(run(streams.write("hello\n")).has_value());
  auto frame = run(streams.next());
  // The outer value tells whether reading worked, the inner one whether there was a frame; an
  // empty inner value marks the end of the stream.
  ASSERT_TRUE(frame.has_value() && frame->has_value());
  EXPECT_EQ((*frame)->bytes, "hello\n");
  EXPECT_EQ((*frame)->stream, 1);
  // cat exits only once its input ends. Without this the next read would wait until the time limit
  // of run().
  streams.close_input();
  auto end = run(streams.next());
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  const json c = inspect_json(attached->id);
  EXPECT_EQ(c["Config"]["Labels"], (json{{"tarn.owner", owner_}, {"tarn.kind", "mcp"}}));
  EXPECT_EQ(c["Config"]["Env"].back(), "EXTRA=1");
  EXPECT_EQ(c["HostConfig"]["NetworkMode"], "none");
}

TEST_F(Containers, OwnedListsHoldStoppedContainersOfThisOwnerOnly) {
  auto none = run(sandbox_->owned_resources());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->containers.empty());
  EXPECT_TRUE(none->volumes.empty());
  EXPECT_TRUE(run(sandbox_->owned_networks())->empty());

  auto mine = run(sandbox_->start_operation(spec("opmine" + owner_, "true")));
  ASSERT_TRUE(mine.has_value()) << mine.error();
  (void)run(sandbox_->wait(mine->id, 30s));
  // This second sandbox has an owner id of its own. TearDown searches for owner_ only, so what it
  // creates must be removed by the test itself.
  auto other_box = connect(tarn_engine::util::new_id("inst"));
  auto theirs = run(other_box->start_operation([&] {
    auto s = spec("optheirs" + owner_, "true");
    s.workspace = "tarn-ws-other-" + owner_;
    return s;
  }()));
  ASSERT_TRUE(theirs.has_value());
  // Carries a kind but no owner label, so it must not be listed: ownership is decided by the owner
  // label alone.
  ASSERT_EQ(
      raw("POST", "/containers/create?name=tarn-kindonly-" + owner_,
          json{{"Image", "alpine:3"}, {"Cmd", {"true"}}, {"Labels", {{"tarn.kind", "operation"}}}}.dump())
          .first,
      201);
  ASSERT_EQ(
      raw("POST", "/networks/create",
          json{{"Name", "tarn-n-" + owner_}, {"Labels", {{"tarn.owner", owner_}, {"tarn.kind", "egress"}}}}
              .dump())
          .first,
      201);

  // A later run on the same data directory (owner id) sees the same.
  auto again = connect(owner_);
  auto owned = run(again->owned_resources());
  ASSERT_TRUE(owned.has_value()) << owned.error();
  ASSERT_EQ(owned->containers.size(), 1u);
  EXPECT_EQ(owned->containers[0].id, mine->id);
  EXPECT_EQ(owned->containers[0].labels.at("tarn.operation"), "opmine" + owner_);
  EXPECT_EQ(owned->containers[0].labels.size(), 5u);
  ASSERT_EQ(owned->volumes.size(), 0u);  // created by the daemon for the mount, unlabelled
  EXPECT_EQ(*run(again->owned_networks()), std::vector<std::string>{"tarn-n-" + owner_});

  (void)run(other_box->remove_container(theirs->id));
  (void)raw("DELETE", "/containers/tarn-kindonly-" + owner_ + "?force=1");
  (void)raw("DELETE", "/volumes/tarn-ws-other-" + owner_);
  (void)raw("DELETE", "/volumes/tarn-ws-" + owner_ + "?force=1");
}

}  // namespace
}  // namespace containers_test
