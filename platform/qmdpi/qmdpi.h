// The DPI library: identifies the applications of flows from their packets and delivers
// protocol attributes. One engine and one bundle per process; one worker per thread, each with
// its own flows, so workers need no lock between them.
#pragma once

// A C interface: C headers and typedefs on purpose.
// NOLINTBEGIN(modernize-deprecated-headers, modernize-use-using)
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qmdpi_engine;
struct qmdpi_bundle;
struct qmdpi_worker;
struct qmdpi_result;
struct qmdpi_flow;

#define QMDPI_PATH_MAX 16
// A classification path, outermost protocol first (link, network, transport, application,
// sub-application).
struct qmdpi_path {
  uint32_t qp_len;
  uint32_t qp_value[QMDPI_PATH_MAX];
};

// Result flag bits.
#define QMDPI_RFLAG_CLASSIFIED 0x0001u
#define QMDPI_RFLAG_CACHED 0x0008u     // classified from the classification cache
#define QMDPI_RFLAG_OFFLOADED 0x0010u  // nothing more to learn from this flow
#define QMDPI_RFLAG_DETECTED 0x0200u   // application detected
#define QMDPI_RFLAG_EXPIRED 0x0400u    // library flow expired (and its slot reused)
#define QMDPI_RFLAG_CREATED 0x0800u    // library flow created by this packet
#define QMDPI_RFLAG_FINAL 0x8000u      // classification final

// Link type and direction arguments of qmdpi_worker_pdu_set.
#define QMDPI_LINK_ETHERNET 1
#define QMDPI_DIR_UNKNOWN 2

// Error codes (negative) and their texts.
int qmdpi_error_get(void);  // the calling thread's last error
const char* qmdpi_error_get_string(struct qmdpi_bundle* bundle, int code);

// `config` is "key=value;" pairs, e.g. "nb_workers=6;nb_flows=15000;"; unknown keys are kept.
struct qmdpi_engine* qmdpi_engine_create(const char* config);
void qmdpi_engine_destroy(struct qmdpi_engine* engine);
void qmdpi_classification_cache_reset(struct qmdpi_engine* engine);

// `path` null: the built-in bundle.
struct qmdpi_bundle* qmdpi_bundle_create_from_file(struct qmdpi_engine* engine, const char* path);
void qmdpi_bundle_destroy(struct qmdpi_bundle* bundle);
int qmdpi_bundle_signature_enable_all(struct qmdpi_bundle* bundle);
int qmdpi_bundle_activate(struct qmdpi_bundle* bundle);
int qmdpi_bundle_gen_attr_register(struct qmdpi_bundle* bundle, const char* attr_name);
// Attributes are delivered only once registered. Negative when the protocol or the attribute is
// not in the bundle.
int qmdpi_bundle_attr_register(struct qmdpi_bundle* bundle, const char* proto_name,
                               const char* attr_name);
int qmdpi_bundle_tune_set(struct qmdpi_bundle* bundle, const char* proto_name,
                          const char* tune_name, int value);

struct qmdpi_worker* qmdpi_worker_create(struct qmdpi_engine* engine);
void qmdpi_worker_destroy(struct qmdpi_worker* worker);

// Hands one frame (starting at the Ethernet header) to the worker. `flow_context` separates
// flows that share a 5-tuple (the firewall filter). Non-zero: the frame was refused.
int qmdpi_worker_pdu_set(struct qmdpi_worker* worker, const uint8_t* data, int length,
                         const struct timeval* time, int link_type, int direction,
                         uint64_t flow_context);
// Processes the frame set last. Negative: error; 1: call again for another result; 0: done.
// *result may be null. A result stays valid until the next call on the worker.
int qmdpi_worker_process(struct qmdpi_worker* worker, struct qmdpi_flow* flow,
                         struct qmdpi_result** result);
// Expires one idle flow per call. Non-zero when there is nothing (more) to expire.
int qmdpi_flow_expire_next(struct qmdpi_worker* worker, const struct timeval* time,
                           struct qmdpi_result** result);

// Ends a flow the caller sends no more packets of (one it offloaded), so that its slot and what
// it holds are free at once. `flow` must be the flow of a result of the frame processed last;
// those results stay valid and keep the flow's id. A later frame of the tuple starts a new flow.
// 0 when released; -13 for a flow of an older frame or one released already.
int qmdpi_worker_flow_release(struct qmdpi_worker* worker, struct qmdpi_flow* flow);

const uint16_t* qmdpi_result_flags_get(struct qmdpi_result* result);
const struct qmdpi_path* qmdpi_result_path_get(struct qmdpi_result* result);
struct qmdpi_flow* qmdpi_result_flow_get(struct qmdpi_result* result);
// Delivers the result's next attribute; 0 while one was delivered. The value is valid until
// the next call on the worker.
int qmdpi_result_attr_getnext(struct qmdpi_result* result, int* proto_id, int* attr_id,
                              const char** value, int* length, int* flags);

uint64_t qmdpi_flow_id_get(struct qmdpi_flow* flow);
struct qmdpi_bundle* qmdpi_flow_bundle_get(struct qmdpi_flow* flow);

// Writes the path as text ("eth.ip.tcp.http"); returns its length, negative on error.
int qmdpi_worker_data_path_to_buffer(struct qmdpi_worker* worker, struct qmdpi_bundle* bundle,
                                     char* buffer, int size, const struct qmdpi_path* path);
// Layers of the frame set last, from the network layer in (index 0) outwards to the transport
// layer: protocol ID (0 past the last layer) and a pointer to that layer's header.
int qmdpi_worker_pdu_ntuple_get_proto(struct qmdpi_worker* worker, int index);
const void* qmdpi_worker_pdu_ntuple_get_header(struct qmdpi_worker* worker, int index);

const char* qmdpi_engine_version_get_string(struct qmdpi_engine* engine);
const char* qmdpi_bundle_version_get_string(struct qmdpi_bundle* bundle);
// Pools 1 to 5: flows, attribute buffers, results, reassembly, cache entries (used objects).
uint64_t qmdpi_engine_pool_get_used(struct qmdpi_engine* engine, int pool);
uint64_t qmdpi_engine_malloc_get_size(struct qmdpi_engine* engine);        // bytes in use
uint64_t qmdpi_engine_malloc_get_total_size(struct qmdpi_engine* engine);  // bytes reserved
uint64_t qmdpi_engine_flow_table_allocated_get_count(struct qmdpi_engine* engine);
// Event counters summed over the engine's workers, from 0 up (README.md lists them): the
// counter's value, and its name (null past the last counter).
uint64_t qmdpi_engine_counter_get(struct qmdpi_engine* engine, int counter);
const char* qmdpi_engine_counter_name(int counter);

#ifdef __cplusplus
}  // extern "C"
#endif
// NOLINTEND(modernize-deprecated-headers, modernize-use-using)
