// Renewing our sending key because the peer asked for it (RFC 8446 4.6.3).
#pragma once

#include "tls/keys/key_schedule.hpp"
#include "tls/record/common_state.hpp"

namespace tarnix::tls {

// Seals a KeyUpdate (update_not_requested) under the current sending key and
// keeps it as the waiting key-update record (replacing any earlier one), which
// leaves before the next record queued; then installs the encrypter of our
// next application traffic secret, so every later record uses the new key
// from sequence number 0.
void update_sending_key_and_notify(TlsCommonState& common, KeyScheduleTraffic& schedule);

}  // namespace tarnix::tls
