/*
 * Turns JSON from the market into package records, and a goods record back into JSON. A reader
 * wraps the value in a KeyReader, copies the keys into a fresh record and returns whatever finish
 * makes of that record, so success or failure is settled in one place at the end.
 * readMarketCatalog sits on top and hands the three package readers down as callbacks for its
 * lists.
 */
#include "ui/api/records/market.hpp"

#include "ui/api/records/json_keys.hpp"

namespace tarnix::ui {

RecordResult<VipPackage> readVipPackage(const nlohmann::json& value) {
  KeyReader keys(value);
  VipPackage package;
  package.id = keys.requiredInt("id");
  package.package_name = keys.requiredText("package_name");
  // These two keys are tested for their kind but not stored, so callers cannot get them from a
  // VipPackage.
  keys.checked("node_count", JsonKind::Int);
  keys.checked("device_limit", JsonKind::Int);
  package.period = keys.requiredInt("period");
  package.flow = keys.requiredInt("flow");
  package.price = keys.requiredInt("price");
  package.tag = keys.requiredText("tag");
  package.features = keys.optionalTextList("features");
  return keys.finish(std::move(package));
}

RecordResult<TrafficPackage> readTrafficPackage(const nlohmann::json& value) {
  KeyReader keys(value);
  TrafficPackage package;
  package.flow = keys.requiredInt("flow");
  package.id = keys.requiredInt("id");
  package.package_name = keys.requiredText("package_name");
  package.price = keys.requiredInt("price");
  package.tag = keys.requiredText("tag");
  package.features = keys.optionalTextList("features");
  return keys.finish(std::move(package));
}

RecordResult<SpecialPackage> readSpecialPackage(const nlohmann::json& value) {
  KeyReader keys(value);
  SpecialPackage package;
  package.id = keys.requiredInt("id");
  package.package_name = keys.requiredText("package_name");
  // Unlike in the other two packages, flow is checked here without being kept; the same goes for
  // country, bandwidth, stock and device_limit.
  keys.checked("country", JsonKind::Text);
  keys.checked("bandwidth", JsonKind::Int);
  keys.checked("flow", JsonKind::Int);
  package.price = keys.requiredInt("price");
  keys.checked("stock", JsonKind::Int);
  keys.checked("device_limit", JsonKind::Int);
  package.tag = keys.requiredText("tag");
  package.features = keys.optionalTextList("features");
  return keys.finish(std::move(package));
}

RecordResult<MarketCatalog> readMarketCatalog(const nlohmann::json& value) {
  KeyReader keys(value);
  MarketCatalog catalog;
  catalog.vip_info = keys.optionalRecordList<VipPackage>("vip_info", readVipPackage);
  catalog.flow_info = keys.optionalRecordList<TrafficPackage>("flow_info", readTrafficPackage);
  catalog.special_info =
      keys.optionalRecordList<SpecialPackage>("special_info", readSpecialPackage);
  return keys.finish(std::move(catalog));
}

nlohmann::ordered_json goodsInfoToJson(const GoodsInfo& goods) {
  // ordered_json keeps insertion order, so the assignments below fix the order of the keys in the
  // text.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["gid"] = goods.gid;
  json["price"] = goods.price;
  json["name"] = goods.name;
  json["count"] = goods.count;
  json["tag"] = goods.tag;
  return json;
}

}  // namespace tarnix::ui
