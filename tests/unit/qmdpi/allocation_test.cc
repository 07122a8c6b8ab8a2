// Packets, also those that open flows, cost the library no heap allocation: flows, reassembly
// buffers, results and attribute values all live in storage reserved when the worker is made,
// and so do nDPI's flow states and what nDPI asks for while it inspects. This binary counts every
// operator new and, outside sanitizer builds (whose runtime owns malloc), every malloc.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <pcap/pcap.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "qmdpi_harness.h"

namespace {
// Gate for all the hooks below. They are in force from process start, so they count only while
// this is set, which is after the captures are loaded and the worker is made. The atomics are
// constant-initialised and therefore usable by allocations made during static initialisation.
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};
// Kept apart from `allocations` because operator new itself goes through malloc: one `new` adds to
// both. In sanitizer builds nothing increments it and it stays 0.
std::atomic<uint64_t> mallocs{0};
}  // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QMDPI_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QMDPI_TEST_SANITIZED 1
#endif

#ifndef QMDPI_TEST_SANITIZED
// glibc's own entry points; these definitions take the place of malloc for the whole process,
// nDPI's shared library included.
extern "C" {
// These reach glibc's allocator directly; calling malloc from its own replacement would recurse
// without end. free is not replaced, since the memory still comes from glibc.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n) {
  if (counting.load(std::memory_order_relaxed)) mallocs.fetch_add(1);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  if (counting.load(std::memory_order_relaxed)) mallocs.fetch_add(1);
  return __libc_calloc(n, size);
}
// Counts each call, even one that shrinks a block or grows it in place.
void* realloc(void* p, size_t n) {
  if (counting.load(std::memory_order_relaxed)) mallocs.fetch_add(1);
  return __libc_realloc(p, n);
}
}
#endif

// A request for 0 bytes is raised to 1, because malloc(0) may return null, which would be taken
// for exhaustion and throw.
void* operator new(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is counted once.
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// libcrypto's own allocations (QUIC decryption) are counted too.
namespace {
// The ignored arguments are the source file and line libcrypto passes along.
void* cryptoMalloc(size_t n, const char*, int) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  return std::malloc(n);
}
void* cryptoRealloc(void* p, size_t n, const char*, int) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  return std::realloc(p, n);
}
void cryptoFree(void* p, const char*, int) { std::free(p); }
// Before libcrypto allocates anything: it takes the functions only then.
const int cryptoHooked = CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree);
}  // namespace

// Each form of new above takes its memory from malloc, so each form of delete has to hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct Frame {
  std::vector<uint8_t> bytes;
  struct timeval ts;
};

// Loads all captures up front, in the order given, so that file reading and vector growth happen
// before counting starts.
std::vector<Frame> readAll(const std::vector<std::string>& files) {
  std::vector<Frame> frames;
  for (const std::string& file : files) {
    for (dudi_test::Record& r : dudi_test::readRecords(dudi_test::fixtureCapture(file))) {
      // Splits one microsecond count into seconds and remainder: 1500000 becomes 1 s and 500000
      // us.
      timeval ts{static_cast<time_t>(r.microseconds / 1000000),
                 static_cast<suseconds_t>(r.microseconds % 1000000)};
      frames.push_back(Frame{std::move(r.frame), ts});
    }
  }
  return frames;
}

TEST(AllocationTest, NoHeapAllocationPerPacket) {
  std::vector<Frame> frames = readAll({"dns_udp_tcp.pcap",
                                       "dns_port5300.pcap",
                                       "http_nginx.pcap",
                                       "tls12_nginx.pcap",
                                       "tls13_nginx.pcap",
                                       "ftp_vsftpd.pcap",
                                       "smb2_smb3_samba.pcap",
                                       "snmp_v1_v2c_v3.pcap",
                                       "ssh_openssh.pcap",
                                       "dns_http_ipv6.pcap",
                                       "mixed.pcap",
                                       "ftp_sessions_vsftpd.pcap",
                                       "mqtt_mosquitto.pcap",
                                       "mysql_mariadb.pcap",
                                       "pgsql_postgresql.pcap",
                                       "mdns_avahi.pcap",
                                       "radius_freeradius.pcap",
                                       "openvpn.pcap",
                                       "wireguard.pcap",
                                       "kerberos_krb5.pcap",
                                       "netbios_nmbd.pcap",
                                       "dtls_openssl.pcap",
                                       "quic_versions.pcap",
                                       "tls13_reordered.pcap",
                                       "smb2_1byte.pcap",
                                       "dns_junk_first.pcap",
                                       "fragments_ipv4.pcap",
                                       "fragments_ipv6.pcap",
                                       "tunnel_gre.pcap",
                                       "tunnel_vxlan.pcap",
                                       "tunnel_6in6.pcap",
                                       "tls12_1byte.pcap"});
  // Without a fair number of frames, zero allocations would prove nothing.
  ASSERT_GT(frames.size(), 200u);
  // Made before counting starts, as reserving the worker's storage is allowed to allocate.
  qmdpi_test::Harness h;
  uint64_t attrs = 0, results = 0;
  counting = true;
  delete new std::string(100, 'x');  // the hook sees allocations
  // exchange both proves that the hook works and clears the probe's own count, so the final zero
  // covers packets alone.
  ASSERT_GE(allocations.exchange(0), 1u);
  ASSERT_EQ(cryptoHooked, 1) << "libcrypto allocated before the test could count it";
#ifndef QMDPI_TEST_SANITIZED
  // Drops what the string probe above added through malloc, so the next check sees only the direct
  // call.
  mallocs = 0;
  std::free(std::malloc(64));
  ASSERT_GE(mallocs.exchange(0), 1u);
#endif
  for (int pass = 0; pass < 2; ++pass) {  // the second pass meets every flow again
    for (const Frame& f : frames) {
      // A frame the worker does not accept is skipped without being processed.
      if (qmdpi_worker_pdu_set(h.worker(), f.bytes.data(), static_cast<int>(f.bytes.size()), &f.ts,
                               QMDPI_LINK_ETHERNET, QMDPI_DIR_UNKNOWN, 7) != 0) {
        continue;
      }
      int ret;
      do {
        qmdpi_result* r = nullptr;
        ret = qmdpi_worker_process(h.worker(), nullptr, &r);
        // In a do-while loop `continue` jumps to the condition, so a call that gave no result but
        // returned 1 is still followed by another.
        if (r == nullptr) continue;
        ++results;
        int proto, id, len, flags;
        const char* value;
        while (qmdpi_result_attr_getnext(r, &proto, &id, &value, &len, &flags) == 0) ++attrs;
      } while (ret == 1);
      qmdpi_result* expired;
      // Expires flows against the frame's own time, at most 100 per frame, so expiry is covered by
      // the count as well. A non-zero return ends it early.
      for (int i = 0; i < 100 && qmdpi_flow_expire_next(h.worker(), &f.ts, &expired) == 0; ++i) {
      }
    }
  }
  // Switched off before the expectations, since gtest may allocate when it reports.
  counting = false;
  EXPECT_EQ(allocations.load(), 0u);
  EXPECT_EQ(mallocs.load(), 0u);
  // Each frame is offered twice, so this fails if fewer than about half of the offers give a
  // result.
  EXPECT_GT(results, frames.size());
  EXPECT_GT(attrs, 300u);  // the parsers did run
}

}  // namespace
