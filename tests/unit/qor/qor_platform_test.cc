/*
 * Tests for endpoint text parsing, for the reference count that deletes its object, and for the
 * work loop that runs posted handlers. Parsing is driven by a table that goes through both the
 * optional-returning parse and the throwing constructor. The counting test watches a flag set by a
 * destructor, and the loop tests post handlers around Run and Stop and check which thread ran
 * them, or that none ran.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qor/asio_qor_provider.h"
#include "qor/endpoint.h"
#include "qor/ref_counted.h"

namespace {

struct EndpointCase {
  const char* text;
  bool valid;
  const char* host;
  uint16_t port;
};

TEST(EndpointTest, ParsesTcpHostPortAndRejectsEverythingElse) {
  const EndpointCase cases[] = {
      {"tcp://127.0.0.1:2480", true, "127.0.0.1", 2480},
      {"tcp://localhost:1", true, "localhost", 1},
      {"tcp://[::1]:65535", true, "[::1]", 65535},
      {"tcp://db-1.example_net:80", true, "db-1.example_net", 80},
      {"http://127.0.0.1:2480", false, "", 0},
      {"tcp://127.0.0.1", false, "", 0},
      {"tcp://127.0.0.1:", false, "", 0},
      {"tcp://:2480", false, "", 0},
      {"tcp://127.0.0.1:0", false, "", 0},
      {"tcp://127.0.0.1:65536", false, "", 0},
      {"tcp://127.0.0.1:24a0", false, "", 0},
      {"tcp://127.0.0.1:-1", false, "", 0},
      {"tcp://host name:1", false, "", 0},
      {"tcp://[::1:1", false, "", 0},
      {"tcp://a/b:1", false, "", 0},
      {"", false, "", 0},
  };
  for (const EndpointCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<qor::net::Endpoint> e = qor::net::Endpoint::parse(c.text);
    ASSERT_EQ(e.has_value(), c.valid);
    if (!c.valid) {
      // The constructor must refuse the same texts for which parse returns an empty optional.
      EXPECT_THROW(qor::net::Endpoint{c.text}, std::invalid_argument);
      continue;
    }
    EXPECT_EQ(e->host(), c.host);
    EXPECT_EQ(e->port(), c.port);
    EXPECT_EQ(e->toString(), c.text);
  }
}

class Counted : public qor::RefCounted<Counted, qor::IRefCountable> {
 public:
  explicit Counted(bool* destroyed) : destroyed_(destroyed) {}
  // The flag is a local of the test, so it has to outlive the object.
  ~Counted() override { *destroyed_ = true; }

 private:
  bool* destroyed_;
};

TEST(RefCountedTest, LastReleaseDeletesTheObject) {
  bool destroyed = false;
  qor::IRefCountable* object = new Counted(&destroyed);
  // A new object starts at zero references: two AddRef calls and one Release leave 1.
  object->AddRef();
  object->AddRef();
  object->Release();
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(static_cast<Counted*>(object)->refCount(), 1);
  object->Release();
  EXPECT_TRUE(destroyed);
}

TEST(AsioQorProviderTest, RunServesPostedWorkOnTheCallingThreadUntilStop) {
  qor::AsioQorProvider provider(qor::AsioQorProvider::Options{}, "test");
  std::thread::id ranOn;
  std::thread runner([&] {
    provider.Post([&] {
      ranOn = std::this_thread::get_id();
      // A throwing handler is logged; the thread keeps serving.
      throw std::runtime_error("handler failure");
    });
    // Queued behind the throwing handler, so Run returns only if the loop outlives that exception.
    provider.Post([&] { provider.Stop(); });
    provider.Run(1);
  });
  // Taken before join, because a joined std::thread reports the id of no thread.
  const std::thread::id runnerId = runner.get_id();
  runner.join();
  EXPECT_EQ(ranOn, runnerId);
  EXPECT_FALSE(provider.running());
}

TEST(AsioQorProviderTest, StopBeforeRunMakesRunReturn) {
  qor::AsioQorProvider provider(qor::AsioQorProvider::Options{}, "test");
  provider.Stop();
  std::atomic<bool> ran{false};
  provider.Post([&] { ran = true; });
  provider.Run(2);
  EXPECT_FALSE(ran);
}

}  // namespace
