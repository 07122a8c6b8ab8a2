// qor-dudi-config against a private etcd, read by the service's client and dispatcher.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "config/cfg_msg_dispatcher.h"
#include "config/config_store.h"
#include "config/loamdb_client.h"
#include "loamdb/loamdb_testing.h"
#include "qor/asio_qor_provider.h"
#include "support/config_messages.h"
#include "support/etcd_process.h"
#include "support/process.h"

namespace distdpi {
namespace {

using namespace std::chrono_literals;

const char kProfile[] = "0a000000-0000-0000-0b00-000000000000";

struct ToolResult {
  int status = -1;
  std::string output;  // standard output and error
};

// Each test gets its own etcd and a full client side: one thread runs the provider's loop, one
// runs the dispatcher, and the test body looks at ConfigStore from outside. Changes therefore
// arrive some time after the tool has exited, and the tests poll for them with waitFor.
class ConfigToolEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("LOAMDB_ENDPOINT");
    qor::loamdb::testing::setReconnectBackoff(50ms, 300ms);
    ConfigStore::instance().resetForTesting();
    // Written before the client starts, so the first sync already carries generation 1, the value
    // the wait at the end of SetUp looks for.
    ASSERT_EQ(tool("set-generation 1").status, 0);
    ioThread_ = std::thread([this] { provider_.Run(1); });
    client_ = std::make_shared<LoamdbClient>(provider_, queue_, etcd_.endpoint());
    dispatcher_ = std::make_shared<CfgMsgDispatcher>(queue_, client_);
    dispatcherThread_ = std::thread([this] { dispatcher_->run(); });
    client_->start();
    // Connected and synchronised once the first sync's generation has reached the store.
    ASSERT_TRUE(
        waitFor([] { return ConfigStore::instance().getMatcher()->generation() == 1; }, 10s));
  }

  void TearDown() override {
    // The order matters: the client and dispatcher are told to stop first, and the dispatcher's
    // thread is joined before the fixture gives up its client. The provider's loop ends after
    // that, and the queue is cleared last, when neither thread is left to touch it.
    client_->stop();
    dispatcher_->stop();
    dispatcherThread_.join();
    client_.reset();
    provider_.Stop();
    ioThread_.join();
    clearConfigQueue(*queue_);
  }

  // Standard output, then standard error.
  ToolResult tool(const std::string& args) {
    dudi_test::Launch launch;
    launch.argv = {QOR_DUDI_CONFIG_BINARY, "--endpoint", etcd_.endpoint()};
    for (std::string& w : dudi_test::words(args)) launch.argv.push_back(std::move(w));
    dudi_test::Output output = dudi_test::run(launch);
    return ToolResult{output.status, output.out + output.err};
  }

  template <typename Pred>
  static bool waitFor(Pred pred, std::chrono::milliseconds timeout) {
    // The predicate is tested before the deadline in every round, so it runs at least once and
    // gets a last try after the final sleep.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Looks the name up in the matcher installed at the moment of the call, so repeated calls under
  // waitFor see a newly installed one.
  static bool matches(const std::string& fqdn, const Uuid& uuid) {
    UuidSet set;
    ConfigStore::instance().getMatcher()->get(fqdn, set);
    return set.count(uuid) != 0;
  }

  // Declared first and so destroyed last: the server outlives the members that connect to it.
  dudi_test::EtcdProcess etcd_;
  qor::AsioQorProvider provider_{qor::AsioQorProvider::Options{}, "test"};
  std::shared_ptr<ConfigQueue> queue_ = std::make_shared<ConfigQueue>();
  std::thread ioThread_;
  std::thread dispatcherThread_;
  std::shared_ptr<LoamdbClient> client_;
  std::shared_ptr<CfgMsgDispatcher> dispatcher_;
};

TEST_F(ConfigToolEndToEndTest, WildcardProfileReachesTheMatcherAndLeavesWithItsClear) {
  const Uuid valueUuid = testing::attributeUuid(4242);
  ToolResult set = tool(std::string("set-profile ") + kProfile + " 7 4242=*.example.com");
  ASSERT_EQ(set.status, 0) << set.output;
  EXPECT_TRUE(waitFor([&] { return matches("www.example.com", valueUuid); }, 1s));
  EXPECT_FALSE(matches("example.org", valueUuid));
  // The store has moved from SetUp's generation 1 to the 7 given to set-profile.
  EXPECT_EQ(ConfigStore::instance().getMatcher()->generation(), 7u);

  ToolResult listed = tool("list");
  ASSERT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find(std::string("context-profile ") + kProfile +
                               " generation 7 FQDN: 4242=*.example.com"),
            std::string::npos)
      << listed.output;

  ToolResult cleared = tool(std::string("clear-profile ") + kProfile);
  ASSERT_EQ(cleared.status, 0) << cleared.output;
  EXPECT_TRUE(waitFor([&] { return !matches("www.example.com", valueUuid); }, 1s));
}

TEST_F(ConfigToolEndToEndTest, BadValueIsRefusedBeforeAnythingIsWritten) {
  // The first value is well formed; the second has a star inside a label. The listing afterwards
  // shows that the good value was not written either.
  ToolResult bad =
      tool(std::string("set-profile ") + kProfile + " 7 1=good.example.com 2=ex*ample.com");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.output.find("invalid FQDN"), std::string::npos) << bad.output;
  ToolResult listed = tool("list");
  EXPECT_EQ(listed.output.find("context-profile"), std::string::npos) << listed.output;
}

TEST_F(ConfigToolEndToEndTest, ChangeFileIsOneTransaction) {
  char path[] = "/tmp/dudi-changes-XXXXXX";
  // mkstemp replaces the X's in place, which is why path is a writable array.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // The comment line does not count: two set-profile lines, one set-ids and one barrier make the 4
  // changes expected below.
  const std::string text = std::string("# two profiles and IDS\nset-profile ") + kProfile +
                           " 8 1=a.example.com\nset-profile 0c000000-0000-0000-0d00-000000000000 9 "
                           "2=*.b.example.com\nset-ids " +
                           kProfile + " on\nbarrier 3\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  ToolResult applied = tool(std::string("apply ") + path);
  ::unlink(path);
  ASSERT_EQ(applied.status, 0) << applied.output;
  EXPECT_NE(applied.output.find("committed 4 change(s)"), std::string::npos) << applied.output;
  ASSERT_TRUE(waitFor([&] { return dispatcher_->idsEnabled(); }, 2s));
  // One entry carried all of it: the matcher that has IDS on also has both profiles.
  EXPECT_TRUE(matches("a.example.com", testing::attributeUuid(1)));
  EXPECT_TRUE(matches("x.b.example.com", testing::attributeUuid(2)));
  // The profiles carry generations 8 and 9, and the store ends at 9.
  EXPECT_EQ(ConfigStore::instance().getMatcher()->generation(), 9u);
}

}  // namespace
}  // namespace distdpi
