#pragma once

// Everything a host program needs: the receiver and its delegate, the results
// with the decoded messages, the data update, the run loop, and the version.
// Test doubles and the message builder are in vellble/testing/, the recorded
// drives in vellble/drive/; neither is part of this header.

#include "vellble/decoder/crypto.hpp"
#include "vellble/decoder/decode_result.hpp"
#include "vellble/decoder/decode_set.hpp"
#include "vellble/decoder/event.hpp"
#include "vellble/decoder/push_road_segment_speed.hpp"
#include "vellble/decoder/tc_info.hpp"
#include "vellble/decoder/travel_time.hpp"
#include "vellble/platform/run_loop.hpp"
#include "vellble/receiver/receiver.hpp"
#include "vellble/receiver/receiver_delegate.hpp"
#include "vellble/receiver/result.hpp"
#include "vellble/refdata/update_data.hpp"
#include "vellble/version.hpp"
