/*
 * Reads the answers about checkout, order status, purchases and coupons into records. The
 * single-record readers collect their keys through a KeyReader and return the result of finish.
 * The two list readers take the whole data value and leave the elements to readPurchaseRecord and
 * readCouponRecord, so a change to a record's keys also changes its list.
 */
#include "ui/api/records/orders.hpp"

#include "ui/api/records/json_keys.hpp"

namespace tarnix::ui {

RecordResult<CheckoutResult> readCheckoutResult(const nlohmann::json& value) {
  KeyReader keys(value);
  CheckoutResult checkout;
  checkout.param = keys.requiredText("param");
  checkout.oid = keys.requiredText("oid");
  checkout.platform = keys.requiredText("platform");
  // The one optional key of this record: without it value_or supplies the text, and the caller
  // cannot tell that from the same text having been sent.
  checkout.referer = keys.optionalText("referer").value_or("");
  return keys.finish(std::move(checkout));
}

RecordResult<OrderStatus> readOrderStatus(const nlohmann::json& value) {
  KeyReader keys(value);
  OrderStatus order;
  // The id must be text here, while purchases and coupons read theirs as a number. It is not
  // handed on.
  keys.checked("id", JsonKind::Text);
  order.status = keys.requiredText("status");
  return keys.finish(std::move(order));
}

RecordResult<PurchaseRecord> readPurchaseRecord(const nlohmann::json& value) {
  KeyReader keys(value);
  PurchaseRecord purchase;
  purchase.id = keys.requiredInt("id");
  purchase.uid = keys.requiredInt("uid");
  purchase.created_at = keys.requiredText("created_at");
  purchase.money = keys.requiredInt("money");
  purchase.package_name = keys.requiredText("package_name");
  // Checked but not stored, so a PurchaseRecord says nothing about its status.
  keys.checked("status", JsonKind::Text);
  return keys.finish(std::move(purchase));
}

RecordResult<CouponRecord> readCouponRecord(const nlohmann::json& value) {
  KeyReader keys(value);
  CouponRecord coupon;
  coupon.id = keys.requiredInt("id");
  coupon.name = keys.requiredText("name");
  coupon.flow = keys.requiredInt("flow");
  coupon.money = keys.requiredInt("money");
  coupon.status = keys.requiredText("status");
  coupon.time = keys.requiredInt("time");
  coupon.validity = keys.requiredText("validity");
  return keys.finish(std::move(coupon));
}

RecordResult<std::vector<PurchaseRecord>> readPurchaseList(const nlohmann::json& data) {
  return readRecordList<PurchaseRecord>(data, readPurchaseRecord);
}

RecordResult<std::vector<CouponRecord>> readCouponList(const nlohmann::json& data) {
  return readRecordList<CouponRecord>(data, readCouponRecord);
}

}  // namespace tarnix::ui
