/*
 * Seals and opens records one at a time, giving each direction its own cipher, sequence counter
 * and state. Putting a new cipher into a direction restarts that counter at zero. A prepare call
 * leaves the direction Prepared; an install call is a prepare followed by the switch to Active.
 */
#include "tls/record/record_layer.hpp"

#include <algorithm>

#include "tls/fault.hpp"

namespace tarnix::tls {
namespace {

// Stands in from construction, so a seal before any install gets an error from encrypt, which
// seal_outgoing turns into an internal fault.
class PlaceholderEncrypter final : public RecordEncrypter {
 public:
  std::expected<SealedRecord, TlsError> encrypt(const PlainMessage&, std::uint64_t) override {
    return std::unexpected(TlsError::encrypt_error());
  }
  std::size_t encrypted_payload_len(std::size_t n) const override { return n; }
};

class PlaceholderDecrypter final : public RecordDecrypter {
 public:
  std::expected<InboundPlainMessage, TlsError> decrypt(InboundRecord, std::uint64_t) override {
    return std::unexpected(TlsError::decrypt_error());
  }
};

}  // namespace

std::unique_ptr<RecordEncrypter> placeholder_encrypter() {
  return std::make_unique<PlaceholderEncrypter>();
}
std::unique_ptr<RecordDecrypter> placeholder_decrypter() {
  return std::make_unique<PlaceholderDecrypter>();
}

TlsRecordLayer::TlsRecordLayer()
    : encrypter_(placeholder_encrypter()), decrypter_(placeholder_decrypter()) {}

void TlsRecordLayer::install_encrypter(std::unique_ptr<RecordEncrypter> encrypter,
                                       std::uint64_t max_records) {
  prepare_encrypter(std::move(encrypter), max_records);
  send_state_ = RecordDirectionState::Active;
}

void TlsRecordLayer::prepare_encrypter(std::unique_ptr<RecordEncrypter> encrypter,
                                       std::uint64_t max_records) {
  encrypter_ = std::move(encrypter);
  send_seq_ = 0;
  // A cipher can ask for fewer records than kSequenceSoftLimit, but a larger max_records is cut
  // down to it.
  send_seq_limit_ = std::min(max_records, kSequenceSoftLimit);
  send_state_ = RecordDirectionState::Prepared;
}

void TlsRecordLayer::install_decrypter(std::unique_ptr<RecordDecrypter> decrypter) {
  prepare_decrypter(std::move(decrypter));
  recv_state_ = RecordDirectionState::Active;
}

void TlsRecordLayer::prepare_decrypter(std::unique_ptr<RecordDecrypter> decrypter) {
  decrypter_ = std::move(decrypter);
  recv_seq_ = 0;
  recv_state_ = RecordDirectionState::Prepared;
}

PreEncryptAction TlsRecordLayer::next_pre_encrypt_action() const {
  // The hard limit is tested first because a count that has reached it can also satisfy the softer
  // test below.
  if (send_seq_ >= kSequenceHardLimit) return PreEncryptAction::Refuse;
  if (send_seq_ >= send_seq_limit_) return PreEncryptAction::RenewOrClose;
  return PreEncryptAction::Proceed;
}

SealedRecord TlsRecordLayer::seal_outgoing(const PlainMessage& fragment) {
  // Only Refuse stops the seal. RenewOrClose still goes through, so a key update or close_notify
  // can be sent after the soft limit.
  if (next_pre_encrypt_action() == PreEncryptAction::Refuse)
    internal_fault("sealing beyond the sequence number limit");
  const std::uint64_t seq = send_seq_++;
  auto sealed = encrypter_->encrypt(fragment, seq);
  if (!sealed) internal_fault("a record cipher failed to seal a fragment");
  return std::move(*sealed);
}

std::expected<TlsRecordLayer::Opened, TlsError> TlsRecordLayer::open_incoming(
    InboundRecord record) {
  // Prepared counts as inactive too: the payload passes through untouched and recv_seq_ stays put.
  if (recv_state_ != RecordDirectionState::Active)
    return Opened{InboundPlainMessage{record.type, record.version, record.payload}, false};
  const bool close_before_open = recv_seq_ == kSequenceSoftLimit;
  auto plain = decrypter_->decrypt(record, recv_seq_);
  // Returning before the increment means the next record is tried with the same sequence number.
  if (!plain) return std::unexpected(std::move(plain.error()));
  ++recv_seq_;
  has_opened_ = true;
  return Opened{*plain, close_before_open};
}

}  // namespace tarnix::tls
