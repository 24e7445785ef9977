// The record protection of one connection: the sealing and opening objects in
// force, a sequence number per direction, and the limits that stop sealing
// before the 64-bit sequence space runs out.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "tls/record/record_cipher.hpp"

namespace tarnix::tls {

// 2^64 - 2^16: where a sender renews its keys (TLS 1.3) or closes (TLS 1.2),
// and where a receiver closes after delivering the record.
inline constexpr std::uint64_t kSequenceSoftLimit = 0xFFFF'FFFF'FFFF'0000;
// 2^64 - 2: never sealed at or beyond.
inline constexpr std::uint64_t kSequenceHardLimit = 0xFFFF'FFFF'FFFF'FFFE;

enum class RecordDirectionState : std::uint8_t { Unset, Prepared, Active };

enum class PreEncryptAction : std::uint8_t { Proceed, RenewOrClose, Refuse };

class TlsRecordLayer {
 public:
  TlsRecordLayer();

  // TLS 1.3: the new encrypter is in force at once, numbering from 0 up to the
  // suite's confidentiality limit (capped at the soft limit).
  void install_encrypter(std::unique_ptr<RecordEncrypter> encrypter, std::uint64_t max_records);
  // TLS 1.2: held until ChangeCipherSpec activates it.
  void prepare_encrypter(std::unique_ptr<RecordEncrypter> encrypter, std::uint64_t max_records);
  void activate_encrypter() { send_state_ = RecordDirectionState::Active; }
  void install_decrypter(std::unique_ptr<RecordDecrypter> decrypter);
  void prepare_decrypter(std::unique_ptr<RecordDecrypter> decrypter);
  void activate_decrypter() { recv_state_ = RecordDirectionState::Active; }

  // Outgoing records are protected exactly when this holds.
  bool is_sealing() const { return send_state_ == RecordDirectionState::Active; }
  bool is_decrypting() const { return recv_state_ == RecordDirectionState::Active; }
  bool has_opened() const { return has_opened_; }
  PreEncryptAction next_pre_encrypt_action() const;

  // Seals with the next sequence number. Sealing past the hard limit, or a
  // cipher that fails on a fragment within the size limit, is an internal
  // fault.
  SealedRecord seal_outgoing(const PlainMessage& fragment);
  std::size_t encrypted_len(std::size_t n) const { return encrypter_->encrypted_payload_len(n); }

  struct Opened {
    InboundPlainMessage message;
    // The peer used the soft limit: close_notify goes out before the
    // plaintext is processed.
    bool close_before_open = false;
  };
  // While receiving is not active the record passes through unopened and no
  // number is used. A failed open leaves the number where it was.
  std::expected<Opened, TlsError> open_incoming(InboundRecord record);

  std::uint64_t send_seq() const { return send_seq_; }
  std::uint64_t recv_seq() const { return recv_seq_; }

  // For the key update and for tests: move the numbers on.
  void set_send_seq_for_test(std::uint64_t seq) { send_seq_ = seq; }
  void set_recv_seq_for_test(std::uint64_t seq) { recv_seq_ = seq; }

 private:
  std::unique_ptr<RecordEncrypter> encrypter_;
  std::unique_ptr<RecordDecrypter> decrypter_;
  std::uint64_t send_seq_ = 0;
  std::uint64_t send_seq_limit_ = 0;
  std::uint64_t recv_seq_ = 0;
  bool has_opened_ = false;
  RecordDirectionState send_state_ = RecordDirectionState::Unset;
  RecordDirectionState recv_state_ = RecordDirectionState::Unset;
};

}  // namespace tarnix::tls
