// The user's traffic allowance while a core runs, and the reports that tell
// the backend how much was used. One handler per Setup, shared by the runtime
// slot, Start and the running core's traffic tick, which is the only caller of
// the four operations below.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>

#include "core/runtime/core_event.hpp"

namespace tarnix::core {

// Why a report ended without an answer. The traffic tick turns a failed flow
// report into a trace report carrying text(), so the texts are the backend's
// contract and stay exactly as they are (typos included).
enum class ReportFailure {
  UsedBelowBase,     // "some thing wrong"
  ClockBeforeEpoch,  // "err timer"
  Serialize,         // "json serialize err"
  Encrypt,           // "ecode"
  Client,            // "request": the HTTPS client could not be made
  Network,           // "network,e:" + the client's error text
  Status,            // "response status:" + status number, blank, reason phrase
  Body,              // "get date"
  Decrypt,           // "decode"
  Deserialize,       // "json deserialize err"
  Data,              // "response status:" + the answer's code
};

struct ReportError {
  ReportFailure kind;
  std::string detail;  // what follows the fixed part of the text, if anything
  std::string text() const;
  friend bool operator==(const ReportError&, const ReportError&) = default;
};

template <class T>
using ReportResult = std::expected<T, ReportError>;

struct FlowHandler {
  virtual ~FlowHandler() = default;

  // What is left of the allowance as the backend last reported it (KiB):
  // both counters added up, an overdrawn one counting as zero, never below
  // zero and never wrapping. Zero means used up.
  virtual std::int64_t remaining_flow() const = 0;

  // The Sync event for the desktop side: the counters minus what was used
  // since the last accepted report (`used` is the run's byte total).
  virtual CoreEvent deduct_local_flow(std::int64_t used) const = 0;

  // Tells the backend the KiB used since the last accepted report, at most
  // once per 200 s and only from 500 KiB on. Ends with "not need" when no
  // report was due, "ok" after an answer was taken.
  virtual boost::asio::awaitable<ReportResult<std::string>> report_flow(std::int64_t line_id,
                                                                        std::int64_t used) = 0;

  // Sends a trace (kind 1: the text of a failed flow report) and ends with
  // the backend's answer text; "Terminal" tells the core to stop.
  virtual boost::asio::awaitable<ReportResult<std::string>> report_trace(std::int32_t kind,
                                                                         std::string data) = 0;
};

}  // namespace tarnix::core
