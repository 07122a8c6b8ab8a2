// Entry of the packet path: receives the diverted packets from the packet channel in bursts (on
// the channel's thread), spreads them over three packet queues by connection, and runs one
// consumer per queue that hands each packet to the flow table. The receive thread is each
// queue's only producer of packets, so they travel without a lock; stop and probe entries take
// the queue's locked lane. Revalidation requests are answered on the consumer thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/heartbeat.h"
#include "common/lane_queue.h"
#include "distdpi/dudi_stats_interface.h"
#include "distdpi/packet_entry.h"
#include "slipgate/slipgate.h"

namespace distdpi {

class FlowTable;

struct PacketHandlerOptions {
  // Between registering the IDS callbacks and starting the receive thread.
  std::chrono::milliseconds startPause = std::chrono::seconds(5);
  // Between failed attempts to attach to the packet channel.
  std::chrono::milliseconds retryDelay = std::chrono::seconds(300);
  // What ends the service once the packet channel is exhausted and the data path has drained;
  // empty raises SIGHUP.
  std::function<void()> channelEnded;
  // What ends the service when the packet channel cannot start and never will (a replay's
  // capture that cannot be read, a journal that cannot be opened); empty ends the process with
  // status 1.
  std::function<void()> channelFailed;
  // The longest wait for the data path to program what it holds at the end of the channel.
  std::chrono::milliseconds drainTimeout = std::chrono::seconds(10);
};

class PacketHandler : public DUDIStatsInterface {
 public:
  static constexpr int kQueueCount = 3;
  // The most descriptors one delivery call of the channel hands over.
  static constexpr uint32_t kBurst = 32;

  PacketHandler(std::shared_ptr<FlowTable> flowTable, std::shared_ptr<DUDIStatsRegistry> stats,
                PacketHandlerOptions options = {});
  // Stops the handler if still running and joins its threads.
  ~PacketHandler() override;
  PacketHandler(const PacketHandler&) = delete;
  PacketHandler& operator=(const PacketHandler&) = delete;

  // Start-up: consumers, IDS callbacks, the pause, then the receive thread. Returns when the
  // receive thread runs.
  void run();
  void stop();

  // Callbacks given to the packet channel; `context` is the PacketHandler.
  static void packetCallback(void* context, PacketDescriptor* descriptor);
  static void burstCallback(void* context, PacketDescriptor* descriptors, uint32_t count);
  static void logCallback(int type, const char* text);

  void getStats(CounterTable& counters) override;
  void getThreadStatus(StatusTable& statuses) override;
  void probeThreads() override;
  void debugEnable() override { debug_ = true; }
  void debugDisable() override { debug_ = false; }

 private:
  void receivePacket(const PacketDescriptor& descriptor);
  // One delivery call: the packets-in-service count is read once, each queue published once.
  void receiveBurst(const PacketDescriptor* descriptors, uint32_t count);
  void noteInside(uint64_t received);
  void consumerLoop(int queue);
  void receiveLoop();
  // Sleeps up to `delay`; false when stop cut the wait short.
  bool pause(std::chrono::milliseconds delay);

  // Written by the packet channel's thread(s); read by the statistics thread.
  std::atomic<uint64_t> packetsReceived_{0};
  std::atomic<uint64_t> maxInline_{0};
  std::atomic<uint64_t> curInline_{0};
  std::shared_ptr<FlowTable> flowTable_;
  std::mutex threadsMutex_;
  std::vector<std::thread> threads_;
  // Lane 0 of each: the receive callback (the channel never runs it twice at once).
  std::array<LaneQueue<PacketEntry>, kQueueCount> queues_{
      {LaneQueue<PacketEntry>(1), LaneQueue<PacketEntry>(1), LaneQueue<PacketEntry>(1)}};
  std::atomic<bool> running_{false};
  bool debug_ = false;
  HeartbeatFlags heartbeat_{kQueueCount};
  PacketHandlerOptions options_;
  // Cut the start pause and the retry delay short at stop.
  std::mutex pauseMutex_;
  std::condition_variable pauseCv_;
  std::shared_ptr<DUDIStatsRegistry> stats_;
  // In the statistics object's progress watch; null without one.
  ProgressWatch* watch_ = nullptr;
  std::array<ProgressWatch::Slot*, kQueueCount> progress_{};
};

}  // namespace distdpi
