// The test API's source (slipgate_testing.h): records queued by injectFrame on any thread,
// delivered in order by the receive loop, which ends once endInjection was called and the queue
// and the revalidation requests are empty.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "slipgate/source.h"

namespace slipgate {

class TestSource : public Source {
 public:
  explicit TestSource(ReplayMode mode) : pacer_(mode) {}

  RunEnd run(SourceSink& sink) override;
  void wake() override;
  bool waitsForBuffers() const override { return true; }

  // Any thread.
  void inject(const uint8_t* data, size_t length, int linkType, int64_t timestampUs,
              uint16_t filter);
  void endInjection();

 private:
  struct Injected {
    std::vector<uint8_t> bytes;
    int linkType;
    int64_t timestampUs;
    uint16_t filter;
  };

  std::mutex mutex_;  // with cv_: guards injected_ and ended_
  std::condition_variable cv_;
  std::deque<Injected> injected_;
  bool ended_ = false;
  Pacer pacer_;  // receive thread only
};

}  // namespace slipgate
