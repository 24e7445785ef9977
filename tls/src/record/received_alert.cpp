/*
 * Decides whether a received alert closes the connection cleanly, fails it or is ignored. The
 * order of the checks matters: an unknown level is refused before the description is looked at,
 * and a close_notify counts as closure at either level.
 */
#include "tls/record/connection_core.hpp"

namespace tarnix::tls {

std::expected<void, TlsError> handle_alert(TlsCommonState& common,
                                           const AlertMessagePayload& alert) {
  if (alert.level != AlertLevel::Warning && alert.level != AlertLevel::Fatal)
    return std::unexpected(send_fatal_alert(common, AlertDescription::IllegalParameter,
                                            TlsError::alert_received(alert.description)));
  // Before the handshake is done a close_notify is just another alert.
  if (alert.description == AlertDescription::CloseNotify && common.app_data_receivable) {
    // The core's record loop sees this flag after the message and drops the input that follows.
    common.close_notify_received = true;
    return {};
  }
  // The peer has already given up, so no alert is sent back.
  if (alert.level == AlertLevel::Fatal)
    return std::unexpected(TlsError::alert_received(alert.description));

  // With an allowance of 2, two warnings pass this check and the third fails the connection.
  if (common.warning_alert_allowance == 0)
    return std::unexpected(TlsError::peer_misbehaved(PeerMisbehaved::TooManyWarningAlertsReceived));
  --common.warning_alert_allowance;
  // TLS 1.3 has no warning alerts but user_canceled.
  if (common.is_tls13() && alert.description != AlertDescription::UserCanceled)
    return std::unexpected(send_fatal_alert(common, AlertDescription::DecodeError,
                                            TlsError::alert_received(alert.description)));
  return {};
}

}  // namespace tarnix::tls
