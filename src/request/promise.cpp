/*
 * Marks, per thread, that a completion is being delivered; each scope restores the previous value,
 * so nested scopes work.
 */
#include "vellble/request/promise.hpp"

namespace vellble::detail {

namespace {
thread_local bool deliveringCompletion = false;
}  // namespace

bool isDeliveringCompletion() {
    return deliveringCompletion;
}

DeliveryScope::DeliveryScope() : previous_(deliveringCompletion) {
    deliveringCompletion = true;
}

DeliveryScope::~DeliveryScope() {
    deliveringCompletion = previous_;
}

}  // namespace vellble::detail
