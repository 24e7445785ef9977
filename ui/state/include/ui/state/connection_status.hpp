// The connection state as the UI follows it. The UI never asks the service
// whether the core runs: it moves the state to Connecting or DisConnecting
// itself when it asks for a start or a stop, and the service's event lines
// move it on to Connected or back to Idle. The model also keeps the traffic
// counters of the latest Flow event and the run time, hands line delays and
// the user's remaining traffic to the other holders, and falls back to Idle
// when the core does not answer a start within 6 s or a stop within 3 s.
#pragma once

#include <QObject>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ui/api/records/enums.hpp"
#include "ui/api/records/lines.hpp"
#include "ui/app/bridge_client.hpp"
#include "ui/app/stores.hpp"
#include "ui/state/ui_clock.hpp"

namespace tarnix::ui {

class CoreEventSink;

class ConnectionStatusModel : public QObject {
  Q_OBJECT

 public:
  // A probe's result for a line tag, in milliseconds.
  using DelayCallback = std::function<void(const std::string& tag, std::int64_t millis)>;
  // The core's count of the user's traffic (in K); the user's total after it
  // is applied, nothing while no one is signed in.
  using TrafficCallback =
      std::function<std::optional<std::int64_t>(std::int64_t flow, std::int64_t pflow)>;

  static constexpr std::chrono::milliseconds kConnectingLimit{6000};
  static constexpr std::chrono::milliseconds kDisconnectingLimit{3000};
  static constexpr std::chrono::milliseconds kTick{1000};

  // Starts listening on the event channel at once; what arrives waits until
  // resumeCoreEvents(). The bridge serves the "stop" that a used-up traffic
  // allowance calls for; it and the clock outlive the model.
  ConnectionStatusModel(BridgeClient& bridge, DelayCallback on_delay, TrafficCallback on_traffic,
                        UiClock& clock = systemUiClock(), QObject* parent = nullptr);

  TarnixStatus status() const { return status_; }
  std::int64_t tx() const { return tx_; }
  std::int64_t rx() const { return rx_; }
  std::int64_t runSeconds() const { return run_seconds_; }
  bool tickerRunning() const { return ticker_->isActive(); }
  bool coreEventsPaused() const { return paused_; }

  // The line of the connect page, read by the "/home" redirect. Setting it
  // tells no one.
  const std::optional<ConnectRequest>& currentRequest() const { return current_request_; }
  void setCurrentRequest(std::optional<ConnectRequest> request) {
    current_request_ = std::move(request);
  }

  // Before the bridge's start: Connecting, and back to Idle unless the core
  // reports within 6 s of the latest call.
  void startConnecting();
  // Before the bridge's stop: DisConnecting, and reset unless the core
  // reports within 3 s of the latest call.
  void startDisconnecting();
  // Idle with all counters 0 and the run time stopped.
  void resetConnectionStatus();
  // Lets the event texts through, those that waited first and in order; does
  // nothing once they flow.
  void resumeCoreEvents();
  // Applies one event text, item by item.
  void handleCoreEvents(std::string_view text);

 signals:
  void changed();

 private:
  friend class CoreEventSink;

  // Returns false when the rest of the text must not be applied.
  bool applyItem(std::string_view item);
  void applySync(std::string_view item);
  void applyFlow(std::string_view item);
  void applyPing(std::string_view item);
  void receiveCoreEvent(std::string text);
  void listenForCoreEvents();

  BridgeClient& bridge_;
  DelayCallback on_delay_;
  TrafficCallback on_traffic_;

  TarnixStatus status_ = TarnixStatus::Idle;
  std::int64_t tx_ = 0;
  std::int64_t rx_ = 0;
  std::int64_t run_seconds_ = 0;
  std::optional<ConnectRequest> current_request_;

  UiTimer* ticker_;
  UiTimer* connecting_check_;
  UiTimer* disconnecting_check_;

  bool paused_ = true;
  bool draining_ = false;
  std::deque<std::string> waiting_;
};

// The root's callbacks: delays into the lines store's delay map, traffic into
// the signed-in user of the session. The stores outlive the model.
ConnectionStatusModel::DelayCallback lineDelayCallback(LinesStore& lines);
ConnectionStatusModel::TrafficCallback sessionTrafficCallback(SessionStore& session);

}  // namespace tarnix::ui
