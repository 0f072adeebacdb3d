// The network's transaction tracking, connection selection and extended
// file attributes. None of them exist on this system, so each request is
// answered as an absent service answers it, unless the test seam has put
// its double in.
#include "platform/internal.h"
#include "platform/platform.h"

namespace nol::os {
namespace {

using seam::NetOp;

// The double's answer, or `absent` when the services are not there.
int request(NetOp op, int absent, int value = 0, const char* name = nullptr) {
    int answer = absent;
    detail::seam_net_request({op, value, name ? name : ""}, &answer);
    return answer;
}

constexpr int kRefused = 0xFF;

}  // namespace

bool tts_available() { return request(NetOp::TtsAvailable, 0) == 1; }
void tts_begin() { request(NetOp::TtsBegin, 0); }
void tts_end() { request(NetOp::TtsEnd, 0); }
void tts_abort() { request(NetOp::TtsAbort, 0); }

void tts_set_thresholds(uint8_t logical, uint8_t physical) {
    request(NetOp::TtsThresholds, 0, logical | physical << 8);
}

int default_connection() { return request(NetOp::DefaultConnection, 0); }

void set_preferred_connection(int connection) {
    request(NetOp::PreferredConnection, 0, connection);
}

int get_extended_attributes(const char* name) {
    if (!name) return -1;
    return request(NetOp::GetAttributes, -1, 0, name);
}

int set_extended_attributes(const char* name, int attributes) {
    if (!name) return kRefused;
    return request(NetOp::SetAttributes, kRefused, attributes, name);
}

}  // namespace nol::os
