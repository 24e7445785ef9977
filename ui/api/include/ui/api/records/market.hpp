// The store's catalogue (VIP, traffic and dedicated-line packages) and the
// goods of a checkout. Traffic is in K, prices in hundredths of the currency.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ui/api/records/record_error.hpp"

namespace tarnix::ui {

struct VipPackage {
  std::int64_t id = 0;
  std::string package_name;
  std::int64_t period = 0;  // days
  std::int64_t flow = 0;
  std::int64_t price = 0;
  std::string tag;
  std::vector<std::string> features;
};

struct TrafficPackage {
  std::int64_t flow = 0;
  std::int64_t id = 0;
  std::string package_name;
  std::int64_t price = 0;
  std::string tag;
  std::vector<std::string> features;
};

// A dedicated line for sale; price per month.
struct SpecialPackage {
  std::int64_t id = 0;
  std::string package_name;
  std::int64_t price = 0;
  std::string tag;
  std::vector<std::string> features;
};

struct MarketCatalog {
  std::vector<VipPackage> vip_info;
  std::vector<TrafficPackage> flow_info;
  std::vector<SpecialPackage> special_info;
};

// The "goods_info" object of a checkout.
struct GoodsInfo {
  std::int64_t gid = 0;  // package id
  std::int64_t price = 0;
  std::string name;
  std::int64_t count = 0;
  std::string tag;
};

RecordResult<VipPackage> readVipPackage(const nlohmann::json& value);
RecordResult<TrafficPackage> readTrafficPackage(const nlohmann::json& value);
RecordResult<SpecialPackage> readSpecialPackage(const nlohmann::json& value);
// A package the store cannot read fails the whole catalogue.
RecordResult<MarketCatalog> readMarketCatalog(const nlohmann::json& value);

// {"gid", "price", "name", "count", "tag"}
nlohmann::ordered_json goodsInfoToJson(const GoodsInfo& goods);

}  // namespace tarnix::ui
