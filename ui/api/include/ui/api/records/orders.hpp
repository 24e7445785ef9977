// Payments and what they leave behind: the checkout answer, an order's state,
// the purchase history and the user's coupons.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ui/api/records/record_error.hpp"

namespace tarnix::ui {

// The answer to a checkout or a dedicated-line renewal.
struct CheckoutResult {
  std::string param;     // payment address for the payment step
  std::string oid;       // order id
  std::string platform;  // payment channel
  std::string referer;
};

struct OrderStatus {
  std::string status;  // "successed", "canceled", "expired", "failed" or still pending
};

struct PurchaseRecord {
  std::int64_t id = 0;
  std::int64_t uid = 0;
  std::string created_at;
  std::int64_t money = 0;  // hundredths
  std::string package_name;
};

struct CouponRecord {
  std::int64_t id = 0;
  std::string name;
  std::int64_t flow = 0;   // K
  std::int64_t money = 0;  // hundredths
  std::string status;      // "open", "close" or "over"
  std::int64_t time = 0;   // VIP days
  std::string validity;
};

RecordResult<CheckoutResult> readCheckoutResult(const nlohmann::json& value);
RecordResult<OrderStatus> readOrderStatus(const nlohmann::json& value);
RecordResult<PurchaseRecord> readPurchaseRecord(const nlohmann::json& value);
RecordResult<CouponRecord> readCouponRecord(const nlohmann::json& value);

// List data: anything but a JSON list is an empty list.
RecordResult<std::vector<PurchaseRecord>> readPurchaseList(const nlohmann::json& data);
RecordResult<std::vector<CouponRecord>> readCouponList(const nlohmann::json& data);

}  // namespace tarnix::ui
