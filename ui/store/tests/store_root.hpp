// The root the store's pages stand on in tests: the connection screens' root
// pointed at a test backend of its own (no resolver answers), an order
// watcher on a manual clock that shows on the root's overlay, the payment
// pages the program would open recorded instead, and a signed-in user.
#pragma once

#include <chrono>
#include <vector>

#include "backend_peer.hpp"
#include "connection_fixture.hpp"
#include "ui/app/app_globals.hpp"
#include "ui/pages/account_limit_dialogs.hpp"
#include "ui/store/order_watcher.hpp"

namespace tarnix::ui::test {

struct StoreRoot : ConnectionRoot {
  StoreRoot() {
    auto& g = AppGlobals::get();
    g = AppGlobals{};
    g.currentApiHost = backend.url();
    g.resolver1 = deadHostUrl();
    g.resolver2 = deadHostUrl();
    overlay->setMessageDuration(std::chrono::milliseconds(60'000));
    context.orders = &watcher;
    watcher.setOverlay(overlay.get());
    platformRequests().openUrl = [this](const QUrl& url) { opened.push_back(url); };
    UserRecord user;
    user.uid = 10001;
    user.email = "me@example.org";
    user.time = 30;
    session.setUser(user);
  }
  ~StoreRoot() { platformRequests().openUrl = {}; }

  BackendPeer backend;
  ManualUiClock orderClock;
  int paidCalls = 0;
  OrderWatcher watcher{orderClock, [this] { ++paidCalls; }};
  std::vector<QUrl> opened;
};

}  // namespace tarnix::ui::test
