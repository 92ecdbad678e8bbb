#pragma once

// Everything a host program needs: the receiver and its delegate, the results
// (with the decoded message types they carry), the data update, the server
// setting, the location, the run loop, the version and the build's features.
// Test doubles and the message builder are in vellble/testing/, the recorded
// drives in vellble/replay/; neither is part of this header.

#include "vellble/config.hpp"
#include "vellble/platform/location.hpp"
#include "vellble/platform/run_loop.hpp"
#include "vellble/receiver/receiver.hpp"
#include "vellble/receiver/receiver_delegate.hpp"
#include "vellble/receiver/result.hpp"
#include "vellble/receiver/server.hpp"
#include "vellble/refdata/update_data.hpp"
#include "vellble/version.hpp"
